// The detail dialog of MainWindow: one capture's overview and its full product detail.
#include "librarytexts.h"
#include "mainwindow.h"
#include "widgets.h"

#include <QCheckBox>
#include <QDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

using desktop::button;
using desktop::label;

void MainWindow::showDetail(const QJsonObject& record)
{
    const QString goodsId = record.value(QStringLiteral("goods_id")).toString();

    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("detailDialog"));
    dialog.setWindowTitle(QStringLiteral("商品详情"));
    dialog.resize(780, 620);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(
        label(record.value(QStringLiteral("title")).toString(), QStringLiteral("section")));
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
    preview->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    preview->setPlainText(
        desktop::detailPreview(record.value(QStringLiteral("product")).toObject()));
    tabs->addTab(preview, QStringLiteral("完整字段预览"));
    layout->addWidget(tabs, 1);

    connect(button(QStringLiteral("查看这件商品的所有版本"), layout), &QPushButton::clicked,
            &dialog, [this, &dialog, goodsId] {
                // The library's own handlers return to the first page and query again.
                latestOnly->setChecked(false);
                searchEdit->setText(goodsId);
                pages->setCurrentIndex(1);
                dialog.accept();
            });
    connect(button(QStringLiteral("关闭"), layout, true), &QPushButton::clicked, &dialog,
            &QDialog::accept);
    dialog.exec();
}
