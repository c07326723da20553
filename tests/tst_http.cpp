#include "capture.h"
#include "failure.h"
#include "fixtures.h"
#include "http.h"
#include "httpclient.h"
#include "store.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

using namespace tavolin;
using fixtures::RawClient;

namespace {

const QString code = QStringLiteral("pairing-code_0123456789");
const QByteArray token = code.toUtf8();

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray errorJson(const char* message)
{
    return R"({"accepted":false,"error":")" + QByteArray(message) + R"("})";
}

QByteArray acceptedJson(const QString& captureId, bool duplicate)
{
    return R"({"accepted":true,"capture_id":")" + captureId.toUtf8() + R"(","duplicate":)" +
           (duplicate ? "true" : "false") + "}";
}

const QString firstId = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-a0b1c2d3e4f5");

} // namespace

class HttpTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void endpoints_data();
    void endpoints();
    void duplicateAndConflict();
    void curlUpload();
    void largeUploads();
    void busy();
    void refusedBeforeBody();
    void refusalsWhileUploading_data();
    void refusalsWhileUploading();
    void refusalDrainsInItsPlace();
    void keepsServing();
    void startFailures_data();
    void startFailures();
    void addresses();
    void restartAbortsClients();
    void stopEndsRefusals();
    void checkpointsWhenIdle();

private:
    quint16 port() const { return server->port(); }

    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<Store> store;
    std::unique_ptr<HttpServer> server;
    int changes = 0;
};

void HttpTest::init()
{
    directory = std::make_unique<QTemporaryDir>();
    store = std::make_unique<Store>(directory->path());
    changes = 0;
    server = std::make_unique<HttpServer>(*store, [this] { ++changes; });
    server->start(QStringLiteral("127.0.0.1"), 0, code);
    QVERIFY(server->isListening());
}

void HttpTest::cleanup()
{
    server.reset();
    store.reset();
    directory.reset();
}

void HttpTest::endpoints_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<int>("changes");

    const QByteArray envelope = compact(fixtures::envelope(firstId.toUpper()));
    QTest::newRow("health") << fixtures::healthRequest(token)
                            << fixtures::expectedResponse(200, "OK",
                                                          R"({"protocol":1,"service":"tavolin"})")
                            << 0;
    QTest::newRow("health wrong code")
        << fixtures::healthRequest("pairing-code_0123456788")
        << fixtures::expectedResponse(401, "Unauthorized", errorJson("连接码不正确")) << 0;
    QTest::newRow("unknown path without code")
        << fixtures::httpRequest("GET", "/admin", {"Host: x"})
        << fixtures::expectedResponse(401, "Unauthorized", errorJson("连接码不正确")) << 0;
    QTest::newRow("unknown path")
        << fixtures::httpRequest("GET", "/admin", {"Host: x", "Authorization: Bearer " + token})
        << fixtures::expectedResponse(404, "Not Found", errorJson("接口不存在")) << 0;
    QTest::newRow("upload") << fixtures::uploadRequest(token, envelope)
                            << fixtures::expectedResponse(201, "Created",
                                                          acceptedJson(firstId, false))
                            << 1;
    QTest::newRow("upload of an array")
        << fixtures::uploadRequest(token, "[" + envelope + "]")
        << fixtures::expectedResponse(400, "Bad Request", errorJson("JSON 内容无效")) << 0;
    QTest::newRow("upload of no JSON")
        << fixtures::uploadRequest(token, "capture")
        << fixtures::expectedResponse(400, "Bad Request", errorJson("JSON 内容无效")) << 0;
    QJsonObject badId = fixtures::envelope(firstId);
    badId.insert(QStringLiteral("capture_id"), QStringLiteral("x"));
    QTest::newRow("invalid capture")
        << fixtures::uploadRequest(token, compact(badId))
        << fixtures::expectedResponse(400, "Bad Request", errorJson("提取编号格式无效")) << 0;
    QTest::newRow("bad request line")
        << QByteArray("GET /api/v1/health HTTP/2\r\n\r\n")
        << fixtures::expectedResponse(400, "Bad Request", errorJson("HTTP 请求无效")) << 0;
    QTest::newRow("too large")
        << fixtures::httpRequest("POST", "/api/v1/products",
                                 {"Host: x", "Authorization: Bearer " + token,
                                  "Content-Type: application/json", "Content-Length: 17825793"})
        << fixtures::expectedResponse(413, "Payload Too Large", errorJson("商品请求超过大小限制"))
        << 0;
    QTest::newRow("wrong type") << fixtures::httpRequest(
                                       "POST", "/api/v1/products",
                                       {"Host: x", "Authorization: Bearer " + token,
                                        "Content-Type: text/plain", "Content-Length: 2"},
                                       "{}")
                                << fixtures::expectedResponse(415, "Unsupported Media Type",
                                                              errorJson("需要 JSON 商品详情"))
                                << 0;
}

void HttpTest::endpoints()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, response);
    QFETCH(int, changes);

    QCOMPARE(fixtures::exchange(port(), request).raw, response);
    QCOMPARE(this->changes, changes);
    QTRY_COMPARE(server->servedConnections(), 0);
}

void HttpTest::duplicateAndConflict()
{
    const QByteArray envelope = compact(fixtures::envelope(firstId));
    fixtures::Response response =
        fixtures::exchange(port(), fixtures::uploadRequest(token, envelope));
    QCOMPARE(response.status, 201);
    response = fixtures::exchange(port(), fixtures::uploadRequest(token, envelope));
    QCOMPARE(response.raw, fixtures::expectedResponse(200, "OK", acceptedJson(firstId, true)));
    QCOMPARE(changes, 1);

    const QByteArray storedDigest = store->read(firstId).sha256;
    QJsonObject other = fixtures::envelope(firstId);
    other.insert(QStringLiteral("captured_at"), qint64(1700000000001));
    response = fixtures::exchange(port(), fixtures::uploadRequest(token, compact(other)));
    QCOMPARE(response.raw,
             fixtures::expectedResponse(409, "Conflict",
                                        errorJson("相同提取编号对应不同内容，已保留原记录")));
    QCOMPARE(store->read(firstId).sha256, storedDigest);
    QCOMPARE(store->read(firstId).capturedAt, 1700000000000);
    QCOMPARE(changes, 1);
}

void HttpTest::curlUpload()
{
    const QString body = directory->filePath(QStringLiteral("envelope.json"));
    fixtures::writeFile(body, QJsonDocument(fixtures::envelope(firstId)).toJson());
    const QStringList arguments{
        QStringLiteral("-sS"),
        QStringLiteral("--max-time"),
        QStringLiteral("10"),
        QStringLiteral("-H"),
        QStringLiteral("Authorization: Bearer ") + code,
        QStringLiteral("-H"),
        QStringLiteral("Content-Type: application/json; charset=utf-8"),
        QStringLiteral("--data-binary"),
        QLatin1Char('@') + body,
        QStringLiteral("-w"),
        QStringLiteral("\n%{http_code}"),
        QStringLiteral("http://127.0.0.1:%1/api/v1/products").arg(port()),
    };
    fixtures::ProcessResult first = fixtures::runProcess(QStringLiteral("curl"), arguments);
    QVERIFY2(first.finished && first.exitCode == 0, first.standardError.constData());
    QCOMPARE(first.standardOutput, acceptedJson(firstId, false) + "\n201");
    fixtures::ProcessResult second = fixtures::runProcess(QStringLiteral("curl"), arguments);
    QCOMPARE(second.standardOutput, acceptedJson(firstId, true) + "\n200");
    QCOMPARE(changes, 1);
}

// Near the size limits the body arrives in many reads of the socket.
void HttpTest::largeUploads()
{
    // `productBytes` of compact product detail.
    const auto envelopeOfSize = [](const QString& id, qsizetype productBytes) -> QByteArray {
        QJsonObject envelope = fixtures::envelope(id);
        envelope.insert(QStringLiteral("product"), fixtures::productOfSize(productBytes));
        return compact(envelope);
    };
    const QString largest = fixtures::newId();
    const QByteArray fits = envelopeOfSize(largest, maxProductBytes);
    fixtures::Response response =
        fixtures::exchange(port(), fixtures::uploadRequest(token, fits), 30000);
    QCOMPARE(response.body, acceptedJson(largest, false));
    QCOMPARE(store->read(largest).product.size(), maxProductBytes);

    const QByteArray over = envelopeOfSize(fixtures::newId(), maxProductBytes + 1);
    response = fixtures::exchange(port(), fixtures::uploadRequest(token, over), 30000);
    QCOMPARE(response.raw, fixtures::expectedResponse(413, "Payload Too Large",
                                                      errorJson("商品详情超过 16 MiB")));

    // Within the size, but gigabytes to parse: refused as too large before parsing.
    QByteArray heavy = compact(fixtures::envelope(fixtures::newId()));
    heavy.replace(compact(fixtures::product()),
                  fixtures::tinyArraysProduct(maxProductBytes - 1024));
    response = fixtures::exchange(port(), fixtures::uploadRequest(token, heavy), 30000);
    QCOMPARE(response.raw, fixtures::expectedResponse(413, "Payload Too Large",
                                                      errorJson("商品详情超过 16 MiB")));
    QCOMPARE(changes, 1);
}

void HttpTest::busy()
{
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawClient>(port()));
        QVERIFY(held.back()->waitConnected());
    }
    QTRY_COMPARE(server->servedConnections(), 8);

    // Every refused client gets the whole refusal, also when many arrive at once.
    const QByteArray refusal =
        fixtures::expectedResponse(503, "Request Failed", errorJson("receiver_busy"));
    QCOMPARE(refusal.size() - refusal.indexOf("\r\n\r\n") - 4, 42);
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 12; ++i) {
        refused.push_back(std::make_unique<RawClient>(port()));
        if (i % 2 == 0)
            refused.back()->send(fixtures::healthRequest(token));
    }
    for (auto& client : refused) {
        QVERIFY(client->waitClosed());
        QCOMPARE(client->received(), refusal);
    }
    QCOMPARE(server->servedConnections(), 8);

    // An answered connection counts until it has closed; a freed place serves again.
    held.front()->send(fixtures::healthRequest(token));
    QVERIFY(held.front()->waitClosed());
    QTRY_COMPARE(server->servedConnections(), 7);
    QCOMPARE(fixtures::exchange(port(), fixtures::healthRequest(token)).status, 200);
    QTRY_COMPARE(server->servedConnections(), 7);
    held[1]->abort();
    QTRY_COMPARE(server->servedConnections(), 6);

    RawClient seventh(port());
    RawClient eighth(port());
    QVERIFY(seventh.waitConnected() && eighth.waitConnected());
    QTRY_COMPARE(server->servedConnections(), 8);
    RawClient ninth(port());
    ninth.send(fixtures::healthRequest(token));
    QVERIFY(ninth.waitClosed());
    QCOMPARE(ninth.received(), refusal);
    eighth.send(fixtures::healthRequest(token));
    QVERIFY(eighth.waitClosed());
    QCOMPARE(fixtures::parseResponse(eighth.received()).status, 200);
}

void HttpTest::refusedBeforeBody()
{
    // The code is checked as soon as the head is complete: no body byte is awaited.
    RawClient client(port());
    QVERIFY(client.waitConnected());
    client.send(fixtures::httpRequest("POST", "/api/v1/products",
                                      {"Host: x", "Authorization: Bearer wrong-code-0123456789",
                                       "Content-Type: application/json", "Content-Length: 1000000"},
                                      "{\"protocol\":"));
    QVERIFY(client.waitClosed(2000));
    QCOMPARE(client.received(),
             fixtures::expectedResponse(401, "Unauthorized", errorJson("连接码不正确")));
}

void HttpTest::refusalsWhileUploading_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("bodyBytes");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("full"); // eight other clients hold every place

    const QString json = QStringLiteral("application/json");
    QTest::newRow("wrong code") << QStringLiteral("wrong-code-0123456789") << json << (8 << 20)
                                << errorJson("连接码不正确") + "\n401" << false;
    QTest::newRow("wrong type") << code << QStringLiteral("text/plain") << (8 << 20)
                                << errorJson("需要 JSON 商品详情") + "\n415" << false;
    QTest::newRow("too large") << code << json << int(maxContentLength + (1 << 20))
                               << errorJson("商品请求超过大小限制") + "\n413" << false;
    QTest::newRow("busy") << code << json << (8 << 20) << errorJson("receiver_busy") + "\n503"
                          << true;
}

// A real client that writes its whole upload before it reads, as phones' clients do,
// reads the whole refusal of its head, with no reset on the way.
void HttpTest::refusalsWhileUploading()
{
    QFETCH(QString, code);
    QFETCH(QString, type);
    QFETCH(int, bodyBytes);
    QFETCH(QByteArray, output);
    QFETCH(bool, full);

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; full && i < 8; ++i) {
        held.push_back(std::make_unique<RawClient>(port()));
        QVERIFY(held.back()->waitConnected());
    }
    QTRY_COMPARE(server->servedConnections(), qsizetype(held.size()));

    const QString client =
        QStringLiteral("import http.client, sys\n"
                       "port, code, type, size = sys.argv[1:]\n"
                       "c = http.client.HTTPConnection('127.0.0.1', int(port), timeout=10)\n"
                       "c.request('POST', '/api/v1/products', b' ' * int(size),\n"
                       "          {'Authorization': 'Bearer ' + code, 'Content-Type': type})\n"
                       "r = c.getresponse()\n"
                       "sys.stdout.buffer.write(r.read() + b'\\n' + str(r.status).encode())\n");
    const fixtures::ProcessResult result = fixtures::runProcess(
        QStringLiteral("python3"), {QStringLiteral("-c"), client, QString::number(port()), code,
                                    type, QString::number(bodyBytes)});
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == 0, result.standardError.constData());
    QCOMPARE(result.standardOutput, output);
    held.clear();
    QTRY_COMPARE(server->servedConnections(), 0);
    QCOMPARE(changes, 0);
}

// A client that stops sending half-way through a refused body and keeps its connection
// open: it still reads the whole refusal and its end at once, the connection holds its
// place among the eight while it drains, and gives it up after about two seconds. One
// that sends its declared body whole gives it up as soon as that is in.
void HttpTest::refusalDrainsInItsPlace()
{
    // Sends the first bytes of its input, as many as given, prints all that arrives until
    // the server's end, then holds the connection open until its input closes.
    const QString client =
        QStringLiteral("import socket, sys\n"
                       "request = sys.stdin.buffer.read(int(sys.argv[2]))\n"
                       "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                       "s.sendall(request)\n"
                       "while True:\n"
                       "    chunk = s.recv(65536)\n"
                       "    if not chunk:\n"
                       "        break\n"
                       "    sys.stdout.buffer.write(chunk)\n"
                       "sys.stdout.flush()\n"
                       "sys.stdin.read()\n");
    const auto refused = [&](int declared, int sent) {
        auto process = std::make_unique<QProcess>();
        const QByteArray request = fixtures::httpRequest(
            "POST", "/api/v1/products",
            {"Host: x", "Authorization: Bearer wrong-code-0123456789",
             "Content-Type: application/json", "Content-Length: " + QByteArray::number(declared)},
            QByteArray(sent, ' '));
        process->start(QStringLiteral("python3"),
                       {QStringLiteral("-c"), client, QString::number(port()),
                        QString::number(request.size())});
        process->write(request);
        return process;
    };
    const QByteArray refusal =
        fixtures::expectedResponse(401, "Unauthorized", errorJson("连接码不正确"));
    const QByteArray busy =
        fixtures::expectedResponse(503, "Request Failed", errorJson("receiver_busy"));

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 7; ++i) {
        held.push_back(std::make_unique<RawClient>(port()));
        QVERIFY(held.back()->waitConnected());
    }
    QTRY_COMPARE(server->servedConnections(), 7);

    auto halfWay = refused(1000000, 100000);
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += halfWay->readAllStandardOutput()) == refusal, 5000);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(server->servedConnections(), 8);
    RawClient ninth(port());
    ninth.send(fixtures::healthRequest(token));
    QVERIFY(ninth.waitClosed());
    QCOMPARE(ninth.received(), busy);
    QTRY_COMPARE_WITH_TIMEOUT(server->servedConnections(), 7, 5000);
    QVERIFY2(clock.elapsed() > 1500, qPrintable(QString::number(clock.elapsed())));
    halfWay->closeWriteChannel();
    QVERIFY(halfWay->waitForFinished());

    auto whole = refused(100000, 100000);
    output.clear();
    QTRY_VERIFY_WITH_TIMEOUT((output += whole->readAllStandardOutput()) == refusal, 5000);
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(server->servedConnections(), 7, 5000);
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    whole->closeWriteChannel();
    QVERIFY(whole->waitForFinished());
    QCOMPARE(fixtures::exchange(port(), fixtures::healthRequest(token)).status, 200);
}

void HttpTest::keepsServing()
{
    const QByteArray upload = fixtures::uploadRequest(token, compact(fixtures::envelope(firstId)));
    const QByteArray health = fixtures::healthRequest(token);
    {
        // Clients that vanish at every stage of a request.
        std::vector<std::unique_ptr<RawClient>> vanishing;
        const QList<QByteArray> partial{
            QByteArray(),
            health.left(10),
            upload.left(upload.indexOf("\r\n\r\n") + 4),
            upload.chopped(20),
        };
        for (const QByteArray& bytes : partial) {
            vanishing.push_back(std::make_unique<RawClient>(port()));
            QVERIFY(vanishing.back()->waitConnected());
            vanishing.back()->send(bytes);
        }
        QTRY_COMPARE(server->servedConnections(), 4);
        for (auto& client : vanishing) {
            QTest::qWait(20);
            client->abort();
        }
        QTRY_COMPARE(server->servedConnections(), 0);
    }

    // Malformed and hostile requests, each answered on its own.
    const QList<QByteArray> malformed{
        QByteArray("\0\0\0\0\r\n\r\n", 8),
        QByteArray(20000, 'x'),
        "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
        upload + "surplus",
        QByteArray("\xff\xfe\r\n\r\n"),
    };
    for (const QByteArray& bytes : malformed) {
        const fixtures::Response response = fixtures::exchange(port(), bytes);
        QVERIFY2(response.status == 400 || response.status == 413, response.raw.constData());
    }
    QCOMPARE(changes, 0);

    // A response is final: what the client sends afterwards changes nothing.
    RawClient client(port());
    QVERIFY(client.waitConnected());
    client.send(health);
    QVERIFY(client.waitReceived(1));
    client.send(health + upload);
    QVERIFY(client.waitClosed());
    QCOMPARE(fixtures::parseResponse(client.received()).status, 200);
    QCOMPARE(fixtures::parseResponse(client.received()).body,
             QByteArray(R"({"protocol":1,"service":"tavolin"})"));

    QCOMPARE(fixtures::exchange(port(), upload).status, 201);
    QCOMPARE(fixtures::exchange(port(), health).status, 200);
    QTRY_COMPARE(server->servedConnections(), 0);
}

void HttpTest::startFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("connectionCode");
    QTest::addColumn<QString>("message");

    const QString address = QStringLiteral("监听 IP 地址无效");
    const QString badCode = QStringLiteral("连接码需要 16–128 位字母、数字、下划线或短横线");
    QTest::newRow("host name") << QStringLiteral("localhost") << code << address;
    QTest::newRow("empty address") << QString() << code << address;
    QTest::newRow("address with port") << QStringLiteral("127.0.0.1:80") << code << address;
    QTest::newRow("15 characters")
        << QStringLiteral("127.0.0.1") << QString(15, QLatin1Char('a')) << badCode;
    QTest::newRow("129 characters")
        << QStringLiteral("127.0.0.1") << QString(129, QLatin1Char('a')) << badCode;
    QTest::newRow("dot") << QStringLiteral("127.0.0.1") << QStringLiteral("abcdefgh.ijklmnop")
                         << badCode;
    QTest::newRow("final line feed")
        << QStringLiteral("127.0.0.1") << QStringLiteral("abcdefghijklmnop\n") << badCode;
    QTest::newRow("non-ASCII letter")
        << QStringLiteral("127.0.0.1") << QStringLiteral("abcdefghijklmnopé") << badCode;
}

void HttpTest::startFailures()
{
    QFETCH(QString, address);
    QFETCH(QString, connectionCode);
    QFETCH(QString, message);

    RawClient client(port());
    QVERIFY(client.waitConnected());
    QTRY_COMPARE(server->servedConnections(), 1);
    try {
        server->start(address, 0, connectionCode);
        QFAIL("start succeeded");
    } catch (const Failure& failure) {
        QCOMPARE(failure.status, 400);
        QCOMPARE(failure.message, message);
    }
    // The old listener and its connections are gone, whatever failed.
    QVERIFY(!server->isListening());
    QCOMPARE(server->servedConnections(), 0);
    QVERIFY(!server->hasConnectionCode());
    QVERIFY(client.waitClosed());
    QVERIFY(client.received().isEmpty());

    // 128 and 16 characters are the bounds that pass.
    server->start(QStringLiteral("127.0.0.1"), 0, QString(128, QLatin1Char('-')));
    server->start(QStringLiteral("127.0.0.1"), 0, QString(16, QLatin1Char('_')));
    QVERIFY(server->isListening());
}

void HttpTest::addresses()
{
    const quint16 taken = port();
    HttpServer second(*store, [] {});
    try {
        second.start(QStringLiteral("127.0.0.1"), taken, code);
        QFAIL("listening twice on one port succeeded");
    } catch (const Failure& failure) {
        QCOMPARE(failure.status, 503);
        QVERIFY(failure.message.startsWith(QStringLiteral("监听失败，端口可能被占用：")));
        QVERIFY(failure.message.size() > QStringLiteral("监听失败，端口可能被占用：").size());
    }
    QVERIFY(!second.isListening());
    QVERIFY(!second.hasConnectionCode());

    const QByteArray health = fixtures::healthRequest(token);
    server->start(QStringLiteral("*"), 0, code);
    QCOMPARE(fixtures::exchange(port(), health).status, 200);
    QCOMPARE(fixtures::exchange(port(), health, 5000).status, 200);
    RawClient six(port(), QHostAddress::LocalHostIPv6);
    QVERIFY(six.waitConnected());
    six.send(health);
    QVERIFY(six.waitClosed());
    QCOMPARE(fixtures::parseResponse(six.received()).status, 200);

    server->start(QStringLiteral("0.0.0.0"), 0, code);
    QCOMPARE(fixtures::exchange(port(), health).status, 200);
    RawClient refused(port(), QHostAddress::LocalHostIPv6);
    QVERIFY(!refused.waitConnected(1000));

    server->stop();
    QVERIFY(!server->isListening());
    QVERIFY(!server->hasConnectionCode());
}

void HttpTest::restartAbortsClients()
{
    RawClient waiting(port());
    QVERIFY(waiting.waitConnected());
    waiting.send(fixtures::healthRequest(token).left(20));
    QTRY_COMPARE(server->servedConnections(), 1);
    server->start(QStringLiteral("127.0.0.1"), 0, code);
    QVERIFY(waiting.waitClosed());
    QVERIFY(waiting.received().isEmpty());
    QCOMPARE(server->servedConnections(), 0);
    QCOMPARE(fixtures::exchange(port(), fixtures::healthRequest(token)).status, 200);

    RawClient stopped(port());
    QVERIFY(stopped.waitConnected());
    QTRY_COMPARE(server->servedConnections(), 1);
    server->stop();
    QVERIFY(stopped.waitClosed());
    QVERIFY(stopped.received().isEmpty());
    QCOMPARE(server->servedConnections(), 0);
    QVERIFY(!server->hasConnectionCode());
}

// A refused client that keeps sending would be drained for up to ten seconds; stopping
// the service ends it at once, like the connections it serves.
void HttpTest::stopEndsRefusals()
{
    // Prints the refusal, then goes on sending until the server ends the connection.
    const QString client =
        QStringLiteral("import socket, sys, time\n"
                       "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                       "s.sendall(b'GET ')\n"
                       "while True:\n"
                       "    chunk = s.recv(65536)\n"
                       "    if not chunk:\n"
                       "        break\n"
                       "    sys.stdout.buffer.write(chunk)\n"
                       "sys.stdout.flush()\n"
                       "start = time.monotonic()\n"
                       "try:\n"
                       "    while time.monotonic() - start < 8:\n"
                       "        s.sendall(b'x')\n"
                       "        time.sleep(0.05)\n"
                       "    print('\\nstill open')\n"
                       "except OSError:\n"
                       "    print('\\nended')\n");
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawClient>(port()));
        QVERIFY(held.back()->waitConnected());
    }
    QTRY_COMPARE(server->servedConnections(), 8);

    fixtures::RunningProcess refused(new QProcess);
    refused->start(QStringLiteral("python3"),
                   {QStringLiteral("-c"), client, QString::number(port())});
    const QByteArray busy =
        fixtures::expectedResponse(503, "Request Failed", errorJson("receiver_busy"));
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += refused->readAllStandardOutput()) == busy, 5000);
    // Long enough to show that the refusal would go on draining.
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(refused->state() == QProcess::NotRunning, 9000);
    output += refused->readAllStandardOutput();
    QCOMPARE(output, busy + "\nended\n");
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(server->servedConnections(), 0);
}

QTEST_GUILESS_MAIN(HttpTest)
// The log is copied into the database once no request is in hand, and never while one is:
// soon after a megabyte of uploads, after a longer pause whatever it holds.
void HttpTest::checkpointsWhenIdle()
{
    const QString database = directory->filePath(QStringLiteral("products.sqlite3"));
    RawClient waiting(port());
    QVERIFY(waiting.waitConnected());
    waiting.send(fixtures::healthRequest(token).left(10));
    QTRY_COMPARE(server->servedConnections(), 1);

    QJsonObject large = fixtures::envelope(firstId);
    large.insert(QStringLiteral("product"), fixtures::productOfSize(1100000));
    const qint64 before = QFileInfo(database).size();
    QCOMPARE(fixtures::exchange(port(), fixtures::uploadRequest(token, compact(large))).status,
             201);
    QTest::qWait(300);
    QCOMPARE(QFileInfo(database).size(), before);
    waiting.abort();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(database).size() > before + 1000000, 300);

    // Only a checkpoint writes to the database file itself.
    const QDateTime copied = QFileInfo(database).lastModified();
    const QJsonObject small =
        fixtures::envelope(QStringLiteral("7f1c2d3e-4a5b-4c6d-8e7f-a0b1c2d3e4f5"));
    QCOMPARE(fixtures::exchange(port(), fixtures::uploadRequest(token, compact(small))).status,
             201);
    QTest::qWait(300);
    QCOMPARE(QFileInfo(database).lastModified(), copied);
    QTRY_VERIFY(QFileInfo(database).lastModified() > copied);
    QCOMPARE(changes, 2);

    // A stream that never pauses: once the log has passed its cap of 4 MiB, the next
    // request waits for the copy, whoever else is connected.
    RawClient staying(port());
    QVERIFY(staying.waitConnected());
    staying.send(fixtures::healthRequest(token).left(10));
    QTRY_COMPARE(server->servedConnections(), 1);
    const qint64 streamed = QFileInfo(database).size();
    for (int n = 0; n < 5; ++n) {
        QJsonObject next = fixtures::envelope(
            QStringLiteral("7f1c2d3e-4a5b-4c6d-8e7f-a0b1c2d3e4%1").arg(n, 2, 10, QLatin1Char('0')));
        next.insert(QStringLiteral("product"), fixtures::productOfSize(1100000));
        QCOMPARE(fixtures::exchange(port(), fixtures::uploadRequest(token, compact(next))).status,
                 201);
    }
    QVERIFY2(QFileInfo(database).size() > streamed + 4000000,
             qPrintable(QString::number(QFileInfo(database).size() - streamed)));
    staying.abort();
}

#include "tst_http.moc"
