#include "library.h"

#include "capture.h"
#include "failure.h"
#include "json.h"
#include "sql.h"

#include <QJsonArray>
#include <QSet>
#include <QSqlDriver>
#include <QSqlQuery>
#include <sqlite3.h>

namespace tavolin {

namespace {

constexpr int maxSelection = 200;
constexpr int searchLimit = 1000;

// A JSON number that is a whole number in the 32-bit signed range.
bool wholeInt(const QJsonValue& value, int& result)
{
    qint64 number = 0;
    if (!wholeNumber(value, number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return false;
    result = int(number);
    return true;
}

const QString timeIndex = QStringLiteral("capture_time_platform_goods_title");

// A row is the newest version of its product when it is the first of the product in
// the per-product index; while no identifier is NULL, identifiers are unique and this
// is the same row the plain NOT EXISTS filter keeps.
const QString newestOnly =
    QStringLiteral(" AND s.rowid=(SELECT n.rowid FROM captures n WHERE n.platform=s.platform AND "
                   "n.goods_id=s.goods_id ORDER BY n.captured_at DESC,n.capture_id DESC LIMIT 1)");

// From this offset on, a page of newest versions reads the ordered list of them.
constexpr int deepOffset = 1000;
// A search that matches at most this many rows is answered from one walk.
constexpr int searchListLimit = 2000;
// How long one slice of building the search index may keep the thread: an upload that
// arrives meanwhile waits at most this long.
constexpr int buildSliceMilliseconds = 25;
// Past this many rows added by another connection, building afresh costs less than
// placing each.
constexpr qint64 catchUpLimit = 50000;

// The search text as LIKE sees its pattern, or empty when a byte search cannot stand for
// it: a NUL ends the pattern for LIKE, and half a surrogate pair has no UTF-8 form.
QByteArray searchNeedle(const QString& search)
{
    for (qsizetype n = 0; n < search.size(); ++n) {
        const QChar c = search.at(n);
        if (c.isNull())
            return {};
        if (c.isHighSurrogate() && n + 1 < search.size() && search.at(n + 1).isLowSurrogate())
            ++n;
        else if (c.isSurrogate())
            return {};
    }
    QByteArray needle = search.toUtf8();
    SearchIndex::foldAscii(needle.data(), std::size_t(needle.size()));
    return needle;
}

QByteArray textColumn(sqlite3_stmt* statement, int column)
{
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return QByteArray(data ? data : "", sqlite3_column_bytes(statement, column));
}

// A statement of the C API, finalized however the scope is left.
class CStatement
{
public:
    CStatement(sqlite3* database, const char* sql)
    {
        if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            throw databaseFailure();
        }
    }
    ~CStatement() { sqlite3_finalize(statement); }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;
    operator sqlite3_stmt*() const { return statement; }
    bool step()
    {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            throw databaseFailure();
        return false;
    }
    void rewind()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

private:
    sqlite3_stmt* statement = nullptr;
};

void bindText(sqlite3_stmt* statement, int index, const QByteArray& text)
{
    sqlite3_bind_text(statement, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
}

// The newest version of the product of `platform` and `goodsId`, among the rows up to
// `largestRowId` when that is given.
bool newestOf(sqlite3* database, const QByteArray& platform, const QByteArray& goodsId,
              SearchIndex::Key& newest, qint64 largestRowId = -1)
{
    CStatement probe(database,
                     largestRowId < 0
                         ? "SELECT rowid,captured_at,capture_id FROM captures INDEXED BY "
                           "capture_platform_goods_time WHERE platform=?1 AND goods_id=?2 ORDER "
                           "BY captured_at DESC,capture_id DESC LIMIT 1"
                         : "SELECT rowid,captured_at,capture_id FROM captures INDEXED BY "
                           "capture_platform_goods_time WHERE platform=?1 AND goods_id=?2 AND "
                           "rowid<=?3 ORDER BY captured_at DESC,capture_id DESC LIMIT 1");
    bindText(probe, 1, platform);
    bindText(probe, 2, goodsId);
    if (largestRowId >= 0)
        sqlite3_bind_int64(probe, 3, largestRowId);
    if (!probe.step())
        return false;
    newest = SearchIndex::Key{sqlite3_column_int64(probe, 0), sqlite3_column_int64(probe, 1),
                              textColumn(probe, 2)};
    return true;
}

void readRows(QSqlQuery& select, QJsonArray& rows)
{
    while (select.next()) {
        rows.append(QJsonObject{
            {QStringLiteral("capture_id"), select.value(0).toString()},
            {QStringLiteral("goods_id"), select.value(1).toString()},
            {QStringLiteral("title"), select.value(2).toString()},
            {QStringLiteral("captured_at"), select.value(3).toLongLong()},
            {QStringLiteral("received_at"), select.value(4).toLongLong()},
            {QStringLiteral("source"), select.value(5).toString()},
            {QStringLiteral("bytes"), select.value(6).toLongLong()},
            {QStringLiteral("versions"), select.value(7).toInt()},
            {QStringLiteral("platform"), select.value(8).toString()},
        });
    }
    if (select.lastError().isValid())
        throw databaseFailure();
}

QString likePattern(QString search)
{
    // The escape character first, so that the escapes added next stay escapes.
    search.replace(QLatin1Char('!'), QLatin1String("!!"));
    search.replace(QLatin1Char('%'), QLatin1String("!%"));
    search.replace(QLatin1Char('_'), QLatin1String("!_"));
    return QLatin1Char('%') + search + QLatin1Char('%');
}

} // namespace

Library::Library(QSqlDatabase& database)
    : database(database)
{}

void Library::noteAdded(const QList<Added>& changes)
{
    const auto newer = [](const Newest& a, const Newest& b) {
        return a.capturedAt != b.capturedAt ? a.capturedAt > b.capturedAt
                                            : a.captureId > b.captureId;
    };
    // A trigger that wrote or deleted other rows leaves counts the cache cannot know.
    for (const Added& change : changes) {
        if (!change.oneRow) {
            pageCache = PageCache();
            return;
        }
    }
    for (const Added& change : changes) {
        ++pageCache.total;
        if (change.newProduct)
            ++pageCache.products;
        if (!pageCache.latestOrderValid)
            continue;
        QList<Newest>& order = pageCache.latestOrder;
        if (!change.newProduct) {
            // An older version leaves the product's place as it was.
            if (!newer(change.inserted, change.previous))
                continue;
            const auto previous =
                std::lower_bound(order.begin(), order.end(), change.previous, newer);
            if (previous == order.end() || previous->rowId != change.previous.rowId) {
                // Not where it should be: build the list afresh when it is asked for.
                order.clear();
                pageCache.latestOrderValid = false;
                continue;
            }
            order.erase(previous);
        }
        order.insert(std::lower_bound(order.begin(), order.end(), change.inserted, newer),
                     change.inserted);
    }

    if (index.state() != SearchIndex::State::Building && index.state() != SearchIndex::State::Ready)
        return;
    // The text as stored, which is what LIKE reads.
    sqlite3* connection = handle();
    CStatement stored(connection, "SELECT title,goods_id FROM captures WHERE rowid=?1");
    for (const Added& change : changes) {
        stored.rewind();
        sqlite3_bind_int64(stored, 1, change.inserted.rowId);
        if (!stored.step()) {
            index.reset();
            return;
        }
        SearchIndex::Insert insert;
        insert.key = change.inserted;
        insert.product = change.product;
        insert.replaces = !change.newProduct && newer(change.inserted, change.previous);
        insert.newest = change.newProduct || insert.replaces;
        insert.previous = change.previous;
        if (!index.noteInserted(connection, insert, textColumn(stored, 0), textColumn(stored, 1)))
            return;
    }
}

void Library::noteRemoved(const QList<Removed>& removed)
{
    if (!follows()) {
        forget();
        return;
    }
    if (removed.isEmpty())
        return;
    pageCache.latestOrder.clear();
    pageCache.latestOrderValid = false;
    pageCache.total -= removed.size();
    if (index.state() != SearchIndex::State::Ready)
        index.reset();
    sqlite3* connection = handle();
    QSet<QByteArray> gone;
    for (const Removed& row : removed) {
        const QByteArray platform = row.platform.toUtf8();
        const QByteArray goodsId = row.goodsId.toUtf8();
        SearchIndex::Key newest;
        const bool left = newestOf(connection, platform, goodsId, newest);
        const QByteArray product = SearchIndex::productKey(
            platform.constData(), int(platform.size()), goodsId.constData(), int(goodsId.size()));
        if (!left && !gone.contains(product)) {
            gone.insert(product);
            --pageCache.products;
        }
        if (index.state() == SearchIndex::State::Ready &&
            !index.noteRemoved(connection, row.key, left ? &newest : nullptr))
            index.reset();
    }
}

sqlite3* Library::handle() const
{
    return nativeHandle(database);
}

bool Library::searchPending(const QJsonObject& request)
{
    const QJsonValue searchValue = request.value(QLatin1String("search"));
    const QString search = cutToLength(
        searchValue.isString() ? searchValue.toString().trimmed() : QString(), searchLimit);
    if (search.isEmpty() || searchNeedle(search).isEmpty())
        return false;
    refreshPageCache();
    return pageCache.ordinary && (index.state() == SearchIndex::State::Empty ||
                                  index.state() == SearchIndex::State::Building);
}

bool Library::buildStep()
{
    refreshPageCache();
    if (!pageCache.ordinary)
        return true;
    if (index.state() == SearchIndex::State::Empty)
        indexSchemaVersion = declaration.schemaVersion;
    return index.buildStep(handle(), buildSliceMilliseconds, pageCache.total);
}

bool Library::indexReady()
{
    if (index.state() == SearchIndex::State::Empty)
        indexSchemaVersion = declaration.schemaVersion;
    sqlite3* connection = handle();
    while (!index.buildStep(connection, buildSliceMilliseconds, pageCache.total)) {
    }
    return index.state() == SearchIndex::State::Ready;
}

// Rows another connection added are placed one by one, when they are all there is to
// it: the table grew by exactly the rows past the largest rowid the index has seen, and
// that row is still the one it was. Anything else (a deletion, a reused rowid) builds
// the index afresh. An UPDATE of a title or product number by another program goes
// unseen until then.
void Library::catchUp()
{
    sqlite3* connection = handle();
    // One snapshot for the counts and the rows read.
    if (!database.transaction())
        throw databaseFailure();
    struct Finish
    {
        QSqlDatabase& database;
        ~Finish() { database.commit(); }
    } finish{database};

    const qint64 largest = index.largestRowId();
    if (largest > 0) {
        CStatement same(connection, "SELECT capture_id FROM captures WHERE rowid=?1");
        sqlite3_bind_int64(same, 1, largest);
        if (!same.step() || sqlite3_column_type(same, 0) != SQLITE_TEXT ||
            textColumn(same, 0) != index.largestCaptureId()) {
            index.reset();
            return;
        }
    }
    CStatement counts(connection,
                      "SELECT (SELECT COUNT(*) FROM captures),(SELECT COUNT(*) FROM captures "
                      "WHERE rowid>?1)");
    sqlite3_bind_int64(counts, 1, largest);
    if (!counts.step())
        throw databaseFailure();
    const qint64 total = sqlite3_column_int64(counts, 0);
    const qint64 added = sqlite3_column_int64(counts, 1);
    if (total - index.rows() != added || added > catchUpLimit) {
        index.reset();
        return;
    }
    if (added == 0)
        return;

    CStatement rows(connection, "SELECT rowid,captured_at,capture_id,title,goods_id,platform FROM "
                                "captures WHERE rowid>?1 ORDER BY rowid");
    sqlite3_bind_int64(rows, 1, largest);
    QList<std::pair<QByteArray, QByteArray>> products;
    QSet<QByteArray> seen;
    while (rows.step()) {
        if (sqlite3_column_type(rows, 1) != SQLITE_INTEGER ||
            sqlite3_column_type(rows, 2) != SQLITE_TEXT) {
            index.reset();
            return;
        }
        SearchIndex::Insert insert;
        insert.key = SearchIndex::Key{sqlite3_column_int64(rows, 0), sqlite3_column_int64(rows, 1),
                                      textColumn(rows, 2)};
        const QByteArray goodsId = textColumn(rows, 4);
        const QByteArray platform = textColumn(rows, 5);
        insert.product = SearchIndex::productKey(platform.constData(), int(platform.size()),
                                                 goodsId.constData(), int(goodsId.size()));
        if (!index.noteInserted(connection, insert, textColumn(rows, 3), goodsId))
            return;
        if (!seen.contains(insert.product)) {
            seen.insert(insert.product);
            products.append({platform, goodsId});
        }
    }
    // Each product's newest version now, and the one that was before.
    for (const auto& [platform, goodsId] : std::as_const(products)) {
        SearchIndex::Key newest;
        SearchIndex::Key previous;
        if (!newestOf(connection, platform, goodsId, newest) ||
            (newestOf(connection, platform, goodsId, previous, largest) &&
             previous.rowId != newest.rowId && !index.markNewest(connection, previous, false)) ||
            !index.markNewest(connection, newest, true)) {
            index.reset();
            return;
        }
    }
}

QJsonObject Library::page(const QJsonObject& request)
{
    const QJsonValue searchValue = request.value(QLatin1String("search"));
    const QString search = cutToLength(
        searchValue.isString() ? searchValue.toString().trimmed() : QString(), searchLimit);
    const QJsonValue latestValue = request.value(QLatin1String("latest"));
    const bool latest = latestValue.isBool() ? latestValue.toBool() : true;
    int offset = 0;
    if (!wholeInt(request.value(QLatin1String("offset")), offset) || offset < 0)
        offset = 0;
    int limit = 100;
    if (!wholeInt(request.value(QLatin1String("limit")), limit))
        limit = 100;
    limit = std::clamp(limit, 1, maxSelection);
    const QString pattern = search.isEmpty() ? QString() : likePattern(search);

    refreshPageCache();
    if (!pageCache.ordinary)
        return documentedPage(pattern, latest, offset, limit);

    // The same filter as the plain statements, on the time-ordered index that also holds
    // every column the filter reads, so that neither the walk nor the count touches the
    // table's rows; a page stops walking once it has its rows. The search goes first:
    // the newest-version test then runs for matches only.
    QString filter = QStringLiteral(" WHERE 1=1");
    if (!pattern.isEmpty())
        filter +=
            QStringLiteral(" AND (s.title LIKE ? ESCAPE '!' OR s.goods_id LIKE ? ESCAPE '!')");
    if (latest)
        filter += newestOnly;
    const QString walk = QStringLiteral("SELECT s.rowid FROM captures s INDEXED BY ") + timeIndex +
                         filter + QStringLiteral(" ORDER BY s.captured_at DESC,s.capture_id DESC");
    const auto bindSearch = [&](QSqlQuery& query) {
        if (!pattern.isEmpty()) {
            query.addBindValue(pattern);
            query.addBindValue(pattern);
        }
    };

    // First the row ids of the page, in page order; then their columns.
    qint64 filtered = 0;
    QList<qint64> ids;
    bool walkPage = false;
    const auto slice = [&](const QList<qint64>& all) {
        if (offset < all.size())
            ids = all.mid(offset, limit);
    };
    if (pattern.isEmpty()) {
        filtered = latest ? pageCache.products : pageCache.total;
        // Deep pages of the newest versions would test most of the table to skip their
        // offset; the ordered list of newest versions is built once instead.
        if (latest && (pageCache.latestOrderValid || offset >= deepOffset)) {
            const QList<Newest>& order = latestOrder();
            for (qsizetype index = offset; index < order.size() && index < offset + limit; ++index)
                ids.append(order.at(index).rowId);
        } else
            walkPage = offset < filtered;
    } else if (const QByteArray needle = searchNeedle(search); !needle.isEmpty() && indexReady()) {
        const SearchIndex::Found found = index.find(needle, latest, offset, limit);
        filtered = found.filtered;
        ids = found.rowIds;
    } else {
        // One walk usually finds every match, which gives the count and the page at once;
        // a search that matches more counts them apart and walks again for its page.
        QSqlQuery matches(database);
        prepare(matches, walk + QStringLiteral(" LIMIT ?"));
        bindSearch(matches);
        matches.addBindValue(searchListLimit + 1);
        execute(matches);
        QList<qint64> all;
        while (matches.next())
            all.append(matches.value(0).toLongLong());
        if (matches.lastError().isValid())
            throw databaseFailure();
        if (all.size() <= searchListLimit) {
            filtered = all.size();
            slice(all);
        } else {
            QSqlQuery count(database);
            prepare(count, QStringLiteral("SELECT COUNT(*) FROM captures s INDEXED BY ") +
                               timeIndex + filter);
            bindSearch(count);
            execute(count);
            filtered = firstRow(count) ? count.value(0).toLongLong() : 0;
            walkPage = offset < filtered;
        }
    }

    if (walkPage) {
        QSqlQuery query(database);
        prepare(query, walk + QStringLiteral(" LIMIT ? OFFSET ?"));
        bindSearch(query);
        query.addBindValue(limit);
        query.addBindValue(offset);
        execute(query);
        while (query.next())
            ids.append(query.value(0).toLongLong());
        if (query.lastError().isValid())
            throw databaseFailure();
    }

    QJsonArray rows;
    if (!ids.isEmpty()) {
        QStringList numbers;
        for (const qint64 id : std::as_const(ids))
            numbers.append(QString::number(id));
        const QString list = numbers.join(QLatin1Char(','));
        // Only the page's own rows pay for their columns, and each product on the page
        // counts its versions once: the newest rows often belong to one product with
        // thousands of versions. The platform column sits behind the product detail in
        // the row, so reading it there would walk the detail's overflow pages (megabytes
        // for a large product); it comes from the time-ordered index instead, and the
        // detail's length from the record header.
        QSqlQuery query(database);
        prepare(query,
                QStringLiteral(
                    "WITH r AS MATERIALIZED (SELECT c.capture_id,c.goods_id,c.title,"
                    "c.captured_at,c.received_at,c.source,LENGTH(c.product) AS bytes,"
                    "(SELECT t.platform FROM captures t INDEXED BY %2 WHERE "
                    "t.captured_at=c.captured_at AND t.capture_id=c.capture_id) AS platform "
                    "FROM captures c WHERE c.rowid IN (%1)), "
                    "k AS MATERIALIZED (SELECT p.platform,p.goods_id,(SELECT COUNT(*) FROM "
                    "captures v WHERE v.platform=p.platform AND v.goods_id=p.goods_id) AS n FROM "
                    "(SELECT DISTINCT platform,goods_id FROM r) p) "
                    "SELECT r.capture_id,r.goods_id,r.title,r.captured_at,r.received_at,r.source,"
                    "r.bytes,k.n,r.platform FROM r JOIN k ON k.platform=r.platform AND "
                    "k.goods_id=r.goods_id ORDER BY r.captured_at DESC,r.capture_id DESC")
                    .arg(list, timeIndex));
        execute(query);
        readRows(query, rows);
    }

    QJsonObject reply;
    reply.insert(QStringLiteral("filtered"), filtered);
    reply.insert(QStringLiteral("total"), pageCache.total);
    reply.insert(QStringLiteral("goods"), pageCache.products);
    reply.insert(QStringLiteral("rows"), rows);
    reply.insert(QStringLiteral("offset"), offset);
    reply.insert(QStringLiteral("limit"), limit);
    return reply;
}

bool Library::declarationFits()
{
    QSqlQuery query(database);
    execute(query, QStringLiteral("PRAGMA schema_version"));
    const qint64 version = firstRow(query) ? query.value(0).toLongLong() : -1;
    query.finish();
    if (declaration.known && declaration.schemaVersion == version)
        return declaration.fits;

    // Each step gathers what the walks take for granted and the documented statements
    // do not: the first that fails leaves the table to the documented statements.
    const auto fits = [&] {
        // The walks name rows by their rowid.
        execute(query, QStringLiteral("PRAGMA table_list(captures)"));
        if (!firstRow(query) || query.value(2).toString() != QLatin1String("table") ||
            query.value(4).toInt() != 0)
            return false;
        query.finish();

        // The newest-version rule ties in captured_at, which NULL never does; a column of
        // that name would stand for the rowid.
        execute(query, QStringLiteral("PRAGMA table_xinfo(captures)"));
        bool capturedAtNotNull = false;
        while (query.next()) {
            const QString name = query.value(1).toString();
            if (name.compare(QLatin1String("rowid"), Qt::CaseInsensitive) == 0)
                return false;
            if (name == QLatin1String("captured_at"))
                capturedAtNotNull = query.value(3).toInt() != 0;
        }
        if (query.lastError().isValid())
            throw databaseFailure();
        query.finish();
        if (!capturedAtNotNull)
            return false;

        // The cache counts one row for each of the store's own inserts: a trigger may
        // write or delete others, and a REPLACE conflict on another unique column deletes
        // a row without a trace in the change count.
        execute(query, QStringLiteral("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE "
                                      "type='trigger' AND tbl_name='captures' COLLATE NOCASE)"));
        if (!firstRow(query) || query.value(0).toBool())
            return false;
        query.finish();

        // A product's newest version is one row only while identifiers are unique; and
        // no other column may be unique.
        execute(query, QStringLiteral("PRAGMA index_list(captures)"));
        QStringList uniqueIndexes;
        bool partialUnique = false;
        while (query.next()) {
            if (query.value(2).toInt() == 0)
                continue;
            uniqueIndexes << query.value(1).toString();
            partialUnique = partialUnique || query.value(4).toInt() != 0;
        }
        if (query.lastError().isValid())
            throw databaseFailure();
        query.finish();
        if (partialUnique)
            return false;
        bool uniqueIds = false;
        for (const QString& index : std::as_const(uniqueIndexes)) {
            QStringList columns;
            execute(query,
                    QStringLiteral("PRAGMA index_info(\"%1\")")
                        .arg(QString(index).replace(QLatin1Char('"'), QLatin1String("\"\""))));
            while (query.next())
                columns << query.value(2).toString();
            query.finish();
            if (columns != QStringList{QStringLiteral("capture_id")})
                return false;
            uniqueIds = true;
        }
        if (!uniqueIds)
            return false;

        // Both walks compare in the order of the two indexes, and the documented
        // statements in that of the columns: all of them binary, and the indexes as the
        // store makes them.
        execute(query, QStringLiteral("SELECT sql FROM sqlite_schema WHERE type='table' AND "
                                      "name='captures'"));
        if (!firstRow(query) ||
            query.value(0).toString().contains(QLatin1String("COLLATE"), Qt::CaseInsensitive))
            return false;
        query.finish();
        const QList<std::pair<QString, QStringList>> indexes{
            {QStringLiteral("capture_platform_goods_time"),
             {QStringLiteral("platform 0"), QStringLiteral("goods_id 0"),
              QStringLiteral("captured_at 1"), QStringLiteral("capture_id 1")}},
            {timeIndex,
             {QStringLiteral("captured_at 1"), QStringLiteral("capture_id 1"),
              QStringLiteral("platform 0"), QStringLiteral("goods_id 0"),
              QStringLiteral("title 0")}},
        };
        for (const auto& [index, expected] : indexes) {
            execute(query, QStringLiteral("PRAGMA index_xinfo(%1)").arg(index));
            QStringList keys;
            while (query.next()) {
                if (query.value(5).toInt() == 0)
                    continue;
                if (query.value(4).toString().compare(QLatin1String("BINARY"),
                                                      Qt::CaseInsensitive) != 0)
                    return false;
                keys << query.value(2).toString() + QLatin1Char(' ') + query.value(3).toString();
            }
            query.finish();
            if (keys != expected)
                return false;
        }
        return true;
    };
    declaration.fits = fits();
    declaration.schemaVersion = version;
    declaration.known = true;
    return declaration.fits;
}

void Library::refreshPageCache()
{
    QSqlQuery query(database);
    execute(query, QStringLiteral("PRAGMA data_version"));
    const qint64 version = firstRow(query) ? query.value(0).toLongLong() : 0;
    query.finish();
    if (pageCache.valid && version == pageCache.dataVersion)
        return;
    // Another connection's commit: the index may follow, the counts start afresh. A
    // build under way starts afresh too, since the walk may have passed the new rows.
    const bool follow = pageCache.valid && index.state() == SearchIndex::State::Ready;
    if (!follow)
        index.reset();
    pageCache = PageCache();
    if (!declarationFits()) {
        // The plain statements answer every page; the counts are theirs too.
        pageCache.dataVersion = version;
        pageCache.valid = true;
        index.reset();
        return;
    }

    // A NULL identifier (which SQLite's TEXT PRIMARY KEY allows) ties with nothing in the
    // newest-version rule; the index finds one at once.
    execute(query,
            QStringLiteral("SELECT EXISTS(SELECT 1 FROM captures WHERE capture_id IS NULL)"));
    const bool nullIds = !firstRow(query) || query.value(0).toBool();
    query.finish();

    // One walk of the per-product index gives the table's size and its products. The
    // goods count joins platform and product number with ':', so pairs that hold ':' or
    // are not texts could make two products one; such a table keeps the plain statements.
    execute(
        query,
        QStringLiteral(
            "SELECT COUNT(*),COALESCE(SUM(n),0),COALESCE(MAX(odd),0) FROM (SELECT COUNT(*) AS n,"
            "(typeof(platform)<>'text' OR typeof(goods_id)<>'text' OR "
            "instr(platform,':')>0 OR instr(goods_id,':')>0) AS odd FROM captures "
            "INDEXED BY capture_platform_goods_time GROUP BY platform,goods_id)"));
    if (!firstRow(query))
        throw databaseFailure();
    pageCache.products = query.value(0).toLongLong();
    pageCache.total = query.value(1).toLongLong();
    const bool oddProducts = query.value(2).toBool();
    query.finish();

    pageCache.ordinary = !nullIds && !oddProducts;
    pageCache.dataVersion = version;
    pageCache.valid = true;
    if (!pageCache.ordinary || declaration.schemaVersion != indexSchemaVersion)
        index.reset();
    else if (follow)
        catchUp();
}

const QList<Library::Newest>& Library::latestOrder()
{
    if (pageCache.latestOrderValid)
        return pageCache.latestOrder;
    QSqlQuery query(database);
    prepare(query, QStringLiteral("SELECT s.rowid,s.captured_at,s.capture_id FROM captures s "
                                  "INDEXED BY ") +
                       timeIndex +
                       QStringLiteral(
                           " WHERE s.rowid IN (SELECT (SELECT n.rowid FROM captures n WHERE "
                           "n.platform=g.platform AND n.goods_id=g.goods_id ORDER BY n.captured_at "
                           "DESC,n.capture_id DESC LIMIT 1) FROM (SELECT platform,goods_id FROM "
                           "captures INDEXED BY capture_platform_goods_time GROUP BY "
                           "platform,goods_id) g) ORDER BY s.captured_at DESC,s.capture_id DESC"));
    execute(query);
    QList<Newest> order;
    order.reserve(pageCache.products);
    while (query.next())
        order.append(Newest{query.value(0).toLongLong(), query.value(1).toLongLong(),
                            query.value(2).toString().toUtf8()});
    if (query.lastError().isValid())
        throw databaseFailure();
    pageCache.latestOrder = std::move(order);
    pageCache.latestOrderValid = true;
    return pageCache.latestOrder;
}

QJsonObject Library::documentedPage(const QString& pattern, bool latest, int offset, int limit)
{
    QString filter = QStringLiteral(" WHERE 1=1");
    if (latest)
        filter += QStringLiteral(
            " AND NOT EXISTS(SELECT 1 FROM captures n WHERE n.platform=c.platform AND "
            "n.goods_id=c.goods_id AND (n.captured_at>c.captured_at OR "
            "(n.captured_at=c.captured_at AND n.capture_id>c.capture_id)))");
    if (!pattern.isEmpty())
        filter +=
            QStringLiteral(" AND (c.title LIKE ? ESCAPE '!' OR c.goods_id LIKE ? ESCAPE '!')");
    const auto bindSearch = [&](QSqlQuery& query) {
        if (!pattern.isEmpty()) {
            query.addBindValue(pattern);
            query.addBindValue(pattern);
        }
    };

    QJsonObject reply;
    {
        QSqlQuery count(database);
        prepare(count, QStringLiteral("SELECT COUNT(*) FROM captures c") + filter);
        bindSearch(count);
        execute(count);
        reply.insert(QStringLiteral("filtered"), firstRow(count) ? count.value(0).toLongLong() : 0);
    }
    {
        QSqlQuery totals(database);
        prepare(totals, QStringLiteral("SELECT COUNT(*),COUNT(DISTINCT platform || ':' || "
                                       "goods_id) FROM captures"));
        execute(totals);
        const bool found = firstRow(totals);
        reply.insert(QStringLiteral("total"), found ? totals.value(0).toLongLong() : 0);
        reply.insert(QStringLiteral("goods"), found ? totals.value(1).toLongLong() : 0);
    }
    QJsonArray rows;
    {
        QSqlQuery select(database);
        prepare(select,
                QStringLiteral("SELECT c.capture_id,c.goods_id,c.title,c.captured_at,"
                               "c.received_at,c.source,LENGTH(c.product),(SELECT COUNT(*) FROM "
                               "captures v WHERE v.platform=c.platform AND "
                               "v.goods_id=c.goods_id),c.platform FROM captures c") +
                    filter +
                    QStringLiteral(" ORDER BY c.captured_at DESC,c.capture_id DESC LIMIT ? "
                                   "OFFSET ?"));
        bindSearch(select);
        select.addBindValue(limit);
        select.addBindValue(offset);
        execute(select);
        readRows(select, rows);
    }
    reply.insert(QStringLiteral("rows"), rows);
    reply.insert(QStringLiteral("offset"), offset);
    reply.insert(QStringLiteral("limit"), limit);
    return reply;
}

} // namespace tavolin
