/*
 * Builds ZIP packages byte by byte, so tests can produce both valid archives and archives broken
 * in one chosen way. Entries are added to or inserted into a list and can be adjusted through the
 * returned reference. bytes() then writes each local header with its data, followed by the central
 * directory and the end record. Fields on an entry can override the CRC, the size or the method,
 * corrupt a compressed byte, or reuse an earlier entry's data, and declaredCount can misstate the
 * entry count. of() builds a package with one entry per capture plus manifest.json.
 */
#include "packagebuilder.h"

#include "fixtures.h"

#include <QJsonDocument>
#include <QtEndian>
#include <cstring>
#include <zlib.h>

namespace fixtures {

namespace {

// Only the low 16 bits of value are written, little-endian like all ZIP fields.
void put16(QByteArray& out, quint32 value)
{
    char bytes[2];
    qToLittleEndian<quint16>(quint16(value), bytes);
    out.append(bytes, 2);
}

void put32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian<quint32>(value, bytes);
    out.append(bytes, 4);
}

quint32 crcOf(const QByteArray& data)
{
    // crc32(0, Z_NULL, 0) supplies the initial CRC, and crc32_z accepts a size_t length.
    return quint32(crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.constData()),
                           size_t(data.size())));
}

// 2024-05-06 07:08:10 in the DOS format.
constexpr quint32 dosTime = (7u << 11) | (8u << 5) | 5u;
constexpr quint32 dosDate = ((2024u - 1980u) << 9) | (5u << 5) | 6u;

struct Written
{
    QByteArray compressed;
    quint32 crc = 0;
    quint32 size = 0;
    quint32 offset = 0;
};

// The fields that a local header and its central record both carry, in the same order:
// flags, method, time, date, CRC-32, both sizes, name length and an empty extra field.
void putSharedFields(QByteArray& out, const ZipEntry& entry, const Written& item)
{
    put16(out, entry.flags);
    put16(out, entry.method);
    put16(out, dosTime);
    put16(out, dosDate);
    put32(out, item.crc);
    put32(out, quint32(item.compressed.size()));
    put32(out, item.size);
    put16(out, quint32(entry.name.size()));
    put16(out, 0);
}

} // namespace

QByteArray deflateRaw(const QByteArray& data)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // Negative window bits produce raw deflate with no zlib header or trailer, which is the form
    // ZIP method 8 stores.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call is enough to end
    // the stream.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        qFatal("deflate failed");
    // The buffer is cut down to the bytes deflate actually produced.
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

ZipEntry& PackageBuilder::add(const QByteArray& name, const QByteArray& data, quint16 method)
{
    return insert(int(entries.size()), name, data, method);
}

ZipEntry& PackageBuilder::insert(int index, const QByteArray& name, const QByteArray& data,
                                 quint16 method)
{
    ZipEntry entry;
    entry.name = name;
    entry.data = data;
    entry.method = method;
    // The returned reference points into the list and may not survive a later add or insert.
    entries.insert(index, entry);
    return entries[index];
}

ZipEntry* PackageBuilder::find(const QByteArray& name)
{
    // When names repeat, the first entry of that name wins; null is returned when none matches.
    for (ZipEntry& entry : entries) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

QByteArray PackageBuilder::bytes() const
{
    QByteArray out;
    QList<Written> written;
    for (const ZipEntry& entry : entries) {
        Written item;
        // A shared entry reuses an earlier entry's offset and data, so its central record points
        // at the same local header and nothing new is written. sharesWith must be an earlier
        // index.
        if (entry.sharesWith >= 0) {
            item = written.at(entry.sharesWith);
            written.append(item);
            continue;
        }
        item.compressed = entry.method == 8 ? deflateRaw(entry.data) : entry.data;
        // The bit flip comes after compression, while the CRC is taken from the original data, so
        // the stored bytes no longer match it.
        if (entry.corruptAt >= 0)
            item.compressed[entry.corruptAt] = char(item.compressed.at(entry.corruptAt) ^ 0x55);
        // Explicit crc or size values replace the true ones, so the header can state a wrong
        // checksum or length.
        item.crc = entry.crc.value_or(crcOf(entry.data));
        item.size = entry.size.value_or(quint32(entry.data.size()));
        item.offset = quint32(out.size());
        put32(out, 0x04034b50);
        // Version needed 20, then the shared fields, the name and the data.
        put16(out, 20);
        putSharedFields(out, entry, item);
        out.append(entry.name);
        out.append(item.compressed);
        written.append(item);
    }

    const quint32 directoryOffset = quint32(out.size());
    for (int index = 0; index < entries.size(); ++index) {
        const ZipEntry& entry = entries.at(index);
        const Written& item = written.at(index);
        // Central records follow in entry order, and each points at its local header through
        // item.offset.
        put32(out, 0x02014b50);
        put16(out, 20);
        put16(out, 20);
        putSharedFields(out, entry, item);
        // Comment length, disk number and internal attributes are all 0. Names ending in '/' get
        // external attributes 0x10, all others 0.
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, entry.name.endsWith('/') ? 0x10 : 0);
        put32(out, item.offset);
        out.append(entry.name);
    }
    const quint32 directorySize = quint32(out.size()) - directoryOffset;
    // declaredCount lets a test state an entry count that differs from the number of records
    // actually written.
    const quint32 count = quint32(declaredCount >= 0 ? declaredCount : entries.size());
    // End record: both disk numbers 0, the count written twice, then the directory's size and
    // offset, and an empty comment.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, directorySize);
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

void PackageBuilder::write(const QString& path) const
{
    writeFile(path, bytes());
}

QJsonArray PackageBuilder::records(const QList<tavolin::Capture>& captures)
{
    QJsonArray records;
    for (const tavolin::Capture& capture : captures)
        records.append(capture.manifest());
    return records;
}

QByteArray PackageBuilder::manifest(const QJsonArray& records, const QString& format)
{
    return QJsonDocument(QJsonObject{
                             {QStringLiteral("format"), format},
                             {QStringLiteral("version"), 1},
                             {QStringLiteral("records"), records},
                         })
        .toJson(QJsonDocument::Compact);
}

PackageBuilder PackageBuilder::of(const QList<tavolin::Capture>& captures, const QString& format)
{
    PackageBuilder builder;
    for (const tavolin::Capture& capture : captures)
        builder.add(capture.manifest().value(QStringLiteral("file")).toString().toUtf8(),
                    capture.product);
    builder.add("manifest.json", manifest(records(captures), format));
    return builder;
}

} // namespace fixtures
