/*
 * Registers tags, command tags and whole modules on test sites and checks the two things a
 * registration leaves: a code value in the session's tag map and rows in the security tables. The
 * fixture gives each test a session with a new site number, and its helpers read the map on one
 * side and the tables on the other. Rights and the enabled state come from the rows, so a test
 * that changes a row must register again, refresh or flush before the entry shows it. The module
 * tests add a folder of shared libraries and ask the loader which of them are still mapped.
 */
#include "data/TagRegistry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/OXSecurity.h"
#include "data/support/TestDatabase.h"
#include "foundation/osFile.h"
#include "foundation/osPermFileRef.h"
#include "runtime/OrvikModule.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"

namespace orvik::test {
namespace {

// Does nothing when run; the tests only compare the addresses of its objects with what the
// registry holds.
class TestTag : public SubstitutionTag {
public:
    void Format(Tag const*, Variant*, SessionInfo*) override {}
};

class TestCommand : public CommandTag {
public:
    int operator()(SessionInfo*, icu::UnicodeString*, icu::UnicodeString*) override { return 0; }
};

// The static object makes every call return the same address, unlike MakeNewTag below, so
// registering again can't change the tag object.
SubstitutionTag* MakeTestTag() {
    static TestTag tag;
    return &tag;
}

// Also returns one object for the whole process, which lets a test call it again to get the
// address it expects in the command map.
CommandTag* MakeCommand() {
    static TestCommand command;
    return &command;
}

int TagFunctionA(void*, int) {
    return 1;
}

// Differs from TagFunctionA so that a test can tell which of two registrations an entry kept.
int TagFunctionB(void*, int) {
    return 2;
}

// Each test registers on a site of its own, so tests sharing one process do not see each other's rows.
std::atomic<int> gNextSite{100};

// Gives each test its own site session and a view of both sides of a registration: Code for the
// map entry, TagID and RightsOf for the rows.
class TagRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the next line needs the root folder held in the database state.
        StartTestDatabase();
        ASSERT_TRUE(osSetCurrentPlatformSpecificPath((DatabaseState().root + "/").c_str()));
        fSiteID = gNextSite++;
        fSite = SessionInfo::GetSiteSession(fSiteID);
        (*fSite->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(fSiteID);
        fSite->SetToRoot();
    }
    void TearDown() override {
        fSite->RemoveFromRoot();
        // The module folder is a static setting, so without this it would carry over into the next
        // test in the process.
        TagRegistry::SetModuleFolder(nullptr);
        osPermFileRef unset;
        osSetCurrentDirectory(unset);
    }

    // Makes a new registry over the same session maps at each call. Entries live in the session,
    // so they outlast the registry object that made them.
    TagRegistry Registry() {
        return TagRegistry(fSite->GetTagRegistry(), fSite->GetCommandTagRegistry(), fSite);
    }

    // Returns null when the name is missing or its reference is empty. The pointer belongs to the
    // map entry, and a refresh may put another value under the name, so tests call this again
    // instead of keeping the result.
    var_code_t_* Code(char16_t const* name) {
        auto* map = fSite->GetTagRegistry()->GetMap();
        auto it = map->find(icu::UnicodeString(name));
        if (it == map->end() || !it->second.Get()) return nullptr;
        return it->second.Get()->GetCode();
    }
    std::string Site() { return std::to_string(fSiteID); }
    // Gives "<no row>" when the site has no tag of that name, which tests compare with to show
    // that nothing was inserted.
    std::string TagID(char const* name) {
        return QueryOne("SELECT id FROM orvik_internal.security_tags WHERE id_site=" + Site() +
                        " AND name='" + name + "'");
    }
    // Packs the rights into one string in row order: group 7 refused and then group 2 allowed
    // gives "7N 2Y ", and no rows give an empty string.
    std::string RightsOf(std::string const& id) {
        std::string all;
        for (auto const& r :
             Query("SELECT id_group, allow_exec FROM orvik_internal.security_group_tag_map WHERE "
                   "id_tag=" +
                   id + " ORDER BY id"))
            all += r[0] + r[1] + " ";
        return all;
    }

    int fSiteID = 0;
    SessionInfo* fSite = nullptr;
};

TEST_F(TagRegistryTest, NewTagGetsItsRowAndTheAllUsersRightOnce) {
    TestTag tag;
    Registry().RegTag(u"fresh_tag", &tag, u"the module", 0);
    std::string const id = TagID("fresh_tag");
    ASSERT_NE(id, "<no row>");
    // Group 1 gets the right to execute along with the new row.
    EXPECT_EQ(RightsOf(id), "1Y ");
    var_code_t_* code = Code(u"fresh_tag");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->GetSubstitutionTag(), &tag);
    EXPECT_EQ(code->description, icu::UnicodeString(u"the module"));
    EXPECT_EQ(code->securityId, static_cast<std::uint32_t>(std::stoul(id)));
    EXPECT_TRUE(code->enabled);
    ASSERT_EQ(code->executePermissions.size(), 1u);
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(code->executePermissions[0], (var_code_t_::ExecutePermission{1, true}));
    auto* map = fSite->GetTagRegistry()->GetMap();
    // These are the flags of the variant around the code, not code->flags, which holds the tag's
    // own bits.
    EXPECT_NE(map->find(icu::UnicodeString(u"fresh_tag"))->second.Get()->flags.load() & kVarFrozenType, 0u);

    // Again, with the name in other letters: the same entry and rows, nothing inserted.
    TestTag other;
    Registry().RegTag(u"FRESH_TAG", &other, u"again", 0);
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.security_tags WHERE id_site=" + Site()), "1");
    EXPECT_EQ(RightsOf(id), "1Y ");
    EXPECT_EQ(Code(u"fresh_tag")->GetSubstitutionTag(), &other);
    // The map is still the same one and has one entry, so its key ignores case as the table lookup
    // does.
    EXPECT_EQ(map->size(), 1u);
}

TEST_F(TagRegistryTest, RightsTakenAwayAreNotGrantedAgain) {
    Registry().RegTag("guarded", &MakeTestTag, "m", 0);
    std::string const id = TagID("guarded");
    Exec("DELETE FROM orvik_internal.security_group_tag_map WHERE id_tag=" + id);
    // The default right comes only with a newly inserted tag row. This call finds the row already
    // there, so the empty rights must stay empty.
    Registry().RegTag("guarded", &MakeTestTag, "m", 0);
    EXPECT_EQ(RightsOf(id), "");
    EXPECT_TRUE(Code(u"guarded")->executePermissions.empty());
    // Rights an administrator gave are read in row order.
    Exec("INSERT INTO orvik_internal.security_group_tag_map (id_group, id_tag, allow_exec) VALUES (7, " + id +
         ", 'N'), (2, " + id + ", 'Y')");
    Registry().RegTag("guarded", &MakeTestTag, "m", 0);
    // Group 7 stands before group 2 because its row was inserted first; the list is not sorted by
    // group.
    std::vector<var_code_t_::ExecutePermission> const expected = {{7, false}, {2, true}};
    EXPECT_EQ(Code(u"guarded")->executePermissions, expected);
}

TEST_F(TagRegistryTest, DisabledRowGivesADisabledTag) {
    // The row exists before the tag is registered, as after an earlier start, so registration must
    // take over its state and not the default.
    Exec("INSERT INTO orvik_internal.security_tags (id_site, name, enabled) VALUES (" + Site() +
         ", 'off', 'N')");
    Registry().RegTag("off", &MakeTestTag, "m", 0);
    ASSERT_NE(Code(u"off"), nullptr);
    EXPECT_FALSE(Code(u"off")->enabled);
}

// Runs a table of registration flags against the bits each should leave in the code value.
// Container together with looping leaves only the container bit, and 0x2 | 0x40 leaves none.
TEST_F(TagRegistryTest, RegistrationFlagsOnlyAddBits) {
    struct Case {
        int flags;
        unsigned int expected;
    };
    Case const cases[] = {
        {kTagRegContainer | kTagRegLooping, var_code_t_::kCodeContainer},
        {kTagRegLooping, var_code_t_::kCodeLooping},
        {kTagRegAsync, var_code_t_::kCodeAsync},
        {kTagRegPassed20, var_code_t_::kCodeRegistered20},
        {0x2 | 0x40, 0},
        {kTagRegTypeInit, var_code_t_::kCodeTypeConstructor},
    };
    // Numbers the tags flagged0 to flagged5 in table order; the checks after the loop rely on
    // those names.
    int n = 0;
    for (Case const& c : cases) {
        std::string const name = "flagged" + std::to_string(n++);
        // Not const, because getTerminatedBuffer() may write a terminator into the string. The
        // pointer it returns is good only while this object stays unchanged.
        icu::UnicodeString uname = icu::UnicodeString::fromUTF8(name);
        Registry().RegTag("m", name.c_str(), &TagFunctionA, c.flags, "d");
        var_code_t_* code = Code(uname.getTerminatedBuffer());
        ASSERT_NE(code, nullptr) << name;
        EXPECT_EQ(code->flags, c.expected) << name;
        // Only the type constructor case fills the chain, and its one element is the tag's own
        // name, as the last check of this test shows for flagged5.
        EXPECT_EQ(code->typeChain.empty(), !(c.flags & kTagRegTypeInit)) << name;
    }
    // Flags set before stay.
    Code(u"flagged0")->flags |= var_code_t_::kCodeAutoOutput;
    // Registering with flags 0 clears nothing: both the container bit from the first registration
    // and the bit set by hand must still be there.
    Registry().RegTag("m", "flagged0", &TagFunctionA, 0, "d");
    EXPECT_EQ(Code(u"flagged0")->flags, var_code_t_::kCodeContainer | var_code_t_::kCodeAutoOutput);
    EXPECT_EQ(Code(u"flagged5")->typeChain, std::vector<icu::UnicodeString>{u"flagged5"});
}

TEST_F(TagRegistryTest, FunctionsCommandTagsAndUnsecuredTags) {
    // In this form the first argument is the module and the last one the description, so the entry
    // must not show "ignored module".
    Registry().RegTag("ignored module", "fn_tag", &TagFunctionA, 0, "what it does");
    var_code_t_* code = Code(u"fn_tag");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->GetFunction(), &TagFunctionA);
    EXPECT_EQ(code->description, icu::UnicodeString(u"what it does"));

    // Taken after fn_tag, whose registration does use the database, so that the count covers only
    // the two registrations below.
    long const before = StatementCount();
    Registry().RegTag("-Search", &MakeCommand, "m");
    // Registered as "-Search" and found as "-search", so case does not matter for command tags
    // either.
    EXPECT_EQ((*fSite->GetCommandTagRegistry())[CharBuffer("-search", -1)], MakeCommand());
    TestTag plain;
    // The container flag is passed on purpose: the entry is expected to have flags 0, so this form
    // does not take it over. With no row behind it, the entry has security id 0 and is enabled.
    Registry().RegTagII("plain_tag", &plain, "plain module", kTagRegContainer);
    EXPECT_EQ(StatementCount(), before);  // neither runs a statement
    code = Code(u"plain_tag");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->GetSubstitutionTag(), &plain);
    EXPECT_EQ(code->securityId, 0u);
    EXPECT_TRUE(code->enabled);
    EXPECT_EQ(code->flags, 0u);
    EXPECT_EQ(code->description, icu::UnicodeString(u"plain module"));
    EXPECT_EQ(TagID("plain_tag"), "<no row>");

    // Names longer than the name column are not registered (the row could never be found again).
    std::string const longName(256, 'n');
    Registry().RegTag("m", longName.c_str(), &TagFunctionA, 0, "d");
    // The one row is that of fn_tag; the command, the plain tag and the name of 256 letters added
    // none.
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.security_tags WHERE id_site=" + Site()), "1");
}

// A factory that makes a new object at every call, each kept here for the process.
std::vector<std::unique_ptr<TestTag>> gMadeTags;
// The vector holds pointers, so when it grows the objects stay where they are and the addresses
// given to the registry remain good.
SubstitutionTag* MakeNewTag() {
    return gMadeTags.emplace_back(std::make_unique<TestTag>()).get();
}

// The object a factory made is the site's: the site's registrations get it again, another site gets its
// own, and the maps of a context, which goes and whose room a later context's maps may take, keep
// none: each registration there makes one.
TEST_F(TagRegistryTest, FactoryObjectsAreKeptPerSiteAndForNoOtherMaps) {
    gMadeTags.clear();
    // Gives the tag object behind "made_tag" in the owner's map, or null if the name is not there.
    auto registered = [](SessionInfo* owner) {
        var_hash_map_t_* map = owner->GetTagRegistry()->GetMap();
        auto const at = map->find(icu::UnicodeString(u"made_tag"));
        return at != map->end() && at->second.Get() ? at->second.Get()->GetCode()->GetSubstitutionTag()
                                                    : nullptr;
    };
    auto registerOn = [](SessionInfo* owner) {
        TagRegistry(owner->GetTagRegistry(), owner->GetCommandTagRegistry(), owner)
            .RegTag("made_tag", &MakeNewTag, "m", 0);
    };
    registerOn(fSite);
    registerOn(fSite);
    // Two registrations but one object: the second got the object kept for the site and did not
    // call the factory.
    ASSERT_EQ(gMadeTags.size(), 1u);
    EXPECT_EQ(registered(fSite), gMadeTags[0].get());

    SessionInfo* other = SessionInfo::GetSiteSession(gNextSite++);
    registerOn(other);
    ASSERT_EQ(gMadeTags.size(), 2u);
    EXPECT_EQ(registered(other), gMadeTags[1].get());
    EXPECT_EQ(registered(fSite), gMadeTags[0].get());

    // Each context is destroyed at the end of its turn, so the next one may get maps at the same
    // address. An object remembered by that address alone would be handed out again, and the count
    // would stop rising.
    for (std::size_t made = 3; made <= 5; ++made) {
        auto context = std::make_unique<SessionInfo>(nullptr);
        registerOn(context.get());
        ASSERT_EQ(gMadeTags.size(), made);
        EXPECT_EQ(registered(context.get()), gMadeTags.back().get());
    }
}

// A site's tags are frozen once it has started; a module that registers a name again later, in every
// form, leaves the tag as it was.
TEST_F(TagRegistryTest, ARegistrationOverAFrozenTagLeavesIt) {
    // One registry serves the whole test, so what stops the later calls is the state of the entry,
    // not a new registry.
    TagRegistry registry = Registry();
    registry.RegTag("m", "frozen_fn", &TagFunctionA, 0, "first");
    auto* map = fSite->GetTagRegistry()->GetMap();
    Variant* value = map->find(icu::UnicodeString(u"frozen_fn"))->second.Get();
    // Registration itself sets kVarFrozenType, and the first test shows that a tag with that bit
    // alone can still be registered again. The bit this line adds is kVarFrozenValue.
    value->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
    registry.RegTag("m", "frozen_fn", &TagFunctionB, 0, "second");
    TestTag other;
    registry.RegTag(u"frozen_fn", &other, u"third", 0);
    registry.RegTagII("frozen_fn", &other, "fourth", 0);
    Variant const* now = map->find(icu::UnicodeString(u"frozen_fn"))->second.Get();
    // The same address shows that the entry was left in place and not replaced by an equal one.
    ASSERT_EQ(now, value);
    EXPECT_EQ(now->GetCode()->GetFunction(), &TagFunctionA);
    EXPECT_EQ(now->GetCode()->description, icu::UnicodeString(u"first"));
}

// A batch leaves the rows, rights and entries that registering one by one leaves: run the same
// registrations on two sites, one by one and in a batch, from the same rows left by an earlier start.
TEST_F(TagRegistryTest, ABatchLeavesWhatOneByOneRegistrationLeaves) {
    // Both sites register these same two objects, so the picture can tell by address which one a
    // name ended up with.
    static TestTag first, second;
    // Calls Registry() inside, so it works on whatever site fSite points to at that moment. That
    // is why the same lambda serves before and after moveToSite.
    auto registerAll = [&] {
        TagRegistry registry = Registry();
        registry.RegTag("kept", &MakeTestTag, "m", 0);
        registry.RegTag(u"Fresh", &first, u"a", kTagRegContainer);
        registry.RegTag(u"FRESH ", &second, u"b", kTagRegTypeInit);  // the same row, case and padding aside
        registry.RegTag("bare", &MakeTestTag, "m", 0);
        registry.RegTagII("unsecured", &first, "m", 0);
        registry.RegTag("m", "fn", &TagFunctionA, kTagRegAsync, "described");
        registry.RegTag("m", "Fn", &TagFunctionA, 0, "again");
        // Twenty more tags, for 27 registrations in all, make the difference in the number of
        // statements plain.
        for (int i = 0; i < 20; ++i)
            registry.RegTag("m", ("many" + std::to_string(i)).c_str(), &TagFunctionA, 0, "");
    };
    // Rows an earlier start and an administrator left: a disabled tag with a refused right, a tag without
    // rights; and, on the second pair of sites, a name that is not ASCII.
    auto leave = [&](bool nonAscii) {
        Exec("INSERT INTO orvik_internal.security_tags (id_site, name, enabled) VALUES (" + Site() +
             ", 'kept', 'N'), (" + Site() + ", 'bare', 'Y')" +
             (nonAscii ? ", (" + Site() + ", 'caf\xC3\xA9', 'Y')" : std::string()));
        // Must follow the insert above, since the right refers to the id that the new row
        // received.
        Exec("INSERT INTO orvik_internal.security_group_tag_map (id_group, id_tag, allow_exec) VALUES (7, " +
             TagID("kept") + ", 'N')");
    };
    // Ids as the site's order of rows, so that two sites compare.
    auto picture = [&] {
        std::string out;
        auto rows =
            Query("SELECT id, name, enabled FROM orvik_internal.security_tags WHERE id_site=" + Site() +
                  " ORDER BY id");
        std::map<std::string, int> order;
        for (auto const& r : rows) {
            // The right side of an assignment is evaluated first, before the new key is added, so
            // the first row gets 0 and the second 1.
            order[r[0]] = static_cast<int>(order.size());
            // The row left for "kept" reads "kept N rights 7N ".
            out += r[1] + " " + r[2] + " rights " + RightsOf(r[0]) + "\n";
        }
        std::vector<std::string> entries;
        for (auto& [key, ref] : *fSite->GetTagRegistry()->GetMap()) {
            std::string name;
            key.toUTF8String(name);
            var_code_t_* code = ref.Get() ? ref.Get()->GetCode() : nullptr;
            // The map may also hold plain values, which are no tags.
            if (!code) continue;
            std::string text, perms;
            code->description.toUTF8String(text);
            for (auto const& [group, allowed] : code->executePermissions)
                perms += std::to_string(group) + (allowed ? "Y " : "N ");
            // A tag without a row has security id 0, which is not among the row ids, so its place
            // is shown as "-". The tag "unsecured" reads "unsecured: row - on [m] flags 0 chain 0
            // first".
            auto const row = order.find(std::to_string(code->securityId));
            entries.push_back(name + ": row " + (row == order.end() ? "-" : std::to_string(row->second)) +
                              (code->enabled ? " on " : " off ") + perms + "[" + text + "] flags " +
                              std::to_string(code->flags) + " chain " +
                              std::to_string(code->typeChain.size()) +
                              (code->GetSubstitutionTag() == &second ? " second" : "") +
                              (code->GetSubstitutionTag() == &first ? " first" : "") +
                              (code->GetFunction() ? " function" : ""));
        }
        // The order in which the map yields its entries means nothing, so they are sorted before
        // they are compared.
        std::sort(entries.begin(), entries.end());
        for (auto const& e : entries) out += e + "\n";
        return out;
    };
    // Takes the old session from the root before the new one goes in, and leaves fSite on the new
    // one, which is what TearDown will remove.
    auto moveToSite = [&](int id) {
        fSite->RemoveFromRoot();
        fSiteID = id;
        fSite = SessionInfo::GetSiteSession(id);
        (*fSite->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(id);
        fSite->SetToRoot();
    };

    for (bool nonAscii : {false, true}) {
        leave(nonAscii);
        long start = StatementCount();
        registerAll();
        // Read before picture(), which runs queries of its own that would be counted as well.
        long const oneByOneStatements = StatementCount() - start;
        std::string const oneByOne = picture();

        moveToSite(gNextSite++);
        // The leftover rows go in before counting starts, so both counts cover registration alone.
        leave(nonAscii);
        start = StatementCount();
        {
            TagRegistry::Batch batch;
            registerAll();
            // Runs while the batch is still open. The count is read after the block, so it also
            // takes in anything the end of the batch does.
            batch.Flush();
        }
        long const statements = StatementCount() - start;
        EXPECT_EQ(picture(), oneByOne) << (nonAscii ? "with a name that is not ASCII" : "");
        if (!nonAscii) {
            // If one by one took 100 statements, the batch may take at most 19. The run with the
            // name that is not ASCII compares only the results.
            EXPECT_LT(statements * 5, oneByOneStatements)
                << "a few statements for all: " << statements << " of " << oneByOneStatements;
        }
        // Gives the second pass an unused site to begin on; without it, the pass would start from
        // the rows this one left.
        moveToSite(gNextSite++);
    }
}

TEST_F(TagRegistryTest, RefreshPicksUpChangedRights) {
    // Only named here, not created, because RegisterTags is expected to make it.
    std::filesystem::path const folder = DatabaseState().root + "/modules-" + Site();
    TagRegistry::SetModuleFolder(folder.c_str());
    TestTag tag;
    TagRegistry registry = Registry();
    registry.RegTag(u"watched", &tag, u"watch module", 0);
    registry.RegTag("fn module", "watched_fn", &TagFunctionA, 0, "kept description");
    registry.RegisterTags();
    EXPECT_TRUE(std::filesystem::is_directory(folder));  // the missing folder was made
    auto* map = fSite->GetTagRegistry()->GetMap();
    // Reads the time kept in the tag map, which RefreshSecurity uses to decide which rows have
    // changed.
    auto stamp = [&] {
        std::string s;
        map->find(icu::UnicodeString(u"__sync_timestamp__"))
            ->second.Get()
            ->GetStringT(nullptr)
            ->toUTF8String(s);
        return s;
    };
    std::string const first = stamp();
    // A date and time such as 2001-01-02 00:00:00 has 19 characters.
    EXPECT_EQ(first.size(), 19u) << first;

    // Nothing changed since the read: one statement, the time stays.
    std::string const id = TagID("watched");
    std::string const fnID = TagID("watched_fn");
    // The rows were written a moment ago, perhaps in the same second as the stamp. Dated 2001,
    // they are clearly older than it.
    Exec("UPDATE orvik_internal.security_tags SET modified='2001-01-01'");
    Exec("UPDATE orvik_internal.security_group_tag_map SET modified='2001-01-01'");
    long const before = StatementCount();
    registry.RefreshSecurity(fSite);
    // The one statement is the look for changes; as it finds none, nothing is read again.
    EXPECT_EQ(StatementCount() - before, 1);
    EXPECT_EQ(stamp(), first);

    // A right taken away and a tag switched off show after the refresh; the time moves on.
    Exec("UPDATE orvik_internal.security_group_tag_map SET allow_exec='N', modified=NOW() WHERE id_tag=" +
         id);
    // Both changes are dated now. The stamp is then set to 2001-01-02, a day after the date given
    // to the untouched rows, so just these two changes are newer than it.
    Exec("UPDATE orvik_internal.security_tags SET enabled='N', modified=NOW() WHERE id=" + fnID);
    (*map)[u"__sync_timestamp__"].Get()->SetString(u"2001-01-02 00:00:00", -1);
    // A page running the tag meanwhile holds its value and reads its rights without the site's lock:
    // the refresh puts a new value under the name and leaves the held one as it was.
    var_ref_t_ running(map->find(icu::UnicodeString(u"watched"))->second.Get());
    // A copy made before the refresh, so that the next check compares with the old rights and not
    // with the object itself.
    std::vector<var_code_t_::ExecutePermission> const granted = running->GetCode()->executePermissions;
    registry.RefreshSecurity(fSite);
    EXPECT_EQ(running->GetCode()->executePermissions, granted);
    Variant const* now = map->find(icu::UnicodeString(u"watched"))->second.Get();
    // The comparison can be relied on because running still holds the old value, so its address
    // can't have been given to the new one.
    EXPECT_NE(now, running.Get());
    EXPECT_NE(now->flags.load() & kVarFrozenType, 0u);
    std::vector<var_code_t_::ExecutePermission> const denied = {{1, false}};
    // Guards the checks around it: if the rights had been the same before and after, an unchanged
    // held value would prove nothing.
    EXPECT_NE(granted, denied);
    EXPECT_EQ(Code(u"watched")->executePermissions, denied);
    // The tag object, the function and the description are not in the tables, so the refresh has
    // to carry them over to the new value.
    EXPECT_EQ(Code(u"watched")->GetSubstitutionTag(), &tag);
    EXPECT_EQ(Code(u"watched")->description, icu::UnicodeString(u"watch module"));
    EXPECT_FALSE(Code(u"watched_fn")->enabled);
    EXPECT_EQ(Code(u"watched_fn")->GetFunction(), &TagFunctionA);
    EXPECT_EQ(Code(u"watched_fn")->description, icu::UnicodeString(u"kept description"));
    EXPECT_NE(stamp(), "2001-01-02 00:00:00");
    EXPECT_EQ(RightsOf(id), "1N ");  // nothing granted again
}

TEST_F(TagRegistryTest, FlushByAnAdministratorRefreshesTagRights) {
    TagRegistry registry = Registry();
    TestTag tag;
    registry.RegTag(u"flushed", &tag, u"m", 0);
    (*fSite->GetTagRegistry()->GetMap())[u"__sync_timestamp__"].AssureVar(nullptr)->SetString(u"2001-01-01",
                                                                                              -1);
    std::string const id = TagID("flushed");
    // The stamp was just set back to 2001, so the rows this test wrote count as changed and a
    // refresh reads them again.
    Exec("UPDATE orvik_internal.security_group_tag_map SET allow_exec='N' WHERE id_tag=" + id);

    StSessionInfo request(fSite);
    // The result is not checked, as the id and groups are set by hand right after.
    OXFindUser(fSiteID, "nobody", &request->GetOwnUser());
    request->GetOwnUser().fID = 9;
    request->GetOwnUser().fGroups = {1};
    OXFlushCaches(request.Get());  // not an administrator: nothing
    EXPECT_TRUE(Code(u"flushed")->executePermissions[0].second);

    // Group 2 is the only difference from the call before, so it is what makes the flush refresh
    // the site's rights.
    request->GetOwnUser().fGroups = {2, 1};
    OXFlushCaches(request.Get());
    EXPECT_FALSE(Code(u"flushed")->executePermissions[0].second);
}

// ---- Modules.

class TagModuleTest : public TagRegistryTest {
protected:
    void SetUp() override {
        // Must run first: the folder's path is built from the database root and the site number
        // that it sets. The path ends in a slash because the helpers append file names directly.
        TagRegistryTest::SetUp();
        fFolder = DatabaseState().root + "/modules-" + Site() + "/";
        std::filesystem::create_directories(fFolder);
    }
    // The name in the folder may differ from the built one, which lets one good library also stand
    // in as a switched off module and as a Java file.
    void Install(char const* built, std::string const& as) {
        std::filesystem::copy_file(std::string(ORVIK_TEST_MODULE_DIR) + "/" + built + ".so", fFolder + as);
    }
    void Text(std::string const& as) { std::ofstream(fFolder + as) << "not a library\n"; }
    static bool Loaded(std::string const& path) {
        // RTLD_NOLOAD gives a handle only if the library is already mapped, so asking never loads
        // it.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this call the check
        // itself would keep the library mapped.
        if (handle) ::dlclose(handle);
        return handle != nullptr;
    }

    std::string fFolder;
};

TEST_F(TagModuleTest, ModuleFolderRegistersTagsAndUnloadsRefusingModules) {
    Install("good_module", "good_module.so");
    Install("failing_module", "failing_module.so");
    Install("old_entry_module", "old_entry_module.so");
    Install("both_entries_module", "both_entries_module.so");
    Install("no_entry_module", "no_entry_module.so");
    Install("good_module", "-switched_off.so");
    Install("good_module", "library.JAR");
    Text("readme.txt");
    Text("broken.so");
    TagRegistry::SetModuleFolder(fFolder.c_str());

    LogCapture log;
    Registry().RegisterTags();
    auto lines = log.Take();
    std::vector<std::string> texts;
    for (auto const& l : lines) {
        EXPECT_EQ(l.first, 3) << l.second;
        texts.push_back(l.second);
    }
    // Compares whole lines, including the \r at the end, while mentions() below looks for a part
    // anywhere in a line.
    auto count = [&](std::string const& text) { return std::count(texts.begin(), texts.end(), text); };
    auto mentions = [&](std::string const& part) {
        return std::count_if(texts.begin(), texts.end(),
                             [&](std::string const& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count("Loading \"good_module.so\" module...\r"), 1);
    EXPECT_EQ(count("Module \"good_module.so\" loaded successfully.\r"), 1);
    // A refusing entry: the loading line, no success line, and the library is gone again.
    EXPECT_EQ(count("Loading \"failing_module.so\" module...\r"), 1);
    EXPECT_EQ(mentions("\"failing_module.so\" loaded"), 0);
    EXPECT_FALSE(Loaded(fFolder + "failing_module.so"));
    EXPECT_EQ(count("Loading \"no_entry_module.so\" module...\r"), 1);
    EXPECT_EQ(mentions("\"no_entry_module.so\" loaded"), 0);
    EXPECT_FALSE(Loaded(fFolder + "no_entry_module.so"));
    // The older entry runs when it is the only one.
    EXPECT_EQ(count("old entry ran"), 1);
    EXPECT_EQ(count("Module \"old_entry_module.so\" loaded successfully.\r"), 1);
    // A module with both entries runs only the newer one, or its setup would be done twice.
    EXPECT_EQ(count("older entry of both ran"), 0);
    EXPECT_EQ(count("Module \"both_entries_module.so\" loaded successfully.\r"), 1);
    // Switched off, Java and text files are never opened; only a failing "so" says why.
    EXPECT_EQ(mentions("switched_off"), 0);
    EXPECT_EQ(mentions("library"), 0);
    EXPECT_EQ(mentions("readme"), 0);
    EXPECT_EQ(mentions("Error from dlopen: "), 1);
    // The error text from dlopen names the file, so a single mention means that no loading line
    // was written: that line comes only once a library has opened.
    EXPECT_EQ(mentions("broken.so"), 1);
    EXPECT_TRUE(Loaded(fFolder + "good_module.so"));

    var_code_t_* fn = Code(u"module_tag");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->description, icu::UnicodeString(u"from the good module"));
    ASSERT_NE(fn->GetFunction(), nullptr);
    // The function's code lies in the library, so this call works only while the module is mapped.
    EXPECT_EQ(fn->GetFunction()(nullptr, 0), 0);
    ASSERT_NE(Code(u"module_object"), nullptr);
    EXPECT_NE(Code(u"module_object")->GetSubstitutionTag(), nullptr);
    EXPECT_NE(Code(u"both_tag"), nullptr);
    EXPECT_NE(TagID("module_tag"), "<no row>");
    // RegisterTags also leaves the time that later refreshes compare with.
    EXPECT_NE(fSite->GetTagRegistry()->GetMap()->find(icu::UnicodeString(u"__sync_timestamp__")),
              fSite->GetTagRegistry()->GetMap()->end());
}

TEST_F(TagModuleTest, ModuleThatRegisteredBeforeRefusingStaysLoaded) {
    Install("partial_module", "partial_module.so");
    osFile file((fFolder + "partial_module.so").c_str(), kFileTypeKeep, kOpenExisting);
    ASSERT_TRUE(file.IsValid());
    LogCapture log;
    // False reports the refusal, not whether the library is gone; the checks below find it still
    // mapped and its tag in use.
    EXPECT_FALSE(Registry().LoadTagModule(file));
    auto lines = log.Take();
    // Just the loading line: staying mapped does not make it a success.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "Loading \"partial_module.so\" module...\r");
    // Its tag points into it, so it must not be unmapped.
    EXPECT_TRUE(Loaded(fFolder + "partial_module.so"));
    ASSERT_NE(Code(u"partial_tag"), nullptr);
    EXPECT_EQ(Code(u"partial_tag")->GetFunction()(nullptr, 0), 42);
}

// The registry keeps every object a factory made for the process, so the factory's module stays
// mapped even when it listed nothing and refused.
TEST_F(TagModuleTest, ModuleWhoseFactoryMadeAnObjectStaysLoaded) {
    Install("factory_module", "factory_module.so");
    osFile file((fFolder + "factory_module.so").c_str(), kFileTypeKeep, kOpenExisting);
    ASSERT_TRUE(file.IsValid());
    EXPECT_FALSE(Registry().LoadTagModule(file));
    // A refusal alone gets a library unmapped, as failing_module.so shows above; the object from
    // the factory is what makes the difference here.
    EXPECT_TRUE(Loaded(fFolder + "factory_module.so"));
}

TEST_F(TagModuleTest, MissingModuleFolderSettingThrowsAfterTheBuiltInTags) {
    TagRegistry::SetModuleFolder(nullptr);
    // Caught by hand because both the code and the message are checked.
    try {
        Registry().RegisterTags();
        ADD_FAILURE() << "no exception";
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), -9954);
        EXPECT_STREQ(e.Message(), "Tried to use NULL auto pointer.");
    }
    auto* map = fSite->GetTagRegistry()->GetMap();
    // The exception comes before the time is stored, so a start that failed here leaves no stamp
    // behind.
    EXPECT_EQ(map->find(icu::UnicodeString(u"__sync_timestamp__")), map->end());
}

}  // namespace
}  // namespace orvik::test
