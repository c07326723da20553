#pragma once

#include "capture.h"
#include "failure.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace fixtures {

// A valid product detail for `goodsId`; `extra` members are merged in (and win).
QJsonObject product(const QString& goodsId = QStringLiteral("123456"),
                    const QJsonObject& extra = {});

// A valid product detail whose compact serialisation is exactly `bytes` long.
QJsonObject productOfSize(qsizetype bytes, const QString& goodsId = QStringLiteral("123456"));

// A valid product detail of about `bytes` once compact whose "sku" is nothing but
// arrays of one number ([[0],[0],...]): cheap text that is dear to parse.
QByteArray tinyArraysProduct(qsizetype bytes, const QString& goodsId = QStringLiteral("123456"));

// A valid upload envelope around product(goodsId).
QJsonObject envelope(const QString& captureId, const QString& goodsId = QStringLiteral("123456"),
                     qint64 capturedAt = 1700000000000);

// A validated capture as an upload would produce it.
tavolin::Capture capture(const QString& captureId,
                         const QString& goodsId = QStringLiteral("123456"),
                         qint64 capturedAt = 1700000000000,
                         const QString& goodsName = QStringLiteral("商品"));

// A fresh canonical identifier.
QString newId();

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);

// A connection of its own to the SQLite file at `path`, opened at once. It is closed and
// removed however the scope is left, so that a failed check cannot leave its name behind
// for the next test.
class Connection
{
public:
    explicit Connection(const QString& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    QSqlDatabase& database() { return connection; }

private:
    QString name;
    QSqlDatabase connection;
};

// Runs `work` on a Connection to `path` and returns what it returns; a file that does not
// open ends the test program.
template <typename Work> auto withConnection(const QString& path, Work work)
{
    Connection connection(path);
    if (!connection.database().isOpen())
        qFatal("cannot open fixture database %s", qPrintable(path));
    return work(connection.database());
}

// Runs statements on the SQLite file at `path` through a connection of its own,
// closed again before returning. Fails the current test on the first error.
bool runSql(const QString& path, const QStringList& statements);

// Reads one value from the SQLite file at `path` through a connection of its own.
QVariant querySql(const QString& path, const QString& statement);

// Adds `rows` captures to the library in `directory` through SQL, too many to index in
// one slice: 50,000 products, capture i of product 100000 + i % 50000 at 1700000000000 +
// i, titled "保温杯 i" for every tenth i and "杯子 i" otherwise.
bool addManyCaptures(const QString& directory, int rows);

// Writes products.sqlite3 into `directory` as an older or newer release left it.
// withTable false leaves the file without the captures table.
void legacyDatabase(const QString& directory, int userVersion, bool withPlatform,
                    bool withTable = true);

} // namespace fixtures

namespace fixtures {

// Every row of the captures table as text, in identifier order, to prove that a
// failed operation left the table exactly as it was.
QStringList tableDump(const QString& databasePath);

} // namespace fixtures

// Fails the current test unless `expression` throws tavolin::Failure with exactly
// this status and message.
#define QVERIFY_FAILURE(expression, expectedStatus, expectedMessage)                               \
    do {                                                                                           \
        try {                                                                                      \
            expression;                                                                            \
            QFAIL("no Failure thrown by " #expression);                                            \
        } catch (const tavolin::Failure& failure_) {                                               \
            QCOMPARE(failure_.message, QString(expectedMessage));                                  \
            QCOMPARE(failure_.status, expectedStatus);                                             \
        }                                                                                          \
    } while (false)
