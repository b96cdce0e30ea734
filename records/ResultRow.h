// One record of a data-source result: a row holds one column per described field of the result set;
// a column holds the field's values, the related columns (one per related record shown with this
// record) and the repeats (one per repetition of a repeating field).
//
// Ownership: a row owns its columns, a column its related columns and repeats. Values stored in a
// column are frozen and counted; they are shared with whoever else holds them. Copies are deep:
// new column objects (related columns and repeats included) holding the same values.
//
// Threads: rows and columns are used by one request thread at a time and are not locked. Emptied
// value lists are released into the pools of the thread's root execution state.
#pragma once

#include <unicode/unistr.h>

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

class ResultRow {
public:
    ResultRow() = default;
    ResultRow(ResultRow const& other);
    ResultRow& operator=(ResultRow const& other);
    ~ResultRow();

    // The row takes ownership.
    void AddColumn(ResultColumn* column);
    long GetNumColumns() const { return static_cast<long>(fColumns.size()); }
    ResultColumnList& GetColumns() { return fColumns; }
    // Null at or past the number of columns; a negative n throws osOutOfRange (-9956).
    ResultColumn* GetNthColumn(long n);

private:
    void Clear();

    ResultColumnList fColumns;
};

}  // namespace orvik
