#pragma once

#include <QJsonObject>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
class QTableView;
class QTimer;
class ReceiverClient;

// The page "商品资料库": one page of 100 captures at a time, searched and filtered on the
// worker thread, with checks, the highlighted rows and the current row kept across a
// refresh of the same rows. The commands on it are only asked for, through its signals.
class LibraryPage : public QWidget
{
    Q_OBJECT

public:
    static constexpr int captureIdRole = Qt::UserRole + 1;

    explicit LibraryPage(ReceiverClient* client, QWidget* parent = nullptr);

    // Queries the page at the requested offset with the current search and filter.
    void refresh();
    // The records the commands act on: the checked rows or, when none is checked, the
    // highlighted ones.
    QStringList selected() const;
    // Every stored version of one product: the filter off, its number searched.
    void showAllVersions(const QString& goodsId);
    // Whether the commands that write (import, removal) may be used.
    void setWritable(bool writable);

    // The offset and counts of the page on screen, as its reply gave them.
    qint32 shownOffset() const { return offsetShown; }
    qint64 filteredCount() const { return filtered; }
    // A query is waiting for the pause after typing or a library change.
    bool refreshPending() const;

    QStandardItemModel* model() const { return productModel; }
    QTableView* table() const { return productTable; }
    QLineEdit* searchEdit() const { return search; }
    QCheckBox* latestOnly() const { return latest; }
    QLabel* summaryLabel() const { return librarySummary; }
    QLabel* pageLabel() const { return pageText; }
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
    // The capture ids of the checked rows, in table order.
    QStringList checkedRows() const;

    void render(const QJsonObject& page, const QJsonObject& request);
    void openDetails();

    ReceiverClient* client;
    qint32 requestedOffset = 0;
    qint32 offsetShown = 0;
    qint64 filtered = 0;

    QLineEdit* search = nullptr;
    QCheckBox* latest = nullptr;
    QLabel* librarySummary = nullptr;
    QTableView* productTable = nullptr;
    QStandardItemModel* productModel = nullptr;
    QPushButton* previousPage = nullptr;
    QLabel* pageText = nullptr;
    QPushButton* nextPage = nullptr;
    QTimer* refreshTimer = nullptr;
    QList<QPushButton*> writeCommands;
};
