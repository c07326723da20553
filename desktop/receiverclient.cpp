#include "receiverclient.h"

#include <functional>
#include <tavolin/receiver.h>

namespace {

template <typename Job> void queue(tavolin::Receiver* receiver, Job job)
{
    QMetaObject::invokeMethod(receiver, std::move(job), Qt::QueuedConnection);
}

} // namespace

ReceiverClient::ReceiverClient(QObject* parent)
    : QObject(parent)
    , receiver_(new tavolin::Receiver)
{
    receiver_->moveToThread(&worker);
    connect(&worker, &QThread::finished, receiver_, &QObject::deleteLater);

    connect(receiver_, &tavolin::Receiver::ready, this, [this](const QString& directory) {
        ready_ = true;
        openedDirectory = directory;
        readOnly_ = false;
        Q_EMIT ready(directory);
    });
    connect(receiver_, &tavolin::Receiver::readingReady, this, [this](const QString& directory) {
        ready_ = true;
        readOnly_ = true;
        openedDirectory = directory;
        Q_EMIT readingReady(directory);
    });
    connect(receiver_, &tavolin::Receiver::heldElsewhere, this, &ReceiverClient::heldElsewhere);
    connect(receiver_, &tavolin::Receiver::listeningChanged, this,
            &ReceiverClient::listeningChanged);
    connect(receiver_, &tavolin::Receiver::libraryChanged, this, &ReceiverClient::libraryChanged);
    // Passed on from the worker, where a look at which records are stored can hold them
    // back; queued like the other signals, so their order is kept.
    connect(
        receiver_, &tavolin::Receiver::detailReady, receiver_,
        [this](const QJsonObject& record) {
            if (!probing)
                QMetaObject::invokeMethod(
                    this, [this, record] { Q_EMIT detailReady(record); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    connect(receiver_, &tavolin::Receiver::operationProgress, this,
            &ReceiverClient::operationProgress);
    connect(
        receiver_, &tavolin::Receiver::notice, receiver_,
        [this](const QString& message, bool error) {
            if (probing)
                return;
            QMetaObject::invokeMethod(
                this, [this, message, error] { Q_EMIT notice(message, error); },
                Qt::QueuedConnection);
            // Outside every job, an error is the answer to a search that waited for the index.
            if (error && (answering || !inJob) && !unanswered.empty())
                answer(QJsonObject(), false);
        },
        Qt::DirectConnection);
    connect(
        receiver_, &tavolin::Receiver::pageReady, receiver_,
        [this](const QJsonObject& page) {
            if (!unanswered.empty())
                answer(page, true);
        },
        Qt::DirectConnection);
    connect(receiver_, &tavolin::Receiver::backupProgress, this, &ReceiverClient::backupProgress);
    connect(receiver_, &tavolin::Receiver::packagesImported, this,
            &ReceiverClient::packagesImported);

    worker.setObjectName(QStringLiteral("QuenlowReceiverWorker"));
    worker.start();
}

ReceiverClient::~ReceiverClient()
{
    // Long operations on the worker (package export and import) check this and end as
    // cancelled, so the blocking stop below waits for a short while at most.
    worker.requestInterruption();
    if (backupWorker) {
        backupWorker->requestInterruption();
        backupWorker->quit();
        backupWorker->wait();
    }
    QMetaObject::invokeMethod(
        receiver_, [receiver = receiver_] { receiver->stop(); }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

void ReceiverClient::initialize(const QString& dataDirectory)
{
    onWorker([receiver = receiver_, dataDirectory] { receiver->initialize(dataDirectory); });
}

void ReceiverClient::initializeForReading(const QString& dataDirectory)
{
    onWorker(
        [receiver = receiver_, dataDirectory] { receiver->initializeForReading(dataDirectory); });
}

void ReceiverClient::start(const QString& bindAddress, quint16 port, const QString& connectionCode)
{
    onWorker([receiver = receiver_, bindAddress, port, connectionCode] {
        receiver->start(bindAddress, port, connectionCode);
    });
}

void ReceiverClient::stop()
{
    onWorker([receiver = receiver_] { receiver->stop(); });
}

void ReceiverClient::onWorker(std::function<void()> job)
{
    queue(receiver_, [this, job = std::move(job)] {
        inJob = true;
        job();
        inJob = false;
    });
}

void ReceiverClient::query(const QJsonObject& request)
{
    // The reply is paired on the worker with the request it answers, so that the replies of
    // quick successive requests can never be mistaken for one another. Most are answered
    // while the query runs; a search that has to wait for the index of a large library is
    // answered later from the worker's event loop, after the ones asked before it.
    onWorker([this, receiver = receiver_, request] {
        unanswered.push_back(request);
        answering = true;
        receiver->query(request);
        answering = false;
    });
}

void ReceiverClient::answer(const QJsonObject& page, bool answered)
{
    // A query that fails at once is the newest; the waiting ones are answered in order.
    QJsonObject request;
    if (answering) {
        request = unanswered.back();
        unanswered.pop_back();
    } else {
        request = unanswered.front();
        unanswered.pop_front();
    }
    // The client outlives every job (its destructor joins the worker), and a call queued
    // to it is dropped once it is gone.
    QMetaObject::invokeMethod(
        this,
        [this, page, request, answered] {
            if (answered)
                Q_EMIT pageReady(page, request);
            Q_EMIT queryFinished();
        },
        Qt::QueuedConnection);
}

void ReceiverClient::prepareSearch()
{
    onWorker([receiver = receiver_] { receiver->prepareSearch(); });
}

void ReceiverClient::detail(const QString& captureId)
{
    onWorker([receiver = receiver_, captureId] { receiver->detail(captureId); });
}

void ReceiverClient::exportZip(const QStringList& captureIds, const QString& path)
{
    runCommand(
        [this, captureIds, path](tavolin::Receiver* receiver) {
            // Records removed meanwhile by another program would fail the whole export.
            const QStringList stored = storedRecords(receiver, captureIds);
            receiver->exportZip(stored.isEmpty() ? captureIds : stored, path);
        },
        captureIds);
}

void ReceiverClient::importZip(const QString& path)
{
    runCommand([path](tavolin::Receiver* receiver) { receiver->importZip(path); });
}

void ReceiverClient::remove(const QStringList& captureIds)
{
    runCommand(
        [this, captureIds](tavolin::Receiver* receiver) {
            // Removing a record that is gone is no error; the look only counts them.
            storedRecords(receiver, captureIds);
            receiver->remove(captureIds);
        },
        captureIds);
}

QStringList ReceiverClient::storedRecords(tavolin::Receiver* receiver,
                                          const QStringList& captureIds)
{
    QStringList stored;
    QStringList missing;
    probing = true;
    for (const QString& captureId : captureIds) {
        bool found = false;
        const QMetaObject::Connection answer = connect(
            receiver, &tavolin::Receiver::detailReady, receiver,
            [&found](const QJsonObject&) { found = true; }, Qt::DirectConnection);
        receiver->detail(captureId);
        disconnect(answer);
        (found ? stored : missing).append(captureId);
    }
    probing = false;
    if (!missing.isEmpty())
        QMetaObject::invokeMethod(
            this, [this, missing] { Q_EMIT recordsMissing(missing); }, Qt::QueuedConnection);
    return stored;
}

void ReceiverClient::exportAll(const QString& parentDirectory, const QJsonObject& filter)
{
    if (backupWorker)
        return;
    ++busyCommands;
    backupWorker = new QThread(this);
    backupWorker->setObjectName(QStringLiteral("QuenlowBackupWorker"));
    auto* reader = new tavolin::Receiver;
    reader->moveToThread(backupWorker);
    connect(backupWorker, &QThread::finished, reader, &QObject::deleteLater);
    // Its library changes (the service's uploads, as a reader sees them) are the service's
    // own to report.
    connect(reader, &tavolin::Receiver::backupProgress, this, &ReceiverClient::backupProgress);
    connect(reader, &tavolin::Receiver::notice, this, &ReceiverClient::notice);
    backupWorker->start();
    Q_EMIT backupRunning(true);
    queue(reader, [this, reader, directory = openedDirectory, parentDirectory, filter] {
        bool reading = false;
        const QMetaObject::Connection opened = connect(
            reader, &tavolin::Receiver::readingReady, reader, [&reading] { reading = true; },
            Qt::DirectConnection);
        reader->initializeForReading(directory);
        disconnect(opened);
        if (reading)
            reader->exportAll(parentDirectory, filter);
        // Queued after the backup's own signals, so its notice arrives first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                --busyCommands;
                backupWorker->quit();
                backupWorker->wait();
                backupWorker->deleteLater();
                backupWorker = nullptr;
                Q_EMIT backupRunning(false);
            },
            Qt::QueuedConnection);
    });
}

void ReceiverClient::cancelBackup()
{
    // The backup looks at this between records and before each package is written.
    if (backupWorker)
        backupWorker->requestInterruption();
}

void ReceiverClient::importZips(const QStringList& paths)
{
    runCommand([paths](tavolin::Receiver* receiver) { receiver->importZips(paths); });
}

void ReceiverClient::runCommand(std::function<void(tavolin::Receiver*)> command,
                                const QStringList& captureIds)
{
    ++busyCommands;
    onWorker([this, receiver = receiver_, command, captureIds] {
        // Every command ends with exactly one notice; its error flag tells how it ended.
        bool failed = false;
        const QMetaObject::Connection outcome = connect(
            receiver, &tavolin::Receiver::notice, receiver,
            [this, &failed](const QString&, bool error) {
                if (!probing)
                    failed = failed || error;
            },
            Qt::DirectConnection);
        command(receiver);
        disconnect(outcome);
        // Queued after the operation's own signals, so its notice arrives first.
        QMetaObject::invokeMethod(
            this,
            [this, captureIds, failed] {
                --busyCommands;
                if (!captureIds.isEmpty())
                    Q_EMIT recordsCommandEnded(captureIds, !failed);
            },
            Qt::QueuedConnection);
    });
}
