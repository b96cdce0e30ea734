// Reads one line of an FTP "LIST" answer: the entry's name, whether it may be a folder or a file, its
// size and its modification time. Knows the EPLF form, UNIX-style long listings (with and without a
// group column), VMS listings and MS-DOS listings. Pure: a function of the line's bytes and the clock.
// A number beyond the 64-bit range, and a time beyond a time value's, stays at the end it passed.
//
// Threads: any; the process-wide base offset is computed once.
#pragma once

#include <cstdint>
#include <ctime>

namespace orvik {

struct ftpparse {
    char const* name;  // points into the line, not NUL-terminated
    int namelen;
    int flagtrycwd;   // 1: may be a folder
    int flagtryretr;  // 1: may be a file
    int sizetype;     // FTPPARSE_SIZE_*
    long size;
    int mtimetype;  // FTPPARSE_MTIME_*
    std::time_t mtime;
    int idtype;  // FTPPARSE_ID_*
    char const* id;
    int idlen;
};

constexpr int FTPPARSE_SIZE_UNKNOWN = 0;
constexpr int FTPPARSE_SIZE_BINARY = 1;
constexpr int FTPPARSE_MTIME_UNKNOWN = 0;
constexpr int FTPPARSE_MTIME_LOCAL = 1;         // exact
constexpr int FTPPARSE_MTIME_REMOTEMINUTE = 2;  // the server's wall clock read as UTC, to the minute
constexpr int FTPPARSE_MTIME_REMOTEDAY = 3;     // the same, day only
constexpr int FTPPARSE_ID_UNKNOWN = 0;
constexpr int FTPPARSE_ID_FULL = 1;

// 1 when the line was read into `record` (cleared first), 0 when it is not a listing line. The line
// is not changed; name and id point into it.
int ftpparse(struct ftpparse* record, char const* line, int length);
// The same, with "now" (seconds since 1970, less the base offset) given: a UNIX line that shows a time
// and no year is dated in the year that puts it at most 350 days before `now`.
int ftpparse_at(struct ftpparse* record, char const* line, int length, std::int64_t now);

// Seconds from 1970-01-01 to the start of the day (month 0 to 11), proleptic Gregorian calendar.
std::int64_t totai(std::int64_t year, std::int64_t month, std::int64_t mday);
// The current time less the base offset; computes the base offset once.
std::int64_t initnow();
// Seconds to add to a calendar result to get a system time (0 where time starts at 1970 UTC).
std::int64_t ftpparse_base();

}  // namespace orvik
