// receiver_probe <data directory> <hold milliseconds>
// Opens a Receiver on the directory through the shared library, as the programs do,
// prints "ready <path>" or "notice <message>", then keeps it open for the given time.
#include <tavolin/receiver.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 3) {
        std::fputs("usage: receiver_probe <dir> <hold-ms>\n", stderr);
        return 2;
    }
    tavolin::Receiver receiver;
    QObject::connect(&receiver, &tavolin::Receiver::ready, [](const QString& directory) {
        std::printf("ready %s\n", directory.toUtf8().constData());
        std::fflush(stdout);
    });
    QObject::connect(&receiver, &tavolin::Receiver::notice, [](const QString& message, bool error) {
        std::printf("notice %d %s\n", error ? 1 : 0, message.toUtf8().constData());
        std::fflush(stdout);
    });
    receiver.initialize(arguments.at(1));
    QTimer::singleShot(arguments.at(2).toInt(), &application, &QCoreApplication::quit);
    return application.exec();
}
