/*
 * Runs lists of keyword parameters through ProcessKeywordParams, or through a DefaultCommandTag
 * directly, and checks what they leave in the session. A list is read in order: operator and
 * required keywords change how a later field is stored, names with a registered command tag go to
 * that tag, and other names become search fields of the current input set. The tests read the
 * outcome from that set, from the session's result code and message, from the handler's pending
 * operator and from the calls a recording tag collected.
 */
#include "runtime/ActionKeywords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/support/DataTest.h"
#include "runtime/OrvikModule.h"

namespace orvik::test {
namespace {

using icu::UnicodeString;

// A command tag that records the name and value it is given.
class RecordingTag : public CommandTag {
public:
    // Both texts are copied into the record, so the checks can run after the call has ended.
    // Neither pointer is tested for null, so a keyword without a value must still arrive with a
    // string.
    int operator()(SessionInfo* session, UnicodeString* name, UnicodeString* value) override {
        fCalls.push_back({Utf8(*name), Utf8(*value), session});
        return 0;
    }
    struct Call {
        std::string name;
        std::string value;
        SessionInfo* session;
    };
    std::vector<Call> fCalls;
};

class KeywordsTest : public ActionTest {
protected:
    // A pair value (name, value); a null value leaves the second part empty.
    Variant* Pair(char16_t const* name, Variant* value) {
        Variant* pair = Keep(NewVariant(nullptr));
        pair->SetPair(nullptr, Variant::_NewUChars(name, -1), value);
        return pair;
    }
    // A null value gives no second part at all, which differs from u"" giving an empty text.
    // Callers must cast a bare nullptr to char16_t const*, since it would fit both overloads.
    Variant* Pair(char16_t const* name, char16_t const* value) {
        return Pair(name, value ? Variant::_NewUChars(value, -1) : nullptr);
    }
    Variant* Array(std::initializer_list<Variant*> items) {
        Variant* array = Keep(NewParamArray(nullptr));
        for (Variant* item : items) array->GetArray()->push_back(nullptr, var_ref_t_(item));
        return array;
    }
    // Runs in the same test share the session, so fields and result codes from an earlier run are
    // still there in the next one.
    void Run(std::initializer_list<Variant*> params, bool expand = true) {
        Variant* list = Array(params);
        ProcessKeywordParams(list->GetArray(), Session(), expand);
    }
    WebInputParams* Input() { return Params(Session()->GetInputParams(nullptr)); }
    // Names are entered without the leading '-'. The registry gets the bare pointer, so the tag
    // must outlive each Run that may call it.
    void Register(char const* name, CommandTag* tag) {
        (*Session()->GetCommandTagRegistry())[CharBuffer(name, -1)] = tag;
    }
};

TEST_F(KeywordsTest, EveryOperatorWordSelectsItsCode) {
    for (SearchOperatorRow const& row : kSearchOperators) {
        for (UChar const* word : row.words) {
            // Rows with fewer words than slots have null in the rest.
            if (!word) continue;
            UnicodeString upper(word);
            upper.toUpper();
            for (UnicodeString spelling : {UnicodeString(word), upper}) {
                SCOPED_TRACE(Utf8(spelling));
                EXPECT_EQ(SearchOperatorForWord(spelling), row.code);
                // A fresh handler for each spelling, so no operator left pending by the previous
                // word can make a check pass.
                DefaultCommandTag handler;
                UnicodeString const op(u"-op");
                UnicodeString const field(u"f");
                // The loop variable is a copy because getTerminatedBuffer may write the closing
                // zero into the string.
                Variant* value = Text(spelling.getTerminatedBuffer());
                handler(Session(), &op, value);
                EXPECT_EQ(handler.fOperator, row.code);
                // This field uses up the operator. It also adds one entry named "f" on each pass,
                // which the count at the end relies on.
                handler(Session(), &field, nullptr);
                EXPECT_EQ(handler.fOperator, kOpBeginsWith) << "back to the default after a field";
            }
        }
    }
    EXPECT_EQ(SearchOperatorForWord(u"sort of"), 0u);
    // 36 words in two spellings make 72 entries, so fields of the same name are added and do not
    // replace each other.
    EXPECT_EQ(Input()->fSearchFields.size(), 2 * 36u);
}

TEST_F(KeywordsTest, OperatorKeywordsApplyToTheNextFieldOnly) {
    // "eq" goes to a, and b is back at the default. Before d, "gte" is pending and the unknown
    // word "nonsense" does not clear it, so d still gets it. The null value of [op] leaves e at
    // the default.
    Run({Pair(u"op", u"eq"), Pair(u"a", u"1"), Pair(u"b", u"2"),
         Pair(u"[OPERATOR]", u"greater than or equals"), Pair(u"c", u"3"), Pair(u"-operator", u"gte"),
         Pair(u"-op", u"nonsense"), Pair(u"d", u"4"), Pair(u"[op]", static_cast<char16_t const*>(nullptr)),
         Pair(u"e", u"5")});
    WebInputParams* p = Input();
    struct Expect {
        char16_t const* name;
        std::uint32_t op;
    };
    for (Expect e : {Expect{u"a", kOpEquals},
                     {u"b", kOpBeginsWith},
                     {u"c", kOpGreaterOrEqual},
                     {u"d", kOpGreaterOrEqual},
                     {u"e", kOpBeginsWith}})
        EXPECT_EQ(p->GetSearchFieldOperator(e.name), e.op) << Utf8(e.name);
    // Ten pairs went in and five of them were operator keywords.
    EXPECT_EQ(p->fSearchFields.size(), 5u) << "operator keywords are no search fields";
    EXPECT_EQ(UnicodeString(p->GetNthSearchFieldValue(u"c", 0)->GetString(nullptr)), UnicodeString(u"3"));
}

TEST_F(KeywordsTest, RequiredFieldsWithoutValueSetTheMissingValueError) {
    Run({Pair(u"-required", static_cast<char16_t const*>(nullptr)), Pair(u"Title", u"")});
    EXPECT_EQ(Session()->GetResultCode(), -800);
    EXPECT_EQ(UnicodeString(Session()->GetResultMessage()),
              UnicodeString(u"Value missing for required form field: Title"));
    // Added as "Title" and found as "title": field names are looked up without regard to case.
    EXPECT_EQ(Input()->GetSearchFieldValuesCount(u"title"), 1) << "the field is added anyway";

    // The session keeps its result between runs, so without this reset the next check would see
    // the first run's -800.
    Session()->SetResultCode(0);
    Session()->SetResultMessage(u"");
    Run({Pair(u"-REQ", static_cast<char16_t const*>(nullptr)), Pair(u"name", u"x"), Pair(u"third", u"")});
    EXPECT_EQ(Session()->GetResultCode(), 0) << "a value satisfies it and the flag reaches no third field";

    // A null variant, a false boolean and an empty array count as missing too, just like the empty
    // text above.
    for (Variant* empty :
         {Keep(NewVariant(nullptr)), Keep(Variant::_NewBool(false)), Keep(NewParamArray(nullptr))}) {
        Session()->SetResultCode(0);
        DefaultCommandTag handler;
        UnicodeString const required(u"-required");
        UnicodeString const field(u"f");
        handler(Session(), &required, nullptr);
        handler(Session(), &field, empty);
        EXPECT_EQ(Session()->GetResultCode(), -800);
    }
}

TEST_F(KeywordsTest, CommandTagsAreFoundByNameWithTheDotFallback) {
    RecordingTag sort;
    RecordingTag script;
    Register("sortfield", &sort);
    Register("doscript", &script);
    // "doscript.pre.back" has no entry of its own, so the tag registered for the part before the
    // first '.' is called. The plain text item reaches the same tag without being a pair.
    Run({Pair(u"-SortField", u"name"), Pair(u"-doscript.pre.back", u"s1"), Text(u"-doscript"),
         Pair(u"-unknown.x", u"v"), Pair(u"-nothing", u"w")});
    ASSERT_EQ(sort.fCalls.size(), 1u);
    EXPECT_EQ(sort.fCalls[0].name, "SortField") << "the name without its leading '-'";
    EXPECT_EQ(sort.fCalls[0].value, "name");
    EXPECT_EQ(sort.fCalls[0].session, Session());
    ASSERT_EQ(script.fCalls.size(), 2u);
    EXPECT_EQ(script.fCalls[0].name, "doscript.pre.back") << "the whole rest, the '.' part included";
    EXPECT_EQ(script.fCalls[1].value, "") << "no value gives an empty text";
    // Names without a command tag become search fields, leading '-' and all.
    EXPECT_TRUE(Input()->SearchFieldExists(u"-unknown.x"));
    EXPECT_TRUE(Input()->SearchFieldExists(u"-nothing"));
    EXPECT_EQ(Input()->fSearchFields.size(), 2u);
}

TEST_F(KeywordsTest, ArraysAreExpandedOneLevelWithAHandlerOfTheirOwn) {
    // The inner "cn" goes to x, and the inner "eq" is still pending when the array ends and is
    // dropped with that array's handler. The outer "ew" waits past the array and reaches y.
    Variant* inner = Array({Pair(u"op", u"cn"), Pair(u"x", u"1"), Pair(u"op", u"eq")});
    Variant* nested = Array({Pair(u"deep", u"2")});
    Run({Pair(u"op", u"ew"), inner, Pair(u"y", u"3"), Array({nested})});
    WebInputParams* p = Input();
    EXPECT_EQ(p->GetSearchFieldOperator(u"x"), kOpContains);
    EXPECT_EQ(p->GetSearchFieldOperator(u"y"), kOpEndsWith) << "the array's pending operator stays inside it";
    EXPECT_FALSE(p->SearchFieldExists(u"deep")) << "one level only";
    // x and y make two; the third entry comes from the nested array that was not opened.
    EXPECT_EQ(p->fSearchFields.size(), 3u);

    // A plain value is a field named by its text, without value; a null value is no value either.
    Run({Keep(Variant::_NewInt(42)), Pair(u"n", Keep(NewVariant(nullptr)))}, false);
    EXPECT_TRUE(p->SearchFieldExists(u"42"));
    EXPECT_EQ(p->GetNthSearchFieldValue(u"42", 0), nullptr);
    EXPECT_EQ(p->GetNthSearchFieldValue(u"n", 0), nullptr);
    // A null list and an empty one have nothing to process; both calls only have to return.
    ProcessKeywordParams(nullptr, Session(), true);
    ProcessKeywordParams(Array({})->GetArray(), Session(), true);
}

TEST_F(KeywordsTest, AnUncountedValueIsMovedIntoTheSearchField) {
    // Made without Keep, so the test has to delete it itself.
    Variant* loose = NewVariant(nullptr);
    loose->SetString(u"form value", -1);
    DefaultCommandTag handler;
    UnicodeString const field(u"f");
    handler(Session(), &field, loose);
    Variant* stored = Input()->GetNthSearchFieldValue(u"f", 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, loose);
    EXPECT_EQ(UnicodeString(stored->GetString(nullptr)), UnicodeString(u"form value"));
    // The content moved to the stored value and left this one as an empty shell, which still
    // belongs to the caller.
    EXPECT_EQ(loose->type, kNullType);
    Variant::_Delete(loose);
}

}  // namespace
}  // namespace orvik::test
