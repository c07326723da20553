#include "backup.h"

#include "archive.h"
#include "capture.h"
#include "failure.h"
#include "localfiles.h"
#include "store.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <algorithm>

namespace tavolin {

namespace {

// The products read in one statement: a few dozen ordinary ones, or fewer large ones, so
// that memory stays the same whatever the library's size and no read is long.
constexpr int batchRecords = 32;
constexpr qint64 batchBytes = 8 * 1024 * 1024;
// Tries at a free name for the folder before giving up.
constexpr int nameTries = 1000;

const QString partialPrefix = QStringLiteral(".partial-");
const QString lockSuffix = QStringLiteral(".lock");

QString suffixed(const QString& name, int attempt)
{
    return attempt == 1 ? name : name + QStringLiteral("_%1").arg(attempt);
}

// The folder in the making and its lock; gone, both of them, unless committed.
class PartialFolder
{
public:
    PartialFolder(const QString& parent, const QString& name)
        : parent(parent)
    {
        for (int attempt = 1; attempt <= nameTries; ++attempt) {
            const QString candidate =
                parent + QLatin1Char('/') + partialPrefix + suffixed(name, attempt);
            if (QFileInfo::exists(candidate))
                continue;
            // The lock comes first: a backup cleaning the parent takes it before it removes
            // a folder, so it never removes one that is being written.
            auto candidateLock = std::make_unique<QLockFile>(candidate + lockSuffix);
            candidateLock->setStaleLockTime(0);
            if (!candidateLock->tryLock(0))
                continue;
            // The packages are the user's library: for the owner only.
            if (!QDir().mkdir(candidate, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner)) {
                if (QFileInfo::exists(candidate))
                    continue;
                break;
            }
            path = candidate;
            lock = std::move(candidateLock);
            return;
        }
        throw Failure(503, QStringLiteral("无法在所选位置创建备份文件夹"));
    }

    ~PartialFolder()
    {
        if (!committed)
            QDir(path).removeRecursively();
        lock->unlock();
    }

    PartialFolder(const PartialFolder&) = delete;
    PartialFolder& operator=(const PartialFolder&) = delete;

    // Renames the folder to `name`, or to the first free suffixed form of it, and makes
    // the new name last; returns the folder's path.
    QString commit(const QString& name)
    {
        active();
        for (int attempt = 1; attempt <= nameTries; ++attempt) {
            const QString target = parent + QLatin1Char('/') + suffixed(name, attempt);
            if (QFileInfo::exists(target))
                continue;
            // Never over an existing folder, not even an empty one.
            if (!QDir().rename(path, target)) {
                if (QFileInfo::exists(target))
                    continue;
                break;
            }
            committed = true;
            if (!syncDirectory(parent))
                throw Failure(503, QStringLiteral("备份文件夹未提交，请检查磁盘空间和权限"));
            return target;
        }
        throw Failure(503, QStringLiteral("备份文件夹未提交，请检查磁盘空间和权限"));
    }

    QString path;

private:
    QString parent;
    std::unique_ptr<QLockFile> lock;
    bool committed = false;
};

} // namespace

QList<int> Backup::plan(const QList<qint64>& sizes)
{
    QList<int> packages;
    qint64 bytes = 0;
    for (const qint64 size : sizes) {
        if (packages.isEmpty() || packages.last() == maxPackageRecords ||
            bytes + size > maxPackageProductBytes) {
            packages.append(0);
            bytes = 0;
        }
        ++packages.last();
        bytes += size;
    }
    return packages;
}

QString Backup::folderName(const QDateTime& now)
{
    return QStringLiteral("Tavolin-备份_") + now.toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

void Backup::removeLeftovers(const QString& parent)
{
    static const QRegularExpression ours(
        QStringLiteral("^\\.partial-Tavolin-备份_\\d{8}_\\d{6}(_\\d+)?$"));
    const QDir directory(parent);
    const QStringList entries =
        directory.entryList({partialPrefix + QLatin1Char('*')},
                            QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (QString entry : entries) {
        if (entry.endsWith(lockSuffix))
            entry.chop(lockSuffix.size());
        if (!ours.match(entry).hasMatch())
            continue;
        const QString folder = directory.filePath(entry);
        // Held by a backup that is still running (here or in another process): its own.
        QLockFile lock(folder + lockSuffix);
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0))
            continue;
        const QFileInfo info(folder);
        if (info.isDir() && !info.isSymLink())
            QDir(folder).removeRecursively();
        lock.unlock();
    }
}

Backup::Result Backup::write(Store& store, const QString& parent, const QJsonObject& filter,
                             const QDateTime& now,
                             const std::function<void(const Progress&)>& progress,
                             const Outputs& outputs)
{
    const QFileInfo parentInfo(parent);
    if (parent.isEmpty() || !parentInfo.isDir())
        throw Failure(400, QStringLiteral("备份位置不存在或不是文件夹"));
    const QString parentPath = parentInfo.absoluteFilePath();
    removeLeftovers(parentPath);

    const QList<Store::Listed> listed = store.list(filter);
    QList<qint64> sizes;
    sizes.reserve(listed.size());
    for (const Store::Listed& capture : listed)
        sizes.append(capture.bytes);
    const QList<int> packages = plan(sizes);
    sizes = QList<qint64>();
    const QString name = folderName(now);
    PartialFolder folder(parentPath, name);

    Progress state;
    state.recordTotal = int(listed.size());
    state.packageTotal = int(packages.size());
    const int width = std::max(3, int(QString::number(packages.size()).size()));
    const QString packagePrefix = QStringLiteral("Tavolin-商品资料_") +
                                  now.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
                                  QLatin1Char('_');

    Result result;
    int fileNumber = 0;
    qsizetype first = 0;
    for (const int count : packages) {
        active();
        const QString fileName =
            packagePrefix + QStringLiteral("%1").arg(fileNumber + 1, width, 10, QLatin1Char('0')) +
            QStringLiteral(".zip");
        const QString path = folder.path + QLatin1Char('/') + fileName;
        std::unique_ptr<PackageOutput> output =
            outputs ? outputs(path) : std::make_unique<SaveFileOutput>(path);

        qsizetype next = first;
        const qsizetype end = first + count;
        first = end;
        QList<Capture> batch;
        qsizetype taken = 0;
        // A cancellation noticed while the package is written surfaces there as a failed
        // write; it is told as what it is.
        int records = 0;
        try {
            records = Archive::writePackage(
                *output,
                [&](Capture& capture) {
                    while (taken == batch.size()) {
                        if (next == end)
                            return false;
                        active();
                        QList<QUuid> ids;
                        qint64 bytes = 0;
                        while (next < end && ids.size() < batchRecords &&
                               (ids.isEmpty() || bytes + listed.at(next).bytes <= batchBytes)) {
                            bytes += listed.at(next).bytes;
                            ids.append(listed.at(next++).id);
                        }
                        batch = store.readStored(ids);
                        taken = 0;
                        const int missing = int(ids.size() - batch.size());
                        if (missing > 0) {
                            result.skipped += missing;
                            state.records += missing;
                            state.package.clear();
                            progress(state);
                        }
                    }
                    capture = std::move(batch[taken]);
                    batch[taken++] = Capture();
                    return true;
                },
                [&](int) {
                    ++state.records;
                    state.package.clear();
                    progress(state);
                });
        } catch (const Failure&) {
            active();
            throw;
        }
        if (records == 0) {
            // Every capture of it was removed meanwhile.
            --state.packageTotal;
            continue;
        }
        ++fileNumber;
        result.records += records;
        ++state.packages;
        state.package = fileName;
        progress(state);
    }
    // The packages are synced, each with its name in the folder; the folder's own name
    // is made to last by the commit.
    result.folder = folder.commit(name);
    result.packages = state.packages;
    return result;
}

} // namespace tavolin
