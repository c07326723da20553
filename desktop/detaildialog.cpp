/*
 * Builds a dialog for one capture record. It shows a heading from the title, a muted line with the
 * goods id and capture time, and two read-only tabs: a text overview and a fixed-width preview of
 * the record's product object. Both buttons close the dialog, and the first also emits the goods
 * id.
 */
#include "detaildialog.h"

#include "librarytexts.h"
#include "widgets.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

using desktop::button;
using desktop::label;

DetailDialog::DetailDialog(const QJsonObject& record, QWidget* parent)
    : QDialog(parent)
{
    const QString goodsId = record.value(QStringLiteral("goods_id")).toString();
    setObjectName(QStringLiteral("detailDialog"));
    setWindowTitle(QStringLiteral("商品详情"));
    // The default is capped to the screen's free area less 40 × 80; a 700 × 600 area gives 660 ×
    // 520. Without a parent the primary screen is used, and with no screen at all the default
    // stays.
    QSize size(780, 620);
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() - QSize(40, 80));
    resize(size);

    auto* layout = new QVBoxLayout(this);
    // A title is outside text of any length: one word of a thousand characters must not
    // make the dialog wider than the screen.
    layout->addWidget(new desktop::HeadingLabel(record.value(QStringLiteral("title")).toString(),
                                                QStringLiteral("section")));
    layout->addWidget(label(
        QStringLiteral("商品 %1 · 提取于 %2")
            .arg(goodsId,
                 desktop::captureTime(record.value(QStringLiteral("captured_at")).toInteger())),
        QStringLiteral("muted")));

    auto* tabs = new QTabWidget;
    auto* overview = new QTextEdit;
    overview->setObjectName(QStringLiteral("detailOverview"));
    overview->setReadOnly(true);
    overview->setPlainText(desktop::detailOverview(record));
    tabs->addTab(overview, QStringLiteral("商品概览"));
    auto* preview = new QTextEdit;
    preview->setObjectName(QStringLiteral("detailPreview"));
    preview->setReadOnly(true);
    // A fixed-width font keeps the indented preview's columns aligned.
    preview->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    preview->setPlainText(
        desktop::detailPreview(record.value(QStringLiteral("product")).toObject()));
    tabs->addTab(preview, QStringLiteral("完整字段预览"));
    // Stretch 1 gives the tabs all the extra height, so the heading, info line and buttons keep
    // their natural size.
    layout->addWidget(tabs, 1);

    connect(button(QStringLiteral("查看这件商品的所有版本"), layout), &QPushButton::clicked, this,
            [this, goodsId] {
                // The goods id is captured by value and emitted before accept(), so the handler
                // receives it while the dialog is still open.
                Q_EMIT allVersionsRequested(goodsId);
                accept();
            });
    connect(button(QStringLiteral("关闭"), layout, true), &QPushButton::clicked, this,
            &QDialog::accept);
}
