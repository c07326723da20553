#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <memory>

namespace fixtures {

// One HTTP response as it came off the wire.
struct Response
{
    QByteArray raw;
    int status = 0;
    QByteArray reason;
    QList<QByteArray> headerLines;
    QByteArray body;
};

// Splits a raw response; status stays 0 when the bytes are not one.
Response parseResponse(const QByteArray& raw);

// The exact bytes the service sends for `status` with the compact JSON `body`.
QByteArray expectedResponse(int status, const QByteArray& reason, const QByteArray& body);

// A raw TCP client over loopback. Every wait runs the calling thread's event loop, so
// a server living on the same thread keeps serving meanwhile.
class RawClient
{
public:
    explicit RawClient(quint16 port, const QHostAddress& host = QHostAddress::LocalHost);

    bool waitConnected(int timeout = 5000);
    void send(const QByteArray& bytes);
    // Waits until the server has closed the connection; false on time-out.
    bool waitClosed(int timeout = 5000);
    // Waits until at least `size` bytes have arrived.
    bool waitReceived(qsizetype size, int timeout = 5000);
    bool closed() const { return peerClosed; }
    const QByteArray& received() const { return bytes; }
    // Drops the connection without a graceful close.
    void abort();

    QTcpSocket socket;

private:
    QByteArray bytes;
    bool peerClosed = false;
};

// A port nobody listens on at `address` right now (0 if none could be had). A service may
// take it in between, which the tests that use it accept.
quint16 freePort(const QHostAddress& address = QHostAddress::Any);

// Connects, sends `request`, and returns what arrived until the server closed.
Response exchange(quint16 port, const QByteArray& request, int timeout = 5000);

// A request head with CR LF line ends, followed by `body`. `headers` are complete
// header lines without their line end.
QByteArray httpRequest(const QByteArray& method, const QByteArray& path,
                       const QList<QByteArray>& headers, const QByteArray& body = {});

// A well-formed upload of `body` authorised with `token`.
QByteArray uploadRequest(const QByteArray& token, const QByteArray& body);
// A well-formed health check authorised with `token`.
QByteArray healthRequest(const QByteArray& token);

// Runs a program to its end while the calling thread's event loop keeps running.
struct ProcessResult
{
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};
// A started program that is killed when it goes out of scope, so that a test failing
// half-way leaves nothing running.
struct ProcessKiller
{
    void operator()(QProcess* process) const;
};
using RunningProcess = std::unique_ptr<QProcess, ProcessKiller>;

ProcessResult
runProcess(const QString& program, const QStringList& arguments, int timeout = 30000,
           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

} // namespace fixtures
