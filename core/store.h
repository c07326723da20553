#pragma once

#include "capture.h"
#include "library.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QUuid>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace tavolin {

// Why a store opened for reading only refuses a write, and the receiving service with it.
QString readOnlyRefusal();

// Sole owner of products.sqlite3 in one data directory. Lives, and must be used,
// on one thread. The constructor either leaves an open database at schema version 2
// or throws Failure with nothing left registered.
class Store
{
public:
    using Sink = std::function<void(const Capture&)>;
    using Producer = std::function<void(const Sink&)>;

    // Who copies the write-ahead log into the database: the receiver, through checkpoint()
    // (WhenAsked), or SQLite itself inside the commit that crosses its threshold, as this
    // store once did (InsideCommits, kept for comparison: checkpoint() does nothing there,
    // and logPastCap() is false), or nobody while the store is open (Never, for measuring
    // what the machine's own syncs cost: the log grows with every commit).
    enum class Checkpoints
    {
        WhenAsked,
        InsideCommits,
        Never,
    };

    explicit Store(const QString& directory, Checkpoints checkpoints = Checkpoints::WhenAsked);
    // Opens the database of `directory` for reading only, beside the process that holds
    // the directory: nothing is created, migrated or written, and the file must already be
    // at the current schema version in WAL mode.
    struct ReadOnly
    {
    };
    Store(const QString& directory, ReadOnly);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Saves one capture in its own transaction. True when newly stored, false when
    // an identical capture was already stored.
    bool accept(const Capture& capture);

    // Saves everything `producer` hands to its sink in one transaction, all or nothing.
    void importBatch(const Producer& producer, int& added, int& existing);

    QJsonObject page(const QJsonObject& request);
    // Whether a page of `request` waits for the search index, which buildStep builds a
    // slice at a time; page itself builds whatever is left.
    bool searchPending(const QJsonObject& request);
    bool buildStep();
    // Rows the search index has read so far, of the rows in the library.
    std::pair<qint64, qint64> buildProgress() const;
    std::size_t searchMemory() const;
    Capture read(const QString& captureId);
    void remove(const QList<QString>& captureIds);

    // One capture as a backup lists it: small, since a backup lists the whole library.
    struct Listed
    {
        QUuid id;
        qint64 bytes = 0; // of the product detail
    };
    // The captures a backup holds, listed in one statement, so from one snapshot, in the
    // order they were stored: every version, or those that `filter` selects with a page's
    // "search" and "latest" ("latest" counts only when it is true).
    QList<Listed> list(const QJsonObject& filter);
    // Those of `ids` that are still stored, in the order asked for, read in one statement
    // and each verified as read() does. Keep the list short: the products are all held.
    QList<Capture> readStored(const QList<QUuid>& ids);
    bool readOnly() const { return readingOnly; }
    // Changes whenever another connection has committed to the file since the last call.
    qint64 dataVersion();
    // Whether the log has grown past its cap (a few MiB) since it was last emptied.
    bool logPastCap() const;
    // Copies what it can of the log into the database without waiting for any reader.
    void checkpoint();

private:
    bool insert(const Capture& capture, std::optional<Library::Added>* added = nullptr);
    qint64 totalChanges();
    // Opens the connection to `path` with the busy timeout and `options` (more of Qt's
    // driver options, each starting with ';').
    void connect(const QString& path, const QString& options);
    void close();
    void openForReading(const QString& path);
    void refuseWrites() const;

    QString connectionName;
    QSqlDatabase database;
    bool readingOnly = false;
    // A reader leaves the log to the process that holds the directory.
    Checkpoints checkpoints = Checkpoints::InsideCommits;
    // Frames in the write-ahead log after this connection's last commit, and their size.
    static int noteLog(void* store, sqlite3* connection, const char* schema, int frames);
    qint64 logFrames = 0;
    qint64 logFrameBytes = 4096 + 24;

    Library library;
};

} // namespace tavolin
