// How long the window's GUI thread is held while the user types a search and pages through
// a large library, against the same actions on an empty one. Queries run on the worker
// thread, so the figure that matters is the longest stall of the GUI thread (measured by a
// timer that should fire every millisecond), not the query time.
//
// Usage: bench_window [captures]   (default 100000; runs offscreen)

#include "benchdata.h"
#include "capture.h"
#include "librarypage.h"
#include "mainwindow.h"
#include "receiverclient.h"
#include "servicepage.h"
#include "store.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <vector>

namespace {

// `count` captures of count / 5 products, 300 to 2,000 bytes each, Chinese titles with a
// number to search for, in one transaction.
void fill(const QString& directory, int count)
{
    tavolin::Store store(directory);
    int added = 0;
    int existing = 0;
    store.importBatch(
        [count](const tavolin::Store::Sink& sink) {
            const int products = std::max(1, count / 5);
            for (int i = 0; i < count; ++i) {
                const QString goods = QString::number(100000 + i % products);
                QJsonObject detail = bench::product(goods, 300 + (i * 7919) % 1700, i);
                QJsonObject goodsObject = detail.value(QStringLiteral("goods")).toObject();
                goodsObject.insert(QStringLiteral("goods_name"),
                                   QStringLiteral("示例商品 %1 号 夏季新款").arg(i % products));
                detail.insert(QStringLiteral("goods"), goodsObject);
                const QJsonObject metadata{
                    {QStringLiteral("capture_id"),
                     QUuid::createUuid().toString(QUuid::WithoutBraces)},
                    {QStringLiteral("platform"), QStringLiteral("pinduoduo")},
                    {QStringLiteral("goods_id"), goods},
                    {QStringLiteral("captured_at"), qint64(1700000000000) + i},
                };
                sink(tavolin::build(metadata, detail, QStringLiteral("bench")));
            }
        },
        added, existing);
}

// Runs the event loop until `done` holds.
void runUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void runFor(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

struct Figures
{
    double longestStall = 0; // ms
    double lastReply = 0;    // ms from the first action to the last page drawn
};

} // namespace

class WindowBenchmark
{
public:
    // Types a search one key at a time (a key every 60 ms), clears it, pages forward five
    // times and back once, and flips the filter twice, waiting for each reply to be drawn.
    static Figures drive(const QString& directory)
    {
        DesktopEnvironment environment;
        environment.lanAddresses = [] {
            return QStringList{QStringLiteral("192.168.1.23")};
        };
        MainWindow window(directory, true, environment);
        window.show();
        int replies = 0;
        LibraryPage* library = window.libraryPage();
        QObject::connect(window.client(), &ReceiverClient::pageReady, &window,
                         [&replies] { ++replies; });
        runUntil([&] { return window.servicePage()->flags().listening && replies > 0; });

        qint64 longest = 0;
        qint64 last = 0;
        QElapsedTimer clock;
        QTimer ticks;
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(1);
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (last > 0)
                longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        ticks.start();

        const auto waitForReply = [&](const std::function<void()>& action) {
            const int before = replies;
            action();
            runUntil([&] { return replies > before; });
        };
        QString typed;
        for (const QChar key : QStringLiteral("示例商品 1234")) {
            typed += key;
            library->searchEdit()->setText(typed);
            runFor(60);
        }
        runUntil([&] { return library->filteredCount() > 0 || !library->refreshPending(); });
        runFor(400);
        waitForReply([&] { library->searchEdit()->clear(); });
        runFor(400);
        for (int page = 0; page < 5; ++page) {
            if (library->nextButton()->isEnabled())
                waitForReply([&] { library->nextButton()->click(); });
        }
        if (library->previousButton()->isEnabled())
            waitForReply([&] { library->previousButton()->click(); });
        waitForReply([&] { library->latestOnly()->setChecked(false); });
        waitForReply([&] { library->latestOnly()->setChecked(true); });
        const double elapsed = clock.nsecsElapsed() / 1e6;
        ticks.stop();
        return {longest / 1e6, elapsed};
    }
};

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int captures = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;

    QTemporaryDir empty;
    QTemporaryDir large;
    QElapsedTimer clock;
    clock.start();
    fill(large.path(), captures);
    std::printf("store of %d captures built in %.1f s\n", captures, clock.elapsed() / 1000.0);

    // The sides alternate, so that neither gets all the warm caches. The first round also
    // pays for loading fonts and styles once; the later ones show the steady state.
    const int rounds = bench::runs(3);
    std::vector<double> stallEmpty, stallLibrary, sequenceEmpty, sequenceLibrary;
    std::printf("%-6s %-44s %12s %12s %8s\n", "round", "figure", "empty", "library", "ratio");
    for (int round = 1; round <= rounds; ++round) {
        const Figures baseline = WindowBenchmark::drive(empty.path());
        const Figures measured = WindowBenchmark::drive(large.path());
        std::printf("%-6d %-44s %9.1f ms %9.1f ms %7.2fx\n", round,
                    "longest GUI-thread stall, typing and paging", baseline.longestStall,
                    measured.longestStall,
                    measured.longestStall / std::max(0.001, baseline.longestStall));
        std::printf("%-6d %-44s %9.1f ms %9.1f ms %7.2fx\n", round,
                    "whole sequence, first key to last page", baseline.lastReply,
                    measured.lastReply, measured.lastReply / std::max(0.001, baseline.lastReply));
        stallEmpty.push_back(baseline.longestStall);
        stallLibrary.push_back(measured.longestStall);
        sequenceEmpty.push_back(baseline.lastReply);
        sequenceLibrary.push_back(measured.lastReply);
    }
    bench::figure(QStringLiteral("window: longest GUI-thread stall typing and paging, %1 captures "
                                 "(ms; baseline empty library)")
                      .arg(captures),
                  bench::median(stallLibrary), bench::median(stallEmpty), "ms", rounds);
    bench::figure(QStringLiteral("window: first key to last page, %1 captures (ms; baseline "
                                 "empty library)")
                      .arg(captures),
                  bench::median(sequenceLibrary), bench::median(sequenceEmpty), "ms", rounds);
    return 0;
}
