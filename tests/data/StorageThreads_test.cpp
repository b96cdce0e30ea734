// Eight threads at once over the preference store and the security caches: no deadlock, no lost
// write, one row per key; and statements of different threads running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "data/OXSecurity.h"
#include "data/support/TestDatabase.h"
#include "foundation/osThread.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

// The count sets both how many threads are made and how many arrivals the start barrier waits for,
// so the two can't drift apart.
constexpr int kThreads = 8;
// Sixty rounds bring each of the ten shared keys up six times in every thread.
constexpr int kRounds = 60;

// Worker threads only add to a counter when a call goes wrong. The main thread asserts on it after
// the joins, then reads the tables directly.
TEST(StorageThreadsTest, PreferencesAndCachesUnderEightThreads) {
    StartTestDatabase();
    // The counts at the end search by key alone, without a site, so rows left by another test
    // would be counted too.
    Exec("DELETE FROM orvik_internal.site_prefs");
    Exec("DELETE FROM orvik_internal.global_prefs");
    constexpr int kSite = 900;
    // The user and group as this test makes them, whatever an earlier run in the process left.
    Exec("DELETE FROM orvik_internal.security_group_db_map WHERE id_group = 90001");
    Exec("DELETE FROM orvik_internal.security_ug_map WHERE id_user = 90001");
    Exec("DELETE FROM orvik_internal.security_groups WHERE id = 90001");
    Exec("DELETE FROM orvik_internal.security_users WHERE id = 90001");
    Exec(
        "INSERT INTO orvik_internal.security_users (id, id_site, name, created) VALUES (90001, 900, "
        "'worker', "
        "NOW())");
    Exec(
        "INSERT INTO orvik_internal.security_groups (id, id_site, name, created) VALUES (90001, 900, 'crew', "
        "NOW())");
    Exec(
        "INSERT INTO orvik_internal.security_ug_map (id_user, id_group, precedence) VALUES (90001, 90001, "
        "1)");
    // Database 9 gets a right for the group, but no table right is inserted, so the workers expect
    // the table lookup to return false.
    Exec(
        "INSERT INTO orvik_internal.security_group_db_map (id_database, id_group, allow) VALUES (9, 90001, "
        "'S')");

    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &ready] {
            // Declared first, so it is destroyed last, after the thread's other locals.
            osThreadRegistration registration;
            SessionInfo site(nullptr);
            (*site.GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(kSite);
            auto* request = new SessionInfo(&site);
            request->GetOwnUser().fID = 2;
            // Group 2 is what makes OXFlushCaches act for this session; with group 1 alone it does
            // nothing.
            request->GetOwnUser().fGroups = {2, 1};
            // A start barrier: no thread enters the loop until all eight have counted themselves
            // in, so the first rounds really overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            StorageManager* s = StorageManager::Instance();
            for (int round = 0; round < kRounds; ++round) {
                std::string const value = "thread " + std::to_string(t) + " round " + std::to_string(round);
                // The thread number in these keys means no other thread writes them, so a value
                // read back wrongly is a lost or mixed-up write and not a race in the test.
                for (std::string const& key : {"own" + std::to_string(t), "global^own" + std::to_string(t),
                                               "local^own" + std::to_string(t)}) {
                    if (s->StoreData(key.c_str(), value.data(), static_cast<unsigned>(value.size())) != 0)
                        failures.fetch_add(1);
                    char buffer[64];
                    // Goes in as the room in the buffer and comes back as the length stored, so it
                    // is set anew for every read. The longest value, "thread 7 round 59", is 17
                    // bytes.
                    unsigned size = sizeof buffer;
                    if (s->GetData(key.c_str(), buffer, &size, 0) != 0 || std::string(buffer, size) != value)
                        failures.fetch_add(1);
                }
                // Every thread stores the same new keys at the same time.
                std::string const shared = "shared" + std::to_string(round % 10);
                // In rounds 0 to 9 the eight threads compete to create the row; later rounds find
                // it there. All store the same value, so only the number of rows can go wrong.
                if (s->StoreData(shared.c_str(), "x", 1) != 0) failures.fetch_add(1);
                std::string const global = "global^shared" + std::to_string(round % 10);
                if (s->StoreData(global.c_str(), "y", 1) != 0) failures.fetch_add(1);

                OXUser user;
                // Even rounds ask for "WORKER" and odd ones for "worker", the spelling in the row,
                // so the lookup must ignore case.
                if (!OXFindUser(kSite, round % 2 ? "worker" : "WORKER", &user) || user.fID != 90001)
                    failures.fetch_add(1);
                OXGroup group;
                if (!OXGetGroup(90001, &group)) failures.fetch_add(1);
                OXDBPerms perms;
                if (!OXGetGroupDBPerms(90001, 9, &perms) || !perms.fAllow[kPermSearch]) failures.fetch_add(1);
                OXTablePerms table;
                if (OXGetGroupTablePerms(90001, 9, 1, &table)) failures.fetch_add(1);
                // Thread 3, for example, flushes in rounds 3, 23 and 43, so the caches are emptied
                // while other threads look things up in them.
                if (round % 20 == t) OXFlushCaches(request);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int round = 0; round < 10; ++round) {
        std::string const n = std::to_string(round);
        EXPECT_EQ(
            QueryOne("SELECT COUNT(*) FROM orvik_internal.site_prefs WHERE store_key='shared" + n + "'"),
            "1");
        EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.global_prefs WHERE store_key='global^shared" +
                           n + "'"),
                  "1");
    }
    for (int t = 0; t < kThreads; ++t) {
        // Rounds count from 0, so the value that must survive for thread 3 is "thread 3 round 59".
        std::string const last = "thread " + std::to_string(t) + " round " + std::to_string(kRounds - 1);
        EXPECT_EQ(QueryOne("SELECT data FROM orvik_internal.site_prefs WHERE store_key='own" +
                           std::to_string(t) + "'"),
                  last);
    }
}

// A long statement of one thread holds up no other thread's statement; a connection given back after
// a new login is not used again.
TEST(StorageThreadsTest, ALongStatementHoldsUpNoOther) {
    StartTestDatabase();
    std::atomic<bool> started{false};
    // Written by the slow thread and read only after join(), so it needs no lock.
    std::vector<std::vector<std::string>> slowRows;
    std::thread slow([&] {
        osThreadRegistration registration;
        started = true;
        slowRows = Query("SELECT CONNECTION_ID(), SLEEP(4)");
    });
    while (!started) std::this_thread::yield();
    // The flag only says that the thread is running; the pause gives its statement time to reach
    // the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto const before = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryOne("SELECT 6 * 7"), "42");
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.global_prefs WHERE store_key = 'none'"), "0");
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    // About 3.7 of the 4 seconds are left when timing starts, so quick statements that had to
    // queue would go over 3.
    EXPECT_LT(seconds, 3.0) << "the quick statements waited for the slow one";

    // The slow statement is still running here, so its connection was taken under the old login
    // and comes back after the new one.
    ASSERT_EQ(StorageManager::Instance()->SetStorageLogin("localhost", "orvik", ""), 0);
    slow.join();
    ASSERT_EQ(slowRows.size(), 1u);
    // Asked three times, as a single query could get a different connection by chance.
    for (int i = 0; i < 3; ++i) EXPECT_NE(QueryOne("SELECT CONNECTION_ID()"), slowRows[0][0]);
}

}  // namespace
}  // namespace orvik::test
