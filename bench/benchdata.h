#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace bench {

// A valid product detail of exactly `bytes` once compact, shaped like a real detail page:
// SKU objects with attributes, prices with fractions, Chinese text with quotes and line
// breaks, URLs. Filler text would make parsing look cheaper than it is.
inline QJsonObject product(const QString& goodsId, qsizetype bytes, int seed = 0)
{
    QJsonObject detail{
        {QStringLiteral("goods"),
         QJsonObject{{QStringLiteral("goods_id"), goodsId},
                     {QStringLiteral("goods_name"), QStringLiteral("示例商品 %1").arg(seed)}}},
        {QStringLiteral("price"), QJsonObject{{QStringLiteral("min"), 990 + seed}}},
        {QStringLiteral("section_list"), QJsonArray{}},
        {QStringLiteral("secondary_api"), QJsonObject{}},
        {QStringLiteral("activity_collection"), QJsonObject{}},
        {QStringLiteral("padding"), QString()},
    };
    quint32 state = quint32(seed) * 2654435761u + 1;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    QJsonArray sku;
    // Room for the skeleton; the padding makes up the exact size afterwards.
    qsizetype size = 1024;
    while (size < bytes) {
        const QJsonObject entry{
            {QStringLiteral("sku_id"), qint64(next())},
            {QStringLiteral("spec"), QStringLiteral("颜色：%1 尺码：%2 款式 %3")
                                         .arg(next() % 97)
                                         .arg(next() % 13)
                                         .arg(next())},
            {QStringLiteral("attributes"),
             QJsonObject{{QStringLiteral("颜色"), QStringLiteral("雾霾蓝 %1").arg(next() % 50)},
                         {QStringLiteral("尺码"), QStringLiteral("XL（建议 %1-%2 斤）")
                                                      .arg(100 + next() % 40)
                                                      .arg(140 + next() % 40)}}},
            {QStringLiteral("price"), double(next() % 100000) / 100},
            {QStringLiteral("market_price"), double(next() % 200000) / 100 + 0.5},
            {QStringLiteral("stock"), qint64(next() % 1000)},
            {QStringLiteral("note"),
             QStringLiteral("“限时”\"特价\"\n第%1件半价，48 小时内发货").arg(next() % 5)},
            {QStringLiteral("thumb"),
             QStringLiteral("https://img.example.invalid/sku/%1/%2.jpg").arg(next()).arg(next())},
        };
        size += QJsonDocument(entry).toJson(QJsonDocument::Compact).size() + 1;
        if (size < bytes)
            sku.append(entry);
    }
    detail.insert(QStringLiteral("sku"), sku);
    const qsizetype base = QJsonDocument(detail).toJson(QJsonDocument::Compact).size();
    detail.insert(QStringLiteral("padding"),
                  QString(std::max<qsizetype>(0, bytes - base), QLatin1Char('x')));
    return detail;
}

// The best time in milliseconds of `runs` calls of work(run).
template <typename Work> double bestOf(int runs, Work work)
{
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        work(run);
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

// How many times each figure is measured: BENCH_RUNS, else `fallback`.
inline int runs(int fallback)
{
    const int fromEnvironment = qEnvironmentVariableIntValue("BENCH_RUNS");
    return fromEnvironment > 0 ? fromEnvironment : fallback;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median time in milliseconds of `runs` calls of work(run).
template <typename Work> double medianOf(int runs, Work work)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        work(run);
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    return median(times);
}

// One row of the runner's table (scripts/bench.sh): the figure, its median over
// `runs`, the baseline measured in the same run and the unit. A baseline of 0 means
// none. Every other line a benchmark prints is context for its log.
inline void figure(const QString& name, double value, double baseline, const char* unit, int runs)
{
    std::printf("@figure\t%s\t%.3f\t%.3f\t%s\t%d\n", qPrintable(name), value, baseline, unit, runs);
    std::fflush(stdout);
}

// A figure of this process from /proc/self/status, in KiB ("VmHWM", "RssAnon"); -1
// where there is none.
inline qint64 processStatusKiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace bench

namespace bench {

// Samples this process's RssAnon every 2 ms while it lives: the peak of anonymous
// memory, which leaves out the pages of a mapped package or database file.
class PeakRssAnon
{
public:
    PeakRssAnon()
        : peakKiB(processStatusKiB("RssAnon"))
        , sampler([this] {
            while (running) {
                peakKiB = std::max<qint64>(peakKiB, processStatusKiB("RssAnon"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        })
    {}
    ~PeakRssAnon() { stop(); }
    PeakRssAnon(const PeakRssAnon&) = delete;
    PeakRssAnon& operator=(const PeakRssAnon&) = delete;

    // The peak in MB (10^6 bytes).
    double stop()
    {
        if (running) {
            running = false;
            sampler.join();
            peakKiB = std::max<qint64>(peakKiB, processStatusKiB("RssAnon"));
        }
        return peakKiB * 1024 / 1e6;
    }

private:
    std::atomic<bool> running{true};
    std::atomic<qint64> peakKiB;
    std::thread sampler;
};

} // namespace bench
