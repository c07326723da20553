/*
 * Keeps every capture's ASCII-folded title and goods id in one text buffer, with parallel arrays
 * of row ids, times, end offsets and flags, all in library order (time descending, then capture id
 * descending). buildStep fills these arrays in time-boxed slices by walking the store's time
 * index, while a product hash table flags the first row met of each product, which is its newest.
 * Rows noted after that go to an ordered extras list, each with a `before` position into the main
 * arrays, and removals only set a flag. find scans the whole text for the needle, maps each hit to
 * its row through the end offsets, filters by flags and merges main and extra hits for paging. The
 * state runs Empty, Building, Ready, or Unusable when a row cannot be indexed.
 */
#include "searchindex.h"

#include "sql.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <simdjson.h>
#include <sqlite3.h>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tavolin {

namespace {

// Flags share one byte per row: newestFlag marks the row that is its product's newest version, and
// removedFlag marks a row that find and markNewest must skip.
constexpr quint8 newestFlag = 1;
constexpr quint8 removedFlag = 2;
// Returned by every search helper below when there is no match.
constexpr std::size_t notFound = std::numeric_limits<std::size_t>::max();

// Prepared and finalized on every path, so that a failing step leaves no statement
// open on the store's connection.
class Statement
{
public:
    // A constructor that throws runs no destructor, so a failed prepare is finalized here before
    // databaseFailure is thrown.
    Statement(sqlite3* database, const char* sql)
    {
        if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            throw databaseFailure();
        }
    }
    ~Statement() { sqlite3_finalize(statement); }
    // Copying is deleted so that exactly one object finalizes each statement.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Lets a Statement be passed straight to the sqlite3_bind and sqlite3_column calls.
    operator sqlite3_stmt*() const { return statement; }

    // True on a row, false when done.
    bool step()
    {
        // Any result other than a row or done, such as busy or an error, throws.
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
    // `last` is the needle's final index. The loop runs while a needle starting at `at` still
    // fits, and memchr scans only those starts.
    const std::size_t last = needleLength - 1;
    while (at + last < length) {
        const void* found = std::memchr(haystack + at, needle[0], length - last - at);
        if (!found)
            return notFound;
        at = std::size_t(static_cast<const char*>(found) - haystack);
        // The final byte is compared first; if it matches, memcmp checks the first `last` bytes.
        // Example: needle "ab" in "xab": memchr finds 'a' at 1, haystack[2] is 'b', the one-byte
        // memcmp agrees, and 1 is returned.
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
    // The bound keeps the second load, which starts `last` bytes later, inside the haystack: at +
    // last + 16 <= length.
    for (; at + last + 16 <= length; at += 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + at));
        const __m128i tail =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + at + last));
        // Bit i is set when byte at+i equals the needle's first byte and byte at+i+last equals its
        // last byte. Bits are tried lowest first, so the earliest match is returned.
        unsigned mask = unsigned(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, final))));
        while (mask != 0) {
            const unsigned bit = unsigned(__builtin_ctz(mask));
            if (std::memcmp(haystack + at + bit, needle, last) == 0)
                return at + bit;
            // Clears the lowest set bit and moves on to the next candidate.
            mask &= mask - 1;
        }
    }
    // Starts too close to the end for a full register load are finished by the scalar search from
    // `at`.
    return findBytesFrom(haystack, length, needle, needleLength, at);
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define TAVOLIN_AVX2_SEARCH
// The same method with 32-byte registers. The target attribute compiles it for AVX2 alone, and
// findBytes calls it only when the CPU reports that support.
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

// Evaluated once, at static initialisation.
const bool haveAvx2 = __builtin_cpu_supports("avx2");
#endif

// A needle longer than the haystack returns at once; this also keeps `length - last` in
// findBytesFrom from wrapping. After that the widest available search is used.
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
    // A single byte needs no pairing of first and last bytes, so memchr alone finds it.
    if (needle.size() == 1) {
        const void* found = std::memchr(haystack, needle.at(0), length);
        return found ? std::size_t(static_cast<const char*>(found) - haystack) : notFound;
    }
    return findBytes(haystack, length, needle.constData(), std::size_t(needle.size()));
}

// Library order: the greater time first, then the greater identifier.
bool before(const SearchIndex::Key& a, const SearchIndex::Key& b)
{
    // True when `a` comes first. Example: (5,"b") comes before (5,"a"), which comes before
    // (4,"z"). Identifiers compare bytewise as QByteArray does.
    if (a.capturedAt != b.capturedAt)
        return a.capturedAt > b.capturedAt;
    return a.captureId > b.captureId;
}

// A product's hash, a word at a time: product numbers and platforms are short.
quint64 hashBytes(quint64 hash, const char* data, std::size_t length)
{
    constexpr quint64 multiplier = 0x9E3779B97F4A7C15ull;
    for (; length >= 8; data += 8, length -= 8) {
        quint64 word = 0;
        std::memcpy(&word, data, 8);
        // Each 8-byte word is mixed in by xor and multiplication, then the high bits are folded
        // down.
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    }
    if (length > 0) {
        quint64 word = 0;
        std::memcpy(&word, data, length);
        // The 1 to 7 trailing bytes are zero-padded, and the length goes into the top byte. So
        // "ab" and "ab\0" load the same word but still hash differently.
        hash = (hash ^ word ^ (quint64(length) << 56)) * multiplier;
        hash ^= hash >> 29;
    }
    return hash;
}

quint32 productHash(const char* platform, std::size_t platformLength, const char* goodsId,
                    std::size_t goodsLength)
{
    // Seeding with the platform's length makes the split between platform and goods id part of the
    // hash. The 64-bit result is then folded to 32 bits by xoring its halves.
    quint64 hash =
        hashBytes(quint64(platformLength) * 0xC2B2AE3D27D4EB4Full, platform, platformLength);
    hash = hashBytes(hash, goodsId, goodsLength);
    hash ^= hash >> 32;
    return quint32(hash);
}

QByteArray columnBytes(sqlite3_stmt* statement, int column)
{
    // The text is fetched before its byte count, the order SQLite expects. A NULL column gives a
    // null pointer and zero bytes, which becomes an empty array.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return QByteArray(data ? data : "", sqlite3_column_bytes(statement, column));
}

// Copies `length` bytes of `text` to `target` with ASCII capitals folded to lower case;
// false when a NUL is among them. Bytes of multi-byte characters are all 0x80 or more and
// pass unchanged.
bool copyFolded(const unsigned char* text, std::size_t length, char* target)
{
    std::size_t at = 0;
    bool nul = false;
#if defined(__SSE2__)
    // Bytes inside 'A'..'Z' get 0x20 added by an OR. Example: 'Q' 0x51 becomes 0x71 'q'. Each lane
    // that is zero is gathered into `zeros`.
    const __m128i belowA = _mm_set1_epi8('A' - 1);
    const __m128i aboveZ = _mm_set1_epi8('Z' + 1);
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i zero = _mm_setzero_si128();
    __m128i zeros = zero;
    for (; at + 16 <= length; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
        // Signed: bytes of 0x80 and more compare below 'A'.
        const __m128i capital =
            _mm_and_si128(_mm_cmpgt_epi8(bytes, belowA), _mm_cmplt_epi8(bytes, aboveZ));
        zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + at),
                         _mm_or_si128(bytes, _mm_and_si128(capital, caseBit)));
    }
    // NULs are tested once after the vector loop, not once per block. The scalar loop then handles
    // the remaining bytes, or all of them without SSE2.
    nul = _mm_movemask_epi8(zeros) != 0;
#endif
    for (; at < length; ++at) {
        const unsigned char byte = text[at];
        nul |= byte == 0;
        target[at] = char(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
    }
    return !nul;
}

// Only a hint to the cache. It changes no result and compiles to nothing without GCC builtins.
void prefetch(const void* address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

bool validUtf8(const unsigned char* text, std::size_t length)
{
    return simdjson::validate_utf8(reinterpret_cast<const char*>(text), length);
}

} // namespace

SearchIndex::~SearchIndex() = default;

// `extras` is swapped with an empty vector so its capacity is freed, not just cleared. The Empty
// state makes the next buildStep start a new walk.
void SearchIndex::reset()
{
    text.clear();
    textSize = 0;
    textRoom = 0;
    rowIds.clear();
    times.clear();
    ends.clear();
    flags.clear();
    std::vector<Extra>().swap(extras);
    liveRows = 0;
    largest = Key();
    clearBuild();
    current = State::Empty;
}

// Frees the product table and key bytes, which only the walk uses. `walked` and `cursor` are
// cleared so a new walk starts from the newest row.
void SearchIndex::clearBuild()
{
    walked = false;
    cursor = Key();
    std::vector<quint64>().swap(productSlots);
    std::string().swap(productKeys);
    productCount = 0;
    waitingProducts = 0;
}

// Layout: the platform's byte count as a native int, then the platform, then the goods id.
// seenProduct(const QByteArray&) splits a key back apart in the same way.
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
    // These are the same tests append applies, since a NUL separates the fields in the text.
    return std::memchr(text, 0, length) == nullptr && validUtf8(text, length);
}

void SearchIndex::foldAscii(char* text, std::size_t length)
{
    for (std::size_t n = 0; n < length; ++n) {
        if (text[n] >= 'A' && text[n] <= 'Z')
            text[n] = char(text[n] + ('a' - 'A'));
    }
}

// A key shorter than its length prefix throws. Otherwise the key is split, hashed as the walk
// hashes rows, and checked or recorded in the same table.
bool SearchIndex::seenProduct(const QByteArray& product)
{
    int platformBytes = 0;
    if (product.size() < qsizetype(sizeof platformBytes))
        throw databaseFailure();
    std::memcpy(&platformBytes, product.constData(), sizeof platformBytes);
    const char* platform = product.constData() + sizeof platformBytes;
    const std::size_t goodsBytes =
        std::size_t(product.size()) - sizeof platformBytes - std::size_t(platformBytes);
    const char* goodsId = platform + platformBytes;
    return seenProduct(productHash(platform, std::size_t(platformBytes), goodsId, goodsBytes),
                       platform, std::size_t(platformBytes), goodsId, goodsBytes);
}

// Each product met is kept in `productKeys` as its two lengths and texts; a slot holds
// where it starts (plus one; zero marks a free slot) above 32 bits of its hash, so that
// most probes that are not the product end without reading the kept text.
bool SearchIndex::seenProduct(quint32 hash, const char* platform, std::size_t platformLength,
                              const char* goodsId, std::size_t goodsLength)
{
    // The table is kept at most half full and its size a power of two (4096, then doubling), so `&
    // mask` replaces a modulo and linear probing always reaches an empty slot.
    if ((productCount + 1) * 2 > productSlots.size())
        resizeProducts(std::max<std::size_t>(4096, productSlots.size() * 2));
    const std::size_t mask = productSlots.size() - 1;
    std::size_t place = hash & mask;
    for (;; place = (place + 1) & mask) {
        const quint64 slot = productSlots[place];
        if (slot == 0)
            break;
        // The low 32 bits hold the hash, so a different value there cannot be this product.
        if (quint32(slot) != hash)
            continue;
        // The high 32 bits hold the offset plus one, which keeps zero free to mark an empty slot.
        const char* kept = productKeys.data() + (slot >> 32) - 1;
        quint32 lengths[2];
        std::memcpy(lengths, kept, sizeof lengths);
        if (lengths[0] == platformLength && lengths[1] == goodsLength &&
            std::memcmp(kept + sizeof lengths, platform, platformLength) == 0 &&
            std::memcmp(kept + sizeof lengths + platformLength, goodsId, goodsLength) == 0)
            return true;
    }
    const quint32 lengths[2] = {quint32(platformLength), quint32(goodsLength)};
    // Offsets must fit in the slot's 32 bits; a key store that would reach that size throws.
    if (productKeys.size() + sizeof lengths + platformLength + goodsLength >=
        std::numeric_limits<quint32>::max())
        throw databaseFailure();
    // The product goes into the empty slot where probing stopped. Returning false means this is
    // its first sighting.
    productSlots[place] = (quint64(productKeys.size() + 1) << 32) | hash;
    productKeys.append(reinterpret_cast<const char*>(lengths), sizeof lengths);
    productKeys.append(platform, platformLength);
    productKeys.append(goodsId, goodsLength);
    ++productCount;
    return false;
}

// Occupied slots are placed again by their stored hash alone, so no key text is read. `size` must
// be a power of two for the mask to work.
void SearchIndex::resizeProducts(std::size_t size)
{
    std::vector<quint64> slots(size, 0);
    const std::size_t mask = slots.size() - 1;
    for (const quint64 slot : productSlots) {
        if (slot == 0)
            continue;
        std::size_t place = quint32(slot) & mask;
        while (slots[place] != 0)
            place = (place + 1) & mask;
        slots[place] = slot;
    }
    productSlots.swap(slots);
}

// The walk meets a row's product while the memory that tells whether it was met before is
// still on its way: each row's slot is fetched ahead, the text its slot points to one row
// later, and the row is settled a row after that. Rows are settled in the walk's order.
void SearchIndex::meetProduct(std::size_t row, quint32 hash, const char* platform,
                              std::size_t platformLength, const char* goodsId,
                              std::size_t goodsLength)
{
    // Per call: prefetch this row's slot; if two rows wait, settle the older; prefetch the kept
    // text at the remaining one's first probe; queue this row. Settling in walk order flags the
    // first row of each product.
    const std::size_t mask = productSlots.size() - 1;
    if (!productSlots.empty())
        prefetch(&productSlots[hash & mask]);
    if (waitingProducts == 2) {
        settleProduct(pendingProducts[0]);
        pendingProducts[0] = pendingProducts[1];
        waitingProducts = 1;
    }
    if (waitingProducts == 1 && !productSlots.empty()) {
        const quint64 slot = productSlots[pendingProducts[0].hash & mask];
        if (slot != 0 && quint32(slot) == pendingProducts[0].hash)
            prefetch(productKeys.data() + (slot >> 32) - 1);
    }
    // A product too long for the pending buffer is settled directly. The queue is drained first so
    // that walk order holds.
    if (platformLength + goodsLength > sizeof(PendingProduct::bytes)) {
        settleProducts();
        if (!seenProduct(hash, platform, platformLength, goodsId, goodsLength))
            flags[row] |= newestFlag;
        return;
    }
    PendingProduct& pending = pendingProducts[waitingProducts++];
    pending.row = row;
    pending.hash = hash;
    pending.platformLength = quint32(platformLength);
    pending.goodsLength = quint32(goodsLength);
    std::memcpy(pending.bytes, platform, platformLength);
    std::memcpy(pending.bytes + platformLength, goodsId, goodsLength);
}

void SearchIndex::settleProduct(const PendingProduct& pending)
{
    // The row is flagged newest only when its product was not met before.
    if (!seenProduct(pending.hash, pending.bytes, pending.platformLength,
                     pending.bytes + pending.platformLength, pending.goodsLength))
        flags[pending.row] |= newestFlag;
}

// Called whenever the walk pauses, ends or must settle a row out of turn.
void SearchIndex::settleProducts()
{
    for (int n = 0; n < waitingProducts; ++n)
        settleProduct(pendingProducts[n]);
    waitingProducts = 0;
}

bool SearchIndex::append(qint64 rowId, qint64 capturedAt, const unsigned char* title,
                         int titleBytes, const unsigned char* goodsId, int goodsBytes, bool newest)
{
    // An entry is the folded title, a NUL, the folded goods id and a NUL. Example: title "Ab",
    // goods "7", textSize 10 gives "ab\0" "7\0", 5 bytes, and `ends` gets 15.
    const std::size_t size = std::size_t(titleBytes) + std::size_t(goodsBytes) + 2;
    // Ends are stored as quint32, so the text must stay below that maximum. False makes the walk
    // mark the index Unusable.
    if (textSize + size >= std::numeric_limits<quint32>::max())
        return false;
    // `textRoom` records the room ensure reports, so ensure is called only when an entry would not
    // fit.
    if (textSize + size > textRoom)
        textRoom = text.ensure(textSize + size);
    char* at = text.data() + textSize;
    // The bytes are copied before they are checked. A failure leaves textSize and the arrays
    // unchanged, so the copy is simply overwritten later.
    if (!copyFolded(title, std::size_t(titleBytes), at) ||
        !copyFolded(goodsId, std::size_t(goodsBytes), at + titleBytes + 1) ||
        !validUtf8(title, std::size_t(titleBytes)) || !validUtf8(goodsId, std::size_t(goodsBytes)))
        return false;
    // With no NUL inside searchable text, a needle without NUL never matches across the two fields
    // or across rows.
    at[titleBytes] = '\0';
    at[titleBytes + 1 + goodsBytes] = '\0';
    textSize += size;
    rowIds.push_back(rowId);
    times.push_back(capturedAt);
    ends.push_back(quint32(textSize));
    flags.push_back(newest ? newestFlag : 0);
    return true;
}

// Returns true once the index is Ready or Unusable. It returns false when the slice's time ran
// out; the caller then calls it again.
bool SearchIndex::buildStep(sqlite3* database, int budgetMs, qint64 expectedRows)
{
    if (current == State::Ready || current == State::Unusable)
        return true;
    if (current == State::Empty) {
        reset();
        current = State::Building;
        // Example: expectedRows 20000 gives 20064 reserved rows. The slot count goes 4096, 8192,
        // 16384, stopping at the first value not below 10032.
        const std::size_t expected = std::size_t(std::max<qint64>(0, expectedRows)) + 64;
        rowIds.reserve(expected);
        times.reserve(expected);
        ends.reserve(expected);
        flags.reserve(expected);
        // Address space only: titles run to about a hundred bytes.
        text.reserve(expected * 256);
        std::size_t slots = 4096;
        while (slots < expected / 2)
            slots *= 2;
        resizeProducts(slots);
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
    // Binding the last row read makes the walk resume strictly after it.
    if (walked) {
        sqlite3_bind_int64(walk, 1, cursor.capturedAt);
        sqlite3_bind_text(walk, 2, cursor.captureId.constData(), int(cursor.captureId.size()),
                          SQLITE_TRANSIENT);
    }
    for (int count = 1;; ++count) {
        // Rows ran out: pending products are settled, build-only memory is freed and spare
        // capacity is returned before Ready.
        if (!walk.step()) {
            settleProducts();
            clearBuild();
            // What the build left unused goes back.
            text.trim(textSize);
            textRoom = textSize;
            rowIds.trim();
            times.trim();
            ends.trim();
            flags.trim();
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
        // Text too large, holding a NUL or not valid UTF-8 makes the whole index Unusable, not
        // just this row.
        if (!append(rowId, capturedAt, title, titleBytes, goodsId, goodsBytes, false)) {
            reset();
            current = State::Unusable;
            return true;
        }
        // A NULL platform or goods id is hashed and compared as an empty text.
        const char* platformText = platform ? platform : "";
        const char* goodsText = goodsId ? reinterpret_cast<const char*>(goodsId) : "";
        meetProduct(rowIds.size() - 1,
                    productHash(platformText, std::size_t(platformBytes), goodsText,
                                std::size_t(goodsBytes)),
                    platformText, std::size_t(platformBytes), goodsText, std::size_t(goodsBytes));
        ++liveRows;
        if (rowId > largest.rowId)
            largest = Key{rowId, capturedAt, columnBytes(walk, 2)};
        walked = true;
        // Time is checked every 256 rows, so a slice may run up to 255 rows past its budget.
        // Pending products are settled before the pause.
        if (count % 256 == 0 && timer.elapsed() >= budgetMs) {
            settleProducts();
            cursor = Key{rowId, capturedAt, columnBytes(walk, 2)};
            return false;
        }
    }
}

qint64 SearchIndex::findMain(sqlite3* database, const Key& key) const
{
    // partition_point finds the first row whose time is not later than the key's. The run of equal
    // times is then scanned for the row id.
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
    // Extras are few and unordered by row id, so they are scanned linearly.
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
    // `place` ends at the first main row that comes after the extra. Example: times [9,7,7,5],
    // extra (7,"m"): row 1 has "z" and is passed, row 2 has "c" and stops the scan, so before = 2.
    std::size_t place = std::size_t(first - times.begin());
    if (place < times.size() && times[place] == extra.key.capturedAt) {
        Statement lookup(database, "SELECT capture_id FROM captures WHERE rowid=?1");
        for (; place < times.size() && times[place] == extra.key.capturedAt; ++place) {
            if (flags[place] & removedFlag)
                continue;
            sqlite3_reset(lookup);
            sqlite3_bind_int64(lookup, 1, rowIds[place]);
            // The row is missing from the store; the caller then resets the index.
            if (!lookup.step())
                return false;
            if (columnBytes(lookup, 0) < extra.key.captureId)
                break;
        }
    }
    extra.before = quint32(place);
    // upper_bound puts the extra after any with an equal key, which keeps extras in library order.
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
    // A row that is absent or removed cannot change, and false is returned.
    if (!flag || (*flag & removedFlag))
        return false;
    *flag = newest ? quint8(*flag | newestFlag) : quint8(*flag & ~newestFlag);
    return true;
}

bool SearchIndex::noteInserted(sqlite3* database, const Insert& insert, const QByteArray& title,
                               const QByteArray& goodsId)
{
    // With no index to keep up to date, there is nothing to do.
    if (current == State::Empty || current == State::Unusable)
        return true;
    if (current == State::Building) {
        // A row after the walk's place is read by the walk itself, and so is everything
        // that decides whether it is its product's newest version.
        if (!walked || before(cursor, insert.key))
            return true;
        // The walk's later, older rows of this product must not be flagged newest, so the product
        // is recorded as met.
        seenProduct(insert.product);
    }
    if (!searchable(reinterpret_cast<const unsigned char*>(title.constData()),
                    std::size_t(title.size())) ||
        !searchable(reinterpret_cast<const unsigned char*>(goodsId.constData()),
                    std::size_t(goodsId.size()))) {
        // Text that cannot be searched makes the whole index Unusable.
        reset();
        current = State::Unusable;
        return false;
    }
    // A previous newest version the walk has yet to read is read as an older one: its
    // product has been met.
    const bool previousRead = current == State::Ready || !before(cursor, insert.previous);
    if (insert.replaces && previousRead && !markNewest(database, insert.previous, false)) {
        // reset leaves the state Empty, so the next buildStep rebuilds the index from the store.
        reset();
        return false;
    }
    Extra extra;
    extra.key = insert.key;
    // The extra's text has the same layout and folding as a main entry, so find treats both alike.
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
    // Returns false while building, and true when Empty or Unusable.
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
    // With `wanted` at zero every row that is not removed matches; `latest` also requires the
    // newest flag.
    const quint8 wanted = latest ? newestFlag : 0;
    const auto matches = [&](quint8 flag) {
        return !(flag & removedFlag) && (flag & wanted) == wanted;
    };
    // Matches of the main part by their index, which is their order.
    std::vector<quint32> hits;
    std::size_t at = 0;
    std::size_t row = 0;
    while (at < textSize) {
        const std::size_t offsetInText = findIn(text.data() + at, textSize - at, needle);
        if (offsetInText == notFound)
            break;
        const std::size_t position = at + offsetInText;
        // `ends` ascends, so the row holding a hit is found by moving forward. Example: ends
        // [5,12], hit at 7: row 0 ends at 5 and is passed, row 1 holds it, and the search resumes
        // at 12.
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
    // The total of matches before paging.
    found.filtered = qint64(hits.size() + extraHits.size());
    if (offset >= found.filtered)
        return found;

    // The two lists merged in library order: an added row comes before the main part's
    // rows from its `before` on.
    std::size_t main = 0;
    std::size_t extra = 0;
    // An extra is taken while its `before` is not past the next main hit's index. Example: hits
    // [0,3], extra before 2: main row 0, then the extra, then main row 3.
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
        // Rows ahead of `offset` are counted but not returned, and the loop stops after offset +
        // limit places.
        if (place >= offset)
            found.rowIds.append(rowId);
    }
    return found;
}

std::size_t SearchIndex::memory() const
{
    // Capacities, not sizes, are counted, along with each extra's text and identifier.
    std::size_t bytes = text.memory() + rowIds.memory() + times.memory() + ends.memory() +
                        flags.memory() + extras.capacity() * sizeof(Extra) +
                        productSlots.capacity() * sizeof(quint64) + productKeys.capacity();
    for (const Extra& extra : extras)
        bytes += extra.text.capacity() + std::size_t(extra.key.captureId.capacity());
    return bytes;
}

} // namespace tavolin
