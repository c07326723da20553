#include "request.h"

#include "canonical.h"
#include "failure.h"
#include "largearray.h"

#include <QHash>
#include <QList>
#include <exception>

namespace tavolin {

namespace {

using Headers = QHash<QByteArray, QByteArray>;

[[noreturn]] void fail(int status, const char* message)
{
    throw Failure(status, QString::fromUtf8(message));
}

QByteArray asciiLower(QByteArray bytes)
{
    for (char& c : bytes) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return bytes;
}

bool validHeaderName(const QByteArray& name)
{
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

bool allDigits(const QByteArray& text)
{
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Both lengths are public, so only a differing byte may not leak through timing:
// every pair is combined and the result tested once.
bool sameSecret(const QByteArray& given, const QByteArray& expected)
{
    if (given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(given.at(i) ^ expected.at(i));
    return difference == 0;
}

// Parses the head (the bytes before its blank line) into method, path and headers.
Headers parseHead(Request& request, const QByteArray& head)
{
    if (head.contains('\0'))
        fail(400, "请求头无效");
    // Every line keeps its CR, the last one included, so a bare LF shows as a line
    // without one.
    QList<QByteArray> lines = (head + "\r\n").split('\n');
    lines.removeLast();

    const QList<QByteArray> parts = lines.first().trimmed().split(' ');
    if (parts.size() != 3 || (parts.at(2) != "HTTP/1.1" && parts.at(2) != "HTTP/1.0"))
        fail(400, "HTTP 请求无效");
    request.method = parts.at(0);
    request.path = parts.at(1);

    Headers headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (line.isEmpty() || !line.endsWith('\r'))
            fail(400, "请求头格式无效");
        if (line.front() == ' ' || line.front() == '\t')
            fail(400, "请求头格式无效");
        const QByteArray text = line.chopped(1);
        const qsizetype colon = text.indexOf(':');
        if (colon <= 0)
            fail(400, "请求头格式无效");
        const QByteArray name = asciiLower(text.left(colon));
        if (!validHeaderName(name))
            fail(400, "请求头名称无效");
        if (headers.contains(name))
            fail(400, "重复请求头");
        headers.insert(name, text.mid(colon + 1).trimmed());
    }

    if (headers.contains("transfer-encoding") || headers.contains("expect"))
        fail(400, "不支持该传输方式");
    if (parts.at(2) == "HTTP/1.1" && headers.value("host").isEmpty())
        fail(400, "缺少 Host 请求头");
    return headers;
}

// The body length a head declares: none without the header, -1 for a value that is not a
// plain decimal of at most 9 digits.
qint64 declaredLength(const Headers& headers)
{
    if (!headers.contains("content-length"))
        return 0;
    const QByteArray length = headers.value("content-length");
    if (length.isEmpty() || length.size() > 9 || !allDigits(length))
        return -1;
    return length.toLongLong();
}

Step answer(int status, const QJsonObject& body)
{
    return Step{Step::Outcome::Reply, status, body};
}

// Authorises and routes an accepted head. Either answers it, or frames an upload body
// and leaves only body bytes in the buffer.
Step route(Request& request, const Headers& headers, qsizetype headLength, const QByteArray& token)
{
    // An empty token means the service is not started; nothing may pass then.
    if (token.isEmpty() || !sameSecret(headers.value("authorization"), "Bearer " + token))
        fail(401, "连接码不正确");

    if (request.method == "GET" && request.path == "/api/v1/health") {
        if (headers.value("content-length", "0") != "0")
            fail(400, "健康检查不能携带正文");
        return answer(200, QJsonObject{{QStringLiteral("service"), QStringLiteral("tavolin")},
                                       {QStringLiteral("protocol"), 1}});
    }
    if (request.method != "POST" || request.path != "/api/v1/products")
        fail(404, "接口不存在");

    QByteArray mediaType = headers.value("content-type");
    const qsizetype semicolon = mediaType.indexOf(';');
    if (semicolon >= 0)
        mediaType.truncate(semicolon);
    if (asciiLower(mediaType.trimmed()) != "application/json")
        fail(415, "需要 JSON 商品详情");

    const QByteArray length = headers.value("content-length");
    if (length.isEmpty() || length.size() > 9)
        fail(400, "缺少正文长度");
    if (!allDigits(length))
        fail(400, "正文长度无效");
    request.contentLength = length.toLongLong();
    if (request.contentLength < 1 || request.contentLength > maxContentLength)
        fail(413, "商品请求超过大小限制");

    request.buffer.remove(0, headLength + 4);
    request.headerDone = true;
    // One allocation for the whole body, with the JSON parser's padding, keeps a 16 MiB
    // upload from being copied over and over as it grows.
    if (request.contentLength > request.buffer.size()) {
        request.buffer.reserve(request.contentLength + parserPadding);
        adviseLargePages(request.buffer.constData(), std::size_t(request.buffer.capacity()));
    }
    return Step{};
}

Step checkBody(Request& request)
{
    if (request.contentLength < request.buffer.size())
        fail(400, "正文长度不一致");
    if (request.contentLength > request.buffer.size())
        return Step{};
    return Step{Step::Outcome::Upload, 0, {}};
}

} // namespace

QJsonObject errorBody(const QString& error)
{
    return QJsonObject{{QStringLiteral("accepted"), false}, {QStringLiteral("error"), error}};
}

Step advance(Request& request, const QByteArray& bytes, const QByteArray& token)
{
    if (request.answered)
        return Step{};
    Step step;
    // What of the declared body has arrived, for a reply that may come before the rest.
    qint64 declared = -1;
    qint64 arrived = 0;
    try {
        const qsizetype before = request.buffer.size();
        request.buffer.append(bytes);
        if (request.headerDone) {
            declared = request.contentLength;
            arrived = request.buffer.size();
        }
        if (request.buffer.size() > maxBufferedBytes)
            fail(413, "请求过大");

        if (!request.headerDone) {
            // Earlier passes found no marker in what they saw, so only the new bytes
            // and the three before them can hold its start.
            const qsizetype end =
                request.buffer.indexOf("\r\n\r\n", qMax<qsizetype>(0, before - 3));
            if (end < 0) {
                if (request.buffer.size() > maxHeadBytes)
                    fail(413, "请求头过大");
                return Step{};
            }
            if (end > maxHeadBytes)
                fail(400, "请求头无效");
            const Headers headers = parseHead(request, request.buffer.left(end));
            declared = declaredLength(headers);
            arrived = request.buffer.size() - end - 4;
            step = route(request, headers, end, token);
        }
        // Only an upload's accepted head leaves a body to check; any other head is
        // answered by now.
        if (request.headerDone)
            step = checkBody(request);
    } catch (const Failure& failure) {
        step = answer(failure.status, errorBody(failure.message));
    } catch (const std::exception&) {
        step = answer(503, errorBody(QStringLiteral("receiver_unavailable")));
    }
    if (step.outcome != Step::Outcome::Wait)
        request.answered = true;
    // Nothing of an answered request is looked at again.
    if (step.outcome == Step::Outcome::Reply) {
        request.buffer = QByteArray();
        step.unread = declared < 0 ? -1 : qMax<qint64>(0, declared - arrived);
    }
    return step;
}

} // namespace tavolin
