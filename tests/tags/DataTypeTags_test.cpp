// The initializers the page compiler shadows with literals of its own (array, pair, null): called by
// name through the executor, as type conversions and parent types reach them.
#include "tags/language/DataTypeTags.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/support/PageSite.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {
namespace {

class ShadowedInitializers : public ::testing::Test {
protected:
    // The rendering of the tag's result when called with the elements of `arguments`' value.
    std::string Call(char16_t const* name, char const* arguments) {
        std::string const page = std::string("[var: 'p' = array") + arguments + "]";
        EXPECT_EQ(fRequest.EvaluateText(page).rc, 0) << page;
        Variant* params = fRequest.Session()->FindVarDeep(icu::UnicodeString(u"p"));
        Variant const* tag = fRequest.Session()->FindSubstitutionTagDeep(icu::UnicodeString(name));
        if (!params || !tag) return "<missing>";
        var_ref_t_ result(NewVariant(&fRequest.State()));
        {
            TExecState call(&fRequest.State());
            call.params = params;
            call.returnValue = result.Get();
            call.name = name;
            EXPECT_EQ(OPInvokeInstance(&call, tag, true, 0), 0);
            call.params = nullptr;
            call.returnValue = nullptr;
            call.name = nullptr;
        }
        std::string out;
        result->GetReferenceDeep()->GetStringT(&fRequest.State())->toUTF8String(out);
        result.Remove(&fRequest.State());
        return out;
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
