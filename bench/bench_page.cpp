// The library page on synthetic stores of 10,000, 100,000 and (with --million)
// 1,000,000 captures, five captures per product with a long tail of versions, details
// of 300-2,000 bytes and Chinese titles, against the plain page statements on the same
// file; the first open of a file that lacks the page indexes; and the console's time to
// its listening line against an empty data directory; uploads while another process reads
// the library beside the store, as a window does beside a running service.
//
//   bench_page <work directory> [--million]
//   BENCH_PAGE_ONLY=reader bench_page ...   only the figure of uploads beside a reader
//   bench_page --reader <data directory>    (internal) the reading process
//
// Stores are built once with a fixed seed and kept in the work directory.
#include "benchdata.h"
#include "canonical.h"
#include "capture.h"
#include "store.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <memory>
#include <tavolin/receiver.h>

using namespace tavolin;

namespace {

// Put into about one title in a hundred; the search requests look for it, which gives their ~1%
// result.
const QString marker = QStringLiteral("限量款");

QString titleFor(QRandomGenerator& random, int product)
{
    static const QStringList words{
        QStringLiteral("手机壳"), QStringLiteral("女装"),   QStringLiteral("连衣裙"),
        QStringLiteral("夏季"),   QStringLiteral("新款"),   QStringLiteral("纯棉"),
        QStringLiteral("T恤"),    QStringLiteral("男士"),   QStringLiteral("运动鞋"),
        QStringLiteral("儿童"),   QStringLiteral("玩具"),   QStringLiteral("厨房"),
        QStringLiteral("收纳盒"), QStringLiteral("保温杯"), QStringLiteral("家用"),
        QStringLiteral("智能"),   QStringLiteral("充电宝"), QStringLiteral("蓝牙耳机"),
        QStringLiteral("零食"),   QStringLiteral("大礼包"), QStringLiteral("Cup"),
        QStringLiteral("100%"),   QStringLiteral("加厚"),   QStringLiteral("包邮")};
    QString title;
    // 3 to 8 words (bounded(6) gives 0 to 5), drawn from the list with repetition.
    for (int n = 3 + int(random.bounded(6)); n > 0; --n)
        title += words.at(int(random.bounded(quint32(words.size()))));
    // One product in a hundred carries the word the ~1% search looks for.
    if (product % 100 == 37)
        title.insert(int(random.bounded(quint32(title.size()))), marker);
    return title;
}

QString randomId(QRandomGenerator& random)
{
    // Four 32-bit values as eight zero-padded hex digits each: 32 digits.
    const QString hex = QStringLiteral("%1%2%3%4")
                            .arg(random.generate(), 8, 16, QLatin1Char('0'))
                            .arg(random.generate(), 8, 16, QLatin1Char('0'))
                            .arg(random.generate(), 8, 16, QLatin1Char('0'))
                            .arg(random.generate(), 8, 16, QLatin1Char('0'));
    // Shaped 8-4-4-4-12 with a fixed 4 opening the third group and a fixed 8 the fourth; hex[12]
    // and hex[16] are skipped so the total stays 36 characters.
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QStringLiteral("-4") +
           hex.mid(13, 3) + QStringLiteral("-8") + hex.mid(17, 3) + QLatin1Char('-') +
           hex.mid(20, 12);
}

// Versions per product: one each, the rest spread by a Pareto weight, so that most
// products have a few versions and some have thousands.
std::vector<int> versionCounts(QRandomGenerator& random, int products, int captures)
{
    // Weights pow(1 - u, -1/1.2) are at least 1 with a heavy tail: u = 0.99 gives about 46.
    std::vector<double> weights(static_cast<size_t>(products));
    double sum = 0;
    for (double& weight : weights) {
        weight = std::pow(1.0 - random.generateDouble(), -1 / 1.2);
        sum += weight;
    }
    // Every product starts with one version, so none is empty.
    std::vector<int> counts(static_cast<size_t>(products), 1);
    int placed = products;
    for (size_t p = 0; p < counts.size(); ++p) {
        // Each product's share of the captures - products extra versions, truncated; e.g. 2,000
        // products and 10,000 captures share out 8,000.
        const int extra = int(weights[p] / sum * (captures - products));
        counts[p] += extra;
        placed += extra;
    }
    // Truncation leaves placed a little under captures; the leftovers go one at a time to random
    // products, so the counts sum exactly to captures.
    for (; placed < captures; ++placed)
        ++counts[random.bounded(quint32(products))];
    return counts;
}

void buildLibrary(const QString& directory, int captures)
{
    QDir().mkpath(directory);
    // The seed depends on the size, so each library differs from the others but rebuilds
    // identically.
    QRandomGenerator random(20261214u + quint32(captures));
    // captures / 5 products: five versions each on average.
    const int products = captures / 5;
    const std::vector<int> counts = versionCounts(random, products, captures);
    Store store(directory);
    const qint64 start = 1640995200000; // 2022-01-01
    // 20,000 captures per importBatch call; product, version, title and base live outside the
    // lambda, so a product's versions can run on from one batch into the next.
    const int batch = 20000;
    int product = 0;
    int version = 0;
    int written = 0;
    QString title;
    qint64 base = 0;
    while (written < captures) {
        int added = 0;
        int existing = 0;
        store.importBatch(
            [&](const Store::Sink& sink) {
                for (int n = 0; n < batch && written < captures; ++n, ++written) {
                    // A product's first version draws its title and base time: a random day within
                    // 730 days of start plus a random millisecond within that day.
                    if (version == 0) {
                        title = titleFor(random, product);
                        base = start + qint64(random.bounded(730)) * 86400000 +
                               random.bounded(86400000);
                    }
                    const QString goodsId = QString::number(10000000 + product);
                    // One version in ten shares its product's first time: ties.
                    const qint64 capturedAt =
                        random.bounded(10) == 0 ? base
                                                : base + qint64(random.bounded(30 * 86400)) * 1000;
                    QJsonObject detail =
                        bench::product(goodsId, 300 + random.bounded(1701), written);
                    QJsonObject goods = detail.value(QStringLiteral("goods")).toObject();
                    goods.insert(QStringLiteral("goods_name"), title);
                    detail.insert(QStringLiteral("goods"), goods);
                    const QJsonObject record{{QStringLiteral("capture_id"), randomId(random)},
                                             {QStringLiteral("goods_id"), goodsId},
                                             {QStringLiteral("captured_at"), capturedAt}};
                    sink(Capture::fromArchive(record, detail));
                    // Once a product has all its versions, the next capture starts the next
                    // product.
                    if (++version == counts[size_t(product)]) {
                        version = 0;
                        ++product;
                    }
                }
            },
            added, existing);
    }
}

// Runs one statement on a connection of its own and returns the first column of the first row; the
// result is invalid when opening or the statement fails or no row comes back, with the error
// printed when the statement fails.
QVariant scalar(const QString& path, const QString& statement)
{
    QVariant result;
    {
        QSqlDatabase database =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-scalar"));
        database.setDatabaseName(path);
        if (database.open()) {
            QSqlQuery query(database);
            if (query.exec(statement) && query.next())
                result = query.value(0);
            else if (query.lastError().isValid())
                std::fprintf(stderr, "%s: %s\n", qPrintable(statement),
                             qPrintable(query.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-scalar"));
    return result;
}

QString libraryPath(const QString& work, int captures)
{
    return QDir(work).filePath(QStringLiteral("library-%1").arg(captures));
}

QString ensureLibrary(const QString& work, int captures)
{
    const QString directory = libraryPath(work, captures);
    const QString file = QDir(directory).filePath(QStringLiteral("products.sqlite3"));
    // A file holding exactly captures rows is reused; toInt of an invalid result is 0, so a
    // missing table or a failing count leads to a rebuild.
    if (QFile::exists(file) &&
        scalar(file, QStringLiteral("SELECT COUNT(*) FROM captures")).toInt() == captures)
        return directory;
    QDir(directory).removeRecursively();
    QElapsedTimer timer;
    timer.start();
    buildLibrary(directory, captures);
    std::printf("built %d captures in %.1f s\n", captures, timer.nsecsElapsed() / 1e9);
    return directory;
}

// The page exactly as the plain statements answer it, on a connection of its own.
struct PlainPage
{
    // A connection named "plain", apart from the store's and from scalar's.
    explicit PlainPage(const QString& file)
    {
        database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plain"));
        database.setDatabaseName(file);
        database.open();
    }
    ~PlainPage()
    {
        // Closing and clearing the handle first leaves no live handle when removeDatabase drops
        // the connection.
        database.close();
        database = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("plain"));
    }

    qsizetype run(const QString& search, bool latest, int offset)
    {
        QString filter = QStringLiteral(" WHERE 1=1");
        // Newest version per product: c is kept when no row of the same platform and goods id is
        // later, or equally late with a greater capture id, so ties on time still leave one row
        // per product.
        if (latest)
            filter += QStringLiteral(
                " AND NOT EXISTS(SELECT 1 FROM captures n WHERE n.platform=c.platform AND "
                "n.goods_id=c.goods_id AND (n.captured_at>c.captured_at OR "
                "(n.captured_at=c.captured_at AND n.capture_id>c.capture_id)))");
        if (!search.isEmpty())
            filter +=
                QStringLiteral(" AND (c.title LIKE ? ESCAPE '!' OR c.goods_id LIKE ? ESCAPE '!')");
        // Surrounded by % for a substring match; bound only when search is non-empty.
        const QString pattern = QLatin1Char('%') + search + QLatin1Char('%');
        qsizetype sink = 0;
        const auto step = [&](const QString& statement, bool paging) {
            QSqlQuery query(database);
            query.setForwardOnly(true);
            query.prepare(statement);
            // Binding is positional: the two patterns come before limit and offset, the order in
            // which their ? marks appear in the page statement.
            if (statement.contains(QLatin1Char('?')) && !search.isEmpty()) {
                query.addBindValue(pattern);
                query.addBindValue(pattern);
            }
            if (paging) {
                query.addBindValue(100);
                query.addBindValue(offset);
            }
            query.exec();
            while (query.next())
                sink += query.value(0).toString().size();
        };
        // The three statements the page answers with: the filtered count, the table's total and
        // distinct products, then 100 rows at offset, each with its product's version count.
        step(QStringLiteral("SELECT COUNT(*) FROM captures c") + filter, false);
        step(QStringLiteral(
                 "SELECT COUNT(*),COUNT(DISTINCT platform || ':' || goods_id) FROM captures"),
             false);
        step(QStringLiteral("SELECT c.capture_id,c.goods_id,c.title,c.captured_at,c.received_at,"
                            "c.source,LENGTH(c.product),(SELECT COUNT(*) FROM captures v WHERE "
                            "v.platform=c.platform AND v.goods_id=c.goods_id),c.platform FROM "
                            "captures c") +
                 filter +
                 QStringLiteral(" ORDER BY c.captured_at DESC,c.capture_id DESC LIMIT ? OFFSET ?"),
             true);
        return sink;
    }

    QSqlDatabase database;
};

struct Request
{
    const char* name;
    bool latest;
    bool search;
    int offsetPer100k; // scaled with the store, as the offsets are for 100,000
};

// Offsets are for 100,000 captures and scaled to the store: "offset 10%" is row 10,000 there,
// 1,000 at 10,000 captures and 100,000 at a million.
const Request requests[] = {
    {"first page, latest", true, false, 0},
    {"offset 10%, latest", true, false, 10000},
    {"search ~1%, latest", true, true, 0},
    {"first page, all versions", false, false, 0},
    {"offset 50%, all versions", false, false, 50000},
    {"search ~1%, all versions", false, true, 0},
};

void pages(const QString& directory, int captures, int runs, int plainRuns)
{
    // Tag 10k, 100k or 1M, used in the names of the figures.
    const QString tag =
        captures >= 1000000 ? QStringLiteral("1M") : QStringLiteral("%1k").arg(captures / 1000);
    const QString file = QDir(directory).filePath(QStringLiteral("products.sqlite3"));
    QCoreApplication::processEvents();

    // Anonymous memory before the receiver opens is the baseline of the memory figure.
    const double rssBefore = bench::processStatusKiB("RssAnon") * 1024 / 1e6;
    bench::PeakRssAnon peak;
    Receiver receiver;
    QJsonObject reply;
    QObject::connect(&receiver, &Receiver::pageReady,
                     [&reply](const QJsonObject& page) { reply = page; });
    QObject::connect(&receiver, &Receiver::notice, [](const QString& message, bool error) {
        if (error)
            std::fprintf(stderr, "notice: %s\n", qPrintable(message));
    });
    QElapsedTimer timer;
    timer.start();
    receiver.initialize(directory);
    const double openMs = timer.nsecsElapsed() / 1e6;
    // The first query after opening also counts the table.
    timer.restart();
    receiver.query(QJsonObject{});
    const double firstMs = timer.nsecsElapsed() / 1e6;
    std::printf("%s: open %.1f ms, first query after open %.1f ms, filtered %lld, goods %lld\n",
                qPrintable(tag), openMs, firstMs,
                reply.value(QStringLiteral("filtered")).toInteger(),
                reply.value(QStringLiteral("goods")).toInteger());

    // Ours first, all of them, so that the peak memory is the store's own; then the
    // plain statements on a connection of their own.
    std::vector<double> ours;
    for (const Request& request : requests) {
        // Widened to 64 bits before multiplying: 50,000 × 1,000,000 would overflow int.
        const int offset = int(qint64(request.offsetPer100k) * captures / 100000);
        QJsonObject filter{{QStringLiteral("latest"), request.latest},
                           {QStringLiteral("offset"), offset}};
        if (request.search)
            filter.insert(QStringLiteral("search"), marker);
        // The first call after opening or after a change: a deep page of newest versions
        // builds its list here.
        timer.restart();
        receiver.query(filter);
        const double coldMs = timer.nsecsElapsed() / 1e6;
        // Only "offset 10%, latest" meets this; the figure has no baseline.
        if (request.latest && !request.search && offset > 0)
            bench::figure(
                QStringLiteral("page %1: %2, first time, builds the newest-version list (ms)")
                    .arg(tag, QLatin1String(request.name)),
                coldMs, 0, "ms", 1);
        // Timed after that first call, so the median is of calls that find the list already built.
        ours.push_back(bench::medianOf(runs, [&](int) { receiver.query(filter); }));
        std::printf("  %-26s filtered %7lld  rows %3lld\n", request.name,
                    reply.value(QStringLiteral("filtered")).toInteger(),
                    qint64(reply.value(QStringLiteral("rows")).toArray().size()));
    }
    // Stopped before the plain connection opens, so its memory is not counted.
    const double peakMb = peak.stop();

    PlainPage plain(file);
    double plainFirst = 0;
    for (size_t r = 0; r < std::size(requests); ++r) {
        const Request& request = requests[r];
        const int offset = int(qint64(request.offsetPer100k) * captures / 100000);
        const double base = bench::medianOf(plainRuns, [&](int) {
            plain.run(request.search ? marker : QString(), request.latest, offset);
        });
        // The plain time of "first page, latest" doubles as the baseline of the
        // first-query-after-open figure.
        if (request.offsetPer100k == 0 && request.latest && !request.search)
            plainFirst = base;
        bench::figure(QStringLiteral("page %1: %2 (ms; baseline plain statements)")
                          .arg(tag, QLatin1String(request.name)),
                      ours[r], base, "ms", runs);
    }
    bench::figure(QStringLiteral("page %1: first query after open (ms; baseline plain)").arg(tag),
                  firstMs, plainFirst, "ms", 1);
    bench::figure(QStringLiteral("page %1: peak RssAnon while querying (MB; baseline before "
                                 "opening)")
                      .arg(tag),
                  peakMb, rssBefore, "MB", 1);
}

// The first open of a file written before the page index existed builds it; the
// baseline is opening the same file once the index is there.
void firstOpen(const QString& directory, int captures, int runs)
{
    const QString tag =
        captures >= 1000000 ? QStringLiteral("1M") : QStringLiteral("%1k").arg(captures / 1000);
    const QString file = QDir(directory).filePath(QStringLiteral("products.sqlite3"));
    std::vector<double> building;
    for (int run = 0; run < runs; ++run) {
        // Dropping the page index and truncating the WAL leaves the file as one written before the
        // index existed, so the next Store open builds it.
        scalar(file, QStringLiteral("DROP INDEX IF EXISTS capture_time_platform_goods_title"));
        scalar(file, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        // One timed open per round, the one that builds the index.
        building.push_back(bench::medianOf(1, [&](int) { Store store(directory); }));
    }
    // The index exists now, so these opens find it.
    const double reopen = bench::medianOf(runs, [&](int) { Store store(directory); });
    bench::figure(
        QStringLiteral("first open %1, page index built (ms; baseline later open)").arg(tag),
        bench::median(building), reopen, "ms", runs);
}

// Milliseconds from starting the console to its listening line.
double listeningLine(const QString& directory, const QString& tokenFile)
{
    QProcess console;
    QElapsedTimer timer;
    timer.start();
    // TAVOLIN_CONSOLE_PATH is the console binary the build points at; port 0 and --quit-after 1
    // are passed to it.
    console.start(QStringLiteral(TAVOLIN_CONSOLE_PATH),
                  {QStringLiteral("--data"), directory, QStringLiteral("--port"),
                   QStringLiteral("0"), QStringLiteral("--token-file"), tokenFile,
                   QStringLiteral("--quit-after"), QStringLiteral("1")});
    double ms = -1;
    // Reads each chunk as it arrives; the time is taken at the first chunk holding "listening" in
    // quotes, and -1 is returned when none comes within 60 s.
    while (console.waitForReadyRead(60000)) {
        if (console.readAllStandardOutput().contains("\"listening\"")) {
            ms = timer.nsecsElapsed() / 1e6;
            break;
        }
    }
    console.waitForFinished(60000);
    return ms;
}

void startUp(const QString& work, const QString& directory, int captures, int runs)
{
    const QString tag =
        captures >= 1000000 ? QStringLiteral("1M") : QStringLiteral("%1k").arg(captures / 1000);
    const QString tokenFile = QDir(work).filePath(QStringLiteral("token"));
    QFile token(tokenFile);
    token.open(QIODevice::WriteOnly);
    token.write("bench-token-0123456789\n");
    token.close();
    const QString empty = QDir(work).filePath(QStringLiteral("empty"));
    // Recreated each call, so the baseline console always starts with no data.
    QDir(empty).removeRecursively();
    QDir().mkpath(empty);
    // Alternating, so that a busy neighbour weighs on both alike.
    std::vector<double> store;
    std::vector<double> none;
    // A first run whose time is not recorded, warming caches for both sides.
    listeningLine(directory, tokenFile);
    for (int run = 0; run < runs; ++run) {
        store.push_back(listeningLine(directory, tokenFile));
        none.push_back(listeningLine(empty, tokenFile));
    }
    bench::figure(QStringLiteral("console listening line, %1 store (ms; baseline empty)").arg(tag),
                  bench::median(store), bench::median(none), "ms", runs);
}

// Uploads into the store while the library page is asked for every 180 ms, as the
// desktop does during a phone sync, against the same uploads without queries. The
// uploads are removed again afterwards, so that the kept store stays as built.
void syncFigure(const QString& directory, int captures)
{
    const QString tag =
        captures >= 1000000 ? QStringLiteral("1M") : QStringLiteral("%1k").arg(captures / 1000);
    // 400 uploads of a 100,000-byte detail: one compact body whose placeholder id is swapped per
    // upload.
    const int uploads = 400;
    const QString placeholder = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3399");
    const QJsonObject envelope{
        {QStringLiteral("protocol"), 1},
        {QStringLiteral("platform"), QStringLiteral("pinduoduo")},
        {QStringLiteral("capture_id"), placeholder},
        {QStringLiteral("run_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302")},
        {QStringLiteral("goods_id"), QStringLiteral("987654321")},
        {QStringLiteral("captured_at"), qint64(1700000000000)},
        {QStringLiteral("product"), bench::product(QStringLiteral("987654321"), 100000)},
    };
    const QByteArray body = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    Store store(directory);
    // One page before timing, so both runs start with the page already answered once.
    store.page(QJsonObject{});
    QStringList added;
    const auto run = [&](bool querying) {
        QElapsedTimer timer;
        QElapsedTimer sinceQuery;
        timer.start();
        sinceQuery.start();
        int queries = 0;
        for (int i = 0; i < uploads; ++i) {
            // Ids continue from added.size(), so the second run's ids follow the first's and none
            // repeats.
            const QString id = QStringLiteral("00000000-0000-4000-9000-%1")
                                   .arg(added.size(), 12, 10, QLatin1Char('0'));
            added.append(id);
            QByteArray upload = body;
            // The ids are ASCII, so their Latin-1 bytes match the bytes in the compact body.
            upload.replace(placeholder.toLatin1(), id.toLatin1());
            store.accept(captureFromUpload(std::move(upload)));
            // Checked once after each upload: at most one page per upload, once 180 ms have passed
            // since the last.
            if (querying && sinceQuery.elapsed() >= 180) {
                store.page(QJsonObject{});
                sinceQuery.restart();
                ++queries;
            }
        }
        std::printf("sync %s: %d uploads, %d page queries, %.1f ms\n", qPrintable(tag), uploads,
                    queries, timer.nsecsElapsed() / 1e6);
        // Milliseconds per upload; the figure turns it into a rate, e.g. 2.5 ms gives 400
        // captures/s.
        return timer.nsecsElapsed() / 1e6 / uploads;
    };
    const double quiet = run(false);
    const double querying = run(true);
    // Removed in slices of 200 ids.
    for (qsizetype first = 0; first < added.size(); first += 200)
        store.remove(added.mid(first, 200));
    // Reported as uploads per time against the quiet ones, so that the ratio is the
    // share of upload speed that survives the queries.
    bench::figure(QStringLiteral("page %1: upload rate of 100 KB captures while the page is asked "
                                 "for every 180 ms (captures/s; baseline no queries)")
                      .arg(tag),
                  1000 / querying, 1000 / quiet, "captures/s", 1);
}

// The reading process of readerFigure: the library opened for reading only beside the
// store, its page asked for 180 ms after each change it notices, as the window does.
int readLibrary(const QString& directory)
{
    Receiver reader;
    QTimer refresh;
    refresh.setSingleShot(true);
    refresh.setInterval(180);
    // The timer is single-shot and restarted on every libraryChanged, so a burst of changes gives
    // one query 180 ms after the last.
    QObject::connect(&refresh, &QTimer::timeout, &reader, [&reader] { reader.query(); });
    QObject::connect(&reader, &Receiver::libraryChanged, &refresh, qOverload<>(&QTimer::start));
    QObject::connect(&reader, &Receiver::pageReady, [](const QJsonObject& page) {
        // The parent counts these lines to know how many pages were read.
        std::printf("page %lld\n", page.value(QStringLiteral("total")).toInteger());
        // Flushed so each line reaches the parent through the pipe when printed.
        std::fflush(stdout);
    });
    QObject::connect(&reader, &Receiver::notice, [](const QString& message, bool) {
        std::fprintf(stderr, "notice: %s\n", qPrintable(message));
    });
    // Opened for reading only, beside the store the parent writes through.
    reader.initializeForReading(directory);
    reader.query();
    // Runs until the parent kills the process.
    return QCoreApplication::exec();
}

// Uploads into the store while another process reads the library beside it and refreshes
// its page on every change it notices, against the same uploads with nobody reading;
// alternating, twice each. The uploads are removed again afterwards.
void readerFigure(const QString& directory, int captures)
{
    const QString tag =
        captures >= 1000000 ? QStringLiteral("1M") : QStringLiteral("%1k").arg(captures / 1000);
    // 300 uploads; goods id and the 9100 group of the ids differ from syncFigure's, so the two
    // figures' rows stay apart.
    const int uploads = 300;
    const QString placeholder = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3399");
    const QJsonObject envelope{
        {QStringLiteral("protocol"), 1},
        {QStringLiteral("platform"), QStringLiteral("pinduoduo")},
        {QStringLiteral("capture_id"), placeholder},
        {QStringLiteral("run_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302")},
        {QStringLiteral("goods_id"), QStringLiteral("987654322")},
        {QStringLiteral("captured_at"), qint64(1700000000000)},
        {QStringLiteral("product"), bench::product(QStringLiteral("987654322"), 100000)},
    };
    const QByteArray body = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    Store store(directory);
    store.page(QJsonObject{});
    QStringList added;
    const auto run = [&](bool reading) {
        QProcess reader;
        if (reading) {
            reader.start(QCoreApplication::applicationFilePath(),
                         {QStringLiteral("--reader"), directory});
            // Ready once its first page is out.
            if (!reader.waitForReadyRead(60000))
                std::fprintf(stderr, "the reader did not start\n");
        }
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < uploads; ++i) {
            const QString id = QStringLiteral("00000000-0000-4000-9100-%1")
                                   .arg(added.size(), 12, 10, QLatin1Char('0'));
            added.append(id);
            QByteArray upload = body;
            upload.replace(placeholder.toLatin1(), id.toLatin1());
            store.accept(captureFromUpload(std::move(upload)));
            // An upload takes a phone a moment to send: the event loop runs between them.
            QCoreApplication::processEvents();
        }
        const double ms = timer.nsecsElapsed() / 1e6;
        int pages = 0;
        if (reading) {
            // Its refresh after the last change.
            QEventLoop pause;
            // 1.5 s lets the reader's refresh after the final change arrive before its output is
            // counted.
            QTimer::singleShot(1500, &pause, &QEventLoop::quit);
            pause.exec();
            // Each "page " in its output is one page read, the first one waited for above
            // included.
            pages = int(reader.readAllStandardOutput().count("page "));
            reader.kill();
            reader.waitForFinished();
        }
        std::printf("reader %s: %d uploads %s a reader (%d pages read), %.1f ms\n", qPrintable(tag),
                    uploads, reading ? "beside" : "without", pages, ms);
        return ms / uploads;
    };
    std::vector<double> quiet;
    std::vector<double> read;
    // Two rounds, each quiet first and then with a reader, so both sides see the same store
    // states.
    for (int round = 0; round < 2; ++round) {
        quiet.push_back(run(false));
        read.push_back(run(true));
    }
    for (qsizetype first = 0; first < added.size(); first += 200)
        store.remove(added.mid(first, 200));
    bench::figure(QStringLiteral("page %1: upload rate of 100 KB captures while another process "
                                 "reads the library and refreshes its page (captures/s; baseline "
                                 "nobody reading)")
                      .arg(tag),
                  1000 / bench::median(read), 1000 / bench::median(quiet), "captures/s", 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: bench_page <work directory> [--million]\n");
        return 2;
    }
    // Child mode needs a data directory after --reader.
    if (arguments.at(1) == QLatin1String("--reader") && arguments.size() > 2)
        return readLibrary(arguments.at(2));
    const QString work = arguments.at(1);
    QDir().mkpath(work);
    const bool readerOnly = qEnvironmentVariable("BENCH_PAGE_ONLY") == QLatin1String("reader");
    // Default sizes 10,000 and 100,000; reader-only keeps only 100,000; --million adds a million
    // in either case.
    QList<int> sizes{10000, 100000};
    if (readerOnly)
        sizes = {100000};
    if (arguments.contains(QStringLiteral("--million")))
        sizes << 1000000;
    const int runs = bench::runs(5);
    for (const int captures : sizes) {
        const QString directory = ensureLibrary(work, captures);
        if (readerOnly) {
            readerFigure(directory, captures);
            continue;
        }
        // The plain statements take seconds a query at a million; fewer runs there.
        pages(directory, captures, runs, captures >= 1000000 ? 1 : runs);
        startUp(work, directory, captures, runs);
        // At most 3 rounds of first open, and one at a million.
        firstOpen(directory, captures, captures >= 1000000 ? 1 : std::min(runs, 3));
        // The upload figures run only for 100,000 captures and more.
        if (captures >= 100000) {
            syncFigure(directory, captures);
            readerFigure(directory, captures);
        }
    }
    return 0;
}
