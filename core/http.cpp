#include "http.h"

#include "canonical.h"
#include "capture.h"
#include "failure.h"
#include "store.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <exception>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace tavolin {

namespace {

constexpr int maxConnections = 8;
// A checkpoint is due in a pause of a phone's sync (short enough to fall between two
// uploads) once the log holds enough to be worth copying, and after a longer pause whatever
// it holds. Every checkpoint that empties the log costs the next commit a second sync (the
// log's new header) and costs the checkpoint itself two: copying after each small upload
// would make every upload pay that sync.
constexpr int shortIdleMilliseconds = 20;
constexpr qint64 shortIdleLogBytes = 1 << 20;
constexpr int longIdleMilliseconds = 1000;
constexpr qint64 socketReadBufferBytes = 65536;
constexpr int tickMilliseconds = 1000;
constexpr qint64 headIdleMilliseconds = 10000;
constexpr qint64 bodyIdleMilliseconds = 30000;
constexpr qint64 totalMilliseconds = 60000;
// A refused socket normally goes as soon as its refusal is flushed and it has closed;
// this is how long it may take at most.
constexpr int refusedLingerMilliseconds = 10000;
// A refusal sent before the request was read whole goes on reading what the peer still
// sends, until nothing has come for this long.
constexpr int drainIdleMilliseconds = 2000;

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    default:
        return "Request Failed";
    }
}

bool validToken(const QString& token)
{
    // Anchored as a whole: a plain "$" would also match before a final line feed.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("^[A-Za-z0-9_-]{16,128}$")));
    return pattern.match(token).hasMatch();
}

// Ends the sending side only, once the response is with the system: the peer sees the
// whole response and its end, and may go on sending.
void shutdownSending(QTcpSocket* socket)
{
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(socket->socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#endif
}

void send(QTcpSocket* socket, int status, const QJsonObject& body)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray bytes;
    bytes.reserve(json.size() + 256);
    bytes.append("HTTP/1.1 ")
        .append(QByteArray::number(status))
        .append(' ')
        .append(reasonPhrase(status))
        .append("\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ")
        .append(QByteArray::number(json.size()))
        .append("\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
                "nosniff\r\n\r\n")
        .append(json);
    socket->write(bytes);
    // Hands the response to the system now rather than on the next pass of the event
    // loop; a response that went out whole lets the close happen at once.
    socket->flush();
}

} // namespace

void reply(QTcpSocket* socket, int status, const QJsonObject& body)
{
    send(socket, status, body);
    socket->disconnectFromHost();
}

void refuse(QTcpSocket* socket, int status, const QJsonObject& body, qint64 unread, qint64 limit)
{
    if (unread == 0 || limit <= 0) {
        reply(socket, status, body);
        return;
    }
    send(socket, status, body);
    if (socket->bytesToWrite() == 0) {
        shutdownSending(socket);
    } else {
        QObject::connect(socket, &QIODevice::bytesWritten, socket, [socket] {
            if (socket->bytesToWrite() == 0)
                shutdownSending(socket);
        });
    }
    // Closing with unread input would make the system reset the connection, and the reset
    // can overtake the response. What arrives is dropped until the peer closes, the
    // declared bytes are in, the peer pauses or the time is up.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    QObject::connect(idle, &QTimer::timeout, socket, [socket] { socket->disconnectFromHost(); });
    idle->start(drainIdleMilliseconds);
    auto remaining = std::make_shared<qint64>(unread);
    const auto discard = [socket, idle, remaining] {
        const qint64 dropped = socket->readAll().size();
        if (dropped > 0)
            idle->start(drainIdleMilliseconds);
        if (*remaining < 0)
            return;
        *remaining -= dropped;
        if (*remaining <= 0)
            socket->disconnectFromHost();
    };
    QObject::connect(socket, &QIODevice::readyRead, socket, discard);
    discard();
    QTimer::singleShot(int(limit), socket, [socket] { socket->disconnectFromHost(); });
}

HttpServer::HttpServer(Store& store, std::function<void()> changed, QObject* parent)
    : QObject(parent)
    , store(store)
    , changed(std::move(changed))
{
    connect(&listener, &QTcpServer::newConnection, this, &HttpServer::accepted);
    listener.setMaxPendingConnections(maxConnections);
    idleCheckpoint.setSingleShot(true);
    connect(&idleCheckpoint, &QTimer::timeout, this, [this] {
        if (connections.isEmpty() && written)
            checkpoint();
    });
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::start(const QString& bindAddress, quint16 port, const QString& connectionToken)
{
    stop();
    QHostAddress address;
    if (bindAddress == QLatin1String("*"))
        address = QHostAddress::Any;
    else if (!address.setAddress(bindAddress))
        throw Failure(400, QStringLiteral("监听 IP 地址无效"));
    if (!validToken(connectionToken))
        throw Failure(400, QStringLiteral("连接码需要 16–128 位字母、数字、下划线或短横线"));
    token = connectionToken.toUtf8();
    if (!listener.listen(address, port)) {
        token.clear();
        throw Failure(503, QStringLiteral("监听失败，端口可能被占用：") + listener.errorString());
    }
}

void HttpServer::stop()
{
    listener.close();
    const QSet<QTcpSocket*> open = connections + refused;
    for (QTcpSocket* socket : open) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    connections.clear();
    refused.clear();
    token.clear();
    checkpointWhenIdle();
}

bool HttpServer::isListening() const
{
    return listener.isListening();
}

bool HttpServer::hasConnectionCode() const
{
    return !token.isEmpty();
}

quint16 HttpServer::port() const
{
    return listener.serverPort();
}

qsizetype HttpServer::servedConnections() const
{
    return connections.size();
}

void HttpServer::noteWritten()
{
    written = true;
    checkpointWhenIdle();
}

void HttpServer::checkpointWhenIdle()
{
    if (written && connections.isEmpty())
        idleCheckpoint.start(uploadedBytes >= shortIdleLogBytes ? shortIdleMilliseconds
                                                                : longIdleMilliseconds);
}

void HttpServer::checkpoint()
{
    written = false;
    uploadedBytes = 0;
    store.checkpoint();
}

void HttpServer::stopAccepting()
{
    listener.close();
}

void HttpServer::accepted()
{
    while (listener.hasPendingConnections()) {
        QTcpSocket* socket = listener.nextPendingConnection();
        // Nothing of a refused peer is kept, but it must not fill memory meanwhile.
        socket->setReadBufferSize(socketReadBufferBytes);

        if (connections.size() >= maxConnections) {
            refused.insert(socket);
            connect(socket, &QObject::destroyed, this, [this, socket] { refused.remove(socket); });
            // Deleting the socket right away would abort it before the refusal is
            // flushed; it goes once closed, or after a grace period at the latest.
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(refusedLingerMilliseconds, socket, &QObject::deleteLater);
            // Refused peers drain like served ones, within that grace period, but no more
            // of them at a time than are served: a flood of connections must not hold a
            // descriptor for seconds each.
            const bool drain = *refusedDraining < maxConnections;
            if (drain) {
                ++*refusedDraining;
                connect(socket, &QObject::destroyed, [count = refusedDraining] { --*count; });
            }
            refuse(socket, 503, errorBody(QStringLiteral("receiver_busy")), -1,
                   drain ? refusedLingerMilliseconds : 0);
            continue;
        }

        connections.insert(socket);
        idleCheckpoint.stop();
        auto request = std::make_shared<Request>();
        request->started.start();
        request->lastActivity.start();

        auto* timer = new QTimer(socket);
        timer->setInterval(tickMilliseconds);
        connect(timer, &QTimer::timeout, socket, [socket, request] {
            // An aborted socket waits for its deletion; it gets no response.
            if (request->answered || socket->state() != QAbstractSocket::ConnectedState)
                return;
            const qint64 idleLimit =
                request->headerDone ? bodyIdleMilliseconds : headIdleMilliseconds;
            if (request->started.elapsed() > totalMilliseconds ||
                request->lastActivity.elapsed() > idleLimit) {
                request->answered = true;
                request->buffer = QByteArray();
                reply(socket, 408, errorBody(QStringLiteral("request_timeout")));
            }
        });
        timer->start();

        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            connections.remove(socket);
            socket->deleteLater();
            checkpointWhenIdle();
        });
        connect(socket, &QIODevice::readyRead, this,
                [this, socket, request] { readable(socket, *request); });
    }
}

void HttpServer::readable(QTcpSocket* socket, Request& request)
{
    // Input after the response is the drain's to drop, if anyone's.
    if (request.answered)
        return;
    request.lastActivity.start();
    const Step step = advance(request, socket->readAll(), token);
    switch (step.outcome) {
    case Step::Outcome::Wait:
        return;
    case Step::Outcome::Reply:
        // The draining counts toward the connection's total time.
        refuse(socket, step.status, step.body, step.unread,
               totalMilliseconds - request.started.elapsed());
        return;
    case Step::Outcome::Upload:
        receive(socket, request);
        return;
    }
}

void HttpServer::receive(QTcpSocket* socket, Request& request)
{
    bool added = false;
    int status = 503;
    QJsonObject body;
    try {
        // Handing over the bytes lets them go once they are parsed, which keeps the peak
        // of a 16 MiB upload lower.
        const Capture capture = captureFromUpload(std::move(request.buffer));
        added = store.accept(capture);
        if (added)
            uploadedBytes += capture.product.size();
        status = added ? 201 : 200;
        body = QJsonObject{{QStringLiteral("accepted"), true},
                           {QStringLiteral("capture_id"), capture.captureId},
                           {QStringLiteral("duplicate"), !added}};
    } catch (const Failure& failure) {
        status = failure.status;
        body = errorBody(failure.message);
    } catch (const std::exception&) {
        status = 503;
        body = errorBody(QStringLiteral("receiver_unavailable"));
    }
    request.buffer = QByteArray();
    // Before the reply, whose close may end the connection at once.
    if (added)
        written = true;
    reply(socket, status, body);
    // The response is out; a log past its cap is copied before the next request is taken,
    // so that a stream of uploads that never pauses keeps it near the cap.
    if (store.logPastCap())
        checkpoint();
    if (added && changed)
        changed();
}

} // namespace tavolin
