/*
 * Exercises the capture layer with Qt Test: identifier canonicalization, bounded JSON parsing and
 * its weight estimate, cooperative cancellation, and the building of Capture records from phone
 * envelopes and archive records. Envelope cases start from a valid fixture and change one member
 * at a time through the helpers in the anonymous namespace, so each refusal row tests a single
 * rule. Data-driven slots pair a _data method that registers rows with a test method that QTest
 * runs once per row. Each Failure is checked by its numeric status and its exact message text.
 */
#include "capture.h"
#include "failure.h"
#include "fixtures.h"
#include "json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

using namespace tavolin;

namespace {

// The same identifier in upper and lower case; the lower-case form is the canonical result that
// every accepted spelling must map to.
const QString upperId = QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
const QString lowerId = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");

// The object is taken by value, so the caller's copy is untouched. An Undefined value removes the
// key, which is how rows express a missing member; any other value, including Null, is inserted.
QJsonObject withMember(QJsonObject object, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

// Rebuilds the envelope with a modified copy of its product object, because QJsonObject values are
// nested copies and cannot be edited in place.
QJsonObject withProductMember(const QJsonObject& envelope, const QString& key,
                              const QJsonValue& value)
{
    return withMember(envelope, QStringLiteral("product"),
                      withMember(envelope.value(QStringLiteral("product")).toObject(), key, value));
}

// Reaches two levels down (product, then goods) and writes each modified layer back through
// withProductMember.
QJsonObject withGoodsMember(const QJsonObject& envelope, const QString& key,
                            const QJsonValue& value)
{
    const QJsonObject product = envelope.value(QStringLiteral("product")).toObject();
    return withProductMember(
        envelope, QStringLiteral("goods"),
        withMember(product.value(QStringLiteral("goods")).toObject(), key, value));
}

} // namespace

// Each slot ending in _data registers rows for the slot of the same name, which QTest then runs
// once per row.
class CaptureTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void canonicalId_data();
    void canonicalId();
    void parseObject_data();
    void parseObject();
    void parseWeight_data();
    void parseWeight();
    void heavyDocuments();
    void activeFollowsInterruption();
    void refusals_data();
    void refusals();
    void acceptedEdges_data();
    void acceptedEdges();
    void canonicalBytesIgnoreLayout();
    void titleRules();
    void sizeLimit();
    void fromArchiveAndManifest();
};

void CaptureTest::canonicalId_data()
{
    QTest::addColumn<QString>("text");
    // An empty expected value marks a row that must throw rather than return a canonical form.
    QTest::addColumn<QString>("expected"); // empty: refused

    QTest::newRow("upper case") << upperId << lowerId;
    QTest::newRow("lower case") << lowerId << lowerId;
    QTest::newRow("mixed case") << QStringLiteral("3f2504E0-4f89-11D3-9a0c-0305e82C3301")
                                << lowerId;
    // Only the bare hyphenated form is accepted: braces, surrounding blanks or line endings,
    // missing hyphens, a URN prefix, non-hex letters and non-ASCII digits are all refused.
    QTest::newRow("braced") << QLatin1Char('{') + lowerId + QLatin1Char('}') << QString();
    QTest::newRow("leading blank") << QLatin1Char(' ') + lowerId << QString();
    QTest::newRow("trailing line feed") << lowerId + QLatin1Char('\n') << QString();
    QTest::newRow("trailing carriage return") << lowerId + QLatin1Char('\r') << QString();
    QTest::newRow("no hyphens") << QString(lowerId).remove(QLatin1Char('-')) << QString();
    QTest::newRow("urn") << QStringLiteral("urn:uuid:") + lowerId << QString();
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("not hex") << QStringLiteral("3g2504e0-4f89-11d3-9a0c-0305e82c3301") << QString();
    QTest::newRow("fullwidth digit")
        << QStringLiteral("３f2504e0-4f89-11d3-9a0c-0305e82c3301") << QString();
}

void CaptureTest::canonicalId()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    if (!expected.isEmpty()) {
        QCOMPARE(tavolin::canonicalId(text), expected);
        return;
    }
    // A refused identifier must throw Failure; reaching QFAIL means it was accepted by mistake.
    try {
        tavolin::canonicalId(text);
        QFAIL("accepted");
    } catch (const Failure& failure) {
        QCOMPARE(failure.status, 400);
        QCOMPARE(failure.message, QStringLiteral("提取编号格式无效"));
        // what() must carry the same text as message, encoded as UTF-8.
        QCOMPARE(QByteArray(failure.what()), failure.message.toUtf8());
    }
}

void CaptureTest::parseObject_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");

    // Only a top-level object is accepted. Arrays, scalars, empty input, truncation, trailing text
    // and invalid UTF-8 are refused with status 400.
    QTest::newRow("empty object") << QByteArray("{}") << true;
    QTest::newRow("object with white space") << QByteArray(" {\"a\": 1}\n") << true;
    QTest::newRow("empty array") << QByteArray("[]") << false;
    QTest::newRow("scalar") << QByteArray("1") << false;
    QTest::newRow("string") << QByteArray("\"x\"") << false;
    QTest::newRow("empty input") << QByteArray() << false;
    QTest::newRow("unterminated") << QByteArray("{\"a\":1") << false;
    QTest::newRow("trailing garbage") << QByteArray("{} x") << false;
    QTest::newRow("invalid utf-8") << QByteArray("{\"a\":\"\xff\"}") << false;
    // 100000 opening brackets are refused with the same 400 as other bad JSON.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << false;
}

void CaptureTest::parseObject()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    try {
        const QJsonObject object = tavolin::parseObject(bytes);
        QVERIFY(accepted);
        // Accepted input must match Qt's own parse of the same bytes, compared through compact
        // re-serialization so that white space does not matter.
        QCOMPARE(QJsonDocument(object).toJson(QJsonDocument::Compact),
                 QJsonDocument::fromJson(bytes).toJson(QJsonDocument::Compact));
    } catch (const Failure& failure) {
        QVERIFY(!accepted);
        QCOMPARE(failure.status, 400);
        QCOMPARE(failure.message, QStringLiteral("JSON 内容无效"));
    }
}

void CaptureTest::parseWeight_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("weight");

    // 180 for an array or object that holds something, 16 for every other value.
    QTest::newRow("empty object") << QByteArray("{}") << qint64(16);
    // Traced: the outer object holds members (180); keys "a" and "b" plus the empty array and
    // empty object each weigh 16, giving 180 + 4 * 16.
    QTest::newRow("empty containers with white space")
        << QByteArray("{\"a\": [ ],\n\"b\":{\r\t}}") << qint64(180 + 4 * 16);
    // The object and the non-empty array weigh 180 each; keys "a" and "b" and the numbers 1, 2 and
    // 3 make five values of 16.
    QTest::newRow("members") << QByteArray(R"({"a":1,"b":[2,3]})") << qint64(2 * 180 + 5 * 16);
    QTest::newRow("literals and numbers")
        << QByteArray(R"([-1.5e+3,true,false,null,0])") << qint64(180 + 5 * 16);
    // Brackets, commas and escaped quotes inside strings are text.
    QTest::newRow("strings") << QByteArray(R"({"k\"[":"\\","x":"],{\"\\\""})")
                             << qint64(180 + 4 * 16);
    // The outer array and the three inner arrays each hold something (4 * 180); the three zeros
    // add 3 * 16.
    QTest::newRow("tiny arrays") << QByteArray("[[0],[0],[0]]") << qint64(4 * 180 + 3 * 16);
    // Empty input has no values and so weighs zero.
    QTest::newRow("nothing") << QByteArray() << qint64(0);
}

void CaptureTest::parseWeight()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, weight);
    QCOMPARE(tavolin::parseWeight(bytes), weight);
}

// A document too dear to parse is refused before the parser runs, as a product too
// large; a dense real product of 16 MiB is well within the limit.
void CaptureTest::heavyDocuments()
{
    // Both documents are cheap in bytes but costly in weight: each ",[0]" adds four bytes but
    // weighs 180 + 16.
    const QByteArray tinyArrays = fixtures::tinyArraysProduct(maxProductBytes);
    QByteArray topLevelArray = "[[0]";
    // Appending stops once the size reaches maxProductBytes, and the closing bracket then adds one
    // more byte.
    while (topLevelArray.size() < maxProductBytes)
        topLevelArray.append(",[0]");
    topLevelArray.append(']');
    for (const QByteArray& heavy : {tinyArrays, topLevelArray}) {
        QVERIFY(tavolin::parseWeight(heavy) > maxParseWeight);
        QVERIFY_FAILURE(tavolin::parseObject(heavy), 413, QStringLiteral("商品详情超过 16 MiB"));
    }

    // Many small SKU objects of numbers and short texts: denser than real detail pages.
    const QByteArray product =
        QJsonDocument(fixtures::product(QStringLiteral("123456"))).toJson(QJsonDocument::Compact);
    QByteArray sku;
    // Adds SKU objects until the document would come within 100 bytes of the limit. Only the first
    // object gets no leading comma, so the list stays valid JSON.
    for (int n = 0; product.size() + sku.size() < maxProductBytes - 100; ++n)
        sku.append(QStringLiteral(R"(%1{"id":%2,"price":990,"stock":7,"spec":"红色 XL"})")
                       .arg(n ? QStringLiteral(",") : QString())
                       .arg(1000000 + n)
                       .toUtf8());
    // Swaps the fixture's one-element sku list for the generated list. The size check below fails
    // if that literal text is not found in the compact product.
    const QByteArray dense =
        QByteArray(product).replace(R"("sku":[{"sku_id":1}])", R"("sku":[)" + sku + "]");
    QVERIFY(dense.size() > maxProductBytes - 200);
    // Room to spare even for this.
    QVERIFY(tavolin::parseWeight(dense) < maxParseWeight * 2 / 3);
    // Sizes are compared rather than bytes because canonical output may reorder the members inside
    // each SKU without changing the length.
    QCOMPARE(
        build(fixtures::envelope(lowerId), tavolin::parseObject(dense), QStringLiteral("手机同步"))
            .product.size(),
        dense.size());
}

void CaptureTest::activeFollowsInterruption()
{
    QList<int> statuses;
    // statuses is captured by reference and only read after wait() returns, once the thread has
    // finished.
    QThread* thread = QThread::create([&] {
        const auto check = [&] {
            try {
                // active() is expected to return normally until interruption has been requested on
                // the current thread, and to throw 499 on each call from then on.
                active();
                statuses << 0;
            } catch (const Failure& failure) {
                statuses << failure.status;
                QCOMPARE(failure.message, QStringLiteral("操作已取消"));
            }
        };
        check();
        QThread::currentThread()->requestInterruption();
        check();
        check();
    });
    thread->start();
    // Waits at most 10000 ms. The thread is deleted only after it has finished.
    QVERIFY(thread->wait(10000));
    delete thread;
    QCOMPARE(statuses, (QList<int>{0, 499, 499}));
}

void CaptureTest::refusals_data()
{
    QTest::addColumn<QJsonObject>("envelope");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const QJsonObject good = fixtures::envelope(lowerId);
    const QString protocol = QStringLiteral("不支持的提取协议或平台");
    const QString identifier = QStringLiteral("提取编号格式无效");
    const QString goodsNumber = QStringLiteral("商品编号格式无效");
    const QString time = QStringLiteral("提取时间格式无效");
    const QString structure = QStringLiteral("商品详情结构不完整或编号不一致");
    // An Undefined value makes withMember drop the key, giving the missing-member rows.
    const QJsonValue missing = QJsonValue(QJsonValue::Undefined);
    const auto row = [&](const char* name, const QJsonObject& envelope, const QString& message) {
        QTest::newRow(name) << envelope << 400 << message;
    };

    // The protocol must be the number 1: the string "1", the number 2 and a missing member all
    // fail. A non-object product is reported with the same protocol message.
    row("protocol as string", withMember(good, QStringLiteral("protocol"), QStringLiteral("1")),
        protocol);
    row("protocol 2", withMember(good, QStringLiteral("protocol"), 2), protocol);
    row("protocol missing", withMember(good, QStringLiteral("protocol"), missing), protocol);
    row("platform missing", withMember(good, QStringLiteral("platform"), missing), protocol);
    row("platform other", withMember(good, QStringLiteral("platform"), QStringLiteral("taobao")),
        protocol);
    row("product not object", withMember(good, QStringLiteral("product"), QJsonArray{}), protocol);
    row("capture id braced",
        withMember(good, QStringLiteral("capture_id"),
                   QLatin1Char('{') + lowerId + QLatin1Char('}')),
        identifier);
    row("capture id number", withMember(good, QStringLiteral("capture_id"), 5), identifier);
    row("run id missing", withMember(good, QStringLiteral("run_id"), missing), identifier);
    row("run id with line feed",
        withMember(good, QStringLiteral("run_id"), lowerId + QLatin1Char('\n')), identifier);
    // The envelope goods_id must be a string of ASCII digits; the shortest refused length shown is
    // 3, and 25 digits are refused while 24 are accepted in acceptedEdges.
    row("goods id as number", withMember(good, QStringLiteral("goods_id"), 123456), goodsNumber);
    row("goods id too short", withMember(good, QStringLiteral("goods_id"), QStringLiteral("123")),
        goodsNumber);
    row("goods id too long",
        withMember(good, QStringLiteral("goods_id"), QString(25, QLatin1Char('1'))), goodsNumber);
    row("goods id with line feed",
        withMember(good, QStringLiteral("goods_id"), QStringLiteral("1234\n")), goodsNumber);
    row("goods id arabic-indic digits",
        withMember(good, QStringLiteral("goods_id"), QStringLiteral("١٢٣٤٥")), goodsNumber);
    // captured_at must be an integral number from 1 up to the last millisecond of year 9999. Zero,
    // negatives, fractions, strings and 253402300800000 are refused.
    row("captured at zero", withMember(good, QStringLiteral("captured_at"), 0), time);
    row("captured at negative", withMember(good, QStringLiteral("captured_at"), -5), time);
    row("captured at after 9999",
        withMember(good, QStringLiteral("captured_at"), qint64(253402300800000)), time);
    row("captured at fraction", withMember(good, QStringLiteral("captured_at"), 1.5), time);
    row("captured at string",
        withMember(good, QStringLiteral("captured_at"), QStringLiteral("1700000000000")), time);
    row("captured at missing", withMember(good, QStringLiteral("captured_at"), missing), time);
    // The product's inner goods_id must equal the envelope's; "0123456" differs textually from
    // "123456", so a leading zero is a mismatch.
    row("goods id with leading zero inside",
        withGoodsMember(good, QStringLiteral("goods_id"), QStringLiteral("0123456")), structure);
    row("goods id differs inside",
        withGoodsMember(good, QStringLiteral("goods_id"), QStringLiteral("654321")), structure);
    row("goods id fraction inside", withGoodsMember(good, QStringLiteral("goods_id"), 123456.5),
        structure);
    row("goods id missing inside", withGoodsMember(good, QStringLiteral("goods_id"), missing),
        structure);
    row("goods not object", withProductMember(good, QStringLiteral("goods"), QStringLiteral("x")),
        structure);
    // sku must be an array and price, secondary_api and activity_collection objects. A missing or
    // wrongly typed member gives the structure message.
    row("sku missing", withProductMember(good, QStringLiteral("sku"), missing), structure);
    row("sku object", withProductMember(good, QStringLiteral("sku"), QJsonObject{}), structure);
    row("price array", withProductMember(good, QStringLiteral("price"), QJsonArray{}), structure);
    row("section list missing", withProductMember(good, QStringLiteral("section_list"), missing),
        structure);
    row("secondary api null",
        withProductMember(good, QStringLiteral("secondary_api"), QJsonValue::Null), structure);
    row("activity collection array",
        withProductMember(good, QStringLiteral("activity_collection"), QJsonArray{}), structure);
}

void CaptureTest::refusals()
{
    QFETCH(QJsonObject, envelope);
    QFETCH(int, status);
    QFETCH(QString, message);
    try {
        // Reaching QFAIL means the envelope was wrongly accepted. The message is compared before
        // the status, so a mismatch report shows which rule fired.
        Capture::fromEnvelope(envelope);
        QFAIL("accepted");
    } catch (const Failure& failure) {
        QCOMPARE(failure.message, message);
        QCOMPARE(failure.status, status);
    }
}

void CaptureTest::acceptedEdges_data()
{
    QTest::addColumn<QJsonObject>("envelope");
    QTest::addColumn<qint64>("capturedAt");

    // The fixture is built from the upper-case identifier, so every row also checks that captureId
    // comes out lower-cased.
    const QJsonObject good = fixtures::envelope(upperId);
    QTest::newRow("first millisecond")
        << withMember(good, QStringLiteral("captured_at"), 1) << qint64(1);
    QTest::newRow("last millisecond of 9999")
        << withMember(good, QStringLiteral("captured_at"), qint64(253402300799999))
        << qint64(253402300799999);
    // A double holding a whole number is accepted as the same millisecond value.
    QTest::newRow("whole number written as fraction")
        << withMember(good, QStringLiteral("captured_at"), 1700000000000.0)
        << qint64(1700000000000);
    // Inside the product, goods_id may be a JSON number as long as its value matches the
    // envelope's string.
    QTest::newRow("goods id as number inside")
        << withGoodsMember(good, QStringLiteral("goods_id"), 123456) << qint64(1700000000000);
    // The 24-digit id is set both in the envelope and inside goods, because the two must agree.
    QTest::newRow("24 digit goods id")
        << withGoodsMember(
               withMember(good, QStringLiteral("goods_id"), QString(24, QLatin1Char('9'))),
               QStringLiteral("goods_id"), QString(24, QLatin1Char('9')))
        << qint64(1700000000000);
}

void CaptureTest::acceptedEdges()
{
    QFETCH(QJsonObject, envelope);
    QFETCH(qint64, capturedAt);
    const Capture capture = Capture::fromEnvelope(envelope);
    QCOMPARE(capture.captureId, lowerId);
    QCOMPARE(capture.runId, QStringLiteral("0f0e0d0c-0b0a-4909-8807-060504030201"));
    QCOMPARE(capture.capturedAt, capturedAt);
    QCOMPARE(capture.platform, QStringLiteral("pinduoduo"));
    QCOMPARE(capture.source, QStringLiteral("手机同步"));
    // sha256 must be the 64-character lower-case hex digest of the stored product bytes.
    QCOMPARE(capture.sha256, sha256Hex(capture.product));
    QCOMPARE(capture.sha256.size(), 64);
    QCOMPARE(capture.sha256, capture.sha256.toLower());
}

void CaptureTest::canonicalBytesIgnoreLayout()
{
    // Despite its name, this literal also spans several lines; it differs from the second one in
    // member order and white space, not only in indentation.
    const QByteArray compact = R"({"capture_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",
        "run_id":"0f0e0d0c-0b0a-4909-8807-060504030201","goods_id":"123456","protocol":1,
        "platform":"pinduoduo","captured_at":1700000000000,"product":{"sku":[],"price":{},
        "goods":{"goods_name":"杯子","goods_id":"123456"},"section_list":[],
        "secondary_api":{"z":1,"a":"/"},"activity_collection":{}}})";
    const QByteArray reordered = R"({
        "product": {
            "activity_collection": {},
            "secondary_api": { "a": "/", "z": 1 },
            "section_list": [ ],
            "goods": { "goods_id": "123456", "goods_name": "杯子" },
            "price": { },
            "sku": [ ]
        },
        "captured_at": 1700000000000, "platform": "pinduoduo", "protocol": 1,
        "goods_id": "123456", "run_id": "0f0e0d0c-0b0a-4909-8807-060504030201",
        "capture_id": "3f2504e0-4f89-11d3-9a0c-0305e82c3301"
    })";
    const Capture first = Capture::fromEnvelope(tavolin::parseObject(compact));
    const Capture second = Capture::fromEnvelope(tavolin::parseObject(reordered));
    // The stored product is the product member alone, re-serialized compactly with keys sorted at
    // every level and "/" left unescaped, so layout differences do not change its bytes or digest.
    QCOMPARE(first.product, second.product);
    QCOMPARE(first.sha256, second.sha256);
    QCOMPARE(
        first.product,
        QByteArray(R"({"activity_collection":{},"goods":{"goods_id":"123456","goods_name":"杯子"},)"
                   R"("price":{},"secondary_api":{"a":"/","z":1},"section_list":[],"sku":[]})"));
    // The title is taken from goods.goods_name.
    QCOMPARE(first.title, QStringLiteral("杯子"));
}

void CaptureTest::titleRules()
{
    QJsonObject envelope = fixtures::envelope(lowerId);
    envelope.insert(QStringLiteral("title"), QStringLiteral("来自信封"));

    // An empty goods_name still wins over the envelope's title.
    QCOMPARE(
        Capture::fromEnvelope(withGoodsMember(envelope, QStringLiteral("goods_name"), QString()))
            .title,
        QString());
    // Only a null goods_name falls back to the envelope's title.
    QCOMPARE(Capture::fromEnvelope(
                 withGoodsMember(envelope, QStringLiteral("goods_name"), QJsonValue::Null))
                 .title,
             QStringLiteral("来自信封"));

    // Titles are cut to 1000 UTF-16 units: 1001 'a' characters become 1000.
    const QString long1001 = QString(1001, QLatin1Char('a'));
    QCOMPARE(
        Capture::fromEnvelope(withGoodsMember(envelope, QStringLiteral("goods_name"), long1001))
            .title,
        QString(1000, QLatin1Char('a')));

    // A cut through a surrogate pair would leave text that cannot be stored.
    const QString emoji = QStringLiteral("😀");
    // 999 'b's put the emoji's two units at positions 999 and 1000. Cutting at 1000 would split
    // the pair, so the whole emoji is dropped, leaving 999 units.
    const QString straddling = QString(999, QLatin1Char('b')) + emoji + QStringLiteral("c");
    const QString cut =
        Capture::fromEnvelope(withGoodsMember(envelope, QStringLiteral("goods_name"), straddling))
            .title;
    QCOMPARE(cut, QString(999, QLatin1Char('b')));
    // With 998 'b's the emoji ends exactly at unit 1000 and is kept; only the trailing 'c' is cut.
    const QString fits = QString(998, QLatin1Char('b')) + emoji + QStringLiteral("c");
    QCOMPARE(
        Capture::fromEnvelope(withGoodsMember(envelope, QStringLiteral("goods_name"), fits)).title,
        QString(998, QLatin1Char('b')) + emoji);
}

void CaptureTest::sizeLimit()
{
    const QJsonObject metadata = fixtures::envelope(lowerId);
    // The limit is inclusive: a product of exactly maxProductBytes is stored whole, and one byte
    // more gives 413.
    const Capture exact =
        build(metadata, fixtures::productOfSize(maxProductBytes), QStringLiteral("手机同步"));
    QCOMPARE(exact.product.size(), maxProductBytes);
    QVERIFY_FAILURE(
        build(metadata, fixtures::productOfSize(maxProductBytes + 1), QStringLiteral("手机同步")),
        413, QStringLiteral("商品详情超过 16 MiB"));
}

void CaptureTest::fromArchiveAndManifest()
{
    QJsonObject record{
        {QStringLiteral("capture_id"), upperId},
        {QStringLiteral("goods_id"), QStringLiteral("123456")},
        {QStringLiteral("captured_at"), qint64(1700000000000)},
        {QStringLiteral("title"), QStringLiteral("清单标题")},
    };
    // build alone accepts a record without a platform.
    Capture capture = Capture::fromArchive(record, fixtures::product());
    // Archive imports get the fixed source label, and a record without run_id yields an empty
    // runId that the manifest omits.
    QCOMPARE(capture.source, QStringLiteral("ZIP 导入"));
    QCOMPARE(capture.runId, QString());
    QCOMPARE(capture.platform, QStringLiteral("pinduoduo"));
    QVERIFY(!capture.manifest().contains(QStringLiteral("run_id")));

    // Any platform other than the accepted one is refused, so the key is removed again before the
    // next case.
    record.insert(QStringLiteral("platform"), QStringLiteral("douyin"));
    QVERIFY_THROWS_EXCEPTION(Failure, Capture::fromArchive(record, fixtures::product()));
    record.remove(QStringLiteral("platform"));

    // An upper-case run_id is canonicalized like capture_id.
    record.insert(QStringLiteral("run_id"), QStringLiteral("0F0E0D0C-0B0A-4909-8807-060504030201"));
    capture = Capture::fromArchive(record, fixtures::product());
    QCOMPARE(capture.runId, QStringLiteral("0f0e0d0c-0b0a-4909-8807-060504030201"));
    // The manifest is sorted by key, names the file as products/<goods_id>_<capture_id>.json, and
    // takes its title from the product's goods_name rather than the record's title.
    QCOMPARE(QJsonDocument(capture.manifest()).toJson(QJsonDocument::Compact),
             QByteArray(R"({"capture_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
                        R"("captured_at":1700000000000,)"
                        R"("file":"products/123456_3f2504e0-4f89-11d3-9a0c-0305e82c3301.json",)"
                        R"("goods_id":"123456","platform":"pinduoduo",)"
                        R"("run_id":"0f0e0d0c-0b0a-4909-8807-060504030201","title":"商品"})"));

    // A run_id that is present must be a well-formed identifier; it is not silently dropped.
    record.insert(QStringLiteral("run_id"), QStringLiteral("not-a-uuid"));
    QVERIFY_THROWS_EXCEPTION(Failure, Capture::fromArchive(record, fixtures::product()));
}

// Runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(CaptureTest)
#include "tst_capture.moc"
