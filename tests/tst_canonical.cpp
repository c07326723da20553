/*
 * Compares the fast capture and manifest readers (captureFromUpload, captureFromArchive,
 * parseManifest) with their Qt-based references, which must give equal Outcomes for every input.
 * same() runs one input through all three pairs and, at the first difference, saves the input
 * beside the test binary and prints both results. The inputs come from hand-written cases, from a
 * seeded Hostile generator, from rows that vary the envelope's fields, from buffers laid out in
 * unusual ways before padForParser, and from costly documents. fallbackCount() is read before and
 * after a call to tell how many runs were handed to Qt.
 */
#include "canonical.h"
#include "canonicaloracle.h"
#include "failure.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <cstring>
#include <functional>
#include <random>

using namespace tavolin;
using fixtures::manifestOutcome;
using fixtures::Outcome;
using fixtures::outcomeOf;

namespace {

QByteArray describe(const Outcome& outcome)
{
    // A refusal prints its status and message; an acceptance prints every field, with the product
    // cut to its first 300 bytes so the warning stays short.
    if (!outcome.accepted)
        return QByteArray::number(outcome.status) + ' ' + outcome.message.toUtf8();
    const Capture& c = outcome.capture;
    return "accepted " + c.captureId.toUtf8() + " run " + c.runId.toUtf8() + " goods " +
           c.goodsId.toUtf8() + " at " + QByteArray::number(c.capturedAt) + " title " +
           c.title.toUtf8() + " product " + c.product.left(300);
}

// One identifier shared by the envelope and archiveRecord, so both read paths yield the same
// capture.
const QByteArray captureId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

QByteArray envelopeAround(const QByteArray& product, const QByteArray& goodsId = "123456")
{
    // Built by joining bytes, so `product` goes in unparsed and may be malformed JSON on purpose.
    return R"({"protocol":1,"platform":"pinduoduo","capture_id":")" + captureId +
           R"(","run_id":"9a0c4f89-3f25-04e0-11d3-0305e82c3301","goods_id":")" + goodsId +
           R"(","captured_at":1700000000000,"title":"t","product":)" + product + "}";
}

QByteArray productWith(const QByteArray& member)
{
    // The six members an ordinary product carries, then an "x" member that holds the case, so the
    // case is read as a value inside a product.
    return R"({"goods":{"goods_id":123456,"goods_name":"名"},"sku":[],"price":{},)"
           R"("section_list":[],"secondary_api":{},"activity_collection":{},"x":)" +
           member + "}";
}

// Metadata for the archive path, with the same fields as envelopeAround writes.
const QJsonObject archiveRecord{
    {QStringLiteral("capture_id"), QString::fromLatin1(captureId)},
    {QStringLiteral("goods_id"), QStringLiteral("123456")},
    {QStringLiteral("captured_at"), qint64(1700000000000)},
    {QStringLiteral("title"), QStringLiteral("t")},
};

// Bytes with a copy kept apart, so that the reference path sees what the fast path got.
QByteArray detached(const QByteArray& bytes)
{
    // This constructor copies the bytes into a new buffer, so whatever the fast path writes stays
    // out of the bytes the reference reads.
    return QByteArray(bytes.constData(), bytes.size());
}

} // namespace

class CanonicalTest : public QObject
{
    Q_OBJECT

private:
    // Numbers the saved files, so each difference in a run gets a file of its own.
    int saved = 0;

    // Runs `bytes` through every fast entry point and its reference; a difference
    // saves the input and fails.
    bool same(const QByteArray& bytes, const char* role)
    {
        struct Pair
        {
            const char* name;
            Outcome fast;
            Outcome reference;
        };
        // All six outcomes are worked out before any comparison; the loop then reports the first
        // pair that disagrees.
        const Pair pairs[] = {
            {"upload", outcomeOf([&] { return captureFromUpload(detached(bytes)); }),
             outcomeOf([&] { return captureFromUploadQt(bytes); })},
            {"package product", outcomeOf([&] {
                 return captureFromArchive(Metadata::of(archiveRecord), detached(bytes));
             }),
             outcomeOf([&] { return captureFromArchiveQt(archiveRecord, bytes); })},
            {"manifest", manifestOutcome([&] { return parseManifest(detached(bytes)); }),
             manifestOutcome([&] { return parseManifestQt(bytes); })},
        };
        for (const Pair& pair : pairs) {
            if (pair.fast == pair.reference)
                continue;
            const QString path =
                QDir(QCoreApplication::applicationDirPath())
                    .filePath(QStringLiteral("canonical-difference-%1.json").arg(++saved));
            QFile file(path);
            // If the file cannot be opened the difference is still reported and the test still
            // fails.
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes);
            qWarning().noquote() << role << pair.name << "differs, input saved to" << path
                                 << "\n fast:" << describe(pair.fast)
                                 << "\n Qt:  " << describe(pair.reference);
            return false;
        }
        return true;
    }

private Q_SLOTS:
    void handCases_data();
    void handCases();
    void generated();
    void envelopeReadings_data();
    void envelopeReadings();
    void padding_data();
    void padding();
    void costlyDocuments_data();
    void costlyDocuments();
};

void CanonicalTest::handCases_data()
{
    // Each case also names its own row.
    QTest::addColumn<QByteArray>("json");
    // The documents Qt reads or writes in its own way, each as a whole document and
    // as a value inside a product.
    const char* const cases[] = {
        R"({"b":1,"a":2,"B":3,"_":4,"":5})",
        "{\"\xC3\xA9\":1,\"z\":2,\"\xE4\xB8\xAD\":3,\"\xF0\x9F\x98\x80\":4,\"\xEF\xBC\x81\":5}",
        R"({"\ud83d\ude00":4,"\uff01":5})",
        "{\"\xF0\x9F\x98\x80\":4,\"\\uff01\":5}",
        R"({"a":1,"b":0,"a":2})",
        R"({"a":1,"\u0061":2})",
        R"({"a":1e-400,"a":2})",
        R"({"ab":1,"a":2,"a\u0000":3})",
        "[1e2,1E+2,1.0,-0,-0.0,0e0,1.5e18,1e18,1e19,123456.789e3]",
        "[9007199254740993,9223372036854775807,9223372036854775808,-9223372036854775809,"
        "18446744073709551615,12345678901234567890,123456789012345678901234567890]",
        "[9223372036854775808,18446744073709551615,12345678901234567890,-9223372036854775808]",
        "[9223372036854775807.0,1e20,1e-5,0.0001,0.001,0.00012,1e-7,0.1,1.25,0."
        "1234567890123456789]",
        "[5e-324,2.5e-324,1.7976931348623157e308,2.2250738585072014e-308]",
        "[1e400]",
        "[1e-400]",
        "[2.4e-324]",
        "[0e-400,0.0e-999,0.0]",
        "[0.0,0.00000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000001]",
        "[1.7976931348623159e308]",
        "[.5,-.5,1.,1.e1]",
        "[01]",
        "[+1]",
        "[-]",
        "[1e]",
        "[NaN]",
        "[Infinity]",
        "[0x10]",
        R"(["\"\\\/\b\f\n\r\t"])",
        R"(["\u0001\u001f\u007f\u2028\u00e9\uffff"])",
        "[\"raw\x01\x1F\x7F\ttab\"]",
        R"(["\ud800","\udc00","\ude00\ud83d","\uD83D\uDE00"])",
        R"(["\a\q\x\U0041"])",
        "[\"\\\xE3\"]",
        R"(["\u12g4"])",
        "[\"\xC0\x80\"]",
        "[\"\xED\xA0\x80\"]",
        "[\"\xF4\x90\x80\x80\"]",
        "[\"\xE4\xB8\"]",
        "[\"\xEF\xBF\xBF\xEF\xB7\x90\"]",
        "[\"\xEF\xBB\xBFx\"]",
        R"(["\ufeffx"])",
        "{\"\xEF\xBB\xBF"
        "a\":1,\"a\":2}",
        "\xEF\xBB\xBF[1]",
        "\xEF\xBB\xBF\xEF\xBB\xBF[1]",
        " \xEF\xBB\xBF[1]",
        "{\"a\"\r\n:\t1}",
        "\x0C[1]",
        "[1\x0B]",
        "[1]\xC2\xA0",
        "1",
        "\"x\"",
        "null",
        "",
        "[1] [2]",
        "[1,]",
        R"({"a":1,})",
        "[True]",
        "[]",
        "{}",
        "[1.5,-2.25,0.1,100.10,3.14159,1e-10,-1e-300,1e300,123e-2,4.35e-5]",
        R"({"price":{"min":1999,"max":2999.5},"desc":"中文\n\"引号\"\\","e":"😀","z":[true,false,null]})",
    };
    for (const char* json : cases)
        QTest::newRow(json) << QByteArray(json);
    // A canonical form longer than its text: the bytes are written over the text's
    // buffer, which then has to grow.
    QByteArray growing = "[1e18";
    // "[1e18" followed by 200 repetitions of three numbers, 601 numbers in all.
    for (int i = 0; i < 200; ++i)
        growing += ",1e18,-1e-7,1E2";
    QTest::newRow("grows past its text") << growing + ']';
    // Each character that needs escaping at every position of an eight-byte run, among
    // spaces, tildes and Chinese text (bytes on both sides of those that need it).
    QByteArray lanes = "[";
    // For each of the six escapes, offsets 0 to 16 put it behind that many spaces and ahead of the
    // remaining tildes, 17 bytes in total; offset 3, for example, gives three spaces, the escape
    // and then 14 tildes. That is 102 strings and a closing empty one.
    for (const char* special : {"\\\"", "\\\\", "\\n", "\\u0001", "\\u001f", "\\u007f"}) {
        for (int offset = 0; offset < 17; ++offset)
            lanes += '"' + QByteArray(offset, ' ') + special + QByteArray(17 - offset, '~') +
                     "\xE4\xB8\xAD\xE6\x96\x87 !#" + special + "\",";
    }
    lanes += "\"\"]";
    QTest::newRow("escapes at every lane") << lanes;
}

void CanonicalTest::handCases()
{
    QFETCH(QByteArray, json);
    // Each case is checked on its own, as a product member, and inside a whole upload envelope.
    QVERIFY(same(json, "whole"));
    QVERIFY(same(productWith(json), "product member"));
    QVERIFY(same(envelopeAround(productWith(json)), "envelope"));

    // Deep nesting around the case: Qt's limit is 1024 levels.
    for (const int levels : {1022, 1023, 1024}) {
        // The envelope and the product add two levels of their own, so the three counts put the
        // total depth on both sides of Qt's limit.
        const QByteArray nested = QByteArray(levels, '[') + json + QByteArray(levels, ']');
        QVERIFY(same(envelopeAround(productWith(nested)), "nested"));
    }
}

// A generator of hostile documents shaped like uploads: their envelope, product members,
// numbers in every spelling, escapes, surrogates, duplicate keys, byte order marks and
// nesting, with a share of them damaged byte by byte.
class Hostile
{
public:
    // The same seed gives the same sequence of documents.
    explicit Hostile(quint64 seed)
        : random(seed)
    {}

    QByteArray document()
    {
        // Half of the documents stay within what the fast path decides itself, so that
        // it is compared with Qt's as often as the fallback is.
        rough = chance(2);
        QByteArray product = "{";
        const char* const keys[] = {"goods",        "sku",           "price",
                                    "section_list", "secondary_api", "activity_collection"};
        bool first = true;
        for (const char* key : keys) {
            // Each usual member is left out about 1 time in 40 and repeated about 1 time in 20,
            // the repeat holding a random value.
            if (chance(40))
                continue;
            if (!first)
                product += ',';
            first = false;
            product += quoted(key) + ':' + member(key);
            if (chance(20))
                product += ',' + quoted(key) + ':' + value(3);
        }
        const int extras = pick(4);
        for (int i = 0; i < extras; ++i)
            product += QByteArray(first ? "" : ",") + key() + ':' + value(3), first = false;
        product += '}';

        QByteArray envelope = '{' + header();
        // About 1 time in 40 the product is some random value, often not an object at all.
        envelope += ",\"product\":" + (chance(40) ? value(2) : product);
        if (chance(15))
            envelope += ',' + header();
        envelope += '}';
        if (chance(20))
            envelope.prepend("\xEF\xBB\xBF");
        // Only rough documents are ever damaged.
        if (roughChance(5))
            damage(envelope);
        return envelope;
    }

private:
    std::mt19937_64 random;
    bool rough = false;

    // Draws a number from 0 to count - 1; count must be positive.
    int pick(int count) { return int(random() % quint64(count)); }
    bool chance(int oneIn) { return pick(oneIn) == 0; }
    // Short-circuits: a smooth document draws no number here, so rough and smooth documents use up
    // the random sequence differently.
    bool roughChance(int oneIn) { return rough && chance(oneIn); }

    static QByteArray quoted(const QByteArray& text) { return '"' + text + '"'; }

    QByteArray goodsId()
    {
        const char* const ids[] = {"123456", "0123", "1234567890123456789012345", "12a4", ""};
        // One time in 20 any of the five may come, the usual one included; otherwise always the
        // first.
        return ids[chance(20) ? pick(5) : 0];
    }

    QByteArray header()
    {
        QByteArray header;
        // Each field is left out about 1 time in 60 and otherwise carries a random value about 1
        // time in 60 instead of `good`; the comma is added only once the header already holds a
        // field.
        const auto add = [&](const char* key, const QByteArray& good) {
            if (chance(60))
                return;
            if (!header.isEmpty())
                header += ',';
            header += quoted(key) + ':' + (chance(60) ? value(1) : good);
        };
        add("protocol", chance(10) ? (chance(2) ? "1.0" : "1e0") : "1");
        add("platform", chance(15) ? "\"\\u0070induoduo\"" : "\"pinduoduo\"");
        add("capture_id",
            chance(10) ? "\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"" : quoted(captureId));
        add("run_id", "\"9a0c4f89-3f25-04e0-11d3-0305e82c3301\"");
        add("goods_id", quoted(goodsId()));
        const char* const times[] = {
            "1700000000000",     "1.7e12", "0",  "253402300799999", "253402300800000",
            "17000000000001e-1", "-0",     "1.5"};
        // One time in 8 any of the eight spellings is drawn.
        add("captured_at", times[chance(8) ? pick(8) : 0]);
        add("title", chance(3) ? string() : "\"标题\"");
        return header;
    }

    QByteArray member(const char* memberName)
    {
        const QByteArray name(memberName);
        // About 1 time in 40 the member holds a random value instead of its usual shape.
        if (chance(40))
            return value(2);
        if (name == "goods") {
            QByteArray goods =
                "{\"goods_id\":" + (chance(3) ? QByteArray("123456") : quoted(goodsId())) +
                ",\"goods_name\":" + string();
            if (chance(20))
                goods += ",\"goods_id\":" + number();
            if (chance(5))
                goods += ",\"goods_name\":" + value(1);
            return goods + ",\"hd_url\":\"https:\\/\\/img.example\\/a.jpg\"}";
        }
        if (name == "sku") {
            QByteArray sku = "[";
            // From zero to four sku entries, each holding three numbers and a string.
            const int count = pick(5);
            for (int i = 0; i < count; ++i)
                sku += QByteArray(i ? "," : "") + "{\"sku_id\":" + number() +
                       ",\"price\":" + number() + ",\"spec\":" + string() +
                       ",\"stock\":" + number() + '}';
            return sku + ']';
        }
        if (name == "section_list")
            return '[' + value(3) + ']';
        // Any other member is an object with one random key holding a value and another holding a
        // number.
        return '{' + key() + ':' + value(3) + ',' + key() + ':' + number() + '}';
    }

    QByteArray key()
    {
        const char* const keys[] = {"\"a\"",
                                    "\"b\"",
                                    "\"\\u0061\"",
                                    "\"\"",
                                    "\"中\"",
                                    "\"\xEF\xBC\x81\"",
                                    "\"\\uff01\"",
                                    "\"\xF0\x9F\x98\x80\"",
                                    "\"\\ud83d\\ude00\"",
                                    "\"\xEF\xBB\xBFk\"",
                                    "\"a\\u0000\"",
                                    "\"\\ufeffk\"",
                                    "\"goods\"",
                                    "\"x y\"",
                                    "\"\xEE\x80\x80\""};
        // Mostly plain keys, so that most objects stay on the fast path.
        return keys[pick(roughChance(8) ? int(std::size(keys)) : 5)];
    }

    QByteArray number()
    {
        const char* const fixed[] = {
            "0", "-0", "0.0", "-0.0", "0e0", "0e-4", "2.5e-324", "5e-324", "1.7976931348623157e308",
            "9223372036854775807", "9223372036854775808", "-9223372036854775808",
            "18446744073709551615", "18446744073709551616", "9007199254740993", "1e19", "1e20",
            "1e-5", "0.001", "0.0001", "1E+2", "123456.789e3", "0.1234567890123456789", "1.5e18",
            "9223372036854775807.0",
            // Refused by Qt from here on, or handed to it.
            "-1e-7", "0e-400", ".5", "1.", "01", "+1", "-", "1e", "NaN", "1e400", "1e-400",
            "2.4e-324", "1.7976931348623159e308", "-9223372036854775809"};
        // Cases 3 and the default share one branch, so invented literals come 2 times in 5 and
        // each other kind 1 time in 5.
        switch (pick(5)) {
        case 0:
            // Mostly the spellings Qt accepts.
            return fixed[pick(roughChance(10) ? int(std::size(fixed)) : 25)];
        case 1:
            // A random signed 64-bit value shifted right by 0 to 63 bits, so magnitudes of every
            // size turn up.
            return QByteArray::number(qint64(random()) >> pick(64));
        case 2: {
            // A price-like fraction.
            return QByteArray::number(pick(100000)) + '.' + QByteArray::number(pick(100));
        }
        case 3:
        default: {
            // A digit from 1 to 9 followed by up to 16 more digits, or up to 21 in a rough
            // document, with an optional fraction and exponent; for example "-3" + "1234" + ".56"
            // + "e+7".
            QByteArray literal = chance(2) ? "-" : "";
            literal += QByteArray::number(1 + pick(9));
            const int digits = pick(roughChance(10) ? 22 : 17);
            for (int i = 0; i < digits; ++i)
                literal += char('0' + pick(10));
            if (chance(2))
                literal += '.' + QByteArray::number(pick(1000000));
            if (chance(2))
                literal += QByteArray(chance(2) ? "e" : "E") + (chance(2) ? "-" : "+") +
                           QByteArray::number(pick(roughChance(10) ? 400 : 30));
            return literal;
        }
        }
    }

    QByteArray string()
    {
        const char* const pieces[] = {"abc",
                                      "中文",
                                      "\\n",
                                      "\\\"",
                                      "\\\\",
                                      "\\/",
                                      "\\u00e9",
                                      "\\ud83d\\ude00",
                                      "\xF0\x9F\x98\x80",
                                      "\\ud800",
                                      "\\udc00",
                                      "\\q",
                                      "\\u2028",
                                      "\xE2\x80\xA8",
                                      "\\ufeff",
                                      "\xEF\xBB\xBF",
                                      "\\u0000",
                                      "\\u001f",
                                      "\x7F",
                                      "\t",
                                      "\x01",
                                      "\xEF\xBF\xBF",
                                      "\xEE\x80\x80",
                                      "\xC3\xA9",
                                      "\xC0\x80",
                                      "\xED\xA0\x80",
                                      " ",
                                      "\\uFFFF",
                                      "\\b\\f\\r\\t"};
        QByteArray text = "\"";
        const int count = pick(5);
        for (int i = 0; i < count; ++i) {
            const int index = pick(int(std::size(pieces)));
            // Mostly the pieces a real product has.
            text += pieces[roughChance(10) ? index : index % 9];
        }
        return text + '"';
    }

    QByteArray value(int depth)
    {
        // At depth zero and below only cases 0 to 3 occur, all of them scalars or empty
        // containers, which is what ends the recursion.
        switch (depth <= 0 ? pick(4) : pick(7)) {
        case 0:
            return number();
        case 1:
            return string();
        case 2: {
            const char* const literals[] = {"true", "false", "null"};
            return literals[pick(3)];
        }
        case 3:
            return chance(2) ? "[]" : "{}";
        case 4:
        case 5: {
            // Arrays come for two of the seven cases and objects for one; each holds one to four
            // values at one level less.
            QByteArray array = "[";
            const int count = 1 + pick(4);
            for (int i = 0; i < count; ++i)
                array += QByteArray(i ? "," : "") + value(depth - 1);
            return array + ']';
        }
        default: {
            QByteArray object = "{";
            const int count = 1 + pick(4);
            for (int i = 0; i < count; ++i)
                object += QByteArray(i ? "," : "") + key() + ':' + value(depth - 1);
            return object + '}';
        }
        }
    }

    void damage(QByteArray& bytes)
    {
        // A generated document is never empty, so the modulo always has a positive divisor.
        const qsizetype at = qsizetype(random() % quint64(bytes.size()));
        // The damage is one of four: delete a byte, insert one from the list, overwrite a byte
        // with a random value, or cut the document at that position.
        switch (pick(4)) {
        case 0:
            bytes.remove(at, 1);
            break;
        case 1:
            bytes.insert(at, "\",]}:0\\ \x80\xEF"[pick(11)]);
            break;
        case 2:
            bytes[at] = char(random());
            break;
        default:
            bytes.truncate(at);
            break;
        }
    }
};

void CanonicalTest::generated()
{
    // A fixed seed keeps a failure reproducible; TAVOLIN_CANONICAL_SEED tries others.
    const quint64 seed = qEnvironmentVariableIsSet("TAVOLIN_CANONICAL_SEED")
                             ? qEnvironmentVariable("TAVOLIN_CANONICAL_SEED").toULongLong()
                             : 20261214;
    // A count that is unset, zero or negative leaves the default of 4000.
    const int count = qEnvironmentVariableIntValue("TAVOLIN_CANONICAL_COUNT") > 0
                          ? qEnvironmentVariableIntValue("TAVOLIN_CANONICAL_COUNT")
                          : 4000;
    Hostile hostile(seed);
    int accepted = 0;
    const quint64 fallbacksBefore = fallbackCount();
    for (int i = 0; i < count; ++i) {
        const QByteArray document = hostile.document();
        QVERIFY2(same(document, "generated"), qPrintable(QStringLiteral("document %1").arg(i)));
        // Acceptance is counted on the reference upload path, since same() has already required
        // the fast path to agree with it.
        accepted += outcomeOf([&] { return captureFromUploadQt(document); }).accepted;
    }
    // The generator must reach acceptance often, or it only tests refusals; and the
    // fast path must decide most documents itself, or it only compares Qt with Qt.
    const quint64 fallbacks = fallbackCount() - fallbacksBefore;
    qInfo("%d documents, %d accepted, %llu of %d runs handed to Qt", count, accepted, fallbacks,
          3 * count);
    // With 4000 documents that means more than 800 accepted and fewer than 8000 of the 12000 runs
    // handed to Qt.
    QVERIFY2(accepted > count / 5, qPrintable(QString::number(accepted)));
    QVERIFY(fallbacks < quint64(2 * count));
}

void CanonicalTest::envelopeReadings_data()
{
    QTest::addColumn<QByteArray>("body");
    // The envelope's checks must read what Qt reads: the last of duplicate keys, keys
    // spelled with escapes, numbers in any spelling, a string that loses its U+FEFF.
    const QByteArray product = productWith("1");
    // Only the envelope's goods_id is quoted; the product's goods_id is a bare number, so these
    // replacements touch the envelope alone.
    QTest::newRow("last goods_id wins") << envelopeAround(product).replace(
        "\"goods_id\":\"123456\"", "\"goods_id\":\"123456\",\"goods_id\":\"999999\"");
    QTest::newRow("earlier goods_id loses") << envelopeAround(product).replace(
        "\"goods_id\":\"123456\"", "\"goods_id\":\"999999\",\"goods_id\":\"123456\"");
    QTest::newRow("escaped key") << envelopeAround(product).replace("\"platform\"",
                                                                    "\"\\u0070latform\"");
    QTest::newRow("raw leading U+FEFF in platform")
        << envelopeAround(product).replace("\"pinduoduo\"", "\"\xEF\xBB\xBFpinduoduo\"");
    QTest::newRow("escaped leading U+FEFF in platform")
        << envelopeAround(product).replace("\"pinduoduo\"", "\"\\ufeffpinduoduo\"");
    QTest::newRow("raw leading U+FEFF in goods_id")
        << envelopeAround(product).replace("\"goods_id\":\"123456\"", "\"goods_id\":\"\xEF\xBB\xBF"
                                                                      "123456\"");
    QTest::newRow("protocol 1.0") << envelopeAround(product).replace("\"protocol\":1",
                                                                     "\"protocol\":1.0");
    QTest::newRow("protocol 18446744073709551615")
        << envelopeAround(product).replace("\"protocol\":1", "\"protocol\":18446744073709551615");
    QTest::newRow("captured_at as a fraction-free double")
        << envelopeAround(product).replace("1700000000000", "1.7e12");
    QTest::newRow("captured_at 2^63")
        << envelopeAround(product).replace("1700000000000", "9223372036854775808");
    // Applied to the product before it is wrapped, so only the product's numeric goods_id gets the
    // ".0".
    QTest::newRow("goods_id number in product")
        << envelopeAround(productWith("1").replace("123456,", "123456.0,"));
    // chopped(1) drops the envelope's closing brace so that a second product member can follow
    // before it is closed again.
    QTest::newRow("product duplicate: last is no object")
        << envelopeAround(product).chopped(1) + ",\"product\":[]}";
    QTest::newRow("product duplicate: first is no object")
        << envelopeAround(product).replace("\"product\":", "\"product\":[],\"product\":");
    QTest::newRow("underflow outside the product")
        << envelopeAround(product).replace("\"title\":\"t\"", "\"title\":1e-400");
    QTest::newRow("zero outside, long exponent inside")
        << envelopeAround(productWith("[0.0,1e-350]"));
    // 999 ASCII bytes followed by one multi-byte character, so the cut named in the row falls
    // right at that character.
    QTest::newRow("title cut to 1000") << envelopeAround(
        productWith("1").replace("\"名\"", '"' + QByteArray(999, 'a') + "\xF0\x9F\x98\x80\""));
}

void CanonicalTest::envelopeReadings()
{
    QFETCH(QByteArray, body);
    QVERIFY(same(body, "envelope"));
}

void CanonicalTest::padding_data()
{
    // The fast parser reads parserPadding bytes past the data: they must lie in the
    // buffer, also when the buffer has room only before the data, as a request body has
    // once its head was cut off.
    const QByteArray json = envelopeAround(productWith("[1]"));
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("copied");
    // Allocated to exactly the JSON's size, with no spare room after it, so padding has to copy.
    QByteArray exact(json.size(), Qt::Uninitialized);
    std::memcpy(exact.data(), json.constData(), size_t(json.size()));
    QTest::newRow("exact size") << exact << true;
    QByteArray headCut(json.size() + 200, Qt::Uninitialized);
    std::memcpy(headCut.data() + 200, json.constData(), size_t(json.size()));
    // Removing from the front leaves the freed room ahead of the data and none after it.
    headCut.remove(0, 200);
    QTest::newRow("room before the data only") << headCut << true;
    QByteArray roomy = json;
    // With enough room reserved after the data, padding can work in place.
    roomy.reserve(json.size() + parserPadding);
    QTest::newRow("room after the data") << roomy << false;
    // Raw data must outlive the row.
    static const QByteArray source = json;
    QTest::newRow("raw data") << QByteArray::fromRawData(source.constData(), source.size()) << true;
}

void CanonicalTest::padding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, copied);
    // A deep copy taken before padding, to show that padding leaves the bytes themselves
    // unchanged.
    const QByteArray before(bytes.constData(), bytes.size());
    const char* const data = bytes.constData();
    padForParser(bytes);
    // Afterwards at least parserPadding bytes of the buffer lie past the data.
    QVERIFY(bytes.data_ptr().freeSpaceAtEnd() >= parserPadding);
    QCOMPARE(bytes, before);
    // The data pointer moves exactly in the rows that need a copy.
    QCOMPARE(bytes.constData() != data, copied);
    QVERIFY(same(bytes, "padded"));
}

void CanonicalTest::costlyDocuments_data()
{
    // Text of many tiny values costs this parser, with its tape, index and member lists,
    // far more than Qt's: past what Qt's parser may spend, Qt's takes the document. A
    // real product stays on the fast path at any size.
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<bool>("handedToQt");
    // The product's members without its opening brace, so they can follow a repeated prefix.
    const QByteArray members = productWith("1").mid(1);
    const auto repeated = [](const QByteArray& piece, qsizetype count) {
        QByteArray text;
        text.reserve(piece.size() * count);
        for (qsizetype n = 0; n < count; ++n)
            text.append(piece);
        return text;
    };
    QTest::newRow("16 MiB of one duplicate member")
        << '{' + repeated("\"\":0,", 3350000) + members << true;
    // "0," repeated 8,380,000 times gives 16,760,000 bytes.
    QTest::newRow("16 MiB of zeros") << productWith('[' + repeated("0,", 8380000) + "0]") << true;
    QTest::newRow("16 MiB of a real product")
        << productWith('[' +
                       repeated(R"({"sku_id":1234567,"spec":"颜色：12 尺码：3 款式 4567",)"
                                R"("price":123.45,"stock":17,"attributes":{"颜色":"雾霾蓝 7"},)"
                                R"("thumb":"https://img.example.invalid/sku/1/2.jpg"},)",
                                94000) +
                       "{}]")
        << false;
    // Duplicates in every order, so that sorting has to keep the last of each.
    QByteArray shuffled = "{";
    for (int n = 0; n < 400; ++n)
        shuffled +=
            "\"k" + QByteArray::number((n * 7919) % 23) + "\":" + QByteArray::number(n) + ',';
    QTest::newRow("many duplicates out of order") << productWith(shuffled + "\"z\":0}") << false;
}

void CanonicalTest::costlyDocuments()
{
    QFETCH(QByteArray, product);
    QFETCH(bool, handedToQt);
    // The fallback counter must move by exactly one for rows handed to Qt and stay put for the
    // others, on both the archive path and the upload path.
    const quint64 before = fallbackCount();
    const Outcome fast = outcomeOf(
        [&] { return captureFromArchive(Metadata::of(archiveRecord), detached(product)); });
    QCOMPARE(fallbackCount() - before, quint64(handedToQt));
    // Every row must still be accepted, whichever parser ends up reading it.
    QVERIFY2(fast.accepted, describe(fast).constData());
    QVERIFY(fast == outcomeOf([&] { return captureFromArchiveQt(archiveRecord, product); }));
    // The same product inside an envelope tests the upload path on the same terms.
    const QByteArray body = envelopeAround(product);
    const quint64 beforeUpload = fallbackCount();
    const Outcome upload = outcomeOf([&] { return captureFromUpload(detached(body)); });
    QCOMPARE(fallbackCount() - beforeUpload, quint64(handedToQt));
    QVERIFY(upload == outcomeOf([&] { return captureFromUploadQt(body); }));
}

QTEST_GUILESS_MAIN(CanonicalTest)
#include "tst_canonical.moc"
