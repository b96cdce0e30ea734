// What the date and duration types and the date tags share on top of the calendar engine: the record
// inside a date value, the readers that turn a tag parameter into a date or a number of seconds, the
// keyword offsets of add and subtract, a date's display text, and the makers of new date and duration
// values. Everything goes through the module interface on the calling tag's token and belongs to that
// call's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capi/SharedMemberTable.h"
#include "capi/orvik.h"
#include "tags/date/DateRecord.h"

namespace orvik::dates {

inline constexpr char kModuleName[] = "DateTags";

// ASCII letters compared without case; other bytes as they are.
bool EqualsNoCase(std::string_view text, char const* word);
// The number of parameters of the running tag.
int ParamCount(void* token);
// The name text of parameter `index`: a keyword's name, or a plain parameter's text; empty when there
// is none. The text belongs to the token.
std::string_view ParamName(void* token, int index);

// The value's type, after references and up its parents.
bool IsDate(void* token, Variant* value);
bool IsDuration(void* token, Variant* value);
bool IsString(void* token, Variant* value);  // strings and byte strings
bool IsInteger(void* token, Variant* value);

// The record of a date value (null: the running member's self): the record a new date holds as its
// state, or once its data members are made, its `private` member. False when the value has neither
// (or a `private` member not of exactly 64 bytes).
bool GetPrivateData(void* token, Variant* value, orvik_date_t& out);
// Writes the record into the value's state: its held record, else its `private` member, made when
// missing. 0 or an interface code.
int SetPrivateData(void* token, Variant* value, orvik_date_t const& record);

// Gives `date`, a new date value without data members, the record as its state: its data members
// `private` (the record's 64-byte form as bytes), `format` (the default format) and `timeopt` (the
// record's flag) are made from it when something asks for them. A value that has a member table
// already gets them now.
void HoldDateRecord(void* token, Variant* date, orvik_date_t const& record);

// Parameter `index` as a date: a date value, date text in one of the standard forms, or integer
// seconds since 1970 (0 .. 2^31 - 1) as local time. `gmt` (kept for integers) and `msec` may be
// null. 0, or kErrInvalidParam.
int GetTagParamDate(void* token, int index, DateTM& t, bool* gmt, std::uint16_t* msec);
// The same reading of a parameter the caller holds already (orvik_getTagParam2's handle; null gives
// kErrInvalidParam).
int GetDateOf(void* token, Variant* value, DateTM& t, bool* gmt, std::uint16_t* msec);
// Parameter `index` as seconds: a duration value, an integer, or time text hours:minutes:seconds.
int GetTagParamDuration(void* token, int index, std::int64_t& seconds);
// Adds the keyword offsets -week -day -hour -minute -second -millisecond to `seconds`, and, with
// `months`, -month and -year to it. kErrInvalidParam when a sum would overflow (nothing is added then).
int AddUpDateTagParams(void* token, std::int64_t& seconds, std::int64_t* months);

// Writes the display text of a date value (the page's __date_format__ and __time_optional__ first,
// then the value's own format and timeopt) to the tag's output; the record is read from the value
// when none is given. 0, kErrInvalidMemory without a record, or the output's code.
int FormatDate(void* token, Variant* value, orvik_date_t const* record);
// The text FormatDate writes for `value` (which may be null) with `record`, NUL-terminated in `out`: 0
// when there is none, else the length made (the text written ends at a NUL the format wrote).
inline constexpr std::size_t kDisplayTextSize = 68;
std::size_t DisplayText(void* token, Variant* value, orvik_date_t const& record,
                        char (&out)[kDisplayTextSize]);
// Whether `value` is a date whose member tags are the date type's own (none added to it): its text is
// what FormatDate makes of it.
bool IsOwnDate(Variant const* value);

// A member tag of the date or duration type.
using MemberTag = SharedMemberTable::MemberW;

// A UTF-16 name for the module interface's W functions.
inline unsigned short const* W(char16_t const* name) {
    return reinterpret_cast<unsigned short const*>(name);
}

// A new date value of the record: built here (`direct`), or through the type's initializer.
int NewDateType(void* token, orvik_date_t const& record, bool direct, Variant** out);
// A new duration value of `seconds`, built here or through the type's initializer.
int NewDurationType(void* token, std::int64_t seconds, bool direct, Variant** out);

// The UTF-8 text of a parameter read through the interface's UTF-16 view, converted into a buffer of its
// own (no allocation for texts of up to 256 bytes).
class ParamUtf8 {
public:
    ParamUtf8() = default;
    ParamUtf8(ParamUtf8 const&) = delete;
    ParamUtf8& operator=(ParamUtf8 const&) = delete;
    // False when there is no such parameter.
    bool Read(void* token, int index);
    // What Read makes of the parameter's text as the interface gave it (`given`: its answer was 0).
    bool Take(orvik_value_w_t const& text, bool given);
    // The UTF-8 form of n UTF-16 units (a lone surrogate half becomes U+FFFD).
    void Take(unsigned short const* units, std::size_t n) { Convert(units, n); }
    // A string value without a parent read from its own units, as Read would read it as a parameter;
    // false, nothing read, for any other value.
    bool TakePlain(Variant const* value);
    // The text of a value as ValueText gives it; a text with a lone surrogate half, and the raw bytes of
    // a byte string, are taken from ValueText itself. False when it gives none.
    bool ReadValue(void* token, Variant* value);
    std::string_view View() const { return fView; }

private:
    // False when the text holds a surrogate unit (paired or not).
    bool Convert(unsigned short const* in, std::size_t n);

    char fInline[256];
    std::string fSpill;
    std::string_view fView;
};

// The units and length of a string value without a parent, as the interface's UTF-16 view hands them
// out but unterminated: read them before anything renders the value again. False for any other value.
bool PlainText(Variant const* value, orvik_value_w_t& text);
// The text of parameter `index` (UTF-8, the raw bytes of a byte string); false when there is none.
// The text belongs to the token.
bool ParamText(void* token, int index, char const*& text, std::uint32_t& length);
// The text of a value.
bool ValueText(void* token, Variant* value, char const*& text, std::uint32_t& length);
// Whether the name text of parameter `index` (as ParamName gives it) is `word`, ASCII letters compared
// without case.
bool ParamIs(void* token, int index, char const* word);
// Whether parameter `index` is a pair (a keyword with its value, or a pair value).
bool IsPairParam(void* token, int index);

// Moves the fields by `seconds` (through the seconds count under `gmt`) and then by `months` (the day
// of month kept); the daylight flag follows the date the fields land on. False, `t` unchanged, when a
// result would overflow.
bool MoveDate(DateTM& t, bool gmt, std::int64_t seconds, std::int64_t months);

// The seconds count of a date's fields taken as local time, whatever its GMT flag, converted to GMT
// as date_localtogmt does; and back.
bool LocalToGMT(DateTM& t);
bool GMTToLocal(DateTM& t);

}  // namespace orvik::dates
