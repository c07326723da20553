#include "httpclient.h"
#include "instanceguard.h"
#include "mainwindow.h"
#include "privatefiles.h"
#include "servicepage.h"
#include "traycontroller.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

// Runs on a real X display with a real tray host (see xvfb-tray.sh): the window's tray
// icon must appear there, closing hides the window to it, and its menu ends the program.
class DesktopTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void trayOnARealDisplay()
    {
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
        QTemporaryDir root;
        const quint16 port = fixtures::freePort();
        QVERIFY(port != 0);
        QSettings(product::settingsPath(root.path()), QSettings::IniFormat)
            .setValue(QStringLiteral("connection/port"), port);

        DesktopEnvironment environment = DesktopEnvironment::system();
        QVERIFY(environment.trayAvailable());
        environment.lanAddresses = [] {
            return QStringList{QStringLiteral("192.168.1.23")};
        };
        MainWindow window(root.path(), false, environment);
        QSignalSpy hints(&window, &MainWindow::trayHintRequested);
        QSignalSpy exits(&window, &MainWindow::exitRequested);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.servicePage()->flags().listening);
        QVERIFY(window.tray()->icon()->isVisible());
        QVERIFY(!window.tray()->icon()->geometry().isEmpty());
        QCOMPARE(window.tray()->icon()->toolTip(), QStringLiteral("Tavolin"));

        window.close();
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(hints.count(), 1);
        QVERIFY(window.tray()->icon()->isVisible());
        QVERIFY(QSettings(product::settingsPath(root.path()), QSettings::IniFormat)
                    .value(QStringLiteral("ui/trayHintShown"))
                    .toBool());

        // One real click on the icon brings the window back: the only activation that trays
        // speaking the D-Bus protocol ever send.
        const QPoint icon = window.tray()->icon()->geometry().center();
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                                   {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                    QString::number(icon.x()), QString::number(icon.y()),
                                    QStringLiteral("click"), QStringLiteral("1")}),
                 0);
        QTRY_VERIFY(window.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        window.findChild<QAction*>(QStringLiteral("exitApplication"))->trigger();
        QCOMPARE(exits.count(), 1);
        QVERIFY(!window.isVisible());
        QVERIFY(!window.tray()->icon()->isVisible());
    }

    // The program hidden in the tray is started again from the menu: the new launch hands
    // over to it and ends with 0, and the window that was hidden is on the screen again.
    void secondLaunchShowsTheFirst()
    {
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
        QTemporaryDir root;
        const QString directory = root.filePath(QStringLiteral("资料"));
        const quint16 port = fixtures::freePort();
        QVERIFY(QDir().mkpath(directory));
        QSettings(product::settingsPath(directory), QSettings::IniFormat)
            .setValue(QStringLiteral("connection/port"), port);

        // The first instance as the program sets itself up: its guard, then its window.
        desktop::InstanceGuard guard(directory);
        QVERIFY(guard.tryToBecomePrimary());
        MainWindow window(directory, false, DesktopEnvironment::system());
        connect(&guard, &desktop::InstanceGuard::activationRequested, &window,
                &MainWindow::bringForward);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.servicePage()->flags().listening);
        window.close();
        QTRY_VERIFY(!window.isVisible());

        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        second.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        second.start(QStringLiteral(TAVOLIN_DESKTOP_PATH), {QStringLiteral("--data"), directory});
        // The first instance answers from this event loop.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 10000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QTRY_VERIFY(window.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QAction*>(QStringLiteral("exitApplication"))->trigger();
    }
};

QTEST_MAIN(DesktopTest)
#include "tst_tray.moc"
