#include "archive.h"
#include "capture.h"
#include "failure.h"
#include "faults.h"
#include "faultyoutput.h"
#include "fixtures.h"
#include "packagebuilder.h"
#include "store.h"

#include <QDir>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

using namespace tavolin;
using fixtures::PackageBuilder;

namespace {

const QString databaseFailure = QStringLiteral("本地数据库操作失败，请检查磁盘空间和数据目录");
const QString earlierPackage = QStringLiteral("an earlier package");

Capture stored(int index)
{
    return fixtures::capture(QStringLiteral("aaaaaaaa-0000-4000-8000-00000000000%1").arg(index),
                             QStringLiteral("10000%1").arg(index));
}

// A data directory with two stored captures, an earlier package at the export target
// and a package of two new captures and one stored one, built with no fault armed.
struct Scene
{
    QTemporaryDir directory;
    std::unique_ptr<Store> store;

    QString databasePath() const { return directory.filePath(QStringLiteral("products.sqlite3")); }
    QString exportDirectory() const { return directory.filePath(QStringLiteral("out")); }
    QString exportPath() const { return directory.filePath(QStringLiteral("out/package.zip")); }
    QString packagePath() const { return directory.filePath(QStringLiteral("in.zip")); }

    qint64 count() const
    {
        return fixtures::querySql(databasePath(), QStringLiteral("SELECT count(*) FROM captures"))
            .toLongLong();
    }

    // Everything a failed operation must leave as it was.
    QStringList snapshot() const
    {
        QStringList state;
        state
            << fixtures::querySql(databasePath(), QStringLiteral("PRAGMA integrity_check"))
                   .toString()
            << fixtures::querySql(databasePath(), QStringLiteral("PRAGMA user_version")).toString()
            << fixtures::tableDump(databasePath())
            << QDir(exportDirectory()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
            << QString::fromUtf8(fixtures::readFile(exportPath()))
            // A store that failed to open leaves no connection registered.
            << QSqlDatabase::connectionNames();
        return state;
    }
};

using faults::FaultyOutput;

struct Operation
{
    // The store stays closed before the run: the operation opens it.
    bool opensStore = false;
    // A file as version 1 left it, in place of the current store.
    bool legacy = false;
    std::function<void(Scene&)> run;
    // The outcome of a run that succeeded.
    std::function<void(Scene&)> check;
    QStringList messages;
};

void ignoreProgress(int, int) {}

Operation operation(const QString& name)
{
    Operation operation;
    const QStringList openingMessages = {
        QStringLiteral("无法打开资料库，请检查 SQLite 插件与数据目录"),
        QStringLiteral("无法开始资料库升级事务"),
        QStringLiteral("资料库升级未提交，原资料已保留"),
        databaseFailure,
    };
    if (name == QLatin1String("upload")) {
        operation.run = [](Scene& scene) {
            QVERIFY(scene.store->accept(stored(3)));
        };
        operation.check = [](Scene& scene) {
            QCOMPARE(scene.store->read(stored(3).captureId).product, stored(3).product);
            QCOMPARE(scene.count(), 3);
        };
        operation.messages = {QStringLiteral("无法开始保存事务"),
                              QStringLiteral("保存事务未提交，不能确认接收"), databaseFailure};
    } else if (name == QLatin1String("upload of a stored capture")) {
        operation.run = [](Scene& scene) {
            QVERIFY(!scene.store->accept(stored(1)));
        };
        operation.check = [](Scene& scene) {
            QCOMPARE(scene.count(), 2);
        };
        operation.messages = {QStringLiteral("无法开始保存事务"),
                              QStringLiteral("保存事务未提交，不能确认接收"), databaseFailure};
    } else if (name == QLatin1String("batch import")) {
        operation.run = [](Scene& scene) {
            int added = -1;
            int existing = -1;
            Archive::importZip(*scene.store, scene.packagePath(), added, existing, ignoreProgress);
            QCOMPARE(added, 2);
            QCOMPARE(existing, 1);
        };
        operation.check = [](Scene& scene) {
            QCOMPARE(scene.store->read(stored(4).captureId).product, stored(4).product);
            QCOMPARE(scene.count(), 4);
        };
        operation.messages = {QStringLiteral("无法开始导入事务"), QStringLiteral("导入事务未提交"),
                              databaseFailure};
    } else if (name == QLatin1String("removal")) {
        operation.run = [](Scene& scene) {
            scene.store->remove({stored(1).captureId});
        };
        operation.check = [](Scene& scene) {
            QVERIFY_FAILURE(scene.store->read(stored(1).captureId), 404,
                            QStringLiteral("提取记录不存在"));
            QCOMPARE(scene.count(), 1);
        };
        operation.messages = {QStringLiteral("无法开始删除事务"), QStringLiteral("删除事务未提交"),
                              databaseFailure};
    } else if (name == QLatin1String("export")) {
        operation.run = [](Scene& scene) {
            FaultyOutput output(scene.exportPath());
            Archive::exportZip(*scene.store, {stored(1).captureId, stored(2).captureId}, output,
                               ignoreProgress);
        };
        // The package is proven by importing it into a store of its own.
        operation.check = [](Scene& scene) {
            QCOMPARE(QDir(scene.exportDirectory())
                         .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{QStringLiteral("package.zip")});
            QTemporaryDir other;
            Store copy(other.path());
            int added = 0;
            int existing = 0;
            Archive::importZip(copy, scene.exportPath(), added, existing, ignoreProgress);
            QCOMPARE(added, 2);
            QCOMPARE(copy.read(stored(1).captureId).product, stored(1).product);
            QCOMPARE(copy.read(stored(2).captureId).product, stored(2).product);
        };
        operation.messages = {QStringLiteral("无法创建导出文件"),
                              QStringLiteral("无法初始化 ZIP 写入"),
                              QStringLiteral("ZIP 写入失败，请检查磁盘空间"),
                              QStringLiteral("ZIP 完成校验失败"),
                              QStringLiteral("导出文件未提交"),
                              databaseFailure};
    } else if (name == QLatin1String("store opening")) {
        operation.opensStore = true;
        operation.run = [](Scene& scene) {
            scene.store = std::make_unique<Store>(scene.directory.path());
        };
        operation.check = [](Scene& scene) {
            QCOMPARE(scene.store->page({}).value(QLatin1String("total")).toInt(), 2);
        };
        operation.messages = openingMessages;
    } else if (name == QLatin1String("migration")) {
        operation.opensStore = true;
        operation.legacy = true;
        operation.run = [](Scene& scene) {
            scene.store = std::make_unique<Store>(scene.directory.path());
        };
        operation.check = [](Scene& scene) {
            QCOMPARE(fixtures::querySql(scene.databasePath(), QStringLiteral("PRAGMA user_version"))
                         .toInt(),
                     2);
            QCOMPARE(fixtures::querySql(scene.databasePath(),
                                        QStringLiteral("SELECT platform FROM captures"))
                         .toString(),
                     QStringLiteral("pinduoduo"));
            QCOMPARE(scene.store->page({}).value(QLatin1String("total")).toInt(), 1);
        };
        operation.messages = openingMessages;
    }
    return operation;
}

// The outcome of a run that reported success; a Failure here fails the test.
void check(const Operation& operation, Scene& scene, int failAt)
{
    try {
        operation.check(scene);
    } catch (const Failure& failure) {
        QFAIL(qPrintable(QStringLiteral("with fault %1 the run succeeded, then: %2 %3")
                             .arg(failAt)
                             .arg(failure.status)
                             .arg(failure.message)));
    }
    if (QTest::currentTestFailed())
        qWarning("fault %d: the run succeeded with a wrong outcome", failAt);
}

void prepare(Scene& scene, const Operation& operation)
{
    QVERIFY(scene.directory.isValid());
    QVERIFY(QDir(scene.directory.path()).mkpath(QStringLiteral("out")));
    fixtures::writeFile(scene.exportPath(), earlierPackage.toUtf8());
    PackageBuilder::of({stored(3), stored(1), stored(4)}).write(scene.packagePath());
    if (operation.legacy) {
        fixtures::legacyDatabase(scene.directory.path(), 1, false);
        return;
    }
    scene.store = std::make_unique<Store>(scene.directory.path());
    scene.store->accept(stored(1));
    scene.store->accept(stored(2));
    if (operation.opensStore)
        scene.store.reset();
}

} // namespace

class FaultsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { faults::installSqliteShim(); }

    void everyStepFails_data();
    void everyStepFails();
};

void FaultsTest::everyStepFails_data()
{
    QTest::addColumn<QString>("name");
    for (const char* name : {"upload", "upload of a stored capture", "batch import", "removal",
                             "export", "store opening", "migration"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// For every N, the Nth file or database operation fails once: the operation then
// fails with its own message and leaves the store and the export target exactly as
// they were, and the same operation run again without a fault succeeds.
void FaultsTest::everyStepFails()
{
    QFETCH(QString, name);
    const Operation operation = ::operation(name);
    QVERIFY(operation.run);

    constexpr int limit = 5000;
    int injected = 0;
    for (int failAt = 1; failAt < limit; ++failAt) {
        Scene scene;
        prepare(scene, operation);
        if (QTest::currentTestFailed())
            return;
        const QStringList before = scene.snapshot();

        std::optional<Failure> failure;
        faults::arm(failAt);
        try {
            operation.run(scene);
        } catch (const Failure& thrown) {
            failure = thrown;
        }
        const bool hit = faults::disarm();
        if (QTest::currentTestFailed())
            return;

        if (!failure) {
            check(operation, scene, failAt);
            if (QTest::currentTestFailed())
                return;
            if (!hit) {
                qInfo("%s: %d faults injected", qPrintable(name), injected);
                return;
            }
            ++injected;
            continue;
        }
        ++injected;
        if (!hit || failure->status != 503 || !operation.messages.contains(failure->message))
            QFAIL(qPrintable(
                QStringLiteral("fault %1 (%2): %3 %4")
                    .arg(failAt)
                    .arg(hit ? QStringLiteral("injected") : QStringLiteral("not injected"))
                    .arg(failure->status)
                    .arg(failure->message)));
        const QStringList after = scene.snapshot();
        if (after != before)
            qWarning("fault %d: %s", failAt, qPrintable(failure->message));
        QCOMPARE(after, before);

        try {
            operation.run(scene);
        } catch (const Failure& thrown) {
            QFAIL(qPrintable(QStringLiteral("after fault %1 the next run failed: %2")
                                 .arg(failAt)
                                 .arg(thrown.message)));
        }
        check(operation, scene, 0);
        if (QTest::currentTestFailed())
            return;
    }
    QFAIL("the operation never ran out of steps to fail");
}

QTEST_GUILESS_MAIN(FaultsTest)
#include "tst_faults.moc"
