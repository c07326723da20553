#include "store.h"

#include "failure.h"
#include "json.h"
#include "sql.h"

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
#include <sqlite3.h>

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
// About where SQLite's own checkpoint would run (1000 pages), so that a stream of uploads
// that never pauses copies the log as often as it did then, and no more.
constexpr qint64 logCapBytes = 4 << 20;
constexpr int maxSelection = 200;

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

QString openFailure()
{
    return QStringLiteral("无法打开资料库，请检查 SQLite 插件与数据目录");
}

int userVersion(QSqlQuery& query)
{
    execute(query, QStringLiteral("PRAGMA user_version"));
    const int found = firstRow(query) ? query.value(0).toInt() : 0;
    query.finish();
    return found;
}

bool hasPlatformColumn(QSqlQuery& query)
{
    execute(query, QStringLiteral("PRAGMA table_info(captures)"));
    bool found = false;
    while (query.next()) {
        if (query.value(1).toString() == QLatin1String("platform"))
            found = true;
    }
    if (query.lastError().isValid())
        throw databaseFailure();
    query.finish();
    return found;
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

// Also holds every column the page filter reads, so that walking it in page order
// never reads the table's rows, which carry the product details.
const QString createTimeIndex =
    QStringLiteral("CREATE INDEX IF NOT EXISTS capture_time_platform_goods_title ON "
                   "captures(captured_at DESC,capture_id DESC,platform,goods_id,title)");

} // namespace

QString readOnlyRefusal()
{
    return QStringLiteral("资料库以只读方式打开，不能接收、导入或删除资料");
}

Store::Store(const QString& directory, Checkpoints checkpoints)
    : connectionName(QUuid::createUuid().toString())
    , checkpoints(checkpoints)
    , library(database)
{
    const QString path = QDir(directory).filePath(QStringLiteral("products.sqlite3"));
    // SQLite creates the file with the umask's mode and gives the -wal and -shm files the
    // same: made first, empty and owner-only, the database is private whatever the umask.
    QFile(path).open(QIODevice::WriteOnly | QIODevice::NewOnly,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    try {
        connect(path, QString());

        QSqlQuery query(database);
        const int found = userVersion(query);
        if (found > currentVersion)
            throw Failure(409, newerRelease());

        execute(query, QStringLiteral("PRAGMA journal_mode=WAL"));
        execute(query, QStringLiteral("PRAGMA synchronous=FULL"));
        if (checkpoints == Checkpoints::Never)
            execute(query, QStringLiteral("PRAGMA wal_autocheckpoint=0"));
        if (checkpoints == Checkpoints::WhenAsked) {
            // SQLite's own checkpoint runs inside the commit that crosses its threshold,
            // which makes one upload in forty wait for the database file to be written and
            // synced. The receiver asks for checkpoints when they are in nobody's way.
            execute(query, QStringLiteral("PRAGMA wal_autocheckpoint=0"));
            // How much the log holds, told after each commit. The log file itself keeps
            // its size when the log starts over, so that the commits of the next round
            // overwrite it instead of growing it again (growing a file makes its sync
            // write the file's size too); only a log far past the cap (an import, a large
            // upload) is cut back.
            execute(query, QStringLiteral("PRAGMA page_size"));
            logFrameBytes = (firstRow(query) ? query.value(0).toLongLong() : 4096) + 24;
            sqlite3_wal_hook(nativeHandle(database), &Store::noteLog, this);
            execute(query, QStringLiteral("PRAGMA journal_size_limit=%1").arg(2 * logCapBytes));
        }
        query.finish();

        Transaction transaction(database, QStringLiteral("无法开始资料库升级事务"));
        execute(query, createTable);
        if (!hasPlatformColumn(query)) {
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
    , library(database)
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
            throw Failure(503, openFailure());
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

    connect(path, QStringLiteral(";QSQLITE_OPEN_READONLY"));

    // Every statement below is a read transaction of its own, ended at once: a snapshot
    // kept open would keep the holder's checkpoints from finishing.
    QSqlQuery query(database);
    const int found = userVersion(query);
    if (found != currentVersion)
        throw Failure(409, found > currentVersion ? newerRelease() : olderRelease());

    execute(query, QStringLiteral("PRAGMA journal_mode"));
    const QString mode = firstRow(query) ? query.value(0).toString() : QString();
    query.finish();
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        throw Failure(409, notWalMode());

    if (!hasPlatformColumn(query))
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

int Store::noteLog(void* store, sqlite3*, const char*, int frames)
{
    static_cast<Store*>(store)->logFrames = frames;
    return SQLITE_OK;
}

bool Store::logPastCap() const
{
    return checkpoints == Checkpoints::WhenAsked && logFrames * logFrameBytes > logCapBytes;
}

void Store::checkpoint()
{
    if (checkpoints != Checkpoints::WhenAsked)
        return;
    // A passive checkpoint waits for nobody: what a reader elsewhere still sees stays in
    // the log for a later one, and the busy time-out is never spent. Every commit is
    // durable in the log already, so a checkpoint that fails loses nothing.
    QSqlQuery query(database);
    query.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
}

void Store::connect(const QString& path, const QString& options)
{
    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    database.setDatabaseName(path);
    database.setConnectOptions(
        QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMilliseconds) + options);
    if (!database.open())
        throw Failure(503, openFailure());
}

void Store::close()
{
    database.close();
    // No handle may be alive when the connection is removed.
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

bool Store::insert(const Capture& capture, std::optional<Library::Added>* added)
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
        Library::Added change;
        change.newProduct = !firstRow(newest);
        if (!change.newProduct)
            change.previous =
                Library::Newest{newest.value(0).toLongLong(), newest.value(1).toLongLong(),
                                newest.value(2).toString().toUtf8()};
        const qint64 before = totalChanges();
        execute(insert);
        change.oneRow = totalChanges() == before + 1;
        change.inserted = Library::Newest{insert.lastInsertId().toLongLong(), capture.capturedAt,
                                          capture.captureId.toUtf8()};
        const QByteArray platform = text(capture.platform).toUtf8();
        const QByteArray goodsId = capture.goodsId.toUtf8();
        change.product = SearchIndex::productKey(platform.constData(), int(platform.size()),
                                                 goodsId.constData(), int(goodsId.size()));
        *added = change;
        return true;
    }
    execute(insert);
    return true;
}

qint64 Store::totalChanges()
{
    QSqlQuery query(database);
    execute(query, QStringLiteral("SELECT total_changes()"));
    if (!firstRow(query))
        throw databaseFailure();
    return query.value(0).toLongLong();
}

bool Store::accept(const Capture& capture)
{
    refuseWrites();
    // The cached counts follow this store's own inserts; a cache that the fast page does
    // not use is not worth the probe.
    const bool follow = library.follows();
    if (!follow)
        library.forget();
    std::optional<Library::Added> added;
    bool stored = false;
    try {
        Transaction transaction(database, QStringLiteral("无法开始保存事务"));
        stored = insert(capture, follow ? &added : nullptr);
        transaction.commit(QStringLiteral("保存事务未提交，不能确认接收"));
    } catch (...) {
        library.forget();
        throw;
    }
    if (added)
        library.noteAdded({*added});
    return stored;
}

void Store::importBatch(const Producer& producer, int& added, int& existing)
{
    refuseWrites();
    added = 0;
    existing = 0;
    const bool follow = library.follows();
    if (!follow)
        library.forget();
    // Applied only after the commit: the batch can still roll back.
    QList<Library::Added> changes;
    Transaction transaction(database, QStringLiteral("无法开始导入事务"));
    try {
        producer([&](const Capture& capture) {
            std::optional<Library::Added> change;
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
        library.forget();
        throw;
    }
    library.noteAdded(changes);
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
    return library.page(request);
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
    // The page follows the removal once it has committed: what it needs of each row is
    // read before the row goes.
    const bool follow = library.follows();
    if (!follow)
        library.forget();
    QList<Library::Removed> removed;
    try {
        Transaction transaction(database, QStringLiteral("无法开始删除事务"));
        {
            // Only a table the page follows is known to have rowids.
            QSqlQuery lookup(database);
            if (follow)
                prepare(lookup, QStringLiteral("SELECT rowid,captured_at,platform,goods_id FROM "
                                               "captures WHERE capture_id=?"));
            QSqlQuery query(database);
            prepare(query, QStringLiteral("DELETE FROM captures WHERE capture_id=?"));
            QSet<qint64> rows;
            for (const QString& entry : captureIds) {
                const QString captureId = canonicalId(entry);
                if (follow) {
                    lookup.addBindValue(captureId);
                    execute(lookup);
                    if (firstRow(lookup) && !rows.contains(lookup.value(0).toLongLong())) {
                        rows.insert(lookup.value(0).toLongLong());
                        removed.append(Library::Removed{
                            Library::Newest{lookup.value(0).toLongLong(),
                                            lookup.value(1).toLongLong(), captureId.toUtf8()},
                            lookup.value(2).toString(), lookup.value(3).toString()});
                    }
                    lookup.finish();
                }
                query.addBindValue(captureId);
                execute(query);
            }
        }
        transaction.commit(QStringLiteral("删除事务未提交"));
    } catch (...) {
        library.forget();
        throw;
    }
    library.noteRemoved(removed);
}

bool Store::searchPending(const QJsonObject& request)
{
    return library.searchPending(request);
}

bool Store::buildStep()
{
    return library.buildStep();
}

std::pair<qint64, qint64> Store::buildProgress() const
{
    return library.buildProgress();
}

std::size_t Store::searchMemory() const
{
    return library.searchMemory();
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
