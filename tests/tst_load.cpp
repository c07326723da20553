// Load and abuse over loopback against the console service in a process of its own:
// eight uploaders at full speed beside clients that idle, trickle a head, stop in the
// middle of a body or open connections as fast as they can. Bounded in time; the
// figures are printed for the record.
#include "fixtures.h"
#include "httpclient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The service binary's path is fixed at build time; the test starts it with a fresh data directory
// and lets it choose its own port.
const QString program = QStringLiteral(TAVOLIN_CONSOLE_PATH);
// The same bytes go into the token file the service reads and into every upload and health request
// the clients build, so both sides must stay in step.
const QByteArray token = "load-test-code-0123456789";

// The memory check's quarters come from this: the third quarter runs from 20000 to 30000 ms and
// the last from 30000 ms to the end.
constexpr qint64 runMilliseconds = 40000;
// A limit is checked on a one-second tick; the rest is room for a busy machine.
constexpr qint64 tick = 1000;
constexpr qint64 slack = 2000;
// An idler must get its time-out between 10000 and 13000 ms after connecting, counting the tick
// and slack.
constexpr qint64 headIdleLimit = 10000;
// A body stopper must get its time-out between 30000 and 33000 ms after its last write, so the 40
// s run only sees stoppers that connected in roughly the first 7 s finish.
constexpr qint64 bodyIdleLimit = 30000;
// The trickler sends one byte per 100 ms, so a 60-byte head would take about 6 s to arrive.
constexpr int trickleIntervalMilliseconds = 100;
// Served connections, refused ones still draining, and a few on their way out.
constexpr int descriptorAllowance = 8 + 8 + 8;
// Memory in the last quarter may exceed the third quarter's peak by at most 8192 KiB.
constexpr qint64 memoryAllowanceKiB = 8 * 1024;

// Replies are compared byte for byte, so this JSON's field order and spacing must match what the
// service writes.
QByteArray errorJson(const char* tag)
{
    return QByteArray(R"({"accepted":false,"error":")") + tag + "\"}";
}

const QByteArray busyReply =
    fixtures::expectedResponse(503, "Request Failed", errorJson("receiver_busy"));
const QByteArray timeoutReply =
    fixtures::expectedResponse(408, "Request Failed", errorJson("request_timeout"));
const QByteArray healthReply =
    fixtures::expectedResponse(200, "OK", R"({"protocol":1,"service":"tavolin"})");

// Each uploader sends a fresh UUID, so the expected reply always carries duplicate false.
QByteArray createdReply(const QString& captureId)
{
    return fixtures::expectedResponse(201, "Created",
                                      QByteArray(R"({"accepted":true,"capture_id":")") +
                                          captureId.toLatin1() + R"(","duplicate":false})");
}

// error() prints the kind as an int, so Uploader shows as 0, Idler as 1, Trickler as 2,
// BodyStopper as 3 and Flooder as 4.
enum class Kind
{
    Uploader,
    Idler,
    Trickler,
    BodyStopper,
    Flooder
};

struct Sample
{
    // Milliseconds since Load::start(), used to sort samples into quarters.
    qint64 at;
    qint64 residentKiB;
    int descriptors;
};

// Reads the Linux /proc status file; it returns -1 if the file cannot be opened and 0 if no VmRSS
// line matches, since an empty capture converts to 0.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression line(QStringLiteral("^VmRSS:\\s+(\\d+) kB$"),
                                         QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
}

// Counts the process's open descriptors as entries of /proc/<pid>/fd; System lets entries that are
// not plain files or directories, such as sockets, be counted.
int descriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// Every client runs on the test's event loop; the service runs in its own process.
class Load
{
public:
    explicit Load(quint16 port)
        : port(port)
    {}

    // Only live sockets remain here, because every path that retires a socket hands it to
    // deleteLater and nulls the pointer.
    ~Load()
    {
        for (const auto& client : clients)
            delete client->socket;
    }

    // Each Client sits behind a unique_ptr so its address never moves when the vector grows; the
    // socket lambdas capture it by reference. Clients are opened in the order they are added.
    void add(Kind kind, int count)
    {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Client>());
            clients.back()->kind = kind;
        }
    }

    void start()
    {
        // running must be set before open(), which does nothing otherwise, and the clock starts
        // before the first connection so that sample times count from here.
        running = true;
        clock.start();
        for (const auto& client : clients)
            open(*client);
    }

    // Starts no more connections and drops the abusers; uploads in flight run to their
    // response, so that every capture the service stored was confirmed to this side.
    void stop()
    {
        // From now on every open() is a no-op, so uploaders that finish are not replaced and
        // settled() can become true.
        running = false;
        for (const auto& client : clients) {
            if (client->kind == Kind::Uploader)
                continue;
            client->trickle.stop();
            if (client->socket) {
                // The signals are dropped before abort so that the abort reaches neither closed()
                // nor failed(), which would count the close or reopen the connection.
                client->socket->disconnect();
                client->socket->abort();
                client->socket->deleteLater();
                client->socket = nullptr;
            }
        }
    }

    qint64 elapsed() const { return clock.elapsed(); }

    // True once every client's socket pointer is null, meaning the last in-flight uploads have
    // been answered or have failed.
    bool settled() const
    {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& client) { return !client->socket; });
    }

    // error() stops adding after 20 entries.
    QStringList errors;
    // Capture ids whose 201 reply matched exactly; at the end they must equal the rows the service
    // stored.
    QStringList confirmed;
    // Counted for any kind of client, before any per-kind check.
    int busy = 0;
    // Counted for idlers and body stoppers even when their reply fails the check; that failure is
    // recorded in errors.
    int timeouts = 0;
    int health = 0;
    // Every connection attempt, the flooders' rapid reconnects included.
    int connections = 0;

private:
    // One slot per simulated client, reused across reconnects; open() and connected() reset the
    // per-connection fields.
    struct Client
    {
        Kind kind = Kind::Uploader;
        QTcpSocket* socket = nullptr;
        QByteArray request;
        QByteArray expected;
        QByteArray received;
        QString captureId;
        qsizetype sent = 0;
        QElapsedTimer connected;
        QElapsedTimer lastSent;
        // Its timeout lambda uses the current socket as context, so that connection goes away when
        // that socket is deleted.
        QTimer trickle;
    };

    void open(Client& client)
    {
        if (!running)
            return;
        ++connections;
        // The buffer is cleared so that closed() judges only this connection's bytes.
        client.received.clear();
        client.sent = 0;
        client.socket = new QTcpSocket;
        QTcpSocket* socket = client.socket;
        QObject::connect(socket, &QTcpSocket::connected, socket,
                         [this, &client] { connected(client); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [&client] { client.received += client.socket->readAll(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket,
                         [this, &client] { closed(client); });
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                         [this, &client](QAbstractSocket::SocketError error) {
                             // A close by the service is the normal end and arrives as
                             // disconnected, handled by closed(); every other error reconnects
                             // through failed().
                             if (error != QAbstractSocket::RemoteHostClosedError)
                                 failed(client, client.socket->errorString());
                         });
        // The connect is asynchronous; connected() runs later from the event loop.
        socket->connectToHost(QHostAddress::LocalHost, port);
    }

    void connected(Client& client)
    {
        client.connected.start();
        client.lastSent.start();
        switch (client.kind) {
        case Kind::Uploader:
            client.captureId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            client.request = fixtures::uploadRequest(
                token, QJsonDocument(fixtures::envelope(client.captureId)).toJson());
            client.socket->write(client.request);
            break;
        case Kind::Idler:
            break;
        case Kind::Trickler:
            client.request = fixtures::healthRequest(token);
            QObject::connect(&client.trickle, &QTimer::timeout, client.socket, [&client] {
                // mid(sent++, 1) writes the byte at sent and then advances it, and lastSent
                // restarts so that idle time counts from the latest byte.
                client.socket->write(client.request.mid(client.sent++, 1));
                client.lastSent.start();
                if (client.sent == client.request.size())
                    client.trickle.stop();
            });
            client.trickle.start(trickleIntervalMilliseconds);
            break;
        case Kind::BodyStopper: {
            const QByteArray upload = fixtures::uploadRequest(
                token, QJsonDocument(fixtures::envelope(fixtures::newId())).toJson());
            // Points at the first body byte, just past the blank line. If the headers end at 200,
            // the body starts at 204, and a 1204-byte upload is cut after 204 + 500 = 704 bytes.
            const qsizetype bodyStart = upload.indexOf("\r\n\r\n") + 4;
            client.socket->write(upload.left(bodyStart + (upload.size() - bodyStart) / 2));
            break;
        }
        case Kind::Flooder:
            // Gone as soon as it is in: a served one leaves its place at once, a refused
            // one leaves its refusal unread.
            client.socket->disconnect();
            client.socket->abort();
            client.socket->deleteLater();
            client.socket = nullptr;
            // A zero-delay timer reconnects on the next pass of the event loop; open() ignores it
            // once the run has stopped.
            QTimer::singleShot(0, [this, &client] { open(client); });
            break;
        }
    }

    void closed(Client& client)
    {
        client.trickle.stop();
        // Bytes that came in together with the close are collected before the comparison.
        client.received += client.socket->readAll();
        const QByteArray& got = client.received;
        // Idlers are judged from the moment they connected, body stoppers from their last write.
        const qint64 age = client.connected.elapsed();
        const qint64 idle = client.lastSent.elapsed();
        // A busy refusal is acceptable for any kind, so it is counted before the per-kind checks.
        if (got == busyReply) {
            ++busy;
        } else {
            switch (client.kind) {
            case Kind::Uploader:
                if (got == createdReply(client.captureId))
                    confirmed.append(client.captureId);
                else
                    error(client, "upload answered " + got);
                break;
            case Kind::Idler:
                if (got != timeoutReply || age < headIdleLimit ||
                    age > headIdleLimit + tick + slack)
                    error(client,
                          "idle client answered after " + QByteArray::number(age) + " ms: " + got);
                ++timeouts;
                break;
            case Kind::Trickler:
                if (got != healthReply)
                    error(client, "trickled head answered " + got);
                ++health;
                break;
            case Kind::BodyStopper:
                if (got != timeoutReply || idle < bodyIdleLimit ||
                    idle > bodyIdleLimit + tick + slack)
                    error(client, "stopped body answered after " + QByteArray::number(idle) +
                                      " ms: " + got);
                ++timeouts;
                break;
            case Kind::Flooder:
                // A flooder drops its signals as soon as it connects, so this runs only if the
                // service closed it first with something other than a busy reply.
                error(client, "flooder answered " + got);
                break;
            }
        }
        // The socket is emitting the signal that led here, so it is deleted later rather than at
        // once.
        client.socket->deleteLater();
        client.socket = nullptr;
        // The slot reconnects at once, so each client keeps up its pressure for the whole run.
        open(client);
    }

    void failed(Client& client, const QString& message)
    {
        error(client, message.toUtf8());
        if (!client.socket)
            return;
        client.socket->disconnect();
        client.socket->abort();
        client.socket->deleteLater();
        client.socket = nullptr;
        open(client);
    }

    // Kind is printed as its int value, and only the first 20 messages are kept.
    void error(const Client& client, const QByteArray& message)
    {
        if (errors.size() < 20)
            errors.append(QStringLiteral("client %1: %2")
                              .arg(int(client.kind))
                              .arg(QString::fromUtf8(message)));
    }

    quint16 port;
    bool running = false;
    QElapsedTimer clock;
    std::vector<std::unique_ptr<Client>> clients;
};

} // namespace

class LoadTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void uploadsUnderAbuse();
};

void LoadTest::uploadsUnderAbuse()
{
    QTemporaryDir root;
    const QString data = root.filePath(QStringLiteral("data"));
    const QString tokenFile = root.filePath(QStringLiteral("token.txt"));
    fixtures::writeFile(tokenFile, token);

    fixtures::RunningProcess service(new QProcess);
    // With port 0 the service chooses its own port, which is read from the first line it writes to
    // standard output.
    service->start(program, {QStringLiteral("--data"), data, QStringLiteral("--port"),
                             QStringLiteral("0"), QStringLiteral("--token-file"), tokenFile});
    QVERIFY(service->waitForStarted());
    QByteArray line;
    QElapsedTimer waiting;
    waiting.start();
    // Waits up to 30 s for a full line, and gives up early if the service exits.
    while (!line.contains('\n') && waiting.elapsed() < 30000 &&
           service->state() == QProcess::Running) {
        service->waitForReadyRead(1000);
        line += service->readAllStandardOutput();
    }
    static const QRegularExpression listening(QStringLiteral("\"port\":([0-9]+)"));
    // If the pattern does not match, the empty capture converts to 0, and the next check fails and
    // prints the line.
    const quint16 port = quint16(listening.match(QString::fromLatin1(line)).captured(1).toUInt());
    QVERIFY2(port != 0, line.constData());
    const qint64 pid = service->processId();

    QCOMPARE(fixtures::exchange(port, fixtures::healthRequest(token)).raw, healthReply);
    // The baselines are taken after one served exchange, so the comparisons start from a service
    // that has already answered once.
    const int baseline = descriptors(pid);
    const qint64 baselineMemory = residentKiB(pid);

    Load load(port);
    // The abusers first, so that they hold places while the uploaders arrive.
    load.add(Kind::Idler, 2);
    load.add(Kind::Trickler, 2);
    load.add(Kind::BodyStopper, 2);
    load.add(Kind::Flooder, 2);
    // 16 clients in all: 8 abusers and 8 uploaders.
    load.add(Kind::Uploader, 8);

    std::vector<Sample> samples;
    QTimer sampler;
    // One sample every 250 ms gives about 160 samples over 40 s.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        samples.push_back({load.elapsed(), residentKiB(pid), descriptors(pid)});
    });
    load.start();
    sampler.start(250);
    // qWait runs the event loop, and all client activity happens during this wait.
    QTest::qWait(int(runMilliseconds));
    sampler.stop();
    load.stop();
    // Waits for the uploads still in flight to be answered.
    QTRY_VERIFY(load.settled());

    qint64 peakMemory = 0;
    int peakDescriptors = 0;
    qint64 earlyMemory = 0;
    qint64 lateMemory = 0;
    for (const Sample& sample : samples) {
        peakMemory = std::max(peakMemory, sample.residentKiB);
        peakDescriptors = std::max(peakDescriptors, sample.descriptors);
        // The service's memory climbs while its allocator and caches warm up (up to half
        // the run on a busy machine), then stays put: flat means the last quarter holds no
        // more than the quarter before it.
        if (sample.at >= runMilliseconds * 3 / 4)
            lateMemory = std::max(lateMemory, sample.residentKiB);
        else if (sample.at >= runMilliseconds / 2)
            earlyMemory = std::max(earlyMemory, sample.residentKiB);
    }
    qInfo("uploads confirmed %lld, busy replies %d, time-outs %d, trickled heads served %d, "
          "connections %d",
          qlonglong(load.confirmed.size()), load.busy, load.timeouts, load.health,
          load.connections);
    qInfo("service resident memory: %lld KiB before, peak %lld KiB (third quarter %lld, last "
          "quarter %lld); descriptors: %d before, peak %d; %zu samples",
          baselineMemory, peakMemory, earlyMemory, lateMemory, baseline, peakDescriptors,
          samples.size());

    QVERIFY2(load.errors.isEmpty(), qPrintable(load.errors.join(QLatin1Char('\n'))));
    QVERIFY(!load.confirmed.isEmpty());
    QVERIFY(load.busy > 0);
    // This is a total across the two idlers and the two stoppers, not a count for each; one idler
    // can time out three times in 40 s.
    QVERIFY(load.timeouts >= 2 + 2);
    QVERIFY(load.health > 0);
    // For example, a baseline of 10 allows a peak of at most 34.
    QVERIFY2(peakDescriptors <= baseline + descriptorAllowance,
             qPrintable(QStringLiteral("%1 descriptors").arg(peakDescriptors)));
    // For example, a third-quarter peak of 20000 KiB allows at most 28192 KiB in the last quarter.
    QVERIFY2(lateMemory <= earlyMemory + memoryAllowanceKiB,
             qPrintable(
                 QStringLiteral("memory grew from %1 to %2 KiB").arg(earlyMemory).arg(lateMemory)));

    // Everything let go: the descriptors come back, and the service serves as before.
    QTRY_VERIFY_WITH_TIMEOUT(descriptors(pid) <= baseline, 15000);
    QCOMPARE(fixtures::exchange(port, fixtures::healthRequest(token)).raw, healthReply);
    const QString last = fixtures::newId();
    // One more upload with a new id must still be accepted, and it joins the confirmed set.
    QCOMPARE(fixtures::exchange(port, fixtures::uploadRequest(
                                          token, QJsonDocument(fixtures::envelope(last)).toJson()))
                 .raw,
             createdReply(last));
    load.confirmed.append(last);

    // Every confirmed capture is stored, and nothing else.
    service.reset();
    const QString database = QDir(data).filePath(QStringLiteral("products.sqlite3"));
    // group_concat joins the ids with commas; UUIDs contain no commas, so splitting on them
    // recovers each id.
    QStringList stored =
        fixtures::querySql(database,
                           QStringLiteral("SELECT group_concat(capture_id) FROM captures"))
            .toString()
            .split(QLatin1Char(','));
    // Both lists are sorted because the table's order and the order of confirmation differ.
    stored.sort();
    load.confirmed.sort();
    QCOMPARE(stored, load.confirmed);
}

// Runs the test on a QCoreApplication, whose event loop drives every socket and timer.
QTEST_GUILESS_MAIN(LoadTest)
#include "tst_load.moc"
