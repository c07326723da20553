#include "librarypage.h"

#include "checkcolumndelegate.h"
#include "librarytexts.h"
#include "receiverclient.h"
#include "widgets.h"

#include <QApplication>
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
    search->installEventFilter(this);
    searchRow->addWidget(search, 1);
    latest = new QCheckBox(QStringLiteral("每件商品只看最新版本"));
    latest->setChecked(true);
    auto* boxStyle = new CheckBoxStyle(QStringLiteral("Fusion"));
    boxStyle->setParent(latest);
    latest->setStyle(boxStyle);
    searchRow->addWidget(latest);
    // Beside the search: it may back up what the search shows. The command row below has no
    // room left at the window's smallest width.
    backupButton = button(QStringLiteral("备份全部资料…"), searchRow);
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

    auto* summaryRow = new QHBoxLayout;
    layout->addLayout(summaryRow);
    librarySummary = label(QString(), QStringLiteral("muted"));
    summaryRow->addWidget(librarySummary, 1);
    // Checks are kept on other pages too, where they are out of sight: the count says so.
    selectionCount = label(QString(), QStringLiteral("selectionCount"));
    selectionCount->setWordWrap(false);
    selectionCount->hide();
    summaryRow->addWidget(selectionCount);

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
    productTable->setItemDelegateForColumn(1, new TitleColumnDelegate(productTable));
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
    header->setMinimumSectionSize(24);
    fitColumns();
    productTable->verticalHeader()->setDefaultSectionSize(48);
    productTable->installEventFilter(this);
    productTable->viewport()->installEventFilter(this);
    layout->addWidget(productTable, 1);

    emptyNotice = label(QStringLiteral("没有匹配的商品"), QStringLiteral("muted"));
    emptyNotice->setParent(productTable->viewport());
    emptyNotice->setAlignment(Qt::AlignCenter);
    emptyNotice->setAttribute(Qt::WA_TransparentForMouseEvents);
    emptyNotice->hide();

    auto* pagingRow = new QHBoxLayout;
    layout->addLayout(pagingRow);
    previousPage = button(QStringLiteral("上一页"), pagingRow);
    pageText = label(QString(), QStringLiteral("muted"));
    pagingRow->addWidget(pageText);
    nextPage = button(QStringLiteral("下一页"), pagingRow);
    // The last page disables "下一页" under the keyboard: the focus goes to "上一页".
    desktop::keepFocusWhileDisabled(nextPage, previousPage);
    desktop::keepFocusWhileDisabled(previousPage, nextPage);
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
    // Every check, also those on other pages and searches.
    connect(uncheckAll, &QPushButton::clicked, this, [this] {
        uncheck(checkOrder);
        productTable->clearSelection();
    });
    connect(productModel, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) {
        if (!updatingModel && item->column() == 0)
            checkChanged(item->data(captureIdRole).toString(), item->checkState() == Qt::Checked);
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
    // Typing waits for a pause; each keystroke starts the wait again.
    connect(search, &QLineEdit::textChanged, this, [this] {
        if (settingInputs)
            return;
        requestedOffset = 0;
        refreshTimer->start();
    });
    connect(latest, &QCheckBox::toggled, this, [this] {
        if (settingInputs)
            return;
        requestedOffset = 0;
        refresh();
    });
    connect(detailsButton, &QPushButton::clicked, this, &LibraryPage::openDetails);
    connect(productTable, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { openRow(index.row()); });

    connect(client, &ReceiverClient::pageReady, this, &LibraryPage::render);
    connect(client, &ReceiverClient::queryFinished, this, [this] {
        queryInFlight = false;
        if (queryAgain) {
            queryAgain = false;
            refresh();
        }
    });
    connect(client, &ReceiverClient::libraryChanged, this, &LibraryPage::libraryChanged);
    connect(client, &ReceiverClient::recordsCommandEnded, this,
            [this](const QStringList& captureIds, bool succeeded) {
                if (succeeded)
                    uncheck(captureIds);
            });
}

void LibraryPage::libraryChanged()
{
    // During a phone sync changes come faster than the pause: restarting the wait on each
    // would hold the query back until the sync ends. A change only starts the wait when
    // none runs, so the page follows the sync every 180 ms.
    if (!refreshTimer->isActive())
        refreshTimer->start();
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
    // One query at a time: a slow one (a search of a large library) must not gather a
    // queue of others behind it on the worker. What was asked meanwhile goes once its
    // answer is in, with the inputs of that moment.
    if (queryInFlight) {
        queryAgain = true;
        return;
    }
    queryInFlight = true;
    // The search text goes as typed; the store trims it.
    client->query({{QStringLiteral("search"), search->text()},
                   {QStringLiteral("latest"), latest->isChecked()},
                   {QStringLiteral("offset"), requestedOffset},
                   {QStringLiteral("limit"), desktop::pageSize}});
}

void LibraryPage::render(const QJsonObject& page, const QJsonObject& request)
{
    const qint32 offset = request.value(QStringLiteral("offset")).toInt();
    // Only a refresh of the query on screen keeps the place; anything else starts at the top.
    const bool sameQuery =
        !shownRequest.isEmpty() &&
        shownRequest.value(QStringLiteral("search")) == request.value(QStringLiteral("search")) &&
        shownRequest.value(QStringLiteral("latest")) == request.value(QStringLiteral("latest")) &&
        shownRequest.value(QStringLiteral("offset")) == request.value(QStringLiteral("offset"));
    // Scrolled down, the row at the top stays there while captures arrive above it; at the
    // very top the new ones show.
    QScrollBar* scrollBar = productTable->verticalScrollBar();
    QString anchorId;
    int anchorRow = -1;
    int anchorPosition = 0;
    const int scrolled = scrollBar->value();
    if (sameQuery && scrolled > 0) {
        anchorRow = productTable->rowAt(0);
        if (anchorRow >= 0) {
            anchorId = idAt(anchorRow);
            anchorPosition = productTable->verticalHeader()->sectionPosition(anchorRow);
        }
    }

    shownRequest = request;
    offsetShown = offset;
    filtered = page.value(QStringLiteral("filtered")).toInteger();
    updatingModel = true;
    updateRows(page.value(QStringLiteral("rows")).toArray());
    updatingModel = false;

    if (!sameQuery) {
        productTable->scrollToTop();
    } else if (!anchorId.isEmpty()) {
        for (int row = 0; row < productModel->rowCount(); ++row) {
            if (idAt(row) != anchorId)
                continue;
            const int shift =
                productTable->verticalScrollMode() == QAbstractItemView::ScrollPerItem
                    ? row - anchorRow
                    : productTable->verticalHeader()->sectionPosition(row) - anchorPosition;
            if (shift != 0) {
                // The range must know the new rows before the place is set.
                productTable->doItemsLayout();
                scrollBar->setValue(scrolled + shift);
            }
            break;
        }
    }

    const qint64 total = page.value(QStringLiteral("total")).toInteger();
    const qint64 goodsCount = page.value(QStringLiteral("goods")).toInteger();
    Q_EMIT countsChanged(total, goodsCount);
    librarySummary->setText(desktop::librarySummaryText(total, goodsCount, filtered));
    pageText->setText(desktop::pageLabelText(offsetShown, filtered));
    previousPage->setEnabled(offsetShown > 0);
    nextPage->setEnabled(offsetShown + desktop::pageSize < filtered);
    emptyNotice->setVisible(
        productModel->rowCount() == 0 &&
        !request.value(QStringLiteral("search")).toString().trimmed().isEmpty());
    placeEmptyNotice();
}

void LibraryPage::updateRows(const QJsonArray& rows)
{
    // Ids still ahead in the model, past the row being matched.
    QSet<QString> ahead;
    for (int row = 0; row < productModel->rowCount(); ++row)
        ahead.insert(idAt(row));
    int row = 0;
    for (const QJsonValue& value : rows) {
        const QJsonObject record = value.toObject();
        const QString captureId = record.value(QStringLiteral("capture_id")).toString();
        if (row < productModel->rowCount() && idAt(row) != captureId && ahead.contains(captureId)) {
            // Rows gone from between: drop them up to the one listed now.
            int next = row;
            while (idAt(next) != captureId)
                ahead.remove(idAt(next++));
            productModel->removeRows(row, next - row);
        }
        if (row >= productModel->rowCount() || idAt(row) != captureId) {
            QList<QStandardItem*> items;
            for (int column = 0; column < productModel->columnCount(); ++column)
                items.append(new QStandardItem);
            items.at(0)->setCheckable(true);
            items.at(0)->setData(captureId, captureIdRole);
            items.at(3)->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
            productModel->insertRow(row, items);
        } else {
            ahead.remove(captureId);
        }
        setRow(row, record);
        ++row;
    }
    if (row < productModel->rowCount())
        productModel->removeRows(row, productModel->rowCount() - row);
}

void LibraryPage::setRow(int row, const QJsonObject& record)
{
    // Written only where it differs: each write is a change the view redraws.
    const auto put = [this, row](int column, const QString& text) {
        QStandardItem* item = productModel->item(row, column);
        if (item->text() != text)
            item->setText(text);
    };
    QStandardItem* check = productModel->item(row, 0);
    const Qt::CheckState state = checks.contains(idAt(row)) ? Qt::Checked : Qt::Unchecked;
    if (check->checkState() != state)
        check->setCheckState(state);

    QString title = record.value(QStringLiteral("title")).toString();
    if (title.isEmpty())
        title = QStringLiteral("未命名商品");
    put(1, title);
    const QString tip = desktop::wrappingToolTip(title);
    if (productModel->item(row, 1)->toolTip() != tip)
        productModel->item(row, 1)->setToolTip(tip);
    put(2, desktop::platformLabel(record.value(QStringLiteral("platform")).toString()));
    put(3, record.value(QStringLiteral("goods_id")).toString());
    put(4, desktop::captureTime(record.value(QStringLiteral("captured_at")).toInteger()));
    put(5, QString::number(record.value(QStringLiteral("versions")).toInteger()));
    put(6, record.value(QStringLiteral("source")).toString());
}

QString LibraryPage::idAt(int row) const
{
    return productModel->item(row, 0)->data(captureIdRole).toString();
}

void LibraryPage::checkChanged(const QString& captureId, bool checked)
{
    if (checked && !checks.contains(captureId)) {
        checks.insert(captureId);
        checkOrder.append(captureId);
    } else if (!checked && checks.remove(captureId)) {
        checkOrder.removeOne(captureId);
    }
    showSelectionCount();
}

void LibraryPage::uncheck(const QStringList& captureIds)
{
    for (const QString& captureId : captureIds) {
        if (checks.remove(captureId))
            checkOrder.removeOne(captureId);
    }
    updatingModel = true;
    for (int row = 0; row < productModel->rowCount(); ++row) {
        QStandardItem* check = productModel->item(row, 0);
        if (check->checkState() == Qt::Checked && !checks.contains(idAt(row)))
            check->setCheckState(Qt::Unchecked);
    }
    updatingModel = false;
    showSelectionCount();
}

void LibraryPage::showSelectionCount()
{
    selectionCount->setText(QStringLiteral("已选 %1 条").arg(checkOrder.size()));
    selectionCount->setVisible(!checkOrder.isEmpty());
}

QStringList LibraryPage::selected() const
{
    // Checked records win; highlighted rows count only when nothing is checked.
    if (!checkOrder.isEmpty())
        return checkOrder;
    QStringList identifiers;
    const QModelIndexList rows = productTable->selectionModel()->selectedRows(0);
    for (const QModelIndex& index : rows)
        identifiers.append(index.data(captureIdRole).toString());
    return identifiers;
}

void LibraryPage::fitColumns()
{
    // Fixed widths for the short columns, the rest for the title; on a narrow window the
    // title keeps a third of the table and the short columns shrink (and elide) instead.
    static const QList<QPair<int, int>> widths = {{0, 64},  {2, 92}, {3, 140},
                                                  {4, 158}, {5, 50}, {6, 80}};
    int fixedTotal = 0;
    for (const auto& entry : widths)
        fixedTotal += entry.second;
    const int available = productTable->viewport()->width();
    const int room = available - available / 3;
    const double scale = available > 0 && fixedTotal > room ? double(room) / fixedTotal : 1.0;
    for (const auto& [column, width] : widths)
        productTable->setColumnWidth(column, std::max(24, int(width * scale)));
}

void LibraryPage::placeEmptyNotice()
{
    emptyNotice->setGeometry(productTable->viewport()->rect());
}

void LibraryPage::showAllVersions(const QString& goodsId)
{
    // One query for both changes: through the boxes' own handlers the filter's would draw
    // a page of the old search first.
    const bool changed = latest->isChecked() || search->text() != goodsId;
    // Not through blocked signals: the search box itself follows its text changes (its
    // clear button appears with the text).
    settingInputs = true;
    latest->setChecked(false);
    search->setText(goodsId);
    settingInputs = false;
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

void LibraryPage::openRow(int row)
{
    if (row >= 0 && row < productModel->rowCount())
        Q_EMIT detailRequested(idAt(row));
}

void LibraryPage::showBackupRunning(bool running)
{
    // The shorter text keeps the button's width, so that the search field does not move.
    backupButton->setMinimumWidth(running ? backupButton->width() : 0);
    backupButton->setText(running ? QStringLiteral("取消备份…") : QStringLiteral("备份全部资料…"));
}

bool LibraryPage::eventFilter(QObject* watched, QEvent* event)
{
    // Whoever comes to the search field is about to search: a large library's index is
    // read while they type.
    if (watched == search) {
        if (event->type() == QEvent::FocusIn && client->isReady())
            client->prepareSearch();
        return QWidget::eventFilter(watched, event);
    }
    if (watched == productTable->viewport() && event->type() == QEvent::Resize) {
        fitColumns();
        placeEmptyNotice();
    }
    if (watched == productTable && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keyboard's double click: the row the user is on.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            const QModelIndex current = productTable->currentIndex();
            if (current.isValid())
                openRow(current.row());
            else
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

QString TitleColumnDelegate::shownText(const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const
{
    QStyleOptionViewItem shown = option;
    initStyleOption(&shown, index);
    return shown.text;
}

void TitleColumnDelegate::initStyleOption(QStyleOptionViewItem* option,
                                          const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (option->rect.isEmpty())
        return;
    // The style's own wrapping cuts a third line off at the bottom of the row without a
    // sign that the title goes on: break it here into the lines that fit.
    const QStyle* style = option->widget ? option->widget->style() : QApplication::style();
    const int margin =
        style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option->widget) + 1;
    const QFontMetrics metrics(option->font);
    const int lines = std::max(1, (option->rect.height() - 2) / metrics.lineSpacing());
    option->text =
        desktop::elidedLines(option->text, option->font, option->rect.width() - 2 * margin, lines)
            .join(QChar::LineSeparator);
}

void LibraryPage::setWritable(bool writable)
{
    for (QPushButton* command : std::as_const(writeCommands))
        command->setEnabled(writable);
}
