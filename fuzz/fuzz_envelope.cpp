// Upload bodies: JSON parsing and capture validation.
#include "capture.h"
#include "failure.h"
#include "json.h"

#include <QJsonDocument>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tavolin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    Capture capture;
    try {
        capture = Capture::fromEnvelope(parseObject(body));
    } catch (const Failure& failure) {
        if (failure.status != 400 && failure.status != 413)
            abort();
        return 0;
    }
    // What is accepted is canonical: its identifier, its stored bytes and their digest.
    if (canonicalId(capture.captureId) != capture.captureId ||
        !intact(capture.product, capture.sha256) ||
        QJsonDocument(parseObject(capture.product)).toJson(QJsonDocument::Compact) !=
            capture.product)
        abort();
    return 0;
}
