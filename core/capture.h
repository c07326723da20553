#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>

namespace tavolin {

// Largest compact product detail the system stores, and the largest it accepts.
constexpr qint64 maxProductBytes = 16777216;
// Last millisecond of the year 9999.
constexpr qint64 maxCapturedAt = 253402300799999;

// Returns the lower-case form of a UUID written 8-4-4-4-12 in any letter case;
// throws Failure 400 otherwise.
QString canonicalId(const QString& text);

// What parsing `bytes` would cost in memory, in bytes, estimated from the containers
// and the values (keys included) the text holds: Qt's parser spends about 180 bytes on
// an array or object that holds something and 16 on every other value, an empty array
// or object included. Only scans the text and allocates nothing; invalid text gets some
// figure, which the parser's own refusal makes moot.
qint64 parseWeight(const QByteArray& bytes);

// The most parseWeight a document may have before it is parsed. A real product detail
// of 16 MiB weighs a few times its size; one made of tiny arrays weighs 49 times.
constexpr qint64 maxParseWeight = 160 * 1024 * 1024;

// Parses one JSON document whose top level must be an object; throws Failure 400, or
// 413 for a document heavier than maxParseWeight, which is refused before the parser
// allocates anything.
QJsonObject parseObject(const QByteArray& bytes);

// Throws Failure 499 once an interruption was requested for the current thread.
void active();

// True for a JSON number that is a whole number representable as a 64-bit integer,
// which is then stored in `result`.
bool wholeNumber(const QJsonValue& value, qint64& result);

// True for a product number: 4 to 24 ASCII digits.
bool validGoodsId(const QString& text);

// The text of a JSON string; any other value counts as the empty text.
QString textOf(const QJsonValue& value);

// Lower-case hexadecimal SHA-256 digest (64 ASCII characters).
QByteArray sha256Hex(const QByteArray& bytes);

// True when `product` is within the size limit and hashes to `sha256`.
bool intact(const QByteArray& product, const QByteArray& sha256);

// Cuts `text` to at most `limit` UTF-16 code units without splitting a surrogate pair.
QString cutToLength(const QString& text, qsizetype limit);

struct Metadata;

struct Capture
{
    QString captureId;
    QString runId;
    QString goodsId;
    QString title;
    QString source;
    QString platform = QStringLiteral("pinduoduo");
    qint64 capturedAt = 0;
    QByteArray product;
    QByteArray sha256;

    static Capture fromEnvelope(const QJsonObject& envelope);
    static Capture fromArchive(const QJsonObject& record, const QJsonObject& product);
    static Capture fromArchive(const Metadata& record, const QJsonObject& product);

    // The package manifest record of this capture.
    QJsonObject manifest() const;
};

// What the checks of a capture read of an envelope or a manifest record, taken from
// whichever parsed form the bytes have. Text members hold "" for a value that is not a
// JSON string.
struct Metadata
{
    bool hasPlatform = false;
    bool platformValid = false; // the string "pinduoduo"
    QString captureId;
    QString goodsId;
    QString runId;
    bool capturedAtWhole = false;
    qint64 capturedAt = 0;
    bool titleIsText = false;
    QString title;

    static Metadata of(const QJsonObject& object);
};

// What the checks read of a product detail.
struct ProductShape
{
    // goods, sku, price, section_list, secondary_api and activity_collection all have
    // their types.
    bool complete = false;
    // goods.goods_id as text: a string, or a whole number written in decimal.
    QString goodsId;
    bool nameIsText = false;
    QString name;

    static ProductShape of(const QJsonObject& product);
};

// Validates a capture's metadata and product detail and canonicalises the detail.
// Every member but runId is set on return.
Capture build(const QJsonObject& metadata, const QJsonObject& product, const QString& source);

// The same checks over parts read by any parser; `canonical` gives the compact product
// bytes, asked for once the checks before the size limit passed.
Capture build(const Metadata& metadata, const ProductShape& product,
              const std::function<QByteArray()>& canonical, const QString& source);

// The envelope's own checks (protocol and platform, product an object), before build.
void checkEnvelope(bool protocolValid, bool platformValid, bool productIsObject);

// The runId of a capture built from an envelope or a manifest record.
QString envelopeRunId(const Metadata& metadata);
QString archiveRunId(const Metadata& metadata);

} // namespace tavolin
