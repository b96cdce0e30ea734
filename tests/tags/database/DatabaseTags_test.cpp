// What the database pages cannot show: values of other types than text in a result, the record id a
// key value sets, the keyword marks of action_params, a request without a page path, and inline
// actions of several requests at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/TestText.h"
#include "foundation/osError.h"
#include "foundation/osMemoryAccount.h"
#include "foundation/osThread.h"
#include "records/DataSourceRec.h"
#include "records/ResultRow.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/FieldTag.h"
#include "tags/database/RecordInfoTag.h"
#include "tags/support/DatabaseSite.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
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

// A page's [field] call reads its arguments straight from the call; a call node (a module's call) is
// read the older way. Both must answer alike: names without case, keywords with or without their dash
// and in any place, positions outside the result.
TEST_F(DatabaseTags, AFieldAnswersAlikeFromItsArgumentsAndFromItsCallNode) {
    struct Arg {
        char16_t const* name;
        long long value = 0;
        bool pair = false;
    };
    std::vector<std::vector<Arg>> const cases = {
        {{u"n"}},
        {{u"N"}},
        {{u"two"}},
        {{u"missing"}},
        {{u""}},
        {{u"p::x"}},
        {{u"p::x"}, {u"-portalindex", 2, true}},
        {{u"p::x"}, {u"PortalIndex", 2, true}},
        {{u"p::x"}, {u"-portalindex", 3, true}},
        {{u"n"}, {u"-recordindex", 1, true}},
        {{u"n"}, {u"-RecordIndex", 2, true}},
        {{u"n"}, {u"-recordindex"}},
        {{u"n"}, {u"-recordindex", 2, true}, {u"-recordindex", 1, true}},
        {{u"-recordindex", 1, true}, {u"n"}},
    };
    DatabaseRequest request;
    SessionInfo* session = request.Session();
    PutResult(session, "InternalMySQLDS");
    TExecState state;
    state.session = session;
    FieldTag field;
    auto text = [&](char16_t const* t) { return Variant::_NewUChars(t, -1); };
    auto answer = [&](Variant* output) {
        Variant const* deep = output->GetReferenceDeep();
        return test::Utf8(*deep->GetStringT(&state)) + " (" + std::to_string(deep->type) + ")";
    };
    for (auto const& args : cases) {
        var_ref_t_ list(NewParamArray(&state));
        Tag node(7);
        node.state = &state;
        std::string label;
        for (Arg const& arg : args) {
            label += test::Utf8(icu::UnicodeString(arg.name)) +
                     (arg.pair ? "=" + std::to_string(arg.value) : "") + " ";
            auto name = std::make_unique<Tag>(4);
            name->value->SetString(arg.name, -1);
            std::unique_ptr<Tag> value;
            var_ref_t_ element;
            if (arg.pair) {
                value = std::make_unique<Tag>(4);
                value->value->SetInt64(arg.value);
                element.Set(NewVariant(&state), &state);
                element->SetType(kPairType, &state);
                element->GetPair()->first.Set(text(arg.name), &state);
                element->GetPair()->second.Set(Variant::_NewInt(arg.value), &state);
            } else {
                element.Set(text(arg.name), &state);
            }
            list->GetArray()->push_back(&state, element);
            node.AddParam(name.release(), value.release());
        }
        var_ref_t_ fromArguments(NewVariant(&state));
        var_ref_t_ fromNode(NewVariant(&state));
        ASSERT_TRUE(field.FormatArguments(list->GetArray(), fromArguments.Get(), &state)) << label;
        field.Format(&node, fromNode.Get(), session);
        EXPECT_EQ(answer(fromArguments.Get()), answer(fromNode.Get())) << label;
    }
    state.session = nullptr;
}

// A data source's row of plain texts is kept packed until read; a page must see the same fields in it
// as in a row of columns holding the same values: types, encoding, a null, an empty text, and a copy
// changed by the page leaving the row as it was.
TEST_F(DatabaseTags, APackedRowReadsAsTheSameRowOfColumns) {
    char const* const pages[] = {
        "[field: 't', -recordindex=@]|[(field: 't', -recordindex=@)->type]|[(field: 'T', "
        "-recordindex=@)->size]",
        "<[field: 'z', -recordindex=@]> [(field: 'z', -recordindex=@)->type] <[field: 'e', -recordindex=@]> "
        "[(field: 'e', -recordindex=@)->type]",
        "[var: 'x' = (field: 't', -recordindex=@)][$x->(append: '!')][$x] [field: 't', -recordindex=@]",
        "[(field: 't', -recordindex=@) == 'a & <b>'] [(field: 'z', -recordindex=@) == '']",
        "[(field: 't', -recordindex=@)->(append: '!')] [error_code] [field: 't', -recordindex=@]",
    };
    DatabaseRequest request;
    WebOutputParams* result = SessionOutput(request.Session());
    SessionDataSourceRec(request.Session())->fName = "InternalMySQLDS";
    for (char16_t const* name : {u"t", u"e", u"z"}) {
        result->AddFieldName(name);
        result->AddRepeats(false);
        result->AddRepeatSize(0);
    }
    ResultRow& packed = result->fRows.emplace_back();
    packed.AddText(u"a & <b>", 7);
    packed.EndText(0);
    packed.AddNull();
    ResultRow& columns = result->fRows.emplace_back();
    columns.AddColumn(Cell({Variant::_NewUChars(u"a & <b>", -1)}));
    columns.AddColumn(Cell({Variant::_NewUChars(u"", -1)}));
    columns.AddColumn(Cell({Variant::_New()}));
    for (char const* page : pages) {
        std::string const text(page);
        auto at = [&](char index) {
            std::string p = text;
            for (std::size_t i = p.find('@'); i != std::string::npos; i = p.find('@', i)) p[i] = index;
            return p;
        };
        std::string const fromColumns = request.Run(at('2'));
        EXPECT_EQ(request.Run(at('1')), fromColumns) << page;
        EXPECT_EQ(request.Run(at('1')), fromColumns) << page << " (again)";
    }
    EXPECT_EQ(request.Run("[records_array]"),
              "array: (array: (a & <b>), (), ()), (array: (a & <b>), (), ())");
}

// Every listed row runs the body again in a state of its own: what the body assigns to the page's
// variables and locals stands after each row and after the loop, a name held in a variable is read as
// spelt at each call, nested loops count their own rows, and a body left early leaves the next loop
// whole.
TEST_F(DatabaseTags, ListedRowsRunTheirBodyAfreshAndSeeEachName) {
    struct Case {
        char const* page;
        char const* expected;
    } const cases[] = {
        {"[var: 'n' = 0][local: 's' = ''][records][$n += 1][#s += (field: 't')][/records][$n] [#s]", "3 abc"},
        {"[local: 'w' = 't'][records][field: #w][if: #w == 't'][#w = 'u'][else][#w = 't'][/if][/records]",
         "aXc"},
        {"[local: 'w' = 'T'][records][field: #w]-[#w = 'U'][field: #w]-[#w = 'T'][/records]", "a-1-b-X-c-3-"},
        {"[records][loop: 2][loop_count][field: 't'][/loop]|[/records]", "1a2a|1b2b|1c2c|"},
        {"[records][field: 't'][if: (field: 'u') == 'X'][loop_abort][/if][/records]/[records][field: 'u'][/"
         "records]",
         "ab/1X3"},
        {"[records][loop: 3][if: (loop_count) == 2][loop_abort][/if][field: 'u'][/loop][/records]", "1X3"},
    };
    DatabaseRequest request;
    WebOutputParams* result = SessionOutput(request.Session());
    SessionDataSourceRec(request.Session())->fName = "InternalMySQLDS";
    for (char16_t const* name : {u"t", u"u"}) {
        result->AddFieldName(name);
        result->AddRepeats(false);
        result->AddRepeatSize(0);
    }
    for (auto const& [t, u] : {std::pair{u"a", u"1"}, {u"b", u"X"}, {u"c", u"3"}}) {
        ResultRow& row = result->fRows.emplace_back();
        row.AddColumn(Cell({Variant::_NewUChars(t, -1)}));
        row.AddColumn(Cell({Variant::_NewUChars(u, -1)}));
    }
    for (Case const& c : cases) {
        EXPECT_EQ(request.Run(c.page), c.expected) << c.page;
        EXPECT_EQ(request.Run(c.page), c.expected) << c.page << " (again)";
    }
    // In a tag's code: a local the body declares, or declares again over the tag's own, is the tag
    // run's, which the next row sees and the next run of the tag does not; one it assigns to is the
    // tag's too. A return inside the rows leaves the loop and the tag with its value. Each tag is
    // defined once in the request.
    Case const inTags[] = {
        {"[define_tag: 'fresh'][local: 'out' = '|'][records][if: (local_defined: 'x')][#out += 'seen'][/if]"
         "[local: 'x' = (field: 't')][#out += #x][/records][return: #out][/define_tag][fresh][fresh]",
         "|aseenbseenc|aseenbseenc"},
        {"[define_tag: 'shadow'][local: 'w' = 'o', 'out' = ''][records][#out += #w][local: 'w' = (field: "
         "'t')]"
         "[#out += #w + '|'][/records][return: #out + #w][/define_tag][shadow]",
         "oa|ab|bc|c"},
        {"[define_tag: 'assign'][local: 'w' = 'o', 'out' = ''][records][#out += #w][#w = (field: "
         "'t')][/records]"
         "[return: #out + #w][/define_tag][assign]",
         "oabc"},
        {"[define_tag: 'first_x'][local: 'w' = 1][records][if: (field: 'u') == 'X'][return: (field: 't') + "
         "#w][/"
         "if][local: 'v' = 2][/records]none[/define_tag][first_x]|[first_x]",
         "b1|b1"},
    };
    for (Case const& c : inTags) EXPECT_EQ(request.Run(c.page), c.expected) << c.page;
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
    FoundVar const params = request.Session()->FindVarDeep(icu::UnicodeString(u"p"));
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

// Marks that a page reached it.
std::atomic<bool> gBodyReached{false};
int MarkReached(void*, int) {
    gBodyReached = true;
    return 0;
}

// Lists rows of one text column, t, as a search of the built-in source hands them to [records].
void ListRows(DatabaseRequest& request, std::vector<char16_t const*> const& texts) {
    WebOutputParams* result = SessionOutput(request.Session());
    SessionDataSourceRec(request.Session())->fName = "InternalMySQLDS";
    result->AddFieldName(u"t");
    result->AddRepeats(false);
    result->AddRepeatSize(0);
    for (char16_t const* t : texts) {
        ResultRow& row = result->fRows.emplace_back();
        row.AddColumn(Cell({Variant::_NewUChars(t, -1)}));
    }
}

// Aborts the whole line of the calling request as the watchdog does when its time limit passes.
int AbortLine(void* token, int) {
    OPExecState* root = static_cast<OPExecState*>(token);
    while (root->parent) root = root->parent;
    auto* line = static_cast<TExecState*>(root);
    StLineWalk walk(line->linkLock);
    AbortRequestLine(line);
    return 0;
}

// An abort from outside in the middle of the rows ends the row that runs and leaves the rest
// unlisted, also after rows that declared locals of their own.
TEST_F(DatabaseTags, AnAbortInTheMiddleOfTheRowsStopsTheRest) {
    DatabaseRequest request;
    Variant* abort = (*request.Session()->GetTagRegistry()->GetMap())[u"abort_line"].AssureVar(nullptr);
    abort->SetType(kCodeType, nullptr);
    abort->GetCode()->SetCode(&AbortLine);
    abort->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
    ListRows(request, {u"a", u"b", u"c", u"d"});
    std::string const aborted = request.Run(
        "[records][local: 'x' = (field: 't')][#x][if: (loop_count) == 2][abort_line]after[/if][/records]end");
    EXPECT_EQ(aborted.substr(0, 2), "ab") << aborted;
    EXPECT_EQ(aborted.find("after"), std::string::npos) << aborted;
    EXPECT_EQ(aborted.find('c'), std::string::npos) << aborted;
    EXPECT_EQ(aborted.find("end"), std::string::npos) << aborted;
}

// The line of the request whose page called publish_line, for another thread to abort until the page
// calls unpublish_line (before its line ends).
std::mutex gLineMutex;
TExecState* gLineToAbort = nullptr;
int PublishLine(void* token, int) {
    OPExecState* root = static_cast<OPExecState*>(token);
    while (root->parent) root = root->parent;
    std::lock_guard<std::mutex> hold(gLineMutex);
    gLineToAbort = static_cast<TExecState*>(root);
    return 0;
}
int UnpublishLine(void*, int) {
    std::lock_guard<std::mutex> hold(gLineMutex);
    gLineToAbort = nullptr;
    return 0;
}

// An abort from another thread, as the watchdog's, while the rows' bodies start and end one after the
// other: it stops the rows wherever it lands, in a row or between two.
TEST_F(DatabaseTags, AnAbortFromAnotherThreadStopsTheRowsWhereverItLands) {
    int abortedRounds = 0;
    for (int round = 0; round < 8; ++round) {
        std::atomic<bool> published{false};
        std::string out;
        std::thread worker([&] {
            osThreadRegistration registered;
            DatabaseRequest request;
            auto const define = [&](char16_t const* name, int (*run)(void*, int)) {
                Variant* code = (*request.Session()->GetTagRegistry()->GetMap())[name].AssureVar(nullptr);
                code->SetType(kCodeType, nullptr);
                code->GetCode()->SetCode(run);
                code->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
            };
            define(u"publish_line", &PublishLine);
            define(u"unpublish_line", &UnpublishLine);
            ListRows(request, std::vector<char16_t const*>(20000, u"r"));
            published = true;
            out = request.Run(
                "[publish_line][records][local: 'x' = (field: 't')][loop: 20][#x += 'y'][/loop][/records]"
                "[unpublish_line]end");
        });
        while (!published) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round + 1)));
        bool aborted = false;
        {
            std::lock_guard<std::mutex> hold(gLineMutex);
            if (TExecState* line = gLineToAbort) {
                StLineWalk walk(line->linkLock);
                AbortRequestLine(line);
                gLineToAbort = nullptr;
                aborted = true;
            }
        }
        worker.join();
        if (aborted) {
            ++abortedRounds;
            EXPECT_EQ(out.find("end"), std::string::npos) << "round " << round;
        }
    }
    EXPECT_GT(abortedRounds, 0) << "every page ended before the abort";
}

// Runs `page` over the rows a, b, c, d with memory running out at each counted allocation of the run
// in turn: each run ends the page, never the process, and frees every value; the next run answers
// `expected` again.
void RunOutOfMemoryInTurn(std::string const& page, std::string const& expected) {
    auto const run = [&page](long failAt) {
        DatabaseRequest request;
        ListRows(request, {u"a", u"b", u"c", u"d"});
        std::string out;
        // The thread's account is ended after each run, as a served request's is: a run that tripped
        // it would otherwise leave it tripped for the runs and tests after it on this thread.
        auto const end = [] {
            osMemoryFailAfter(-1);
            osMemoryClose();
        };
        osMemoryFailAfter(failAt);
        try {
            out = request.Run(page);
        } catch (...) {
            end();
            throw;
        }
        end();
        return out;
    };
    ASSERT_EQ(run(-1), expected) << page;
    int const valuesBefore = Variant::sVarCount.load();
    long stopped = 0;
    for (long n = 0; n < 100000; ++n) {
        std::string out;
        try {
            out = run(n);
        } catch (std::bad_alloc const&) {
            // Stopped by an allocation of the transcript's, outside the page's run.
        } catch (osException const&) {
            // A compilation that cannot get its memory refuses the page with its own code.
        }
        if (out == expected) break;
        ++stopped;
        ASSERT_EQ(run(-1), expected) << n;
        ASSERT_EQ(Variant::sVarCount.load(), valuesBefore)
            << "values leaked or freed twice, failing at " << n;
    }
    EXPECT_GT(stopped, 0);
}

// The rows' bodies copy, declare and drop locals.
TEST_F(DatabaseTags, RowsRunOutOfMemoryAtEachAllocationInTurn) {
    RunOutOfMemoryInTurn(
        "[local: 'p' = 1, 'q' = 2, 'out' = '', 'w' = 'o'][records][#out += #w][local: 'w' = (field: 't')]"
        "[local: 'n' = #p + #q][#out += #n][/records][#out + #w]",
        "o3a3b3c3d");
}

// A tag the page defines, with locals of its own, then calls.
TEST_F(DatabaseTags, ADefinedTagRunsOutOfMemoryAtEachAllocationInTurn) {
    RunOutOfMemoryInTurn(
        "[define_tag: 'listed'][local: 'p' = 1, 'q' = 2, 'out' = '', 'w' = 'o'][loop: 4][#out += #w]"
        "[local: 'w' = 'x'][local: 'n' = #p + #q][#out += #n][/loop][return: #out + #w][/define_tag][listed]",
        "o3x3x3x3x");
}

// A recursive tag called by position, with the argument made where the call begins, and a call of
// two arguments whose name is taken from the code. The page's own calls name a tag bound to a slot:
// the calls by position of a tag's body ('sums') take their name from the code.
TEST_F(DatabaseTags, CallsByPositionRunOutOfMemoryAtEachAllocationInTurn) {
    RunOutOfMemoryInTurn(
        "[define_tag: 'fib', -required='n'][if: #n < 2][return: #n][/if][return: fib(#n - 1) + fib(#n - 2)]"
        "[/define_tag][define_tag: 'two', -required='a', -required='b'][return: #a + #b][/define_tag]"
        "[define_tag: 'sums', -required='k'][return: two(#k, 3) + two(1, #k - 1) + two(#k, 'x')][/define_tag]"
        "[fib(6)] [local: 'k' = 2][two(#k, 3)] [fib(#k + 3)] [sums(2)]",
        "8 5 5 72x");
}

// The body of an unnamed inline runs in a context of its own: a request shut down from another thread
// (its connector gone) stops a loop in that body, and nothing after the loop runs. The root hint that
// context keeps only spares its halt tests the walk up the chain, which finds the same root: a page
// sees the same with or without it, so this shows the stop, not the hint (the hint's answers are
// SessionInfoTest's, its cost bench/inline.sh's).
TEST_F(DatabaseTags, AnInlinesBodyStopsWhenTheRequestShutsDown) {
    gBodyReached = false;
    std::atomic<SessionInfo*> session{nullptr};
    std::string out;
    std::thread worker([&] {
        osThreadRegistration registered;
        DatabaseRequest request;
        Variant* mark = (*request.Session()->GetTagRegistry()->GetMap())[u"body_reached"].AssureVar(nullptr);
        mark->SetType(kCodeType, nullptr);
        mark->GetCode()->SetCode(&MarkReached);
        mark->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
        session = request.Session();
        out = request.Run(
            "[inline: -database='site', -table='people', -findall][records][if: (loop_count) == 1]"
            "started[body_reached][loop: 2000000000][/loop]after[/if][/records][/inline]end");
    });
    // The shutdown comes once the body's loop is under way; a page that never gets there is stopped
    // all the same after a while, so the test ends either way.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gBodyReached && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gBodyReached) << "the body's loop did not begin within a minute";
    if (SessionInfo* stopped = session.load()) stopped->SetShutdown();
    worker.join();
    // What the body wrote before its loop, and nothing after.
    EXPECT_EQ(out, "started");
}

}  // namespace
}  // namespace orvik::test
