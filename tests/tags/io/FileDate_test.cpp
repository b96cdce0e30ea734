// The date text of the file date tags: seconds and times only where they are not zero, " GMT" for
// the universal form, and nothing at all outside the years and fields the form can show.
#include <gtest/gtest.h>

#include <string>

#include "tags/io/FileTags.h"
#include "value/Variant.h"

namespace orvik {
namespace {

TEST(FileDate, TextOfTheFields) {
    struct {
        int y, mo, d, h, mi, s;
        bool gmt;
        char const* text;
    } const cases[] = {
        {2004, 3, 5, 0, 0, 0, false, "03/05/2004"},
        {2004, 3, 5, 14, 7, 0, false, "03/05/2004 14:07"},
        {2004, 3, 5, 14, 7, 9, false, "03/05/2004 14:07:09"},
        {2004, 3, 5, 14, 7, 9, true, "03/05/2004 14:07:09 GMT"},
        {2004, 2, 29, 0, 0, 1, false, "02/29/2004 00:00:01"},
        {1904, 1, 1, 0, 0, 0, true, "01/01/1904 GMT"},
        {2039, 12, 31, 23, 59, 59, false, "12/31/2039 23:59:59"},
        {1903, 12, 31, 0, 0, 0, false, ""},
        {2040, 1, 1, 0, 0, 0, false, ""},
        {2003, 2, 29, 0, 0, 0, false, ""},
        {2004, 13, 1, 0, 0, 0, false, ""},
        {2004, 1, 1, 24, 0, 0, false, ""},
        {2004, 1, 1, 0, 60, 0, false, ""},
        {2004, 1, 1, 0, 0, 60, false, ""},
    };
    for (auto const& c : cases) {
        Variant out(u"[", -1);
        FileTag::OutputOrvikDate(&out, c.y, c.mo, c.d, c.h, c.mi, c.s, c.gmt);
        icu::UnicodeString const expected = icu::UnicodeString(u"[") + icu::UnicodeString::fromUTF8(c.text);
        EXPECT_EQ(icu::UnicodeString(out.GetString(nullptr)), expected) << c.text << " " << c.y;
    }
}

}  // namespace
}  // namespace orvik
