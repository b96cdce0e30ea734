/*
 * Fills, empties and reads one result set. A lookup by name first goes through GetFieldNum to get
 * a column index, then continues as the lookup by index. The index is checked against fFieldNames
 * and against the list being read, because the column lists are appended to separately and one may
 * be shorter than another. Cell leads to the values, repetitions and related records of a row, and
 * ListOf to a column's value list. Reset drops columns, rows and remembered names together, so
 * pointers taken from the set earlier must not be used after it.
 */
#include "records/WebOutputParams.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "foundation/osError.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// A negative n is turned away before the cast to an unsigned type, so the error number -9956 used
// as an index fails here just like an index past the end. An empty list has no valid index.
template <class Queue>
bool InRange(Queue const& queue, long n) {
    return n >= 0 && static_cast<std::size_t>(n) < queue.size();
}

// Whether two texts hold the same units: names are short, and a remembered one is asked row after row.
bool SameUnits(icu::UnicodeString const& a, icu::UnicodeString const& b) {
    std::int32_t const length = a.length();
    if (b.length() != length) return false;
    UChar const* x = a.getBuffer();
    UChar const* y = b.getBuffer();
    // ICU gives a null buffer for a bogus string, so two of those count as equal, while a bogus
    // and an empty string, both of length 0, do not.
    if (!x || !y) return x == y;
    for (std::int32_t i = 0; i < length; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

std::atomic<std::uint64_t> gSerials{0};

// fetch_add answers the old count, so the first serial is 1. Relaxed order is enough because the
// number only has to be unique and no other data is published through it.
std::uint64_t NextSerial() {
    return gSerials.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

WebOutputParams::WebOutputParams() : fSerial(NextSerial()) {}

// Members are destroyed in reverse order of declaration, which would take fPlainBlocks before
// fRows; clearing the rows by hand turns that round.
WebOutputParams::~WebOutputParams() {
    // The rows go before the blocks they hold.
    fRows.clear();
    delete[] fPictBuffer;
}

void WebOutputParams::DoFunction(long, void*) {}

void WebOutputParams::Reset() {
    fFoundCount = 0;
    fTotalRecords = 0;
    fFieldNames.clear();
    fRepeats.clear();
    fRepeatSizes.clear();
    fNullsOK.clear();
    fDefaultTypes.clear();
    fValueLists.clear();
    fRows.clear();
    // Must follow fRows.clear(), since rows of plain texts hold blocks from here.
    fPlainBlocks.Clear();
    fProtections.clear();
    fRecordIDs.clear();
    // Remembered names carry column indexes of the old columns, so they go with fFieldNames, and
    // both ring positions return to 0.
    fFound.clear();
    fNextFound = 0;
    fLastFound = 0;
    // Without a new serial, a page would take what it remembered of the old columns as valid for
    // the next filling.
    fSerial = NextSerial();
    delete[] fPictBuffer;
    fPictBuffer = nullptr;
    fPictBufferSize = 0;
}

// Reset leaves the default character set alone, so it is emptied separately here.
void WebOutputParams::Renew() {
    Reset();
    if (fDefaultCharset.Data())
        fDefaultCharset.Reset();
    else
        fDefaultCharset = CharBuffer();
}

// The set keeps ownership of the block returned, and the next call, Reset or the destructor frees
// it. The fields are cleared before the allocation, so if new throws, the set is left with no
// buffer and size 0. The bytes are not initialised.
unsigned char* WebOutputParams::CreatePictBuffer(long size) {
    delete[] fPictBuffer;
    fPictBuffer = nullptr;
    fPictBufferSize = 0;
    // The size is kept in 32 bits: a larger picture gets no buffer rather than a short one.
    if (size <= 0 || size > INT32_MAX) return nullptr;
    fPictBuffer = new unsigned char[static_cast<std::size_t>(size)];
    fPictBufferSize = static_cast<std::int32_t>(size);
    return fPictBuffer;
}

// ---------------------------------------------------------------------------------------------
// Column descriptors

int WebOutputParams::GetFieldName(long n, icu::UnicodeString& out) const {
    if (!InRange(fFieldNames, n)) return kErrInvalidParam;
    out = fFieldNames[static_cast<std::size_t>(n)];
    return 0;
}

bool WebOutputParams::GetRepeats(long n) const {
    return InRange(fFieldNames, n) && InRange(fRepeats, n) && fRepeats[static_cast<std::size_t>(n)];
}

long WebOutputParams::GetRepeatSize(long n) const {
    if (!InRange(fFieldNames, n) || !InRange(fRepeatSizes, n)) return 0;
    return fRepeatSizes[static_cast<std::size_t>(n)];
}

// A column without an entry counts as allowing nulls, so a data source that describes nothing here
// makes no field required.
bool WebOutputParams::GetFieldNullsOK(long n) const {
    if (!InRange(fFieldNames, n) || !InRange(fNullsOK, n)) return true;
    return fNullsOK[static_cast<std::size_t>(n)];
}

int WebOutputParams::GetDefaultType(long n, unsigned* out) const {
    if (!out || !InRange(fFieldNames, n) || !InRange(fDefaultTypes, n)) return kErrInvalidParam;
    *out = fDefaultTypes[static_cast<std::size_t>(n)];
    return 0;
}

int WebOutputParams::GetProtection(long n, unsigned* out) const {
    if (!out || !InRange(fFieldNames, n) || !InRange(fProtections, n)) return kErrInvalidParam;
    *out = fProtections[static_cast<std::size_t>(n)];
    return 0;
}

int WebOutputParams::CompareFieldName(long n, icu::UnicodeString const* name, bool* equal) const {
    if (equal) *equal = false;
    if (!InRange(fFieldNames, n)) return kErrInvalidParam;
    // A null name is no error: the answer is 0 with *equal left false.
    if (equal && name) *equal = fFieldNames[static_cast<std::size_t>(n)] == *name;
    return 0;
}

int WebOutputParams::GetFieldNum(icu::UnicodeString const& name, long* out) const {
    // Asked in the order the page names them, row after row: the name after the last one found is
    // looked at first.
    std::size_t const remembered = fFound.size();
    std::size_t at = fLastFound;
    // Goes once round the remembered names, starting after the last hit. With A, B and C
    // remembered in entries 0 to 2 and C found last, a new row's lookup of A steps to 3, wraps to
    // 0 and matches at the first comparison.
    for (std::size_t k = 0; k < remembered; ++k) {
        if (++at >= remembered) at = 0;
        FoundName const& found = fFound[at];
        // This comparison is exact, so another spelling of the same field falls through to the
        // scan below and gets an entry of its own. The range check keeps a remembered index from
        // being answered when fFieldNames has become shorter.
        if (SameUnits(found.name, name) && InRange(fFieldNames, found.column)) {
            fLastFound = at;
            if (out) *out = found.column;
            return 0;
        }
    }
    // The first match wins when names repeat. A name that is not found is not remembered, so it
    // costs a full scan each time.
    for (std::size_t i = 0; i < fFieldNames.size(); ++i) {
        if (fFieldNames[i].caseCompare(name, U_FOLD_CASE_DEFAULT) == 0) {
            if (out) *out = static_cast<long>(i);
            if (fFound.size() < kFoundNames) {
                fLastFound = fFound.size();
                fFound.push_back({name, static_cast<long>(i)});
            } else {
                // With 16 names held, the seventeenth overwrites entry 0 and moves fNextFound to
                // 1, so the oldest entry is replaced first.
                fLastFound = fNextFound;
                fFound[fNextFound] = {name, static_cast<long>(i)};
                fNextFound = (fNextFound + 1) % kFoundNames;
            }
            return 0;
        }
    }
    return kErrInvalidParam;
}

long WebOutputParams::GetFieldNum(icu::UnicodeString const& name) const {
    // The other overload leaves its output alone on failure, so this starting value is what a
    // missing name answers.
    long index = kErrInvalidParam;
    GetFieldNum(name, &index);
    return index;
}

// ---------------------------------------------------------------------------------------------
// Records

long WebOutputParams::RecordID(long n) const {
    return InRange(fRecordIDs, n) ? fRecordIDs[static_cast<std::size_t>(n)] : -1;
}

// The column is checked against the described columns, not against the row. The cast lets const
// lookups such as ContainsListValue share this path with those that hand out changeable cells.
ResultColumn* WebOutputParams::Cell(long row, long column) const {
    if (!InRange(fRows, row) || !InRange(fFieldNames, column)) return nullptr;
    return const_cast<ResultRow&>(fRows[static_cast<std::size_t>(row)]).GetNthColumn(column);
}

var_list_t_* WebOutputParams::GetFieldValues(long row, long related, long column, long repeat) {
    ResultColumn* cell = Cell(row, column);
    if (!cell) return nullptr;
    // Index 0 passes even when the cell has no related records, so callers can use 0 for an
    // ordinary field. With two related records, 0 and 1 pass and 2 gives null.
    if (related > 0 && related >= cell->GetNumRelatedColumns()) return nullptr;
    // For a plain field or one of a single repetition, `repeat` is ignored.
    if (GetRepeatSize(column) > 1) cell = cell->GetNthRepeat(repeat);
    return cell->GetValues(related);
}

Variant* WebOutputParams::GetPlainValue(long row, long column) {
    if (!InRange(fRows, row) || !InRange(fFieldNames, column)) return nullptr;
    return fRows[static_cast<std::size_t>(row)].GetPlainValue(column);
}

var_list_t_* WebOutputParams::GetFieldValues(long row, long related, icu::UnicodeString const& name,
                                             long repeat) {
    long column = 0;
    if (GetFieldNum(name, &column) != 0) return nullptr;
    return GetFieldValues(row, related, column, repeat);
}

ResultColumnList* WebOutputParams::GetFieldRepeats(long row, long related, long column) {
    ResultColumn* cell = Cell(row, column);
    if (!cell) return nullptr;
    if (related > 0 && related >= cell->GetNumRelatedColumns()) return nullptr;
    // A cell without related records answers its own repetitions; otherwise they come from the
    // chosen related record.
    if (cell->GetNumRelatedColumns() == 0) return &cell->GetRepeats();
    return &cell->GetNthRelatedColumn(related)->GetRepeats();
}

ResultColumnList* WebOutputParams::GetFieldRepeats(long row, long related, icu::UnicodeString const& name) {
    long column = 0;
    if (GetFieldNum(name, &column) != 0) return nullptr;
    return GetFieldRepeats(row, related, column);
}

long WebOutputParams::GetNumRelationalValues(long row, icu::UnicodeString const& name) const {
    // A portal's fields are named with the portal's name, "::" and the field's, so the name is a
    // prefix of the column names.
    long const columns = static_cast<long>(fFieldNames.size());
    for (long column = 0; column < columns; ++column) {
        icu::UnicodeString const& field = fFieldNames[static_cast<std::size_t>(column)];
        if (field.length() < name.length() ||
            field.caseCompare(0, name.length(), name, U_FOLD_CASE_DEFAULT) != 0)
            continue;
        ResultColumn const* cell = Cell(row, column);
        // A matching column with no related records in this row does not end the search; a later
        // column of the same portal may have some.
        if (cell && cell->GetNumRelatedColumns() > 0) return cell->GetNumRelatedColumns();
    }
    return 0;
}

bool WebOutputParams::MatchesFieldValue(icu::UnicodeString const& name, icu::UnicodeString const& text,
                                        long row, long related) {
    long column = 0;
    if (GetFieldNum(name, &column) != 0) return false;
    // A plain field (repeat size 0) has one value to match, like a field of one repetition.
    long repetitions = GetRepeatSize(column);
    if (repetitions < 1) repetitions = 1;
    for (long i = 0; i < repetitions; ++i) {
        var_list_t_ const* values = GetFieldValues(row, related, column, i);
        // Repetitions without a first value are skipped, so an empty field does not match even an
        // empty text.
        if (!values || values->empty() || values->front().IsEmpty()) continue;
        icu::UnicodeString const* first = values->front()->GetStringT(nullptr);
        if (first && first->caseCompare(text, U_FOLD_CASE_DEFAULT) == 0) return true;
    }
    return false;
}

bool WebOutputParams::ContainsListValue(icu::UnicodeString const& name, icu::UnicodeString const& text,
                                        long row, long related) const {
    long column = 0;
    if (GetFieldNum(name, &column) != 0) return false;
    ResultColumn* cell = Cell(row, column);
    return cell && cell->ContainsListValue(text, related);
}

// ---------------------------------------------------------------------------------------------
// Value lists

var_list_t_ const* WebOutputParams::ListOf(long n) const {
    // Null stands for a column out of range, a column without an entry, an empty reference and a
    // value that is not an array; callers treat these alike as no list.
    if (!InRange(fFieldNames, n) || !InRange(fValueLists, n)) return nullptr;
    Variant const* list = fValueLists[static_cast<std::size_t>(n)].Get();
    return list ? list->GetArray() : nullptr;
}

var_list_t_* WebOutputParams::ListOf(long n) {
    if (!InRange(fFieldNames, n) || !InRange(fValueLists, n)) return nullptr;
    Variant* list = fValueLists[static_cast<std::size_t>(n)].Get();
    return list ? list->GetArray() : nullptr;
}

long WebOutputParams::GetNumListValues(icu::UnicodeString const& name) const {
    long column = 0;
    if (GetFieldNum(name, &column) != 0) return 0;
    return GetNumListValues(column);
}

long WebOutputParams::GetNumListValues(long n) const {
    var_list_t_ const* list = ListOf(n);
    return list ? static_cast<long>(list->size()) : 0;
}

int WebOutputParams::GetListValue(icu::UnicodeString const& name, long i, icu::UnicodeString& out) const {
    long column = 0;
    if (int error = GetFieldNum(name, &column)) return error;
    return GetListValue(column, i, out);
}

int WebOutputParams::GetListValue(long n, long i, icu::UnicodeString& out) const {
    var_list_t_ const* list = ListOf(n);
    if (!list || i < 0 || static_cast<unsigned long>(i) >= list->size()) return kErrInvalidParam;
    var_ref_t_ const& entry = (*list)[static_cast<unsigned int>(i)];
    icu::UnicodeString const* text = entry.IsEmpty() ? nullptr : entry->GetStringT(nullptr);
    // An entry that is empty or has no text still succeeds, with `out` emptied; on an error `out`
    // keeps its old content.
    out = text ? *text : icu::UnicodeString();
    return 0;
}

var_list_t_* WebOutputParams::GetListValues(icu::UnicodeString const& name) {
    long column = 0;
    if (GetFieldNum(name, &column) != 0) return nullptr;
    return ListOf(column);
}

var_list_t_* WebOutputParams::GetListValues(long n) {
    return ListOf(n);
}

bool WebOutputParams::AnyListValues(long columns) const {
    // A negative count becomes 0 before the cast, which would otherwise make it huge. With 5
    // columns asked, 3 names and 2 value lists, the first 2 entries are examined.
    std::size_t const n = std::min(
        {columns > 0 ? static_cast<std::size_t>(columns) : 0, fFieldNames.size(), fValueLists.size()});
    auto const end = fValueLists.begin() + static_cast<std::ptrdiff_t>(n);
    for (auto it = fValueLists.begin(); it != end; ++it)
        if (Variant const* list = it->Get(); list && list->GetArray()) return true;
    return false;
}

// A null pointer is allowed, as delete ignores it. Cells, value lists and the picture buffer
// obtained from the set end with it.
void DeleteDBOutput(WebOutputParams* params) {
    delete params;
}

}  // namespace orvik
