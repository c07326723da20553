/*
 * Drives the HTTP service under test with raw bytes from the same thread and reads its replies
 * back. waitUntil underlies every RawClient wait and runProcess. It spins a local event loop on a
 * 1 ms timer, so a server on this thread keeps serving while the test waits. exchange calls the
 * client in the order it needs: connect, send, wait for the close, then hand the bytes to
 * parseResponse. httpRequest and its two wrappers write requests, and expectedResponse writes the
 * exact replies to compare against.
 */
#include "httpclient.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <functional>

namespace fixtures {

namespace {

// Like QTest::qWaitFor, but without its 10 ms sleep between passes, which would throttle
// a large transfer between a client and a server on the same thread.
bool waitUntil(const std::function<bool()>& done, int timeout)
{
    // A condition that is already true returns without entering a loop.
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // timeout is in milliseconds. After the loop, done() is asked once more, so a condition
        // met at the last moment still counts as success.
        if (done() || clock.elapsed() > timeout)
            loop.quit();
    });
    poll.start(1);
    loop.exec();
    return done();
}

} // namespace

Response parseResponse(const QByteArray& raw)
{
    Response response;
    response.raw = raw;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    // Without the blank line that ends the head, nothing is parsed: status stays 0 and only raw is
    // set.
    if (end < 0)
        return response;
    // Lines are split on LF and a trailing CR is dropped, so a head with bare LF endings parses
    // the same way.
    QList<QByteArray> lines = raw.left(end).split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QList<QByteArray> statusParts = lines.takeFirst().split(' ');
    // The status line needs at least a version, a code and a reason. Joining the remaining parts
    // keeps the inner spaces of the reason.
    if (statusParts.size() < 3 || statusParts.at(0) != "HTTP/1.1")
        return response;
    response.status = statusParts.at(1).toInt();
    response.reason = statusParts.mid(2).join(' ');
    response.headerLines = lines;
    // The body is everything after the head; it is not cut to Content-Length.
    response.body = raw.mid(end + 4);
    return response;
}

QByteArray expectedResponse(int status, const QByteArray& reason, const QByteArray& body)
{
    // Header names, order and values are all fixed, so a test can compare whole responses byte for
    // byte.
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: application/json; charset=utf-8"
           "\r\nContent-Length: " +
           QByteArray::number(body.size()) +
           "\r\nConnection: close"
           "\r\nCache-Control: no-store"
           "\r\nX-Content-Type-Options: nosniff"
           "\r\n\r\n" +
           body;
}

RawClient::RawClient(quint16 port, const QHostAddress& host)
{
    // Received bytes accumulate in `bytes` for the life of the client; the waits only inspect
    // them.
    QObject::connect(&socket, &QIODevice::readyRead, &socket,
                     [this] { bytes += socket.readAll(); });
    QObject::connect(&socket, &QAbstractSocket::disconnected, &socket,
                     [this] { peerClosed = true; });
    // The peer's close can arrive as this error instead of, or before, disconnected, so both paths
    // set peerClosed.
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket,
                     [this](QAbstractSocket::SocketError error) {
                         if (error == QAbstractSocket::RemoteHostClosedError)
                             peerClosed = true;
                     });
    // Connecting is asynchronous and only completes while an event loop runs, for example inside
    // waitConnected.
    socket.connectToHost(host, port);
}

bool RawClient::waitConnected(int timeout)
{
    return waitUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }, timeout);
}

void RawClient::send(const QByteArray& data)
{
    // write only queues the data; it leaves the socket while a later wait runs the event loop.
    socket.write(data);
}

bool RawClient::waitClosed(int timeout)
{
    return waitUntil([this] { return peerClosed; }, timeout);
}

bool RawClient::waitReceived(qsizetype size, int timeout)
{
    return waitUntil([this, size] { return bytes.size() >= size; }, timeout);
}

void RawClient::abort()
{
    socket.abort();
}

quint16 freePort(const QHostAddress& address)
{
    QTcpServer server;
    // Port 0 lets the system choose a port. The server closes when it goes out of scope, which
    // frees the port for the caller.
    if (!server.listen(address, 0))
        return 0;
    return server.serverPort();
}

Response exchange(quint16 port, const QByteArray& request, int timeout)
{
    RawClient client(port);
    // A connection that never comes up yields a default Response with status 0.
    if (!client.waitConnected(timeout))
        return {};
    client.send(request);
    // A time-out here is not treated as an error: whatever arrived is still parsed.
    client.waitClosed(timeout);
    return parseResponse(client.received());
}

QByteArray httpRequest(const QByteArray& method, const QByteArray& path,
                       const QList<QByteArray>& headers, const QByteArray& body)
{
    QByteArray bytes = method + ' ' + path + " HTTP/1.1\r\n";
    // Nothing is added to `headers`, so Host and Content-Length appear only when the caller lists
    // them.
    for (const QByteArray& header : headers)
        bytes += header + "\r\n";
    return bytes + "\r\n" + body;
}

QByteArray uploadRequest(const QByteArray& token, const QByteArray& body)
{
    return httpRequest("POST", "/api/v1/products",
                       {"Host: 127.0.0.1", "Authorization: Bearer " + token,
                        "Content-Type: application/json",
                        "Content-Length: " + QByteArray::number(body.size())},
                       body);
}

QByteArray healthRequest(const QByteArray& token)
{
    return httpRequest("GET", "/api/v1/health",
                       {"Host: 127.0.0.1", "Authorization: Bearer " + token});
}

void ProcessKiller::operator()(QProcess* process) const
{
    // The process is killed and reaped before delete, so leaving a scope early leaves nothing
    // running.
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
    }
    delete process;
}

ProcessResult runProcess(const QString& program, const QStringList& arguments, int timeout,
                         const QProcessEnvironment& environment)
{
    ProcessResult result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    result.finished =
        waitUntil([&process] { return process.state() == QProcess::NotRunning; }, timeout);
    // A program that times out is killed, so it ends with a crash exit and crashed is set as well.
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    // exitCode is meaningful only when crashed is false.
    result.exitCode = process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

} // namespace fixtures
