#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace tavolin {

class PackageOutput;
class Store;

// A whole library, or the part a page's search and filter select, written as a folder of
// ordinary product packages, each within a package's limits, so that any version of the
// programs can import them one by one.
//
// The captures are listed in one statement, then read in small batches, each in a
// statement of its own: a reader in another process never holds a snapshot for long,
// which would keep the holder's checkpoints from completing. A capture removed meanwhile
// is skipped and counted. The folder is written under a temporary name beside its final
// one and renamed only when every package in it is complete and synced; a failure or a
// cancellation removes it, and a later backup into the same parent removes what a killed
// one left there.
class Backup
{
public:
    struct Progress
    {
        int records = 0; // written or skipped
        int recordTotal = 0;
        int packages = 0;
        int packageTotal = 0;
        QString package; // the file name of the package just completed, else empty
    };

    struct Result
    {
        QString folder;
        int records = 0;
        int packages = 0;
        int skipped = 0; // removed while the backup ran
    };

    using Outputs = std::function<std::unique_ptr<PackageOutput>(const QString& path)>;

    Backup() = delete;

    // Writes the backup into a new folder inside `parent`, named after `now`. Runs on the
    // store's thread, reports after every record and every package, stops with Failure 499
    // once interruption of the thread is requested and throws Failure on every refusal;
    // nothing of it is left in `parent` then. `outputs` makes each package's output (a save
    // file at the path when not given).
    static Result write(Store& store, const QString& parent, const QJsonObject& filter,
                        const QDateTime& now, const std::function<void(const Progress&)>& progress,
                        const Outputs& outputs = {});

    // How captures of these product sizes, in this order, are cut into packages: the number
    // of captures in each, every package within a package's limits. A capture alone larger
    // than them gets a package of its own, which writing it then refuses.
    static QList<int> plan(const QList<qint64>& sizes);

    // The folder's name for a backup made at `now`, before any suffix.
    static QString folderName(const QDateTime& now);
    // Folders left in `parent` by backups that were killed, with their locks, are removed;
    // those of backups still running are left alone.
    static void removeLeftovers(const QString& parent);
};

} // namespace tavolin
