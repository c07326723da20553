// Power cuts at every disk operation of an upload, a package import, a removal and a
// store opening that migrates an older file. Each run crashes a child process
// (crash_probe) whose SQLite file system keeps what no sync covered in memory, then
// judges the files it left with the normal file system, as the next start would.
#include "capture.h"
#include "failure.h"
#include "faults.h"
#include "fixtures.h"
#include "httpclient.h"
#include "packagebuilder.h"
#include "store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <utility>

using namespace tavolin;
using fixtures::PackageBuilder;

namespace {

// Beyond this many disk operations an operation's crash points are sampled. A torn
// run is a sample of what a disk may do anyway, so it takes fewer points.
constexpr int maxCrashPoints = 200;
constexpr int maxTornCrashPoints = 40;
const QByteArray connectionCode = "power-cut-connection";
const QString legacyId = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");

Capture capture(int index)
{
    return fixtures::capture(QStringLiteral("bbbbbbbb-0000-4000-8000-00000000000%1").arg(index),
                             QStringLiteral("20000%1").arg(index));
}

// An upload body; capture 4 spans many database pages, so that its frames can be torn
// apart.
QJsonObject envelope(int index)
{
    const Capture base = capture(index);
    QJsonObject body = fixtures::envelope(base.captureId, base.goodsId, base.capturedAt);
    if (index == 4)
        body.insert(QStringLiteral("product"), fixtures::productOfSize(40000, base.goodsId));
    return body;
}

QString databasePath(const QString& directory)
{
    return QDir(directory).filePath(QStringLiteral("products.sqlite3"));
}

// What the child reported.
struct Run
{
    bool cut = false;
    bool done = false;
    int operations = -1;
    // Uploads whose reply arrived: the capture identifiers, with their product bytes.
    QMap<QString, QByteArray> confirmed;
};

struct Scenario
{
    QString operation;
    QStringList arguments;
    // Writes the data directory before the run.
    std::function<void(const QString&)> prepare;
    // Judges the data directory after the run.
    std::function<void(const QString&, const Run&)> check;
    // Upload bodies the parent sends while the child serves.
    QList<int> uploads;
};

// Every row's product by identifier, each proven intact by its digest.
void intactRows(const QString& directory, QMap<QString, QByteArray>& rows)
{
    fixtures::withConnection(databasePath(directory), [&](QSqlDatabase& database) {
        QSqlQuery query(database);
        if (query.exec(QStringLiteral("SELECT capture_id,sha256,product FROM captures"))) {
            while (query.next()) {
                const QByteArray product = query.value(2).toByteArray();
                QCOMPARE(query.value(1).toByteArray(),
                         QCryptographicHash::hash(product, QCryptographicHash::Sha256).toHex());
                rows.insert(query.value(0).toString(), product);
            }
        }
    });
}

// What every run must leave: a sound file at the current schema version that the
// store opens again.
void checkSound(const QString& directory, int version = 2)
{
    const QString path = databasePath(directory);
    QCOMPARE(fixtures::querySql(path, QStringLiteral("PRAGMA integrity_check")).toString(),
             QStringLiteral("ok"));
    QCOMPARE(fixtures::querySql(path, QStringLiteral("PRAGMA user_version")).toInt(), version);
}

void checkReopens(const QString& directory, const QMap<QString, QByteArray>& expected)
{
    try {
        Store store(directory);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(store.read(it.key()).product, it.value());
    } catch (const Failure& failure) {
        QFAIL(qPrintable(QStringLiteral("the store does not open again: %1 %2")
                             .arg(failure.status)
                             .arg(failure.message)));
    }
}

void storeCaptures(const QString& directory, const QList<int>& indexes)
{
    Store store(directory);
    for (int index : indexes)
        store.accept(capture(index));
}

QMap<QString, QByteArray> productsOf(const QList<int>& indexes)
{
    QMap<QString, QByteArray> products;
    for (int index : indexes)
        products.insert(capture(index).captureId, capture(index).product);
    return products;
}

// True when every expected capture is among the rows with its bytes; a warning tells
// what is there by halves.
bool allOrNone(const QMap<QString, QByteArray>& rows, const QMap<QString, QByteArray>& expected,
               const char* what)
{
    int present = 0;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!rows.contains(it.key()))
            continue;
        ++present;
        if (rows.value(it.key()) != it.value())
            qWarning("%s: %s holds other bytes", what, qPrintable(it.key()));
    }
    if (present != 0 && present != expected.size())
        qWarning("%s: %d of %d", what, present, int(expected.size()));
    return present == expected.size();
}

Scenario upload()
{
    Scenario scenario;
    scenario.operation = QStringLiteral("upload");
    scenario.uploads = {3, 4, 5};
    scenario.prepare = [](const QString& directory) {
        storeCaptures(directory, {1, 2});
    };
    scenario.check = [](const QString& directory, const Run& run) {
        checkSound(directory);
        QMap<QString, QByteArray> rows;
        intactRows(directory, rows);
        QMap<QString, QByteArray> expected = productsOf({1, 2});
        expected.insert(run.confirmed);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QVERIFY2(rows.value(it.key()) == it.value(), qPrintable(it.key()));
        QStringList sent = productsOf({1, 2, 3, 5}).keys();
        sent << capture(4).captureId;
        for (const QString& id : rows.keys())
            QVERIFY2(sent.contains(id), qPrintable(id));
        checkReopens(directory, expected);
    };
    return scenario;
}

Scenario batchImport()
{
    Scenario scenario;
    scenario.operation = QStringLiteral("import");
    scenario.arguments = {QStringLiteral("package.zip")};
    scenario.prepare = [](const QString& directory) {
        storeCaptures(directory, {1, 2});
        PackageBuilder::of({capture(3), capture(1), capture(4)})
            .write(QDir(directory).filePath(QStringLiteral("package.zip")));
    };
    scenario.check = [](const QString& directory, const Run& run) {
        checkSound(directory);
        QMap<QString, QByteArray> rows;
        intactRows(directory, rows);
        QVERIFY(allOrNone(rows, productsOf({1, 2}), "stored before"));
        const bool imported = allOrNone(rows, productsOf({3, 4}), "imported");
        QVERIFY2(imported || !rows.contains(capture(3).captureId), "half an import");
        QVERIFY2(imported || !run.done, "an import reported done is lost");
        QCOMPARE(rows.size(), imported ? 4 : 2);
        checkReopens(directory, productsOf({1, 2}));
    };
    return scenario;
}

Scenario removal()
{
    Scenario scenario;
    scenario.operation = QStringLiteral("remove");
    scenario.arguments = {capture(1).captureId, capture(2).captureId};
    scenario.prepare = [](const QString& directory) {
        storeCaptures(directory, {1, 2, 3});
    };
    scenario.check = [](const QString& directory, const Run& run) {
        checkSound(directory);
        QMap<QString, QByteArray> rows;
        intactRows(directory, rows);
        const bool kept = allOrNone(rows, productsOf({1, 2}), "removed");
        QVERIFY2(kept || !rows.contains(capture(1).captureId), "half a removal");
        QVERIFY2(!kept || !run.done, "a removal reported done is undone");
        QCOMPARE(rows.value(capture(3).captureId), capture(3).product);
        QCOMPARE(rows.size(), kept ? 3 : 1);
        checkReopens(directory, productsOf({3}));
    };
    return scenario;
}

bool hasColumn(const QString& directory, const QString& column)
{
    return fixtures::querySql(databasePath(directory),
                              QStringLiteral("SELECT count(*) FROM pragma_table_info('captures') "
                                             "WHERE name='%1'")
                                  .arg(column))
               .toInt() == 1;
}

// A file as an older version left it, opened by this one: the version is the old one
// with the old layout, or 2 with the current one.
Scenario migration(int version, bool withPlatform, bool withTable)
{
    Scenario scenario;
    scenario.operation = QStringLiteral("open");
    scenario.prepare = [=](const QString& directory) {
        fixtures::legacyDatabase(directory, version, withPlatform, withTable);
    };
    scenario.check = [=](const QString& directory, const Run& run) {
        const int found =
            fixtures::querySql(databasePath(directory), QStringLiteral("PRAGMA user_version"))
                .toInt();
        QVERIFY2(found == 2 || (found == version && !run.done),
                 qPrintable(QStringLiteral("version %1").arg(found)));
        checkSound(directory, found);
        const bool migrated = found == 2;
        QCOMPARE(hasColumn(directory, QStringLiteral("capture_id")), withTable || migrated);
        QCOMPARE(hasColumn(directory, QStringLiteral("platform")), withPlatform || migrated);
        if (migrated)
            QCOMPARE(fixtures::querySql(databasePath(directory),
                                        QStringLiteral("SELECT count(*) FROM sqlite_master WHERE "
                                                       "name='capture_platform_goods_time'"))
                         .toInt(),
                     1);
        QMap<QString, QByteArray> rows;
        if (withTable || migrated)
            intactRows(directory, rows);
        QCOMPARE(rows.keys(), withTable ? QStringList{legacyId} : QStringList{});
        if (withTable && migrated)
            QCOMPARE(fixtures::querySql(databasePath(directory),
                                        QStringLiteral("SELECT platform FROM captures"))
                         .toString(),
                     QStringLiteral("pinduoduo"));
        checkReopens(directory, {});
    };
    return scenario;
}

// Runs the scenario's operation in a child that loses power at its crashAt-th disk
// operation (never with 0).
Run runChild(const QString& directory, const Scenario& scenario, int crashAt, bool torn,
             quint32 seed)
{
    Run run;
    QStringList arguments{QString::number(crashAt),
                          torn ? QStringLiteral("1") : QStringLiteral("0"), QString::number(seed),
                          directory, scenario.operation};
    for (const QString& argument : scenario.arguments)
        arguments << (argument.endsWith(QLatin1String(".zip")) ? QDir(directory).filePath(argument)
                                                               : argument);
    QProcess child;
    child.start(QStringLiteral(CRASH_PROBE), arguments);
    if (!child.waitForStarted()) {
        qWarning("crash_probe does not start");
        return run;
    }
    if (!scenario.uploads.isEmpty()) {
        quint16 port = 0;
        while (port == 0 && !child.canReadLine() && child.waitForReadyRead(10000)) {
        }
        const QByteArray line = child.readLine().trimmed();
        if (line.startsWith("listening "))
            port = quint16(line.mid(10).toUInt());
        for (int index : scenario.uploads) {
            if (port == 0)
                break;
            const QByteArray body = QJsonDocument(envelope(index)).toJson(QJsonDocument::Compact);
            const fixtures::Response response =
                fixtures::exchange(port, fixtures::uploadRequest(connectionCode, body));
            if (response.status == 201)
                run.confirmed.insert(capture(index).captureId,
                                     Capture::fromEnvelope(envelope(index)).product);
            else if (response.status != 0)
                qWarning("upload %d: %d %s", index, response.status, response.body.constData());
            if (response.status != 201)
                break;
        }
        child.closeWriteChannel();
    }
    // The uploads' waits run the event loop, which may have seen the child end already.
    if (child.state() != QProcess::NotRunning && !child.waitForFinished(30000)) {
        qWarning("crash_probe does not end");
        child.kill();
        child.waitForFinished();
        return run;
    }
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
        if (line == "done")
            run.done = true;
        else if (line.startsWith("operations "))
            run.operations = line.mid(11).toInt();
        else if (line.startsWith("failure "))
            qWarning("crash_probe: %s", line.constData());
    }
    run.cut =
        child.exitStatus() == QProcess::NormalExit && child.exitCode() == faults::powerCutExitCode;
    if (!run.cut && (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)) {
        qWarning("crash_probe ended with %d: %s", child.exitCode(),
                 child.readAllStandardError().constData());
        run.operations = -1;
    }
    return run;
}

} // namespace

Q_DECLARE_METATYPE(Scenario)

class PowerLossTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyCrashPoint_data();
    void everyCrashPoint();

private:
    quint32 seed = 0;
};

void PowerLossTest::initTestCase()
{
    const QByteArray given = qgetenv("TAVOLIN_POWER_CUT_SEED");
    seed = given.isEmpty() ? QRandomGenerator::system()->generate() : given.toUInt();
    qInfo("power cut seed %u (TAVOLIN_POWER_CUT_SEED=%u repeats this run)", seed, seed);
}

void PowerLossTest::everyCrashPoint_data()
{
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<bool>("torn");
    const std::pair<const char*, Scenario> scenarios[] = {
        {"upload", upload()},
        {"batch import", batchImport()},
        {"removal", removal()},
        {"migration of an empty version 0 file", migration(0, false, false)},
        {"migration adding the platform", migration(1, false, true)},
        {"migration adding the index", migration(1, true, true)},
    };
    for (bool torn : {false, true}) {
        for (const auto& [name, scenario] : scenarios)
            QTest::addRow("%s%s", name, torn ? ", torn" : "") << scenario << torn;
    }
}

// For every N (or a sample of them), the power goes at the Nth write, truncation, sync
// or deletion; afterwards the database is sound, every confirmed upload and every
// operation reported done is there whole, and nothing is there by halves.
void PowerLossTest::everyCrashPoint()
{
    QFETCH(Scenario, scenario);
    QFETCH(bool, torn);

    int operations = 0;
    auto runAt = [&](int crashAt) {
        QTemporaryDir directory;
        QVERIFY(directory.isValid());
        scenario.prepare(directory.path());
        const Run run = runChild(directory.path(), scenario, crashAt, torn,
                                 seed ^ quint32(crashAt * 2654435761u));
        if (crashAt == 0) {
            QVERIFY2(run.operations > 0, "the run without a power cut failed");
            QVERIFY(!run.cut);
            QVERIFY(scenario.uploads.isEmpty() ? run.done
                                               : run.confirmed.size() == scenario.uploads.size());
        } else {
            QVERIFY2(run.cut || run.operations >= 0, "the run failed");
        }
        scenario.check(directory.path(), run);
        if (QTest::currentTestFailed())
            qWarning("power cut at disk operation %d (%s)", crashAt,
                     run.done ? "after the operation returned" : "during the operation");
        if (crashAt == 0)
            operations = run.operations;
    };

    // The run without a cut counts the operations and loses what the end left unsynced.
    runAt(0);
    if (QTest::currentTestFailed())
        return;
    QList<int> points(operations);
    std::iota(points.begin(), points.end(), 1);
    const int limit = torn ? maxTornCrashPoints : maxCrashPoints;
    if (points.size() > limit) {
        std::mt19937 random(seed);
        std::shuffle(points.begin(), points.end(), random);
        points.resize(limit);
        std::sort(points.begin(), points.end());
    }
    qInfo("%d disk operations, %d crash points", operations, int(points.size()));
    for (int crashAt : points) {
        runAt(crashAt);
        if (QTest::currentTestFailed())
            return;
    }
}

QTEST_GUILESS_MAIN(PowerLossTest)
#include "tst_powerloss.moc"
