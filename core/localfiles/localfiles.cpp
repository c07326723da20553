#include "localfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <iterator>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavolin {

namespace {

PrivateDirectory refused(const QString& message)
{
    return {QString(), message};
}

#ifdef Q_OS_UNIX

// A descriptor closed on every way out.
class Descriptor
{
public:
    explicit Descriptor(int handle)
        : handle(handle)
    {}
    ~Descriptor()
    {
        if (handle >= 0)
            ::close(handle);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    const int handle;
};

QString cannotOpen()
{
    return QStringLiteral("无法打开资料目录");
}

QString othersDirectory()
{
    return QStringLiteral("资料目录属于其他用户，已拒绝使用");
}

// True when the directory holds nothing but what the receiver itself puts there, each
// a regular file of `owner`: only then is making it private certain to take nothing from
// anyone.
bool onlyOwnFiles(int directory, uid_t owner)
{
    static const char* const own[] = {"products.sqlite3", "products.sqlite3-wal",
                                      "products.sqlite3-shm", "desktop.ini", "receiver.lock"};
    const int listing = ::dup(directory);
    if (listing < 0)
        return false;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return false;
    }
    ::rewinddir(entries);
    bool only = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (!entry) {
            only = only && errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const bool known = std::any_of(std::begin(own), std::end(own), [name](const char* item) {
            return std::strcmp(name, item) == 0;
        });
        struct stat status;
        if (!known || ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != owner) {
            only = false;
            break;
        }
    }
    ::closedir(entries);
    return only;
}

#endif

// Creates `path` and its missing parents readable by the owner only; an existing
// directory keeps its mode. False when no directory is there afterwards.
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

} // namespace

PrivateDirectory preparePrivateDirectory(const QString& path)
{
    if (!makePrivateDirectory(path))
        return refused(QStringLiteral("无法创建资料目录"));
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
#ifndef Q_OS_UNIX
    return {absolute, QString()};
#else
    const QByteArray name = QFile::encodeName(absolute);
    const uid_t user = ::geteuid();
    const Descriptor directory(
        ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (directory.handle < 0) {
        // Another user's directory that is closed to us is still reported as theirs.
        struct stat named;
        if (::stat(name.constData(), &named) == 0 && named.st_uid != user)
            return refused(othersDirectory());
        return refused(cannotOpen());
    }
    if (::fstat(directory.handle, &opened) != 0)
        return refused(cannotOpen());
    if (opened.st_uid != user)
        return refused(othersDirectory());

    // The name every later open goes through must lead to the directory judged here:
    // resolved, and then found to be that same directory rather than one put in its
    // place since it was opened.
    char* resolvedName = ::realpath(name.constData(), nullptr);
    if (!resolvedName)
        return refused(cannotOpen());
    const QByteArray resolved(resolvedName);
    std::free(resolvedName);
    struct stat named;
    if (::lstat(resolved.constData(), &named) != 0 || !S_ISDIR(named.st_mode) ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return refused(cannotOpen());

    if ((opened.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        if (!onlyOwnFiles(directory.handle, user))
            return refused(
                QStringLiteral("资料目录对其他用户开放且含有其他文件，未更改权限，请改用专属目录"));
        if (::fchmod(directory.handle, S_IRWXU) != 0)
            return refused(QStringLiteral("无法将资料目录设为仅本人可访问"));
    }
    return {QFile::decodeName(resolved), QString()};
#endif
}

bool openRegularFile(QFile& file, const QString& path)
{
    if (path.isEmpty())
        return false;
    file.setFileName(path);
#ifdef Q_OS_UNIX
    const int handle =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0)
        return false;
    struct stat status;
    // Reads of a regular file never wait, so the flag needs no clearing.
    if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode) ||
        !file.open(handle, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(handle);
        return false;
    }
    return true;
#else
    return QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly);
#endif
}

bool syncDirectory(const QString& directory)
{
#ifdef Q_OS_UNIX
    const Descriptor handle(
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory we may write into but not read cannot be synced; what was renamed
    // into it stands.
    if (handle.handle < 0)
        return true;
    // Some file systems cannot sync a directory at all (EINVAL); any other error means
    // the rename may not be on disk.
    return ::fsync(handle.handle) == 0 || errno == EINVAL;
#else
    Q_UNUSED(directory);
    return true;
#endif
}

} // namespace tavolin
