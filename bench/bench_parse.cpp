// Peak anonymous memory of the three ways a product detail is parsed (an upload over
// loopback, a package import, a detail read) for documents built to make the parser
// spend the most, against a real product detail of the same size; and the peak resident
// memory (VmHWM) of uploads and imports against the same run with every document on the
// fast path, as it was before documents too costly there went to Qt's parser. Each
// figure is measured in a process of its own that does nothing else.
//
//   bench_parse                            runs everything and prints the figures
//   bench_parse serve                      serves one upload on a fresh store
//   bench_parse import <package>           imports a package into a fresh store
//   bench_parse detail <directory> <id>    reads one stored capture's detail
//
// Each child prints "outcome <status> <message>", "rssanon <MB>" and "vmhwm <MiB>". With
// BENCH_UNBOUNDED=1 in its environment, it keeps every document on the fast path.
#include "archive.h"
#include "benchdata.h"
#include "canonical.h"
#include "capture.h"
#include "failure.h"
#include "http.h"
#include "json.h"
#include "request.h"
#include "store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <tavolin/receiver.h>

using namespace tavolin;

namespace {

const QByteArray token = "bench-token-0123456789";
const QString goodsId = QStringLiteral("123456789");

struct Shape
{
    QString name;
    QString description;
    QByteArray product; // the detail as stored and packaged
    QByteArray body;    // the upload
};

QByteArray envelope(const QByteArray& product)
{
    return R"({"protocol":1,"platform":"pinduoduo",)"
           R"("capture_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
           R"("run_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3302","goods_id":")" +
           goodsId.toLatin1() + R"(","captured_at":1700000000000,"product":)" + product + "}";
}

// A product detail whose "sku" holds `arrays` arrays of one number each.
QByteArray tinyArrays(qsizetype arrays)
{
    QByteArray sku;
    sku.reserve(arrays * 4);
    for (qsizetype n = 0; n < arrays; ++n)
        sku.append(n ? ",[0]" : "[0]");
    return R"({"activity_collection":{},"goods":{"goods_id":")" + goodsId.toLatin1() +
           R"("},"price":{},"secondary_api":{},"section_list":[],"sku":[)" + sku + "]}";
}

QList<Shape> shapes()
{
    const qint64 room = 1024; // the envelope around the product
    QList<Shape> list;
    const QByteArray real = QJsonDocument(bench::product(goodsId, maxProductBytes - room))
                                .toJson(QJsonDocument::Compact);
    list.append(
        {QStringLiteral("real"), QStringLiteral("a real 16 MiB product"), real, envelope(real)});
    const QByteArray sku = tinyArrays((maxProductBytes - room) / 4);
    list.append({QStringLiteral("sku"), QStringLiteral("16 MiB of \"sku\":[[0],[0],...]"), sku,
                 envelope(sku)});
    QByteArray arrays = "[[0]";
    arrays.reserve(maxProductBytes);
    while (arrays.size() < maxProductBytes - room)
        arrays.append(",[0]");
    arrays.append(']');
    list.append({QStringLiteral("arrays"), QStringLiteral("16 MiB of [0],"), arrays, arrays});
    // The heaviest upload still accepted: what the limit lets through at most.
    qsizetype count = maxParseWeight / 196;
    while (parseWeight(envelope(tinyArrays(count))) > maxParseWeight)
        count -= 1000;
    const QByteArray limit = tinyArrays(count);
    list.append({QStringLiteral("limit"),
                 QStringLiteral("the heaviest accepted (%1 MiB of tiny arrays)")
                     .arg(limit.size() / 1048576.0, 0, 'f', 1),
                 limit, envelope(limit)});
    // Many values and members for little text: costly on the fast path.
    const auto repeated = [](const QByteArray& head, const QByteArray& piece,
                             const QByteArray& tail, qint64 size) {
        QByteArray text = head;
        text.reserve(size);
        while (text.size() + piece.size() + tail.size() <= size)
            text.append(piece);
        if (text.endsWith(','))
            text.chop(1);
        return text + tail;
    };
    const QByteArray zeros = repeated("[", "0,", "]", maxProductBytes);
    list.append({QStringLiteral("zeros"), QStringLiteral("16 MiB of [0,0,...]"), zeros, zeros});
    const QByteArray members = repeated("{", "\"\":0,", "}", maxProductBytes);
    list.append(
        {QStringLiteral("members"), QStringLiteral("16 MiB of {\"\":0,...}"), members, members});
    const QByteArray texts = repeated("{", "\"\":\"\",", "}", maxProductBytes);
    list.append(
        {QStringLiteral("texts"), QStringLiteral("16 MiB of {\"\":\"\",...}"), texts, texts});
    // A valid detail that is one member over and over; its upload is the largest a request
    // may be, and accepted.
    const QByteArray skeleton = tinyArrays(0).mid(1);
    const QByteArray duplicates =
        repeated("{", "\"\":0,", "", maxProductBytes - skeleton.size()) + ',' + skeleton;
    const QByteArray largest =
        envelope(repeated("{", "\"\":0,", "", maxContentLength - envelope(skeleton).size() - 1) +
                 ',' + skeleton);
    list.append({QStringLiteral("duplicates"),
                 QStringLiteral("a valid detail of duplicate members (upload %1 MB)")
                     .arg(largest.size() / 1e6, 0, 'f', 1),
                 duplicates, largest});
    return list;
}

void report(int status, const QString& message, bench::PeakRssAnon& peak)
{
    const double rssAnon = peak.stop();
    std::printf("outcome %d %s\nrssanon %.3f\nvmhwm %.1f\n", status, qPrintable(message), rssAnon,
                bench::processStatusKiB("VmHWM") / 1024.0);
    std::fflush(stdout);
}

int serve()
{
    QTemporaryDir directory;
    Store store(directory.path());
    HttpServer server(store, [] {});
    server.start(QStringLiteral("127.0.0.1"), 0, QString::fromLatin1(token));
    bench::PeakRssAnon peak;
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    // Done once the one connection has been served and has closed.
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        seen = seen || server.servedConnections() > 0;
        if (seen && server.servedConnections() == 0)
            QCoreApplication::quit();
    });
    poll.start(5);
    QCoreApplication::exec();
    report(0, QStringLiteral("served"), peak);
    return 0;
}

int import(const QString& package)
{
    QTemporaryDir directory;
    Store store(directory.path());
    bench::PeakRssAnon peak;
    int added = 0;
    int existing = 0;
    try {
        Archive::importZip(store, package, added, existing, [](int, int) {});
        report(0, QStringLiteral("imported %1").arg(added), peak);
    } catch (const Failure& failure) {
        report(failure.status, failure.message, peak);
    }
    return 0;
}

int detail(const QString& directory, const QString& captureId)
{
    Receiver receiver;
    receiver.initialize(directory);
    bench::PeakRssAnon peak;
    QString outcome = QStringLiteral("nothing");
    QObject::connect(&receiver, &Receiver::detailReady,
                     [&](const QJsonObject&) { outcome = QStringLiteral("detail read"); });
    QObject::connect(&receiver, &Receiver::notice,
                     [&](const QString& message, bool) { outcome = message; });
    receiver.detail(captureId);
    report(0, outcome, peak);
    return 0;
}

QByteArray value(const QByteArray& output, const QByteArray& key)
{
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith(key + ' '))
            return line.mid(key.size() + 1);
    }
    return {};
}

struct Measured
{
    double peakMb = 0;
    double highWaterMiB = 0;
    QByteArray outcome;
};

Measured finish(QProcess& child)
{
    child.waitForFinished(300000);
    const QByteArray output = child.readAllStandardOutput();
    return {value(output, "rssanon").toDouble(), value(output, "vmhwm").toDouble(),
            value(output, "outcome")};
}

// The child's environment: every document on the fast path when `unbounded`.
void prepare(QProcess& child, bool unbounded)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (unbounded)
        environment.insert(QStringLiteral("BENCH_UNBOUNDED"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
}

Measured measureUpload(const QByteArray& body, bool unbounded = false)
{
    QProcess child;
    prepare(child, unbounded);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("serve")});
    child.waitForReadyRead(30000);
    const quint16 port = quint16(value(child.readLine(), "port").trimmed().toUInt());
    QTcpSocket socket;
    QByteArray response;
    QObject::connect(&socket, &QIODevice::readyRead,
                     [&socket, &response] { response += socket.readAll(); });
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (socket.waitForConnected(10000)) {
        socket.write("POST /api/v1/products HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n");
        socket.write(body);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(60000)) {
        }
        while (socket.state() == QAbstractSocket::ConnectedState &&
               socket.waitForReadyRead(120000)) {
        }
    }
    Measured measured = finish(child);
    const qsizetype bodyStart = response.indexOf("\r\n\r\n");
    measured.outcome = response.left(response.indexOf("\r\n")).mid(9) + ' ' +
                       (bodyStart < 0 ? QByteArray() : response.mid(bodyStart + 4));
    return measured;
}

Measured measureChild(const QStringList& arguments, bool unbounded = false)
{
    QProcess child;
    prepare(child, unbounded);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    return finish(child);
}

QString shapeId(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// Stores `product` as is, the way an older version or other software could have.
void storeAsIs(const QString& databasePath, const QString& captureId, const QByteArray& product)
{
    const QString connection = QStringLiteral("bench-parse");
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        database.setDatabaseName(databasePath);
        database.open();
        QSqlQuery insert(database);
        insert.prepare(QStringLiteral(
            "INSERT INTO captures(capture_id,run_id,goods_id,title,captured_at,received_at,"
            "source,sha256,product,platform) VALUES(?,'',?,'',1700000000000,?,?,?,?,"
            "'pinduoduo')"));
        insert.addBindValue(captureId);
        insert.addBindValue(goodsId);
        insert.addBindValue(QDateTime::currentMSecsSinceEpoch());
        insert.addBindValue(QStringLiteral("ZIP 导入"));
        insert.addBindValue(sha256Hex(product));
        insert.addBindValue(product);
        if (!insert.exec())
            std::printf("storing failed: %s\n", qPrintable(insert.lastError().text()));
    }
    QSqlDatabase::removeDatabase(connection);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    ignoreFastPathCost(qEnvironmentVariableIntValue("BENCH_UNBOUNDED") == 1);
    const QStringList arguments = application.arguments();
    if (arguments.value(1) == QLatin1String("serve"))
        return serve();
    if (arguments.value(1) == QLatin1String("import"))
        return import(arguments.value(2));
    if (arguments.value(1) == QLatin1String("detail"))
        return detail(arguments.value(2), arguments.value(3));

    QTemporaryDir directory;
    const QString store = directory.filePath(QStringLiteral("store"));
    QDir().mkpath(store);
    const QList<Shape> list = shapes();
    {
        // Export copies the stored bytes without parsing them: the packages of the
        // hostile shapes come from rows stored as they are.
        Store writer(store);
        for (int n = 0; n < list.size(); ++n) {
            storeAsIs(QDir(store).filePath(QStringLiteral("products.sqlite3")), shapeId(n),
                      list.at(n).product);
            Archive::exportZip(writer, {shapeId(n)},
                               directory.filePath(list.at(n).name + QStringLiteral(".zip")),
                               [](int, int) {});
        }
    }

    QList<Measured> uploads;
    QList<Measured> imports;
    QList<Measured> details;
    QList<Measured> unboundedUploads;
    QList<Measured> unboundedImports;
    for (int n = 0; n < list.size(); ++n) {
        const Shape& shape = list.at(n);
        std::printf("%s: product %.1f MiB, weight %.0f MiB (limit %.0f MiB)\n",
                    qPrintable(shape.description), shape.product.size() / 1048576.0,
                    parseWeight(shape.body) / 1048576.0, maxParseWeight / 1048576.0);
        const QStringList import{QStringLiteral("import"),
                                 directory.filePath(shape.name + QStringLiteral(".zip"))};
        uploads.append(measureUpload(shape.body));
        imports.append(measureChild(import));
        details.append(measureChild({QStringLiteral("detail"), store, shapeId(n)}));
        unboundedUploads.append(measureUpload(shape.body, true));
        unboundedImports.append(measureChild(import, true));
        for (const auto& [way, measured] :
             {std::pair{"upload", uploads.last()}, std::pair{"import", imports.last()},
              std::pair{"detail", details.last()},
              std::pair{"upload, all on the fast path", unboundedUploads.last()},
              std::pair{"import, all on the fast path", unboundedImports.last()}})
            std::printf("  %s: peak RssAnon %.1f MB, VmHWM %.1f MiB, %s\n", way, measured.peakMb,
                        measured.highWaterMiB, measured.outcome.constData());
        std::fflush(stdout);
    }
    // Against the same run with every document on the fast path, as before the cost of
    // that path was bounded.
    for (int n = 0; n < list.size(); ++n) {
        const QString shape = list.at(n).description;
        bench::figure(QStringLiteral("peak resident memory, upload of %1 (VmHWM MiB; baseline "
                                     "every document on the fast path)")
                          .arg(shape),
                      uploads.at(n).highWaterMiB, unboundedUploads.at(n).highWaterMiB, "MiB", 1);
        bench::figure(QStringLiteral("peak resident memory, import of %1 (VmHWM MiB; baseline "
                                     "every document on the fast path)")
                          .arg(shape),
                      imports.at(n).highWaterMiB, unboundedImports.at(n).highWaterMiB, "MiB", 1);
    }
    // Against the real product: what a product of the same size costs anyway.
    for (int n = 1; n < list.size(); ++n) {
        const QString shape = list.at(n).description;
        bench::figure(QStringLiteral("parse memory, upload of %1 (peak RssAnon MB; baseline a "
                                     "real 16 MiB product)")
                          .arg(shape),
                      uploads.at(n).peakMb, uploads.at(0).peakMb, "MB", 1);
        bench::figure(QStringLiteral("parse memory, import of %1 (peak RssAnon MB; baseline a "
                                     "real 16 MiB product)")
                          .arg(shape),
                      imports.at(n).peakMb, imports.at(0).peakMb, "MB", 1);
        bench::figure(QStringLiteral("parse memory, detail read of %1 stored (peak RssAnon MB; "
                                     "baseline a real 16 MiB product)")
                          .arg(shape),
                      details.at(n).peakMb, details.at(0).peakMb, "MB", 1);
    }
    return 0;
}
