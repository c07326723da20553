#include "store.h"

#include "failure.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QtEndian>

namespace tavolin {

namespace {

const QString createTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS captures (capture_id TEXT PRIMARY KEY,run_id TEXT NOT NULL,"
    "goods_id TEXT NOT NULL,title TEXT NOT NULL,captured_at INTEGER NOT NULL,received_at INTEGER "
    "NOT NULL,source TEXT NOT NULL,sha256 BLOB NOT NULL,product BLOB NOT NULL,platform TEXT NOT "
    "NULL DEFAULT 'pinduoduo')");

const QString createIndex =
    QStringLiteral("CREATE INDEX IF NOT EXISTS capture_platform_goods_time ON "
                   "captures(platform,goods_id,captured_at DESC,capture_id DESC)");

constexpr int currentVersion = 2;
constexpr int busyTimeoutMilliseconds = 5000;
constexpr int maxSelection = 200;
constexpr int searchLimit = 1000;

QString newerRelease()
{
    return QStringLiteral("资料库来自更新版本，请使用对应的新版程序");
}

QString olderRelease()
{
    return QStringLiteral("资料库需要先由接收服务升级，暂时无法只读打开");
}

QString notWalMode()
{
    return QStringLiteral(
        "资料库未使用 WAL 日志模式，只读打开会阻塞正在接收的服务；请先停止该服务");
}

Failure databaseFailure()
{
    return Failure(503, QStringLiteral("本地数据库操作失败，请检查磁盘空间和数据目录"));
}

void execute(QSqlQuery& query, const QString& statement)
{
    if (!query.exec(statement))
        throw databaseFailure();
}

void prepare(QSqlQuery& query, const QString& statement)
{
    query.setForwardOnly(true);
    if (!query.prepare(statement))
        throw databaseFailure();
}

void execute(QSqlQuery& query)
{
    if (!query.exec())
        throw databaseFailure();
}

// Steps to the first row; a step that fails is a database failure, not "no row".
bool firstRow(QSqlQuery& query)
{
    if (query.next())
        return true;
    if (query.lastError().isValid())
        throw databaseFailure();
    return false;
}

// Rolls back unless committed, so every early exit leaves the database as it was.
class Transaction
{
public:
    Transaction(QSqlDatabase& database, const QString& beginFailure)
        : database(database)
    {
        if (!database.transaction())
            throw Failure(503, beginFailure);
    }
    ~Transaction()
    {
        if (!committed)
            database.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit(const QString& commitFailure)
    {
        if (!database.commit())
            throw Failure(503, commitFailure);
        committed = true;
    }

private:
    QSqlDatabase& database;
    bool committed = false;
};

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

// Also holds every column the page filter reads, so that walking it in page order
// never reads the table's rows, which carry the product details.
const QString createTimeIndex =
    QStringLiteral("CREATE INDEX IF NOT EXISTS capture_time_platform_goods_title ON "
                   "captures(captured_at DESC,capture_id DESC,platform,goods_id,title)");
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

QString readOnlyRefusal()
{
    return QStringLiteral("资料库以只读方式打开，不能接收、导入或删除资料");
}

Store::Store(const QString& directory)
    : connectionName(QUuid::createUuid().toString())
{
    const QString path = QDir(directory).filePath(QStringLiteral("products.sqlite3"));
    // SQLite creates the file with the umask's mode and gives the -wal and -shm files the
    // same: made first, empty and owner-only, the database is private whatever the umask.
    QFile(path).open(QIODevice::WriteOnly | QIODevice::NewOnly,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    database.setDatabaseName(path);
    database.setConnectOptions(
        QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMilliseconds));
    try {
        if (!database.open())
            throw Failure(503, QStringLiteral("无法打开资料库，请检查 SQLite 插件与数据目录"));

        QSqlQuery query(database);
        execute(query, QStringLiteral("PRAGMA user_version"));
        const int found = firstRow(query) ? query.value(0).toInt() : 0;
        query.finish();
        if (found > currentVersion)
            throw Failure(409, QStringLiteral("资料库来自更新版本，请使用对应的新版程序"));

        execute(query, QStringLiteral("PRAGMA journal_mode=WAL"));
        execute(query, QStringLiteral("PRAGMA synchronous=FULL"));
        query.finish();

        Transaction transaction(database, QStringLiteral("无法开始资料库升级事务"));
        execute(query, createTable);
        execute(query, QStringLiteral("PRAGMA table_info(captures)"));
        bool hasPlatform = false;
        while (query.next()) {
            if (query.value(1).toString() == QLatin1String("platform"))
                hasPlatform = true;
        }
        if (query.lastError().isValid())
            throw databaseFailure();
        query.finish();
        if (!hasPlatform) {
            if (found == currentVersion)
                throw Failure(503, QStringLiteral("资料库平台字段缺失，原资料已保留"));
            execute(query, QStringLiteral("ALTER TABLE captures ADD COLUMN platform TEXT NOT NULL "
                                          "DEFAULT 'pinduoduo'"));
        }
        execute(query, createIndex);
        execute(query, createTimeIndex);
        execute(query, QStringLiteral("PRAGMA user_version=2"));
        query.finish();
        transaction.commit(QStringLiteral("资料库升级未提交，原资料已保留"));
    } catch (...) {
        close();
        throw;
    }
}

Store::~Store()
{
    close();
}

Store::Store(const QString& directory, ReadOnly)
    : connectionName(QUuid::createUuid().toString())
    , readingOnly(true)
{
    const QString path = QDir(directory).filePath(QStringLiteral("products.sqlite3"));
    try {
        openForReading(path);
    } catch (...) {
        close();
        throw;
    }
}

void Store::openForReading(const QString& path)
{
    // Asking SQLite about a missing file would create it.
    if (!QFileInfo(path).isFile())
        throw Failure(503, QStringLiteral("资料目录中还没有资料库，无法只读打开"));
    // In rollback-journal mode a reader's shared lock makes the holder's commits wait for
    // the busy timeout and then fail: the mode is read from the file's header before
    // SQLite takes any lock on it.
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw Failure(503, QStringLiteral("无法打开资料库，请检查 SQLite 插件与数据目录"));
        const QByteArray header = file.read(100);
        if (header.size() < 100 || !header.startsWith(QByteArrayLiteral("SQLite format 3\0")))
            throw databaseFailure();
        if (header.at(18) != 2 || header.at(19) != 2)
            throw Failure(409, notWalMode());
        // Without a log the header's version is the file's, and a refusal need not open
        // the file through SQLite, which would leave a new -wal and -shm behind.
        if (!QFileInfo::exists(path + QStringLiteral("-wal"))) {
            const qint64 version = qFromBigEndian<quint32>(header.constData() + 60);
            if (version != currentVersion)
                throw Failure(409, version > currentVersion ? newerRelease() : olderRelease());
        }
    }

    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    database.setDatabaseName(path);
    database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1;QSQLITE_OPEN_READONLY")
                                   .arg(busyTimeoutMilliseconds));
    if (!database.open())
        throw Failure(503, QStringLiteral("无法打开资料库，请检查 SQLite 插件与数据目录"));

    // Every statement below is a read transaction of its own, ended at once: a snapshot
    // kept open would keep the holder's checkpoints from finishing.
    QSqlQuery query(database);
    execute(query, QStringLiteral("PRAGMA user_version"));
    const int found = firstRow(query) ? query.value(0).toInt() : 0;
    query.finish();
    if (found != currentVersion)
        throw Failure(409, found > currentVersion ? newerRelease() : olderRelease());

    execute(query, QStringLiteral("PRAGMA journal_mode"));
    const QString mode = firstRow(query) ? query.value(0).toString() : QString();
    query.finish();
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        throw Failure(409, notWalMode());

    execute(query, QStringLiteral("PRAGMA table_info(captures)"));
    bool hasPlatform = false;
    while (query.next()) {
        if (query.value(1).toString() == QLatin1String("platform"))
            hasPlatform = true;
    }
    if (query.lastError().isValid())
        throw databaseFailure();
    query.finish();
    if (!hasPlatform)
        throw Failure(503, QStringLiteral("资料库平台字段缺失，原资料已保留"));
}

void Store::refuseWrites() const
{
    if (readingOnly)
        throw Failure(409, readOnlyRefusal());
}

qint64 Store::dataVersion()
{
    QSqlQuery query(database);
    execute(query, QStringLiteral("PRAGMA data_version"));
    return firstRow(query) ? query.value(0).toLongLong() : 0;
}

void Store::close()
{
    database.close();
    // No handle may be alive when the connection is removed.
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

bool Store::insert(const Capture& capture, std::optional<Added>* added)
{
    {
        QSqlQuery lookup(database);
        prepare(lookup, QStringLiteral("SELECT goods_id,captured_at,sha256,product,platform FROM "
                                       "captures WHERE capture_id=?"));
        lookup.addBindValue(capture.captureId);
        execute(lookup);
        if (firstRow(lookup)) {
            const QByteArray storedSha256 = lookup.value(2).toByteArray();
            if (!intact(lookup.value(3).toByteArray(), storedSha256))
                throw Failure(503, QStringLiteral("已有提取详情校验失败，不能确认重复接收"));
            if (lookup.value(0).toString() == capture.goodsId &&
                lookup.value(1).toLongLong() == capture.capturedAt &&
                storedSha256 == capture.sha256 && lookup.value(4).toString() == capture.platform)
                return false;
            throw Failure(409, QStringLiteral("相同提取编号对应不同内容，已保留原记录"));
        }
    }

    QSqlQuery insert(database);
    prepare(insert, QStringLiteral("INSERT INTO captures(capture_id,run_id,goods_id,title,"
                                   "captured_at,received_at,source,sha256,product,platform) "
                                   "VALUES(?,?,?,?,?,?,?,?,?,?)"));
    // Empty texts must reach the NOT NULL columns as '' rather than NULL.
    const auto text = [](const QString& value) {
        return value.isNull() ? QStringLiteral("") : value;
    };
    insert.addBindValue(capture.captureId);
    insert.addBindValue(text(capture.runId));
    insert.addBindValue(capture.goodsId);
    insert.addBindValue(text(capture.title));
    insert.addBindValue(capture.capturedAt);
    insert.addBindValue(QDateTime::currentMSecsSinceEpoch());
    insert.addBindValue(text(capture.source));
    insert.addBindValue(capture.sha256);
    insert.addBindValue(capture.product);
    insert.addBindValue(text(capture.platform));
    if (added) {
        // One probe of the per-product index: the product's newest version so far.
        QSqlQuery newest(database);
        prepare(newest,
                QStringLiteral("SELECT rowid,captured_at,capture_id FROM captures INDEXED BY "
                               "capture_platform_goods_time WHERE platform=? AND goods_id=? "
                               "ORDER BY captured_at DESC,capture_id DESC LIMIT 1"));
        newest.addBindValue(text(capture.platform));
        newest.addBindValue(capture.goodsId);
        execute(newest);
        Added change;
        change.newProduct = !firstRow(newest);
        if (!change.newProduct)
            change.previous = Newest{newest.value(0).toLongLong(), newest.value(1).toLongLong(),
                                     newest.value(2).toString().toUtf8()};
        execute(insert);
        change.inserted = Newest{insert.lastInsertId().toLongLong(), capture.capturedAt,
                                 capture.captureId.toUtf8()};
        *added = change;
        return true;
    }
    execute(insert);
    return true;
}

void Store::noteAdded(const QList<Added>& changes)
{
    const auto newer = [](const Newest& a, const Newest& b) {
        return a.capturedAt != b.capturedAt ? a.capturedAt > b.capturedAt
                                            : a.captureId > b.captureId;
    };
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
}

bool Store::accept(const Capture& capture)
{
    refuseWrites();
    // The cached counts follow this store's own inserts; a cache that the fast page does
    // not use is not worth the probe.
    const bool follow = pageCache.valid && pageCache.ordinary;
    if (!follow)
        pageCache = PageCache();
    std::optional<Added> added;
    bool stored = false;
    try {
        Transaction transaction(database, QStringLiteral("无法开始保存事务"));
        stored = insert(capture, follow ? &added : nullptr);
        transaction.commit(QStringLiteral("保存事务未提交，不能确认接收"));
    } catch (...) {
        pageCache = PageCache();
        throw;
    }
    if (added)
        noteAdded({*added});
    return stored;
}

void Store::importBatch(const Producer& producer, int& added, int& existing)
{
    refuseWrites();
    added = 0;
    existing = 0;
    const bool follow = pageCache.valid && pageCache.ordinary;
    if (!follow)
        pageCache = PageCache();
    // Applied only after the commit: the batch can still roll back.
    QList<Added> changes;
    Transaction transaction(database, QStringLiteral("无法开始导入事务"));
    try {
        producer([&](const Capture& capture) {
            std::optional<Added> change;
            if (insert(capture, follow ? &change : nullptr)) {
                ++added;
                if (change)
                    changes.append(*change);
            } else {
                ++existing;
            }
        });
        transaction.commit(QStringLiteral("导入事务未提交"));
    } catch (...) {
        added = 0;
        existing = 0;
        pageCache = PageCache();
        throw;
    }
    noteAdded(changes);
    // A package leaves up to a few hundred megabytes in the write-ahead log, which would
    // keep that size until the store closes. Copying the log into the database now lets
    // it shrink to nothing. The batch is durable already, so the checkpoint does not wait:
    // with a reader elsewhere it only leaves the log as it was.
    QSqlQuery checkpoint(database);
    checkpoint.exec(QStringLiteral("PRAGMA busy_timeout=0"));
    checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    checkpoint.exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(busyTimeoutMilliseconds));
}

QJsonObject Store::page(const QJsonObject& request)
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

bool Store::declarationFits()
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

        // A product's newest version is one row only while identifiers are unique.
        execute(query, QStringLiteral("PRAGMA index_list(captures)"));
        QStringList uniqueIndexes;
        while (query.next()) {
            if (query.value(2).toInt() != 0 && query.value(4).toInt() == 0)
                uniqueIndexes << query.value(1).toString();
        }
        if (query.lastError().isValid())
            throw databaseFailure();
        query.finish();
        bool uniqueIds = false;
        for (const QString& index : std::as_const(uniqueIndexes)) {
            QStringList columns;
            execute(query,
                    QStringLiteral("PRAGMA index_info(\"%1\")")
                        .arg(QString(index).replace(QLatin1Char('"'), QLatin1String("\"\""))));
            while (query.next())
                columns << query.value(2).toString();
            query.finish();
            uniqueIds = uniqueIds || columns == QStringList{QStringLiteral("capture_id")};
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

void Store::refreshPageCache()
{
    QSqlQuery query(database);
    execute(query, QStringLiteral("PRAGMA data_version"));
    const qint64 version = firstRow(query) ? query.value(0).toLongLong() : 0;
    query.finish();
    if (pageCache.valid && version == pageCache.dataVersion)
        return;
    pageCache = PageCache();
    if (!declarationFits()) {
        // The plain statements answer every page; the counts are theirs too.
        pageCache.dataVersion = version;
        pageCache.valid = true;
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
}

const QList<Store::Newest>& Store::latestOrder()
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

QJsonObject Store::documentedPage(const QString& pattern, bool latest, int offset, int limit)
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

Capture Store::read(const QString& captureId)
{
    Capture capture;
    capture.captureId = canonicalId(captureId);
    QSqlQuery query(database);
    prepare(query, QStringLiteral("SELECT run_id,goods_id,title,captured_at,source,sha256,product,"
                                  "platform FROM captures WHERE capture_id=?"));
    query.addBindValue(capture.captureId);
    execute(query);
    if (!firstRow(query))
        throw Failure(404, QStringLiteral("提取记录不存在"));
    capture.runId = query.value(0).toString();
    capture.goodsId = query.value(1).toString();
    capture.title = query.value(2).toString();
    capture.capturedAt = query.value(3).toLongLong();
    capture.source = query.value(4).toString();
    capture.sha256 = query.value(5).toByteArray();
    capture.product = query.value(6).toByteArray();
    capture.platform = query.value(7).toString();
    if (!intact(capture.product, capture.sha256))
        throw Failure(503, QStringLiteral("本地详情校验失败，原数据已保留"));
    return capture;
}

void Store::remove(const QList<QString>& captureIds)
{
    refuseWrites();
    if (captureIds.isEmpty() || captureIds.size() > maxSelection)
        throw Failure(400, QStringLiteral("每次请选择 1–200 条记录"));
    pageCache = PageCache();
    Transaction transaction(database, QStringLiteral("无法开始删除事务"));
    {
        QSqlQuery query(database);
        prepare(query, QStringLiteral("DELETE FROM captures WHERE capture_id=?"));
        for (const QString& entry : captureIds) {
            query.addBindValue(canonicalId(entry));
            execute(query);
        }
    }
    transaction.commit(QStringLiteral("删除事务未提交"));
}

namespace {

// The library page's limit on the search text.
constexpr int selectionSearchLimit = 1000;

// The stored form of an identifier, which the store writes canonical; one that is not (a
// database edited elsewhere) could never be read back by it.
QUuid storedId(const QString& text)
{
    const QUuid id = QUuid::fromString(text);
    // The nil identifier is a valid one; text that is not an identifier reads as nil too.
    if (id.toString(QUuid::WithoutBraces) != text)
        throw Failure(503, QStringLiteral("本地详情校验失败，原数据已保留"));
    return id;
}

} // namespace

QList<Store::Listed> Store::list(const QJsonObject& filter)
{
    // The selection of the library page: the same search, trimmed and cut alike, with the
    // same escapes, and the same newest-version rule.
    const QJsonValue searchValue = filter.value(QLatin1String("search"));
    const QString search =
        cutToLength(searchValue.isString() ? searchValue.toString().trimmed() : QString(),
                    selectionSearchLimit);
    QString statement = QStringLiteral("SELECT c.capture_id,LENGTH(c.product) FROM captures c "
                                       "WHERE 1=1");
    if (filter.value(QLatin1String("latest")).toBool(false))
        statement += QStringLiteral(
            " AND NOT EXISTS(SELECT 1 FROM captures n WHERE n.platform=c.platform AND "
            "n.goods_id=c.goods_id AND (n.captured_at>c.captured_at OR "
            "(n.captured_at=c.captured_at AND n.capture_id>c.capture_id)))");
    QString pattern;
    if (!search.isEmpty()) {
        statement +=
            QStringLiteral(" AND (c.title LIKE ? ESCAPE '!' OR c.goods_id LIKE ? ESCAPE '!')");
        pattern = search;
        pattern.replace(QLatin1Char('!'), QLatin1String("!!"));
        pattern.replace(QLatin1Char('%'), QLatin1String("!%"));
        pattern.replace(QLatin1Char('_'), QLatin1String("!_"));
        pattern = QLatin1Char('%') + pattern + QLatin1Char('%');
    }
    // LENGTH of a blob comes from the record header: the details themselves are not read.
    statement += QStringLiteral(" ORDER BY c.rowid");

    QSqlQuery query(database);
    prepare(query, statement);
    if (!pattern.isEmpty()) {
        query.addBindValue(pattern);
        query.addBindValue(pattern);
    }
    execute(query);
    QList<Listed> listed;
    while (query.next())
        listed.append(Listed{storedId(query.value(0).toString()), query.value(1).toLongLong()});
    if (query.lastError().isValid())
        throw databaseFailure();
    return listed;
}

QList<Capture> Store::readStored(const QList<QUuid>& ids)
{
    if (ids.isEmpty())
        return {};
    QStringList marks;
    for (qsizetype i = 0; i < ids.size(); ++i)
        marks.append(QStringLiteral("?"));
    QSqlQuery query(database);
    prepare(query, QStringLiteral("SELECT capture_id,run_id,goods_id,title,captured_at,source,"
                                  "sha256,product,platform FROM captures WHERE capture_id IN (") +
                       marks.join(QLatin1Char(',')) + QLatin1Char(')'));
    for (const QUuid& id : ids)
        query.addBindValue(id.toString(QUuid::WithoutBraces));
    execute(query);
    QHash<QUuid, Capture> found;
    while (query.next()) {
        Capture capture;
        capture.captureId = query.value(0).toString();
        capture.runId = query.value(1).toString();
        capture.goodsId = query.value(2).toString();
        capture.title = query.value(3).toString();
        capture.capturedAt = query.value(4).toLongLong();
        capture.source = query.value(5).toString();
        capture.sha256 = query.value(6).toByteArray();
        capture.product = query.value(7).toByteArray();
        capture.platform = query.value(8).toString();
        if (!intact(capture.product, capture.sha256))
            throw Failure(503, QStringLiteral("本地详情校验失败，原数据已保留"));
        found.insert(storedId(capture.captureId), capture);
    }
    if (query.lastError().isValid())
        throw databaseFailure();
    // The statement's read ends here, before the products are written anywhere.
    query.finish();
    QList<Capture> captures;
    for (const QUuid& id : ids) {
        const auto capture = found.constFind(id);
        if (capture != found.cend())
            captures.append(*capture);
    }
    return captures;
}

} // namespace tavolin
