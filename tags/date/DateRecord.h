// The date record every date value carries: a broken-down calendar time plus milliseconds and flags,
// kept in the value as 64 bytes of a fixed little-endian layout so that it survives copies, stored
// variables and the XML form of values unchanged on any machine.
//
// The in-memory record is plain data of fixed-width fields; the byte form is written and read field
// by field (`StoreDateRecord`, `LoadDateRecord`), never copied as a whole. The zone abbreviation is
// held as up to four letters in the record itself, never as an address, so a record from outside
// (stored values, `-privatedata`) cannot carry a pointer into the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace orvik {

inline constexpr std::size_t kDateRecordSize = 64;
inline constexpr std::uint16_t kNoMilliseconds = 0xFFFF;

// A broken-down time in the order and meaning of the C library's `struct tm` (year counts from 1900,
// month 0-11, weekday 0 = Sunday), with the zone abbreviation as letters, NUL-padded when shorter
// than four. Fields from outside may hold any value; every reader copes with that.
struct DateTM {
    std::int32_t sec;
    std::int32_t min;
    std::int32_t hour;
    std::int32_t mday;
    std::int32_t mon;
    std::int32_t year;
    std::int32_t wday;
    std::int32_t yday;
    std::int32_t isdst;   // 1 in effect, 0 not, -1 unknown
    std::int32_t gmtoff;  // seconds east of GMT as the C library filled it; 0 after the engine's conversions
    char zone[4];
};
static_assert(sizeof(DateTM) == 44, "the broken-down time fills bytes 8-51 of the record");

struct orvik_date_t {
    std::int64_t reserved;  // zero in every record made here, carried unchanged, never read
    DateTM tm;
    std::uint16_t msec;  // 0-999, kNoMilliseconds for none
    std::uint8_t pad1[2];
    std::int32_t notedOffset;  // zone offset noted when the value was made; written, never read
    std::uint8_t gmt;          // 1: the broken-down time is GMT
    std::uint8_t timeOptional;
    std::uint8_t pad2[2];
};
static_assert(sizeof(orvik_date_t) == kDateRecordSize, "the date record is exactly 64 bytes");

// The fresh record: 0000-01-01 00:00:00 local, daylight unknown, milliseconds 0.
orvik_date_t NewDate();

// The 64-byte form.
void StoreDateRecord(orvik_date_t const& record, unsigned char out[kDateRecordSize]);
// Reads a 64-byte form. Fields are taken as stored; of the zone bytes only the ASCII letters count,
// and the padding comes back zero.
void LoadDateRecord(unsigned char const in[kDateRecordSize], orvik_date_t& record);

// The record as its 64-byte form reads back (zone letters as LoadDateRecord keeps them, padding
// zero), without the bytes.
orvik_date_t AsStoredRecord(orvik_date_t const& record);

// Conversions to and from the C library's broken-down time. `ToTM` leaves `tm_zone` null (the record
// holds letters, not an address); `FromTM` keeps the letters of `tm_zone` (see SetZoneLetters).
void ToTM(DateTM const& in, struct tm& out);
void FromTM(struct tm const& in, DateTM& out);

// The first four ASCII letters of `text` (null: none), other characters skipped, NUL-padded.
void SetZoneLetters(DateTM& t, char const* text, std::size_t length);

}  // namespace orvik
