#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <deque>
#include <functional>

namespace tavolin {
class Receiver;
}

// The Receiver on its worker thread, seen from the GUI thread. Every call is queued to the
// worker, where jobs run one at a time in the order queued; every result comes back as a
// signal on the GUI thread. It also knows which library command (export, import, removal)
// is outstanding, so that the pages need not guess from the notices that pass by.
class ReceiverClient : public QObject
{
    Q_OBJECT

public:
    explicit ReceiverClient(QObject* parent = nullptr);
    // Cancels a running package operation, stops the service and joins the worker.
    ~ReceiverClient() override;

    // The library is open, for writing or, beside another process that holds the data
    // directory, for reading only.
    bool isReady() const { return ready_; }
    bool isReadOnly() const { return ready_ && readOnly_; }
    // Imports, removals and the service may run.
    bool isWritable() const { return ready_ && !readOnly_; }
    // A package or removal command has been queued and has not ended yet.
    bool isBusy() const { return busyCommands > 0; }
    // A backup is being written.
    bool isBackingUp() const { return backupWorker != nullptr; }

    // The Receiver itself, for connections that must run on its thread. Call nothing on it
    // from another thread.
    tavolin::Receiver* receiver() const { return receiver_; }
    QThread* workerThread() { return &worker; }

    void initialize(const QString& dataDirectory);
    void initializeForReading(const QString& dataDirectory);
    void start(const QString& bindAddress, quint16 port, const QString& connectionCode);
    void stop();
    // The reply arrives as pageReady together with the request it answers; queryFinished
    // follows it, also when the query failed (its error comes as a notice).
    void query(const QJsonObject& request);
    // The search index of a large library is read ahead, in the background on the worker.
    void prepareSearch();
    void detail(const QString& captureId);
    // The library commands. Each makes the client busy until the operation itself has ended
    // (its own notice has been delivered by then).
    void exportZip(const QStringList& captureIds, const QString& path);
    void importZip(const QString& path);
    void remove(const QStringList& captureIds);
    // The backup reads the library through a receiver of its own on a thread of its own,
    // opened for reading only, so that the service goes on taking uploads meanwhile.
    void exportAll(const QString& parentDirectory, const QJsonObject& filter);
    // The running backup ends as cancelled, leaving no folder; its notice says so.
    void cancelBackup();
    void importZips(const QStringList& paths);

Q_SIGNALS:
    void ready(const QString& dataDirectory);
    void readingReady(const QString& dataDirectory);
    void heldElsewhere(bool held);
    void listeningChanged(bool listening, quint16 actualPort, const QString& description);
    void libraryChanged();
    void pageReady(const QJsonObject& page, const QJsonObject& request);
    void queryFinished();
    void detailReady(const QJsonObject& record);
    void operationProgress(const QString& operation, int completed, int total);
    void notice(const QString& message, bool error);
    // Of the records an export or removal was asked for, these are no longer stored
    // (removed by another program); the export goes on with the others. Comes before the
    // command's notice.
    void recordsMissing(const QStringList& captureIds);
    // An export or removal of `captureIds` has ended, after its notice.
    void recordsCommandEnded(const QStringList& captureIds, bool succeeded);
    void backupProgress(int records, int recordTotal, int packages, int packageTotal,
                        const QString& package);
    // A backup has started, or has ended (after its notice).
    void backupRunning(bool running);
    void packagesImported(int imported, int added, int existing, const QStringList& failures);

private:
    // On the worker: those of `captureIds` that are stored. Reads each one without
    // passing its detail or its error on.
    QStringList storedRecords(tavolin::Receiver* receiver, const QStringList& captureIds);
    void runCommand(std::function<void(tavolin::Receiver*)> command,
                    const QStringList& captureIds = {});
    // Queues `job` to the worker.
    void onWorker(std::function<void()> job);
    // On the worker: `page` (or, when not `answered`, the error notice just passed on)
    // answers one of the unanswered queries.
    void answer(const QJsonObject& page, bool answered);

    QThread worker;
    tavolin::Receiver* receiver_ = nullptr;
    bool ready_ = false;
    QString openedDirectory;
    // The backup's reader while one runs.
    QThread* backupWorker = nullptr;
    bool readOnly_ = false;
    int busyCommands = 0;
    // Worker thread only: the detail and notice signals are not passed on meanwhile.
    bool probing = false;
    // Worker thread only: the queries given to the Receiver and not answered yet, oldest
    // first; whether a job runs, and whether it is a query.
    std::deque<QJsonObject> unanswered;
    bool inJob = false;
    bool answering = false;
};
