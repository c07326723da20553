/*
 * Sets up directories whose permission bits, entry kinds and owners a test depends on, and reads
 * permission bits back. makeDirectory first creates the directory, then each listed entry
 * according to its suffix, and only then applies the mode and, if asked, hands the directory to
 * another user. Giving files away needs root, which canGiveAway reports. Each step goes through
 * check, which records a test failure naming the path. Off POSIX, makeDirectory skips the test and
 * modeOf only reports whether the path exists.
 */
#include "ownership.h"

#include <QDir>
#include <QFile>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fixtures {

namespace {

#ifdef Q_OS_UNIX
// The conventional unprivileged account; any id other than ours would do.
constexpr uid_t otherUser = 65534;
constexpr gid_t otherGroup = 65534;
#endif

void check(bool done, const QString& what)
{
    // The failure is recorded, and the caller carries on with its remaining steps.
    if (!done)
        QTest::qFail(qPrintable(QStringLiteral("cannot make ") + what), __FILE__, __LINE__);
}

} // namespace

bool canGiveAway()
{
#ifdef Q_OS_UNIX
    // chown to another user requires the effective user to be root.
    return ::geteuid() == 0;
#else
    return false;
#endif
}

void makeDirectory(const QString& directory, int mode, const QStringList& entries,
                   bool othersDirectory)
{
#ifdef Q_OS_UNIX
    check(QDir().mkpath(directory), directory);
    for (const QString& entry : entries) {
        // chopped(1) strips the one-character kind suffix. A plain file name has no suffix, so
        // that branch uses the full entry further down.
        const QString name = QDir(directory).filePath(entry.chopped(1));
        const QByteArray encoded = QFile::encodeName(name);
        if (entry.endsWith(QLatin1Char('/'))) {
            check(QDir().mkdir(name), name);
        } else if (entry.endsWith(QLatin1Char('|'))) {
            check(::mkfifo(encoded.constData(), 0600) == 0, name);
        } else if (entry.endsWith(QLatin1Char('>'))) {
            // The link points at a sibling file named after the link's own path with .target
            // appended; that file is created first, so the link never dangles.
            const QByteArray target = encoded + ".target";
            QFile file(QFile::decodeName(target));
            check(file.open(QIODevice::WriteOnly), name);
            check(::symlink(target.constData(), encoded.constData()) == 0, name);
        } else {
            // A name@ entry is written like a file of ours and only then given to the other user.
            const bool given = entry.endsWith(QLatin1Char('@'));
            const QString path = given ? name : QDir(directory).filePath(entry);
            QFile file(path);
            check(file.open(QIODevice::WriteOnly) && file.write("[entry]\nkept=1\n") > 0, path);
            file.close();
            if (given)
                check(::chown(encoded.constData(), otherUser, otherGroup) == 0, name);
        }
    }
    const QByteArray encoded = QFile::encodeName(directory);
    // The mode is applied only after every entry exists, so a mode without write permission cannot
    // block creating them.
    check(::chmod(encoded.constData(), mode_t(mode)) == 0, directory);
    if (othersDirectory)
        check(::chown(encoded.constData(), otherUser, otherGroup) == 0, directory);
#else
    Q_UNUSED(directory);
    Q_UNUSED(mode);
    Q_UNUSED(entries);
    Q_UNUSED(othersDirectory);
    QTest::qSkip("POSIX ownership", __FILE__, __LINE__);
#endif
}

int modeOf(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    return int(status.st_mode & 07777);
#else
    return QFile::exists(path) ? 0 : -1;
#endif
}

} // namespace fixtures
