/*
 * Qt Test suite for the backup writer and the package import that restores it. It covers how
 * Backup::plan splits records into packages and how Backup::write lays a library out as a
 * timestamped folder of zip packages. Backups are restored through Archive::importZip and through
 * a Receiver, and the suite checks name collisions, filters, captures removed mid-run, injected
 * write faults, cancellation, leftover cleanup and refusals. Before each test, init builds a fresh
 * temporary tree with a data folder, a backups parent and a Store on the data folder. Tests that
 * run the backup on another thread, or import through a Receiver on the same data, release that
 * Store first.
 */
#include "archive.h"
#include "backup.h"
#include "failure.h"
#include "faults.h"
#include "faultyoutput.h"
#include "fixtures.h"
#include "packagebuilder.h"
#include "store.h"

#include <QDir>
#include <QLockFile>
#include <QProcess>
#include <QSaveFile>
#include <QSet>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>
#include <tavolin/receiver.h>

using namespace tavolin;

namespace {

// Used by plan_data to build sizes around the 256 MiB package ceiling the expected rows imply.
constexpr qint64 mebibyte = 1024 * 1024;

// A fixed clock, so the names are known in advance: this time formats as 20250503_140509 in every
// expected folder and package name.
const QDateTime backupTime(QDate(2025, 5, 3), QTime(14, 5, 9));

// Progress callback for the tests that never look at the reports.
void ignoreProgress(const Backup::Progress&) {}

// Returns the Failure that work throws, or a Failure with status 0 and an empty message when it
// returns normally, so callers test status == 0 for success; any other exception passes through.
Failure outcome(const std::function<void()>& work)
{
    try {
        work();
    } catch (const Failure& failure) {
        return failure;
    }
    return Failure(0, QString());
}

// What a package carries of a capture, row by row in identifier order: everything but the
// receipt time and the source, which an import sets afresh.
QStringList portableRows(const QString& databasePath)
{
    // Runs on its own connection to the given database file, so the writer's and the restored
    // store's files can be read the same way.
    return fixtures::withConnection(databasePath, [](QSqlDatabase& database) {
        QStringList rows;
        QSqlQuery query(database);
        // hex() turns the two blob columns into text so they can be joined and compared; a failing
        // query yields the single row "error" so a comparison fails loudly instead of matching two
        // empty lists.
        if (!query.exec(QStringLiteral("SELECT capture_id,run_id,goods_id,title,captured_at,"
                                       "hex(sha256),hex(product),platform FROM captures ORDER "
                                       "BY capture_id")))
            return QStringList{QStringLiteral("error")};
        while (query.next()) {
            QStringList values;
            // The eight selected columns, joined with '|' into one comparable string per capture.
            for (int i = 0; i < 8; ++i)
                values << query.value(i).toString();
            rows << values.join(QLatin1Char('|'));
        }
        return rows;
    });
}

// Every entry of `directory`, hidden ones too.
QStringList everything(const QString& directory)
{
    // Hidden is needed because partial backups live under dot-prefixed names; without it the
    // "leaves nothing" checks would pass even with a leftover.
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

using faults::FaultyOutput;

} // namespace

// Each test slot runs between init and cleanup, so the fields below always describe a fresh, empty
// library.
class BackupTest : public QObject
{
    Q_OBJECT

private:
    // Owns the whole test tree; data and parent lie inside it.
    std::unique_ptr<QTemporaryDir> directory;
    // Opened on data in init; reset by tests that hand the data folder to another thread or to a
    // Receiver.
    std::unique_ptr<Store> store;
    QString data;
    QString parent;

    // `count` captures of `products` products (several versions each), some without a run.
    QList<Capture> fill(int count, int products)
    {
        QList<Capture> captures;
        // Goods ids cycle through 100000 to 100000+products-1, so fill(450, 120) gives 120
        // products with three or four versions each; captured_at rises by one millisecond per
        // capture, giving a deterministic order.
        for (int i = 0; i < count; ++i) {
            Capture capture = fixtures::capture(
                fixtures::newId(), QString::number(100000 + i % products), 1700000000000 + i,
                QStringLiteral("商品 %1 保温杯").arg(i % products));
            // Captures 0, 3, 6 and so on lose their run id, so backups must carry rows with and
            // without one.
            if (i % 3 == 0)
                capture.runId.clear();
            // qFatal stops the whole run, since every later count would be wrong if a fixture
            // capture were refused.
            if (!store->accept(capture))
                qFatal("capture not stored");
            captures.append(capture);
        }
        return captures;
    }

    // The one folder the backup left in the parent, and its packages in name order.
    QStringList packagesOf(const QString& folder) const
    {
        QStringList packages;
        // QDir::Name sorting puts _001 before _002, so index 0 is always the first package
        // written.
        for (const QString& name :
             QDir(folder).entryList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name))
            packages << QDir(folder).filePath(name);
        return packages;
    }

private Q_SLOTS:
    void init()
    {
        // Every test gets its own temporary tree, so no test sees another's backups.
        directory = std::make_unique<QTemporaryDir>();
        QVERIFY(directory->isValid());
        data = directory->filePath(QStringLiteral("data"));
        parent = directory->filePath(QStringLiteral("backups"));
        QVERIFY(QDir().mkpath(data));
        QVERIFY(QDir().mkpath(parent));
        // Created last, after its data folder exists.
        store = std::make_unique<Store>(data);
    }

    void cleanup()
    {
        // The store goes before the directory because its database file lies inside the temporary
        // tree.
        store.reset();
        directory.reset();
    }

    void plan_data()
    {
        // Each row gives the byte sizes of the records in order and the expected record count of
        // each package.
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<QList<int>>("packages");

        QTest::newRow("nothing") << QList<qint64>{} << QList<int>{};
        // 200 records fill one package; the 201st starts a second, so 200 is the record ceiling.
        QTest::newRow("200 records") << QList<qint64>(200, 30000) << QList<int>{200};
        QTest::newRow("201 records") << QList<qint64>(201, 30000) << QList<int>{200, 1};
        QTest::newRow("401 records") << QList<qint64>(401, 1) << QList<int>{200, 200, 1};
        // 16 × 16 MiB is exactly 256 MiB and still fits one package; in the next row 128 + 128 + 1
        // MiB is one byte over, so the last record moves on.
        QTest::newRow("exactly 256 MiB") << QList<qint64>(16, 16 * mebibyte) << QList<int>{16};
        QTest::newRow("one byte over 256 MiB")
            << QList<qint64>{128 * mebibyte, 128 * mebibyte, 1} << QList<int>{2, 1};
        // 1 + 1 + 256 MiB would overflow the first package, so the large record starts its own,
        // and the final byte cannot join it.
        QTest::newRow("a large capture after small ones")
            << QList<qint64>{1, 1, 256 * mebibyte, 1} << QList<int>{2, 1, 1};
        // A record larger than the ceiling is still written, alone in its own package.
        QTest::newRow("a capture over the limit alone")
            << QList<qint64>{1, 256 * mebibyte + 1, 1} << QList<int>{1, 1, 1};
    }

    void plan()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(QList<int>, packages);
        QCOMPARE(Backup::plan(sizes), packages);
    }

    // A library of several packages, each one valid to Python's zipfile and to our own
    // import, restored into an empty directory in one import, row for row.
    void backupAndRestore()
    {
        // 450 records split as 200, 200 and 50, hence three packages.
        fill(450, 120);
        QList<Backup::Progress> reports;
        const Backup::Result result =
            Backup::write(*store, parent, QJsonObject(), backupTime,
                          [&](const Backup::Progress& progress) { reports.append(progress); });

        QCOMPARE(result.folder,
                 QDir(parent).filePath(QStringLiteral("Tavolin-备份_20250503_140509")));
        QCOMPARE(result.records, 450);
        QCOMPARE(result.packages, 3);
        QCOMPARE(result.skipped, 0);
        QCOMPARE(everything(parent), QStringList{QStringLiteral("Tavolin-备份_20250503_140509")});
        const QStringList packages = packagesOf(result.folder);
        QCOMPARE(everything(result.folder),
                 (QStringList{QStringLiteral("Tavolin-商品资料_20250503_140509_001.zip"),
                              QStringLiteral("Tavolin-商品资料_20250503_140509_002.zip"),
                              QStringLiteral("Tavolin-商品资料_20250503_140509_003.zip")}));

        // A report after every record and one naming every package; the last is complete.
        QCOMPARE(reports.size(), 453);
        QCOMPARE(reports.at(199).records, 200);
        QCOMPARE(reports.at(200).package,
                 QStringLiteral("Tavolin-商品资料_20250503_140509_001.zip"));
        QCOMPARE(reports.at(200).packages, 1);
        QCOMPARE(reports.last().records, 450);
        QCOMPARE(reports.last().recordTotal, 450);
        QCOMPARE(reports.last().packages, 3);
        QCOMPARE(reports.last().packageTotal, 3);

        for (const QString& package : packages) {
            QProcess python;
            // Needs python3 on the PATH; testzip() returns None only when every entry's CRC checks
            // out, and the script prints the entry count.
            python.start(QStringLiteral("python3"),
                         {QStringLiteral("-c"),
                          QStringLiteral("import sys,zipfile\n"
                                         "z=zipfile.ZipFile(sys.argv[1])\n"
                                         "assert z.testzip() is None\n"
                                         "print(len(z.infolist()))\n"),
                          package});
            QVERIFY(python.waitForFinished(30000));
            QCOMPARE(python.exitCode(), 0);
            const int entries = python.readAllStandardOutput().trimmed().toInt();
            // Each package holds one entry more than its records: 201 for the full ones and 51 for
            // the last, which carries 50 records.
            QCOMPARE(entries, package.endsWith(QLatin1String("003.zip")) ? 51 : 201);

            QTemporaryDir alone;
            // Each package is imported alone into an empty store, proving it does not depend on
            // its siblings.
            Store single(alone.path());
            int added = 0;
            int existing = 0;
            Archive::importZip(single, package, added, existing, [](int, int) {});
            QCOMPARE(added, entries - 1);
        }

        // The whole folder in one import, through the receiver as the programs use it.
        const QString restored = directory->filePath(QStringLiteral("restored"));
        {
            // The Receiver opens its own store at the path given to initialize, so restored starts
            // empty.
            Receiver receiver;
            QList<QPair<QString, bool>> notices;
            QList<QVariantList> outcomes;
            connect(&receiver, &Receiver::notice, this, [&](const QString& message, bool error) {
                notices.append({message, error});
            });
            connect(&receiver, &Receiver::packagesImported, this,
                    [&](int imported, int added, int existing, const QStringList& failures) {
                        outcomes.append({imported, added, existing, failures});
                    });
            receiver.initialize(restored);
            receiver.importZips(packages);
            // One packagesImported signal for the whole call: 3 packages, 450 added, none
            // existing, no failures.
            QCOMPARE(outcomes, (QList<QVariantList>{{3, 450, 0, QStringList()}}));
            QCOMPARE(notices, (QList<QPair<QString, bool>>{
                                  {QStringLiteral("导入完成：3 个资料包，新增 450 条，已存在 0 条"),
                                   false}}));
        }
        const QString restoredDatabase = restored + QStringLiteral("/products.sqlite3");
        QCOMPARE(fixtures::querySql(restoredDatabase, QStringLiteral("PRAGMA integrity_check"))
                     .toString(),
                 QStringLiteral("ok"));
        // Receipt time and source are left out by portableRows, so equal lists mean the backup
        // carried every portable field unchanged.
        const QStringList original = portableRows(data + QStringLiteral("/products.sqlite3"));
        QCOMPARE(original.size(), 450);
        QCOMPARE(portableRows(restoredDatabase), original);
    }

    // The same name a second time gets a suffix; the first backup stays as it was.
    void nameTaken()
    {
        // Both writes use the same backupTime, so they produce the same base name.
        fill(3, 3);
        const Backup::Result first =
            Backup::write(*store, parent, QJsonObject(), backupTime, ignoreProgress);
        const Backup::Result second =
            Backup::write(*store, parent, QJsonObject(), backupTime, ignoreProgress);
        // The second backup gets "_2" instead of replacing the first, and both folders remain.
        QCOMPARE(second.folder, first.folder + QStringLiteral("_2"));
        QCOMPARE(everything(parent),
                 (QStringList{QStringLiteral("Tavolin-备份_20250503_140509"),
                              QStringLiteral("Tavolin-备份_20250503_140509_2")}));
        QCOMPARE(packagesOf(second.folder).size(), 1);
    }

    // The search and the newest-versions filter choose the rows the library page shows.
    void selectionMatchesThePage_data()
    {
        QTest::addColumn<QJsonObject>("filter");
        QTest::newRow("everything") << QJsonObject();
        // The rows cover no filter, the newest-versions filter, a search with surrounding spaces,
        // a product number, ASCII in another case, and a percent sign.
        QTest::newRow("newest versions") << QJsonObject{{QStringLiteral("latest"), true}};
        QTest::newRow("a word, all versions")
            << QJsonObject{{QStringLiteral("search"), QStringLiteral(" 保温杯 ")},
                           {QStringLiteral("latest"), false}};
        QTest::newRow("a product number, newest versions") << QJsonObject{
            {QStringLiteral("search"), QStringLiteral("10001")}, {QStringLiteral("latest"), true}};
        QTest::newRow("ASCII in another case")
            << QJsonObject{{QStringLiteral("search"), QStringLiteral("cup")}};
        QTest::newRow("a literal percent sign")
            << QJsonObject{{QStringLiteral("search"), QStringLiteral("5%")}};
    }

    void selectionMatchesThePage()
    {
        QFETCH(QJsonObject, filter);
        fill(150, 40);
        // Later captures of product 2001: "Thermos CUP" answers the lower-case "cup" search, and
        // the "5%" and "50" titles tell a literal percent from a wildcard, which would match both.
        for (const QString& title : {QStringLiteral("Thermos CUP"), QStringLiteral("折扣 5% 杯"),
                                     QStringLiteral("折扣 50 杯")})
            QVERIFY(store->accept(fixtures::capture(fixtures::newId(), QStringLiteral("2001"),
                                                    1800000000000, title)));

        QSet<QString> listed;
        // store->list is the selection the backup writes; it is compared with what the paged view
        // returns for the same filter.
        for (const Store::Listed& capture : store->list(filter))
            listed.insert(capture.id.toString(QUuid::WithoutBraces));
        // The page treats an absent "latest" as true; the backup as false.
        QJsonObject request = filter;
        // The filter's "latest" is set explicitly on the page request; toBool() turns an absent
        // value into false, matching the backup's default.
        request.insert(QStringLiteral("latest"), filter.value(QStringLiteral("latest")).toBool());
        request.insert(QStringLiteral("limit"), 200);
        QSet<QString> paged;
        // Requests pages of 200 until one comes back short; with 153 matches that is a single
        // request, and an exact multiple of 200 costs one extra, empty request.
        for (int offset = 0;; offset += 200) {
            request.insert(QStringLiteral("offset"), offset);
            const QJsonArray rows = store->page(request).value(QStringLiteral("rows")).toArray();
            for (const QJsonValue& row : rows)
                paged.insert(row.toObject().value(QStringLiteral("capture_id")).toString());
            if (rows.size() < 200)
                break;
        }
        // Guards against a filter that matches nothing, where two empty sets would compare equal.
        QVERIFY(!paged.isEmpty());
        QCOMPARE(listed, paged);
    }

    // Removed after the listing, before their batch is read: skipped and counted.
    void removedMeanwhile()
    {
        const QList<Capture> captures = fill(100, 100);
        bool removed = false;
        const Backup::Result result = Backup::write(
            *store, parent, QJsonObject(), backupTime, [&](const Backup::Progress& progress) {
                // Acts only once, on the report after the first record, so the removals fall after
                // the listing but before those captures are read.
                if (removed || progress.records != 1)
                    return;
                removed = true;
                store->remove({captures.at(60).captureId, captures.at(90).captureId});
            });
        // 100 records make one package; the two removed captures are skipped and counted rather
        // than failing the backup.
        QCOMPARE(result.records, 98);
        QCOMPARE(result.skipped, 2);
        QTemporaryDir restored;
        Store check(restored.path());
        int added = 0;
        int existing = 0;
        Archive::importZip(check, packagesOf(result.folder).value(0), added, existing,
                           [](int, int) {});
        QCOMPARE(added, 98);
        // The removed capture is absent after restore, not written empty.
        QVERIFY_FAILURE(check.read(captures.at(60).captureId), 404,
                        QStringLiteral("提取记录不存在"));
    }

    // A write that fails anywhere, from the first package's opening to the last commit,
    // ends the backup with its failure and leaves nothing in the parent.
    void failedWriteLeavesNothing()
    {
        fill(210, 50);
        // Each package is written through a FaultyOutput, which the faults module counts and can
        // make fail.
        const auto outputs = [](const QString& path) -> std::unique_ptr<PackageOutput> {
            return std::make_unique<FaultyOutput>(path);
        };
        // A run armed at zero gives faults::counted(), the operation count that sets the range of
        // fault points below; its folder is then removed.
        faults::arm(0);
        Backup::write(*store, parent, QJsonObject(), backupTime, ignoreProgress, outputs);
        const int operations = faults::counted();
        faults::disarm();
        QVERIFY(QDir(parent).removeRecursively() && QDir().mkpath(parent));
        QVERIFY(operations > 10);

        // Fault points cover the first three and last three operations plus every tenth; with 100
        // operations they are 1, 2, 3, 98, 99, 100, 10, 20 and so on up to 90.
        QList<int> points{1, 2, 3, operations - 2, operations - 1, operations};
        for (int step = 1; step < 10; ++step)
            points.append(operations * step / 10);
        for (const int point : std::as_const(points)) {
            faults::arm(point);
            const Failure failure = outcome([&] {
                Backup::write(*store, parent, QJsonObject(), backupTime, ignoreProgress, outputs);
            });
            // The point number is printed if this check fails.
            QVERIFY2(faults::disarm(), qPrintable(QString::number(point)));
            if (failure.status == 0) {
                // A fault the writer could step over (a seek to where it already was):
                // then the backup must be whole.
                const QStringList folders = everything(parent);
                QCOMPARE(folders.size(), 1);
                QTemporaryDir restored;
                Store check(restored.path());
                int total = 0;
                // Every package in the one folder is imported, and together they must give all 210
                // records.
                for (const QString& package : packagesOf(QDir(parent).filePath(folders.first()))) {
                    int added = 0;
                    int existing = 0;
                    Archive::importZip(check, package, added, existing, [](int, int) {});
                    total += added;
                }
                QCOMPARE(total, 210);
                QVERIFY(QDir(parent).removeRecursively() && QDir().mkpath(parent));
                continue;
            }
            // Any other failure must be 503, and the parent must be left empty, with no partial
            // folder either.
            QVERIFY2(failure.status == 503, qPrintable(QString::number(point) + failure.message));
            QVERIFY2(
                everything(parent).isEmpty(),
                qPrintable(QString::number(point) + everything(parent).join(QLatin1Char(' '))));
        }
    }

    // Cancelled once the first package is done, or while a package is being written (where
    // the package's writer notices it first): the cancellation, and no folder.
    void cancelledLeavesNothing_data()
    {
        QTest::addColumn<int>("packages");
        QTest::addColumn<int>("records");
        // "Between packages" cancels on the report naming the first package (packages 1, records
        // 200); "inside a package" cancels after the first record (packages 0, records 1).
        QTest::newRow("between packages") << 1 << 0;
        QTest::newRow("inside a package") << 0 << 1;
    }

    void cancelledLeavesNothing()
    {
        QFETCH(int, packages);
        QFETCH(int, records);
        // 250 captures make a second package, so a cancellation between packages still has work
        // left.
        fill(250, 50);
        store.reset(); // the store belongs to the thread that uses it
        Failure failure(0, QString());
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // The worker opens its own Store on the same data folder inside the thread.
            Store workerStore(data);
            failure = outcome([&] {
                Backup::write(workerStore, parent, QJsonObject(), backupTime,
                              [&](const Backup::Progress& progress) {
                                  // Matches records + 200 × packages, so one formula covers both
                                  // rows.
                                  if (progress.packages == packages &&
                                      progress.records == records + 200 * packages)
                                      QThread::currentThread()->requestInterruption();
                              });
            });
        }));
        thread->start();
        // failure is written by the thread and read only after wait returns.
        QVERIFY(thread->wait(60000));
        // A cancelled backup fails with 499 and leaves the parent empty.
        QCOMPARE(failure.status, 499);
        QCOMPARE(failure.message, QStringLiteral("操作已取消"));
        QCOMPARE(everything(parent), QStringList());
    }

    // What a killed backup left is removed by the next one; what a running one holds, and
    // whatever is not a backup's, stay.
    void leftoversRemoved()
    {
        fill(2, 2);
        // A partial backup folder with no lock file, standing for one whose writer died.
        const QString killed = parent + QStringLiteral("/.partial-Tavolin-备份_20250101_000000");
        QVERIFY(QDir().mkpath(killed));
        fixtures::writeFile(killed + QStringLiteral("/Tavolin-商品资料_20250101_000000_001.zip"),
                            "half");
        const QString running = parent + QStringLiteral("/.partial-Tavolin-备份_20250102_000000_2");
        QVERIFY(QDir().mkpath(running));
        // Held for the rest of the test, marking this partial folder as belonging to a running
        // backup.
        QLockFile runningLock(running + QStringLiteral(".lock"));
        QVERIFY(runningLock.tryLock(0));
        // A dot-prefixed folder whose name is not a backup's, which the cleanup must leave alone.
        const QString foreign = parent + QStringLiteral("/.partial-something-else");
        QVERIFY(QDir().mkpath(foreign));

        const Backup::Result result =
            Backup::write(*store, parent, QJsonObject(), backupTime, ignoreProgress);
        // Only the unlocked backup leftover is gone; the locked one, its lock file, the foreign
        // folder and the new backup remain.
        QCOMPARE(everything(parent),
                 (QStringList{QStringLiteral(".partial-something-else"),
                              QStringLiteral(".partial-Tavolin-备份_20250102_000000_2"),
                              QStringLiteral(".partial-Tavolin-备份_20250102_000000_2.lock"),
                              QStringLiteral("Tavolin-备份_20250503_140509")}));
        QCOMPARE(result.records, 2);
    }

    void refusals()
    {
        fill(1, 1);
        // A missing path and a regular file are both refused with 400 before anything is written.
        QVERIFY_FAILURE(Backup::write(*store, parent + QStringLiteral("/absent"), QJsonObject(),
                                      backupTime, ignoreProgress),
                        400, QStringLiteral("备份位置不存在或不是文件夹"));
        const QString file = directory->filePath(QStringLiteral("file"));
        fixtures::writeFile(file, "x");
        QVERIFY_FAILURE(Backup::write(*store, file, QJsonObject(), backupTime, ignoreProgress), 400,
                        QStringLiteral("备份位置不存在或不是文件夹"));
        // A damaged record fails the backup, as it fails an export.
        QVERIFY(fixtures::runSql(data + QStringLiteral("/products.sqlite3"),
                                 {QStringLiteral("UPDATE captures SET sha256=zeroblob(32)")}));
        QVERIFY_FAILURE(Backup::write(*store, parent, QJsonObject(), backupTime, ignoreProgress),
                        503, QStringLiteral("本地详情校验失败，原数据已保留"));
        QCOMPARE(everything(parent), QStringList());
    }

    // Several packages in one call: each on its own, a broken one in the middle reported
    // by name and skipped, the others stored.
    void importSeveral()
    {
        const Capture a = fixtures::capture(fixtures::newId(), QStringLiteral("1001"));
        const Capture b = fixtures::capture(fixtures::newId(), QStringLiteral("1002"));
        const QString first = directory->filePath(QStringLiteral("a.zip"));
        const QString broken = directory->filePath(QStringLiteral("b.zip"));
        const QString last = directory->filePath(QStringLiteral("c.zip"));
        // Capture a sits in both the first and last packages, so the last adds b and finds a
        // already stored: 2 packages imported, 2 added, 1 existing.
        fixtures::PackageBuilder::of({a}).write(first);
        fixtures::writeFile(broken, "not a zip");
        fixtures::PackageBuilder::of({a, b}).write(last);

        // The Receiver opens the data folder itself.
        store.reset();
        Receiver receiver;
        QStringList events;
        connect(&receiver, &Receiver::notice, this, [&](const QString& message, bool error) {
            events << (error ? QStringLiteral("error: ") : QStringLiteral("notice: ")) + message;
        });
        connect(&receiver, &Receiver::libraryChanged, this,
                [&] { events << QStringLiteral("changed"); });
        connect(
            &receiver, &Receiver::packagesImported, this,
            [&](int imported, int added, int existing, const QStringList& failures) {
                events
                    << QStringLiteral("imported %1 %2 %3 ").arg(imported).arg(added).arg(existing) +
                           failures.join(QLatin1Char('/'));
            });
        receiver.initialize(data);
        receiver.importZips({first, broken, last});
        // Order matters: the broken package is reported by name as it is skipped, then the library
        // change, then the totals with the failure, then the closing summary.
        QCOMPARE(events,
                 (QStringList{
                     QStringLiteral("error: “b.zip”未导入，整包未写入：ZIP 格式或目录无效"),
                     QStringLiteral("changed"),
                     QStringLiteral("imported 2 2 1 b.zip：ZIP 格式或目录无效"),
                     QStringLiteral("error: 导入结束：2 个资料包已导入，新增 2 条，已存在 1 条；"
                                    "1 个未导入，其内容未写入")}));
    }
};

// Runs the suite without a GUI application; the moc include supplies the Q_OBJECT code for a class
// defined in this source file.
QTEST_GUILESS_MAIN(BackupTest)
#include "tst_backup.moc"
