#pragma once

#include "capture.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace fixtures {

// One entry as it will be written. Everything a hostile package could lie about
// can be set apart from the data it describes.
struct ZipEntry
{
    QByteArray name;
    QByteArray data;
    quint16 method = 8; // 0 stored, 8 deflated; any other value writes data as it is
    quint16 flags = 0;
    std::optional<quint32> crc;  // declared CRC-32; the real one of data by default
    std::optional<quint32> size; // declared uncompressed size; data's size by default
    int corruptAt = -1;          // flips this byte of the compressed bytes
    int sharesWith = -1;         // central record points at that entry's local header
};

// Writes ZIP files field by field (local headers, central directory, end record),
// so that tests can make the packages no ZIP writer would.
class PackageBuilder
{
public:
    QList<ZipEntry> entries;
    // Entry count written in the end record; the real count when negative.
    qint64 declaredCount = -1;

    ZipEntry& add(const QByteArray& name, const QByteArray& data, quint16 method = 8);
    ZipEntry& insert(int index, const QByteArray& name, const QByteArray& data, quint16 method = 8);
    ZipEntry* find(const QByteArray& name);

    QByteArray bytes() const;
    void write(const QString& path) const;

    // A valid package of `captures`: their product entries in order, manifest last.
    static PackageBuilder of(const QList<tavolin::Capture>& captures,
                             const QString& format = QStringLiteral("tavolin.local-products"));
    static QByteArray manifest(const QJsonArray& records,
                               const QString& format = QStringLiteral("tavolin.local-products"));
    static QJsonArray records(const QList<tavolin::Capture>& captures);
};

// Raw deflate (no zlib header), level 6.
QByteArray deflateRaw(const QByteArray& data);

} // namespace fixtures
