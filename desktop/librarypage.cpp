// The library page of MainWindow: one page of 100 captures at a time, searched and
// filtered on the worker thread, with checks that survive a refresh of the same rows.
#include "checkcolumndelegate.h"
#include "librarytexts.h"
#include "mainwindow.h"
#include "widgets.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <tavolin/receiver.h>

using desktop::button;
using desktop::label;

namespace {

constexpr int captureIdRole = Qt::UserRole + 1;

} // namespace

void MainWindow::buildLibrary(const PageBuilder& page)
{
    QBoxLayout* layout =
        page(QStringLiteral("商品资料库"),
             QStringLiteral("同一商品可保留多次提取；同步和导入会按提取编号去重。"), false);

    auto* searchRow = new QHBoxLayout;
    layout->addLayout(searchRow);
    searchEdit = new QLineEdit;
    searchEdit->setPlaceholderText(QStringLiteral("搜索商品名称或编号"));
    searchEdit->setClearButtonEnabled(true);
    searchRow->addWidget(searchEdit, 1);
    latestOnly = new QCheckBox(QStringLiteral("每件商品只看最新版本"));
    latestOnly->setChecked(true);
    auto* boxStyle = new CheckBoxStyle(QStringLiteral("Fusion"));
    boxStyle->setParent(latestOnly);
    latestOnly->setStyle(boxStyle);
    searchRow->addWidget(latestOnly);

    auto* commandRow = new QHBoxLayout;
    layout->addLayout(commandRow);
    QPushButton* importButton = button(QStringLiteral("导入 ZIP"), commandRow, true);
    QPushButton* exportButton = button(QStringLiteral("导出所选"), commandRow);
    QPushButton* checkAll = button(QStringLiteral("选择本页"), commandRow);
    QPushButton* uncheckAll = button(QStringLiteral("取消选择"), commandRow);
    QPushButton* removeButton = button(QStringLiteral("删除所选"), commandRow);
    commandRow->addStretch();

    librarySummary = label(QString(), QStringLiteral("muted"));
    layout->addWidget(librarySummary);

    productModel = new QStandardItemModel(0, 7, this);
    productModel->setHorizontalHeaderLabels({QStringLiteral("选择"), QStringLiteral("商品名称"),
                                             QStringLiteral("平台"), QStringLiteral("商品编号"),
                                             QStringLiteral("提取时间"), QStringLiteral("版本"),
                                             QStringLiteral("来源")});
    productModel->horizontalHeaderItem(0)->setTextAlignment(Qt::AlignCenter);

    productTable = new QTableView;
    productTable->setObjectName(QStringLiteral("productTable"));
    productTable->setModel(productModel);
    productTable->setItemDelegateForColumn(0, new CheckColumnDelegate(productTable));
    productTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    productTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    productTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    productTable->verticalHeader()->hide();
    productTable->setShowGrid(false);
    productTable->setAlternatingRowColors(true);
    QHeaderView* header = productTable->horizontalHeader();
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    const QList<QPair<int, int>> widths = {{0, 64}, {2, 92}, {3, 140}, {4, 158}, {5, 50}, {6, 80}};
    for (const auto& [column, width] : widths)
        productTable->setColumnWidth(column, width);
    productTable->verticalHeader()->setDefaultSectionSize(48);
    layout->addWidget(productTable, 1);

    auto* pagingRow = new QHBoxLayout;
    layout->addLayout(pagingRow);
    previousPage = button(QStringLiteral("上一页"), pagingRow);
    pageLabel = label(QString(), QStringLiteral("muted"));
    pagingRow->addWidget(pageLabel);
    nextPage = button(QStringLiteral("下一页"), pagingRow);
    pagingRow->addStretch();
    QPushButton* detailsButton = button(QStringLiteral("查看所选详情"), pagingRow);

    connect(importButton, &QPushButton::clicked, this, [this] { importZip(); });
    connect(exportButton, &QPushButton::clicked, this, [this] { exportZip(); });
    connect(removeButton, &QPushButton::clicked, this, [this] { removeSelected(); });
    connect(checkAll, &QPushButton::clicked, this, [this] {
        for (int row = 0; row < productModel->rowCount(); ++row)
            productModel->item(row, 0)->setCheckState(Qt::Checked);
    });
    connect(uncheckAll, &QPushButton::clicked, this, [this] {
        for (int row = 0; row < productModel->rowCount(); ++row)
            productModel->item(row, 0)->setCheckState(Qt::Unchecked);
        productTable->clearSelection();
    });
    connect(previousPage, &QPushButton::clicked, this, [this] {
        pageOffset = std::max(0, pageOffset - desktop::pageSize);
        refresh();
    });
    connect(nextPage, &QPushButton::clicked, this, [this] {
        pageOffset += desktop::pageSize;
        refresh();
    });
    connect(searchEdit, &QLineEdit::textChanged, this, [this] {
        pageOffset = 0;
        refreshTimer->start();
    });
    connect(latestOnly, &QCheckBox::toggled, this, [this] {
        pageOffset = 0;
        refresh();
    });
    connect(detailsButton, &QPushButton::clicked, this, [this] { openDetails(); });
    connect(productTable, &QTableView::doubleClicked, this, [this] { openDetails(); });
}

void MainWindow::refresh()
{
    if (!receiverReady)
        return;
    // The search text goes as typed; the store trims it.
    const QJsonObject request{{QStringLiteral("search"), searchEdit->text()},
                              {QStringLiteral("latest"), latestOnly->isChecked()},
                              {QStringLiteral("offset"), pageOffset},
                              {QStringLiteral("limit"), desktop::pageSize}};
    post([receiver = receiver, request] { receiver->query(request); });
}

void MainWindow::render(const QJsonObject& page)
{
    QSet<QString> checked;
    for (int row = 0; row < productModel->rowCount(); ++row) {
        const QStandardItem* check = productModel->item(row, 0);
        if (check->checkState() == Qt::Checked)
            checked.insert(check->data(captureIdRole).toString());
    }
    productModel->removeRows(0, productModel->rowCount());

    const QJsonArray rows = page.value(QStringLiteral("rows")).toArray();
    filteredCount = page.value(QStringLiteral("filtered")).toInteger();
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QString captureId = row.value(QStringLiteral("capture_id")).toString();

        auto* check = new QStandardItem;
        check->setCheckable(true);
        check->setData(captureId, captureIdRole);
        check->setCheckState(checked.contains(captureId) ? Qt::Checked : Qt::Unchecked);

        QString title = row.value(QStringLiteral("title")).toString();
        if (title.isEmpty())
            title = QStringLiteral("未命名商品");
        auto* titleItem = new QStandardItem(title);
        // Wrapped in <qt> so that long titles wrap in the tool tip.
        titleItem->setToolTip(QStringLiteral("<qt>") + title.toHtmlEscaped() +
                              QStringLiteral("</qt>"));

        auto* goods = new QStandardItem(row.value(QStringLiteral("goods_id")).toString());
        goods->setFont(fixed);

        productModel->appendRow(
            {check, titleItem,
             new QStandardItem(
                 desktop::platformLabel(row.value(QStringLiteral("platform")).toString())),
             goods,
             new QStandardItem(
                 desktop::captureTime(row.value(QStringLiteral("captured_at")).toInteger())),
             new QStandardItem(QString::number(row.value(QStringLiteral("versions")).toInteger())),
             new QStandardItem(row.value(QStringLiteral("source")).toString())});
    }

    const qint64 total = page.value(QStringLiteral("total")).toInteger();
    const qint64 goodsCount = page.value(QStringLiteral("goods")).toInteger();
    productCount->setText(QStringLiteral("%1 条提取记录").arg(total));
    productCountNote->setText(QStringLiteral("%1 件商品 · 各版本完整保留").arg(goodsCount));
    librarySummary->setText(desktop::librarySummaryText(total, goodsCount, filteredCount));
    pageLabel->setText(desktop::pageLabelText(pageOffset, filteredCount));
    previousPage->setEnabled(pageOffset > 0);
    nextPage->setEnabled(pageOffset + desktop::pageSize < filteredCount);
}

QStringList MainWindow::selected() const
{
    QStringList identifiers;
    for (int row = 0; row < productModel->rowCount(); ++row) {
        const QStandardItem* check = productModel->item(row, 0);
        if (check->checkState() == Qt::Checked)
            identifiers.append(check->data(captureIdRole).toString());
    }
    // Checked rows win; highlighted rows count only when nothing is checked.
    if (!identifiers.isEmpty())
        return identifiers;
    const QModelIndexList rows = productTable->selectionModel()->selectedRows(0);
    for (const QModelIndex& index : rows)
        identifiers.append(index.data(captureIdRole).toString());
    return identifiers;
}

void MainWindow::openDetails()
{
    const QStringList identifiers = selected();
    if (identifiers.isEmpty())
        return;
    post([receiver = receiver, captureId = identifiers.first()] { receiver->detail(captureId); });
}
