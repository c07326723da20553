#pragma once

#include <QIODevice>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <functional>

namespace tavolin {

class Store;
struct Capture;

// What one package may hold: records, and product bytes in total.
constexpr int maxPackageRecords = 200;
constexpr qint64 maxPackageProductBytes = 268435456;

// Where an export writes its package: a device written from offset 0 that is then
// committed whole or discarded. An export to a path uses a save file beside it; tests
// supply devices that fail.
class PackageOutput
{
public:
    virtual ~PackageOutput() = default;
    virtual bool open() = 0;
    virtual QIODevice& device() = 0;
    virtual bool commit() = 0;
    virtual void cancel() = 0;
};

// A save file beside the target path: nothing appears there before the commit renames
// it. A package reported as written must outlast a power cut, so the commit syncs the
// file before the rename and the directory after it.
class SaveFileOutput : public PackageOutput
{
public:
    explicit SaveFileOutput(const QString& path);

    bool open() override;
    QIODevice& device() override;
    bool commit() override;
    void cancel() override;

protected:
    // Tests watch the two syncs through these.
    virtual bool syncFile(QFileDevice& package);
    virtual bool syncDirectory(const QString& directory);

private:
    QSaveFile file;
};

// Product packages: ZIP files holding product details and a "manifest.json".
// Both operations run on the store's thread, report progress as (done, total)
// through a callback that must be set, stop with Failure 499 once interruption
// of the thread is requested, and throw Failure on every refusal.
class Archive
{
public:
    Archive() = delete;

    // Writes the listed captures to `path`. On a throw nothing has been written
    // at `path` and what was there before is untouched.
    static void exportZip(Store& store, const QStringList& ids, const QString& path,
                          const std::function<void(int, int)>& progress);
    // The same into `output`, which is committed on success and cancelled on a throw.
    static void exportZip(Store& store, const QStringList& ids, PackageOutput& output,
                          const std::function<void(int, int)>& progress);

    // Writes the captures `next` hands out, until it returns false, as one package into
    // `output`, which is committed on success and cancelled on a throw or when `next` gave
    // nothing (no package is written then). `written` is told the number of records after
    // each one. Returns that number.
    static int writePackage(PackageOutput& output, const std::function<bool(Capture&)>& next,
                            const std::function<void(int)>& written);

    // Saves every capture of the package at `path` in one transaction, or none.
    // `added` and `existing` are only written by the batch.
    static void importZip(Store& store, const QString& path, int& added, int& existing,
                          const std::function<void(int, int)>& progress);
};

} // namespace tavolin
