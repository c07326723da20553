/*
 * Qt Test suite that drives MainWindow against real receivers in temporary directories. It covers
 * the theme palette and style sheet, the pure service-control and library-text helpers, and the
 * pairing QR image. It also covers the window through first start, refusal, stop/start/restart, QR
 * display, tray closing, export teardown and read-only access beside a console process. Each
 * window gets a DesktopEnvironment whose tray and LAN-address callbacks read the fields trayShown
 * and addresses, so a test edits those fields to change the tray or network under a live window.
 * Widgets are found by object name or button text, and most tests first poll until the service
 * listens on a port from fixtures::freePort.
 */
#include "connection.h"
#include "fixtures.h"
#include "httpclient.h"
#include "librarypage.h"
#include "librarytexts.h"
#include "mainwindow.h"
#include "ownership.h"
#include "pairing.h"
#include "privatefiles.h"
#include "qrdecode.h"
#include "readerbanner.h"
#include "receiverclient.h"
#include "servicepage.h"
#include "servicestate.h"
#include "store.h"
#include "termination.h"
#include "theme.h"
#include "traycontroller.h"
#include "windowdriver.h"
#include "workbenchpage.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QMutex>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <atomic>
#include <csignal>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#include <memory>
#include <tavolin/receiver.h>

namespace {

// A 32-character lowercase hex connection code, matching the ^[0-9a-f]{32}$ form checked in
// firstStart; tests store it in settings and send it in health and upload requests.
const QString code32 = QStringLiteral("0123456789abcdef0123456789abcdef");

// Nobody but the owner may read, write or enter it.
bool ownerOnly(const QString& path)
{
    // Every group and other bit; any one of them set on the path makes the check fail.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    const QFileDevice::Permissions permissions = QFileInfo(path).permissions();
    // A missing path fails, and so does one the owner cannot read; owner write and execute bits
    // are neither required nor refused.
    return QFileInfo::exists(path) && !(permissions & others) &&
           permissions.testFlag(QFileDevice::ReadOwner);
}

} // namespace

// Its two fields are what the fake desktop reports, read live through lambdas that capture this,
// so a window already open sees later changes to them.
class DesktopTest : public QObject
{
    Q_OBJECT

    QStringList addresses{QStringLiteral("192.168.1.23")};
    // The answer of the tray-availability callback; environment() sets it, and trayComesAndGoes
    // flips it under an open window to make a tray appear or vanish.
    bool trayShown = false;

    // The lambdas capture this, not copies of the fields, so every query reflects the current
    // values and the returned environment must not outlive the test object.
    DesktopEnvironment environment(bool tray = false)
    {
        // Each construction starts from the tray state it asks for, overwriting whatever an
        // earlier step set.
        trayShown = tray;
        DesktopEnvironment result;
        // Queried by the window itself; changing trayShown afterwards is how a test makes the tray
        // come or go.
        result.trayAvailable = [this] {
            return trayShown;
        };
        // Returns the whole current list, so assigning addresses to one or more entries, or
        // clearing it, is seen on the window's next look.
        result.lanAddresses = [this] {
            return addresses;
        };
        return result;
    }

    // A window over `directory`, its service listening on `port` (all addresses).
    std::unique_ptr<MainWindow> openWindow(const QString& directory, quint16 port,
                                           bool tray = false)
    {
        // The port goes into the settings file before the window exists, since the window reads it
        // from there; the temporary QSettings is destroyed at the end of the statement and writes
        // the value to disk first.
        QSettings(product::settingsPath(directory), QSettings::IniFormat)
            .setValue(QStringLiteral("connection/port"), port);
        auto window = std::make_unique<MainWindow>(directory, false, environment(tray));
        // Shown so that close, visibility and tray checks act on a real top-level window.
        window->show();
        return window;
    }

    // True only after a start or restart has ended on the requested port: listening, no transition
    // under way, and the matching port; the QTRY macros poll it until it holds.
    static bool listeningOn(MainWindow& window, quint16 port)
    {
        const desktop::ServiceFlags flags = window.servicePage()->flags();
        return flags.listening && !flags.serviceBusy && flags.servicePort == port;
    }

    // Returns the flags by value, so a caller must call it again after events run to see a later
    // state.
    static desktop::ServiceFlags flags(MainWindow& window) { return window.servicePage()->flags(); }

    template <typename Widget> static Widget* named(MainWindow& window, const char* name)
    {
        // Searches all descendants of the window for a child of that type and object name.
        return window.findChild<Widget*>(QLatin1String(name));
    }

    static QPushButton* toggle(MainWindow& window)
    {
        // The single start/stop button, whose text also shows the transition in progress.
        return named<QPushButton>(window, "serviceToggle");
    }
    static QString toggleText(MainWindow& window) { return toggle(window)->text(); }
    static QSpinBox* portBox(MainWindow& window) { return named<QSpinBox>(window, "listenPort"); }
    static QComboBox* addressBox(MainWindow& window)
    {
        return named<QComboBox>(window, "serverIp");
    }
    static QLabel* feedback(MainWindow& window) { return named<QLabel>(window, "feedback"); }
    static QLabel* statusLabel(MainWindow& window) { return named<QLabel>(window, "status"); }
    static QLabel* serviceMetric(MainWindow& window)
    {
        return window.workbenchPage()->serviceMetricLabel();
    }
    static QLabel* serviceEndpoint(MainWindow& window)
    {
        return named<QLabel>(window, "serviceEndpoint");
    }
    static QStackedWidget* pages(MainWindow& window)
    {
        return named<QStackedWidget>(window, "pages");
    }
    static QList<QPushButton*> qrButtons(MainWindow& window)
    {
        // The two buttons that open the pairing QR dialog; qrDialog clicks the first, other tests
        // expect both disabled together.
        return {fixtures::buttonWithText(&window, QStringLiteral("显示连接二维码")),
                fixtures::buttonWithText(&window, QStringLiteral("显示二维码"))};
    }
    static QList<QPushButton*> navigationButtons(MainWindow& window)
    {
        QList<QPushButton*> buttons;
        // In page order, so index 0, 1 and 2 pair with the stacked widget's pages 0, 1 and 2 as
        // firstStart and navigation check them.
        for (const char* text : {"提取工作台", "商品资料库", "连接与设置"})
            buttons.append(fixtures::buttonWithText(&window, QString::fromUtf8(text)));
        return buttons;
    }

private Q_SLOTS:
    // Runs before every test, so a network change made in one test never reaches the next.
    void init() { addresses = {QStringLiteral("192.168.1.23")}; }

    void theme_data()
    {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<QString>("pressedButton");
        // Per theme the expected text, window background, accent and pressed-button colours; the
        // pressed colour appears only in the style sheet, the other three in both palette and
        // sheet.
        QTest::newRow("dark") << int(desktop::Theme::Dark) << "#F1F3F5"
                              << "#1F1F1F"
                              << "#3385FF"
                              << "#263D5C";
        QTest::newRow("light") << int(desktop::Theme::Light) << "#17212F"
                               << "#F3F3F3"
                               << "#0066FF"
                               << "#CBDDF8";
    }

    void theme()
    {
        QFETCH(int, theme);
        QFETCH(QString, text);
        QFETCH(QString, window);
        QFETCH(QString, accent);
        QFETCH(QString, pressedButton);
        // The column carries the theme as a plain int, so it is cast back to the enum here.
        const auto chosen = desktop::Theme(theme);

        const QPalette palette = desktop::themePalette(chosen);
        QCOMPARE(palette.color(QPalette::Active, QPalette::WindowText), QColor(text));
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::Window), QColor(window));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Highlight), QColor(accent));
        QCOMPARE(palette.color(QPalette::Active, QPalette::HighlightedText), QColor(Qt::white));
        // The sixth themeColours entry is the disabled text colour; the same entry is expected in
        // the disabled rules of the style sheet below.
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::ButtonText),
                 QColor(desktop::themeColours(chosen).at(5)));

        const QString sheet = desktop::themeStyleSheet(chosen);
        // The exact leading newline and indentation and the trailing newline plus four spaces are
        // asserted, so reformatting the raw string fails this test.
        QVERIFY(sheet.startsWith(QStringLiteral("\n        QWidget{font-family:")));
        QVERIFY(sheet.endsWith(QStringLiteral("}\n    ")));
        // A % left in the sheet would be an argument marker that was not substituted; the whole
        // sheet is printed on failure.
        QVERIFY2(!sheet.contains(QLatin1Char('%')), qPrintable(sheet));
        // The base rule must name the fonts and size and end with this theme's text colour, e.g.
        // #F1F3F5 for the dark theme.
        QVERIFY(sheet.contains(QStringLiteral("QWidget{font-family:'Segoe UI','Microsoft YaHei "
                                              "UI',sans-serif;font-size:13px;color:") +
                               text + QStringLiteral(";}")));
        QVERIFY(sheet.contains(QStringLiteral("QPushButton:pressed{background:") + pressedButton +
                               QStringLiteral(";border-color:") + accent + QStringLiteral(";}")));
        // A disabled primary button falls back to the plain disabled look, not the accent.
        QVERIFY(sheet.contains(
            QStringLiteral("QPushButton:disabled,QPushButton[primary=\"true\"]:disabled{color:") +
            desktop::themeColours(chosen).at(5) + QStringLiteral(";background:") + window));
        // So do the boxes that wait for the service, which otherwise look ready to type in.
        QVERIFY(sheet.contains(QStringLiteral("QLineEdit:disabled,QComboBox:disabled,"
                                              "QSpinBox:disabled{color:") +
                               desktop::themeColours(chosen).at(5) +
                               QStringLiteral(";background:") + window));
    }

    void serviceControls_data()
    {
        // Inputs are the four flag bits and the host text; outputs are the toggle text and state,
        // whether QR is allowed, and the endpoint line.
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("wanted");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("toggle");
        QTest::addColumn<bool>("toggleEnabled");
        QTest::addColumn<bool>("qr");
        QTest::addColumn<QString>("endpoint");

        const QString lan = QStringLiteral("192.168.1.23");
        // The placeholder the address box shows when no LAN address exists; the listening row with
        // it as host keeps QR disabled and asks for a refresh.
        const QString none = QStringLiteral("未找到局域网 IPv4 地址");
        // Before ready every other input is ignored: toggle disabled, no QR, and the
        // stopped-service message even though a start is wanted.
        QTest::newRow("not ready")
            << false << false << false << true << QString() << "正在准备服务…" << false << false
            << "服务停止期间仍可整理和导入本地资料";
        // Busy rows differ only by the listening and wanted bits: not listening means starting,
        // listening and wanted means restarting, listening and not wanted means stopping.
        QTest::newRow("starting") << true << false << true << true << QString() << "正在启动…"
                                  << false << false << "正在更新服务，请稍候…";
        QTest::newRow("restarting") << true << true << true << true << lan << "正在重启…" << false
                                    << false << "正在更新服务，请稍候…";
        QTest::newRow("stopping") << true << true << true << false << lan << "正在停止…" << false
                                  << false << "正在更新服务，请稍候…";
        // The only row with QR enabled: ready, listening, idle, and a real LAN host, giving the
        // IP, port 8765 and the pairing hint.
        QTest::newRow("listening") << true << true << false << true << lan << "停止服务" << true
                                   << true << "IP 192.168.1.23 · 端口 8765 · 使用连接码配对";
        QTest::newRow("listening without LAN")
            << true << true << false << true << none << "停止服务" << true << false
            << "端口 8765 · 尚未找到局域网 IP，请刷新网卡";
        QTest::newRow("stopped") << true << false << false << false << QString() << "启动服务"
                                 << true << false << "服务停止期间仍可整理和导入本地资料";
    }

    void serviceControls()
    {
        QFETCH(bool, ready);
        QFETCH(bool, listening);
        QFETCH(bool, busy);
        QFETCH(bool, wanted);
        QFETCH(QString, host);
        desktop::ServiceFlags flags;
        flags.receiverReady = ready;
        flags.listening = listening;
        flags.serviceBusy = busy;
        flags.serviceWanted = wanted;
        flags.serviceHost = host;
        flags.servicePort = 8765;
        // A pure function of the flags, so every row is checked without a window or receiver.
        const desktop::ServiceControls controls = desktop::serviceControls(flags);
        QTEST(controls.toggleText, "toggle");
        QTEST(controls.toggleEnabled, "toggleEnabled");
        QTEST(controls.qrEnabled, "qr");
        QTEST(controls.endpointText, "endpoint");
        // Before ready nothing that writes the settings is usable (the directory may be
        // another running service's).
        QCOMPARE(controls.settingsEnabled, ready && !busy);
        // The code stays changeable during a transition, unlike the other settings, as long as the
        // receiver is ready.
        QCOMPARE(controls.codeEnabled, ready);
    }

    void pairingImage()
    {
        const QString uri = product::connectionUri(QStringLiteral("192.168.1.23"), 8765, code32);
        QCOMPARE(uri, QStringLiteral("tavolin://connect?v=1&host=192.168.1.23&port=8765&token=") +
                          code32);
        // 56 characters of scheme, query keys, host and port plus the 32-character code give 88.
        QCOMPARE(uri.size(), 88);
        const QImage image = tavolin::connectionImage(uri);
        // Version 6: 41 modules, scale 320 / 49 = 6, quiet zone of 4 on each side.
        QCOMPARE(image.size(), QSize(294, 294));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        // The corner pixel lies in the white quiet zone.
        QCOMPARE(image.pixelColor(0, 0), QColor(Qt::white));
        // The finder pattern's corner module starts right after the quiet zone.
        QCOMPARE(image.pixelColor(24, 24), QColor(Qt::black));
        // One pixel to the left is still quiet zone: 4 modules of 6 pixels end at x = 23.
        QCOMPARE(image.pixelColor(23, 24), QColor(Qt::white));

        // One bool per pixel in row-major order, true where black, the form decodeBitmap reads.
        QVector<bool> dark(image.width() * image.height());
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                dark[y * image.width() + x] = image.pixelColor(x, y) == QColor(Qt::black);
        }
        // Decoding the rendered pixels back to the exact URI shows the image is a readable code,
        // not only the right size.
        QCOMPARE(qrdecode::decodeBitmap(image.width(), image.height(), dark, 1), uri);

        // From 73 modules on the scale stays at 4.
        const QImage large = tavolin::connectionImage(uri + QString(300, QLatin1Char('a')));
        QVERIFY(!large.isNull());
        // The width divides by the scale of 4, and removing the 8 quiet-zone modules (4 a side)
        // leaves at least 73.
        QCOMPARE(large.width() % 4, 0);
        QVERIFY(large.width() / 4 - 8 >= 73);
    }

    void libraryTexts()
    {
        // A known key maps to a display name, an unknown one such as Taobao passes through
        // unchanged, and an empty key gets the unknown-platform label.
        QCOMPARE(desktop::platformLabel(QStringLiteral("pinduoduo")), QStringLiteral("拼多多"));
        QCOMPARE(desktop::platformLabel(QStringLiteral("Taobao")), QStringLiteral("Taobao"));
        QCOMPARE(desktop::platformLabel(QString()), QStringLiteral("未知平台"));
        // Arguments 100 and 101 give the label for page 2 of 101 entries.
        QCOMPARE(desktop::pageLabelText(100, 101), QStringLiteral("第 2 页 / 共 101 条"));
        // Time fields are zero-padded to two digits, so 14:05:09 becomes 140509 after the date
        // part and an underscore.
        QCOMPARE(desktop::exportFileName(QDateTime(QDate(2025, 5, 3), QTime(14, 5, 9))),
                 QStringLiteral("Tavolin-商品资料_20250503_140509.zip"));
        // The suffix test ignores case: a path without one gains .zip, while an existing .ZIP is
        // kept rather than doubled.
        QCOMPARE(desktop::withZipSuffix(QStringLiteral("/tmp/a")), QStringLiteral("/tmp/a.zip"));
        QCOMPARE(desktop::withZipSuffix(QStringLiteral("/tmp/A.ZIP")),
                 QStringLiteral("/tmp/A.ZIP"));
    }

    // First start on an empty directory: a private directory and settings file with a new
    // code, the automatic start, and the settings written by it. The code is made once the
    // Receiver holds the directory, not before.
    void firstStart()
    {
        QTemporaryDir root;
        // Two levels that do not exist yet, so the window must create both new and new/data.
        const QString directory = root.filePath(QStringLiteral("new/data"));
        auto window = std::make_unique<MainWindow>(directory, false, environment());
        const QString ini = product::settingsPath(directory);
        // Constructing the window writes no settings; the file appears only once the receiver
        // holds the directory.
        QVERIFY(!QFileInfo::exists(ini));

        // Before ready: not-ready controls, and page 0 with its navigation button checked.
        QCOMPARE(toggleText(*window), QStringLiteral("正在准备服务…"));
        QVERIFY(!toggle(*window)->isEnabled());
        // Before anything is ready the window opens on the first page.
        QCOMPARE(pages(*window)->currentIndex(), 0);
        QVERIFY(navigationButtons(*window).at(0)->isChecked());
        // The receiver runs on a separate worker thread with this object name.
        QCOMPARE(window->client()->workerThread()->objectName(),
                 QStringLiteral("QuenlowReceiverWorker"));

        // The settings are on the default port, which may be taken; use a free one.
        portBox(*window)->setValue(fixtures::freePort());
        // Only after ready are the created parent, the data directory and the settings file
        // checked for owner-only modes.
        QTRY_VERIFY(window->client()->isReady());
        // The parent counts too, since it was created for this directory.
        for (const QString& path : {root.filePath(QStringLiteral("new")), directory, ini})
            QVERIFY2(ownerOnly(path), qPrintable(path));
        const QString code = QSettings(ini, QSettings::IniFormat)
                                 .value(QStringLiteral("connection/token"))
                                 .toString();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(code).hasMatch());
        QCOMPARE(named<QLineEdit>(*window, "monoInput")->text(), code);
        // The code field hides its text, though the test can still read it.
        QCOMPARE(named<QLineEdit>(*window, "monoInput")->echoMode(), QLineEdit::Password);

        // No start was requested, so reaching listening shows the automatic start on first run.
        QTRY_VERIFY(flags(*window).listening && !flags(*window).serviceBusy);
        QCOMPARE(toggleText(*window), QStringLiteral("停止服务"));
        // Status label, workbench metric and endpoint line all switch together once the start
        // ends.
        QCOMPARE(statusLabel(*window)->text(), QStringLiteral("● 接收服务已启动"));
        QCOMPARE(serviceMetric(*window)->text(), QStringLiteral("接收服务运行中"));
        QCOMPARE(serviceEndpoint(*window)->text(),
                 QStringLiteral("IP 192.168.1.23 · 端口 %1 · 使用连接码配对")
                     .arg(flags(*window).servicePort));
        // The address and port are read after the window is gone, so they must be on disk, not
        // only in memory.
        window.reset();
        const QSettings settings(ini, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("connection/ip")).toString(),
                 QStringLiteral("192.168.1.23"));
        // The port is only checked to be positive, since it came from freePort.
        QVERIFY(settings.value(QStringLiteral("connection/port")).toInt() > 0);
    }

    // Next to a running service (here: its lock held), the refused window leaves that
    // service's settings exactly as they are, whatever the user tries; the controls that
    // would write are disabled.
    void refusedWindowWritesNothing()
    {
        QTemporaryDir root;
        const QString ini = product::settingsPath(root.path());
        {
            QSettings settings(ini, QSettings::IniFormat);
            settings.setValue(QStringLiteral("connection/token"), code32);
            settings.setValue(QStringLiteral("connection/port"), 8123);
            // Stored values the refused window must neither change nor drop, including the
            // obsolete autoStart key.
            settings.setValue(QStringLiteral("connection/autoStart"), true);
        }
        QFile file(ini);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The whole file as bytes, compared at the end so any rewrite shows, even one with equal
        // values.
        const QByteArray before = file.readAll();
        file.close();
        // Holding receiver.lock here makes the window treat the directory as held by a running
        // service.
        QLockFile running(root.filePath(QStringLiteral("receiver.lock")));
        // A timeout of 0 takes the lock at once or fails without waiting.
        QVERIFY(running.tryLock(0));

        // A tray is offered so that closing below hides the window instead of ending it.
        auto window = std::make_unique<MainWindow>(root.path(), false, environment(true));
        window->show();
        // Without a library to read, the refusal stays, with the reason.
        QTRY_COMPARE(feedback(*window)->text(),
                     QStringLiteral("资料目录中还没有资料库，无法只读打开"));
        // The stored port is shown even though the window may not write it.
        QCOMPARE(portBox(*window)->value(), 8123);
        // Every control that would write settings or restart the service is disabled; the failing
        // class name is printed.
        for (QWidget* control :
             {static_cast<QWidget*>(portBox(*window)), static_cast<QWidget*>(addressBox(*window)),
              static_cast<QWidget*>(
                  fixtures::buttonWithText(window.get(), QStringLiteral("刷新网卡"))),
              static_cast<QWidget*>(
                  fixtures::buttonWithText(window.get(), QStringLiteral("更换连接码"))),
              static_cast<QWidget*>(toggle(*window))})
            QVERIFY2(!control->isEnabled(), control->metaObject()->className());

        // What the user (or a stray event) can still reach changes nothing on disk.
        portBox(*window)->setValue(9000);
        // A network change followed by a direct address refresh goes around the disabled refresh
        // button.
        addresses = {QStringLiteral("10.0.0.8")};
        window->servicePage()->updateAddresses();
        // Clicking a disabled button does nothing, so no confirmation dialog opens.
        fixtures::buttonWithText(window.get(), QStringLiteral("更换连接码"))->click();
        QVERIFY(!QApplication::activeModalWidget());
        window->close(); // to the tray: the hint flag is not recorded
        QVERIFY(!window->isVisible());
        window.reset();

        QVERIFY(file.open(QIODevice::ReadOnly));
        // Port box, refresh and close together changed no byte of the file.
        QCOMPARE(file.readAll(), before);
    }

    void obsoleteKeysAreRemoved()
    {
        QTemporaryDir root;
        const QString ini = product::settingsPath(root.path());
        {
            QSettings settings(ini, QSettings::IniFormat);
            // Keys of an older layout; autoStart false is set to show that it no longer stops the
            // automatic start.
            settings.setValue(QStringLiteral("connection/bind"), QStringLiteral("127.0.0.1"));
            settings.setValue(QStringLiteral("connection/autoStart"), false);
            settings.setValue(QStringLiteral("connection/token"), code32);
        }
        // Group and other read is granted so the test sees the window narrow the file back to
        // owner-only.
        QFile::setPermissions(ini, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ReadOther);
        const quint16 port = fixtures::freePort();
        auto window = openWindow(root.path(), port);
        // The cleanup and mode change have happened by the time the receiver reports ready.
        QTRY_VERIFY(window->client()->isReady());
        {
            const QSettings settings(ini, QSettings::IniFormat);
            QVERIFY(!settings.contains(QStringLiteral("connection/bind")));
            QVERIFY(!settings.contains(QStringLiteral("connection/autoStart")));
            // The code survives the removal of the other keys.
            QCOMPARE(settings.value(QStringLiteral("connection/token")).toString(), code32);
        }
        QVERIFY(ownerOnly(ini));
        // The service starts by itself anyway, with the stored code.
        QTRY_VERIFY(listeningOn(*window, port));
        // A health request with the stored code gets 200, so the stored code is the one served.
        QCOMPARE(fixtures::exchange(port, fixtures::healthRequest(code32.toUtf8())).status, 200);
    }

    // Stop, start, a restart on a port change, and changes during a transition folded into
    // exactly one more restart.
    void serviceTransitions()
    {
        QTemporaryDir root;
        const quint16 first = fixtures::freePort();
        auto window = openWindow(root.path(), first);
        QTRY_VERIFY(listeningOn(*window, first));
        // Counts listening reports from here on, to measure how many restarts each change causes.
        QSignalSpy reports(window->client(), &ReceiverClient::listeningChanged);

        // The click only begins the stop, so the stopping text and disabled port box are seen
        // before the event loop runs.
        toggle(*window)->click();
        QCOMPARE(toggleText(*window), QStringLiteral("正在停止…"));
        QVERIFY(!portBox(*window)->isEnabled());
        QTRY_COMPARE(toggleText(*window), QStringLiteral("启动服务"));
        QCOMPARE(statusLabel(*window)->text(), QStringLiteral("● 接收服务未启动"));
        // Amber while stopped, the same colour as after a failed start.
        QCOMPARE(statusLabel(*window)->styleSheet(), QStringLiteral("color:#F59E0B"));
        QCOMPARE(serviceMetric(*window)->text(), QStringLiteral("接收服务已停止，本地资料保留"));
        QCOMPARE(serviceEndpoint(*window)->text(),
                 QStringLiteral("服务停止期间仍可整理和导入本地资料"));
        // No QR while stopped.
        for (QPushButton* qr : qrButtons(*window))
            QVERIFY(!qr->isEnabled());

        // Stopped: a port change is only saved.
        const quint16 second = fixtures::freePort();
        // With the service stopped the new port is written to settings at once and no start
        // begins.
        portBox(*window)->setValue(second);
        QCOMPARE(toggleText(*window), QStringLiteral("启动服务"));
        QCOMPARE(QSettings(product::settingsPath(root.path()), QSettings::IniFormat)
                     .value(QStringLiteral("connection/port"))
                     .toInt(),
                 int(second));

        toggle(*window)->click();
        // The start is still under way when the click returns.
        QCOMPARE(toggleText(*window), QStringLiteral("正在启动…"));
        QTRY_VERIFY(listeningOn(*window, second));

        // Listening: a port change restarts on the new port.
        const quint16 third = fixtures::freePort();
        portBox(*window)->setValue(third);
        // A port change while listening begins a restart, and both boxes lock until it ends.
        QCOMPARE(toggleText(*window), QStringLiteral("正在重启…"));
        QVERIFY(!portBox(*window)->isEnabled());
        QVERIFY(!addressBox(*window)->isEnabled());
        QTRY_VERIFY(listeningOn(*window, third));
        QCOMPARE(serviceEndpoint(*window)->text(),
                 QStringLiteral("IP 192.168.1.23 · 端口 %1 · 使用连接码配对").arg(third));

        // During a restart the address changes: exactly one more restart follows, on the
        // new address.
        int before = reports.count();
        // This port change begins a restart; the address refresh below arrives while it is busy
        // and is queued rather than run at once.
        portBox(*window)->setValue(first);
        QVERIFY(flags(*window).serviceBusy);
        addresses = {QStringLiteral("10.0.0.8")};
        fixtures::buttonWithText(window.get(), QStringLiteral("刷新网卡"))->click();
        // The refresh during the busy restart is held as pending.
        QVERIFY(window->servicePage()->restartIsPending());
        // Polls until the window listens on the requested port and the pending restart has also
        // run.
        QTRY_VERIFY(listeningOn(*window, first) && !window->servicePage()->restartIsPending());
        // The pause lets any further restart show up in the count before it is checked.
        QTest::qWait(200);
        // Two reports here: the port-change restart plus the single queued one, not one per
        // change.
        QCOMPARE(reports.count(), before + 2);
        // The queued restart picked the new address, and it was saved.
        QCOMPARE(flags(*window).serviceHost, QStringLiteral("10.0.0.8"));
        QCOMPARE(QSettings(product::settingsPath(root.path()), QSettings::IniFormat)
                     .value(QStringLiteral("connection/ip"))
                     .toString(),
                 QStringLiteral("10.0.0.8"));

        // Refreshing while the selection is still there changes nothing.
        addresses = {QStringLiteral("10.0.0.8"), QStringLiteral("192.168.1.23")};
        fixtures::buttonWithText(window.get(), QStringLiteral("刷新网卡"))->click();
        QVERIFY(!flags(*window).serviceBusy);
        QCOMPARE(addressBox(*window)->currentText(), QStringLiteral("10.0.0.8"));
        QCOMPARE(addressBox(*window)->count(), 2);

        // A new code restarts the service with it; phones with the old one are refused.
        before = reports.count();
        const QString oldCode = window->servicePage()->connectionCode();
        // Answers the modal question that the next click opens; Yes confirms the new code.
        fixtures::answerNextDialog<QMessageBox>(
            [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
        fixtures::buttonWithText(window.get(), QStringLiteral("更换连接码"))->click();
        QTRY_VERIFY(listeningOn(*window, first));
        // Exactly one restart for the new code.
        QCOMPARE(reports.count(), before + 1);
        QVERIFY(window->servicePage()->connectionCode() != oldCode);
        QCOMPARE(named<QLineEdit>(*window, "monoInput")->text(),
                 window->servicePage()->connectionCode());
        const QByteArray newCode = window->servicePage()->connectionCode().toUtf8();
        QCOMPARE(fixtures::exchange(first, fixtures::healthRequest(newCode)).status, 200);
        // The old code is now refused with 401 while the new one gets 200.
        QCOMPARE(fixtures::exchange(first, fixtures::healthRequest(oldCode.toUtf8())).status, 401);
        QCOMPARE(QSettings(product::settingsPath(root.path()), QSettings::IniFormat)
                     .value(QStringLiteral("connection/token"))
                     .toString(),
                 window->servicePage()->connectionCode());

        // Refusing the question leaves the code alone.
        const QString kept = window->servicePage()->connectionCode();
        // This time No is answered, so neither the code nor the service changes.
        fixtures::answerNextDialog<QMessageBox>(
            [](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
        fixtures::buttonWithText(window.get(), QStringLiteral("更换连接码"))->click();
        QCOMPARE(window->servicePage()->connectionCode(), kept);
        // No restart began after the refusal.
        QVERIFY(!flags(*window).serviceBusy);
    }

    void failedStart()
    {
        QTemporaryDir root;
        // A listener on all addresses with a system-chosen port keeps that port busy, so the
        // automatic start on it must fail.
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::Any, 0));
        const quint16 port = occupant.serverPort();
        auto window = openWindow(root.path(), port);
        // Waits for the failed attempt to end: ready and idle, yet not listening.
        QTRY_VERIFY(window->client()->isReady() && !flags(*window).serviceBusy);
        QVERIFY(!flags(*window).listening);
        QCOMPARE(toggleText(*window), QStringLiteral("启动服务"));
        QCOMPARE(statusLabel(*window)->styleSheet(), QStringLiteral("color:#F59E0B"));
        QVERIFY(!serviceMetric(*window)->text().isEmpty());
        // The failure text is shown twice, in the workbench metric and, in red, in the feedback
        // label.
        QCOMPARE(feedback(*window)->text(), serviceMetric(*window)->text());
        QCOMPARE(feedback(*window)->styleSheet(), QStringLiteral("color:#EF4444"));
        // The user frees the port and starts again.
        occupant.close();
        // Start is enabled again after the failure, and a click now succeeds.
        toggle(*window)->click();
        QTRY_VERIFY(listeningOn(*window, port));
    }

    // A data directory of another user (here: with a desktop.ini of theirs, holding a code
    // they know) is refused before anything in it is read: the window says so and stays
    // not ready, and neither the code nor the port reaches the window.
    void othersDirectoryIsRefused()
    {
        // Making a directory owned by someone else needs root; without it the test is skipped.
        if (!fixtures::canGiveAway())
            QSKIP("Giving a directory to another user takes root");
        QTemporaryDir root;
        const QString directory = root.filePath(QStringLiteral("shared"));
        fixtures::makeDirectory(directory, 0755, {QStringLiteral("desktop.ini@")}, true);
        auto window = std::make_unique<MainWindow>(directory, false, environment());
        // The refusal is reported during construction, before the event loop has run.
        QCOMPARE(feedback(*window)->text(), QStringLiteral("资料目录属于其他用户，已拒绝使用"));
        QCOMPARE(feedback(*window)->styleSheet(), QStringLiteral("color:#EF4444"));
        // Gives a receiver time to report ready; it must not, since the directory was refused.
        QTest::qWait(300);
        QVERIFY(!window->client()->isReady());
        QCOMPARE(toggleText(*window), QStringLiteral("正在准备服务…"));
        QVERIFY(named<QLineEdit>(*window, "monoInput")->text().isEmpty());
        // The mode stays 0755 and only desktop.ini is present, so nothing was changed or created.
        QCOMPARE(fixtures::modeOf(directory), 0755);
        QCOMPARE(QDir(directory).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList{QStringLiteral("desktop.ini")});
    }

    void qrRefusals()
    {
        QTemporaryDir root;
        // No LAN address at all: the service still listens, but no host can go into a QR code.
        addresses.clear();
        const quint16 port = fixtures::freePort();
        auto window = openWindow(root.path(), port);
        QTRY_VERIFY(listeningOn(*window, port));
        QCOMPARE(addressBox(*window)->currentText(), QStringLiteral("未找到局域网 IPv4 地址"));
        QCOMPARE(serviceEndpoint(*window)->text(),
                 QStringLiteral("端口 %1 · 尚未找到局域网 IP，请刷新网卡").arg(port));
        for (QPushButton* qr : qrButtons(*window))
            QVERIFY(!qr->isEnabled());
        // Called directly because the buttons are disabled; each refusal reason goes to the
        // feedback label.
        window->servicePage()->showQr();
        QCOMPARE(feedback(*window)->text(), QStringLiteral("请先连接局域网，再刷新网卡地址"));
        QCOMPARE(feedback(*window)->styleSheet(), QStringLiteral("color:#EF4444"));

        // Stops the service; the QR request during the stop gets a neutral notice with no red.
        toggle(*window)->click();
        window->servicePage()->showQr();
        QCOMPARE(feedback(*window)->text(), QStringLiteral("服务正在更新，请稍候再显示二维码"));
        QCOMPARE(feedback(*window)->styleSheet(), QString());
        QTRY_VERIFY(!flags(*window).serviceBusy);
        // Once stopped, the reason becomes that the service must be started first.
        window->servicePage()->showQr();
        QCOMPARE(feedback(*window)->text(), QStringLiteral("请先启动服务"));

        // While a package command runs, nothing at all happens.
        fixtures::WorkerHold hold(window->client()->receiver());
        window->client()->remove({fixtures::newId()});
        QVERIFY(window->client()->isBusy());
        // A marker text that showQr must leave untouched while a package command runs.
        feedback(*window)->setText(QStringLiteral("unchanged"));
        window->servicePage()->showQr();
        QCOMPARE(feedback(*window)->text(), QStringLiteral("unchanged"));
        // The code change opens no dialog while busy either.
        fixtures::buttonWithText(window.get(), QStringLiteral("更换连接码"))->click();
        QVERIFY(!QApplication::activeModalWidget());
        hold.release();
        // After release the command finishes and the client is idle again.
        QTRY_VERIFY(!window->client()->isBusy());
    }

    // The QR code is made with the addresses of the moment: a network change since the
    // list was filled is seen when the dialog is asked for, as "刷新网卡" would see it.
    void qrFollowsTheNetwork()
    {
        QTemporaryDir root;
        const quint16 port = fixtures::freePort();
        auto window = openWindow(root.path(), port);
        QTRY_VERIFY(listeningOn(*window, port));
        QCOMPARE(flags(*window).serviceHost, QStringLiteral("192.168.1.23"));

        // The environment now reports another address though the list was filled earlier; showQr
        // looks again, sees the change and restarts, so it first answers with the busy notice.
        addresses = {QStringLiteral("10.0.0.8")};
        window->servicePage()->showQr();
        QCOMPARE(feedback(*window)->text(), QStringLiteral("服务正在更新，请稍候再显示二维码"));
        QTRY_VERIFY(listeningOn(*window, port));
        QCOMPARE(flags(*window).serviceHost, QStringLiteral("10.0.0.8"));

        QString host;
        // Reads the host label of the QR dialog that the next call opens, then closes the dialog.
        fixtures::answerNextDialog<QDialog>([&](QDialog* dialog) {
            host = dialog->findChild<QLabel*>(QStringLiteral("mono"))->text();
            dialog->accept();
        });
        window->servicePage()->showQr();
        // The dialog shows host:port, here the new address with the freePort port.
        QCOMPARE(host, QStringLiteral("10.0.0.8:%1").arg(port));
    }

    // Turning the wheel over the port or address box while scrolling the page changes
    // nothing: only a box with keyboard focus takes the wheel.
    void wheelNeedsFocus()
    {
        QTemporaryDir root;
        const quint16 port = fixtures::freePort();
        // Two addresses, so a wheel turn on the address box could select the other one.
        addresses = {QStringLiteral("10.0.0.8"), QStringLiteral("192.168.1.23")};
        auto window = openWindow(root.path(), port);
        QTRY_VERIFY(listeningOn(*window, port));
        // Page 2 holds the port and address boxes.
        pages(*window)->setCurrentIndex(2);
        QSignalSpy reports(window->client(), &ReceiverClient::listeningChanged);
        // Sends one wheel notch of 120 units upward straight to a box at its centre, without
        // giving it focus.
        const auto turn = [](QWidget* box) {
            const QPointF centre = QRectF(box->rect()).center();
            QWheelEvent wheel(centre, box->mapToGlobal(centre), QPoint(), QPoint(0, 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(box, &wheel);
        };
        turn(portBox(*window));
        turn(addressBox(*window));
        // Neither box changed value.
        QCOMPARE(portBox(*window)->value(), int(port));
        QCOMPARE(addressBox(*window)->currentText(), QStringLiteral("10.0.0.8"));
        QTest::qWait(100);
        // And no restart was started.
        QCOMPARE(reports.count(), 0);

        // Focused, the wheel steps the port as before.
        portBox(*window)->setFocus();
        // Focus can take effect only after event processing, so it is polled.
        QTRY_VERIFY(portBox(*window)->hasFocus());
        turn(portBox(*window));
        // One notch of 120 raises the port by one step.
        QCOMPARE(portBox(*window)->value(), int(port) + 1);
    }

    // A new code that cannot be saved is served now but would be gone after a restart:
    // the user is told so.
    void unsavedCodeIsReported()
    {
        QTemporaryDir root;
        const quint16 port = fixtures::freePort();
        auto window = openWindow(root.path(), port);
        QTRY_VERIFY(listeningOn(*window, port));
        // A directory where the file was: no write can replace it, not even root's.
        const QString ini = product::settingsPath(root.path());
        // Replacing the settings file with a directory makes every save of it fail.
        QVERIFY(QFile::remove(ini));
        QVERIFY(QDir().mkdir(ini));
        fixtures::answerNextDialog<QMessageBox>(
            [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
        fixtures::buttonWithText(window.get(), QStringLiteral("更换连接码"))->click();
        // The failure is reported in red, saying the old code comes back after reopening.
        QCOMPARE(feedback(*window)->text(),
                 QStringLiteral("新连接码未能保存到 desktop.ini，程序重新打开后将恢复旧连接码"));
        QCOMPARE(feedback(*window)->styleSheet(), QStringLiteral("color:#EF4444"));
        // The new code is served all the same.
        QTRY_VERIFY(listeningOn(*window, port));
        // The unsaved code is the one the running service accepts.
        QCOMPARE(fixtures::exchange(port, fixtures::healthRequest(
                                              window->servicePage()->connectionCode().toUtf8()))
                     .status,
                 200);
    }

    void qrDialog()
    {
        QTemporaryDir root;
        const quint16 port = fixtures::freePort();
        auto window = openWindow(root.path(), port);
        QTRY_VERIFY(listeningOn(*window, port));
        // The first of the two QR buttons, enabled once listening on a LAN address.
        QPushButton* show = qrButtons(*window).at(0);
        QVERIFY(show->isEnabled());
        QString host;
        QSize image;
        QString title;
        // Captures title, image size and host from the dialog that the click opens, then closes it
        // with its finish button.
        fixtures::answerNextDialog<QDialog>([&](QDialog* dialog) {
            title = dialog->windowTitle();
            image = dialog->findChild<QLabel*>(QStringLiteral("pairingCode"))->pixmap().size();
            host = dialog->findChild<QLabel*>(QStringLiteral("mono"))->text();
            fixtures::buttonWithText(dialog, QStringLiteral("完成"))->click();
        });
        show->click();
        QCOMPARE(title, QStringLiteral("手机连接这台电脑"));
        QCOMPARE(host, QStringLiteral("192.168.1.23:%1").arg(port));
        // Only the size is compared, against a fresh image for the same host, port and code.
        const QImage expected = tavolin::connectionImage(product::connectionUri(
            QStringLiteral("192.168.1.23"), port, window->servicePage()->connectionCode()));
        QCOMPARE(image, expected.size());
    }

    void navigation()
    {
        QTemporaryDir root;
        auto window = std::make_unique<MainWindow>(root.path(), true, environment());
        // Watched before the event loop runs: the library asks for its first page once the
        // receiver is ready, and that answer may come after the readiness is seen.
        QSignalSpy replies(window->client(), &ReceiverClient::pageReady);
        QTRY_VERIFY(window->client()->isReady());
        // One reply, from the library's first request once ready.
        QTRY_COMPARE(replies.count(), 1);
        // A button separate from the navigation row also switches to page 2 and checks the third
        // navigation button.
        fixtures::buttonWithText(window.get(), QStringLiteral("连接设置"))->click();
        QCOMPARE(pages(*window)->currentIndex(), 2);
        QVERIFY(navigationButtons(*window).at(2)->isChecked());
        QVERIFY(!navigationButtons(*window).at(0)->isChecked());
        navigationButtons(*window).at(1)->click();
        // Two clicks on the library button bring two more replies, so each click asks again even
        // when the page is already shown.
        navigationButtons(*window).at(1)->click();
        QTRY_COMPARE(replies.count(), 3);
        navigationButtons(*window).at(0)->click();
        QTest::qWait(100);
        // Returning to the workbench asks nothing more.
        QCOMPARE(replies.count(), 3);
        // A preview serves loop-back only, on a port the system chose.
        QTRY_VERIFY(flags(*window).listening);
        // The service port is one the system chose, not 0.
        QVERIFY(flags(*window).servicePort != 0);
    }

    // The window on the screen it gets: the first size leaves room for a title bar and a
    // panel, nothing is cut off at the minimum size, and the status bar is on the screen.
    // Run on screens of 1280x720 and 1366x768 as well as the usual 1920x1080.
    void fitsTheScreen()
    {
        QTemporaryDir root;
        auto window = std::make_unique<MainWindow>(root.path(), false, environment());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QRect available = window->screen()->availableGeometry();
        // 80 pixels are left for a title bar and panel; e.g. a 768-pixel-high available area
        // allows at most 688.
        QVERIFY2(
            window->height() + 80 <= available.height(),
            qPrintable(QStringLiteral("%1 on %2").arg(window->height()).arg(available.height())));
        QVERIFY(window->width() <= available.width());
        // QSize(1180, 800).boundedTo(size) equals size only if the size is at most 1180 by 800.
        QCOMPARE(window->size(), QSize(1180, 800).boundedTo(window->size()));
        QVERIFY(window->minimumWidth() <= window->width());
        QVERIFY(window->minimumHeight() <= window->height());
        const QWidget* status = window->statusBar();
        QVERIFY(status->isVisible());
        const QRect statusOnScreen(status->mapToGlobal(QPoint(0, 0)), status->size());
        // The whole status bar lies in the available area.
        QVERIFY(available.contains(statusOnScreen));
        // Every page fits the minimum size without cutting its content.
        QVERIFY(window->minimumSize().width() < 800 && window->minimumSize().height() < 500);
        window->resize(window->minimumSize());
        for (int page = 0; page < 3; ++page) {
            pages(*window)->setCurrentIndex(page);
            // At the minimum size each page's minimum hint fits the central widget in both
            // directions; the page index is printed on failure.
            QVERIFY2(window->centralWidget()->minimumSizeHint().height() <=
                         window->centralWidget()->height(),
                     qPrintable(QString::number(page)));
            QVERIFY2(window->centralWidget()->minimumSizeHint().width() <=
                         window->centralWidget()->width(),
                     qPrintable(QString::number(page)));
        }
    }

    void closing_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::newRow("with tray") << true;
        QTest::newRow("without tray") << false;
    }

    void closing()
    {
        QFETCH(bool, tray);
        QTemporaryDir root;
        const quint16 port = fixtures::freePort();
        auto window = openWindow(root.path(), port, tray);
        QTRY_VERIFY(listeningOn(*window, port));
        QSignalSpy hints(window.get(), &MainWindow::trayHintRequested);
        QSignalSpy exits(window.get(), &MainWindow::exitRequested);
        const QString ini = product::settingsPath(root.path());

        // The icon is shown only when the environment reports a tray.
        QCOMPARE(window->tray()->icon()->isVisible(), tray);
        window->close();
        QVERIFY(!window->isVisible());
        // Without a tray closing hides the window and no hint is sent.
        if (!tray) {
            QCOMPARE(hints.count(), 0);
            return;
        }
        // With a tray the first close sends one hint and records it in settings under
        // ui/trayHintShown.
        QCOMPARE(hints.count(), 1);
        QCOMPARE(hints.at(0).at(0).toString(), QStringLiteral("Tavolin已收起至系统托盘"));
        QVERIFY(QSettings(ini, QSettings::IniFormat)
                    .value(QStringLiteral("ui/trayHintShown"))
                    .toBool());
        // Hidden, the service goes on.
        QCOMPARE(fixtures::exchange(port, fixtures::healthRequest(
                                              window->servicePage()->connectionCode().toUtf8()))
                     .status,
                 200);

        // A single activation restores (the only one D-Bus trays send), and so does a double
        // click, also a window minimised before it was hidden.
        window->setWindowState(Qt::WindowMinimized);
        // The context activation does not restore the window.
        Q_EMIT window->tray()->icon()->activated(QSystemTrayIcon::Context);
        QVERIFY(!window->isVisible());
        // Trigger restores the window and clears the minimised state set before.
        Q_EMIT window->tray()->icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(window->isVisible());
        QVERIFY(!(window->windowState() & Qt::WindowMinimized));
        window->close();
        QVERIFY(!window->isVisible());
        // A double click restores too.
        Q_EMIT window->tray()->icon()->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(window->isVisible());

        window->close();
        QVERIFY(!window->isVisible());
        // Later closes send no further hint.
        QCOMPARE(hints.count(), 1);

        // The menu shows the window, and ends the program.
        auto* showAction = window->findChild<QAction*>(QStringLiteral("showWindow"));
        auto* exitAction = window->findChild<QAction*>(QStringLiteral("exitApplication"));
        QCOMPARE(showAction->text(), QStringLiteral("显示“Tavolin”"));
        QCOMPARE(exitAction->text(), QStringLiteral("退出“Tavolin”"));
        // The tray menu holds exactly these two actions in this order.
        QCOMPARE(window->tray()->icon()->contextMenu()->actions(),
                 (QList<QAction*>{showAction, exitAction}));
        showAction->trigger();
        QVERIFY(window->isVisible());
        window->close();
        // Clicking the tray message restores the hidden window as well.
        Q_EMIT window->tray()->icon()->messageClicked();
        QVERIFY(window->isVisible());
        exitAction->trigger();
        // Exit emits exitRequested once, hides the window and removes the icon.
        QCOMPARE(exits.count(), 1);
        QVERIFY(!window->isVisible());
        QVERIFY(!window->tray()->icon()->isVisible());
    }

    // The tray may come after the program or go away while it runs: a tray that appears
    // gets the icon, one that goes brings a hidden window back, and without a tray closing
    // the window really closes it (and ends the program).
    void trayComesAndGoes()
    {
        QTemporaryDir root;
        const quint16 port = fixtures::freePort();
        auto window = openWindow(root.path(), port, false);
        QTRY_VERIFY(listeningOn(*window, port));
        // No tray yet, so no icon and the application still quits on its last window.
        QVERIFY(!window->tray()->icon()->isVisible());
        QVERIFY(QApplication::quitOnLastWindowClosed());

        trayShown = true;
        // The window sees the new tray only on a later look, so up to 10 seconds are allowed.
        QTRY_VERIFY_WITH_TIMEOUT(window->tray()->icon()->isVisible(), 10000);
        // With the icon shown the application no longer quits when its last window closes.
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        window->close();
        QVERIFY(!window->isVisible());

        trayShown = false;
        // The tray's disappearance brings the hidden window back on screen.
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 10000);
        QVERIFY(!window->tray()->icon()->isVisible());
        QVERIFY(QApplication::quitOnLastWindowClosed());

        // Gone between two looks: closing looks again and closes for good.
        trayShown = true;
        QTRY_VERIFY_WITH_TIMEOUT(window->tray()->icon()->isVisible(), 10000);
        // The tray goes before the window's next look, so the close event must look for itself.
        trayShown = false;
        QCloseEvent event;
        QApplication::sendEvent(window.get(), &event);
        // Accepted means the window really closes, since no tray remains to hide it in.
        QVERIFY(event.isAccepted());
        QVERIFY(QApplication::quitOnLastWindowClosed());
    }

    // The window goes while an export runs on the worker: the export ends as cancelled,
    // leaves no file, and the teardown does not hang. Also when the system asks the
    // program to end (SIGTERM at a logout), which goes through the same teardown.
    void closingDuringExport_data()
    {
        QTest::addColumn<bool>("terminated");
        QTest::newRow("window closed") << false;
#ifdef Q_OS_UNIX
        // The signal variant is run only on Unix.
        QTest::newRow("SIGTERM") << true;
#endif
    }

    void closingDuringExport()
    {
        QFETCH(bool, terminated);
        QTemporaryDir root;
        QStringList identifiers;
        {
            // The store is closed at the end of the block so the window can take the directory.
            tavolin::Store store(root.path());
            // 200 captures of 256 KiB of product data each, 50 MiB in all, so the export runs long
            // enough to be interrupted.
            for (int i = 0; i < 200; ++i) {
                const QString goods = QString::number(100000 + i);
                QJsonObject metadata = fixtures::envelope(fixtures::newId(), goods);
                metadata.insert(QStringLiteral("product"),
                                fixtures::productOfSize(256 * 1024, goods));
                const tavolin::Capture capture = tavolin::Capture::fromEnvelope(metadata);
                QVERIFY(store.accept(capture));
                identifiers.append(capture.captureId);
            }
        }
        auto window = std::make_unique<MainWindow>(root.path(), true, environment());
        QTRY_VERIFY(window->client()->isReady());

        // Atomic because the direct connection below increments it on the receiver's thread.
        std::atomic<int> progress{0};
        // Shared so the lambda's copy keeps the string alive; the mutex guards it between the
        // worker and the test thread.
        auto lastNotice = std::make_shared<QString>();
        QMutex noticeLock;
        tavolin::Receiver* receiver = window->client()->receiver();
        // The connection runs in the emitting thread rather than queuing to the receiver object.
        connect(
            receiver, &tavolin::Receiver::operationProgress, receiver, [&progress] { ++progress; },
            Qt::DirectConnection);
        connect(
            receiver, &tavolin::Receiver::notice, receiver,
            [lastNotice, &noticeLock](const QString& message) {
                const QMutexLocker locker(&noticeLock);
                *lastNotice = message;
            },
            Qt::DirectConnection);
        const QString target = root.filePath(QStringLiteral("export.zip"));
        window->client()->exportZip(identifiers, target);
        // Waits until the export has really started before ending it.
        QTRY_VERIFY(progress > 0);
        QElapsedTimer clock;
        clock.start();
#ifdef Q_OS_UNIX
        if (terminated) {
            // As the program does: the request ends the event loop, then the window goes.
            product::TerminationRequests requests;
            QEventLoop loop;
            // The loop ends when the termination request arrives, or after 5 seconds at the
            // latest.
            connect(&requests, &product::TerminationRequests::requested, &loop, &QEventLoop::quit);
            QTimer::singleShot(5000, &loop, &QEventLoop::quit);
            ::kill(::getpid(), SIGTERM);
            loop.exec();
        }
#endif
        // Destroying the window is the teardown under test: it must cancel the running export.
        window.reset();
        // The teardown, with the signal wait if any, took under 5 seconds.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        // Fewer progress reports than captures, so the export stopped early.
        QVERIFY(progress < 200);
        // The last notice reports an unfinished export; its text is printed on failure.
        QVERIFY2(lastNotice->startsWith(QStringLiteral("导出未完成：")), qPrintable(*lastNotice));
        // No partial archive is left behind.
        QVERIFY(!QFileInfo::exists(target));
        // The lock is released: the directory opens again.
        tavolin::Receiver again;
        QSignalSpy ready(&again, &tavolin::Receiver::ready);
        again.initialize(root.path());
        // ready is counted right after initialize returns, so a free lock lets the directory open
        // at once.
        QCOMPARE(ready.count(), 1);
    }
    // Refused by a console's lock, the window reads the library it receives: real counts
    // that follow the uploads, the commands that would write disabled, no settings shown
    // as if in force, nothing written or made in the directory, the database opened for
    // reading only. Once the console has ended, the banner's button takes the directory over.
    void readsBesideAConsole()
    {
        QTemporaryDir root;
        QTemporaryDir outside;
        // The canonical path is needed so the /proc descriptor targets below compare equal to it.
        const QString directory = QFileInfo(root.path()).canonicalFilePath();
        {
            tavolin::Store store(directory);
            // Two captures stored before the console starts.
            store.accept(fixtures::capture(fixtures::newId(), QStringLiteral("100001")));
            store.accept(fixtures::capture(fixtures::newId(), QStringLiteral("100002")));
        }
        // The window's own port, used only after it takes the directory over.
        const quint16 windowPort = fixtures::freePort();
        {
            QSettings settings(product::settingsPath(directory), QSettings::IniFormat);
            settings.setValue(QStringLiteral("connection/token"), code32);
            settings.setValue(QStringLiteral("connection/port"), windowPort);
        }
        // The code file lies outside the directory so it is not among the files compared later.
        const QString codeFile = outside.filePath(QStringLiteral("code"));
        fixtures::writeFile(codeFile, code32.toUtf8());
        fixtures::RunningProcess console(new QProcess);
        // The console is given port 0 and reports the port it chose.
        console->start(QStringLiteral(TAVOLIN_CONSOLE_PATH),
                       {QStringLiteral("--data"), directory, QStringLiteral("--token-file"),
                        codeFile, QStringLiteral("--port"), QStringLiteral("0")});
        QVERIFY(console->waitForReadyRead(10000));
        // The console's first output line is JSON whose port field holds that port.
        const quint16 consolePort = quint16(QJsonDocument::fromJson(console->readLine())
                                                .object()
                                                .value(QStringLiteral("port"))
                                                .toInt());
        QVERIFY(consolePort > 0);
        // A snapshot of the directory: every file name, with the full bytes of .ini and .lock
        // files; other files only by name, since the console's uploads change the database.
        const auto kept = [&directory] {
            QMap<QString, QByteArray> files;
            for (const QString& name : QDir(directory).entryList(QDir::Files | QDir::Hidden))
                files.insert(name, name.endsWith(QLatin1String(".ini")) ||
                                           name.endsWith(QLatin1String(".lock"))
                                       ? fixtures::readFile(QDir(directory).filePath(name))
                                       : QByteArray());
            return files;
        };
        const QMap<QString, QByteArray> before = kept();

        auto window = std::make_unique<MainWindow>(directory, false, environment(true));
        window->show();
        // The window falls back to reading because the console holds the directory.
        QTRY_VERIFY(window->client()->isReadOnly());
        // Every banner is shown with its takeover button enabled.
        for (ReaderBanner* banner : window->readerBanners()) {
            QVERIFY(!banner->isHidden());
            QVERIFY(banner->takeOverButton()->isEnabled());
        }
        QTRY_COMPARE(window->workbenchPage()->productCountLabel()->text(),
                     QStringLiteral("2 条提取记录"));
        QCOMPARE(statusLabel(*window)->text(), QStringLiteral("● 只读 · 另一服务接收中"));
        LibraryPage* library = window->libraryPage();
        // Commands that write are disabled, while export and details stay enabled.
        for (const char* text : {"导入 ZIP", "删除所选"})
            QVERIFY2(!fixtures::buttonWithText(library, QString::fromUtf8(text))->isEnabled(),
                     text);
        for (const char* text : {"导出所选", "查看所选详情"})
            QVERIFY2(fixtures::buttonWithText(library, QString::fromUtf8(text))->isEnabled(), text);
        QVERIFY(
            !fixtures::buttonWithText(window->workbenchPage(), QStringLiteral("导入手机商品 ZIP"))
                 ->isEnabled());
        // The window's own port and code are not shown as the ones in force.
        QVERIFY(!portBox(*window)->isVisibleTo(window->servicePage()));
        QVERIFY(!named<QLineEdit>(*window, "monoInput")->isVisibleTo(window->servicePage()));
        QCOMPARE(toggleText(*window), QStringLiteral("由另一个服务接收"));
        QVERIFY(!qrButtons(*window).first()->isEnabled());
        // A reading window puts no icon in the tray.
        QVERIFY(!window->tray()->icon()->isVisible());

        // Each upload to the console shows in the window's count: 3, then 4, then 5.
        for (int n = 0; n < 3; ++n) {
            const QByteArray body =
                QJsonDocument(fixtures::envelope(fixtures::newId(), QString::number(200001 + n)))
                    .toJson(QJsonDocument::Compact);
            // 201 for each upload accepted by the console.
            QCOMPARE(fixtures::exchange(consolePort, fixtures::uploadRequest(code32.toUtf8(), body))
                         .status,
                     201);
            QTRY_COMPARE_WITH_TIMEOUT(window->workbenchPage()->productCountLabel()->text(),
                                      QStringLiteral("%1 条提取记录").arg(3 + n), 5000);
        }
        library->refresh();
        // Two stored plus three uploaded give 5 entries.
        QTRY_COMPARE(library->filteredCount(), 5);

#ifdef Q_OS_LINUX
        // Every descriptor of this process on the database is read-only (SQLite opens the
        // log read-write in any connection; the bytes compared below show it is not written).
        int descriptors = 0;
        // Each /proc/self/fd entry is a link to an open file; only those on the database are
        // checked.
        for (const QFileInfo& link :
             QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
            if (link.symLinkTarget() !=
                QDir(directory).filePath(QStringLiteral("products.sqlite3")))
                continue;
            QFile info(QStringLiteral("/proc/self/fdinfo/") + link.fileName());
            QVERIFY(info.open(QIODevice::ReadOnly));
            // The fdinfo file starts with a pos: line and then the flags line.
            const QByteArray flags = info.readLine().trimmed();
            QVERIFY(flags.startsWith("pos:"));
            // After the 6-character flags: label the value is octal; its low two bits are the
            // access mode, 0 for read-only.
            const QByteArray mode = info.readLine().mid(6).trimmed();
            QCOMPARE(mode.toInt(nullptr, 8) & 3, 0);
            ++descriptors;
        }
        QVERIFY(descriptors > 0);
#endif
        // No file was added or removed, and the settings and lock bytes are unchanged.
        QCOMPARE(kept(), before);

        // Taking over while the console runs is refused, and the window goes on reading.
        window->readerBanners().first()->takeOverButton()->click();
        // Takeover is refused while the console still holds the lock.
        QTRY_COMPARE(feedback(*window)->text(), QStringLiteral("这个资料库已被另一个提取服务打开"));
        QVERIFY(window->client()->isReadOnly());

        console->terminate();
        QVERIFY(console->waitForFinished(10000));
        // Terminated, the console ends with exit code 0 and frees the lock.
        QCOMPARE(console->exitCode(), 0);
        window->readerBanners().first()->takeOverButton()->click();
        // With the console gone the takeover succeeds and the client becomes writable.
        QTRY_VERIFY(window->client()->isWritable());
        // The service starts on the port stored in settings.
        QTRY_VERIFY(listeningOn(*window, windowPort));
        for (ReaderBanner* banner : window->readerBanners())
            QVERIFY(banner->isHidden());
        QVERIFY(fixtures::buttonWithText(library, QStringLiteral("导入 ZIP"))->isEnabled());
        QVERIFY(portBox(*window)->isVisibleTo(window->servicePage()));
        QVERIFY(window->tray()->icon()->isVisible());
        // The code comes from the settings written at the start of the test.
        QCOMPARE(window->servicePage()->connectionCode(), code32);
        const QByteArray body =
            QJsonDocument(fixtures::envelope(fixtures::newId(), QStringLiteral("300001")))
                .toJson(QJsonDocument::Compact);
        // An upload now goes straight to the window's own service.
        QCOMPARE(
            fixtures::exchange(windowPort, fixtures::uploadRequest(code32.toUtf8(), body)).status,
            201);
        // Five earlier entries plus this upload give 6.
        QTRY_COMPARE(window->workbenchPage()->productCountLabel()->text(),
                     QStringLiteral("6 条提取记录"));
    }

    // A library in rollback-journal mode is not read beside its holder (a reader's lock
    // would make the holder's commits fail): the window says why and touches nothing.
    void rollbackJournalIsNotRead()
    {
        QTemporaryDir root;
        fixtures::legacyDatabase(root.path(), 2, true);
        // The lock makes the window try to read beside a running holder.
        QLockFile running(root.filePath(QStringLiteral("receiver.lock")));
        QVERIFY(running.tryLock(0));
        // File names and database bytes are recorded to show nothing was touched.
        const QStringList names = QDir(root.path()).entryList(QDir::Files | QDir::Hidden);
        const QByteArray database =
            fixtures::readFile(root.filePath(QStringLiteral("products.sqlite3")));

        auto window = std::make_unique<MainWindow>(root.path(), false, environment(true));
        window->show();
        QTRY_COMPARE(
            feedback(*window)->text(),
            QStringLiteral(
                "资料库未使用 WAL 日志模式，只读打开会阻塞正在接收的服务；请先停止该服务"));
        // The window stays not ready and shows no reading banner.
        QVERIFY(!window->client()->isReady());
        for (ReaderBanner* banner : window->readerBanners())
            QVERIFY(banner->isHidden());
        window.reset();
        // Same file names and identical database bytes after the window is gone.
        QCOMPARE(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), names);
        QCOMPARE(fixtures::readFile(root.filePath(QStringLiteral("products.sqlite3"))), database);
    }

    // A window that only reads keeps nothing running: closing it ends the program, with no
    // icon left in the tray to hold this launch's place.
    void closingAReadingWindow()
    {
        QTemporaryDir root;
        {
            // Creates the library and closes it again at the end of the block.
            tavolin::Store store(root.path());
        }
        QLockFile running(root.filePath(QStringLiteral("receiver.lock")));
        QVERIFY(running.tryLock(0));
        // Closed, the store leaves no log for the reader to find: one stays while it is open.
        tavolin::Store holder(root.path());

        auto window = std::make_unique<MainWindow>(root.path(), false, environment(true));
        window->show();
        // The window reads beside the lock holder.
        QTRY_VERIFY(window->client()->isReadOnly());
        QSignalSpy hints(window.get(), &MainWindow::trayHintRequested);
        // check() reports false for a reading window.
        QVERIFY(!window->tray()->check());
        // So the application still quits when its last window closes.
        QVERIFY(QApplication::quitOnLastWindowClosed());
        window->close();
        QVERIFY(!window->isVisible());
        // No tray hint is sent for a reading window.
        QCOMPARE(hints.count(), 0);
        // No settings file was created in the directory.
        QVERIFY(!QFileInfo::exists(product::settingsPath(root.path())));
    }
};

// Builds the application object, runs every private slot as a test and reports the results.
QTEST_MAIN(DesktopTest)
#include "tst_desktop.moc"
