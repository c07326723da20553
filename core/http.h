#pragma once

#include "request.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>

class QTcpSocket;

namespace tavolin {

class Store;

// The phone-facing HTTP/1.1 service: one request and one response per connection,
// at most eight connections served at a time. Lives on, and is driven by the event
// loop of, the thread that created it.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    HttpServer(Store& store, std::function<void()> changed, QObject* parent = nullptr);
    ~HttpServer() override;

    // Stops first, then listens. Throws Failure 400 for an address or connection code
    // that is not acceptable, 503 when listening fails; the server is stopped then.
    void start(const QString& bindAddress, quint16 port, const QString& connectionToken);
    // Closes the listener and aborts every open connection without a response, refused
    // ones still draining included.
    void stop();
    // Closes the listener only: the connections open go on to their end.
    void stopAccepting();

    bool isListening() const;
    // Whether a connection code is held: stop() and a failed start() wipe it.
    bool hasConnectionCode() const;
    // The port listened on; 0 while not listening.
    quint16 port() const;
    // Connections accepted to be served and not yet closed; refused ones are not counted.
    qsizetype servedConnections() const;
    // Something other than an upload wrote to the store: its log is copied into the database
    // once no request is in hand, as after an upload.
    void noteWritten();

private:
    void accepted();
    void readable(QTcpSocket* socket, Request& request);
    void receive(QTcpSocket* socket, Request& request);
    void checkpointWhenIdle();
    void checkpoint();

    Store& store;
    QTcpServer listener;
    QSet<QTcpSocket*> connections;
    // Refused sockets not yet gone: stop() ends them too.
    QSet<QTcpSocket*> refused;
    QByteArray token;
    std::function<void()> changed;
    // Refused sockets now draining, which hold no place among the connections served.
    // Shared with the sockets, which may outlive the server's members by a little.
    std::shared_ptr<int> refusedDraining = std::make_shared<int>(0);
    // Runs the store's checkpoint once the service has had no request in hand for a moment
    // after a write.
    QTimer idleCheckpoint;
    bool written = false;
    // What uploads have added to the log since the last checkpoint, near enough.
    qint64 uploadedBytes = 0;
};

// Writes one complete response in a single write and starts closing the connection.
void reply(QTcpSocket* socket, int status, const QJsonObject& body);

// Like reply, for a response sent before the request was read whole: the sending side is
// shut down once the response is out, and what the peer still sends is read and dropped
// until it closes, `unread` more bytes have arrived (-1: unknown), nothing has come for
// 2 s, or `limit` ms have passed; only then does the connection close. With nothing
// unread, or no time left, it is reply.
void refuse(QTcpSocket* socket, int status, const QJsonObject& body, qint64 unread, qint64 limit);

} // namespace tavolin
