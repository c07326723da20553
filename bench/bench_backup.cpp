// A whole-library backup of 20,000 captures of about 30 KB each (200 products, 100
// versions each), against the same captures exported as 100 packages of 200 by the
// package export, in the same run and from the same store; then the peak anonymous memory
// of the backup against a backup of a twentieth of the library (a search for 10 of the
// products), each in a fresh process: a backup that streams needs the same memory for both.
//
// Usage: bench_backup DIRECTORY    the store is built there once and kept between runs
#include "archive.h"
#include "backup.h"
#include "benchdata.h"
#include "capture.h"
#include "store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>

using namespace tavolin;

namespace {

// 20,000 captures over 200 products is 100 versions each; with 30,000-byte details this is the
// library the figures describe.
constexpr int captureCount = 20000;
constexpr int productCount = 200;
constexpr qsizetype captureBytes = 30000;

QString sequentialId(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// The store lives in a fixed subdirectory of the argument, so later runs find it again.
QString storeDirectory(const QString& data)
{
    return QDir(data).filePath(QStringLiteral("backup-20k"));
}

// Built once: 200 products, each detail parsed and checked once, stored in 100 versions.
void ensureStore(const QString& directory)
{
    // The marker is written only after the store is built and closed, so an interrupted build is
    // wiped and redone on the next run.
    if (QFileInfo::exists(directory + QStringLiteral("/complete")))
        return;
    QDir(directory).removeRecursively();
    QDir().mkpath(directory);
    QElapsedTimer timer;
    timer.start();
    {
        Store store(directory);
        QList<Capture> products;
        for (int p = 0; p < productCount; ++p) {
            const QString goodsId = QString::number(880000 + p);
            const QJsonObject record{
                {QStringLiteral("capture_id"), sequentialId(p)},
                {QStringLiteral("goods_id"), goodsId},
                {QStringLiteral("captured_at"), qint64(1700000000000) + p},
            };
            // Each product's detail is built once here; the loop below copies captures, so 20,000
            // rows cost 200 detail builds.
            products.append(Capture::fromArchive(record, bench::product(goodsId, captureBytes, p)));
        }
        int added = 0;
        int existing = 0;
        store.importBatch(
            [&](const Store::Sink& sink) {
                for (int i = 0; i < captureCount; ++i) {
                    // Copied round robin from the 200 products and given capture id i and time
                    // base + i, so each product's 100 versions are spread through the insertion
                    // order.
                    Capture capture = products.at(i % productCount);
                    capture.captureId = sequentialId(i);
                    capture.capturedAt = qint64(1700000000000) + i;
                    sink(capture);
                }
            },
            added, existing);
    }
    QFile(directory + QStringLiteral("/complete")).open(QIODevice::WriteOnly);
    std::printf("store of %d captures built in %.1f s\n", captureCount, timer.elapsed() / 1000.0);
}

// Ordered by rowid, the insertion order, so consecutive slices of the list are consecutive
// captures.
QStringList storedIds(const QString& directory)
{
    QStringList ids;
    {
        QSqlDatabase database =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-ids"));
        database.setDatabaseName(QDir(directory).filePath(QStringLiteral("products.sqlite3")));
        database.open();
        QSqlQuery query(database);
        query.exec(QStringLiteral("SELECT capture_id FROM captures ORDER BY rowid"));
        while (query.next())
            ids.append(query.value(0).toString());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-ids"));
    return ids;
}

double elapsedMs(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// In a process of its own: a backup with `search` (everything when empty); prints its peak.
int backupOnly(const QString& directory, const QString& search)
{
    // Read before the store opens, so opening the store counts towards the peak.
    const double before = bench::processStatusKiB("RssAnon") * 1024 / 1e6;
    // The temporary directory sits beside the store directory and is removed with parent when the
    // function returns.
    QTemporaryDir parent(QDir(directory).filePath(QStringLiteral("../backup-memory-XXXXXX")));
    Backup::Result result;
    double peakMb = 0;
    {
        Store store(directory);
        bench::PeakRssAnon peak;
        // An empty search sends an empty options object, which the header's figures treat as the
        // whole library.
        result = Backup::write(store, parent.path(),
                               search.isEmpty() ? QJsonObject()
                                                : QJsonObject{{QStringLiteral("search"), search}},
                               QDateTime::currentDateTime(), [](const Backup::Progress&) {});
        peakMb = peak.stop();
    }
    // Tab-separated: records, peak MB, MB before; measureInChild finds it by its @peak prefix.
    std::printf("@peak\t%d\t%.3f\t%.3f\n", result.records, peakMb, before);
    return 0;
}

// Zero records and zero peak remain if the child prints no @peak line.
struct Peak
{
    int records = 0;
    double peakMb = 0;
};

Peak measureInChild(const QString& program, const QString& directory, const QString& search)
{
    QProcess child;
    child.start(program, {QStringLiteral("--backup"), directory, search});
    child.waitForFinished(-1);
    Peak peak;
    // Output is read only after the child ends; if several @peak lines came, the last one sets the
    // result.
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("@peak\t"))
            continue;
        const QList<QByteArray> fields = line.split('\t');
        peak.records = fields.at(1).toInt();
        peak.peakMb = fields.at(2).toDouble();
        std::printf("backup of %d captures in a fresh process: peak RssAnon %.1f MB (%.1f MB "
                    "before)\n",
                    peak.records, peak.peakMb, fields.at(3).toDouble());
    }
    return peak;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Four arguments with --backup select child mode; the search may be an empty argument.
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("--backup"))
        return backupOnly(arguments.at(2), arguments.at(3));
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: bench_backup DIRECTORY\n");
        return 2;
    }
    const QString directory = storeDirectory(arguments.at(1));
    ensureStore(directory);
    const QStringList ids = storedIds(directory);
    std::printf("%lld captures, %.1f MB of database\n", qint64(ids.size()),
                QFileInfo(directory + QStringLiteral("/products.sqlite3")).size() / 1e6);

    const int runs = bench::runs(1);
    std::vector<double> exports;
    std::vector<double> backups;
    for (int run = 0; run < runs; ++run) {
        // Alternating, so that the disk's and the cache's state favour neither.
        {
            // A fresh temporary directory beside the store each round, so earlier packages neither
            // collide with nor add to this round's.
            QTemporaryDir target(QDir(directory).filePath(QStringLiteral("../exports-XXXXXX")));
            Store store(directory);
            QElapsedTimer timer;
            timer.start();
            // Slices of maxPackageRecords ids, the last shorter if the count does not divide
            // evenly; each file is named by its first index, e.g. package-0, package-200 with
            // slices of 200.
            for (qsizetype first = 0; first < ids.size(); first += maxPackageRecords) {
                Archive::exportZip(store, ids.mid(first, maxPackageRecords),
                                   target.filePath(QStringLiteral("package-%1.zip").arg(first)),
                                   [](int, int) {});
            }
            exports.push_back(elapsedMs(timer));
        }
        {
            QTemporaryDir parent(QDir(directory).filePath(QStringLiteral("../backup-XXXXXX")));
            Store store(directory);
            QElapsedTimer timer;
            timer.start();
            // An empty options object: the whole library, written in as many packages as
            // Backup::write decides, reported in result.packages.
            const Backup::Result result =
                Backup::write(store, parent.path(), QJsonObject(), QDateTime::currentDateTime(),
                              [](const Backup::Progress&) {});
            backups.push_back(elapsedMs(timer));
            std::printf("run %d: 100 exports %.0f ms, backup of %d records in %d packages "
                        "%.0f ms\n",
                        run + 1, exports.back(), result.records, result.packages, backups.back());
        }
    }
    bench::figure(QStringLiteral("backup of 20,000 x 30 KB (ms; baseline: the same as 100 "
                                 "exports of 200)"),
                  bench::median(backups), bench::median(exports), "ms", runs);

    const QString program = QCoreApplication::applicationFilePath();
    // Products 880000 to 880009: a twentieth of the library.
    const Peak tenth = measureInChild(program, directory, QStringLiteral("88000"));
    const Peak whole = measureInChild(program, directory, QString());
    bench::figure(QStringLiteral("backup of 20,000 x 30 KB, peak RssAnon (MB; baseline: "
                                 "backup of %1 of them)")
                      .arg(tenth.records),
                  whole.peakMb, tenth.peakMb, "MB", 1);
    return 0;
}
