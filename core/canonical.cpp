#include "canonical.h"

#include "failure.h"
#include "json.h"
#include "largearray.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <simdjson.h>
#include <string_view>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tavolin {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

static_assert(parserPadding == qsizetype(simdjson::SIMDJSON_PADDING));

// Thrown where the fast parser cannot promise Qt's outcome: Qt's parser then decides.
struct Fallback
{
};

// A parser that grew past this for one document is dropped afterwards instead of
// holding its buffers for the life of the thread. It allocates about 14 bytes per byte
// of its capacity (tape, structural index, strings), and writes those it used: a parser
// sized for the common product of a few hundred kilobytes is worth keeping, one sized
// for a large upload is not.
constexpr size_t keptCapacity = 256 * 1024;

thread_local std::unique_ptr<simdjson::dom::parser> threadParser;
thread_local quint64 fallbacks = 0;
std::atomic<bool> referenceOnly{false};
std::atomic<bool> costIgnored{false};

// The thread's parser for the duration of one document.
class Lease
{
public:
    Lease()
    {
        if (!threadParser)
            threadParser = std::make_unique<simdjson::dom::parser>();
    }
    ~Lease()
    {
        if (threadParser->capacity() <= keptCapacity)
            return;
        threadParser.reset();
#ifdef __GLIBC__
        // Blocks below the allocator's (growing) mapping threshold went back to the heap,
        // which keeps its free pages resident: give them back to the system.
        malloc_trim(0);
#endif
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    element parse(QByteArray& bytes)
    {
        padForParser(bytes);
        const size_t size = size_t(bytes.size());
        if (size > threadParser->capacity()) {
            if (threadParser->allocate(size))
                throw Fallback();
            // Large pages for what a large document writes: the parser's buffers are at
            // least this large each (the sizes are its own business, so only as much as
            // they surely hold is asked for).
            adviseLargePages(threadParser->doc.tape.get(), size * sizeof(uint64_t));
            adviseLargePages(threadParser->doc.string_buf.get(), size);
            adviseLargePages(threadParser->implementation->structural_indexes.get(),
                             size * sizeof(uint32_t));
        }
        element root;
        if (threadParser->parse(bytes.constData(), bytes.size(), false).get(root))
            throw Fallback();
        return root;
    }
};

bool startsWithByteOrderMark(std::string_view text)
{
    return text.size() >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF';
}

// The last value of `key` in `object`, as Qt's object keeps the last of duplicates.
std::optional<element> lastOf(simdjson::dom::object object, std::string_view key)
{
    std::optional<element> found;
    for (const simdjson::dom::key_value_pair member : object)
        if (member.key == key)
            found = member.value;
    return found;
}

// The last value of each of `keys` in `object`, in one pass.
template <size_t count>
std::array<std::optional<element>, count> lastOf(simdjson::dom::object object,
                                                 const std::array<std::string_view, count>& keys)
{
    std::array<std::optional<element>, count> found;
    for (const simdjson::dom::key_value_pair member : object) {
        for (size_t index = 0; index < count; ++index) {
            if (member.key == keys[index]) {
                found[index] = member.value;
                break;
            }
        }
    }
    return found;
}

bool isString(const std::optional<element>& value)
{
    return value && value->type() == element_type::STRING;
}

bool isObject(const std::optional<element>& value)
{
    return value && value->type() == element_type::OBJECT;
}

bool isArray(const std::optional<element>& value)
{
    return value && value->type() == element_type::ARRAY;
}

QString text(const std::optional<element>& value)
{
    if (!isString(value))
        return QString();
    const std::string_view view = value->get_string().value_unsafe();
    return QString::fromUtf8(view.data(), qsizetype(view.size()));
}

bool equalsText(const std::optional<element>& value, std::string_view expected)
{
    return isString(value) && value->get_string().value_unsafe() == expected;
}

// Qt turns every number it cannot hold as a 64-bit integer into a double.
std::optional<double> numberOf(const std::optional<element>& value)
{
    if (!value)
        return std::nullopt;
    switch (value->type()) {
    case element_type::INT64:
        return double(value->get_int64().value_unsafe());
    case element_type::UINT64:
        return double(value->get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return value->get_double().value_unsafe();
    default:
        return std::nullopt;
    }
}

constexpr double twoTo63 = 9223372036854775808.0;

bool wholeDouble(double value, qint64& result)
{
    if (!(value >= -twoTo63 && value < twoTo63) || std::trunc(value) != value)
        return false;
    result = qint64(value);
    return true;
}

// wholeNumber() over a parsed value.
bool wholeNumberOf(const std::optional<element>& value, qint64& result)
{
    if (!value)
        return false;
    switch (value->type()) {
    case element_type::INT64:
        result = value->get_int64().value_unsafe();
        return true;
    case element_type::DOUBLE:
        return wholeDouble(value->get_double().value_unsafe(), result);
    default:
        return false;
    }
}

Metadata metadataOf(simdjson::dom::object object)
{
    Metadata metadata;
    const auto [platform, captureId, goodsId, runId, capturedAt, title] =
        lastOf<6>(object, {"platform", "capture_id", "goods_id", "run_id", "captured_at", "title"});
    metadata.hasPlatform = platform.has_value();
    metadata.platformValid = equalsText(platform, "pinduoduo");
    metadata.captureId = text(captureId);
    metadata.goodsId = text(goodsId);
    metadata.runId = text(runId);
    metadata.capturedAtWhole = wholeNumberOf(capturedAt, metadata.capturedAt);
    metadata.titleIsText = isString(title);
    metadata.title = text(title);
    return metadata;
}

ProductShape shapeOf(simdjson::dom::object product)
{
    ProductShape shape;
    const auto [goods, sku, price, sections, secondary, activities] = lastOf<6>(
        product, {"goods", "sku", "price", "section_list", "secondary_api", "activity_collection"});
    if (isObject(goods)) {
        const simdjson::dom::object goodsObject = goods->get_object().value_unsafe();
        const std::optional<element> goodsId = lastOf(goodsObject, "goods_id");
        qint64 number = 0;
        if (isString(goodsId))
            shape.goodsId = text(goodsId);
        else if (wholeNumberOf(goodsId, number))
            shape.goodsId = QString::number(number);
        const std::optional<element> name = lastOf(goodsObject, "goods_name");
        shape.nameIsText = isString(name);
        shape.name = text(name);
    }
    shape.complete = isObject(goods) && isArray(sku) && isObject(price) && isArray(sections) &&
                     isObject(secondary) && isObject(activities);
    return shape;
}

// Throws Fallback for what Qt would read or write differently from this parser's view
// of the document. Every value is visited, also those never written (the envelope
// around the product, duplicates that lose), since Qt refuses or reads them in its own
// way too.
class Checker
{
public:
    void value(element item)
    {
        switch (item.type()) {
        case element_type::OBJECT:
            object(item.get_object().value_unsafe());
            break;
        case element_type::ARRAY: {
            const simdjson::dom::array array = item.get_array().value_unsafe();
            for (const element child : array)
                value(child);
            break;
        }
        case element_type::STRING:
            string(item.get_string().value_unsafe());
            break;
        case element_type::DOUBLE:
            if (item.get_double().value_unsafe() == 0)
                sawZero = true;
            break;
        default:
            break;
        }
    }

    bool sawZero = false;

private:
    void object(simdjson::dom::object object)
    {
        bool supplementary = false;
        bool privateUse = false;
        for (const simdjson::dom::key_value_pair member : object) {
            string(member.key);
            for (const char c : member.key) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte >= 0xF0)
                    supplementary = true;
                else if (byte == 0xEE || byte == 0xEF)
                    privateUse = true;
            }
            value(member.value);
        }
        // Qt sorts such a mix by UTF-16 units for some keys and code points for others.
        if (supplementary && privateUse)
            throw Fallback();
    }

    static void string(std::string_view text)
    {
        // Qt's reader drops a leading U+FEFF of a raw string but keeps an escaped one.
        if (startsWithByteOrderMark(text))
            throw Fallback();
    }
};

// Writes the compact form Qt writes of a document that Checker has passed. The output
// goes into the buffer of the parsed text, which the parsed form no longer needs: a
// canonical form seldom outgrows its text, and the buffer grows when it does.
class Writer
{
public:
    explicit Writer(QByteArray buffer)
        : output(std::move(buffer))
    {
        output.resize(std::max<qsizetype>(output.size(), 64));
        base = output.data();
    }

    void value(element item)
    {
        switch (item.type()) {
        case element_type::OBJECT:
            object(item.get_object().value_unsafe());
            break;
        case element_type::ARRAY: {
            put('[');
            bool first = true;
            const simdjson::dom::array array = item.get_array().value_unsafe();
            for (const element child : array) {
                if (!first)
                    put(',');
                first = false;
                value(child);
            }
            put(']');
            break;
        }
        case element_type::STRING:
            string(item.get_string().value_unsafe());
            break;
        case element_type::INT64:
            integer(item.get_int64().value_unsafe());
            break;
        case element_type::UINT64:
            number(double(item.get_uint64().value_unsafe()));
            break;
        case element_type::DOUBLE:
            number(item.get_double().value_unsafe());
            break;
        case element_type::BOOL:
            literal(item.get_bool().value_unsafe() ? "true" : "false");
            break;
        case element_type::NULL_VALUE:
            literal("null");
            break;
        }
    }

    // The members of `object` in Qt's order: sorted by key, the last of equal keys only.
    struct Member
    {
        std::string_view key;
        element value;
    };
    static bool kept(const std::vector<Member>& list, size_t index)
    {
        return index + 1 == list.size() || list[index + 1].key != list[index].key;
    }
    std::vector<Member>& members(simdjson::dom::object object)
    {
        if (scratch.size() <= depth)
            scratch.resize(depth + 1);
        std::vector<Member>& list = scratch[depth];
        list.clear();
        // Sized once: growing by doubling would hold up to half as much again, and copy.
        list.reserve(object.size());
        for (const simdjson::dom::key_value_pair member : object)
            list.push_back({member.key, member.value});
        const auto byKey = [](const Member& a, const Member& b) {
            return a.key < b.key;
        };
        // The parser stores the keys in the order of the text, so their addresses keep
        // equal keys in that order without the buffer a stable sort would allocate.
        const auto byKeyThenPlace = [](const Member& a, const Member& b) {
            const int order = a.key.compare(b.key);
            return order < 0 || (order == 0 && a.key.data() < b.key.data());
        };
        if (!std::is_sorted(list.begin(), list.end(), byKey))
            std::sort(list.begin(), list.end(), byKeyThenPlace);
        return list;
    }

    void object(simdjson::dom::object object)
    {
        ++depth;
        std::vector<Member>& list = members(object);
        put('{');
        bool first = true;
        for (size_t index = 0; index < list.size(); ++index) {
            if (!kept(list, index))
                continue;
            if (!first)
                put(',');
            first = false;
            string(list[index].key);
            put(':');
            value(list[index].value);
        }
        put('}');
        --depth;
    }

    void string(std::string_view text)
    {
        static const auto escaped = [] {
            std::array<bool, 256> table{};
            for (int c = 0; c < 0x20; ++c)
                table[size_t(c)] = true;
            table['"'] = table['\\'] = true;
            return table;
        }();
        put('"');
        const char* position = text.data();
        const char* const end = position + text.size();
        while (position < end) {
            const char* run = position;
            // Eight bytes at a time while none of them needs escaping: a byte below 0x20,
            // a quote or a backslash sets the high bit of its lane (a lane above a match
            // may be set too, which only sends those eight bytes to the loop below).
            constexpr quint64 ones = 0x0101010101010101u;
            constexpr quint64 highs = 0x8080808080808080u;
            while (end - run >= 8) {
                quint64 lanes;
                std::memcpy(&lanes, run, 8);
                const quint64 quote = lanes ^ (ones * '"');
                const quint64 backslash = lanes ^ (ones * '\\');
                const quint64 found = ((lanes - ones * 0x20) & ~lanes) | ((quote - ones) & ~quote) |
                                      ((backslash - ones) & ~backslash);
                if (found & highs)
                    break;
                run += 8;
            }
            while (run < end && !escaped[static_cast<unsigned char>(*run)])
                ++run;
            append(position, size_t(run - position));
            if (run == end)
                break;
            const auto c = static_cast<unsigned char>(*run);
            switch (c) {
            case '"':
                append("\\\"", 2);
                break;
            case '\\':
                append("\\\\", 2);
                break;
            case '\b':
                append("\\b", 2);
                break;
            case '\f':
                append("\\f", 2);
                break;
            case '\n':
                append("\\n", 2);
                break;
            case '\r':
                append("\\r", 2);
                break;
            case '\t':
                append("\\t", 2);
                break;
            default: {
                static const char hex[] = "0123456789abcdef";
                const char unicode[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                append(unicode, sizeof unicode);
                break;
            }
            }
            position = run + 1;
        }
        put('"');
    }

    void integer(qint64 number)
    {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, number);
        append(digits, size_t(result.ptr - digits));
    }

    // Qt writes a whole double within the 64-bit range as an integer, any other as the
    // shortest form that reads back the same, in the shorter of decimal and exponent
    // notation (a tie goes to decimal), with at least two exponent digits.
    void number(double value)
    {
        qint64 whole = 0;
        if (wholeDouble(value, whole)) {
            integer(whole);
            return;
        }
        char scientific[40];
        const auto result = std::to_chars(scientific, scientific + sizeof scientific, value,
                                          std::chars_format::scientific);
        const std::string_view form(scientific, size_t(result.ptr - scientific));
        const size_t mark = form.find('e');
        std::string_view mantissa = form.substr(0, mark);
        const bool negative = mantissa.front() == '-';
        if (negative)
            mantissa.remove_prefix(1);
        char digits[24];
        int digitCount = 0;
        for (const char c : mantissa)
            if (c != '.')
                digits[digitCount++] = c;
        int exponent = 0;
        std::from_chars(form.data() + mark + (form[mark + 1] == '+' ? 2 : 1),
                        form.data() + form.size(), exponent);
        // The position of the decimal point relative to the digits.
        const int point = exponent + 1;

        int bias = 2 + 2;
        if (digitCount <= point && digitCount > 1)
            ++bias;
        else if (digitCount == 1 && point <= 0)
            --bias;
        const bool decimal = point <= 0            ? 1 - point <= bias
                             : point <= digitCount ? 0 <= bias
                                                   : point <= digitCount + bias;
        if (negative)
            put('-');
        if (!decimal) {
            put(digits[0]);
            if (digitCount > 1) {
                put('.');
                append(digits + 1, size_t(digitCount - 1));
            }
            put('e');
            put(exponent < 0 ? '-' : '+');
            const int magnitude = exponent < 0 ? -exponent : exponent;
            if (magnitude < 10)
                put('0');
            integer(magnitude);
        } else if (point <= 0) {
            append("0.", 2);
            for (int zero = 0; zero < -point; ++zero)
                put('0');
            append(digits, size_t(digitCount));
        } else if (point >= digitCount) {
            append(digits, size_t(digitCount));
            for (int zero = digitCount; zero < point; ++zero)
                put('0');
        } else {
            append(digits, size_t(point));
            put('.');
            append(digits + point, size_t(digitCount - point));
        }
    }

    void literal(const char* word) { append(word, std::strlen(word)); }

    QByteArray take()
    {
        output.truncate(qsizetype(length));
        return std::move(output);
    }

private:
    void put(char c)
    {
        reserve(1);
        base[length++] = c;
    }
    void append(const char* data, size_t size)
    {
        reserve(size);
        std::memcpy(base + length, data, size);
        length += size;
    }
    void reserve(size_t size)
    {
        if (length + size > size_t(output.size())) {
            output.resize(qsizetype(std::max(length + size, size_t(output.size()) * 2)));
            base = output.data();
        }
    }

    QByteArray output;
    char* base = nullptr; // output's bytes, detached
    size_t length = 0;
    size_t depth = 0;
    // One list per depth; a deque keeps the outer lists in place while inner ones grow.
    std::deque<std::vector<Member>> scratch;
};

// This parser reads a non-zero number too small for a double as 0, where Qt refuses
// it. A number can only be that small with a long negative exponent or a long run of
// digits: a document with a zero and any such literal goes to Qt.
bool mayUnderflow(const QByteArray& bytes)
{
    const char* position = bytes.constData();
    const char* const end = position + bytes.size();
    while (position < end) {
        const char c = *position;
        if (c == '"') {
            ++position;
            while (position < end && *position != '"')
                position += *position == '\\' ? 2 : 1;
            ++position;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const char* const start = position;
            const char* exponent = nullptr;
            while (position < end && (std::strchr("0123456789+-.eE", *position) && *position)) {
                if (*position == 'e' || *position == 'E')
                    exponent = position;
                ++position;
            }
            if (position - start >= 200)
                return true;
            if (exponent && exponent + 1 < position && exponent[1] == '-') {
                const char* digit = exponent + 2;
                while (digit < position && *digit == '0')
                    ++digit;
                if (position - digit >= 3)
                    return true;
            }
        } else {
            ++position;
        }
    }
    return false;
}

// What this path spends on a document, in bytes, past its text. The parser sizes its
// buffers by the text, but only the pages it writes become resident: 4 bytes of
// structural index for every bracket, comma, colon and value, 16 bytes of tape for every
// container (both ends) and every number or literal, 8 for every string plus its bytes,
// length and terminator in the string buffer. Writing the canonical form adds the
// writer's 32 bytes for every object member, duplicates included.
struct Cost
{
    qint64 parsing = 0;
    qint64 writing = 0;
};

// Refuses a document too heavy for either parser; otherwise says what this path would
// spend on it.
Cost costOf(const QByteArray& bytes)
{
    const JsonCounts counts = countJson(bytes);
    if (parseWeight(counts) > maxParseWeight)
        throw Failure(413, QStringLiteral("商品详情超过 16 MiB"));
    const qint64 containers = counts.containers + counts.emptyContainers;
    const qint64 structurals =
        2 * containers + counts.strings + counts.otherValues + counts.commas + counts.members;
    Cost cost;
    cost.parsing = 4 * structurals + 16 * containers + 16 * counts.otherValues +
                   (8 + 5) * counts.strings + counts.stringBytes;
    cost.writing = cost.parsing + 32 * counts.members;
    return cost;
}

// Whether this path may spend `cost` on a document: no more than the limit lets Qt's
// parser spend. Past it, Qt's parser takes the document, with the same outcome.
bool affordable(qint64 cost)
{
    return costIgnored || cost <= maxParseWeight;
}

[[noreturn]] void invalidJson()
{
    throw Failure(400, QStringLiteral("JSON 内容无效"));
}

// Throws Fallback unless the fast path promises Qt's outcome for `root`, parsed from
// `bytes`.
void check(const QByteArray& bytes, element root)
{
    Checker checker;
    checker.value(root);
    if (checker.sawZero && mayUnderflow(bytes))
        throw Fallback();
}

// The compact bytes of `object`, written over `buffer`, the checked document's text.
QByteArray canonicalBytes(QByteArray buffer, simdjson::dom::object object)
{
    Writer writer(std::move(buffer));
    writer.object(object);
    return writer.take();
}

// The canonical bytes of a document checked and read on this path, unless writing them
// would cost too much: then Qt's parser takes the document from the start, which it
// still can, since nothing was written over its text yet.
QByteArray canonicalBytes(QByteArray& buffer, simdjson::dom::object object, const Cost& cost)
{
    if (!affordable(cost.writing))
        throw Fallback();
    return canonicalBytes(std::move(buffer), object);
}

} // namespace

void padForParser(QByteArray& bytes)
{
    // Room after the data, not capacity(): that counts the room before it as well,
    // which a buffer has once its head was removed.
    if (bytes.data_ptr().freeSpaceAtEnd() < parserPadding)
        bytes.reserve(bytes.size() + parserPadding);
}

void useReferencePath(bool reference)
{
    referenceOnly = reference;
}

void ignoreFastPathCost(bool ignore)
{
    costIgnored = ignore;
}

quint64 fallbackCount()
{
    return fallbacks;
}

Capture captureFromUploadQt(const QByteArray& body)
{
    return Capture::fromEnvelope(parseObject(body));
}

Capture captureFromUpload(QByteArray body)
{
    if (referenceOnly)
        return captureFromUploadQt(body);
    const Cost cost = costOf(body);
    if (!affordable(cost.parsing)) {
        ++fallbacks;
        return captureFromUploadQt(body);
    }
    std::optional<Capture> built;
    try {
        Lease lease;
        const element root = lease.parse(body);
        if (root.type() != element_type::OBJECT)
            invalidJson();
        const simdjson::dom::object envelope = root.get_object().value_unsafe();

        const auto [protocol, platform, product] =
            lastOf<3>(envelope, {"protocol", "platform", "product"});
        check(body, root);
        simdjson::dom::object detail;
        const bool productIsObject =
            product && product->get_object().get(detail) == simdjson::SUCCESS;

        const std::optional<double> protocolNumber = numberOf(protocol);
        checkEnvelope(protocolNumber && *protocolNumber == 1.0, equalsText(platform, "pinduoduo"),
                      productIsObject);
        const Metadata metadata = metadataOf(envelope);
        // Once the canonical form is written, over the text, nothing may fall back to Qt.
        Capture capture = build(
            metadata, shapeOf(detail),
            [&body, detail, &cost] { return canonicalBytes(body, detail, cost); },
            QStringLiteral("手机同步"));
        capture.runId = envelopeRunId(metadata);
        built = std::move(capture);
    } catch (const Fallback&) {
        ++fallbacks;
        return captureFromUploadQt(body);
    }
    return std::move(*built);
}

Capture captureFromArchiveQt(const QJsonObject& record, const QByteArray& product)
{
    return Capture::fromArchive(record, parseObject(product));
}

Capture captureFromArchive(const Metadata& record, QByteArray product)
{
    if (referenceOnly)
        return Capture::fromArchive(record, parseObject(product));
    const Cost cost = costOf(product);
    if (!affordable(cost.parsing)) {
        ++fallbacks;
        return Capture::fromArchive(record, parseObject(product));
    }
    std::optional<Capture> built;
    try {
        Lease lease;
        const element root = lease.parse(product);
        if (root.type() != element_type::OBJECT)
            invalidJson();
        const simdjson::dom::object detail = root.get_object().value_unsafe();
        check(product, root);
        // Once the canonical form is written, over the text, nothing may fall back to Qt.
        Capture capture = build(
            record, shapeOf(detail),
            [&product, detail, &cost] { return canonicalBytes(product, detail, cost); },
            QStringLiteral("ZIP 导入"));
        capture.runId = archiveRunId(record);
        built = std::move(capture);
    } catch (const Fallback&) {
        ++fallbacks;
        return Capture::fromArchive(record, parseObject(product));
    }
    return std::move(*built);
}

Manifest parseManifestQt(const QByteArray& bytes)
{
    const QJsonObject object = parseObject(bytes);
    Manifest manifest;
    const QJsonValue format = object.value(QLatin1String("format"));
    const QJsonValue version = object.value(QLatin1String("version"));
    const QJsonValue records = object.value(QLatin1String("records"));
    manifest.formatValid = format == QJsonValue(QStringLiteral("tavolin.local-products")) ||
                           format == QJsonValue(QStringLiteral("vesko.local-products"));
    manifest.versionValid = version.isDouble() && version.toDouble() == 1.0;
    manifest.recordsIsArray = records.isArray();
    for (const QJsonValue element : records.toArray()) {
        if (!element.isObject()) {
            manifest.records.append(std::nullopt);
            continue;
        }
        const QJsonObject record = element.toObject();
        manifest.records.append(
            ManifestRecord{Metadata::of(record), textOf(record.value(QLatin1String("file")))});
    }
    return manifest;
}

Manifest parseManifest(QByteArray bytes)
{
    if (referenceOnly)
        return parseManifestQt(bytes);
    if (!affordable(costOf(bytes).parsing)) {
        ++fallbacks;
        return parseManifestQt(bytes);
    }
    std::optional<Manifest> built;
    try {
        Lease lease;
        const element root = lease.parse(bytes);
        if (root.type() != element_type::OBJECT)
            invalidJson();
        const simdjson::dom::object object = root.get_object().value_unsafe();
        check(bytes, root);
        Manifest manifest;
        const std::optional<element> format = lastOf(object, "format");
        const std::optional<double> version = numberOf(lastOf(object, "version"));
        const std::optional<element> records = lastOf(object, "records");
        manifest.formatValid = equalsText(format, "tavolin.local-products") ||
                               equalsText(format, "vesko.local-products");
        manifest.versionValid = version && *version == 1.0;
        manifest.recordsIsArray = isArray(records);
        if (manifest.recordsIsArray) {
            const simdjson::dom::array list = records->get_array().value_unsafe();
            for (const element item : list) {
                if (item.type() != element_type::OBJECT) {
                    manifest.records.append(std::nullopt);
                    continue;
                }
                const simdjson::dom::object record = item.get_object().value_unsafe();
                manifest.records.append(
                    ManifestRecord{metadataOf(record), text(lastOf(record, "file"))});
            }
        }
        built = std::move(manifest);
    } catch (const Fallback&) {
        ++fallbacks;
        return parseManifestQt(bytes);
    }
    return std::move(*built);
}

} // namespace tavolin
