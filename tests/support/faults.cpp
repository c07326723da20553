#include "faults.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <vector>

namespace faults {

namespace {

bool armed = false;
int target = 0;
int operations = 0;
bool injected = false;

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs shimVfs;

// A write or truncation that no sync has covered yet.
struct Change
{
    bool truncation = false;
    qint64 offset = 0; // the new size of a truncation
    QByteArray bytes;
};

// One file as the crashing process sees it. What is on disk is what the last sync
// left; `pending` holds the changes since, in the order they were made.
struct Shadow
{
    QString path;
    QByteArray content;
    std::vector<Change> pending;
    // Created in this process and not yet made durable by a sync of its directory.
    bool created = false;
    // The system's file system syncs the directory at the first sync of a journal or
    // WAL it created, so that the file is there after a power cut.
    bool syncDirectoryOnSync = false;
};

// A file deleted with no directory sync since: on disk it is still there, under
// another name until the power cut puts it back.
struct HeldDeletion
{
    QString path;
    QString kept;
};

struct Crash
{
    bool on = false;
    int at = 0;
    bool torn = false;
    std::mt19937 random;
    int operations = 0;
    int held = 0;
    std::map<QString, std::unique_ptr<Shadow>> shadows;
    // Deleted files' shadows stay alive: nothing refers to them once SQLite deletes a
    // file, but a pointer must never dangle.
    std::vector<std::unique_ptr<Shadow>> deleted;
    std::vector<HeldDeletion> deletions;
} crash;

// The real file's state follows the shim's own in the same allocation.
struct ShimFile
{
    sqlite3_file base;
    Shadow* shadow;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

Shadow* shadowOf(sqlite3_file* file)
{
    return reinterpret_cast<ShimFile*>(file)->shadow;
}

[[noreturn]] void crashNow()
{
    powerCut();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(powerCutExitCode);
}

// Counts one change to the disk; the crashAt-th is never made.
void changing()
{
    if (++crash.operations == crash.at)
        crashNow();
}

void directorySynced(const QString& directory)
{
    for (auto& [path, shadow] : crash.shadows)
        if (QFileInfo(path).absolutePath() == directory)
            shadow->created = false;
    for (auto it = crash.deletions.begin(); it != crash.deletions.end();) {
        if (QFileInfo(it->path).absolutePath() == directory) {
            QFile::remove(it->kept);
            it = crash.deletions.erase(it);
        } else {
            ++it;
        }
    }
}

void applyChange(QByteArray& content, const Change& change)
{
    if (change.truncation) {
        content.resize(change.offset);
        return;
    }
    const qint64 end = change.offset + change.bytes.size();
    if (content.size() < end)
        content.resize(end, '\0');
    std::memcpy(content.data() + change.offset, change.bytes.constData(),
                size_t(change.bytes.size()));
}

// Lands on `disk` what a disk may have made of one unsynced change: all of it, none
// of it, or some of its sectors.
void landPartly(QByteArray& disk, const Change& change)
{
    constexpr qint64 sector = 512;
    const int fate = int(crash.random() % 3);
    if (fate == 0)
        return;
    if (fate == 1 || change.truncation) {
        applyChange(disk, change);
        return;
    }
    for (qint64 start = 0; start < change.bytes.size(); start += sector) {
        if (crash.random() & 1)
            applyChange(disk,
                        Change{false, change.offset + start, change.bytes.mid(start, sector)});
    }
}

sqlite3_file* real(sqlite3_file* file)
{
    return reinterpret_cast<ShimFile*>(file)->real();
}

int shimClose(sqlite3_file* file)
{
    return real(file)->pMethods->xClose(real(file));
}

int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    if (const Shadow* shadow = shadowOf(file)) {
        const qint64 available =
            std::clamp<qint64>(shadow->content.size() - offset, 0, qint64(amount));
        std::memcpy(buffer, shadow->content.constData() + offset, size_t(available));
        if (available == amount)
            return SQLITE_OK;
        // SQLite relies on the rest of a short read being zeroed.
        std::memset(static_cast<char*>(buffer) + available, 0, size_t(amount - available));
        return SQLITE_IOERR_SHORT_READ;
    }
    if (next())
        return SQLITE_IOERR_READ;
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int shimWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    if (Shadow* shadow = shadowOf(file)) {
        changing();
        shadow->pending.push_back(
            Change{false, offset, QByteArray(static_cast<const char*>(buffer), amount)});
        applyChange(shadow->content, shadow->pending.back());
        return SQLITE_OK;
    }
    // A full disk is the write failure users meet.
    if (next())
        return SQLITE_FULL;
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}

int shimTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    if (Shadow* shadow = shadowOf(file)) {
        changing();
        shadow->pending.push_back(Change{true, size, {}});
        applyChange(shadow->content, shadow->pending.back());
        return SQLITE_OK;
    }
    return real(file)->pMethods->xTruncate(real(file), size);
}

int shimSync(sqlite3_file* file, int flags)
{
    if (Shadow* shadow = shadowOf(file)) {
        changing();
        sqlite3_file* disk = real(file);
        for (const Change& change : shadow->pending) {
            const int result =
                change.truncation ? disk->pMethods->xTruncate(disk, change.offset)
                                  : disk->pMethods->xWrite(disk, change.bytes.constData(),
                                                           int(change.bytes.size()), change.offset);
            if (result != SQLITE_OK)
                return result;
        }
        shadow->pending.clear();
        const int result = disk->pMethods->xSync(disk, flags);
        if (result == SQLITE_OK && shadow->syncDirectoryOnSync) {
            shadow->syncDirectoryOnSync = false;
            directorySynced(QFileInfo(shadow->path).absolutePath());
        }
        return result;
    }
    if (next())
        return SQLITE_IOERR_FSYNC;
    return real(file)->pMethods->xSync(real(file), flags);
}

int shimFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    if (const Shadow* shadow = shadowOf(file)) {
        *size = shadow->content.size();
        return SQLITE_OK;
    }
    return real(file)->pMethods->xFileSize(real(file), size);
}

int shimLock(sqlite3_file* file, int level)
{
    if (next())
        return SQLITE_IOERR_LOCK;
    return real(file)->pMethods->xLock(real(file), level);
}

int shimUnlock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xUnlock(real(file), level);
}

int shimCheckReservedLock(sqlite3_file* file, int* result)
{
    return real(file)->pMethods->xCheckReservedLock(real(file), result);
}

int shimFileControl(sqlite3_file* file, int operation, void* argument)
{
    // The hint would grow the file on disk behind the shadow's back; it is only a hint.
    if (shadowOf(file) && operation == SQLITE_FCNTL_SIZE_HINT)
        return SQLITE_OK;
    return real(file)->pMethods->xFileControl(real(file), operation, argument);
}

int shimSectorSize(sqlite3_file* file)
{
    return real(file)->pMethods->xSectorSize(real(file));
}

int shimDeviceCharacteristics(sqlite3_file* file)
{
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

int shimShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory)
{
    if (next())
        return SQLITE_IOERR_SHMMAP;
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, memory);
}

// In WAL mode readers and writers lock through the shared-memory index, not the file.
// Releasing a lock never fails in the real file system, so only taking one counts.
int shimShmLock(sqlite3_file* file, int offset, int count, int flags)
{
    if ((flags & SQLITE_SHM_LOCK) && next())
        return SQLITE_IOERR_SHMLOCK;
    return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
}

void shimShmBarrier(sqlite3_file* file)
{
    real(file)->pMethods->xShmBarrier(real(file));
}

int shimShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}

// A mapping would show the disk, not the shadow: a shadowed file offers none, and
// SQLite reads instead.
int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer)
{
    if (shadowOf(file)) {
        *pointer = nullptr;
        return SQLITE_OK;
    }
    return real(file)->pMethods->xFetch(real(file), offset, amount, pointer);
}

int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer)
{
    if (shadowOf(file))
        return SQLITE_OK;
    return real(file)->pMethods->xUnfetch(real(file), offset, pointer);
}

const sqlite3_io_methods shimMethods = {
    3,
    shimClose,
    shimRead,
    shimWrite,
    shimTruncate,
    shimSync,
    shimFileSize,
    shimLock,
    shimUnlock,
    shimCheckReservedLock,
    shimFileControl,
    shimSectorSize,
    shimDeviceCharacteristics,
    shimShmMap,
    shimShmLock,
    shimShmBarrier,
    shimShmUnmap,
    shimFetch,
    shimUnfetch,
};

bool exists(const char* name)
{
    int found = 0;
    return realVfs->xAccess(realVfs, name, SQLITE_ACCESS_EXISTS, &found) == SQLITE_OK && found;
}

// The shadow of a file just opened, made from what is on disk unless this process
// already holds one (a file keeps its unsynced changes after it is closed).
Shadow* shadowFor(const char* name, sqlite3_file* disk, int flags, bool existed)
{
    const QString path = QString::fromUtf8(name);
    std::unique_ptr<Shadow>& shadow = crash.shadows[path];
    if (shadow)
        return shadow.get();
    shadow = std::make_unique<Shadow>();
    shadow->path = path;
    sqlite3_int64 size = 0;
    if (disk->pMethods->xFileSize(disk, &size) != SQLITE_OK)
        qFatal("crash mode: cannot size %s", name);
    shadow->content.resize(qsizetype(size));
    if (size > 0 && disk->pMethods->xRead(disk, shadow->content.data(), int(size), 0) != SQLITE_OK)
        qFatal("crash mode: cannot read %s", name);
    shadow->created = !existed;
    constexpr int journals = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;
    shadow->syncDirectoryOnSync = (flags & SQLITE_OPEN_CREATE) && (flags & journals);
    return shadow.get();
}

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    file->pMethods = nullptr;
    reinterpret_cast<ShimFile*>(file)->shadow = nullptr;
    if (next())
        return SQLITE_CANTOPEN;
    constexpr int durable = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL |
                            SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;
    const bool shadowed = crash.on && name && (flags & durable);
    const bool existed = shadowed && exists(name);
    sqlite3_file* realFile = reinterpret_cast<ShimFile*>(file)->real();
    const int result = realVfs->xOpen(realVfs, name, realFile, flags, outFlags);
    // SQLite closes a file only when its methods are set, failed opens included.
    if (realFile->pMethods)
        file->pMethods = &shimMethods;
    if (result == SQLITE_OK && shadowed)
        reinterpret_cast<ShimFile*>(file)->shadow = shadowFor(name, realFile, flags, existed);
    return result;
}

int shimDelete(sqlite3_vfs*, const char* name, int syncDirectory)
{
    if (!crash.on || !exists(name))
        return realVfs->xDelete(realVfs, name, syncDirectory);
    changing();
    const QString path = QString::fromUtf8(name);
    bool created = false;
    if (auto found = crash.shadows.find(path); found != crash.shadows.end()) {
        created = found->second->created;
        crash.deleted.push_back(std::move(found->second));
        crash.shadows.erase(found);
    }
    if (syncDirectory & 1) {
        const int result = realVfs->xDelete(realVfs, name, syncDirectory);
        directorySynced(QFileInfo(path).absolutePath());
        return result;
    }
    // A file whose creation never reached the disk leaves nothing to bring back.
    if (created)
        return realVfs->xDelete(realVfs, name, 0);
    const QString kept = path + QStringLiteral(".held-%1").arg(++crash.held);
    if (!QFile::rename(path, kept))
        return SQLITE_IOERR_DELETE;
    crash.deletions.push_back(HeldDeletion{path, kept});
    return SQLITE_OK;
}

int shimAccess(sqlite3_vfs*, const char* name, int flags, int* result)
{
    return realVfs->xAccess(realVfs, name, flags, result);
}

int shimFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return realVfs->xFullPathname(realVfs, name, size, out);
}

} // namespace

void arm(int failAt)
{
    armed = true;
    target = failAt;
    operations = 0;
    injected = false;
}

bool disarm()
{
    armed = false;
    return injected;
}

int counted()
{
    return operations;
}

bool next()
{
    if (!armed || ++operations != target)
        return false;
    injected = true;
    return true;
}

void installSqliteShim()
{
    if (realVfs)
        return;
    realVfs = sqlite3_vfs_find(nullptr);
    // Everything the shim does not count is the real file system's own.
    shimVfs = *realVfs;
    shimVfs.szOsFile = int(sizeof(ShimFile)) + realVfs->szOsFile;
    shimVfs.zName = "faults";
    shimVfs.pNext = nullptr;
    shimVfs.xOpen = shimOpen;
    shimVfs.xDelete = shimDelete;
    shimVfs.xAccess = shimAccess;
    shimVfs.xFullPathname = shimFullPathname;
    sqlite3_vfs_register(&shimVfs, 1);
}

void crashMode(int crashAt, bool torn, quint32 seed)
{
    crash.on = true;
    crash.at = crashAt;
    crash.torn = torn;
    crash.random.seed(seed);
}

int diskOperations()
{
    return crash.operations;
}

void powerCut()
{
    if (!crash.on)
        return;
    crash.on = false;
    for (const auto& [path, shadow] : crash.shadows) {
        if (crash.torn && !shadow->pending.empty()) {
            QFile disk(path);
            if (!disk.open(QIODevice::ReadWrite))
                qFatal("power cut: cannot open %s", qPrintable(path));
            QByteArray bytes = disk.readAll();
            for (const Change& change : shadow->pending)
                landPartly(bytes, change);
            if (!disk.resize(0) || !disk.seek(0) || disk.write(bytes) != bytes.size())
                qFatal("power cut: cannot write %s", qPrintable(path));
        }
        if (shadow->created && !(crash.torn && (crash.random() & 1)))
            QFile::remove(path);
    }
    for (auto it = crash.deletions.rbegin(); it != crash.deletions.rend(); ++it) {
        // A file made under that name since that is still there shows the deletion
        // reached the disk.
        if (QFileInfo::exists(it->path) || (crash.torn && (crash.random() & 1)))
            QFile::remove(it->kept);
        else if (!QFile::rename(it->kept, it->path))
            qFatal("power cut: cannot bring back %s", qPrintable(it->path));
    }
    crash.deletions.clear();
}

FaultyDevice::FaultyDevice(QIODevice& target)
    : target(target)
{}

bool FaultyDevice::seek(qint64 position)
{
    if (next() || !target.seek(position))
        return false;
    return QIODevice::seek(position);
}

qint64 FaultyDevice::writeData(const char* data, qint64 length)
{
    if (next())
        return -1;
    return target.write(data, length);
}

} // namespace faults
