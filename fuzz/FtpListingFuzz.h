// Feeds arbitrary bytes to the FTP listing parser and checks what it promises: a line is read (1) or
// rejected (0); a read line's name and identifier lie inside it, its flags and kinds are the ones the
// record defines, and a size or time that is not given stays zero. Any violation aborts. Shared by the
// libFuzzer target and the corpus replay of the normal test run.
//
// The input is parsed whole and as the lines a listing's "\n" cuts it into, each in a block of exactly
// its bytes (so a read past a line is the sanitizer's), at the clock's now and at fixed and extreme ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "tags/io/FtpParse.h"

namespace orvik::fuzz {

inline void RequireListing(bool ok, char const* what) {
    if (!ok) {
        std::fprintf(stderr, "FTP listing invariant violated: %s\n", what);
        std::abort();
    }
}

inline bool Inside(char const* part, int length, char const* line, int size) {
    return length >= 0 && part >= line && length <= size && part - line <= size - length;
}

inline void CheckListingLine(char const* bytes, std::size_t size) {
    std::unique_ptr<char[]> block(new char[size ? size : 1]);
    std::memcpy(block.get(), bytes, size);
    char const* const line = block.get();
    int const length = static_cast<int>(size);
    constexpr std::int64_t kNows[] = {1781481600, 0, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t now : kNows) {
        struct ftpparse fp;
        int const read = ftpparse_at(&fp, line, length, now);
        RequireListing(read == 0 || read == 1, "answers 0 or 1");
        if (!read) continue;
        RequireListing(length >= 2, "a line of fewer than two bytes is rejected");
        RequireListing(fp.name && Inside(fp.name, fp.namelen, line, length), "the name lies inside the line");
        RequireListing(
            (fp.flagtrycwd == 0 || fp.flagtrycwd == 1) && (fp.flagtryretr == 0 || fp.flagtryretr == 1),
            "flags are 0 or 1");
        RequireListing(fp.sizetype == FTPPARSE_SIZE_UNKNOWN || fp.sizetype == FTPPARSE_SIZE_BINARY,
                       "size kind");
        RequireListing(fp.sizetype != FTPPARSE_SIZE_UNKNOWN || fp.size == 0, "no size given, none shown");
        RequireListing(fp.mtimetype >= FTPPARSE_MTIME_UNKNOWN && fp.mtimetype <= FTPPARSE_MTIME_REMOTEDAY,
                       "time kind");
        RequireListing(fp.mtimetype != FTPPARSE_MTIME_UNKNOWN || fp.mtime == 0, "no time given, none shown");
        RequireListing(fp.idtype == FTPPARSE_ID_UNKNOWN || fp.idtype == FTPPARSE_ID_FULL, "identifier kind");
        RequireListing(fp.idtype == FTPPARSE_ID_UNKNOWN ? !fp.id && fp.idlen == 0
                                                        : fp.id && Inside(fp.id, fp.idlen, line, length),
                       "the identifier lies inside the line");
    }
    struct ftpparse fp;
    ftpparse(&fp, line, length);
}

inline void CheckFtpListingInput(std::uint8_t const* data, std::size_t size) {
    char const* const bytes = reinterpret_cast<char const*>(data);
    CheckListingLine(bytes, size);
    for (std::size_t from = 0; from < size;) {
        char const* end = static_cast<char const*>(std::memchr(bytes + from, '\n', size - from));
        std::size_t const to = end ? static_cast<std::size_t>(end - bytes) : size;
        CheckListingLine(bytes + from, to - from);
        from = to + 1;
    }
}

}  // namespace orvik::fuzz
