#pragma once

#include "capture.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace fixtures {

// A valid product detail for `goodsId`; `extra` members are merged in (and win).
QJsonObject product(const QString& goodsId = QStringLiteral("123456"),
                    const QJsonObject& extra = {});

// A valid upload envelope around product(goodsId).
QJsonObject envelope(const QString& captureId, const QString& goodsId = QStringLiteral("123456"),
                     qint64 capturedAt = 1700000000000);

// A validated capture as an upload would produce it.
tavolin::Capture capture(const QString& captureId, const QString& goodsId = QStringLiteral("123456"),
                         qint64 capturedAt = 1700000000000,
                         const QString& goodsName = QStringLiteral("商品"));

// A fresh canonical identifier.
QString newId();

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);

// Runs statements on the SQLite file at `path` through a connection of its own,
// closed again before returning. Fails the current test on the first error.
bool runSql(const QString& path, const QStringList& statements);

// Reads one value from the SQLite file at `path` through a connection of its own.
QVariant querySql(const QString& path, const QString& statement);

// Writes products.sqlite3 into `directory` as an older or newer release left it.
// withTable false leaves the file without the captures table.
void legacyDatabase(const QString& directory, int userVersion, bool withPlatform,
                    bool withTable = true);

} // namespace fixtures
