/*
 * Shows a phone the way to pair with this computer. A QR image is built from a connection URI that
 * joins host, port and connection code. It is shown with host:port as text, a warning to share it
 * carefully and a button that accepts the dialog.
 */
#include "pairingdialog.h"

#include "connection.h"
#include "pairing.h"
#include "widgets.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

using desktop::button;
using desktop::label;

PairingDialog::PairingDialog(const QString& host, quint16 port, const QString& connectionCode,
                             QWidget* parent)
    : QDialog(parent)
{
    // The image is made once, so the dialog keeps showing the values it was built with.
    const QImage image =
        tavolin::connectionImage(product::connectionUri(host, port, connectionCode));
    setObjectName(QStringLiteral("pairingDialog"));
    setWindowTitle(QStringLiteral("手机连接这台电脑"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->addWidget(
        label(QStringLiteral("在手机的电脑连接设置中扫描"), QStringLiteral("section")));
    auto* code = new QLabel;
    code->setObjectName(QStringLiteral("pairingCode"));
    code->setPixmap(QPixmap::fromImage(image));
    code->setAlignment(Qt::AlignCenter);
    layout->addWidget(code);
    layout->addWidget(
        label(host + QLatin1Char(':') + QString::number(port), QStringLiteral("mono")));
    layout->addWidget(label(QStringLiteral("二维码含连接码，请仅分享给需要配对的设备。"),
                            QStringLiteral("muted")));
    // The third argument of button marks it as the primary button.
    connect(button(QStringLiteral("完成"), layout, true), &QPushButton::clicked, this,
            &QDialog::accept);
}
