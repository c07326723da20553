#pragma once

#include "capture.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace tavolin {

// Why a store opened for reading only refuses a write, and the receiving service with it.
QString readOnlyRefusal();

// Sole owner of products.sqlite3 in one data directory. Lives, and must be used,
// on one thread. The constructor either leaves an open database at schema version 2
// or throws Failure with nothing left registered.
class Store
{
public:
    using Sink = std::function<void(const Capture&)>;
    using Producer = std::function<void(const Sink&)>;

    explicit Store(const QString& directory);
    // Opens the database of `directory` for reading only, beside the process that holds
    // the directory: nothing is created, migrated or written, and the file must already be
    // at the current schema version in WAL mode.
    struct ReadOnly
    {
    };
    Store(const QString& directory, ReadOnly);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Saves one capture in its own transaction. True when newly stored, false when
    // an identical capture was already stored.
    bool accept(const Capture& capture);

    // Saves everything `producer` hands to its sink in one transaction, all or nothing.
    void importBatch(const Producer& producer, int& added, int& existing);

    QJsonObject page(const QJsonObject& request);
    Capture read(const QString& captureId);
    void remove(const QList<QString>& captureIds);

    // One capture as a backup lists it: small, since a backup lists the whole library.
    struct Listed
    {
        QUuid id;
        qint64 bytes = 0; // of the product detail
    };
    // The captures a backup holds, listed in one statement, so from one snapshot, in the
    // order they were stored: every version, or those that `filter` selects with a page's
    // "search" and "latest" ("latest" counts only when it is true).
    QList<Listed> list(const QJsonObject& filter);
    // Those of `ids` that are still stored, in the order asked for, read in one statement
    // and each verified as read() does. Keep the list short: the products are all held.
    QList<Capture> readStored(const QList<QUuid>& ids);
    bool readOnly() const { return readingOnly; }
    // Changes whenever another connection has committed to the file since the last call.
    qint64 dataVersion();

private:
    // Where a product's newest version sits in the library's order.
    struct Newest
    {
        qint64 rowId = 0;
        qint64 capturedAt = 0;
        QByteArray captureId; // UTF-8, which orders as the table's binary comparison does
    };
    // What one stored capture changes of the page cache, applied once its transaction
    // has committed.
    struct Added
    {
        bool newProduct = false;
        Newest previous; // the product's newest version before, unless newProduct
        Newest inserted;
    };

    bool insert(const Capture& capture, std::optional<Added>* added = nullptr);
    void noteAdded(const QList<Added>& changes);
    void close();
    void openForReading(const QString& path);
    void refuseWrites() const;
    QJsonObject documentedPage(const QString& pattern, bool latest, int offset, int limit);
    bool declarationFits();
    void refreshPageCache();
    const QList<Newest>& latestOrder();

    QString connectionName;
    QSqlDatabase database;
    bool readingOnly = false;

    // What the library page needs of the whole table, kept between queries while the
    // table stays as it was: updated in place by this store's own inserts once they have
    // committed, dropped by its deletions and whenever PRAGMA data_version shows a commit
    // by another connection.
    struct PageCache
    {
        bool valid = false;
        qint64 dataVersion = 0;
        // False when some row falls outside what the store itself writes (a NULL
        // identifier, a non-text or ':'-holding platform or product number); the page
        // then runs the plain statements, whose answers the fast path cannot promise.
        bool ordinary = false;
        qint64 total = 0;
        qint64 products = 0;
        // The newest version of every product, newest first; empty until a deep page of
        // the newest versions asks for it.
        QList<Newest> latestOrder;
        bool latestOrderValid = false;
    } pageCache;

    // Whether the table's declaration lets the fast page promise the documented answers
    // (a rowid table, captured_at NOT NULL, unique identifiers, binary comparisons), as
    // of one schema version.
    struct Declaration
    {
        bool known = false;
        qint64 schemaVersion = 0;
        bool fits = false;
    } declaration;
};

} // namespace tavolin
