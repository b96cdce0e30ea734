/*
 * Stores dates and times as plain fields and converts them between GMT and the machine's zone
 * through the C library. A date-time joins a date and a time; their change hooks meet in
 * DateTimeHasChanged, which marks the cached text stale. A local date-time also keeps a second,
 * local set of fields: its setters write that set and derive the GMT fields, while a change to the
 * GMT fields runs the hook and refreshes the local set. The fLinked flag stops the two directions
 * from triggering each other. Calendar helpers at the end supply month lengths, weekday positions
 * and a fixed daylight-saving rule.
 */
#include "foundation/osDateTime.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace orvik {

// Indexed by GetDayOfWeek, whose failure value 0 picks the empty text. Entry 8 repeats Sunday, so
// the table has nine entries and callers must keep the index within 0 to 8.
char const* const kWeekdayNames[9] = {"",         "Sunday", "Monday",   "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday", "Sunday"};
char const* const kShortWeekdayNames[9] = {"", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
char const* const kMonthNames[13] = {"",     "January", "February",  "March",   "April",    "May",     "June",
                                     "July", "August",  "September", "October", "November", "December"};
char const* const kShortMonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Fills a tm from full fields. The fields are never range-checked when stored, so the offsets to
// the C library's origins are computed without overflow; false when they do not fit a tm.
bool FillTM(tm& t, int year, int month, int day, int hour, int minute, int second, int wday, int yday,
            int isdst) {
    long long y = static_cast<long long>(year) - 1900;
    long long m = static_cast<long long>(month) - 1;
    // Only the lower bound can be crossed, because both offsets are subtracted from an int.
    if (y < INT_MIN || m < INT_MIN) return false;
    // Clears the fields that are not set below, such as the zone members some C libraries add to
    // tm.
    std::memset(&t, 0, sizeof t);
    t.tm_year = static_cast<int>(y);
    t.tm_mon = static_cast<int>(m);
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_wday = wday;
    t.tm_yday = yday;
    t.tm_isdst = isdst;
    return true;
}

// mktime that tells a real -1 (one second before 1970) from failure.
bool LocalToTime(tm& t, time_t& out) {
    // A successful mktime need not reset errno, so an old EOVERFLOW would turn a genuine -1 into a
    // failure.
    errno = 0;
    time_t r = std::mktime(&t);
    if (r == static_cast<time_t>(-1) && errno == EOVERFLOW) return false;
    out = r;
    return true;
}

// Callers add 1900 to the year and 1 to the month; this check comes first so that neither sum
// overflows an int.
bool FullYearFits(tm const& t) {
    return t.tm_year <= INT_MAX - 1900 && t.tm_mon < INT_MAX;
}

// Keeps the low 32 bits and reads them as signed: 4294967297 becomes 1, and 4294967295 becomes -1.
int TruncatedSeconds(long long n) {
    return static_cast<int32_t>(static_cast<uint64_t>(n));
}

// Offset of the machine's zone east of GMT, in seconds, at this moment.
long CurrentZoneOffset() {
    // Sets the global timezone from the TZ setting before it is read below.
    tzset();
    time_t now = std::time(nullptr);
    tm lt{};
    // The global counts seconds west of GMT for standard time, hence the sign change. A zone one
    // hour east has timezone -3600 and gives 3600, or 7200 while daylight saving is in force.
    long offset = -timezone;
    if (localtime_r(&now, &lt) && lt.tm_isdst > 0) offset += 3600;
    return offset;
}

}  // namespace

// ---- osDate ----

osDate::osDate() : fYear(0), fMonth(0), fDay(0), fDateFlag(false) {}
osDate::osDate(int month, int day, int year) : fYear(year), fMonth(month), fDay(day), fDateFlag(false) {}
osDate::osDate(osMonthName month, int day, int year)
    : fYear(year), fMonth(month), fDay(day), fDateFlag(false) {}
osDate::osDate(osDate const& o) : fYear(o.fYear), fMonth(o.fMonth), fDay(o.fDay), fDateFlag(false) {}
osDate::~osDate() = default;

// Copies the stored fields and not the getters' answers, so a local date-time passed as the source
// contributes its GMT date.
void osDate::SetDate(osDate const& o) {
    fYear = o.fYear;
    fMonth = o.fMonth;
    fDay = o.fDay;
    fDateFlag = o.fDateFlag;
    DateHasChanged();
}

// The hook runs once, after all three fields are in place, so an override never sees a
// half-changed date.
void osDate::SetDate(int month, int day, int year) {
    fMonth = month;
    fDay = day;
    fYear = year;
    DateHasChanged();
}

void osDate::SetDate(osMonthName month, int day, int year) {
    osDate::SetDate(int(month), day, year);
}

void osDate::SetYear(int year) {
    fYear = year;
    DateHasChanged();
}

void osDate::SetMonth(int month) {
    fMonth = month;
    DateHasChanged();
}

void osDate::SetMonth(osMonthName month) {
    osDate::SetMonth(int(month));
}

void osDate::SetDay(int day) {
    fDay = day;
    DateHasChanged();
}

int osDate::GetYear() const {
    return fYear;
}
int osDate::GetMonth() const {
    return fMonth;
}
int osDate::GetDay() const {
    return fDay;
}

// Asks the C library for the weekday of local midnight on this date. The fields come from the
// virtual getters, so a local date-time is judged by its local date. Out-of-range days are carried
// over by mktime: 31 February 2023 answers for 3 March 2023, a Friday, which is 6.
int osDate::GetDayOfWeek() const {
    tm t;
    if (!FillTM(t, GetYear(), GetMonth(), GetDay(), 0, 0, 0, -1, -1, -1)) return 0;
    time_t when;
    if (!LocalToTime(t, when)) return 0;
    tm back;
    if (!localtime_r(&when, &back)) return 0;
    return back.tm_wday + 1;
}

void osDate::DateHasChanged() {}

// An unconvertible date has weekday 0 and so yields the empty text.
char const* osDate::GetDayOfWeekString(bool abbreviated) const {
    int d = GetDayOfWeek();
    if (d < 0 || d > 8) return "";
    return abbreviated ? kShortWeekdayNames[d] : kWeekdayNames[d];
}

char const* osDate::GetMonthString(bool abbreviated) const {
    int m = GetMonth();
    // Months are stored unchecked, so this guard keeps the index inside the table; a default date
    // with month 0 gives the empty text.
    if (m < 1 || m > 12) return "";
    return abbreviated ? kShortMonthNames[m] : kMonthNames[m];
}

// Returns -1, 0 or 1, deciding on the first field that differs, from the most significant down.
// Fields are compared as stored, without normalizing: 31 February sorts before 3 March of the same
// year even where mktime treats them as one day.
static int CompareDates(int y1, int m1, int d1, int y2, int m2, int d2) {
    if (y1 != y2) return y1 < y2 ? -1 : 1;
    if (m1 != m2) return m1 < m2 ? -1 : 1;
    if (d1 != d2) return d1 < d2 ? -1 : 1;
    return 0;
}

bool osDate::operator<(osDate const& o) const {
    return CompareDates(fYear, fMonth, fDay, o.fYear, o.fMonth, o.fDay) < 0;
}
bool osDate::operator<=(osDate const& o) const {
    return CompareDates(fYear, fMonth, fDay, o.fYear, o.fMonth, o.fDay) <= 0;
}
bool osDate::operator==(osDate const& o) const {
    return CompareDates(fYear, fMonth, fDay, o.fYear, o.fMonth, o.fDay) == 0;
}
bool osDate::operator>=(osDate const& o) const {
    return CompareDates(fYear, fMonth, fDay, o.fYear, o.fMonth, o.fDay) >= 0;
}
bool osDate::operator>(osDate const& o) const {
    return CompareDates(fYear, fMonth, fDay, o.fYear, o.fMonth, o.fDay) > 0;
}

// ---- osTime ----

osTime::osTime() : fHour(0), fMinute(0), fSecond(0), fTimeGiven(false) {}
osTime::osTime(int hour, int minute, int second)
    : fHour(hour), fMinute(minute), fSecond(second), fTimeGiven(false) {}
// Hours are not reduced to a day: 90061 seconds become 25:01:01.
osTime::osTime(unsigned long seconds)
    : fHour(static_cast<int>(seconds / 3600)),
      fMinute(static_cast<int>((seconds % 3600) / 60)),
      fSecond(static_cast<int>(seconds % 60)),
      fTimeGiven(false) {}
osTime::osTime(osTime const& o) : fHour(o.fHour), fMinute(o.fMinute), fSecond(o.fSecond), fTimeGiven(false) {}
osTime::~osTime() = default;

void osTime::SetTime(osTime const& o) {
    fHour = o.fHour;
    fMinute = o.fMinute;
    fSecond = o.fSecond;
    fTimeGiven = o.fTimeGiven;
    TimeHasChanged();
}

void osTime::SetTime(int hour, int minute, int second) {
    fHour = hour;
    fMinute = minute;
    fSecond = second;
    TimeHasChanged();
}

void osTime::SetTimeRaw(int hour, int minute, int second) {
    fHour = hour;
    fMinute = minute;
    fSecond = second;
}

void osTime::SetHour(int hour) {
    fHour = hour;
    TimeHasChanged();
}

void osTime::SetMinute(int minute) {
    fMinute = minute;
    TimeHasChanged();
}

void osTime::SetSecond(int second) {
    fSecond = second;
    TimeHasChanged();
}

int osTime::GetHour() const {
    return fHour;
}

// Midnight and noon both show as 12, and 13 shows as 1; PM tells the two halves of the day apart.
int osTime::GetHour12() const {
    int h = GetHour();
    if (h == 0) return 12;
    if (h > 12) return h - 12;
    return h;
}

int osTime::GetMinute() const {
    return fMinute;
}
int osTime::GetSecond() const {
    return fSecond;
}
bool osTime::PM() const {
    return GetHour() > 11;
}
void osTime::TimeHasChanged() {}

long long osTime::TimeToSeconds() const {
    // Widening before the multiplication matters because hours are unbounded: 596524 hours already
    // exceed a 32-bit int when counted in seconds.
    return static_cast<long long>(fHour) * 3600 + static_cast<long long>(fMinute) * 60 + fSecond;
}

osTime& osTime::AddSeconds(long long n) {
    long long total = TimeToSeconds() + TruncatedSeconds(n);
    long long hour = total / 3600;
    long long rest = total - hour * 3600;
    if (rest < 0) rest = -rest;
    fHour = static_cast<int>(hour);
    fMinute = static_cast<int>(rest / 60);
    fSecond = static_cast<int>(rest % 60);
    return *this;
}

// Hour, minute and second take the places of year, month and day. Unnormalized times compare by
// field, so 1:60:00 is less than 2:00:00 although TimeToSeconds gives 7200 for both.
static int CompareTimes(int h1, int m1, int s1, int h2, int m2, int s2) {
    return CompareDates(h1, m1, s1, h2, m2, s2);
}

bool osTime::operator<(osTime const& o) const {
    return CompareTimes(fHour, fMinute, fSecond, o.fHour, o.fMinute, o.fSecond) < 0;
}
bool osTime::operator<=(osTime const& o) const {
    return CompareTimes(fHour, fMinute, fSecond, o.fHour, o.fMinute, o.fSecond) <= 0;
}
bool osTime::operator==(osTime const& o) const {
    return CompareTimes(fHour, fMinute, fSecond, o.fHour, o.fMinute, o.fSecond) == 0;
}
bool osTime::operator>=(osTime const& o) const {
    return CompareTimes(fHour, fMinute, fSecond, o.fHour, o.fMinute, o.fSecond) >= 0;
}
bool osTime::operator>(osTime const& o) const {
    return CompareTimes(fHour, fMinute, fSecond, o.fHour, o.fMinute, o.fSecond) > 0;
}

// ---- osTimeZoneInfo ----

osTimeZoneInfo::osTimeZoneInfo() : fOffset(0, 0, 0), fShift(60), fZone(kGMTTimeZone) {}
osTimeZoneInfo::~osTimeZoneInfo() = default;

// The local offset is a snapshot taken now, with the daylight-saving hour already included when it
// applies; it does not follow later clock changes. A code other than the two handled here is
// stored but leaves offset and shift alone.
void osTimeZoneInfo::SetTimeZone(osTimeZone zone, bool ignoreDaylightSaving) {
    fZone = zone;
    if (zone == kLocalTimeZone) {
        // An offset of -12600 seconds, for example, is stored as -3 hours and -30 minutes.
        long offset = CurrentZoneOffset();
        // Both parts truncate, so both are negative west of GMT.
        fOffset.SetTimeRaw(static_cast<int>(offset / 3600), static_cast<int>((offset / 60) % 60), 0);
        fShift = 60;
    } else if (zone == kGMTTimeZone) {
        fOffset.SetTimeRaw(0, 0, 0);
        fShift = 60;
    }
    // Has to come last, since both branches above set the shift back to 60.
    if (ignoreDaylightSaving) fShift = 0;
}

// ---- osDateTime ----

osDateTime::osDateTime() : fReformat(true) {
    fText[0] = 0;
    fTemplate[0] = 0;
}

osDateTime::osDateTime(int year, int month, int day, int hour, int minute, int second)
    : osDate(month, day, year), osTime(hour, minute, second), fReformat(true) {
    fText[0] = 0;
    fTemplate[0] = 0;
}

// Reads through the getters, so a local date-time passed as either argument contributes its local
// fields. The flags of both arguments are dropped.
osDateTime::osDateTime(osDate const& date, osTime const& time)
    : osDate(date.GetMonth(), date.GetDay(), date.GetYear()),
      osTime(time.GetHour(), time.GetMinute(), time.GetSecond()),
      fReformat(true) {
    fText[0] = 0;
    fTemplate[0] = 0;
}

osDateTime::osDateTime(osDate const& date)
    : osDate(date.GetMonth(), date.GetDay(), date.GetYear()), fReformat(true) {
    fText[0] = 0;
    fTemplate[0] = 0;
}

osDateTime::osDateTime(osDateTime const& o) : osDate(o), osTime(o), fReformat(o.fReformat) {
    // The base copy constructors start both flags at false, so they are restored here.
    fDateFlag = o.fDateFlag;
    fTimeGiven = o.fTimeGiven;
    std::memcpy(fText, o.fText, sizeof fText);
    std::memcpy(fTemplate, o.fTemplate, sizeof fTemplate);
}

osDateTime::~osDateTime() = default;

int osDateTime::GetYear() const {
    return fYear;
}
int osDateTime::GetMonth() const {
    return fMonth;
}
int osDateTime::GetDay() const {
    return fDay;
}
int osDateTime::GetDayOfWeek() const {
    return osDate::GetDayOfWeek();
}
// Date and time hooks both lead to DateTimeHasChanged, which leaves a derived class a single place
// to react to a change.
void osDateTime::DateHasChanged() {
    DateTimeHasChanged();
}
int osDateTime::GetHour() const {
    return fHour;
}
int osDateTime::GetMinute() const {
    return fMinute;
}
int osDateTime::GetSecond() const {
    return fSecond;
}
osTimeZoneInfo const& osDateTime::GetTimeZoneInfo() const {
    return kGMTTimeZoneInfo;
}
void osDateTime::SetTimeZoneInfo(osTimeZoneInfo const&) {}
void osDateTime::TimeHasChanged() {
    DateTimeHasChanged();
}
void osDateTime::DateTimeHasChanged() {
    fReformat = true;
}

// The daylight flag of -1 lets mktime decide whether daylight saving applies to these fields. The
// weekday is brought to the tm's 0-based form, so a failed lookup becomes -1; mktime ignores
// weekday and day of year on input.
bool osDateTime::BuildTM(tm& out) const {
    return FillTM(out, GetYear(), GetMonth(), GetDay(), GetHour(), GetMinute(), GetSecond(),
                  GetDayOfWeek() - 1, 0, -1);
}

bool osDateTime::LocalInstant(time_t& out) const {
    tm t;
    return BuildTM(t) && LocalToTime(t, out);
}

// Does not run the change hook; a caller that changes a live object must do so afterwards. The
// range check comes before the first write, so failure leaves the old value whole. A tm with year
// 70 and month 0 is stored as January 1970.
bool osDateTime::StoreGMTFields(tm const& t) {
    if (!FullYearFits(t)) return false;
    fSecond = t.tm_sec;
    fMinute = t.tm_min;
    fHour = t.tm_hour;
    fDay = t.tm_mday;
    fMonth = t.tm_mon + 1;
    fYear = t.tm_year + 1900;
    return true;
}

// A null or unrepresentable tm is ignored. On a local date-time the hook also refreshes the local
// fields.
void osDateTime::SetDateTime(tm const* t) {
    if (!t || !StoreGMTFields(*t)) return;
    fReformat = true;
    DateHasChanged();
}

// The getters' fields are taken as local wall-clock time. On a local date-time that moves the value by
// exactly n seconds; on a plain (GMT) value in a zone other than GMT the result is also moved by the
// zone's offset at that moment.
osDateTime& osDateTime::AddSeconds(long long n) {
    time_t when;
    tm g;
    if (!LocalInstant(when)) return *this;
    when += TruncatedSeconds(n);
    if (!gmtime_r(&when, &g) || !StoreGMTFields(g)) return *this;
    fReformat = true;
    // For a local date-time this hook carries the new GMT fields into the local ones; without it
    // the getters would go on answering the old time.
    DateHasChanged();
    return *this;
}

// The result is a plain GMT value even when called on a local date-time, and it does not inherit
// the text template. If the conversion fails, its fields are all 0.
osDateTime osDateTime::PlusSeconds(long long n) const {
    osDateTime result;
    time_t when;
    tm g;
    if (!LocalInstant(when)) return result;
    when += TruncatedSeconds(n);
    if (gmtime_r(&when, &g)) result.StoreGMTFields(g);
    return result;
}

bool osDateTime::WithinDaylightSavingsTime() const {
    return ObservingDaylightSavings(fYear, fMonth, fDay, fHour);
}

bool osDateTime::ObservingDaylightSavingsTime() const {
    // A zone set up to ignore daylight saving has shift 0 and is answered here, before the
    // calendar rule is consulted.
    if (GetTimeZoneInfo().GetDaylightShift() == 0) return false;
    return WithinDaylightSavingsTime();
}

osLocalDateTime osDateTime::GetLocalDateTime() const {
    return osLocalDateTime(*this);
}

int osDateTime::Compare(osDateTime const& o) const {
    int c = CompareDates(fYear, fMonth, fDay, o.fYear, o.fMonth, o.fDay);
    if (c != 0) return c;
    return CompareTimes(fHour, fMinute, fSecond, o.fHour, o.fMinute, o.fSecond);
}

bool osDateTime::operator<(osDateTime const& o) const {
    return Compare(o) < 0;
}
bool osDateTime::operator<=(osDateTime const& o) const {
    return Compare(o) <= 0;
}
bool osDateTime::operator==(osDateTime const& o) const {
    return Compare(o) == 0;
}
bool osDateTime::operator>=(osDateTime const& o) const {
    return Compare(o) >= 0;
}
bool osDateTime::operator>(osDateTime const& o) const {
    return Compare(o) > 0;
}

// ---- osLocalDateTime ----

osLocalDateTime::osLocalDateTime() : fLinked(true) {
    fZone.SetTimeZone(kLocalTimeZone, false);
}

// The base copy supplies the GMT fields and the local ones are derived from them. They stay 0 if
// the C library cannot convert the value.
osLocalDateTime::osLocalDateTime(osDateTime const& gmt) : osDateTime(gmt), fLinked(false) {
    fZone.SetTimeZone(kLocalTimeZone, false);
    UpdateLocalTimeFromGMT();
    fLinked = true;
}

osLocalDateTime::osLocalDateTime(osDate const& localDate, osTime const& localTime)
    : fLinked(false),
      fLocalDate(localDate.GetMonth(), localDate.GetDay(), localDate.GetYear()),
      fLocalTime(localTime.GetHour(), localTime.GetMinute(), localTime.GetSecond()) {
    fZone.SetTimeZone(kLocalTimeZone, false);
    // Runs in the constructor body, where this class's getter overrides are already in effect, so
    // the conversion reads the local fields just initialized.
    UpdateGMTFromLocalTime();
}

osLocalDateTime::osLocalDateTime(int year, int month, int day, int hour, int minute, int second)
    : fLinked(false), fLocalDate(month, day, year), fLocalTime(hour, minute, second) {
    fZone.SetTimeZone(kLocalTimeZone, false);
    UpdateGMTFromLocalTime();
}

osLocalDateTime::osLocalDateTime(osLocalDateTime const& o) : osDateTime(o), fLinked(true), fZone(o.fZone) {
    fLocalDate.SetDate(o.fLocalDate);  // these copy the flag bytes too
    fLocalTime.SetTime(o.fLocalTime);
}

osLocalDateTime::~osLocalDateTime() = default;

// The date and time setters of this class change the local part first and then recompute GMT from
// it. The local fields are not normalized on the way, so stepwise changes work: from 31 January,
// SetMonth(2) holds 31 February until SetDay(1) makes it 1 February.
void osLocalDateTime::SetDate(osDate const& date) {
    fLocalDate.SetDate(date.GetMonth(), date.GetDay(), date.GetYear());
    UpdateGMTFromLocalTime();
}

void osLocalDateTime::SetDate(int month, int day, int year) {
    fLocalDate.SetDate(month, day, year);
    UpdateGMTFromLocalTime();
}

void osLocalDateTime::SetDate(osMonthName month, int day, int year) {
    SetDate(int(month), day, year);
}

void osLocalDateTime::SetYear(int year) {
    fLocalDate.SetYear(year);
    UpdateGMTFromLocalTime();
}

void osLocalDateTime::SetMonth(int month) {
    fLocalDate.SetMonth(month);
    UpdateGMTFromLocalTime();
}

void osLocalDateTime::SetMonth(osMonthName month) {
    SetMonth(int(month));
}

void osLocalDateTime::SetDay(int day) {
    fLocalDate.SetDay(day);
    UpdateGMTFromLocalTime();
}

int osLocalDateTime::GetYear() const {
    return fLocalDate.GetYear();
}
int osLocalDateTime::GetMonth() const {
    return fLocalDate.GetMonth();
}
int osLocalDateTime::GetDay() const {
    return fLocalDate.GetDay();
}
int osLocalDateTime::GetDayOfWeek() const {
    return fLocalDate.GetDayOfWeek();
}
int osLocalDateTime::GetHour() const {
    return fLocalTime.GetHour();
}
int osLocalDateTime::GetMinute() const {
    return fLocalTime.GetMinute();
}
int osLocalDateTime::GetSecond() const {
    return fLocalTime.GetSecond();
}
osTimeZoneInfo const& osLocalDateTime::GetTimeZoneInfo() const {
    return fZone;
}
// Only stores the zone. Conversions between the two forms go through the C library's zone, so
// neither set of fields moves.
void osLocalDateTime::SetTimeZoneInfo(osTimeZoneInfo const& zone) {
    fZone = zone;
}

void osLocalDateTime::DateTimeHasChanged() {
    fReformat = true;
    // While UpdateGMTFromLocalTime runs, the link is off; otherwise its hook call would come back
    // here and overwrite the local fields it had just read.
    if (fLinked) UpdateLocalTimeFromGMT();
}

osDate const& osLocalDateTime::GetDate() const {
    return fLocalDate;
}
osTime const& osLocalDateTime::GetTime() const {
    return fLocalTime;
}
int osLocalDateTime::GetHour12() const {
    return fLocalTime.GetHour12();
}
bool osLocalDateTime::PM() const {
    return fLocalTime.PM();
}

void osLocalDateTime::SetTime(osTime const& time) {
    fLocalTime.SetTime(time.GetHour(), time.GetMinute(), time.GetSecond());
    UpdateGMTFromLocalTime();
}

void osLocalDateTime::SetTime(int hour, int minute, int second) {
    fLocalTime.SetTime(hour, minute, second);
    UpdateGMTFromLocalTime();
}

void osLocalDateTime::SetHour(int hour) {
    fLocalTime.SetHour(hour);
    UpdateGMTFromLocalTime();
}

void osLocalDateTime::SetMinute(int minute) {
    fLocalTime.SetMinute(minute);
    UpdateGMTFromLocalTime();
}

void osLocalDateTime::SetSecond(int second) {
    fLocalTime.SetSecond(second);
    UpdateGMTFromLocalTime();
}

// UpdateLocalTimeFromGMT passes false, because the GMT fields are then the source and must not be
// recomputed from their own result. Callers for whom the tm is the new value pass true.
void osLocalDateTime::SetLocalDateTime(tm const* t, bool updateGMT) {
    if (!t || !FullYearFits(*t)) return;
    fLocalDate.SetDate(t->tm_mon + 1, t->tm_mday, t->tm_year + 1900);
    fLocalTime.SetTimeRaw(t->tm_hour, t->tm_min, t->tm_sec);
    if (updateGMT) UpdateGMTFromLocalTime();
}

// Derived afresh from the local fields rather than copied from the stored GMT ones; all fields are
// 0 when the conversion fails.
osDateTime osLocalDateTime::GetGMTDateTime() const {
    osDateTime result;
    time_t when;
    tm g;
    if (LocalInstant(when) && gmtime_r(&when, &g)) result.SetDateTime(&g);
    return result;
}

// LocalInstant reads the local fields through the getters, and gmtime_r turns that instant into
// GMT. One hour east of GMT, local 0:30 on 1 January is stored as 23:30 on 31 December of the year
// before. If the conversion fails, the GMT fields keep their former value.
void osLocalDateTime::UpdateGMTFromLocalTime() {
    fLinked = false;
    time_t when;
    tm g;
    if (LocalInstant(when) && gmtime_r(&when, &g) && StoreGMTFields(g)) {
        fReformat = true;
        DateHasChanged();
    }
    // Reached on failure as well, so later changes to the GMT fields still refresh the local ones.
    fLinked = true;
}

void osLocalDateTime::UpdateLocalTimeFromGMT() {
    tm t;
    // The daylight flag of 0 matters: gmtime_r sets the same value inside GMTTMToLocal, so both
    // mktime calls there read their fields as standard time and their difference is the standard
    // offset.
    if (!FillTM(t, fYear, fMonth, fDay, fHour, fMinute, fSecond, 0, 0, 0)) return;
    if (GMTTMToLocal(&t)) SetLocalDateTime(&t, false);
}

// ---- clock ----

osDateTime osGetCurrentGMTDateTime(bool precise) {
    osDateTime result;
    osGetCurrentGMTDateTime(result, precise);
    return result;
}

// The second argument is ignored; the clock is read in whole seconds. If out is a local date-time,
// its local fields follow through the change hook.
void osGetCurrentGMTDateTime(osDateTime& out, bool) {
    time_t now = std::time(nullptr);
    tm g;
    if (gmtime_r(&now, &g)) out.SetDateTime(&g);
}

osLocalDateTime osGetCurrentLocalDateTime() {
    osLocalDateTime result;
    osGetCurrentLocalDateTime(result);
    return result;
}

void osGetCurrentLocalDateTime(osLocalDateTime& out) {
    time_t now = std::time(nullptr);
    tm lt;
    // Passing true derives the GMT fields from the local ones, so both forms describe the same
    // moment.
    if (localtime_r(&now, &lt)) out.SetLocalDateTime(&lt, true);
}

osTimeZoneInfo osGetCurrentTimeZoneInfo(bool ignoreDaylightSaving) {
    osTimeZoneInfo result;
    osGetCurrentTimeZoneInfo(result, ignoreDaylightSaving);
    return result;
}

void osGetCurrentTimeZoneInfo(osTimeZoneInfo& out, bool ignoreDaylightSaving) {
    out.SetTimeZone(kLocalTimeZone, ignoreDaylightSaving);
}

bool osObservingDaylightSavings() {
    return false;
}

// ---- calendar ----

int osDaysInMonth(int year, int month) {
    switch (month) {
        case 2:
            return osIsLeapYear(year) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        default:
            // A month outside 1 to 12 has no days, which lets callers detect it.
            return 0;
    }
}

bool osIsLeapYear(int year) {
    if (year % 4 != 0) return false;
    // Century years up to here are leap years: 1500 is one, while 1700 and 1900 are not and 2000
    // is.
    if (year <= 1581) return true;
    return year % 100 != 0 || year % 400 == 0;
}

// Steps from the weekday of the 1st to the wanted one, adding a week when that would go backwards.
// 1 April 2024 is a Monday (2); for Sunday (1) the difference is -1, giving 1 - 1 + 7 = 7.
int osGetFirstWeekdayInMonth(int year, int month, osDayOfWeek weekday) {
    int d = osDate(month, 1, year).GetDayOfWeek();
    int diff = int(weekday) - d;
    return 1 + diff + (diff < 0 ? 7 : 0);
}

// Counts back from the month's last day. 31 October 2024 is a Thursday (5): Sunday (1) gives 31 -
// 4 = 27, and Saturday (7) gives 31 + 2 - 7 = 26.
int osGetLastWeekdayInMonth(int year, int month, osDayOfWeek weekday) {
    int n = osDaysInMonth(year, month);
    int d = osDate(month, n, year).GetDayOfWeek();
    int w = int(weekday);
    return w <= d ? n + (w - d) : n + (w - d) - 7;
}

// Signed and without wrapping at midnight: from 23:50 to 0:10 is -85200, not 1200.
long long osSecondsBetween(osTime& a, osTime& b) {
    return a.TimeToSeconds() - b.TimeToSeconds();
}

// Both values are read as local wall-clock time through their getters, so they should be of the
// same kind; pairing a plain GMT value with a local one adds the zone's offset to the result.
long long osSecondsBetween(osDateTime& a, osDateTime& b) {
    time_t ta;
    time_t tb;
    if (!a.LocalInstant(ta) || !b.LocalInstant(tb)) return 0;
    return static_cast<long long>(ta) - static_cast<long long>(tb);
}

bool GMTTMToLocal(tm* t) {
    if (!t) return false;
    // mktime normalizes the tm it is given, so it works on a copy and the caller's tm stays intact
    // until success.
    tm work = *t;
    time_t first;
    // Reads the GMT fields as if they were local, which misses the true instant by the zone's
    // offset. One hour east, 12:00 GMT gives 11:00; repeating the step gives 10:00, the difference
    // of an hour leads back to 12:00 GMT, and localtime_r answers 13:00.
    if (!LocalToTime(work, first)) return false;
    tm g;
    if (!gmtime_r(&first, &g)) return false;
    time_t second;
    if (!LocalToTime(g, second)) return false;
    // first - second is the zone's offset at that moment; the true instant lies that far back.
    time_t instant = first + (first - second);
    tm local;
    if (!localtime_r(&instant, &local)) return false;
    *t = local;
    return true;
}

// Applies one fixed calendar rule whatever rules the process's zone has; the C library is used
// only to find weekdays.
bool ObservingDaylightSavings(int year, int month, int day, int hour) {
    switch (month) {
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
            return true;
        case 4: {
            // The first Sunday falls on the 7th at the latest, so later days need no weekday
            // lookup.
            if (day > 7) return true;
            int f = osGetFirstWeekdayInMonth(year, 4, kSunday);
            if (day > f) return true;
            if (day == f) return hour >= 2;
            return false;
        }
        case 10: {
            // The last Sunday of October is never before the 25th, so these days need no lookup;
            // the 24th is settled by the comparison below.
            if (day <= 23) return true;
            int l = osGetLastWeekdayInMonth(year, 10, kSunday);
            if (day < l) return true;
            // On the last day, hours 0 and 1 still count and 2:00 ends the period, mirroring the
            // start at 2:00 in April.
            if (day == l) return hour <= 1;
            return false;
        }
        default:
            return false;
    }
}

}  // namespace orvik
