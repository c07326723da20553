// Upload bodies, package product entries and manifests: the fast canonical path against
// Qt's parser and writer. Any difference in outcome (accepted or refused, status and
// message, every field of the capture, the stored bytes) is a finding.
#include "canonical.h"
#include "failure.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

using namespace tavolin;

namespace {

struct Outcome
{
    int status = 0;
    QString message;
    Capture capture;

    bool operator==(const Outcome& other) const
    {
        const Capture& a = capture;
        const Capture& b = other.capture;
        return status == other.status && message == other.message && a.captureId == b.captureId &&
               a.runId == b.runId && a.goodsId == b.goodsId && a.title == b.title &&
               a.source == b.source && a.platform == b.platform && a.capturedAt == b.capturedAt &&
               a.product == b.product && a.sha256 == b.sha256;
    }
};

Outcome outcomeOf(const std::function<Capture()>& make)
{
    Outcome outcome;
    try {
        outcome.capture = make();
    } catch (const Failure& failure) {
        outcome.status = failure.status;
        outcome.message = failure.message;
    }
    return outcome;
}

bool operator==(const Metadata& a, const Metadata& b)
{
    return a.hasPlatform == b.hasPlatform && a.platformValid == b.platformValid &&
           a.captureId == b.captureId && a.goodsId == b.goodsId && a.runId == b.runId &&
           a.capturedAtWhole == b.capturedAtWhole && a.capturedAt == b.capturedAt &&
           a.titleIsText == b.titleIsText && a.title == b.title;
}

bool sameManifest(const QByteArray& bytes)
{
    std::optional<Manifest> fast, reference;
    int fastStatus = 0, referenceStatus = 0;
    try {
        // The program hands over its own copy, which the parser pads.
        fast = parseManifest(QByteArray(bytes.constData(), bytes.size()));
    } catch (const Failure& failure) {
        fastStatus = failure.status;
    }
    try {
        reference = parseManifestQt(bytes);
    } catch (const Failure& failure) {
        referenceStatus = failure.status;
    }
    if (fastStatus != referenceStatus || fast.has_value() != reference.has_value())
        return false;
    if (!fast)
        return true;
    if (fast->formatValid != reference->formatValid ||
        fast->versionValid != reference->versionValid ||
        fast->recordsIsArray != reference->recordsIsArray ||
        fast->records.size() != reference->records.size())
        return false;
    for (qsizetype i = 0; i < fast->records.size(); ++i) {
        const std::optional<ManifestRecord>& a = fast->records.at(i);
        const std::optional<ManifestRecord>& b = reference->records.at(i);
        if (a.has_value() != b.has_value() ||
            (a && (!(a->metadata == b->metadata) || a->file != b->file)))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto copy = [&bytes] {
        return QByteArray(bytes.constData(), bytes.size());
    };
    if (!(outcomeOf([&] { return captureFromUpload(copy()); }) ==
          outcomeOf([&] { return captureFromUploadQt(bytes); })))
        abort();

    Metadata record;
    record.captureId = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    record.goodsId = QStringLiteral("123456");
    record.capturedAtWhole = true;
    record.capturedAt = 1700000000000;
    const QJsonObject recordObject{{QStringLiteral("capture_id"), record.captureId},
                                   {QStringLiteral("goods_id"), record.goodsId},
                                   {QStringLiteral("captured_at"), record.capturedAt}};
    if (!(outcomeOf([&] { return captureFromArchive(record, copy()); }) ==
          outcomeOf([&] { return captureFromArchiveQt(recordObject, bytes); })))
        abort();

    if (!sameManifest(bytes))
        abort();
    return 0;
}
