#include "httpclient.h"
#include "mainwindow.h"
#include "privatefiles.h"
#include "servicepage.h"
#include "traycontroller.h"

#include <QApplication>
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
};

QTEST_MAIN(DesktopTest)
#include "tst_tray.moc"
