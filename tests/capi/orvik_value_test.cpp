/*
 * Checks the value records of the C interface and two text helpers: records are filled by copy or
 * by charset conversion, then freed directly or handed to an execution state that frees them when
 * it ends. The tests declare their records without initial values, so the allocation call sets the
 * fields, and a record that is not handed out is freed by its own test. Null records are answered
 * with -9956. The last tests cover a search that ignores case and the textual clean-up of paths.
 */
#include "capi/orvik_value.h"

#include <gtest/gtest.h>

#include <string>

#include "capi/orvik_internal.h"
#include "runtime/OPExecState.h"

namespace orvik {
namespace {

constexpr unsigned kText = 0x54455854;  // 'TEXT'
constexpr unsigned kBlob = 0x626C6F62;  // 'blob'

TEST(OrvikValue, SharedNameAndDataAreOneCopyFreedOnce) {
    orvik_value_t v;
    char const text[] = "abc";
    // Passing the same pointer as name and data is what asks for one copy. The name's length 3
    // then counts for both: the 99 given for the data would run past the four bytes of the array.
    ASSERT_EQ(orvik_allocValue(&v, text, 3, text, 99, kText), 0);
    EXPECT_EQ(v.name, v.data);
    EXPECT_EQ(v.dataSize, 3u);
    EXPECT_EQ(std::string(v.name), "abc");
    EXPECT_EQ(orvik_freeValue(&v), 0);
    // Freeing resets the pointer in the record but keeps its type, so the record can be passed to
    // the free call again.
    EXPECT_EQ(v.name, nullptr);
    EXPECT_EQ(v.type, kText);
    EXPECT_EQ(orvik_freeValue(&v), 0);  // a second free frees nothing
}

TEST(OrvikValue, NullTextsGiveNullFieldsAndBytesKeepTheirNuls) {
    orvik_value_t v;
    // A null text counts as empty whatever length comes with it, so the 5 ends as 0. The data is
    // bounded by its length 3, not by the zero byte in its middle.
    ASSERT_EQ(orvik_allocValue(&v, nullptr, 5, "x\0y", 3, kBlob), 0);
    EXPECT_EQ(v.name, nullptr);
    EXPECT_EQ(v.nameSize, 0u);
    ASSERT_EQ(v.dataSize, 3u);
    EXPECT_EQ(std::string(v.data, 3), std::string("x\0y", 3));
    // One zero byte follows the counted data and is not part of dataSize.
    EXPECT_EQ(v.data[3], 0);
    orvik_freeValue(&v);

    orvik_value_w_t w;
    unsigned short const name[] = {'n', 0};
    ASSERT_EQ(orvik_allocValueW(&w, name, 1, nullptr, 7, kText), 0);
    EXPECT_EQ(w.data, nullptr);
    EXPECT_EQ(w.dataSize, 0u);
    EXPECT_EQ(w.name[0], 'n');
    EXPECT_EQ(w.name[1], 0);
    orvik_freeValueW(&w);
}

TEST(OrvikValue, NullRecordsAreRefused) {
    EXPECT_EQ(orvik_allocValue(nullptr, "a", 1, "b", 1, 0), -9956);
    EXPECT_EQ(orvik_allocValueW(nullptr, nullptr, 0, nullptr, 0, 0), -9956);
    EXPECT_EQ(orvik_allocValueConv(nullptr, nullptr, 0, "UTF-8", nullptr, 0, "UTF-8", 0), -9956);
    EXPECT_EQ(orvik_freeValue(nullptr), -9956);
    EXPECT_EQ(orvik_freeValueW(nullptr), -9956);
}

TEST(OrvikValue, ConversionIntoNamedCharsets) {
    orvik_value_t v;
    unsigned short const name[] = {0xE9};  // e acute
    unsigned short const empty[] = {0};
    // The sizes count output bytes, not input units: the single unit 0xE9 stays one byte in
    // ISO-8859-1 and becomes the two bytes C3 A9 in UTF-8.
    ASSERT_EQ(orvik_allocValueConv(&v, name, 1, "ISO-8859-1", name, 1, "UTF-8", kText), 0);
    ASSERT_EQ(v.nameSize, 1u);
    EXPECT_EQ(static_cast<unsigned char>(v.name[0]), 0xE9);
    ASSERT_EQ(v.dataSize, 2u);
    EXPECT_EQ(std::string(v.data), "\xC3\xA9");
    orvik_freeValue(&v);

    // An unknown charset does not fail the call: it answers 0 and leaves that field null with size
    // 0.
    ASSERT_EQ(orvik_allocValueConv(&v, empty, 0, "UTF-8", name, 1, "no-such-charset", kText), 0);
    EXPECT_EQ(v.name, nullptr);  // an empty text gives null, not an empty string
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.dataSize, 0u);
    orvik_freeValue(&v);
}

TEST(OrvikValue, HandedOutRecordsAreFreedWithTheirState) {
    TExecState root;
    {
        // The inner block ends this state before its parent, so the parent can still be looked at
        // afterwards.
        TExecState call(&root);
        orvik_value_t shared, plain;
        orvik_value_w_t wide;
        char const text[] = "abc";
        unsigned short const units[] = {'x', 'y'};
        orvik_allocValue(&shared, text, 3, text, 3, kText);
        orvik_allocValue(&plain, "n", 1, "d", 1, kText);
        // The wide data starts one unit inside the name, so the two overlap without being the same
        // pointer.
        orvik_allocValueW(&wide, units, 2, units + 1, 1, kText);
        EXPECT_EQ(orvik_handOutValue(&call, &shared), 0);
        EXPECT_EQ(orvik_handOutValue(&call, &plain), 0);
        EXPECT_EQ(orvik_handOutValueW(&call, &wide), 0);
        EXPECT_EQ(orvik_handOutValue(nullptr, &plain), -9956);
        EXPECT_EQ(orvik_handOutValue(&call, nullptr), -9956);
    }  // the state's end frees every block once (the sanitizer builds check it)
    // The blocks were kept by the state they were handed to; none moved up to its parent.
    EXPECT_EQ(root.handedOut, nullptr);
}

TEST(OrvikValue, FindFirstIgnoresCasePerCodePoint) {
    std::u16string const text = u"x\u00E4b";
    std::u16string const sought = u"\u00C4B";
    UChar const* hit = u_myStrFindFirst(text.data(), int(text.size()), sought.data(), int(sought.size()));
    EXPECT_EQ(hit, text.data() + 1);
    std::u16string const longer = u"\u00E4bc";
    // From index 1 only two units are left, too few for the three sought.
    EXPECT_EQ(u_myStrFindFirst(text.data(), int(text.size()), longer.data(), int(longer.size())), nullptr);
    // A null sought text matches at the start, even with a length of 3.
    EXPECT_EQ(u_myStrFindFirst(text.data(), int(text.size()), nullptr, 3), text.data());
    EXPECT_EQ(u_myStrFindFirst(nullptr, 3, sought.data(), 2), nullptr);
    EXPECT_EQ(u_myStrFindFirst(text.data(), -1, sought.data(), 2), nullptr);  // -1 searches nothing
    // The emoji takes two UTF-16 units. The hit is its first unit at index 1, and the Z after both
    // still matches z.
    std::u16string const pair = u"a\U0001F600z";
    std::u16string const soughtPair = u"\U0001F600Z";
    EXPECT_EQ(u_myStrFindFirst(pair.data(), int(pair.size()), soughtPair.data(), int(soughtPair.size())),
              pair.data() + 1);
}

// The expected paths follow from the text alone. A ".." drops the segment before it and keeps the
// separator in front, so "/a/b/.." gives "/a/". Climbing above the start gives an empty result,
// and so does "a/../b", although "/a/../b" gives "/b".
TEST(OrvikValue, RealPathTable) {
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a//b/./c", "/a/b/c"},
        {"/a/../b", "/b"},     {"/../b", ""},
        {"a/../b", ""},        {"a/b/../c", "a/c"},
        {"//x//y", "/x/y"},    {"x/./y", "x/y"},
        {"/a/..", "/"},        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},   {"/a/b/", "/a/b/"},
        {"a./b", "a./b"},      {"/a/.b/..c/d..", "/a/.b/..c/d.."},
        {"/..", ""},           {"/a/b/../../..", ""},
        {"./a", "a"},
    };
    for (Case const& c : cases) {
        char out[64];
        EXPECT_STREQ(orvik_realPath(c.in, out), c.out) << c.in;
    }
}

TEST(OrvikValue, RealPathWithMoreSeparatorsThanItTracksGivesEmpty) {
    std::string path;
    // Each round adds one separator, so the path ends up with one more than the limit.
    for (int i = 0; i < kRealPathMaxSeparators + 1; ++i) path += "/a";
    std::string out(path.size() + 1, '\0');
    EXPECT_STREQ(orvik_realPath(path.c_str(), out.data()), "");
    // Two characters per segment leave exactly the limit of separators, and the path comes back
    // unchanged.
    path.resize(2 * kRealPathMaxSeparators);
    EXPECT_STREQ(orvik_realPath(path.c_str(), out.data()), path.c_str());
}

}  // namespace
}  // namespace orvik
