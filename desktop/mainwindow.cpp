#include "mainwindow.h"

#include "backupdialog.h"
#include "detaildialog.h"
#include "librarypage.h"
#include "packagecommands.h"
#include "privatefiles.h"
#include "readerbanner.h"
#include "readermode.h"
#include "receiverclient.h"
#include "servicepage.h"
#include "theme.h"
#include "traycontroller.h"
#include "widgets.h"
#include "workbenchpage.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#ifdef Q_OS_WIN
#include <dwmapi.h>
#include <windows.h>
#endif

using desktop::button;
using desktop::label;

namespace {

const QString hintShownKey = QStringLiteral("ui/trayHintShown");

// The first size of a normal window: the full design where the screen has room for it,
// else what is left once a title bar and a panel (which not every desktop reports) fit.
QSize initialSize(const QScreen* screen)
{
    const QSize design(1180, 800);
    if (!screen)
        return design;
    const QRect available = screen->availableGeometry();
    const bool panelReported = available != screen->geometry();
    const QSize room(40, panelReported ? 50 : 90);
    return design.boundedTo(available.size() - room);
}

} // namespace

MainWindow::MainWindow(const QString& dataDirectory, bool preview,
                       const DesktopEnvironment& environment)
    : preview(preview)
    , receiverClient(new ReceiverClient(this))
{
    setWindowTitle(QStringLiteral("Tavolin · 电脑端"));
    // Previews compare the window across machines, so they keep the design size.
    resize(preview ? QSize(1180, 800) : initialSize(screen()));
    // No minimum of its own: the layouts' (about 760x460 with the status bar) lets the
    // window fit a 1280x720 screen.
    setWindowIcon(QIcon(QStringLiteral(":/brand/icon.png")));

    trayController = new TrayController(this, preview, environment.trayAvailable);
    connect(trayController, &TrayController::exitRequested, this, [this] {
        trayController->dismiss();
        close();
        Q_EMIT exitRequested();
    });
    connect(this, &MainWindow::trayHintRequested, this,
            [this](const QString& title, const QString& message) {
                trayController->icon()->showMessage(title, message, QSystemTrayIcon::Information,
                                                    10000);
            });

    auto* central = new QWidget;
    auto* centralLayout = new QHBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    setCentralWidget(central);

    pages = new QStackedWidget;
    pages->setObjectName(QStringLiteral("pages"));
    centralLayout->addWidget(buildSidebar(), 0);
    centralLayout->addWidget(pages, 1);

    // Checked before anything in it is read: a directory or desktop.ini of another user is
    // not ours to read, and from here on everything goes through the resolved path.
    const product::DataDirectory prepared = product::prepareDataDirectory(dataDirectory);
    const bool usable = prepared.error.isEmpty();

    workbench = new WorkbenchPage;
    library = new LibraryPage(receiverClient);
    service = new ServicePage(receiverClient, usable ? prepared.path : dataDirectory, usable,
                              preview, environment.lanAddresses);
    pages->addWidget(desktop::scrolling(workbench));
    pages->addWidget(library);
    pages->addWidget(desktop::scrolling(service));
    commands = new PackageCommands(receiverClient, this);

    readerMode = new ReaderMode(receiverClient, usable ? prepared.path : dataDirectory,
                                ReaderMode::takeoverDelayMilliseconds, this);
    // At the top of both pages that show the library, above their headings.
    for (QWidget* page : {static_cast<QWidget*>(workbench), static_cast<QWidget*>(library)}) {
        auto* banner = new ReaderBanner;
        static_cast<QBoxLayout*>(page->layout())->insertWidget(0, banner);
        connect(banner, &ReaderBanner::takeOverRequested, readerMode, &ReaderMode::takeOver);
        banners.append(banner);
    }
    connect(readerMode, &ReaderMode::changed, this, &MainWindow::showReaderState);

    // One line, whatever the message: a long one is elided (the tool tip holds all of it)
    // rather than growing the status bar and moving the whole page.
    feedback =
        new desktop::HeadingLabel(QStringLiteral("正在初始化…"), QStringLiteral("feedback"), 1);
    feedback->setMinimumWidth(0);
    statusBar()->addWidget(feedback, 1);

    connect(workbench, &WorkbenchPage::qrRequested, service, &ServicePage::showQr);
    connect(workbench, &WorkbenchPage::settingsRequested, this,
            [this] { pages->setCurrentIndex(2); });
    connect(workbench, &WorkbenchPage::libraryRequested, this, [this] {
        pages->setCurrentIndex(1);
        library->refresh();
    });
    connect(workbench, &WorkbenchPage::importRequested, commands, &PackageCommands::importZip);

    connect(library, &LibraryPage::countsChanged, workbench, &WorkbenchPage::showCounts);
    connect(library, &LibraryPage::detailRequested, receiverClient, &ReceiverClient::detail);
    connect(library, &LibraryPage::exportRequested, commands, &PackageCommands::exportZip);
    connect(library, &LibraryPage::importRequested, commands, &PackageCommands::importZip);
    connect(library, &LibraryPage::removeRequested, commands, &PackageCommands::remove);
    connect(library, &LibraryPage::countsChanged, this,
            [this](qint64 total) { libraryTotal = total; });
    connect(library, &LibraryPage::backupRequested, commands, [this] {
        if (receiverClient->isBackingUp())
            commands->cancelBackup();
        else
            commands->backup(library->searchEdit()->text(), library->latestOnly()->isChecked(),
                             library->filteredCount(), libraryTotal);
    });
    connect(receiverClient, &ReceiverClient::backupRunning, library,
            &LibraryPage::showBackupRunning);

    connect(service, &ServicePage::controlsChanged, workbench, &WorkbenchPage::showControls);
    connect(service, &ServicePage::serviceReported, this,
            [this](bool listening, const QString& description) {
                showServiceState(listening);
                workbench->showServiceDescription(description);
                if (serviceErrorShown && service->startFailure().isEmpty())
                    showNotice(description, false);
            });
    workbench->showControls(service->controls());

    connect(service, &ServicePage::notice, this, &MainWindow::showNotice);
    connect(commands, &PackageCommands::notice, this, &MainWindow::showNotice);
    connect(
        receiverClient, &ReceiverClient::notice, this, [this](const QString& message, bool error) {
            const bool failedStart =
                error && !service->startFailure().isEmpty() && message == service->startFailure();
            QString text = failedStart ? service->startFailureText() : message;
            if (missingRecords > 0) {
                text += QStringLiteral("；%1 条所选记录已不存在，已取消选择").arg(missingRecords);
                missingRecords = 0;
            }
            showNotice(text, error);
            serviceErrorShown = failedStart;
        });
    connect(receiverClient, &ReceiverClient::recordsMissing, this,
            [this](const QStringList& captureIds) {
                library->uncheck(captureIds);
                missingRecords = captureIds.size();
            });
    connect(receiverClient, &ReceiverClient::operationProgress, this, &MainWindow::showProgress);
    connect(receiverClient, &ReceiverClient::backupProgress, this,
            [this](int records, int recordTotal, int packages, int packageTotal) {
                feedback->setText(
                    desktop::backupProgressText(records, recordTotal, packages, packageTotal));
            });
    connect(receiverClient, &ReceiverClient::detailReady, this, &MainWindow::showDetail);
    connect(receiverClient, &ReceiverClient::ready, this, &MainWindow::receiverReadied);
    connect(receiverClient, &ReceiverClient::readingReady, this, &MainWindow::receiverReading);

    if (usable)
        receiverClient->initialize(prepared.path);
    else
        showNotice(prepared.error, true);

    style();
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
            [this] { style(); });
#endif
}

// The client's destructor (a child of the window) cancels a running package operation,
// stops the service and joins the worker thread before the pages go.
MainWindow::~MainWindow()
{
    trayController->dismiss();
    delete receiverClient;
}

QWidget* MainWindow::buildSidebar()
{
    auto* sidebar = new QFrame;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(218);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(22, 30, 22, 24);
    layout->setSpacing(12);

    auto* brandImage = new QLabel;
    brandImage->setPixmap(QIcon(QStringLiteral(":/brand/icon.png")).pixmap(48, 48));
    layout->addWidget(brandImage);
    layout->addWidget(label(QStringLiteral("Tavolin"), QStringLiteral("brand")));
    layout->addWidget(label(QStringLiteral("本地提取 · 电脑整理"), QStringLiteral("muted")));
    layout->addSpacing(28);

    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    const QStringList titles = {QStringLiteral("提取工作台"), QStringLiteral("商品资料库"),
                                QStringLiteral("连接与设置")};
    for (int index = 0; index < titles.size(); ++index) {
        QPushButton* navigation = button(titles.at(index), layout);
        navigation->setProperty("navigation", true);
        navigation->setCheckable(true);
        group->addButton(navigation, index);
        navigationButtons.append(navigation);
        connect(navigation, &QPushButton::clicked, this, [this, index] {
            pages->setCurrentIndex(index);
            if (index == 1)
                library->refresh();
        });
    }
    // Connected before any page exists, so adding the first page checks the first button.
    connect(pages, &QStackedWidget::currentChanged, this, [this](int current) {
        for (int index = 0; index < navigationButtons.size(); ++index)
            navigationButtons.at(index)->setChecked(index == current);
    });

    layout->addStretch();
    statusLabel = label(QStringLiteral("● 接收服务未启动"), QStringLiteral("status"));
    layout->addWidget(statusLabel);
    layout->addWidget(
        label(QStringLiteral("本地资料持续保留\n与手机按需协同"), QStringLiteral("muted")));
    return sidebar;
}

void MainWindow::receiverReadied(const QString& directory)
{
    // Only now is the data directory ours (its lock is held): from here on the window may
    // write its settings there.
    settings = new QSettings(product::settingsPath(directory), QSettings::IniFormat, this);
    showNotice(QStringLiteral("本地资料库已就绪"), false);
    commands->useSettings(settings);
    // A window that read the library until now takes it over as at a normal start.
    trayController->setInUse(true);
    library->setWritable(true);
    workbench->setWritable(true);
    service->showHeldElsewhere(false);
    library->refresh();
    service->open(settings, directory);
}

void MainWindow::receiverReading()
{
    // Another process holds the directory: nothing here writes to it, not even desktop.ini,
    // and closing the window ends the program, leaving no tray icon behind that would keep
    // this launch's place.
    showNotice(QStringLiteral("已以只读方式打开本地资料库"), false);
    trayController->setInUse(false);
    library->setWritable(false);
    workbench->setWritable(false);
    service->showHeldElsewhere(true);
    statusLabel->setStyleSheet(QStringLiteral("color:#60A5FA"));
    showReaderState();
    library->refresh();
}

void MainWindow::showReaderState()
{
    const bool reading = readerMode->reading();
    const bool holderGone = readerMode->holderGone();
    for (ReaderBanner* banner : std::as_const(banners))
        banner->showState(reading, holderGone);
    if (!reading)
        return;
    workbench->showServiceDescription(holderGone ? QStringLiteral("另一个 Tavolin 服务已停止")
                                                 : QStringLiteral("另一个 Tavolin 服务正在接收"));
    statusLabel->setText(holderGone ? QStringLiteral("● 只读 · 即将接管")
                                    : QStringLiteral("● 只读 · 另一服务接收中"));
}

void MainWindow::showNotice(const QString& text, bool error)
{
    serviceErrorShown = false;
    feedback->setText(text);
    feedback->setToolTip(desktop::wrappingToolTip(text));
    feedback->setStyleSheet(error ? QStringLiteral("color:#EF4444") : QString());
}

void MainWindow::showProgress(const QString& operation, int completed, int total)
{
    feedback->setText(QStringLiteral("%1商品资料：%2 / %3")
                          .arg(operation, QString::number(completed), QString::number(total)));
    feedback->setToolTip(desktop::wrappingToolTip(feedback->text()));
}

void MainWindow::showServiceState(bool listening)
{
    if (listening) {
        statusLabel->setText(QStringLiteral("● 接收服务已启动"));
        statusLabel->setStyleSheet(QStringLiteral("color:#10B981"));
    } else {
        statusLabel->setText(QStringLiteral("● 接收服务未启动"));
        statusLabel->setStyleSheet(QStringLiteral("color:#F59E0B"));
    }
}

void MainWindow::showDetail(const QJsonObject& record)
{
    DetailDialog dialog(record, this);
    connect(&dialog, &DetailDialog::allVersionsRequested, this, [this](const QString& goodsId) {
        library->showAllVersions(goodsId);
        pages->setCurrentIndex(1);
    });
    dialog.exec();
}

void MainWindow::bringForward(const QByteArray& token)
{
    // Wayland gives focus only with the launcher's token, and Qt's Wayland plugin presents
    // XDG_ACTIVATION_TOKEN from the environment when asked to activate. Qt's X11 plugin
    // reads DESKTOP_STARTUP_ID only at start-up: on X11 the window manager's own focus
    // rules decide.
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token);
    trayController->restore();
    qunsetenv("XDG_ACTIVATION_TOKEN");
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The tray is looked at again now: it may have come or gone since the last look. After
    // the exit entry it is dismissed and the check says no.
    if (!trayController->check()) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    trayController->hideWindow();
    // Before the directory is ours the flag is not written: the balloon then shows again.
    if (settings && settings->value(hintShownKey, false).toBool())
        return;
    if (settings) {
        settings->setValue(hintShownKey, true);
        settings->sync();
    }
#ifdef Q_OS_WIN
    const QString howBack = QStringLiteral("双击桌面右下角的Tavolin图标可重新打开窗口");
#else
    // Elsewhere a single click restores, and the tray may sit at the top of the screen.
    const QString howBack = QStringLiteral(
        "点击系统托盘中的Tavolin图标（或在其菜单中选择「显示“Tavolin”」）可重新打开窗口");
#endif
    Q_EMIT trayHintRequested(
        QStringLiteral("Tavolin已收起至系统托盘"),
        QStringLiteral("程序仍在后台运行。") + howBack +
            QStringLiteral("；右键点击图标，选择「退出“Tavolin”」可关闭程序。"));
}

void MainWindow::style()
{
    const QVariant previewDark = qApp->property("previewDark");
    const bool light = preview && previewDark.isValid() && !previewDark.toBool();
    const desktop::Theme theme = light ? desktop::Theme::Light : desktop::Theme::Dark;
    QApplication::setPalette(desktop::themePalette(theme));
    setStyleSheet(desktop::themeStyleSheet(theme));
#ifdef Q_OS_WIN
    const auto handle = reinterpret_cast<HWND>(winId());
    const auto attribute = [handle](DWORD name, int value) {
        DwmSetWindowAttribute(handle, name, &value, sizeof value);
    };
    attribute(20, light ? 0 : 1); // immersive dark mode
    attribute(38, 2);             // main-window backdrop
    attribute(33, 2);             // rounded corners
#endif
}
