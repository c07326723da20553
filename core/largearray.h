#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace tavolin {

// Memory for the search index's arrays, which reach a hundred megabytes at a million
// rows. On Linux a range of address space is set aside once and its pages are brought in
// a stretch at a time a little ahead of use, in large pages once the array is large:
// taking every 4 KiB page's first write as a fault of its own costs more than filling
// the array (several hundred milliseconds for 130 MB under a virtual machine's paging).
// Growing past the range moves the data; elsewhere the heap's realloc does the work.
class LargeBlock
{
public:
    LargeBlock() = default;
    ~LargeBlock();
    LargeBlock(const LargeBlock&) = delete;
    LargeBlock& operator=(const LargeBlock&) = delete;

    // Sets room aside for about `bytes` in all; nothing is in memory yet.
    void reserve(std::size_t bytes);
    // Makes the first `bytes` usable, growing and moving the data if need be; returns
    // how many bytes are usable now (at least `bytes`).
    std::size_t ensure(std::size_t bytes);
    // Hands back what lies past the first `bytes`.
    void trim(std::size_t bytes);
    void clear();

    char* data() const { return base; }
    // Bytes held in memory.
    std::size_t memory() const { return ready; }

private:
    void moveTo(std::size_t bytes);

    char* base = nullptr;
    std::size_t reserved = 0; // address space set aside
    std::size_t ready = 0;    // of which usable (in memory)
};

// Asks for large pages for the whole pages inside `bytes` at `data`, memory of the
// heap's that is about to be written a stretch at a time (a large request's body): each
// fault then brings in two megabytes instead of four kilobytes. Only a hint.
void adviseLargePages(const void* data, std::size_t bytes);

// An array of plain values in a LargeBlock, appended to at the end.
template <typename T> class LargeArray
{
    static_assert(std::is_trivially_copyable_v<T>);

public:
    void reserve(std::size_t count) { block.reserve(count * sizeof(T)); }
    void push_back(T value)
    {
        if (count == room)
            room = block.ensure((count + 1) * sizeof(T)) / sizeof(T);
        std::memcpy(block.data() + count * sizeof(T), &value, sizeof(T));
        ++count;
    }
    void trim()
    {
        block.trim(count * sizeof(T));
        room = count;
    }
    void clear()
    {
        block.clear();
        count = 0;
        room = 0;
    }

    T* begin() { return reinterpret_cast<T*>(block.data()); }
    T* end() { return begin() + count; }
    const T* begin() const { return reinterpret_cast<const T*>(block.data()); }
    const T* end() const { return begin() + count; }
    T& operator[](std::size_t index) { return begin()[index]; }
    const T& operator[](std::size_t index) const { return begin()[index]; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::size_t memory() const { return block.memory(); }

private:
    LargeBlock block;
    std::size_t count = 0;
    std::size_t room = 0;
};

} // namespace tavolin
