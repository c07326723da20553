// Upload of captures over loopback against the in-process floor of the same work.
//
//   bench_upload                         runs everything and prints the figures
//   bench_upload serve <uploads> <path>  serves until <uploads> captures were stored;
//                                        <path> is "new" or "qt" (the reference parser)
//   bench_upload client <port> <kind> <count> <concurrency>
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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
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

int serve(int uploads, bool reference)
{
    useReferencePath(reference);
    QTemporaryDir directory;
    Store store(directory.path());
    bench::PeakRssAnon peak;
    int stored = 0;
    HttpServer server(store, [&stored] { ++stored; });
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
    std::printf("rssanon %.3f\n", peak.stop());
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

int client(quint16 port, Kind kind, int count, int concurrency)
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
    std::printf("ms %.3f\nbest %.3f\ncreated %d\n", timer.nsecsElapsed() / 1e6,
                *std::min_element(each.begin(), each.end()), created.load());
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
};

// One serving process and one client process.
EndToEnd endToEnd(Kind kind, int count, int concurrency, bool reference)
{
    const QString self = QCoreApplication::applicationFilePath();
    QProcess server;
    server.start(self, {QStringLiteral("serve"), QString::number(count),
                        reference ? QStringLiteral("qt") : QStringLiteral("new")});
    server.waitForReadyRead(10000);
    const QByteArray port = value(server.readLine(), "port").trimmed();
    QProcess uploader;
    uploader.start(self, {QStringLiteral("client"), QString::fromLatin1(port),
                          kind == Kind::Small ? QStringLiteral("small") : QStringLiteral("large"),
                          QString::number(count), QString::number(concurrency)});
    uploader.waitForFinished(600000);
    server.waitForFinished(60000);
    const QByteArray clientOutput = uploader.readAllStandardOutput();
    const QByteArray serverOutput = server.readAllStandardOutput();
    return EndToEnd{value(clientOutput, "ms").toDouble(), value(clientOutput, "best").toDouble(),
                    value(clientOutput, "created").toInt(),
                    value(serverOutput, "rssanon").toDouble()};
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
        return serve(arguments.value(2).toInt(), arguments.value(3) == QLatin1String("qt"));
    if (arguments.value(1) == QLatin1String("client"))
        return client(quint16(arguments.value(2).toUInt()),
                      arguments.value(3) == QLatin1String("small") ? Kind::Small : Kind::Large,
                      arguments.value(4).toInt(), arguments.value(5).toInt());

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
    return 0;
}
