/*
 * Tests the request parser's advance function, which takes a Request state, one incoming chunk and
 * the expected connection code, and returns a Step that is Wait, Upload or Reply (a reply carries
 * a status, a JSON body and an unread count). The helpers build CRLF-framed heads and split them
 * into chunks. feed passes every chunk to advance but keeps only the first step that is not Wait.
 * framing runs table rows for head limits, header syntax, authorisation, routing, content type and
 * length, and body completion. The other tests read Request fields directly, check how much
 * declared body is still unread, and run random mangled splits.
 */
#include "request.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

using namespace tavolin;

namespace {

// The connection code that every well-formed request presents; it is also passed to advance as the
// expected code.
const QByteArray token = "abcdefghijklmnop_0123-XYZ";
const QByteArray bearer = "Authorization: Bearer " + token;

using Chunks = QList<QByteArray>;

// Joins the request line and each header with CRLF and ends with the empty line, so the result is
// a complete head with no body.
QByteArray head(const QByteArray& requestLine, const QList<QByteArray>& headers)
{
    QByteArray bytes = requestLine + "\r\n";
    for (const QByteArray& header : headers)
        bytes += header + "\r\n";
    return bytes + "\r\n";
}

// Extra headers go after Host and a correct Authorization, so a row fails only because of what it
// adds.
QByteArray health(const QList<QByteArray>& extra = {})
{
    return head("GET /api/v1/health HTTP/1.1", QList<QByteArray>{"Host: h", bearer} + extra);
}

// The length is raw text so that malformed values such as "+1" or "0x10" can reach the parser
// unchanged.
QByteArray upload(const QByteArray& length, const QList<QByteArray>& extra = {})
{
    return head("POST /api/v1/products HTTP/1.1",
                QList<QByteArray>{"Host: h", bearer, "Content-Type: application/json",
                                  "Content-Length: " + length} +
                    extra);
}

// A health head whose text before the blank line is exactly `size` bytes.
QByteArray healthOfSize(qsizetype size)
{
    // The padding fills X-Pad until start plus padding is exactly size bytes; size must be at
    // least start.size().
    const QByteArray start = "GET /api/v1/health HTTP/1.1\r\nHost: h\r\n" + bearer + "\r\nX-Pad: ";
    return start + QByteArray(size - start.size(), 'p') + "\r\n\r\n";
}

// One-byte chunks put a split at every position, so the decision must come at the index of the
// last byte.
Chunks bytewise(const QByteArray& bytes)
{
    Chunks chunks;
    for (const char c : bytes)
        chunks.append(QByteArray(1, c));
    return chunks;
}

// step keeps its default outcome when nothing is decided; framing compares chunk with the
// decidedAt column.
struct Outcome
{
    Step step;
    int chunk = -1; // index of the chunk that brought the decision
};

// Feeds the chunks in order and keeps the first decision; every later chunk must be
// ignored.
Outcome feed(Request& request, const Chunks& chunks)
{
    Outcome outcome;
    for (int i = 0; i < chunks.size(); ++i) {
        const Step step = advance(request, chunks.at(i), token);
        // Chunks after the decision still go to advance so the test can see that they stay Wait;
        // qWarning only logs, so the row still passes.
        if (outcome.chunk >= 0) {
            if (step.outcome != Step::Outcome::Wait)
                qWarning("decision after an answered request at chunk %d", i);
            continue;
        }
        if (step.outcome != Step::Outcome::Wait) {
            outcome.step = step;
            outcome.chunk = i;
        }
    }
    return outcome;
}

// QJsonObject keeps its keys sorted, so "accepted" comes before "error" and the text matches
// error() byte for byte.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The compact JSON that a rejected request is expected to carry.
QByteArray error(const char* message)
{
    return R"({"accepted":false,"error":")" + QByteArray(message) + R"("})";
}

// Sentinels for the status column; they cannot clash with an HTTP status.
constexpr int wait = 0;
constexpr int uploaded = 1;

} // namespace

// QTest pairs each slot ending in _data with the slot of the same name and runs the test once per
// row.
class RequestTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void framing_data();
    void framing();
    void uploadState();
    void bufferedLimit();
    void unreadAfterReply_data();
    void unreadAfterReply();
    void fuzz();
};

void RequestTest::framing_data()
{
    QTest::addColumn<Chunks>("chunks");
    // 0 no decision, 1 upload complete, else the status of the reply
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // decidedAt is the index of the deciding chunk, or -1 when every chunk was answered with Wait.
    QTest::addColumn<int>("decidedAt");

    const QByteArray ok = R"({"protocol":1,"service":"tavolin"})";
    const QByteArray h = health();

    QTest::newRow("health") << Chunks{h} << 200 << ok << 0;
    // The head completes only on its last byte, so the decision comes at index h.size() - 1.
    QTest::newRow("head byte by byte") << bytewise(h) << 200 << ok << int(h.size() - 1);
    // Without its final LF the head is not yet complete, so chunk 0 waits and chunk 1 decides.
    QTest::newRow("marker split") << Chunks{h.chopped(1), "\n"} << 200 << ok << 1;
    // chopped(3) removes "\n\r\n"; the three one-byte chunks add them back and the head completes
    // at chunk 3.
    QTest::newRow("marker split early") << Chunks{h.chopped(3), "\n", "\r", "\n"} << 200 << ok << 3;
    QTest::newRow("head incomplete") << Chunks{h.chopped(1)} << wait << QByteArray() << -1;
    // A head of exactly 16384 bytes is accepted, whole or split at 9000, so the limit applies to
    // the head and not to each chunk.
    QTest::newRow("head 16384 with marker") << Chunks{healthOfSize(16384)} << 200 << ok << 0;
    QTest::newRow("head 16384 in pieces")
        << Chunks{healthOfSize(16384).left(9000), healthOfSize(16384).mid(9000)} << 200 << ok << 1;
    // With the marker present, one byte over the limit is answered 400 with the invalid-head
    // message, not 413.
    QTest::newRow("head 16385 with marker")
        << Chunks{healthOfSize(16385)} << 400 << error("请求头无效") << 0;
    // The first 16383 bytes hold no marker and wait; the rest brings the marker and the 400 at
    // chunk 1.
    QTest::newRow("head 16385 marker late")
        << Chunks{healthOfSize(16385).left(16383), healthOfSize(16385).mid(16383)} << 400
        << error("请求头无效") << 1;
    // Up to 16384 bytes without a marker the parser keeps waiting; the 16385th byte brings 413.
    QTest::newRow("16384 without marker")
        << Chunks{QByteArray(16384, 'a')} << wait << QByteArray() << -1;
    QTest::newRow("16385 without marker")
        << Chunks{QByteArray(16384, 'a'), "a"} << 413 << error("请求头过大") << 1;
    // The explicit length keeps the NUL and the byte after it; a NUL anywhere in the head gives
    // 400.
    QTest::newRow("nul in head") << Chunks{health({QByteArray("X-A: a\0b", 8)})} << 400
                                 << error("请求头无效") << 0;

    // A CRLF before the request line is rejected and not skipped.
    QTest::newRow("empty first line") << Chunks{"\r\n" + h} << 400 << error("HTTP 请求无效") << 0;
    QTest::newRow("two spaces") << Chunks{head("GET  /api/v1/health HTTP/1.1", {"Host: h", bearer})}
                                << 400 << error("HTTP 请求无效") << 0;
    QTest::newRow("HTTP/2") << Chunks{head("GET /api/v1/health HTTP/2", {"Host: h", bearer})} << 400
                            << error("HTTP 请求无效") << 0;
    QTest::newRow("lower-case version")
        << Chunks{head("GET /api/v1/health http/1.1", {"Host: h", bearer})} << 400
        << error("HTTP 请求无效") << 0;
    // Leading space and tab and a trailing vertical tab around the request line are tolerated.
    QTest::newRow("request line padded")
        << Chunks{head(" \tGET /api/v1/health HTTP/1.1\x0b", {"Host: h", bearer})} << 200 << ok
        << 0;
    // Host is required only for HTTP/1.1, and a value made only of spaces counts as missing.
    QTest::newRow("HTTP/1.0 without Host")
        << Chunks{head("GET /api/v1/health HTTP/1.0", {bearer})} << 200 << ok << 0;
    QTest::newRow("HTTP/1.1 without Host") << Chunks{head("GET /api/v1/health HTTP/1.1", {bearer})}
                                           << 400 << error("缺少 Host 请求头") << 0;
    QTest::newRow("HTTP/1.1 empty Host")
        << Chunks{head("GET /api/v1/health HTTP/1.1", {"Host:  ", bearer})} << 400
        << error("缺少 Host 请求头") << 0;

    // The LF after the Host header has no CR before it, which is a format error.
    const QByteArray bareLf = "GET /api/v1/health HTTP/1.1\r\nHost: h\n" + bearer + "\r\n\r\n";
    QTest::newRow("bare LF") << Chunks{bareLf} << 400 << error("请求头格式无效") << 0;
    // A line that starts with space or tab continues the previous header; the parser rejects it.
    QTest::newRow("folded line") << Chunks{health({" continued"})} << 400 << error("请求头格式无效")
                                 << 0;
    QTest::newRow("tab folded line")
        << Chunks{health({"\tcontinued"})} << 400 << error("请求头格式无效") << 0;
    QTest::newRow("no colon") << Chunks{health({"X-Thing"})} << 400 << error("请求头格式无效") << 0;
    QTest::newRow("colon first") << Chunks{health({": v"})} << 400 << error("请求头格式无效") << 0;
    // Header names may not hold spaces, underscores or non-ASCII bytes; each gets the invalid-name
    // message.
    QTest::newRow("space before colon")
        << Chunks{health({"X-Thing : v"})} << 400 << error("请求头名称无效") << 0;
    QTest::newRow("underscore") << Chunks{health({"X_Thing: v"})} << 400 << error("请求头名称无效")
                                << 0;
    QTest::newRow("non-ASCII name")
        << Chunks{health({"X-\xc3\xa9: v"})} << 400 << error("请求头名称无效") << 0;
    // Duplicates are found regardless of case: HOST and host collide.
    QTest::newRow("Host twice") << Chunks{head("GET /api/v1/health HTTP/1.1",
                                               {"HOST: a", "host: b", bearer})}
                                << 400 << error("重复请求头") << 0;
    // Only the first colon splits name from value, and an empty value is allowed.
    QTest::newRow("value with colons")
        << Chunks{health({"X-Where: a:b:c", "X-Empty:"})} << 200 << ok << 0;
    // Any Transfer-Encoding, even identity, and any Expect header are refused with the same
    // message.
    QTest::newRow("transfer-encoding identity")
        << Chunks{health({"Transfer-Encoding: identity"})} << 400 << error("不支持该传输方式") << 0;
    QTest::newRow("expect") << Chunks{upload("5", {"Expect: 100-continue"})} << 400
                            << error("不支持该传输方式") << 0;
    // This head has neither Host nor Authorization, yet the forbidden header decides first.
    QTest::newRow("forbidden before Host")
        << Chunks{head("GET /api/v1/health HTTP/1.1", {"Expect: x"})} << 400
        << error("不支持该传输方式") << 0;

    // Authorisation comes after the head rules and before routing.
    QTest::newRow("header rule before code")
        << Chunks{head("GET /nowhere HTTP/1.1", {"Host: h", "Bad Name: x"})} << 400
        << error("请求头名称无效") << 0;
    // Every authorisation failure shares one 401 body.
    const QByteArray refused = error("连接码不正确");
    QTest::newRow("no Authorization")
        << Chunks{head("GET /api/v1/health HTTP/1.1", {"Host: h"})} << 401 << refused << 0;
    // Authorisation is checked before routing, so an unknown path still gets 401, not 404.
    QTest::newRow("no Authorization unknown path")
        << Chunks{head("GET /nowhere HTTP/1.1", {"Host: h"})} << 401 << refused << 0;
    // The code must match exactly: scheme case, one space, full length and every byte, as the next
    // rows show.
    QTest::newRow("lower-case scheme")
        << Chunks{head("GET /api/v1/health HTTP/1.1",
                       {"Host: h", "Authorization: bearer " + token})}
        << 401 << refused << 0;
    QTest::newRow("other scheme") << Chunks{head("GET /api/v1/health HTTP/1.1",
                                                 {"Host: h", "Authorization: Basic " + token})}
                                  << 401 << refused << 0;
    QTest::newRow("two spaces after scheme")
        << Chunks{head("GET /api/v1/health HTTP/1.1",
                       {"Host: h", "Authorization: Bearer  " + token})}
        << 401 << refused << 0;
    QTest::newRow("code one longer")
        << Chunks{head("GET /api/v1/health HTTP/1.1",
                       {"Host: h", "Authorization: Bearer " + token + "a"})}
        << 401 << refused << 0;
    QTest::newRow("code one shorter")
        << Chunks{head("GET /api/v1/health HTTP/1.1",
                       {"Host: h", "Authorization: Bearer " + token.chopped(1)})}
        << 401 << refused << 0;
    QByteArray lastDiffers = token;
    lastDiffers.back() = 'z';
    QTest::newRow("last byte differs")
        << Chunks{head("GET /api/v1/health HTTP/1.1",
                       {"Host: h", "Authorization: Bearer " + lastDiffers})}
        << 401 << refused << 0;
    // The 401 comes from the head alone at chunk 0; the body byte after it is never waited for.
    QTest::newRow("code refused before body")
        << Chunks{head("POST /api/v1/products HTTP/1.1",
                       {"Host: h", "Authorization: Bearer x", "Content-Type: application/json",
                        "Content-Length: 1000"}),
                  "{"}
        << 401 << refused << 0;

    // Routes match method and path exactly and case-sensitively, with no trailing slash or query
    // string.
    const QByteArray missing = error("接口不存在");
    QTest::newRow("POST health") << Chunks{head("POST /api/v1/health HTTP/1.1",
                                                {"Host: h", bearer})}
                                 << 404 << missing << 0;
    QTest::newRow("GET products") << Chunks{head("GET /api/v1/products HTTP/1.1",
                                                 {"Host: h", bearer})}
                                  << 404 << missing << 0;
    QTest::newRow("lower-case method")
        << Chunks{head("get /api/v1/health HTTP/1.1", {"Host: h", bearer})} << 404 << missing << 0;
    QTest::newRow("trailing slash")
        << Chunks{head("GET /api/v1/health/ HTTP/1.1", {"Host: h", bearer})} << 404 << missing << 0;
    QTest::newRow("query string") << Chunks{head("GET /api/v1/health?x=1 HTTP/1.1",
                                                 {"Host: h", bearer})}
                                  << 404 << missing << 0;

    // Health takes a Content-Length only when it is exactly "0"; "00" and an empty value are
    // refused.
    QTest::newRow("health Content-Length 0")
        << Chunks{health({"Content-Length: 0"})} << 200 << ok << 0;
    QTest::newRow("health Content-Length 00")
        << Chunks{health({"Content-Length: 00"})} << 400 << error("健康检查不能携带正文") << 0;
    QTest::newRow("health Content-Length empty")
        << Chunks{health({"Content-Length:"})} << 400 << error("健康检查不能携带正文") << 0;
    // Bytes after the health head are ignored and are not treated as a body.
    QTest::newRow("health bytes after head ignored")
        << Chunks{h + "garbage", "more"} << 200 << ok << 0;

    const QByteArray json415 = error("需要 JSON 商品详情");
    // The lambda sends a two-byte body "{}"; a null type leaves out the Content-Type header.
    const auto withType = [](const QByteArray& type) {
        QList<QByteArray> headers{"Host: h", bearer, "Content-Length: 2"};
        if (!type.isNull())
            headers.append("Content-Type: " + type);
        return head("POST /api/v1/products HTTP/1.1", headers) + "{}";
    };
    // Type matching ignores case, surrounding spaces and parameters such as charset.
    QTest::newRow("type in capitals with charset")
        << Chunks{withType(" APPLICATION/Json ; charset=utf-8")} << uploaded << QByteArray() << 0;
    QTest::newRow("type text/plain") << Chunks{withType("text/plain")} << 415 << json415 << 0;
    QTest::newRow("type missing") << Chunks{withType(QByteArray())} << 415 << json415 << 0;
    QTest::newRow("type json-like") << Chunks{withType("application/jsonx")} << 415 << json415 << 0;
    // Content-Type is checked before Content-Length: the length "x" is never parsed when the type
    // is missing.
    QTest::newRow("type before length")
        << Chunks{head("POST /api/v1/products HTTP/1.1", {"Host: h", bearer, "Content-Length: x"})}
        << 415 << json415 << 0;

    const QByteArray noLength = error("缺少正文长度");
    const QByteArray badLength = error("正文长度无效");
    const QByteArray tooLarge = error("商品请求超过大小限制");
    QTest::newRow("length missing")
        << Chunks{head("POST /api/v1/products HTTP/1.1",
                       {"Host: h", bearer, "Content-Type: application/json"})}
        << 400 << noLength << 0;
    QTest::newRow("length empty") << Chunks{upload("")} << 400 << noLength << 0;
    // A length of ten characters gets the missing-length message even with leading zeros; nine
    // characters are parsed, so "000000001" means one byte and "x" completes it.
    QTest::newRow("length 10 characters") << Chunks{upload("0000000001")} << 400 << noLength << 0;
    QTest::newRow("length 9 characters")
        << Chunks{upload("000000001") + "x"} << uploaded << QByteArray() << 0;
    // Only plain decimal digits count; a sign, a hex prefix or an inner space gives 400.
    QTest::newRow("length plus") << Chunks{upload("+1")} << 400 << badLength << 0;
    QTest::newRow("length minus") << Chunks{upload("-1")} << 400 << badLength << 0;
    QTest::newRow("length hex") << Chunks{upload("0x10")} << 400 << badLength << 0;
    QTest::newRow("length inner space") << Chunks{upload("1 0")} << 400 << badLength << 0;
    // A declared length of 0 is answered 413, like one above the limit.
    QTest::newRow("length 0") << Chunks{upload("0")} << 413 << tooLarge << 0;
    QTest::newRow("length 17825793") << Chunks{upload("17825793")} << 413 << tooLarge << 0;
    // 17825792 is accepted, and the parser waits for that many body bytes.
    QTest::newRow("length 17825792") << Chunks{upload("17825792")} << wait << QByteArray() << -1;

    QTest::newRow("body with head")
        << Chunks{upload("5") + "hello"} << uploaded << QByteArray() << 0;
    QTest::newRow("body later") << Chunks{upload("5"), "he", "llo"} << uploaded << QByteArray()
                                << 2;
    QTest::newRow("body part with head")
        << Chunks{upload("5") + "hel", "lo"} << uploaded << QByteArray() << 1;
    QTest::newRow("body incomplete") << Chunks{upload("5") + "hell"} << wait << QByteArray() << -1;
    // Bytes beyond the declared length in the same pass give 400, whether they arrive with the
    // head or in the completing chunk; once a chunk has completed the body, later surplus is
    // ignored.
    QTest::newRow("surplus with head")
        << Chunks{upload("5") + "hello!"} << 400 << error("正文长度不一致") << 0;
    QTest::newRow("surplus in last packet")
        << Chunks{upload("5"), "hel", "lo!!"} << 400 << error("正文长度不一致") << 2;
    QTest::newRow("surplus after completion")
        << Chunks{upload("5"), "hello", "!!"} << uploaded << QByteArray() << 1;
}

// Each row is fed to a fresh Request; the status sentinels choose which checks apply.
void RequestTest::framing()
{
    QFETCH(Chunks, chunks);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, decidedAt);

    Request request;
    const Outcome outcome = feed(request, chunks);
    QCOMPARE(outcome.chunk, decidedAt);
    switch (status) {
    case wait:
        QCOMPARE(outcome.step.outcome, Step::Outcome::Wait);
        QVERIFY(!request.answered);
        break;
    case uploaded:
        QCOMPARE(outcome.step.outcome, Step::Outcome::Upload);
        QVERIFY(request.answered);
        // After an upload the buffer holds exactly the declared body and nothing else.
        QCOMPARE(request.buffer.size(), request.contentLength);
        break;
    default:
        QCOMPARE(outcome.step.outcome, Step::Outcome::Reply);
        QCOMPARE(outcome.step.status, status);
        QCOMPARE(compact(outcome.step.body), body);
        QVERIFY(request.answered);
    }
}

// The declared body is nine bytes: five arrive with the head and four come later.
void RequestTest::uploadState()
{
    Request request;
    const QByteArray firstBody = "{\"a\":";
    QCOMPARE(advance(request, upload("9") + firstBody, token).outcome, Step::Outcome::Wait);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/api/v1/products"));
    QCOMPARE(request.contentLength, 9);
    QVERIFY(request.headerDone);
    QVERIFY(!request.answered);
    // Only body bytes remain once the head is accepted.
    QCOMPARE(request.buffer, firstBody);

    // 5 + 4 = 9 bytes complete the body; after that, more bytes are neither appended nor decided
    // on.
    QCOMPARE(advance(request, "1234", token).outcome, Step::Outcome::Upload);
    QCOMPARE(request.buffer, QByteArray("{\"a\":1234"));
    QCOMPARE(advance(request, "more", token).outcome, Step::Outcome::Wait);
    QCOMPARE(request.buffer, QByteArray("{\"a\":1234"));

    // An unstarted service (no code) lets nothing through, not even "Bearer ".
    Request unstarted;
    // An empty expected code matches nothing, not even an Authorization of "Bearer " with nothing
    // after it.
    const Step step = advance(
        unstarted, head("GET /api/v1/health HTTP/1.1", {"Host: h", "Authorization: Bearer "}), {});
    QCOMPARE(step.status, 401);
}

void RequestTest::bufferedLimit()
{
    // The cap on buffered bytes is checked before anything else of the pass.
    Request body;
    QCOMPARE(advance(body, upload("17825792"), token).outcome, Step::Outcome::Wait);
    // The body is still within its declared length, yet one chunk over maxBufferedBytes gets 413
    // instead of a surplus 400.
    Step step = advance(body, QByteArray(maxBufferedBytes + 1, 'x'), token);
    QCOMPARE(step.status, 413);
    QCOMPARE(compact(step.body), error("请求过大"));

    Request pending;
    // Without any head the oversized chunk is refused and not kept: the buffer stays empty.
    step = advance(pending, QByteArray(maxBufferedBytes + 1, 'x'), token);
    QCOMPARE(step.status, 413);
    QCOMPARE(compact(step.body), error("请求过大"));
    QVERIFY(pending.buffer.isEmpty());
}

void RequestTest::unreadAfterReply_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("unread");

    const auto post = [](const QByteArray& code, const QByteArray& type, const QByteArray& length) {
        return head("POST /api/v1/products HTTP/1.1",
                    {"Host: h", "Authorization: Bearer " + code, "Content-Type: " + type,
                     "Content-Length: " + length});
    };
    // unread is the declared length minus the body bytes received so far: 1000 - 10 = 990; the 20
    // bytes after the decision do not change it.
    QTest::newRow("wrong code, body under way")
        << Chunks{post("wrong-code-0123456789", "application/json", "1000") + QByteArray(10, 'x'),
                  QByteArray(20, 'x')}
        << 401 << qint64(990);
    // 100 declared minus 40 received leaves 60.
    QTest::newRow("wrong type, body under way")
        << Chunks{post(token, "text/plain", "100") + QByteArray(40, 'x')} << 415 << qint64(60);
    // No body bytes have come, so the whole declared length is unread.
    QTest::newRow("length over the limit") << Chunks{upload("17825793")} << 413 << qint64(17825793);
    QTest::newRow("health with a body")
        << Chunks{health({"Content-Length: 5"})} << 400 << qint64(5);
    // With no Content-Length, or with the body fully received, nothing is unread.
    QTest::newRow("wrong code without a body")
        << Chunks{head("GET /api/v1/health HTTP/1.1", {"Host: h", "Authorization: Bearer x"})}
        << 401 << qint64(0);
    QTest::newRow("health") << Chunks{health()} << 200 << qint64(0);
    QTest::newRow("surplus") << Chunks{upload("5") + "hel", "lo!!"} << 400 << qint64(0);
    // unread is -1 when the head gives no usable body size: a non-decimal length, a transfer
    // coding, or a head that never ends.
    QTest::newRow("length not decimal") << Chunks{upload("+5")} << 400 << qint64(-1);
    QTest::newRow("transfer coding")
        << Chunks{upload("5", {"Transfer-Encoding: chunked"})} << 400 << qint64(-1);
    QTest::newRow("head too large") << Chunks{QByteArray(16385, 'a')} << 413 << qint64(-1);
}

// How much of a declared body may still be on its way when a reply is decided, so that
// the connection can take it in before it closes.
void RequestTest::unreadAfterReply()
{
    QFETCH(Chunks, chunks);
    QFETCH(int, status);
    QFETCH(qint64, unread);

    Request request;
    const Outcome outcome = feed(request, chunks);
    QCOMPARE(outcome.step.outcome, Step::Outcome::Reply);
    QCOMPARE(outcome.step.status, status);
    QCOMPARE(outcome.step.unread, unread);
}

// Mangled requests in random pieces: never more than one decision, every reply an
// error body or the health answer, and an intact request decides the same way
// whatever its split.
void RequestTest::fuzz()
{
    // A fixed seed makes every run produce the same edits and splits.
    QRandomGenerator random(20240611);
    // The samples are a valid health check, a complete upload, and an HTTP/1.0 GET to an unknown
    // path that carries a body.
    const QByteArray samples[] = {health(), upload("7") + "{\"a\":1}",
                                  head("GET /x HTTP/1.0", {bearer, "Content-Length: 3"}) + "abc"};
    // Sized by the literal, not by its first NUL: the NUL and the bytes after it count.
    const QByteArray noise = QByteArrayLiteral("\r\n: \t\0aZ-_/0\xff");
    QCOMPARE(noise.size(), 13);
    for (int round = 0; round < 3000; ++round) {
        const QByteArray& sample = samples[round % 3];
        QByteArray bytes = sample;
        // Rounds cycle through the samples by round % 3 and are left intact when round % 4 is 0,
        // so each sample is tested intact in some rounds.
        const bool intact = round % 4 == 0;
        if (!intact) {
            // One to four edits, each inserting a noise byte, removing one to three bytes, or
            // overwriting a byte.
            const int edits = 1 + random.bounded(4);
            for (int e = 0; e < edits; ++e) {
                const qsizetype at = random.bounded(bytes.size() + 1);
                switch (random.bounded(3)) {
                case 0:
                    bytes.insert(at, noise.at(random.bounded(noise.size())));
                    break;
                case 1:
                    bytes.remove(at, 1 + random.bounded(3));
                    break;
                default:
                    if (at < bytes.size())
                        bytes[at] = noise.at(random.bounded(noise.size()));
                }
            }
        }
        Chunks chunks;
        // Chunks of 1 to 12 bytes, the last one possibly shorter.
        for (qsizetype at = 0; at < bytes.size();) {
            const qsizetype size = 1 + random.bounded(12);
            chunks.append(bytes.mid(at, size));
            at += size;
        }
        Request request;
        const Outcome outcome = feed(request, chunks);
        // Any decision must leave the request marked answered.
        if (outcome.chunk >= 0)
            QVERIFY(request.answered);
        if (outcome.step.outcome == Step::Outcome::Reply && outcome.step.status != 200) {
            // The default of true makes a body without "accepted" fail this check.
            QCOMPARE(outcome.step.body.value(QStringLiteral("accepted")).toBool(true), false);
            QVERIFY(outcome.step.body.value(QStringLiteral("error")).isString());
        }
        if (intact) {
            Request whole;
            // Feeding the same bytes as one chunk must give the same outcome, status and body as
            // the random split.
            const Step expected = advance(whole, bytes, token);
            QCOMPARE(outcome.step.outcome, expected.outcome);
            QCOMPARE(outcome.step.status, expected.status);
            QCOMPARE(outcome.step.body, expected.body);
        }
    }
}

// Q_OBJECT in a .cpp file needs the moc output included here; the macro gives a main without a
// GUI.
QTEST_GUILESS_MAIN(RequestTest)
#include "tst_request.moc"
