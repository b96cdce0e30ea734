// Feeds arbitrary bytes to the date parser and formatter and checks what they promise: a parse that
// succeeds leaves every field in its range, the parser stops inside its input, formatted text fits its
// buffer and says how long it is, and dropping the time never lengthens a format. Any violation aborts.
// Shared by the libFuzzer target and the corpus replay of the normal test run.
//
// The input is a format, a NUL byte and a date text; without a NUL it is the text alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "tags/date/DateEngine.h"
#include "tags/date/DateFormatter.h"
#include "tags/date/DateParser.h"

namespace orvik::fuzz {

inline void RequireDate(bool ok, char const* what) {
    if (!ok) {
        std::fprintf(stderr, "date invariant violated: %s\n", what);
        std::abort();
    }
}

inline void RequireNormalised(DateTM const& t) {
    RequireDate(t.sec >= 0 && t.sec <= 59 && t.min >= 0 && t.min <= 59 && t.hour >= 0 && t.hour <= 23,
                "time fields in range");
    RequireDate(t.mon >= 0 && t.mon <= 11 && t.mday >= 1 && t.mday <= DaysInMonth(t.year + 1900LL, t.mon),
                "date fields in range");
    RequireDate(t.wday == GetDayOfWeek(t.year + 1900LL, t.mon + 1LL, t.mday) &&
                    t.yday == GetDayOfYear(t.year + 1900LL, t.mon + 1LL, t.mday),
                "weekday and day of year follow the date");
    RequireDate(t.isdst >= -1 && t.isdst <= 1, "daylight flag");
}

inline void CheckFormat(std::string_view format, DateTM const& t) {
    char buf[kDateTextSize];
    std::size_t const n = OP_strftime(buf, sizeof buf, format, t, true);
    RequireDate(n < sizeof buf && n == ::strnlen(buf, sizeof buf), "formatted length");
    // A copy of exactly the format's bytes, so that the sanitizer sees a read past it.
    std::unique_ptr<char[]> copy(new char[format.size() ? format.size() : 1]);
    std::memcpy(copy.get(), format.data(), format.size());
    RequireDate(RemoveTimeFormat(copy.get(), format.size()) <= format.size(), "time removal never lengthens");
}

inline void CheckDateInput(std::uint8_t const* data, std::size_t size) {
    char const* const bytes = reinterpret_cast<char const*>(data);
    char const* nul = static_cast<char const*>(std::memchr(bytes, 0, size));
    std::string_view const format = nul ? std::string_view(bytes, static_cast<std::size_t>(nul - bytes)) : "";
    std::size_t const textStart = nul ? static_cast<std::size_t>(nul - bytes) + 1 : 0;
    // The text in a block of exactly its bytes.
    std::size_t const textSize = size - textStart;
    std::unique_ptr<char[]> block(new char[textSize ? textSize : 1]);
    std::memcpy(block.get(), bytes + textStart, textSize);
    std::string_view const text(block.get(), textSize);

    DateTM t = NewDate().tm;
    bool gmt = false;
    if (ParseDate(text, nullptr, t, &gmt) && t.mon != -1) RequireNormalised(t);
    CheckFormat(format, t);

    DateTM u = NewDate().tm;
    int offset = kNoZoneOffset;
    char const* stop = OP_strptime(text, format, u, &offset);
    RequireDate(!stop || (stop >= text.data() && stop <= text.data() + text.size()),
                "parser stops inside its input");
    DateTM v = NewDate().tm;
    if (ParseDate(text, &format, v, &gmt)) RequireNormalised(v);
    CheckFormat(format, u);

    DateTM w = NewDate().tm;
    std::int64_t const seconds = ParseTime(text, &w);
    RequireDate(seconds >= 0 && w.hour >= 0 && w.min >= 0 && w.min <= 59 && w.sec >= 0 && w.sec <= 59,
                "time text fields");
}

}  // namespace orvik::fuzz
