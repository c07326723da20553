#include "servicepage.h"

#include "pairing.h"
#include "pairingdialog.h"
#include "privatefiles.h"
#include "receiverclient.h"
#include "widgets.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QUrl>

using desktop::button;
using desktop::card;
using desktop::label;

namespace {

const QString tokenKey = QStringLiteral("connection/token");
const QString portKey = QStringLiteral("connection/port");
const QString addressKey = QStringLiteral("connection/ip");

} // namespace

ServicePage::ServicePage(ReceiverClient* client, const QString& dataDirectory,
                         bool settingsReadable, bool preview,
                         std::function<QStringList()> lanAddresses, QWidget* parent)
    : QWidget(parent)
    , client(client)
    , preview(preview)
    , lanAddresses(std::move(lanAddresses))
{
    setObjectName(QStringLiteral("servicePage"));
    // Shown before the directory is ours, but only read: a refused window must leave the
    // running service's settings as they are.
    int storedPort = 8765;
    if (settingsReadable) {
        const QSettings stored(product::settingsPath(dataDirectory), QSettings::IniFormat);
        storedPort = stored.value(portKey, 8765).toInt();
        storedHost = stored.value(addressKey).toString();
        code = stored.value(tokenKey).toString();
    }

    QVBoxLayout* layout = desktop::pageLayout(this, QStringLiteral("连接与设置"), QString());

    auto* service = static_cast<QBoxLayout*>(card(layout)->layout());
    service->addWidget(label(QStringLiteral("电脑接收服务"), QStringLiteral("section")));
    // Beside another process that receives the library, its settings are in force, not
    // the ones stored here: they are hidden rather than shown as if they applied.
    settingsPanel = new QWidget;
    auto* panel = new QVBoxLayout(settingsPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(12);
    service->addWidget(settingsPanel);
    heldElsewhereNote = label(
        QStringLiteral("这个资料库正由本机另一个 Tavolin 服务接收，监听端口、IP 地址和连接码以那个"
                       "服务的设置为准。本窗口接管资料库后，这里显示并使用本窗口的设置。"),
        QStringLiteral("muted"));
    heldElsewhereNote->hide();
    service->addWidget(heldElsewhereNote);

    auto* portRow = new QHBoxLayout;
    panel->addLayout(portRow);
    portRow->addWidget(label(QStringLiteral("监听端口"), QStringLiteral("body")));
    listenPort = new QSpinBox;
    listenPort->setObjectName(QStringLiteral("listenPort"));
    listenPort->setRange(1, 65535);
    listenPort->setKeyboardTracking(false);
    // The style sheet leaves the step buttons without visible arrows; a port is typed (the
    // arrow keys still step it).
    listenPort->setButtonSymbols(QAbstractSpinBox::NoButtons);
    listenPort->setValue(storedPort);
    desktop::ignoreWheelUnlessFocused(listenPort);
    desktop::keepFocusWhileDisabled(listenPort);
    portRow->addWidget(listenPort, 1);

    auto* addressRow = new QHBoxLayout;
    panel->addLayout(addressRow);
    addressRow->addWidget(label(QStringLiteral("当前服务端 IP"), QStringLiteral("body")));
    serverIp = new QComboBox;
    serverIp->setObjectName(QStringLiteral("serverIp"));
    serverIp->setEditable(false);
    desktop::ignoreWheelUnlessFocused(serverIp);
    desktop::keepFocusWhileDisabled(serverIp);
    addressRow->addWidget(serverIp, 1);
    updateAddresses();
    refreshAddresses = button(QStringLiteral("刷新网卡"), addressRow);
    connect(refreshAddresses, &QPushButton::clicked, this, &ServicePage::updateAddresses);

    panel->addWidget(label(QStringLiteral("连接码"), QStringLiteral("body")));
    connectionCodeEdit = new QLineEdit(code);
    connectionCodeEdit->setReadOnly(true);
    connectionCodeEdit->setEchoMode(QLineEdit::Password);
    connectionCodeEdit->setObjectName(QStringLiteral("monoInput"));
    panel->addWidget(connectionCodeEdit);

    auto* codeRow = new QHBoxLayout;
    panel->addLayout(codeRow);
    connect(button(QStringLiteral("显示 / 隐藏"), codeRow), &QPushButton::clicked, this, [this] {
        connectionCodeEdit->setEchoMode(connectionCodeEdit->echoMode() == QLineEdit::Password
                                            ? QLineEdit::Normal
                                            : QLineEdit::Password);
    });
    changeCode = button(QStringLiteral("更换连接码"), codeRow);
    connect(changeCode, &QPushButton::clicked, this, &ServicePage::changeConnectionCode);
    showQrButton = button(QStringLiteral("显示二维码"), codeRow, true);
    connect(showQrButton, &QPushButton::clicked, this, &ServicePage::showQr);

    serviceToggle = button(QStringLiteral("启动服务"), panel, true);
    serviceToggle->setObjectName(QStringLiteral("serviceToggle"));
    desktop::keepFocusWhileDisabled(serviceToggle);
    connect(serviceToggle, &QPushButton::clicked, this, [this] {
        if (listening)
            stop();
        else
            start();
    });
    panel->addWidget(
        label(QStringLiteral("打开程序后自动启动服务，监听全部 IPv4 / IPv6 "
                             "地址。当前服务端 IP 用于手机连接和二维码。运行时修改端口或 IP "
                             "会自动重启服务，请手机重新扫码连接；停止时修改将在下次启动生效。"
                             "首次启动如有防火墙提示，请按实际网络选择允许。"),
              QStringLiteral("muted")));

    connect(listenPort, &QSpinBox::valueChanged, this, &ServicePage::connectionSettingsChanged);
    connect(serverIp, &QComboBox::currentTextChanged, this,
            &ServicePage::connectionSettingsChanged);

    auto* directory = static_cast<QBoxLayout*>(card(layout)->layout());
    directory->addWidget(label(QStringLiteral("本地资料目录"), QStringLiteral("section")));
    QLabel* path = label(QDir::toNativeSeparators(dataDirectory), QStringLiteral("mono"));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    directory->addWidget(path);
    connect(button(QStringLiteral("打开数据目录"), directory), &QPushButton::clicked, this,
            [dataDirectory] { QDesktopServices::openUrl(QUrl::fromLocalFile(dataDirectory)); });
    directory->addWidget(
        label(QStringLiteral(
                  "退出程序不会删除资料。备份请用商品资料库中的“备份全部资料…”；图片仍为商品详情中的链接。"),
              QStringLiteral("muted")));
    layout->addStretch();

    connect(client, &ReceiverClient::listeningChanged, this, &ServicePage::serviceChanged);
    updateServiceControls();
}

void ServicePage::open(QSettings* openedSettings, const QString& directory)
{
    settings = openedSettings;
    // Made here, not at start-up: only now is the directory known to be ours.
    code = product::connectionCode(directory);
    if (code.isEmpty()) {
        // The file cannot be written: serve with a code of this session, and keep trying to
        // save it through the settings object.
        code = settings->value(tokenKey).toString();
        if (code.isEmpty()) {
            code = product::newToken();
            settings->setValue(tokenKey, code);
        }
    }
    connectionCodeEdit->setText(code);
    // Nothing reads these any more: the service always starts by itself on all addresses.
    settings->remove(QStringLiteral("connection/bind"));
    settings->remove(QStringLiteral("connection/autoStart"));
    product::saveSettings(*settings);
    updateServiceControls();
    // The service starts by itself once the library is open; nothing turns that off.
    start();
}

void ServicePage::showHeldElsewhere(bool held)
{
    heldElsewhere = held;
    settingsPanel->setVisible(!held);
    heldElsewhereNote->setVisible(held);
    updateServiceControls();
}

desktop::ServiceFlags ServicePage::flags() const
{
    desktop::ServiceFlags flags;
    flags.heldElsewhere = heldElsewhere;
    flags.receiverReady = settings != nullptr;
    flags.listening = listening;
    flags.serviceBusy = serviceBusy;
    flags.serviceWanted = serviceWanted;
    flags.serviceHost = serviceHost;
    flags.servicePort = servicePort;
    return flags;
}

desktop::ServiceControls ServicePage::controls() const
{
    return desktop::serviceControls(flags());
}

void ServicePage::start()
{
    if (!settings || serviceBusy)
        return;
    // A preview must never be reachable from the network, nor take the user's port.
    const QString bindAddress = preview ? QStringLiteral("127.0.0.1") : QStringLiteral("*");
    const quint16 port = preview ? 0 : quint16(listenPort->value());
    serviceBusy = true;
    serviceWanted = true;
    startRequested = true;
    triedPort = port;
    requestedHost = serverIp->currentText();
    settings->setValue(portKey, listenPort->value());
    settings->setValue(addressKey, requestedHost);
    product::saveSettings(*settings);
    updateServiceControls();
    client->start(bindAddress, port, code);
}

void ServicePage::stop()
{
    if (!settings || serviceBusy)
        return;
    restartPending = false;
    serviceBusy = true;
    serviceWanted = false;
    startRequested = false;
    updateServiceControls();
    client->stop();
}

void ServicePage::serviceChanged(bool isListening, quint16 actualPort, const QString& description)
{
    serviceBusy = false;
    listening = isListening;
    servicePort = actualPort;
    serviceHost = listening ? requestedHost : QString();
    // Not listening after a start: the start failed, and its message is the core's.
    failedStart = !listening && startRequested ? description : QString();
    Q_EMIT serviceReported(listening, failedStart.isEmpty() ? description : startFailureText());
    updateServiceControls();
    if (restartPending && serviceWanted) {
        restartPending = false;
        start();
    } else {
        restartPending = false;
        serviceWanted = listening;
    }
}

QString ServicePage::startFailureText() const
{
    // The core's message names the cause; the user also needs the port that was taken.
    return failedStart + QStringLiteral("（端口 %1）").arg(triedPort);
}

void ServicePage::connectionSettingsChanged()
{
    // Before the directory is ours the boxes are disabled; nothing may be written anyway.
    if (!settings)
        return;
    settings->setValue(portKey, listenPort->value());
    settings->setValue(addressKey, serverIp->currentText());
    product::saveSettings(*settings);
    // A stopped service takes the new values at its next start.
    if (!serviceWanted)
        return;
    if (serviceBusy)
        restartPending = true;
    else if (listening)
        start();
}

void ServicePage::updateServiceControls()
{
    const desktop::ServiceControls controls = this->controls();
    serviceToggle->setEnabled(controls.toggleEnabled);
    serviceToggle->setText(controls.toggleText);
    listenPort->setEnabled(controls.settingsEnabled);
    serverIp->setEnabled(controls.settingsEnabled);
    refreshAddresses->setEnabled(controls.codeEnabled);
    changeCode->setEnabled(controls.codeEnabled);
    showQrButton->setEnabled(controls.qrEnabled);
    Q_EMIT controlsChanged(controls);
}

void ServicePage::updateAddresses()
{
    QString previous = serverIp->currentText();
    if (previous.isEmpty())
        previous = storedHost;
    {
        const QSignalBlocker blocker(serverIp);
        serverIp->clear();
        QStringList addresses = lanAddresses ? lanAddresses() : QStringList();
        if (addresses.isEmpty())
            addresses.append(QStringLiteral("未找到局域网 IPv4 地址"));
        serverIp->addItems(addresses);
        const int index = serverIp->findText(previous, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0)
            serverIp->setCurrentIndex(index);
    }
    // Stands in for the change signal blocked above, and restarts a running service on the
    // new address.
    if (serverIp->currentText() != previous && settings)
        connectionSettingsChanged();
}

void ServicePage::showQr()
{
    if (client->isBusy())
        return;
    // The network may have changed since the addresses were listed (another Wi-Fi, a new
    // lease): a code with an address that is gone would pair nothing.
    updateAddresses();
    if (serviceBusy) {
        Q_EMIT notice(QStringLiteral("服务正在更新，请稍候再显示二维码"), false);
        return;
    }
    if (!listening) {
        Q_EMIT notice(QStringLiteral("请先启动服务"), true);
        return;
    }
    if (!desktop::usableHost(serviceHost)) {
        Q_EMIT notice(QStringLiteral("请先连接局域网，再刷新网卡地址"), true);
        return;
    }
    PairingDialog dialog(serviceHost, servicePort, code, window());
    dialog.exec();
}

void ServicePage::changeConnectionCode()
{
    if (client->isBusy() || !settings)
        return;
    const QMessageBox::StandardButton answer =
        QMessageBox::question(window(), QStringLiteral("更换连接码"),
                              QStringLiteral("已有手机需要重新扫描二维码。确定更换吗？"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    code = product::newToken();
    connectionCodeEdit->setText(code);
    settings->setValue(tokenKey, code);
    // Written at once: a phone paired from now on must find this code after a crash, or a
    // power cut, too.
    if (!product::saveSettings(*settings))
        Q_EMIT notice(
            QStringLiteral("新连接码未能保存到 desktop.ini，程序重新打开后将恢复旧连接码"), true);
    connectionSettingsChanged();
}
