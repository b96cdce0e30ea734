/*
 * Exercises a web request's parameter set: defaults, clamped limits, page names, search, sort and
 * token lists, cookie parsing, client values fetched on demand, Reset and CopyTo. The tests build
 * a ScriptedInputParams from keyword and answer pairs that play the request; a keyword without a
 * pair acts as a value the request lacks, and Asked tells how often a keyword was fetched. Cookies
 * have to be parsed with ExtractCookies before a lookup can find them, while client values are
 * fetched by their getters. Text is compared through Str, which keeps a null buffer apart from an
 * empty one.
 */
#include "records/WebInputParams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/support/DataTest.h"
#include "foundation/osError.h"
#include "runtime/ActionKeywords.h"

namespace orvik::test {
namespace {

using icu::UnicodeString;
using ParamsTest = ActionTest;

// The length comes from the buffer and not from a terminator, so nothing past an embedded zero is
// lost. Null data has to go with length zero, because the empty literal put in its place has no
// more to read.
std::string Str(CharBuffer const* text) {
    return text ? std::string(text->Data() ? text->Data() : "", static_cast<std::size_t>(text->Length()))
                : std::string("<null>");
}

// The ten page fields in a fixed order, for table checks.
std::vector<CharBuffer*> Pages(WebInputParams& p) {
    // The vector copies the pointers as they are now, so call this after the change under test and
    // not before it.
    return {p.fResponseFile,      p.fDeleteResponseFile, p.fDuplicateResponseFile,
            p.fAddResponseFile,   p.fUpdateResponseFile, p.fNoResultsErrorFile,
            p.fAddErrorFile,      p.fUpdateErrorFile,    p.fReqFieldMissingErrorFile,
            p.fSecurityErrorFile, p.fAnyErrorFile};
}

TEST_F(ParamsTest, AFreshSetHoldsTheDefaultsAndFetchesNothing) {
    ScriptedInputParams p;
    EXPECT_EQ(p.fAction, kActionNothing);
    // Action codes have four characters, hence the trailing blank. The Reset test checks this same
    // default by its name, kLogicalAnd.
    EXPECT_EQ(p.fLogicalOp, ActionCode("AND "));
    EXPECT_EQ(p.fMaxRecords, 50);
    EXPECT_EQ(p.GetSkipRecs(), 0);
    EXPECT_EQ(p.fRecordID, -1);
    // The unset mark lies outside the 600 to 18000 seconds that SetTimeout yields, so it cannot be
    // confused with a timeout that was set.
    EXPECT_EQ(p.fTimeout, -1);
    for (CharBuffer const* field : {p.fDBName, p.fTableName, p.fSchemaName, p.fToken}) {
        // These buffers exist from construction on, unlike the client values, which stay null
        // until they are set or fetched. The assertion stops the test before the next line would
        // follow a null pointer.
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->Length(), 0);
    }
    for (CharBuffer const* page : Pages(p)) {
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->Length(), 0);
    }
    EXPECT_FALSE(p.HasLocalUserName());
    // Checked last, so it also proves that HasLocalUserName looks at the held value without asking
    // the request.
    EXPECT_TRUE(p.fAsked.empty());
}

TEST_F(ParamsTest, TimeoutsAreClampedBetweenTenMinutesAndFiveHours) {
    struct Case {
        long minutes;
        int seconds;
    };
    // Minutes become seconds and are held to 600 through 18000: 5 gives 300 and is raised to 600,
    // 400 gives 24000 and is lowered to 18000. The two extreme values would overflow if they were
    // multiplied by 60 before being limited.
    for (Case c : {Case{5, 600},
                   {10, 600},
                   {20, 1200},
                   {300, 18000},
                   {400, 18000},
                   {-3, 600},
                   {LONG_MAX, 18000},
                   {LONG_MIN, 600}}) {
        ScriptedInputParams p;
        p.SetTimeout(c.minutes);
        EXPECT_EQ(p.fTimeout, c.seconds) << c.minutes;
    }
    ScriptedInputParams p;
    p.SetMaxRecs(-1);
    EXPECT_EQ(p.fMaxRecords, -1);
    // Where long has 64 bits, keeping just the low 32 bits of LONG_MAX would give -1, which the
    // setter has just accepted as a value of its own. The result must therefore stop at the
    // largest 32-bit number.
    p.SetMaxRecs(LONG_MAX);
    EXPECT_EQ(p.fMaxRecords, INT32_MAX) << "the 32-bit limit holds without wrapping";
}

TEST_F(ParamsTest, AnyErrorPageSetsTheFiveErrorPagesAndLeavesResponses) {
    ScriptedInputParams p;
    p.SetResponseFile("r.html");
    p.SetAnyErrorFile("x");
    // The single page is set after the general one and has to win. The general name is written
    // into the separate page fields, so a later setter replaces one of them and leaves the others
    // at "x".
    p.SetAddErrorFile("y");
    EXPECT_EQ(Str(p.fAddErrorFile), "y");
    for (CharBuffer const* page : {p.fNoResultsErrorFile, p.fUpdateErrorFile, p.fReqFieldMissingErrorFile,
                                   p.fSecurityErrorFile, p.fAnyErrorFile})
        EXPECT_EQ(Str(page), "x");
    EXPECT_EQ(Str(p.fResponseFile), "r.html");
    for (CharBuffer const* page :
         {p.fDeleteResponseFile, p.fDuplicateResponseFile, p.fAddResponseFile, p.fUpdateResponseFile})
        EXPECT_EQ(Str(page), "");
    // Texts are never cut: a long page name is kept whole.
    std::string const longName(5000, 'p');
    p.SetUpdateResponseFile(longName.c_str());
    EXPECT_EQ(Str(p.fUpdateResponseFile), longName);
}

TEST_F(ParamsTest, SearchFieldsAreFoundByFoldedNameInOrder) {
    ScriptedInputParams p;
    // Three of the four entries answer to "a" because case is ignored: list positions 0, 1 and 3.
    // The Nth getters count among these matches, so match 2 is the entry at position 3.
    p.AddSearchField(u"a", Text(u"1"), kOpEquals);
    p.AddSearchField(u"A", Text(u"2"), kOpContains);
    p.AddSearchField(u"b", Text(u"3"), kOpBeginsWith);
    p.AddSearchField(u"a", nullptr, kOpEndsWith);

    EXPECT_EQ(p.GetSearchFieldValuesCount(u"a"), 3);
    EXPECT_TRUE(p.SearchFieldExists(u"B"));
    EXPECT_FALSE(p.SearchFieldExists(u"c"));
    UnicodeString joined(u"pre:");
    EXPECT_TRUE(p.GetSearchFieldValue(u"a", &joined));
    // Three values give two separators: "1", a return before "2", and a return before the empty
    // value. None is put between the text already there and the first value.
    EXPECT_EQ(joined, UnicodeString(u"pre:1\r2\r")) << "appended; the empty value adds only its separator";
    UnicodeString none;
    EXPECT_FALSE(p.GetSearchFieldValue(u"c", &none));

    ASSERT_NE(p.GetNthSearchFieldValue(u"a", 1), nullptr);
    EXPECT_EQ(UnicodeString(p.GetNthSearchFieldValue(u"a", 1)->GetString(nullptr)), UnicodeString(u"2"));
    // A null result does not mean the matches have run out, since match 2 exists and merely has no
    // value. Loops should be bounded by the count.
    EXPECT_EQ(p.GetNthSearchFieldValue(u"a", 2), nullptr) << "empty value";
    EXPECT_EQ(p.GetNthSearchFieldOp(u"a", 1), kOpContains);
    // The two failures have different codes: "null" for an index past the last match, and a
    // blank-padded "no" for a name that is not in the list.
    EXPECT_EQ(p.GetNthSearchFieldOp(u"a", 3), ActionCode("null"));
    EXPECT_EQ(p.GetSearchFieldOperator(u"A"), kOpEquals);
    EXPECT_EQ(p.GetSearchFieldOperator(u"c"), ActionCode("no  "));
    // This getter takes positions in the whole list, here 0 to 3, and both sides of that range
    // give null.
    EXPECT_EQ(p.GetSearchField(-1), nullptr);
    EXPECT_EQ(p.GetSearchField(4), nullptr);
    EXPECT_EQ(p.GetSearchField(2)->name, UnicodeString(u"b"));

    osVector<name_value_pair const*> pairs;
    p.GetSearchFieldValues(u"a", pairs);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[2]->op, kOpEndsWith);

    // Copying a pair adds a reference to its value.
    Variant* shared = p.GetSearchField(0)->value.Get();
    // Compared with a count taken beforehand, because other holders may already have references.
    // The pair passed in comes from the same set, so the copy must hold even if the append moves
    // the list's storage.
    int const before = shared->GetRefCount();
    p.AddSearchField(p.GetSearchField(0));
    EXPECT_EQ(shared->GetRefCount(), before + 1);
}

TEST_F(ParamsTest, RelatedFieldsAndSeparateModeCollectOneEntryPerField) {
    ScriptedInputParams p;
    p.AddSearchField(u"t::f", Text(u"x"), kOpEquals);
    p.AddSearchField(u"T::F", Text(u"y"), kOpEquals);
    p.AddSearchField(u"f", Text(u"1"), kOpEquals);
    p.AddSearchField(u"f", Text(u"2"), kOpEquals);
    p.AddSearchField(u"f", nullptr, kOpEquals);

    struct Case {
        bool separate;
        char16_t const* name;
        long count;
        std::vector<UnicodeString> entries;
    };
    // A name with "::" gives one entry per value even when separate is false. A plain name is
    // joined into a single entry unless separate is true, in which case a missing value becomes an
    // empty entry. The count returned is the number of matching fields, so the joined "f" reports
    // 3 with one entry.
    Case const cases[] = {
        {false, u"t::f", 2, {u"x", u"y"}},
        {false, u"f", 3, {u"1\r2\r"}},
        {true, u"f", 3, {u"1", u"2", u""}},
        {false, u"missing", 0, {}},
    };
    for (Case const& c : cases) {
        osVector<UnicodeString> out;
        // The list starts filled to show that results are appended and not written over it. That
        // is why the size is one more than expected and the comparison starts at index 1.
        out.push_back(UnicodeString(u"kept"));
        EXPECT_EQ(p.GetSearchFieldValues(c.separate, c.name, out), c.count);
        ASSERT_EQ(out.size(), c.entries.size() + 1) << Utf8(c.name);
        for (std::size_t i = 0; i < c.entries.size(); ++i)
            EXPECT_EQ(out[i + 1], c.entries[i]) << Utf8(c.name);
    }
}

TEST_F(ParamsTest, SortReturnScriptsAndTokens) {
    ScriptedInputParams p;
    // The order applies to the field added last. With an empty list the call must do nothing, and
    // it must not be remembered for fields added later: "name" still has 0 below, while "date"
    // takes the 1.
    p.SetSortOrder(1);  // nothing to change yet
    p.AddSortField(u"name", 0);
    p.AddSortField(u"date", 0);
    p.SetSortOrder(1);
    EXPECT_EQ(p.GetSortField(0)->second, 0u);
    EXPECT_EQ(p.GetSortField(1)->second, 1u);
    EXPECT_EQ(p.GetSortField(2), nullptr);
    EXPECT_EQ(p.GetSortField(-1), nullptr);
    p.AddReturnField(u"name");
    EXPECT_EQ(p.fReturnFields.size(), 1u);
    p.AddPreScript("pre", false);
    p.AddPreSortScript("sort", true);
    p.AddPostScript("post", true);
    EXPECT_EQ(Str(&p.fPreSortScripts[0].first), "sort");
    EXPECT_TRUE(p.fPostScripts[0].second);

    p.SetToken(CharBuffer("T", -1), CharBuffer("1", -1));
    // Token names ignore case, so this replaces the value stored under "T" and adds no second
    // entry. The length of -1 makes the buffer measure the text itself.
    p.SetToken(CharBuffer("t", -1), CharBuffer("2", -1));
    EXPECT_EQ(p.fTokens.size(), 1u);
    EXPECT_EQ(Str(p.GetTokenValue(CharBuffer("T", -1))), "2");
    EXPECT_EQ(p.GetTokenValue(CharBuffer("u", -1)), nullptr);
    // A null text has to be accepted. The one-argument form fills fToken, which is separate from
    // the named tokens in fTokens.
    p.SetToken(static_cast<char const*>(nullptr));
    p.SetToken("single");
    EXPECT_EQ(Str(p.fToken), "single");
}

TEST_F(ParamsTest, CookiesAreParsedAndDecoded) {
    struct Case {
        char const* header;
        // Names and values as stored after decoding: surrounding blanks go, a plus becomes a
        // blank, and a percent sign with two hex digits becomes that character, so %41%4a reads
        // "AJ". An incomplete or non-hex escape such as "%4 " or "%zz" stays as written. A leading
        // "<" is dropped, but the closing ">" is kept.
        std::vector<std::pair<std::string, std::string>> cookies;
    };
    // A name runs to the first equals sign, and only then does a semicolon end the value. So "a;
    // b=2" is one cookie named "a; b", "a=b=c;" keeps the second equals sign in its value, and a
    // doubled semicolon lands in the next name. A blank left after the last semicolon still makes
    // an empty cookie, while a semicolon at the very end makes none.
    Case const cases[] = {
        {"a=1; b=x%20y", {{"a", "1"}, {"b", "x y"}}},
        {"a; b=2", {{"a; b", "2"}}},
        {"", {}},
        {"  n+1 = v+w ;\tlast=%41%4a", {{"n 1", "v w"}, {"last", "AJ"}}},
        {"solo", {{"solo", ""}}},
        {"a=1; A=2", {{"a", "1"}, {"A", "2"}}},
        {"a=; b=", {{"a", ""}, {"b", ""}}},
        {"a=b=c;", {{"a", "b=c"}}},
        {"=v", {{"", "v"}}},
        {"a=1;;b=2", {{"a", "1"}, {";b", "2"}}},
        {"a=1; ", {{"a", "1"}, {"", ""}}},
        {"<x=%4 %zz%41>", {{"x", "%4 %zzA>"}}},
    };
    for (Case const& c : cases) {
        ScriptedInputParams p({{kParamCookies, c.header}});
        p.ExtractCookies();
        ASSERT_EQ(p.fCookies.size(), c.cookies.size()) << c.header;
        for (std::size_t i = 0; i < c.cookies.size(); ++i) {
            EXPECT_EQ(Str(&p.fCookies[i].first), c.cookies[i].first) << c.header;
            EXPECT_EQ(Str(&p.fCookies[i].second), c.cookies[i].second) << c.header;
        }
    }
    ScriptedInputParams p({{kParamCookies, "a=1"}});
    p.ExtractCookies();
    EXPECT_LE(p.fCookies.capacity(), 8u) << "one cookie takes room for a few, not a list's first 500";
    // Lookup ignores case although the list keeps names as sent, so "a" and "A" can both be
    // stored.
    EXPECT_EQ(Str(p.GetCookieValue("A")), "1");
    // Past the first room the list grows.
    std::string many;
    for (int i = 0; i < 30; ++i) many += "c" + std::to_string(i) + "=" + std::to_string(i) + "; ";
    ScriptedInputParams crowd({{kParamCookies, many}});
    crowd.ExtractCookies();
    // Thirty cookies plus one empty cookie from the blank after the last semicolon.
    ASSERT_EQ(crowd.fCookies.size(), 31u);
    EXPECT_EQ(Str(crowd.GetCookieValue("c29")), "29");
    EXPECT_EQ(Str(crowd.GetCookieValue("c0")), "0");
    EXPECT_EQ(p.GetCookieValue("b"), nullptr);
    ScriptedInputParams twice({{kParamCookies, "a=1; A=2"}});
    twice.ExtractCookies();
    EXPECT_EQ(Str(twice.GetCookieValue("a")), "1") << "the first of a name answers";
    p.ExtractCookies();
    EXPECT_EQ(p.fCookies.size(), 2u) << "cookies are appended";
}

TEST_F(ParamsTest, CookiesWithoutAnyHeaderTextThrowTheNullPointerError) {
    // With no cookie answer scripted the header is null, which differs from the empty header in
    // the table above: that one parses to no cookies without an error.
    ScriptedInputParams p;
    try {
        p.ExtractCookies();
        FAIL() << "no exception";
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), kErrNilPointer);
        EXPECT_STREQ(e.Message(), "Tried to use NULL auto pointer.");
    }
    EXPECT_TRUE(p.fCookies.empty());
}

TEST_F(ParamsTest, ClientValuesAreFetchedOnceAndAgainAfterReset) {
    ScriptedInputParams p({{kParamUser, "ann"}, {kParamClientIP, "10.0.0.1"}, {kParamRealm, "site"}});
    struct Getter {
        // The getters are const and yet keep what they fetch, so reading through a const reference
        // can still change the set.
        CharBuffer const* (WebInputParams::*get)() const;
        RequestParamKeyword code;
        char const* answer;
    };
    Getter const getters[] = {
        {&WebInputParams::GetUserName, kParamUser, "ann"},
        {&WebInputParams::GetPassword, kParamPassword, "<null>"},
        {&WebInputParams::GetClientAddr, kParamClientAddr, "<null>"},
        {&WebInputParams::GetClientIP, kParamClientIP, "10.0.0.1"},
        {&WebInputParams::GetClientType, kParamClientType, "<null>"},
        {&WebInputParams::GetReferer, kParamReferer, "<null>"},
        {&WebInputParams::GetRealm, kParamRealm, "site"},
    };
    for (Getter const& g : getters) {
        EXPECT_EQ(Str((p.*g.get)()), g.answer);
        EXPECT_EQ(Str((p.*g.get)()), g.answer);
        // A value the request lacks is asked for again; one it answered is kept.
        EXPECT_EQ(p.Asked(g.code), std::string(g.answer) == "<null>" ? 2 : 1);
    }
    // The loop above fetched the name, so a fetched name counts as local just like one that was
    // set.
    EXPECT_TRUE(p.HasLocalUserName());
    p.Reset();
    EXPECT_FALSE(p.HasLocalUserName());
    // The count goes from 1 to 2: Reset drops the held value, which makes the getter ask again.
    p.GetUserName();
    EXPECT_EQ(p.Asked(kParamUser), 2);

    ScriptedInputParams q({{kParamUser, "ann"}});
    q.SetUserName(nullptr);
    EXPECT_FALSE(q.HasLocalUserName());
    q.SetUserName("bob");
    EXPECT_EQ(Str(q.GetUserName()), "bob");
    EXPECT_EQ(q.Asked(kParamUser), 0) << "a value set here is never fetched";
}

TEST_F(ParamsTest, ResetKeepsTheDocumentPathLocalSwitchAndStatement) {
    ScriptedInputParams p({{kParamCookies, "a=1"}});
    // The fields are first moved away from their defaults, because one left alone would pass even
    // if Reset skipped it.
    p.fAction = kActionSearch;
    p.fLogicalOp = kLogicalOr;
    *p.fDBName = "db";
    p.SetResponseFile("r");
    p.SetAnyErrorFile("e");
    p.AddSearchField(u"f", Text(u"1"), kOpEquals);
    p.AddSortField(u"f", 1);
    p.AddReturnField(u"f");
    p.GetKeys().push_back(name_value_pair{UnicodeString(u"k"), var_ref_t_(), kOpEquals});
    p.SetToken(CharBuffer("t", -1), CharBuffer("v", -1));
    p.AddPreScript("s", false);
    p.ExtractCookies();
    p.SetTimeout(20);
    p.SetMaxRecs(5);
    p.fSkipRecords = 3;
    p.fRecordID = 7;
    p.fDocumentPath = "/doc";
    p.fLocalClient = true;
    p.fSQLStatement = "select 1";

    p.Reset();
    EXPECT_EQ(p.fAction, kActionNothing);
    EXPECT_EQ(p.fLogicalOp, kLogicalAnd);
    EXPECT_EQ(Str(p.fDBName), "");
    for (CharBuffer const* page : Pages(p)) EXPECT_EQ(Str(page), "");
    EXPECT_TRUE(p.fSearchFields.empty() && p.fSortFields.empty() && p.fReturnFields.empty() &&
                p.fKeyFields.empty() && p.fTokens.empty() && p.fPreScripts.empty() && p.fCookies.empty());
    EXPECT_EQ(p.fTimeout, -1);
    EXPECT_EQ(p.fMaxRecords, 50);
    EXPECT_EQ(p.fSkipRecords, 0);
    EXPECT_EQ(p.fRecordID, -1);
    // Whoever reuses a set after Reset has to replace these three values, or they carry over into
    // the next use.
    EXPECT_EQ(Str(&p.fDocumentPath), "/doc");
    EXPECT_TRUE(p.fLocalClient);
    EXPECT_EQ(Str(&p.fSQLStatement), "select 1");
}

TEST_F(ParamsTest, CopyToFetchesClientValuesOnTheSourceAndCopiesNinePages) {
    ScriptedInputParams source({{kParamClientIP, "1.2.3.4"}, {kParamUser, "ann"}, {kParamCookies, "c=1"}});
    source.ExtractCookies();
    source.SetResponseFile("resp");
    source.SetAnyErrorFile("err");
    // The address and realm are set here so that their absence in the destination shows they are
    // left out of the copy, not that the source lacked them.
    source.SetClientAddr("addr");
    source.SetRealm("realm");
    source.fAction = kActionAdd;
    source.AddSearchField(u"f", nullptr, kOpEquals);

    ScriptedInputParams dest;
    // The source has no referer, so this value tells skipping apart from overwriting with null.
    dest.SetReferer("old referer");
    source.CopyTo(dest);
    // Nothing read the address earlier, so the one request came from CopyTo. Copying can thus
    // change what the source holds.
    EXPECT_EQ(source.Asked(kParamClientIP), 1) << "fetched on the source first";
    EXPECT_EQ(Str(dest.fClientIP), "1.2.3.4");
    EXPECT_EQ(Str(dest.fUserName), "ann");
    EXPECT_EQ(dest.fPassword, nullptr) << "a value the source lacks is skipped";
    EXPECT_EQ(Str(dest.fReferer), "old referer");
    EXPECT_EQ(dest.fClientAddr, nullptr) << "the client address is not copied";
    EXPECT_EQ(dest.fRealm, nullptr);
    EXPECT_EQ(Str(dest.GetCookieValue("c")), "1");
    EXPECT_EQ(Str(dest.fResponseFile), "resp");
    for (CharBuffer const* page : {dest.fNoResultsErrorFile, dest.fAddErrorFile,
                                   dest.fReqFieldMissingErrorFile, dest.fSecurityErrorFile})
        EXPECT_EQ(Str(page), "err");
    // The general page stays behind, although the pages it filled on the source arrive with its
    // name.
    EXPECT_EQ(Str(dest.fAnyErrorFile), "");
    EXPECT_EQ(Str(dest.fUpdateErrorFile), "") << "the update error page is not among the nine";
    EXPECT_EQ(dest.fAction, kActionNothing);
    EXPECT_TRUE(dest.fSearchFields.empty());

    // The copy constructor and assignment go through the source's CopyTo.
    ScriptedInputParams copied(source);
    // A copy therefore carries just what CopyTo carries; the source's action and search fields do
    // not come along.
    EXPECT_EQ(Str(copied.fResponseFile), "resp");
    ScriptedInputParams assigned;
    assigned = source;
    EXPECT_EQ(Str(assigned.fClientIP), "1.2.3.4");
}

}  // namespace
}  // namespace orvik::test
