/*
 * Builds a card with a title, an explanation and a button that emits takeOverRequested. showState
 * hides the card unless the library is only read. It picks between two sets of texts: one for
 * while another service holds the library, one for when that service has stopped. Both texts take
 * the number of seconds from ReaderMode's takeover delay.
 */
#include "readerbanner.h"

#include "readermode.h"
#include "widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using desktop::button;
using desktop::label;

ReaderBanner::ReaderBanner(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("card"));
    setProperty("banner", true);
    // An amber edge sets it apart from the cards around it in both palettes.
    setStyleSheet(QStringLiteral("QFrame#card[banner=\"true\"]{border-left:4px solid #F59E0B;}"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(22, 16, 22, 16);
    layout->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    layout->addLayout(texts, 1);
    title =
        label(QStringLiteral("另一个 Tavolin 服务正在接收这个资料库"), QStringLiteral("section"));
    texts->addWidget(title);
    text = label(QString(), QStringLiteral("muted"));
    texts->addWidget(text);
    takeOver = button(QStringLiteral("立即接管"), layout, true);
    connect(takeOver, &QPushButton::clicked, this, &ReaderBanner::takeOverRequested);
    // Starts hidden, with the texts for a service that still holds the library.
    showState(false, false);
}

void ReaderBanner::showState(bool reading, bool holderGone)
{
    // Even while hidden, the texts are set, so they are correct the moment the card is shown.
    setVisible(reading);
    if (holderGone) {
        title->setText(QStringLiteral("另一个 Tavolin 服务已停止"));
        // The delay is shown in whole seconds: 15000 milliseconds reads as 15.
        text->setText(QStringLiteral("本窗口将在 %1 秒内接管这个资料库并启动接收服务；"
                                     "也可以点击“立即接管”。")
                          .arg(ReaderMode::takeoverDelayMilliseconds / 1000));
    } else {
        title->setText(QStringLiteral("另一个 Tavolin 服务正在接收这个资料库"));
        text->setText(
            QStringLiteral(
                "本窗口以只读方式显示资料：可以浏览、搜索、查看详情和导出，导入和删除已停用。"
                "如需在本窗口接收，请先停止那个服务（例如运行 systemctl --user stop "
                "tavolin-console），本窗口会在它停止 %1 秒后自动接管；也可以点击“立即接管”。")
                .arg(ReaderMode::takeoverDelayMilliseconds / 1000));
    }
}
