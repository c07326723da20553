#include "faults.h"

#include <sqlite3.h>

namespace faults {

namespace {

bool armed = false;
int target = 0;
int operations = 0;
bool injected = false;

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs shimVfs;

// The real file's state follows the shim's own in the same allocation.
struct ShimFile
{
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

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
    if (next())
        return SQLITE_IOERR_READ;
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int shimWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    // A full disk is the write failure users meet.
    if (next())
        return SQLITE_FULL;
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}

int shimTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return real(file)->pMethods->xTruncate(real(file), size);
}

int shimSync(sqlite3_file* file, int flags)
{
    if (next())
        return SQLITE_IOERR_FSYNC;
    return real(file)->pMethods->xSync(real(file), flags);
}

int shimFileSize(sqlite3_file* file, sqlite3_int64* size)
{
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

int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer)
{
    return real(file)->pMethods->xFetch(real(file), offset, amount, pointer);
}

int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer)
{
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

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    file->pMethods = nullptr;
    if (next())
        return SQLITE_CANTOPEN;
    sqlite3_file* realFile = reinterpret_cast<ShimFile*>(file)->real();
    const int result = realVfs->xOpen(realVfs, name, realFile, flags, outFlags);
    // SQLite closes a file only when its methods are set, failed opens included.
    if (realFile->pMethods)
        file->pMethods = &shimMethods;
    return result;
}

int shimDelete(sqlite3_vfs*, const char* name, int syncDirectory)
{
    return realVfs->xDelete(realVfs, name, syncDirectory);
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
