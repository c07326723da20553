#include "largearray.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavolin {

namespace {

constexpr std::size_t smallPage = 4096;
constexpr std::size_t largePage = 2 << 20;
// Below this an array keeps to small pages: a large one would hold far more than a
// small store's index needs.
constexpr std::size_t largeFrom = 16 << 20;

std::size_t roundUp(std::size_t bytes, std::size_t unit)
{
    return (bytes + unit - 1) / unit * unit;
}

#if defined(__linux__)
#if !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

// Address space for `bytes`, aligned for large pages where they are wanted.
char* mapRange(std::size_t bytes)
{
    const bool large = bytes >= largeFrom;
    const std::size_t slack = large ? largePage : 0;
    void* mapped = mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    char* start = static_cast<char*>(mapped);
    if (large) {
        char* aligned =
            reinterpret_cast<char*>(roundUp(reinterpret_cast<std::size_t>(start), largePage));
        if (aligned > start)
            munmap(start, std::size_t(aligned - start));
        const std::size_t after = std::size_t(start + bytes + slack - (aligned + bytes));
        if (after > 0)
            munmap(aligned + bytes, after);
        start = aligned;
        // Only a hint: where large pages are off, small ones serve.
        madvise(start, bytes, MADV_HUGEPAGE);
    }
    return start;
}
#endif

} // namespace

void adviseLargePages(const void* data, std::size_t bytes)
{
#if defined(__linux__)
    if (bytes < largeFrom)
        return;
    const std::size_t start = roundUp(reinterpret_cast<std::size_t>(data), largePage);
    const std::size_t end = (reinterpret_cast<std::size_t>(data) + bytes) / largePage * largePage;
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

LargeBlock::~LargeBlock()
{
    clear();
}

void LargeBlock::clear()
{
    if (!base)
        return;
#if defined(__linux__)
    munmap(base, reserved);
#else
    std::free(base);
#endif
    base = nullptr;
    reserved = 0;
    ready = 0;
}

void LargeBlock::reserve(std::size_t bytes)
{
#if defined(__linux__)
    bytes = roundUp(std::max(bytes, smallPage), bytes >= largeFrom ? largePage : smallPage);
    if (bytes > reserved)
        moveTo(bytes);
#else
    // The heap has no room that costs nothing: blocks grow as they fill.
    (void)bytes;
#endif
}

void LargeBlock::moveTo(std::size_t bytes)
{
#if defined(__linux__)
    char* moved = mapRange(bytes);
    if (ready > 0) {
        madvise(moved, ready, MADV_POPULATE_WRITE);
        std::memcpy(moved, base, ready);
    }
    const std::size_t keep = ready;
    clear();
    base = moved;
    reserved = bytes;
    ready = keep;
#else
    // The heap's block is all in use from the start.
    char* moved = static_cast<char*>(std::realloc(base, bytes));
    if (!moved)
        throw std::bad_alloc();
    base = moved;
    reserved = bytes;
    ready = bytes;
#endif
}

std::size_t LargeBlock::ensure(std::size_t bytes)
{
    if (bytes <= ready)
        return ready;
    if (bytes > reserved)
        moveTo(std::max(roundUp(bytes, smallPage), 2 * reserved));
#if defined(__linux__)
    // A stretch ahead: a large page at a time once the range is large, else an eighth of
    // what is in use, so that a small index brings in little more than it uses.
    const bool large = reserved >= largeFrom;
    const std::size_t ahead = large ? largePage : std::max<std::size_t>(65536, bytes / 8);
    const std::size_t until =
        std::min(reserved, roundUp(bytes + ahead, large ? largePage : smallPage));
    // Kernels before 5.14 refuse the advice; the pages then come as they are written.
    madvise(base + ready, until - ready, MADV_POPULATE_WRITE);
    ready = until;
#endif
    return ready;
}

void LargeBlock::trim(std::size_t bytes)
{
    if (!base)
        return;
    if (bytes == 0) {
        clear();
        return;
    }
#if defined(__linux__)
    const std::size_t keep = roundUp(bytes, smallPage);
    if (keep < ready)
        madvise(base + keep, ready - keep, MADV_DONTNEED);
    ready = std::min(ready, keep);
    const std::size_t kept = roundUp(keep, reserved >= largeFrom ? largePage : smallPage);
    if (kept < reserved) {
        munmap(base + kept, reserved - kept);
        reserved = kept;
    }
#else
    if (bytes < reserved) {
        char* moved = static_cast<char*>(std::realloc(base, bytes));
        if (moved) {
            base = moved;
            reserved = bytes;
            ready = bytes;
        }
    }
#endif
}

} // namespace tavolin
