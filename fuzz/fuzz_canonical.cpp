// Upload bodies, package product entries and manifests: the fast canonical path against
// Qt's parser and writer. Any difference in outcome (accepted or refused, status and
// message, every field of the capture, the stored bytes) is a finding.
#include "canonical.h"
#include "canonicaloracle.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tavolin;
using fixtures::manifestOutcome;
using fixtures::outcomeOf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // The program hands over its own copy, which the parser pads.
    const auto copy = [&bytes] {
        return QByteArray(bytes.constData(), bytes.size());
    };
    if (outcomeOf([&] { return captureFromUpload(copy()); }) !=
        outcomeOf([&] { return captureFromUploadQt(bytes); }))
        abort();

    Metadata record;
    record.captureId = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    record.goodsId = QStringLiteral("123456");
    record.capturedAtWhole = true;
    record.capturedAt = 1700000000000;
    const QJsonObject recordObject{{QStringLiteral("capture_id"), record.captureId},
                                   {QStringLiteral("goods_id"), record.goodsId},
                                   {QStringLiteral("captured_at"), record.capturedAt}};
    if (outcomeOf([&] { return captureFromArchive(record, copy()); }) !=
        outcomeOf([&] { return captureFromArchiveQt(recordObject, bytes); }))
        abort();

    if (manifestOutcome([&] { return parseManifest(copy()); }) !=
        manifestOutcome([&] { return parseManifestQt(bytes); }))
        abort();
    return 0;
}
