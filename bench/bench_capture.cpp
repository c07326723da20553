// parseObject + build of a 16 MiB upload against a bare QJsonDocument parse and
// compact serialise of the same bytes.
#include "benchdata.h"
#include "capture.h"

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

QByteArray sixteenMiBEnvelope()
{
    const QJsonObject envelope{
        {QStringLiteral("protocol"), 1},
        {QStringLiteral("platform"), QStringLiteral("pinduoduo")},
        {QStringLiteral("capture_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301")},
        {QStringLiteral("run_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302")},
        {QStringLiteral("goods_id"), QStringLiteral("123456789")},
        {QStringLiteral("captured_at"), qint64(1700000000000)},
        {QStringLiteral("product"),
         bench::product(QStringLiteral("123456789"), maxProductBytes - 64)},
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
    const QByteArray body = sixteenMiBEnvelope();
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
    return sink > 0 ? 0 : 1;
}
