// The `duration` type: a signed 64-bit number of seconds (the data member `seconds`) with unit
// members, a text form hours:minutes:seconds, comparison and the four operators.
#include "tags/date/DurationType.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/osError.h"
#include "tags/date/DateEngine.h"
#include "tags/date/DateParser.h"
#include "tags/date/DateType.h"
#include "tags/date/DateValues.h"

namespace orvik::dates {

namespace {

constexpr char kMathTypes[] = "Only duration type/string parameters are allowed in math operations";
constexpr char kNumericOnly[] = "Only numeric parameters are allowed in math operations";
constexpr char kDivisionByZero[] = "Division by zero is not allowed in math operations";

// Reads the receiver's total from its `seconds` data member, not from a native field. The result
// stays 0 when there is no self or no such member, so callers get a number and no error code.
std::int64_t SelfSeconds(void* token) {
    Variant* self = nullptr;
    Variant* member = nullptr;
    std::int64_t seconds = 0;
    if (orvik_getTagSelf(token, &self) == 0 && orvik_typeGetMember(token, self, "seconds", &member) == 0 &&
        member)
        orvik_typeGetInteger(token, member, &seconds);
    return seconds;
}

// A whole decimal integer with an optional sign; false for anything else or one beyond 64 bits.
bool WholeInteger(std::string_view text, std::int64_t& out) {
    // The 40-byte limit leaves room in the 48-byte buffer for the NUL that strtoll needs, since a
    // string_view need not end in one.
    if (text.empty() || text.size() > 40) return false;
    char buf[48];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    long long const v = std::strtoll(buf, &end, 10);
    if (end == buf || *end || errno == ERANGE || buf[0] == ' ' || buf[0] == '\t') return false;
    out = v;
    return true;
}

// Passing false sends the result through the type's initializer by name, so a computed duration is
// built the way a page's own duration is.
int ReturnDuration(void* token, std::int64_t seconds) {
    Variant* duration = nullptr;
    if (int rc = NewDurationType(token, seconds, false, &duration)) return rc;
    return orvik_returnTagValue(token, duration);
}

// Turns the total into one unit, rounding through DivRoundHalfEven. Each unit member converts the
// whole duration, not the part left over by larger units: for 7200 seconds, hour gives 2 and
// minute gives 120.
int Units(void* token, std::int64_t unit) {
    return Integer(token, DivRoundHalfEven(SelfSeconds(token), unit));
}

int YearUnits(void* token, int) {
    // 31556952 seconds are 365.2425 days of 86400 seconds. The month below is exactly a twelfth of
    // that, 2629746, so the two must change together.
    return Units(token, 31556952);
}
int MonthUnits(void* token, int) {
    return Units(token, 2629746);
}
int WeekUnits(void* token, int) {
    return Units(token, 604800);
}
int DayUnits(void* token, int) {
    return Units(token, 86400);
}
int HourUnits(void* token, int) {
    return Units(token, 3600);
}
int MinuteUnits(void* token, int) {
    return Units(token, 60);
}
int SecondUnits(void* token, int) {
    return Units(token, 1);
}

// The name of parameter 0 says which type is wanted, matched exactly and with case. For other
// types it returns 0 and writes nothing.
int OnConvert(void* token, int) {
    orvik_value_t record{};
    if (orvik_getTagParam(token, 0, &record) != 0 || !record.name) return 0;
    std::string_view const wanted(record.name, record.nameSize);
    std::int64_t const seconds = SelfSeconds(token);
    if (wanted == "string") {
        char text[48];
        FormatDurationText(seconds, text, sizeof text);
        return orvik_outputTagData(token, text);
    }
    if (wanted == "integer") return Integer(token, seconds);
    return 0;
}

int OnCompare(void* token, int) {
    std::int64_t other = 0;
    if (GetTagParamDuration(token, 0, other) != 0) return Integer(token, 0);
    std::int64_t const self = SelfSeconds(token);
    std::int64_t d;
    // On overflow the wrapped difference would have the wrong sign, so it is pinned to the end
    // that keeps the order: INT64_MAX compared with -1 gives INT64_MAX, not INT64_MIN.
    if (__builtin_sub_overflow(self, other, &d)) d = self < other ? INT64_MIN : INT64_MAX;
    return Integer(token, d);
}

// GetTagParamDuration also accepts plain integers, so + and - call this first to refuse them.
// orvik_typeIsA answers 0 for a match.
bool DurationOrString(void* token) {
    Variant* operand = nullptr;
    return orvik_getTagParam2(token, 0, &operand) == 0 && operand &&
           (IsDuration(token, operand) || orvik_typeIsA(token, operand, ORVIK_TYPE_STRING) == 0);
}

// Adds when the operand reads as a duration, and otherwise joins texts. With a self of 5400, the
// operand 00:30:00 gives a duration of 7200 seconds, while a string that is not time text is
// written straight after 01:30:00. The result is therefore a duration in one case and plain output
// in the other.
int Plus(void* token, int) {
    if (!DurationOrString(token)) {
        orvik_setResultMessage(token, kMathTypes);
        return kErrInvalidParam;
    }
    std::int64_t const self = SelfSeconds(token);
    std::int64_t other = 0;
    if (GetTagParamDuration(token, 0, other) == 0) {
        std::int64_t sum;
        if (__builtin_add_overflow(self, other, &sum)) return kErrInvalidParam;
        return ReturnDuration(token, sum);
    }
    // 48 bytes are enough for the longest text: a sign, 16 hour digits, :MM:SS and the NUL take
    // 24.
    char text[48];
    FormatDurationText(self, text, sizeof text);
    if (int rc = orvik_outputTagData(token, text)) return rc;
    char const* operand = nullptr;
    std::uint32_t length = 0;
    if (ParamText(token, 0, operand, length) && length > 0) return orvik_outputTagData(token, operand);
    return 0;
}

// Unlike +, there is no text form to fall back on, so a string that does not read as a duration is
// an error with the same message as a wrong type.
int Minus(void* token, int) {
    std::int64_t other = 0;
    if (!DurationOrString(token) || GetTagParamDuration(token, 0, other) != 0) {
        orvik_setResultMessage(token, kMathTypes);
        return kErrInvalidParam;
    }
    std::int64_t d;
    if (__builtin_sub_overflow(SelfSeconds(token), other, &d)) return kErrInvalidParam;
    return ReturnDuration(token, d);
}

// The integer operand of * and /: an integer, or a string holding one.
int Factor(void* token, std::int64_t& n) {
    // The type is tested before the text is read, so a duration operand is refused here: durations
    // can be scaled by a number but not multiplied or divided by each other.
    Variant* operand = nullptr;
    if (orvik_getTagParam2(token, 0, &operand) != 0 || !operand) {
        orvik_setResultMessage(token, kNumericOnly);
        return kErrInvalidParam;
    }
    if (IsInteger(token, operand)) {
        if (int rc = orvik_typeGetInteger(token, operand, &n)) {
            orvik_setResultMessage(token, kNumericOnly);
            return rc;
        }
        return 0;
    }
    char const* text = nullptr;
    std::uint32_t length = 0;
    if (orvik_typeIsA(token, operand, ORVIK_TYPE_STRING) != 0 || !ValueText(token, operand, text, length) ||
        !WholeInteger(std::string_view(text, length), n)) {
        orvik_setResultMessage(token, kNumericOnly);
        return kErrInvalidParam;
    }
    return 0;
}

int Times(void* token, int) {
    std::int64_t n = 0;
    if (int rc = Factor(token, n)) return rc;
    std::int64_t product;
    // A product beyond 64 bits ends in an error code rather than a wrapped duration.
    if (__builtin_mul_overflow(SelfSeconds(token), n, &product)) return kErrInvalidParam;
    return ReturnDuration(token, product);
}

int Divide(void* token, int) {
    std::int64_t n = 0;
    if (int rc = Factor(token, n)) return rc;
    if (n == 0) {
        orvik_setResultMessage(token, kDivisionByZero);
        return kErrInvalidParam;
    }
    std::int64_t const self = SelfSeconds(token);
    // The one quotient that does not fit: negating INT64_MIN overflows, which is undefined
    // behaviour in C++.
    if (self == INT64_MIN && n == -1) return kErrInvalidParam;
    // Integer division drops the fraction toward zero, so -7 seconds divided by 2 gives -3,
    // without the rounding the unit members use.
    return ReturnDuration(token, self / n);
}

constexpr MemberTag kMembers[] = {
    {u"year", &YearUnits},
    {u"month", &MonthUnits},
    {u"week", &WeekUnits},
    {u"day", &DayUnits},
    {u"hour", &HourUnits},
    {u"minute", &MinuteUnits},
    {u"second", &SecondUnits},
    {u"onconvert", &OnConvert},
    {u"oncompare", &OnCompare},
    {u"+", &Plus},
    {u"-", &Minus},
    {u"*", &Times},
    {u"/", &Divide},
};

// Builds the value from an optional leading text plus keyword offsets. A first parameter that is a
// pair is left to AddUpDateTagParams, and the base is then 0. For example, "01:00:00" with
// -minute=5 gives 3600 + 300 = 3900 seconds.
int Initialize(void* token) {
    std::int64_t seconds = 0;
    int count = 0;
    orvik_getTagParamCount(token, &count);
    char const* text = nullptr;
    std::uint32_t length = 0;
    if (count > 0 && !IsPairParam(token, 0) && ParamText(token, 0, text, length) && length > 0) {
        std::string_view const given(text, length);
        // The whole-number reading comes first, so "90" means 90 seconds; only other text goes to
        // the time parser.
        if (!WholeInteger(given, seconds)) seconds = ParseTime(given, nullptr);
    }
    // The null months pointer leaves -month and -year out of the sum.
    if (int rc = AddUpDateTagParams(token, seconds, nullptr)) return rc;
    Variant* duration = nullptr;
    // This must build directly: the other path allocates by type name, which runs this initializer
    // again and would recurse without end.
    if (int rc = NewDurationType(token, seconds, true, &duration)) return rc;
    return orvik_returnTagValue(token, duration);
}

}  // namespace

void FormatDurationText(std::int64_t seconds, char* out, std::size_t size) {
    // Negating in unsigned arithmetic keeps INT64_MIN defined, as its magnitude does not fit a
    // signed 64-bit number. The sign is printed separately, so -3661 becomes -01:01:01.
    std::uint64_t const magnitude =
        seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
    std::snprintf(out, size, "%s%02llu:%02llu:%02llu", seconds < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 3600),
                  static_cast<unsigned long long>(magnitude % 3600 / 60),
                  static_cast<unsigned long long>(magnitude % 60));
}

// Only action 1 builds a value; other actions report success and do nothing.
int DurationTypeInit(void* token, int action) {
    return action == 1 ? Initialize(token) : 0;
}

int NewDurationType(void* token, std::int64_t seconds, bool direct, Variant** out) {
    if (!direct) {
        Variant* param = nullptr;
        if (int rc = orvik_typeAllocInteger(token, &param, seconds)) return rc;
        return orvik_typeAlloc(token, "duration", 1, &param, out);
    }
    // The member table is static, so duration values built here share one set of member tags, and
    // only `seconds` is added to each value.
    static constinit SharedMemberTable members("duration", kMembers);
    Variant* duration = nullptr;
    if (int rc = members.NewValue(token, &duration)) return rc;
    Variant* member = nullptr;
    if (orvik_typeAllocInteger(token, &member, seconds) == 0)
        orvik_typeAddMemberW(token, duration, W(u"seconds"), member);
    *out = duration;
    return 0;
}

}  // namespace orvik::dates
