// One embedded database per test process, in a temporary folder removed after the last test, with
// the storage manager logged in; and helpers to look into it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/EmbeddedDatabase.h"
#include "data/StorageManager.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "foundation/osThread.h"

namespace orvik::test {

struct TestDatabaseState {
    std::string root;  // the temporary folder; empty until started
    bool started = false;
};

inline TestDatabaseState& DatabaseState() {
    static TestDatabaseState state;
    return state;
}

class TestDatabaseEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        TestDatabaseState& state = DatabaseState();
        if (state.started) {
            // The engine may have been started, and the storage connections opened, on another thread
            // (the first test to ask ran there): this thread joins the engine before closing them.
            osThreadRegistration registered;
            StorageManager::Instance()->Logout();
            EmbeddedDatabase::Stop();
            state.started = false;
        }
        if (!state.root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(state.root, ec);
            state.root.clear();
        }
    }
};

inline ::testing::Environment* const kTestDatabaseEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestDatabaseEnvironment);

inline std::string TestPreferenceFolder() {
    return DatabaseState().root + "/prefs";
}

inline constexpr char kTestAdminPassword[] = "test-admin-secret";

// Gives the calling thread, once, the engine's record of it for the rest of its life. The engine may
// have been started on another thread (the first test to ask ran there), and a statement from a
// thread the engine has no record of crashes inside it.
inline void JoinTestDatabase() {
    thread_local std::unique_ptr<osThreadRegistration> joined;
    if (!joined && DatabaseState().started) joined = std::make_unique<osThreadRegistration>();
}

// Starts the engine and logs the storage manager in, once per process (later calls only join the
// calling thread to it).
inline void StartTestDatabase() {
    TestDatabaseState& state = DatabaseState();
    if (state.started) {
        JoinTestDatabase();
        return;
    }
    osInitOSError();
    // Memory-backed when the machine has it: the engine syncs every table it creates.
    char const* base = std::getenv("TMPDIR");
    std::string folder = base && *base ? base : "/tmp";
    if (::access("/dev/shm", W_OK) == 0) folder = "/dev/shm";
    std::string tmpl = folder + "/orvik-db-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    state.root = tmpl;
    std::filesystem::create_directories(TestPreferenceFolder());
    StorageManager::SetPreferenceFolder(TestPreferenceFolder().c_str());
    StorageManager::SetAdministratorPasswordSource(kTestAdminPassword, nullptr);
    ASSERT_EQ(EmbeddedDatabase::Start((state.root + "/data").c_str()), 0);
    state.started = true;
    ASSERT_EQ(StorageManager::Instance()->SetStorageLogin("localhost", "orvik", ""), 0);
}

// Runs a statement through the storage manager; the rows as texts.
inline std::vector<std::vector<std::string>> Query(std::string const& sql) {
    StorageRows rows;
    int const rc = StorageManager::Instance()->Execute(sql.c_str(), &rows, nullptr);
    EXPECT_EQ(rc, 0) << sql;
    std::vector<std::vector<std::string>> out;
    for (StorageRow const& row : rows) {
        std::vector<std::string> r;
        for (CharBuffer const* column : row)
            r.emplace_back(column->Data() ? column->Data() : "", column->Length());
        out.push_back(std::move(r));
    }
    StorageManager::KillRows(rows);
    return out;
}

inline std::string QueryOne(std::string const& sql) {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? std::string("<no row>") : rows[0][0];
}

inline void Exec(std::string const& sql) {
    EXPECT_EQ(StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr), 0) << sql;
}

// Statements the storage connection has run so far (the probe itself not counted).
inline long StatementCount() {
    static long probes = 0;
    auto rows = Query("SHOW SESSION STATUS LIKE 'Questions'");
    ++probes;
    return rows.empty() ? -1 : std::atol(rows[0][1].c_str()) - probes;
}

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> hold(Lock());
        Lines().clear();
        osSetLogWriter(&Write);
    }
    ~LogCapture() { osSetLogWriter(nullptr); }

    std::vector<std::pair<int, std::string>> Take() {
        std::lock_guard<std::mutex> hold(Lock());
        auto lines = Lines();
        Lines().clear();
        return lines;
    }

private:
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& Lines() {
        static std::vector<std::pair<int, std::string>> lines;
        return lines;
    }
    static void Write(int level, char const* text) {
        std::lock_guard<std::mutex> hold(Lock());
        Lines().emplace_back(level, text);
    }
};

}  // namespace orvik::test
