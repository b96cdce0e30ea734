// The request-level calls of data-source modules: the kept connection, the site, the user switch and
// the SQL splitter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capi/CAPIDataSourceProxy.h"
#include "capi/orvik.h"
#include "data/OXAuthentication.h"
#include "data/support/GateTest.h"
#include "records/DataSourceRec.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"

namespace orvik::test {
namespace {

std::vector<std::pair<int, void*>> gCalls;  // action and the connection the module found

// Reads the connection back through the token while handling an action. The local starts null, so
// a recorded pair shows whether the request still held a connection when the module was called.
int KeepingModule(void* token, datasource_action_t action, orvik_value_t const*) {
    void* connection = nullptr;
    orvik_getDSConnection(token, &connection);
    gCalls.emplace_back(action, connection);
    return 0;
}

int OtherModule(void*, datasource_action_t, orvik_value_t const*) {
    return 0;
}

class DSRequestTest : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        gCalls.clear();
        fProxy.SetCAPIFunc(&KeepingModule);
        // SetCAPIFunc gets the module function, so the list is emptied again after it: a test must
        // see just the calls its own steps cause.
        gCalls.clear();
        Request()->SetDatasourceFunc(&KeepingModule);
        SessionDataSourceRec(Request())->fModule = &fProxy;
    }
    void TearDown() override {
        // The connection and the proxy pointer are dropped before the base class tears down.
        // fProxy is a member of this fixture, and the session record must not keep its address
        // once the fixture is gone.
        Request()->SetDSConnection(nullptr);
        SessionDataSourceRec(Request())->fModule = nullptr;
        GateTest::TearDown();
    }

    CAPIDataSourceProxy fProxy;
};

TEST_F(DSRequestTest, TheKeptConnectionBelongsToItsModule) {
    TExecState state(nullptr);
    state.session = Request();
    // A non-null start value, so that the null check after the refused call proves that the call
    // itself cleared the output.
    void* connection = reinterpret_cast<void*>(1);
    EXPECT_EQ(orvik_getDSConnection(&state, &connection), -609) << "no proxy on the token";
    EXPECT_EQ(connection, nullptr);
    state.dataSourceProxy = &fProxy;
    EXPECT_EQ(orvik_getDSConnection(&state, &connection), -609) << "nothing kept yet";
    EXPECT_EQ(orvik_getDSConnection(nullptr, &connection), -9956);
    EXPECT_EQ(orvik_getDSConnection(&state, nullptr), -9956);

    // 0x10 and 0x20 are mere marks to compare; nothing in this test reads memory through them.
    ASSERT_EQ(orvik_setDSConnection(&state, reinterpret_cast<void*>(0x10)), 0);
    EXPECT_EQ(orvik_getDSConnection(&state, &connection), 0);
    EXPECT_EQ(connection, reinterpret_cast<void*>(0x10));
    EXPECT_TRUE(gCalls.empty()) << "nothing was kept before: nothing closed";

    // Replacing it asks the module once to close the old one, which it still finds.
    ASSERT_EQ(orvik_setDSConnection(&state, reinterpret_cast<void*>(0x20)), 0);
    EXPECT_EQ(
        gCalls,
        (std::vector<std::pair<int, void*>>{{kDSActionCloseConnection, reinterpret_cast<void*>(0x10)}}));

    // Another module's proxy does not get it.
    CAPIDataSourceProxy other;
    // The request still holds 0x20, stored under fProxy. With a proxy for another function on the
    // token the answer is -609, the same as when nothing is kept.
    other.SetCAPIFunc(&OtherModule);
    state.dataSourceProxy = &other;
    EXPECT_EQ(orvik_getDSConnection(&state, &connection), -609);
    EXPECT_EQ(orvik_setDSConnection(nullptr, nullptr), -9956);
}

TEST_F(DSRequestTest, SiteIDAndUserSwitch) {
    TExecState state(nullptr);
    state.session = Request();
    std::int64_t id = 0;
    EXPECT_EQ(orvik_getSiteID(nullptr, &id), 0);
    EXPECT_EQ(id, 1) << "no token: site 1";
    EXPECT_EQ(orvik_getSiteID(&state, &id), 0);
    EXPECT_EQ(id, static_cast<std::int64_t>(Site()));
    EXPECT_EQ(orvik_getSiteID(&state, nullptr), -9956);

    char digest[33];
    MD5String("right", digest);
    // Both rows share the digest of "right". The lookup disregards letter case: "switcher" finds
    // the row "Switcher" and fails on the password alone with -9963, while an unknown name gives
    // -9964. The "N" row is refused with -9961 although its password fits.
    unsigned const user = UserRow("Switcher", digest);
    unsigned const off = UserRow("Sleeper", digest, "N");
    (void)off;
    struct {
        char const* name;
        char const* password;
        int expected;
    } const cases[] = {
        {"switcher", "wrong", -9963}, {"nobody", "right", -9964}, {"Sleeper", "right", -9961},
        {"", "right", -9956},         {"SWITCHER", "right", 0},
    };
    // The one successful case stands last. Until then the session must belong to someone other
    // than Switcher after every refusal, which would prove nothing once the switch had worked.
    for (auto const& c : cases) {
        EXPECT_EQ(orvik_switchToUser(&state, c.name, c.password), c.expected) << c.name;
        if (c.expected != 0) {
            EXPECT_NE(Request()->GetUser().fID, user) << "the previous user stays";
        }
    }
    EXPECT_EQ(Request()->GetUser().fID, user);
    EXPECT_EQ(orvik_switchToUser(&state, nullptr, "x"), -9956);
}

TEST(SQLFindStat, StatementRanges) {
    // Ranges are byte offsets with the end excluded. In "SELECT 1; SELECT 2" the semicolon at 8
    // ends the first range, the blank at 9 is skipped, and the second runs from 10 to 18.
    // Semicolons in quotes or after a backslash don't split, and an open quote runs to the end of
    // the text. Leading blanks are dropped but trailing ones stay: "  lead ;" gives 2 to 7. Blank
    // statements give no range.
    struct {
        char const* text;
        std::vector<std::pair<int, int>> ranges;
    } const cases[] = {
        {"SELECT 1; SELECT 2", {{0, 8}, {10, 18}}},
        {"a;;b", {{0, 1}, {3, 4}}},
        {"x ';' y;z", {{0, 7}, {8, 9}}},
        {"x \";\" y", {{0, 7}}},
        {"x 'it\\'s;' y;z", {{0, 12}, {13, 14}}},
        {"x 'a\\\\';y", {{0, 7}, {8, 9}}},
        {"a\\;b;c", {{0, 4}, {5, 6}}},
        {"  \t\n ", {}},
        {"a; ;  ", {{0, 1}}},
        {"x 'open;", {{0, 8}}},
        {"  lead ;", {{2, 7}}},
        {"", {}},
    };
    for (auto const& c : cases) {
        // Both at -1 start a new scan. The same two variables go back into the next call, which
        // continues from them until the result is no longer 1.
        int start = -1;
        int end = -1;
        std::vector<std::pair<int, int>> found;
        int const length = static_cast<int>(std::strlen(c.text));
        while (orvik_sqlFindStat(c.text, &start, &end, length) == 1) found.emplace_back(start, end);
        EXPECT_EQ(found, c.ranges) << c.text;
    }
}

}  // namespace
}  // namespace orvik::test
