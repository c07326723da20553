// Upload of captures over loopback against the in-process floor of the same work.
//
//   bench_upload                         runs everything and prints the figures
//   bench_upload serve <uploads> <path> [inside|never]
//                                        serves until <uploads> captures were stored;
//                                        <path> is "new" or "qt" (the reference parser);
//                                        "inside": SQLite checkpoints inside commits;
//                                        "never": no checkpoint while serving
//   bench_upload client <port> <kind> <count> <concurrency> [<every ms>]
//                                        <every ms>: one upload at a time, started on
//                                        that schedule
//
// Every upload figure is measured with the new JSON path and Qt's in the same run. The
// floor is the SHA-256 of the stored bytes plus one-row commit through Store::accept on
// a fresh store. Server and client run as processes of their own, so on a two-core
// machine the client competes with the server for the CPU.
#include "benchdata.h"
#include "canonical.h"
#include "capture.h"
#include "http.h"
#include "store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace tavolin;

namespace {

const QByteArray token = "bench-token-0123456789";

enum class Kind
{
    Small, // about 100 KB
    Large, // just under 16 MiB of product detail
};

// Deterministic bodies, so that client and floor build the same bytes.
std::vector<QByteArray> bodies(Kind kind, int first, int count)
{
    const QJsonObject detail = bench::product(QStringLiteral("123456789"),
                                              kind == Kind::Small ? 100000 : maxProductBytes - 64);
    std::vector<QByteArray> result;
    for (int i = first; i < first + count; ++i) {
        const QJsonObject envelope{
            {QStringLiteral("protocol"), 1},
            {QStringLiteral("platform"), QStringLiteral("pinduoduo")},
            {QStringLiteral("capture_id"),
             QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'))},
            {QStringLiteral("run_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302")},
            {QStringLiteral("goods_id"), QStringLiteral("123456789")},
            {QStringLiteral("captured_at"), qint64(1700000000000) + i},
            {QStringLiteral("product"), detail},
        };
        result.push_back(QJsonDocument(envelope).toJson(QJsonDocument::Compact));
    }
    return result;
}

int serve(int uploads, bool reference, Store::Checkpoints checkpoints)
{
    useReferencePath(reference);
    QTemporaryDir directory;
    Store store(directory.path(), checkpoints);
    bench::PeakRssAnon peak;
    int stored = 0;
    // The log's file only shrinks at a commit, so its largest size seen after each upload is
    // the largest the log became.
    const QString log = directory.filePath(QStringLiteral("products.sqlite3-wal"));
    qint64 largestLog = 0;
    HttpServer server(store, [&] {
        ++stored;
        largestLog = std::max(largestLog, QFileInfo(log).size());
    });
    // Quits once the last response has gone out, not when the last capture is stored.
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (stored >= uploads && server.servedConnections() == 0)
            QCoreApplication::quit();
    });
    done.start(20);
    server.start(QStringLiteral("127.0.0.1"), 0, QString::fromLatin1(token));
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    QCoreApplication::exec();
    std::printf("rssanon %.3f\nlog %.3f\n", peak.stop(), largestLog / 1048576.0);
    return 0;
}

bool uploadOne(quint16 port, const QByteArray& body)
{
    QTcpSocket socket;
    // The waits emit readyRead themselves; taking the bytes there keeps them whatever
    // the socket does with its buffer once the server has closed.
    QByteArray response;
    QObject::connect(&socket, &QIODevice::readyRead,
                     [&socket, &response] { response += socket.readAll(); });
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000))
        return false;
    socket.write("POST /api/v1/products HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                 token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n");
    socket.write(body);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(30000))
            return false;
    }
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000)) {
    }
    if (!response.startsWith("HTTP/1.1 201 "))
        std::fprintf(stderr, "upload not created: [%s] %s\n", response.left(100).constData(),
                     qPrintable(socket.errorString()));
    return response.startsWith("HTTP/1.1 201 ");
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

int client(quint16 port, Kind kind, int count, int concurrency, int everyMs)
{
    const std::vector<QByteArray> prepared = bodies(kind, 0, count);
    std::atomic<int> next{0};
    std::atomic<int> created{0};
    std::vector<double> each(count, 0);
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < concurrency; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                if (everyMs > 0) {
                    const qint64 due = qint64(i) * everyMs * 1000000;
                    if (timer.nsecsElapsed() < due)
                        std::this_thread::sleep_for(
                            std::chrono::nanoseconds(due - timer.nsecsElapsed()));
                }
                QElapsedTimer one;
                one.start();
                if (uploadOne(port, prepared[i]))
                    ++created;
                each[i] = one.nsecsElapsed() / 1e6;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    double sum = 0;
    for (const double ms : each)
        sum += ms;
    std::printf("ms %.3f\nbest %.3f\ncreated %d\np50 %.3f\np95 %.3f\np99 %.3f\nmax %.3f\nmean "
                "%.3f\n",
                timer.nsecsElapsed() / 1e6, *std::min_element(each.begin(), each.end()),
                created.load(), percentile(each, 0.5), percentile(each, 0.95),
                percentile(each, 0.99), *std::max_element(each.begin(), each.end()), sum / count);
    return created == count ? 0 : 1;
}

QByteArray value(const QByteArray& output, const QByteArray& key)
{
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith(key + ' '))
            return line.mid(key.size() + 1);
    }
    return {};
}

struct EndToEnd
{
    double ms = 0;
    double best = 0;
    int created = 0;
    double peakMb = 0; // RssAnon of the serving process
    // Of each upload's time:
    double p50 = 0;
    double p95 = 0;
    double p99 = 0;
    double max = 0;
    double mean = 0;
    double logMiB = 0; // the largest the write-ahead log became
};

// One serving process and one client process.
EndToEnd endToEnd(Kind kind, int count, int concurrency, bool reference, int everyMs = 0,
                  Store::Checkpoints checkpoints = Store::Checkpoints::WhenAsked)
{
    const QString self = QCoreApplication::applicationFilePath();
    QProcess server;
    QStringList serverArguments{QStringLiteral("serve"), QString::number(count),
                                reference ? QStringLiteral("qt") : QStringLiteral("new")};
    if (checkpoints == Store::Checkpoints::InsideCommits)
        serverArguments.append(QStringLiteral("inside"));
    if (checkpoints == Store::Checkpoints::Never)
        serverArguments.append(QStringLiteral("never"));
    server.start(self, serverArguments);
    server.waitForReadyRead(10000);
    const QByteArray port = value(server.readLine(), "port").trimmed();
    QProcess uploader;
    uploader.start(self, {QStringLiteral("client"), QString::fromLatin1(port),
                          kind == Kind::Small ? QStringLiteral("small") : QStringLiteral("large"),
                          QString::number(count), QString::number(concurrency),
                          QString::number(everyMs)});
    uploader.waitForFinished(600000);
    server.waitForFinished(60000);
    const QByteArray clientOutput = uploader.readAllStandardOutput();
    const QByteArray serverOutput = server.readAllStandardOutput();
    return EndToEnd{
        value(clientOutput, "ms").toDouble(),   value(clientOutput, "best").toDouble(),
        value(clientOutput, "created").toInt(), value(serverOutput, "rssanon").toDouble(),
        value(clientOutput, "p50").toDouble(),  value(clientOutput, "p95").toDouble(),
        value(clientOutput, "p99").toDouble(),  value(clientOutput, "max").toDouble(),
        value(clientOutput, "mean").toDouble(), value(serverOutput, "log").toDouble()};
}

// Total time of the in-process floor over all bodies, on a fresh store: the digest of
// the stored bytes and the commit of the row, the captures built beforehand.
double floorMs(const std::vector<QByteArray>& prepared)
{
    std::vector<Capture> captures;
    for (const QByteArray& body : prepared)
        captures.push_back(captureFromUpload(body));
    QTemporaryDir directory;
    Store store(directory.path());
    QElapsedTimer timer;
    timer.start();
    qsizetype sink = 0;
    for (const Capture& capture : captures) {
        sink += sha256Hex(capture.product).size();
        store.accept(capture);
    }
    return sink > 0 ? timer.nsecsElapsed() / 1e6 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.value(1) == QLatin1String("serve"))
        return serve(
            arguments.value(2).toInt(), arguments.value(3) == QLatin1String("qt"),
            arguments.value(4) == QLatin1String("inside")  ? Store::Checkpoints::InsideCommits
            : arguments.value(4) == QLatin1String("never") ? Store::Checkpoints::Never
                                                           : Store::Checkpoints::WhenAsked);
    if (arguments.value(1) == QLatin1String("client"))
        return client(quint16(arguments.value(2).toUInt()),
                      arguments.value(3) == QLatin1String("small") ? Kind::Small : Kind::Large,
                      arguments.value(4).toInt(), arguments.value(5).toInt(),
                      arguments.value(6).toInt());

    const int smallCount = 400;
    const int runs = bench::runs(3);
    const std::vector<QByteArray> small = bodies(Kind::Small, 0, smallCount);
    std::printf("small capture: %.1f KB, %d uploads per run; large: 16 MiB product\n",
                small.front().size() / 1000.0, smallCount);
    std::printf("(server and client are separate processes sharing %d cores)\n",
                int(std::thread::hardware_concurrency()));

    std::vector<double> floors;
    std::vector<double> serial[2];
    std::vector<double> parallel[2];
    double smallPeak[2] = {0, 0};
    for (int run = 0; run < runs; ++run) {
        floors.push_back(floorMs(small));
        // Alternating, so that both paths see the same machine.
        for (const bool reference : {false, true}) {
            const EndToEnd one = endToEnd(Kind::Small, smallCount, 1, reference);
            serial[reference].push_back(one.ms);
            const EndToEnd eight = endToEnd(Kind::Small, smallCount, 8, reference);
            parallel[reference].push_back(eight.ms);
            smallPeak[reference] = std::max({smallPeak[reference], one.peakMb, eight.peakMb});
            if (one.created != smallCount || eight.created != smallCount)
                std::printf("created only %d and %d of %d\n", one.created, eight.created,
                            smallCount);
        }
    }
    const double floor = bench::median(floors) / smallCount;
    const double serialNew = bench::median(serial[0]) / smallCount;
    bench::figure(QStringLiteral("upload 100 KB serial over HTTP, new path (ms per capture; "
                                 "baseline Qt path, same run)"),
                  serialNew, bench::median(serial[1]) / smallCount, "ms", runs);
    // Throughput as time per capture, so that the ratio reads like the others.
    bench::figure(QStringLiteral("upload 100 KB, 8 clients, new path (ms per capture; baseline "
                                 "Qt path, same run)"),
                  bench::median(parallel[0]) / smallCount, bench::median(parallel[1]) / smallCount,
                  "ms", runs);
    bench::figure(QStringLiteral("upload 100 KB serial over HTTP, new path (ms per capture; "
                                 "baseline floor: SHA-256 + one WAL commit of the row)"),
                  serialNew, floor, "ms", runs);

    std::vector<double> largeFloors;
    {
        const std::vector<QByteArray> large = bodies(Kind::Large, 0, 1);
        std::printf("large body: %.2f MiB\n", large.front().size() / 1048576.0);
        for (int run = 0; run < runs; ++run)
            largeFloors.push_back(floorMs(large));
    }
    // One serving process takes several in a row, as a running service would; the
    // first upload also pays for the process's cold heap.
    const int largeCount = 4;
    EndToEnd largeRun[2];
    for (const bool reference : {false, true}) {
        largeRun[reference] = endToEnd(Kind::Large, largeCount, 1, reference);
        std::printf("16 MiB over HTTP, %s path: best %.1f ms, mean %.1f ms of %d in one server, "
                    "created %d\n",
                    reference ? "Qt" : "new", largeRun[reference].best,
                    largeRun[reference].ms / largeCount, largeCount, largeRun[reference].created);
    }
    bench::figure(QStringLiteral("upload 16 MiB over HTTP, new path, mean of 4 in one server "
                                 "(ms; baseline Qt path, same run)"),
                  largeRun[0].ms / largeCount, largeRun[1].ms / largeCount, "ms", 1);
    bench::figure(QStringLiteral("upload 16 MiB over HTTP, new path (ms; baseline floor: "
                                 "SHA-256 + one WAL commit of the row)"),
                  largeRun[0].ms / largeCount, bench::median(largeFloors), "ms", 1);
    bench::figure(QStringLiteral("upload server peak RssAnon, 100 KB serial and 8 clients, new "
                                 "path (MB; baseline Qt path)"),
                  smallPeak[0], smallPeak[1], "MB", runs);
    bench::figure(QStringLiteral("upload server peak RssAnon, 16 MiB, new path (MB; baseline Qt "
                                 "path)"),
                  largeRun[0].peakMb, largeRun[1].peakMb, "MB", 1);

    // Where the log is copied into the database: by the store when no request is in hand,
    // or after the response once the log has passed its cap (the service's way), against
    // SQLite's own checkpoint inside the commit that crosses its threshold.
    const Store::Checkpoints inside = Store::Checkpoints::InsideCommits;
    {
        // A phone's sync: one upload at a time, one every 50 ms. Without any checkpoint the
        // tail is the machine's own: how much a sync of the log varies.
        const int paced = 1000;
        const EndToEnd idle = endToEnd(Kind::Small, paced, 1, false, 50);
        const EndToEnd commits = endToEnd(Kind::Small, paced, 1, false, 50, inside);
        const EndToEnd never =
            endToEnd(Kind::Small, paced, 1, false, 50, Store::Checkpoints::Never);
        const struct
        {
            const EndToEnd* run;
            const char* name;
        } kinds[] = {{&idle, "checkpoints when idle"},
                     {&commits, "checkpoints inside commits"},
                     {&never, "no checkpoint at all"}};
        for (const auto& kind : kinds) {
            const EndToEnd& one = *kind.run;
            std::printf("%d uploads of 100 KB, one every 50 ms, %s: p50 %.2f ms, p95 %.2f ms, p99 "
                        "%.2f ms, max %.2f ms, mean %.2f ms, largest log %.2f MiB, created %d\n",
                        paced, kind.name, one.p50, one.p95, one.p99, one.max, one.mean, one.logMiB,
                        one.created);
            bench::figure(QStringLiteral("upload 100 KB paced one every 50 ms, %1: p99 (ms; "
                                         "baseline p50 of the same uploads)")
                              .arg(QLatin1String(kind.name)),
                          one.p99, one.p50, "ms", 1);
        }
        bench::figure(QStringLiteral("upload 100 KB paced one every 50 ms, checkpoints when idle: "
                                     "p99 (ms; baseline p99 with no checkpoint at all)"),
                      idle.p99, never.p99, "ms", 1);
    }
    {
        const int streamed = 2000;
        std::vector<double> mean[2];
        std::vector<double> max[2];
        std::vector<double> log[2];
        // At least five runs of each way, and the two take turns going first: one run's mean
        // and max move by more than the two ways differ (they make the same syscalls), and
        // the second of a pair meets whatever state the first left the machine in.
        const int pairs = std::max(runs, 5);
        for (int run = 0; run < pairs; ++run) {
            for (const bool later : {false, true}) {
                const bool sqlite = later != (run % 2 == 1);
                const EndToEnd one = endToEnd(Kind::Small, streamed, 1, false, 0,
                                              sqlite ? inside : Store::Checkpoints::WhenAsked);
                std::printf(
                    "%d uploads of 100 KB back to back, checkpoints %s: p50 %.2f ms, p99 "
                    "%.2f ms, max %.2f ms, mean %.2f ms, largest log %.2f MiB, created %d\n",
                    streamed, sqlite ? "inside commits" : "when idle", one.p50, one.p99, one.max,
                    one.mean, one.logMiB, one.created);
                mean[sqlite].push_back(one.mean);
                max[sqlite].push_back(one.max);
                log[sqlite].push_back(one.logMiB);
            }
        }
        bench::figure(
            QStringLiteral("upload 100 KB, 2,000 back to back, checkpoints when idle: mean "
                           "(ms; baseline checkpoints inside commits, same run)"),
            bench::median(mean[0]), bench::median(mean[1]), "ms", pairs);
        bench::figure(
            QStringLiteral("upload 100 KB, 2,000 back to back, checkpoints when idle: max "
                           "(ms; baseline checkpoints inside commits, same run)"),
            bench::median(max[0]), bench::median(max[1]), "ms", pairs);
        bench::figure(QStringLiteral("upload 100 KB, 2,000 back to back, checkpoints when idle: "
                                     "largest log (MiB; baseline checkpoints inside commits)"),
                      *std::max_element(log[0].begin(), log[0].end()),
                      *std::max_element(log[1].begin(), log[1].end()), "MiB", pairs);
    }
    {
        // Each 16 MiB upload passes the log's cap; the checkpoint after it falls in the pause.
        EndToEnd paused[2];
        for (const bool reference : {false, true}) {
            paused[reference] = endToEnd(Kind::Large, largeCount, 1, reference, 2000);
            std::printf("16 MiB over HTTP, one every 2 s, %s path: mean %.1f ms, max %.1f ms, "
                        "created %d\n",
                        reference ? "Qt" : "new", paused[reference].mean, paused[reference].max,
                        paused[reference].created);
        }
        bench::figure(QStringLiteral("upload 16 MiB over HTTP followed by a pause, new path, mean "
                                     "of 4 (ms; baseline Qt path, same run)"),
                      paused[0].mean, paused[1].mean, "ms", 1);
    }
    return 0;
}
