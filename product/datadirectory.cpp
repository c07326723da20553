#include "datadirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace product {

namespace {

bool holds(const QString& directory, const QString& name)
{
    // Any kind of entry counts: a directory of that name still means the place was used.
    return QFileInfo::exists(QDir(directory).filePath(name));
}

} // namespace

QString defaultDataDirectory()
{
    const QString current = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);

    // An empty LOCALAPPDATA would make the fixed location relative to whatever the
    // working directory happens to be, so it counts as not set.
    const QString base = qEnvironmentVariableIsEmpty("LOCALAPPDATA")
                             ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                             : QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    const QString fixed = QDir(base).filePath(QStringLiteral("Quenlow/Quenlow"));

    const QString database = QStringLiteral("products.sqlite3");
    if (holds(current, database))
        return current;
    if (holds(fixed, database) || holds(fixed, QStringLiteral("desktop.ini")))
        return fixed;
    return current;
}

} // namespace product
