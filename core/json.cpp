#include "json.h"

#include "failure.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <array>
#include <cstring>

namespace tavolin {

JsonCounts countJson(const QByteArray& bytes)
{
    // What ends a number or a literal.
    static const auto delimiters = [] {
        std::array<bool, 256> table{};
        for (const unsigned char c : QByteArrayView("[]{},:\" \t\n\r"))
            table[c] = true;
        return table;
    }();
    JsonCounts counts;
    const char* position = bytes.constData();
    const char* const end = position + bytes.size();
    while (position < end) {
        const char c = *position++;
        switch (c) {
        case '[':
        case '{': {
            const char* next = position;
            while (next < end && (*next == ' ' || *next == '\t' || *next == '\n' || *next == '\r'))
                ++next;
            if (next < end && (*next == ']' || *next == '}'))
                ++counts.emptyContainers;
            else
                ++counts.containers;
            break;
        }
        case ',':
            ++counts.commas;
            break;
        case ':':
            ++counts.members;
            break;
        case ']':
        case '}':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            break;
        case '"': {
            ++counts.strings;
            const char* const start = position;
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
            counts.stringBytes += position - start;
            break;
        }
        default:
            ++counts.otherValues;
            while (position < end && !delimiters[static_cast<unsigned char>(*position)])
                ++position;
            break;
        }
    }
    return counts;
}

qint64 parseWeight(const JsonCounts& counts)
{
    constexpr qint64 containerWeight = 180;
    constexpr qint64 valueWeight = 16;
    // An empty container costs the parser no more than a number.
    return counts.containers * containerWeight +
           (counts.emptyContainers + counts.strings + counts.otherValues) * valueWeight;
}

qint64 parseWeight(const QByteArray& bytes)
{
    return parseWeight(countJson(bytes));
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

QString textOf(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString();
}

} // namespace tavolin
