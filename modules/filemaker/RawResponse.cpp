/*
 * Turns one raw answer into a filled result set in a single forward pass. One read position moves
 * over the body, and the meaning of an element follows only from how many were read before it:
 * error number, field count, field names, three letter strings, one skipped element, a value list
 * per field, record ids, rows, found and total counts. The descriptors gathered early decide later
 * how each cell is split and converted. One element too many or too few would shift everything
 * after it, so a missing one ends the parse.
 */
#include "modules/filemaker/RawResponse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capi/orvik_internal.h"
#include "foundation/osError.h"
#include "modules/filemaker/NetSupport.h"
#include "records/ResultRow.h"
#include "records/WebInputParams.h"
#include "value/Variant.h"
#include "value/var_ref_t_.h"

namespace filemaker {

using orvik::ActionCode;
using orvik::ResultColumn;
using orvik::ResultRow;
using orvik::WebOutputParams;

namespace {

constexpr int kMalformed = -1;
constexpr int kNoRecordsFound = orvik::kErrNoRecords;
constexpr char kBell = 7;

// Walks the elements of the body; every byte is mapped once, when its element is cut.
class Elements {
public:
    // Keeps a reference, so the answer must outlive the walker. `start` is the offset of the first
    // body byte.
    Elements(CharBuffer const& answer, long start, bool convert)
        : fAnswer(answer), fPosition(start), fConvert(convert) {}

    // The next element; false when no separator ends it.
    bool Next(std::string& out) {
        CharBuffer element;
        if (NetSupport::GetNextFMElement(fAnswer, fPosition, element, fConvert, kElementSeparator) != 0)
            return false;
        out.assign(element.Data() ? element.Data() : "", static_cast<std::size_t>(element.Length()));
        // The cut leaves the position on the separator; without this step the next call would find
        // an empty element there. For "0", byte 11, "3" the position goes from 0 to 1 to 2.
        ++fPosition;
        return true;
    }
    // A number of 32 bits, as every count, id and error number of the interface is; false for an
    // element that is missing or holds a larger one.
    bool Number(long& out) {
        std::string text;
        if (!Next(text)) return false;
        // Text without digits reads as 0, so an empty element is a zero and not a failure. A
        // missing element leaves `out` untouched while a number out of range has been stored by
        // now; ParseIncomingResponse tells the two apart by that.
        out = std::strtol(text.c_str(), nullptr, 10);
        return out >= INT32_MIN && out <= INT32_MAX;
    }
    // Bytes still unread: every element to come takes one at least, its separator.
    long Left() const { return fAnswer.Length() - fPosition; }
    // The rest of the body when no separator follows (the only element of an error answer).
    std::string Rest() const {
        long const length = fAnswer.Length();
        return fPosition < length
                   ? std::string(fAnswer.Data() + fPosition, static_cast<std::size_t>(length - fPosition))
                   : std::string();
    }

private:
    CharBuffer const& fAnswer;
    long fPosition;
    bool fConvert;
};

// A letter outside these five, upper case included, becomes "null" and does not fail the parse.
unsigned TypeOf(char letter) {
    switch (letter) {
        case 'c':
            return ActionCode("TEXT");
        case 'd':
        case 't':
            return ActionCode("Date");
        case 'n':
            return ActionCode("long");
        case 'x':
            return ActionCode("PICT");
        default:
            return ActionCode("null");
    }
}

// What the answer's head says about one field, complete before the first row is read: `related`
// from "::" in the name, `repeating` from the first letter string, `listed` from a value list with
// at least one entry. ReadField chooses its separators by the three flags.
struct Field {
    bool related = false;
    bool repeating = false;
    bool listed = false;
    unsigned type = ActionCode("null");
};

class Converter {
public:
    Converter(void* token, WebOutputParams& output)
        : fToken(token),
          fCharset(output.fDefaultCharset.Length() > 0 ? output.fDefaultCharset.Data() : "ISO-8859-1") {}

    // One BEL byte stands for an empty value.
    orvik::Variant* Make(std::string const& text, unsigned type) const {
        // The byte counts only when it is the whole text; within a longer text it is passed on as
        // data. An empty value still goes through the conversion with its field's type, just with
        // length 0.
        bool const empty = text.size() == 1 && text[0] == kBell;
        return orvik::handleInternalConversion(
            fToken, text.data(), empty ? 0 : static_cast<unsigned>(text.size()), fCharset.c_str(), type);
    }
    void Add(ResultColumn& column, std::string const& text, unsigned type) const {
        column.AddValue(Make(text, type));
    }

private:
    void* fToken;
    std::string fCharset;
};

// Gives one part more than there are separators: "a", separator, "b", separator yields "a", "b"
// and "", and an empty text yields one empty part.
std::vector<std::string> Split(std::string const& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// One field element into a new column.
ResultColumn* ReadField(std::string const& element, Field const& field, Converter const& convert) {
    auto* column = new ResultColumn;
    // For related and repeating fields byte 12 is the outer separator and byte 13 is dealt with
    // inside each piece; for a field that merely has a value list, byte 13 separates the values
    // directly.
    char const inner =
        field.listed && !field.related && !field.repeating ? kValueSeparator : kRepeatSeparator;
    bool const has = element.find(inner) != std::string::npos;
    // A repeating field whose cell has no byte 12 ends here too, with one plain value and no
    // repeats. A related field always goes on, so that even a single related record is stored as a
    // related column.
    if (!field.related && !has) {
        convert.Add(*column, element, field.type);
        return column;
    }
    for (std::string const& piece : Split(element, inner)) {
        if (field.related) {
            // Made for an empty piece as well, which then holds no values; the related records
            // after it keep their places.
            auto* related = new ResultColumn;
            if (field.listed && piece.find(kValueSeparator) != std::string::npos) {
                for (std::string const& value : Split(piece, kValueSeparator))
                    convert.Add(*related, value, field.type);
            } else if (!piece.empty()) {
                convert.Add(*related, piece, field.type);
            }
            column->AddRelatedColumn(related);
        } else if (field.repeating) {
            auto* repeat = new ResultColumn;
            std::vector<std::string> const runs = Split(piece, kValueSeparator);
            for (std::size_t i = 0; i < runs.size(); ++i) {
                // The first run is kept even when empty; the first empty run after it ends the
                // repetition, so a closing byte 13 adds no value.
                if (i > 0 && runs[i].empty()) break;
                convert.Add(*repeat, runs[i], field.type);
            }
            column->AddRepeat(repeat);
        } else if (field.listed) {
            convert.Add(*column, piece, field.type);
        }
        // A plain field holding byte 12 keeps no value: nothing says what its pieces would mean.
    }
    return column;
}

}  // namespace

int ParseIncomingResponse(void* token, CharBuffer const& answer, bool convert, int action,
                          WebOutputParams& output) {
    int const status = NetSupport::GetResponseCode(answer);
    // A refused login is FileMaker's own error for bad credentials, not its "no records match".
    if (status == 401) return 212;
    if (!NetSupport::IsSuccess(status)) return status;
    int const end = answer.Search("\r\n\r\n", 0, 0);
    // Without the end of the headers nothing says where the body starts.
    if (end < 0) return kMalformed;
    long const start = end + 4;

    if (action == orvik::kActionImage) {
        // An image body has no elements: it is copied byte for byte, and `convert` has no effect
        // on it.
        long const size = answer.Length() - start;
        unsigned char* picture = output.CreatePictBuffer(size);
        if (picture && size > 0) std::memcpy(picture, answer.Data() + start, static_cast<std::size_t>(size));
        return 0;
    }

    // Counts come from the peer: none may promise more elements than the bytes left can hold.
    Elements elements(answer, start, convert);
    long error = 0;
    if (!elements.Number(error)) {
        if (error != 0) return kMalformed;  // a number beyond 32 bits
        long const only = std::strtol(elements.Rest().c_str(), nullptr, 10);
        if (only < INT32_MIN || only > INT32_MAX) return kMalformed;
        // The body "401" without byte 11 ends up here and becomes kNoRecordsFound, while "401"
        // followed by byte 11 is returned as 401 further down. A lone 0 is malformed, since
        // success must be followed by the field count.
        return only == 401 ? kNoRecordsFound : (only != 0 ? static_cast<int>(only) : kMalformed);
    }
    if (error != 0) return static_cast<int>(error);

    long count = 0;
    if (!elements.Number(count)) return kMalformed;
    if (count < 0) count = 0;
    if (count > elements.Left()) return kMalformed;
    std::vector<Field> fields(static_cast<std::size_t>(count));
    for (Field& field : fields) {
        std::string name;
        if (!elements.Next(name)) return kMalformed;
        field.related = name.find("::") != std::string::npos;
        // Names are read as ISO-8859-1 whatever charset the values use, so each byte gives one
        // character.
        icu::UnicodeString wide(name.data(), static_cast<int32_t>(name.size()), "ISO-8859-1");
        output.AddFieldName(wide);
    }
    std::string letters;
    if (!elements.Next(letters)) return kMalformed;
    std::size_t next = 0;
    // `next` counts fields, not letters: other characters are passed over without using up a
    // field, so "t,f" reads like "tf".
    for (char letter : letters) {
        if (letter != 't' && letter != 'f') continue;
        if (next >= fields.size()) break;  // extra letters are ignored
        output.AddRepeats(letter == 't');
        fields[next++].repeating = letter == 't';
    }
    for (; next < fields.size(); ++next) output.AddRepeats(false);  // missing letters read as "f"
    if (!elements.Next(letters)) return kMalformed;
    // Unlike the string before, this one is matched strictly by position, and a missing letter
    // means that empty values are allowed.
    for (std::size_t i = 0; i < fields.size(); ++i)
        output.AddNullOK(i >= letters.size() || letters[i] == 't');
    if (!elements.Next(letters)) return kMalformed;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i].type = i < letters.size() ? TypeOf(letters[i]) : ActionCode("null");
        output.AddDefaultType(fields[i].type);
    }
    std::string ignored;
    // Its content is not used, but it must be read to bring the position to the value lists.
    if (!elements.Next(ignored)) return kMalformed;

    Converter const values(token, output);
    for (Field& field : fields) {
        long listed = 0;
        if (!elements.Number(listed)) return kMalformed;
        if (listed < 1) {
            // The empty entry keeps the value lists in step with the fields.
            output.fValueLists.emplace_back();
            continue;
        }
        if (listed > elements.Left()) return kMalformed;
        field.listed = true;
        std::vector<orvik::Variant*> items;
        bool complete = true;
        for (long i = 0; i < listed; ++i) {
            std::string value;
            if (!elements.Next(value)) {
                complete = false;
                break;
            }
            items.push_back(values.Make(value, field.type));
        }
        orvik::Variant* list = nullptr;
        // Runs for a list that was cut short too, so the values already made are still stored
        // before the error is returned.
        orvik::orvik_typeAllocArray(token, &list, static_cast<int>(items.size()), items.data());
        output.fValueLists.emplace_back(list);
        if (!complete) return kMalformed;
    }

    long records = 0;
    if (!elements.Number(records)) return kMalformed;
    // A negative count passes and then acts like 0: no ids and no rows are read, and the found
    // count is next.
    if (records > elements.Left()) return kMalformed;
    for (long i = 0; i < records; ++i) {
        long id = 0;
        if (!elements.Number(id)) return kMalformed;
        output.fRecordIDs.push_back(static_cast<std::int32_t>(id));
    }
    if (records > 0) {
        std::size_t const first = 0;
        // The new rows go in front, so the answer's records start at index 0, in the order of
        // their ids.
        output.fRows.PrependEmpty(static_cast<std::size_t>(records));
        for (long r = 0; r < records; ++r) {
            ResultRow& row = output.fRows[first + static_cast<std::size_t>(r)];
            for (Field const& field : fields) {
                std::string element;
                if (!elements.Next(element)) return kMalformed;
                ResultColumn* column = ReadField(element, field, values);
                long const repeats = column->GetNumRepeats() > 0 ? column->GetNumRepeats() : 1;
                row.AddColumn(column);
                // Only the first record sets the size, once per field, and a field without repeats
                // reports 1. An answer without records adds no sizes.
                if (r == 0) output.AddRepeatSize(repeats);
            }
        }
    }
    long found = 0;
    long total = 0;
    // When either closing count is missing the answer is malformed, although its rows are already
    // stored.
    if (!elements.Number(found)) return kMalformed;
    output.fFoundCount = static_cast<std::int32_t>(found);
    if (!elements.Number(total)) return kMalformed;
    output.fTotalRecords = static_cast<std::int32_t>(total);
    return 0;
}

}  // namespace filemaker
