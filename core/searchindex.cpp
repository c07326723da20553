#include "searchindex.h"

#include "sql.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sqlite3.h>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavolin {

namespace {

constexpr quint8 newestFlag = 1;
constexpr quint8 removedFlag = 2;
constexpr std::size_t notFound = std::numeric_limits<std::size_t>::max();

// Prepared and finalized on every path, so that a failing step leaves no statement
// open on the store's connection.
class Statement
{
public:
    Statement(sqlite3* database, const char* sql)
    {
        if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            throw databaseFailure();
        }
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    operator sqlite3_stmt*() const { return statement; }

    // True on a row, false when done.
    bool step()
    {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        throw databaseFailure();
    }

private:
    sqlite3_stmt* statement = nullptr;
};

// The portable tail of a search: candidates by memchr for the first byte.
std::size_t findBytesFrom(const char* haystack, std::size_t length, const char* needle,
                          std::size_t needleLength, std::size_t at)
{
    const std::size_t last = needleLength - 1;
    while (at + last < length) {
        const void* found = std::memchr(haystack + at, needle[0], length - last - at);
        if (!found)
            return notFound;
        at = std::size_t(static_cast<const char*>(found) - haystack);
        if (haystack[at + last] == needle[last] && std::memcmp(haystack + at, needle, last) == 0)
            return at;
        ++at;
    }
    return notFound;
}

// First position of `needle` (at least two bytes) in `haystack`, or notFound. Candidates
// are the places where the needle's first and last bytes both sit, a register's width at
// a time; only those are compared in full. Plain memmem tests far more places in text
// whose bytes repeat as much as UTF-8 Chinese does.
#if defined(__SSE2__)
std::size_t findBytesSse2(const char* haystack, std::size_t length, const char* needle,
                          std::size_t needleLength)
{
    const std::size_t last = needleLength - 1;
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i final = _mm_set1_epi8(needle[last]);
    std::size_t at = 0;
    for (; at + last + 16 <= length; at += 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + at));
        const __m128i tail =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + at + last));
        unsigned mask = unsigned(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, final))));
        while (mask != 0) {
            const unsigned bit = unsigned(__builtin_ctz(mask));
            if (std::memcmp(haystack + at + bit, needle, last) == 0)
                return at + bit;
            mask &= mask - 1;
        }
    }
    return findBytesFrom(haystack, length, needle, needleLength, at);
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define TAVOLIN_AVX2_SEARCH
__attribute__((target("avx2"))) std::size_t findBytesAvx2(const char* haystack, std::size_t length,
                                                          const char* needle,
                                                          std::size_t needleLength)
{
    const std::size_t last = needleLength - 1;
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i final = _mm256_set1_epi8(needle[last]);
    std::size_t at = 0;
    for (; at + last + 32 <= length; at += 32) {
        const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(haystack + at));
        const __m256i tail =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(haystack + at + last));
        unsigned mask = unsigned(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(head, first), _mm256_cmpeq_epi8(tail, final))));
        while (mask != 0) {
            const unsigned bit = unsigned(__builtin_ctz(mask));
            if (std::memcmp(haystack + at + bit, needle, last) == 0)
                return at + bit;
            mask &= mask - 1;
        }
    }
    return findBytesFrom(haystack, length, needle, needleLength, at);
}

const bool haveAvx2 = __builtin_cpu_supports("avx2");
#endif

std::size_t findBytes(const char* haystack, std::size_t length, const char* needle,
                      std::size_t needleLength)
{
    if (needleLength > length)
        return notFound;
#if defined(TAVOLIN_AVX2_SEARCH)
    if (haveAvx2)
        return findBytesAvx2(haystack, length, needle, needleLength);
#endif
#if defined(__SSE2__)
    return findBytesSse2(haystack, length, needle, needleLength);
#else
    return findBytesFrom(haystack, length, needle, needleLength, 0);
#endif
}

std::size_t findIn(const char* haystack, std::size_t length, const QByteArray& needle)
{
    if (needle.size() == 1) {
        const void* found = std::memchr(haystack, needle.at(0), length);
        return found ? std::size_t(static_cast<const char*>(found) - haystack) : notFound;
    }
    return findBytes(haystack, length, needle.constData(), std::size_t(needle.size()));
}

// Library order: the greater time first, then the greater identifier.
bool before(const SearchIndex::Key& a, const SearchIndex::Key& b)
{
    if (a.capturedAt != b.capturedAt)
        return a.capturedAt > b.capturedAt;
    return a.captureId > b.captureId;
}

// The text buffer grows without copying where the system can move pages: pages not yet
// written take no memory, and a million rows' text is not copied time and again.
char* resizeBuffer(char* buffer, std::size_t capacity, std::size_t wanted)
{
#if defined(__linux__)
    void* moved =
        buffer ? mremap(buffer, capacity, wanted, MREMAP_MAYMOVE)
               : mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (moved == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<char*>(moved);
#else
    Q_UNUSED(capacity);
    char* moved = static_cast<char*>(std::realloc(buffer, wanted));
    if (!moved)
        throw std::bad_alloc();
    return moved;
#endif
}

void freeBuffer(char* buffer, std::size_t capacity)
{
    if (!buffer)
        return;
#if defined(__linux__)
    munmap(buffer, capacity);
#else
    Q_UNUSED(capacity);
    std::free(buffer);
#endif
}

quint32 hashBytes(const char* data, std::size_t length)
{
    quint32 hash = 2166136261u;
    for (std::size_t n = 0; n < length; ++n)
        hash = (hash ^ quint8(data[n])) * 16777619u;
    return hash;
}

QByteArray columnBytes(sqlite3_stmt* statement, int column)
{
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return QByteArray(data ? data : "", sqlite3_column_bytes(statement, column));
}

// Whether `text` is valid UTF-8 without NUL, copied to `target` with ASCII letters
// folded to lower case when `copy`: one pass over the text for both.
template <bool copy>
bool copySearchable(const unsigned char* text, std::size_t length, char* target)
{
    std::size_t at = 0;
    while (at < length) {
        const unsigned char lead = text[at];
        if (lead >= 0x01 && lead < 0x80) {
            if constexpr (copy)
                target[at] = char(lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead);
            ++at;
            continue;
        }
        std::size_t size = 0;
        unsigned minimum = 0;
        unsigned point = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            size = 2;
            minimum = 0x80;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            size = 3;
            minimum = 0x800;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            size = 4;
            minimum = 0x10000;
            point = lead & 0x07;
        } else {
            return false; // NUL, a stray continuation byte or a lead byte UTF-8 never uses
        }
        if (at + size > length)
            return false;
        for (std::size_t n = 1; n < size; ++n) {
            const unsigned char next = text[at + n];
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        if constexpr (copy) {
            for (std::size_t n = 0; n < size; ++n)
                target[at + n] = char(text[at + n]);
        }
        at += size;
    }
    return true;
}

} // namespace

SearchIndex::~SearchIndex()
{
    freeBuffer(text, textCapacity);
}

void SearchIndex::reset()
{
    freeBuffer(text, textCapacity);
    text = nullptr;
    textSize = 0;
    textCapacity = 0;
    std::vector<qint64>().swap(rowIds);
    std::vector<qint64>().swap(times);
    std::vector<quint32>().swap(ends);
    std::vector<quint8>().swap(flags);
    std::vector<Extra>().swap(extras);
    liveRows = 0;
    largest = Key();
    clearBuild();
    current = State::Empty;
}

void SearchIndex::clearBuild()
{
    walked = false;
    cursor = Key();
    std::vector<quint32>().swap(productSlots);
    std::string().swap(productKeys);
    productCount = 0;
}

QByteArray SearchIndex::productKey(const char* platform, int platformBytes, const char* goodsId,
                                   int goodsBytes)
{
    // The platform's length first: no pair of texts can then spell another pair. The
    // build writes the same bytes itself.
    QByteArray key(reinterpret_cast<const char*>(&platformBytes), sizeof platformBytes);
    key.append(platform, platformBytes);
    key.append(goodsId, goodsBytes);
    return key;
}

bool SearchIndex::searchable(const unsigned char* text, std::size_t length)
{
    return copySearchable<false>(text, length, nullptr);
}

void SearchIndex::foldAscii(char* text, std::size_t length)
{
    for (std::size_t n = 0; n < length; ++n) {
        if (text[n] >= 'A' && text[n] <= 'Z')
            text[n] = char(text[n] + ('a' - 'A'));
    }
}

bool SearchIndex::seenProduct(const QByteArray& product)
{
    return seenProduct(product.constData(), std::size_t(product.size()));
}

bool SearchIndex::seenProduct(const char* product, std::size_t productLength)
{
    if (productSlots.empty() || (productCount + 1) * 2 > productSlots.size()) {
        std::vector<quint32> slots(std::max<std::size_t>(1024, productSlots.size() * 2), 0);
        for (const quint32 slot : productSlots) {
            if (slot == 0)
                continue;
            quint32 length = 0;
            std::memcpy(&length, productKeys.data() + slot - 1, sizeof length);
            std::size_t place = hashBytes(productKeys.data() + slot - 1 + sizeof length, length) &
                                (slots.size() - 1);
            while (slots[place] != 0)
                place = (place + 1) & (slots.size() - 1);
            slots[place] = slot;
        }
        productSlots.swap(slots);
    }
    const std::size_t mask = productSlots.size() - 1;
    std::size_t place = hashBytes(product, productLength) & mask;
    for (;; place = (place + 1) & mask) {
        const quint32 slot = productSlots[place];
        if (slot == 0)
            break;
        quint32 length = 0;
        std::memcpy(&length, productKeys.data() + slot - 1, sizeof length);
        if (length == quint32(productLength) &&
            std::memcmp(productKeys.data() + slot - 1 + sizeof length, product, length) == 0)
            return true;
    }
    if (productKeys.size() + sizeof(quint32) + productLength >= std::numeric_limits<quint32>::max())
        throw databaseFailure();
    productSlots[place] = quint32(productKeys.size() + 1);
    const quint32 length = quint32(productLength);
    productKeys.append(reinterpret_cast<const char*>(&length), sizeof length);
    productKeys.append(product, productLength);
    ++productCount;
    return false;
}

bool SearchIndex::append(qint64 rowId, qint64 capturedAt, const unsigned char* title,
                         int titleBytes, const unsigned char* goodsId, int goodsBytes, bool newest)
{
    const std::size_t size = std::size_t(titleBytes) + std::size_t(goodsBytes) + 2;
    if (textSize + size >= std::numeric_limits<quint32>::max())
        return false;
    if (textSize + size > textCapacity) {
        const std::size_t capacity = std::max(textSize + size, 2 * textCapacity + 65536);
        text = resizeBuffer(text, textCapacity, capacity);
        textCapacity = capacity;
    }
    char* at = text + textSize;
    if (!copySearchable<true>(title, std::size_t(titleBytes), at) ||
        !copySearchable<true>(goodsId, std::size_t(goodsBytes), at + titleBytes + 1))
        return false;
    at[titleBytes] = '\0';
    at[titleBytes + 1 + goodsBytes] = '\0';
    textSize += size;
    rowIds.push_back(rowId);
    times.push_back(capturedAt);
    ends.push_back(quint32(textSize));
    flags.push_back(newest ? newestFlag : 0);
    return true;
}

bool SearchIndex::buildStep(sqlite3* database, int budgetMs, qint64 expectedRows)
{
    if (current == State::Ready || current == State::Unusable)
        return true;
    if (current == State::Empty) {
        reset();
        current = State::Building;
        const std::size_t expected = std::size_t(std::max<qint64>(0, expectedRows)) + 64;
        rowIds.reserve(expected);
        times.reserve(expected);
        ends.reserve(expected);
        flags.reserve(expected);
    }
    QElapsedTimer timer;
    timer.start();
    // Each slice seeks past the last row read; the row value comparison runs on the
    // time-ordered index like its ORDER BY.
    Statement walk(database,
                   walked ? "SELECT rowid,captured_at,capture_id,title,goods_id,platform FROM "
                            "captures INDEXED BY capture_time_platform_goods_title WHERE "
                            "(captured_at,capture_id)<(?1,?2) ORDER BY captured_at DESC,"
                            "capture_id DESC"
                          : "SELECT rowid,captured_at,capture_id,title,goods_id,platform FROM "
                            "captures INDEXED BY capture_time_platform_goods_title ORDER BY "
                            "captured_at DESC,capture_id DESC");
    if (walked) {
        sqlite3_bind_int64(walk, 1, cursor.capturedAt);
        sqlite3_bind_text(walk, 2, cursor.captureId.constData(), int(cursor.captureId.size()),
                          SQLITE_TRANSIENT);
    }
    for (int count = 1;; ++count) {
        if (!walk.step()) {
            clearBuild();
            // What the build left unused of the text goes back.
            if (textCapacity > textSize + 65536) {
                text = resizeBuffer(text, textCapacity, textSize + 1);
                textCapacity = textSize + 1;
            }
            current = State::Ready;
            return true;
        }
        // Times that are not integers or identifiers that are not texts would order
        // differently from how the index compares keys.
        if (sqlite3_column_type(walk, 1) != SQLITE_INTEGER ||
            sqlite3_column_type(walk, 2) != SQLITE_TEXT) {
            reset();
            current = State::Unusable;
            return true;
        }
        const qint64 rowId = sqlite3_column_int64(walk, 0);
        const qint64 capturedAt = sqlite3_column_int64(walk, 1);
        const auto* title = sqlite3_column_text(walk, 3);
        const int titleBytes = sqlite3_column_bytes(walk, 3);
        const auto* goodsId = sqlite3_column_text(walk, 4);
        const int goodsBytes = sqlite3_column_bytes(walk, 4);
        const auto* platform = reinterpret_cast<const char*>(sqlite3_column_text(walk, 5));
        const int platformBytes = sqlite3_column_bytes(walk, 5);
        // The product's key in a buffer kept between rows: one allocation per row less.
        scratch.clear();
        scratch.append(reinterpret_cast<const char*>(&platformBytes), sizeof platformBytes);
        scratch.append(platform ? platform : "", std::size_t(platformBytes));
        scratch.append(goodsId ? reinterpret_cast<const char*>(goodsId) : "",
                       std::size_t(goodsBytes));
        const bool newest = !seenProduct(scratch.data(), scratch.size());
        if (!append(rowId, capturedAt, title, titleBytes, goodsId, goodsBytes, newest)) {
            reset();
            current = State::Unusable;
            return true;
        }
        ++liveRows;
        if (rowId > largest.rowId)
            largest = Key{rowId, capturedAt, columnBytes(walk, 2)};
        walked = true;
        if (count % 256 == 0 && timer.elapsed() >= budgetMs) {
            cursor = Key{rowId, capturedAt, columnBytes(walk, 2)};
            return false;
        }
    }
}

qint64 SearchIndex::findMain(sqlite3* database, const Key& key) const
{
    Q_UNUSED(database);
    // The times descend; a row is among those of its time.
    auto first = std::partition_point(times.begin(), times.end(),
                                      [&](qint64 time) { return time > key.capturedAt; });
    for (auto at = first; at != times.end() && *at == key.capturedAt; ++at) {
        const std::size_t index = std::size_t(at - times.begin());
        if (rowIds[index] == key.rowId)
            return qint64(index);
    }
    return -1;
}

qint64 SearchIndex::findExtra(const Key& key) const
{
    for (std::size_t n = 0; n < extras.size(); ++n) {
        if (extras[n].key.rowId == key.rowId)
            return qint64(n);
    }
    return -1;
}

bool SearchIndex::placeExtra(sqlite3* database, Extra& extra)
{
    // The main part holds no identifiers: rows of the same time are asked for theirs,
    // which are few. Removed rows are skipped; where they stand no longer matters.
    const auto first = std::partition_point(
        times.begin(), times.end(), [&](qint64 time) { return time > extra.key.capturedAt; });
    std::size_t place = std::size_t(first - times.begin());
    if (place < times.size() && times[place] == extra.key.capturedAt) {
        Statement lookup(database, "SELECT capture_id FROM captures WHERE rowid=?1");
        for (; place < times.size() && times[place] == extra.key.capturedAt; ++place) {
            if (flags[place] & removedFlag)
                continue;
            sqlite3_reset(lookup);
            sqlite3_bind_int64(lookup, 1, rowIds[place]);
            if (!lookup.step())
                return false;
            if (columnBytes(lookup, 0) < extra.key.captureId)
                break;
        }
    }
    extra.before = quint32(place);
    const auto at =
        std::upper_bound(extras.begin(), extras.end(), extra,
                         [](const Extra& a, const Extra& b) { return before(a.key, b.key); });
    extras.insert(at, std::move(extra));
    return true;
}

bool SearchIndex::markNewest(sqlite3* database, const Key& key, bool newest)
{
    const qint64 main = findMain(database, key);
    quint8* flag = nullptr;
    if (main >= 0)
        flag = &flags[std::size_t(main)];
    else if (const qint64 extra = findExtra(key); extra >= 0)
        flag = &extras[std::size_t(extra)].flags;
    if (!flag || (*flag & removedFlag))
        return false;
    *flag = newest ? quint8(*flag | newestFlag) : quint8(*flag & ~newestFlag);
    return true;
}

bool SearchIndex::noteInserted(sqlite3* database, const Insert& insert, const QByteArray& title,
                               const QByteArray& goodsId)
{
    if (current == State::Empty || current == State::Unusable)
        return true;
    if (current == State::Building) {
        // A row after the walk's place is read by the walk itself, and so is everything
        // that decides whether it is its product's newest version.
        if (!walked || before(cursor, insert.key))
            return true;
        seenProduct(insert.product);
    }
    if (!searchable(reinterpret_cast<const unsigned char*>(title.constData()),
                    std::size_t(title.size())) ||
        !searchable(reinterpret_cast<const unsigned char*>(goodsId.constData()),
                    std::size_t(goodsId.size()))) {
        reset();
        current = State::Unusable;
        return false;
    }
    // A previous newest version the walk has yet to read is read as an older one: its
    // product has been met.
    const bool previousRead = current == State::Ready || !before(cursor, insert.previous);
    if (insert.replaces && previousRead && !markNewest(database, insert.previous, false)) {
        reset();
        return false;
    }
    Extra extra;
    extra.key = insert.key;
    extra.text.reserve(std::size_t(title.size() + goodsId.size() + 2));
    extra.text.append(title.constData(), std::size_t(title.size()));
    extra.text.push_back('\0');
    extra.text.append(goodsId.constData(), std::size_t(goodsId.size()));
    extra.text.push_back('\0');
    foldAscii(extra.text.data(), extra.text.size());
    extra.flags = insert.newest ? newestFlag : 0;
    if (!placeExtra(database, extra)) {
        reset();
        return false;
    }
    ++liveRows;
    if (insert.key.rowId > largest.rowId)
        largest = insert.key;
    return true;
}

bool SearchIndex::noteRemoved(sqlite3* database, const Key& key, const Key* newest)
{
    if (current != State::Ready)
        return current != State::Building;
    quint8* flag = nullptr;
    if (const qint64 main = findMain(database, key); main >= 0)
        flag = &flags[std::size_t(main)];
    else if (const qint64 extra = findExtra(key); extra >= 0)
        flag = &extras[std::size_t(extra)].flags;
    if (!flag || (*flag & removedFlag))
        return false;
    *flag = removedFlag;
    --liveRows;
    return !newest || markNewest(database, *newest, true);
}

SearchIndex::Found SearchIndex::find(const QByteArray& needle, bool latest, qint64 offset,
                                     int limit) const
{
    Found found;
    const quint8 wanted = latest ? newestFlag : 0;
    const auto matches = [&](quint8 flag) {
        return !(flag & removedFlag) && (flag & wanted) == wanted;
    };
    // Matches of the main part by their index, which is their order.
    std::vector<quint32> hits;
    std::size_t at = 0;
    std::size_t row = 0;
    while (at < textSize) {
        const std::size_t offsetInText = findIn(text + at, textSize - at, needle);
        if (offsetInText == notFound)
            break;
        const std::size_t position = at + offsetInText;
        while (ends[row] <= position)
            ++row;
        if (matches(flags[row]))
            hits.push_back(quint32(row));
        // One match is enough for a row.
        at = ends[row];
        ++row;
    }
    std::vector<std::size_t> extraHits;
    for (std::size_t n = 0; n < extras.size(); ++n) {
        if (matches(extras[n].flags) &&
            findIn(extras[n].text.data(), extras[n].text.size(), needle) != notFound)
            extraHits.push_back(n);
    }
    found.filtered = qint64(hits.size() + extraHits.size());
    if (offset >= found.filtered)
        return found;

    // The two lists merged in library order: an added row comes before the main part's
    // rows from its `before` on.
    std::size_t main = 0;
    std::size_t extra = 0;
    for (qint64 place = 0; place < offset + limit; ++place) {
        bool fromExtra = false;
        if (extra < extraHits.size())
            fromExtra = main >= hits.size() || extras[extraHits[extra]].before <= hits[main];
        else if (main >= hits.size())
            break;
        qint64 rowId = 0;
        if (fromExtra)
            rowId = extras[extraHits[extra++]].key.rowId;
        else
            rowId = rowIds[hits[main++]];
        if (place >= offset)
            found.rowIds.append(rowId);
    }
    return found;
}

std::size_t SearchIndex::memory() const
{
    std::size_t bytes = textCapacity + rowIds.capacity() * sizeof(qint64) +
                        times.capacity() * sizeof(qint64) + ends.capacity() * sizeof(quint32) +
                        flags.capacity() + extras.capacity() * sizeof(Extra) +
                        productSlots.capacity() * sizeof(quint32) + productKeys.capacity();
    for (const Extra& extra : extras)
        bytes += extra.text.capacity() + std::size_t(extra.key.captureId.capacity());
    return bytes;
}

} // namespace tavolin
