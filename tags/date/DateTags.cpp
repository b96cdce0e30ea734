/*
 * Carries out the function-style date tags: a handler acts when its action argument is 1 and
 * otherwise returns 0 without a value. Handlers read their parameters into a record or broken-down
 * time, leave the calendar work to the engine functions, and hand back text, an integer, a
 * duration or a new date. New dates leave through ReturnDate, which builds them by way of the date
 * type in DateType.cpp. The choice made by date_setformat is kept in page variables, not in C++
 * state. The table at the end ties names to handlers, and DateTags_Register walks it in order.
 */
#include "tags/date/DateTags.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "capi/orvik_internal.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "tags/date/DateEngine.h"
#include "tags/date/DateFormatter.h"
#include "tags/date/DateParser.h"
#include "tags/date/DateType.h"
#include "tags/date/DateValues.h"
#include "tags/date/DurationType.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using namespace dates;

// The name part of parameter `index` (a keyword's name, a plain parameter's text) and, for a pair,
// the text of its value.
struct Param {
    // Both texts are views into what the parameter call handed out, not copies. A plain parameter
    // leaves `value` empty, so `pair` is what tells a missing value from an empty one.
    std::string_view name;
    std::string_view value;
    bool pair = false;
};
// Has no failure result of its own: when the parameter cannot be read, the name stays empty and
// `pair` false, which matches none of the option words the callers compare it with.
Param ParamAt(void* token, int index) {
    Param p;
    orvik_value_t record{};
    if (orvik_getTagParam(token, static_cast<unsigned>(index), &record) != 0) return p;
    p.pair = IsPairParam(token, index);
    if (record.name) p.name = std::string_view(record.name, record.nameSize);
    if (p.pair && record.data) p.value = std::string_view(record.data, record.dataSize);
    return p;
}

// Now as a record: milliseconds, the noted offset and the local or GMT breakdown.
bool Now(orvik_date_t& r, bool gmt) {
    // Seconds and milliseconds come from a single reading, so they belong to the same instant; two
    // readings could fall on either side of a second.
    Moment const now = CurrentMoment();
    r = NewDate();
    r.msec = static_cast<std::uint16_t>(now.msec);
    if (gmt) {
        // The flag has to change together with the breakdown: formatting and arithmetic take `gmt`
        // as the meaning of the fields, so a GMT breakdown without it would be counted as local
        // time.
        r.notedOffset = static_cast<std::int32_t>(StandardOffset());
        r.gmt = 1;
        return GMTTimeOf(now.seconds, r.tm);
    }
    // Turns seconds into minutes and reverses the sign: an offset of 3600 is noted as -60, one of
    // -18000 as 300.
    r.notedOffset = static_cast<std::int32_t>(-CurrentZone().gmtoff / 60);
    return LocalTimeOf(now.seconds, r.tm);
}

// Passes `direct` as false, so the value is made by the type registered as "date" from the
// record's 64 bytes. An allocation error becomes the tag's own result, and no value is returned
// then.
int ReturnDate(void* token, orvik_date_t const& r) {
    Variant* date = nullptr;
    if (int rc = NewDateType(token, r, false, &date)) return rc;
    return orvik_returnTagValue(token, date);
}

// The duration counterpart of ReturnDate, for a length in whole seconds. The sign is passed on as
// it is, and an error code ends the tag without a value.
int ReturnDuration(void* token, std::int64_t seconds) {
    Variant* duration = nullptr;
    if (int rc = NewDurationType(token, seconds, false, &duration)) return rc;
    return orvik_returnTagValue(token, duration);
}

// The date parameter at `index` as a record, else now; false when a parameter is given that is no date.
bool DateOrNow(void* token, int index, orvik_date_t& r) {
    // An absent parameter means the current local time, while one that is present but unreadable
    // makes the function return false. Callers rely on this difference to avoid answering with
    // today's date for a mistyped one.
    if (ParamCount(token) <= index) return Now(r, false);
    r = NewDate();
    bool gmt = false;
    if (GetTagParamDate(token, index, r.tm, &gmt, &r.msec) != 0) return false;
    r.gmt = gmt;
    return true;
}

// ---- Clock values.

int DateMsec(void* token, int action) {
    // Milliseconds within a window of 65536 seconds, so the result runs from 0 to 65535999 and
    // starts again about every 18.2 hours. At 1700000000.250 seconds the remainder is 61696 and
    // the result 61696250. Two readings can be subtracted as long as no restart lies between them.
    if (action != 1) return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return orvik_returnTagValueInteger(token, (now.tv_sec % 65536) * 1000LL + now.tv_nsec / 1000000);
}

// Returns a date value for the present local time; an error is reported when the clock's seconds
// cannot be broken down.
int DateCurrent(void* token, int action) {
    if (action != 1) return 0;
    orvik_date_t r;
    if (!Now(r, false)) return kErrInvalidParam;
    return ReturnDate(token, r);
}

int DateGetCurrentDate(void* token, int action) {
    // The parameter test returns 0 when the keyword is present, hence the comparisons with 0.
    // Either spelling is enough to get the GMT breakdown and the GMT mark.
    if (action != 1) return 0;
    orvik_date_t r;
    bool const gmt =
        orvik_tagParamIsDefined(token, "-gmt") == 0 || orvik_tagParamIsDefined(token, "-dategmt") == 0;
    if (!Now(r, gmt)) return kErrInvalidParam;
    return ReturnDate(token, r);
}

// ---- Seconds since 1970 and text.

// The format (parameter 1 when it is a string) and GMT switch (parameter 1 when boolean, else 2).
void FormatAndSwitch(void* token, char const*& format, std::uint32_t& length, bool& gmt) {
    // The outputs are set before anything is read, so each early way out leaves "no format, local
    // time" and callers need not prepare the variables.
    format = nullptr;
    length = 0;
    gmt = false;
    // A switch that is missing or cannot be read as a boolean leaves `gmt` as it was, that is
    // false.
    auto readSwitch = [&](int index) {
        Variant* v = nullptr;
        unsigned char b = 0;
        if (orvik_getTagParam2(token, static_cast<unsigned>(index), &v) == 0 && v &&
            orvik_typeGetBoolean(token, v, &b) == 0)
            gmt = b != 0;
    };
    Variant* second = nullptr;
    if (orvik_getTagParam2(token, 1, &second) != 0 || !second) return;
    // The boolean test decides which layout the call uses: with a boolean in second place there is
    // no format and a third parameter is not looked at; with a string there, the switch is
    // expected in third place. Any other type leaves both defaults.
    if (orvik_typeIsA(token, second, ORVIK_TYPE_BOOLEAN) == 0) {
        readSwitch(1);
    } else if (orvik_typeIsA(token, second, ORVIK_TYPE_STRING) == 0) {
        ValueText(token, second, format, length);
        readSwitch(2);
    }
}

// Formats a count of seconds since 1970. Only the low 32 bits count, read as a signed number:
// 4294967296 is formatted as 0, and 2147483648 becomes -2147483648, a moment in 1901. A missing
// parameter gives no value, while a failed integer conversion is returned as an error.
int DateFormatSeconds(void* token, int action) {
    if (action != 1) return 0;
    Variant* first = nullptr;
    std::int64_t seconds = 0;
    if (ParamCount(token) == 0 || orvik_getTagParam2(token, 0, &first) != 0 || !first) return 0;
    if (int rc = orvik_typeGetInteger(token, first, &seconds)) return rc;
    char const* format = nullptr;
    std::uint32_t length = 0;
    bool gmt = false;
    FormatAndSwitch(token, format, length, gmt);
    // The 32-bit clock of the system's time functions.
    std::time_t const t = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
    struct tm broken;
    // localtime_r is not required to look at the zone setting again, so tzset is called first on
    // the local path. The comma expression keeps that call out of the GMT path, which needs no
    // zone.
    if (gmt ? !gmtime_r(&t, &broken) : (tzset(), !localtime_r(&t, &broken))) return 0;
    if (format && length > 0) {
        DateTM fields{};
        FromTM(broken, fields);
        char text[kDateTextSize];
        if (OP_strftime(text, sizeof text, std::string_view(format, length), fields, gmt) == 0) return 0;
        return orvik_outputTagData(token, text);
    }
    // Without a format the C library's fixed layout is used, which ends in a newline. The 32-bit
    // clock keeps the year at four digits, so the 26 bytes that layout needs fit well within the
    // buffer.
    char text[64];
    if (!asctime_r(&broken, text)) return 0;
    return orvik_outputTagData(token, text);
}

// Parses text into seconds since 1970, with the optional format and switch read as in
// DateFormatSeconds. A call without parameters returns -1; text that cannot be read or parsed
// returns 0 without a value.
int DateParseSeconds(void* token, int action) {
    if (action != 1) return 0;
    char const* text = nullptr;
    std::uint32_t length = 0;
    if (ParamCount(token) == 0) return -1;
    if (!ParamText(token, 0, text, length)) return 0;
    char const* format = nullptr;
    std::uint32_t formatLength = 0;
    bool gmt = false;
    FormatAndSwitch(token, format, formatLength, gmt);
    DateTM t{};
    // An absent or empty format reaches ParseDate as a null pointer, not as an empty pattern, so
    // it counts as not given. The view is a named variable because its address is passed on.
    std::string_view const f(format ? format : "", formatLength);
    if (!ParseDate(std::string_view(text, length), format && formatLength > 0 ? &f : nullptr, t, nullptr))
        return 0;
    struct tm local;
    ToTM(t, local);
    // A negative value makes mktime work out for itself whether daylight time applies on that day,
    // instead of trusting what the parse left in the field.
    local.tm_isdst = -1;
    std::time_t seconds = mktime(&local);
    if (seconds == -1) return -1;
    if (!gmt) {
        struct tm again;
        if (!localtime_r(&seconds, &again)) return -1;
        seconds = mktime(&again);
        if (seconds == -1) return -1;
    }
    return orvik_returnTagValueInteger(token, static_cast<std::int64_t>(seconds));
}

// ---- Readers of a date's parts.

enum class Part { kYear, kMonth, kDay, kDayOfWeek, kHour, kMinute, kSecond, kTime };

// Looks at the second parameter alone, so a name can be asked for only when the date is given
// explicitly before it. The words are compared whole and without case; any other word returns 0,
// and the caller answers with the number.
int NameOption(void* token) {  // 0 none, 1 full name, 2 abbreviation
    if (ParamCount(token) < 2) return 0;
    std::string_view const option = ParamAt(token, 1).name;
    for (char const* word : {"-long", "long", "-datelongname", "datelongname"})
        if (EqualsNoCase(option, word)) return 1;
    for (char const* word : {"-short", "short", "-dateshortname", "dateshortname"})
        if (EqualsNoCase(option, word)) return 2;
    return 0;
}

// Common body of the part tags. A first parameter that is no date ends the tag with neither a
// value nor an error; without parameters the parts of the current local time are read.
int ReadPart(void* token, Part part) {
    orvik_date_t r;
    if (!DateOrNow(token, 0, r)) return 0;
    DateTM const& t = r.tm;
    switch (part) {
        case Part::kYear:
            // The addition is done in 64 bits because a record from outside may hold any 32-bit
            // year; a stored 124 gives 2024.
            return Integer(token, t.year + 1900LL);
        case Part::kMonth:
            if (int const option = NameOption(token))
                return orvik_outputTagData(token, MonthName(t.mon, option == 2));
            // Months are stored from 0 and returned from 1, so a stored 11 comes back as 12. The
            // weekday below is shifted the same way, which makes Sunday 1 and Saturday 7.
            return Integer(token, t.mon + 1LL);
        case Part::kDay:
            return Integer(token, t.mday);
        case Part::kDayOfWeek:
            if (int const option = NameOption(token))
                return orvik_outputTagData(token, WeekdayName(t.wday, option == 2));
            return Integer(token, t.wday + 1LL);
        case Part::kHour:
            return Integer(token, t.hour);
        case Part::kMinute:
            return Integer(token, t.min);
        case Part::kSecond:
            return Integer(token, t.sec);
        case Part::kTime:
            // The time of day as a length: 13:45:30 gives 46800 + 2700 + 30 = 49530 seconds. The
            // first two products are 64-bit, so odd field values do not overflow them.
            return ReturnDuration(token, t.hour * 3600LL + t.min * 60LL + t.sec);
    }
    return 0;
}

// The table of tags holds plain function pointers with no room for an extra argument, so the part
// is fixed at compile time and each one gets a function of its own.
template <Part P>
int PartTag(void* token, int action) {
    return action == 1 ? ReadPart(token, P) : 0;
}

// The word in the first parameter chooses between the zone abbreviation, the offset in seconds
// and, for no word or an unknown one, the signed hour and minute text.
int DateGetLocalTimeZone(void* token, int action) {
    if (action != 1) return 0;
    ZoneNow const& zone = CurrentZone();
    std::string_view const option = ParamCount(token) > 0 ? ParamAt(token, 0).name : std::string_view();
    if (EqualsNoCase(option, "-long") || EqualsNoCase(option, "long"))
        return orvik_outputTagData(token, zone.abbrev);
    // This form reverses the sign of the stored offset: with -18000 it returns 18000, whereas the
    // text form below gives "-0500".
    if (EqualsNoCase(option, "-second") || EqualsNoCase(option, "second"))
        return Integer(token, -static_cast<std::int64_t>(zone.gmtoff));
    long const east = zone.gmtoff;
    // The sign is taken off before dividing, so that the hours and the remainder are both positive
    // and the minus is written once. For 19800 the hours are 5 and the remaining 1800 seconds are
    // 30 minutes, giving "+0530".
    long const magnitude = east < 0 ? -east : east;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02ld%02ld", east < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    return orvik_outputTagData(token, text);
}

// ---- Formats.

// Whether UTF-16 text is "true", ASCII letters without case.
bool IsTrue(unsigned short const* units, std::uint32_t n) {
    constexpr char kTrue[] = "true";
    // The length is settled first, so the loop compares exactly the four letters and does not run
    // on to the terminator of the constant.
    if (n != 4) return false;
    for (std::uint32_t i = 0; i < n; ++i)
        if ((units[i] >= 'A' && units[i] <= 'Z' ? units[i] + ('a' - 'A') : units[i]) != kTrue[i])
            return false;
    return true;
}

// Where the keyword look-up of date_format may start: after the date when its text cannot be one of
// the names (each begins with "-"). A plain string's text is at hand. A date as the date type makes it
// is compared by its text, which its conversion member would make (a whole member call): that text is
// made here instead, and only plain ASCII text is judged here.
unsigned FirstKeywordCandidate(void* token, Variant* date, orvik_keyword_t const (&keywords)[3]) {
    // Answering 0 is the cautious way out here and below: the look-up then walks over all
    // parameters, the date included. Answering 1 has to be certain, since it hides the first
    // parameter from the look-up.
    if (!date) return 0;
    orvik_value_w_t plain{};
    // Text such as "2024-01-05" begins with a digit and can be skipped, as can empty text. A first
    // character outside ASCII gives 0, because case folding is not judged here.
    if (PlainText(date, plain)) return plain.nameSize == 0 || (plain.name[0] < 0x80 && plain.name[0] != u'-');
    // References are followed to the value itself, since the type, the flags and the member table
    // tested next belong to it.
    date = date->GetReferenceDeep();
    orvik_date_t record;
    // A frozen value may answer with a text it keeps: it is compared as it stands.
    if (!date || date->type != kCustomType ||
        (date->flags.load(std::memory_order_acquire) & kVarFrozenValue) || !IsOwnDate(date) ||
        !GetPrivateData(token, date, record))
        return 0;
    char text[kDisplayTextSize];
    std::string_view shown;
    // When no text can be made, `shown` stays empty, which equals none of the names.
    if (DisplayText(token, date, record, text) != 0) shown = text;
    for (char c : shown)
        if (static_cast<unsigned char>(c) >= 0x80) return 0;
    for (orvik_keyword_t const& k : keywords)
        if (EqualsNoCase(shown, k.name)) return 0;
    return 1;
}

// Formats a date with the format given by keyword. Fewer than two parameters, or no keyword with a
// value, end the tag without a value; a first parameter that cannot be read as a date is an error
// with a message.
int DateFormatTag(void* token, int action) {
    if (action != 1 || ParamCount(token) < 2) return 0;
    orvik_date_t r = NewDate();
    bool gmt = false;
    // The date is read once, for its value and for where the keywords may start.
    Variant* date = nullptr;
    if (orvik_getTagParam2(token, 0, &date) != 0 || GetDateOf(token, date, r.tm, &gmt, nullptr) != 0) {
        orvik_setResultMessage(token,
                               "Invalid parameter: expected date type/string or seconds integer value.");
        return kErrInvalidParam;
    }
    // The three keywords in one walk over the parameters; a keyword without a value gives no format.
    orvik_keyword_t keywords[] = {{"-format", false, false, nullptr, 0},
                                  {"-dateformat", false, false, nullptr, 0},
                                  {"-timeoptional", false, false, nullptr, 0}};
    if (orvik_findTagParams(token, keywords, 3, FirstKeywordCandidate(token, date, keywords)) != 0) return 0;
    // When both spellings carry a value, -format is used and -dateformat ignored. A spelling
    // without a value is passed over in favour of the other.
    orvik_keyword_t const* given = keywords[0].hasValue   ? &keywords[0]
                                   : keywords[1].hasValue ? &keywords[1]
                                                          : nullptr;
    if (!given) return 0;
    ParamUtf8 format;
    format.Take(given->data, given->dataSize);
    std::string_view used = format.View();
    // The switch counts when given alone or with the value "true", and it takes effect at exactly
    // midnight: 00:00:00 loses the time part of the format, 00:00:01 keeps it.
    orvik_keyword_t const& optional = keywords[2];
    std::string shortened;
    if (optional.found && (!optional.hasValue || IsTrue(optional.data, optional.dataSize)) &&
        r.tm.hour == 0 && r.tm.min == 0 && r.tm.sec == 0) {
        // RemoveTimeFormat works in place and returns the new length, so it gets a copy of the
        // format. `shortened` and `format` are declared outside this block because `used` keeps
        // viewing one of them until the text is made.
        shortened.assign(used);
        shortened.resize(RemoveTimeFormat(shortened.data(), shortened.size()));
        used = shortened;
    }
    char text[kDateTextSize];
    std::size_t const length = OP_strftime(text, sizeof text, used, r.tm, gmt);
    // A length of 0 means that no text was made, and the tag ends without a value.
    if (length == 0) return 0;
    return orvik_outputTagText(token, text, length);
}

// The page variable becomes a string of the text (made in the request's root context when missing).
int SetText(void* token, char const* variable, std::string_view text) {
    // The string is made before the variable is touched, so a failed allocation leaves the
    // variable with its earlier value.
    Variant* value = nullptr;
    if (int rc = orvik_typeAllocString(token, &value, text.data(), static_cast<int>(text.size()))) return rc;
    return orvik_setVariable2(token, variable, value);
}

int DateSetFormat(void* token, int action) {
    if (action != 1) return 0;
    int const count = ParamCount(token);
    // The starting value is what a call returns when none of its parameters is recognized,
    // including a call without parameters.
    int rc = kErrInvalidParam;
    bool formatSet = false;
    for (int i = 0; i < count; ++i) {
        Param const p = ParamAt(token, i);
        if (EqualsNoCase(p.name, "-timeoptional") || EqualsNoCase(p.name, "timeoptional")) {
            // The bare word switches the option on. As a pair, "true" in any case switches it on
            // and any other value switches it off, so a page can undo an earlier choice.
            bool const on = !p.pair || EqualsNoCase(p.value, "true");
            Variant* flag = nullptr;
            rc = orvik_typeAllocBoolean(token, &flag, on);
            if (rc == 0) rc = orvik_setVariable2(token, "__time_optional__", flag);
        } else if (EqualsNoCase(p.name, "-format") || EqualsNoCase(p.name, "format") ||
                   EqualsNoCase(p.name, "-dateformat") || EqualsNoCase(p.name, "dateformat")) {
            // A format given by keyword is stored even if one was set before, so the last keyword
            // wins. Plain text counts only while no format has been set and only if it contains a
            // percent sign: '%Y' followed by -format='%d' ends as '%d', and so does the reverse
            // order.
            rc = SetText(token, "__date_format__", p.value);
            formatSet = true;
        } else if (!p.pair && !formatSet && p.name.find('%') != std::string_view::npos) {
            rc = SetText(token, "__date_format__", p.name);
            formatSet = true;
        }
    }
    return rc;
}

// ---- Arithmetic and conversions returning new dates.

int Shift(void* token, bool forward) {
    // Moves a copy of the given date and returns it as a new value, unlike the member of the same
    // name in DateType.cpp, which changes its own date. With a date alone, that date is returned
    // unmoved.
    int const count = ParamCount(token);
    if (count == 0) return 0;
    orvik_date_t r = NewDate();
    bool gmt = false;
    if (GetTagParamDate(token, 0, r.tm, &gmt, &r.msec) != 0) return kErrInvalidParam;
    r.gmt = gmt;
    if (count > 1) {
        std::int64_t seconds = 0;
        // The second parameter may be a keyword instead of a duration, so failing to read it as
        // one counts as 0 seconds and not as an error. Keyword amounts are gathered next, with
        // months apart from seconds because months differ in length.
        if (GetTagParamDuration(token, 1, seconds) != 0) seconds = 0;
        std::int64_t months = 0;
        if (int rc = AddUpDateTagParams(token, seconds, &months)) return rc;
        // The smallest 64-bit number has no positive counterpart, so negating it for a subtraction
        // would overflow.
        if (!forward && (seconds == INT64_MIN || months == INT64_MIN)) return kErrInvalidParam;
        if (!MoveDate(r.tm, gmt, forward ? seconds : -seconds, forward ? months : -months))
            return kErrInvalidParam;
    }
    return ReturnDate(token, r);
}

int DateAdd(void* token, int action) {
    return action == 1 ? Shift(token, true) : 0;
}

int DateSubtract(void* token, int action) {
    return action == 1 ? Shift(token, false) : 0;
}

// Returns the first date minus the second. Milliseconds are not read and go in as 0, so even the
// millisecond unit gives multiples of 1000. The unit may be written with or without its dash;
// without a known unit the result is a duration.
int DateDifference(void* token, int action) {
    if (action != 1) return 0;
    DateTM a = NewDate().tm, b = NewDate().tm;
    bool aGMT = false, bGMT = false;
    if (GetTagParamDate(token, 0, a, &aGMT, nullptr) != 0 ||
        GetTagParamDate(token, 1, b, &bGMT, nullptr) != 0)
        return 0;
    DifferenceUnit const* unit =
        ParamCount(token) > 2 ? FindDifferenceUnit(ParamAt(token, 2).name, true) : nullptr;
    return DifferenceResult(token, a, aGMT, 0, b, bGMT, 0, unit);
}

// Breaks the engine's largest second count down as local time and returns it; the milliseconds
// stay at the fresh record's 0.
int DateMaximum(void* token, int action) {
    if (action != 1) return 0;
    orvik_date_t r = NewDate();
    if (!LongSecsToTM(kMaxDateSeconds, r.tm, false)) return kErrInvalidParam;
    return ReturnDate(token, r);
}

// The smallest date is the fresh record itself, so nothing has to be computed.
int DateMinimum(void* token, int action) {
    return action == 1 ? ReturnDate(token, NewDate()) : 0;
}

// The tag alone decides the direction, and the mark on the result is set from it. Milliseconds are
// carried over untouched. A parameter that is no date gives no value, while a conversion that
// fails is an error.
int Convert(void* token, bool toGMT) {
    orvik_date_t r = NewDate();
    bool gmt = false;
    if (GetTagParamDate(token, 0, r.tm, &gmt, &r.msec) != 0) return 0;
    if (!(toGMT ? LocalToGMT(r.tm) : GMTToLocal(r.tm))) return kErrInvalidParam;
    r.gmt = toGMT;
    return ReturnDate(token, r);
}

int DateLocalToGMT(void* token, int action) {
    return action == 1 ? Convert(token, true) : 0;
}

int DateGMTToLocal(void* token, int action) {
    return action == 1 ? Convert(token, false) : 0;
}

// Handed to RegTag as they stand: the first goes with the two type initializers, the second with
// the function tags.
constexpr int kTypeFlags = 3;
constexpr int kTagFlags = 2;

// One row of the table. The texts are string literals, so the pointers stay valid for the whole
// run.
struct Registration {
    char const* name;
    orvik_tag_func_t function;
    int flags;
    char const* description;
};

constexpr char kAddDescription[] =
    "Returns a date object. By default accepts a duration as a parameter. Allowed options are: "
    "-second=<int>, "
    "-minute=<int>, -hour=<int>, -day=<int>, -week=<int>";

// A new tag needs a row here besides its handler. Rows are registered from top to bottom, which
// puts the two types ahead of the tags that return their values.
constexpr Registration kRegistrations[] = {
    {"date", &DateTypeInit, kTypeFlags, "Date type tag"},
    {"duration", &DurationTypeInit, kTypeFlags, "Duration type tag"},
    {"_date_msec", &DateMsec, kTagFlags,
     "Returns a millisecond value (e.g. since the machine was turned on) which allows precise millisecond "
     "timing"},
    {"_date_current", &DateCurrent, kTagFlags,
     "Returns the current UNIX date/time in seconds since the epoch"},
    {"_date_format", &DateFormatSeconds, kTagFlags, "Format the specified seconds into the specified format"},
    {"_date_parse", &DateParseSeconds, kTagFlags,
     "Parse the string using the format and return milliseconds"},
    {"date_getcurrentdate", &DateGetCurrentDate, kTagFlags,
     "Returns date object with current date/time. Deprecated, use [Date] instead"},
    {"date_getyear", &PartTag<Part::kYear>, kTagFlags,
     "Returns integer 4-Digit year (1-31). Parameter can be date string or date object"},
    {"date_getmonth", &PartTag<Part::kMonth>, kTagFlags,
     "Default returns integer month (1-31). Parameter can be date string or date object. -Long (or "
     "-DateLongName) "
     "returns string US month name (December). -Short (or -DateShortName) returns string US month "
     "abbreviation "
     "(Dec)"},
    {"date_getday", &PartTag<Part::kDay>, kTagFlags,
     "Returns integer day (1-31). Parameter can be date string or date object"},
    {"date_getdayofweek", &PartTag<Part::kDayOfWeek>, kTagFlags,
     "Default returns integer day (1-31). Parameter can be date string or date object. -Long (or "
     "-DateLongName) "
     "returns string US day name (Wednesday). -Short (or -DateSHortName) returns string US day abbreviation "
     "(Wed)"},
    {"date_gethour", &PartTag<Part::kHour>, kTagFlags,
     "Returns integer hour (0-23). Parameter can be date string or date object"},
    {"date_getminute", &PartTag<Part::kMinute>, kTagFlags,
     "Returns integer hour (0-59). Parameter can be date string or date object"},
    {"date_getsecond", &PartTag<Part::kSecond>, kTagFlags,
     "Returns integer hour (0-59). Parameter can be date string or date object"},
    {"date_gettime", &PartTag<Part::kTime>, kTagFlags,
     "Returns duration from the start of the day. Parameter can be date string or date object"},
    {"date_getlocaltimezone", &DateGetLocalTimeZone, kTagFlags, "Returns local time zone"},
    {"date_format", &DateFormatTag, kTagFlags,
     "Returns a string. The parameter is a standard format string. -TimeOptional does not return the time if "
     "it "
     "is all 0's"},
    {"date_setformat", &DateSetFormat, kTagFlags,
     "Returns nothing. The parameter is a format string. -TimeOptional does not return the time if it is all "
     "0's"},
    {"date_add", &DateAdd, kTagFlags, kAddDescription},
    {"date_subtract", &DateSubtract, kTagFlags, kAddDescription},
    {"date_difference", &DateDifference, kTagFlags,
     "Returns the difference between the specified dates.  A duration is the default return value. "
     "Deprecated, "
     "use [Date->Difference] instead"},
    {"date_maximum", &DateMaximum, kTagFlags, "Returns the maximum possible date"},
    {"date_minimum", &DateMinimum, kTagFlags, "Returns the minimum possible date"},
    {"date_localtogmt", &DateLocalToGMT, kTagFlags, "Returns a date converted from local to GMT"},
    {"date_gmttolocal", &DateGMTToLocal, kTagFlags, "Returns a date converted from GMT to local"},
};

}  // namespace

// A null registry is accepted and registers nothing.
void DateTags_Register(TagRegistry* registry) {
    if (!registry) return;
    for (Registration const& r : kRegistrations)
        registry->RegTag(kModuleName, r.name, r.function, r.flags, r.description);
}

}  // namespace orvik
