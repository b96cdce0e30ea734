/*
 * Finds a pattern in UTF-16 text by comparing lowered code points one at a time. CaseFinder lowers
 * its pattern once, and Find lowers the text as it goes. The u_caseIndexOf overloads first clamp
 * the range, then search from its start and turn the result back into an index counted from the
 * start of the text.
 */
#include "text/u_caseIndexOf.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace orvik {

namespace {

// The code point at `i` (a pair joined when its low half lies before `limit`); `i` moves past it.
UChar32 NextPoint(UChar const* text, int& i, int limit) {
    UChar32 c = text[i++];
    // A lead unit that is last before `limit` stands for itself, so nothing past the range is
    // read.
    if (U16_IS_LEAD(c) && i < limit && U16_IS_TRAIL(text[i])) c = U16_GET_SUPPLEMENTARY(c, text[i++]);
    return c;
}

// The simple lower-case mapping, ASCII without a call.
inline UChar32 Lower(UChar32 c) {
    if (c < 0x80) return c >= u'A' && c <= u'Z' ? c + 0x20 : c;
    return u_tolower(c);
}

}  // namespace

CaseFinder::CaseFinder(UChar const* pattern, int length) {
    if (!pattern || length <= 0) return;
    UChar32* to = fInline;
    if (length > kInline) {
        // Sized once for the worst case of one code point per unit, so the pointer kept in
        // fLowered stays valid; joined pairs leave fSize smaller.
        fLong.resize(static_cast<std::size_t>(length));
        to = fLong.data();
        fLowered = to;
    }
    for (int k = 0; k < length;) to[fSize++] = Lower(NextPoint(pattern, k, length));
}

int CaseFinder::Find(UChar const* text, int length) const {
    if (fSize == 0) return 0;
    if (!text) return -1;
    int const n = fSize;
    UChar32 const first = fLowered[0];
    for (int i = 0; i < length;) {
        int const start = i;
        UChar const unit = text[i];
        UChar32 c;
        if (unit < 0x80) {
            ++i;
            c = unit >= u'A' && unit <= u'Z' ? unit + 0x20 : unit;
        } else {
            c = Lower(NextPoint(text, i, length));
        }
        if (c != first) continue;
        // The rest is compared with a cursor of its own, so a failed try resumes just after its
        // first code point. "aab" in "aaab" fails at 0 and matches at 1.
        int t = i;
        int k = 1;
        for (; k < n && t < length; ++k)
            if (Lower(NextPoint(text, t, length)) != fLowered[k]) break;
        // Text that runs out early leaves k below n, so a partial match at the end does not count.
        if (k == n) return start;
    }
    return -1;
}

UChar const* u_myStrFindFirst(UChar const* text, int length, UChar const* sought, int soughtLength) {
    if (!sought || soughtLength < -1) return text;
    if (!text || length < -1) return nullptr;
    if (soughtLength <= 0) return soughtLength == 0 ? text : nullptr;
    int const at = CaseFinder(sought, soughtLength).Find(text, length);
    return at >= 0 ? text + at : nullptr;
}

void myPinIndices(icu::UnicodeString const& text, int& start, int& length) {
    int const n = text.length();
    if (start < 0)
        start = 0;
    else if (start > n)
        start = n;
    // Comparing with what is left after `start` avoids the sum start + length, which could
    // overflow. For 10 units, start 7 and length 9 give length 3.
    if (length < 0)
        length = 0;
    else if (length > n - start)
        length = n - start;
}

int u_caseIndexOf(icu::UnicodeString const& text, UChar const* pattern, int patternStart, int patternLength,
                  int start, int length) {
    if (text.isBogus() || pattern == nullptr || patternStart < 0 || patternLength == 0) return -1;
    UChar const* sought = pattern + patternStart;
    if (patternLength < 0) {
        if (sought[0] == 0) return -1;
        patternLength = u_strlen(sought);
    }
    myPinIndices(text, start, length);
    UChar const* const units = text.getBuffer();
    UChar const* hit = u_myStrFindFirst(units + start, length, sought, patternLength);
    return hit ? static_cast<int>(hit - units) : -1;
}

int u_caseIndexOf(icu::UnicodeString const& text, CaseFinder const& pattern, int start, int length) {
    if (text.isBogus() || pattern.Empty()) return -1;
    myPinIndices(text, start, length);
    UChar const* const units = text.getBuffer();
    int const at = pattern.Find(units + start, length);
    return at >= 0 ? start + at : -1;
}

}  // namespace orvik
