// The type-name lists define_type builds, read from the request's tag map, and definitions refused
// in a frozen tag map.
#include <gtest/gtest.h>

#include <string>

#include "compiler/support/PageSite.h"
#include "foundation/osError.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"

namespace orvik {
namespace {

class TypeChains : public ::testing::Test {
protected:
    // Looks a type up in the request's own tag map with find, so asking for an undefined name
    // yields null and does not add an entry.
    var_code_t_* Code(char16_t const* name) {
        var_hash_map_t_* tags = fRequest.Session()->GetTagRegistry()->GetMap();
        auto found = tags->find(icu::UnicodeString(name));
        return found == tags->end() ? nullptr : found->second.Get()->GetCode();
    }
    // Joins the chain's names with single spaces, in the chain's order and spelling; toUTF8String
    // appends to out rather than replacing it.
    std::string Chain(char16_t const* name) {
        var_code_t_* code = Code(name);
        if (!code) return "<none>";
        std::string out;
        for (icu::UnicodeString const& type : code->typeChain) {
            if (!out.empty()) out += ' ';
            type.toUTF8String(out);
        }
        return out;
    }

    // Declared before fRequest, so it is constructed first and destroyed last.
    test::PageSiteRoot fRoot;
    test::PageRequest fRequest{test::TagSite()};
};

TEST_F(TypeChains, ParentsLastFirstEachNameOnce) {
    ASSERT_EQ(fRequest
                  .EvaluateText("[define_type: 'a'][/define_type][define_type: 'b', 'a'][/define_type]"
                                "[define_type: 'c', 'a', 'b', -description='see', -bogus][/define_type]"
                                "[define_type: 'd', 'B', 'A'][/define_type]")
                  .code,
              0);
    EXPECT_EQ(Chain(u"b"), "b a");
    EXPECT_EQ(Chain(u"c"), "c b a");
    // With the list 'B', 'A', the last parent A comes first, then B; the a that B's own chain ends
    // in is already there as A.
    EXPECT_EQ(Chain(u"d"), "d A B") << "a later spelling of a name met before is dropped";
    EXPECT_EQ(Code(u"c")->description, icu::UnicodeString(u"see"));
    EXPECT_NE(Code(u"c")->flags & var_code_t_::kCodeTypeConstructor, 0u);

    // A list that names the type itself (as an added parent can make it) still ends.
    Code(u"b")->typeChain.push_back(u"b");
    // The chain of b now reads b a b, and e takes each name from it once.
    ASSERT_EQ(fRequest.EvaluateText("[define_type: 'e', 'b'][/define_type]").code, 0);
    EXPECT_EQ(Chain(u"e"), "e b a");
}

TEST_F(TypeChains, AFrozenTagMapRefusesDefinitions) {
    Variant* tags = fRequest.Session()->GetTagRegistry();
    tags->flags.fetch_or(kVarFrozenValue);
    for (char const* page : {"[define_tag: 'x'][/define_tag]", "[define_type: 'x'][/define_type]",
                             "[define_prototype: 'x', 1]"}) {
        // Clears the previous page's refusal, so that each code checked belongs to its own page.
        fRequest.ClearResult();
        EXPECT_EQ(fRequest.EvaluateText(page).code, kErrFrozen) << page;
    }
    tags->flags.fetch_and(~kVarFrozenValue);
    // Zero entries show that a refused definition does not leave even an empty slot behind.
    EXPECT_EQ(tags->GetMap()->size(), 0u);
}

}  // namespace
}  // namespace orvik
