/*
 * Builds the workbench page as three cards in the standard page layout: the receiving service, the
 * library counts and package import. The labels and buttons that change later are kept as members.
 * The show and set methods only replace their text or enabled state. Each button click is
 * re-emitted as one of the page's own signals, so the page keeps no state beyond its widgets and
 * leaves every action to whoever listens.
 */
#include "workbenchpage.h"

#include "widgets.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

using desktop::button;
using desktop::card;
using desktop::label;

WorkbenchPage::WorkbenchPage(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("workbenchPage"));
    QVBoxLayout* layout =
        desktop::pageLayout(this, QStringLiteral("让手机提取，在电脑整理"),
                            QStringLiteral("局域网接收 · 商品版本 · 资料导入导出"));

    // The cast relies on card() giving its frame a box layout, as widgets.h states; layout()
    // itself only returns a QLayout.
    auto* service = static_cast<QBoxLayout*>(card(layout)->layout());
    service->addWidget(label(QStringLiteral("接收服务"), QStringLiteral("section")));
    serviceMetric = label(QStringLiteral("正在准备本地资料库…"), QStringLiteral("metric"));
    service->addWidget(serviceMetric);
    // Starts empty and stays so until showControls supplies the endpoint text.
    serviceEndpoint = label(QString(), QStringLiteral("serviceEndpoint"));
    service->addWidget(serviceEndpoint);
    service->addWidget(
        label(QStringLiteral("手机与电脑在可互相访问的网络中，扫描二维码即可填入连接信息。"),
              QStringLiteral("muted")));
    // The row is added to the card before its buttons, so the two buttons sit side by side under
    // the service text.
    auto* serviceRow = new QHBoxLayout;
    service->addLayout(serviceRow);
    showQrButton = button(QStringLiteral("显示连接二维码"), serviceRow, true);
    // A signal-to-signal connection: the click goes straight out as qrRequested with no handling
    // here.
    connect(showQrButton, &QPushButton::clicked, this, &WorkbenchPage::qrRequested);
    connect(button(QStringLiteral("连接设置"), serviceRow), &QPushButton::clicked, this,
            &WorkbenchPage::settingsRequested);

    auto* count = static_cast<QBoxLayout*>(card(layout)->layout());
    count->addWidget(label(QStringLiteral("我的商品资料"), QStringLiteral("section")));
    // Placeholder values until the first showCounts call.
    productCount = label(QStringLiteral("0"), QStringLiteral("metric"));
    count->addWidget(productCount);
    productCountNote = label(QStringLiteral("0 件商品"), QStringLiteral("muted"));
    count->addWidget(productCountNote);
    connect(button(QStringLiteral("打开商品资料库"), count), &QPushButton::clicked, this,
            &WorkbenchPage::libraryRequested);

    auto* packages = static_cast<QBoxLayout*>(card(layout)->layout());
    packages->addWidget(label(QStringLiteral("通过资料包继续协作"), QStringLiteral("section")));
    packages->addWidget(
        label(QStringLiteral("手机没有连接电脑时，可以先提取到本机，再把分享的商品 ZIP 导入这里。"),
              QStringLiteral("muted")));
    importButton = button(QStringLiteral("导入手机商品 ZIP"), packages);
    connect(importButton, &QPushButton::clicked, this, &WorkbenchPage::importRequested);

    // The stretch takes the spare height, so the cards stay packed at the top.
    layout->addStretch();
}

void WorkbenchPage::showControls(const desktop::ServiceControls& controls)
{
    showQrButton->setEnabled(controls.qrEnabled);
    serviceEndpoint->setText(controls.endpointText);
}

void WorkbenchPage::showServiceDescription(const QString& description)
{
    serviceMetric->setText(description);
}

void WorkbenchPage::showCounts(qint64 total, qint64 goods)
{
    // The two numbers are shown separately: showCounts(12, 5) puts 12 in the metric and 5 in the
    // note beneath it.
    productCount->setText(QStringLiteral("%1 条提取记录").arg(total));
    productCountNote->setText(QStringLiteral("%1 件商品 · 各版本完整保留").arg(goods));
}

void WorkbenchPage::setWritable(bool writable)
{
    // Only the import button is gated; the QR, settings and library buttons stay usable.
    importButton->setEnabled(writable);
}
