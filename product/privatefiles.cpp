#include "privatefiles.h"

#include "pairing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <utility>

namespace product {

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

bool makePrivateDirectory(const QString& path)
{
    if (path.isEmpty())
        return false;
#ifdef Q_OS_WIN
    return QDir().mkpath(path);
#else
    // Only the directories made here get the private mode; existing ones are left alone.
    QStringList missing;
    for (QString current = QDir::cleanPath(QDir(path).absolutePath()); !QFileInfo::exists(current);
         current = QFileInfo(current).path())
        missing.prepend(current);
    for (const QString& directory : std::as_const(missing))
        QDir().mkdir(directory,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return QFileInfo(path).isDir();
#endif
}

QString settingsPath(const QString& directory)
{
    return QDir(directory).filePath(QStringLiteral("desktop.ini"));
}

QString connectionCode(const QString& directory)
{
    const QString path = settingsPath(directory);
    const QString key = QStringLiteral("connection/token");
    if (QFileInfo::exists(path)) {
        const QSettings settings(path, QSettings::IniFormat);
        if (settings.status() != QSettings::NoError)
            return {};
        const QString stored = settings.value(key).toString();
        // A file from an older release may still be readable by others. Tightening it is
        // worth a try, but a file we may read and not change still gives a usable code.
        if (!stored.isEmpty()) {
            QFile::setPermissions(path, ownerOnly);
            return stored;
        }
        if (!QFile::setPermissions(path, ownerOnly))
            return {};
    } else {
        // The file is about to hold the code: make it private before anything is written
        // (a settings save replaces the file but keeps its permissions).
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly))
            return {};
    }
    const QString token = newToken();
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(key, token);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return {};
    return token;
}

} // namespace product
