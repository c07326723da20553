#include "fixtures.h"
#include "httpclient.h"
#include "store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <tavolin/receiver.h>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

using namespace tavolin;

namespace {

const QString code = QStringLiteral("reader-code_0123456789");
const QString locked = QStringLiteral("这个资料库已被另一个提取服务打开");
const QString readOnly = QStringLiteral("资料库以只读方式打开，不能接收、导入或删除资料");
const QString notWal =
    QStringLiteral("资料库未使用 WAL 日志模式，只读打开会阻塞正在接收的服务；请先停止该服务");

QString probePath()
{
    return QStringLiteral(RECEIVER_PROBE);
}

QString databasePath(const QString& directory)
{
    return QDir(directory).filePath(QStringLiteral("products.sqlite3"));
}

// Every entry of the directory with its bytes; the -shm file by name only, since a
// reader's read marks there are SQLite's own.
QMap<QString, QByteArray> contents(const QString& directory)
{
    QMap<QString, QByteArray> found;
    const QStringList names =
        QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        found.insert(name, name.endsWith(QLatin1String("-shm"))
                               ? QByteArray()
                               : fixtures::readFile(QDir(directory).filePath(name)));
    return found;
}

// A library at the current version in WAL mode holding `count` captures, closed again.
QStringList library(const QString& directory, int count)
{
    QStringList ids;
    Store store(directory);
    for (int n = 0; n < count; ++n) {
        ids << fixtures::newId();
        store.accept(fixtures::capture(ids.last(), QString::number(700000 + n), 1700000000000 + n));
    }
    return ids;
}

// The access modes of this process's descriptors on `path`, or nothing where the platform
// does not tell.
QList<int> accessModes(const QString& path)
{
    QList<int> modes;
#ifdef Q_OS_LINUX
    const QString target = QFileInfo(path).canonicalFilePath();
    QDirIterator descriptors(QStringLiteral("/proc/self/fd"), QDir::Files | QDir::System);
    while (descriptors.hasNext()) {
        const QString link = descriptors.next();
        if (QFileInfo(link).symLinkTarget() != target)
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + QFileInfo(link).fileName());
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : info.readAll().split('\n')) {
            if (line.startsWith("flags:"))
                modes << (line.mid(6).trimmed().toInt(nullptr, 8) & O_ACCMODE);
        }
    }
#else
    Q_UNUSED(path)
#endif
    return modes;
}

int upload(quint16 port, const QString& id, const QString& goodsId)
{
    return fixtures::exchange(
               port, fixtures::uploadRequest(
                         code.toUtf8(), QJsonDocument(fixtures::envelope(id, goodsId)).toJson()))
        .status;
}

qint64 total(const QJsonObject& page)
{
    return page.value(QStringLiteral("total")).toInteger();
}

} // namespace

class ReaderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void besideAnotherProcess();
    void followsTheHoldersCommits();
    void refusals_data();
    void refusals();
};

// A library held by another process is read without a trace: the lock, the settings and
// the database stay byte for byte, no file appears, and the database is opened for
// reading only. Once the holder is gone, the reader takes the directory over.
void ReaderTest::besideAnotherProcess()
{
    QTemporaryDir temporary;
    const QString directory = QDir(temporary.filePath(QStringLiteral("data"))).absolutePath();
    QVERIFY(QDir().mkpath(directory));
    const QStringList ids = library(directory, 3);
    fixtures::writeFile(QDir(directory).filePath(QStringLiteral("desktop.ini")),
                        "[connection]\nport=8765\n");

    fixtures::RunningProcess holder(new QProcess);
    holder->start(probePath(), {directory, QStringLiteral("120000")});
    QVERIFY(QTest::qWaitFor([&holder] { return holder->canReadLine(); }, 10000));
    QCOMPARE(holder->readLine(), QStringLiteral("ready %1\n").arg(directory).toUtf8());
    const QMap<QString, QByteArray> before = contents(directory);
    QVERIFY(before.contains(QStringLiteral("receiver.lock")));
    QVERIFY(before.contains(QStringLiteral("products.sqlite3-wal")));

    Receiver reader;
    QSignalSpy notices(&reader, &Receiver::notice);
    QSignalSpy held(&reader, &Receiver::heldElsewhere);
    QSignalSpy reading(&reader, &Receiver::readingReady);
    QSignalSpy pages(&reader, &Receiver::pageReady);
    QSignalSpy details(&reader, &Receiver::detailReady);
    QSignalSpy listening(&reader, &Receiver::listeningChanged);
    QSignalSpy changes(&reader, &Receiver::libraryChanged);

    reader.initialize(directory);
    QCOMPARE(held.takeFirst(), QVariantList{true});
    QCOMPARE(notices.takeFirst(), (QVariantList{locked, true}));

    reader.initializeForReading(directory);
    QCOMPARE(reading.takeFirst(), QVariantList{directory});
    QCOMPARE(held.takeFirst(), QVariantList{true});
    QVERIFY(notices.isEmpty());

    reader.query();
    QCOMPARE(total(pages.takeFirst().first().toJsonObject()), 3);
    reader.detail(ids.first());
    QCOMPARE(details.takeFirst().first().toJsonObject().value(QStringLiteral("capture_id")),
             ids.first());
    const QString exported = temporary.filePath(QStringLiteral("three.zip"));
    reader.exportZip(ids, exported);
    QCOMPARE(notices.takeFirst(), (QVariantList{QStringLiteral("商品资料 ZIP 已导出"), false}));
    QVERIFY(QFileInfo(exported).size() > 0);

    // What would write is refused, saying why.
    reader.start(QStringLiteral("127.0.0.1"), 0, code);
    QCOMPARE(listening.takeFirst(), (QVariantList{false, 0, readOnly}));
    QCOMPARE(notices.takeFirst(), (QVariantList{readOnly, true}));
    reader.importZip(exported);
    QCOMPARE(notices.takeFirst(),
             (QVariantList{QStringLiteral("导入未完成，整批未写入：") + readOnly, true}));
    reader.remove({ids.first()});
    QCOMPARE(notices.takeFirst(), (QVariantList{readOnly, true}));
    reader.initializeForReading(directory);
    QCOMPARE(notices.takeFirst(), (QVariantList{QStringLiteral("资料库已经初始化"), true}));
    QVERIFY(changes.isEmpty());

    // SQLite opens the log read-write for every connection; a read-only one never writes
    // it, as the bytes below show.
    const QList<int> modes = accessModes(databasePath(directory));
#ifdef Q_OS_LINUX
    QVERIFY(!modes.isEmpty());
#endif
    for (const int mode : modes)
        QCOMPARE(mode, O_RDONLY);
    QCOMPARE(contents(directory), before);

    // Still held: taking over is refused and the library stays readable.
    reader.initialize(directory);
    QCOMPARE(notices.takeFirst(), (QVariantList{locked, true}));
    reader.query();
    QCOMPARE(pages.size(), 1);
    pages.clear();

    // A holder that dies leaves its lock file behind, which counts as free.
    holder->kill();
    QVERIFY(holder->waitForFinished());
    QVERIFY(QFile::exists(QDir(directory).filePath(QStringLiteral("receiver.lock"))));
    QTRY_COMPARE_WITH_TIMEOUT(held.size(), 2, 5000);
    QCOMPARE(held.last(), QVariantList{false});

    // A holder that comes back is seen holding again.
    holder.reset(new QProcess);
    holder->start(probePath(), {directory, QStringLiteral("120000")});
    QVERIFY(QTest::qWaitFor([&holder] { return holder->canReadLine(); }, 10000));
    QCOMPARE(holder->readLine(), QStringLiteral("ready %1\n").arg(directory).toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(held.size(), 3, 5000);
    QCOMPARE(held.last(), QVariantList{true});
    holder->kill();
    QVERIFY(holder->waitForFinished());
    QTRY_COMPARE_WITH_TIMEOUT(held.size(), 4, 5000);
    QCOMPARE(held.last(), QVariantList{false});

    QSignalSpy ready(&reader, &Receiver::ready);
    reader.initialize(directory);
    QCOMPARE(ready.size(), 1);
    QVERIFY(notices.isEmpty());
    reader.start(QStringLiteral("127.0.0.1"), 0, code);
    QCOMPARE(listening.last().first().toBool(), true);
    const quint16 port = listening.last().at(1).value<quint16>();
    QCOMPARE(upload(port, fixtures::newId(), QStringLiteral("800001")), 201);
    reader.query();
    QCOMPARE(total(pages.takeFirst().first().toJsonObject()), 4);
    // The lock is ours now: a second process is refused.
    QCOMPARE(fixtures::runProcess(probePath(), {directory, QStringLiteral("0")}).standardOutput,
             QStringLiteral("notice 1 %1\n").arg(locked).toUtf8());
}

// The holder's commits reach the reader as library changes within about a second, its
// pages follow them past the page cache, and it keeps no snapshot that would stop the
// holder's checkpoints.
void ReaderTest::followsTheHoldersCommits()
{
    QTemporaryDir temporary;
    const QString directory = temporary.path();
    Receiver holder;
    QSignalSpy holderListening(&holder, &Receiver::listeningChanged);
    holder.initialize(directory);
    holder.start(QStringLiteral("127.0.0.1"), 0, code);
    QCOMPARE(holderListening.size(), 1);
    const quint16 port = holderListening.first().at(1).value<quint16>();
    QCOMPARE(upload(port, fixtures::newId(), QStringLiteral("900001")), 201);

    Receiver reader;
    QSignalSpy reading(&reader, &Receiver::readingReady);
    QSignalSpy pages(&reader, &Receiver::pageReady);
    QSignalSpy changes(&reader, &Receiver::libraryChanged);
    reader.initializeForReading(directory);
    QCOMPARE(reading.size(), 1);
    reader.query();
    reader.query(QJsonObject{{QStringLiteral("latest"), false}});
    QCOMPARE(total(pages.takeFirst().first().toJsonObject()), 1);
    pages.clear();

    for (int n = 0; n < 3; ++n) {
        QCOMPARE(upload(port, fixtures::newId(), QStringLiteral("90000%1").arg(n + 2)), 201);
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 3000);
        changes.clear();
        reader.query();
        const QJsonObject page = pages.takeFirst().first().toJsonObject();
        QCOMPARE(total(page), n + 2);
        QCOMPARE(page.value(QStringLiteral("goods")).toInteger(), n + 2);
    }
    // A second of quiet brings no change.
    QTest::qWait(1500);
    QVERIFY(changes.isEmpty());

    // Between its operations the reader holds no read transaction: a checkpoint that has
    // to wait for every reader completes at once.
    const QVariant busy = fixtures::querySql(databasePath(directory),
                                             QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    QCOMPARE(busy.toInt(), 0);
    QCOMPARE(QFileInfo(databasePath(directory) + QStringLiteral("-wal")).size(), 0);
}

void ReaderTest::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing directory")
        << QStringLiteral("missing") << QStringLiteral("资料目录不存在，无法只读打开");
    QTest::newRow("no library") << QStringLiteral("empty")
                                << QStringLiteral("资料目录中还没有资料库，无法只读打开");
    QTest::newRow("rollback journal") << QStringLiteral("rollback") << notWal;
    QTest::newRow("older version, log checkpointed")
        << QStringLiteral("older")
        << QStringLiteral("资料库需要先由接收服务升级，暂时无法只读打开");
    QTest::newRow("newer version, log checkpointed")
        << QStringLiteral("newer") << QStringLiteral("资料库来自更新版本，请使用对应的新版程序");
    QTest::newRow("newer version in the log")
        << QStringLiteral("newer in log")
        << QStringLiteral("资料库来自更新版本，请使用对应的新版程序");
    QTest::newRow("not a database")
        << QStringLiteral("garbage")
        << QStringLiteral("本地数据库操作失败，请检查磁盘空间和数据目录");
}

// Refused for reading with a reason, and the directory as it was.
void ReaderTest::refusals()
{
    QFETCH(QString, setup);
    QFETCH(QString, message);
    QTemporaryDir temporary;
    QString directory = temporary.path();
    const QString path = databasePath(directory);
    std::unique_ptr<fixtures::Connection> writer;
    if (setup == QLatin1String("missing"))
        directory = temporary.filePath(QStringLiteral("missing"));
    else if (setup == QLatin1String("rollback"))
        fixtures::legacyDatabase(directory, 2, true);
    else if (setup == QLatin1String("older") || setup == QLatin1String("newer")) {
        fixtures::legacyDatabase(directory, setup == QLatin1String("older") ? 1 : 3, true);
        QVERIFY(fixtures::runSql(path, {QStringLiteral("PRAGMA journal_mode=WAL")}));
    } else if (setup == QLatin1String("newer in log")) {
        // A writer keeps the log open, so the new version sits in it, not in the header.
        library(directory, 1);
        writer = std::make_unique<fixtures::Connection>(path);
        QSqlQuery query(writer->database());
        QVERIFY(query.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")));
        QVERIFY(query.exec(QStringLiteral("PRAGMA user_version=3")));
    } else if (setup == QLatin1String("garbage"))
        fixtures::writeFile(path, QByteArray(4096, 'x'));
    const QMap<QString, QByteArray> before = contents(temporary.path());

    Receiver reader;
    QSignalSpy notices(&reader, &Receiver::notice);
    QSignalSpy reading(&reader, &Receiver::readingReady);
    reader.initializeForReading(directory);
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices.first(), (QVariantList{message, true}));
    QVERIFY(reading.isEmpty());
    QCOMPARE(contents(temporary.path()).keys(), before.keys());
    QCOMPARE(contents(temporary.path()), before);
    reader.query();
    QCOMPARE(notices.last(), (QVariantList{QStringLiteral("资料库尚未就绪"), true}));
}

QTEST_GUILESS_MAIN(ReaderTest)
#include "tst_reader.moc"
