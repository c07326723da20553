#pragma once

#include "failure.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

struct sqlite3;

namespace tavolin {

inline Failure databaseFailure()
{
    return Failure(503, QStringLiteral("本地数据库操作失败，请检查磁盘空间和数据目录"));
}

inline void execute(QSqlQuery& query, const QString& statement)
{
    if (!query.exec(statement))
        throw databaseFailure();
}

inline void prepare(QSqlQuery& query, const QString& statement)
{
    query.setForwardOnly(true);
    if (!query.prepare(statement))
        throw databaseFailure();
}

inline void execute(QSqlQuery& query)
{
    if (!query.exec())
        throw databaseFailure();
}

// Steps to the first row; a step that fails is a database failure, not "no row".
inline bool firstRow(QSqlQuery& query)
{
    if (query.next())
        return true;
    if (query.lastError().isValid())
        throw databaseFailure();
    return false;
}

// The SQLite connection under Qt's, for what Qt's driver does not offer.
inline sqlite3* nativeHandle(const QSqlDatabase& database)
{
    const QVariant value = database.driver()->handle();
    if (!value.isValid() || qstrcmp(value.typeName(), "sqlite3*") != 0)
        throw databaseFailure();
    sqlite3* connection = *static_cast<sqlite3* const*>(value.constData());
    if (!connection)
        throw databaseFailure();
    return connection;
}

} // namespace tavolin
