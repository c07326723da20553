#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
class QTableView;
class QTimer;
class ReceiverClient;

// The title column: as many lines as the row holds, the last one elided with "…" when the
// title goes on.
class TitleColumnDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The text drawn for `index` in a cell of `option.rect`.
    QString shownText(const QStyleOptionViewItem& option, const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The page "商品资料库": one page of 100 captures at a time, searched and filtered on the
// worker thread. Checks are kept by capture id across refreshes, pages and searches; the
// highlighted rows and the current row follow their captures while the page is refreshed
// in place. The commands on it are only asked for, through its signals.
class LibraryPage : public QWidget
{
    Q_OBJECT

public:
    static constexpr int captureIdRole = Qt::UserRole + 1;

    explicit LibraryPage(ReceiverClient* client, QWidget* parent = nullptr);

    // Queries the page at the requested offset with the current search and filter.
    void refresh();
    // The records the commands act on: every checked record, on this page or another, or,
    // when none is checked, the highlighted rows.
    QStringList selected() const;
    // The checked records, in the order they were checked.
    QStringList checkedRecords() const { return checkOrder; }
    // Forgets the checks of these records (they were exported, removed or are gone).
    void uncheck(const QStringList& captureIds);
    // Every stored version of one product: the filter off, its number searched.
    void showAllVersions(const QString& goodsId);
    // Whether the commands that write (import, removal) may be used.
    void setWritable(bool writable);
    // While a backup runs its button cancels it.
    void showBackupRunning(bool running);

    // The offset and counts of the page on screen, as its reply gave them.
    qint32 shownOffset() const { return offsetShown; }
    qint64 filteredCount() const { return filtered; }
    // A query is waiting for the pause after typing or a library change.
    bool refreshPending() const;
    // A query has been sent and its answer has not come back yet.
    bool queryRunning() const { return queryInFlight; }

    QStandardItemModel* model() const { return productModel; }
    QTableView* table() const { return productTable; }
    QLineEdit* searchEdit() const { return search; }
    QCheckBox* latestOnly() const { return latest; }
    QLabel* summaryLabel() const { return librarySummary; }
    QLabel* pageLabel() const { return pageText; }
    QLabel* selectionLabel() const { return selectionCount; }
    QLabel* emptyLabel() const { return emptyNotice; }
    QPushButton* previousButton() const { return previousPage; }
    QPushButton* nextButton() const { return nextPage; }

Q_SIGNALS:
    void countsChanged(qint64 total, qint64 goods);
    void detailRequested(const QString& captureId);
    void exportRequested(const QStringList& captureIds);
    void importRequested();
    void backupRequested();
    void removeRequested(const QStringList& captureIds);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render(const QJsonObject& page, const QJsonObject& request);
    // Makes the model hold `rows` in order, changing only what differs, so that an
    // unchanged refresh touches no row and the view keeps its selection, hover and place.
    void updateRows(const QJsonArray& rows);
    void setRow(int row, const QJsonObject& record);
    QString idAt(int row) const;
    void checkChanged(const QString& captureId, bool checked);
    void showSelectionCount();
    void fitColumns();
    void placeEmptyNotice();
    void openDetails();
    void openRow(int row);
    // A library change: refreshes soon, but never postpones a query already due.
    void libraryChanged();

    ReceiverClient* client;
    QPushButton* backupButton = nullptr;
    qint32 requestedOffset = 0;
    qint32 offsetShown = 0;
    qint64 filtered = 0;
    // The request of the page on screen; an empty object before the first one.
    QJsonObject shownRequest;
    bool queryInFlight = false;
    bool queryAgain = false;
    bool updatingModel = false;
    bool settingInputs = false;
    QStringList checkOrder;
    QSet<QString> checks;

    QLineEdit* search = nullptr;
    QCheckBox* latest = nullptr;
    QLabel* librarySummary = nullptr;
    QLabel* selectionCount = nullptr;
    QLabel* emptyNotice = nullptr;
    QTableView* productTable = nullptr;
    QStandardItemModel* productModel = nullptr;
    QPushButton* previousPage = nullptr;
    QLabel* pageText = nullptr;
    QPushButton* nextPage = nullptr;
    QTimer* refreshTimer = nullptr;
    QList<QPushButton*> writeCommands;
};
