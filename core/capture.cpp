/*
 * Turns parsed JSON, from an upload envelope or from a package record with its product detail,
 * into a checked Capture, and supplies the id checks, cancellation test and SHA-256 hex hashing
 * used around it. Metadata::of and ProductShape::of flatten the JSON into plain fields. build
 * checks those fields in a fixed order and throws a Failure with a status code at the first
 * problem. Only then does it ask a callback for the stored bytes, check their size and hash them.
 * fromEnvelope and fromArchive reach build through buildParsed and then set runId, and manifest
 * writes a capture back out as a record.
 */
#include "capture.h"

#include "failure.h"
#include "json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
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

bool validGoodsId(const QString& text)
{
    // The static local is built once on first use. Digits only, 4 to 24 of them, so "123" fails
    // and "0012" passes.
    static const QRegularExpression goodsPattern = compiled(QStringLiteral("^[0-9]{4,24}$"));
    return matchesWhole(goodsPattern, text);
}

QString canonicalId(const QString& text)
{
    static const QRegularExpression uuid = compiled(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    if (!matchesWhole(uuid, text))
        throw Failure(400, QStringLiteral("提取编号格式无效"));
    // Lower-casing makes ids that differ only in hex letter case compare equal as stored text.
    return text.toLower();
}

namespace {

// Qt's interruption request cannot reach the main thread; this reaches every thread.
std::atomic<bool> everythingCancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

} // namespace

void active()
{
    // Only cancelAll writes the flag, and only ever writes true. So once it is set, every later
    // call on every thread throws 499. The relaxed order is enough because the flag carries no
    // other data.
    if (everythingCancelled.load(std::memory_order_relaxed) ||
        QThread::currentThread()->isInterruptionRequested())
        throw Failure(499, QStringLiteral("操作已取消"));
}

void cancelAll() noexcept
{
    everythingCancelled.store(true, std::memory_order_relaxed);
}

QByteArray sha256Hex(const QByteArray& bytes)
{
    // EVP_MAX_MD_SIZE fits any digest, and length receives the actual size, which is 32 bytes for
    // SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length,
                   EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    // fromRawData wraps the stack buffer without copying, and toHex returns a new owned array
    // before digest goes out of scope. The result is 64 lowercase hex characters.
    return QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

bool intact(const QByteArray& product, const QByteArray& sha256)
{
    // The size test comes first, so an oversized product is never hashed. The hex comparison is
    // byte-exact, so an upper-case digest does not match.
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
    // Keeping presence apart from validity lets build accept a missing platform and reject only a
    // present one that is not "pinduoduo".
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
    // build uses this title only when the product has no string name, and only if titleIsText says
    // the field was a string.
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
    // A numeric goods_id such as 12345 becomes "12345" so it can be compared with the metadata
    // text. A goods value that is not an object gives an empty object, so goodsId stays empty and
    // later mismatches.
    if (productGoodsId.isString())
        shape.goodsId = productGoodsId.toString();
    else if (wholeNumber(productGoodsId, productGoodsNumber))
        shape.goodsId = QString::number(productGoodsNumber);
    // Only the type of each of the six keys is checked, never what they contain.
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

    // wholeNumber's result and the 1..maxCapturedAt range must both hold before the value is
    // copied.
    if (!metadata.capturedAtWhole || metadata.capturedAt < 1 || metadata.capturedAt > maxCapturedAt)
        throw Failure(400, QStringLiteral("提取时间格式无效"));
    capture.capturedAt = metadata.capturedAt;

    // The comparison is exact text, so a metadata id of "0123" does not match a product goods_id
    // given as the number 123.
    if (product.goodsId != capture.goodsId || !product.complete)
        throw Failure(400, QStringLiteral("商品详情结构不完整或编号不一致"));

    if (product.nameIsText)
        capture.title = product.name;
    else if (metadata.titleIsText)
        capture.title = metadata.title;
    // The title comes from the product name, then the metadata title, and is otherwise empty. It
    // is then cut to 1000 UTF-16 units.
    capture.title = cutToLength(capture.title, 1000);

    // Serializing comes after every cheap check, so rejected input is never encoded. An encoding
    // over maxProductBytes then fails with 413.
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
    // The lambda holds product by reference, which holds because build calls it before returning.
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
    // An archive record may omit run_id and get an empty one, while envelopeRunId sends an empty
    // id through canonicalId, which rejects it.
    return metadata.runId.isEmpty() ? QString() : canonicalId(metadata.runId);
}

Capture Capture::fromEnvelope(const QJsonObject& envelope)
{
    const QJsonValue protocol = envelope.value(QLatin1String("protocol"));
    const QJsonValue product = envelope.value(QLatin1String("product"));
    // protocol must be a JSON number equal to 1, so the string "1" is rejected.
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
    // An empty run_id is left out, which archiveRunId reads back as empty.
    if (!runId.isEmpty())
        record.insert(QStringLiteral("run_id"), runId);
    return record;
}

} // namespace tavolin
