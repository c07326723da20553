/*
 * Tests the ZIP export and import of stored captures against a real Store in a fresh temporary
 * directory, which init() creates and cleanup() removes for each test. Export tests check the
 * package with unzip and Python's zipfile, each refusal's status and message, cancellation through
 * thread interruption, the 256 MiB total and the order of the syncs WatchedOutput records. Import
 * tests feed packages that PackageBuilder writes field by field, many malformed on purpose, and
 * check that every refusal leaves the database rows and file bytes as they were. Tests that
 * interrupt run on a worker thread with a Store opened there, after the test's own store is reset.
 */
#include "archive.h"
#include "capture.h"
#include "failure.h"
#include "fixtures.h"
#include "json.h"
#include "packagebuilder.h"
#include "pipeswap.h"
#include "store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <zlib.h>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace tavolin;
using fixtures::PackageBuilder;
using fixtures::ZipEntry;

namespace {

using Progress = QList<QPair<int, int>>;

// Status and message of the Failure `work` throws; status 0 when it returns.
Failure outcome(const std::function<void()>& work)
{
    // Only Failure is turned into a value; any other exception passes through to the test
    // framework.
    try {
        work();
    } catch (const Failure& failure) {
        return failure;
    }
    // Status 0 with an empty message stands for success, so callers tell a returned import or
    // export from a refused one by comparing the status with 0.
    return Failure(0, QString());
}

// Imports `package`, keeping every progress report; the Failure as outcome() gives it.
Failure importRecording(Store& store, const QString& package, int& added, int& existing,
                        Progress& progress)
{
    // Each progress call appends a (done, total) pair, so a test can check both how far the import
    // came and the total it announced from the start.
    return outcome([&] {
        Archive::importZip(store, package, added, existing, [&](int done, int total) {
            progress.append({done, total});
        });
    });
}

// Runs `work` on a thread of its own, where an interruption request is honoured.
void onWorkerThread(const std::function<void()>& work)
{
    // QThread::create makes `work` the thread's body, so QThread::currentThread() inside the
    // progress callbacks is this thread, and an interruption requested there is one the running
    // work can see.
    std::unique_ptr<QThread> thread(QThread::create(work));
    thread->start();
    // Waits up to two minutes, enough for the 256 MiB cases; on a timeout QVERIFY returns from
    // this helper and fails the current test.
    QVERIFY(thread->wait(120000));
}

QString productName(const Capture& capture)
{
    // The product entry's name inside a package, as the capture's own manifest record gives it
    // under "file".
    return capture.manifest().value(QStringLiteral("file")).toString();
}

Capture withoutRun(Capture capture)
{
    // With runId cleared the capture belongs to no run, so its manifest record leaves out
    // "run_id"; exportWritesPackage checks exactly that.
    capture.runId.clear();
    return capture;
}

// The export's own output, watched: each sync notes what it found, and one of them can
// be refused.
class WatchedOutput : public SaveFileOutput
{
public:
    // Writes to `target` like SaveFileOutput. `refused` names the sync that reports failure,
    // "file" or "directory"; an empty string refuses neither.
    WatchedOutput(const QString& target, const QString& refused)
        : SaveFileOutput(target)
        , target(target)
        , refused(refused)
    {}

    // Order of the sync calls as they happened; the directory sync is recorded with the path it
    // was given.
    QStringList syncs;
    // Size of the file being synced at the moment of the file sync, or -1 when that sync never
    // ran.
    qint64 sizeAtFileSync = -1;
    // Contents of the target at the file sync: still the earlier file while the rename has not yet
    // happened.
    QByteArray targetAtFileSync;
    // Contents of the target at the directory sync: the new package if the rename already
    // happened.
    QByteArray targetAtDirectorySync;

protected:
    bool syncFile(QFileDevice& file) override
    {
        syncs << QStringLiteral("file");
        sizeAtFileSync = file.size();
        targetAtFileSync = fixtures::readFile(target);
        // A refused sync returns false without calling the real one, so nothing is flushed for it.
        return refused != QLatin1String("file") && SaveFileOutput::syncFile(file);
    }

    bool syncDirectory(const QString& directory) override
    {
        syncs << QStringLiteral("directory ") + directory;
        targetAtDirectorySync = fixtures::readFile(target);
        // As for the file sync, a refused directory sync skips the real one and reports failure.
        return refused != QLatin1String("directory") && SaveFileOutput::syncDirectory(directory);
    }

private:
    QString target;
    QString refused;
};

} // namespace

// Each field is rebuilt per test by init(). Tests that move work to a worker thread reset `store`
// first and open their own Store on the same directory.
class ArchiveTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<Store> store;
    QString databasePath;

    // Paths of every file a test makes lie inside the per-test temporary directory.
    QString path(const QString& name) const { return directory->filePath(name); }

    // Plain files only. Tests compare this list before and after a refused or cancelled export to
    // prove no temporary or partial file was left beside the target.
    QStringList directoryEntries() const
    {
        return QDir(directory->path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }

    void openStore()
    {
        // databasePath lets tests read the database file's raw bytes and edit rows with SQL behind
        // the Store's back.
        store = std::make_unique<Store>(directory->path());
        databasePath = path(QStringLiteral("products.sqlite3"));
    }

private Q_SLOTS:
    void init()
    {
        directory = std::make_unique<QTemporaryDir>();
        QVERIFY(directory->isValid());
        openStore();
    }

    void cleanup()
    {
        // The store goes before the directory, so its files are closed before the temporary
        // directory removes them.
        store.reset();
        directory.reset();
    }

    void exportWritesPackage();
    void exportRefusals_data();
    void exportRefusals();
    void exportCancelled_data();
    void exportCancelled();
    void exportTotalLimit();
    void exportSurvivesPowerCut_data();
    void exportSurvivesPowerCut();

    void roundTrip();
    void importAccepts_data();
    void importAccepts();
    void importRefusals_data();
    void importRefusals();
    void importFileSizeLimit();
    void importNeedsARegularFile();
    void importPackageSwappedForAPipe();
    void importCutShortWhileRead();
    void importRollsBackAtFailingRecord();
    void importCancelled();
    void importTotalLimit();
};

// Checks the package three ways: the progress reports, unzip's own test, and a Python listing of
// each entry's name, method, flags, directory bit and SHA-256. The listing is compared with the
// manifest PackageBuilder builds for the same captures.
void ArchiveTest::exportWritesPackage()
{
    // Requested in descending identifier order, so that any sorting would show.
    const Capture first =
        fixtures::capture(QStringLiteral("ffffffff-0000-4000-8000-000000000001"),
                          QStringLiteral("1001"), 1700000000001, QStringLiteral("第一"));
    // The second capture has no run, so its record must leave "run_id" out.
    const Capture second = withoutRun(
        fixtures::capture(QStringLiteral("11111111-0000-4000-8000-000000000002"),
                          QStringLiteral("2002"), 1700000000002, QStringLiteral("第二")));
    // Stored but never requested, so it must not appear in the package.
    const Capture unlisted = fixtures::capture(fixtures::newId(), QStringLiteral("3003"));
    for (const Capture& capture : {first, second, unlisted})
        QVERIFY(store->accept(capture));

    // The same capture twice, the second time in capitals: one entry, and the
    // progress total stays the length of the list as passed in.
    const QString target = path(QStringLiteral("out.ZIP"));
    Progress progress;
    // The upper-case copy of the first identifier is treated as the same capture, so two product
    // entries are written from a list of three.
    Archive::exportZip(*store, {first.captureId, second.captureId, first.captureId.toUpper()},
                       target, [&](int done, int total) {
                           progress.append({done, total});
                       });
    // One report per capture written. The duplicate gets no report, and the total stays 3, the
    // length of the list passed in.
    QCOMPARE(progress, (Progress{{1, 3}, {2, 3}}));

    // unzip -t tests every entry, CRC included; -qq silences it, and exit status 0 means every
    // entry passed.
    QCOMPARE(QProcess::execute(QStringLiteral("unzip"), {QStringLiteral("-tqq"), target}), 0);

    QProcess python;
    // zipfile's testzip() reads every entry and returns None when all CRCs match. The script then
    // prints one line per entry in directory order.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import hashlib,sys,zipfile\n"
                                 "z=zipfile.ZipFile(sys.argv[1])\n"
                                 "assert z.testzip() is None\n"
                                 "for i in z.infolist():\n"
                                 "  print(i.filename,i.compress_type,i.flag_bits,i.is_dir(),"
                                 "hashlib.sha256(z.read(i)).hexdigest())\n"),
                  target});
    QVERIFY(python.waitForFinished(30000));
    QCOMPARE(python.exitCode(), 0);

    // The written manifest must equal, byte for byte, what PackageBuilder produces for the two
    // captures in request order, so its hash is the one expected in the listing.
    const QByteArray manifest = PackageBuilder::manifest(PackageBuilder::records({first, second}));
    // Each line holds the name, method 8 (deflated), flags 0, False for "is a directory" and the
    // SHA-256. The product entries come in request order and manifest.json last.
    const QString listing =
        QStringLiteral("%1 8 0 False %2\n%3 8 0 False %4\nmanifest.json 8 0 "
                       "False %5\n")
            .arg(productName(first), QString::fromLatin1(first.sha256), productName(second),
                 QString::fromLatin1(second.sha256), QString::fromLatin1(sha256Hex(manifest)));
    QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()), listing);

    // Compact, keys in order, "run_id" only where there is one.
    const QString expected =
        QStringLiteral("{\"format\":\"tavolin.local-products\",\"records\":["
                       "{\"capture_id\":\"%1\",\"captured_at\":1700000000001,\"file\":\"%2\","
                       "\"goods_id\":\"1001\",\"platform\":\"pinduoduo\",\"run_id\":\"%3\","
                       "\"title\":\"第一\"},"
                       "{\"capture_id\":\"%4\",\"captured_at\":1700000000002,\"file\":\"%5\","
                       "\"goods_id\":\"2002\",\"platform\":\"pinduoduo\",\"title\":\"第二\"}],"
                       "\"version\":1}")
            .arg(first.captureId, productName(first), first.runId, second.captureId,
                 productName(second));
    QCOMPARE(QString::fromUtf8(manifest), expected);
}

// Each row gives the identifiers requested, the target's name inside the temporary directory, and
// the status and message the refusal must carry.
void ArchiveTest::exportRefusals_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const QString stored = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
    const QString zip = QStringLiteral("out.zip");
    // An empty list is refused with the same message as an oversized one.
    QTest::newRow("no identifiers")
        << QStringList() << zip << 400 << QStringLiteral("每次请选择 1–200 条记录");
    // Counted before duplicates are dropped.
    QTest::newRow("201 identifiers")
        << QStringList(201, stored) << zip << 400 << QStringLiteral("每次请选择 1–200 条记录");
    // Only a name ending in .zip is accepted. The earlier out.zip.bak written below must stay
    // untouched.
    QTest::newRow("suffix after .zip") << QStringList{stored} << QStringLiteral("out.zip.bak")
                                       << 400 << QStringLiteral("导出文件需要使用 .zip 扩展名");
    // The second identifier is well formed but never stored, hence 404 rather than 400.
    QTest::newRow("not stored") << QStringList{stored, QStringLiteral(
                                                           "aaaaaaaa-0000-4000-8000-000000000002")}
                                << zip << 404 << QStringLiteral("提取记录不存在");
    // One malformed identifier refuses the whole export, even with a stored one beside it.
    QTest::newRow("malformed identifier") << QStringList{stored, QStringLiteral("{not-an-id}")}
                                          << zip << 400 << QStringLiteral("提取编号格式无效");
    // The target's directory does not exist, so the output cannot be created: status 503, and no
    // earlier file is written for this row.
    QTest::newRow("no such directory") << QStringList{stored} << QStringLiteral("missing/out.zip")
                                       << 503 << QStringLiteral("无法创建导出文件");
    // Rows whose product number other software changed (see exportRefusals).
    const QString damaged = QStringLiteral("本地详情校验失败，原数据已保留");
    QTest::newRow("product number with path steps")
        << QStringList{stored, QStringLiteral("aaaaaaaa-0000-4000-8000-000000000003")} << zip << 503
        << damaged;
    QTest::newRow("product number too short")
        << QStringList{stored, QStringLiteral("aaaaaaaa-0000-4000-8000-000000000004")} << zip << 503
        << damaged;
}

void ArchiveTest::exportRefusals()
{
    QFETCH(QStringList, ids);
    QFETCH(QString, name);
    QFETCH(int, status);
    QFETCH(QString, message);

    QVERIFY(
        store->accept(fixtures::capture(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"))));
    QVERIFY(
        store->accept(fixtures::capture(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000003"))));
    QVERIFY(
        store->accept(fixtures::capture(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000004"))));
    // Changes the product numbers of rows 3 and 4 straight in the database: one gets path steps,
    // the other only three digits. The export must refuse such rows rather than build entry names
    // from them.
    QVERIFY(fixtures::runSql(
        databasePath, {QStringLiteral("UPDATE captures SET goods_id='../../x' WHERE "
                                      "capture_id='aaaaaaaa-0000-4000-8000-000000000003'"),
                       QStringLiteral("UPDATE captures SET goods_id='123' WHERE "
                                      "capture_id='aaaaaaaa-0000-4000-8000-000000000004'")}));
    const QString target = path(name);
    // An earlier file is written only where its directory exists, so the test can prove a refused
    // export leaves that file as it was.
    const bool targetDirectoryExists = QFileInfo(target).dir().exists();
    if (targetDirectoryExists)
        fixtures::writeFile(target, "earlier contents");
    const QStringList before = directoryEntries();

    // A progress callback that does nothing; only the Failure matters here.
    const Failure failure =
        outcome([&] { Archive::exportZip(*store, ids, target, [](int, int) {}); });
    QCOMPARE(failure.status, status);
    QCOMPARE(failure.message, message);
    if (targetDirectoryExists)
        QCOMPARE(fixtures::readFile(target), QByteArray("earlier contents"));
    // Besides the target keeping its earlier contents, no temporary file is left next to it.
    QCOMPARE(directoryEntries(), before);
}

// With two captures, the interruption requested in the first progress report is noticed before the
// second capture. With one there is no next capture, so the writer refuses the manifest's bytes
// instead, with another status and message.
void ArchiveTest::exportCancelled_data()
{
    QTest::addColumn<int>("captures");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    // Noticed by the check before the next capture.
    QTest::newRow("between captures") << 2 << 499 << QStringLiteral("操作已取消");
    // Noticed by the writer itself, which refuses the manifest's bytes.
    QTest::newRow("while writing the manifest") << 1 << 503 << QStringLiteral("ZIP 完成校验失败");
}

void ArchiveTest::exportCancelled()
{
    QFETCH(int, captures);
    QFETCH(int, status);
    QFETCH(QString, message);

    QStringList ids;
    for (int i = 0; i < captures; ++i) {
        const Capture capture = fixtures::capture(fixtures::newId());
        QVERIFY(store->accept(capture));
        ids.append(capture.captureId);
    }
    // Any earlier handle to the database is closed before the worker opens its own.
    store.reset(); // the store belongs to the thread that uses it
    const QString target = path(QStringLiteral("out.zip"));
    // The earlier contents must survive the cancelled export.
    fixtures::writeFile(target, "earlier contents");
    const QStringList before = directoryEntries();

    Failure failure(0, QString());
    onWorkerThread([&] {
        // A fresh Store on the same directory, opened on the worker thread that uses it.
        Store workerStore(directory->path());
        failure = outcome([&] {
            // Every progress report requests interruption. The first report already does, so the
            // export notices it at its next check, whether that is before the second capture or
            // while the manifest is written.
            Archive::exportZip(workerStore, ids, target,
                               [](int, int) { QThread::currentThread()->requestInterruption(); });
        });
    });
    QCOMPARE(failure.status, status);
    QCOMPARE(failure.message, message);
    QCOMPARE(fixtures::readFile(target), QByteArray("earlier contents"));
    QCOMPARE(directoryEntries(), before);
}

void ArchiveTest::exportTotalLimit()
{
    // Rows written directly: export only needs intact bytes, and zero bytes keep
    // the 256 MiB cheap to build and to compress.
    const auto insertZeros = [&](int index, qint64 size) {
        // The row's checksum is that of `size` zero bytes, matching the zeroblob stored as its
        // product, so the export finds the bytes intact.
        const QString sha = QString::fromLatin1(sha256Hex(QByteArray(size, '\0')));
        // The identifier's last group is `index` padded to 12 digits, the same form the ids list
        // below repeats.
        return fixtures::runSql(
            databasePath,
            {QStringLiteral("INSERT INTO captures VALUES('aaaaaaaa-0000-4000-8000-%1','','1234',"
                            "'',1,1,'手机同步',CAST('%2' AS BLOB),zeroblob(%3),'pinduoduo')")
                 .arg(index, 12, 10, QLatin1Char('0'))
                 .arg(sha)
                 .arg(size)});
    };
    QStringList ids;
    // Sixteen products of maxProductBytes each: 16 × 16 MiB = 256 MiB, exactly the export total,
    // which must still be accepted.
    for (int index = 0; index < 16; ++index) {
        QVERIFY(insertZeros(index, maxProductBytes));
        ids.append(
            QStringLiteral("aaaaaaaa-0000-4000-8000-%1").arg(index, 12, 10, QLatin1Char('0')));
    }

    const QString target = path(QStringLiteral("exact.zip"));
    // Exactly at the total, the export succeeds and writes a file.
    Archive::exportZip(*store, ids, target, [](int, int) {});
    QVERIFY(QFileInfo(target).size() > 0);

    // A seventeenth row of one byte puts the total one byte over 256 MiB. Index 16 padded to 12
    // digits gives the identifier appended below.
    QVERIFY(insertZeros(16, 1));
    ids.append(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000016"));
    const QString over = path(QStringLiteral("over.zip"));
    const Failure failure =
        outcome([&] { Archive::exportZip(*store, ids, over, [](int, int) {}); });
    // The oversized selection is refused with 413 before any file is created.
    QCOMPARE(failure.status, 413);
    QCOMPARE(failure.message, QStringLiteral("所选详情超过 256 MiB，请分批导出"));
    QVERIFY(!QFileInfo::exists(over));
}

void ArchiveTest::exportSurvivesPowerCut_data()
{
    QTest::addColumn<QString>("refused");
    QTest::newRow("both syncs succeed") << QString();
    QTest::newRow("the file cannot be synced") << QStringLiteral("file");
    QTest::newRow("the directory cannot be synced") << QStringLiteral("directory");
}

// A package reported as written is on disk: all of it synced before the rename, the
// directory holding the rename synced after it. A sync that fails fails the export.
void ArchiveTest::exportSurvivesPowerCut()
{
    QFETCH(QString, refused);
    const Capture capture = fixtures::capture(fixtures::newId());
    QVERIFY(store->accept(capture));
    const QString target = path(QStringLiteral("out.zip"));
    fixtures::writeFile(target, "earlier contents");
    const QStringList before = directoryEntries();

    // Handing the export an output object rather than a path lets the test watch and refuse each
    // sync.
    WatchedOutput output(target, refused);
    const Failure failure =
        outcome([&] { Archive::exportZip(*store, {capture.captureId}, output, [](int, int) {}); });

    // The path given to syncDirectory is compared in canonical form, with any links in the
    // temporary path resolved.
    const QString directoryPath = QFileInfo(directory->path()).canonicalFilePath();
    // In every row the file sync sees the earlier contents: the new bytes are synced in their own
    // file before the rename.
    QCOMPARE(output.targetAtFileSync, QByteArray("earlier contents"));
    // A refused file sync stops the export before the rename. No directory sync follows, the
    // target keeps its earlier contents, and no extra file is left.
    if (refused == QLatin1String("file")) {
        QCOMPARE(failure.status, 503);
        QCOMPARE(failure.message, QStringLiteral("导出文件未提交"));
        QCOMPARE(output.syncs, QStringList{QStringLiteral("file")});
        QCOMPARE(fixtures::readFile(target), QByteArray("earlier contents"));
        QCOMPARE(directoryEntries(), before);
        return;
    }
    const QByteArray package = fixtures::readFile(target);
    QVERIFY(package.startsWith("PK"));
    // The whole package was already in the synced file: its size at the file sync equals the final
    // size.
    QCOMPARE(output.sizeAtFileSync, package.size());
    QCOMPARE(output.syncs,
             QStringList({QStringLiteral("file"), QStringLiteral("directory ") + directoryPath}));
    // The directory sync comes after the rename: by then the target already holds the new package.
    QCOMPARE(output.targetAtDirectorySync, package);
    if (refused.isEmpty()) {
        QCOMPARE(failure.status, 0);
    } else {
        // The rename cannot be taken back: the package stays, but is not reported as
        // written.
        QCOMPARE(failure.status, 503);
        QCOMPARE(failure.message, QStringLiteral("导出文件未提交"));
    }
}

// Exports three captures: one with a run, one without a run and captured at 1, and one at
// maxCapturedAt with a title of 1000 characters. It imports them into a second Store and compares
// every field. A second import of the same package must add nothing.
void ArchiveTest::roundTrip()
{
    const QList<Capture> captures{
        fixtures::capture(fixtures::newId(), QStringLiteral("1001"), 1700000000001),
        withoutRun(fixtures::capture(fixtures::newId(), QStringLiteral("2002"), 1)),
        fixtures::capture(fixtures::newId(), QStringLiteral("2002"), maxCapturedAt,
                          QString(1000, QChar(0x5546))),
    };
    QStringList ids;
    for (const Capture& capture : captures) {
        QVERIFY(store->accept(capture));
        ids.append(capture.captureId);
    }
    const QString package = path(QStringLiteral("round.zip"));
    Archive::exportZip(*store, ids, package, [](int, int) {});

    QTemporaryDir other;
    Store target(other.path());
    int added = -1;
    int existing = -1;
    Progress progress;
    Archive::importZip(target, package, added, existing, [&](int done, int total) {
        progress.append({done, total});
    });
    QCOMPARE(added, 3);
    QCOMPARE(existing, 0);
    // Import reports once per record, with the total fixed at the record count.
    QCOMPARE(progress, (Progress{{1, 3}, {2, 3}, {3, 3}}));
    for (const Capture& capture : captures) {
        const Capture read = target.read(capture.captureId);
        QCOMPARE(read.product, capture.product);
        QCOMPARE(read.sha256, capture.sha256);
        QCOMPARE(read.runId, capture.runId);
        QCOMPARE(read.goodsId, capture.goodsId);
        QCOMPARE(read.title, capture.title);
        QCOMPARE(read.capturedAt, capture.capturedAt);
        QCOMPARE(read.platform, capture.platform);
        // The capture's own source is not carried over; every imported capture is marked with the
        // import source.
        QCOMPARE(read.source, QStringLiteral("ZIP 导入"));
    }

    // The same package again finds all three captures stored with the same content, so each counts
    // as existing and none as added.
    Archive::importZip(target, package, added, existing, [](int, int) {});
    QCOMPARE(added, 0);
    QCOMPARE(existing, 3);
}

void ArchiveTest::importAccepts_data()
{
    QTest::addColumn<QByteArray>("package");

    const Capture capture =
        fixtures::capture(QStringLiteral("bbbbbbbb-0000-4000-8000-000000000001"));
    // A package tagged with the older format name is still accepted.
    QTest::newRow("older format tag")
        << PackageBuilder::of({capture}, QStringLiteral("vesko.local-products")).bytes();

    PackageBuilder stored = PackageBuilder::of({capture});
    // Method 0 writes every entry stored, uncompressed, instead of deflated.
    for (ZipEntry& entry : stored.entries)
        entry.method = 0;
    QTest::newRow("stored entries") << stored.bytes();

    // Padded with a key nobody reads up to the last byte allowed.
    PackageBuilder padded = PackageBuilder::of({capture});
    QJsonObject manifest = parseObject(padded.find("manifest.json")->data);
    // The key is first inserted empty, so the compact manifest can be measured with it present but
    // holding nothing.
    manifest.insert(QStringLiteral("padding"), QString());
    const qsizetype bare = QJsonDocument(manifest).toJson(QJsonDocument::Compact).size();
    // Spaces add one byte each to compact JSON. So if the bare manifest were 400 bytes, padding
    // gets 1048176 spaces and the whole manifest is 1048576 bytes, which the QCOMPARE below
    // confirms.
    manifest.insert(QStringLiteral("padding"), QString(1048576 - bare, QLatin1Char(' ')));
    padded.find("manifest.json")->data = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
    QCOMPARE(padded.find("manifest.json")->data.size(), 1048576);
    QTest::newRow("manifest of exactly 1 MiB") << padded.bytes();
}

void ArchiveTest::importAccepts()
{
    QFETCH(QByteArray, package);
    const QString file = path(QStringLiteral("in.zip"));
    fixtures::writeFile(file, package);
    int added = -1;
    int existing = -1;
    // The package holds one new capture, so one is added and none exists already.
    Archive::importZip(*store, file, added, existing, [](int, int) {});
    QCOMPARE(added, 1);
    QCOMPARE(existing, 0);
    QCOMPARE(store->read(QStringLiteral("bbbbbbbb-0000-4000-8000-000000000001")).source,
             QStringLiteral("ZIP 导入"));
}

// Each row gives the package bytes and whether the refusal comes inside the batch, where the
// counts are written and cleared. It also gives the expected status and message. Both captures
// share product number 5001, and importRefusals stores the second one before each row runs.
void ArchiveTest::importRefusals_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<bool>("inBatch");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const Capture one = fixtures::capture(QStringLiteral("cccccccc-0000-4000-8000-000000000001"),
                                          QStringLiteral("5001"));
    const Capture two = fixtures::capture(QStringLiteral("cccccccc-0000-4000-8000-000000000002"),
                                          QStringLiteral("5001"));
    const QByteArray oneName = productName(one).toUtf8();
    const QByteArray twoName = productName(two).toUtf8();
    // Each row starts from a fresh valid package of both captures and breaks one thing in it.
    const auto valid = [&] {
        return PackageBuilder::of({one, two});
    };
    // A package whose manifest holds `records` for the products of one and two.
    const auto withRecords = [&](const QJsonArray& records) {
        PackageBuilder builder = valid();
        builder.find("manifest.json")->data = PackageBuilder::manifest(records);
        return builder.bytes();
    };
    // Writes the manifest in QJsonDocument's default indented form rather than manifest()'s
    // compact one.
    const auto withManifest = [&](const QJsonObject& manifest) {
        PackageBuilder builder = valid();
        builder.find("manifest.json")->data = QJsonDocument(manifest).toJson();
        return builder.bytes();
    };
    const QJsonArray records = PackageBuilder::records({one, two});
    const QJsonObject manifest = parseObject(PackageBuilder::manifest(records));

    const QString unreadable = QStringLiteral("无法读取 ZIP，或文件超过 272 MiB");
    const QString entryCount = QStringLiteral("ZIP 需要包含清单和 1–200 份商品详情");
    const QString unsafe = QStringLiteral("ZIP 包含重复或不安全的路径");
    const QString badEntry = QStringLiteral("ZIP 条目无效、加密或解压后过大");
    const QString badData = QStringLiteral("ZIP 解压或 CRC 校验失败");
    const QString badFormat = QStringLiteral("不支持的商品资料格式");
    const QString mismatch = QStringLiteral("清单数量与 ZIP 条目不一致");
    const QString notListed = QStringLiteral("商品文件与清单不一致");

    // An empty file gets the same message as an unreadable or oversized one.
    QTest::newRow("empty file") << QByteArray() << false << 400 << unreadable;
    // 4096 bytes of 'z' contain no end record, so no directory can be found.
    QTest::newRow("not a ZIP") << QByteArray(4096, 'z') << false << 400
                               << QStringLiteral("ZIP 格式或目录无效");
    {
        // The end record promises one entry more than the directory holds.
        PackageBuilder builder = valid();
        // Three entries are written, but the end record claims four, so the directory ends before
        // the fourth record.
        builder.declaredCount = 4;
        QTest::newRow("directory cut short")
            << builder.bytes() << false << 400 << QStringLiteral("ZIP 格式或目录无效");
    }
    // Well formed, with nothing but the end record.
    QTest::newRow("empty archive") << PackageBuilder().bytes() << false << 400 << entryCount;
    // An empty archive's bytes end with the end record's two-byte comment length. chopped(2) drops
    // it, and the code appends a little-endian length of 3 and three comment bytes, so the end
    // record no longer sits at the file's end.
    QTest::newRow("empty archive with a comment")
        << PackageBuilder().bytes().chopped(2) + QByteArray("\x03\x00"
                                                            "abc",
                                                            5)
        << false << 400 << entryCount;
    {
        PackageBuilder builder;
        // A manifest with no records and no product entries: zero products is below the allowed
        // count.
        builder.add("manifest.json", PackageBuilder::manifest({}));
        QTest::newRow("manifest only") << builder.bytes() << false << 400 << entryCount;
    }
    {
        PackageBuilder builder = valid();
        // Adds one-byte stored entries until there are 202, one more than 200 products plus the
        // manifest.
        for (int i = builder.entries.size(); i < 202; ++i)
            builder.add("extra/" + QByteArray::number(i), "x", 0);
        QTest::newRow("202 entries") << builder.bytes() << false << 400 << entryCount;
    }
    {
        PackageBuilder builder = valid();
        // The largest count the 16-bit field holds; it is refused by the count check.
        builder.declaredCount = 65535;
        QTest::newRow("absurd entry count") << builder.bytes() << false << 400 << entryCount;
    }
    {
        PackageBuilder builder = valid();
        // A single entry with a 511-byte name has its own refusal message.
        builder.add(QByteArray(511, 'n'), "x", 0);
        QTest::newRow("name of 511 bytes")
            << builder.bytes() << false << 400 << QStringLiteral("ZIP 文件名过长");
    }
    // Inserts one stored one-byte entry named `name` after the first product, leaving the manifest
    // and both products as they were.
    const auto withExtraName = [&](const QByteArray& name) {
        PackageBuilder builder = valid();
        builder.insert(1, name, "x", 0);
        return builder.bytes();
    };
    // The extra entry repeats the first product's name exactly.
    QTest::newRow("duplicate name") << withExtraName(oneName) << false << 400 << unsafe;
    QTest::newRow("backslash") << withExtraName("products\\x.json") << false << 400 << unsafe;
    QTest::newRow("parent step") << withExtraName("products/../x.json") << false << 400 << unsafe;
    // Two dots inside a name, not as a path step, are refused all the same.
    QTest::newRow("two dots inside a name")
        << withExtraName("products/x..json") << false << 400 << unsafe;
    QTest::newRow("leading slash") << withExtraName("/x.json") << false << 400 << unsafe;
    {
        PackageBuilder builder = valid();
        // Only the exact name manifest.json is taken as the manifest; a case variant leaves the
        // package without one.
        builder.find("manifest.json")->name = "Manifest.json";
        QTest::newRow("manifest in other letter case")
            << builder.bytes() << false << 400 << QStringLiteral("缺少商品资料清单");
    }
    {
        PackageBuilder builder = valid();
        // General-purpose flag bit 0 marks an entry as encrypted.
        builder.find("manifest.json")->flags = 1;
        QTest::newRow("encrypted manifest") << builder.bytes() << false << 400 << badEntry;
    }
    {
        PackageBuilder builder = valid();
        // Method 12 is neither stored nor deflated; the builder writes the manifest's bytes as
        // they are.
        builder.find("manifest.json")->method = 12;
        QTest::newRow("manifest of another method") << builder.bytes() << false << 400 << badEntry;
    }
    {
        PackageBuilder builder = valid();
        QByteArray& data = builder.find("manifest.json")->data;
        // Space padding to 1048577 bytes, one byte over the exactly-1-MiB manifest that
        // importAccepts takes.
        data.append(QByteArray(1048577 - data.size(), ' '));
        QTest::newRow("manifest 1 MiB and one byte") << builder.bytes() << false << 400 << badEntry;
    }
    {
        PackageBuilder builder = valid();
        builder.find("manifest.json")->method = 0;
        // For a stored entry the flipped byte lies in the data itself, which still reads in full,
        // so only the CRC check can catch it.
        builder.find("manifest.json")->corruptAt = 3;
        QTest::newRow("stored manifest with a wrong CRC")
            << builder.bytes() << false << 400 << badData;
    }
    {
        PackageBuilder builder = valid();
        // Flips a byte inside the deflated stream of the first product, which is read within the
        // batch.
        builder.find(oneName)->corruptAt = 20;
        QTest::newRow("corrupted deflated product") << builder.bytes() << true << 400 << badData;
    }
    {
        PackageBuilder builder = valid();
        // The CRC of the first bytes only: what a reader that stops at the
        // declared size would find intact.
        ZipEntry& entry = *builder.find(oneName);
        const QByteArray prefix = entry.data.left(entry.data.size() - 1);
        // The declared size is one byte less than the data really holds.
        entry.size = quint32(prefix.size());
        entry.crc = quint32(
            crc32(0, reinterpret_cast<const Bytef*>(prefix.constData()), uInt(prefix.size())));
        QTest::newRow("declared size below the data") << builder.bytes() << true << 400 << badData;
        // The same short size and prefix CRC, now with the entry stored, so the entry holds one
        // byte more than declared.
        entry.method = 0;
        QTest::newRow("stored entry longer than declared")
            << builder.bytes() << true << 400 << badData;
        entry.method = 8;
        entry.crc.reset();
        // The real CRC again, but a declared size one byte above the data, so the data runs out
        // first.
        entry.size = quint32(entry.data.size() + 1);
        QTest::newRow("declared size above the data") << builder.bytes() << true << 400 << badData;
        // A declared size near 4 GiB is refused with the entry message, not the data one.
        entry.size = 0xfffffff0u;
        QTest::newRow("declared size beyond 16 MiB") << builder.bytes() << true << 400 << badEntry;
    }
    {
        PackageBuilder builder = valid();
        // "[]" is valid JSON but not an object.
        builder.find("manifest.json")->data = "[]";
        QTest::newRow("manifest not an object")
            << builder.bytes() << false << 400 << QStringLiteral("JSON 内容无效");
    }
    QJsonObject changed = manifest;
    changed.insert(QStringLiteral("format"), QStringLiteral("other.local-products"));
    // The format tag must be the current or older one; any other is refused.
    QTest::newRow("other format") << withManifest(changed) << false << 400 << badFormat;
    changed = manifest;
    changed.insert(QStringLiteral("version"), 2);
    QTest::newRow("version 2") << withManifest(changed) << false << 400 << badFormat;
    changed.insert(QStringLiteral("version"), QStringLiteral("1"));
    // The version must be the number 1; the string "1" is refused.
    QTest::newRow("version as text") << withManifest(changed) << false << 400 << badFormat;
    changed = manifest;
    changed.insert(QStringLiteral("records"), QJsonObject{});
    QTest::newRow("records not an array") << withManifest(changed) << false << 400 << badFormat;
    // No records for two products, and one record for two, both leave the counts unequal.
    QTest::newRow("no records") << withRecords({}) << false << 400 << mismatch;
    QTest::newRow("one record short") << withRecords({records.at(0)}) << false << 400 << mismatch;
    {
        PackageBuilder builder = valid();
        // A directory entry with no data still counts as an entry that no record lists.
        builder.insert(0, "products/", {}, 0);
        QTest::newRow("directory entry") << builder.bytes() << false << 400 << mismatch;
    }
    // One record is the number 7 rather than an object; record checks run inside the batch.
    QTest::newRow("record not an object")
        << withRecords({records.at(0), 7}) << true << 400 << QStringLiteral("清单记录无效");
    QJsonObject record = records.at(1).toObject();
    // A capture_id that is not an identifier is refused like a malformed run_id.
    record.insert(QStringLiteral("capture_id"), QStringLiteral("not-an-id"));
    QTest::newRow("malformed capture_id") << withRecords({records.at(0), record}) << true << 400
                                          << QStringLiteral("提取编号格式无效");
    record = records.at(1).toObject();
    record.insert(QStringLiteral("run_id"), QStringLiteral("run"));
    QTest::newRow("malformed run_id") << withRecords({records.at(0), record}) << true << 400
                                      << QStringLiteral("提取编号格式无效");
    {
        // The first capture again, its identifier in capitals, and its own entry
        // present under the second name.
        QJsonObject again = records.at(0).toObject();
        // The second record keeps the first record's file, so no record names the second product's
        // entry.
        again.insert(QStringLiteral("capture_id"), one.captureId.toUpper());
        QTest::newRow("same capture in other letter case")
            << withRecords({records.at(0), again}) << true << 400 << notListed;
    }
    record = records.at(1).toObject();
    // File names are matched exactly: an upper-case copy of the second name matches no entry.
    record.insert(QStringLiteral("file"), QString::fromUtf8(twoName).toUpper());
    QTest::newRow("file in capitals")
        << withRecords({records.at(0), record}) << true << 400 << notListed;
    {
        PackageBuilder builder = valid();
        // The second product's entry is renamed, so the name its record gives is missing from the
        // package.
        builder.find(twoName)->name = "products/other.json";
        QTest::newRow("file not in the package") << builder.bytes() << true << 400 << notListed;
    }
    {
        PackageBuilder builder = valid();
        // The second entry's product carries number 5002, while its record says 5001.
        builder.find(twoName)->data =
            QJsonDocument(fixtures::product(QStringLiteral("5002"))).toJson();
        QTest::newRow("product of another number")
            << builder.bytes() << true << 400 << QStringLiteral("商品详情结构不完整或编号不一致");
    }
    {
        // Cheap to deflate and within the entry size, but gigabytes to parse.
        PackageBuilder builder = valid();
        builder.find(twoName)->data =
            fixtures::tinyArraysProduct(maxProductBytes, QStringLiteral("5001"));
        // Refused with 413, the same status as a product over the size limit.
        QTest::newRow("product too dear to parse")
            << builder.bytes() << true << 413 << QStringLiteral("商品详情超过 16 MiB");
    }
    {
        // The store already holds the second identifier with other content.
        PackageBuilder builder = valid();
        // Same identifier as the capture importRefusals stores, but different product content:
        // 409, and the stored row is kept.
        builder.find(twoName)->data =
            QJsonDocument(
                fixtures::product(QStringLiteral("5001"), {{QStringLiteral("changed"), true}}))
                .toJson();
        QTest::newRow("conflicts with a stored capture")
            << builder.bytes() << true << 409
            << QStringLiteral("相同提取编号对应不同内容，已保留原记录");
    }
}

void ArchiveTest::importRefusals()
{
    QFETCH(QByteArray, package);
    QFETCH(bool, inBatch);
    QFETCH(int, status);
    QFETCH(QString, message);

    // Stored before each row, so the conflict row has a stored capture to conflict with.
    QVERIFY(store->accept(fixtures::capture(QStringLiteral("cccccccc-0000-4000-8000-000000000002"),
                                            QStringLiteral("5001"))));
    // Snapshots of the rows and of the database file's raw bytes; a refused import must leave both
    // unchanged.
    const QStringList rows = fixtures::tableDump(databasePath);
    const QByteArray file = fixtures::readFile(databasePath);
    const QString source = path(QStringLiteral("in.zip"));
    fixtures::writeFile(source, package);

    int added = -1;
    int existing = -1;
    const Failure failure =
        outcome([&] { Archive::importZip(*store, source, added, existing, [](int, int) {}); });
    QCOMPARE(failure.message, message);
    QCOMPARE(failure.status, status);
    // Only the batch writes the counts, and it clears them when it fails.
    QCOMPARE(added, inBatch ? 0 : -1);
    QCOMPARE(existing, inBatch ? 0 : -1);
    QCOMPARE(fixtures::tableDump(databasePath), rows);
    // Byte equality of the file also shows that a refusal writes nothing that would be rolled
    // back.
    QCOMPARE(fixtures::readFile(databasePath), file);
}

void ArchiveTest::importFileSizeLimit()
{
    // Sparse files: the size is all that matters here.
    const QString source = path(QStringLiteral("big.zip"));
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 285212672 bytes is 272 × 1048576, exactly at the limit: the size check passes, and the
    // all-zero content then fails as not a ZIP.
    QVERIFY(file.resize(285212672));
    file.close();
    int added = -1;
    int existing = -1;
    Failure failure =
        outcome([&] { Archive::importZip(*store, source, added, existing, [](int, int) {}); });
    QCOMPARE(failure.message, QStringLiteral("ZIP 格式或目录无效"));

    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    // One byte over the limit is refused by size, with the unreadable-or-too-large message.
    QVERIFY(file.resize(285212673));
    file.close();
    failure =
        outcome([&] { Archive::importZip(*store, source, added, existing, [](int, int) {}); });
    QCOMPARE(failure.message, QStringLiteral("无法读取 ZIP，或文件超过 272 MiB"));

    // A missing file gets that same message and status 400.
    failure = outcome([&] {
        Archive::importZip(*store, path(QStringLiteral("missing.zip")), added, existing,
                           [](int, int) {});
    });
    QCOMPARE(failure.message, QStringLiteral("无法读取 ZIP，或文件超过 272 MiB"));
    QCOMPARE(failure.status, 400);
}

void ArchiveTest::importNeedsARegularFile()
{
    // A directory is refused as not a regular file.
    QStringList sources{directory->path()};
#ifdef Q_OS_UNIX
    // Opening a named pipe for reading would wait for a writer that never comes.
    const QString fifo = path(QStringLiteral("in.zip"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // /dev/zero is a character device whose reads never end.
    sources << fifo << QStringLiteral("/dev/zero");
#endif
    for (const QString& source : sources) {
        int added = -1;
        const Failure failure =
            outcome([&] { Archive::importZip(*store, source, added, added, [](int, int) {}); });
        QCOMPARE(failure.message, QStringLiteral("无法读取 ZIP，或文件超过 272 MiB"));
        QCOMPARE(failure.status, 400);
        QCOMPARE(added, -1);
    }
}

// What is opened is judged, not the name looked at before: a package swapped for a
// named pipe at any moment is refused at once, never waited on.
void ArchiveTest::importPackageSwappedForAPipe()
{
#ifndef Q_OS_UNIX
    QSKIP("named pipes are POSIX");
#else
    const QString package = path(QStringLiteral("swapped.zip"));
    // Keeps replacing the path with a regular file holding "not a package" and with a named pipe,
    // until stopped.
    fixtures::PipeSwap swap(package, "not a package");
    const QString notRegular = QStringLiteral("无法读取 ZIP，或文件超过 272 MiB");
    const QString notZip = QStringLiteral("ZIP 格式或目录无效");
    // Shared with the importer thread. pipes counts refusals as not a regular file, and others
    // counts any message besides the two expected.
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::atomic<int> done{0};
    std::atomic<int> pipes{0};
    std::atomic<int> others{0};
    // The package is refused before the store is touched, so the store may stay here.
    std::thread importer([&] {
        // Imports back to back, each meeting whichever kind of file the path holds at that moment.
        while (!stopping) {
            int added = -1;
            const Failure failure = outcome(
                [&] { Archive::importZip(*store, package, added, added, [](int, int) {}); });
            // A regular file yields the not-a-ZIP message and the pipe the not-regular one;
            // anything else counts as wrong.
            if (failure.message == notRegular)
                ++pipes;
            else if (failure.message != notZip)
                ++others;
            ++done;
        }
        finished = true;
    });
    // An import takes well under a millisecond; one that takes seconds waits on the pipe.
    QElapsedTimer clock;
    // clock bounds the run to about three seconds; still measures how long `done` has not changed.
    clock.start();
    QElapsedTimer still;
    still.start();
    int seen = -1;
    bool waited = false;
    while (!finished) {
        // After three seconds the importer is asked to stop once its current import ends.
        if (clock.elapsed() > 3000)
            stopping = true;
        // A count unchanged for two seconds means one import is stuck. The loop stops watching so
        // the test can free it and then fail on `waited`.
        if (done != seen) {
            seen = done;
            still.restart();
        } else if (still.elapsed() > 2000) {
            waited = true;
            break;
        }
        QThread::msleep(5);
    }
    stopping = true;
    // The swapping ends before any reader is released.
    swap.stop();
    while (!finished) {
        // An import stuck opening the pipe gets past the open once a writer opens and closes it,
        // then reads nothing. This repeats every millisecond until the importer thread finishes.
        swap.releaseReader();
        QThread::msleep(1);
    }
    importer.join();
    QVERIFY2(!waited, "an import waited on a named pipe");
    // Every import ended with one of the two expected refusals.
    QCOMPARE(others.load(), 0);
    // At least one import met the pipe, so the swap really took effect.
    QVERIFY(pipes > 0);
#endif
}

// A package cut short while it is read (a removed stick, a sync tool rewriting it) is
// refused like a damaged one, and nothing of it is kept.
void ArchiveTest::importCutShortWhileRead()
{
    // An existing row gives the database content that must survive the failed import.
    QVERIFY(store->accept(fixtures::capture(fixtures::newId())));
    QList<Capture> captures;
    for (int i = 0; i < 4; ++i) {
        const QString goodsId = QString::number(100000 + i);
        const QJsonObject record{{QStringLiteral("capture_id"), fixtures::newId()},
                                 {QStringLiteral("goods_id"), goodsId},
                                 {QStringLiteral("captured_at"), qint64(1700000000000) + i}};
        // Four products of 256 KiB each, built through Capture::fromArchive from their records.
        captures.append(Capture::fromArchive(record, fixtures::productOfSize(256 * 1024, goodsId)));
    }
    // Stored entries keep the package as large as its products, far beyond what a read
    // buffer could still hold of it once it is cut.
    PackageBuilder builder = PackageBuilder::of(captures);
    for (ZipEntry& entry : builder.entries)
        entry.method = 0;
    const QString source = path(QStringLiteral("in.zip"));
    builder.write(source);
    const qint64 size = QFileInfo(source).size();
    // Four stored products of 256 KiB make the package larger than 1 MiB.
    QVERIFY(size > 1024 * 1024);

    const QStringList rows = fixtures::tableDump(databasePath);
    const QByteArray file = fixtures::readFile(databasePath);
    int added = -1;
    int existing = -1;
    Progress progress;
    const Failure failure = outcome([&] {
        Archive::importZip(*store, source, added, existing, [&](int done, int total) {
            progress.append({done, total});
            // After the first record is reported, the package is cut to half its size while the
            // import is still going.
            if (done == 1)
                QVERIFY(QFile::resize(source, size / 2));
        });
    });
    QCOMPARE(failure.status, 400);
    QCOMPARE(failure.message, QStringLiteral("ZIP 条目无效、加密或解压后过大"));
    // Progress stops at the first report: the import refuses the package before a second record is
    // reported.
    QCOMPARE(progress, (Progress{{1, 4}}));
    // The counts are cleared, and the rows and file bytes match their snapshots.
    QCOMPARE(added, 0);
    QCOMPARE(existing, 0);
    QCOMPARE(fixtures::tableDump(databasePath), rows);
    QCOMPARE(fixtures::readFile(databasePath), file);
}

void ArchiveTest::importRollsBackAtFailingRecord()
{
    QVERIFY(store->accept(fixtures::capture(fixtures::newId())));
    QList<Capture> captures;
    // 200 products, the most a package may hold.
    for (int i = 0; i < 200; ++i)
        captures.append(fixtures::capture(fixtures::newId(), QString::number(100000 + i)));
    PackageBuilder builder = PackageBuilder::of(captures);
    // entries[149] is the 150th product; "{}" lacks the product structure, so that record fails.
    builder.entries[149].data = "{}";
    const QString source = path(QStringLiteral("in.zip"));
    builder.write(source);

    const QStringList rows = fixtures::tableDump(databasePath);
    const QByteArray file = fixtures::readFile(databasePath);
    int added = -1;
    int existing = -1;
    Progress progress;
    const Failure failure = importRecording(*store, source, added, existing, progress);
    QCOMPARE(failure.message, QStringLiteral("商品详情结构不完整或编号不一致"));
    // 149 reports: records 1 to 149 went through, and the 150th failed before its report.
    QCOMPARE(progress.size(), 149);
    QCOMPARE(progress.last(), qMakePair(149, 200));
    QCOMPARE(added, 0);
    QCOMPARE(existing, 0);
    // None of the 149 earlier records stays: the whole batch was rolled back.
    QCOMPARE(fixtures::tableDump(databasePath), rows);
    QCOMPARE(fixtures::readFile(databasePath), file);
}

void ArchiveTest::importCancelled()
{
    QVERIFY(store->accept(fixtures::capture(fixtures::newId())));
    QList<Capture> captures;
    for (int i = 0; i < 10; ++i)
        captures.append(fixtures::capture(fixtures::newId(), QString::number(100000 + i)));
    const QString source = path(QStringLiteral("in.zip"));
    PackageBuilder::of(captures).write(source);
    const QStringList rows = fixtures::tableDump(databasePath);
    // The test's own store is closed before the worker opens one on the same directory.
    store.reset();

    int added = -1;
    int existing = -1;
    Progress progress;
    Failure failure(0, QString());
    QByteArray before;
    QByteArray after;
    onWorkerThread([&] {
        Store workerStore(directory->path());
        // The database with its write-ahead log, as the open store sees it.
        const auto files = [&] {
            return fixtures::readFile(databasePath) + '|' +
                   fixtures::readFile(databasePath + QStringLiteral("-wal"));
        };
        before = files();
        failure = outcome([&] {
            Archive::importZip(workerStore, source, added, existing, [&](int done, int total) {
                progress.append({done, total});
                // Interruption is requested at the third report, so the import notices it before a
                // fourth record is reported.
                if (done == 3)
                    QThread::currentThread()->requestInterruption();
            });
        });
        after = files();
    });
    QCOMPARE(failure.status, 499);
    QCOMPARE(failure.message, QStringLiteral("操作已取消"));
    // The last report is (3, 10): nothing was reported after the interruption.
    QCOMPARE(progress.last(), qMakePair(3, 10));
    QCOMPARE(added, 0);
    QCOMPARE(existing, 0);
    // The database and its write-ahead log hold the same bytes after the cancelled import as
    // before it.
    QCOMPARE(after, before);
    QCOMPARE(fixtures::tableDump(databasePath), rows);
}

void ArchiveTest::importTotalLimit()
{
    // Seventeen products of 16 MiB each, every one in its own compressed bytes:
    // the seventeenth crosses 256 MiB.
    const QByteArray product =
        QJsonDocument(fixtures::productOfSize(maxProductBytes, QStringLiteral("7001")))
            .toJson(QJsonDocument::Compact);
    // Compact JSON built to exactly maxProductBytes, so each product sits at the per-product
    // limit.
    QCOMPARE(product.size(), maxProductBytes);

    QJsonArray records;
    PackageBuilder builder;
    for (int i = 0; i < 17; ++i) {
        QJsonObject record{
            {QStringLiteral("capture_id"), fixtures::newId()},
            {QStringLiteral("goods_id"), QStringLiteral("7001")},
            {QStringLiteral("captured_at"), qint64(1700000000000) + i},
        };
        // Each record names its own entry by capture identifier, so all 17 entries differ in name
        // but share the same product.
        const QString file = QStringLiteral("products/7001_%1.json")
                                 .arg(record.value(QStringLiteral("capture_id")).toString());
        record.insert(QStringLiteral("file"), file);
        records.append(record);
        // Every entry is deflated on its own, so the package really holds 17 compressed copies.
        builder.add(file.toUtf8(), product);
    }
    builder.add("manifest.json", PackageBuilder::manifest(records));
    const QString source = path(QStringLiteral("in.zip"));
    builder.write(source);

    const QStringList rows = fixtures::tableDump(databasePath);
    int added = -1;
    int existing = -1;
    Progress progress;
    const Failure failure = importRecording(*store, source, added, existing, progress);
    QCOMPARE(failure.status, 413);
    QCOMPARE(failure.message, QStringLiteral("解压后商品总量超过 256 MiB"));
    // Sixteen reports pass, 16 × 16 MiB = 256 MiB; the seventeenth product crosses the total.
    QCOMPARE(progress.last(), qMakePair(16, 17));
    QCOMPARE(added, 0);
    QCOMPARE(fixtures::tableDump(databasePath), rows);

    // The same records with every entry pointing at the first one's compressed
    // bytes: the package cannot make the import read more compressed input than
    // it holds, so the second entry is refused.
    for (int i = 1; i < 17; ++i)
        builder.entries[i].sharesWith = 0;
    // Rewritten with the central records of entries 1 to 16 pointing at entry 0's local header.
    builder.write(source);
    progress.clear();
    const Failure shared = importRecording(*store, source, added, existing, progress);
    QCOMPARE(shared.message, QStringLiteral("ZIP 条目无效、加密或解压后过大"));
    // The second entry is refused at once, so only the first report appears.
    QCOMPARE(progress, (Progress{{1, 17}}));
    QCOMPARE(fixtures::tableDump(databasePath), rows);
}

// Runs the tests without a GUI application; the moc include supplies the Q_OBJECT code for the
// class declared in this file.
QTEST_GUILESS_MAIN(ArchiveTest)
#include "tst_archive.moc"
