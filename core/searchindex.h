#pragma once

#include "largearray.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <cstddef>
#include <string>
#include <vector>

struct sqlite3;

namespace tavolin {

// The searchable text of every row (title and product number) in one buffer in library
// order, newest extraction first, with each row's rowid, time and whether it is its
// product's newest version: a search is one scan of the buffer instead of a walk of the
// table. It answers exactly what LIKE answers only while every title and product number
// is valid UTF-8 without NUL (then a byte match is a character match, and folding ASCII
// letters is what LIKE does to them); a row outside that leaves the index unusable.
//
// Built from the time-ordered covering index in slices, each ended after a given time,
// so that the thread that builds it keeps serving between slices; each slice resumes
// after the last row it read, so writes between slices are seen by the walk or noted.
//
// Another program's UPDATE of a title or product number is not seen until the next
// build: rows are taken as written once, as this system writes them.
class SearchIndex
{
public:
    // A row's place in library order: greater time first, then greater identifier.
    struct Key
    {
        qint64 rowId = 0;
        qint64 capturedAt = 0;
        QByteArray captureId; // UTF-8, compared as bytes like the table's binary comparison
    };
    // One of the store's own committed inserts.
    struct Insert
    {
        Key key;
        QByteArray product; // platform and product number, as productKey makes them
        bool newest = false;
        Key previous; // the product's newest version before, when `replaces`
        bool replaces = false;
    };
    struct Found
    {
        qint64 filtered = 0;
        QList<qint64> rowIds; // the page's rows, in library order
    };

    enum class State
    {
        Empty,
        Building,
        Ready,
        Unusable
    };

    State state() const { return current; }
    // Drops everything; the next build starts afresh.
    void reset();

    // Reads rows for about `budgetMs` milliseconds; true once the index is Ready or
    // Unusable. `expectedRows` sizes the arrays at the start of a build.
    bool buildStep(sqlite3* database, int budgetMs, qint64 expectedRows);

    // The store's own insert, committed; `text` is the row's title and product number as
    // stored. False when the index could not follow (it is then reset or unusable).
    bool noteInserted(sqlite3* database, const Insert& insert, const QByteArray& title,
                      const QByteArray& goodsId);
    // A committed removal of `key`; `newest` the product's newest version now, if any.
    // False when the row was not where the index has it.
    bool noteRemoved(sqlite3* database, const Key& key, const Key* newest);
    // Marks the row of `key` as its product's newest version or not.
    bool markNewest(sqlite3* database, const Key& key, bool newest);

    // The largest rowid the index has seen, and that row's identifier, so that rows
    // added since by another connection can be found by rowid.
    qint64 largestRowId() const { return largest.rowId; }
    const QByteArray& largestCaptureId() const { return largest.captureId; }
    qint64 rows() const { return liveRows; }

    // Rows matching `needle` (UTF-8, valid, without NUL, ASCII letters folded to lower
    // case), only newest versions when `latest`: their count and one page of them.
    Found find(const QByteArray& needle, bool latest, qint64 offset, int limit) const;

    // Bytes held, everything included.
    std::size_t memory() const;

    // Platform and product number as one key: equal exactly when both are equal.
    static QByteArray productKey(const char* platform, int platformBytes, const char* goodsId,
                                 int goodsBytes);
    // Valid UTF-8 without NUL: text a byte search matches as LIKE does.
    static bool searchable(const unsigned char* text, std::size_t length);
    static void foldAscii(char* text, std::size_t length);

private:
    struct Extra
    {
        Key key;
        std::string text;
        quint32 before = 0; // rows of the main part that come before it
        quint8 flags = 0;
    };

    bool append(qint64 rowId, qint64 capturedAt, const unsigned char* title, int titleBytes,
                const unsigned char* goodsId, int goodsBytes, bool newest);
    bool seenProduct(const QByteArray& product);
    bool seenProduct(quint32 hash, const char* platform, std::size_t platformLength,
                     const char* goodsId, std::size_t goodsLength);
    void resizeProducts(std::size_t size);
    // A product met by the build's walk at `row`, settled a little later.
    struct PendingProduct
    {
        std::size_t row = 0;
        quint32 hash = 0;
        quint32 platformLength = 0;
        quint32 goodsLength = 0;
        char bytes[64];
    };
    void meetProduct(std::size_t row, quint32 hash, const char* platform,
                     std::size_t platformLength, const char* goodsId, std::size_t goodsLength);
    void settleProduct(const PendingProduct& pending);
    void settleProducts();
    // Index of the row in the main part, or -1.
    qint64 findMain(sqlite3* database, const Key& key) const;
    qint64 findExtra(const Key& key) const;
    bool placeExtra(sqlite3* database, Extra& extra);
    void clearBuild();

    State current = State::Empty;

    // The main part, in library order as the last build walked it.
    LargeBlock text;
    std::size_t textSize = 0;
    std::size_t textRoom = 0; // bytes of `text` usable without asking for more
    LargeArray<qint64> rowIds;
    LargeArray<qint64> times;
    LargeArray<quint32> ends; // end of each row's text in `text`
    LargeArray<quint8> flags;
    // Rows added since, in library order.
    std::vector<Extra> extras;
    qint64 liveRows = 0;
    Key largest;

    // While building: where the walk stands, and the products it has met.
    bool walked = false;
    Key cursor;
    std::vector<quint64> productSlots;
    std::string productKeys;
    std::size_t productCount = 0;
    PendingProduct pendingProducts[2];
    int waitingProducts = 0;

public:
    SearchIndex() = default;
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;
};

} // namespace tavolin
