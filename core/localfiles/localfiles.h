#pragma once

#include <QString>

class QFile;

// Opening local files that nobody else controls. Used by the core and, through a static
// library of its own, by both programs before they read anything in the data directory;
// it holds no state and throws nothing.
namespace tavolin {

// The data directory as checked for use. `path` is absolute with every link resolved:
// open everything in the directory through it, never through the name that was given,
// since a link in a shared parent could be pointed elsewhere after the check. `error`
// is the user-facing reason when the directory cannot be used; `path` is then empty.
struct PrivateDirectory
{
    QString path;
    QString error;
};

// Creates `path` when missing, then opens it and judges what was opened: it must
// belong to the effective user. When others may read, write or enter it, it is made
// owner-only if it is empty or holds nothing but the receiver's own files
// (products.sqlite3 with its -wal and -shm, desktop.ini, receiver.lock, regular files of
// the same owner); anything else is refused and left as it is, so a shared folder such
// as /srv or the user's documents is never made private.
// The checks are POSIX only: on Windows the per-user location is private already, and
// the directory is only created and made absolute.
PrivateDirectory preparePrivateDirectory(const QString& path);

// Opens `path` for reading if it is a regular file. The open does not wait (a named
// pipe or a device put there could otherwise block the caller for good), and the file
// that was opened is judged rather than the name, which can change in between.
bool openRegularFile(QFile& file, const QString& path);

// Makes the entries of `directory` (a file created or renamed into it) survive a power
// cut; a file's own sync does not cover the name that points to it. False only when
// the sync itself failed; true where a directory cannot be synced (one we may not read,
// a file system without directory sync, Windows, where NTFS journals the rename).
bool syncDirectory(const QString& directory);

} // namespace tavolin
