/*
 * Rebuilds the text in one left-to-right pass into a separate string, which replaces the original
 * at the end.
 */
#include "text/PreEscape.h"

#include <unicode/uchar.h>

namespace orvik {

namespace {

// The Unicode White_Space property: every white-space character is in the basic plane.
bool IsWhite(UChar c) {
    return u_isUWhiteSpace(c);
}

}  // namespace

void PreEscape(icu::UnicodeString* text) {
    if (!text || text->isBogus()) return;
    icu::UnicodeString out;
    int32_t n = text->length();
    for (int32_t i = 0; i < n;) {
        UChar c = text->charAt(i);
        if (c == u'\\' && i + 1 < n) {
            UChar next = text->charAt(i + 1);
            if (next == u'\\') {
                // Both go out together, so the second cannot start a continuation of its own when
                // white space follows.
                out.append(c).append(next);
                i += 2;
                continue;
            }
            if (IsWhite(next)) {
                i += 1;
                while (i < n && IsWhite(text->charAt(i))) ++i;
                continue;
            }
        }
        // A backslash that ends the text also lands here and stays.
        out.append(c);
        ++i;
    }
    *text = out;
}

}  // namespace orvik
