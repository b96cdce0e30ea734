// The case-insensitive search of the system: the string members, the string operators of the value
// model and the string tags find text with it. Code points are compared after the simple lower-case
// mapping, one by one (surrogate pairs as one code point), so it can differ from a folding comparison.
// Pure functions; any thread.
#pragma once

#include <unicode/unistr.h>

#include <vector>

namespace orvik {

// A pattern lowered once, for searching many texts or one text many times with the rules below.
class CaseFinder {
public:
    // `length` units of `pattern` (pairs joined); an empty pattern matches at the start.
    CaseFinder(UChar const* pattern, int length);
    CaseFinder(CaseFinder const&) = delete;
    CaseFinder& operator=(CaseFinder const&) = delete;
    bool Empty() const { return fSize == 0; }
    // The index of the first match lying wholly in text[0, length), or -1.
    int Find(UChar const* text, int length) const;

private:
    // Short patterns (most) are held without an allocation.
    static constexpr int kInline = 24;
    UChar32 fInline[kInline];
    std::vector<UChar32> fLong;
    UChar32 const* fLowered = fInline;
    int fSize = 0;
};

// The first place in `text` (`length` units) where `sought` (`soughtLength` units) matches, code
// points compared after simple lower-casing, surrogate pairs joined; null when none. A null sought
// text (or a length below -1) matches at the start; a null text gives null; a length of -1 searches
// nothing. Exported to modules under this name (capi/orvik-exports.list).
UChar const* u_myStrFindFirst(UChar const* text, int length, UChar const* sought, int soughtLength);

// Clamps the range (start, length) to the text: a start below 0 becomes 0, one past the end the
// length; then a negative length becomes 0 and one reaching past the end stops at the end.
void myPinIndices(icu::UnicodeString const& text, int& start, int& length);

// The index in `text` (counted from its start) of the first occurrence of the units
// pattern[patternStart, patternStart + patternLength) lying wholly inside the clamped range
// (start, length) of `text`; -1 when there is none. Also -1 for a bogus text, a null pattern, a
// negative pattern start, a pattern length of 0, or a negative one where the pattern's unit at
// patternStart is U+0000; any other negative pattern length runs to the pattern's first U+0000.
// The caller keeps the pattern slice inside the pattern.
int u_caseIndexOf(icu::UnicodeString const& text, UChar const* pattern, int patternStart, int patternLength,
                  int start, int length);
// The same with a pattern lowered beforehand; -1 for a bogus text or an empty pattern.
int u_caseIndexOf(icu::UnicodeString const& text, CaseFinder const& pattern, int start, int length);

}  // namespace orvik
