#include "archive.h"

#include "canonical.h"
#include "capture.h"
#include "failure.h"
#include "localfiles.h"
#include "store.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QVector>
#include <QtEndian>
#include <algorithm>
#include <climits>
#include <cstring>
#include <quazip.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tavolin {

namespace {

constexpr int maxRecords = maxPackageRecords;
constexpr qint64 maxTotalProductBytes = maxPackageProductBytes;
constexpr qint64 maxPackageBytes = 285212672;
constexpr qint64 maxManifestBytes = 1048576;
// A name of 511 bytes or more does not fit the 512-byte name buffer with its
// terminating zero; it is refused rather than cut.
constexpr uLong maxNameBytes = 510;
constexpr int nameBufferBytes = 512;
// Product details are written in slices so that a refused write is noticed
// without waiting for a whole 16 MiB entry.
constexpr int writeSliceBytes = 1 << 20;
constexpr int readSliceBytes = 1 << 16;
constexpr int deflateLevel = 6;
constexpr int deflateMemLevel = 8;

const QString manifestName = QStringLiteral("manifest.json");

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// Stands between the ZIP writer and the save file: once the thread is asked to
// stop, every further write and seek is refused, so that a cancellation ends
// the export at the next block instead of after the whole entry.
class CancellableDevice : public QIODevice
{
public:
    explicit CancellableDevice(QIODevice& target)
        : target(target)
    {}

    bool isSequential() const override { return false; }
    qint64 size() const override { return target.size(); }

    bool seek(qint64 position) override
    {
        if (interrupted() || !target.seek(position))
            return false;
        return QIODevice::seek(position);
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }

    qint64 writeData(const char* data, qint64 length) override
    {
        if (interrupted())
            return -1;
        return target.write(data, length);
    }

private:
    QIODevice& target;
};

// Adds one deflated entry holding `data`, stamped with the current local time.
bool addEntry(zipFile zip, const QByteArray& name, const QByteArray& data)
{
    const QDateTime now = QDateTime::currentDateTime();
    zip_fileinfo info;
    std::memset(&info, 0, sizeof info);
    info.tmz_date.tm_sec = uInt(now.time().second());
    info.tmz_date.tm_min = uInt(now.time().minute());
    info.tmz_date.tm_hour = uInt(now.time().hour());
    info.tmz_date.tm_mday = uInt(now.date().day());
    info.tmz_date.tm_mon = uInt(now.date().month() - 1);
    info.tmz_date.tm_year = uInt(now.date().year());

    // The writer would refuse the local header anyway; minizip leaks the entry's
    // central header when that write fails, so do not start it.
    if (interrupted())
        return false;
    if (zipOpenNewFileInZip3_64(zip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, deflateLevel, 0, -MAX_WBITS, deflateMemLevel,
                                Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK)
        return false;
    bool written = true;
    for (qsizetype offset = 0; written && offset < data.size(); offset += writeSliceBytes) {
        const qsizetype length = std::min<qsizetype>(writeSliceBytes, data.size() - offset);
        written = zipWriteInFileInZip(zip, data.constData() + offset, unsigned(length)) == ZIP_OK;
    }
    const bool closed = zipCloseFileInZip(zip) == ZIP_OK;
    return written && closed;
}

Failure badEntry()
{
    return Failure(400, QStringLiteral("ZIP 条目无效、加密或解压后过大"));
}

Failure badExtraction()
{
    return Failure(400, QStringLiteral("ZIP 解压或 CRC 校验失败"));
}

// Reader state of one import. Released in a fixed order: reader, then file.
class PackageReader
{
public:
    explicit PackageReader(const QString& path)
    {
        // Only a regular file: reading a named pipe would wait for a writer for good.
        if (!openRegularFile(file, path) || file.size() <= 0 || file.size() > maxPackageBytes)
            throw Failure(400, QStringLiteral("无法读取 ZIP，或文件超过 272 MiB"));
        packageSize = file.size();
        // Read through the file rather than a mapping: a package cut short while it is
        // read (a removed stick, a sync tool rewriting it) then gives short reads and a
        // refusal, where a mapping would kill the process at the first page past the end.
        zip.setAutoClose(false);
        if (!zip.open(QuaZip::mdUnzip)) {
            if (onlyEndRecord())
                throw entryCount();
            throw Failure(400, QStringLiteral("ZIP 格式或目录无效"));
        }
        handle = zip.getUnzFile();
    }

    ~PackageReader()
    {
        if (zip.isOpen())
            zip.close();
        file.close();
    }

    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    // Checks the entry count and every entry name, in directory order; returns the count.
    int readDirectory()
    {
        unz_global_info64 global;
        if (unzGetGlobalInfo64(handle, &global) != UNZ_OK)
            throw Failure(400, QStringLiteral("ZIP 格式或目录无效"));
        if (global.number_entry < 2 || global.number_entry > ZPOS64_T(maxRecords) + 1)
            throw entryCount();
        const int count = int(global.number_entry);

        positions.resize(count);
        for (int index = 0; index < count; ++index) {
            if ((index == 0 ? unzGoToFirstFile(handle) : unzGoToNextFile(handle)) != UNZ_OK)
                throw Failure(400, QStringLiteral("ZIP 格式或目录无效"));
            char name[nameBufferBytes];
            std::memset(name, 0, sizeof name);
            unz_file_info64 info;
            if (unzGetCurrentFileInfo64(handle, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
                    UNZ_OK ||
                info.size_filename > maxNameBytes)
                throw Failure(400, QStringLiteral("ZIP 文件名过长"));
            // Names are UTF-8 by the package format, whatever the platform's code page.
            const QString text = QString::fromUtf8(name, qstrnlen(name, sizeof name));
            if (names.contains(text) || text.contains(QLatin1Char('\\')) ||
                text.contains(QLatin1String("..")) || text.startsWith(QLatin1Char('/')))
                throw Failure(400, QStringLiteral("ZIP 包含重复或不安全的路径"));
            names.insert(text, index);
            if (unzGetFilePos64(handle, &positions[index]) != UNZ_OK)
                throw Failure(400, QStringLiteral("ZIP 格式或目录无效"));
        }
        return count;
    }

    bool contains(const QString& name) const { return names.contains(name); }

    // The entry's bytes, checked against its declared size and CRC-32. Calls
    // active() before and after the extraction.
    QByteArray extract(const QString& name, qint64 limit)
    {
        unz_file_info64 info;
        if (!names.contains(name) ||
            unzGoToFilePos64(handle, &positions[names.value(name)]) != UNZ_OK ||
            unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
            name.endsWith(QLatin1Char('/')) || (info.flag & 1) != 0 ||
            (info.compression_method != 0 && info.compression_method != Z_DEFLATED) ||
            info.uncompressed_size > ZPOS64_T(limit))
            throw badEntry();
        // Entries may point at the same compressed bytes; charging every entry
        // with its compressed size keeps the input one package can make us read
        // to the size of the package itself.
        if (info.compressed_size > ZPOS64_T(packageSize - compressedRead))
            throw badEntry();
        compressedRead += qint64(info.compressed_size);

        active();
        // With the JSON parser's padding, so that parsing needs no copy.
        QByteArray data;
        data.reserve(qsizetype(info.uncompressed_size) + parserPadding);
        data.resize(qsizetype(info.uncompressed_size));
        if (!inflateEntry(data, info))
            throw badExtraction();
        active();
        return data;
    }

private:
    static Failure entryCount()
    {
        return Failure(400, QStringLiteral("ZIP 需要包含清单和 1–200 份商品详情"));
    }

    // minizip looks for the end record after the first byte only, so it cannot open an
    // archive that holds nothing but that record: a well-formed package without entries.
    bool onlyEndRecord()
    {
        constexpr qint64 endRecordBytes = 22;
        if (!file.seek(0))
            return false;
        const QByteArray record = file.read(endRecordBytes);
        // No disk numbers, no entries, an empty directory at offset 0, and a comment
        // that ends with the file.
        return record.size() == endRecordBytes && record.startsWith("PK\x05\x06") &&
               record.mid(4, 16) == QByteArray(16, '\0') &&
               qFromLittleEndian<quint16>(record.constData() + 20) == packageSize - endRecordBytes;
    }

    // Reads the entry's compressed bytes as they are and decompresses them
    // here: the stream must end exactly at the declared size, neither short of
    // it nor with more to give, and the result must carry the declared CRC-32.
    bool inflateEntry(QByteArray& data, const unz_file_info64& info)
    {
        int method = 0;
        int level = 0;
        if (unzOpenCurrentFile2(handle, &method, &level, 1) != UNZ_OK)
            return false;
        const bool deflated = method == Z_DEFLATED;

        z_stream stream;
        std::memset(&stream, 0, sizeof stream);
        if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            unzCloseCurrentFile(handle);
            return false;
        }

        const qint64 declared = data.size();
        char* const out = data.data();
        qint64 produced = 0;
        bool ended = !deflated;
        bool sound = true;
        char input[readSliceBytes];
        while (sound) {
            const int got = unzReadCurrentFile(handle, input, sizeof input);
            if (got < 0) {
                sound = false;
                break;
            }
            if (got == 0)
                break;
            if (!deflated) {
                if (got > declared - produced) {
                    sound = false;
                    break;
                }
                std::memcpy(out + produced, input, size_t(got));
                produced += got;
                continue;
            }
            if (ended)
                break; // bytes after the end of the stream are never looked at
            stream.next_in = reinterpret_cast<Bytef*>(input);
            stream.avail_in = uInt(got);
            while (sound && !ended && stream.avail_in > 0) {
                // Once the declared size is reached, a single spare byte shows
                // whether the stream would give more.
                char spare = 0;
                const bool full = produced == declared;
                stream.next_out = reinterpret_cast<Bytef*>(full ? &spare : out + produced);
                stream.avail_out =
                    full ? 1u : uInt(std::min<qint64>(declared - produced, UINT_MAX));
                const uInt before = stream.avail_out;
                const int result = inflate(&stream, Z_NO_FLUSH);
                const uInt made = before - stream.avail_out;
                if (full && made > 0)
                    sound = false;
                else
                    produced += made;
                if (result == Z_STREAM_END)
                    ended = true;
                else if (result != Z_OK)
                    sound = false;
            }
        }
        if (deflated)
            inflateEnd(&stream);
        const bool closed = unzCloseCurrentFile(handle) == UNZ_OK;
        if (!sound || !closed || !ended || produced != declared)
            return false;
        const uLong crc =
            crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out), size_t(declared));
        return crc == info.crc;
    }

    QFile file;
    qint64 packageSize = 0;
    QuaZip zip{&file};
    unzFile handle = nullptr;
    QHash<QString, int> names;
    QVector<unz64_file_pos> positions;
    qint64 compressedRead = 0;
};

} // namespace

SaveFileOutput::SaveFileOutput(const QString& path)
    : file(path)
{
    file.setDirectWriteFallback(false);
}

bool SaveFileOutput::open()
{
    return file.open(QIODevice::WriteOnly);
}

QIODevice& SaveFileOutput::device()
{
    return file;
}

bool SaveFileOutput::commit()
{
    // The save file syncs before its rename too, but does not say when that fails.
    if (!file.flush() || !syncFile(file)) {
        file.cancelWriting();
        return false;
    }
    const QString target = file.fileName();
    if (!file.commit())
        return false;
    // Where the package now is, whether the save file replaced a link or wrote through it.
    const QString resolved = QFileInfo(target).canonicalFilePath();
    return syncDirectory(QFileInfo(resolved.isEmpty() ? target : resolved).absolutePath());
}

void SaveFileOutput::cancel()
{
    file.cancelWriting();
}

bool SaveFileOutput::syncFile(QFileDevice& package)
{
#ifdef Q_OS_WIN
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(package.handle()));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
#else
    return ::fsync(package.handle()) == 0;
#endif
}

bool SaveFileOutput::syncDirectory(const QString& directory)
{
    return tavolin::syncDirectory(directory);
}

void Archive::exportZip(Store& store, const QStringList& ids, const QString& path,
                        const std::function<void(int, int)>& progress)
{
    if (ids.isEmpty() || ids.size() > maxRecords)
        throw Failure(400, QStringLiteral("每次请选择 1–200 条记录"));
    if (!path.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        throw Failure(400, QStringLiteral("导出文件需要使用 .zip 扩展名"));

    SaveFileOutput output(path);
    exportZip(store, ids, output, progress);
}

void Archive::exportZip(Store& store, const QStringList& ids, PackageOutput& output,
                        const std::function<void(int, int)>& progress)
{
    if (ids.isEmpty() || ids.size() > maxRecords)
        throw Failure(400, QStringLiteral("每次请选择 1–200 条记录"));
    QSet<QString> written;
    auto next = ids.cbegin();
    writePackage(
        output,
        [&](Capture& capture) {
            while (next != ids.cend()) {
                active();
                const QString captureId = canonicalId(*next++);
                if (written.contains(captureId))
                    continue;
                written.insert(captureId);
                capture = store.read(captureId);
                return true;
            }
            return false;
        },
        [&](int count) { progress(count, int(ids.size())); });
}

int Archive::writePackage(PackageOutput& output, const std::function<bool(Capture&)>& next,
                          const std::function<void(int)>& written)
{
    if (!output.open())
        throw Failure(503, QStringLiteral("无法创建导出文件"));
    try {
        CancellableDevice device(output.device());
        QuaZip zip(&device);
        zip.setAutoClose(false);
        // Sizes and CRC go into the local headers; the save file can seek back.
        zip.setDataDescriptorWritingEnabled(false);
        if (!device.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
            !zip.open(QuaZip::mdCreate))
            throw Failure(503, QStringLiteral("无法初始化 ZIP 写入"));

        QJsonArray records;
        int count = 0;
        qint64 total = 0;
        Capture capture;
        while (next(capture)) {
            // The product number becomes part of an entry name: one that is not a number
            // (a database edited elsewhere) could name a path outside products/.
            if (!validGoodsId(capture.goodsId))
                throw Failure(503, QStringLiteral("本地详情校验失败，原数据已保留"));
            total += capture.product.size();
            if (total > maxTotalProductBytes)
                throw Failure(413, QStringLiteral("所选详情超过 256 MiB，请分批导出"));
            const QJsonObject record = capture.manifest();
            const QByteArray name = record.value(QLatin1String("file")).toString().toUtf8();
            if (!addEntry(zip.getZipFile(), name, capture.product))
                throw Failure(503, QStringLiteral("ZIP 写入失败，请检查磁盘空间"));
            // Only one product is held at a time.
            capture = Capture();
            records.append(record);
            ++count;
            written(count);
        }
        if (count == 0) {
            zip.close();
            output.cancel();
            return 0;
        }

        const QByteArray manifest =
            QJsonDocument(QJsonObject{
                              {QStringLiteral("format"), QStringLiteral("tavolin.local-products")},
                              {QStringLiteral("version"), 1},
                              {QStringLiteral("records"), records},
                          })
                .toJson(QJsonDocument::Compact);
        const bool added = addEntry(zip.getZipFile(), manifestName.toUtf8(), manifest);
        zip.close();
        if (!added || zip.getZipError() != ZIP_OK)
            throw Failure(503, QStringLiteral("ZIP 完成校验失败"));
        device.close();

        active();
        if (!output.commit())
            throw Failure(503, QStringLiteral("导出文件未提交"));
        return count;
    } catch (...) {
        output.cancel();
        throw;
    }
}

void Archive::importZip(Store& store, const QString& path, int& added, int& existing,
                        const std::function<void(int, int)>& progress)
{
    PackageReader reader(path);
    const int entries = reader.readDirectory();

    if (!reader.contains(manifestName))
        throw Failure(400, QStringLiteral("缺少商品资料清单"));
    const Manifest manifest = parseManifest(reader.extract(manifestName, maxManifestBytes));
    if (!manifest.formatValid || !manifest.versionValid || !manifest.recordsIsArray)
        throw Failure(400, QStringLiteral("不支持的商品资料格式"));
    const QList<std::optional<ManifestRecord>>& records = manifest.records;
    if (records.isEmpty() || records.size() > maxRecords || records.size() + 1 != entries)
        throw Failure(400, QStringLiteral("清单数量与 ZIP 条目不一致"));

    store.importBatch(
        [&](const Store::Sink& sink) {
            const int count = int(records.size());
            QSet<QString> taken;
            qint64 total = 0;
            for (int index = 0; index < count; ++index) {
                active();
                const std::optional<ManifestRecord>& record = records.at(index);
                if (!record)
                    throw Failure(400, QStringLiteral("清单记录无效"));
                const QString captureId = canonicalId(record->metadata.captureId);
                const QString expected = QStringLiteral("products/") + record->metadata.goodsId +
                                         QLatin1Char('_') + captureId + QStringLiteral(".json");
                if (taken.contains(captureId) || record->file != expected ||
                    !reader.contains(record->file))
                    throw Failure(400, QStringLiteral("商品文件与清单不一致"));
                taken.insert(captureId);

                Capture capture;
                {
                    // One copy of a product's bytes at a time: they go once parsed.
                    QByteArray bytes = reader.extract(record->file, maxProductBytes);
                    total += bytes.size();
                    if (total > maxTotalProductBytes)
                        throw Failure(413, QStringLiteral("解压后商品总量超过 256 MiB"));
                    capture = captureFromArchive(record->metadata, std::move(bytes));
                }
                // The parsed detail is gone before the row is written, as with an upload.
                sink(capture);
                progress(index + 1, count);
            }
            active();
        },
        added, existing);
}

} // namespace tavolin
