// Package export and import of 200 captures of about 1 MiB each, against Info-ZIP
// `zip -6` on the same files and against the work an import cannot avoid; the same
// import of a realistic package (200 versions of 60 products, 5-200 KB each, Chinese
// titles); then the peak anonymous memory of an import of 256 MiB of product details,
// deflated and stored (the largest package file).
//
// The import floor is, on the same package: inflate, parse, compact serialise and hash
// every product, then one WAL/FULL transaction inserting the same rows into a file of
// the store's schema, and the checkpoint that moves them into the database file. Both
// sides end with that checkpoint.
#include "archive.h"
#include "benchdata.h"
#include "canonical.h"
#include "capture.h"
#include "store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>
#include <zlib.h>

using namespace tavolin;

namespace {

// Pads n with zeros to twelve digits in the last group, so ids made from different n differ and,
// being the same length, sort in n's order.
QString sequentialId(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// Each seed gives its own capture id, goods id (100000 + seed) and capture time (the fixed base
// plus seed milliseconds), so 200 seeds give 200 distinct rows; the detail comes from
// bench::product at the requested byte size.
Capture captureOfSize(qsizetype bytes, int seed)
{
    const QString goodsId = QString::number(100000 + seed);
    const QJsonObject record{
        {QStringLiteral("capture_id"), sequentialId(seed)},
        {QStringLiteral("goods_id"), goodsId},
        {QStringLiteral("captured_at"), qint64(1700000000000) + seed},
    };
    return Capture::fromArchive(record, bench::product(goodsId, bytes, seed));
}

// 200 versions of 60 products: sizes spread evenly on a log scale from 5 to 200 KB,
// versions with a long tail, Chinese titles.
QList<Capture> realisticCaptures()
{
    // A fixed seed, so every run builds the same 200 captures and the import figures compare like
    // with like.
    QRandomGenerator random(20261214u);
    QList<Capture> captures;
    int product = 0;
    while (captures.size() < 200) {
        // pow(1 - u, -1/1.3) is at least 1 and heavy-tailed; modulo 40 plus one it gives 1 to 40
        // versions, cut to what is left of 200. For u = 0.5: 0.5^-0.769 ≈ 1.71, truncated to 1, so
        // 2 versions.
        const int versions =
            std::min<int>(int(200 - captures.size()),
                          1 + int(std::pow(1.0 - random.generateDouble(), -1 / 1.3)) % 40);
        const QString goodsId = QString::number(70000000 + product);
        const QString title = QStringLiteral("夏季新款纯棉连衣裙 %1 号 保温杯礼盒").arg(product);
        for (int v = 0; v < versions; ++v) {
            const int index = int(captures.size());
            // 5000 × 40^u spreads sizes evenly on a log scale from 5,000 bytes (u = 0) towards
            // 200,000 (u near 1); u = 0.5 gives about 31,600 bytes.
            const auto bytes = qsizetype(5000 * std::pow(40.0, random.generateDouble()));
            QJsonObject detail = bench::product(goodsId, bytes, index);
            // The title is written into the detail's goods object, so the Chinese text travels
            // inside the product bytes that are compressed, parsed and hashed.
            QJsonObject goods = detail.value(QStringLiteral("goods")).toObject();
            goods.insert(QStringLiteral("goods_name"), title);
            detail.insert(QStringLiteral("goods"), goods);
            // Capture ids start at 1000 + index; capture times are random within one day after the
            // fixed base, so the versions of one product are not in time order.
            const QJsonObject record{
                {QStringLiteral("capture_id"), sequentialId(1000 + index)},
                {QStringLiteral("goods_id"), goodsId},
                {QStringLiteral("captured_at"),
                 qint64(1700000000000) + qint64(random.bounded(86400000))},
            };
            captures.append(Capture::fromArchive(record, detail));
        }
        ++product;
    }
    return captures;
}

// Feeds every capture into a single importBatch call and returns their ids in input order; total
// is reset and then summed over product sizes, and the added and existing counts are discarded.
QStringList fill(Store& store, const QList<Capture>& captures, qint64& total)
{
    QStringList ids;
    total = 0;
    int added = 0;
    int existing = 0;
    store.importBatch(
        [&](const Store::Sink& sink) {
            for (const Capture& capture : captures) {
                // Summed before the capture is handed to sink, so total counts every byte handed
                // in, whether the store then reports the row as added or existing.
                total += capture.product.size();
                ids.append(capture.captureId);
                sink(capture);
            }
        },
        added, existing);
    return ids;
}

// Builds count captures of bytes each with seeds 0 to count - 1, so two calls with the same count
// produce the same ids.
QStringList fill(Store& store, int count, qsizetype bytes, qint64& total)
{
    QList<Capture> captures;
    for (int i = 0; i < count; ++i)
        captures.append(captureOfSize(bytes, i));
    return fill(store, captures, total);
}

// Runs one statement on the database in `directory` through a connection of its own.
void statement(const QString& directory, const QString& sql)
{
    {
        // The handle lives in the inner block so that it is destroyed before removeDatabase; Qt
        // warns when a named connection is removed while a handle to it is still alive.
        QSqlDatabase database =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-statement"));
        database.setDatabaseName(QDir(directory).filePath(QStringLiteral("products.sqlite3")));
        database.open();
        QSqlQuery query(database);
        query.exec(sql);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-statement"));
}

double elapsedMs(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// Raw deflate at level 6: negative window bits mean no zlib header or checksum, the form in which
// zip entries carry their data.
QByteArray compress(const QByteArray& data)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is the worst case for this input, so the single deflate call with Z_FINISH has
    // room to finish and total_out is the whole stream.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// The caller passes the uncompressed size (the product's own size), so the output buffer is exact
// and one inflate call with Z_FINISH fills it.
QByteArray inflateTo(const QByteArray& compressed, qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return out;
}

// The rows of `captures`, as the package holds them, inserted the plain way into a new
// file of the store's schema in one WAL/FULL transaction.
void insertPlainly(const QString& directory, const QList<QByteArray>& compressed,
                   const QList<Capture>& captures, qsizetype& sink)
{
    {
        // Constructing and dropping a Store creates products.sqlite3 with the store's schema, so
        // the INSERT below meets the same table and columns; it is closed before this function
        // opens its own connection.
        Store schema(directory);
    }
    {
        QSqlDatabase database =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        database.setDatabaseName(QDir(directory).filePath(QStringLiteral("products.sqlite3")));
        database.open();
        QSqlQuery query(database);
        // synchronous is a per-connection setting, so it is set on this connection rather than
        // inherited from the Store that created the file.
        query.exec(QStringLiteral("PRAGMA synchronous=FULL"));
        database.transaction();
        query.prepare(QStringLiteral("INSERT INTO captures(capture_id,run_id,goods_id,title,"
                                     "captured_at,received_at,source,sha256,product,platform) "
                                     "VALUES(?,?,?,?,?,?,?,?,?,?)"));
        // Per row, the work an import cannot skip: inflate to the known size, parse, compact
        // serialise, hash the compact bytes, then bind ten values in the order of the INSERT's
        // column list.
        for (int i = 0; i < captures.size(); ++i) {
            const Capture& capture = captures.at(i);
            const QByteArray bytes = inflateTo(compressed.at(i), capture.product.size());
            const QByteArray canonical = QJsonDocument(QJsonDocument::fromJson(bytes).object())
                                             .toJson(QJsonDocument::Compact);
            const QByteArray digest = sha256Hex(canonical);
            // Digest sizes are summed so the hashing leaves a total that is printed afterwards.
            sink += digest.size();
            query.addBindValue(capture.captureId);
            // run_id is bound as an empty string and received_at as the current time.
            query.addBindValue(QStringLiteral(""));
            query.addBindValue(capture.goodsId);
            query.addBindValue(capture.title);
            query.addBindValue(capture.capturedAt);
            query.addBindValue(QDateTime::currentMSecsSinceEpoch());
            query.addBindValue(capture.source);
            query.addBindValue(digest);
            query.addBindValue(canonical);
            query.addBindValue(capture.platform);
            query.exec();
        }
        // All rows go in one transaction; the checkpoint after it moves the WAL into the database
        // file, so the floor ends where the import's timing ends.
        database.commit();
        query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
}

// Import of the package of `captures` against its floor, median of `runs`, alternating.
void importFigures(const QTemporaryDir& work, const QString& label, const QString& package,
                   const QList<Capture>& captures, int runs)
{
    // Compressed once, outside the timed loop, so the floor starts from deflated bytes as the
    // import does without paying for the deflating.
    QList<QByteArray> compressed;
    for (const Capture& capture : captures)
        compressed.append(compress(capture.product));
    std::vector<double> imports;
    std::vector<double> referenceImports;
    std::vector<double> floors;
    qsizetype sink = 0;
    int added = 0;
    int existing = 0;
    // runs + 1 rounds: round 0 is timed like the others but dropped below.
    for (int run = 0; run <= runs; ++run) {
        const QString importDir = work.filePath(QStringLiteral("import-%1-%2").arg(label).arg(run));
        const QString floorDir = work.filePath(QStringLiteral("floor-%1-%2").arg(label).arg(run));
        QDir().mkpath(importDir);
        QDir().mkpath(floorDir);
        QElapsedTimer timer;
        // The reference parser on the same package, in the same run.
        double referenceMs = 0;
        // The reference pass runs first, then the new path; the timer is restarted at each pass,
        // so after the loop it holds the new path's time alone.
        for (const bool reference : {true, false}) {
            useReferencePath(reference);
            // Each pass starts with an emptied target directory, so every import adds all rows
            // instead of finding them already there.
            QDir(importDir).removeRecursively();
            QDir().mkpath(importDir);
            timer.restart();
            {
                // The Store is closed before the checkpoint runs on a separate connection, so the
                // imported rows are in the database file when the time is read, as for the floor.
                Store target(importDir);
                Archive::importZip(target, package, added, existing, [](int, int) {});
            }
            statement(importDir, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            if (reference)
                referenceMs = elapsedMs(timer);
        }
        // Read after the loop: the time of the last pass, which is the new path.
        const double importMs = elapsedMs(timer);
        timer.restart();
        insertPlainly(floorDir, compressed, captures, sink);
        const double floorMs = elapsedMs(timer);
        // The first round warms the heap and the file system for both.
        if (run > 0) {
            imports.push_back(importMs);
            referenceImports.push_back(referenceMs);
            floors.push_back(floorMs);
        }
        QDir(importDir).removeRecursively();
        QDir(floorDir).removeRecursively();
    }
    // added comes from the last import of the last round; sink sums digest bytes over every floor
    // round, the discarded one included.
    std::printf("%s import: added %d; floor digests %lld bytes\n", qPrintable(label), added,
                qint64(sink));
    // Two figures from the same rounds: the new import against the floor, and against the
    // reference parser.
    bench::figure(
        QStringLiteral("import %1 (ms; baseline floor with DB write + checkpoint)").arg(label),
        bench::median(imports), bench::median(floors), "ms", runs);
    bench::figure(QStringLiteral("import %1, new path (ms; baseline Qt path, same run)").arg(label),
                  bench::median(imports), bench::median(referenceImports), "ms", runs);
}

void speed(const QTemporaryDir& work)
{
    const int runs = bench::runs(3);
    const QString sourceDir = work.filePath(QStringLiteral("source"));
    QDir().mkpath(sourceDir);
    Store store(sourceDir);
    qint64 total = 0;
    // 1 << 20 = 1,048,576 bytes per detail, 200 of them.
    const QStringList ids = fill(store, 200, 1 << 20, total);
    std::printf("200 captures, %.1f MiB of product details\n", total / 1048576.0);

    // The same product bytes as plain files for Info-ZIP.
    const QString files = work.filePath(QStringLiteral("files"));
    QDir().mkpath(files + QStringLiteral("/products"));
    QList<Capture> captures;
    // Each capture is read back from the store, so the list the floor uses is what the store
    // exports; its product bytes go to the path the manifest's "file" field names, below files.
    for (const QString& id : ids) {
        const Capture capture = store.read(id);
        captures.append(capture);
        QFile file(files + QLatin1Char('/') +
                   capture.manifest().value(QStringLiteral("file")).toString());
        file.open(QIODevice::WriteOnly);
        file.write(capture.product);
    }

    const QString package = work.filePath(QStringLiteral("export.zip"));
    std::vector<double> exports;
    std::vector<double> zips;
    // Each round times one export and then one zip, so the state of disk and cache weighs on both
    // alike.
    for (int run = 0; run < runs; ++run) {
        exports.push_back(bench::medianOf(
            1, [&](int) { Archive::exportZip(store, ids, package, [](int, int) {}); }));
        zips.push_back(bench::medianOf(1, [&](int) {
            QProcess zip;
            zip.setWorkingDirectory(files);
            // -r packs the products directory recursively, -D leaves out directory entries and -q
            // silences output; each round writes a new infozip-N.zip, so zip never updates an
            // archive that already exists.
            zip.start(QStringLiteral("zip"),
                      {QStringLiteral("-6"), QStringLiteral("-q"), QStringLiteral("-r"),
                       QStringLiteral("-D"),
                       work.filePath(QStringLiteral("infozip-%1.zip").arg(run)),
                       QStringLiteral("products")});
            // -1 waits without a timeout.
            zip.waitForFinished(-1);
        }));
    }
    std::printf("export wrote %.1f MiB\n", QFileInfo(package).size() / 1048576.0);
    bench::figure(QStringLiteral("export 200 x 1 MiB (ms; baseline Info-ZIP zip -6)"),
                  bench::median(exports), bench::median(zips), "ms", runs);

    // The package left by the last export round is the one imported.
    importFigures(work, QStringLiteral("200 x 1 MiB"), package, captures, runs);

    // A realistic package, exported by the store from its own rows.
    const QString realisticDir = work.filePath(QStringLiteral("realistic"));
    QDir().mkpath(realisticDir);
    Store realisticStore(realisticDir);
    const QList<Capture> realistic = realisticCaptures();
    // total is reused: fill resets it before summing the realistic bytes.
    const QStringList realisticIds = fill(realisticStore, realistic, total);
    std::printf("realistic package: 200 captures, %.1f MiB of product details\n",
                total / 1048576.0);
    const QString realisticPackage = work.filePath(QStringLiteral("realistic.zip"));
    // Exported once and not timed; only its import is measured.
    Archive::exportZip(realisticStore, realisticIds, realisticPackage, [](int, int) {});
    importFigures(work, QStringLiteral("200 x 5-200 KB"), realisticPackage, realistic, runs);
    std::fflush(stdout);
}

// The same entries stored instead of deflated: a package file about as large as an import
// accepts, for the figures of reading it.
void storeEntries(const QString& from, const QString& to)
{
    QuaZip source(from);
    QuaZip target(to);
    source.open(QuaZip::mdUnzip);
    target.open(QuaZip::mdCreate);
    for (bool more = source.goToFirstFile(); more; more = source.goToNextFile()) {
        QuaZipFile in(&source);
        in.open(QIODevice::ReadOnly);
        const QByteArray data = in.readAll();
        QuaZipFile out(&target);
        // Method 0 and level 0 write the entry stored, under the same name as the source entry.
        out.open(QIODevice::WriteOnly, QuaZipNewInfo(source.getCurrentFileName()), nullptr, 0, 0);
        out.write(data);
    }
}

void memory(const QTemporaryDir& work, const QString& program)
{
    const QString package = work.filePath(QStringLiteral("large.zip"));
    {
        const QString sourceDir = work.filePath(QStringLiteral("large-source"));
        QDir().mkpath(sourceDir);
        Store store(sourceDir);
        qint64 total = 0;
        // Sixteen details just under 16 MiB each: the most one package may carry.
        const QStringList ids = fill(store, 16, maxProductBytes - 4096, total);
        std::printf("16 captures, %.1f MiB of product details\n", total / 1048576.0);
        Archive::exportZip(store, ids, package, [](int, int) {});
    }
    const QString stored = work.filePath(QStringLiteral("large-stored.zip"));
    storeEntries(package, stored);
    std::fflush(stdout);
    // A fresh process for each, so that nothing built above inflates the figures.
    for (const QString& source : {package, stored}) {
        const QString targetDir =
            work.filePath(QFileInfo(source).baseName() + QStringLiteral("-target"));
        QDir().mkpath(targetDir);
        for (const QString& path : {QStringLiteral("new"), QStringLiteral("qt")}) {
            QDir(targetDir).removeRecursively();
            QDir().mkpath(targetDir);
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            // Runs this same program with --import, which main hands to importOnly; the child's
            // output goes straight to this process's channels.
            child.start(program, {QStringLiteral("--import"), source, targetDir, path});
            child.waitForFinished(-1);
        }
    }
}

int importOnly(const QString& package, const QString& targetDir, bool reference)
{
    useReferencePath(reference);
    // The Store is opened before the first memory reading, so its own allocations count in the
    // baseline and not in the peak.
    Store target(targetDir);
    // processStatusKiB gives KiB; × 1024 / 1e6 turns it into MB, e.g. 51,200 KiB gives about 52.4
    // MB.
    const double before = bench::processStatusKiB("RssAnon") * 1024 / 1e6;
    bench::PeakRssAnon peak;
    int added = 0;
    int existing = 0;
    QElapsedTimer timer;
    timer.start();
    Archive::importZip(target, package, added, existing, [](int, int) {});
    const double importMs = elapsedMs(timer);
    const double peakMb = peak.stop();
    std::printf("import of the %.1f MiB package: %.1f ms, added %d\n",
                QFileInfo(package).size() / 1048576.0, importMs, added);
    // Decided by base name: large-stored.zip ends in "stored", large.zip does not.
    const bool stored = QFileInfo(package).baseName().endsWith(QLatin1String("stored"));
    bench::figure(QStringLiteral("import 16 x 16 MiB, %1, %2 path, peak RssAnon (MB; baseline "
                                 "before import)")
                      .arg(stored ? QLatin1String("entries stored") : QLatin1String("deflated"),
                           reference ? QLatin1String("Qt") : QLatin1String("new")),
                  peakMb, before, "MB", 1);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Exactly five arguments with --import select child mode; the fifth chooses the reference path
    // only when it is "qt".
    if (arguments.size() == 5 && arguments.at(1) == QLatin1String("--import"))
        return importOnly(arguments.at(2), arguments.at(3), arguments.at(4) == QLatin1String("qt"));
    // Both stages write into this one temporary directory, removed when work goes out of scope.
    QTemporaryDir work;
    speed(work);
    memory(work, QCoreApplication::applicationFilePath());
    return 0;
}
