/*
 * Follows an action code from the request's input set to the data source operation it selects, and
 * the result back into the request. Each test points the request's data source record at a
 * recording source, sets an action and calls DoDBActivity directly or through Execute, which adds
 * the rules on result codes and permission. The source's call list shows what ran, its result
 * table decides what is returned, and its hook acts in the middle of an operation. The last tests
 * work with named parameter sets, which are swapped in for one action and must be swapped out
 * again however it ends.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "capi/orvik.h"
#include "data/DataSource.h"
#include "data/support/GateTest.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"

namespace orvik::test {
namespace {

// Owns the recording source and lends the request's record a raw pointer to it, so that pointer
// has to be gone before the source is.
class DispatchTest : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        fSource = std::make_unique<GateDataSource>("dispatch");
        SessionDataSourceRec(Request())->fModule = fSource.get();  // id 0: no permission rows asked
    }
    void TearDown() override {
        // Cleared while the request still exists; fSource itself is destroyed later, with the
        // fixture, so the base teardown meets no module.
        SessionDataSourceRec(Request())->fModule = nullptr;
        GateTest::TearDown();
    }
    // Operation names in call order, so a test compares the whole sequence at once and an empty
    // vector means nothing ran.
    std::vector<std::string> Operations() const {
        std::vector<std::string> out;
        for (auto const& call : fSource->fCalls) out.push_back(call.operation);
        return out;
    }

    std::unique_ptr<GateDataSource> fSource;
};

TEST_F(DispatchTest, EachActionCodeReachesItsOperation) {
    struct Case {
        std::int32_t code;
        char const* operation;  // null: nothing is called
    };
    // Search and find all share one operation. The rows with a null operation must call nothing
    // and answer 0.
    Case const cases[] = {
        {kActionNothing, nullptr},
        {kActionSearch, "search"},
        {kActionFindAll, "search"},
        {kActionAdd, "add"},
        {4, nullptr},
        {kActionUpdate, "update"},
        {kActionDelete, "delete"},
        {kActionShow, "show"},
        {8, nullptr},
        {kActionDuplicate, "duplicate"},
        {kActionScripts, "scripts"},
        {kActionImage, "image"},
        {12, nullptr},
        {13, nullptr},
        {kActionModuleAdmin, nullptr},
        {kActionSQL, "sql"},
        {99, nullptr},
    };
    for (Case const& c : cases) {
        fSource->fCalls.clear();
        // The operation is told to return -5, so getting -5 back shows that DoDBActivity passes
        // the source's result on, while 0 shows that nothing was asked.
        fSource->fResults = {{c.operation ? c.operation : "", -5}};
        Input()->fAction = c.code;
        int const result = Request()->DoDBActivity(nullptr);
        EXPECT_EQ(result, c.operation ? -5 : 0) << c.code;
        EXPECT_EQ(Operations(),
                  c.operation ? std::vector<std::string>{c.operation} : std::vector<std::string>{})
            << c.code;
    }
    SessionDataSourceRec(Request())->fModule = nullptr;
    Input()->fAction = kActionSearch;
    EXPECT_EQ(Request()->DoDBActivity(nullptr), 0) << "no data source: nothing";
}

// What the proxy function was last given. An action of -1 means it has not been called since the
// last reset.
struct ProxyCall {
    void* token = nullptr;
    int action = -1;
};
// Global because ProxyFunction is handed out as a plain function pointer, which cannot carry test
// state.
ProxyCall gProxyCall;

// The token is the execution state. The answer is 3 only when session and proxy are both set
// during the call, so the 3 expected below proves both were in place.
int ProxyFunction(void* token, datasource_action_t action, orvik_value_t const*) {
    gProxyCall = {token, action};
    auto* state = static_cast<OPExecState*>(token);
    return state->session && state->dataSourceProxy ? 3 : -1;
}

CAPIDataSourceProxy* ProxyQuery(DataSource* source, orvik_datasource_func_t* function) {
    *function = &ProxyFunction;
    // The handle is only the source's address under another type, which is enough for
    // ProxyFunction, as it asks no more than whether one is set.
    return reinterpret_cast<CAPIDataSourceProxy*>(source);
}

TEST_F(DispatchTest, NothingCallsAModuleFunctionWithItsOwnAction) {
    Input()->fAction = kActionNothing;
    gProxyCall = {};
    EXPECT_EQ(Request()->DoDBActivity(nullptr), 0);
    EXPECT_EQ(gProxyCall.action, -1) << "not a module: nothing";
    SetModuleProxyQuery(&ProxyQuery);
    EXPECT_EQ(Request()->DoDBActivity(nullptr), 3);
    EXPECT_EQ(gProxyCall.action, kDSActionNothing);
    EXPECT_TRUE(fSource->fCalls.empty());
    // The query is not set on the fixture's source, so destroying that would not remove it; it is
    // put back by hand.
    SetModuleProxyQuery(nullptr);
}

TEST_F(DispatchTest, ExecuteRunsOnlyWithoutAResultCodeButADeleteUnderAMissingField) {
    Input()->fAction = kActionSearch;
    Request()->SetResultCode(-1728);
    Request()->Execute(nullptr);
    // A result code set beforehand holds the search back, so the call list is still empty when the
    // delete comes.
    EXPECT_TRUE(fSource->fCalls.empty());

    Input()->fAction = kActionDelete;
    Request()->SetResultCode(-800);
    // Under -800 the delete does run, but its -9957 is dropped because a code already stands. With
    // the code back at 0, the same delete stores -9957.
    fSource->fResults["delete"] = -9957;
    Request()->Execute(nullptr);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"delete"}));
    EXPECT_EQ(Request()->GetResultCode(), -800) << "a code already set is never overwritten";

    Request()->SetResultCode(0);
    Request()->Execute(nullptr);
    EXPECT_EQ(Request()->GetResultCode(), -9957) << "the data source's result is stored";

    Request()->SetResultCode(0);
    fSource->fResults["delete"] = 0;
    // The source returns 0 yet sets -3000 on the session while it runs; the successful return must
    // not wipe that code.
    fSource->fDuring = [](SessionInfo* session) { session->SetResultCode(-3000); };
    Request()->Execute(nullptr);
    EXPECT_EQ(Request()->GetResultCode(), -3000) << "what the data source reported stays";
    fSource->fDuring = nullptr;
}

TEST_F(DispatchTest, ARefusedActionLogsItsDatabaseAndTable) {
    // The fixture's id 0 asks for no permission rows. A real id brings the check in, and this user
    // fails it: the code becomes -9961 and the source is never reached.
    SessionDataSourceRec(Request())->fID = 77;
    User({});
    Input()->fAction = kActionSearch;
    LogCapture log;
    Request()->Execute(nullptr);
    EXPECT_TRUE(fSource->fCalls.empty());
    EXPECT_EQ(Request()->GetResultCode(), -9961);
    std::vector<std::string> lines;
    for (auto const& [level, text] : log.Take())
        if (level == 1) lines.push_back(text);
    // Both names are still empty, so the two blanks after DB: are the one that follows the label
    // and the one before TABLE.
    EXPECT_EQ(lines, (std::vector<std::string>{"SessionInfo::Execute: security check failed DB:  TABLE: "}));

    SessionDatabaseRec(Request())->fName = "shop";
    SessionTableRec(Request())->fName = "items";
    // Without this reset the -9961 from the first refusal would hold the second search back before
    // its check, and nothing would be logged.
    Request()->SetResultCode(0);
    Request()->Execute(nullptr);
    lines.clear();
    for (auto const& [level, text] : log.Take())
        if (level == 1) lines.push_back(text);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{"SessionInfo::Execute: security check failed DB: shop TABLE: items"}));
}

TEST_F(DispatchTest, ANamedActionRunsInItsSetsAndTheSwapIsUndoneOnAnException) {
    // The named sets carry their own records.
    Request()->SwapParams(u"named");
    // While the named sets are swapped in, these accessors reach their records, so add is stored
    // there and the search set afterwards stays in the unnamed ones.
    SessionDataSourceRec(Request())->fModule = fSource.get();
    SessionInput(Request())->fAction = kActionAdd;
    Request()->UnSwapParams(u"named");
    Input()->fAction = kActionSearch;
    InlineResults const before = Request()->GetCurrentSets();

    EXPECT_EQ(Request()->DoDBActivity(u"named"), 0);
    EXPECT_EQ(Operations(), (std::vector<std::string>{"add"}));
    EXPECT_EQ(Request()->GetCurrentSets().fInput, before.fInput);

    // Throws from inside the operation, when the named sets are already in place, so only
    // unwinding can bring the earlier ones back.
    fSource->fDuring = [](SessionInfo*) { throw std::runtime_error("data source failure"); };
    EXPECT_THROW(Request()->DoDBActivity(u"named"), std::runtime_error);
    EXPECT_EQ(Request()->GetCurrentSets().fInput, before.fInput) << "the saved sets are back";
    EXPECT_TRUE(Request()->GetSavedSets().empty());
    fSource->fDuring = nullptr;

    // An action that calls nothing must still undo its swap, hence the check for empty saved sets.
    fSource->fCalls.clear();
    Params(Request()->GetInputParams(u"named"))->fAction = kActionModuleAdmin;
    EXPECT_EQ(Request()->DoDBActivity(u"named"), 0);
    EXPECT_TRUE(fSource->fCalls.empty());
    EXPECT_TRUE(Request()->GetSavedSets().empty());
}

TEST_F(DispatchTest, AChildSharingItsParentsSetsSwapsTheParents) {
    Request()->SwapParams(u"shared");
    SessionDataSourceRec(Request())->fModule = fSource.get();
    SessionInput(Request())->fAction = kActionSearch;
    Request()->UnSwapParams(u"shared");
    fSource->fRows = {{u"r"}};
    fSource->fColumns = {u"c"};

    StSessionInfo child(Request());
    // The search action was stored in the parent's named set only, so the child can find it there
    // only by sharing the parent's sets.
    child->SetFlags(kSessionSharesParams);
    SessionDataSourceRec(child.Get())->fModule = fSource.get();
    std::vector<SessionInfo*> sessions;
    fSource->fDuring = [&sessions](SessionInfo* session) { sessions.push_back(session); };
    EXPECT_EQ(child->DoDBActivity(u"shared"), 0);
    ASSERT_EQ(sessions.size(), 1u);
    // Asked of the parent, which did not run the action itself: the one row can only have come
    // from the child's search.
    Variant* output = Request()->GetOutputParams(u"shared");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(static_cast<WebOutputParams*>(output->value.payload)->GetNumRows(), 1)
        << "the rows landed in the parent's named sets";
    // The hook refers to the local vector, so it is removed before that goes out of scope.
    fSource->fDuring = nullptr;
}

}  // namespace
}  // namespace orvik::test
