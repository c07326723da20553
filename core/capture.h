#pragma once

#include <QByteArray>
#include <QJsonObject>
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

// Throws Failure 499 once an interruption was requested for the current thread, or
// once cancelAll() was called.
void active();

// Makes every later active() of the process, on any thread, throw 499: for a program
// that is being ended. Only sets a lock-free flag, so a signal handler may call it.
void cancelAll() noexcept;

// True for a product number: 4 to 24 ASCII digits.
bool validGoodsId(const QString& text);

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
