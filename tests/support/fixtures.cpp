/*
 * Builds test inputs for the capture library and reads back what it stored. Every JSON builder
 * here starts from product() and then changes it: padded to an exact size, wrapped in an upload
 * envelope, or turned into a tavolin::Capture. Every SQL helper goes through withConnection,
 * directly or through runSql. Each call therefore gets its own Connection under a fresh UUID name,
 * which is dropped on return, so no two calls share a handle and no name lingers into the next
 * test. runSql underlies addManyCaptures and legacyDatabase, while querySql and tableDump read a
 * single value and a whole table.
 */
#include "fixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QUuid>

namespace fixtures {

QJsonObject product(const QString& goodsId, const QJsonObject& extra)
{
    // Members every valid detail needs. The goods name is not ASCII, so the size of the serialised
    // detail counts UTF-8 bytes, not characters.
    QJsonObject detail{
        {QStringLiteral("goods"),
         QJsonObject{{QStringLiteral("goods_id"), goodsId},
                     {QStringLiteral("goods_name"), QStringLiteral("商品")}}},
        {QStringLiteral("sku"), QJsonArray{QJsonObject{{QStringLiteral("sku_id"), 1}}}},
        {QStringLiteral("price"), QJsonObject{{QStringLiteral("min"), 990}}},
        {QStringLiteral("section_list"), QJsonArray{}},
        {QStringLiteral("secondary_api"), QJsonObject{}},
        {QStringLiteral("activity_collection"), QJsonObject{}},
    };
    // insert replaces a member of the same name, so `extra` can override any default, as
    // tinyArraysProduct does with an empty "sku".
    for (auto it = extra.begin(); it != extra.end(); ++it)
        detail.insert(it.key(), it.value());
    return detail;
}

QJsonObject productOfSize(qsizetype bytes, const QString& goodsId)
{
    // The padding member is present but empty while measuring, so `base` already counts its key,
    // quotes and comma, and only its characters are left to add.
    QJsonObject detail = product(goodsId, {{QStringLiteral("padding"), QString()}});
    const qsizetype base = QJsonDocument(detail).toJson(QJsonDocument::Compact).size();
    // Each 'x' is one byte in compact JSON, so the result is exactly `bytes` long when `bytes` is
    // at least `base`: a base of 300 and bytes of 1000 give 700 of them.
    detail.insert(QStringLiteral("padding"), QString(bytes - base, QLatin1Char('x')));
    return detail;
}

QByteArray tinyArraysProduct(qsizetype bytes, const QString& goodsId)
{
    QByteArray detail = QJsonDocument(product(goodsId, {{QStringLiteral("sku"), QJsonArray{}}}))
                            .toJson(QJsonDocument::Compact);
    // The match "sku":[] is eight bytes long, so +7 points at its closing bracket and the runs of
    // [0] are inserted inside the empty array.
    const qsizetype skuEnd = detail.indexOf("\"sku\":[]") + 7;
    QByteArray sku;
    sku.reserve(bytes);
    // Each step adds at most four bytes, so the total never passes `bytes`: from a 200-byte detail
    // and bytes 212, sku grows to 3, 7 and then 11 bytes, then stops at a total of 211.
    while (detail.size() + sku.size() + 4 <= bytes)
        sku.append(sku.isEmpty() ? "[0]" : ",[0]");
    return detail.insert(skuEnd, sku);
}

QJsonObject envelope(const QString& captureId, const QString& goodsId, qint64 capturedAt)
{
    // The run_id is fixed, so every envelope built here carries the same run.
    return QJsonObject{
        {QStringLiteral("protocol"), 1},
        {QStringLiteral("platform"), QStringLiteral("pinduoduo")},
        {QStringLiteral("capture_id"), captureId},
        {QStringLiteral("run_id"), QStringLiteral("0f0e0d0c-0b0a-4909-8807-060504030201")},
        {QStringLiteral("goods_id"), goodsId},
        {QStringLiteral("captured_at"), capturedAt},
        {QStringLiteral("product"), product(goodsId)},
    };
}

tavolin::Capture capture(const QString& captureId, const QString& goodsId, qint64 capturedAt,
                         const QString& goodsName)
{
    // The name is changed on a copy of "goods" and put back, because value() hands the nested
    // object out by value.
    QJsonObject detail = product(goodsId);
    QJsonObject goods = detail.value(QStringLiteral("goods")).toObject();
    goods.insert(QStringLiteral("goods_name"), goodsName);
    detail.insert(QStringLiteral("goods"), goods);
    // The envelope is built around the default product, and its "product" is then replaced with
    // the renamed detail before fromEnvelope turns it into a Capture.
    QJsonObject metadata = envelope(captureId, goodsId, capturedAt);
    metadata.insert(QStringLiteral("product"), detail);
    return tavolin::Capture::fromEnvelope(metadata);
}

QString newId()
{
    // WithoutBraces gives the bare hyphenated form, without the surrounding braces that toString()
    // adds by default.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, the same as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as a failure too, and either one ends the whole test program rather
    // than only the current test.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write fixture file %s", qPrintable(path));
}

// Each connection registers under a new UUID name, so two connections to the same file within one
// test never replace one another.
Connection::Connection(const QString& path)
    : name(QUuid::createUuid().toString())
    , connection(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name))
{
    connection.setDatabaseName(path);
    // A failed open is not reported here: withConnection checks isOpen, and other users of
    // database() have to check it themselves.
    connection.open();
}

Connection::~Connection()
{
    connection.close();
    // No handle may outlive the removal, or Qt warns that the connection is still in use.
    connection = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

bool addManyCaptures(const QString& directory, int rows)
{
    // The insert names no columns, so the ten values must match the captures table column for
    // column. The recursive CTE yields i from 1 up to rows.
    return runSql(
        QDir(directory).filePath(QStringLiteral("products.sqlite3")),
        {QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<") +
         QString::number(rows) +
         QStringLiteral(
             ") INSERT INTO captures SELECT printf('00000000-0000-4000-8000-%012d',i),'run',"
             "printf('%d',100000+i%50000),CASE WHEN i%10=0 THEN '保温杯 '||i ELSE '杯子 '||i "
             "END,1700000000000+i,1700000000000+i,'手机同步',x'00',x'7b7d','pinduoduo' FROM n")});
}

bool runSql(const QString& path, const QStringList& statements)
{
    // One query object runs the statements in order with no transaction of its own. A failure
    // stops at that statement and leaves the earlier ones applied.
    return withConnection(path, [&](QSqlDatabase& database) {
        QSqlQuery query(database);
        for (const QString& statement : statements) {
            if (!query.exec(statement)) {
                qWarning("fixture statement failed: %s: %s", qPrintable(statement),
                         qPrintable(query.lastError().text()));
                return false;
            }
        }
        return true;
    });
}

QVariant querySql(const QString& path, const QString& statement)
{
    return withConnection(path, [&](QSqlDatabase& database) {
        QSqlQuery query(database);
        // Only the first column of the first row is read. A failed statement and an empty result
        // both give an invalid QVariant.
        if (!query.exec(statement) || !query.next())
            return QVariant();
        return query.value(0);
    });
}

void legacyDatabase(const QString& directory, int userVersion, bool withPlatform, bool withTable)
{
    QStringList statements;
    if (withTable) {
        // The %1 slot either appends a platform column with a default or leaves that column out,
        // depending on withPlatform.
        statements
            << QStringLiteral(
                   "CREATE TABLE captures (capture_id TEXT PRIMARY KEY,run_id TEXT NOT "
                   "NULL,goods_id "
                   "TEXT NOT NULL,title TEXT NOT NULL,captured_at INTEGER NOT NULL,received_at "
                   "INTEGER "
                   "NOT NULL,source TEXT NOT NULL,sha256 BLOB NOT NULL,product BLOB NOT NULL%1)")
                   .arg(withPlatform ? QStringLiteral(",platform TEXT NOT NULL DEFAULT "
                                                      "'pinduoduo'")
                                     : QString());
        // The inserted row takes its id, goods id, time, hash and product from a capture built the
        // way an upload builds one, while its title is fixed to a different name.
        const tavolin::Capture old =
            capture(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"));
        // platform is not listed, so when the column exists the row takes its default. Single
        // quotes in the product JSON are doubled so they stay inside the SQL literal.
        statements << QStringLiteral("INSERT INTO captures(capture_id,run_id,goods_id,title,"
                                     "captured_at,received_at,source,sha256,product) VALUES('%1',"
                                     "'','%2','旧商品',%3,%3,'手机同步',CAST('%4' AS BLOB),"
                                     "CAST('%5' AS BLOB))")
                          .arg(old.captureId, old.goodsId, QString::number(old.capturedAt),
                               QString::fromLatin1(old.sha256),
                               QString::fromUtf8(old.product)
                                   .replace(QLatin1Char('\''), QLatin1String("''")));
    }
    statements << QStringLiteral("PRAGMA user_version=%1").arg(userVersion);
    if (!runSql(QDir(directory).filePath(QStringLiteral("products.sqlite3")), statements))
        qFatal("cannot build the legacy fixture database");
}

} // namespace fixtures

namespace fixtures {

QStringList tableDump(const QString& databasePath)
{
    return withConnection(databasePath, [&](QSqlDatabase& database) {
        QStringList rows;
        QSqlQuery query(database);
        // A failed query becomes a row of its own rather than a test failure, so comparing two
        // dumps still shows the error text.
        if (!query.exec(QStringLiteral("SELECT * FROM captures ORDER BY capture_id"))) {
            rows << QStringLiteral("error: ") + query.lastError().text();
            return rows;
        }
        while (query.next()) {
            QStringList values;
            for (int i = 0; i < query.record().count(); ++i) {
                const QVariant value = query.value(i);
                // Each value is written as its type name plus the hex of its bytes, so an integer
                // and its text, or a BLOB and the same TEXT, dump differently.
                values << QString::fromLatin1(value.typeName()) + QLatin1Char(':') +
                              QString::fromLatin1(value.toByteArray().toHex());
            }
            rows << values.join(QLatin1Char('|'));
        }
        return rows;
    });
}

} // namespace fixtures
