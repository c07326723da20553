// The pairing dialog of MainWindow: the QR code that carries address, port and
// connection code to the phone.
#include "connection.h"
#include "mainwindow.h"
#include "pairing.h"
#include "servicestate.h"
#include "widgets.h"

#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

using desktop::button;
using desktop::label;

void MainWindow::showQr()
{
    if (libraryBusy)
        return;
    if (serviceBusy) {
        showNotice(QStringLiteral("服务正在更新，请稍候再显示二维码"), false);
        return;
    }
    if (!listening) {
        showNotice(QStringLiteral("请先启动服务"), true);
        return;
    }
    if (!desktop::usableHost(serviceHost)) {
        showNotice(QStringLiteral("请先连接局域网，再刷新网卡地址"), true);
        return;
    }
    const QImage image =
        tavolin::connectionImage(product::connectionUri(serviceHost, servicePort, connectionCode));

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("手机连接这台电脑"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->addWidget(
        label(QStringLiteral("在手机的电脑连接设置中扫描"), QStringLiteral("section")));
    auto* code = new QLabel;
    code->setObjectName(QStringLiteral("pairingCode"));
    code->setPixmap(QPixmap::fromImage(image));
    code->setAlignment(Qt::AlignCenter);
    layout->addWidget(code);
    layout->addWidget(label(serviceHost + QLatin1Char(':') + QString::number(servicePort),
                            QStringLiteral("mono")));
    layout->addWidget(label(QStringLiteral("二维码含连接码，请仅分享给需要配对的设备。"),
                            QStringLiteral("muted")));
    connect(button(QStringLiteral("完成"), layout, true), &QPushButton::clicked, &dialog,
            &QDialog::accept);
    dialog.exec();
}
