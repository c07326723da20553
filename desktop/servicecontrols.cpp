// The service controls and connection settings of MainWindow: the settings page, the
// automatic start, start/stop/restart and the connection code.
#include "mainwindow.h"
#include "pairing.h"
#include "privatefiles.h"
#include "servicestate.h"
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
#include <tavolin/receiver.h>

using desktop::button;
using desktop::card;
using desktop::label;

namespace {

// Keys in the settings object. tokenKey holds the connection code only when
// product::connectionCode gives none. portKey and addressKey hold the last port and chosen IP, and
// are written on every start and every settings change.
const QString tokenKey = QStringLiteral("connection/token");
const QString portKey = QStringLiteral("connection/port");
const QString addressKey = QStringLiteral("connection/ip");

} // namespace

// buildSettings fills the code box from connectionCode, so this must run before it for the box to
// show the code.
void MainWindow::loadConnectionCode()
{
    connectionCode = product::connectionCode(dataDirectory);
    if (connectionCode.isEmpty()) {
        // The file cannot be written: serve with a code of this session, and keep trying
        // to save it through the settings object.
        connectionCode = settings->value(tokenKey).toString();
        // A token saved in an earlier session is reused, so phones paired with it keep working.
        // Only when none is stored is a new one made and stored.
        if (connectionCode.isEmpty()) {
            connectionCode = product::newToken();
            settings->setValue(tokenKey, connectionCode);
        }
    }
    // Nothing reads these any more: the service always starts by itself on all addresses.
    settings->remove(QStringLiteral("connection/bind"));
    settings->remove(QStringLiteral("connection/autoStart"));
    // Writes the removals, and any new token, to storage now rather than whenever the settings
    // object would flush.
    settings->sync();
}

void MainWindow::buildSettings(const PageBuilder& page)
{
    QBoxLayout* layout = page(QStringLiteral("连接与设置"), QString(), true);

    auto* service = static_cast<QBoxLayout*>(card(layout)->layout());
    service->addWidget(label(QStringLiteral("电脑接收服务"), QStringLiteral("section")));

    auto* portRow = new QHBoxLayout;
    service->addLayout(portRow);
    portRow->addWidget(label(QStringLiteral("监听端口"), QStringLiteral("body")));
    listenPort = new QSpinBox;
    // Port 0 is kept out of the box. Only a preview passes 0, from start, and the port actually
    // bound comes back in serviceReported. With no stored port the box starts at 8765.
    listenPort->setRange(1, 65535);
    listenPort->setKeyboardTracking(false);
    // The style sheet leaves the step buttons without visible arrows; a port is typed (the
    // arrow keys and the wheel still step it).
    listenPort->setButtonSymbols(QAbstractSpinBox::NoButtons);
    listenPort->setValue(settings->value(portKey, 8765).toInt());
    portRow->addWidget(listenPort, 1);

    auto* addressRow = new QHBoxLayout;
    service->addLayout(addressRow);
    addressRow->addWidget(label(QStringLiteral("当前服务端 IP"), QStringLiteral("body")));
    serverIp = new QComboBox;
    serverIp->setEditable(false);
    addressRow->addWidget(serverIp, 1);
    // Runs before the change signals are connected below and before receiverReady is set. It only
    // fills the list, restoring the stored address if it is still present, and restarts nothing.
    updateAddresses();
    connect(button(QStringLiteral("刷新网卡"), addressRow), &QPushButton::clicked, this,
            [this] { updateAddresses(); });

    service->addWidget(label(QStringLiteral("连接码"), QStringLiteral("body")));
    connectionCodeEdit = new QLineEdit(connectionCode);
    connectionCodeEdit->setReadOnly(true);
    // The code is hidden until the show/hide button below flips the echo mode.
    connectionCodeEdit->setEchoMode(QLineEdit::Password);
    connectionCodeEdit->setObjectName(QStringLiteral("monoInput"));
    service->addWidget(connectionCodeEdit);

    auto* codeRow = new QHBoxLayout;
    service->addLayout(codeRow);
    connect(button(QStringLiteral("显示 / 隐藏"), codeRow), &QPushButton::clicked, this, [this] {
        connectionCodeEdit->setEchoMode(connectionCodeEdit->echoMode() == QLineEdit::Password
                                            ? QLineEdit::Normal
                                            : QLineEdit::Password);
    });
    connect(button(QStringLiteral("更换连接码"), codeRow), &QPushButton::clicked, this,
            [this] { changeConnectionCode(); });
    QPushButton* showQrButton = button(QStringLiteral("显示二维码"), codeRow, true);
    // Kept in qrButtons so that updateServiceControls enables or disables every QR button from the
    // same flag.
    qrButtons.append(showQrButton);
    connect(showQrButton, &QPushButton::clicked, this, [this] { showQr(); });

    serviceToggle = button(QStringLiteral("启动服务"), service, true);
    serviceToggle->setObjectName(QStringLiteral("serviceToggle"));
    // The toggle chooses by listening, not by serviceWanted. While a start or stop awaits its
    // report, start and stop return at once anyway.
    connect(serviceToggle, &QPushButton::clicked, this, [this] {
        if (listening)
            stop();
        else
            start();
    });
    service->addWidget(
        label(QStringLiteral("打开程序后自动启动服务，监听全部 IPv4 / IPv6 "
                             "地址。当前服务端 IP 用于手机连接和二维码。运行时修改端口或 IP "
                             "会自动重启服务，请手机重新扫码连接；停止时修改将在下次启动生效。"
                             "首次启动如有防火墙提示，请按实际网络选择允许。"),
              QStringLiteral("muted")));

    // Keyboard tracking is off, so typing 9000 emits one change when it is committed, not restarts
    // at 9, 90 and 900. These are connected after the initial values are set, so filling the page
    // saves and restarts nothing.
    connect(listenPort, &QSpinBox::valueChanged, this, [this] { connectionSettingsChanged(); });
    connect(serverIp, &QComboBox::currentTextChanged, this,
            [this] { connectionSettingsChanged(); });

    auto* directory = static_cast<QBoxLayout*>(card(layout)->layout());
    directory->addWidget(label(QStringLiteral("本地资料目录"), QStringLiteral("section")));
    QLabel* path = label(QDir::toNativeSeparators(dataDirectory), QStringLiteral("mono"));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    directory->addWidget(path);
    connect(button(QStringLiteral("打开数据目录"), directory), &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(dataDirectory)); });
    directory->addWidget(
        label(QStringLiteral(
                  "退出程序不会删除资料。对外备份建议使用 ZIP 导出；图片仍为商品详情中的链接。"),
              QStringLiteral("muted")));

    layout->addStretch();
}

void MainWindow::receiverReadied()
{
    receiverReady = true;
    showNotice(QStringLiteral("本地资料库已就绪"), false);
    // The library is shown before the service start is queued.
    refresh();
    // The service starts by itself once the library is open; nothing turns that off.
    start();
}

void MainWindow::start()
{
    // Before the library is open, or while an earlier start or stop has not been reported, nothing
    // is sent. Repeated clicks therefore queue at most one request.
    if (!receiverReady || serviceBusy)
        return;
    // A preview must never be reachable from the network, nor take the user's port.
    const QString bindAddress = preview ? QStringLiteral("127.0.0.1") : QStringLiteral("*");
    const quint16 port = preview ? 0 : quint16(listenPort->value());
    serviceBusy = true;
    serviceWanted = true;
    // Recorded now. serviceReported copies it to serviceHost only if the service is then
    // listening.
    requestedHost = serverIp->currentText();
    settings->setValue(portKey, listenPort->value());
    settings->setValue(addressKey, requestedHost);
    updateServiceControls();
    // The lambda copies the receiver pointer, address, port and code, so the job on the worker
    // reads no MainWindow member. A code changed later reaches the service only through a later
    // start.
    post([receiver = receiver, bindAddress, port, code = connectionCode] {
        receiver->start(bindAddress, port, code);
    });
}

void MainWindow::stop()
{
    if (!receiverReady || serviceBusy)
        return;
    // Drops a restart queued by a settings change, so the report of this stop does not start the
    // service again.
    restartPending = false;
    serviceBusy = true;
    serviceWanted = false;
    updateServiceControls();
    post([receiver = receiver] { receiver->stop(); });
}

// Handles the report of a start and of a stop alike, and clears serviceBusy so the next start or
// stop can go out.
void MainWindow::serviceReported(bool isListening, quint16 actualPort, const QString& description)
{
    serviceBusy = false;
    listening = isListening;
    servicePort = actualPort;
    serviceHost = listening ? requestedHost : QString();
    if (listening) {
        statusLabel->setText(QStringLiteral("● 接收服务已启动"));
        statusLabel->setStyleSheet(QStringLiteral("color:#10B981"));
    } else {
        statusLabel->setText(QStringLiteral("● 接收服务未启动"));
        statusLabel->setStyleSheet(QStringLiteral("color:#F59E0B"));
    }
    serviceMetric->setText(description);
    updateServiceControls();
    // Settings changed while busy set restartPending. For example, if a start on 8765 is running
    // when 9000 is typed, its report arrives here and start runs again with 9000. Otherwise
    // serviceWanted follows listening, so a failed start stops later setting changes from
    // retrying.
    if (restartPending && serviceWanted) {
        restartPending = false;
        start();
    } else {
        restartPending = false;
        serviceWanted = listening;
    }
}

void MainWindow::connectionSettingsChanged()
{
    settings->setValue(portKey, listenPort->value());
    settings->setValue(addressKey, serverIp->currentText());
    // A stopped service takes the new values at its next start.
    if (!serviceWanted)
        return;
    // A change during a pending start or stop waits for its report. A listening service gets start
    // again with the new port and address.
    if (serviceBusy)
        restartPending = true;
    else if (listening)
        start();
}

void MainWindow::updateServiceControls()
{
    // The enabled states and texts come from desktop::serviceControls given these flags. This
    // method only applies them to the widgets.
    desktop::ServiceFlags flags;
    flags.receiverReady = receiverReady;
    flags.listening = listening;
    flags.serviceBusy = serviceBusy;
    flags.serviceWanted = serviceWanted;
    flags.serviceHost = serviceHost;
    flags.servicePort = servicePort;
    const desktop::ServiceControls controls = desktop::serviceControls(flags);
    serviceToggle->setEnabled(controls.toggleEnabled);
    serviceToggle->setText(controls.toggleText);
    listenPort->setEnabled(controls.settingsEnabled);
    serverIp->setEnabled(controls.settingsEnabled);
    for (QPushButton* qrButton : std::as_const(qrButtons))
        qrButton->setEnabled(controls.qrEnabled);
    serviceEndpoint->setText(controls.endpointText);
}

void MainWindow::updateAddresses()
{
    // On the first fill the box is empty, so the address saved under addressKey is the one to
    // restore.
    QString previous = serverIp->currentText();
    if (previous.isEmpty())
        previous = settings->value(addressKey).toString();
    {
        const QSignalBlocker blocker(serverIp);
        serverIp->clear();
        QStringList addresses =
            environment.lanAddresses ? environment.lanAddresses() : QStringList();
        if (addresses.isEmpty())
            addresses.append(QStringLiteral("未找到局域网 IPv4 地址"));
        serverIp->addItems(addresses);
        // If the previous address is gone, the combo keeps the first item that addItems selected.
        // The text then differs from previous, which triggers the check below.
        const int index = serverIp->findText(previous, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0)
            serverIp->setCurrentIndex(index);
    }
    // Stands in for the change signal blocked above, and restarts a running service on the
    // new address.
    if (serverIp->currentText() != previous && receiverReady)
        connectionSettingsChanged();
}

void MainWindow::changeConnectionCode()
{
    // The code is not changed while a library command runs.
    if (libraryBusy)
        return;
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, QStringLiteral("更换连接码"),
                              QStringLiteral("已有手机需要重新扫描二维码。确定更换吗？"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    connectionCode = product::newToken();
    connectionCodeEdit->setText(connectionCode);
    settings->setValue(tokenKey, connectionCode);
    // Written at once: a phone paired from now on must find this code after a crash too.
    settings->sync();
    // A running service is started again with the new code, because start captures connectionCode.
    // A stopped one takes the new code at its next start.
    connectionSettingsChanged();
}
