// Package export and import of 200 captures of about 1 MiB each, against Info-ZIP
// `zip -6` on the same files and against the bare work an import cannot avoid
// (inflate, parse, compact serialise, hash); then the peak anonymous memory of an
// import of 256 MiB of product details, deflated and stored (the largest package file).
#include "archive.h"
#include "benchdata.h"
#include "capture.h"
#include "store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>
#include <thread>
#include <zlib.h>

using namespace tavolin;

namespace {

Capture captureOfSize(qsizetype bytes, int seed)
{
    const QString goodsId = QString::number(100000 + seed);
    const QJsonObject record{
        {QStringLiteral("capture_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("goods_id"), goodsId},
        {QStringLiteral("captured_at"), qint64(1700000000000) + seed},
    };
    return Capture::fromArchive(record, bench::product(goodsId, bytes, seed));
}

QStringList fill(Store& store, int count, qsizetype bytes, qint64& total)
{
    QStringList ids;
    total = 0;
    int added = 0;
    int existing = 0;
    store.importBatch(
        [&](const Store::Sink& sink) {
            for (int i = 0; i < count; ++i) {
                const Capture capture = captureOfSize(bytes, i);
                total += capture.product.size();
                ids.append(capture.captureId);
                sink(capture);
            }
        },
        added, existing);
    return ids;
}

double elapsedMs(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

QByteArray compress(const QByteArray& data)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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

void speed(const QTemporaryDir& work)
{
    const QString sourceDir = work.filePath(QStringLiteral("source"));
    QDir().mkpath(sourceDir);
    Store store(sourceDir);
    qint64 total = 0;
    const QStringList ids = fill(store, 200, 1 << 20, total);
    std::printf("200 captures, %.1f MiB of product details\n", total / 1048576.0);

    // The same product bytes as plain files for Info-ZIP.
    const QString files = work.filePath(QStringLiteral("files"));
    QDir().mkpath(files + QStringLiteral("/products"));
    QList<QByteArray> products;
    for (const QString& id : ids) {
        const Capture capture = store.read(id);
        products.append(capture.product);
        QFile file(files + QLatin1Char('/') +
                   capture.manifest().value(QStringLiteral("file")).toString());
        file.open(QIODevice::WriteOnly);
        file.write(capture.product);
    }

    // Best of three for every figure: the machine is shared.
    constexpr int runs = 3;
    const QString package = work.filePath(QStringLiteral("export.zip"));
    const double exportMs =
        bench::bestOf(runs, [&](int) { Archive::exportZip(store, ids, package, [](int, int) {}); });
    const double zipMs = bench::bestOf(runs, [&](int run) {
        QProcess zip;
        zip.setWorkingDirectory(files);
        zip.start(QStringLiteral("zip"),
                  {QStringLiteral("-6"), QStringLiteral("-q"), QStringLiteral("-r"),
                   QStringLiteral("-D"), work.filePath(QStringLiteral("infozip-%1.zip").arg(run)),
                   QStringLiteral("products")});
        zip.waitForFinished(-1);
    });
    std::printf("export:           %8.1f ms  (%.1f MiB written)\n", exportMs,
                QFileInfo(package).size() / 1048576.0);
    std::printf("Info-ZIP zip -6:  %8.1f ms\n", zipMs);
    std::printf("export ratio:     %8.3f  (target <= 1.1)\n", exportMs / zipMs);

    int added = 0;
    int existing = 0;
    const auto emptyStore = [&](const QString& name, int run) {
        const QString path = work.filePath(name + QString::number(run));
        QDir().mkpath(path);
        return std::make_unique<Store>(path);
    };
    const double importMs = bench::bestOf(runs, [&](int run) {
        const auto target = emptyStore(QStringLiteral("target-"), run);
        Archive::importZip(*target, package, added, existing, [](int, int) {});
    });

    QList<QByteArray> compressed;
    for (const QByteArray& product : products)
        compressed.append(compress(product));
    qsizetype sink = 0;
    const double floorMs = bench::bestOf(runs, [&](int) {
        for (int i = 0; i < products.size(); ++i) {
            const QByteArray bytes = inflateTo(compressed.at(i), products.at(i).size());
            const QByteArray canonical = QJsonDocument(QJsonDocument::fromJson(bytes).object())
                                             .toJson(QJsonDocument::Compact);
            sink += sha256Hex(canonical).size();
        }
    });

    // For context: what the store's one durable transaction costs on its own.
    QList<Capture> captures;
    for (const QString& id : ids)
        captures.append(store.read(id));
    const double storeMs = bench::bestOf(runs, [&](int run) {
        const auto only = emptyStore(QStringLiteral("store-only-"), run);
        only->importBatch(
            [&](const Store::Sink& save) {
                for (const Capture& capture : captures)
                    save(capture);
            },
            added, existing);
    });
    std::printf("import:           %8.1f ms  (added %d)\n", importMs, added);
    std::printf("inflate+parse+serialise+hash floor: %8.1f ms\n", floorMs);
    std::printf("import ratio:     %8.3f  (target <= 1.3)\n", importMs / floorMs);
    std::printf("store batch alone (same captures, already built): %8.1f ms\n", storeMs);
    if (sink == 0)
        std::printf("?\n");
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
        std::printf("\n16 captures, %.1f MiB of product details\n", total / 1048576.0);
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
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(program, {QStringLiteral("--import"), source, targetDir});
        child.waitForFinished(-1);
    }
}

int importOnly(const QString& package, const QString& targetDir)
{
    Store target(targetDir);
    const qint64 start = bench::processStatusKiB("RssAnon");
    std::atomic<bool> running{true};
    std::atomic<qint64> peak{start};
    std::thread sampler([&] {
        while (running) {
            peak = std::max<qint64>(peak, bench::processStatusKiB("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int added = 0;
    int existing = 0;
    QElapsedTimer timer;
    timer.start();
    Archive::importZip(target, package, added, existing, [](int, int) {});
    const double importMs = elapsedMs(timer);
    running = false;
    sampler.join();
    std::printf("import of the %.1f MiB package: %.1f ms, added %d\n",
                QFileInfo(package).size() / 1048576.0, importMs, added);
    std::printf("RssAnon at start %.1f MB, peak %.1f MB (target <= 200 MB)\n", start * 1024 / 1e6,
                peak * 1024 / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("--import"))
        return importOnly(arguments.at(2), arguments.at(3));
    QTemporaryDir work;
    speed(work);
    memory(work, QCoreApplication::applicationFilePath());
    return 0;
}
