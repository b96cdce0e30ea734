// var and local as tags (the page compiler writes its own code for their usual forms): pairs
// assign, names refer, and a call without parameters fails with its message.
#include <gtest/gtest.h>

#include <string>

#include "tags/support/CallTag.h"

namespace orvik {
namespace {

TEST(VariableTagCalls, PairsAssignAndNamesRefer) {
    test::PageSiteRoot root;
    test::PageRequest request(test::TagSite());
    struct Case {
        char16_t const* tag;
        char const* arguments;
        char const* result;
        char const* after;  // a page run afterwards
        char const* shown;
    } const cases[] = {
        {u"var", "('a' = 1, 'b' = 'two')", "", "[$a]|[$b]", "1|two"},
        {u"VAR_SET", "('a' = 3, 'b')", "two", "[$a]", "3"},
        {u"variable", "('fresh')", "", "[var_defined: 'fresh']", "true"},
        {u"local", "('l' = array(1, 2), 'l')", "array: (1), (2)", "[#l->size]", "2"},
    };
    for (Case const& c : cases) {
        int rc = -1;
        EXPECT_EQ(test::CallTag(request, c.tag, c.arguments, &rc), c.result) << c.arguments;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(request.EvaluateText(c.after).output, c.shown) << c.after;
    }
    for (char16_t const* tag : {u"var", u"local"}) {
        request.ClearResult();
        int rc = 0;
        test::CallTag(request, tag, "", &rc);
        EXPECT_NE(rc, 0);
        EXPECT_EQ(request.EvaluateText("[error_currenterror: -errorcode] [error_currenterror]").output,
                  std::u16string_view(tag) == u"var" ? "-9956 var requires at least one parameter."
                                                     : "-9956 local requires at least one parameter.");
    }
}

}  // namespace
}  // namespace orvik
