/*
 * Runs Qt Test cases against Store on a real SQLite file, with a fresh temporary directory for
 * every test because init() replaces it before each slot and databasePath() names the file inside
 * it. The cases cover the schema the store writes, migration of older layouts, refused or broken
 * files left byte-identical, duplicate and conflicting accepts, rollback of failed statements and
 * imports, write-ahead log checkpoints, and the library page query with its search, clamping and
 * caching. What the store wrote or answered is checked by readers of its own: the sqlite3
 * command-line shell, fixtures connections, and plainPage, which answers the page with
 * straightforward SQL on a separate connection. Expected failures are checked with QVERIFY_FAILURE
 * against a numeric status and the exact user-facing message.
 */
#include "failure.h"
#include "faults.h"
#include "fixtures.h"
#include "largearray.h"
#include "store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <memory>

using namespace tavolin;

namespace {

// The exact message expected whenever a statement of the store fails; several tests compare it
// character for character, so a change to the store's wording must be mirrored here.
const QString databaseFailure = QStringLiteral("本地数据库操作失败，请检查磁盘空间和数据目录");

// Runs the sqlite3 program with the path and the statements as its two arguments and returns its
// standard output. On a start failure, a 30 s timeout or a nonzero exit it instead returns
// "sqlite3 failed: " followed by standard error, so the caller's QCOMPARE fails with the reason in
// its message. The sqlite3 program must be on the search path.
QString sqliteShell(const QString& path, const QString& statements)
{
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {path, statements});
    // waitForFinished also returns false when the program never started, so a missing shell takes
    // this branch too.
    if (!shell.waitForFinished(30000) || shell.exitCode() != 0)
        return QStringLiteral("sqlite3 failed: ") + QString::fromUtf8(shell.readAllStandardError());
    return QString::fromUtf8(shell.readAllStandardOutput());
}

// Takes capture_id from each element of the page's "rows" array, keeping the page order; a page
// without a "rows" array gives an empty list.
QStringList captureIds(const QJsonObject& page)
{
    QStringList ids;
    for (const QJsonValue& row : page.value(QStringLiteral("rows")).toArray())
        ids << row.toObject().value(QStringLiteral("capture_id")).toString();
    return ids;
}

// Builds a lowercase identifier in the store's shape whose last group is n padded to 12 decimal
// digits, for example id(7) gives 00000000-0000-4000-8000-000000000007. As long as n is not
// negative, a larger n also sorts later as text, which the ordering checks rely on.
QString id(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// The library page exactly as the three plain statements answer it, on a connection of
// its own: what the store's faster way must reproduce. `search` is already trimmed.
QJsonObject plainPage(QSqlDatabase& database, const QString& search, bool latest, int offset,
                      int limit)
{
    // "1=1" lets every later condition begin with AND, whether or not the latest filter is
    // present.
    QString filter = QStringLiteral(" WHERE 1=1");
    // Keeps a row only when no row of the same platform and goods_id is newer: a later
    // captured_at, or an equal captured_at with a greater capture_id. With distinct identifiers
    // this leaves one row per product.
    if (latest)
        filter += QStringLiteral(
            " AND NOT EXISTS(SELECT 1 FROM captures n WHERE n.platform=c.platform AND "
            "n.goods_id=c.goods_id AND (n.captured_at>c.captured_at OR "
            "(n.captured_at=c.captured_at AND n.capture_id>c.capture_id)))");
    QString pattern = search;
    // An empty search adds no condition and binds no values, which run() checks the same way.
    if (!search.isEmpty()) {
        filter +=
            QStringLiteral(" AND (c.title LIKE ? ESCAPE '!' OR c.goods_id LIKE ? ESCAPE '!')");
        // The escape character is doubled first; escaping it after the others would double the
        // escapes just added. Example: "!%" becomes "!!%", then "!!!%", and with the wrapping
        // wildcards "%!!!%%", which matches the literal text "!%" anywhere in a title or product
        // number.
        pattern.replace(QLatin1Char('!'), QLatin1String("!!"));
        pattern.replace(QLatin1Char('%'), QLatin1String("!%"));
        pattern.replace(QLatin1Char('_'), QLatin1String("!_"));
        pattern = QLatin1Char('%') + pattern + QLatin1Char('%');
    }
    // Binds values in the order the placeholders appear: the two search patterns (only when asked
    // for and the search is not empty), then limit and offset, which come last in the statement.
    // Any prepare or exec error ends the whole test run through qFatal, so a broken reference
    // statement can never be mistaken for a store mismatch.
    const auto run = [&](const QString& statement, bool searching, bool paging) {
        QSqlQuery query(database);
        query.setForwardOnly(true);
        if (!query.prepare(statement))
            qFatal("%s", qPrintable(query.lastError().text()));
        if (searching && !search.isEmpty()) {
            query.addBindValue(pattern);
            query.addBindValue(pattern);
        }
        if (paging) {
            query.addBindValue(limit);
            query.addBindValue(offset);
        }
        if (!query.exec())
            qFatal("%s", qPrintable(query.lastError().text()));
        return query;
    };
    QJsonObject reply;
    // Uses the same filter as the row query, so "filtered" counts rows after the latest and search
    // conditions but before paging.
    QSqlQuery count = run(QStringLiteral("SELECT COUNT(*) FROM captures c") + filter, true, false);
    count.next();
    reply.insert(QStringLiteral("filtered"), count.value(0).toLongLong());
    // Ignores the filter: every row, and the distinct products. Joining platform and goods_id with
    // ':' makes some different pairs read alike, for example 'x:1' with '2' and 'x' with '1:2'
    // both give "x:1:2"; the store's count must agree with this definition.
    QSqlQuery totals = run(
        QStringLiteral("SELECT COUNT(*),COUNT(DISTINCT platform || ':' || goods_id) FROM captures"),
        false, false);
    totals.next();
    reply.insert(QStringLiteral("total"), totals.value(0).toLongLong());
    reply.insert(QStringLiteral("goods"), totals.value(1).toLongLong());
    // Columns in the order the loop reads them. LENGTH(product) gives the detail's size without
    // returning its bytes, and the subquery counts every version of the row's product regardless
    // of the filter. Rows come newest first, with capture_id breaking ties in captured_at.
    QSqlQuery select =
        run(QStringLiteral("SELECT c.capture_id,c.goods_id,c.title,c.captured_at,c.received_at,"
                           "c.source,LENGTH(c.product),(SELECT COUNT(*) FROM captures v WHERE "
                           "v.platform=c.platform AND v.goods_id=c.goods_id),c.platform FROM "
                           "captures c") +
                filter +
                QStringLiteral(" ORDER BY c.captured_at DESC,c.capture_id DESC LIMIT ? OFFSET ?"),
            true, true);
    QJsonArray rows;
    while (select.next()) {
        // Nine keys with fixed JSON types (strings, 64-bit integers, an int for versions), since
        // comparisons with the store's reply use QJsonObject equality and a different type or an
        // extra key makes them unequal.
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
    reply.insert(QStringLiteral("rows"), rows);
    // offset and limit are echoed as the caller passed them; callers pass values the store would
    // keep unchanged after clamping.
    reply.insert(QStringLiteral("offset"), offset);
    reply.insert(QStringLiteral("limit"), limit);
    return reply;
}

} // namespace

// Each private slot is one test case; a slot ending in _data supplies the rows of the test of the
// same name, and init() runs before every test.
class StoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void newDatabaseLayout();
    void migration_data();
    void migration();
    void refusedFilesStayUnchanged_data();
    void refusedFilesStayUnchanged();
    void openFailures();
    void failedMigrationRollsBack();
    void twoStoresOnOneFile();
    void acceptAndDuplicates();
    void conflictsKeepStoredRow_data();
    void conflictsKeepStoredRow();
    void tamperedStoredRow();
    void failedStatementsLeaveNothing();
    void writeLockHeldElsewhere();
    void importBatch();
    void largeBatchLeavesNoLog();
    void checkpointsWhenAsked();
    void sixteenMiBProduct();
    void pageDefaultsAndClamps_data();
    void pageDefaultsAndClamps();
    void pageVersionsAndTies();
    void pageLeavesDetailsUnread();
    void pageSearch_data();
    void pageSearch();
    void pageMatchesPlainStatements_data();
    void pageMatchesPlainStatements();
    void largeArraysKeepTheirValues_data();
    void largeArraysKeepTheirValues();
    void pageCacheFollowsOwnInserts();
    void read();
    void remove();

private:
    // Replaced by init() before every test; replacing the unique_ptr destroys the previous
    // QTemporaryDir, which by default removes its directory and the database in it.
    std::unique_ptr<QTemporaryDir> directory;
    // The file the store is expected to create inside the directory it is given; tests prepare
    // legacy files at this path before opening a store.
    QString databasePath() const
    {
        return QDir(directory->path()).filePath(QStringLiteral("products.sqlite3"));
    }
};

void StoreTest::init()
{
    directory = std::make_unique<QTemporaryDir>();
    QVERIFY(directory->isValid());
}

void StoreTest::newDatabaseLayout()
{
    // The store holds one named Qt SQL connection while it lives and must remove it on
    // destruction, so the names must return to this list.
    const QStringList before = QSqlDatabase::connectionNames();
    {
        Store store(directory->path());
        QCOMPARE(QSqlDatabase::connectionNames().size(), before.size() + 1);
        QVERIFY(store.accept(fixtures::capture(id(1))));
    }
    QCOMPARE(QSqlDatabase::connectionNames(), before);

    // The sqlite3 shell is an independent reader of what the store wrote.
    const QString report =
        sqliteShell(databasePath(),
                    QStringLiteral("PRAGMA integrity_check; PRAGMA user_version; PRAGMA "
                                   "journal_mode; SELECT sql FROM sqlite_master ORDER BY name;"));
    // Expected shell output: integrity "ok", user_version 2, journal mode "wal", then each
    // sqlite_master sql sorted by name. The trailing empty line is the automatic index of the
    // primary key.
    QCOMPARE(report,
             QStringLiteral(
                 "ok\n2\nwal\n"
                 "CREATE INDEX capture_platform_goods_time ON "
                 "captures(platform,goods_id,captured_at DESC,capture_id DESC)\n"
                 "CREATE INDEX capture_time_platform_goods_title ON "
                 "captures(captured_at DESC,capture_id DESC,platform,goods_id,title)\n"
                 "CREATE TABLE captures (capture_id TEXT PRIMARY KEY,run_id TEXT NOT NULL,goods_id "
                 "TEXT NOT NULL,title TEXT NOT NULL,captured_at INTEGER NOT NULL,received_at "
                 "INTEGER NOT NULL,source TEXT NOT NULL,sha256 BLOB NOT NULL,product BLOB NOT "
                 "NULL,platform TEXT NOT NULL DEFAULT 'pinduoduo')\n"
                 "\n")); // the primary key's automatic index has no statement
    // The digest is a 64-byte blob, the size of the hex text that sixteenMiBProduct writes for a
    // digest, and run_id is stored as text.
    QCOMPARE(sqliteShell(databasePath(),
                         QStringLiteral("SELECT typeof(sha256),typeof(product),typeof(run_id),"
                                        "length(sha256) FROM captures;")),
             QStringLiteral("blob|blob|text|64\n"));
}

void StoreTest::migration_data()
{
    // The user_version the legacy file is given, whether it has a captures table, and whether that
    // table already has the platform column.
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("withTable");
    QTest::addColumn<bool>("withPlatform");

    QTest::newRow("version 0, empty file") << 0 << false << false;
    QTest::newRow("version 0 without platform") << 0 << true << false;
    QTest::newRow("version 0 with platform") << 0 << true << true;
    QTest::newRow("version 1 without platform") << 1 << true << false;
    QTest::newRow("version 1 with platform") << 1 << true << true;
    QTest::newRow("version 2") << 2 << true << true;
}

void StoreTest::migration()
{
    QFETCH(int, version);
    QFETCH(bool, withTable);
    QFETCH(bool, withPlatform);
    // Note the argument order: withPlatform comes before withTable.
    fixtures::legacyDatabase(directory->path(), version, withPlatform, withTable);
    {
        Store store(directory->path());
        if (withTable) {
            // The legacy fixture holds one row with this identifier; reading it back shows that
            // migration keeps old rows and fills the platform they lacked.
            const Capture old = store.read(QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001"));
            QCOMPARE(old.platform, QStringLiteral("pinduoduo"));
            QCOMPARE(old.title, QStringLiteral("旧商品"));
        }
    }
    // Checked after the store closes: the file is at version 2 with the platform-goods index, and
    // the row count is unchanged (zero for the empty file).
    QCOMPARE(fixtures::querySql(databasePath(), QStringLiteral("PRAGMA user_version")).toInt(), 2);
    QCOMPARE(fixtures::querySql(databasePath(),
                                QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE "
                                               "name='capture_platform_goods_time'"))
                 .toInt(),
             1);
    QCOMPARE(
        fixtures::querySql(databasePath(), QStringLiteral("SELECT COUNT(*) FROM captures")).toInt(),
        withTable ? 1 : 0);
}

void StoreTest::refusedFilesStayUnchanged_data()
{
    // The rows pair file contents with the status and message of the refusal; the newer-release
    // row leaves contents empty and builds a version 3 database with the fixture instead.
    QTest::addColumn<QByteArray>("contents"); // empty: a version 3 database
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    QTest::newRow("newer release")
        << QByteArray() << 409 << QStringLiteral("资料库来自更新版本，请使用对应的新版程序");
    // 300 repetitions give a file of several kilobytes that is not an SQLite database.
    QTest::newRow("not a database")
        << QByteArray("this is not a database\n").repeated(300) << 503 << databaseFailure;
}

void StoreTest::refusedFilesStayUnchanged()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, status);
    QFETCH(QString, message);
    if (contents.isEmpty())
        fixtures::legacyDatabase(directory->path(), 3, true);
    else
        fixtures::writeFile(databasePath(), contents);
    // The file's exact bytes, compared after the refused open, so even a header rewrite or a
    // journal mode change would show.
    const QByteArray before = fixtures::readFile(databasePath());
    const QStringList names = QSqlDatabase::connectionNames();

    // Opening must throw with the expected status and message; the store must not be left
    // half-open.
    QVERIFY_FAILURE(Store store(directory->path()), status, message);

    QCOMPARE(fixtures::readFile(databasePath()), before);
    QCOMPARE(QSqlDatabase::connectionNames(), names);
    // Only the database file may remain; a write-ahead log, shared memory or journal file left by
    // the failed open would show up in this list.
    QCOMPARE(QDir(directory->path()).entryList(QDir::Files),
             QStringList{QStringLiteral("products.sqlite3")});
}

void StoreTest::openFailures()
{
    // A "directory" that is a regular file cannot hold the database.
    const QString regularFile = QDir(directory->path()).filePath(QStringLiteral("file"));
    // A regular file named "file" means the directory below it can never be created.
    fixtures::writeFile(regularFile, "x");
    const QStringList names = QSqlDatabase::connectionNames();
    QVERIFY_FAILURE(Store store(QDir(regularFile).filePath(QStringLiteral("sub"))), 503,
                    QStringLiteral("无法打开资料库，请检查 SQLite 插件与数据目录"));
    QCOMPARE(QSqlDatabase::connectionNames(), names);

    // A version 2 file whose table lost its platform column keeps its rows and schema.
    fixtures::legacyDatabase(directory->path(), 2, false);
    const QStringList rows = fixtures::tableDump(databasePath());
    const QVariant schema = fixtures::querySql(
        databasePath(), QStringLiteral("SELECT group_concat(sql,';') FROM sqlite_master"));
    // The refusal must leave rows, schema and user_version exactly as they were and release its
    // connection.
    QVERIFY_FAILURE(Store store(directory->path()), 503,
                    QStringLiteral("资料库平台字段缺失，原资料已保留"));
    QCOMPARE(fixtures::tableDump(databasePath()), rows);
    QCOMPARE(fixtures::querySql(databasePath(),
                                QStringLiteral("SELECT group_concat(sql,';') FROM sqlite_master")),
             schema);
    QCOMPARE(fixtures::querySql(databasePath(), QStringLiteral("PRAGMA user_version")).toInt(), 2);
    QCOMPARE(QSqlDatabase::connectionNames(), names);
}

void StoreTest::failedMigrationRollsBack()
{
    // A table that takes the index's name makes the migration's last statement fail
    // after the column was already added: everything must be rolled back.
    fixtures::legacyDatabase(directory->path(), 1, false);
    // A table takes the index's name, so creating the index fails after the platform column was
    // already added.
    QVERIFY(fixtures::runSql(databasePath(),
                             {QStringLiteral("CREATE TABLE capture_platform_goods_time(x)")}));
    const QStringList rows = fixtures::tableDump(databasePath());

    QVERIFY_FAILURE(Store store(directory->path()), 503, databaseFailure);

    // The rows, user_version 1, and the absence of the platform column together show the migration
    // was undone as one transaction.
    QCOMPARE(fixtures::tableDump(databasePath()), rows);
    QCOMPARE(fixtures::querySql(databasePath(), QStringLiteral("PRAGMA user_version")).toInt(), 1);
    QCOMPARE(fixtures::querySql(databasePath(), QStringLiteral("SELECT COUNT(*) FROM "
                                                               "pragma_table_info('captures') "
                                                               "WHERE name='platform'"))
                 .toInt(),
             0);
}

void StoreTest::twoStoresOnOneFile()
{
    // Two stores on one file at once: what the first commits, the second reads at once, so neither
    // holds the file exclusively.
    Store first(directory->path());
    Store second(directory->path());
    QVERIFY(first.accept(fixtures::capture(id(1))));
    QCOMPARE(second.read(id(1)).captureId, id(1));
}

void StoreTest::acceptAndDuplicates()
{
    Store store(directory->path());
    // The fixture is given an upper-case identifier, and the comparison below shows the capture
    // already carries the lowercase form.
    const Capture original = fixtures::capture(id(1).toUpper());
    QCOMPARE(original.captureId, id(1));
    QVERIFY(store.accept(original));
    const QStringList rows = fixtures::tableDump(databasePath());

    // An exact resend returns false: accept reports true only when a row was added.
    QVERIFY(!store.accept(original));

    // Title, run and source do not make a capture different; the first values stay.
    Capture resent =
        fixtures::capture(id(1), QStringLiteral("123456"), 1700000000000, QStringLiteral("商品"));
    resent.title = QStringLiteral("另一个标题");
    resent.runId = fixtures::newId();
    resent.source = QStringLiteral("ZIP 导入");
    // Differences in title, run and source alone still count as a duplicate; the dump and the
    // title below show the first row is kept untouched.
    QVERIFY(!store.accept(resent));
    QCOMPARE(fixtures::tableDump(databasePath()), rows);
    QCOMPARE(store.read(id(1)).title, QStringLiteral("商品"));

    // Same content under a new identifier with an empty run and title: a new row whose run_id and
    // title are stored as empty text, not NULL, as the "||text" result shows.
    Capture packaged = original;
    packaged.captureId = id(2);
    packaged.runId.clear();
    packaged.title.clear();
    QVERIFY(store.accept(packaged));
    QCOMPARE(fixtures::querySql(databasePath(), QStringLiteral("SELECT run_id || '|' || title || "
                                                               "'|' || typeof(run_id) FROM "
                                                               "captures WHERE capture_id='%1'")
                                                    .arg(id(2)))
                 .toString(),
             QStringLiteral("||text"));
}

void StoreTest::conflictsKeepStoredRow_data()
{
    // Each row changes exactly one of product number, capture time, product content or platform
    // from the stored capture with the same identifier.
    QTest::addColumn<QString>("goodsId");
    QTest::addColumn<qint64>("capturedAt");
    QTest::addColumn<QString>("goodsName");
    QTest::addColumn<QString>("platform");

    QTest::newRow("other product number") << "654321" << qint64(1700000000000) << "商品"
                                          << "pinduoduo";
    QTest::newRow("other time") << "123456" << qint64(1700000000001) << "商品"
                                << "pinduoduo";
    QTest::newRow("other content") << "123456" << qint64(1700000000000) << "别的"
                                   << "pinduoduo";
    QTest::newRow("other platform") << "123456" << qint64(1700000000000) << "商品"
                                    << "taobao";
}

void StoreTest::conflictsKeepStoredRow()
{
    QFETCH(QString, goodsId);
    QFETCH(qint64, capturedAt);
    QFETCH(QString, goodsName);
    QFETCH(QString, platform);
    Store store(directory->path());
    QVERIFY(store.accept(fixtures::capture(id(1))));
    const QStringList rows = fixtures::tableDump(databasePath());

    Capture other = fixtures::capture(id(1), goodsId, capturedAt, goodsName);
    other.platform = platform;
    // Any such difference is a conflict: 409, and the stored row stays as it was.
    QVERIFY_FAILURE(store.accept(other), 409,
                    QStringLiteral("相同提取编号对应不同内容，已保留原记录"));
    QCOMPARE(fixtures::tableDump(databasePath()), rows);
}

void StoreTest::tamperedStoredRow()
{
    Store store(directory->path());
    const Capture original = fixtures::capture(id(1));
    QVERIFY(store.accept(original));
    // Rewrites the stored product text so its bytes no longer match the stored digest, while the
    // digest itself stays.
    QVERIFY(fixtures::runSql(
        databasePath(), {QStringLiteral("UPDATE captures SET product=CAST(replace(CAST(product "
                                        "AS TEXT),'商品','赝品') AS BLOB)")}));
    const QStringList rows = fixtures::tableDump(databasePath());

    // A resend of the original cannot be confirmed as a duplicate against a damaged row, and
    // reading it fails too; both are 503 and neither touches the table.
    QVERIFY_FAILURE(store.accept(original), 503,
                    QStringLiteral("已有提取详情校验失败，不能确认重复接收"));
    QVERIFY_FAILURE(store.read(id(1)), 503, QStringLiteral("本地详情校验失败，原数据已保留"));
    QCOMPARE(fixtures::tableDump(databasePath()), rows);
    // The damage affects only that row: another capture is still accepted.
    QVERIFY(store.accept(fixtures::capture(id(2))));
}

void StoreTest::failedStatementsLeaveNothing()
{
    Store store(directory->path());
    QVERIFY(store.accept(fixtures::capture(id(1))));
    QVERIFY(store.accept(fixtures::capture(id(2))));
    // The first trigger aborts any insert of product 666666, the second any deletion of id(2).
    QVERIFY(fixtures::runSql(
        databasePath(),
        {QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT ON captures WHEN "
                        "NEW.goods_id='666666' BEGIN SELECT RAISE(ABORT,'refused'); END"),
         QStringLiteral("CREATE TRIGGER refuse_delete BEFORE DELETE ON captures WHEN "
                        "OLD.capture_id='%1' BEGIN SELECT RAISE(ABORT,'refused'); END")
             .arg(id(2))}));
    const QStringList rows = fixtures::tableDump(databasePath());

    QVERIFY_FAILURE(store.accept(fixtures::capture(id(3), QStringLiteral("666666"))), 503,
                    databaseFailure);
    // Deleting id(1) alone would succeed, so an unchanged table shows the removal is undone as a
    // whole when the second deletion fails.
    QVERIFY_FAILURE(store.remove({id(1), id(2)}), 503, databaseFailure);
    // Starting at -1 shows that importBatch sets both counters to zero when the batch fails, not
    // just leaves them alone.
    int added = -1;
    int existing = -1;
    // The first capture would be inserted before the second one fails; the dump below shows it is
    // undone with the rest.
    QVERIFY_FAILURE(store.importBatch(
                        [&](const Store::Sink& sink) {
                            sink(fixtures::capture(id(4)));
                            sink(fixtures::capture(id(5), QStringLiteral("666666")));
                        },
                        added, existing),
                    503, databaseFailure);
    QCOMPARE(added, 0);
    QCOMPARE(existing, 0);
    QCOMPARE(fixtures::tableDump(databasePath()), rows);
}

void StoreTest::writeLockHeldElsewhere()
{
    Store store(directory->path());
    {
        // A second connection takes the write lock with BEGIN IMMEDIATE and holds it while the
        // store tries to insert.
        fixtures::Connection holder(databasePath());
        QVERIFY(holder.database().isOpen());
        QSqlQuery query(holder.database());
        QVERIFY(query.exec(QStringLiteral("BEGIN IMMEDIATE")));

        const QStringList rows = fixtures::tableDump(databasePath());
        // The store must give up with the database-failure message instead of waiting for the lock
        // forever, and must not leave a partial row.
        QVERIFY_FAILURE(store.accept(fixtures::capture(id(1))), 503, databaseFailure);
        QCOMPARE(fixtures::tableDump(databasePath()), rows);

        QVERIFY(query.exec(QStringLiteral("ROLLBACK")));
    }
    // Once the holder rolls back, the same capture is accepted, so the failed attempt left no lock
    // or transaction behind in the store.
    QVERIFY(store.accept(fixtures::capture(id(1))));
}

void StoreTest::importBatch()
{
    Store store(directory->path());
    QVERIFY(store.accept(fixtures::capture(id(1))));
    int added = -1;
    int existing = -1;

    // A producer that sinks nothing still completes and sets both counters to zero.
    store.importBatch([](const Store::Sink&) {}, added, existing);
    QCOMPARE(added, 0);
    QCOMPARE(existing, 0);

    // id(1) is already stored and id(2) is sent twice: one added, two existing, so a repeat within
    // the same batch counts as existing.
    store.importBatch(
        [](const Store::Sink& sink) {
            sink(fixtures::capture(id(1)));
            sink(fixtures::capture(id(2)));
            sink(fixtures::capture(id(2)));
        },
        added, existing);
    QCOMPARE(added, 1);
    QCOMPARE(existing, 2);

    // A conflict at the third capture undoes the two before it.
    const QStringList rows = fixtures::tableDump(databasePath());
    QVERIFY_FAILURE(store.importBatch(
                        [](const Store::Sink& sink) {
                            sink(fixtures::capture(id(3)));
                            sink(fixtures::capture(id(4)));
                            // id(1) with another product number is a conflict; its 409 propagates
                            // and the counters are zero again.
                            sink(fixtures::capture(id(1), QStringLiteral("999999")));
                        },
                        added, existing),
                    409, QStringLiteral("相同提取编号对应不同内容，已保留原记录"));
    QCOMPARE(added, 0);
    QCOMPARE(existing, 0);
    QCOMPARE(fixtures::tableDump(databasePath()), rows);

    // An exception thrown by the producer itself propagates unchanged with its status and message,
    // and id(5), already sunk, is rolled back.
    QVERIFY_FAILURE(store.importBatch(
                        [](const Store::Sink& sink) {
                            sink(fixtures::capture(id(5)));
                            throw Failure(499, QStringLiteral("操作已取消"));
                        },
                        added, existing),
                    499, QStringLiteral("操作已取消"));
    QCOMPARE(fixtures::tableDump(databasePath()), rows);
}

// A large batch does not leave its size in the write-ahead log for as long as the store
// stays open; a reader elsewhere neither fails nor delays it.
void StoreTest::largeBatchLeavesNoLog()
{
    // 24 captures of 1 MiB products, built and held in memory before the store opens; each batch
    // below imports 8 of them.
    QList<Capture> captures;
    for (int i = 1; i <= 24; ++i)
        captures.append(build(fixtures::envelope(id(i)), fixtures::productOfSize(1 << 20),
                              QStringLiteral("ZIP 导入")));
    // Imports captures first to first+7 in one batch and returns how many were added.
    const auto batch = [&captures](Store& store, int first) {
        int added = 0;
        int existing = 0;
        store.importBatch(
            [&](const Store::Sink& sink) {
                for (int i = first; i < first + 8; ++i)
                    sink(captures.at(i));
            },
            added, existing);
        return added;
    };
    const QString log = databasePath() + QStringLiteral("-wal");

    Store store(directory->path());
    QCOMPARE(batch(store, 0), 8);
    // After a batch with no other reader, the log file is empty: its 8 MiB did not stay in it.
    QCOMPARE(QFileInfo(log).size(), 0);
    QCOMPARE(sqliteShell(databasePath(), QStringLiteral("SELECT count(*) FROM captures;")),
             QStringLiteral("8\n"));

    {
        fixtures::Connection reader(databasePath());
        QVERIFY(reader.database().isOpen());
        QSqlQuery query(reader.database());
        // An open read transaction holds a snapshot, so the store cannot restart the log until
        // this reader commits.
        QVERIFY(query.exec(QStringLiteral("BEGIN")));
        QVERIFY(query.exec(QStringLiteral("SELECT count(*) FROM captures")));
        QVERIFY(query.next());
        // The store's busy time-out is 5 s; the checkpoint must not spend it.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(batch(store, 8), 8);
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        // With the snapshot held, the second batch's pages remain in the log, well over 8 MiB; the
        // batch still finished within the time limit above.
        QVERIFY(QFileInfo(log).size() > 8 << 20);
        query.finish();
        QVERIFY(query.exec(QStringLiteral("COMMIT")));
    }

    // With the reader gone, the next batch leaves the log empty again, and the shell confirms all
    // 24 rows and an intact file.
    QCOMPARE(batch(store, 16), 8);
    QCOMPARE(QFileInfo(log).size(), 0);
    QCOMPARE(store.read(id(24)).product, captures.last().product);
    QCOMPARE(sqliteShell(databasePath(),
                         QStringLiteral("PRAGMA integrity_check; SELECT count(*) FROM captures;")),
             QStringLiteral("ok\n24\n"));
}

// Commits leave the database file alone, past the point where SQLite would have copied the
// log by itself; the store copies it when asked, without waiting for a reader elsewhere, and
// the log then starts over.
void StoreTest::checkpointsWhenAsked()
{
    const QString log = databasePath() + QStringLiteral("-wal");
    // About 200 KB per product, so the loop below reaches the cap in a few dozen accepts; the 100
    // limit keeps a store that never reports the cap from looping forever.
    const QJsonObject product = fixtures::productOfSize(200000);
    Store store(directory->path());
    const qint64 before = QFileInfo(databasePath()).size();
    int count = 0;
    // Each call builds the next capture with a new sequential identifier and the same product.
    const auto next = [&] {
        return build(fixtures::envelope(id(++count)), product, QStringLiteral("手机同步"));
    };
    while (!store.logPastCap() && count < 100)
        QVERIFY(store.accept(next()));
    // 1000 pages, SQLite's own threshold, hold about 4 MB.
    QVERIFY2(QFileInfo(log).size() > 4100000, qPrintable(QString::number(QFileInfo(log).size())));
    // The database file has not grown, so no commit copied the log into it, even past SQLite's own
    // automatic threshold.
    QCOMPARE(QFileInfo(databasePath()).size(), before);

    {
        fixtures::Connection reader(databasePath());
        QVERIFY(reader.database().isOpen());
        QSqlQuery query(reader.database());
        QVERIFY(query.exec(QStringLiteral("BEGIN")));
        QVERIFY(query.exec(QStringLiteral("SELECT count(*) FROM captures")));
        QVERIFY(query.next());
        // Committed while the reader's snapshot is open, so the checkpoint below runs with a
        // reader present.
        QVERIFY(store.accept(next()));
        // The store's busy time-out is 5 s; the checkpoint must not spend it.
        QElapsedTimer clock;
        clock.start();
        store.checkpoint();
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        // The file grew by more than 3 MB, so the checkpoint copied log content into it even
        // though the reader was open, and it did so without waiting for the reader.
        QVERIFY(QFileInfo(databasePath()).size() > before + 3000000);
        // While the reader holds its snapshot, the log cannot start over.
        const qint64 held = QFileInfo(log).size();
        QVERIFY(store.accept(next()));
        QVERIFY(QFileInfo(log).size() > held);
        // The log did not restart, so it stays past the cap until a checkpoint can run with no
        // reader holding it.
        QVERIFY(store.logPastCap());
        query.finish();
        QVERIFY(query.exec(QStringLiteral("COMMIT")));
    }

    // The log starts over at the front of its file, which keeps its size.
    store.checkpoint();
    const qint64 grown = QFileInfo(log).size();
    QVERIFY(store.accept(next()));
    QVERIFY(!store.logPastCap());
    QCOMPARE(QFileInfo(log).size(), grown);
    QCOMPARE(sqliteShell(databasePath(),
                         QStringLiteral("PRAGMA integrity_check; SELECT count(*) FROM captures;")),
             QStringLiteral("ok\n%1\n").arg(count));
}

void StoreTest::sixteenMiBProduct()
{
    // A product of exactly maxProductBytes, the largest the store accepts, built through the same
    // path as any other capture.
    const Capture large = build(fixtures::envelope(id(1)), fixtures::productOfSize(maxProductBytes),
                                QStringLiteral("手机同步"));
    QCOMPARE(large.product.size(), maxProductBytes);

    Store store(directory->path());
    QVERIFY(store.accept(large));
    // The same large capture sent again is a duplicate, which takes reading and verifying the
    // stored detail of that size.
    QVERIFY(!store.accept(large));
    QCOMPARE(store.read(id(1)).product, large.product);

    // A stored product over the limit is damaged even when its digest matches.
    const QByteArray oversized = large.product + ' ';
    // Copies the row as id(2) with a product one byte longer and the hex digest of that longer
    // product cast to a blob, so the digest matches and only the size is wrong.
    QVERIFY(fixtures::runSql(databasePath(),
                             {QStringLiteral("INSERT INTO captures SELECT '%1',run_id,goods_id,"
                                             "title,captured_at,received_at,source,CAST('%2' AS "
                                             "BLOB),product || CAST(' ' AS BLOB),platform FROM "
                                             "captures")
                                  .arg(id(2), QString::fromLatin1(sha256Hex(oversized)))}));
    QVERIFY_FAILURE(store.read(id(2)), 503, QStringLiteral("本地详情校验失败，原数据已保留"));
}

void StoreTest::pageDefaultsAndClamps_data()
{
    // Each row gives the page request and the offset and limit the reply must echo after defaults
    // and clamping.
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("limit");

    // Defaults: offset 0, limit 100.
    QTest::newRow("empty request") << QJsonObject() << 0 << 100;
    // Limits clamp to 1 through 200: 0 and -3 give 1, 1000 gives 200.
    QTest::newRow("limit 0") << QJsonObject{{QStringLiteral("limit"), 0}} << 0 << 1;
    QTest::newRow("limit 1000") << QJsonObject{{QStringLiteral("limit"), 1000}} << 0 << 200;
    // A limit that is not a whole number that fits in 32 bits falls back to the default 100
    // instead of being rounded or truncated.
    QTest::newRow("limit 2.5") << QJsonObject{{QStringLiteral("limit"), 2.5}} << 0 << 100;
    QTest::newRow("limit beyond 32 bits")
        << QJsonObject{{QStringLiteral("limit"), qint64(1) << 32}} << 0 << 100;
    QTest::newRow("limit negative") << QJsonObject{{QStringLiteral("limit"), -3}} << 0 << 1;
    // A negative offset becomes 0, and an offset that is not a number is ignored.
    QTest::newRow("offset -5") << QJsonObject{{QStringLiteral("offset"), -5}} << 0 << 100;
    QTest::newRow("offset string")
        << QJsonObject{{QStringLiteral("offset"), QStringLiteral("2")}} << 0 << 100;
    QTest::newRow("offset 2 limit 2")
        << QJsonObject{{QStringLiteral("offset"), 2}, {QStringLiteral("limit"), 2}} << 2 << 2;
    // An offset past the last product is kept as given and returns no rows, with the counts still
    // filled in.
    QTest::newRow("offset past the end")
        << QJsonObject{{QStringLiteral("offset"), 50}} << 50 << 100;
}

void StoreTest::pageDefaultsAndClamps()
{
    QFETCH(QJsonObject, request);
    QFETCH(int, offset);
    QFETCH(int, limit);
    Store store(directory->path());
    // Five products, the second with an older version.
    for (int n = 1; n <= 5; ++n)
        QVERIFY(store.accept(
            fixtures::capture(id(n), QStringLiteral("10000%1").arg(n), 1700000000000 + n)));
    // An older version of product 100002; with the default newest-only view it is hidden, so
    // filtered is 5 while total is 6 and goods 5.
    QVERIFY(store.accept(fixtures::capture(id(6), QStringLiteral("100002"), 1600000000000)));

    const QJsonObject page = store.page(request);
    QCOMPARE(page.value(QStringLiteral("offset")).toInt(), offset);
    QCOMPARE(page.value(QStringLiteral("limit")).toInt(), limit);
    QCOMPARE(page.value(QStringLiteral("filtered")).toInteger(), 5);
    QCOMPARE(page.value(QStringLiteral("total")).toInteger(), 6);
    QCOMPARE(page.value(QStringLiteral("goods")).toInteger(), 5);
    const QStringList newestFirst{id(5), id(4), id(3), id(2), id(1)};
    // QStringList::mid returns what is left past the offset, so the offset 50 row expects an empty
    // list.
    QCOMPARE(captureIds(page), newestFirst.mid(offset, limit));
}

// A page reads its rows' columns, never their product details: the platform column sits
// behind the detail in the row, and reading it there walks every overflow page of a large
// detail. The shim counts the file reads of one page query.
void StoreTest::pageLeavesDetailsUnread()
{
    // The shim must be installed before the store opens its file so that later reads go through
    // it.
    faults::installSqliteShim();
    Store store(directory->path());
    for (int i = 0; i < 8; ++i) {
        const QString goods = QString::number(600000 + i);
        QJsonObject metadata = fixtures::envelope(id(i), goods, 1700000000000 + i);
        // Each product detail is 2 MiB, far larger than the page's own columns, so reading details
        // would dominate the count.
        metadata.insert(QStringLiteral("product"), fixtures::productOfSize(2 * 1024 * 1024, goods));
        QVERIFY(store.accept(Capture::fromEnvelope(metadata)));
    }
    for (const bool latest : {true, false}) {
        // The first, uncounted query lets the measured one repeat an identical request, so only
        // the reads of a repeated page query are counted.
        store.page({{QStringLiteral("latest"), latest}});
        // Armed with the largest int; counted() then returns the reads the shim saw during the one
        // page query between arming and disarming.
        faults::arm(std::numeric_limits<int>::max());
        const QJsonObject page = store.page({{QStringLiteral("latest"), latest}});
        const int reads = faults::counted();
        faults::disarm();
        QCOMPARE(page.value(QStringLiteral("rows")).toArray().size(), 8);
        QCOMPARE(page.value(QStringLiteral("rows"))
                     .toArray()
                     .first()
                     .toObject()
                     .value(QStringLiteral("platform")),
                 QJsonValue(QStringLiteral("pinduoduo")));
        // 8 details of 2 MiB span about 4,000 pages; the page itself needs a handful.
        QVERIFY2(reads < 400, qPrintable(QString::number(reads)));
    }
}

void StoreTest::pageVersionsAndTies()
{
    Store store(directory->path());
    // As text, second sorts after first, so it is the newest of two versions with equal capture
    // times.
    const QString first = QStringLiteral("10000000-0000-4000-8000-000000000000");
    const QString second = QStringLiteral("20000000-0000-4000-8000-000000000000");
    // Same product, same time: the greater identifier is the newest.
    QVERIFY(store.accept(
        fixtures::capture(second, QStringLiteral("5555"), 1700000000000, QStringLiteral("乙"))));
    QVERIFY(store.accept(
        fixtures::capture(first, QStringLiteral("5555"), 1700000000000, QStringLiteral("甲"))));
    QVERIFY(store.accept(fixtures::capture(id(9), QStringLiteral("7777"), 1))); // oldest

    QJsonObject page = store.page({});
    // Newest versions by default: product 5555 shows once, as second, and the oldest product
    // follows.
    QCOMPARE(captureIds(page), (QStringList{second, id(9)}));
    const QJsonObject row = page.value(QStringLiteral("rows")).toArray().first().toObject();
    QCOMPARE(row.value(QStringLiteral("versions")).toInt(), 2);
    QCOMPARE(row.value(QStringLiteral("title")).toString(), QStringLiteral("乙"));
    QCOMPARE(row.value(QStringLiteral("goods_id")).toString(), QStringLiteral("5555"));
    QCOMPARE(row.value(QStringLiteral("captured_at")).toInteger(), 1700000000000);
    QCOMPARE(row.value(QStringLiteral("source")).toString(), QStringLiteral("手机同步"));
    QCOMPARE(row.value(QStringLiteral("platform")).toString(), QStringLiteral("pinduoduo"));
    // "bytes" is the stored detail's size, checked against the product read back.
    QCOMPARE(row.value(QStringLiteral("bytes")).toInteger(), store.read(second).product.size());
    // received_at is set by the store at accept time, so it must be within a minute of now.
    QVERIFY(qAbs(row.value(QStringLiteral("received_at")).toInteger() -
                 QDateTime::currentMSecsSinceEpoch()) < 60000);
    // Exactly nine keys per row, the same set plainPage builds; an extra key would break the
    // comparisons with it.
    QCOMPARE(row.keys().size(), 9);

    // With latest false every version is listed, each still reporting the product's two versions,
    // and filtered counts all three rows.
    page = store.page({{QStringLiteral("latest"), false}});
    QCOMPARE(captureIds(page), (QStringList{second, first, id(9)}));
    QCOMPARE(page.value(QStringLiteral("rows"))
                 .toArray()
                 .at(1)
                 .toObject()
                 .value(QStringLiteral("versions"))
                 .toInt(),
             2);
    QCOMPARE(page.value(QStringLiteral("filtered")).toInteger(), 3);

    // A non-boolean "latest" counts as true.
    QCOMPARE(captureIds(store.page({{QStringLiteral("latest"), 0}})), (QStringList{second, id(9)}));
}

void StoreTest::pageSearch_data()
{
    QTest::addColumn<QJsonValue>("search");
    QTest::addColumn<QStringList>("expected");

    // "%" must match only a literal percent sign: "ab 1000 hi" contains "100" but not "100%", so
    // only id(1) matches.
    QTest::newRow("percent literally") << QJsonValue(QStringLiteral("100%")) << QStringList{id(1)};
    QTest::newRow("underscore literally")
        << QJsonValue(QStringLiteral("a_b")) << QStringList{id(2)};
    // The escape character itself matches literally: "hi!" is found in id(3) but not in "ab 1000
    // hi".
    QTest::newRow("bang literally") << QJsonValue(QStringLiteral("hi!")) << QStringList{id(3)};
    // If the bang were not escaped, "!%" would mean a literal percent and match "100% cotton";
    // escaped, it matches only "x!%y".
    QTest::newRow("escaped bang before percent")
        << QJsonValue(QStringLiteral("!%")) << QStringList{id(4)};
    // Case is ignored for ASCII letters, so "CUP" finds "Cup 杯子".
    QTest::newRow("ascii letters ignore case")
        << QJsonValue(QStringLiteral("CUP")) << QStringList{id(5)};
    QTest::newRow("chinese") << QJsonValue(QStringLiteral("杯")) << QStringList{id(5)};
    // The search also looks inside product numbers: "8888" is part of "88889".
    QTest::newRow("product number part")
        << QJsonValue(QStringLiteral("8888")) << QStringList{id(5)};
    QTest::newRow("trimmed") << QJsonValue(QStringLiteral("  cup \n")) << QStringList{id(5)};
    // A search that is blank after trimming, or one that is not a string, applies no filter and
    // returns all six newest first.
    QTest::newRow("only blanks is no search")
        << QJsonValue(QStringLiteral(" \t "))
        << QStringList{id(6), id(5), id(4), id(3), id(2), id(1)};
    QTest::newRow("not a string is no search")
        << QJsonValue(42) << QStringList{id(6), id(5), id(4), id(3), id(2), id(1)};
    QTest::newRow("no match") << QJsonValue(QStringLiteral("zzz")) << QStringList{};
}

void StoreTest::pageSearch()
{
    QFETCH(QJsonValue, search);
    QFETCH(QStringList, expected);
    Store store(directory->path());
    // Titles and product numbers chosen so that each search above matches at most the row it
    // names, and would match others if its special characters were taken as patterns.
    const QStringList titles{QStringLiteral("100% cotton"), QStringLiteral("a_b"),
                             QStringLiteral("hi!"),         QStringLiteral("x!%y"),
                             QStringLiteral("Cup 杯子"),    QStringLiteral("ab 1000 hi")};
    const QStringList goods{QStringLiteral("1001"),  QStringLiteral("1002"),
                            QStringLiteral("1003"),  QStringLiteral("1004"),
                            QStringLiteral("88889"), QStringLiteral("1006")};
    for (int n = 1; n <= 6; ++n)
        QVERIFY(
            store.accept(fixtures::capture(id(n), goods[n - 1], 1700000000000 + n, titles[n - 1])));

    const QJsonObject page = store.page({{QStringLiteral("search"), search}});
    QCOMPARE(captureIds(page), expected);
    // filtered follows the search, while total still counts the whole library.
    QCOMPARE(page.value(QStringLiteral("filtered")).toInteger(), expected.size());
    QCOMPARE(page.value(QStringLiteral("total")).toInteger(), 6);
}

void StoreTest::pageMatchesPlainStatements_data()
{
    // Number of products and of captures spread over them, the generator seed, statements run
    // before the store opens, and statements run by the other connection later on.
    QTest::addColumn<int>("products");
    QTest::addColumn<int>("captures");
    QTest::addColumn<quint32>("seed");
    // The table as an older version or other software declared it (empty: as the store
    // makes it), and rows that only such a table can hold.
    QTest::addColumn<QStringList>("declaration");
    QTest::addColumn<QStringList>("oddRows");

    // Few products with many versions and many equal times; then enough products for
    // the deep pages of newest versions, which take another way.
    QTest::newRow("many versions") << 12 << 160 << 1u << QStringList() << QStringList();
    QTest::newRow("ties everywhere") << 30 << 120 << 2u << QStringList() << QStringList();
    // More than 1000 products, so deepNewest has newest-version offsets beyond 1000 to ask for.
    QTest::newRow("deep pages, broad searches")
        << 1100 << 2600 << 3u << QStringList() << QStringList();

    // The store's own table declaration with the identifier, capture time and platform column
    // types and the trailing options replaceable.
    const auto table = [](const QString& captureId, const QString& capturedAt,
                          const QString& platform, const QString& options) {
        return QStringLiteral("CREATE TABLE captures (capture_id %1,run_id TEXT NOT NULL,goods_id "
                              "TEXT NOT NULL,title TEXT NOT NULL,captured_at %2,received_at "
                              "INTEGER NOT NULL,source TEXT NOT NULL,sha256 BLOB NOT NULL,product "
                              "BLOB NOT NULL,platform %3)%4")
            .arg(captureId, capturedAt, platform, options);
    };
    const QString key = QStringLiteral("TEXT PRIMARY KEY");
    const QString time = QStringLiteral("INTEGER NOT NULL");
    const QString platform = QStringLiteral("TEXT NOT NULL DEFAULT 'pinduoduo'");
    // A copy of the newest row with these columns changed.
    const auto copy = [](const QString& captureId, const QString& capturedAt,
                         const QString& platform) {
        return QStringLiteral("INSERT INTO captures SELECT %1,run_id,goods_id,title,%2,"
                              "received_at,source,sha256,product,%3 FROM captures ORDER BY "
                              "captured_at DESC,capture_id DESC LIMIT 1")
            .arg(captureId, capturedAt, platform);
    };
    // A quoted literal of a new identifier, so the copies below get an identifier no other row
    // has.
    const QString newId = QStringLiteral("'%1'").arg(fixtures::newId());
    // captured_at may be NULL, and a copy of the newest row gets a NULL time; the reference's
    // comparisons treat it as SQL does.
    QTest::newRow("captured_at allowing NULL")
        << 30 << 120 << 4u
        << QStringList{table(key, QStringLiteral("INTEGER"), platform, QString())}
        << QStringList{copy(newId, QStringLiteral("NULL"), QStringLiteral("platform"))};
    // Without a primary key the copy keeps the same capture_id, so two rows share one identifier.
    QTest::newRow("no primary key, a repeated identifier")
        << 30 << 120 << 5u << QStringList{table(QStringLiteral("TEXT"), time, platform, QString())}
        << QStringList{copy(QStringLiteral("capture_id"), QStringLiteral("captured_at"),
                            QStringLiteral("platform"))};
    QTest::newRow("without rowid")
        << 30 << 120 << 6u
        << QStringList{table(key, time, platform, QStringLiteral(" WITHOUT ROWID"))}
        << QStringList();
    // The platform column compares without letter case, and the copy is stored as 'PINDUODUO'; by
    // the column's collation it is still the same product as the 'pinduoduo' rows in the reference
    // statements.
    QTest::newRow("platform without letter case")
        << 30 << 120 << 7u
        << QStringList{table(key, time, platform + QStringLiteral(" COLLATE NOCASE"), QString())}
        << QStringList{copy(newId, QStringLiteral("captured_at"), QStringLiteral("'PINDUODUO'"))};
    // The same column, but both indexes made first comparing it in binary: only the
    // table's own declaration shows that the documented statements compare it without
    // letter case.
    QTest::newRow("platform without letter case, binary indexes")
        << 30 << 120 << 8u
        << QStringList{table(key, time, platform + QStringLiteral(" COLLATE NOCASE"), QString()),
                       QStringLiteral("CREATE INDEX capture_platform_goods_time ON "
                                      "captures(platform COLLATE BINARY,goods_id,captured_at "
                                      "DESC,capture_id DESC)"),
                       QStringLiteral("CREATE INDEX capture_time_platform_goods_title ON "
                                      "captures(captured_at DESC,capture_id DESC,platform COLLATE "
                                      "BINARY,goods_id,title)")}
        << QStringList{copy(fixtures::newId().prepend(QLatin1Char('\'')).append(QLatin1Char('\'')),
                            QStringLiteral("captured_at"), QStringLiteral("'PINDUODUO'"))};
    // Another program's trigger that keeps only the newest version of a product: each
    // insert of the store also deletes rows.
    QTest::newRow("a trigger deleting older versions")
        << 30 << 120 << 9u
        << QStringList{table(key, time, platform, QString()),
                       QStringLiteral("CREATE TRIGGER keep_newest AFTER INSERT ON captures BEGIN "
                                      "DELETE FROM captures WHERE platform=NEW.platform AND "
                                      "goods_id=NEW.goods_id AND captured_at<NEW.captured_at; END")}
        << QStringList();
    // A unique title that replaces: an insert of another version with the same title
    // deletes the older row.
    QTest::newRow("a unique title replacing on conflict")
        << 30 << 120 << 10u
        << QStringList{table(key, time,
                             platform + QStringLiteral(",UNIQUE(title) ON CONFLICT REPLACE"),
                             QString())}
        << QStringList();
}

void StoreTest::pageMatchesPlainStatements()
{
    QFETCH(int, products);
    QFETCH(int, captures);
    QFETCH(quint32, seed);
    QFETCH(QStringList, declaration);
    QFETCH(QStringList, oddRows);
    // Seeded, so every run of a row produces the same captures and requests, and a failure
    // repeats.
    QRandomGenerator random(seed);
    // Returns a uniformly chosen element; the list must not be empty.
    const auto pick = [&random](const QStringList& list) {
        return list.at(int(random.bounded(quint32(list.size()))));
    };
    // Letters in both cases (ASCII ones match either way, others only as they are), the
    // pattern characters, a character outside the basic plane (a surrogate pair in
    // UTF-16), a letter and its combining accent next to the precomposed one, digits that
    // product numbers hold too.
    const QStringList pieces{
        QStringLiteral("%"),    QStringLiteral("_"),       QStringLiteral("!"),
        QStringLiteral("!%"),   QStringLiteral("Cup"),     QStringLiteral("cUP"),
        QStringLiteral("杯子"), QStringLiteral("保温"),    QStringLiteral("a_b"),
        QStringLiteral("100%"), QStringLiteral("x"),       QStringLiteral("Z9"),
        QStringLiteral("😀"),    QStringLiteral("e\u0301"), QStringLiteral("é"),
        QStringLiteral("Ä"),    QStringLiteral("ä"),       QStringLiteral("%_!"),
        QStringLiteral("1234"), QStringLiteral("ß")};
    QStringList goods;
    QStringList titles;
    for (int n = 0; n < products; ++n) {
        // All start with 1, so that searching "1" matches every row; repeats merge products.
        goods << QStringLiteral("1%1").arg(random.bounded(40000), 5, 10, QLatin1Char('0'));
        QString title;
        // Some titles empty, some close to the longest a title can be.
        const int parts = random.bounded(12) == 0   ? -1
                          : random.bounded(15) == 0 ? 300
                                                    : int(random.bounded(4));
        // Stops once the title reaches 990 characters; since a piece adds at most three characters
        // plus a space, a title stays under 994.
        for (int part = parts; part >= 0 && title.size() < 990; --part)
            title += pick(pieces) + (random.bounded(3) == 0 ? QStringLiteral(" ") : QString());
        titles << title;
    }
    // A version of a random product with its product number and title. With 120 captures the times
    // take only 31 values, so equal times within a product are common.
    const auto randomCapture = [&] {
        const int product = int(random.bounded(quint32(products)));
        // Few distinct times, so that equal times within a product are common.
        const qint64 capturedAt = 1700000000000 + random.bounded(captures / 4 + 1);
        QString captureId;
        // Four 32-bit words give 32 hexadecimal digits; the format below takes 30 of them, fixes
        // the '4' and '8' in the third and fourth groups, and canonicalId brings the result into
        // the store's form.
        for (int part = 0; part < 4; ++part)
            captureId += QStringLiteral("%1").arg(random.generate(), 8, 16, QLatin1Char('0'));
        captureId =
            canonicalId(QStringLiteral("%1-%2-4%3-8%4-%5")
                            .arg(captureId.mid(0, 8), captureId.mid(8, 4), captureId.mid(12, 3),
                                 captureId.mid(15, 3), captureId.mid(18, 12)));
        return fixtures::capture(captureId, goods.at(product), capturedAt, titles.at(product));
    };

    // The declared table is marked as version 2, the version newDatabaseLayout shows the store
    // writes, so the store works with this table as declared.
    if (!declaration.isEmpty())
        QVERIFY(fixtures::runSql(
            databasePath(), declaration + QStringList{QStringLiteral("PRAGMA user_version=2")}));
    Store store(directory->path());
    int added = 0;
    int existing = 0;
    store.importBatch(
        [&](const Store::Sink& sink) {
            for (int n = 0; n < captures; ++n)
                sink(randomCapture());
        },
        added, existing);
    // Every random identifier is new, so each sunk capture must count as added.
    QCOMPARE(added, captures);

    // The reference reads through its own connection, so it sees only what is committed and shares
    // no state with the store.
    fixtures::Connection connection(databasePath());
    QSqlDatabase& reference = connection.database();
    QVERIFY(reference.isOpen());
    // Compares the whole first page in both views, then the given number of random requests, each
    // against plainPage with the same arguments.
    const auto compareQueries = [&](int queries) {
        // The whole library, newest versions and every version, then at random.
        for (const bool latest : {true, false}) {
            QCOMPARE(store.page(QJsonObject{{QStringLiteral("latest"), latest}}),
                     plainPage(reference, QString(), latest, 0, 100));
        }
        for (int n = 0; n < queries; ++n) {
            QString search;
            // One in five requests has no search, one a single piece, one part of a title, one
            // part of a product number, and one a broad digit.
            switch (random.bounded(5)) {
            case 0:
                break;
            case 4:
                // Matches most rows: more than one walk collects.
                search = pick({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("0")});
                break;
            case 1:
                search = pick(pieces);
                break;
            case 2:
                // Up to three characters from a title, trimmed on both sides, so the search
                // matches how the store trims its input.
                search = pick(titles).trimmed().mid(int(random.bounded(3)), 3).trimmed();
                break;
            default:
                search = pick(goods).mid(int(random.bounded(3)), 2);
            }
            const bool latest = random.bounded(2) == 0;
            // A third of requests use the largest limit, 200; the rest ask for 1 to 30 rows.
            const int limit = random.bounded(3) == 0 ? 200 : int(1 + random.bounded(30));
            // Most offsets fall in the first pages; one in four is anywhere up to a few past the
            // row count, beyond the end included.
            const int offset =
                int(random.bounded(4) == 0 ? random.bounded(captures + 10) : random.bounded(40));
            const QJsonObject request{{QStringLiteral("search"), search},
                                      {QStringLiteral("latest"), latest},
                                      {QStringLiteral("offset"), offset},
                                      {QStringLiteral("limit"), limit}};
            const QJsonObject expected = plainPage(reference, search, latest, offset, limit);
            const QJsonObject actual = store.page(request);
            // Prints the request and the start of both replies before the comparison, so a
            // mismatch shows which request caused it.
            if (actual != expected)
                qWarning(
                    "request %s\nexpected %s\nactual   %s",
                    QJsonDocument(request).toJson(QJsonDocument::Compact).constData(),
                    QJsonDocument(expected).toJson(QJsonDocument::Compact).left(600).constData(),
                    QJsonDocument(actual).toJson(QJsonDocument::Compact).left(600).constData());
            QCOMPARE(actual, expected);
        }
    };
    // Only with more than 1000 products: a newest-version page at an offset from 1000 to 1049 with
    // the default limit.
    const auto deepNewest = [&] {
        if (products > 1000) {
            const QJsonObject request{{QStringLiteral("offset"), 1000 + int(random.bounded(50))}};
            QCOMPARE(store.page(request),
                     plainPage(reference, QString(), true,
                               request.value(QStringLiteral("offset")).toInt(), 100));
        }
    };

    deepNewest();
    compareQueries(60);

    // Writes of the store itself and of another connection must both show.
    QVERIFY(store.accept(randomCapture()));
    deepNewest();
    compareQueries(30);
    // The newest version of a product that has versions (and, as the product keeps its
    // title, the same title as they).
    {
        // The product with the most rows and its newest time; grouping by goods_id alone is enough
        // here because the generated rows share one platform.
        QSqlQuery newest(reference);
        QVERIFY(newest.exec(QStringLiteral("SELECT goods_id,title,MAX(captured_at) FROM captures "
                                           "GROUP BY goods_id ORDER BY COUNT(*) DESC LIMIT 1")));
        QVERIFY(newest.next());
        // A new newest version, one millisecond after the current one and with the same title,
        // changes the newest row of a product that already has many.
        QVERIFY(store.accept(fixtures::capture(fixtures::newId(), newest.value(0).toString(),
                                               newest.value(2).toLongLong() + 1,
                                               newest.value(1).toString())));
    }
    compareQueries(10);
    // Only its identifier is used: the other connection inserts a copy of the lowest-identifier
    // row moved 1,000,000 ms later under that identifier.
    const Capture other = randomCapture();
    QSqlQuery write(reference);
    QVERIFY(write.exec(QStringLiteral("INSERT INTO captures SELECT '%1',run_id,goods_id,title,"
                                      "captured_at+1000000,received_at,source,sha256,product,"
                                      "platform FROM captures ORDER BY capture_id LIMIT 1")
                           .arg(other.captureId)));
    deepNewest();
    compareQueries(30);
    // The store removes a row that another connection inserted, so its page must drop it too.
    store.remove({other.captureId});
    deepNewest();
    compareQueries(20);

    // The store's own removal of newest versions and of older ones, an import that rolls
    // back, and another connection's inserts (a newer and an older version, a new
    // product) and deletions.
    const auto someIds = [&](const QString& order, int count) {
        QStringList ids;
        QSqlQuery select(reference);
        if (!select.exec(QStringLiteral("SELECT capture_id FROM captures ORDER BY %1 LIMIT %2")
                             .arg(order)
                             .arg(count)))
            qFatal("%s", qPrintable(select.lastError().text()));
        while (select.next())
            ids << select.value(0).toString();
        return ids;
    };
    // The three newest rows and the four lowest identifiers, removed in one call; the two lists
    // may overlap, which remove accepts.
    store.remove(someIds(QStringLiteral("captured_at DESC,capture_id DESC"), 3) +
                 someIds(QStringLiteral("capture_id"), 4));
    deepNewest();
    compareQueries(20);
    // Five captures are sunk and then the producer throws, so the whole import is rolled back and
    // the pages must look as before it.
    QVERIFY_THROWS_EXCEPTION(Failure, store.importBatch(
                                          [&](const Store::Sink& sink) {
                                              for (int n = 0; n < 5; ++n)
                                                  sink(randomCapture());
                                              throw Failure(400, QStringLiteral("x"));
                                          },
                                          added, existing));
    compareQueries(20);
    // Two copies of the highest-identifier row, 5 s later and 5 s earlier: a newer and an older
    // version of its product.
    for (const QString& change :
         {QStringLiteral("captured_at+5000"), QStringLiteral("captured_at-5000")}) {
        QVERIFY(write.exec(QStringLiteral("INSERT INTO captures SELECT '%1',run_id,goods_id,title,"
                                          "%2,received_at,source,sha256,product,platform FROM "
                                          "captures ORDER BY capture_id DESC LIMIT 1")
                               .arg(fixtures::newId(), change)));
    }
    // A new product whose number and title hold pattern characters, taken from the first row the
    // table returns.
    QVERIFY(write.exec(QStringLiteral("INSERT INTO captures SELECT '%1',run_id,'19999999',"
                                      "'Cup 杯子 %_!',captured_at,received_at,source,sha256,"
                                      "product,platform FROM captures LIMIT 1")
                           .arg(fixtures::newId())));
    // Versions of one product whose platform and number are longer than the build keeps
    // aside while it looks the product up; the deletion below builds the index again.
    for (const int minutes : {0, 1, -1}) {
        // Product number "1" followed by 30 sevens and a platform of 50 'p' characters, at the
        // copied row's time and one minute either side, giving three versions of one product.
        QVERIFY(write.exec(
            QStringLiteral("INSERT INTO captures SELECT '%1',run_id,'1%2',title,captured_at+%3,"
                           "received_at,source,sha256,product,'%4' FROM captures LIMIT 1")
                .arg(fixtures::newId(), QString(30, QLatin1Char('7')))
                .arg(minutes * 60000)
                .arg(QString(50, QLatin1Char('p')))));
    }
    compareQueries(20);
    QVERIFY(store.accept(randomCapture()));
    compareQueries(10);
    // Another connection deletes the two newest rows.
    QVERIFY(write.exec(QStringLiteral("DELETE FROM captures WHERE capture_id IN (SELECT "
                                      "capture_id FROM captures ORDER BY captured_at DESC LIMIT "
                                      "2)")));
    compareQueries(20);

    // The row's extra statements; the error text explains a statement the table's declaration
    // rejects.
    for (const QString& statement : std::as_const(oddRows))
        QVERIFY2(write.exec(statement), qPrintable(write.lastError().text()));
    compareQueries(20);

    // Rows this store never writes: a NULL identifier (which a table without rowid
    // refuses), and two products whose joined platform and product number read alike.
    QVERIFY(write.exec(
        QStringLiteral("INSERT OR IGNORE INTO captures SELECT "
                       "NULL,run_id,goods_id,title,captured_at,received_at,source,"
                       "sha256,product,platform FROM captures ORDER BY capture_id LIMIT 1")));
    compareQueries(20);
    QVERIFY(write.exec(QStringLiteral("DELETE FROM captures WHERE capture_id IS NULL")));
    // Platform 'x:1' with product number '2', and below platform 'x' with '1:2': both join to
    // "x:1:2", so plainPage counts them as one product, and the store's count must agree.
    QVERIFY(write.exec(QStringLiteral("INSERT INTO captures SELECT "
                                      "'%1',run_id,'2',title,captured_at,received_at,source,sha256,"
                                      "product,'x:1' FROM captures ORDER BY capture_id LIMIT 1")
                           .arg(fixtures::newId())));
    QVERIFY(write.exec(
        QStringLiteral(
            "INSERT INTO captures SELECT '%1',run_id,'1:2',title,captured_at,received_at,source,"
            "sha256,product,'x' FROM captures ORDER BY capture_id LIMIT 1")
            .arg(fixtures::newId())));
    compareQueries(20);
}

void StoreTest::pageCacheFollowsOwnInserts()
{
    // Enough products that a deep page of the newest versions uses the ordered list.
    const int products = 1100;
    Store store(directory->path());
    int added = 0;
    int existing = 0;
    store.importBatch(
        [&](const Store::Sink& sink) {
            for (int n = 0; n < products; ++n)
                sink(fixtures::capture(id(n), QString::number(100000 + n),
                                       1700000000000 + (n % 7) * 1000));
        },
        added, existing);

    fixtures::Connection connection(databasePath());
    QSqlDatabase& reference = connection.database();
    QVERIFY(reference.isOpen());
    // Compares offsets 0, 1000 and 1090 with limit 20 in both views; on the first difference it
    // logs the step and returns false, so QVERIFY fails naming the change that broke it.
    const auto sameAsPlain = [&](const char* step) {
        for (const bool latest : {true, false}) {
            for (const int offset : {0, 1000, 1090}) {
                const QJsonObject request{{QStringLiteral("latest"), latest},
                                          {QStringLiteral("offset"), offset},
                                          {QStringLiteral("limit"), 20}};
                if (store.page(request) != plainPage(reference, QString(), latest, offset, 20)) {
                    qWarning("after %s: latest %d offset %d differs", step, int(latest), offset);
                    return false;
                }
            }
        }
        return true;
    };
    // Fills the counts and the ordered list of newest versions.
    QVERIFY(sameAsPlain("filling the cache"));

    int next = products;
    // A new product at the fifth time group, placed among existing products rather than at the
    // front.
    QVERIFY(store.accept(fixtures::capture(id(next++), QStringLiteral("999999"), 1700000005000)));
    QVERIFY(sameAsPlain("a new product"));
    // A newer version of 100500, later than every existing row, so it moves to the front of the
    // newest list.
    QVERIFY(store.accept(fixtures::capture(id(next++), QStringLiteral("100500"), 1700000009000)));
    QVERIFY(sameAsPlain("a newer version"));
    // An older version of 100501: the product's newest row and its place stay, and only versions
    // and total change.
    QVERIFY(store.accept(fixtures::capture(id(next++), QStringLiteral("100501"), 1600000000000)));
    QVERIFY(sameAsPlain("an older version"));
    // Same time as the product's newest, a larger identifier: it becomes the newest.
    QVERIFY(store.accept(
        fixtures::capture(id(next++), QStringLiteral("100502"), 1700000000000 + (502 % 7) * 1000)));
    QVERIFY(sameAsPlain("a tie broken by the identifier"));
    // An exact resend of id(5) returns false and must leave the counts unchanged.
    QVERIFY(!store.accept(
        fixtures::capture(id(5), QStringLiteral("100005"), 1700000000000 + (5 % 7) * 1000)));
    QVERIFY(sameAsPlain("a duplicate"));
    // id(6) with another capture time is a conflict; the failed accept must leave the page
    // unchanged.
    QVERIFY_THROWS_EXCEPTION(Failure,
                             store.accept(fixtures::capture(id(6), QStringLiteral("100006"), 1)));
    QVERIFY(sameAsPlain("a conflict"));

    store.importBatch(
        [&](const Store::Sink& sink) {
            for (int n = 0; n < 30; ++n)
                sink(fixtures::capture(id(next++), QString::number(100000 + n * 37 % 1200),
                                       1700000000000 + n * 500));
        },
        added, existing);
    QCOMPARE(added, 30);
    QVERIFY(sameAsPlain("an import"));
    // An import that rolls back changes nothing.
    QVERIFY_THROWS_EXCEPTION(Failure,
                             store.importBatch(
                                 [&](const Store::Sink& sink) {
                                     sink(fixtures::capture(id(next++), QStringLiteral("777777")));
                                     throw Failure(400, QStringLiteral("x"));
                                 },
                                 added, existing));
    QVERIFY(sameAsPlain("an import rolled back"));

    // Another connection's insert is not this store's to follow: its counts go.
    {
        // A second store on the same file commits a new product the first store did not write
        // itself; its pages must still show it.
        Store other(directory->path());
        QVERIFY(other.accept(fixtures::capture(id(next++), QStringLiteral("888888"))));
    }
    QVERIFY(sameAsPlain("another connection's insert"));
}

void StoreTest::read()
{
    Store store(directory->path());
    const Capture original = fixtures::capture(id(1));
    QVERIFY(store.accept(original));

    // Lookup canonicalizes the identifier, so the upper-case form finds the lowercase row.
    const Capture back = store.read(id(1).toUpper());
    QCOMPARE(back.captureId, id(1));
    QCOMPARE(back.runId, original.runId);
    QCOMPARE(back.goodsId, original.goodsId);
    QCOMPARE(back.title, original.title);
    QCOMPARE(back.source, original.source);
    QCOMPARE(back.platform, original.platform);
    QCOMPARE(back.capturedAt, original.capturedAt);
    QCOMPARE(back.product, original.product);
    QCOMPARE(back.sha256, original.sha256);

    // A well-formed identifier that is not stored gives 404; one wrapped in braces is not accepted
    // as an identifier and gives 400.
    QVERIFY_FAILURE(store.read(id(2)), 404, QStringLiteral("提取记录不存在"));
    QVERIFY_FAILURE(store.read(QStringLiteral("{") + id(1) + QStringLiteral("}")), 400,
                    QStringLiteral("提取编号格式无效"));
}

void StoreTest::remove()
{
    Store store(directory->path());
    for (int n = 1; n <= 3; ++n)
        QVERIFY(store.accept(fixtures::capture(id(n))));
    const QStringList rows = fixtures::tableDump(databasePath());
    // The message for a selection outside 1 to 200 identifiers.
    const QString selection = QStringLiteral("每次请选择 1–200 条记录");

    // An empty list and 201 entries are both refused, counting repeats, since the 201 entries are
    // all id(1).
    QVERIFY_FAILURE(store.remove({}), 400, selection);
    QStringList tooMany;
    for (int n = 0; n < 201; ++n)
        tooMany << id(1);
    QVERIFY_FAILURE(store.remove(tooMany), 400, selection);
    // One malformed identifier refuses the whole request, and the dump shows id(1) and id(2) were
    // not removed.
    QVERIFY_FAILURE(store.remove({id(1), QStringLiteral("bad"), id(2)}), 400,
                    QStringLiteral("提取编号格式无效"));
    QCOMPARE(fixtures::tableDump(databasePath()), rows);

    // Upper case, repeats and identifiers that are not stored are all fine.
    store.remove({id(1).toUpper(), id(1), id(7), id(2)});
    QCOMPARE(captureIds(store.page({})).size(), 1);
    QCOMPARE(store.read(id(3)).captureId, id(3));
    // 200 copies of an identifier already removed: at the limit, so the call is accepted although
    // nothing matches.
    tooMany.removeLast();
    store.remove(tooMany);
}

// Creates main(), which runs every test slot with a QCoreApplication; the test methods defined
// below it are still part of the run.
QTEST_GUILESS_MAIN(StoreTest)
void StoreTest::largeArraysKeepTheirValues_data()
{
    // How many elements to reserve first, and how many to push.
    QTest::addColumn<qint64>("reserved");
    QTest::addColumn<qint64>("pushed");
    QTest::newRow("none") << qint64(0) << qint64(0);
    QTest::newRow("small, as reserved") << qint64(1000) << qint64(1000);
    // 6,000,000 four-byte values are 24 MB, so the array has to grow several times, from nothing
    // or from a small reservation, and move its values each time.
    QTest::newRow("grows from nothing past large pages") << qint64(0) << qint64(6000000);
    QTest::newRow("outgrows a small reservation") << qint64(1000) << qint64(6000000);
    QTest::newRow("outgrows a large one") << qint64(5000000) << qint64(9000000);
}

// The index's arrays move when they outgrow their room and hand back what they do not use;
// values written before a move are read after it.
void StoreTest::largeArraysKeepTheirValues()
{
    QFETCH(qint64, reserved);
    QFETCH(qint64, pushed);
    LargeArray<quint32> values;
    values.reserve(std::size_t(reserved));
    for (qint64 n = 0; n < pushed; ++n)
        values.push_back(quint32(n * 2654435761u));
    QCOMPARE(values.size(), std::size_t(pushed));
    // memory() covers at least the pushed elements before trimming.
    QVERIFY(values.memory() >= std::size_t(pushed) * sizeof(quint32));
    values.trim();
    // After trim() at most 4096 bytes beyond the pushed elements remain.
    QVERIFY(values.memory() <= std::size_t(pushed) * sizeof(quint32) + 4096);
    qint64 wrong = 0;
    // Mismatches are counted rather than compared one by one, so millions of checks give one
    // result.
    for (qint64 n = 0; n < pushed; ++n)
        wrong += values[std::size_t(n)] != quint32(n * 2654435761u);
    QCOMPARE(wrong, 0);
    // A push after trim still works and lands at index pushed.
    values.push_back(7);
    QCOMPARE(values[std::size_t(pushed)], 7u);
    // clear() gives back all memory, not just the elements.
    values.clear();
    QCOMPARE(values.memory(), std::size_t(0));
}

#include "tst_store.moc"
