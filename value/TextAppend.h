// Appending to a text object without ICU's general append, which checks for overlapping sources,
// self-appends and bogus strings on every call: the hot appends (page output, += on a string) write
// straight into the buffer the string opens for writing, growing it as ICU does when it is full.
#pragma once

#include <unicode/unistr.h>

#include <climits>
#include <cstring>

namespace orvik {

inline void AppendUChars(icu::UnicodeString& dest, UChar const* src, int32_t length) {
    if (length <= 0) return;
    int32_t const old = dest.length();
    int32_t const capacity = dest.getCapacity();
    UChar const* own = dest.getBuffer();
    // A source inside the string's own buffer, a bogus string or a length that would overflow take
    // the general way.
    if (!own || (src >= own && src < own + capacity) || length > INT32_MAX / 2 - old) {
        dest.append(src, 0, length);
        return;
    }
    int32_t const needed = old + length;
    int32_t const wanted = needed <= capacity ? needed : needed + (needed >> 2) + 128;
    UChar* buffer = dest.getBuffer(wanted);
    if (!buffer) {
        // Could not grow: the general way reports it as ICU does (a bogus string).
        dest.append(src, 0, length);
        return;
    }
    UChar* const to = buffer + old;
    if (length <= 8) {
        for (int32_t i = 0; i < length; ++i) to[i] = src[i];
    } else {
        std::memcpy(to, src, static_cast<std::size_t>(length) * sizeof(UChar));
    }
    dest.releaseBuffer(needed);
}

inline void AppendUChars(icu::UnicodeString& dest, icu::UnicodeString const& src) {
    if (&src == &dest) {
        dest.append(src);
        return;
    }
    AppendUChars(dest, src.getBuffer(), src.length());
}

}  // namespace orvik
