// The master list on a site of its own: what it registers where, and that it replaces what was
// registered before it (the non-member map tag that start-up registers first).
#include <gtest/gtest.h>

#include "data/TagRegistry.h"
#include "data/support/TestDatabase.h"
#include "runtime/SessionInfo.h"
#include "tags/language/ActionCommandTags.h"
#include "tags/language/DataTypeTags.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"

namespace orvik {
namespace {

int EarlierMap(void*, int) {
    return 0;
}

TEST(MasterList, RegistersCommandTagsAndTagsApartAndReplacesEarlierEntries) {
    test::StartTestDatabase();
    constexpr int kSite = 61;
    SessionInfo* site = SessionInfo::GetSiteSession(kSite);
    (*site->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(kSite);
    site->SetToRoot();
    TagRegistry registry(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
    registry.RegTag("Core", "map", &EarlierMap, 0, "the earlier map");
    EXPECT_EQ(RegisterOrvikTags(&registry), 1);
    site->RemoveFromRoot();

    var_hash_map_t_* tags = site->GetTagRegistry()->GetMap();
    var_code_t_ const* map = (*tags)[u"map"].Get()->GetCode();
    EXPECT_NE(dynamic_cast<OrvikMapDataType*>(map->GetSubstitutionTag()), nullptr);
    EXPECT_EQ(map->GetFunction(), nullptr);
    EXPECT_EQ(map->description, icu::UnicodeString(u"Map type initializer."));
    EXPECT_EQ(map->typeChain, std::vector<icu::UnicodeString>{u"map"});

    // The action keywords, reuseformparams, inlinename, the three key-field keywords and session: 83
    // names, each an instance of its own, none of them a tag.
    CommandTagMap const& commands = *site->GetCommandTagRegistry();
    EXPECT_EQ(commands.size(), 83u);
    for (char const* name : {"inlinename", "keyfield", "keycolumn", "keyvalue", "session", "reuseformparams"})
        EXPECT_EQ(commands.count(CharBuffer(name, -1)), 1u) << name;
    CommandTag* search = commands.at(CharBuffer("SEARCH", -1));
    EXPECT_NE(dynamic_cast<ActionTag*>(search), nullptr);
    EXPECT_NE(commands.at(CharBuffer("add", -1)), search);
    EXPECT_STREQ(search->GetCommandModuleName(nullptr), "OrvikTags");
    EXPECT_STREQ(commands.at(CharBuffer("upload", -1))->GetCommandModuleName(nullptr), "no module name");
    EXPECT_EQ(tags->find(icu::UnicodeString(u"search")), tags->end());
    EXPECT_EQ(commands.count(CharBuffer("integer", -1)), 0u);
}

}  // namespace
}  // namespace orvik
