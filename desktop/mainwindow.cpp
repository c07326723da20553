#include "mainwindow.h"

#include "pairing.h"
#include "privatefiles.h"
#include "theme.h"
#include "widgets.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <tavolin/receiver.h>

#ifdef Q_OS_WIN
#include <dwmapi.h>
#include <windows.h>
#endif

using desktop::button;
using desktop::card;
using desktop::label;

DesktopEnvironment DesktopEnvironment::system()
{
    DesktopEnvironment environment;
    environment.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    environment.lanAddresses = [] {
        return product::lanAddresses();
    };
    return environment;
}

MainWindow::MainWindow(const QString& dataDirectory, bool preview,
                       const DesktopEnvironment& environment)
    : dataDirectory(dataDirectory)
    , preview(preview)
    , receiver(new tavolin::Receiver)
    , environment(environment)
{
    setWindowTitle(QStringLiteral("Tavolin · 电脑端"));
    resize(1180, 800);
    setMinimumSize(980, 680);
    setWindowIcon(QIcon(QStringLiteral(":/brand/icon.png")));

    setUpTray();

    // The Receiver reports a directory it cannot create; here it only has to exist for
    // the settings file.
    product::makePrivateDirectory(dataDirectory);
    settings = new QSettings(product::settingsPath(dataDirectory), QSettings::IniFormat, this);
    loadConnectionCode();

    auto* central = new QWidget;
    auto* centralLayout = new QHBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    setCentralWidget(central);

    pages = new QStackedWidget;
    pages->setObjectName(QStringLiteral("pages"));
    centralLayout->addWidget(buildSidebar(), 0);
    centralLayout->addWidget(pages, 1);

    const PageBuilder page = [this](const QString& heading, const QString& subtitle,
                                    bool scroll) -> QBoxLayout* {
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(30, 28, 30, 16);
        layout->setSpacing(14);
        layout->addWidget(label(heading, QStringLiteral("heading")));
        if (!subtitle.isEmpty())
            layout->addWidget(label(subtitle, QStringLiteral("muted")));
        if (scroll) {
            auto* area = new QScrollArea;
            area->setFrameShape(QFrame::NoFrame);
            area->setWidgetResizable(true);
            area->setWidget(content);
            pages->addWidget(area);
        } else {
            pages->addWidget(content);
        }
        return layout;
    };
    buildWorkbench(page);
    buildLibrary(page);
    buildSettings(page);

    feedback = label(QStringLiteral("正在初始化…"), QStringLiteral("feedback"));
    statusBar()->addWidget(feedback, 1);

    refreshTimer = new QTimer(this);
    refreshTimer->setSingleShot(true);
    refreshTimer->setInterval(180);
    connect(refreshTimer, &QTimer::timeout, this, [this] { refresh(); });

    receiver->moveToThread(&worker);
    connect(&worker, &QThread::finished, receiver, &QObject::deleteLater);
    connectReceiver();

    updateServiceControls();

    worker.setObjectName(QStringLiteral("QuenlowReceiverWorker"));
    worker.start();
    const QString directory = dataDirectory;
    post([receiver = receiver, directory] { receiver->initialize(directory); });

    style();
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
            [this] { style(); });
#endif
}

MainWindow::~MainWindow()
{
    systemTray->hide();
    // Long operations on the worker (package export and import) check this and end as
    // cancelled, so the blocking stop below waits for a short while at most.
    worker.requestInterruption();
    QMetaObject::invokeMethod(
        receiver, [receiver = receiver] { receiver->stop(); }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

void MainWindow::post(std::function<void()> job)
{
    QMetaObject::invokeMethod(receiver, std::move(job), Qt::QueuedConnection);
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
                refresh();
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

void MainWindow::buildWorkbench(const PageBuilder& page)
{
    QBoxLayout* layout = page(QStringLiteral("让手机提取，在电脑整理"),
                              QStringLiteral("局域网接收 · 商品版本 · 资料导入导出"), true);

    auto* service = static_cast<QBoxLayout*>(card(layout)->layout());
    service->addWidget(label(QStringLiteral("接收服务"), QStringLiteral("section")));
    serviceMetric = label(QStringLiteral("正在准备本地资料库…"), QStringLiteral("metric"));
    service->addWidget(serviceMetric);
    serviceEndpoint = label(QString(), QStringLiteral("serviceEndpoint"));
    service->addWidget(serviceEndpoint);
    service->addWidget(
        label(QStringLiteral("手机与电脑在可互相访问的网络中，扫描二维码即可填入连接信息。"),
              QStringLiteral("muted")));
    auto* serviceRow = new QHBoxLayout;
    service->addLayout(serviceRow);
    QPushButton* showQrButton = button(QStringLiteral("显示连接二维码"), serviceRow, true);
    qrButtons.append(showQrButton);
    connect(showQrButton, &QPushButton::clicked, this, [this] { showQr(); });
    connect(button(QStringLiteral("连接设置"), serviceRow), &QPushButton::clicked, this,
            [this] { pages->setCurrentIndex(2); });

    auto* count = static_cast<QBoxLayout*>(card(layout)->layout());
    count->addWidget(label(QStringLiteral("我的商品资料"), QStringLiteral("section")));
    productCount = label(QStringLiteral("0"), QStringLiteral("metric"));
    count->addWidget(productCount);
    productCountNote = label(QStringLiteral("0 件商品"), QStringLiteral("muted"));
    count->addWidget(productCountNote);
    connect(button(QStringLiteral("打开商品资料库"), count), &QPushButton::clicked, this, [this] {
        pages->setCurrentIndex(1);
        refresh();
    });

    auto* packages = static_cast<QBoxLayout*>(card(layout)->layout());
    packages->addWidget(label(QStringLiteral("通过资料包继续协作"), QStringLiteral("section")));
    packages->addWidget(
        label(QStringLiteral("手机没有连接电脑时，可以先提取到本机，再把分享的商品 ZIP 导入这里。"),
              QStringLiteral("muted")));
    connect(button(QStringLiteral("导入手机商品 ZIP"), packages), &QPushButton::clicked, this,
            [this] { importZip(); });

    layout->addStretch();
}

void MainWindow::connectReceiver()
{
    connect(receiver, &tavolin::Receiver::ready, this, [this] { receiverReadied(); });
    connect(receiver, &tavolin::Receiver::listeningChanged, this, &MainWindow::serviceReported);
    connect(receiver, &tavolin::Receiver::pageReady, this, &MainWindow::render);
    connect(receiver, &tavolin::Receiver::libraryChanged, refreshTimer,
            qOverload<>(&QTimer::start));
    connect(receiver, &tavolin::Receiver::detailReady, this, &MainWindow::showDetail);
    connect(receiver, &tavolin::Receiver::notice, this, &MainWindow::showNotice);
    connect(receiver, &tavolin::Receiver::operationProgress, this, &MainWindow::showProgress);
}

void MainWindow::showNotice(const QString& text, bool error)
{
    // Every library command ends with exactly one notice, so any notice ends the busy state.
    libraryBusy = false;
    feedback->setText(text);
    feedback->setStyleSheet(error ? QStringLiteral("color:#EF4444") : QString());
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
