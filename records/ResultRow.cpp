#include "records/ResultRow.h"

#include <memory>

#include "foundation/osError.h"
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

void DeleteAll(ResultColumnList& list) {
    ResultColumnList doomed;
    doomed.swap(list);
    for (ResultColumn* column : doomed) delete column;
}

void CopyAll(ResultColumnList const& from, ResultColumnList& to) {
    for (ResultColumn* column : from)
        if (column) Adopt(to, new ResultColumn(*column));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ResultColumn

ResultColumn::ResultColumn(ResultColumn const& other) {
    try {
        *this = other;
    } catch (...) {
        Clear();
        throw;
    }
}

ResultColumn& ResultColumn::operator=(ResultColumn const& other) {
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

void ResultColumn::AddValue(Variant* value) {
    Freeze(value);
    fValues.push_back(GetThreadState(), var_ref_t_(value));
}

void ResultColumn::AddRelatedColumn(ResultColumn* column) {
    Adopt(fRelated, column);
}

void ResultColumn::AddRepeat(ResultColumn* column) {
    Adopt(fRepeats, column);
}

Variant* ResultColumn::GetNthValue(long n) {
    if (n < 0 || n >= GetNumValues()) throw osOutOfRange("osOutOfRange");
    var_ref_t_& slot = fValues[static_cast<unsigned int>(n)];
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

var_list_t_* ResultColumn::GetValues(long n) {
    ResultColumn* column = this;
    while (column->GetNumRelatedColumns() > 0 && n < column->GetNumRelatedColumns()) {
        column = column->GetNthRelatedColumn(n);
        n = 0;
    }
    return &column->fValues;
}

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
// ResultRow

ResultRow::ResultRow(ResultRow const& other) {
    try {
        CopyAll(other.fColumns, fColumns);
    } catch (...) {
        Clear();
        throw;
    }
}

ResultRow& ResultRow::operator=(ResultRow const& other) {
    if (this == &other) return *this;
    Clear();
    CopyAll(other.fColumns, fColumns);
    return *this;
}

ResultRow::~ResultRow() {
    Clear();
}

void ResultRow::Clear() {
    DeleteAll(fColumns);
}

void ResultRow::AddColumn(ResultColumn* column) {
    Adopt(fColumns, column);
}

ResultColumn* ResultRow::GetNthColumn(long n) {
    if (n < 0) throw osOutOfRange("osOutOfRange");
    if (n >= GetNumColumns()) return nullptr;
    return fColumns[static_cast<std::size_t>(n)];
}

}  // namespace orvik
