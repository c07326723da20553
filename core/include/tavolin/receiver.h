#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <tavolin/intake_export.h>

namespace tavolin {

// The one object through which programs use the library. It owns the capture store,
// the receiving service and the lock on one data directory. Slots return nothing;
// every result and failure comes back as a signal. It lives on one thread, and every
// slot must be called there (queued invocation from other threads).
class INTAKE_EXPORT Receiver : public QObject
{
    Q_OBJECT

public:
    explicit Receiver(QObject* parent = nullptr);
    ~Receiver() override;

    // Cancels every long operation of the process, the one running and any later one, on
    // every thread: each ends as an interrupted one does. For a program on its way out;
    // it only sets a flag, so a signal handler or any thread may call it.
    static void cancelOperations() noexcept;

Q_SIGNALS:
    void ready(const QString& dataDirectory);
    void listeningChanged(bool listening, quint16 actualPort, const QString& description);
    void libraryChanged();
    void pageReady(const QJsonObject& page);
    void detailReady(const QJsonObject& record);
    void operationProgress(const QString& operation, int completed, int total);
    void notice(const QString& message, bool error);
    // A backup's progress: records written (or skipped, when removed meanwhile) and
    // packages completed, of their totals; `package` names the package just completed and
    // is empty otherwise.
    void backupProgress(int records, int recordTotal, int packages, int packageTotal,
                        const QString& package);
    // The outcome of importZips, before its closing notice: packages imported, records
    // added and already present, and one text per package that failed (its file name and
    // the reason).
    void packagesImported(int imported, int added, int existing, const QStringList& failures);
    // initializeForReading succeeded: the library can be read, nothing can be written.
    void readingReady(const QString& dataDirectory);
    // Whether another process holds the data directory. Reported when initialize is
    // refused by its lock, and while reading: once after readingReady, then whenever it
    // changes (looked at about once a second); `false` again when a free lock changed
    // hands in between (a holder that came and went), so that the time it has been free
    // counts from then.
    void heldElsewhere(bool held);

public Q_SLOTS:
    void initialize(const QString& dataDirectory);
    void start(const QString& bindAddress, quint16 port, const QString& connectionToken);
    void stop();
    void query(const QJsonObject& filter = QJsonObject());
    void detail(const QString& captureId);
    void importZip(const QString& file);
    void exportZip(const QStringList& captureIds, const QString& destination);
    void remove(const QStringList& captureIds);
    // A backup: every stored capture, all versions, or those `filter` selects (a page's
    // "search", and "latest" when it is true), as a new folder of product packages inside
    // `parentDirectory`.
    void exportAll(const QString& parentDirectory, const QJsonObject& filter = QJsonObject());
    // Imports each package on its own, all or nothing, in the order given; one that fails
    // does not stop the others, and is reported by an error notice of its own.
    void importZips(const QStringList& files);
    // Stops accepting connections at once and lets the ones open end by themselves for up
    // to `graceMilliseconds`; then stops as stop() does, aborting what is left, and reports
    // it the same way. A start or stop meanwhile takes its place.
    void stopGracefully(int graceMilliseconds);
    // Opens an existing library for reading only, beside the process that may hold it:
    // no lock is taken and nothing in the directory is written or created. The library
    // must be at the current schema version in WAL mode. Queries, details and exports
    // work; the service, imports and removals are refused. Commits of the holder are
    // reported as libraryChanged. A later initialize takes the directory over once its
    // lock is free; until then the library stays open for reading.
    void initializeForReading(const QString& dataDirectory);
    // Someone is about to search (the search field has the focus): the search index is
    // read ahead in the background, a slice at a time between uploads, so that the first
    // search of a large library need not wait for it. Reports nothing; does nothing when
    // the index is there already or no library is open.
    void prepareSearch();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tavolin
