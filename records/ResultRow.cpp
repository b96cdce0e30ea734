/*
 * Holds the rows of a result in two forms. Texts are added as plain cells in one block per row,
 * and a cell's Variant is made when its value is first asked for. Calls that need ResultColumn
 * objects turn the cells into columns, which own their related columns and repeats as a tree.
 * Copying clones columns and texts but shares the Variants, which are marked frozen. A block may
 * come from a RowBlocks pool, so a row must be cleared or destroyed before its pool is.
 */
#include "records/ResultRow.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "foundation/osError.h"
#include "text/WidenBytes.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

void Freeze(Variant* value) {
    if (value) value->flags.fetch_or(kVarFrozenType | kVarFrozenValue, std::memory_order_relaxed);
}

// Appends an owned column; the column is freed when the list cannot take it.
void Adopt(ResultColumnList& list, ResultColumn* column) {
    if (!column) return;
    try {
        list.push_back(column);
    } catch (...) {
        delete column;
        throw;
    }
}

// The list is emptied before the first delete, so it never shows a pointer to a freed column. Each
// delete clears that column's own lists in turn, which frees the whole tree.
void DeleteAll(ResultColumnList& list) {
    ResultColumnList doomed;
    doomed.swap(list);
    for (ResultColumn* column : doomed) delete column;
}

// Appends, so callers clear `to` first. Copies made before an exception stay in `to`, which owns
// them.
void CopyAll(ResultColumnList const& from, ResultColumnList& to) {
    for (ResultColumn* column : from)
        if (column) Adopt(to, new ResultColumn(*column));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ResultColumn

ResultColumn::ResultColumn(ResultColumn const& other) {
    // No destructor runs for an object whose constructor throws, so the parts copied so far are
    // freed here.
    try {
        *this = other;
    } catch (...) {
        Clear();
        throw;
    }
}

ResultColumn& ResultColumn::operator=(ResultColumn const& other) {
    // Clear() would empty the source too if both were the same column.
    if (this == &other) return *this;
    Clear();
    CopyAll(other.fRelated, fRelated);
    // The column's own values: a related field's own values are not those of its first record.
    OPExecState* state = GetThreadState();
    fValues.reserve(state, other.fValues.size());
    for (var_ref_t_ const& slot : other.fValues) fValues.push_back(state, slot);
    // Repeats are copied too: readers of a repeating field expect every repetition in a copied row.
    CopyAll(other.fRepeats, fRepeats);
    return *this;
}

ResultColumn::~ResultColumn() {
    try {
        Clear();
    } catch (...) {
    }
}

void ResultColumn::Clear() {
    DeleteAll(fRelated);
    fValues.clear(GetThreadState());
    DeleteAll(fRepeats);
}

// The flags are set on the Variant itself, so every other holder of it sees it frozen too.
void ResultColumn::AddValue(Variant* value) {
    Freeze(value);
    fValues.push_back(GetThreadState(), var_ref_t_(value));
}

// Takes ownership even on failure: the column is deleted if the list cannot grow, so the caller
// must not free it after an exception.
void ResultColumn::AddRelatedColumn(ResultColumn* column) {
    Adopt(fRelated, column);
}

void ResultColumn::AddRepeat(ResultColumn* column) {
    Adopt(fRepeats, column);
}

Variant* ResultColumn::GetNthValue(long n) {
    if (n < 0 || n >= GetNumValues()) throw osOutOfRange("osOutOfRange");
    var_ref_t_& slot = fValues[static_cast<unsigned int>(n)];
    // An empty slot gets its Variant on first reading, so this getter can change the column.
    if (slot.IsEmpty()) Freeze(slot.AssureVar(GetThreadState()));
    return slot.Get();
}

ResultColumn* ResultColumn::GetNthRelatedColumn(long n) {
    if (n < 0 || n >= GetNumRelatedColumns()) throw osOutOfRange("osOutOfRange");
    return fRelated[static_cast<std::size_t>(n)];
}

ResultColumn* ResultColumn::GetNthRepeat(long n) {
    if (n < 0 || n >= GetNumRepeats()) throw osOutOfRange("osOutOfRange");
    return fRepeats[static_cast<std::size_t>(n)];
}

// Here n picks a related column; below that the first one is followed down to a column without
// any. With three related columns, n = 1 starts at the second, while n = 3 gives this column's own
// values. A negative n throws if there are related columns.
var_list_t_* ResultColumn::GetValues(long n) {
    ResultColumn* column = this;
    while (column->GetNumRelatedColumns() > 0 && n < column->GetNumRelatedColumns()) {
        column = column->GetNthRelatedColumn(n);
        n = 0;
    }
    return &column->fValues;
}

// A negative n starts at this column, yet GetValues(0) still goes down to its first related column
// if it has one. An n past the end gives false instead of throwing. Whole values are compared,
// without case.
bool ResultColumn::ContainsListValue(icu::UnicodeString const& text, long n) {
    ResultColumn* column = this;
    if (n >= 0) {
        if (n >= GetNumRelatedColumns()) return false;
        column = GetNthRelatedColumn(n);
    }
    for (var_ref_t_ const& slot : *column->GetValues(0)) {
        if (slot.IsEmpty()) continue;
        icu::UnicodeString const* value = slot->GetStringT(nullptr);
        if (value && value->caseCompare(text, U_FOLD_CASE_DEFAULT) == 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// RowBlocks

void* RowBlocks::TakeNew(std::size_t bytes) {
    // Rounds the header up to a multiple of kAlign, which must be a power of two: a 24-byte header
    // with alignment 16 would take (24 + 15) & ~15 = 32 bytes.
    constexpr std::size_t kHead = (sizeof(Chunk) + kAlign - 1) & ~(kAlign - 1);
    // A request larger than the next chunk size gets a chunk of just its own size.
    std::size_t const size = std::max(fNextSize, kHead + bytes);
    auto* const chunk = static_cast<Chunk*>(::operator new(size));
    *chunk = Chunk{fChunks, size, kHead + bytes};
    fChunks = chunk;
    // Sets of many rows take few chunks; a set of a row or two takes a small one.
    fNextSize = std::min<std::size_t>(fNextSize * 2, 256 * 1024);
    return reinterpret_cast<char*>(chunk) + kHead;
}

// Frees raw memory without running destructors. ~ResultRow reads its block's header, so rows with
// blocks in here must end first.
void RowBlocks::Clear() {
    while (Chunk* chunk = fChunks) {
        fChunks = chunk->next;
        ::operator delete(chunk);
    }
    fNextSize = 4096;
}

// ---------------------------------------------------------------------------------------------
// ResultRow

ResultRow::ResultRow(ResultRow const& other) {
    try {
        *this = other;
    } catch (...) {
        Clear();
        throw;
    }
}

ResultRow& ResultRow::operator=(ResultRow const& other) {
    if (this == &other) return *this;
    Clear();
    CopyAll(other.fColumns, fColumns);
    // The texts and the values made so far, shared as a copied column shares its values.
    if (PlainBlock* from = other.fPlain; from && from->cells > 0) {
        // No pool is passed, so the copy has a block of its own and can outlive the source's pool.
        Grow(from->cells, from->units);
        PlainText const* cells = from->Cells();
        std::copy_n(from->Units(), from->units, fPlain->Units());
        fPlain->units = from->units;
        for (std::uint32_t n = 0; n < from->cells; ++n) {
            new (fPlain->Cells() + n) PlainText{cells[n].offset, cells[n].length, cells[n].value};
            fPlain->cells = n + 1;
        }
        // DropTexts releases values only when this count is above zero; left at 0, the shared
        // references would never be given back.
        fPlain->made = from->made;
    }
    return *this;
}

ResultRow::~ResultRow() {
    // A row a data source added whose values were never made holds nothing to end of its own.
    if (fColumns.empty() && (!fPlain || (fPlain->pooled && fPlain->made == 0))) return;
    try {
        Clear();
    } catch (...) {
    }
}

void ResultRow::Clear() {
    DeleteAll(fColumns);
    DropTexts();
}

void ResultRow::DropTexts() {
    PlainBlock* block = fPlain;
    if (!block) return;
    fPlain = nullptr;
    // Cells whose value was never made hold nothing to release.
    if (block->made > 0) {
        OPExecState* state = GetThreadState();
        PlainText* cells = block->Cells();
        for (std::uint32_t n = 0; n < block->cells; ++n) {
            cells[n].value.Remove(state);
            cells[n].~PlainText();
        }
    }
    // A pooled block stays where it is until its RowBlocks is cleared.
    if (!block->pooled) ::operator delete(block);
}

inline ResultRow::PlainBlock* ResultRow::NewBlock(std::size_t cells, std::size_t units, RowBlocks* blocks) {
    // Text lengths are stored as int32_t, with -1 for null, so the units must stay within that
    // range.
    if (cells > UINT32_MAX || units > INT32_MAX) throw std::bad_alloc();
    std::size_t const bytes = sizeof(PlainBlock) + cells * sizeof(PlainText) + units * sizeof(char16_t);
    return new (blocks ? blocks->Take(bytes) : ::operator new(bytes)) PlainBlock{
        0, static_cast<std::uint32_t>(cells), 0, static_cast<std::uint32_t>(units), 0, blocks ? 1u : 0u};
}

// Takes totals, not additions. When either room is short both grow by at least half: room for 8
// cells, asked for 9, becomes 12. Cells store offsets instead of pointers, so they stay right in
// the new block.
void ResultRow::Grow(std::size_t cells, std::size_t units, RowBlocks* blocks) {
    PlainBlock* const old = fPlain;
    if (old && cells <= old->cellRoom && units <= old->unitRoom) return;
    std::size_t cellRoom = cells;
    std::size_t unitRoom = units;
    if (old) {
        cellRoom = std::max<std::size_t>(cellRoom, old->cellRoom + old->cellRoom / 2);
        unitRoom = std::max<std::size_t>(unitRoom, old->unitRoom + old->unitRoom / 2);
    }
    // Only a row's first block comes from the pool; a replacement is allocated by itself. If this
    // throws, the old block is still untouched.
    PlainBlock* const block = NewBlock(cellRoom, unitRoom, old ? nullptr : blocks);
    if (old) {
        // The cells move over with their values (each keeps its count).
        std::copy_n(old->Units(), old->units, block->Units());
        block->units = old->units;
        PlainText* from = old->Cells();
        for (std::uint32_t n = 0; n < old->cells; ++n) {
            PlainText* to = new (block->Cells() + n) PlainText{from[n].offset, from[n].length, {}};
            to->value.Adopt(from[n].value.Take());
            from[n].~PlainText();
        }
        block->cells = old->cells;
        block->made = old->made;
        if (!old->pooled) ::operator delete(old);
    }
    fPlain = block;
}

void ResultRow::AddColumn(ResultColumn* column) {
    // Turns earlier texts into columns first, so the new column comes after them.
    if (PlainCells() > 0) MakeColumns();
    Adopt(fColumns, column);
}

ResultColumnList& ResultRow::GetColumns() {
    if (PlainCells() > 0) MakeColumns();
    return fColumns;
}

ResultColumn* ResultRow::GetNthColumn(long n) {
    if (n < 0) throw osOutOfRange("osOutOfRange");
    // Tested before the conversion, so asking past the end leaves plain cells as they are.
    if (n >= GetNumColumns()) return nullptr;
    if (PlainCells() > 0) MakeColumns();
    return fColumns[static_cast<std::size_t>(n)];
}

void ResultRow::ReserveTexts(std::size_t columns, std::size_t units, RowBlocks* blocks) {
    if (columns == 0 && units == 0) return;
    Grow(PlainCells() + columns, (fPlain ? fPlain->units : 0) + units, blocks);
}

// The new units are not counted yet; the pointer holds until the block is next replaced.
char16_t* ResultRow::GrowTextRoom(std::size_t units) {
    std::size_t const used = fPlain ? fPlain->units : 0;
    Grow(PlainCells() + 1, used + units);
    return fPlain->Units() + used;
}

void ResultRow::AddText(char16_t const* units, std::size_t length) {
    char16_t* room = TextRoom(length);
    std::copy_n(units, length, room);
    EndText(length);
}

// Returns how many cells were added. With `ascii` set it stops at the first text that is not
// ASCII, keeping the cells before it, and the caller must handle the rest. In an empty row "ab",
// null, "cd" get offsets 0, 2, 2 and lengths 2, -1, 2, and the result is 3.
std::size_t ResultRow::AddWidened(char const* const* data, std::uint32_t const* lengths, std::size_t count,
                                  bool ascii, RowBlocks* blocks) {
    if (count == 0) return 0;
    std::size_t units = 0;
    for (std::size_t i = 0; i < count; ++i) units += data[i] ? lengths[i] : 0;
    // A set's new row, as a data source adds them: its block sized for these cells from the set's
    // room, without the call.
    if (!fPlain && blocks)
        fPlain = NewBlock(count, units, blocks);
    else
        ReserveTexts(count, units, blocks);
    // Read only after the reservation, which may have replaced the block.
    PlainBlock* const block = fPlain;
    PlainText* const cells = block->Cells() + block->cells;
    char16_t* const room = block->Units();
    std::uint32_t offset = block->units;
    std::size_t i = 0;
    for (; i < count; ++i) {
        char const* const bytes = data[i];
        if (!bytes) {
            new (cells + i) PlainText{offset, -1, {}};
            continue;
        }
        std::uint32_t const length = lengths[i];
        if (!ascii)
            WidenBytes(bytes, length, room + offset);
        else if (!WidenASCII(bytes, length, room + offset))
            break;
        new (cells + i) PlainText{offset, static_cast<std::int32_t>(length), {}};
        offset += length;
    }
    block->cells += static_cast<std::uint32_t>(i);
    block->units = offset;
    return i;
}

void ResultRow::AddNull() {
    if (!fPlain || fPlain->cells == fPlain->cellRoom) Grow(PlainCells() + 1, fPlain ? fPlain->units : 0);
    AddCell(-1);
}

Variant* ResultRow::GetPlainValue(long n) {
    if (n < 0 || static_cast<std::size_t>(n) >= PlainCells()) return nullptr;
    PlainText& text = fPlain->Cells()[n];
    if (text.value.IsEmpty()) {
        OPExecState* state = GetThreadState();
        Variant* made = text.value.AssureVar(state);
        // Counted before the text is set, so that DropTexts releases the Variant even if setting
        // it throws.
        ++fPlain->made;
        // Length 0 is an empty string; -1 is null and leaves the new Variant without a text.
        if (text.length >= 0) {
            made->SetTerminatedString(fPlain->Units() + text.offset, text.length, state);
            // Release order makes the finished text visible to a thread that reads these flags
            // with acquire order.
            made->flags.fetch_or(kVarFrozenType | kVarFrozenValue | kVarTextCached,
                                 std::memory_order_release);
        } else {
            Freeze(made);
        }
    }
    return text.value.Get();
}

// Builds one column of one value per cell in a local list, so a failure leaves the row's texts in
// place. The texts are dropped last, once the columns hold their own references to the values.
void ResultRow::MakeColumns() {
    ResultColumnList columns;
    try {
        std::size_t const cells = PlainCells();
        columns.reserve(cells);
        for (std::size_t n = 0; n < cells; ++n) {
            Variant* value = GetPlainValue(static_cast<long>(n));
            auto* column = new ResultColumn;
            // Adopted before it is filled, so the handler below frees it if a later step throws.
            Adopt(columns, column);
            column->GetOwnValues()->reserve(GetThreadState(), 1);
            column->AddValue(value);
        }
    } catch (...) {
        DeleteAll(columns);
        throw;
    }
    DeleteAll(fColumns);
    fColumns.swap(columns);
    DropTexts();
}

// ---------------------------------------------------------------------------------------------
// ResultRows

ResultRows::~ResultRows() {
    // Chunks are raw memory, so the rows must be destroyed before the chunks are freed.
    clear();
    for (ResultRow* chunk : fChunks) ::operator delete(chunk);
}

void ResultRows::AddChunk() {
    // Room first, growing as push_back would, so that the push cannot fail and leak the chunk.
    if (fChunks.size() == fChunks.capacity()) fChunks.reserve(2 * fChunks.size() + 1);
    fChunks.push_back(static_cast<ResultRow*>(::operator new(sizeof(ResultRow) << kShift)));
}

// Rows A B C with count 2 become A B C _ _, then A B _ _ C, A _ _ B C and _ _ A B C. Going upwards
// would swap A with C and spoil the order.
void ResultRows::PrependEmpty(std::size_t count) {
    if (count == 0) return;
    std::size_t const old = fSize;
    // Rounds up to whole chunks: at 16 rows a chunk, 10 old and 7 new rows need (17 + 15) >> 4 =
    // 2.
    std::size_t const chunks = (old + count + kMask) >> kShift;
    while (fChunks.size() < chunks) AddChunk();
    for (std::size_t n = 0; n < count; ++n) emplace_back();
    // From the last down, each row moves into the empty row `count` places on.
    for (std::size_t n = old; n-- > 0;) (*this)[n].Swap((*this)[n + count]);
}

void ResultRows::clear() {
    std::size_t const made = fSize;
    fSize = 0;
    for (std::size_t n = 0; n < made; ++n) (*this)[n].~ResultRow();
    // One chunk is kept for the next rows.
    while (fChunks.size() > 1) {
        ::operator delete(fChunks.back());
        fChunks.pop_back();
    }
}

}  // namespace orvik
