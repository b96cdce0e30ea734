#include "records/ResultRow.h"

#include <algorithm>
#include <memory>

#include "foundation/osError.h"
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
    fTexts = other.fTexts;
    fBlock = other.fBlock;
    return *this;
}

ResultRow::~ResultRow() {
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
    std::vector<PlainText> texts;
    texts.swap(fTexts);
    OPExecState* state = GetThreadState();
    for (PlainText& text : texts) text.value.Remove(state);
    std::u16string().swap(fBlock);
}

void ResultRow::AddColumn(ResultColumn* column) {
    if (!fTexts.empty()) MakeColumns();
    Adopt(fColumns, column);
}

ResultColumnList& ResultRow::GetColumns() {
    if (!fTexts.empty()) MakeColumns();
    return fColumns;
}

ResultColumn* ResultRow::GetNthColumn(long n) {
    if (n < 0) throw osOutOfRange("osOutOfRange");
    if (n >= GetNumColumns()) return nullptr;
    if (!fTexts.empty()) MakeColumns();
    return fColumns[static_cast<std::size_t>(n)];
}

void ResultRow::ReserveTexts(std::size_t columns, std::size_t units) {
    fTexts.reserve(columns);
    fBlock.reserve(units);
}

void ResultRow::EndText() {
    std::size_t const start = fTexts.empty() ? 0 : fTexts.back().offset + std::max(fTexts.back().length, 0);
    fTexts.push_back(
        {static_cast<std::uint32_t>(start), static_cast<std::int32_t>(fBlock.size() - start), {}});
}

void ResultRow::AddNull() {
    std::size_t const start = fTexts.empty() ? 0 : fTexts.back().offset + std::max(fTexts.back().length, 0);
    fTexts.push_back({static_cast<std::uint32_t>(start), -1, {}});
}

Variant* ResultRow::GetPlainValue(long n) {
    if (n < 0 || static_cast<std::size_t>(n) >= fTexts.size()) return nullptr;
    PlainText& text = fTexts[static_cast<std::size_t>(n)];
    if (text.value.IsEmpty()) {
        OPExecState* state = GetThreadState();
        Variant* made = text.value.AssureVar(state);
        if (text.length >= 0) {
            made->SetString(fBlock.data() + text.offset, text.length);
            // Terminated before it is frozen, as a frozen string's first rendering leaves it: its text
            // is then read without its lock.
            made->GetString(state);
            made->flags.fetch_or(kVarFrozenType | kVarFrozenValue | kVarTextCached,
                                 std::memory_order_release);
        } else {
            Freeze(made);
        }
    }
    return text.value.Get();
}

bool ResultRow::GetPlainText(long n, UChar const** text, std::int32_t* length) const {
    if (n < 0 || static_cast<std::size_t>(n) >= fTexts.size()) return false;
    PlainText const& cell = fTexts[static_cast<std::size_t>(n)];
    *text = cell.length >= 0 ? fBlock.data() + cell.offset : nullptr;
    *length = cell.length;
    return true;
}

void ResultRow::MakeColumns() {
    ResultColumnList columns;
    try {
        columns.reserve(fTexts.size());
        for (std::size_t n = 0; n < fTexts.size(); ++n) {
            Variant* value = GetPlainValue(static_cast<long>(n));
            auto* column = new ResultColumn;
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

}  // namespace orvik
