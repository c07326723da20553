#include "fixtures.h"
#include "httpclient.h"
#include "privatefiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

namespace {

const QString program = QStringLiteral(TAVOLIN_DESKTOP_PATH);
const QString console = QStringLiteral(TAVOLIN_CONSOLE_PATH);
const QByteArray code = "desktop-program-test-code-0123456789";

QProcessEnvironment offscreen()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

fixtures::ProcessResult run(const QStringList& arguments)
{
    return fixtures::runProcess(program, arguments, 30000, offscreen());
}

using Process = fixtures::RunningProcess;

Process startDesktop(const QString& directory)
{
    Process process(new QProcess);
    process->setProcessEnvironment(offscreen());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, {QStringLiteral("--data"), directory});
    return process;
}

// A data directory whose settings serve on `port` with the test's code.
bool prepareDirectory(const QString& directory, quint16 port)
{
    if (!QDir().mkpath(directory))
        return false;
    QSettings settings(product::settingsPath(directory), QSettings::IniFormat);
    settings.setValue(QStringLiteral("connection/port"), port);
    settings.setValue(QStringLiteral("connection/token"), QString::fromLatin1(code));
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// Waits until the service on `port` answers a health check with the code.
bool serving(quint16 port, int timeout = 15000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout) {
        if (fixtures::exchange(port, fixtures::healthRequest(code), 1000).status == 200)
            return true;
        QTest::qWait(100);
    }
    return false;
}

// A console serving `directory` with the test's code on a port of its choice, given
// back in `port`; null when it does not listen.
Process startConsole(const QString& directory, const QString& codeFile, quint16& port)
{
    Process process(new QProcess);
    process->start(console, {QStringLiteral("--data"), directory, QStringLiteral("--token-file"),
                             codeFile, QStringLiteral("--port"), QStringLiteral("0")});
    if (!process->waitForReadyRead(10000))
        return nullptr;
    port = quint16(QJsonDocument::fromJson(process->readLine())
                       .object()
                       .value(QStringLiteral("port"))
                       .toInt());
    return port > 0 ? std::move(process) : nullptr;
}

int upload(quint16 port)
{
    static int goods = 500000;
    const QByteArray body =
        QJsonDocument(fixtures::envelope(fixtures::newId(), QString::number(++goods)))
            .toJson(QJsonDocument::Compact);
    return fixtures::exchange(port, fixtures::uploadRequest(code, body)).status;
}

// The access modes (O_RDONLY 0, O_RDWR 2) of the descriptors that process `pid` holds on
// the database of `directory` (SQLite opens its log read-write in any connection).
QList<int> databaseModes(qint64 pid, const QString& directory)
{
    QList<int> modes;
    const QString base = QStringLiteral("/proc/%1/").arg(pid);
    const QString database = QDir(directory).filePath(QStringLiteral("products.sqlite3"));
    for (const QFileInfo& link :
         QDir(base + QStringLiteral("fd")).entryInfoList(QDir::Files | QDir::System)) {
        if (link.symLinkTarget() != database)
            continue;
        QFile info(base + QStringLiteral("fdinfo/") + link.fileName());
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : info.readAll().split('\n')) {
            if (line.startsWith("flags:"))
                modes << (line.mid(6).trimmed().toInt(nullptr, 8) & 3);
        }
    }
    return modes;
}

// The top of the page area, where the page's heading is; nothing there varies per run.
QImage heading(const QImage& window)
{
    return window.copy(218, 0, 962, 70);
}

} // namespace

class DesktopProgramTest : public QObject
{
    Q_OBJECT

    QTemporaryDir root;

private Q_SLOTS:
    void initTestCase() { QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program)); }

    void helpAndVersion()
    {
        const fixtures::ProcessResult version = run({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.standardOutput, QByteArray("Tavolin 1.0.2\n"));

        const fixtures::ProcessResult help = run({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        for (const char* line :
             {"--data <directory>   Override private data directory",
              "--smoke <png>        Save an offscreen UI preview and exit",
              "--smoke-page <page>  Preview page 0, 1 or 2",
              "--smoke-dark         Render preview with the default dark palette",
              "--smoke-light        Render a light palette preview for regression checks"})
            QVERIFY2(help.standardOutput.contains(line), line);

        // Both palettes: the help text and 1, with or without a preview asked for.
        for (const QStringList& arguments :
             {QStringList{QStringLiteral("--smoke-dark"), QStringLiteral("--smoke-light")},
              QStringList{QStringLiteral("--smoke"), root.filePath(QStringLiteral("x.png")),
                          QStringLiteral("--smoke-dark"), QStringLiteral("--smoke-light")}}) {
            const fixtures::ProcessResult both = run(arguments);
            QCOMPARE(both.exitCode, 1);
            QCOMPARE(both.standardOutput, help.standardOutput);
            QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("x.png"))));
        }
        QCOMPARE(run({QStringLiteral("--no-such-option")}).exitCode, 1);
        QCOMPARE(run({QStringLiteral("--smoke")}).exitCode, 1);
    }

    // Every page in both palettes, page values that are clamped, and a target that cannot
    // be written. The previews run side by side: each waits 2 seconds before it saves.
    void previews()
    {
        struct Preview
        {
            QString page;
            bool light;
            QString file;
            Process process;
        };
        std::vector<Preview> previews;
        for (const QString& page :
             {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("9"),
              QStringLiteral("-4"), QStringLiteral("x"), QStringLiteral("4294967296")}) {
            for (const bool light : {false, true}) {
                if (page.size() > 1 && light)
                    continue;
                Preview preview{page, light,
                                root.filePath(QStringLiteral("page%1-%2.png").arg(page).arg(light)),
                                Process(new QProcess)};
                QStringList arguments{QStringLiteral("--smoke"), preview.file,
                                      QStringLiteral("--smoke-page"), page};
                if (light)
                    arguments.append(QStringLiteral("--smoke-light"));
                else if (page == QLatin1String("0"))
                    arguments.append(QStringLiteral("--smoke-dark"));
                preview.process->setProcessEnvironment(offscreen());
                preview.process->start(program, arguments);
                previews.push_back(std::move(preview));
            }
        }
        Process missing(new QProcess);
        missing->setProcessEnvironment(offscreen());
        missing->start(program, {QStringLiteral("--smoke"),
                                 root.filePath(QStringLiteral("missing/preview.png"))});

        QMap<QString, QImage> images;
        for (Preview& preview : previews) {
            QVERIFY(preview.process->waitForFinished(30000));
            QCOMPARE(preview.process->exitCode(), 0);
            const QImage image(preview.file);
            QCOMPARE(image.size(), QSize(1180, 800));
            // The sidebar is drawn in the surface colour of the palette.
            QCOMPARE(image.pixelColor(5, 400),
                     QColor(QLatin1String(preview.light ? "#FFFFFF" : "#27292D")));
            if (!preview.light)
                images.insert(preview.page, image);
        }
        QVERIFY(heading(images.value(QStringLiteral("0"))) !=
                heading(images.value(QStringLiteral("1"))));
        QVERIFY(heading(images.value(QStringLiteral("1"))) !=
                heading(images.value(QStringLiteral("2"))));
        QCOMPARE(heading(images.value(QStringLiteral("9"))),
                 heading(images.value(QStringLiteral("2"))));
        for (const char* zero : {"-4", "x", "4294967296"})
            QCOMPARE(heading(images.value(QLatin1String(zero))),
                     heading(images.value(QStringLiteral("0"))));

        QVERIFY(missing->waitForFinished(30000));
        QCOMPARE(missing->exitCode(), 2);
    }

    // The desktop serves phones on its settings' port on every address, holds the data
    // directory against a console, and a restart after a kill loses nothing.
    void servesPhones()
    {
        const QString directory = root.filePath(QStringLiteral("served"));
        const quint16 port = fixtures::freePort();
        QVERIFY(prepareDirectory(directory, port));
        Process desktop = startDesktop(directory);
        QVERIFY(serving(port));
        // Every address: IPv6 loop-back too.
        fixtures::RawClient ipv6(port, QHostAddress::LocalHostIPv6);
        QVERIFY(ipv6.waitConnected());
        ipv6.send(fixtures::healthRequest(code));
        QVERIFY(ipv6.waitClosed());
        QCOMPARE(fixtures::parseResponse(ipv6.received()).status, 200);

        const QString id = fixtures::newId();
        const QByteArray body =
            QJsonDocument(fixtures::envelope(id)).toJson(QJsonDocument::Compact);
        QCOMPARE(fixtures::exchange(port, fixtures::uploadRequest(code, body)).status, 201);
        QCOMPARE(
            fixtures::exchange(port, fixtures::uploadRequest("wrong-code-0123456789", body)).status,
            401);

        QTemporaryDir codes;
        const QString codeFile = codes.filePath(QStringLiteral("code"));
        fixtures::writeFile(codeFile, code);
        const fixtures::ProcessResult refused = fixtures::runProcess(
            console, {QStringLiteral("--data"), directory, QStringLiteral("--token-file"), codeFile,
                      QStringLiteral("--port"), QStringLiteral("0")});
        QCOMPARE(refused.exitCode, 3);
        QCOMPARE(QString::fromUtf8(refused.standardError),
                 QStringLiteral("这个资料库已被另一个提取服务打开\n"));

        desktop->kill();
        QVERIFY(desktop->waitForFinished());
        desktop = startDesktop(directory);
        QVERIFY(serving(port));
        const fixtures::Response again =
            fixtures::exchange(port, fixtures::uploadRequest(code, body));
        QCOMPARE(again.status, 200);
        QCOMPARE(QJsonDocument::fromJson(again.body)
                     .object()
                     .value(QStringLiteral("duplicate"))
                     .toBool(),
                 true);
        desktop->kill();
        desktop->waitForFinished();
    }

    // Started from the menu while the console serves the directory, the window reads it and
    // leaves everything as it was; a console killed and restarted 10 s later gets its
    // directory back; a console that ends leaves the directory to the window, which then
    // serves with its own settings.
    void besideARunningConsole()
    {
#ifndef Q_OS_LINUX
        QSKIP("looks at the window's descriptors in /proc");
#else
        QTemporaryDir data;
        const QString directory = QFileInfo(data.path()).canonicalFilePath();
        const quint16 windowPort = fixtures::freePort();
        QVERIFY(prepareDirectory(directory, windowPort));
        QTemporaryDir codes;
        const QString codeFile = codes.filePath(QStringLiteral("code"));
        fixtures::writeFile(codeFile, code);
        quint16 consolePort = 0;
        Process service = startConsole(directory, codeFile, consolePort);
        QVERIFY(service);
        QCOMPARE(upload(consolePort), 201);

        const QString ini = product::settingsPath(directory);
        const QString lock = QDir(directory).filePath(QStringLiteral("receiver.lock"));
        const QByteArray iniBytes = fixtures::readFile(ini);
        const QByteArray lockBytes = fixtures::readFile(lock);
        const QStringList names = QDir(directory).entryList(QDir::Files | QDir::Hidden);

        Process desktop = startDesktop(directory);
        QVERIFY(QTest::qWaitFor(
            [&] { return !databaseModes(desktop->processId(), directory).isEmpty(); }, 15000));
        for (int n = 0; n < 3; ++n)
            QCOMPARE(upload(consolePort), 201);
        QTest::qWait(1500);
        const QList<int> modes = databaseModes(desktop->processId(), directory);
        QVERIFY(!modes.isEmpty());
        for (const int mode : modes)
            QCOMPARE(mode, 0);
        QCOMPARE(fixtures::readFile(ini), iniBytes);
        QCOMPARE(fixtures::readFile(lock), lockBytes);
        QCOMPARE(QDir(directory).entryList(QDir::Files | QDir::Hidden), names);

        service->kill();
        QVERIFY(service->waitForFinished());
        QTest::qWait(10000);
        service = startConsole(directory, codeFile, consolePort);
        QVERIFY2(service, "the restarted console was refused its directory");
        QCOMPARE(upload(consolePort), 201);
        // The window still only reads.
        QVERIFY(!databaseModes(desktop->processId(), directory).contains(2));

        service->terminate();
        QVERIFY(service->waitForFinished(10000));
        QCOMPARE(service->exitCode(), 0);
        QElapsedTimer free;
        free.start();
        QVERIFY(serving(windowPort, 30000));
        // Not before the lock has been free for longer than a restarting service needs.
        QVERIFY2(free.elapsed() >= 13000, qPrintable(QString::number(free.elapsed())));
        QVERIFY(databaseModes(desktop->processId(), directory).contains(2));
        QCOMPARE(QSettings(ini, QSettings::IniFormat).value(QStringLiteral("connection/token")),
                 QVariant(QString::fromLatin1(code)));
        QCOMPARE(upload(windowPort), 201);
        desktop->kill();
        desktop->waitForFinished();
#endif
    }

    // A logout's SIGTERM, or Ctrl+C, ends the program through its teardown: status 0 within
    // 5 s, and the data directory's lock released.
    void terminationEndsInOrder_data()
    {
        QTest::addColumn<int>("signalNumber");
#ifdef Q_OS_UNIX
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
#endif
    }

    void terminationEndsInOrder()
    {
#ifndef Q_OS_UNIX
        QSKIP("termination signals are POSIX");
#else
        QFETCH(int, signalNumber);
        const QString directory = root.filePath(QStringLiteral("terminated-%1").arg(signalNumber));
        const quint16 port = fixtures::freePort();
        QVERIFY(prepareDirectory(directory, port));
        Process desktop = startDesktop(directory);
        QVERIFY(serving(port));
        const QString lock = QDir(directory).filePath(QStringLiteral("receiver.lock"));
        QVERIFY(QFileInfo::exists(lock));

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(desktop->processId()), signalNumber), 0);
        QVERIFY(desktop->waitForFinished(5000));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(desktop->exitStatus(), QProcess::NormalExit);
        QCOMPARE(desktop->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(lock));
#endif
    }
};

QTEST_GUILESS_MAIN(DesktopProgramTest)
#include "tst_desktop_program.moc"
