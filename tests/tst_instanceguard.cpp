#include "httpclient.h"
#include "instanceguard.h"
#include "privatefiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <memory>
#include <vector>

using desktop::InstanceGuard;

namespace {

const QString program = QStringLiteral(TAVOLIN_DESKTOP_PATH);

using Process = fixtures::RunningProcess;

// A later launch hands over within a second or two; the limit leaves room for a loaded
// machine.
constexpr int handOverLimit = 5000;

// The environment of every program a test starts: offscreen, with this test's runtime
// directory (set in initTestCase), without a launcher's token unless a test adds one.
QProcessEnvironment launchEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
    return environment;
}

Process launch(const QStringList& arguments,
               const QProcessEnvironment& environment = launchEnvironment(),
               const QString& workingDirectory = {})
{
    Process process(new QProcess);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!workingDirectory.isEmpty())
        process->setWorkingDirectory(workingDirectory);
    process->start(program, arguments);
    return process;
}

// Runs the event loop (where an in-process primary answers) until `process` ends; the
// milliseconds it took, or -1 past `limit`.
qint64 waitForEnd(QProcess& process, int limit = handOverLimit)
{
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning) {
        if (clock.elapsed() > limit)
            return -1;
        QTest::qWait(10);
    }
    return clock.elapsed();
}

} // namespace

class InstanceGuardTest : public QObject
{
    Q_OBJECT

    QTemporaryDir runtime;
    QTemporaryDir root;

    // A data directory under the test's root whose service, once a real program opens it,
    // listens on a free port rather than the default one other tests may use.
    QString dataDirectory(const QString& name)
    {
        const QString path = root.filePath(name);
        if (!QDir().mkpath(path))
            return {};
        QSettings settings(product::settingsPath(path), QSettings::IniFormat);
        settings.setValue(QStringLiteral("connection/port"), fixtures::freePort());
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
        QVERIFY(runtime.isValid() && root.isValid());
        // Every guard of this test and of the programs it starts puts its socket here.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    }

    // A real second launch on a directory that an in-process guard serves, however the
    // path is spelled, hands over the launcher's token and ends with 0 without opening
    // anything in the directory.
    void handsOverToTheRunningOne_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<QByteArray>("activationToken");
        QTest::addColumn<QByteArray>("startupId");
        QTest::addColumn<QByteArray>("handedOver");

        const QString name = QStringLiteral("资料 目录");
        QTest::newRow("Wayland token, relative path")
            << name << QByteArray("wayland-7f3a_TIME1234") << QByteArray()
            << QByteArray("wayland-7f3a_TIME1234");
        QTest::newRow("X11 startup id, trailing slash")
            << root.filePath(name) + u'/' << QByteArray()
            << QByteArray("host-1234-5-Tavolin_TIME99") << QByteArray("host-1234-5-Tavolin_TIME99");
        QTest::newRow("both, dots in the path")
            << root.filePath(QStringLiteral("./%1/../%1/.").arg(name)) << QByteArray("wayland-1")
            << QByteArray("x11-1") << QByteArray("wayland-1");
        QTest::newRow("no token") << root.filePath(name) << QByteArray() << QByteArray()
                                  << QByteArray();
        QTest::newRow("a token that cannot be one")
            << root.filePath(name) << QByteArray("two words") << QByteArray() << QByteArray();
#ifdef Q_OS_UNIX
        // The receiver's lock follows links, so the guard must too.
        const QString link = root.filePath(QStringLiteral("链接"));
        QFile::link(root.filePath(name), link);
        QTest::newRow("through a symbolic link")
            << link << QByteArray("wayland-2") << QByteArray() << QByteArray("wayland-2");
#endif
    }

    void handsOverToTheRunningOne()
    {
        QFETCH(QString, spelling);
        QFETCH(QByteArray, activationToken);
        QFETCH(QByteArray, startupId);
        QFETCH(QByteArray, handedOver);

        const QString directory = root.filePath(QStringLiteral("资料 目录"));
        QVERIFY(QDir().mkpath(directory));
        InstanceGuard primary(directory);
        QVERIFY(primary.tryToBecomePrimary());
        QVERIFY(primary.isPrimary());
        QSignalSpy activations(&primary, &InstanceGuard::activationRequested);

        QProcessEnvironment environment = launchEnvironment();
        if (!activationToken.isEmpty())
            environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"),
                               QString::fromLatin1(activationToken));
        if (!startupId.isEmpty())
            environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"),
                               QString::fromLatin1(startupId));
        Process second = launch({QStringLiteral("--data"), spelling}, environment, root.path());
        QVERIFY(waitForEnd(*second) >= 0);
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);

        QCOMPARE(activations.size(), 1);
        QCOMPARE(activations.at(0).at(0).toByteArray(), handedOver);
        // The second launch opened no receiver and wrote no settings.
        QVERIFY(QDir(directory).isEmpty());
    }

    // A directory that does not exist yet (the first launch creates it) has the same
    // guard before and after.
    void directoryMadeAfterTheFirstLaunch()
    {
        const QString directory = root.filePath(QStringLiteral("新建/商品"));
        QVERIFY(!QFileInfo::exists(directory));
        InstanceGuard primary(directory);
        QVERIFY(primary.tryToBecomePrimary());
        QSignalSpy activations(&primary, &InstanceGuard::activationRequested);
        QVERIFY(QDir().mkpath(directory));

        Process second = launch({QStringLiteral("--data"), directory});
        QVERIFY(waitForEnd(*second) >= 0);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(activations.size(), 1);
    }

    // The socket of a program killed outright stays behind; the next start removes it and
    // serves in its place.
    void socketOfAKilledProgram()
    {
        const QString directory = dataDirectory(QStringLiteral("被杀的"));
        InstanceGuard next(directory);
        const QString socket = next.serverName();
        {
            Process killed = launch({QStringLiteral("--data"), directory});
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 15000);
            killed->kill();
            QVERIFY(killed->waitForFinished());
        }
        QVERIFY(QFileInfo::exists(socket));

        QElapsedTimer clock;
        clock.start();
        QVERIFY(next.tryToBecomePrimary());
        QVERIFY(next.isPrimary());
        QVERIFY(clock.elapsed() < 1000);

        QSignalSpy activations(&next, &InstanceGuard::activationRequested);
        Process second = launch({QStringLiteral("--data"), directory});
        QVERIFY(waitForEnd(*second) >= 0);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(activations.size(), 1);
    }

    // Launches at the same moment: exactly one of them serves, every round.
    void oneOfSimultaneousLaunchesServes()
    {
        constexpr int launches = 4;
        for (int round = 0; round < 100; ++round) {
            const QString directory = root.filePath(QStringLiteral("同时/%1").arg(round));
            QSemaphore ready;
            QSemaphore go;
            QSemaphore tried;
            QSemaphore leave;
            std::vector<int> primary(launches, 0);
            std::vector<std::unique_ptr<QThread>> threads;
            for (int i = 0; i < launches; ++i) {
                threads.emplace_back(QThread::create([&, i] {
                    InstanceGuard guard(directory);
                    ready.release();
                    go.acquire();
                    primary[i] = guard.tryToBecomePrimary() && guard.isPrimary() ? 1 : 0;
                    tried.release();
                    leave.acquire();
                }));
                threads.back()->start();
            }
            ready.acquire(launches);
            go.release(launches);
            tried.acquire(launches);
            const auto serving = std::count(primary.begin(), primary.end(), 1);
            leave.release(launches);
            for (const auto& thread : threads)
                QVERIFY(thread->wait(10000));
            QVERIFY2(serving == 1,
                     qPrintable(QStringLiteral("round %1: %2 serving").arg(round).arg(serving)));
        }
    }

    // Guards of different directories do not meet: a launch on one reaches only its own.
    void directoriesApart()
    {
        QStringList names{QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("甲/乙")};
#ifndef Q_OS_WIN
        // Names that differ in case only are one directory on Windows.
        names << QStringLiteral("Data") << QStringLiteral("data");
#endif
        std::vector<std::unique_ptr<InstanceGuard>> guards;
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (const QString& name : names) {
            const QString directory = root.filePath(QStringLiteral("分开/") + name);
            QVERIFY(QDir().mkpath(directory));
            guards.push_back(std::make_unique<InstanceGuard>(directory));
            QVERIFY2(guards.back()->tryToBecomePrimary() && guards.back()->isPrimary(),
                     qPrintable(name));
            spies.push_back(std::make_unique<QSignalSpy>(guards.back().get(),
                                                         &InstanceGuard::activationRequested));
        }
        Process second =
            launch({QStringLiteral("--data"), root.filePath(QStringLiteral("分开/甲"))});
        QVERIFY(waitForEnd(*second) >= 0);
        QCOMPARE(second->exitCode(), 0);
        for (qsizetype i = 0; i < names.size(); ++i)
            QCOMPARE(spies[i]->size(), i == 0 ? 1 : 0);
    }

    // Previews run side by side and never touch the guard, even when the data option names
    // a directory that is served.
    void previewsAreNotGuarded()
    {
        const QString directory = dataDirectory(QStringLiteral("预览"));
        InstanceGuard primary(directory);
        QVERIFY(primary.tryToBecomePrimary());
        QSignalSpy activations(&primary, &InstanceGuard::activationRequested);
        const auto runtimeEntries = [this] {
            return QDir(runtime.path())
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        };
        const QStringList before = runtimeEntries();

        std::vector<Process> previews;
        for (int i = 0; i < 2; ++i)
            previews.push_back(launch({QStringLiteral("--smoke"),
                                       root.filePath(QStringLiteral("preview%1.png").arg(i)),
                                       QStringLiteral("--data"), directory}));
        // A guard's socket lives as long as its program: look while the previews run.
        QElapsedTimer clock;
        clock.start();
        while (previews[0]->state() != QProcess::NotRunning ||
               previews[1]->state() != QProcess::NotRunning) {
            QCOMPARE(runtimeEntries(), before);
            QVERIFY(clock.elapsed() < 30000);
            QTest::qWait(20);
        }
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(previews[i]->exitCode(), 0);
            QCOMPARE(QImage(root.filePath(QStringLiteral("preview%1.png").arg(i))).size(),
                     QSize(1180, 800));
        }
        QCOMPARE(activations.size(), 0);
    }

    // What a person does: start the program, start it again. The second ends at once with
    // 0; the first goes on serving the directory.
    void realProgramTwice()
    {
        const QString directory = dataDirectory(QStringLiteral("商品 资料"));
        InstanceGuard probe(directory);
        Process first = launch({QStringLiteral("--data"), directory});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(probe.serverName()), 15000);

        QProcessEnvironment environment = launchEnvironment();
        environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-42"));
        Process second = launch({QStringLiteral("--data"), directory}, environment);
        QVERIFY(waitForEnd(*second) >= 0);
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);

        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(!probe.tryToBecomePrimary());
        QCOMPARE(first->state(), QProcess::Running);
    }

    // What reaches the running program comes from another process: anything but a short
    // "activate" line is dropped without an activation, and a token that could not be one
    // does not pass.
    void requestsOnTheSocket_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("activations");
        QTest::addColumn<QByteArray>("token");

        QTest::newRow("token") << QByteArray("activate abc_TIME1\n") << 1
                               << QByteArray("abc_TIME1");
        QTest::newRow("no token") << QByteArray("activate\n") << 1 << QByteArray();
        QTest::newRow("control bytes in the token")
            << QByteArray("activate a\x01z\n") << 1 << QByteArray();
        QTest::newRow("longest token") << "activate " + QByteArray(1024, 'a') + '\n'
                                       << 1 << QByteArray(1024, 'a');
        QTest::newRow("token too long") << "activate " + QByteArray(1025, 'a') + '\n'
                                        << 0 << QByteArray();
        QTest::newRow("other verb") << QByteArray("quit\n") << 0 << QByteArray();
        QTest::newRow("no line end") << QByteArray(5000, 'x') << 0 << QByteArray();
    }

    void requestsOnTheSocket()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, activations);
        QFETCH(QByteArray, token);

        const QString directory = root.filePath(QStringLiteral("请求"));
        InstanceGuard primary(directory);
        QVERIFY(primary.tryToBecomePrimary());
        QSignalSpy spy(&primary, &InstanceGuard::activationRequested);

        QLocalSocket client;
        client.connectToServer(primary.serverName());
        QVERIFY(client.waitForConnected(1000));
        client.write(request);
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT(
            (answer += client.readAll(), client.state() == QLocalSocket::UnconnectedState), 3000);
        answer += client.readAll();
        QCOMPARE(spy.size(), activations);
        if (activations > 0) {
            QCOMPARE(spy.at(0).at(0).toByteArray(), token);
            QCOMPARE(answer, QByteArray("ok\n"));
        } else {
            QCOMPARE(answer, QByteArray());
        }
    }
};

QTEST_GUILESS_MAIN(InstanceGuardTest)
#include "tst_instanceguard.moc"
