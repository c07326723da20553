// parseObject + build of a 16 MiB upload against a bare QJsonDocument parse and
// compact serialise of the same bytes.
#include "capture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>

using namespace tavolin;

namespace {

QByteArray sixteenMiBEnvelope()
{
    QJsonArray sku;
    for (int i = 0; i < 40000; ++i)
        sku.append(QJsonObject{
            {QStringLiteral("sku_id"), 100000 + i},
            {QStringLiteral("spec"), QStringLiteral("颜色：红色 尺码：XL 款式 %1").arg(i)},
            {QStringLiteral("price"), 1999 + i},
            {QStringLiteral("stock"), i % 97},
            {QStringLiteral("thumb"),
             QStringLiteral("https://img.example.invalid/sku/%1.jpg").arg(i)}});
    QJsonObject product{
        {QStringLiteral("goods"),
         QJsonObject{{QStringLiteral("goods_id"), QStringLiteral("123456789")},
                     {QStringLiteral("goods_name"), QStringLiteral("示例商品")}}},
        {QStringLiteral("sku"), sku},
        {QStringLiteral("price"), QJsonObject{}},
        {QStringLiteral("section_list"), QJsonArray{}},
        {QStringLiteral("secondary_api"), QJsonObject{}},
        {QStringLiteral("activity_collection"), QJsonObject{}},
    };
    // Pad to just under 16 MiB once compact.
    const qsizetype size = QJsonDocument(product).toJson(QJsonDocument::Compact).size();
    const qsizetype padding = maxProductBytes - size - 64;
    if (padding > 0)
        product.insert(QStringLiteral("padding"), QString(padding, QLatin1Char('x')));
    QJsonObject envelope{
        {QStringLiteral("protocol"), 1},
        {QStringLiteral("platform"), QStringLiteral("pinduoduo")},
        {QStringLiteral("capture_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301")},
        {QStringLiteral("run_id"), QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302")},
        {QStringLiteral("goods_id"), QStringLiteral("123456789")},
        {QStringLiteral("captured_at"), qint64(1700000000000)},
        {QStringLiteral("product"), product},
    };
    return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

template <typename Work> double bestOf(int runs, Work work)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QByteArray body = sixteenMiBEnvelope();
    std::printf("envelope: %.1f MiB\n", body.size() / 1048576.0);

    qsizetype sink = 0;
    const double baseline = bestOf(5, [&] {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        sink += QJsonDocument(document.object().value(QStringLiteral("product")).toObject())
                    .toJson(QJsonDocument::Compact)
                    .size();
    });
    const double ours =
        bestOf(5, [&] { sink += Capture::fromEnvelope(parseObject(body)).product.size(); });
    std::printf("bare parse + compact serialise: %8.1f ms\n", baseline);
    std::printf("parseObject + build:            %8.1f ms  (ratio %.3f, target <= 1.15)\n", ours,
                ours / baseline);
    return sink > 0 ? 0 : 1;
}
