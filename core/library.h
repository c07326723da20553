#pragma once

#include "searchindex.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <cstddef>

namespace tavolin {

// The library page on the store's connection: what the page needs of the whole table,
// kept between queries, the check that the table lets the fast page promise the
// documented answers, and the answers themselves. The store keeps the database and
// the writes, and tells the page what its own writes changed.
class Library
{
public:
    // Where a product's newest version sits in the library's order.
    using Newest = SearchIndex::Key;
    // What one stored capture changes of the page cache, applied once its transaction
    // has committed.
    struct Added
    {
        bool newProduct = false;
        Newest previous; // the product's newest version before, unless newProduct
        Newest inserted;
        bool oneRow = true; // the insert changed no other row
        QByteArray product; // SearchIndex::productKey of its platform and product number
    };
    // A row that one of the store's own removals is about to delete.
    struct Removed
    {
        Newest key;
        QString platform;
        QString goodsId;
    };

    explicit Library(QSqlDatabase& database);
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    QJsonObject page(const QJsonObject& request);

    // Whether the store's own inserts are followed: a cache that the fast page does not
    // use is not worth the probe.
    bool follows() const { return pageCache.valid && pageCache.ordinary; }
    void noteAdded(const QList<Added>& changes);
    // The store's own removal of `removed`, committed.
    void noteRemoved(const QList<Removed>& removed);
    // Drops what is kept; the next page counts the table again.
    void forget()
    {
        pageCache = PageCache();
        index.reset();
    }

    // Whether answering `request` waits for the search index to be built further. The
    // receiver then builds it slice by slice between its other events.
    bool searchPending(const QJsonObject& request);
    // One slice of building the search index; true once nothing is left to build.
    bool buildStep();
    std::pair<qint64, qint64> buildProgress() const { return {index.rows(), pageCache.total}; }
    // Bytes the search index holds.
    std::size_t searchMemory() const { return index.memory(); }

private:
    QJsonObject documentedPage(const QString& pattern, bool latest, int offset, int limit);
    bool declarationFits();
    void refreshPageCache();
    const QList<Newest>& latestOrder();
    sqlite3* handle() const;
    bool indexReady();
    void catchUp();

    QSqlDatabase& database;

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

    // Follows the store's own writes while it is built or ready; dropped with the page
    // cache. Valid for the declaration of one schema version.
    SearchIndex index;
    qint64 indexSchemaVersion = 0;
};

} // namespace tavolin
