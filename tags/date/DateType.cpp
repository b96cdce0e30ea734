/*
 * Implements the `date` type: its initializer, its members and operators, and the helpers for
 * differences and new dates that the function-style tags share. Initialize gathers a record from
 * the parameters and NewDateType puts it into a value with the shared member table. Members load
 * the record from their own value with GetPrivateData into a local copy; those that move the date
 * write it back with SetPrivateData after the arithmetic has succeeded. Given a record from
 * elsewhere, NewDateType packs it as a -privatedata parameter, which Initialize unpacks again.
 */
#include "tags/date/DateType.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "capi/orvik_internal.h"
#include "foundation/osError.h"
#include "tags/date/DateEngine.h"
#include "tags/date/DateFormatter.h"
#include "tags/date/DateParser.h"
#include "tags/date/DateValues.h"
#include "tags/io/BytesType.h"
#include "text/WidenBytes.h"
#include "value/Variant.h"

namespace orvik::dates {

namespace {

// Tests the first parameter alone, so an option such as -short has no effect in a later place.
// Defined, below, asks for a keyword among the parameters instead.
bool FirstIs(void* token, char const* word) {
    return ParamCount(token) > 0 && EqualsNoCase(ParamName(token, 0), word);
}

// The engine's call returns 0 when the keyword is present; this turns that into a plain yes or no.
bool Defined(void* token, char const* keyword) {
    return orvik_tagParamIsDefined(token, keyword) == 0;
}

// The record's fields are 32 bits wide. Values from pages arrive as 64 bits and have to pass this
// test before being narrowed, or they would wrap into a different date.
bool FitsInt32(std::int64_t v) {
    return v >= INT_MIN && v <= INT_MAX;
}

// Lets an operator answer with the value it was applied to, after that value's record has been
// changed.
int ReturnSelf(void* token) {
    Variant* self = nullptr;
    if (orvik_getTagSelf(token, &self) != 0) return kErrInvalidParam;
    return orvik_returnTagValue(token, self);
}

}  // namespace

// Stands outside the unnamed namespaces because the tags in DateTags.cpp use it too.
int Integer(void* token, std::int64_t v) {
    return orvik_returnTagValueInteger(token, v);
}

namespace {

// ---- Members.

int Year(void* token, int) {
    // The year is computed in 64 bits since the stored one may be any 32-bit number; 124 gives
    // 2024. With -days the answer is that year's length instead.
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    std::int64_t const year = r.tm.year + 1900LL;
    return Integer(token, Defined(token, "-days") ? DaysInYear(year) : year);
}

int Month(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    // A name is chosen before -days is considered, and only by the first parameter. DaysInMonth
    // gets the stored month, which counts from 0, while the number returned below counts from 1.
    if (FirstIs(token, "-short") || FirstIs(token, "-long"))
        return orvik_outputTagData(token, MonthName(r.tm.mon, FirstIs(token, "-short")));
    if (Defined(token, "-days")) return Integer(token, DaysInMonth(r.tm.year + 1900LL, r.tm.mon));
    return Integer(token, r.tm.mon + 1LL);
}

int Day(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    return Integer(token, r.tm.mday);
}

// The stored day counts from 0, so 1 February, stored as 31, is returned as 32.
int DayOfYear(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    return Integer(token, r.tm.yday + 1LL);
}

// Returns the weekday's name when the first parameter asks for one, otherwise a number from 1 for
// Sunday to 7 for Saturday.
int DayOfWeek(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    if (FirstIs(token, "-short") || FirstIs(token, "-long"))
        return orvik_outputTagData(token, WeekdayName(r.tm.wday, FirstIs(token, "-short")));
    return Integer(token, r.tm.wday + 1LL);
}

// The first parameter alone selects the variant of the week count, with or without its dash; the
// number is worked out by WeekOfYear from the record's fields.
int Week(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    bool const monday = FirstIs(token, "-monday") || FirstIs(token, "monday");
    return Integer(token, WeekOfYear(r.tm, monday ? 4 : 3));
}

int Hour(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    // On the 12-hour clock 13 becomes 1, 0 becomes 12, and 12 stays 12, since the comparison is
    // strictly greater. The change is made on a copy and does not reach the record.
    int hour = r.tm.hour;
    if (FirstIs(token, "-short") || FirstIs(token, "-12hour") || FirstIs(token, "12hour")) {
        if (hour > 12)
            hour -= 12;
        else if (hour == 0)
            hour = 12;
    }
    return Integer(token, hour);
}

int Minute(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    return Integer(token, r.tm.min);
}

int Second(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    return Integer(token, r.tm.sec);
}

int Millisecond(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    // A record marked as having no milliseconds gives no value at all, which keeps it apart from
    // one that holds 0.
    return r.msec == kNoMilliseconds ? 0 : Integer(token, r.msec);
}

int Time(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    // Fields from outside can hold any 32-bit number, at most 11 characters each. Three of those,
    // two colons and the terminator make 36 bytes, so nothing is cut off.
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", r.tm.hour, r.tm.min, r.tm.sec);
    return orvik_outputTagData(token, text);
}

int Gmt(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    return orvik_returnTagValueBoolean(token, r.gmt != 0);
}

int Dst(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    // Returned as stored, so -1 for "unknown" reaches the page as well as 0 and 1.
    return Integer(token, r.tm.isdst);
}

// -timeoptional given alone or with the value "true".
bool TimeOptionalAsked(void* token) {
    // A keyword without a value is recognized by its null data pointer. A value other than "true"
    // counts as not asked.
    orvik_value_t record{};
    if (orvik_findTagParam(token, "-timeoptional", &record) != 0) return false;
    return !record.data || EqualsNoCase(std::string_view(record.data, record.dataSize), "true");
}

// Formats the date with the format in the first parameter. The format is required here: a call
// without one is an error with a message and does not fall back on a stored format.
int FormatMember(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidParam;
    int const count = ParamCount(token);
    if (count == 0) {
        orvik_setResultMessage(token, "Missing format string parameter");
        return kErrInvalidParam;
    }
    // A format given as a plain string is read from its own units, without a terminated copy.
    ParamUtf8 format;
    Variant* first = nullptr;
    // TakePlain is tried first and Read is the general way for everything it does not accept. The
    // member fails only when both do.
    if (!(orvik_getTagParam2(token, 0, &first) == 0 && format.TakePlain(first)) && !format.Read(token, 0))
        return kErrInvalidParam;
    std::string shortened;
    std::string_view used = format.View();
    // -timeoptional can only be a further parameter, as the first is the format. It matters at
    // exactly midnight; the time part is then removed from a copy, because RemoveTimeFormat edits
    // in place.
    if (count > 1 && TimeOptionalAsked(token) && r.tm.hour == 0 && r.tm.min == 0 && r.tm.sec == 0) {
        shortened.assign(used);
        shortened.resize(RemoveTimeFormat(shortened.data(), shortened.size()));
        used = shortened;
    }
    char text[kDateTextSize];
    std::size_t const n = OP_strftime(text, sizeof text, used, r.tm, r.gmt != 0);
    if (n == 0) return 0;
    // Text without a NUL, the usual case, goes out with its length. The rest of the function deals
    // with a NUL inside the text, where a call that expects terminated text would stop early.
    if (!std::memchr(text, 0, n)) return orvik_outputTagText(token, text, n);
    // A NUL the format wrote goes out with the rest when the text is ASCII.
    char16_t units[kDateTextSize];
    if (WidenASCII(text, n, units)) return orvik_outputTagData2W(token, W(units), static_cast<int>(n));
    // Reached when the text contains both a NUL and characters outside ASCII; it goes out as
    // terminated text and so ends at its first NUL.
    return orvik_outputTagData(token, text);
}

// Stores a format on this one date, as data members "format" and "timeopt" of the value. The
// record is loaded merely to make sure the value is a date and is not changed.
int SetFormat(void* token, int) {
    orvik_date_t r;
    Variant* self = nullptr;
    if (!GetPrivateData(token, nullptr, r) || orvik_getTagSelf(token, &self) != 0) return 0;
    char const* format = nullptr;
    std::uint32_t length = 0;
    bool usable = false;
    if (ParamCount(token) > 0) {
        // The format may come as a pair named -format or -dateformat, or as a plain string in
        // first place. A pair with another name, or one without data, leaves `usable` false and
        // leads to the usage message.
        if (IsPairParam(token, 0)) {
            orvik_value_t record{};
            std::string_view const name = ParamName(token, 0);
            if ((EqualsNoCase(name, "-format") || EqualsNoCase(name, "-dateformat")) &&
                orvik_getTagParam(token, 0, &record) == 0 && record.data) {
                format = record.data;
                length = record.dataSize;
                usable = true;
            }
        } else {
            Variant* first = nullptr;
            usable = orvik_getTagParam2(token, 0, &first) == 0 && IsString(token, first) &&
                     ValueText(token, first, format, length);
            // Empty text passes and is stored as an empty format; text such as "-timeoptional" in
            // first place is refused, so that an option is not stored as the format.
            if (usable && length > 0 && format[0] == '-') usable = false;  // a keyword given alone
        }
    }
    if (!usable) {
        orvik_setResultMessage(token, "Tag usage: Date->SetFormat:'format string' <i>, -timeoptional</i>");
        return kErrInvalidParam;
    }
    Variant* member = nullptr;
    // A member left by an earlier call is overwritten in place, and one is added only when none is
    // found, so repeated calls do not pile up members of the same name.
    if (orvik_typeGetMember(token, self, "format", &member) == 0 && member) {
        if (int rc = orvik_typeSetString(token, member, format, static_cast<int>(length))) return rc;
    } else if (int rc = orvik_typeAllocString(token, &member, format, static_cast<int>(length));
               rc != 0 || (rc = orvik_typeAddMember(token, self, "format", member)) != 0) {
        return rc;
    }
    // The switch is only ever turned on here: a later call without the keyword leaves "timeopt" as
    // it was.
    if (Defined(token, "-timeoptional")) {
        if (orvik_typeGetMember(token, self, "timeopt", &member) == 0 && member)
            return orvik_typeSetBoolean(token, member, 1);
        Variant* flag = nullptr;
        if (int rc = orvik_typeAllocBoolean(token, &flag, 1)) return rc;
        return orvik_typeAddMember(token, self, "timeopt", flag);
    }
    return 0;
}

// Moves the date itself, where the tags of DateTags.cpp return a moved copy. The work is done on a
// local record that is stored as the last step, so a refused move leaves the value unchanged.
// Nothing is returned to the page.
int Shift(void* token, bool forward) {
    if (ParamCount(token) == 0) return kErrInvalidParam;
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidMemory;
    std::int64_t seconds = 0;
    // The first parameter may be a keyword such as -day and not a duration; it then counts as 0
    // seconds here, and AddUpDateTagParams gathers the keyword amounts.
    if (GetTagParamDuration(token, 0, seconds) != 0) seconds = 0;
    std::int64_t months = 0;
    if (int rc = AddUpDateTagParams(token, seconds, &months)) return rc;
    // Negating the smallest 64-bit number would overflow, so a subtraction refuses it. An addition
    // does not negate and may pass it on to MoveDate.
    if (!forward && (seconds == INT64_MIN || months == INT64_MIN)) return kErrInvalidParam;
    if (!MoveDate(r.tm, r.gmt != 0, forward ? seconds : -seconds, forward ? months : -months))
        return kErrInvalidParam;
    return SetPrivateData(token, nullptr, r);
}

int Add(void* token, int) {
    return Shift(token, true);
}

int Subtract(void* token, int) {
    return Shift(token, false);
}

}  // namespace

namespace {
// Unit lengths in seconds. Year and month are averages: 365.2425 days of 86400 seconds are
// 31556952, and a twelfth of that is 2629746. The 0 for the millisecond is a mark for
// DifferenceResult, since that unit is shorter than a second.
constexpr DifferenceUnit kUnits[] = {
    {"year", 31556952}, {"month", 2629746},     {"week", 604800}, {"weeksbetween", 604800},
    {"day", 86400},     {"daysbetween", 86400}, {"hour", 3600},   {"hoursbetween", 3600},
    {"minute", 60},     {"minutesbetween", 60}, {"second", 1},    {"secondsbetween", 1},
    {"millisecond", 0},
};
}  // namespace

// Takes one leading dash off and compares the rest without case. The function-style tag accepts
// "day" as well as "-day", the member insists on the dash. The result points into the constant
// table, so callers do not free it; null means an unknown unit.
DifferenceUnit const* FindDifferenceUnit(std::string_view text, bool dashOptional) {
    if (!text.empty() && text[0] == '-')
        text.remove_prefix(1);
    else if (!dashOptional)
        return nullptr;
    for (DifferenceUnit const& u : kUnits)
        if (EqualsNoCase(text, u.name)) return &u;
    return nullptr;
}

int DifferenceResult(void* token, DateTM later, bool laterGMT, std::uint16_t laterMs, DateTM earlier,
                     bool earlierGMT, std::uint16_t earlierMs, DifferenceUnit const* unit) {
    // Each side is counted according to its own GMT flag, so a local date and a GMT date can be
    // subtracted directly.
    std::int64_t const a = TMToLongSecs(later, laterGMT);
    std::int64_t const b = TMToLongSecs(earlier, earlierGMT);
    std::int64_t const d = a - b;  // both counts are far inside 64 bits
    // No unit, or one that was not recognized, gives a duration in seconds, negative when the
    // "later" date is in fact the earlier one.
    if (!unit) {
        Variant* duration = nullptr;
        if (int rc = NewDurationType(token, d, false, &duration)) return rc;
        return orvik_returnTagValue(token, duration);
    }
    // The millisecond unit must be dealt with before the division below, which would otherwise
    // divide by its 0.
    if (unit->seconds == 0) {
        std::int64_t const ma = laterMs == kNoMilliseconds ? 0 : laterMs;
        std::int64_t const mb = earlierMs == kNoMilliseconds ? 0 : earlierMs;
        std::int64_t ms;
        // Whole seconds are scaled first and the milliseconds added as a signed correction: 2
        // seconds with 100 and 900 milliseconds give 2000 - 800 = 1200. A difference too large for
        // 64 bits is refused.
        if (__builtin_mul_overflow(d, 1000, &ms) || __builtin_add_overflow(ms, ma - mb, &ms))
            return kErrInvalidParam;
        return Integer(token, ms);
    }
    // The unit's length divides the seconds, so with -day a difference of 90000 seconds, or 25
    // hours, gives 1.
    return Integer(token, DivRoundHalfEven(d, unit->seconds));
}

namespace {

// The parameter stands in the "later" place and this date in the "earlier" one, so the result is
// positive when the parameter is the later date: on 1 January, asking about 3 January with -day
// gives 2. Milliseconds of both dates take part, which they do not in date_difference.
int Difference(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidParam;
    DateTM other = NewDate().tm;
    bool otherGMT = false;
    std::uint16_t otherMs = 0;
    if (GetTagParamDate(token, 0, other, &otherGMT, &otherMs) != 0) return kErrInvalidParam;
    DifferenceUnit const* unit =
        ParamCount(token) > 1 ? FindDifferenceUnit(ParamName(token, 1), false) : nullptr;
    return DifferenceResult(token, other, otherGMT, otherMs, r.tm, r.gmt != 0, r.msec, unit);
}

// Called to turn the date into another type. Text is left to FormatDate; for an integer the
// engine's second count, which has a different starting point, is shifted to start at 1970. Any
// other type gives no value.
int OnConvert(void* token, int) {
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return 0;
    if (ParamIs(token, 0, "string")) return FormatDate(token, nullptr, &r);
    if (ParamIs(token, 0, "integer")) return Integer(token, TMToLongSecs(r.tm, false) - kUnixEpochSeconds);
    return 0;
}

// Returns 0 for equal dates and otherwise the signed distance in seconds, positive when this date
// is later. A parameter that is no date gives 1, so it compares as unequal. Milliseconds are not
// read, so dates within the same second compare as equal.
int OnCompare(void* token, int) {
    orvik_date_t r;
    DateTM other = NewDate().tm;
    bool otherGMT = false;
    if (!GetPrivateData(token, nullptr, r) || GetTagParamDate(token, 0, other, &otherGMT, nullptr) != 0)
        return Integer(token, 1);
    return Integer(token, TMToLongSecs(r.tm, r.gmt != 0) - TMToLongSecs(other, otherGMT));
}

// An operand readable as a duration moves this date and returns it. Anything else is joined as
// text, the date's own text going out first and the operand's after it, so the order of the two
// output calls is the order on the page.
int Plus(void* token, int) {
    std::int64_t seconds = 0;
    if (GetTagParamDuration(token, 0, seconds) == 0) {
        orvik_date_t r;
        if (!GetPrivateData(token, nullptr, r)) return 0;
        if (!MoveDate(r.tm, r.gmt != 0, seconds, 0)) return kErrInvalidParam;
        if (int rc = SetPrivateData(token, nullptr, r)) return rc;
        return ReturnSelf(token);
    }
    char const* text = nullptr;
    std::uint32_t length = 0;
    if (FormatDate(token, nullptr, nullptr) != 0) return 0;
    if (ParamText(token, 0, text, length) && length > 0) return orvik_outputTagData(token, text);
    return 0;
}

// Subtracting a date gives the duration between the two; subtracting a duration moves this date
// back and returns it. Types that could be neither are refused with a message before the record is
// loaded.
int Minus(void* token, int) {
    Variant* operand = nullptr;
    if (orvik_getTagParam2(token, 0, &operand) != 0 || !operand ||
        !(IsDate(token, operand) || IsDuration(token, operand) || IsString(token, operand) ||
          IsInteger(token, operand))) {
        orvik_setResultMessage(token, "Only duration or date type/string rhs operands are allowed");
        return kErrInvalidParam;
    }
    orvik_date_t r;
    if (!GetPrivateData(token, nullptr, r)) return kErrInvalidParam;
    // A string may mean a date or a duration and is tried as a date first. If that fails, control
    // falls through to the duration reading below, as it does at once for integers. With 12:00:00
    // here and 10:30:00 of the same day as operand, the duration is 5400 seconds.
    if (IsDate(token, operand) ||
        (orvik_typeIsA(token, operand, ORVIK_TYPE_STRING) == 0 && !IsDuration(token, operand))) {
        DateTM other = NewDate().tm;
        bool otherGMT = false;
        if (GetTagParamDate(token, 0, other, &otherGMT, nullptr) == 0) {
            Variant* duration = nullptr;
            if (int rc = NewDurationType(
                    token, TMToLongSecs(r.tm, r.gmt != 0) - TMToLongSecs(other, otherGMT), false, &duration))
                return rc;
            return orvik_returnTagValue(token, duration);
        }
    }
    std::int64_t seconds = 0;
    if (GetTagParamDuration(token, 0, seconds) != 0) {
        orvik_setResultMessage(token, "Only duration or date type/string rhs operands are allowed");
        return kErrInvalidParam;
    }
    // A length of 0 leaves the record as it is and skips the write. The smallest 64-bit number is
    // refused before it is negated.
    if (seconds != 0) {
        if (seconds == INT64_MIN || !MoveDate(r.tm, r.gmt != 0, -seconds, 0)) return kErrInvalidParam;
        if (int rc = SetPrivateData(token, nullptr, r)) return rc;
    }
    return ReturnSelf(token);
}

// The names under which pages reach the functions above, including the two operators and the
// conversion and comparison hooks. A new member needs a row here.
constexpr MemberTag kMembers[] = {
    {u"year", &Year},
    {u"month", &Month},
    {u"day", &Day},
    {u"dayofyear", &DayOfYear},
    {u"dayofweek", &DayOfWeek},
    {u"week", &Week},
    {u"hour", &Hour},
    {u"minute", &Minute},
    {u"second", &Second},
    {u"millisecond", &Millisecond},
    {u"time", &Time},
    {u"gmt", &Gmt},
    {u"dst", &Dst},
    {u"format", &FormatMember},
    {u"setformat", &SetFormat},
    {u"add", &Add},
    {u"subtract", &Subtract},
    {u"difference", &Difference},
    {u"onconvert", &OnConvert},
    {u"oncompare", &OnCompare},
    {u"+", &Plus},
    {u"-", &Minus},
};

// One table serves the date values made here, and IsOwnDate recognizes them by it. constinit
// guarantees that it is ready before any code runs, whatever the order in which other files are
// initialized.
constinit SharedMemberTable gDateMembers("date", kMembers);

// -year: at least two characters of text; the sign is dropped and two digits name 1940-2039.
bool YearField(void* token, std::int32_t& field, bool& refused) {
    Variant* value = nullptr;
    std::int64_t n = 0;
    char const* text = nullptr;
    std::uint32_t length = 0;
    if (orvik_findTagParam2(token, "-year", &value) != 0 || !value ||
        orvik_typeGetInteger(token, value, &n) != 0 || !ValueText(token, value, text, length) || length < 2)
        return false;
    // The sign is dropped by negating, which the smallest 64-bit number does not allow. A value
    // missing, unreadable or of one character, by contrast, merely leaves the year as it was.
    if (n == INT64_MIN) {
        refused = true;
        return false;
    }
    std::int64_t year = n < 0 ? -n : n;
    // The length of the text decides, not the number alone: "39" gives 2039, "40" gives 1940 and
    // "-5" gives 2005, while "0039" stays the year 39.
    if (length == 2 && year < 100) year += year < 40 ? 2000 : 1900;
    if (!FitsInt32(year - 1900)) {
        refused = true;
        return false;
    }
    field = static_cast<std::int32_t>(year - 1900);
    return true;
}

// The keywords an initializer reads, one bit each.
enum KeywordBit : unsigned {
    // A new keyword needs a bit here, a row in kKeywords and a larger shift in kEveryWord, which
    // must cover all the bits: twelve of them make 4095.
    kGmtWord = 1u << 0,
    kDateGmtWord = 1u << 1,
    kPrivateDataWord = 1u << 2,
    kFormatWord = 1u << 3,
    kDateFormatWord = 1u << 4,
    kYearWord = 1u << 5,
    kMonthWord = 1u << 6,
    kDayWord = 1u << 7,
    kHourWord = 1u << 8,
    kMinuteWord = 1u << 9,
    kSecondWord = 1u << 10,
    kLongSecondWord = 1u << 11,
    kEveryWord = (1u << 12) - 1,
};
struct Keyword {
    char const* name;
    unsigned bit;
};
// Names have to be in lower case, because KeywordsOf folds only the parameter's side of the
// comparison.
constexpr Keyword kKeywords[] = {
    {"-gmt", kGmtWord},
    {"-dategmt", kDateGmtWord},
    {"-privatedata", kPrivateDataWord},
    {"-format", kFormatWord},
    {"-dateformat", kDateFormatWord},
    {"-year", kYearWord},
    {"-month", kMonthWord},
    {"-day", kDayWord},
    {"-hour", kHourWord},
    {"-minute", kMinuteWord},
    {"-second", kSecondWord},
    {"-longsecond", kLongSecondWord},
};

// The keywords a name may stand for, compared as the parameter look-ups compare (case folded): ASCII
// without case; a name with any other character might fold to a keyword and may stand for each.
unsigned KeywordsOf(unsigned short const* name, std::size_t size) {
    // Naming too many keywords costs a few needless look-ups, while missing one would drop what
    // the page asked for; hence every bit for text that cannot be judged here.
    for (std::size_t i = 0; i < size; ++i)
        if (name[i] >= 0x80) return kEveryWord;
    for (Keyword const& k : kKeywords) {
        std::size_t const n = std::strlen(k.name);
        // Equal lengths are required before the characters are compared, which keeps both indexes
        // in range and stops a mere beginning of a keyword from matching. "-Day" is folded to
        // "-day" and returns kDayWord.
        if (n != size) continue;
        std::size_t i = 0;
        for (; i < n; ++i) {
            unsigned short c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned short>(c - 'A' + 'a');
            if (c != static_cast<unsigned char>(k.name[i])) break;
        }
        if (i == n) return k.bit;
    }
    return 0;
}

// What the parameters say of keywords: whether any is one (a pair, or text beginning with "-": the
// keyword look-ups are skipped for calls without any), and which keywords they may name (a pair by
// its name, a text by itself), so that the look-ups of the others are skipped too. The first few
// parameters' values (none for a pair) and texts are kept for the initializer's own reading of them.
struct KeywordScan {
    // Parameters from the fifth on are still scanned for keywords, but not kept; Initialize
    // fetches those again.
    static constexpr int kKept = 4;
    bool any = false;
    unsigned named = 0;
    Variant* value[kKept] = {};
    orvik_value_w_t text[kKept] = {};
    bool rendered[kKept] = {};
};
KeywordScan ScanKeywords(void* token, int count) {
    KeywordScan scan;
    for (int i = 0; i < count; ++i) {
        Variant* value = nullptr;
        bool const given = orvik_getTagParam2(token, static_cast<unsigned>(i), &value) == 0 && value;
        bool const pair = given && orvik_typeIsA(token, value, ORVIK_TYPE_PAIR) == 0;
        // Any other parameter's text is its value's text: read from the value it is already in.
        orvik_value_w_t text{};
        // Pairs and missing values go through the parameter call, which gives a pair's name. For
        // other values the text at hand is preferred and a conversion is made only when there is
        // none.
        bool const rendered = pair || !given
                                  ? orvik_getTagParamW(token, static_cast<unsigned>(i), &text) == 0
                                  : PlainText(value, text) || orvik_typeGetStringW(token, value, &text) == 0;
        if (i < KeywordScan::kKept) {
            // Null marks a position that Initialize must pass over when it looks for dates,
            // integers and text.
            scan.value[i] = given && !pair ? value : nullptr;
            scan.text[i] = text;
            scan.rendered[i] = rendered;
        }
        if (pair) {
            scan.any = true;
            // A pair whose name cannot be read may be any keyword, so every look-up stays enabled.
            scan.named |= rendered && text.name ? KeywordsOf(text.name, text.nameSize) : kEveryWord;
        } else if (rendered && text.name && text.nameSize > 0 && text.name[0] == u'-') {
            scan.any = true;
            scan.named |= KeywordsOf(text.name, text.nameSize);
        }
    }
    return scan;
}

// A field keyword stored as given (plus `delta`); `refused` when it does not fit the record.
bool Field(void* token, char const* keyword, std::int64_t delta, std::int32_t& field, bool& refused) {
    Variant* value = nullptr;
    std::int64_t n = 0;
    if (orvik_findTagParam2(token, keyword, &value) != 0 || !value ||
        orvik_typeGetInteger(token, value, &n) != 0)
        return false;
    // The addition is checked before the range, since `delta` could push an extreme value past 64
    // bits. For -month the delta is -1, so a given 3 is stored as 2. Months or days outside the
    // calendar are stored too; the limit is 32 bits.
    if (__builtin_add_overflow(n, delta, &n) || !FitsInt32(n)) {
        refused = true;
        return false;
    }
    field = static_cast<std::int32_t>(n);
    return true;
}

// The field keywords -year -month -day -hour -minute and -second (else -longsecond) among those the
// parameters may name; false when a value does not fit the record.
bool ApplyFields(void* token, unsigned named, orvik_date_t& r) {
    // `refused` is only ever set, so one value that does not fit fails the whole call even when
    // later fields succeed. The half-changed record does no harm, because Initialize then drops
    // it.
    bool refused = false;
    if (named & kYearWord) YearField(token, r.tm.year, refused);
    if (named & kMonthWord) Field(token, "-month", -1, r.tm.mon, refused);
    if (named & kDayWord) Field(token, "-day", 0, r.tm.mday, refused);
    if (named & kHourWord) Field(token, "-hour", 0, r.tm.hour, refused);
    if (named & kMinuteWord) Field(token, "-minute", 0, r.tm.min, refused);
    // -longsecond is read only when -second stored nothing. It works out the whole broken-down
    // time from a second count and comes last, so it replaces what the other field keywords set.
    if (!((named & kSecondWord) && Field(token, "-second", 0, r.tm.sec, refused)) &&
        (named & kLongSecondWord)) {
        Variant* value = nullptr;
        std::int64_t longSeconds = 0;
        if (orvik_findTagParam2(token, "-longsecond", &value) == 0 && value &&
            orvik_typeGetInteger(token, value, &longSeconds) == 0 &&
            !LongSecsToTM(longSeconds, r.tm, r.gmt != 0))
            refused = true;
    }
    return !refused;
}

// Builds the record in layers: the current time, a stored record, or dates, text and seconds from
// the plain parameters, and then the field keywords on top. Text with -hour=9, for instance, is
// parsed first and has its hour replaced afterwards. The weekday and day of year are brought into
// line at the end, unless a parse has already done so.
int Initialize(void* token) {
    orvik_date_t r = NewDate();
    int const count = ParamCount(token);
    // The parameters are scanned once in advance, and the bits found guard the keyword look-ups
    // below.
    KeywordScan const scan = ScanKeywords(token, count);
    bool const keywords = scan.any;
    unsigned const named = scan.named;
    bool const gmtSwitch = ((named & kGmtWord) && Defined(token, "-gmt")) ||
                           ((named & kDateGmtWord) && Defined(token, "-dategmt"));
    bool tried = false, parsed = false;
    // Whether the weekday and day of year already follow the fields: a parse leaves them so (but for
    // the zero date's month -1); anything else that sets fields may not.
    bool dayFieldsKept = false;

    // The current time applies to a call with no parameters or with the GMT switch alone. With any
    // other parameter the start is the fresh record, so parts not given stay at its values and not
    // at today's.
    if (count == 0 || (count == 1 && gmtSwitch)) {
        Moment const now = CurrentMoment();
        r.msec = static_cast<std::uint16_t>(now.msec);
        r.notedOffset = static_cast<std::int32_t>(-CurrentZone().gmtoff / 60);
        if (!(gmtSwitch ? GMTTimeOf(now.seconds, r.tm) : LocalTimeOf(now.seconds, r.tm)))
            return kErrInvalidParam;
        r.gmt = gmtSwitch;
    } else {
        Variant* privateData = nullptr;
        // A stored record replaces everything read so far and the plain parameters are not looked
        // at. Field keywords still apply to it afterwards.
        if ((named & kPrivateDataWord) && orvik_findTagParam2(token, "-privatedata", &privateData) == 0) {
            orvik_value_t bytes{};
            // The bytes must number exactly 64, as LoadDateRecord reads that many without being
            // told a length.
            if (!privateData || orvik_typeGetStringConv(token, privateData, &bytes, "BINARY") != 0 ||
                !bytes.name || bytes.nameSize != kDateRecordSize) {
                orvik_setResultMessage(token, "Incorrect private structure length");
                return kErrInvalidMemory;
            }
            LoadDateRecord(reinterpret_cast<unsigned char const*>(bytes.name), r);
        } else {
            orvik_value_t formatRecord{};
            std::string_view format;
            // -format is preferred, and -dateformat is asked only when the first is absent or has
            // no data. Without either, ParseDate gets a null format.
            bool const hasFormat =
                ((named & kFormatWord) && orvik_findTagParam(token, "-format", &formatRecord) == 0 &&
                 formatRecord.data) ||
                ((named & kDateFormatWord) && orvik_findTagParam(token, "-dateformat", &formatRecord) == 0 &&
                 formatRecord.data);
            if (hasFormat) format = std::string_view(formatRecord.data, formatRecord.dataSize);
            bool haveSeconds = false;
            std::int64_t seconds = 0;
            for (int i = 0; i < count; ++i) {
                // Kept values come from the scan and are null for pairs and missing parameters.
                // Beyond the kept ones the value is fetched here and pairs are sorted out by the
                // same test.
                Variant* p = i < KeywordScan::kKept ? scan.value[i] : nullptr;
                if ((i >= KeywordScan::kKept &&
                     (orvik_getTagParam2(token, static_cast<unsigned>(i), &p) != 0 || !p ||
                      orvik_typeIsA(token, p, ORVIK_TYPE_PAIR) == 0)) ||
                    !p)
                    continue;
                // A string without a parent is no date and no integer: its text is read from its own
                // units, afresh (a keyword look-up since the scan may have moved them).
                orvik_value_w_t own{};
                bool const plain = PlainText(p, own);
                if (!plain && IsDate(token, p)) {
                    bool gmt = false;
                    std::uint16_t msec = 0;
                    // The date is read into a copy, so a parameter that fails to read leaves the
                    // record as earlier parameters made it.
                    DateTM t = r.tm;
                    if (GetTagParamDate(token, i, t, &gmt, &msec) != 0) continue;
                    // A date not marked GMT is converted when the switch asks for GMT; one already
                    // marked is taken as it is, which avoids shifting it twice.
                    if (gmtSwitch && !gmt) {
                        if (!LocalToGMT(t)) return kErrInvalidParam;
                        gmt = true;
                    }
                    r.tm = t;
                    r.gmt = gmt;
                    r.msec = msec;
                    dayFieldsKept = false;
                } else if (!plain && IsInteger(token, p)) {
                    std::int64_t n = 0;
                    // -1 is passed over as if it had not been given. Other integers are only noted
                    // here, and the last one is used after the loop.
                    if (orvik_typeGetInteger(token, p, &n) == 0 && n != -1) {
                        seconds = n;
                        haveSeconds = true;
                    }
                } else if ((plain || IsString(token, p)) && !parsed) {
                    char const* bytes = nullptr;
                    std::uint32_t length = 0;
                    ParamUtf8 text;
                    std::string_view given;
                    if (plain) {
                        text.Take(own, true);
                        given = text.View();
                    } else if (orvik_typeIsA(token, p, ORVIK_TYPE_STRING) == 0) {
                        if (i < KeywordScan::kKept ? text.Take(scan.text[i], scan.rendered[i])
                                                   : text.Read(token, i))
                            given = text.View();
                    } else if (ValueText(token, p, bytes, length)) {
                        given = std::string_view(bytes, length);
                    }
                    // Empty text and text beginning with a dash, such as a bare "-gmt", are not
                    // tried as dates, so they do not count as a failed parse.
                    if (given.empty() || given[0] == '-') continue;
                    bool gmt = r.gmt != 0;
                    tried = true;
                    // The parse starts from the current GMT mark and may change it. Once a text
                    // has parsed, further texts are ignored; after a failure the next one is
                    // tried.
                    parsed = ParseDate(given, hasFormat ? &format : nullptr, r.tm, &gmt);
                    dayFieldsKept = parsed && r.tm.mon != -1;
                    r.gmt = gmt;
                }
            }
            // Seconds are applied after the loop, so they replace the fields taken from a date or
            // text whatever the order of the parameters.
            if (haveSeconds) {
                r.notedOffset = static_cast<std::int32_t>(StandardOffset());
                if (!(gmtSwitch ? GMTTimeOf(seconds, r.tm) : LocalTimeOf(seconds, r.tm)))
                    return kErrInvalidParam;
                r.gmt = gmtSwitch;
                dayFieldsKept = false;
            }
        }
        if (keywords) {
            if (!ApplyFields(token, named, r)) return kErrInvalidParam;
            dayFieldsKept = false;
        }
    }
    if (tried && !parsed) return 0;  // a null value, no error
    // Fields copied from a date or set by keyword may disagree with the stored weekday and day of
    // year, which members return without checking, so both are computed afresh here.
    if (!dayFieldsKept) SetWeekdayAndYearDay(r.tm);
    Variant* date = nullptr;
    // `direct` is true because this is the initializer: the indirect way would ask for another
    // "date" value and come back here.
    if (int rc = NewDateType(token, r, true, &date)) return rc;
    return orvik_returnTagValue(token, date);
}

}  // namespace

// Recognizes a date by its member table and not by its type name, so a value using a different
// table is not taken for one made here.
bool IsOwnDate(Variant const* value) {
    return gDateMembers.Shares(value);
}

// The entry point registered for the name "date"; actions other than 1 return 0 and make nothing.
int DateTypeInit(void* token, int action) {
    return action == 1 ? Initialize(token) : 0;
}

int NewDateType(void* token, orvik_date_t const& record, bool direct, Variant** out) {
    // The indirect way stores the record in its 64-byte form and passes it as the value of a
    // -privatedata pair, exactly the parameter Initialize looks for. Field-by-field storing keeps
    // padding and memory layout out of the bytes.
    if (!direct) {
        unsigned char bytes[kDateRecordSize];
        StoreDateRecord(record, bytes);
        char const* raw = reinterpret_cast<char const*>(bytes);
        Variant *keyword = nullptr, *data = nullptr, *pair = nullptr;
        // The length is that of the keyword without its terminator, 12 characters, and must follow
        // any change to the text.
        if (int rc = orvik_typeAllocString(token, &keyword, "-privatedata", 12)) return rc;
        if (int rc =
                orvik_typeAllocStringConv(token, &data, raw, static_cast<int>(kDateRecordSize), "BINARY"))
            return rc;
        if (int rc = orvik_typeAllocPair(token, &pair, keyword, data)) return rc;
        return orvik_typeAlloc(token, "date", 1, &pair, out);
    }
    Variant* date = nullptr;
    // The direct way makes an empty value on the shared member table and then attaches the record;
    // `out` is set once the value has been made, so an error from NewValue leaves it untouched.
    if (int rc = gDateMembers.NewValue(token, &date, false)) return rc;
    HoldDateRecord(token, date, record);
    *out = date;
    return 0;
}

}  // namespace orvik::dates
