// Date and time values of the platform layer: a calendar date, a time of day, a GMT date-time with a
// cached text form, a date-time kept both as GMT and as the machine's local time, and a zone offset.
//
// All calendar conversion goes through the C library (mktime, gmtime_r, localtime_r, the global
// `timezone`), so results follow the process's TZ setting. Values the C library cannot convert are
// left as they were. The values are plain data and belong to the thread that uses them.
#pragma once

#include <ctime>

namespace orvik {

// Name tables indexed by the 1-based month or weekday; index 0 holds the empty text.
extern char const* const kWeekdayNames[9];
extern char const* const kShortWeekdayNames[9];
extern char const* const kMonthNames[13];
extern char const* const kShortMonthNames[13];

enum osMonthName : int {
    kJanuary = 1,
    kFebruary,
    kMarch,
    kApril,
    kMay,
    kJune,
    kJuly,
    kAugust,
    kSeptember,
    kOctober,
    kNovember,
    kDecember
};

enum osDayOfWeek : int { kSunday = 1, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

enum osTimeZone : int { kLocalTimeZone = 1, kGMTTimeZone = 2 };

// Fixed text templates of a date-time (see osDateText.h).
enum DateTimeFormat : int {
    kDateTimeOwnFormat = 1,  // the object's own template
    kDateTimeShort = 2,      // "%m/%d/%y %H:%M:%S"
    kDateTimeShortZone = 3,  // "%m/%d/%y %H:%M:%S %z"
    kDateTimeHTTP = 4        // "%a, %d %b %Y %T GMT"
};

class osLocalDateTime;
class osTimeZoneInfo;

// A calendar date: year (full), month 1-12, day 1-31. Fields are stored as given, never checked.
class osDate {
public:
    osDate();
    osDate(int month, int day, int year);
    osDate(osMonthName month, int day, int year);
    osDate(osDate const& other);  // the flag byte starts false
    osDate& operator=(osDate const&) = default;
    virtual ~osDate();

    virtual void SetDate(osDate const& other);  // copies the flag byte too
    virtual void SetDate(int month, int day, int year);
    virtual void SetDate(osMonthName month, int day, int year);
    virtual void SetYear(int year);
    virtual void SetMonth(int month);
    virtual void SetMonth(osMonthName month);
    virtual void SetDay(int day);
    virtual int GetYear() const;
    virtual int GetMonth() const;
    virtual int GetDay() const;
    // 1 = Sunday .. 7 = Saturday; 0 when the C library cannot convert the date.
    virtual int GetDayOfWeek() const;
    virtual void DateHasChanged();

    char const* GetDayOfWeekString(bool abbreviated) const;
    char const* GetMonthString(bool abbreviated) const;

    bool operator<(osDate const& o) const;
    bool operator<=(osDate const& o) const;
    bool operator==(osDate const& o) const;
    bool operator>=(osDate const& o) const;
    bool operator>(osDate const& o) const;

protected:
    int fYear;
    int fMonth;
    int fDay;
    bool fDateFlag;
};

// A time of day. Hours are not wrapped at 24 and may be negative after arithmetic.
class osTime {
public:
    osTime();
    osTime(int hour, int minute, int second);
    explicit osTime(unsigned long seconds);
    osTime(osTime const& other);  // the time-given flag starts false
    osTime& operator=(osTime const&) = default;
    virtual ~osTime();

    virtual void SetTime(osTime const& other);  // copies the time-given flag too
    virtual void SetTime(int hour, int minute, int second);
    virtual void SetTimeRaw(int hour, int minute, int second);  // no change hook
    virtual void SetHour(int hour);
    virtual void SetMinute(int minute);
    virtual void SetSecond(int second);
    virtual int GetHour() const;
    virtual int GetHour12() const;
    virtual int GetMinute() const;
    virtual int GetSecond() const;
    virtual bool PM() const;
    virtual void SetTimeFromString(char const* text, char const* tmpl);
    virtual void TimeHasChanged();

    long long TimeToSeconds() const;
    osTime& AddSeconds(long long n);  // only the low 32 bits of n count; no change hook

    // Set by the parsers when the text carried a time of day.
    bool HasTimeGiven() const { return fTimeGiven; }
    void SetTimeGiven(bool given) { fTimeGiven = given; }

    bool DecodeDateString(char const*& text, char code, char const* pad);

    // Time-only formatting is not available; both answer a fixed notice.
    char const* GetTime(char const* tmpl);
    void FormatDateTimeString(char* out, int size, char const* tmpl) const;

    bool operator<(osTime const& o) const;
    bool operator<=(osTime const& o) const;
    bool operator==(osTime const& o) const;
    bool operator>=(osTime const& o) const;
    bool operator>(osTime const& o) const;

protected:
    int fHour;
    int fMinute;
    int fSecond;
    bool fTimeGiven;
};

// A zone: offset east of GMT (hours and minutes, negative west of it), the daylight-saving shift in
// minutes (60, or 0 when daylight saving is to be ignored) and the zone code.
class osTimeZoneInfo {
public:
    osTimeZoneInfo();  // GMT: offset 0:00:00, shift 60
    ~osTimeZoneInfo();

    void SetTimeZone(osTimeZone zone, bool ignoreDaylightSaving);

    osTime const& GetOffset() const { return fOffset; }
    void SetOffset(int hours, int minutes) { fOffset.SetTimeRaw(hours, minutes, 0); }
    int GetDaylightShift() const { return fShift; }
    void SetDaylightShift(int minutes) { fShift = minutes; }
    int GetZone() const { return fZone; }

private:
    osTime fOffset;
    int fShift;
    int fZone;
};

// Every translation unit that uses the date interface owns its own GMT zone info.
static osTimeZoneInfo const kGMTTimeZoneInfo;

// A GMT date-time with a lazily rebuilt text form (template and text at most 59 characters each).
class osDateTime : public osDate, public osTime {
public:
    static constexpr int kTextSize = 60;

    osDateTime();
    osDateTime(int year, int month, int day, int hour, int minute, int second);
    osDateTime(osDate const& date, osTime const& time);
    explicit osDateTime(osDate const& date);
    osDateTime(char const* text, DateTimeFormat format);
    osDateTime(char const* text, char const* tmpl);
    osDateTime(osDateTime const& other);  // every field, text and template included
    osDateTime& operator=(osDateTime const&) = default;
    ~osDateTime() override;

    using osDate::SetDate;
    using osDate::SetMonth;
    using osTime::SetTime;

    int GetYear() const override;
    int GetMonth() const override;
    int GetDay() const override;
    int GetDayOfWeek() const override;
    void DateHasChanged() override;
    int GetHour() const override;
    int GetMinute() const override;
    int GetSecond() const override;
    virtual osTimeZoneInfo const& GetTimeZoneInfo() const;
    virtual void SetTimeZoneInfo(osTimeZoneInfo const& zone);  // no effect on a GMT value
    virtual void SetDateTimeFormat(DateTimeFormat format);
    virtual void SetDateTimeFormatTemplate(char const* tmpl);
    void TimeHasChanged() override;
    virtual void DateTimeHasChanged();
    // Formats the value with `tmpl` into `out`; directives that do not fit whole are left out.
    virtual void FormatDateTimeString(char* out, int size, char const* tmpl) const;
    virtual void FormatInternalDateTimeString();
    virtual char const* GetDateTimeFormatString(DateTimeFormat format) const;
    virtual void AppendDateString(char*& out, int size, int& count, char code, char const* pad) const;

    // Stores the fields of a C tm (GMT) and runs the change hook.
    void SetDateTime(tm const* t);

    // The fields are read as local wall-clock time (see the notes in the implementation).
    osDateTime& AddSeconds(long long n);
    osDateTime PlusSeconds(long long n) const;

    bool ObservingDaylightSavingsTime() const;
    bool WithinDaylightSavingsTime() const;
    osLocalDateTime GetLocalDateTime() const;

    // Text forms.
    void SetDateTimeFromString(char const* text, char const* tmpl);
    bool DecodeDateString(char const*& text, char code, char const* pad);
    int AppendNum(char* out, long value, int width, char const* pad) const;
    char const* GetDateTime(DateTimeFormat format);
    char const* GetDateTime(char const* tmpl);
    void GetDateTime(char* out, int n);  // always NUL-terminated within n bytes
    void GetDateTime(char* out, int n, DateTimeFormat format) const;
    void GetDateTime(char* out, int n, char const* tmpl) const;

    // Compare the stored GMT fields; text and template do not count.
    bool operator<(osDateTime const& o) const;
    bool operator<=(osDateTime const& o) const;
    bool operator==(osDateTime const& o) const;
    bool operator>=(osDateTime const& o) const;
    bool operator>(osDateTime const& o) const;

protected:
    // A tm of the value read through the virtual getters (local fields for a local date-time).
    bool BuildTM(tm& out) const;
    // The instant that the getters' fields name when read as local wall-clock time (mktime).
    bool LocalInstant(time_t& out) const;
    // Writes GMT fields from a tm; false (and nothing written) when they do not fit.
    bool StoreGMTFields(tm const& t);
    int Compare(osDateTime const& o) const;
    friend long long osSecondsBetween(osDateTime& a, osDateTime& b);

    bool fReformat;
    char fText[kTextSize];
    char fTemplate[kTextSize];
};

// A date-time held as GMT (the inherited fields) and as local time. Getters answer local time;
// setters write the local form and recompute the GMT form.
class osLocalDateTime : public osDateTime {
public:
    osLocalDateTime();
    explicit osLocalDateTime(osDateTime const& gmt);
    osLocalDateTime(osDate const& localDate, osTime const& localTime);
    osLocalDateTime(int year, int month, int day, int hour, int minute, int second);
    osLocalDateTime(osLocalDateTime const& other);
    osLocalDateTime& operator=(osLocalDateTime const&) = default;
    ~osLocalDateTime() override;

    void SetDate(osDate const& date) override;
    void SetDate(int month, int day, int year) override;
    void SetDate(osMonthName month, int day, int year) override;
    void SetYear(int year) override;
    void SetMonth(int month) override;
    void SetMonth(osMonthName month) override;
    void SetDay(int day) override;
    int GetYear() const override;
    int GetMonth() const override;
    int GetDay() const override;
    int GetDayOfWeek() const override;
    int GetHour() const override;
    int GetMinute() const override;
    int GetSecond() const override;
    osTimeZoneInfo const& GetTimeZoneInfo() const override;
    void SetTimeZoneInfo(osTimeZoneInfo const& zone) override;
    void DateTimeHasChanged() override;
    virtual osDate const& GetDate() const;
    virtual osTime const& GetTime() const;
    int GetHour12() const override;
    bool PM() const override;
    void SetTime(osTime const& time) override;
    void SetTime(int hour, int minute, int second) override;
    void SetHour(int hour) override;
    void SetMinute(int minute) override;
    void SetSecond(int second) override;

    // Writes the local form from a tm; with `updateGMT`, recomputes the GMT form.
    void SetLocalDateTime(tm const* t, bool updateGMT);
    osDateTime GetGMTDateTime() const;
    void UpdateGMTFromLocalTime();
    void UpdateLocalTimeFromGMT();

private:
    bool fLinked;
    osDate fLocalDate;
    osTime fLocalTime;
    osTimeZoneInfo fZone;
};

// Clock.
osDateTime osGetCurrentGMTDateTime(bool precise = false);
void osGetCurrentGMTDateTime(osDateTime& out, bool precise = false);
osLocalDateTime osGetCurrentLocalDateTime();
void osGetCurrentLocalDateTime(osLocalDateTime& out);
osTimeZoneInfo osGetCurrentTimeZoneInfo(bool ignoreDaylightSaving);
void osGetCurrentTimeZoneInfo(osTimeZoneInfo& out, bool ignoreDaylightSaving);
bool osObservingDaylightSavings();  // daylight saving in GMT: never

// Calendar.
int osDaysInMonth(int year, int month);
bool osIsLeapYear(int year);  // Julian rule up to 1581, Gregorian from 1582
int osGetFirstWeekdayInMonth(int year, int month, osDayOfWeek weekday);
int osGetLastWeekdayInMonth(int year, int month, osDayOfWeek weekday);
long long osSecondsBetween(osTime& a, osTime& b);
long long osSecondsBetween(osDateTime& a, osDateTime& b);  // seconds from b to a; 0 if unconvertible

// Converts a tm holding GMT fields into local fields in place; false (tm unchanged) when the C
// library cannot convert it.
bool GMTTMToLocal(tm* t);
// Daylight saving from the first Sunday of April, 2:00, to the last Sunday of October, 2:00.
bool ObservingDaylightSavings(int year, int month, int day, int hour);

}  // namespace orvik
