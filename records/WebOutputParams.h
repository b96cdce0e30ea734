// The result set of one database action: the descriptors of the result's columns, the records found
// with their record ids, the found and total counts, a picture buffer and the character set of the
// data source's texts.
//
// One set belongs to each request context and one to each named inline; a dboutput value ('Otpt')
// owns it and deletes it through the virtual destructor. Data sources fill it, the result tags and
// security checks read it. The column lists are parallel: position n of each describes column n, and
// column n of every row holds its values. The rows and the value lists are double-ended queues, so
// references to a row stay valid while more are appended; the column descriptors and record ids are
// vectors, read at every cell. The fields are public: data sources append directly.
//
// Lookups by name ignore case (Unicode default folding); CompareFieldName compares exactly. Field
// names are only appended (AddFieldName) or dropped all at once (Reset), so a lookup remembers what
// the last few names found. Index and name errors answer neutral values or -9956; only a repetition outside a
// repeating field's repetitions and a negative related index on a related field throw osOutOfRange (from
// ResultColumn).
//
// Threads: a result set belongs to one request thread; it is not locked.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/CharBuffer.h"
#include "records/ResultRow.h"
#include "value/var_ref_t_.h"

namespace orvik {

class WebOutputParams {
public:
    WebOutputParams();
    WebOutputParams(WebOutputParams const&) = delete;
    WebOutputParams& operator=(WebOutputParams const&) = delete;
    virtual ~WebOutputParams();

    virtual void DoFunction(long selector, void* arg);

    // Empties everything but the default character set.
    void Reset();
    // A number no other set and no earlier filling of this one had (a new one at Reset and Renew):
    // what a page remembers of a set's columns is known by it to be of this set.
    std::uint64_t Serial() const { return fSerial; }
    // Back to the state of a set just made (the default character set emptied too), keeping the
    // storage it has.
    void Renew();
    // Replaces the picture buffer by a new one of `size` bytes (none for a size of 0 or less).
    unsigned char* CreatePictBuffer(long size);

    // Describing columns: each appends to its own list.
    void AddFieldName(icu::UnicodeString const& name) { fFieldNames.push_back(name); }
    void AddRepeats(bool repeating) { fRepeats.push_back(repeating); }
    void AddRepeatSize(long size) { fRepeatSizes.push_back(static_cast<std::int32_t>(size)); }
    void AddNullOK(bool nullsAllowed) { fNullsOK.push_back(nullsAllowed); }
    void AddDefaultType(unsigned type) { fDefaultTypes.push_back(type); }
    void AddProtection(unsigned protection) { fProtections.push_back(protection); }

    long GetNumFields() const { return static_cast<long>(fFieldNames.size()); }
    long GetNumRows() const { return static_cast<long>(fRows.size()); }

    // Column descriptors; n from 0.
    int GetFieldName(long n, icu::UnicodeString& out) const;
    bool GetRepeats(long n) const;
    long GetRepeatSize(long n) const;
    bool GetFieldNullsOK(long n) const;
    int GetDefaultType(long n, unsigned* out) const;
    int GetProtection(long n, unsigned* out) const;
    // Exact comparison of column n's name; *equal is false unless it matched.
    int CompareFieldName(long n, icu::UnicodeString const* name, bool* equal) const;

    // The first column named `name` (case ignored): 0 and its index, or -9956 with *out unchanged.
    int GetFieldNum(icu::UnicodeString const& name, long* out) const;
    // The index, or -9956.
    long GetFieldNum(icu::UnicodeString const& name) const;

    // The record id of row n, or -1.
    long RecordID(long n) const;
    // The values of one cell: row, related record, column and repetition; null when out of range.
    var_list_t_* GetFieldValues(long row, long related, long column, long repeat);
    var_list_t_* GetFieldValues(long row, long related, icu::UnicodeString const& name, long repeat);
    // The value of a cell of a row of plain texts (ResultRow::GetPlainValue) without making the row's
    // columns: the first of the cell's values. Null for any other row and outside the result.
    Variant* GetPlainValue(long row, long column);
    // Its text without a value (ResultRow::GetPlainText); false for any other row and outside. Read
    // at every cell a page shows.
    bool GetPlainText(long row, long column, UChar const** text, std::int32_t* length) const {
        if (row < 0 || column < 0 || static_cast<std::size_t>(row) >= fRows.size() ||
            static_cast<std::size_t>(column) >= fFieldNames.size())
            return false;
        return fRows[static_cast<std::size_t>(row)].GetPlainText(column, text, length);
    }
    // The repetitions of one cell, or null.
    ResultColumnList* GetFieldRepeats(long row, long related, long column);
    ResultColumnList* GetFieldRepeats(long row, long related, icu::UnicodeString const& name);
    // The number of related records in a row of the first column whose name begins with `name` (case
    // ignored) and that has related records; 0 when there is none.
    long GetNumRelationalValues(long row, icu::UnicodeString const& name) const;
    // Whether any repetition's first value equals `text` (case ignored). A plain field counts as one
    // repetition.
    bool MatchesFieldValue(icu::UnicodeString const& name, icu::UnicodeString const& text, long row,
                           long related);
    // Whether related record `related` (negative: the cell itself) holds a value equal to `text`.
    bool ContainsListValue(icu::UnicodeString const& name, icu::UnicodeString const& text, long row,
                           long related) const;

    // Value lists of columns.
    long GetNumListValues(icu::UnicodeString const& name) const;
    long GetNumListValues(long n) const;
    int GetListValue(icu::UnicodeString const& name, long i, icu::UnicodeString& out) const;
    int GetListValue(long n, long i, icu::UnicodeString& out) const;
    var_list_t_* GetListValues(icu::UnicodeString const& name);
    var_list_t_* GetListValues(long n);
    // Whether any of the first `columns` columns has a value list (GetListValues of one is not null).
    bool AnyListValues(long columns) const;

    // Where the rows of plain texts a data source adds take their blocks (ResultRow::ReserveTexts):
    // given back when the rows go, at Reset or with the set.
    RowBlocks* PlainBlocks() { return &fPlainBlocks; }

    std::vector<std::int32_t> fRecordIDs;
    std::vector<icu::UnicodeString> fFieldNames;
    std::vector<bool> fRepeats;
    std::vector<std::int32_t> fRepeatSizes;  // 0 for a plain field
    std::vector<bool> fNullsOK;              // off: the field is required
    std::vector<unsigned> fDefaultTypes;     // the data source's type codes
    std::deque<var_ref_t_> fValueLists;      // an array value, or empty
    std::vector<unsigned> fProtections;      // the data source's protection codes
    ResultRows fRows;
    std::int32_t fFoundCount = 0;
    std::int32_t fTotalRecords = 0;
    unsigned char* fPictBuffer = nullptr;  // owned
    std::int32_t fPictBufferSize = 0;
    CharBuffer fDefaultCharset;

private:
    // A name as a lookup spelt it and the first column it found.
    struct FoundName {
        icu::UnicodeString name;
        long column;
    };
    static constexpr std::size_t kFoundNames = 16;

    // Column n of row `row`, or null.
    ResultColumn* Cell(long row, long column) const;
    var_list_t_ const* ListOf(long n) const;
    var_list_t_* ListOf(long n);

    RowBlocks fPlainBlocks;  // the room of the rows of plain texts; the rows go first
    // The names looked up last: pages ask for the same fields row after row, and a lookup compares
    // the name with every column's without case. Reused in turn once full.
    mutable std::vector<FoundName> fFound;
    mutable std::size_t fNextFound = 0;
    mutable std::size_t fLastFound = 0;  // the entry of the last name found
    std::uint64_t fSerial;
};

}  // namespace orvik
