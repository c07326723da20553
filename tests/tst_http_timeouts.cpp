// The time limits of the service, in real time. The scenarios run side by side so
// that the whole file takes about as long as the longest limit.
#include "fixtures.h"
#include "http.h"
#include "httpclient.h"
#include "store.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <vector>

using namespace tavolin;

namespace {

const QString code = QStringLiteral("timeouts-code-0123456789");
const QByteArray token = code.toUtf8();

struct Scenario
{
    const char* name;
    // Bytes to send, each at its time in ms after connecting.
    QList<QPair<int, QByteArray>> script;
    int status;
    // Window in which the response must arrive, in ms after connecting or, for idle
    // limits, after the last byte was sent.
    bool fromLastByte;
    qint64 earliest;
    qint64 latest;
};

// One tick of resolution, plus a second of slack for a late timer on a busy machine.
constexpr qint64 slack = 2000;

} // namespace

class HttpTimeoutsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void limits();
};

void HttpTimeoutsTest::limits()
{
    QTemporaryDir directory;
    Store store(directory.path());
    HttpServer server(store, [] {});
    server.start(QStringLiteral("127.0.0.1"), 0, code);
    const quint16 port = server.port();

    const QByteArray upload = fixtures::uploadRequest(
        token, QJsonDocument(fixtures::envelope(fixtures::newId())).toJson());
    const qsizetype bodyStart = upload.indexOf("\r\n\r\n") + 4;
    const QByteArray health = fixtures::healthRequest(token);

    QList<QPair<int, QByteArray>> trickle;
    const QByteArray slowHead = "GET /api/v1/health HTTP/1.1\r\nX-Slow: ";
    trickle.append({0, slowHead});
    for (int i = 1; i <= 25; ++i)
        trickle.append({i * 3000, "a"});

    const std::vector<Scenario> scenarios{
        {"silent client", {}, 408, false, 10000, 11000 + slack},
        {"head stalls", {{0, health.left(30)}}, 408, true, 10000, 11000 + slack},
        {"head resumes after 8 s",
         {{0, health.left(30)}, {8000, health.mid(30)}},
         200,
         true,
         0,
         slack},
        {"body resumes after 20 s",
         {{0, upload.left(bodyStart + 50)}, {20000, upload.mid(bodyStart + 50)}},
         201,
         true,
         0,
         slack},
        {"body stalls", {{0, upload.left(bodyStart + 50)}}, 408, true, 30000, 31000 + slack},
        {"byte every 3 s", trickle, 408, false, 60000, 61000 + slack},
    };

    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<fixtures::RawClient>> clients;
    std::vector<qint64> closedAt(scenarios.size(), -1);
    std::vector<qint64> lastSentAt(scenarios.size(), 0);
    for (size_t i = 0; i < scenarios.size(); ++i) {
        clients.push_back(std::make_unique<fixtures::RawClient>(port));
        fixtures::RawClient* client = clients.back().get();
        QVERIFY(client->waitConnected());
        const qint64 connectedAt = clock.elapsed();
        connect(
            &client->socket, &QAbstractSocket::disconnected, this,
            [&closedAt, &clock, i, connectedAt] { closedAt[i] = clock.elapsed() - connectedAt; });
        // Precise timers: a coarse one may fire 5 % early, a second on a 20 s pause.
        for (const auto& [at, bytes] : scenarios[i].script)
            QTimer::singleShot(at, Qt::PreciseTimer, &client->socket,
                               [client, bytes = bytes, &lastSentAt, &clock, i, connectedAt] {
                                   if (client->closed())
                                       return;
                                   client->send(bytes);
                                   lastSentAt[i] = clock.elapsed() - connectedAt;
                               });
    }
    QTRY_COMPARE(server.servedConnections(), int(scenarios.size()));

    QVERIFY(QTest::qWaitFor(
        [&closedAt] {
            return std::all_of(closedAt.begin(), closedAt.end(), [](qint64 t) { return t >= 0; });
        },
        75000));
    for (size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario& scenario = scenarios[i];
        const fixtures::Response response = fixtures::parseResponse(clients[i]->received());
        const qint64 answeredAfter = closedAt[i] - (scenario.fromLastByte ? lastSentAt[i] : 0);
        qInfo("%s: %d after %lld ms", scenario.name, response.status, answeredAfter);
        QVERIFY2(response.status == scenario.status, scenario.name);
        // A served client really paused as long as planned.
        if (scenario.status != 408)
            QVERIFY2(lastSentAt[i] >= scenario.script.last().first, scenario.name);
        if (scenario.status == 408) {
            QCOMPARE(response.raw,
                     fixtures::expectedResponse(408, "Request Failed",
                                                R"({"accepted":false,"error":"request_timeout"})"));
        }
        QVERIFY2(answeredAfter >= scenario.earliest && answeredAfter <= scenario.latest,
                 scenario.name);
    }
    QTRY_COMPARE(server.servedConnections(), 0);
}

QTEST_GUILESS_MAIN(HttpTimeoutsTest)
#include "tst_http_timeouts.moc"
