// The initializers the page compiler shadows with literals of its own (array, pair, null), called by
// name through the executor.
#include "tags/language/DataTypeTags.h"

#include <gtest/gtest.h>

#include <string>

#include "tags/support/CallTag.h"

namespace orvik {
namespace {

class ShadowedInitializers : public ::testing::Test {
protected:
    std::string Call(char16_t const* name, char const* arguments) {
        return test::CallTag(fRequest, name, arguments);
    }

    test::PageSiteRoot fRoot;
    test::PageRequest fRequest{test::TagSite()};
};

TEST_F(ShadowedInitializers, BuildTheirValuesFromTheParameters) {
    struct Case {
        char16_t const* tag;
        char const* arguments;
        char const* expected;
    } const cases[] = {
        {u"array", "", "array"},
        {u"array", "(1, 2, 'a' = 'b')", "array: (1), (2), (pair: (a)=(b))"},
        {u"array", "('k' = null, array(3))", "array: (k), (array: (3))"},
        {u"pair", "", "pair: ()=()"},
        {u"pair", "('a' = 'b')", "pair: (a)=(b)"},
        {u"pair", "(1, 2)", "pair: (1)=()"},
        {u"null", "(1)", ""},
    };
    for (Case const& c : cases) EXPECT_EQ(Call(c.tag, c.arguments), c.expected) << c.arguments;
}

}  // namespace
}  // namespace orvik
