// What the database pages cannot show: values of other types than text in a result, the record id a
// key value sets, the keyword marks of action_params, a request without a page path, and inline
// actions of several requests at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/TestText.h"
#include "foundation/osError.h"
#include "foundation/osThread.h"
#include "records/DataSourceRec.h"
#include "records/ResultRow.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/SessionInfo.h"
#include "tags/database/RecordInfoTag.h"
#include "tags/support/DatabaseSite.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik::test {
namespace {

ResultColumn* Cell(std::vector<Variant*> values) {
    auto* column = new ResultColumn;
    for (Variant* value : values) column->AddValue(value);
    return column;
}

// A result put on the request as an action would leave it: one record with an integer, a decimal, a
// text of two values, a repeating field and a portal of two related records.
void PutResult(SessionInfo* session, char const* dataSource) {
    SessionDataSourceRec(session)->fName = dataSource;
    WebOutputParams* result = SessionOutput(session);
    ResultRow& row = result->fRows.emplace_back();
    auto describe = [&](char16_t const* name, long repeats) {
        result->AddFieldName(name);
        result->AddRepeats(repeats > 0);
        result->AddRepeatSize(repeats);
    };
    describe(u"n", 0);
    row.AddColumn(Cell({Variant::_NewInt(42)}));
    describe(u"d", 0);
    row.AddColumn(Cell({Variant::_NewDouble(1.5, 0)}));
    describe(u"two", 0);
    row.AddColumn(Cell({Variant::_NewUChars(u"a", -1), Variant::_NewUChars(u"b", -1)}));
    describe(u"rep", 2);
    ResultColumn* repeating = new ResultColumn;
    repeating->AddRepeat(Cell({Variant::_NewInt(1)}));
    repeating->AddRepeat(Cell({Variant::_NewInt(2)}));
    row.AddColumn(repeating);
    describe(u"p::x", 0);
    ResultColumn* portal = Cell({Variant::_NewUChars(u"own", -1)});
    portal->AddRelatedColumn(Cell({Variant::_NewInt(10)}));
    portal->AddRelatedColumn(Cell({Variant::_NewInt(11)}));
    row.AddColumn(portal);
    result->fRecordIDs.push_back(5);
}

// The page site's parameter sets for the test's requests.
class DatabaseTags : public ::testing::Test {
protected:
    PageSiteRoot fRoot;
};

TEST_F(DatabaseTags, FieldsKeepTheirTypeAndJoinByTheDataSource) {
    struct Case {
        char const* page;
        char const* plain;  // "FMRemoteDataSource"
        char const* mysql;  // "InternalMySQLDS"
    } const cases[] = {
        {"[(field: 'n')->type] [(field: 'n') + 1] [(field: 'd')->type]", "integer 43 decimal",
         "integer 43 decimal"},
        {"[(field: 'two') == 'a\rb'] [(field: 'two') == 'a,b']", "true false", "false true"},
        {"[(field: 'rep')->type] [field: 'rep']", "integer 1", "integer 1"},
        {"[field: 'p::x'] [field: 'p::x', -portalindex=2] [portal: 'p'][field: 'p::x'][(field: "
         "'P::X')->type] [/portal]",
         "10 11 10integer 11integer ", "10 11 10integer 11integer "},
        {"<[field: 'p::x', -portalindex=3]> <[field: 'n', -recordindex=2]> [records_array]",
         "<> <> array: (array: (42), (1.5), (a\rb), (1), (10))",
         "<> <> array: (array: (42), (1.5), (a,b), (1), (10))"},
    };
    for (Case const& c : cases) {
        for (bool mysql : {false, true}) {
            DatabaseRequest request;
            PutResult(request.Session(), mysql ? "InternalMySQLDS" : "FMRemoteDataSource");
            EXPECT_EQ(request.Run(c.page), mysql ? c.mysql : c.plain) << c.page << (mysql ? " (MySQL)" : "");
        }
    }
}

TEST_F(DatabaseTags, AKeyValueOfDigitsIsAlsoTheRecordID) {
    struct Case {
        char16_t const* value;
        std::int32_t recordID;
    } const cases[] = {{u"42", 42}, {u"7 & up", 7}, {u"x9", -1}, {u"", -1}, {u" 3", -1}};
    for (Case const& c : cases) {
        DatabaseRequest request;
        KeyFieldTag keyword;
        icu::UnicodeString name(u"KeyValue");
        icu::UnicodeString value(c.value);
        keyword(request.Session(), &name, &value);
        WebInputParams* input = SessionInput(request.Session());
        EXPECT_EQ(input->fRecordID, c.recordID) << test::Utf8(value);
        ASSERT_EQ(input->GetKeys().size(), 1u);
        EXPECT_EQ(input->GetKeys()[0].name, icu::UnicodeString());
        EXPECT_EQ(*input->GetKeys()[0].value->GetStringT(nullptr), value);
    }
}

TEST_F(DatabaseTags, ActionParamsMarkKeywordsButNotFieldsOrGroups) {
    DatabaseRequest request;
    ASSERT_EQ(request.Run("[inline: -database='site', -opbegin='or', 'name'='Ann', -opend, -token.t='1']"
                          "[var: 'p' = action_params][/inline]"),
              "");
    Variant* params = request.Session()->FindVarDeep(icu::UnicodeString(u"p"));
    ASSERT_NE(params, nullptr);
    var_list_t_ const* pairs = params->GetArray();
    ASSERT_NE(pairs, nullptr);
    std::string marks;
    for (var_ref_t_ const& slot : *pairs) {
        Variant const* first = slot->GetPair()->first.Get();
        marks += first ? test::Utf8(*first->GetStringT(nullptr)) : std::string("<none>");
        marks += first && (first->flags.load() & kVarKeyword) ? "+ " : " ";
    }
    EXPECT_EQ(
        marks,
        "-nothing+ -database+ -operatorlogical+ -maxrecords+ -skiprecords+ -token.t+ -opbegin -op+ name "
        "-opend ");
}

// A request whose client answers no page path.
class PathlessParams : public WebInputParams {
public:
    CharBuffer* GetNamedParam(RequestParamKeyword code, void*) const override {
        return code == kParamPagePath ? nullptr : new CharBuffer;
    }
};

WebInputParams* NewPathlessParams(SessionInfo*) {
    return new PathlessParams;
}

TEST_F(DatabaseTags, AnImageLinkWithoutPagePathFails) {
    WebInputParams::Creator const previous = WebInputParams::sWebInputParamsCreator;
    WebInputParams::sWebInputParamsCreator = &NewPathlessParams;
    {
        DatabaseRequest request;
        EXPECT_EQ(request.Run("a[image_url: 'photo']b"),
                  "a\n=== result -9954\nTried to use NULL auto pointer.\n");
    }
    WebInputParams::sWebInputParamsCreator = previous;
}

TEST_F(DatabaseTags, RequestsRunInlineActionsAtOnce) {
    std::string const page =
        "[inline: -database='site', -table='people', -search, 'town'='Oslo', -sortfield='name']"
        "[records][field: 'name'][/records][inline: -database='shop', -table='items', -findall]"
        "[records][field: 'tags', -encodenone]/[portal: 'Orders'][field: 'Orders::item'][/portal];[/records]"
        "[/inline][found_count][/inline]";
    std::string const expected = DatabaseRequest().Run(page);
    ASSERT_EQ(expected,
              "AnnCid"
              "red\rgreen/boltnutgear;purple/cog;a&\"b/;2");
    std::vector<std::string> outcomes(4);
    std::vector<std::thread> threads;
    for (std::string& outcome : outcomes)
        threads.emplace_back([&page, &outcome] {
            osThreadRegistration registered;
            for (int i = 0; i < 10; ++i) {
                DatabaseRequest request;
                std::string const out = request.Run(page);
                if (i == 0)
                    outcome = out;
                else if (out != outcome)
                    outcome = "differed: " + out;
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (std::string const& outcome : outcomes) EXPECT_EQ(outcome, expected);
}

}  // namespace
}  // namespace orvik::test
