#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>

namespace tavolin {

// More than this in one request's buffer ends it, whatever stage it is in.
constexpr qsizetype maxBufferedBytes = 17842176;
// A head, without its blank-line marker, is at most this long.
constexpr qsizetype maxHeadBytes = 16384;
// Largest upload body: the largest product detail plus room for its envelope.
constexpr qint64 maxContentLength = 17825792;

// State of one connection, from accept to close. One request per connection.
struct Request
{
    // The head and what followed it until the head is accepted, then body bytes only.
    QByteArray buffer;
    QByteArray method;
    QByteArray path;
    qint64 contentLength = -1;
    bool headerDone = false;
    bool answered = false;
    QElapsedTimer started;
    QElapsedTimer lastActivity;
};

// What the connection has to do after a run of bytes was taken in.
struct Step
{
    enum class Outcome
    {
        // Nothing to send yet: the head or the body is incomplete.
        Wait,
        // Send `status` and `body`; the request is answered.
        Reply,
        // The upload body is complete in Request::buffer and must now be stored;
        // the request counts as answered.
        Upload,
    };

    Outcome outcome = Outcome::Wait;
    int status = 0;
    QJsonObject body;
    // For a Reply: body bytes the head declared that have not arrived yet, which the
    // peer may still be sending; -1 when no head with a plain decimal length was read.
    qint64 unread = 0;
};

// The body of every error response.
QJsonObject errorBody(const QString& error);

// Appends `bytes` to the request and applies the framing, authorisation and routing
// rules to what has arrived so far. `token` is the connection code; it is compared in
// time that does not depend on where a wrong code differs. Never throws: every broken
// rule comes back as a Reply with its status and message. An answered request takes in
// nothing more and stays at Wait.
Step advance(Request& request, const QByteArray& bytes, const QByteArray& token);

} // namespace tavolin
