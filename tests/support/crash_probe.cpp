// crash_probe <crash-at> <torn 0|1> <seed> <data directory> <operation> [arguments...]
// Runs one store operation with the SQLite shim in crash mode (see faults.h): the power
// goes at the crash-at-th disk operation and the process ends with powerCutExitCode.
// Operations:
//   upload                  serves uploads through a Receiver on 127.0.0.1 with the
//                           connection code "power-cut-connection"; prints "listening
//                           <port>" and stops when its standard input ends
//   import <package>        imports the package
//   remove <id>...          removes the captures in one removal
//   open                    opens the store, migrating an older file
// Prints "done" once the operation has returned. A run that the power cut never reached
// closes everything, then loses what no sync covered, prints "operations <count>" and
// exits with 0; a refused operation prints "failure <status> <message>" and exits with 1.
#include "archive.h"
#include "failure.h"
#include "faults.h"
#include "store.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <tavolin/receiver.h>
#include <thread>

using namespace tavolin;

namespace {

void say(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int serveUploads(QCoreApplication& application, const QString& directory)
{
    int status = 0;
    {
        Receiver receiver;
        QObject::connect(&receiver, &Receiver::listeningChanged,
                         [&](bool listening, quint16 port, const QString& description) {
                             if (listening) {
                                 say("listening " + QByteArray::number(port));
                             } else {
                                 say("failure 0 " + description.toUtf8());
                                 status = 1;
                                 QCoreApplication::quit();
                             }
                         });
        QObject::connect(&receiver, &Receiver::notice, [&](const QString& message, bool error) {
            if (error) {
                say("failure 0 " + message.toUtf8());
                status = 1;
                QCoreApplication::quit();
            }
        });
        receiver.initialize(directory);
        if (status != 0)
            return status;
        receiver.start(QStringLiteral("127.0.0.1"), 0, QStringLiteral("power-cut-connection"));
        if (status != 0)
            return status;
        // The parent says it is done by closing our input; reading it blocks, so a
        // thread of its own waits for the end.
        std::thread input([&application] {
            char buffer[256];
            while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
            }
            QMetaObject::invokeMethod(
                &application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
        application.exec();
        input.join();
        // Stopping reports itself; it is no failure.
        QObject::disconnect(&receiver, nullptr, nullptr, nullptr);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 6) {
        std::fputs("usage: crash_probe <crash-at> <torn> <seed> <dir> <operation> [args]\n",
                   stderr);
        return 2;
    }
    const QString directory = arguments.at(4);
    const QString operation = arguments.at(5);
    const QStringList rest = arguments.mid(6);

    faults::installSqliteShim();
    faults::crashMode(arguments.at(1).toInt(), arguments.at(2) == QLatin1String("1"),
                      arguments.at(3).toUInt());

    int status = 0;
    if (operation == QLatin1String("upload")) {
        status = serveUploads(application, directory);
    } else {
        try {
            auto store = std::make_unique<Store>(directory);
            if (operation == QLatin1String("import")) {
                int added = 0;
                int existing = 0;
                Archive::importZip(*store, rest.value(0), added, existing, [](int, int) {});
            } else if (operation == QLatin1String("remove")) {
                store->remove(rest);
            } else if (operation != QLatin1String("open")) {
                std::fputs("unknown operation\n", stderr);
                return 2;
            }
            say("done");
        } catch (const Failure& failure) {
            say("failure " + QByteArray::number(failure.status) + ' ' + failure.message.toUtf8());
            status = 1;
        }
    }
    faults::powerCut();
    say("operations " + QByteArray::number(faults::diskOperations()));
    return status;
}
