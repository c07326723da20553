// parseObject + build of a 16 MiB upload against a bare QJsonDocument parse and
// compact serialise of the same bytes; the new canonical path against Qt's in process,
// at 100 KB and 16 MiB.
#include "benchdata.h"
#include "canonical.h"
#include "capture.h"
#include "json.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace tavolin;

namespace {

QByteArray envelopeOf(qsizetype productBytes)
{
    const QJsonObject envelope{
        {QStringLiteral("protocol"), 1},
        {QStringLiteral("platform"), QStringLiteral("pinduoduo")},
        {QStringLiteral("capture_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301")},
        {QStringLiteral("run_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302")},
        {QStringLiteral("goods_id"), QStringLiteral("123456789")},
        {QStringLiteral("captured_at"), qint64(1700000000000)},
        {QStringLiteral("product"), bench::product(QStringLiteral("123456789"), productBytes)},
    };
    // Indented, as a phone may send it: the canonical form is produced, not copied.
    return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

} // namespace

int main(int argc, char** argv)
{
#ifdef __GLIBC__
    // glibc moves its mmap threshold as large blocks come and go, so whichever side runs
    // after a big free pays fresh page faults; the figures then swing by half from one
    // process to the next. Fixed thresholds measure the work, alike for both sides.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024); // the largest glibc allows
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
    QCoreApplication application(argc, argv);
    const QByteArray body = envelopeOf(maxProductBytes - 64);
    std::printf("envelope: %.1f MiB\n", body.size() / 1048576.0);

    qsizetype sink = 0;
    const auto baselineRun = [&](int) {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        sink += QJsonDocument(document.object().value(QStringLiteral("product")).toObject())
                    .toJson(QJsonDocument::Compact)
                    .size();
    };
    const auto oursRun = [&](int) {
        sink += Capture::fromEnvelope(parseObject(body)).product.size();
    };
    // Rounds alternate the two, so that a warming heap or a busy neighbour
    // weighs on both alike.
    baselineRun(0);
    oursRun(0);
    std::vector<double> baseline;
    std::vector<double> ours;
    const int runs = bench::runs(7);
    for (int round = 0; round < runs; ++round) {
        baseline.push_back(bench::medianOf(1, baselineRun));
        ours.push_back(bench::medianOf(1, oursRun));
    }
    bench::figure(QStringLiteral("capture: parseObject + build of a 16 MiB upload "
                                 "(ms; baseline bare parse + compact serialise)"),
                  bench::median(ours), bench::median(baseline), "ms", runs);

    for (const qsizetype size : {qsizetype(100000), maxProductBytes - 64}) {
        const QByteArray envelope = size == 100000 ? envelopeOf(size) : body;
        // Enough repetitions that a 100 KB figure is not a timer's resolution.
        const int repeat = size == 100000 ? 100 : 1;
        const auto fast = [&](int) {
            for (int i = 0; i < repeat; ++i)
                sink += captureFromUpload(envelope).product.size();
        };
        const auto reference = [&](int) {
            for (int i = 0; i < repeat; ++i)
                sink += captureFromUploadQt(envelope).product.size();
        };
        fast(0);
        reference(0);
        std::vector<double> fastTimes;
        std::vector<double> referenceTimes;
        for (int round = 0; round < runs; ++round) {
            fastTimes.push_back(bench::medianOf(1, fast) / repeat);
            referenceTimes.push_back(bench::medianOf(1, reference) / repeat);
        }
        bench::figure(QStringLiteral("capture of an indented %1 upload in process, new path (ms; "
                                     "baseline Qt path)")
                          .arg(size == 100000 ? QLatin1String("100 KB") : QLatin1String("16 MiB")),
                      bench::median(fastTimes), bench::median(referenceTimes), "ms", runs);
    }
    return sink > 0 ? 0 : 1;
}
