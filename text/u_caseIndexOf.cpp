#include "text/u_caseIndexOf.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace orvik {

int u_caseIndexOf(icu::UnicodeString const& text, UChar const* pattern, int patternStart, int patternLength,
                  int start, int length) {
    if (pattern == nullptr || text.isBogus() || patternStart < 0) return -1;
    if (patternLength < 0) patternLength = u_strlen(pattern + patternStart);
    if (patternLength == 0) return -1;
    int32_t const textLength = text.length();
    if (start < 0) start = 0;
    if (start > textLength) start = textLength;
    if (length < 0 || length > textLength - start) length = textLength - start;
    int32_t const last = start + length - patternLength;
    for (int32_t i = start; i <= last; ++i) {
        if (text.caseCompare(i, patternLength, pattern, patternStart, patternLength, U_FOLD_CASE_DEFAULT) ==
            0)
            return i;
    }
    return -1;
}

}  // namespace orvik
