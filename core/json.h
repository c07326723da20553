#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace tavolin {

// What a scan of a JSON text finds: enough to tell what a parser would spend on it
// before it spends anything. Invalid text gets some figures, which the parser's own
// refusal makes moot.
struct JsonCounts
{
    qint64 containers = 0;      // arrays and objects that hold something
    qint64 emptyContainers = 0; // [] and {}
    qint64 strings = 0;         // keys included
    qint64 stringBytes = 0;     // inside the quotes (and the closing quote), as written
    qint64 otherValues = 0;     // numbers and literals
    qint64 commas = 0;
    qint64 members = 0; // colons: object members, duplicates included
};
JsonCounts countJson(const QByteArray& bytes);

// What parsing `bytes` would cost in memory, in bytes, estimated from the containers
// and the values (keys included) the text holds: Qt's parser spends about 180 bytes on
// an array or object that holds something and 16 on every other value, an empty array
// or object included. Only scans the text and allocates nothing.
qint64 parseWeight(const QByteArray& bytes);
qint64 parseWeight(const JsonCounts& counts);

// The most parseWeight a document may have before it is parsed. A real product detail
// of 16 MiB weighs a few times its size; one made of tiny arrays weighs 49 times.
constexpr qint64 maxParseWeight = 160 * 1024 * 1024;

// Parses one JSON document whose top level must be an object; throws Failure 400, or
// 413 for a document heavier than maxParseWeight, which is refused before the parser
// allocates anything.
QJsonObject parseObject(const QByteArray& bytes);

// True for a JSON number that is a whole number representable as a 64-bit integer,
// which is then stored in `result`.
bool wholeNumber(const QJsonValue& value, qint64& result);

// The text of a JSON string; any other value counts as the empty text.
QString textOf(const QJsonValue& value);

} // namespace tavolin
