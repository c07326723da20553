#include "capture.h"

#include "failure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QThread>
#include <array>
#include <cstring>
#include <openssl/evp.h>

namespace tavolin {

namespace {

// Built once and compiled up front, so that concurrent matches only read it.
// Anchoring the whole pattern matters: a plain "$" would also match before a
// final line feed and let "<id>\n" through.
QRegularExpression compiled(const QString& pattern)
{
    QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    expression.optimize();
    return expression;
}

bool matchesWhole(const QRegularExpression& expression, const QString& text)
{
    return expression.match(text).hasMatch();
}

} // namespace

bool wholeNumber(const QJsonValue& value, qint64& result)
{
    if (!value.isDouble())
        return false;
    // toInteger() falls back to its default for fractions and out-of-range values;
    // two different defaults tell a real result apart from the fallback.
    const qint64 first = value.toInteger(0);
    const qint64 second = value.toInteger(1);
    if (first != second)
        return false;
    result = first;
    return true;
}

bool validGoodsId(const QString& text)
{
    static const QRegularExpression goodsPattern = compiled(QStringLiteral("^[0-9]{4,24}$"));
    return matchesWhole(goodsPattern, text);
}

QString textOf(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString();
}

QString canonicalId(const QString& text)
{
    static const QRegularExpression uuid = compiled(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    if (!matchesWhole(uuid, text))
        throw Failure(400, QStringLiteral("提取编号格式无效"));
    return text.toLower();
}

qint64 parseWeight(const QByteArray& bytes)
{
    constexpr qint64 containerWeight = 180;
    constexpr qint64 valueWeight = 16;
    // What ends a number or a literal.
    static const auto delimiters = [] {
        std::array<bool, 256> table{};
        for (const unsigned char c : QByteArrayView("[]{},:\" \t\n\r"))
            table[c] = true;
        return table;
    }();
    qint64 containers = 0;
    qint64 values = 0;
    const char* position = bytes.constData();
    const char* const end = position + bytes.size();
    while (position < end) {
        const char c = *position++;
        switch (c) {
        case '[':
        case '{': {
            // An empty container costs the parser no more than a number.
            const char* next = position;
            while (next < end && (*next == ' ' || *next == '\t' || *next == '\n' || *next == '\r'))
                ++next;
            if (next < end && (*next == ']' || *next == '}'))
                ++values;
            else
                ++containers;
            break;
        }
        case ']':
        case '}':
        case ',':
        case ':':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            break;
        case '"':
            ++values;
            // On to the closing quote: one preceded by an odd run of backslashes is
            // escaped.
            while (position < end) {
                const char* const quote =
                    static_cast<const char*>(std::memchr(position, '"', size_t(end - position)));
                if (!quote) {
                    position = end;
                    break;
                }
                const char* backslashes = quote;
                while (backslashes > position && backslashes[-1] == '\\')
                    --backslashes;
                position = quote + 1;
                if ((quote - backslashes) % 2 == 0)
                    break;
            }
            break;
        default:
            ++values;
            while (position < end && !delimiters[static_cast<unsigned char>(*position)])
                ++position;
            break;
        }
    }
    return containers * containerWeight + values * valueWeight;
}

QJsonObject parseObject(const QByteArray& bytes)
{
    // Every document parsed here holds one product detail at most (an upload, a package
    // entry, a stored detail), so one too heavy to parse is a product too large.
    if (parseWeight(bytes) > maxParseWeight)
        throw Failure(413, QStringLiteral("商品详情超过 16 MiB"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw Failure(400, QStringLiteral("JSON 内容无效"));
    return document.object();
}

void active()
{
    if (QThread::currentThread()->isInterruptionRequested())
        throw Failure(499, QStringLiteral("操作已取消"));
}

QByteArray sha256Hex(const QByteArray& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length,
                   EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    return QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

bool intact(const QByteArray& product, const QByteArray& sha256)
{
    return product.size() <= maxProductBytes && sha256Hex(product) == sha256;
}

QString cutToLength(const QString& text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    qsizetype length = limit;
    // Half of a surrogate pair cannot be stored as text: cut before the pair.
    if (length > 0 && text.at(length - 1).isHighSurrogate() && text.at(length).isLowSurrogate())
        --length;
    return text.left(length);
}

Metadata Metadata::of(const QJsonObject& object)
{
    Metadata metadata;
    metadata.hasPlatform = object.contains(QLatin1String("platform"));
    metadata.platformValid =
        object.value(QLatin1String("platform")) == QJsonValue(QStringLiteral("pinduoduo"));
    metadata.captureId = textOf(object.value(QLatin1String("capture_id")));
    metadata.goodsId = textOf(object.value(QLatin1String("goods_id")));
    metadata.runId = textOf(object.value(QLatin1String("run_id")));
    metadata.capturedAtWhole =
        wholeNumber(object.value(QLatin1String("captured_at")), metadata.capturedAt);
    const QJsonValue title = object.value(QLatin1String("title"));
    metadata.titleIsText = title.isString();
    metadata.title = textOf(title);
    return metadata;
}

ProductShape ProductShape::of(const QJsonObject& product)
{
    ProductShape shape;
    const QJsonValue goodsValue = product.value(QLatin1String("goods"));
    const QJsonObject goods = goodsValue.toObject();
    const QJsonValue productGoodsId = goods.value(QLatin1String("goods_id"));
    qint64 productGoodsNumber = 0;
    if (productGoodsId.isString())
        shape.goodsId = productGoodsId.toString();
    else if (wholeNumber(productGoodsId, productGoodsNumber))
        shape.goodsId = QString::number(productGoodsNumber);
    shape.complete = goodsValue.isObject() && product.value(QLatin1String("sku")).isArray() &&
                     product.value(QLatin1String("price")).isObject() &&
                     product.value(QLatin1String("section_list")).isArray() &&
                     product.value(QLatin1String("secondary_api")).isObject() &&
                     product.value(QLatin1String("activity_collection")).isObject();
    const QJsonValue goodsName = goods.value(QLatin1String("goods_name"));
    shape.nameIsText = goodsName.isString();
    shape.name = textOf(goodsName);
    return shape;
}

Capture build(const Metadata& metadata, const ProductShape& product,
              const std::function<QByteArray()>& canonical, const QString& source)
{
    Capture capture;

    if (metadata.hasPlatform && !metadata.platformValid)
        throw Failure(400, QStringLiteral("不支持的商品平台"));
    capture.platform = QStringLiteral("pinduoduo");

    capture.captureId = canonicalId(metadata.captureId);

    capture.goodsId = metadata.goodsId;
    if (!validGoodsId(capture.goodsId))
        throw Failure(400, QStringLiteral("商品编号格式无效"));

    if (!metadata.capturedAtWhole || metadata.capturedAt < 1 || metadata.capturedAt > maxCapturedAt)
        throw Failure(400, QStringLiteral("提取时间格式无效"));
    capture.capturedAt = metadata.capturedAt;

    if (product.goodsId != capture.goodsId || !product.complete)
        throw Failure(400, QStringLiteral("商品详情结构不完整或编号不一致"));

    if (product.nameIsText)
        capture.title = product.name;
    else if (metadata.titleIsText)
        capture.title = metadata.title;
    capture.title = cutToLength(capture.title, 1000);

    capture.product = canonical();
    if (capture.product.size() > maxProductBytes)
        throw Failure(413, QStringLiteral("商品详情超过 16 MiB"));

    capture.sha256 = sha256Hex(capture.product);
    capture.source = source;
    return capture;
}

namespace {

// build() over a product Qt has parsed, whose stored form is Qt's compact one.
Capture buildParsed(const Metadata& metadata, const QJsonObject& product, const QString& source)
{
    return build(
        metadata, ProductShape::of(product),
        [&product] { return QJsonDocument(product).toJson(QJsonDocument::Compact); }, source);
}

} // namespace

Capture build(const QJsonObject& metadata, const QJsonObject& product, const QString& source)
{
    return buildParsed(Metadata::of(metadata), product, source);
}

void checkEnvelope(bool protocolValid, bool platformValid, bool productIsObject)
{
    if (!protocolValid || !platformValid || !productIsObject)
        throw Failure(400, QStringLiteral("不支持的提取协议或平台"));
}

QString envelopeRunId(const Metadata& metadata)
{
    return canonicalId(metadata.runId);
}

QString archiveRunId(const Metadata& metadata)
{
    return metadata.runId.isEmpty() ? QString() : canonicalId(metadata.runId);
}

Capture Capture::fromEnvelope(const QJsonObject& envelope)
{
    const QJsonValue protocol = envelope.value(QLatin1String("protocol"));
    const QJsonValue product = envelope.value(QLatin1String("product"));
    checkEnvelope(protocol.isDouble() && protocol.toDouble() == 1.0,
                  envelope.value(QLatin1String("platform")) ==
                      QJsonValue(QStringLiteral("pinduoduo")),
                  product.isObject());

    const Metadata metadata = Metadata::of(envelope);
    Capture capture = buildParsed(metadata, product.toObject(), QStringLiteral("手机同步"));
    capture.runId = envelopeRunId(metadata);
    return capture;
}

Capture Capture::fromArchive(const QJsonObject& record, const QJsonObject& product)
{
    return fromArchive(Metadata::of(record), product);
}

Capture Capture::fromArchive(const Metadata& record, const QJsonObject& product)
{
    Capture capture = buildParsed(record, product, QStringLiteral("ZIP 导入"));
    capture.runId = archiveRunId(record);
    return capture;
}

QJsonObject Capture::manifest() const
{
    QJsonObject record{
        {QStringLiteral("capture_id"), captureId},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("goods_id"), goodsId},
        {QStringLiteral("title"), title},
        {QStringLiteral("captured_at"), capturedAt},
        {QStringLiteral("file"), QStringLiteral("products/") + goodsId + QLatin1Char('_') +
                                     captureId + QStringLiteral(".json")},
    };
    if (!runId.isEmpty())
        record.insert(QStringLiteral("run_id"), runId);
    return record;
}

} // namespace tavolin
