#include "privatefiles.h"

#include "localfiles.h"
#include "pairing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace product {

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Empty when the settings file is absent or a regular file of the user's own (then made
// owner-only, as it holds the connection code), otherwise why it is refused. What was
// opened is judged, and the open does not wait; an own file that cannot be opened is
// left for the settings class to report.
QString checkSettingsFile(const QString& path)
{
#ifdef Q_OS_UNIX
    const QString notRegular = QStringLiteral("设置文件 desktop.ini 不是普通文件");
    const QString others = QStringLiteral("设置文件 desktop.ini 属于其他用户，已拒绝读取");
    const QByteArray name = QFile::encodeName(path);
    const int handle = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (handle < 0) {
        if (::lstat(name.constData(), &status) != 0)
            return QString();
        if (!S_ISREG(status.st_mode))
            return notRegular;
        return status.st_uid == ::geteuid() ? QString() : others;
    }
    QString problem;
    if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode))
        problem = notRegular;
    else if (status.st_uid != ::geteuid())
        problem = others;
    else if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        // A file we may read and not change still gives a usable code.
        ::fchmod(handle, S_IRUSR | S_IWUSR);
    ::close(handle);
    return problem;
#else
    Q_UNUSED(path);
    return QString();
#endif
}

} // namespace

DataDirectory prepareDataDirectory(const QString& path)
{
    const tavolin::PrivateDirectory directory = tavolin::preparePrivateDirectory(path);
    if (!directory.error.isEmpty())
        return {QString(), directory.error};
    const QString problem = checkSettingsFile(settingsPath(directory.path));
    if (!problem.isEmpty())
        return {QString(), problem};
    return {directory.path, QString()};
}

QString settingsPath(const QString& directory)
{
    return QDir(directory).filePath(QStringLiteral("desktop.ini"));
}

bool saveSettings(QSettings& settings)
{
    settings.sync();
    return settings.status() == QSettings::NoError &&
           tavolin::syncDirectory(QFileInfo(settings.fileName()).path());
}

QString connectionCode(const QString& directory)
{
    const QString path = settingsPath(directory);
    const QString key = QStringLiteral("connection/token");
    if (!checkSettingsFile(path).isEmpty())
        return {};
    if (QFileInfo::exists(path)) {
        const QSettings settings(path, QSettings::IniFormat);
        if (settings.status() != QSettings::NoError)
            return {};
        const QString stored = settings.value(key).toString();
        if (!stored.isEmpty())
            return stored;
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
    if (!saveSettings(settings))
        return {};
    return token;
}

} // namespace product
