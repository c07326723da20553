// Request framing, authorisation and routing: the input is split into reads of
// varying sizes, as a socket might deliver it.
#include "request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tavolin;

namespace {

const QByteArray token = "fuzz-connection-code-0123456789";

bool documented(int status)
{
    switch (status) {
    case 200:
    case 400:
    case 401:
    case 404:
    case 413:
    case 415:
        return true;
    default:
        return false;
    }
}

} // namespace

// The first byte chooses the reads: 0 takes the rest in one read, n takes reads of
// 1 to n bytes in a sequence drawn from n.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned longest = data[0];
    quint32 state = longest * 2654435761u + 1;
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    Request request;
    bool finished = false;
    qsizetype offset = 0;
    while (offset < input.size()) {
        qsizetype length = input.size() - offset;
        if (longest != 0) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            length = std::min<qsizetype>(length, qsizetype(state % longest) + 1);
        }
        const Step step = advance(request, input.mid(offset, length), token);
        offset += length;
        if (finished) {
            // An answered request takes in nothing more.
            if (step.outcome != Step::Outcome::Wait)
                abort();
            continue;
        }
        switch (step.outcome) {
        case Step::Outcome::Wait:
            break;
        case Step::Outcome::Reply:
            if (!documented(step.status) || !request.answered)
                abort();
            finished = true;
            break;
        case Step::Outcome::Upload:
            if (request.contentLength < 1 || request.contentLength > maxContentLength ||
                request.buffer.size() != request.contentLength)
                abort();
            finished = true;
            break;
        }
        if (request.buffer.size() > maxBufferedBytes)
            abort();
    }
    return 0;
}
