#include "librarypage.h"

#include "checkcolumndelegate.h"
#include "librarytexts.h"
#include "receiverclient.h"
#include "widgets.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSet>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>

using desktop::button;
using desktop::label;

LibraryPage::LibraryPage(ReceiverClient* client, QWidget* parent)
    : QWidget(parent)
    , client(client)
{
    setObjectName(QStringLiteral("libraryPage"));
    QVBoxLayout* layout =
        desktop::pageLayout(this, QStringLiteral("商品资料库"),
                            QStringLiteral("同一商品可保留多次提取；同步和导入会按提取编号去重。"));

    auto* searchRow = new QHBoxLayout;
    layout->addLayout(searchRow);
    search = new QLineEdit;
    search->setPlaceholderText(QStringLiteral("搜索商品名称或编号"));
    search->setClearButtonEnabled(true);
    searchRow->addWidget(search, 1);
    latest = new QCheckBox(QStringLiteral("每件商品只看最新版本"));
    latest->setChecked(true);
    auto* boxStyle = new CheckBoxStyle(QStringLiteral("Fusion"));
    boxStyle->setParent(latest);
    latest->setStyle(boxStyle);
    searchRow->addWidget(latest);
    // Beside the search: it may back up what the search shows. The command row below has no
    // room left at the window's smallest width.
    QPushButton* backupButton = button(QStringLiteral("备份全部资料…"), searchRow);
    connect(backupButton, &QPushButton::clicked, this, &LibraryPage::backupRequested);

    auto* commandRow = new QHBoxLayout;
    layout->addLayout(commandRow);
    QPushButton* importButton = button(QStringLiteral("导入 ZIP"), commandRow, true);
    QPushButton* exportButton = button(QStringLiteral("导出所选"), commandRow);
    QPushButton* checkAll = button(QStringLiteral("选择本页"), commandRow);
    QPushButton* uncheckAll = button(QStringLiteral("取消选择"), commandRow);
    QPushButton* removeButton = button(QStringLiteral("删除所选"), commandRow);
    commandRow->addStretch();
    writeCommands = {importButton, removeButton};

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
    // Tab leaves the table for the next control instead of walking its cells.
    productTable->setTabKeyNavigation(false);
    productTable->verticalHeader()->hide();
    productTable->setShowGrid(false);
    productTable->setAlternatingRowColors(true);
    QHeaderView* header = productTable->horizontalHeader();
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    const QList<QPair<int, int>> widths = {{0, 64}, {2, 92}, {3, 140}, {4, 158}, {5, 50}, {6, 80}};
    for (const auto& [column, width] : widths)
        productTable->setColumnWidth(column, width);
    productTable->verticalHeader()->setDefaultSectionSize(48);
    productTable->installEventFilter(this);
    layout->addWidget(productTable, 1);

    auto* pagingRow = new QHBoxLayout;
    layout->addLayout(pagingRow);
    previousPage = button(QStringLiteral("上一页"), pagingRow);
    pageText = label(QString(), QStringLiteral("muted"));
    pagingRow->addWidget(pageText);
    nextPage = button(QStringLiteral("下一页"), pagingRow);
    pagingRow->addStretch();
    QPushButton* detailsButton = button(QStringLiteral("查看所选详情"), pagingRow);

    refreshTimer = new QTimer(this);
    refreshTimer->setSingleShot(true);
    refreshTimer->setInterval(180);
    connect(refreshTimer, &QTimer::timeout, this, &LibraryPage::refresh);

    connect(importButton, &QPushButton::clicked, this, &LibraryPage::importRequested);
    connect(exportButton, &QPushButton::clicked, this,
            [this] { Q_EMIT exportRequested(selected()); });
    connect(removeButton, &QPushButton::clicked, this,
            [this] { Q_EMIT removeRequested(selected()); });
    connect(checkAll, &QPushButton::clicked, this, [this] {
        for (int row = 0; row < productModel->rowCount(); ++row)
            productModel->item(row, 0)->setCheckState(Qt::Checked);
    });
    connect(uncheckAll, &QPushButton::clicked, this, [this] {
        for (int row = 0; row < productModel->rowCount(); ++row)
            productModel->item(row, 0)->setCheckState(Qt::Unchecked);
        productTable->clearSelection();
    });
    // Paging moves from the page on screen, so quick clicks never skip past what was seen.
    connect(previousPage, &QPushButton::clicked, this, [this] {
        requestedOffset = std::max(0, offsetShown - desktop::pageSize);
        refresh();
    });
    connect(nextPage, &QPushButton::clicked, this, [this] {
        requestedOffset = offsetShown + desktop::pageSize;
        refresh();
    });
    connect(search, &QLineEdit::textChanged, this, [this] {
        requestedOffset = 0;
        refreshTimer->start();
    });
    connect(latest, &QCheckBox::toggled, this, [this] {
        requestedOffset = 0;
        refresh();
    });
    connect(detailsButton, &QPushButton::clicked, this, &LibraryPage::openDetails);
    connect(productTable, &QTableView::doubleClicked, this, &LibraryPage::openDetails);

    connect(client, &ReceiverClient::pageReady, this, &LibraryPage::render);
    connect(client, &ReceiverClient::libraryChanged, refreshTimer, qOverload<>(&QTimer::start));
}

bool LibraryPage::refreshPending() const
{
    return refreshTimer->isActive();
}

void LibraryPage::refresh()
{
    if (!client->isReady())
        return;
    refreshTimer->stop();
    // The search text goes as typed; the store trims it.
    client->query({{QStringLiteral("search"), search->text()},
                   {QStringLiteral("latest"), latest->isChecked()},
                   {QStringLiteral("offset"), requestedOffset},
                   {QStringLiteral("limit"), desktop::pageSize}});
}

void LibraryPage::render(const QJsonObject& page, const QJsonObject& request)
{
    // What the user has chosen survives a refresh wherever its rows are listed again: the
    // checks, the highlighted rows and the current row (during a phone sync the page is
    // queried again every few hundred milliseconds).
    const QStringList checkedIds = checkedRows();
    const QSet<QString> checked(checkedIds.cbegin(), checkedIds.cend());
    QSet<QString> highlighted;
    for (const QModelIndex& index : productTable->selectionModel()->selectedRows(0))
        highlighted.insert(index.data(captureIdRole).toString());
    const QModelIndex current = productTable->currentIndex();
    const QString currentId =
        current.isValid() ? productModel->index(current.row(), 0).data(captureIdRole).toString()
                          : QString();
    const int currentColumn = current.isValid() ? current.column() : 0;
    const qint32 offset = request.value(QStringLiteral("offset")).toInt();
    const bool samePage = offset == offsetShown;
    const int scrolled = productTable->verticalScrollBar()->value();

    productModel->removeRows(0, productModel->rowCount());

    const QJsonArray rows = page.value(QStringLiteral("rows")).toArray();
    offsetShown = offset;
    filtered = page.value(QStringLiteral("filtered")).toInteger();
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QItemSelection keep;
    int currentRow = -1;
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
        titleItem->setToolTip(desktop::wrappingToolTip(title));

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

        const int added = productModel->rowCount() - 1;
        if (highlighted.contains(captureId))
            keep.select(productModel->index(added, 0),
                        productModel->index(added, productModel->columnCount() - 1));
        if (!currentId.isEmpty() && captureId == currentId)
            currentRow = added;
    }
    QItemSelectionModel* selection = productTable->selectionModel();
    if (currentRow >= 0)
        selection->setCurrentIndex(productModel->index(currentRow, currentColumn),
                                   QItemSelectionModel::NoUpdate);
    if (!keep.isEmpty())
        selection->select(keep, QItemSelectionModel::ClearAndSelect);
    if (samePage)
        productTable->verticalScrollBar()->setValue(scrolled);

    const qint64 total = page.value(QStringLiteral("total")).toInteger();
    const qint64 goodsCount = page.value(QStringLiteral("goods")).toInteger();
    Q_EMIT countsChanged(total, goodsCount);
    librarySummary->setText(desktop::librarySummaryText(total, goodsCount, filtered));
    pageText->setText(desktop::pageLabelText(offsetShown, filtered));
    previousPage->setEnabled(offsetShown > 0);
    nextPage->setEnabled(offsetShown + desktop::pageSize < filtered);
}

QStringList LibraryPage::checkedRows() const
{
    QStringList identifiers;
    for (int row = 0; row < productModel->rowCount(); ++row) {
        const QStandardItem* check = productModel->item(row, 0);
        if (check->checkState() == Qt::Checked)
            identifiers.append(check->data(captureIdRole).toString());
    }
    return identifiers;
}

QStringList LibraryPage::selected() const
{
    QStringList identifiers = checkedRows();
    // Checked rows win; highlighted rows count only when nothing is checked.
    if (!identifiers.isEmpty())
        return identifiers;
    const QModelIndexList rows = productTable->selectionModel()->selectedRows(0);
    for (const QModelIndex& index : rows)
        identifiers.append(index.data(captureIdRole).toString());
    return identifiers;
}

void LibraryPage::showAllVersions(const QString& goodsId)
{
    // One query for both changes: through the boxes' own handlers the filter's would draw
    // a page of the old search first.
    const bool changed = latest->isChecked() || search->text() != goodsId;
    {
        const QSignalBlocker filterBlocker(latest);
        const QSignalBlocker searchBlocker(search);
        latest->setChecked(false);
        search->setText(goodsId);
    }
    if (!changed)
        return;
    refreshTimer->stop();
    requestedOffset = 0;
    refresh();
}

void LibraryPage::openDetails()
{
    const QStringList identifiers = selected();
    if (!identifiers.isEmpty())
        Q_EMIT detailRequested(identifiers.first());
}

bool LibraryPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == productTable && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keyboard's double click.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            openDetails();
            return true;
        }
        // Space checks the current row whatever its column, as a click in the check cell.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            const QModelIndex current = productTable->currentIndex();
            if (current.isValid()) {
                QStandardItem* check = productModel->item(current.row(), 0);
                check->setCheckState(check->checkState() == Qt::Checked ? Qt::Unchecked
                                                                        : Qt::Checked);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LibraryPage::setWritable(bool writable)
{
    for (QPushButton* command : std::as_const(writeCommands))
        command->setEnabled(writable);
}
