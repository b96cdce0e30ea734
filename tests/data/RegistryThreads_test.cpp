// Eight threads over one registry: reloads and registrations while requests resolve their actions
// and list the catalogue. No lost registration, and every record a look-up copies is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "data/support/GateTest.h"
#include "foundation/osThread.h"
#include "runtime/ActionRecords.h"

namespace orvik::test {
namespace {

// Runs eight threads against one registry at once, then checks that nothing was lost or torn. A
// thread's index picks its part: 0 and 1 reload alpha, 2 registers new sources, 3 to 7 resolve a
// search action and list names. Each thread has its own request session under the shared site
// session, so the registry is where they meet. They report through atomic counters, which the main
// thread judges after the joins, before it looks at the registry and its tables once more.
constexpr int kThreads = 8;
constexpr int kRounds = 40;

using RegistryThreadsTest = GateTest;

TEST_F(RegistryThreadsTest, LookUpsDuringReloadsAndRegistrations) {
    GateDataSource* source = Register("alpha", {"shop", "blog"}, {"items", "orders"});
    source->fColumns = {u"title", u"price"};
    unsigned const alphaID = static_cast<unsigned>(std::stoul(QueryOne(
        "SELECT id FROM orvik_internal.security_datasources WHERE id_site=" + S() + " AND name='alpha'")));
    SessionInfo* site = Request()->GetParent();

    std::atomic<int> failures{0};
    std::atomic<int> resolved{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Captured by reference, the counters, site and source must outlive the threads, which the
        // joins below ensure; t is copied, as the loop goes on changing it.
        threads.emplace_back([&, t] {
            osThreadRegistration registration;
            TExecState state(nullptr);
            auto* request = new SessionInfo(site);
            request->SetToRoot();
            state.session = request;
            request->GetOwnUser().fID = 2;
            request->GetOwnUser().fGroups = {2, 1};
            // A start barrier: no thread begins its rounds before all eight have counted
            // themselves in, so that writers and readers overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // A looking thread goes on past its rounds until one look-up has found the action: on a
            // loaded machine every look-up of the rounds may fall within a reload.
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Threads 0 to 2 do exactly 40 rounds, and the row count at the end builds on that; 3
            // to 7 may go on until the deadline.
            for (int round = 0; round < kRounds || (t > 2 && resolved.load() == 0 &&
                                                    std::chrono::steady_clock::now() < deadline);
                 ++round) {
                if (t < 2) {
                    if (round % 2)
                        Registry()->ReloadDataSource(Site(), "ALPHA");
                    else
                        Registry()->ReloadDataSource(Site(), alphaID);
                } else if (t == 2) {
                    auto* extra = new GateDataSource("extra-" + std::to_string(round));
                    // The registry owns the source once it is added; after a refusal it still
                    // belongs to this thread.
                    if (!Registry()->AddDataSource(Site(), extra)) {
                        delete extra;
                        failures.fetch_add(1);
                    }
                } else {
                    WebInputParams* input = SessionInput(request);
                    input->fAction = kActionSearch;
                    delete input->fDBName;
                    input->fDBName = new CharBuffer(round % 2 ? "shop" : "BLOG", -1);
                    delete input->fTableName;
                    input->fTableName = new CharBuffer("items", -1);
                    // Cleared so that the code read after a failed look-up stems from this round
                    // and not from an earlier one.
                    request->SetResultCode(0);
                    if (Registry()->GetDatabaseInfo(request, SessionDataSourceRec(request),
                                                    SessionDatabaseRec(request), SessionTableRec(request),
                                                    SessionHostRec(request))) {
                        resolved.fetch_add(1);
                        // A whole record has the two columns title and price and alpha's module; a
                        // copy taken halfway through a reload could miss either.
                        if (SessionTableRec(request)->fFields.size() != 2 ||
                            SessionDataSourceRec(request)->fModule != source ||
                            SessionHostRec(request)->fName.Length() != 2)
                            failures.fetch_add(1);
                    } else if (request->GetResultCode() != -609 && request->GetResultCode() != 0) {
                        failures.fetch_add(1);  // only "not loaded at this moment" may happen
                    }
                    osVector<CharBuffer> names;
                    Registry()->GetDatabaseNames(request, names);
                    Registry()->GetTableNames(request, "shop", names);
                    // Two databases and two tables make four names at the most; fewer is accepted,
                    // since a reload may be under way.
                    if (names.size() > 4) failures.fetch_add(1);
                    HostRec host;
                    DataSourceRec record;
                    Registry()->GetHostRec(SessionHostRec(request)->fID, &host);
                    Registry()->GetDataSourceRec(alphaID, &record);
                    // Unlike the action look-up, this one has no allowance for a reload: the same
                    // module must be found in each round.
                    if (Registry()->FindModule(CharBuffer("alpha", -1)) != source) failures.fetch_add(1);
                }
            }
            delete request;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Without this, a run in which each look-up met a reload would pass with no record checked.
    EXPECT_GT(resolved.load(), 0);

    for (int round = 0; round < kRounds; ++round)
        EXPECT_NE(Registry()->FindModule(CharBuffer(("extra-" + std::to_string(round)).c_str(), -1)), nullptr)
            << round;
    Action(kActionSearch, "shop", "orders");
    User({2});
    EXPECT_TRUE(Registry()->GetDatabaseInfo(Request(), SessionDataSourceRec(Request()),
                                            SessionDatabaseRec(Request()), SessionTableRec(Request()),
                                            SessionHostRec(Request())));
    // The 40 extras and alpha make 41 rows: the 80 reloads by two threads must neither add nor
    // remove one.
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.security_datasources WHERE id_site=" + S()),
              std::to_string(kRounds + 1));
    EXPECT_EQ(
        QueryOne("SELECT COUNT(*) FROM orvik_internal.security_datasource_databases WHERE id_datasource=" +
                 std::to_string(alphaID)),
        "2");
}

}  // namespace
}  // namespace orvik::test
