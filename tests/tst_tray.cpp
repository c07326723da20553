#include "httpclient.h"
#include "mainwindow.h"
#include "privatefiles.h"

#include <QApplication>
#include <QMenu>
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
        QVERIFY(environment.trayAvailable);
        environment.lanAddresses = [] {
            return QStringList{QStringLiteral("192.168.1.23")};
        };
        MainWindow window(root.path(), false, environment);
        QSignalSpy hints(&window, &MainWindow::trayHintRequested);
        QSignalSpy exits(&window, &MainWindow::exitRequested);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.listening);
        QVERIFY(window.systemTray->isVisible());
        QVERIFY(!window.systemTray->geometry().isEmpty());
        QCOMPARE(window.systemTray->toolTip(), QStringLiteral("Tavolin"));

        window.close();
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(hints.count(), 1);
        QVERIFY(window.systemTray->isVisible());
        QVERIFY(QSettings(product::settingsPath(root.path()), QSettings::IniFormat)
                    .value(QStringLiteral("ui/trayHintShown"))
                    .toBool());

        Q_EMIT window.systemTray->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        window.systemTray->contextMenu()->actions().at(0)->trigger();
        QCOMPARE(exits.count(), 1);
        QVERIFY(!window.isVisible());
        QVERIFY(!window.systemTray->isVisible());
    }
};

QTEST_MAIN(DesktopTest)
#include "tst_tray.moc"
