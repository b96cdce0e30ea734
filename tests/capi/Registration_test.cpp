// Registration through the module interface: the tags land in the tag map of the site being started,
// with the registration flags turned into code flags, and a later registration replaces the earlier.
#include <gtest/gtest.h>

#include "capi/orvik.h"
#include "capi/support/ModuleSite.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik::test {
namespace {

// The tests here never call this or Second; they compare function addresses to see which
// registration a name holds.
int First(void*, int) {
    return 0;
}
int Second(void*, int) {
    return 0;
}

// Answers null both for a name that is not in the map and for an entry that holds no value, so
// callers check for null before they read the code.
var_code_t_ const* Registered(SessionInfo* site, char16_t const* name) {
    auto const* map = static_cast<Variant const*>(site->GetTagRegistry())->GetMap();
    auto it = map->find(icu::UnicodeString(name));
    return it == map->end() || !it->second.Get() ? nullptr
                                                 : static_cast<Variant const*>(it->second.Get())->GetCode();
}

TEST(Registration, ModuleTagsJoinTheSiteWithTheirFlagsAndDescription) {
    SessionInfo* site = ModuleSite();
    ASSERT_NE(Registered(site, u"probe_params"), nullptr) << "the probe module's entry ran";
    ASSERT_NE(Registered(site, u"c_echo"), nullptr) << "the C module's entry ran";
    EXPECT_EQ(Registered(site, u"c_echo")->description, icu::UnicodeString(u"a tag written in C"));

    // The registration calls take neither a token nor a site, so the site is made root before them
    // and removed from root at the end.
    site->SetToRoot();
    // The code flags are compared for equality, so an extra bit fails too. Container together with
    // looping gives the container flag alone, and the bits 0x2 and 0x40 beside async leave no
    // trace in the result.
    struct Case {
        char16_t const* name;
        int flags;
        unsigned int codeFlags;
    } const cases[] = {
        {u"reg_plain", 0, 0},
        {u"reg_type", ORVIK_TAG_TYPE_INITIALIZER, var_code_t_::kCodeTypeConstructor},
        {u"reg_container", ORVIK_TAG_CONTAINER | ORVIK_TAG_LOOPING, var_code_t_::kCodeContainer},
        {u"reg_looping", ORVIK_TAG_LOOPING, var_code_t_::kCodeLooping},
        {u"reg_async", ORVIK_TAG_ASYNC | 0x2 | 0x40, var_code_t_::kCodeAsync},
    };
    for (Case const& c : cases) {
        // A named string keeps the terminated UTF-16 buffer alive for the whole registration call.
        icu::UnicodeString name(c.name);
        EXPECT_EQ(
            orvik_registerTagModuleW(reinterpret_cast<unsigned short const*>(u"mod"),
                                     reinterpret_cast<unsigned short const*>(name.getTerminatedBuffer()),
                                     &First, c.flags, reinterpret_cast<unsigned short const*>(u"wide")),
            0);
        var_code_t_ const* code = Registered(site, c.name);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code->flags, c.codeFlags) << "flags " << c.flags;
        EXPECT_EQ(code->GetFunction(), &First);
        EXPECT_EQ(code->description, icu::UnicodeString(u"wide"));
    }
    // The narrow call with an upper-case name must hit the entry that the wide call made as
    // reg_plain, so the lookup in lower case now finds Second.
    EXPECT_EQ(orvik_registerTagModule("mod", "REG_PLAIN", &Second, 0, "again"), 0);
    EXPECT_EQ(Registered(site, u"reg_plain")->GetFunction(), &Second) << "a later registration replaces";
    EXPECT_EQ(orvik_registerTagModule("mod", nullptr, &Second, 0, nullptr), 0) << "nothing to register";
    site->RemoveFromRoot();
}

}  // namespace
}  // namespace orvik::test
