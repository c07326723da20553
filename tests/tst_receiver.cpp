/*
 * Tests the Receiver through its public slots and signals: refusals before initialize, the start
 * and stop lifecycle, HTTP uploads, library queries, details and removal, search indexing, use
 * from a worker thread, ZIP import and export, cancellation, the directory lock across processes,
 * directory permissions, the meta-object signature list and graceful stop. A Recorder turns every
 * signal into one ordered string log. Tests compare slices of that log against strings built by
 * notice() and listening(), so those helpers and the Recorder's formats must stay identical. Most
 * cases call initialize before anything else; calls made earlier only produce the notReady
 * message.
 */
#include "capture.h"
#include "fixtures.h"
#include "httpclient.h"
#include "ownership.h"
#include "packagebuilder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>
#include <tavolin/receiver.h>

using namespace tavolin;

namespace {

// Connection token passed to start and sent with every HTTP request; start accepts it, unlike the
// token "short" in lifecycle, which is refused.
const QString code = QStringLiteral("receiver-code_0123456789");
// Message texts compared verbatim: notReady answers any call made before a successful initialize,
// stopped is the description of every stop, running of every successful start, and locked is the
// refusal when another receiver already holds the directory.
const QString notReady = QStringLiteral("资料库尚未就绪");
const QString stopped = QStringLiteral("接收服务已停止，本地资料保留");
const QString running = QStringLiteral("接收服务运行中");
const QString locked = QStringLiteral("这个资料库已被另一个提取服务打开");

// Every signal of a receiver as one ordered log, so that sequences can be compared
// whole. Lives on the test thread; signals from a worker thread arrive queued.
class Recorder : public QObject
{
public:
    // Each lambda uses this as its context object, so when the receiver lives on a worker thread
    // the automatic connection becomes queued and the log is only written on the test thread;
    // tests must therefore poll with QTRY or wait before reading it.
    explicit Recorder(Receiver* receiver)
    {
        connect(receiver, &Receiver::ready, this,
                [this](const QString& directory) { log << QStringLiteral("ready ") + directory; });
        connect(receiver, &Receiver::listeningChanged, this,
                [this](bool listening, quint16 port, const QString& description) {
                    // Only a successful start updates lastPort, so after a stop the last bound
                    // port is still known and a test can restart on the same port.
                    if (listening)
                        lastPort = port;
                    // While listening, the port is logged as the word "port" because an ephemeral
                    // port cannot appear in an expected string; when not listening, the number
                    // itself is logged and listening() expects "0". QString::arg renders the bool
                    // as 1 or 0.
                    log << QStringLiteral("listening %1 %2 %3")
                               .arg(listening)
                               .arg(listening ? QStringLiteral("port") : QString::number(port),
                                    description);
                });
        connect(receiver, &Receiver::libraryChanged, this,
                [this] { log << QStringLiteral("libraryChanged"); });
        // Keeps the most recent page so a test can inspect counts such as "total" or "filtered"
        // after a take().
        connect(receiver, &Receiver::pageReady, this, [this](const QJsonObject& page) {
            lastPage = page;
            log << QStringLiteral("pageReady");
        });
        connect(receiver, &Receiver::detailReady, this, [this](const QJsonObject& record) {
            lastRecord = record;
            log << QStringLiteral("detailReady");
        });
        connect(receiver, &Receiver::operationProgress, this,
                [this] { log << QStringLiteral("operationProgress"); });
        connect(receiver, &Receiver::notice, this, [this](const QString& message, bool error) {
            log << QStringLiteral("notice %1 %2").arg(error).arg(message);
        });
    }

    // Returns everything logged since the previous take and empties the log, so each comparison
    // sees only the signals its own step produced.
    QStringList take()
    {
        const QStringList taken = log;
        log.clear();
        return taken;
    }

    QStringList log;
    quint16 lastPort = 0;
    QJsonObject lastPage;
    QJsonObject lastRecord;
};

// Builds the same text the Recorder logs for a notice; error defaults to true because most
// expected notices are refusals.
QString notice(const QString& message, bool error = true)
{
    return QStringLiteral("notice %1 %2").arg(error).arg(message);
}

// Mirror of the Recorder's listeningChanged format; for a stopped state it always expects port 0,
// and for a running state the placeholder "port".
QString listening(bool on, const QString& description)
{
    return QStringLiteral("listening %1 %2 %3")
        .arg(on)
        .arg(on ? QStringLiteral("port") : QStringLiteral("0"), description);
}

// Posts the envelope as an upload carrying the shared token and returns only the HTTP status:
// lifecycle shows 201 for a new capture and 200 for one already stored.
int upload(quint16 port, const QJsonObject& envelope)
{
    return fixtures::exchange(
               port, fixtures::uploadRequest(code.toUtf8(), QJsonDocument(envelope).toJson()))
        .status;
}

// RECEIVER_PROBE is a path supplied by the build; tests run it with a directory and a number and
// read lines in the Recorder's "ready" or "notice" format from its standard output.
QString probePath()
{
    return QStringLiteral(RECEIVER_PROBE);
}

} // namespace

// QTest runs each private slot as one test case; directoryOfOthers_data supplies the rows that
// directoryOfOthers runs once per row.
class ReceiverTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void beforeInitialize();
    void lifecycle();
    void library();
    void searchWaitsForTheIndex();
    void workerThread();
    void packages();
    void cancelledImport();
    void lockAcrossProcesses();
    void failedInitializeReleasesLock();
    void directoryOfOthers_data();
    void directoryOfOthers();
    void privateFiles();
    void linkedDirectory();
    void metaObject();
    void gracefulStop();
    void gracefulStopGivesWay();
};

// Before initialize, start answers with a stopped listening signal plus a notice, stop emits a
// stopped signal on each call without a notice, and query, detail and remove each emit only the
// notice. initialize with an empty path fails with a notice about the directory.
void ReceiverTest::beforeInitialize()
{
    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.start(QStringLiteral("127.0.0.1"), 0, code);
    receiver.stop();
    receiver.stop();
    receiver.query();
    receiver.detail(fixtures::newId());
    receiver.remove({fixtures::newId()});
    receiver.initialize(QString());
    QCOMPARE(recorder.take(),
             (QStringList{listening(false, notReady), notice(notReady), listening(false, stopped),
                          listening(false, stopped), notice(notReady), notice(notReady),
                          notice(notReady), notice(QStringLiteral("无法创建资料目录"))}));
}

void ReceiverTest::lifecycle()
{
    // The path is made relative to the working directory so that the ready signal can show
    // initialize resolving it to the absolute path; "nested" also shows that missing parent
    // directories are created.
    QTemporaryDir temporary;
    const QString absolute = temporary.filePath(QStringLiteral("nested/data"));
    const QString relative = QDir::current().relativeFilePath(absolute);
    QVERIFY(QDir::isRelativePath(relative));

    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.initialize(relative);
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("ready ") + absolute});
    // After initialize the lock file sits in the data directory; other tests rely on it to keep a
    // second receiver out.
    QVERIFY(QFile::exists(absolute + QStringLiteral("/receiver.lock")));

    receiver.start(QStringLiteral("127.0.0.1"), 0, code);
    QCOMPARE(recorder.take(), QStringList{listening(true, running)});
    // Port 0 asks for an ephemeral port, so the real one can only be taken from the Recorder.
    const quint16 port = recorder.lastPort;
    QVERIFY(port != 0);

    // A second initialize is refused with a notice and does not even create the new directory.
    receiver.initialize(temporary.filePath(QStringLiteral("other")));
    QCOMPARE(recorder.take(), QStringList{notice(QStringLiteral("资料库已经初始化"))});
    QVERIFY(!QDir(temporary.filePath(QStringLiteral("other"))).exists());

    // A new capture over HTTP reports one change; the same capture again none.
    const QJsonObject envelope = fixtures::envelope(fixtures::newId());
    // The first upload stores the capture (201) and the repeat finds it (200); only the first
    // changes the library, so exactly one libraryChanged appears.
    QCOMPARE(upload(port, envelope), 201);
    QCOMPARE(upload(port, envelope), 200);
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("libraryChanged")});

    // A failed restart leaves the service stopped.
    const QString badCode = QStringLiteral("连接码需要 16–128 位字母、数字、下划线或短横线");
    // A restart with an invalid token emits a stopped signal carrying the reason, then a notice,
    // and the earlier listener is already closed, so a client can no longer connect to the old
    // port.
    receiver.start(QStringLiteral("127.0.0.1"), port, QStringLiteral("short"));
    QCOMPARE(recorder.take(), (QStringList{listening(false, badCode), notice(badCode)}));
    fixtures::RawClient refused(port);
    QVERIFY(!refused.waitConnected(1000));

    receiver.start(QStringLiteral("localhost"), 0, code);
    QCOMPARE(recorder.take(), (QStringList{listening(false, QStringLiteral("监听 IP 地址无效")),
                                           notice(QStringLiteral("监听 IP 地址无效"))}));

    // Reusing the remembered port succeeds, and the health request with the token gets 200, so the
    // service really answers.
    receiver.start(QStringLiteral("127.0.0.1"), port, code);
    QCOMPARE(recorder.take(), QStringList{listening(true, running)});
    QCOMPARE(recorder.lastPort, port);
    QCOMPARE(fixtures::exchange(port, fixtures::healthRequest(code.toUtf8())).status, 200);

    // Stopping an already stopped receiver still emits a stopped signal, once per call.
    receiver.stop();
    receiver.stop();
    QCOMPARE(recorder.take(), (QStringList{listening(false, stopped), listening(false, stopped)}));
}

// A search of a library too large to index in one slice waits for the index, is told how
// far it has come, and is answered once it is built. Read ahead of the first search, the
// index is ready when it comes.
void ReceiverTest::searchWaitsForTheIndex()
{
    QTemporaryDir temporary;
    // 200000 rows is far more than one indexing slice, so the first search cannot be answered
    // synchronously.
    const int rows = 200000;
    qint64 buildMilliseconds = 0;
    {
        Receiver receiver;
        Recorder recorder(&receiver);
        QSignalSpy progress(&receiver, &Receiver::operationProgress);
        receiver.initialize(temporary.path());
        // Rows are written straight into the opened database, bypassing uploads, which is why the
        // query after it is needed before the search: it gives the receiver its first look at the
        // library, and take() drops the resulting signals.
        QVERIFY(fixtures::addManyCaptures(temporary.path(), rows));
        receiver.query();
        recorder.take();

        QElapsedTimer clock;
        clock.start();
        // With latest false, this is the first search over the whole library. No pageReady may
        // appear before the call returns; the page must arrive within 60 s.
        receiver.query(QJsonObject{{QStringLiteral("search"), QStringLiteral("保温杯")},
                                   {QStringLiteral("latest"), false}});
        QVERIFY(!recorder.log.contains(QStringLiteral("pageReady")));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.log.contains(QStringLiteral("pageReady")), 60000);
        // The time the build took is kept to size the wait in the read-ahead half below.
        buildMilliseconds = clock.elapsed();
        // Exactly one notice arrives, a non-error one, once the index is ready.
        QCOMPARE(recorder.take().filter(QStringLiteral("notice")),
                 QStringList{QStringLiteral("notice 0 搜索已就绪")});
        // The expected count follows the data from addManyCaptures: one row in ten matches, so
        // 20000 of 200000.
        QCOMPARE(recorder.lastPage.value(QStringLiteral("filtered")).toInt(), rows / 10);
        QVERIFY(!progress.isEmpty());
        // The first progress report must name the search preparation and show a partial count
        // strictly between 0 and the total, with the total equal to the row count, so progress is
        // reported part-way through the build.
        const QVariantList first = progress.first();
        QCOMPARE(first.at(0).toString(), QStringLiteral("准备搜索"));
        QVERIFY(first.at(1).toInt() > 0);
        QVERIFY(first.at(1).toInt() < rows);
        QCOMPARE(first.at(2).toInt(), rows);

        // Built: the next search is answered at once, without a word.
        progress.clear();
        // Once the index exists, another search is answered during the call, with no progress and
        // no notice.
        receiver.query(QJsonObject{{QStringLiteral("search"), QStringLiteral("杯子 1999")}});
        QCOMPARE(recorder.take(), QStringList{QStringLiteral("pageReady")});
        QVERIFY(progress.isEmpty());
    }

    // Read ahead, without a word, while uploads are served: after the time the build took
    // above (and as much again to spare) the first search is answered at once.
    Receiver receiver;
    Recorder recorder(&receiver);
    // Called with no library open; the test only requires that this does not fail.
    receiver.prepareSearch(); // nothing open yet: nothing to read
    receiver.initialize(temporary.path());
    receiver.start(QStringLiteral("127.0.0.1"), 0, code);
    receiver.query();
    recorder.take();
    // Called twice in a row; reading ahead must go on while the upload below is served, and the
    // only signal expected during the wait is the upload's libraryChanged.
    receiver.prepareSearch();
    receiver.prepareSearch();
    QCOMPARE(
        upload(recorder.lastPort, fixtures::envelope(fixtures::newId(), QStringLiteral("654321"))),
        201);
    // Twice the measured build time plus 200 ms leaves the background read ahead time to finish.
    QTest::qWait(int(2 * buildMilliseconds) + 200);
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("libraryChanged")});
    receiver.query(QJsonObject{{QStringLiteral("search"), QStringLiteral("保温杯")},
                               {QStringLiteral("latest"), true}});
    // The first search after read-ahead comes back within the call; with latest true the data
    // gives one match in forty, so 5000.
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("pageReady")});
    QCOMPARE(recorder.lastPage.value(QStringLiteral("filtered")).toInt(), rows / 40);
}

void ReceiverTest::library()
{
    QTemporaryDir temporary;
    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.initialize(temporary.path());
    recorder.take();

    const QString id = fixtures::newId();
    receiver.start(QStringLiteral("127.0.0.1"), 0, code);
    // Two captures are uploaded; the second carries the text "654321" so a search can tell them
    // apart.
    QCOMPARE(upload(recorder.lastPort, fixtures::envelope(id)), 201);
    QCOMPARE(
        upload(recorder.lastPort, fixtures::envelope(fixtures::newId(), QStringLiteral("654321"))),
        201);
    recorder.take();

    // query() without an argument must produce the same page as query with an empty filter object.
    receiver.query();
    const QJsonObject withoutArgument = recorder.lastPage;
    receiver.query(QJsonObject());
    QCOMPARE(recorder.take(),
             (QStringList{QStringLiteral("pageReady"), QStringLiteral("pageReady")}));
    QCOMPARE(recorder.lastPage, withoutArgument);
    QCOMPARE(withoutArgument.value(QStringLiteral("total")).toInt(), 2);
    // A partial search string matches only the capture carrying "654321", so filtered is 1 while
    // total stays 2.
    receiver.query(QJsonObject{{QStringLiteral("search"), QStringLiteral("654")}});
    QCOMPARE(recorder.lastPage.value(QStringLiteral("filtered")).toInt(), 1);
    recorder.take();

    // The id is uppercased, yet the record is found, so capture ids are matched without regard to
    // case.
    receiver.detail(id.toUpper());
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("detailReady")});
    // The expected detail is the stored manifest with the capture's source and the product object
    // added; the product must arrive parsed as an object.
    const Capture stored = fixtures::capture(id);
    QJsonObject expected = stored.manifest();
    expected.insert(QStringLiteral("source"), stored.source);
    expected.insert(QStringLiteral("product"), fixtures::product());
    QCOMPARE(recorder.lastRecord, expected);
    QVERIFY(recorder.lastRecord.value(QStringLiteral("product")).isObject());

    // An unknown id, a malformed id and an empty removal list are each refused with a distinct
    // notice and nothing else.
    receiver.detail(fixtures::newId());
    receiver.detail(QStringLiteral("not-an-id"));
    receiver.remove({});
    QCOMPARE(recorder.take(), (QStringList{notice(QStringLiteral("提取记录不存在")),
                                           notice(QStringLiteral("提取编号格式无效")),
                                           notice(QStringLiteral("每次请选择 1–200 条记录"))}));

    // Stored bytes that hash correctly but are no JSON object.
    const QByteArray array = "[1]";
    // Replaces the stored product with "[1]" and its matching hash, so the content passes the hash
    // check but is not a JSON object; detail must refuse it as invalid JSON.
    QVERIFY(fixtures::runSql(
        temporary.filePath(QStringLiteral("products.sqlite3")),
        {QStringLiteral(
             "UPDATE captures SET product=CAST('[1]' AS BLOB),sha256='%1' WHERE capture_id='%2'")
             .arg(QString::fromLatin1(sha256Hex(array)), id)}));
    receiver.detail(id);
    QCOMPARE(recorder.take(), QStringList{notice(QStringLiteral("JSON 内容无效"))});

    // Stored bytes that hash correctly but would take gigabytes to parse: refused
    // unparsed, and kept.
    const QByteArray heavy = fixtures::tinyArraysProduct(maxProductBytes);
    fixtures::withConnection(
        temporary.filePath(QStringLiteral("products.sqlite3")), [&](QSqlDatabase& database) {
            QSqlQuery update(database);
            QVERIFY(update.prepare(
                QStringLiteral("UPDATE captures SET product=?,sha256=? WHERE capture_id=?")));
            update.addBindValue(heavy);
            update.addBindValue(sha256Hex(heavy));
            update.addBindValue(id);
            QVERIFY(update.exec());
            QCOMPARE(update.numRowsAffected(), 1);
        });
    // A QVERIFY inside the lambda only leaves the lambda, so the test checks for failure here and
    // stops before going on with a half-done update.
    if (QTest::currentTestFailed())
        return;
    receiver.detail(id);
    QCOMPARE(recorder.take(),
             QStringList{notice(QStringLiteral("本地详情校验失败，原数据已保留"))});
    QCOMPARE(fixtures::querySql(temporary.filePath(QStringLiteral("products.sqlite3")),
                                QStringLiteral("SELECT LENGTH(product) FROM captures WHERE "
                                               "capture_id='%1'")
                                    .arg(id))
                 .toLongLong(),
             heavy.size());

    // Removal emits libraryChanged first, then a non-error notice, and the library drops from two
    // captures to one.
    receiver.remove({id});
    QCOMPARE(recorder.take(), (QStringList{QStringLiteral("libraryChanged"),
                                           notice(QStringLiteral("所选本地版本已删除"), false)}));
    receiver.query();
    QCOMPARE(recorder.lastPage.value(QStringLiteral("total")).toInt(), 1);
}

// As the desktop drives it: on a worker thread, every slot by queued invocation.
void ReceiverTest::workerThread()
{
    QTemporaryDir temporary;
    QThread worker;
    // The guard stops and joins the worker even when a failed check returns early; calling quit
    // and wait again after the explicit ones at the end has no further effect.
    const auto finish = qScopeGuard([&worker] {
        worker.quit();
        worker.wait();
    });
    worker.setObjectName(QStringLiteral("QuenlowReceiverWorker"));
    // Created with new and owned by the thread afterwards: the finished connection has it deleted
    // when the worker ends, which also releases the lock checked at the end.
    auto* receiver = new Receiver;
    receiver->moveToThread(&worker);
    connect(&worker, &QThread::finished, receiver, &QObject::deleteLater);
    // The Recorder is connected after the move, so every signal reaches it queued on the test
    // thread.
    Recorder recorder(receiver);
    QThread* emittingThread = nullptr;
    // A direct connection runs in whichever thread emits, so it records the receiver's emitting
    // thread, which must be the worker.
    connect(
        receiver, &Receiver::listeningChanged, receiver,
        [&emittingThread] { emittingThread = QThread::currentThread(); }, Qt::DirectConnection);
    worker.start();

    // Slots are invoked by name, which is why metaObject pins the signatures; queued calls run in
    // the order they were posted.
    QMetaObject::invokeMethod(receiver, "initialize", Qt::QueuedConnection,
                              Q_ARG(QString, temporary.path()));
    QMetaObject::invokeMethod(receiver, "start", Qt::QueuedConnection,
                              Q_ARG(QString, QStringLiteral("127.0.0.1")), Q_ARG(quint16, 0),
                              Q_ARG(QString, code));
    QTRY_COMPARE(recorder.log.size(), 2);
    QCOMPARE(recorder.take(),
             (QStringList{QStringLiteral("ready ") + temporary.path(), listening(true, running)}));
    QCOMPARE(emittingThread, &worker);

    const QString id = fixtures::newId();
    QCOMPARE(upload(recorder.lastPort, fixtures::envelope(id)), 201);
    QTRY_COMPARE(recorder.log, QStringList{QStringLiteral("libraryChanged")});
    recorder.take();

    QMetaObject::invokeMethod(receiver, "query", Qt::QueuedConnection);
    QMetaObject::invokeMethod(receiver, "detail", Qt::QueuedConnection, Q_ARG(QString, id));
    QMetaObject::invokeMethod(receiver, "remove", Qt::QueuedConnection,
                              Q_ARG(QStringList, QStringList{id}));
    // The three queued calls produce four signals in order: the page, the detail, then removal's
    // libraryChanged and its notice.
    QTRY_COMPARE(recorder.log.size(), 4);
    QCOMPARE(recorder.take(),
             (QStringList{QStringLiteral("pageReady"), QStringLiteral("detailReady"),
                          QStringLiteral("libraryChanged"),
                          notice(QStringLiteral("所选本地版本已删除"), false)}));

    // The one blocking call of the desktop.
    QMetaObject::invokeMethod(receiver, "stop", Qt::BlockingQueuedConnection);
    QTRY_COMPARE(recorder.log, QStringList{listening(false, stopped)});
    worker.quit();
    QVERIFY(worker.wait(5000));
    // The receiver went with its thread, and the lock with it.
    QLockFile lock(temporary.filePath(QStringLiteral("receiver.lock")));
    // A lock that can be taken at once shows the destroyed receiver released the directory.
    QVERIFY(lock.tryLock(0));
}

void ReceiverTest::packages()
{
    QTemporaryDir temporary;
    const QString package = temporary.filePath(QStringLiteral("five.zip"));
    const QString importFailed = QStringLiteral("导入未完成，整批未写入：");
    const QString exportFailed = QStringLiteral("导出未完成：");
    {
        Receiver receiver;
        Recorder recorder(&receiver);
        // Before initialize, import and export fail with their own prefixes followed by notReady.
        receiver.importZip(package);
        receiver.exportZip({fixtures::newId()}, package);
        QCOMPARE(recorder.take(),
                 (QStringList{notice(importFailed + notReady), notice(exportFailed + notReady)}));
    }

    QList<Capture> captures;
    // Five captures with distinct strings 5000 to 5004.
    for (int n = 0; n < 5; ++n)
        captures << fixtures::capture(fixtures::newId(), QStringLiteral("%1").arg(5000 + n));
    QStringList ids;
    for (const Capture& capture : captures)
        ids << capture.captureId;

    Receiver source;
    Recorder sourceLog(&source);
    source.initialize(temporary.filePath(QStringLiteral("source")));
    fixtures::PackageBuilder::of(captures).write(package);
    source.importZip(package);
    sourceLog.take();

    const QString exported = temporary.filePath(QStringLiteral("exported.ZIP"));
    // An export sends one progress signal per capture and a success notice but no libraryChanged.
    source.exportZip(ids, exported);
    QStringList expected(5, QStringLiteral("operationProgress"));
    expected << notice(QStringLiteral("商品资料 ZIP 已导出"), false);
    QCOMPARE(sourceLog.take(), expected); // an export changes nothing: no libraryChanged
    // A destination without a .zip extension is refused, while "exported.ZIP" above was accepted,
    // so the extension check ignores case.
    source.exportZip(ids, temporary.filePath(QStringLiteral("exported.txt")));
    QCOMPARE(sourceLog.take(),
             QStringList{notice(exportFailed + QStringLiteral("导出文件需要使用 .zip 扩展名"))});

    // Two of the five are already stored at the destination.
    Receiver destination;
    Recorder recorder(&destination);
    QSignalSpy progress(&destination, &Receiver::operationProgress);
    destination.initialize(temporary.filePath(QStringLiteral("destination")));
    // Captures 1 and 2 are imported first, so the five-capture package contains two the
    // destination already has.
    fixtures::PackageBuilder::of(captures.mid(1, 2)).write(package);
    destination.importZip(package);
    recorder.take();
    progress.clear();

    // Five progress signals, libraryChanged, and a summary of 3 added and 2 already present; the
    // last progress carries completed and total both equal to 5.
    destination.importZip(exported);
    expected = QStringList(5, QStringLiteral("operationProgress"));
    expected << QStringLiteral("libraryChanged")
             << notice(QStringLiteral("导入完成：新增 3 条，已存在 2 条"), false);
    QCOMPARE(recorder.take(), expected);
    QCOMPARE(progress.last(), (QVariantList{QStringLiteral("导入"), 5, 5}));

    // Re-importing everything adds nothing, yet libraryChanged is still emitted; mid(5) skips the
    // five progress entries.
    destination.importZip(exported);
    QCOMPARE(recorder.take().mid(5),
             (QStringList{QStringLiteral("libraryChanged"),
                          notice(QStringLiteral("导入完成：新增 0 条，已存在 5 条"), false)}));

    // A file that cannot be read fails with the import prefix and the read error.
    destination.importZip(temporary.filePath(QStringLiteral("missing.zip")));
    QCOMPARE(
        recorder.take(),
        QStringList{notice(importFailed + QStringLiteral("无法读取 ZIP，或文件超过 272 MiB"))});
}

// The desktop cancels a running package operation by interrupting the receiver's thread.
void ReceiverTest::cancelledImport()
{
    QTemporaryDir temporary;
    const QString package = temporary.filePath(QStringLiteral("package.zip"));
    fixtures::PackageBuilder::of({fixtures::capture(fixtures::newId())}).write(package);
    const QString database = temporary.filePath(QStringLiteral("data/products.sqlite3"));

    QThread worker;
    auto* receiver = new Receiver;
    receiver->moveToThread(&worker);
    connect(&worker, &QThread::finished, receiver, &QObject::deleteLater);
    Recorder recorder(receiver);
    worker.start();
    QMetaObject::invokeMethod(receiver, "initialize", Qt::QueuedConnection,
                              Q_ARG(QString, temporary.filePath(QStringLiteral("data"))));
    QTRY_COMPARE(recorder.log.size(), 1);
    recorder.take();
    // The table contents are captured before the import so the cancelled import can be shown to
    // have written nothing.
    const QStringList rows = fixtures::tableDump(database);

    // Interruption is requested before the import is queued, so the import runs on a thread
    // already marked interrupted and must end with the cancelled notice.
    worker.requestInterruption();
    QMetaObject::invokeMethod(receiver, "importZip", Qt::QueuedConnection, Q_ARG(QString, package));
    QTRY_COMPARE(recorder.log,
                 QStringList{notice(QStringLiteral("导入未完成，整批未写入：操作已取消"))});
    QCOMPARE(fixtures::tableDump(database), rows);
    worker.quit();
    QVERIFY(worker.wait(5000));
}

void ReceiverTest::lockAcrossProcesses()
{
    QTemporaryDir temporary;
    const QString directory = temporary.path();

    QProcess holder;
    // The first probe gets 3000 and is waited on until it prints its ready line, so it holds the
    // directory while the checks below run.
    holder.start(probePath(), {directory, QStringLiteral("3000")});
    QVERIFY(QTest::qWaitFor([&holder] { return holder.canReadLine(); }, 10000));
    QCOMPARE(holder.readLine(), QStringLiteral("ready %1\n").arg(directory).toUtf8());

    const QByteArray refusedLine = QStringLiteral("notice 1 %1\n").arg(locked).toUtf8();
    // A probe started with 0 is refused with the locked notice while the holder runs.
    fixtures::ProcessResult second =
        fixtures::runProcess(probePath(), {directory, QStringLiteral("0")});
    QVERIFY(second.finished);
    QCOMPARE(second.standardOutput, refusedLine);
    {
        // A receiver in this process is refused the same way, with exactly one notice.
        Receiver receiver;
        QSignalSpy notices(&receiver, &Receiver::notice);
        receiver.initialize(directory);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().first().toString(), locked);
    }

    // Once the holder has exited with code 0, another probe can take the directory.
    QVERIFY(QTest::qWaitFor([&holder] { return holder.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(holder.exitCode(), 0);
    second = fixtures::runProcess(probePath(), {directory, QStringLiteral("0")});
    QCOMPARE(second.standardOutput, QStringLiteral("ready %1\n").arg(directory).toUtf8());

    // The other way round: held here, refused there, free again once destroyed.
    auto receiver = std::make_unique<Receiver>();
    QSignalSpy ready(receiver.get(), &Receiver::ready);
    receiver->initialize(directory);
    QCOMPARE(ready.size(), 1);
    QCOMPARE(fixtures::runProcess(probePath(), {directory, QStringLiteral("0")}).standardOutput,
             refusedLine);
    receiver.reset();
    // Destroying the receiver removes the lock file, and a probe can then take the directory.
    QVERIFY(!QFile::exists(directory + QStringLiteral("/receiver.lock")));
    QCOMPARE(fixtures::runProcess(probePath(), {directory, QStringLiteral("0")}).standardOutput,
             QStringLiteral("ready %1\n").arg(directory).toUtf8());
}

void ReceiverTest::failedInitializeReleasesLock()
{
    QTemporaryDir temporary;
    const QString directory = temporary.path();
    // Prepares a database that initialize rejects with the newer-version message.
    fixtures::legacyDatabase(directory, 3, true);
    const QString newer = QStringLiteral("资料库来自更新版本，请使用对应的新版程序");

    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.initialize(directory);
    QCOMPARE(recorder.take(), QStringList{notice(newer)});

    // Another process gets past the lock to the same store failure.
    QCOMPARE(fixtures::runProcess(probePath(), {directory, QStringLiteral("0")}).standardOutput,
             QStringLiteral("notice 1 %1\n").arg(newer).toUtf8());

    // Still uninitialised, and free to try again.
    receiver.start(QStringLiteral("127.0.0.1"), 0, code);
    // After the failure the receiver counts as uninitialised, so start is refused with notReady.
    QCOMPARE(recorder.take(), (QStringList{listening(false, notReady), notice(notReady)}));
    // With the rejected database removed, the same receiver can initialize the same directory.
    QVERIFY(QFile::remove(directory + QStringLiteral("/products.sqlite3")));
    receiver.initialize(directory);
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("ready ") + directory});
}

void ReceiverTest::directoryOfOthers_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("othersDirectory");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("modeAfter");

    const QString exposed =
        QStringLiteral("资料目录对其他用户开放且含有其他文件，未更改权限，请改用专属目录");
    const QString others = QStringLiteral("资料目录属于其他用户，已拒绝使用");
    // The user's own directory, open at 0755 but holding the database, is narrowed to 0700 without
    // a notice.
    QTest::newRow("left open by an older release")
        << QStringList{QStringLiteral("products.sqlite3"), QStringLiteral("desktop.ini")} << 0755
        << false << QString() << 0700;
    // An open directory of the user's own holding only an unrelated file is refused and left at
    // 0755.
    QTest::newRow("shared folder")
        << QStringList{QStringLiteral("report.txt")} << 0755 << false << exposed << 0755;
    // Directories owned by another user are refused whatever their mode, and the mode is left as
    // found.
    QTest::newRow("another user's directory open to all")
        << QStringList() << 0777 << true << others << 0777;
    QTest::newRow("another user's private directory")
        << QStringList() << 0700 << true << others << 0700;
}

// A directory someone else controls is neither read nor written, and a shared folder is
// never made private; one of the user's own that an older release left open is mended.
void ReceiverTest::directoryOfOthers()
{
    QFETCH(QStringList, entries);
    QFETCH(int, mode);
    QFETCH(bool, othersDirectory);
    QFETCH(QString, error);
    QFETCH(int, modeAfter);
#ifndef Q_OS_UNIX
    // QFETCH comes first so the row's data is read even on platforms where the case is skipped.
    QSKIP("the checks are POSIX only");
#endif
    // Rows that hand the directory to another user need that privilege and are skipped without it.
    if (othersDirectory && !fixtures::canGiveAway())
        QSKIP("giving a directory to another user takes root");
    QTemporaryDir temporary;
    const QString directory = temporary.filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(directory));
    // The database is created by legacyDatabase rather than as a plain entry, so it is removed
    // from the list passed to makeDirectory.
    if (entries.contains(QStringLiteral("products.sqlite3"))) {
        fixtures::legacyDatabase(directory, 2, true);
        entries.removeOne(QStringLiteral("products.sqlite3"));
    }
    fixtures::makeDirectory(directory, mode, entries, othersDirectory);
    // The listing is taken before initialize so a refusal can be shown to have created or removed
    // nothing.
    const QStringList before = QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.initialize(directory);
    QCOMPARE(fixtures::modeOf(directory), modeAfter);
    if (error.isEmpty()) {
        QCOMPARE(recorder.take(), QStringList{QStringLiteral("ready ") + directory});
        return;
    }
    QCOMPARE(recorder.take(), QStringList{notice(error)});
    QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

// The database, its -wal and -shm and the lock are the user's alone whatever the umask.
void ReceiverTest::privateFiles()
{
#ifndef Q_OS_UNIX
    QSKIP("the checks are POSIX only");
#endif
    QTemporaryDir temporary;
    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.initialize(temporary.path());
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("ready ") + temporary.path()});
    receiver.start(QStringLiteral("127.0.0.1"), 0, code);
    // An upload is made so the -wal and -shm files exist before their modes are checked.
    QCOMPARE(upload(recorder.lastPort, fixtures::envelope(fixtures::newId())), 201);
    for (const char* name :
         {"products.sqlite3", "products.sqlite3-wal", "products.sqlite3-shm", "receiver.lock"})
        QCOMPARE(fixtures::modeOf(temporary.filePath(QString::fromLatin1(name))), 0600);
}

// A data directory moved to another disk with a link left behind keeps working, and
// everything is opened in the directory the link led to when it was checked.
void ReceiverTest::linkedDirectory()
{
#ifndef Q_OS_UNIX
    QSKIP("links to directories are checked on POSIX only");
#endif
    QTemporaryDir temporary;
    const QString target = temporary.filePath(QStringLiteral("disk"));
    const QString link = temporary.filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkdir(target));
    QVERIFY(QFile::link(target, link));
    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.initialize(link);
    // The ready signal names the link's target, not the link, and the lock and database are
    // created inside the target.
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("ready ") + target});
    QVERIFY(QFile::exists(target + QStringLiteral("/receiver.lock")));
    QVERIFY(QFile::exists(target + QStringLiteral("/products.sqlite3")));
}

void ReceiverTest::metaObject()
{
    const QMetaObject& meta = Receiver::staticMetaObject;
    QStringList methods;
    // Starting at methodOffset lists only the methods Receiver declares itself, in declaration
    // order, each with its signature and parameter names.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QStringList names;
        for (const QByteArray& name : method.parameterNames())
            names << QString::fromLatin1(name);
        methods << QString::fromLatin1(method.methodSignature()) + QLatin1Char(' ') +
                       names.join(QLatin1Char(','));
    }
    // Slots are invoked by name from other threads, so any renamed or reordered signal or slot
    // shows up here. Each default argument gives an extra entry, as with query() and
    // exportAll(QString).
    QCOMPARE(methods,
             (QStringList{
                 QStringLiteral("ready(QString) dataDirectory"),
                 QStringLiteral(
                     "listeningChanged(bool,ushort,QString) listening,actualPort,description"),
                 QStringLiteral("libraryChanged() "),
                 QStringLiteral("pageReady(QJsonObject) page"),
                 QStringLiteral("detailReady(QJsonObject) record"),
                 QStringLiteral("operationProgress(QString,int,int) operation,completed,total"),
                 QStringLiteral("notice(QString,bool) message,error"),
                 QStringLiteral("backupProgress(int,int,int,int,QString) "
                                "records,recordTotal,packages,packageTotal,package"),
                 QStringLiteral("packagesImported(int,int,int,QStringList) "
                                "imported,added,existing,failures"),
                 QStringLiteral("readingReady(QString) dataDirectory"),
                 QStringLiteral("heldElsewhere(bool) held"),
                 QStringLiteral("initialize(QString) dataDirectory"),
                 QStringLiteral("start(QString,ushort,QString) bindAddress,port,connectionToken"),
                 QStringLiteral("stop() "),
                 QStringLiteral("query(QJsonObject) filter"),
                 QStringLiteral("query() "),
                 QStringLiteral("detail(QString) captureId"),
                 QStringLiteral("importZip(QString) file"),
                 QStringLiteral("exportZip(QStringList,QString) captureIds,destination"),
                 QStringLiteral("remove(QStringList) captureIds"),
                 QStringLiteral("exportAll(QString,QJsonObject) parentDirectory,filter"),
                 QStringLiteral("exportAll(QString) parentDirectory"),
                 QStringLiteral("importZips(QStringList) files"),
                 QStringLiteral("stopGracefully(int) graceMilliseconds"),
                 QStringLiteral("initializeForReading(QString) dataDirectory"),
                 QStringLiteral("prepareSearch() "),
             }));
}

// New connections are refused at once; the upload in hand is answered and stored; a
// peer that sends nothing holds the stop up to the grace time, no longer; only then is
// the stop reported.
void ReceiverTest::gracefulStop()
{
    QTemporaryDir temporary;
    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.initialize(temporary.path());
    receiver.start(QStringLiteral("127.0.0.1"), 0, code);
    const quint16 port = recorder.lastPort;
    recorder.take();

    const QString id = fixtures::newId();
    // Compact JSON keeps the request small; it is split in half so one upload is still in progress
    // when the stop begins.
    const QByteArray request = fixtures::uploadRequest(
        code.toUtf8(), QJsonDocument(fixtures::envelope(id)).toJson(QJsonDocument::Compact));
    fixtures::RawClient inHand(port);
    QVERIFY(inHand.waitConnected());
    inHand.send(request.left(request.size() / 2));
    // A second client connects but never sends anything, to hold the stop open.
    fixtures::RawClient silent(port);
    QVERIFY(silent.waitConnected());
    // Both taken by the server from the listener's queue, which closing the listener drops.
    QTest::qWait(200);

    constexpr int grace = 1500;
    QElapsedTimer clock;
    clock.start();
    // From here new connections are refused, while the two accepted ones are still served.
    receiver.stopGracefully(grace);
    fixtures::RawClient late(port);
    QVERIFY(!late.waitConnected(1000));
    // The rest of the in-progress request is answered with 201 and stored before the stop is
    // reported.
    inHand.send(request.mid(request.size() / 2));
    QVERIFY(inHand.waitClosed());
    QCOMPARE(fixtures::parseResponse(inHand.received()).status, 201);
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("libraryChanged")});

    QTRY_COMPARE_WITH_TIMEOUT(recorder.log, QStringList{listening(false, stopped)}, 5000);
    // The silent peer holds the stop for the whole grace time but not much longer: the stop comes
    // between 1500 and 2500 ms.
    QVERIFY2(clock.elapsed() >= grace && clock.elapsed() < grace + 1000,
             qPrintable(QString::number(clock.elapsed())));
    QVERIFY(silent.waitClosed());
    // The silent connection is closed without a single byte of response.
    QCOMPARE(silent.received(), QByteArray());
    recorder.take();

    // The capture uploaded during the stop is still in the library afterwards.
    receiver.query();
    QCOMPARE(recorder.lastPage.value(QStringLiteral("total")).toInt(), 1);
}

// With nothing open the stop comes at once, also before initialize; a start or stop meanwhile
// takes the graceful stop's place, which then reports nothing more.
void ReceiverTest::gracefulStopGivesWay()
{
    {
        Receiver receiver;
        Recorder recorder(&receiver);
        // With nothing open, even before initialize, the stop is reported at once despite a 10 s
        // grace time.
        receiver.stopGracefully(10000);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.log, QStringList{listening(false, stopped)}, 1000);
    }
    QTemporaryDir temporary;
    Receiver receiver;
    Recorder recorder(&receiver);
    receiver.initialize(temporary.path());
    receiver.start(QStringLiteral("127.0.0.1"), 0, code);
    const quint16 port = recorder.lastPort;
    recorder.take();

    QElapsedTimer clock;
    clock.start();
    // Listening but with no connections, the graceful stop finishes within a second.
    receiver.stopGracefully(10000);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.log, QStringList{listening(false, stopped)}, 1000);
    QVERIFY(clock.elapsed() < 1000);
    recorder.take();

    receiver.start(QStringLiteral("127.0.0.1"), port, code);
    fixtures::RawClient silent(port);
    QVERIFY(silent.waitConnected());
    QTest::qWait(200);
    // A silent connection would hold this stop for 300 ms, but the start right after takes its
    // place; after waiting 600 ms the log holds only the two running signals, so the graceful stop
    // reported nothing.
    receiver.stopGracefully(300);
    receiver.start(QStringLiteral("127.0.0.1"), port, code);
    QTest::qWait(600);
    QCOMPARE(recorder.take(), (QStringList{listening(true, running), listening(true, running)}));
    QCOMPARE(fixtures::exchange(port, fixtures::healthRequest(code.toUtf8())).status, 200);

    fixtures::RawClient another(port);
    QVERIFY(another.waitConnected());
    QTest::qWait(200);
    // A plain stop during a graceful one reports the single stopped signal, and the graceful stop
    // adds nothing once its grace time has passed.
    receiver.stopGracefully(300);
    receiver.stop();
    QTest::qWait(600);
    QCOMPARE(recorder.take(), QStringList{listening(false, stopped)});
}

// Runs the tests with a QCoreApplication and no GUI; the moc include is needed because the test
// class is declared in this file.
QTEST_GUILESS_MAIN(ReceiverTest)
#include "tst_receiver.moc"
