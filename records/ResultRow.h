// One record of a data-source result: a row holds one column per described field of the result set;
// a column holds the field's values, the related columns (one per related record shown with this
// record) and the repeats (one per repetition of a repeating field).
//
// Ownership: a row owns its columns, a column its related columns and repeats. Values stored in a
// column are frozen and counted; they are shared with whoever else holds them. Copies are deep:
// new column objects (related columns and repeats included) holding the same values.
//
// A row of plain texts (one text or null per column, as a data source gives a record of a table) is
// kept as the texts in one block until it is read: a single value is made (a frozen string) when a
// reader asks for it, and the columns only when a reader asks for them. The values and columns made
// are the ones the row would have held from the start. The block is one allocation, the table of
// cells first, their units after it.
//
// Threads: rows and columns are used by one request thread at a time and are not locked. Emptied
// value lists are released into the pools of the thread's root execution state.
#pragma once

#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/osVector.h"
#include "value/var_list_t_.h"

namespace orvik {

class Variant;
class ResultColumn;

using ResultColumnList = osVector<ResultColumn*>;

class ResultColumn {
public:
    ResultColumn() = default;
    ResultColumn(ResultColumn const& other);
    ResultColumn& operator=(ResultColumn const& other);
    ~ResultColumn();

    // Counts the value and freezes its type and value; null leaves an empty slot.
    void AddValue(Variant* value);
    // The column takes ownership.
    void AddRelatedColumn(ResultColumn* column);
    void AddRepeat(ResultColumn* column);

    long GetNumValues() const { return static_cast<long>(fValues.size()); }
    long GetNumRelatedColumns() const { return static_cast<long>(fRelated.size()); }
    long GetNumRepeats() const { return static_cast<long>(fRepeats.size()); }

    // The n-th own value; an empty slot gets a new frozen null value. Throws osOutOfRange outside
    // the values.
    Variant* GetNthValue(long n);
    // Throw osOutOfRange (-9956) outside 0 .. count - 1.
    ResultColumn* GetNthRelatedColumn(long n);
    ResultColumn* GetNthRepeat(long n);

    // The values of related record n, or this column's own values when it has no related columns
    // or n is at or past their number. A negative n on a column with related columns throws
    // osOutOfRange.
    var_list_t_* GetValues(long n);
    var_list_t_* GetOwnValues() { return &fValues; }
    ResultColumnList& GetRelatedColumns() { return fRelated; }
    ResultColumnList& GetRepeats() { return fRepeats; }

    // Whether related record n (negative: this column) holds a value equal to `text` without case.
    bool ContainsListValue(icu::UnicodeString const& text, long n);

private:
    void Clear();

    ResultColumnList fRelated;
    var_list_t_ fValues;
    ResultColumnList fRepeats;
};

// Room for the texts of the rows of one result set, taken from large chunks and given back all at
// once: a row of plain texts asks for one block as it is made, and its release frees nothing. The
// rows holding blocks of it must be gone first.
class RowBlocks {
public:
    RowBlocks() = default;
    RowBlocks(RowBlocks const&) = delete;
    RowBlocks& operator=(RowBlocks const&) = delete;
    ~RowBlocks() { Clear(); }

    // `bytes` of room, aligned as the largest of the rows' cells.
    void* Take(std::size_t bytes) {
        bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
        if (Chunk* const chunk = fChunks; chunk && chunk->size - chunk->used >= bytes) {
            void* const room = reinterpret_cast<char*>(chunk) + chunk->used;
            chunk->used += bytes;
            return room;
        }
        return TakeNew(bytes);
    }
    void Clear();

private:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    // From a new chunk: `bytes` rounded as Take rounds them.
    void* TakeNew(std::size_t bytes);

    struct Chunk {
        Chunk* next;
        std::size_t size;
        std::size_t used;
    };
    Chunk* fChunks = nullptr;  // the newest first
    std::size_t fNextSize = 4096;
};

class ResultRow {
public:
    ResultRow() = default;
    ResultRow(ResultRow const& other);
    ResultRow& operator=(ResultRow const& other);
    ~ResultRow();

    // Exchanges the rows' columns and texts; allocates nothing.
    void Swap(ResultRow& other) noexcept {
        fColumns.swap(other.fColumns);
        std::swap(fPlain, other.fPlain);
    }

    // The row takes ownership.
    void AddColumn(ResultColumn* column);
    long GetNumColumns() const {
        return static_cast<long>(fColumns.empty() ? PlainCells() : fColumns.size());
    }
    ResultColumnList& GetColumns();
    // Null at or past the number of columns; a negative n throws osOutOfRange (-9956).
    ResultColumn* GetNthColumn(long n);

    // A row of plain texts, given column by column on a row without columns: the next column's text
    // by AddText, or written into TextRoom(n) and then ended by EndText(units written, at most n), or
    // AddNull() for a column without value.
    void AddText(char16_t const* units, std::size_t length);
    char16_t* TextRoom(std::size_t units) {
        // Rows reserve their room first: the block then holds the next cell and its units.
        if (fPlain && units <= fPlain->unitRoom - fPlain->units && fPlain->cells < fPlain->cellRoom)
            return fPlain->Units() + fPlain->units;
        return GrowTextRoom(units);
    }
    void EndText(std::size_t units) { AddCell(static_cast<std::int32_t>(units)); }
    void AddNull();
    // The next `count` columns at once, from bytes that become text unit by unit, each byte one unit
    // (ISO-8859-1; the ASCII of UTF-8); a null `data[i]` is a column without value. Room comes from
    // `blocks` as ReserveTexts takes it. With `ascii`, stops before the first column holding a byte of
    // 0x80 or above and answers its index; answers `count` when every column was added.
    std::size_t AddWidened(char const* const* data, std::uint32_t const* lengths, std::size_t count,
                           bool ascii, RowBlocks* blocks = nullptr);
    // Room for the texts of `columns` columns and `units` units in all, so that they need no other
    // allocation; taken from `blocks` when given and the row holds no texts yet.
    void ReserveTexts(std::size_t columns, std::size_t units, RowBlocks* blocks = nullptr);
    // The value of column n of a row of plain texts, made on the first call (a frozen string, or a
    // frozen null for a column without value): the first value of the column GetNthColumn gives.
    // Null for any other row and outside the columns.
    Variant* GetPlainValue(long n);
    // The text of column n of a row of plain texts, without a value: its units and length, or null
    // and -1 for a column without value. False for any other row and outside the columns.
    bool GetPlainText(long n, UChar const** text, std::int32_t* length) const {
        if (n < 0 || static_cast<std::size_t>(n) >= PlainCells()) return false;
        PlainText const& cell = fPlain->Cells()[n];
        *text = cell.length >= 0 ? fPlain->Units() + cell.offset : nullptr;
        *length = cell.length;
        return true;
    }

private:
    // A column of a row of plain texts: where its text lies in the block (no text: a length of -1)
    // and its value once made.
    struct PlainText {
        std::uint32_t offset;
        std::int32_t length;
        var_ref_t_ value;
    };
    // The head of the block: `cells` of `cellRoom` cells made, `units` of `unitRoom` units written,
    // `made` of the cells' values made; `pooled`: the block is a set's (RowBlocks), not the row's.
    struct PlainBlock {
        std::uint32_t cells;
        std::uint32_t cellRoom;
        std::uint32_t units;
        std::uint32_t unitRoom;
        std::uint32_t made;
        std::uint32_t pooled;
        PlainText* Cells() { return reinterpret_cast<PlainText*>(this + 1); }
        char16_t* Units() { return reinterpret_cast<char16_t*>(Cells() + cellRoom); }
    };
    static_assert(sizeof(PlainBlock) % alignof(PlainText) == 0 && sizeof(PlainText) % alignof(char16_t) == 0);

    std::size_t PlainCells() const { return fPlain ? fPlain->cells : 0; }
    void Clear();
    // Makes the columns of a row of plain texts, which then holds no texts.
    void MakeColumns();
    void DropTexts();
    // A new empty block with room for `cells` cells and `units` units, from `blocks` when given.
    static PlainBlock* NewBlock(std::size_t cells, std::size_t units, RowBlocks* blocks);
    // A block with room for at least `cells` cells and `units` units in all, the texts kept; from
    // `blocks` when given.
    void Grow(std::size_t cells, std::size_t units, RowBlocks* blocks = nullptr);
    void AddCell(std::int32_t length) {
        if (fPlain->cells == fPlain->cellRoom) Grow(fPlain->cells + std::size_t{1}, fPlain->units);
        new (fPlain->Cells() + fPlain->cells) PlainText{fPlain->units, length, {}};
        ++fPlain->cells;
        if (length > 0) fPlain->units += static_cast<std::uint32_t>(length);
    }
    char16_t* GrowTextRoom(std::size_t units);

    ResultColumnList fColumns;
    PlainBlock* fPlain = nullptr;  // owned; null until a text is given
};

// The rows of a result set, in chunks of a fixed number of rows: a row stays where it was made while
// rows are added (readers hold a row across additions), and the n-th is found by a shift and a mask,
// as a page asks for its row at every cell it shows.
class ResultRows {
public:
    template <class Row>
    class Iterator {
    public:
        using Rows = std::conditional_t<std::is_const_v<Row>, ResultRows const, ResultRows>;
        Iterator(Rows* rows, std::size_t n) : fRows(rows), fN(n) {}
        Row& operator*() const { return (*fRows)[fN]; }
        Row* operator->() const { return &(*fRows)[fN]; }
        Iterator& operator++() {
            ++fN;
            return *this;
        }
        bool operator==(Iterator const& other) const { return fN == other.fN; }
        bool operator!=(Iterator const& other) const { return fN != other.fN; }

    private:
        Rows* fRows;
        std::size_t fN;
    };
    using iterator = Iterator<ResultRow>;
    using const_iterator = Iterator<ResultRow const>;

    ResultRows() = default;
    ResultRows(ResultRows const&) = delete;
    ResultRows& operator=(ResultRows const&) = delete;
    ~ResultRows();

    std::size_t size() const { return fSize; }
    bool empty() const { return fSize == 0; }
    // Rows 0 .. size() - 1.
    ResultRow& operator[](std::size_t n) { return fChunks[n >> kShift][n & kMask]; }
    ResultRow const& operator[](std::size_t n) const { return fChunks[n >> kShift][n & kMask]; }
    ResultRow& back() { return (*this)[fSize - 1]; }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, fSize); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, fSize); }

    // A new empty row after the last.
    ResultRow& emplace_back() {
        if ((fSize & kMask) == 0 && (fSize >> kShift) == fChunks.size()) AddChunk();
        ResultRow* const row = new (&fChunks[fSize >> kShift][fSize & kMask]) ResultRow();
        ++fSize;
        return *row;
    }
    // `count` empty rows before the first; the rows there follow them. Nothing changes when room for
    // them cannot be had.
    void PrependEmpty(std::size_t count);
    // Ends every row; the first chunk's room is kept for the next rows.
    void clear();

private:
    static constexpr std::size_t kShift = 7;
    static constexpr std::size_t kMask = (std::size_t{1} << kShift) - 1;

    void AddChunk();

    std::vector<ResultRow*> fChunks;  // room for 1 << kShift rows each, the first fSize made
    std::size_t fSize = 0;
};

}  // namespace orvik
