#include "archive.h"
#include "backup.h"
#include "capture.h"
#include "failure.h"
#include "http.h"
#include "json.h"
#include "localfiles.h"
#include "store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSysInfo>
#include <QTimer>
#include <tavolin/receiver.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#endif

namespace tavolin {

namespace {

// What the user is told of an exception other than Failure (memory exhausted, the
// system's hashing failing). None may leave a slot: Qt cannot carry it, and a queued
// call would end the program.
QString internalError()
{
    return QStringLiteral("内部错误，操作未完成");
}

// How often a graceful stop looks whether the open connections have ended.
constexpr int gracefulStopPollMilliseconds = 20;

// How often a reader looks for the holder's commits and whether the lock is still held.
constexpr int readerPollMilliseconds = 1000;
// How often a search waiting for the index shows how far it has come.
constexpr int buildReportMilliseconds = 200;

QString lockedMessage()
{
    return QStringLiteral("这个资料库已被另一个提取服务打开");
}

bool processRunning(qint64 pid)
{
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#endif
}

// Whether a live process holds the lock at `path`, judged from the file alone: trying
// the lock would create the file, and would take the directory from a service that is
// about to restart. A lock whose owner is gone counts as free, as QLockFile itself
// takes such a lock over; one that cannot be read, or names another host, as held.
// `owner` tells lock files apart: the owner's process number, or 0 without a file.
bool lockHeldElsewhere(const QString& path, qint64& owner)
{
    owner = 0;
    if (!QFileInfo::exists(path))
        return false;
    QLockFile lock(path);
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application))
        return true;
    owner = pid;
    if (!host.isEmpty() && host != QSysInfo::machineHostName())
        return true;
    return pid == QCoreApplication::applicationPid() || processRunning(pid);
}

} // namespace

// Declared in the order of construction; destroyed server first, then store, then lock.
struct Receiver::Private
{
    QString dataDirectory;
    std::unique_ptr<QLockFile> lockFile;
    std::unique_ptr<Store> store;
    std::unique_ptr<HttpServer> server;
    // Watches a graceful stop while one runs; a child of the receiver, on its thread.
    QTimer* gracefulStop = nullptr;
    // While the store is open for reading only: the poll for the holder's commits and
    // lock, and what it saw last.
    QTimer* readerPoll = nullptr;
    qint64 dataVersion = 0;
    bool held = false;
    qint64 lockOwner = 0;

    void endReading()
    {
        if (!readerPoll)
            return;
        readerPoll->stop();
        readerPoll->deleteLater();
        readerPoll = nullptr;
    }

    QString lockPath() const { return dataDirectory + QStringLiteral("/receiver.lock"); }

    void endGracefulStop()
    {
        if (!gracefulStop)
            return;
        // It may be the timer whose time-out is being handled.
        gracefulStop->stop();
        gracefulStop->deleteLater();
        gracefulStop = nullptr;
    }

    Store& openStore() const
    {
        if (!store)
            throw Failure(503, QStringLiteral("资料库尚未就绪"));
        return *store;
    }

    Store& writableStore() const
    {
        Store& open = openStore();
        if (open.readOnly())
            throw Failure(409, readOnlyRefusal());
        return open;
    }

    // Page requests that wait for the search index, answered in order once it is built.
    // It is built a slice at a time from the event loop, so that uploads are served
    // between slices.
    QList<QJsonObject> pendingQueries;
    // Built ahead of a search, with nobody waiting yet.
    bool buildingAhead = false;
    bool buildScheduled = false;
    QElapsedTimer buildReported; // valid once the build's progress has been shown

    void scheduleBuild(Receiver* receiver)
    {
        if (buildScheduled)
            return;
        buildScheduled = true;
        QTimer::singleShot(0, receiver, [this, receiver] {
            buildScheduled = false;
            continueBuild(receiver);
        });
    }

    // Where the build stands, shown while searches wait for it: a large library takes
    // seconds to read, more when its file is not in the system's cache.
    void reportBuild(Receiver* receiver)
    {
        if (buildReported.isValid() && buildReported.elapsed() < buildReportMilliseconds)
            return;
        buildReported.start();
        const auto [rows, total] = openStore().buildProgress();
        const auto clamp = [](qint64 count) {
            return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
        };
        Q_EMIT receiver->operationProgress(QStringLiteral("准备搜索"), clamp(rows), clamp(total));
    }

    void continueBuild(Receiver* receiver)
    {
        if (pendingQueries.isEmpty() && !buildingAhead)
            return;
        try {
            if (!openStore().buildStep()) {
                if (!pendingQueries.isEmpty())
                    reportBuild(receiver);
                scheduleBuild(receiver);
                return;
            }
            buildingAhead = false;
            if (buildReported.isValid()) {
                buildReported.invalidate();
                Q_EMIT receiver->notice(QStringLiteral("搜索已就绪"), false);
            }
        } catch (const Failure& failure) {
            // Built ahead, the failure is the first search's to report.
            buildingAhead = false;
            buildReported.invalidate();
            // Each waiting request is answered, by the page or by the failure.
            for (qsizetype n = pendingQueries.size(); n > 0; --n)
                Q_EMIT receiver->notice(failure.message, true);
            pendingQueries.clear();
            return;
        } catch (...) {
            buildingAhead = false;
            buildReported.invalidate();
            for (qsizetype n = pendingQueries.size(); n > 0; --n)
                Q_EMIT receiver->notice(internalError(), true);
            pendingQueries.clear();
            return;
        }
        while (!pendingQueries.isEmpty()) {
            const QJsonObject filter = pendingQueries.takeFirst();
            try {
                const QJsonObject page = openStore().page(filter);
                Q_EMIT receiver->pageReady(page);
            } catch (const Failure& failure) {
                Q_EMIT receiver->notice(failure.message, true);
            } catch (...) {
                Q_EMIT receiver->notice(internalError(), true);
            }
        }
    }
};

Receiver::Receiver(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{}

Receiver::~Receiver() = default;

void Receiver::cancelOperations() noexcept
{
    cancelAll();
}

void Receiver::initialize(const QString& dataDirectory)
{
    try {
        // A reader may take its directory, or another one, over; it keeps reading until
        // the new store is open.
        if (d->store && !d->store->readOnly())
            throw Failure(409, QStringLiteral("资料库已经初始化"));
        // Everything below opens by the checked path: the given one may lead through a
        // link that someone else can point elsewhere afterwards.
        const PrivateDirectory checked = preparePrivateDirectory(dataDirectory);
        if (!checked.error.isEmpty())
            throw Failure(503, checked.error);
        const QString directory = checked.path;

        // Everything is built in locals and only kept once complete, so that any
        // failure on the way releases the lock and leaves nothing half open.
        const QString lockPath = directory + QStringLiteral("/receiver.lock");
        auto lockFile = std::make_unique<QLockFile>(lockPath);
        lockFile->setStaleLockTime(0);
        if (!lockFile->tryLock(0)) {
            if (d->store)
                d->held = true;
            Q_EMIT heldElsewhere(true);
            throw Failure(409, lockedMessage());
        }
        // The lock file is made with the process's umask, which is not ours to change:
        // other threads create files meanwhile.
        QFile::setPermissions(lockPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        auto store = std::make_unique<Store>(directory);
        auto server = std::make_unique<HttpServer>(
            *store, [this] { Q_EMIT libraryChanged(); }, nullptr);

        d->endReading();
        d->dataDirectory = directory;
        d->store = std::move(store);
        d->lockFile = std::move(lockFile);
        d->server = std::move(server);
        Q_EMIT ready(d->dataDirectory);
    } catch (const Failure& failure) {
        Q_EMIT notice(failure.message, true);
    } catch (...) {
        Q_EMIT notice(internalError(), true);
    }
}

void Receiver::start(const QString& bindAddress, quint16 port, const QString& connectionToken)
{
    d->endGracefulStop();
    try {
        d->writableStore();
        d->server->start(bindAddress, port, connectionToken);
        Q_EMIT listeningChanged(true, d->server->port(), QStringLiteral("接收服务运行中"));
    } catch (const Failure& failure) {
        Q_EMIT listeningChanged(false, 0, failure.message);
        Q_EMIT notice(failure.message, true);
    } catch (...) {
        Q_EMIT listeningChanged(false, 0, internalError());
        Q_EMIT notice(internalError(), true);
    }
}

void Receiver::stop()
{
    d->endGracefulStop();
    if (d->server)
        d->server->stop();
    Q_EMIT listeningChanged(false, 0, QStringLiteral("接收服务已停止，本地资料保留"));
}

void Receiver::query(const QJsonObject& filter)
{
    try {
        Store& store = d->openStore();
        // A search right after opening needs the index: the first slice is built here, and
        // a small library needs no more.
        if (!d->pendingQueries.isEmpty() || (store.searchPending(filter) && !store.buildStep())) {
            if (d->pendingQueries.isEmpty())
                d->reportBuild(this);
            d->pendingQueries.append(filter);
            d->scheduleBuild(this);
            return;
        }
        const QJsonObject page = store.page(filter);
        Q_EMIT pageReady(page);
    } catch (const Failure& failure) {
        Q_EMIT notice(failure.message, true);
    } catch (...) {
        Q_EMIT notice(internalError(), true);
    }
}

void Receiver::prepareSearch()
{
    // The build's first step finds out whether anything is left to build.
    if (!d->store)
        return;
    d->buildingAhead = true;
    d->scheduleBuild(this);
}

void Receiver::detail(const QString& captureId)
{
    try {
        const Capture capture = d->openStore().read(captureId);
        QJsonObject record = capture.manifest();
        record.insert(QStringLiteral("source"), capture.source);
        QJsonObject product;
        try {
            product = parseObject(capture.product);
        } catch (const Failure& failure) {
            // Only an older version or other software can have stored a detail too heavy
            // to parse; it is refused like any stored detail that fails its checks, and
            // stays stored.
            if (failure.status != 413)
                throw;
            throw Failure(503, QStringLiteral("本地详情校验失败，原数据已保留"));
        }
        record.insert(QStringLiteral("product"), product);
        Q_EMIT detailReady(record);
    } catch (const Failure& failure) {
        Q_EMIT notice(failure.message, true);
    } catch (...) {
        Q_EMIT notice(internalError(), true);
    }
}

void Receiver::importZip(const QString& file)
{
    try {
        Store& store = d->writableStore();
        int added = 0;
        int existing = 0;
        Archive::importZip(store, file, added, existing, [this](int completed, int total) {
            Q_EMIT operationProgress(QStringLiteral("导入"), completed, total);
        });
        Q_EMIT libraryChanged();
        Q_EMIT notice(QStringLiteral("导入完成：新增 %1 条，已存在 %2 条").arg(added).arg(existing),
                      false);
    } catch (const Failure& failure) {
        Q_EMIT notice(QStringLiteral("导入未完成，整批未写入：") + failure.message, true);
    } catch (...) {
        Q_EMIT notice(QStringLiteral("导入未完成，整批未写入：") + internalError(), true);
    }
}

void Receiver::exportZip(const QStringList& captureIds, const QString& destination)
{
    try {
        Archive::exportZip(d->openStore(), captureIds, destination,
                           [this](int completed, int total) {
                               Q_EMIT operationProgress(QStringLiteral("导出"), completed, total);
                           });
        Q_EMIT notice(QStringLiteral("商品资料 ZIP 已导出"), false);
    } catch (const Failure& failure) {
        Q_EMIT notice(QStringLiteral("导出未完成：") + failure.message, true);
    } catch (...) {
        Q_EMIT notice(QStringLiteral("导出未完成：") + internalError(), true);
    }
}

void Receiver::remove(const QStringList& captureIds)
{
    try {
        d->writableStore().remove(captureIds);
        d->server->noteWritten();
        Q_EMIT libraryChanged();
        Q_EMIT notice(QStringLiteral("所选本地版本已删除"), false);
    } catch (const Failure& failure) {
        Q_EMIT notice(failure.message, true);
    } catch (...) {
        Q_EMIT notice(internalError(), true);
    }
}

void Receiver::exportAll(const QString& parentDirectory, const QJsonObject& filter)
{
    const QString prefix = QStringLiteral("备份未完成，没有留下备份文件夹：");
    try {
        const Backup::Result result = Backup::write(
            d->openStore(), parentDirectory, filter, QDateTime::currentDateTime(),
            [this](const Backup::Progress& progress) {
                Q_EMIT backupProgress(progress.records, progress.recordTotal, progress.packages,
                                      progress.packageTotal, progress.package);
            });
        QString text = QStringLiteral("备份完成：%1 条记录，%2 个资料包，保存在 %3")
                           .arg(result.records)
                           .arg(result.packages)
                           .arg(QDir::toNativeSeparators(result.folder));
        if (result.skipped > 0)
            text += QStringLiteral("；备份期间删除的 %1 条未包含").arg(result.skipped);
        Q_EMIT notice(text, false);
    } catch (const Failure& failure) {
        Q_EMIT notice(prefix + failure.message, true);
    } catch (...) {
        Q_EMIT notice(prefix + internalError(), true);
    }
}

void Receiver::importZips(const QStringList& files)
{
    int imported = 0;
    int added = 0;
    int existing = 0;
    QStringList failures;
    for (const QString& file : files) {
        const QString name = QFileInfo(file).fileName();
        QString reason;
        bool cancelled = false;
        try {
            int packageAdded = 0;
            int packageExisting = 0;
            Archive::importZip(d->openStore(), file, packageAdded, packageExisting,
                               [this](int completed, int total) {
                                   Q_EMIT operationProgress(QStringLiteral("导入"), completed,
                                                            total);
                               });
            ++imported;
            added += packageAdded;
            existing += packageExisting;
            continue;
        } catch (const Failure& failure) {
            reason = failure.message;
            cancelled = failure.status == 499;
        } catch (...) {
            reason = internalError();
        }
        failures.append(QStringLiteral("%1：%2").arg(name, reason));
        Q_EMIT notice(QStringLiteral("“%1”未导入，整包未写入：%2").arg(name, reason), true);
        // The packages after a cancelled one are not tried.
        if (cancelled)
            break;
    }
    if (imported > 0)
        Q_EMIT libraryChanged();
    Q_EMIT packagesImported(imported, added, existing, failures);
    if (failures.isEmpty())
        Q_EMIT notice(QStringLiteral("导入完成：%1 个资料包，新增 %2 条，已存在 %3 条")
                          .arg(imported)
                          .arg(added)
                          .arg(existing),
                      false);
    else
        Q_EMIT notice(QStringLiteral("导入结束：%1 个资料包已导入，新增 %2 条，已存在 %3 条；"
                                     "%4 个未导入，其内容未写入")
                          .arg(imported)
                          .arg(added)
                          .arg(existing)
                          .arg(files.size() - imported),
                      true);
}

void Receiver::stopGracefully(int graceMilliseconds)
{
    d->endGracefulStop();
    if (d->server)
        d->server->stopAccepting();
    QElapsedTimer clock;
    clock.start();
    d->gracefulStop = new QTimer(this);
    connect(d->gracefulStop, &QTimer::timeout, this, [this, clock, graceMilliseconds] {
        if (d->server && d->server->servedConnections() > 0 && !clock.hasExpired(graceMilliseconds))
            return;
        stop();
    });
    d->gracefulStop->start(gracefulStopPollMilliseconds);
}

void Receiver::initializeForReading(const QString& dataDirectory)
{
    try {
        if (d->store)
            throw Failure(409, QStringLiteral("资料库已经初始化"));
        // Nothing is created here: the directory and its library must exist already.
        const QString directory = QFileInfo(dataDirectory).canonicalFilePath();
        if (dataDirectory.isEmpty() || directory.isEmpty() || !QFileInfo(directory).isDir())
            throw Failure(503, QStringLiteral("资料目录不存在，无法只读打开"));
        auto store = std::make_unique<Store>(directory, Store::ReadOnly{});
        const qint64 version = store->dataVersion();

        d->dataDirectory = directory;
        d->store = std::move(store);
        d->dataVersion = version;
        d->held = lockHeldElsewhere(d->lockPath(), d->lockOwner);
        d->readerPoll = new QTimer(this);
        connect(d->readerPoll, &QTimer::timeout, this, [this] {
            if (!d->store || !d->store->readOnly())
                return;
            try {
                const qint64 version = d->store->dataVersion();
                if (version != d->dataVersion) {
                    d->dataVersion = version;
                    Q_EMIT libraryChanged();
                }
            } catch (...) {
                // A failing database shows in the next query the user makes; a notice a
                // second would only bury it.
            }
            qint64 owner = 0;
            const bool held = lockHeldElsewhere(d->lockPath(), owner);
            // A free lock that changed hands was held in between, if only for less than a
            // second (a service started and stopped again): it is free anew.
            const bool changedHands = !held && owner != d->lockOwner;
            d->lockOwner = owner;
            if (held != d->held || changedHands) {
                d->held = held;
                Q_EMIT heldElsewhere(held);
            }
        });
        d->readerPoll->start(readerPollMilliseconds);
        Q_EMIT readingReady(d->dataDirectory);
        Q_EMIT heldElsewhere(d->held);
    } catch (const Failure& failure) {
        Q_EMIT notice(failure.message, true);
    } catch (...) {
        Q_EMIT notice(internalError(), true);
    }
}

} // namespace tavolin
