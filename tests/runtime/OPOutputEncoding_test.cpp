#include "runtime/OPOutputEncoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/SharedMap.h"
#include "value/Variant.h"

namespace orvik {
namespace {

class OPOutputEncodingTest : public ::testing::Test {
protected:
    std::string Get(SessionInfo* context) {
        char buffer[kOutputEncodingBufferSize];
        std::memset(buffer, 'x', sizeof buffer);
        GetOutputEncoding(&fState, context, buffer);
        EXPECT_NE(std::memchr(buffer, 0, sizeof buffer), nullptr);
        return buffer;
    }

    TExecState fState{nullptr};
};

TEST_F(OPOutputEncodingTest, DefaultIsUtf8) {
    EXPECT_EQ(Get(nullptr), "UTF-8");
    StSessionInfo site(nullptr);
    StSessionInfo root(site.Get());
    EXPECT_EQ(Get(root.Get()), "UTF-8");
}

TEST_F(OPOutputEncodingTest, SetThenGetOnTheSameContext) {
    StSessionInfo root(nullptr);
    Variant* value = SetOutputEncoding(&fState, root.Get(), u"ISO-8859-1");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Get(root.Get()), "ISO-8859-1");
    EXPECT_EQ(SetOutputEncoding(&fState, root.Get(), u"Shift_JIS"), value);  // the same variable
    EXPECT_EQ(Get(root.Get()), "Shift_JIS");
    EXPECT_EQ(SetOutputEncoding(&fState, nullptr, u"UTF-16"), nullptr);
}

TEST_F(OPOutputEncodingTest, ReadsThroughOneParentLevelOnlyAndNeverWritesTheParent) {
    StSessionInfo grand(nullptr);
    StSessionInfo parent(grand.Get());
    StSessionInfo child(parent.Get());
    SetOutputEncoding(&fState, grand.Get(), u"KOI8-R");
    EXPECT_EQ(Get(child.Get()), "UTF-8");  // two levels up is too far
    EXPECT_EQ(Get(parent.Get()), "KOI8-R");
    SetOutputEncoding(&fState, parent.Get(), u"Shift_JIS");
    EXPECT_EQ(Get(child.Get()), "Shift_JIS");
    SetOutputEncoding(&fState, child.Get(), u"EUC-JP");
    EXPECT_EQ(Get(child.Get()), "EUC-JP");
    EXPECT_EQ(Get(parent.Get()), "Shift_JIS");
}

TEST_F(OPOutputEncodingTest, ASiteSessionParentIsReadUnderItsLock) {
    SessionInfo* site = SessionInfo::GetSiteSession(4711);
    ASSERT_TRUE(site->IsSiteSession());
    SetOutputEncoding(&fState, site, u"windows-1252");
    StSessionInfo root(site);
    EXPECT_EQ(Get(root.Get()), "windows-1252");
}

TEST_F(OPOutputEncodingTest, ASiteParentThatLackedTheNameIsReadAgainOnceAnyThreadSetsOrRemovesIt) {
    // Each request asks twice: the second answer must not be the first one kept past a change.
    SessionInfo* site = SessionInfo::GetSiteSession(4712);
    StSessionInfo root(site);
    auto* map = const_cast<var_hash_map_t_*>(site->GetVariables()->GetMap());
    ASSERT_NE(map, nullptr);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(Get(root.Get()), "UTF-8");
    std::thread([site] {
        TExecState state(nullptr);
        SetOutputEncoding(&state, site, u"KOI8-R");
    }).join();
    EXPECT_EQ(Get(root.Get()), "KOI8-R");
    EXPECT_EQ(SharedMapRemove(&fState, *map, icu::UnicodeString(u"__ENCODING__")), 0);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(Get(root.Get()), "UTF-8");
    SetOutputEncoding(&fState, site, u"Big5");
    EXPECT_EQ(Get(root.Get()), "Big5");
    // The root's own entry, made after both were found lacking it, comes first.
    EXPECT_EQ(SharedMapRemove(&fState, *map, icu::UnicodeString(u"__encoding__")), 0);
    EXPECT_EQ(Get(root.Get()), "UTF-8");
    SetOutputEncoding(&fState, root.Get(), u"EUC-JP");
    EXPECT_EQ(Get(root.Get()), "EUC-JP");
}

TEST_F(OPOutputEncodingTest, ASiteParentsNameIsReadAsItsEntryHoldsItNow) {
    // Found once, the site's value is answered again while no shared map changes: what it holds then
    // must still be what the map holds, however it changed.
    SessionInfo* site = SessionInfo::GetSiteSession(4713);
    StSessionInfo root(site);
    auto* map = const_cast<var_hash_map_t_*>(site->GetVariables()->GetMap());
    ASSERT_NE(map, nullptr);
    Variant* value = SetOutputEncoding(&fState, site, u"Big5");
    for (int round = 0; round < 2; ++round) EXPECT_EQ(Get(root.Get()), "Big5");
    // Changed in place, as a test or a site's start-up may: no count moves.
    value->SetString(u"KOI8-R", -1);
    EXPECT_EQ(Get(root.Get()), "KOI8-R");
    // Replaced by another thread: the entry removed and made again with a new value.
    std::thread([site, map] {
        TExecState state(nullptr);
        EXPECT_EQ(SharedMapRemove(&state, *map, icu::UnicodeString(u"__encoding__")), 0);
        SetOutputEncoding(&state, site, u"EUC-JP");
    }).join();
    EXPECT_EQ(Get(root.Get()), "EUC-JP");
    EXPECT_EQ(SharedMapRemove(&fState, *map, icu::UnicodeString(u"__encoding__")), 0);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(Get(root.Get()), "UTF-8");
    SetOutputEncoding(&fState, site, u"Shift_JIS");
    EXPECT_EQ(Get(root.Get()), "Shift_JIS");
}

TEST_F(OPOutputEncodingTest, ARequestsOwnNameIsReadAsItsMapHoldsItNow) {
    // Each step changes the root's map after it was read (each read twice, as a request does); the
    // answer must be what the map holds then.
    StSessionInfo root(nullptr);
    var_hash_map_t_& map = *root->GetVariables()->GetMap();
    auto set = [&](char16_t const* name, char16_t const* text) {
        map[icu::UnicodeString(name)].AssureVar(&fState)->SetString(text, -1);
    };
    struct Step {
        char const* what;
        std::function<void()> change;
        char const* expected;
    } const steps[] = {
        {"nothing set", [] {}, "UTF-8"},
        {"set under other capitals", [&] { set(u"__Encoding__", u"Big5"); }, "Big5"},
        {"changed in place", [&] { set(u"__encoding__", u"KOI8-R"); }, "KOI8-R"},
        {"another name erased",
         [&] {
             set(u"other", u"x");
             map.erase(icu::UnicodeString(u"OTHER"));
         },
         "KOI8-R"},
        {"erased", [&] { map.erase(icu::UnicodeString(u"__ENCODING__")); }, "UTF-8"},
        {"other names added",
         [&] {
             for (char16_t c = u'a'; c <= u'l'; ++c) set(std::u16string(1, c).c_str(), u"v");
         },
         "UTF-8"},
        {"made again among them", [&] { set(u"__ENCODING__", u"EUC-JP"); }, "EUC-JP"},
        {"emptied", [&] { map.clear(); }, "UTF-8"},
        {"an entry without a value", [&] { map[icu::UnicodeString(u"__encoding__")]; }, ""},
        {"set through the setter", [&] { SetOutputEncoding(&fState, root.Get(), u"Shift_JIS"); },
         "Shift_JIS"},
    };
    for (Step const& step : steps) {
        step.change();
        for (int round = 0; round < 2; ++round) EXPECT_EQ(Get(root.Get()), step.expected) << step.what;
    }
}

// A name found missing, then another name erased and the missing one made: the map holds as many
// entries as when it was found missing, and the name is found.
TEST_F(OPOutputEncodingTest, ANameMadeWhereAnotherWasErasedIsFound) {
    StSessionInfo root(nullptr);
    var_hash_map_t_& map = *root->GetVariables()->GetMap();
    map[icu::UnicodeString(u"other")].AssureVar(&fState)->SetString(u"x", -1);
    EXPECT_EQ(Get(root.Get()), "UTF-8");
    map.erase(icu::UnicodeString(u"other"));
    map[icu::UnicodeString(u"__encoding__")].AssureVar(&fState)->SetString(u"Big5", -1);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(Get(root.Get()), "Big5");
}

TEST_F(OPOutputEncodingTest, TheVariableNameIgnoresCase) {
    StSessionInfo root(nullptr);
    var_ref_t_& entry = (*root->GetVariables()->GetMap())[icu::UnicodeString(u"__ENCODING__")];
    entry.AssureVar(&fState)->SetString(u"Big5", -1);
    EXPECT_EQ(Get(root.Get()), "Big5");
}

TEST_F(OPOutputEncodingTest, ANameTooLongForTheBufferIsUnknown) {
    StSessionInfo root(nullptr);
    std::u16string name(kOutputEncodingBufferSize - 1, u'a');  // 253 bytes and the NUL fit exactly
    SetOutputEncoding(&fState, root.Get(), name.c_str());
    EXPECT_EQ(Get(root.Get()), std::string(kOutputEncodingBufferSize - 1, 'a'));
    name += u'b';
    SetOutputEncoding(&fState, root.Get(), name.c_str());
    EXPECT_EQ(Get(root.Get()), "UTF-8");  // not cut to another name
    name.assign(1000, u'c');
    SetOutputEncoding(&fState, root.Get(), name.c_str());
    EXPECT_EQ(Get(root.Get()), "UTF-8");
}

TEST_F(OPOutputEncodingTest, LatinOneOutputSubstitutesWhatItCannotHold) {
    StSessionInfo root(nullptr);
    SetOutputEncoding(&fState, root.Get(), u"ISO-8859-1");
    std::string const name = Get(root.Get());
    icu::UnicodeString const page(u"caf\u00E9 \u20AC\U0001D11E");
    CharBuffer bytes(page.getBuffer(), page.length(), name.c_str());
    EXPECT_EQ(std::string(bytes.Data(), bytes.Length()), "caf\xE9 \x1A\x1A");
    // The name itself is handed over in ISO-8859-1.
    SetOutputEncoding(&fState, root.Get(), u"x-\u00E9");
    EXPECT_EQ(Get(root.Get()), "x-\xE9");
}

}  // namespace
}  // namespace orvik
