/*
 * Converts date records to and from a fixed little-endian byte layout, and their broken-down time
 * to and from the C library's struct tm. Storing and loading use the same offsets, so a change to
 * one must be matched in the other. Zone text entering a record through loading or from struct tm
 * passes one filter that keeps ASCII letters only. Nothing here checks field ranges or normalises
 * a date.
 */
#include "tags/date/DateRecord.h"

#include <cstring>

namespace orvik {

namespace {

void Put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

std::uint32_t Get32(unsigned char const* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would
    // overflow a signed int.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Negative values travel as two's complement: -1900 is 0xFFFFF894, stored as 94 F8 FF FF.
void PutInt(unsigned char* p, std::int32_t v) {
    Put32(p, static_cast<std::uint32_t>(v));
}

std::int32_t GetInt(unsigned char const* p) {
    return static_cast<std::int32_t>(Get32(p));
}

bool IsLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

orvik_date_t NewDate() {
    orvik_date_t r;
    std::memset(&r, 0, sizeof r);
    // Years count from 1900, so this is year 0; the daylight flag of -1 means unknown.
    r.tm.year = -1900;
    r.tm.mday = 1;
    r.tm.isdst = -1;
    return r;
}

void StoreDateRecord(orvik_date_t const& r, unsigned char out[kDateRecordSize]) {
    std::uint64_t reserved = static_cast<std::uint64_t>(r.reserved);
    Put32(out, static_cast<std::uint32_t>(reserved));
    Put32(out + 4, static_cast<std::uint32_t>(reserved >> 32));
    std::int32_t const fields[10] = {r.tm.sec,  r.tm.min,  r.tm.hour, r.tm.mday,  r.tm.mon,
                                     r.tm.year, r.tm.wday, r.tm.yday, r.tm.isdst, r.tm.gmtoff};
    for (int i = 0; i < 10; ++i) PutInt(out + 8 + 4 * i, fields[i]);
    // Other characters become zero in place, so "A1B" is stored with a gap; loading closes it and
    // gives "AB".
    for (int i = 0; i < 4; ++i)
        out[48 + i] =
            IsLetter(static_cast<unsigned char>(r.tm.zone[i])) ? static_cast<unsigned char>(r.tm.zone[i]) : 0;
    out[52] = static_cast<unsigned char>(r.msec);
    out[53] = static_cast<unsigned char>(r.msec >> 8);
    out[54] = out[55] = 0;
    PutInt(out + 56, r.notedOffset);
    out[60] = r.gmt;
    out[61] = r.timeOptional;
    out[62] = out[63] = 0;
}

void LoadDateRecord(unsigned char const in[kDateRecordSize], orvik_date_t& r) {
    std::memset(&r, 0, sizeof r);
    r.reserved = static_cast<std::int64_t>(std::uint64_t(Get32(in)) | std::uint64_t(Get32(in + 4)) << 32);
    std::int32_t* const fields[10] = {&r.tm.sec,  &r.tm.min,  &r.tm.hour, &r.tm.mday,  &r.tm.mon,
                                      &r.tm.year, &r.tm.wday, &r.tm.yday, &r.tm.isdst, &r.tm.gmtoff};
    for (int i = 0; i < 10; ++i) *fields[i] = GetInt(in + 8 + 4 * i);
    SetZoneLetters(r.tm, reinterpret_cast<char const*>(in + 48), 4);
    r.msec = static_cast<std::uint16_t>(in[52] | in[53] << 8);
    r.notedOffset = GetInt(in + 56);
    r.gmt = in[60];
    r.timeOptional = in[61];
}

// Gives the record that storing and then loading would give, without going through the bytes:
// padding cleared, zone letters packed to the front.
orvik_date_t AsStoredRecord(orvik_date_t const& record) {
    orvik_date_t out = record;
    std::memset(out.pad1, 0, sizeof out.pad1);
    std::memset(out.pad2, 0, sizeof out.pad2);
    char zone[sizeof out.tm.zone];
    std::memcpy(zone, record.tm.zone, sizeof zone);
    static constexpr char kNoZone[sizeof zone] = {};
    if (std::memcmp(zone, kNoZone, sizeof zone) != 0)  // the engine's conversions leave none
        SetZoneLetters(out.tm, zone, sizeof zone);
    return out;
}

// Packs the first letters that fit and zeroes the rest: "GMT+1" leaves "GMT". A full field has no
// terminating NUL, so readers must bound their length.
void SetZoneLetters(DateTM& t, char const* text, std::size_t length) {
    std::memset(t.zone, 0, sizeof t.zone);
    std::size_t n = 0;
    for (std::size_t i = 0; text && i < length && n < sizeof t.zone; ++i)
        if (IsLetter(static_cast<unsigned char>(text[i]))) t.zone[n++] = text[i];
}

void ToTM(DateTM const& in, struct tm& out) {
    std::memset(&out, 0, sizeof out);
    out.tm_sec = in.sec;
    out.tm_min = in.min;
    out.tm_hour = in.hour;
    out.tm_mday = in.mday;
    out.tm_mon = in.mon;
    out.tm_year = in.year;
    out.tm_wday = in.wday;
    out.tm_yday = in.yday;
    out.tm_isdst = in.isdst;
    out.tm_gmtoff = in.gmtoff;
    // The zone letters are not passed on, because this pointer needs NUL-terminated text that
    // outlives the call.
    out.tm_zone = nullptr;
}

void FromTM(struct tm const& in, DateTM& out) {
    out.sec = in.tm_sec;
    out.min = in.tm_min;
    out.hour = in.tm_hour;
    out.mday = in.tm_mday;
    out.mon = in.tm_mon;
    out.year = in.tm_year;
    out.wday = in.tm_wday;
    out.yday = in.tm_yday;
    out.isdst = in.tm_isdst;
    out.gmtoff = static_cast<std::int32_t>(in.tm_gmtoff);
    // A null zone gives length 0 and so an empty field, as does a numeric name such as "+03".
    SetZoneLetters(out, in.tm_zone, in.tm_zone ? std::strlen(in.tm_zone) : 0);
}

}  // namespace orvik
