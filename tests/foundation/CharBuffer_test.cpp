/*
 * Pins down the behaviour of the text buffer: how it sizes and grows its block, converts numbers
 * and character sets, searches, edits and encodes text, and hands its block to another owner. Many
 * tests walk a table, build a fresh buffer for each row and compare the result with the expected
 * text. The comparison goes through Text(), which also checks terminator and bounds, so an edit
 * that leaves the block inconsistent fails even when the characters are right. Capacities are
 * compared exactly, so a change to the growth rule shows up here.
 */
#include "foundation/CharBuffer.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <limits>
#include <string>
#include <vector>

using namespace orvik;

namespace {

// Reads the byte at Length() even when the buffer is full, so the block has to hold one byte more
// than Capacity() reports. A buffer without a block gives a marker text, to tell it from an empty
// one.
std::string Text(CharBuffer const& b) {
    if (!b.Data()) return "<no block>";
    EXPECT_EQ(b.Data()[b.Length()], 0) << "text not NUL-terminated";
    EXPECT_LE(b.Length(), b.Capacity());
    return std::string(b.Data(), static_cast<std::size_t>(b.Length()));
}

// Passes the size along, so bytes after an embedded NUL stay part of the text; a length of -1
// would stop at the first NUL.
CharBuffer Buf(std::string const& s) {
    return CharBuffer(s.data(), static_cast<int>(s.size()));
}

}  // namespace

TEST(CharBuffer, ConstructionCapacities) {
    // A default buffer starts with room for 25, not the 255 that the empty texts in the table get.
    CharBuffer def;
    EXPECT_EQ(def.Capacity(), 25);
    EXPECT_EQ(def.Length(), 0);
    EXPECT_EQ(def.Step(), 255);
    EXPECT_EQ(Text(def), "");

    struct Case {
        char const* text;
        int length;
        int capacity;
        char const* result;
    } const cases[] = {
        {"", -1, 255, ""},      {nullptr, 5, 255, ""}, {nullptr, -1, 255, ""}, {"abc", -1, 3, "abc"},
        {"abcdef", 2, 2, "ab"}, {"abc", 0, 255, ""},   {"abc", -7, 255, ""},
    };
    // A positive length sets the capacity: 2 of "abcdef" gives "ab" with room for 2. Length -1
    // measures the text. A null pointer, an empty string, a length of 0 and a length below -1
    // yield an empty text with room for 255.
    for (auto const& c : cases) {
        CharBuffer b(c.text, c.length);
        EXPECT_EQ(b.Capacity(), c.capacity) << c.length;
        EXPECT_EQ(Text(b), c.result);
    }
    CharBuffer withNul("a\0b", 3);
    EXPECT_EQ(withNul.Length(), 3);

    CharBuffer sized(128);
    EXPECT_EQ(sized.Capacity(), 128);
    EXPECT_EQ(Text(sized), "");

    // The copy constructor takes the text but not the step, which goes back to 255, and its
    // capacity is just the length of the text. Copying an empty buffer gives room for 255,
    // although the source has 25.
    CharBuffer src("abc", -1);
    src.SetStep(2048);
    CharBuffer copy(src);
    EXPECT_EQ(copy.Capacity(), 3);
    EXPECT_EQ(copy.Step(), 255);
    CharBuffer emptySource;
    CharBuffer emptyCopy(emptySource);
    EXPECT_EQ(emptyCopy.Capacity(), 255);
}

TEST(CharBuffer, GrowthRule) {
    CharBuffer b;
    // Growing doubles the capacity and adds the shortfall in whole steps. Here 30 characters into
    // 25 are 5 short, which makes one step of 255, so the capacity becomes 50 + 255 = 305.
    b.Append(std::string(30, 'x').c_str());
    EXPECT_EQ(b.Capacity(), 2 * 25 + 255);
    EXPECT_EQ(b.Length(), 30);

    // The shortfall is rounded up to whole steps.
    CharBuffer s(10);
    s.SetStep(4);
    s.Append("0123456789abcdefg");  // 7 bytes short: two steps
    EXPECT_EQ(s.Capacity(), 2 * 10 + 8);
    EXPECT_EQ(Text(s), "0123456789abcdefg");

    CharBuffer g(10);
    // GrowBufferSize applies the same rule to a shortfall of 1 and reaches 275, while
    // IncreaseBufferSize adds just the 5 asked for, without doubling or steps.
    g.GrowBufferSize(1);
    EXPECT_EQ(g.Capacity(), 20 + 255);
    g.IncreaseBufferSize(5);
    EXPECT_EQ(g.Capacity(), 280);

    // A size beyond the 32-bit capacity fails as an allocation failure and changes nothing.
    CharBuffer big("keep", -1);
    // Both calls must fail before the old block is given up, since the text and capacity are
    // checked afterwards. The second length, 4294967295, would turn into -1 if it were narrowed to
    // a signed 32-bit int.
    EXPECT_THROW(big.GrowBufferSize(2147483647), std::bad_alloc);
    EXPECT_THROW(big.Append(big.Data(), 4294967295u), std::bad_alloc);
    EXPECT_EQ(Text(big), "keep");
    EXPECT_EQ(big.Capacity(), 4);

    // A buffer without a block grows to exactly what it needs.
    CharBuffer r("abc", -1);
    // ReleaseBuffer gives up ownership, so the caller frees the block with delete[]. The buffer
    // stays usable, with a capacity of 0.
    delete[] r.ReleaseBuffer();
    EXPECT_EQ(r.Data(), nullptr);
    EXPECT_EQ(r.Capacity(), 0);
    EXPECT_EQ(r[0], 0);
    r += 'z';
    EXPECT_EQ(r.Capacity(), 1);
    EXPECT_EQ(Text(r), "z");
    // The block has room for 1 and needs 3, so the usual rule applies again: 2 * 1 plus one step
    // of 255.
    r.Append("ab");
    EXPECT_EQ(r.Capacity(), 2 + 255);

    // A fixed buffer (step below 1) cuts instead of growing.
    CharBuffer f(4);
    f.SetStep(0);
    f.Append("abcdef");
    EXPECT_EQ(Text(f), "abcd");
    f += 'x';
    EXPECT_EQ(Text(f), "abcd");
    EXPECT_EQ(f.Capacity(), 4);

    // Appending a piece of the buffer's own text while it grows.
    CharBuffer self("abcdefghijklmnopqrstuvwxy", -1);
    // The source lies inside the block being replaced, so the old block must stay readable until
    // the bytes are copied. 25 + 24 characters give 49, and the range 0, 0 then appends the whole
    // text to itself, giving 98.
    self.Append(self.Data() + 1, 24);
    EXPECT_EQ(Text(self), "abcdefghijklmnopqrstuvwxybcdefghijklmnopqrstuvwxy");
    self.Append(self, 0, 0);
    EXPECT_EQ(self.Length(), 98);
}

TEST(CharBuffer, Assignment) {
    CharBuffer a;
    // Assigning to a buffer with enough room keeps its capacity of 25; the released buffer below
    // gets a block of exactly 4.
    a = "hello";
    EXPECT_EQ(Text(a), "hello");
    EXPECT_EQ(a.Capacity(), 25);
    a = static_cast<char const*>(nullptr);
    EXPECT_EQ(Text(a), "");

    CharBuffer r("x", -1);
    delete[] r.ReleaseBuffer();
    r = "four";
    EXPECT_EQ(r.Capacity(), 4);
    EXPECT_EQ(Text(r), "four");

    CharBuffer src("copied text", -1);
    src.SetStep(2048);
    CharBuffer dst;
    // Assignment takes over the source's step, which the copy constructor does not. An empty
    // source is the exception: it clears the text and leaves the target's step of 2048 as it was.
    dst = src;
    EXPECT_EQ(Text(dst), "copied text");
    EXPECT_EQ(dst.Step(), 2048);
    CharBuffer empty("", -1);
    dst = empty;
    EXPECT_EQ(Text(dst), "");
    EXPECT_EQ(dst.Step(), 2048);
    CharBuffer released("x", -1);
    delete[] released.ReleaseBuffer();
    released = src;
    EXPECT_EQ(released.Capacity(), 11);
    // Self-assignment and a source pointer into the buffer's own block must both give the right
    // text, so the old characters can't be freed or overwritten before they are read. In "same",
    // Data() + 2 points at "me".
    auto& alias = dst;
    dst = "same";
    dst = alias;
    EXPECT_EQ(Text(dst), "same");
    dst = dst.Data() + 2;
    EXPECT_EQ(Text(dst), "me");

    osVector<char> bytes;
    // Assigning a vector goes by its size, so the NUL in the middle is kept.
    for (char c : std::string("by\0tes", 6)) bytes.push_back(c);
    dst = bytes;
    EXPECT_EQ(Text(dst), std::string("by\0tes", 6));
    dst = osVector<char>();
    EXPECT_EQ(Text(dst), "");

    // Each row wraps one assignment in a lambda without captures, which converts to a plain
    // function pointer. The type of the assigned value selects the operator= overload under test.
    struct Case {
        std::string (*assign)(CharBuffer&);
        char const* text;
    } const numbers[] = {
        {[](CharBuffer& b) { return Text(b = -42); }, "-42"},
        {[](CharBuffer& b) { return Text(b = 4000000000u); }, "4000000000"},
        {[](CharBuffer& b) { return Text(b = static_cast<short>(-7)); }, "-7"},
        {[](CharBuffer& b) { return Text(b = static_cast<unsigned short>(65535)); }, "65535"},
        {[](CharBuffer& b) { return Text(b = -9000000000000000000LL); }, "-9000000000000000000"},
        {[](CharBuffer& b) { return Text(b = 18000000000000000000ULL); }, "18000000000000000000"},
        {[](CharBuffer& b) { return Text(b = std::numeric_limits<long long>::min()); },
         "-9223372036854775808"},
        {[](CharBuffer& b) { return Text(b = 2.5); }, "2.500000"},
        {[](CharBuffer& b) { return Text(b = 1e300).substr(0, 4); }, "1000"},
    };
    for (auto const& c : numbers) {
        // The old content shows that a number replaces the text. The smallest long long has no
        // positive counterpart, so negating it before the conversion would overflow. 1e300 prints
        // hundreds of digits, so its row compares the first four.
        CharBuffer b("previous", -1);
        EXPECT_EQ(c.assign(b), c.text);
    }
    CharBuffer n;
    n = "x=";
    n.AppendNum(-12);
    n.AppendNum(std::numeric_limits<int>::min());
    EXPECT_EQ(Text(n), "x=-12-2147483648");
}

TEST(CharBuffer, AppendInsertMerge) {
    CharBuffer other("XYZAB", -1);
    // Both ends of Append's range are included: 1, 1 yields "Y" and 2, 4 yields "ZAB". The pair 0,
    // 0 stands for the whole text, so it can't select just the first character. An end past the
    // text is cut, while a negative start, a start past the text or an end before the start
    // appends nothing.
    struct Case {
        int from, to;
        char const* appended;
    } const appends[] = {
        {0, 0, "XYZAB"}, {2, 0, ""}, {2, 4, "ZAB"}, {1, 1, "Y"}, {3, 99, "AB"}, {-1, 2, ""}, {9, 12, ""},
    };
    for (auto const& c : appends) {
        CharBuffer b("ab", -1);
        b.Append(other, c.from, c.to);
        EXPECT_EQ(Text(b), std::string("ab") + c.appended) << c.from << "," << c.to;
    }

    CharBuffer xy("XY", -1);
    CharBuffer m("abc", -1);
    // Merge keeps the tail behind the new characters and returns 5, the new length. Insert with
    // the same arguments drops the tail.
    EXPECT_EQ(m.Merge(1, xy, 0, 0), 5);
    EXPECT_EQ(Text(m), "aXYbc");
    CharBuffer i("abc", -1);
    i.Insert(1, xy, 0, 0);
    EXPECT_EQ(Text(i), "aXY");

    // Unlike Append's range, Merge's stops before its end: 0, 1 takes "X" and 1, 1 takes nothing.
    // An end of 0 means up to the end of the source, so 1, 0 takes "Y". The position is clamped to
    // the text: -5 goes to the front and 99 to the back.
    struct MergeCase {
        int at, from, to;
        char const* result;
    } const merges[] = {
        {-5, 0, 0, "XYabc"}, {99, 0, 0, "abcXY"}, {1, 1, 0, "aYbc"},   {1, 0, 1, "aXbc"},
        {1, 1, 1, "abc"},    {1, -1, 2, "abc"},   {1, 0, 99, "aXYbc"},
    };
    for (auto const& c : merges) {
        CharBuffer b("abc", -1);
        b.Merge(c.at, xy, c.from, c.to);
        EXPECT_EQ(Text(b), c.result) << c.at << " " << c.from << " " << c.to;
    }
    // Merging into a full buffer grows by the rule with the count as shortfall.
    CharBuffer full("abc", -1);
    full.Merge(0, xy, 0, 0);
    EXPECT_EQ(full.Capacity(), 6 + 255);
    CharBuffer selfMerge("abc", -1);
    // The source is the very buffer being shifted, and the result must hold its text from before
    // the move: "a" + "abc" + "bc".
    selfMerge.Merge(1, selfMerge, 0, 0);
    EXPECT_EQ(Text(selfMerge), "aabcbc");
}

TEST(CharBuffer, RemoveResetReplace) {
    // A count of -1 removes up to the end, as does a count larger than the rest. A count of -2, a
    // negative position and a position at or past the end leave the text alone.
    struct Case {
        char const* text;
        int at, count;
        char const* result;
    } const cases[] = {
        {"abcd", 1, -1, "a"},    {"abcd", 1, 10, "a"},    {"abcd", 5, 1, "abcd"},
        {"abcd", -1, 1, "abcd"}, {"abcd", 1, -2, "abcd"}, {"abcd", 1, 2, "ad"},
        {"abcd", 4, 1, "abcd"},  {"abcd", 0, 0, "abcd"},  {"", 0, 1, ""},
    };
    for (auto const& c : cases) {
        CharBuffer b(c.text, -1);
        b.Remove(c.at, c.count);
        EXPECT_EQ(Text(b), c.result) << c.text << " " << c.at << " " << c.count;
    }

    CharBuffer r("abc", -1);
    // Reset empties the text but keeps the capacity for reuse.
    r.Reset();
    EXPECT_EQ(Text(r), "");
    EXPECT_EQ(r.Capacity(), 3);

    // Replace overwrites in place and keeps the length of the text: "XYZ" over "cd" is cut to
    // "XY", and "Q" over "ab" is padded with a blank, giving "Q c". The pattern matches without
    // regard to case.
    struct ReplaceCase {
        char const* text;
        char const* pattern;
        char const* with;
        char const* result;
    } const replaces[] = {
        {"abcdef", "cd", "XYZ", "abXYef"},
        {"abc", "ab", "Q", "Q c"},
        {"abc", "zz", "Q", "abc"},
        {"aBCd", "bc", "12", "a12d"},
    };
    for (auto const& c : replaces) {
        CharBuffer b(c.text, -1);
        CharBuffer w(c.with, -1);
        b.Replace(c.pattern, &w);
        EXPECT_EQ(Text(b), c.result);
    }
}

TEST(CharBuffer, Reading) {
    CharBuffer abc("abc", -1);
    // GetChar clamps the index to the first or last character, unlike operator[], which gives 0
    // outside the text. An empty buffer has nothing to clamp to and gives 0.
    EXPECT_EQ(abc.GetChar(-3), 'a');
    EXPECT_EQ(abc.GetChar(9), 'c');
    EXPECT_EQ(abc.GetChar(1), 'b');
    EXPECT_EQ(CharBuffer().GetChar(0), 0);

    // Parsing skips leading blanks, stops at the first character that does not fit and gives 0
    // when there is no number. GetInt32 clamps to the range of int, so 99999999999 reads as
    // 2147483647, while GetInt64 returns it whole. The lowest int is written as a subtraction
    // because 2147483648 does not fit an int.
    struct NumberCase {
        char const* text;
        int i32;
        long long i64;
        double d;
    } const numbers[] = {
        {"  42xyz", 42, 42, 42.0},
        {"-17", -17, -17, -17.0},
        {"abc", 0, 0, 0.0},
        {"3.75", 3, 3, 3.75},
        {"99999999999", 2147483647, 99999999999LL, 99999999999.0},
        {"-99999999999", -2147483647 - 1, -99999999999LL, -99999999999.0},
        {"", 0, 0, 0.0},
    };
    for (auto const& c : numbers) {
        CharBuffer b(c.text, -1);
        EXPECT_EQ(b.GetInt32(), c.i32) << c.text;
        EXPECT_EQ(b.GetInt64(), c.i64) << c.text;
        EXPECT_DOUBLE_EQ(b.GetDouble(), c.d) << c.text;
    }

    // Just the space character counts as blank here, so a tab makes the text non-blank; an empty
    // text is blank.
    struct BlankCase {
        char const* text;
        bool blank;
    } const blanks[] = {{"", true}, {"   ", true}, {" \t", false}, {" a ", false}};
    for (auto const& c : blanks) EXPECT_EQ(CharBuffer(c.text, -1).Blank(), c.blank) << c.text;

    // GetPStr writes a length byte followed by the characters. One byte counts to 255, so the 300
    // characters are cut to that and fill indexes 1 to 255.
    unsigned char pstr[300];
    CharBuffer longText(std::string(300, 'q').c_str(), -1);
    EXPECT_EQ(longText.GetPStr(pstr), 255);
    EXPECT_EQ(pstr[0], 255);
    EXPECT_EQ(pstr[255], 'q');
    EXPECT_EQ(abc.GetPStr(pstr), 3);
    // The length byte is an octal escape, because "\x3abc" would take a, b and c as further hex
    // digits.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pstr), 4), "\3abc");

    // The suffix is compared without regard to case. An empty suffix matches a text, but not a
    // buffer without a block, as the check after the table shows.
    struct EndsCase {
        char const* text;
        char const* suffix;
        bool ends;
    } const ends[] = {
        {"page.ORV", ".orv", true}, {"page.orv", ".html", false},
        {"rv", ".orv", false},      {"page.orv", nullptr, false},
        {"abc", "", true},
    };
    for (auto const& c : ends) EXPECT_EQ(CharBuffer(c.text, -1).EndsWith(c.suffix), c.ends) << c.text;
    CharBuffer none("x", -1);
    delete[] none.ReleaseBuffer();
    EXPECT_FALSE(none.EndsWith(""));

    // The hash multiplies by 5 and adds the next character in lower case: 97 * 5 + 98 = 583 for
    // "AB" and "ab" alike. The byte 0xC9 is not folded and counts as a signed char, hence the -55
    // below.
    EXPECT_EQ(CharBuffer("AB", -1).Hash(), 583u);
    EXPECT_EQ(CharBuffer("ab", -1).Hash(), 583u);
    EXPECT_EQ(CharBuffer("Ab", -1).Hash(), CharBuffer("aB", -1).Hash());
    EXPECT_EQ(none.Hash(), 0u);
    EXPECT_EQ(CharBuffer("a\xc9", -1).Hash(), 97u * 5u + static_cast<std::uint32_t>(-55));
}

TEST(CharBuffer, ElementAccess) {
    CharBuffer b("abc", -1);
    EXPECT_EQ(b[0], 'a');
    // The index equal to the length is allowed and reads the terminator.
    EXPECT_EQ(b[3], 0);
    b[1] = 'X';
    EXPECT_EQ(Text(b), "aXc");
    EXPECT_EQ(b[-1], 0);
    EXPECT_EQ(b[1000], 0);
    b[1000] = 'z';  // lands in the shared empty character, which the next access clears
    EXPECT_EQ(b[-1], 0);
    EXPECT_EQ(CHAR_EMPTY, 0);

    // Filling the block directly, then setting the length.
    CharBuffer f(8);
    std::memcpy(f.Data(), "12345678", 8);
    // memcpy fills the 8 characters without the buffer knowing, so SetLength has to write the
    // terminator itself, here over the '6'. A length above the capacity is clamped to 8.
    f.SetLength(5);
    EXPECT_EQ(Text(f), "12345");
    f.SetLength(99);
    EXPECT_EQ(f.Length(), 8);
}

TEST(CharBuffer, ExtractWord) {
    // ExtractWord skips leading blanks, drops those before the delimiter and leaves pos on the
    // character that ended the word, not after it. In "  name = value;" the '=' is at index 7, so
    // the next row starts at 8 to get "value" and stops on the ';' at 14.
    struct Case {
        char const* text;
        int pos;
        char delimiter;
        char const* word;
        int posAfter;
    } const cases[] = {
        {"  name = value;", 0, '=', "name", 7},
        {"  name = value;", 8, ';', "value", 14},
        {"a=b", 0, ';', "a=b", 3},
        {"<<  \"quoted text\" rest", 0, 0, "quoted text", 16},
        {":label\" x", 0, 0, "label", 6},
        {"\"open", 0, 0, "open", 5},
        {"word>next", 0, 0, "word", 4},
        {" w1\tw2", 0, 0, "w1", 3},
        {"192.168.0.1", 4, '.', "168", 7},
        {"abc", 3, 0, "", 3},
        {"abc", -1, 0, "", -1},
    };
    // With delimiter 0 a leading '<', ':' or quote is skipped too, and the word ends at white
    // space, '>' or a quote; inside quotes blanks are kept. Without a closing quote or delimiter
    // the word runs to the end of the text. A position of -1 or at the end gives an empty word and
    // stays unchanged.
    for (auto const& c : cases) {
        CharBuffer text(c.text, -1);
        CharBuffer word("", -1);
        int pos = c.pos;
        text.ExtractWord(&pos, &word, c.delimiter);
        EXPECT_EQ(Text(word), c.word) << c.text;
        EXPECT_EQ(pos, c.posAfter) << c.text;
    }
    CharBuffer text("k= v", -1);
    // The word is appended to what the target holds, so a caller that reuses the target has to
    // empty it between calls.
    CharBuffer word("pre ", -1);
    int pos = 0;
    text.ExtractWord(&pos, &word, '=');
    EXPECT_EQ(Text(word), "pre k");
}

TEST(CharBuffer, Searching) {
    // The positions value limits how many starting places are tried, with 0 for no limit: "b" in
    // "ab" is missed with 1 and found with 2. A negative start counts as 0. An empty pattern is
    // not found, rather than matching at once.
    struct Case {
        char const* text;
        char const* pattern;
        int start, positions, found;
    } const cases[] = {
        {"ol\xe9", "L\xc9", 0, 0, 1},  // ISO-8859-1 capitals fold
        {"ab", "b", 0, 1, -1},        {"ab", "b", 0, 2, 1},        {"abcabc", "CA", 0, 0, 2},
        {"abcabc", "abc", 1, 0, 3},   {"abcabc", "abc", -4, 0, 0}, {"abc", "abc", 4, 0, -1},
        {"abc", "abcd", 0, 0, -1},  // a match never runs past the text
        {"abc", "", 0, 0, -1},        {"", "a", 0, 0, -1},         {"xxab", "ab", 2, 1, 2},
        {"a\xd7", "\xf7", 0, 0, -1},  // 0xD7 is not a capital
    };
    for (auto const& c : cases) {
        EXPECT_EQ(CharBuffer(c.text, -1).Search(c.pattern, c.start, c.positions), c.found)
            << c.text << " / " << c.pattern;
    }
    EXPECT_EQ(CharBuffer("abc", -1).Search(static_cast<char const*>(nullptr), 0, 0), -1);
    // The single-character form follows the same rules: case is folded, and one position from 0
    // looks at the 'x' alone.
    EXPECT_EQ(CharBuffer("xa", -1).Search('A', 0, 0), 1);
    EXPECT_EQ(CharBuffer("xa", -1).Search('a', 0, 1), -1);
    EXPECT_EQ(CharBuffer("xa", -1).Search('a', 3, 0), -1);
    EXPECT_EQ(CharBuffer("x\xe9", -1).Search('\xc9', 0, 0), 1);

    // RevSearch runs towards the front from the given index; -1 or an index past the end starts at
    // the last character. A start of -2 finds nothing rather than counting from the back.
    struct RevCase {
        char const* text;
        char c;
        int from, found;
    } const revs[] = {
        {"abca", 'a', -1, 3},  {"abca", 'a', 2, 0}, {"abca", 'A', 99, 3},
        {"abca", 'a', -2, -1}, {"", 'a', -1, -1},   {"abca", 'z', -1, -1},
    };
    for (auto const& c : revs) EXPECT_EQ(CharBuffer(c.text, -1).RevSearch(c.c, c.from), c.found) << c.from;
}

TEST(CharBuffer, CaseAndWhiteSpace) {
    // 0xD7 and 0xF7 are the multiplication and division signs amid the ISO-8859-1 letters, and
    // 0xDF and 0xFF have no partner of the other case in that set. Shifting the whole range by
    // 0x20 would damage them.
    CharBuffer lower("AZ\xc0\xc9\xd6\xd7\xd8\xde\xdf", -1);
    lower.LowerCase();
    EXPECT_EQ(Text(lower), "az\xe0\xe9\xf6\xd7\xf8\xfe\xdf");
    CharBuffer upper("az\xe0\xe9\xf6\xf7\xf8\xfe\xff\xdf", -1);
    upper.UpperCase();
    EXPECT_EQ(Text(upper), "AZ\xc0\xc9\xd6\xf7\xd8\xde\xff\xdf");

    // The control byte 0x01 counts as white space, but 0x7F and 0xA0 do not. Comparing signed
    // chars with a blank would get 0xA0 wrong, as it is negative there. Collapsing leaves one
    // blank for each run, also at both ends.
    struct Case {
        std::string text;
        char const* removed;
        char const* collapsed;
    } const cases[] = {
        {"  a b\t\r\nc  ", "abc", " a b c "},
        {"\x01x\x7f\xa0y", "x\x7f\xa0y", " x\x7f\xa0y"},
        {std::string("ab\0 cd", 6), "ab", "ab"},  // both stop at the first NUL
        {"", "", ""},
    };
    for (auto const& c : cases) {
        CharBuffer r = Buf(c.text);
        r.RemoveWhiteSpace();
        EXPECT_EQ(Text(r), c.removed);
        CharBuffer w = Buf(c.text);
        w.CollapseWhiteSpace();
        EXPECT_EQ(Text(w), c.collapsed);
    }
}

TEST(CharBuffer, UrlEncoding) {
    // The strict form writes lower-case hex digits and escapes separators; the loose one writes
    // upper-case digits and lets characters such as / ? & = through, yet still escapes ':'. Both
    // go by length, so a NUL becomes %00.
    struct Case {
        std::string text;
        char const* url;
        char const* loose;
    } const cases[] = {
        {"a b~", "a%20b%7e", "a%20b%7E"},
        {"a b:", "a%20b%3a", "a%20b%3A"},
        {"/?&=", "%2f%3f%26%3d", "/?&="},
        {"!()*-._AZaz09", "!()*-._AZaz09", "!()*-._AZaz09"},
        {"'@,;\x7f", "%27%40%2c%3b%7f", "'@,;\x7f"},
        {"\xe9\"#$%+<>[\\]^`{|}", "%e9%22%23%24%25%2b%3c%3e%5b%5c%5d%5e%60%7b%7c%7d",
         "%E9%22%23%24%25%2B%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
        {std::string("\0\n", 2), "%00%0a", "%00%0A"},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        CharBuffer u = Buf(c.text);
        EXPECT_EQ(Text(u.EncodeURL()), c.url);
        CharBuffer l = Buf(c.text);
        l.EncodeShittyURL();
        EXPECT_EQ(Text(l), c.loose);
    }

    // Room is made 20 (strict) or 2 (loose) bytes at a time.
    CharBuffer strict("a b", -1);
    // Each escape needs two more bytes. The blank in "a b" adds 20 to the capacity of 3, while the
    // two blanks of the loose case add 2 each, going from 2 to 6.
    strict.EncodeURL();
    EXPECT_EQ(strict.Capacity(), 23);
    CharBuffer loose("  ", -1);
    loose.EncodeShittyURL();
    EXPECT_EQ(loose.Capacity(), 6);

    // A '%' is decoded when two hex digits follow and otherwise stays, so "%%41" keeps its first
    // '%' and gives "%A". Decoding is a single pass: the '+' that comes out of %2B is not turned
    // into a blank.
    struct DecodeCase {
        std::string text;
        std::string decoded;
    } const decodes[] = {
        {"a%41+b%4", "aA b%4"},
        {"%zz", "%zz"},
        {"%4a%4A", "JJ"},
        {"%", "%"},
        {"%00x", std::string("\0x", 2)},
        {"100%", "100%"},
        {"%e9", "\xe9"},
        {"+", " "},
        {"a++b+", "a  b "},
        {"%4", "%4"},
        {"%4g", "%4g"},
        {"x%4", "x%4"},
        {"%2B+%25", "+ %"},
        {"%%41", "%A"},
        {"ab%41cd+e", "abAcd e"},
        {"plain.text_09", "plain.text_09"},
        {"\xe9\xff\x80", "\xe9\xff\x80"},
        {"\xe9%ff+\x80%80", "\xe9\xff \x80\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (auto const& c : decodes) {
        CharBuffer d = Buf(c.text);
        d.DecodeURL();
        EXPECT_EQ(Text(d), c.decoded) << c.text;
    }
    // A buffer without a block stays without one.
    CharBuffer none;
    delete[] none.ReleaseBuffer();
    none.DecodeURL();
    EXPECT_EQ(Text(none), "<no block>");
}

TEST(CharBuffer, HtmlEncodingAndHeaders) {
    // CR LF together make one break, so "\r\r\n\n" gives three: CR, CR LF and LF. The flags govern
    // line breaks and markup characters; 0xE9 and 0xA0 become numeric references even with both
    // off, while 0x9F and 0x80 pass unchanged.
    struct Case {
        std::string text;
        bool breaks, specials;
        char const* html;
    } const cases[] = {
        {"a<b\r\nc\n\nd", true, true, "a&#60;b<br>c<br><br>d"},
        {"a<b\r\nc", false, false, "a<b\r\nc"},
        {"\"&>", false, true, "&#34;&#38;&#62;"},
        {"\xe9\xa0\x9f\x80", false, false, "&#233;&#160;\x9f\x80"},
        {"\r\r\n\n", true, false, "<br><br><br>"},
        {"", true, true, ""},
    };
    for (auto const& c : cases) {
        CharBuffer b = Buf(c.text);
        b.EncodeHTML(c.breaks, c.specials);
        EXPECT_EQ(Text(b), c.html) << c.text;
    }

    // Text before the status line is dropped, as are empty and blank lines, and the remaining line
    // ends become CR LF. A last line without an end does not gain one. Without a status line the
    // text stays as it is.
    struct HeaderCase {
        std::string text;
        std::string header;
    } const headers[] = {
        {"junk\r\nHTTP/1.0 200 OK\r\n\r\nContent-Type: text/html\n  \nX: y\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX: y\r\n"},
        {"no status line here\r\n", "no status line here\r\n"},
        {"http/1.1 302 Found\rLocation: /x", "http/1.1 302 Found\r\nLocation: /x"},
    };
    for (auto const& c : headers) {
        CharBuffer b = Buf(c.text);
        b.ValidateHTTPHeader();
        EXPECT_EQ(Text(b), c.header);
    }
}

TEST(CharBuffer, HandOver) {
    CharBuffer a("alpha", -1);
    a.SetStep(2048);
    CharBuffer b("beta", -1);
    // Stealing moves the block with its capacity and step, and leaves the source without a block
    // but ready for use, as the later Append shows. Stealing from itself must not free the block
    // it is to keep.
    b.StealBuffer(a);
    EXPECT_EQ(Text(b), "alpha");
    EXPECT_EQ(b.Step(), 2048);
    EXPECT_EQ(b.Capacity(), 5);
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(a.Length(), 0);
    EXPECT_EQ(a.Capacity(), 0);
    b.StealBuffer(b);
    EXPECT_EQ(Text(b), "alpha");
    a.Append("again");
    EXPECT_EQ(Text(a), "again");

    char* block = b.ReleaseBuffer();
    EXPECT_STREQ(block, "alpha");
    EXPECT_EQ(b.Data(), nullptr);
    CharBuffer c;
    // The buffer now owns the block, so the test does not free it. Length -1 measures up to the
    // NUL. With a count of 3 the terminator has to be written over the '4', since the 8 copied
    // bytes contain none. A null block is ignored and the old text stays.
    c.ClaimBuffer(block, -1);
    EXPECT_EQ(Text(c), "alpha");
    EXPECT_EQ(c.Capacity(), 5);
    char* counted = AllocChars(8);
    std::memcpy(counted, "12345678", 8);
    c.ClaimBuffer(counted, 3);
    EXPECT_EQ(Text(c), "123");
    c.ClaimBuffer(nullptr, 3);
    EXPECT_EQ(Text(c), "123");
    c.Copy("copy");
    EXPECT_EQ(Text(c), "copy");
}

TEST(CharBuffer, FromUnicodeThroughCharacterSets) {
    std::u16string const text = u"caf\u00e9 \u20ac";
    struct Case {
        char const* charset;
        std::string bytes;
    } const cases[] = {
        {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac"},
        {"UTF8", "caf\xc3\xa9 \xe2\x82\xac"},
        {"ISO-8859-1", "caf\xe9 \x1a"},  // the euro sign has no Latin-1 byte
        {"windows-1252", "caf\xe9 \x80"},
        {"no-such-charset", "caf\xc3\xa9 \xe2\x82\xac"},  // falls back to UTF-8
    };
    for (auto const& c : cases) {
        CharBuffer b(text.c_str(), -1, c.charset);
        EXPECT_EQ(Text(b), c.bytes) << c.charset;
        // The capacity fits the converted bytes, not the 16-bit units: in UTF-8 the 6 units of
        // this text become 9 bytes.
        EXPECT_EQ(b.Capacity(), b.Length()) << c.charset;
        EXPECT_EQ(b.Step(), 255);
    }

    // The exported form takes 16-bit units as unsigned short.
    unsigned short const units[] = {'h', 'i', 0x00e9, 0};
    // The count stops the conversion after 2 units, before the accented letter, while -1 runs up
    // to the terminating 0.
    CharBuffer viaShort(units, 2, "UTF-8");
    EXPECT_EQ(Text(viaShort), "hi");
    CharBuffer all(units, -1, "UTF-8");
    EXPECT_EQ(Text(all), "hi\xc3\xa9");

    // The default converter is the process's; the server makes it UTF-8.
    char const* saved = ucnv_getDefaultName();
    // Copied before the change, because the name belongs to ICU. The default holds for the whole
    // process, so it is put back for the tests that follow.
    std::string keep = saved ? saved : "";
    ucnv_setDefaultName("UTF-8");
    EXPECT_EQ(Text(CharBuffer(text.c_str(), -1, nullptr)), "caf\xc3\xa9 \xe2\x82\xac");
    ucnv_setDefaultName(keep.c_str());

    // A null text overrides the length given with it and still yields a readable, empty block.
    CharBuffer empty(static_cast<UChar const*>(nullptr), 4, "UTF-8");
    EXPECT_EQ(Text(empty), "");
    EXPECT_EQ(empty.Capacity(), 0);
    CharBuffer zero(u"", -1, "UTF-8");
    EXPECT_NE(zero.Data(), nullptr);
    EXPECT_EQ(Text(zero), "");

    // A lone surrogate is not valid UTF-16: it becomes substitution bytes, never a crash.
    char16_t const broken[] = {u'a', 0xD800, u'b', 0};
    // The expected literal is split because 'b' is a hex digit and would otherwise join the escape
    // before it.
    EXPECT_EQ(Text(CharBuffer(broken, -1, "UTF-8")),
              "a\xef\xbf\xbd"
              "b");
}

TEST(CharBuffer, FromUnicodeMatchesTheConverterAndKeepsNoStateBetweenTexts) {
    // UTF-8 is written without a converter: it must give the converter's bytes, whatever the text.
    std::u16string const texts[] = {u"",
                                    u"plain ASCII",
                                    u"\u00e9t\u00e9",
                                    u"a\U0001F600b",
                                    u"x\xD800",
                                    u"\xDC00y",
                                    u"\u007f\u0080\u07ff\u0800\uffff",
                                    u"\xD83D\xD83D\xDE00\xDE00",
                                    std::u16string(15, u'a') + u"\xD83D",
                                    std::u16string(100000, u'a') + u"\u20ac"};
    std::vector<std::u16string> all(std::begin(texts), std::end(texts));
    // Every place of a non-ASCII unit against the eight- and sixteen-unit steps of the ASCII runs.
    for (int n = 0; n < 34; ++n) {
        std::u16string const run(static_cast<std::size_t>(n), u'x');
        all.push_back(run + u"\u00e9" + run);
        all.push_back(run + u"\U0001F600" + run + u"\u65e5");
    }
    UErrorCode status = U_ZERO_ERROR;
    UConverter* utf8 = ucnv_open("UTF-8", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (auto const& text : all) {
        // UTF-8 needs at most three bytes for each 16-bit unit, as a pair takes 4 bytes for its
        // two units. The extra byte leaves room for a terminator and keeps the array from being
        // empty.
        std::string expected(text.size() * 3 + 1, '\0');
        // ICU functions return at once when the status already holds a failure, so it is reset
        // before each conversion.
        status = U_ZERO_ERROR;
        int32_t const n = ucnv_fromUChars(utf8, expected.data(), static_cast<int32_t>(expected.size()),
                                          text.data(), static_cast<int32_t>(text.size()), &status);
        ASSERT_TRUE(U_SUCCESS(status));
        expected.resize(static_cast<std::size_t>(n));
        CharBuffer b(text.data(), static_cast<int>(text.size()), "UTF-8");
        EXPECT_EQ(Text(b), expected) << text.size();
        EXPECT_EQ(b.Capacity(), b.Length());
        // Appended, the same bytes follow what the buffer held, with room or growing for them.
        for (int room : {0, static_cast<int>(expected.size()) + 8}) {
            // The larger room has 8 bytes beyond the text, 5 for "head:" and 3 to spare, so that
            // pass needs no growth.
            CharBuffer appended(room);
            appended.Append("head:");
            appended.AppendUnicode(text.data(), static_cast<int>(text.size()), "UTF-8");
            EXPECT_EQ(Text(appended), "head:" + expected) << text.size() << " " << room;
        }
    }
    ucnv_close(utf8);

    // Other character sets, an unknown one and a fixed buffer append as the constructor converts.
    struct Appended {
        char const* charset;
        int step;
        std::string bytes;
    } const appends[] = {{"ISO-8859-1", 255, "<caf\xe9 \x1a"},
                         {"no-such-charset", 255, "<caf\xc3\xa9 \xe2\x82\xac"},
                         {"UTF-8", 0, "<caf"}};
    for (Appended const& c : appends) {
        // A capacity of 4 is full after "<caf". With a step of 0 the rest is cut there, while the
        // other rows grow past it.
        CharBuffer b(4);
        b.SetStep(c.step);
        b.Append("<");
        b.AppendUnicode(u"caf\u00e9 \u20ac", -1, c.charset);
        EXPECT_EQ(Text(b), c.bytes) << c.charset;
    }

    // A stateful character set starts from its initial state for every text, also when the thread's
    // converter is reused, and switching character sets on a thread changes nothing.
    std::u16string const japanese = u"\u65e5\u672c";
    std::string const first = Text(CharBuffer(japanese.c_str(), -1, "ISO-2022-JP"));
    // The text opens with the escape sequence that switches to two-byte characters. A converter
    // still in that state from an earlier text would leave it out, and the repeated conversions
    // below would differ.
    EXPECT_EQ(first.substr(0, 3), "\x1b$B");
    EXPECT_EQ(Text(CharBuffer(japanese.c_str(), -1, "ISO-2022-JP")), first);
    EXPECT_EQ(Text(CharBuffer(u"caf\u00e9", -1, "windows-1252")), "caf\xe9");
    EXPECT_EQ(Text(CharBuffer(japanese.c_str(), -1, "ISO-2022-JP")), first);
}

TEST(CharBuffer, HashTableKeys) {
    using Files = osHashTable<CharBuffer, std::pair<CharBuffer, int*>>;
    Files table(100);
    EXPECT_EQ(table.bucket_count(), 193u);
    int fileA = 0;
    auto [it, inserted] = table.insert_unique({CharBuffer("///tmp/Page.orv", -1), &fileA});
    EXPECT_TRUE(inserted);
    // The key differs in case alone, so it counts as the same entry: the insert is refused and the
    // stored value stays &fileA instead of becoming null.
    auto [same, again] = table.insert_unique({CharBuffer("///TMP/page.ORV", -1), nullptr});
    EXPECT_FALSE(again);
    EXPECT_EQ(same->second, &fileA);
    EXPECT_EQ(table.find(CharBuffer("///tmp/PAGE.orv", -1))->second, &fileA);
    EXPECT_EQ(table.erase(CharBuffer("///tmp/page.orv", -1)), 1u);
    EXPECT_TRUE(table.empty());

    charbuffer_hash_compare hc;
    // One argument gives the hash, and two arguments compare for equality. Both have to ignore
    // case in the same way, or equal keys could be looked up in different buckets.
    EXPECT_EQ(hc(CharBuffer("Key", -1)), hc(CharBuffer("kEY", -1)));
    EXPECT_TRUE(hc(CharBuffer("Key", -1), CharBuffer("kEY", -1)));
    EXPECT_FALSE(hc(CharBuffer("Key", -1), CharBuffer("keys", -1)));

    osVector<CharBuffer> names;
    for (int i = 0; i < 600; ++i) {
        // Each name is a local that ends with its loop pass, so the vector's copy has to own its
        // text for the read after the loop.
        CharBuffer n;
        n = i;
        names.push_back(n);
    }
    EXPECT_EQ(names.capacity(), 1500u);
    EXPECT_EQ(Text(names[599]), "599");
}
