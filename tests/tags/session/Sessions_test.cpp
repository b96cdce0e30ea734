// Visitor sessions on the real site database: rows, cookies, the variables written back at the end of
// a request and loaded by the next, expiry, session_end, ids that came from outside, both stored
// forms, the link parameter coming back and the link filter.
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compiler/support/PageSite.h"
#include "data/EmbeddedDatabase.h"
#include "data/support/TestDatabase.h"
#include "foundation/osThread.h"
#include "records/WebInputParams.h"
#include "runtime/DataOutputFilter.h"
#include "runtime/SessionInfo.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/session/SessionStore.h"
#include "tags/session/SessionTracker.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/support/ValueTest.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

using test::Exec;
using test::QueryOne;

constexpr char kTable[] = "orvik_site_1.sessions";
constexpr char kCookie[] = "_SessionTracker_shop";

std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

struct Reply {
    std::string output;
    std::string header;
    int code = 0;
    std::string filtered;  // the link filters' rewriting of `output`
};

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        test::TagSite();
        // As the site's start-up makes it.
        ASSERT_EQ(StorageManager::Instance()->CreateSiteDatabase(1), 0);
        Exec(std::string("DELETE FROM ") + kTable);
    }

    // One request of the page with the cookies given. The request has ended when this returns, so its
    // sessions are written back.
    Reply Request(std::string const& page,
                  std::vector<std::pair<std::string, std::string>> const& cookies = {},
                  char const* linkParameter = nullptr) {
        Reply r;
        test::PageRequest request(test::TagSite());
        SessionInfo* root = request.Session();
        WebInputParams* params = root->GetInputParams(nullptr)->GetDBInput();
        for (auto const& [name, value] : cookies)
            params->fCookies.push_back({CharBuffer(name.c_str(), -1), CharBuffer(value.c_str(), -1)});
        if (linkParameter) {
            // As the query's -session=NAME:ID reaches its command tag.
            icu::UnicodeString name(u"session");
            icu::UnicodeString value = icu::UnicodeString::fromUTF8(linkParameter);
            SessionCommand()(root, &name, &value);
        }
        test::EvalResult const e = request.EvaluateText(page);
        r.output = e.output;
        r.code = e.code;
        r.header = Utf8(*root->GetHTTPHeader());
        CharBuffer body(r.output.data(), static_cast<int>(r.output.size()));
        for (DataOutputFilter* filter : root->GetOutputFilters()) filter->FilterData(root, body);
        r.filtered.assign(body.Data() ? body.Data() : "", static_cast<std::size_t>(body.Length()));
        return r;
    }
    static std::string Rows() { return QueryOne(std::string("SELECT COUNT(*) FROM ") + kTable); }
    static std::string Cell(char const* column, std::string const& id) {
        return QueryOne(StorageFormat("SELECT %s FROM %s WHERE session_key='%s_%s'", column, kTable, kCookie,
                                      id.c_str()));
    }
    // The ids of the session cookies the header sets, in order.
    static std::vector<std::string> CookieIds(std::string const& header) {
        std::vector<std::string> ids;
        std::regex const line(
            "Set-Cookie: _SessionTracker_shop=([^;]*);expires=[A-Z][a-z]{2}, \\d\\d-[A-Z][a-z]{2}-\\d{4} "
            "\\d\\d:\\d\\d:\\d\\d GMT;HttpOnly\r\n");
        for (std::sregex_iterator it(header.begin(), header.end(), line), end; it != end; ++it)
            ids.push_back((*it)[1]);
        return ids;
    }

    test::PageSiteRoot fRoot;
};

TEST_F(Sessions, OneRequestStartsTheSessionAndTheNextContinuesIt) {
    Reply const first = Request(
        "[session_start: -name='shop'][session_addvar: -name='shop', 'count', 'COUNT', 'basket']"
        "[var: 'count' = 1, 'basket' = array('a', 2), 'other' = 'not kept'][session_id: -name='shop']");
    ASSERT_TRUE(std::regex_match(first.output, std::regex("[0-9A-F]{32}"))) << first.output;
    std::string const id = first.output;
    EXPECT_EQ(CookieIds(first.header), std::vector<std::string>{id}) << first.header;
    EXPECT_EQ(Rows(), "1");
    EXPECT_EQ(Cell("expire_minutes", id), "15");
    std::string const data = Cell("data", id);
    EXPECT_EQ(data.rfind("<session><variable key=\"count\">", 0), 0u) << data;
    EXPECT_EQ(data.find("not kept"), std::string::npos);

    Reply const second = Request(
        "[session_start: -name='shop'][session_start: -name='shop'][var: 'count' = $count + 1][$count]|"
        "[$basket->size]|[var_defined: 'other']|[session_removevar: -name='shop', 'basket'][session_id: "
        "-name='shop']",
        {{kCookie, id}});
    EXPECT_EQ(second.output, "2|2|false|" + id);
    EXPECT_EQ(CookieIds(second.header), std::vector<std::string>{id}) << "one cookie for two starts";
    EXPECT_EQ(Rows(), "1");

    Reply const third =
        Request("[session_start: -name='shop'][$count]|[var_defined: 'basket']", {{kCookie, id}});
    EXPECT_EQ(third.output, "2|false");
}

// A change of the sessions table from another connection goes through between requests: an idle
// storage connection holds nothing of the table (one that kept it open would hold the change back
// until its next statement), and the sessions read the changed table.
TEST_F(Sessions, AChangeOfTheTableIsNotHeldUpByTheConnectionsThatReadIt) {
    std::string const page =
        "[session_start: -name='shop'][session_addvar: -name='shop', 'count'][var: 'count' = $count + 1]"
        "[$count]";
    std::string const id = Request("[session_start: -name='shop'][session_id: -name='shop']").output;
    EXPECT_EQ(Request(page, {{kCookie, id}}).output, "1");
    EXPECT_EQ(Request(page, {{kCookie, id}}).output, "2");
    MYSQL* other = EmbeddedDatabase::Connect(0);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(mysql_query(other, "SET SESSION lock_wait_timeout=10"), 0);
    EXPECT_EQ(mysql_query(other, "ALTER TABLE orvik_site_1.sessions COMMENT='changed'"), 0)
        << mysql_error(other);
    mysql_close(other);
    EXPECT_EQ(Request(page, {{kCookie, id}}).output, "3");
}

// A request that leaves the variables as they were read still counts as the row's last use; one that
// read the older binary form writes the XML form.
TEST_F(Sessions, ARequestThatChangesNothingStillRefreshesTheLastUse) {
    std::string const page =
        "[session_start: -name='shop'][session_addvar: -name='shop', 'count'][var: 'count' = 5]";
    std::string const id = Request(page + "[session_id: -name='shop']").output;
    std::string const data = Cell("data", id);
    ASSERT_EQ(data.rfind("<session>", 0), 0u) << data;
    auto reread = [&](char const* stored) {
        Exec(StorageFormat("UPDATE %s SET last_access = NOW() - INTERVAL 10 MINUTE%s", kTable, stored));
        EXPECT_EQ(Request(page + "[$count]", {{kCookie, id}}).output, "5") << stored;
        EXPECT_EQ(Cell("data", id), data) << stored;
        EXPECT_EQ(Cell("last_access > NOW() - INTERVAL 1 MINUTE", id), "1") << stored;
    };
    reread("");
    reread(", data = UNHEX('00000000')");
}

TEST_F(Sessions, TheNameListTagsTakeTheSessionNameWhereverItStands) {
    Reply const r = Request(
        "[session_start: -name='shop'][session_addvar: 'a', -name='shop', 'b', 'A'][session_addvar: 'c', "
        "-name='shop', -name='other', 'd'][session_removevar: 'b', -name='shop'][session_removevar: "
        "-name='none', 'a'][session_addvar: 'e'][$_SessionTracker_shop_Vars->join(',')]|"
        "[var_defined: '_SessionTracker_other_Vars']|[var_defined: '_SessionTracker_none_Vars']");
    EXPECT_EQ(r.output, "a,c,d|false|false");
}

// A session's id variable and name list are page variables like any other: the tags find them
// whatever case the page spelled them in, and the page finds them so too.
TEST_F(Sessions, TheSessionsVariablesAreFoundInAnyCase) {
    std::string const id =
        Request(
            "[session_start: -name='shop'][session_addvar: -name='shop', 'count'][var: 'count' = 3]"
            "[session_id: -name='shop']")
            .output;
    Reply const r =
        Request("[var: '_sessiontracker_SHOP' = '" + id +
                "'][session_start: -name='shop'][$count]|[$_SESSIONTRACKER_shop_VARS->join(',')]|"
                "[session_id: -name='shop']|[var: '_sessionTRACKER_shop_vars' = (array: 'count', 'x')]"
                "[var: 'count' = 4, 'x' = 5]");
    EXPECT_EQ(r.output, "3|count|" + id + "|");
    EXPECT_EQ(r.header.find("Set-Cookie: _SessionTracker_shop=" + id + ";"), 0u) << r.header;
    EXPECT_EQ(Request("[session_start: -name='shop'][$count],[$x]", {{kCookie, id}}).output, "4,5");
}

// A session name beyond ASCII (the page's bytes read as Latin-1 here: \374 is u-umlaut, \334 its
// capital): the tags find its id variable and name list in any case, the capital included.
TEST_F(Sessions, ASessionNameBeyondAsciiIsFoundInAnyCase) {
    std::string const start = "[session_start: -name='K\374che']";
    std::string const id = Request(start +
                                   "[session_addvar: -name='K\374che', 'count'][var: 'count' = 3]"
                                   "[session_id: -name='K\374che']")
                               .output;
    ASSERT_FALSE(id.empty());
    for (char const* spelled :
         {"_SessionTracker_K\374che", "_SESSIONTRACKER_K\334CHE", "_sessiontracker_k\334che"}) {
        Reply const r = Request(std::string("[var: '") + spelled + "' = '" + id + "']" + start +
                                "[$count]|[(var: '_SESSIONTRACKER_K\334CHE_VARS')->join(',')]");
        EXPECT_EQ(r.output, "3|count") << spelled << " " << r.code;
    }
}

TEST_F(Sessions, TheWriteGoesToTheRowOfTheIdTheRequestEndsWith) {
    std::string const page =
        "[session_start: -name='shop'][session_addvar: -name='shop', 'count'][var: 'count' = 1]";
    std::string const a = Request(page + "[session_id: -name='shop']").output;
    std::string const b = Request(page + "[session_id: -name='shop']").output;
    ASSERT_NE(a, b);
    Request("[session_start: -name='shop'][var: 'count' = 7, '_SessionTracker_shop' = '" + b + "']",
            {{kCookie, a}});
    for (std::string const& none : {b + "\xc3\xa9", std::string(256, 'A'), std::string()})
        Request("[session_start: -name='shop'][var: 'count' = 8, '_SessionTracker_shop' = '" + none + "']",
                {{kCookie, a}});
    EXPECT_EQ(Rows(), "2") << "an id that cannot be one writes no row";
    EXPECT_EQ(Request("[session_start: -name='shop'][$count]", {{kCookie, b}}).output, "7");
    EXPECT_EQ(Request("[session_start: -name='shop'][$count]", {{kCookie, a}}).output, "1");
}

// Two sessions of one page, started in either order and resumed together: each writes its own row,
// under its own name's key, whichever was started or written back first, also when a page gives one
// of them the other's id (a key of its name and that id, which no row holds).
TEST_F(Sessions, TwoSessionsOfOnePageEachWriteTheirOwnRow) {
    auto cell = [](std::string const& cookie, std::string const& id) {
        return QueryOne(StorageFormat("SELECT data FROM %s WHERE session_key='%s_%s'", kTable, cookie.c_str(),
                                      id.c_str()));
    };
    std::string const both =
        "[session_start: -name='shop'][session_start: -name='cart']"
        "[session_addvar: -name='shop', 'a'][session_addvar: -name='cart', 'b']";
    std::string const ids = Request(both +
                                    "[var: 'a' = 1, 'b' = 2][session_id: -name='shop']|"
                                    "[session_id: -name='cart']")
                                .output;
    std::size_t const bar = ids.find('|');
    ASSERT_NE(bar, std::string::npos) << ids;
    std::string const shop = ids.substr(0, bar), cart = ids.substr(bar + 1);
    ASSERT_NE(shop, cart);
    std::vector<std::pair<std::string, std::string>> const cookies{{kCookie, shop},
                                                                   {"_SessionTracker_cart", cart}};
    struct Case {
        char const* what;
        std::string page, output;
    };
    Case const cases[] = {
        {"shop first", both + "[var: 'a' = $a + 10, 'b' = $b + 20][$a]|[$b]", "11|22"},
        {"cart first",
         "[session_start: -name='cart'][session_start: -name='shop']"
         "[var: 'a' = $a + 100, 'b' = $b + 200][$a]|[$b]",
         "111|222"},
        {"shop given cart's id",
         both + "[var: 'a' = 5, 'b' = $b + 1, '_SessionTracker_shop' = '" + cart + "'][$a]|[$b]", "5|223"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Reply const r = Request(c.page, cookies);
        EXPECT_EQ(r.output, c.output) << r.code;
    }
    EXPECT_EQ(Rows(), "2") << "shop under cart's id names no row of its own";
    EXPECT_NE(cell("_SessionTracker_cart", cart).find(">223<"), std::string::npos)
        << cell("_SessionTracker_cart", cart);
    EXPECT_NE(cell(kCookie, shop).find(">111<"), std::string::npos) << cell(kCookie, shop);
    EXPECT_EQ(cell(kCookie, shop).find(">5<"), std::string::npos) << cell(kCookie, shop);
    EXPECT_EQ(Request(both + "[$a]|[$b]", cookies).output, "111|223");
}

// A handler the page lists in "_at_end" runs at the runner's turn among the request's private
// objects, which go in the order of their names: before the write-back of a session named after
// "_at_end", whose row then holds what the handler changed, and after that of one named before it.
TEST_F(Sessions, AnEndHandlerRunsInItsTurnAmongTheSessionsWrittenBack) {
    struct Case {
        char const* name;
        char const* outputs[3];
    };
    Case const cases[] = {
        {"shop", {"0", "10", "20"}},
        {"0shop", {"0", "0", "0"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const n = c.name;
        std::string const page = "[session_start: -name='" + n + "'][session_addvar: -name='" + n +
                                 "', 'count'][if: !var_defined('count')][var: 'count' = 0][/if]"
                                 "[define_tag: 'bump'][var: 'count' = $count + 10][/define_tag]"
                                 "[$_at_end->insert(\\bump)][$count]";
        Reply const first = Request(page + "|[session_id: -name='" + n + "']");
        std::size_t const bar = first.output.find('|');
        ASSERT_NE(bar, std::string::npos) << first.output << " " << first.code;
        EXPECT_EQ(first.output.substr(0, bar), c.outputs[0]);
        std::string const id = first.output.substr(bar + 1);
        for (int i = 1; i < 3; ++i)
            EXPECT_EQ(Request(page, {{"_SessionTracker_" + n, id}}).output, c.outputs[i]) << i;
    }
}

// A value whose writing runs code that writes a session form of its own, as a write-back that code
// brings about would.
bool gNestAForm = false;
std::string gNestedForm;
int WritesAFormMeanwhile(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    if (gNestAForm) {
        var_ref_t_ const two(Variant::_NewInt(2));
        gNestedForm = session_store::EncodeVariables(state, {{"inner", two.Get()}});
    }
    state->returnValue->SetInt64(7);
    return 0;
}

// A form made while another is being made on the thread leaves the other's bytes as they would be
// without it, small or larger than the thread's kept room, and is itself whole.
TEST_F(Sessions, AFormMadeWhileAnotherIsMadeLeavesItWhole) {
    test::PageRequest request(test::TagSite());
    OPExecState* const state = &request.State();
    var_ref_t_ const one(Variant::_NewInt(1)), two(Variant::_NewInt(2));
    var_ref_t_ const big(Variant::_NewUChars(std::u16string(20000, u'b').c_str(), -1));
    var_ref_t_ const hook(test::NewCustomValue(u"Nests", {{u"onSerialize", &WritesAFormMeanwhile}}));
    std::string const inner = session_store::EncodeVariables(state, {{"inner", two.Get()}});
    for (Variant const* around : {one.Get(), big.Get()}) {
        std::vector<session_store::StoredVariable> const variables{
            {"a", around}, {"h", hook.Get()}, {"z", around}};
        gNestAForm = false;
        std::string const alone = session_store::EncodeVariables(state, variables);
        gNestAForm = true;
        gNestedForm.clear();
        std::string const nested = session_store::EncodeVariables(state, variables);
        gNestAForm = false;
        EXPECT_EQ(nested, alone);
        EXPECT_EQ(gNestedForm, inner);
        EXPECT_NE(alone.find("<integerType>7</integerType>"), std::string::npos) << alone.substr(0, 300);
    }
}

TEST_F(Sessions, ExpiredUnknownAndHostileIdsGiveANewSession) {
    Reply const first = Request("[session_start: -name='shop'][session_id: -name='shop']");
    std::string const old = first.output;
    Exec(StorageFormat("UPDATE %s SET last_access = NOW() - INTERVAL 20 MINUTE", kTable));
    Reply const expired =
        Request("[session_start: -name='shop'][session_id: -name='shop']", {{kCookie, old}});
    EXPECT_NE(expired.output, old);
    EXPECT_EQ(Cell("COUNT(*)", old), "0") << "the expired row is gone";
    EXPECT_EQ(Cell("COUNT(*)", expired.output), "1");

    std::string const hostile[] = {"ABC\r\nSet-Cookie: evil=1",
                                   "a\"><script>",
                                   std::string(300, 'A'),
                                   "unknown.id-1_2",
                                   "caf\xc3\xa9",
                                   "a b"};
    for (std::string const& id : hostile) {
        Reply const r = Request("[session_start: -name='shop'][session_id: -name='shop']", {{kCookie, id}});
        EXPECT_TRUE(std::regex_match(r.output, std::regex("[0-9A-F]{32}"))) << id << ": " << r.output;
        EXPECT_EQ(r.header.find("evil"), std::string::npos);
    }
    Reply const given = Request("[session_start: -name='shop', -id='a\\\"b'][session_id: -name='shop']");
    EXPECT_TRUE(std::regex_match(given.output, std::regex("[0-9A-F]{32}"))) << given.output;
    Reply const link = Request("[session_start: -name='shop'][session_id: -name='shop']", {}, "shop:bad\"id");
    EXPECT_TRUE(std::regex_match(link.output, std::regex("[0-9A-F]{32}"))) << link.output;

    // A session name cannot split the cookie's header line, on the way in nor out.
    Reply const split = Request(
        "[session_start: -name='a\r\nX-Evil: 1'][session_start: -name='b'][session_end: -name='a\r\nX-Evil: "
        "1']");
    EXPECT_EQ(split.header.find("\r\nX-Evil"), std::string::npos) << split.header;
    EXPECT_EQ(std::regex_replace(split.header, std::regex("=[^\r]*\r\n"), "|"),
              "Set-Cookie: _SessionTracker_aX-Evil: 1|Set-Cookie: _SessionTracker_b|"
              "Set-Cookie: _SessionTracker_aX-Evil: 1|");

    std::string const name(240, 'n');
    EXPECT_EQ(Request("[session_start: -name='" + name + "']").code, -9956);
    EXPECT_EQ(Request("[session_start]").code, -9956);
    // The longest name a cookie takes: its line whole.
    std::string const longest(239, 'n');
    Reply const named =
        Request("[session_start: -name='" + longest + "'][session_id: -name='" + longest + "']");
    EXPECT_TRUE(
        std::regex_match(named.header, std::regex("Set-Cookie: _SessionTracker_" + longest + "=" +
                                                  named.output + ";expires=[^;\r\n]+ GMT;HttpOnly\r\n")))
        << named.header;
}

// An id from outside resumes its row at any length the key can hold, and its cookie carries it whole.
TEST_F(Sessions, AnIdOfAnyLengthTheKeyHoldsResumesAndItsCookieCarriesItWhole) {
    for (std::string const& id : {std::string("Z"), std::string(255 - sizeof kCookie - 4, 'a') + "-_.9"}) {
        Exec(StorageFormat("INSERT INTO %s (session_key, data, last_access) VALUES ('%s_%s', '', NOW())",
                           kTable, kCookie, id.c_str()));
        Reply const r = Request("[session_start: -name='shop'][session_id: -name='shop']", {{kCookie, id}});
        EXPECT_EQ(r.output, id);
        EXPECT_EQ(CookieIds(r.header), std::vector<std::string>{id}) << r.header;
    }
}

// The lives of rows of the table, as the expiry tests take them: minutes (a column value, NULL for
// none), the seconds since the last use, and whether the row has expired by then.
struct Life {
    char const* minutes;
    int secondsAgo;
    bool expired;
};
// A row lives its minutes from its last use, to the second; a life of 0 or less, or none, never ends.
constexpr Life kLives[] = {{"15", 14 * 60, false},
                           {"15", 15 * 60 + 5, true},
                           {"1", 50, false},
                           {"1", 70, true},
                           {"0", 400 * 86400, false},
                           {"-1", 400 * 86400, false},
                           {"NULL", 400 * 86400, false},
                           {"2147483647", 400 * 86400, false}};

TEST_F(Sessions, ARowExpiresWhenItsMinutesSinceItsLastUseHavePassed) {
    for (Life const c : kLives) {
        std::string const id = Request("[session_start: -name='shop'][session_id: -name='shop']").output;
        Exec(
            StorageFormat("UPDATE %s SET expire_minutes = %s, last_access = NOW() - INTERVAL %d SECOND "
                          "WHERE session_key = '%s_%s'",
                          kTable, c.minutes, c.secondsAgo, kCookie, id.c_str()));
        std::string const again =
            Request("[session_start: -name='shop'][session_id: -name='shop']", {{kCookie, id}}).output;
        EXPECT_EQ(again != id, c.expired) << c.minutes << " minutes, " << c.secondsAgo << " s ago";
        EXPECT_EQ(Cell("COUNT(*)", id), c.expired ? "0" : "1") << c.minutes << " minutes, " << c.secondsAgo;
    }
}

// The purge deletes the rows whose life has passed and leaves every other.
TEST_F(Sessions, ThePurgeDeletesTheExpiredRowsAndNoOther) {
    int n = 0;
    for (Life const c : kLives)
        Exec(StorageFormat(
            "INSERT INTO %s (session_key, data, last_access, expire_minutes) VALUES ('row%d', '', "
            "NOW() - INTERVAL %d SECOND, %s)",
            kTable, n++, c.secondsAgo, c.minutes));
    session_store::PurgeExpired(kTable);
    n = 0;
    for (Life const c : kLives)
        EXPECT_EQ(QueryOne(StorageFormat("SELECT COUNT(*) FROM %s WHERE session_key = 'row%d'", kTable, n++)),
                  c.expired ? "0" : "1")
            << c.minutes << " minutes, " << c.secondsAgo << " s ago";
}

// The expiry test holds for a table whose time column keeps fractions of a second, as one altered
// or made elsewhere may: the row's age is then no whole number.
TEST_F(Sessions, ARowExpiresAlsoWhenItsLastUseKeepsFractionsOfASecond) {
    struct Restore {
        ~Restore() {
            Exec(StorageFormat(
                "ALTER TABLE %s MODIFY last_access TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", kTable));
        }
    } restore;
    Exec(StorageFormat("ALTER TABLE %s MODIFY last_access TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)",
                       kTable));
    for (bool const expired : {false, true}) {
        std::string const id = Request("[session_start: -name='shop'][session_id: -name='shop']").output;
        Exec(
            StorageFormat("UPDATE %s SET expire_minutes = 15, last_access = NOW(6) - INTERVAL %d SECOND "
                          "WHERE session_key = '%s_%s'",
                          kTable, expired ? 20 * 60 : 10 * 60, kCookie, id.c_str()));
        std::string const again =
            Request("[session_start: -name='shop'][session_id: -name='shop']", {{kCookie, id}}).output;
        EXPECT_EQ(again != id, expired) << (expired ? "20" : "10") << " minutes since the last use";
        EXPECT_EQ(Cell("COUNT(*)", id), expired ? "0" : "1");
    }
    // And the purge's.
    Exec(StorageFormat("DELETE FROM %s", kTable));
    for (bool const expired : {false, true})
        Exec(
            StorageFormat("INSERT INTO %s (session_key, data, last_access, expire_minutes) VALUES ('%s', '', "
                          "NOW(6) - INTERVAL %d SECOND, 15)",
                          kTable, expired ? "old" : "new", expired ? 20 * 60 : 10 * 60));
    session_store::PurgeExpired(kTable);
    EXPECT_EQ(QueryOne(StorageFormat("SELECT GROUP_CONCAT(session_key) FROM %s", kTable)), "new");
}

// A statement that fails mid-way (here the table is away): the lookup's failure starts no session and
// sends no cookie, the write-back's failure at the end of that request is silent, and the row keeps
// what it held for the next request.
TEST_F(Sessions, FailedStatementsStartNoSessionAndLeaveTheRowAsItWas) {
    std::string const page =
        "[session_start: -name='shop'][session_addvar: -name='shop', 'count'][var: 'count' = $count + 1]"
        "[$count]";
    std::string const id = Request("[session_start: -name='shop'][session_id: -name='shop']").output;
    EXPECT_EQ(Request(page, {{kCookie, id}}).output, "1");
    Exec("RENAME TABLE orvik_site_1.sessions TO orvik_site_1.sessions_away");
    Reply const failed = Request(
        "[session_start: -name='shop'][session_id: -name='shop']|[var_defined: 'count'][var: 'count' = 9]",
        {{kCookie, id}});
    Exec("RENAME TABLE orvik_site_1.sessions_away TO orvik_site_1.sessions");
    EXPECT_EQ(failed.code, 0);
    EXPECT_EQ(failed.output, id + "|false") << "the id variable keeps the candidate";
    EXPECT_TRUE(CookieIds(failed.header).empty()) << failed.header;
    EXPECT_EQ(Request(page, {{kCookie, id}}).output, "2");
    EXPECT_EQ(Rows(), "1");
}

TEST_F(Sessions, ExpiryOptionsAndTheModesOfTheId) {
    Reply const forever = Request("[session_start: -name='shop', -expires=-1][session_id: -name='shop']");
    EXPECT_EQ(Cell("expire_minutes", forever.output), "-1");
    EXPECT_EQ(CookieIds(forever.header).size(), 1u);
    Reply const none = Request("[session_start: -name='shop', -usenone][session_id: -name='shop']",
                               {{kCookie, forever.output}});
    EXPECT_NE(none.output, forever.output) << "without cookie mode the cookie is not read";
    EXPECT_TRUE(CookieIds(none.header).empty());
    Reply const given = Request("[session_start: -name='shop', -usenone, -id='" + forever.output +
                                "'][session_id: -name='shop']");
    EXPECT_EQ(given.output, forever.output) << "an explicit id";
    Reply const linked = Request("[session_start: -name='shop', -uselink][session_id: -name='shop']", {},
                                 ("shop:" + forever.output).c_str());
    EXPECT_EQ(linked.output, forever.output) << "the link parameter";
    EXPECT_TRUE(CookieIds(linked.header).empty());
    // Keywords compare without case, and are taken with or without their "-".
    for (char const* keyword : {"-USENONE", "-UseNone", "'usenone'", "'UseNone'"}) {
        Reply const spelled =
            Request(std::string("[session_start: -name='shop', ") + keyword + "][session_id: -name='shop']",
                    {{kCookie, forever.output}});
        EXPECT_EQ(spelled.code, 0) << keyword;
        EXPECT_NE(spelled.output, forever.output) << keyword;
        EXPECT_TRUE(CookieIds(spelled.header).empty()) << keyword;
    }
}

TEST_F(Sessions, SessionEndDeletesTheRowAndExpiresTheCookie) {
    std::string const id = Request("[session_start: -name='shop'][session_id: -name='shop']").output;
    Reply const ended =
        Request("[session_start: -name='shop'][session_end: -name='shop'][session_id: -name='shop']",
                {{kCookie, id}});
    EXPECT_EQ(ended.output, "");
    EXPECT_EQ(Rows(), "0");
    std::smatch expiry;
    ASSERT_TRUE(
        std::regex_search(ended.header, expiry,
                          std::regex("Set-Cookie: _SessionTracker_shop=;expires=([^\r]*) GMT;HttpOnly\r\n")))
        << ended.header;
    EXPECT_EQ(Request("[session_end: -name='never'][session_end]").code, 0);
}

TEST_F(Sessions, BothStoredFormsLoadAndDamagedDataLoadsWhatItCan) {
    auto stored = [&](std::string const& data) {
        std::string const id = "FORM" + std::to_string(data.size());
        CharBuffer escaped(data.data(), static_cast<int>(data.size()));
        StorageManager::Instance()->EncodeData(escaped);
        Exec(StorageFormat("INSERT INTO %s (session_key, data, last_access) VALUES ('%s_%s', '%s', NOW())",
                           kTable, kCookie, id.c_str(), escaped.Data()));
        return Request(
                   "[session_start: -name='shop'][$_SessionTracker_shop_Vars]|[var_defined: 'a']"
                   "[if: var_defined('a')]=[$a][/if]|[var_defined: 'b']",
                   {{kCookie, id}})
            .output;
    };
    EXPECT_EQ(stored("<session><variable key=\"a\"><stringType>x</stringType></variable><skipped/>"
                     "<variable key=\"b\"/></session>"),
              "array: (a), (b)|true=x|true");
    EXPECT_EQ(stored("<?xml version=\"1.0\"?>\n<session>\n<variable key=\"b\"/>\n<variable key=\"a\">"
                     "<stringType>y</stringType></variable>\n</session>\n"),
              "array: (b), (a)|true=y|true")
        << "a declaration and lines";
    EXPECT_EQ(stored("<!DOCTYPE session [<!ENTITY n \"a\"><!ATTLIST variable key CDATA \"b\">]><session>"
                     "<variable key=\"&n;\"><stringType>y</stringType></variable><variable/></session>"),
              "array: (a), (b)|true=y|true")
        << "a key through an entity, and the declared default";
    EXPECT_EQ(stored("<other><variable key=\"a\"><stringType>x</stringType></variable></other>"),
              "array|false|false");
    EXPECT_EQ(stored("<session><variable key=\"a\"><stringType>x</strin"), "array|false|false");
    EXPECT_EQ(stored("<!DOCTYPE s [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><session><variable key=\"a\">"
                     "<stringType>&e;</stringType></variable></session>")
                  .find("root:"),
              std::string::npos);
    auto u32 = [](std::uint32_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    std::string const text = "vant" + u32(2) + u32(0x54455854) + u32(1) + "y" + u32(0);
    EXPECT_EQ(stored(u32(2) + u32(1) + "a" + text + u32(1) + "b" + "vant"), "array: (a), (b)|true=y|true");
    EXPECT_EQ(stored(std::string(4, '\0')), "array|false|false");
}

// Every kind of value the write-back writes comes back as it was, with the characters XML must escape,
// line ends and a tab in a string, and a string outside ASCII.
TEST_F(Sessions, TheWrittenFormIsReadAgainAsTheParserReadsIt) {
    std::string const store =
        "[session_start: -name='shop'][session_addvar: -name='shop', 's', 'n', 'd', 'b', 'a', 'm', 'p', "
        "'k<&>']"
        "[var: 's' = 'a <b> & \\\"c\\\" \\'d\\' ]]> e\\r\\nf\\tg', 'n' = -12, 'd' = 2.5, 'b' = true, "
        "'a' = array('x', 2, array()), 'm' = map('k' = 1, 'j' = array('v')), 'p' = pair('l' = 'r'), "
        "'k<&>' = 'odd name']";
    std::string const show =
        "[session_start: -name='shop'][$s->size]|[$s]|[$n]|[$d]|[$b]|[$a]|[$m->find('j')]|[$m->size]|"
        "[$p->first]=[$p->second]|[var: 'k<&>']";
    std::string const id = Request(store + "[session_id: -name='shop']").output;
    std::string const data = Cell("data", id);
    EXPECT_EQ(
        Request(show, {{kCookie, id}}).output,
        "26|a <b> & \"c\" 'd' ]]> e\r\nf\tg|-12|2.5|true|array: (x), (2), (array)|array: (v)|2|l=r|odd name")
        << data;

    std::string const other = Request(store + "[var: 's' = 'caf\xc3\xa9'][session_id: -name='shop']").output;
    std::string const shown = Request(show, {{kCookie, other}}).output;
    EXPECT_EQ(shown.substr(shown.find('|', 2)),
              "|-12|2.5|true|array: (x), (2), (array)|array: (v)|2|l=r|odd name");
    EXPECT_NE(shown.find("caf"), std::string::npos) << shown;
}

// The stored bytes: each name listed, escaped where XML needs it, with its value's element (none for a
// name without a variable); also when the form outgrows any first guess at its size.
TEST_F(Sessions, TheStoredFormHoldsEachListedNameWithItsValue) {
    std::string const big(5000, 'x'), huge(40000, 'y');
    struct Case {
        char const* what;
        char const* names;   // as session_addvar lists them
        char const* values;  // as the page assigns them
        std::string stored;
    };
    Case const cases[] = {
        {"a plain name", "'n'", "'n' = 1", "<variable key=\"n\"><integerType>1</integerType>\r\n</variable>"},
        {"names XML must escape", "'k<&>', 'q\"\\'s'", "'k<&>' = 'x', 'q\"\\'s' = true",
         "<variable key=\"k&lt;&amp;&gt;\"><stringType>x</stringType>\r\n</variable>"
         "<variable key=\"q&quot;&apos;s\"><booleanType>true</booleanType>\r\n</variable>"},
        {"a name without a variable", "'gone'", "'other' = 1", "<variable key=\"gone\"></variable>"},
        {"a long value and many names", "'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'",
         "'a' = 1, 'b' = 2, 'c' = 3, 'd' = 4, 'e' = 5, 'f' = 6, 'g' = 7, 'h' = 'BIG'",
         "<variable key=\"a\"><integerType>1</integerType>\r\n</variable><variable "
         "key=\"b\"><integerType>2</integerType>\r\n"
         "</variable><variable key=\"c\"><integerType>3</integerType>\r\n</variable><variable "
         "key=\"d\"><integerType>4"
         "</integerType>\r\n</variable><variable "
         "key=\"e\"><integerType>5</integerType>\r\n</variable><variable key=\"f\">"
         "<integerType>6</integerType>\r\n</variable><variable "
         "key=\"g\"><integerType>7</integerType>\r\n</variable>"
         "<variable key=\"h\"><stringType>" +
             big + "</stringType>\r\n</variable>"},
        {"a form larger than any kept room", "'h'", "'h' = 'HUGE'",
         "<variable key=\"h\"><stringType>" + huge + "</stringType>\r\n</variable>"},
        {"a plain name after it", "'n'", "'n' = 2",
         "<variable key=\"n\"><integerType>2</integerType>\r\n</variable>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string values = c.values;
        if (std::size_t const at = values.find("'BIG'"); at != std::string::npos)
            values.replace(at, 5, "'" + big + "'");
        if (std::size_t const at = values.find("'HUGE'"); at != std::string::npos)
            values.replace(at, 6, "'" + huge + "'");
        std::string const id =
            Request(std::string("[session_start: -name='shop'][session_addvar: -name='shop', ") + c.names +
                    "][var: " + values + "][session_id: -name='shop']")
                .output;
        EXPECT_EQ(Cell("data", id), "<session>" + c.stored + "</session>");
    }
}

// A row that still holds the form this server wrote for it gives the variables the parser gives the
// same text under another key, which this server never wrote; a row whose text changed since (another
// server's write) is read as it now is.
TEST_F(Sessions, AFormWrittenHereReadsBackAsTheParserReadsIt) {
    struct Case {
        char const* value;  // as the page assigns it
        char const* shown;  // its type and text; null: as the parser shows it
    };
    Case const cases[] = {
        {"0", "integer=0"},
        {"-12", "integer=-12"},
        {"9223372036854775807", "integer=9223372036854775807"},
        {"(-9223372036854775807 - 1)", "integer=-9223372036854775808"},
        {"true", "boolean=true"},
        {"false", "boolean=false"},
        {"null", "null="},
        {"''", "string="},
        {"' a <b> & \"c\" \\'d\\' ]]> '", "string= a <b> & \"c\" 'd' ]]> "},
        {"'a\\tb'", "string=a\tb"},
        {"'caf\xc3\xa9'", nullptr},
        {"2.5", "decimal=2.5"},
        {"array(1)", "array=array: (1)"},
    };
    auto copyRow = [&](std::string const& from, std::string const& to) {
        Exec(StorageFormat(
            "INSERT INTO %s (session_key, data, last_access) SELECT '%s_%s', data, NOW() FROM %s "
            "WHERE session_key='%s_%s'",
            kTable, kCookie, to.c_str(), kTable, kCookie, from.c_str()));
    };
    std::string const show =
        "[session_start: -name='shop'][$_SessionTracker_shop_Vars]|[var_defined: 'unset']|[$unset->type]|"
        "[$v->type]=[$v]|[var: 'k<&> n']";
    int copies = 0;
    for (Case const& c : cases) {
        std::string const id =
            Request(std::string("[session_start: -name='shop'][session_addvar: -name='shop', "
                                "'v', 'unset', 'k<&> n'][var: 'v' = ") +
                    c.value + ", 'k<&> n' = 7][session_id: -name='shop']")
                .output;
        std::string const written = Request(show, {{kCookie, id}}).output;
        std::string const copy = "COPY" + std::to_string(++copies);
        copyRow(id, copy);
        std::string const parsed = Request(show, {{kCookie, copy}}).output;
        if (c.shown) {
            EXPECT_EQ(parsed, std::string("array: (v), (unset), (k<&> n)|true|null|") + c.shown + "|7")
                << c.value;
        }
        EXPECT_EQ(written, parsed) << c.value << " as written here";
        EXPECT_EQ(Request(show, {{kCookie, id}}).output, parsed) << c.value << " written again";
    }

    std::string const id =
        Request(
            "[session_start: -name='shop'][session_addvar: -name='shop', 'v'][var: 'v' = 1][session_id: "
            "-name='shop']")
            .output;
    Exec(StorageFormat("UPDATE %s SET data=REPLACE(data, '>1<', '>2<') WHERE session_key='%s_%s'", kTable,
                       kCookie, id.c_str()));
    EXPECT_EQ(Request("[session_start: -name='shop'][$v]", {{kCookie, id}}).output, "2");
    Exec(StorageFormat("UPDATE %s SET data='' WHERE session_key='%s_%s'", kTable, kCookie, id.c_str()));
    EXPECT_EQ(Request("[session_start: -name='shop'][var_defined: 'v']", {{kCookie, id}}).output, "false");
}

// The variables a kept form loads are those the parser loads from the same text, for values a page
// cannot easily make: a keyword string, a string of blanks only, names of blanks, quotes or nothing.
TEST_F(Sessions, AKeptFormLoadsWhatTheParserLoadsFromTheSameText) {
    test::PageRequest request(test::TagSite());
    OPExecState* const state = &request.State();
    SessionInfo* const root = request.Session();
    struct Case {
        char const* name;
        char const* text;  // a string's text; null: no value
        bool keyword;
    };
    Case const cases[] = {
        {"v", "   ", false},      {"v", "go", true}, {"v", "", true},       {"   ", "x", false},
        {"a'b\"c&d", "x", false}, {"", "x", false},  {"v", nullptr, false}, {"v", "a  b ", true},
    };
    // The loaded variable as type, keyword flag and text, with the name list.
    auto load = [&](std::string const& key, std::string const& data, std::string const& name) {
        var_ref_t_ list(NewVariant(state));
        list->SetType(kArrayType, state);
        session_store::LoadVariables(state, key, data, root, list.Get());
        std::string shown = std::to_string(list->GetArray()->size());
        if (FoundVar const v = root->FindVarDeep(icu::UnicodeString::fromUTF8(name))) {
            icu::UnicodeString const* text = v->GetStringT(state);
            shown += "|" + std::to_string(v->type) + "|" +
                     ((v->flags.load() & kVarKeyword) ? "keyword" : "plain") + "|" +
                     (text ? Utf8(*text) : "");
        }
        list.Remove(state);
        return shown;
    };
    int n = 0;
    for (Case const& c : cases) {
        var_ref_t_ value(NewVariant(state));
        if (c.text) {
            icu::UnicodeString const text = icu::UnicodeString::fromUTF8(c.text);
            value->SetString(text.getBuffer(), text.length());
            if (c.keyword) value->flags.fetch_or(kVarKeyword);
        }
        std::vector<session_store::StoredVariable> const stored{{c.name, c.text ? value.Get() : nullptr}};
        std::string const data = session_store::EncodeVariables(state, stored);
        std::string const kept = "kept_case_" + std::to_string(++n);
        session_store::RememberWritten(kept, data, stored);
        std::string const fromKept = load(kept, data, c.name);
        std::string const parsed = load("never_written_" + std::to_string(n), data, c.name);
        EXPECT_EQ(fromKept, parsed) << data;
        value.Remove(state);
    }
}

// Whether a load of the row key with these bytes finds the one variable a kept form of them holds: the
// tests below keep forms under a text that reads as no variable, so only a kept form gives one.
// A row written again and again, its forms of every kind, length and number of variables one after
// another: each load of the form last kept gives what the parser gives for the same text, whatever
// the forms before it held.
TEST_F(Sessions, AFormWrittenAgainLoadsAsItsOwnTextWhateverCameBefore) {
    test::PageRequest request(test::TagSite());
    OPExecState* const state = &request.State();
    SessionInfo* const root = request.Session();
    struct Value {
        char const* name;
        char kind;  // 's' a string, 'k' a keyword string, 'i' a whole number, 'z' null, 'n' none
        char const* text = "";
    };
    std::string const longName = "a_variable_name_longer_than_any_kept_in_place";
    std::vector<std::vector<Value>> const forms = {
        {{longName.c_str(), 'k', "a text longer than fits in place, as a keyword"}, {"b", 'i', "7"}},
        {{"v", 'i', "3"}},
        {{"v", 'n'}},
        {{"v", 'k', "x"}, {"w", 'z'}},
        {{longName.c_str(), 'i', "12"}, {"b", 's', "yy"}, {"c", 'n'}},
        {{"v", 's', "plain"}},
        {{"v", 'z'}},
        {{"v", 's', "again"}, {"w", 'i', "-4"}},
        {{"v", 'n'}, {"w", 'n'}},
        {},
        {{"v", 'i', "9"}},
    };
    // The loaded variables: the name list's size, then each name's type, keyword flag and text.
    auto load = [&](std::string const& key, std::string const& data, std::vector<Value> const& form) {
        var_ref_t_ list(NewVariant(state));
        list->SetType(kArrayType, state);
        session_store::LoadVariables(state, key, data, root, list.Get());
        std::string shown = std::to_string(list->GetArray()->size());
        for (Value const& v : form) {
            FoundVar const found = root->FindVarDeep(icu::UnicodeString::fromUTF8(v.name));
            shown += std::string("|") + v.name + "=";
            if (!found) continue;
            icu::UnicodeString const* text = found->GetStringT(state);
            shown += std::to_string(found->type) + ((found->flags.load() & kVarKeyword) ? ",keyword," : ",") +
                     (text ? Utf8(*text) : "");
            request_tags::RemoveRootVariable(root, icu::UnicodeString::fromUTF8(v.name));
        }
        list.Remove(state);
        return shown;
    };
    int n = 0;
    for (std::vector<Value> const& form : forms) {
        std::vector<var_ref_t_> values;
        std::vector<session_store::StoredVariable> stored;
        for (Value const& v : form) {
            values.emplace_back(NewVariant(state));
            Variant* const value = values.back().Get();
            icu::UnicodeString const text = icu::UnicodeString::fromUTF8(v.text);
            if (v.kind == 's' || v.kind == 'k') value->SetString(text.getBuffer(), text.length());
            if (v.kind == 'k') value->flags.fetch_or(kVarKeyword);
            if (v.kind == 'i') value->SetInt64(std::stoll(v.text));
            if (v.kind == 'z') value->SetType(kNullType, state);
            stored.push_back({v.name, v.kind == 'n' ? nullptr : value});
        }
        std::string const data = session_store::EncodeVariables(state, stored);
        session_store::RememberWritten("rewritten", data, stored);
        EXPECT_EQ(load("rewritten", data, form), load("rewritten_never_" + std::to_string(++n), data, form))
            << data;
        for (var_ref_t_& value : values) value.Remove(state);
    }
}

bool LoadsAKeptVariable(std::string const& key, std::string const& data) {
    var_ref_t_ list(NewVariant(nullptr));
    list->SetType(kArrayType, nullptr);
    session_store::LoadVariables(nullptr, key, data, nullptr, list.Get());
    bool const found = list->GetArray()->size() == 1;
    list.Remove(nullptr);
    return found;
}

// A session's form stays kept while forms written long before it are let go: rows of sessions that
// ended stay in the table of kept forms until something pushes them out. Observed through a form kept
// under a text that reads as no variable at all, so that a load finds a variable only from a kept form.
TEST_F(Sessions, TheFormLastWrittenIsKeptWhileOlderOnesAreLetGo) {
    std::vector<session_store::StoredVariable> const one{{"v", nullptr}};
    std::string const none = "<session></session>";
    auto kept = [&](std::string const& key) { return LoadsAKeptVariable(key, none); };
    // As many ended sessions as forms are kept.
    for (int i = 0; i < 1024; ++i) session_store::RememberWritten("ended_" + std::to_string(i), none, one);
    int lost = 0;
    for (int i = 0; i < 64; ++i) {
        std::string const live = "live_" + std::to_string(i);
        session_store::RememberWritten(live, none, one);
        // The first write of a session that has just begun.
        session_store::RememberWritten("begun_" + std::to_string(i), none, one);
        if (!kept(live)) ++lost;
    }
    EXPECT_EQ(lost, 0) << "of 64 sessions written just before a newcomer";
}

// A session written again is let go after the sessions first written since its first write, and one
// written again with a form that cannot be kept is let go at once, leaving its place to the others.
TEST_F(Sessions, AFormWrittenAgainGoesLastAndOneNotKeptLeavesItsPlace) {
    std::vector<session_store::StoredVariable> const one{{"v", nullptr}};
    std::string const none = "<session></session>";
    // Too long to keep, read as no variable either.
    std::string const unkept = "<session>" + std::string(4096, ' ') + "</session>";
    auto kept = [&](std::string const& key) { return LoadsAKeptVariable(key, none); };
    struct Case {
        char const* rewrite;  // what the session writes the second time
        std::string const* data;
        bool sessionKept, oldestOtherKept;
    };
    Case const cases[] = {{"the same form", &none, true, false}, {"a form not kept", &unkept, false, true}};
    for (Case const& c : cases) {
        std::string const tag = std::string(c.rewrite) + "_";
        // As many forms as are kept, written before anything below.
        for (int i = 0; i < 1024; ++i)
            session_store::RememberWritten(tag + "before_" + std::to_string(i), none, one);
        std::string const session = tag + "session";
        session_store::RememberWritten(session, none, one);
        for (int i = 0; i < 1023; ++i)
            session_store::RememberWritten(tag + "after_" + std::to_string(i), none, one);
        session_store::RememberWritten(session, *c.data, one);
        EXPECT_EQ(kept(session), c.sessionKept) << c.rewrite << ", before a newcomer";
        session_store::RememberWritten(tag + "newcomer", none, one);
        EXPECT_EQ(kept(session), c.sessionKept) << c.rewrite;
        EXPECT_EQ(kept(tag + "after_0"), c.oldestOtherKept) << c.rewrite;
        EXPECT_TRUE(kept(tag + "after_1") && kept(tag + "after_1022") && kept(tag + "newcomer")) << c.rewrite;
    }
}

// Requests of one session at once, while other sessions' first writes push its kept form out and
// its own writes bring it back: every request reads a count some request wrote, and the last write
// is what the row holds.
TEST_F(Sessions, RequestsOfOneSessionAtOnceReadWhatWasWrittenWhileFormsComeAndGo) {
    std::string const page =
        "[session_start: -name='shop'][session_addvar: -name='shop', 'count']"
        "[if: !var_defined('count')][var: 'count' = 0][/if][var: 'count' = $count + 1][$count]";
    std::string const id = Request(page + "|[session_id: -name='shop']").output.substr(2);
    constexpr int kThreads = 3, kRequests = 30;
    std::vector<std::string> wrong[kThreads];
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            osThreadRegistration registered;
            for (int i = 0; i < kRequests; ++i) {
                std::string const out = Request(page, {{kCookie, id}}).output;
                int const count = std::atoi(out.c_str());
                if (count < 2 || count > 1 + kThreads * kRequests || out != std::to_string(count))
                    wrong[t].push_back(out);
            }
        });
    std::thread others([&] {
        std::vector<session_store::StoredVariable> const one{{"v", nullptr}};
        for (int i = 0; !done.load(); ++i)
            session_store::RememberWritten("other_" + std::to_string(i), "<session></session>", one);
    });
    for (std::thread& thread : threads) thread.join();
    done = true;
    others.join();
    for (auto const& w : wrong) EXPECT_TRUE(w.empty()) << w.front();
    std::string const last = Request("[session_start: -name='shop'][$count]", {{kCookie, id}}).output;
    EXPECT_NE(Cell("data", id).find(">" + last + "<"), std::string::npos) << last;
}

// A kept form another thread is loading from when its row is written again is not made over for the
// writer's next form meanwhile: the loads of one row's first form find only its own variable while
// the row's form changes and another row's form, of another variable, is written after each change.
TEST_F(Sessions, AKeptFormAThreadLoadsFromIsNotMadeOverMeanwhile) {
    test::PageRequest request(test::TagSite());
    OPExecState* const state = &request.State();
    var_ref_t_ const one(Variant::_NewInt(1)), two(Variant::_NewInt(2));
    std::vector<session_store::StoredVariable> const mine{{"v", one.Get()}}, again{{"v", two.Get()}},
        other{{"w", two.Get()}};
    std::string const key = "_SessionTracker_shop_LOADED", otherKey = "_SessionTracker_shop_OTHER";
    std::string const data = session_store::EncodeVariables(state, mine),
                      changed = session_store::EncodeVariables(state, again),
                      otherData = session_store::EncodeVariables(state, other);
    std::atomic<bool> done{false};
    std::string wrong;
    std::thread loader([&] {
        osThreadRegistration registered;
        test::PageRequest loading(test::TagSite());
        SessionInfo* root = loading.Session();
        for (int i = 0; i < 20000 && wrong.empty(); ++i) {
            session_store::LoadVariables(&loading.State(), key, data, root, nullptr);
            FoundVar const v = root->FindVarDeep(icu::UnicodeString(u"v"));
            if (root->FindVarDeep(icu::UnicodeString(u"w")))
                wrong = "another row's variable";
            else if (!v || v->GetReferenceDeep()->type != kIntegerType ||
                     v->GetReferenceDeep()->GetInt64() != 1)
                wrong = "a changed value";
        }
        done = true;
    });
    while (!done.load()) {
        session_store::RememberWritten(key, data, mine);
        session_store::RememberWritten(key, changed, again);
        session_store::RememberWritten(otherKey, otherData, other);
    }
    loader.join();
    EXPECT_EQ(wrong, "");
}

TEST_F(Sessions, TheLinkFilterRewritesListedLinksWhileTheSessionLives) {
    ASSERT_NE(SessionTracker::GlobalAttributes(), nullptr);
    {
        // As a start-up script of the site fills them: on the site's own lists (a request would fill
        // copies of its own).
        test::PageRequest setup(test::TagSite());
        TExecState& state = setup.State();
        var_ref_t_ tag(NewVariant(&state)), attribute(NewVariant(&state)), pair(NewVariant(&state));
        tag->SetString(u"a", -1);
        attribute->SetString(u"href", -1);
        pair->SetPair(&state, tag, attribute);
        const_cast<Variant*>(SessionTracker::GlobalAttributes())->GetArray()->push_back(&state, pair);
        var_ref_t_ prefix(NewVariant(&state));
        prefix->SetString(u"http:", -1);
        const_cast<Variant*>(SessionTracker::GlobalIgnorePrefixes())->GetArray()->push_back(&state, prefix);
    }
    std::string const page = R"([session_start: -name='shop', -uselink]<a href="p">x</a><a href="http://o/">)"
                             R"(<img src="i">[session_id: -name='shop'])";
    Reply const r = Request(page);
    std::string const id = r.output.substr(r.output.size() - 32);
    EXPECT_EQ(r.filtered,
              "<a href=\"p?-session=shop:" + id + "\">x</a><a href=\"http://o/\"><img src=\"i\">" + id);
    Reply const ended = Request(page + "[session_end: -name='shop']", {}, ("shop:" + id).c_str());
    EXPECT_EQ(ended.filtered, ended.output) << "no id, no rewriting";
}

}  // namespace
}  // namespace orvik
