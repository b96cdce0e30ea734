// Database actions of the built-in data source beside the engine's bare C API, on one table:
//   bench_sql [ROWS] [BIG_RUNS] [KEY_RUNS]
// Makes a ROWS-row Aria table (10,000 by default) in a fresh embedded database, then times KEY_RUNS
// (ROWS; 0 for a profile of the searches alone) single-row selects by key and BIG_RUNS (10) searches
// of 1,000 rows, each as actions through
// SessionInfo::Execute in one request context with every value read back, and as the same statements
// through the C API in a loop (the floor). Prints "case orvik_us_per_row floor_us_per_row" lines;
// bench/sql.sh adds PHP on a MariaDB server and the ratios.
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "capi/InternalMySQLDS.h"
#include "capi/orvik_log.h"
#include "data/DataSourceRegistry.h"
#include "data/EmbeddedDatabase.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "foundation/osError.h"
#include "foundation/osThread.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

using namespace orvik;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGroups = 10;  // the big searches select one group: ROWS / 10 rows
constexpr int kRepeats = 5;

class BenchParams : public WebInputParams {
public:
    CharBuffer* GetNamedParam(RequestParamKeyword, void*) const override { return nullptr; }
};

WebInputParams* NewBenchParams(SessionInfo*) {
    return new BenchParams;
}

void Fail(char const* what) {
    std::fprintf(stderr, "bench_sql: %s\n", what);
    std::exit(1);
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every value of every row, read as a page's [field: 'name'] reads it: the text of a row of plain
// texts straight from the row (a null cell has none), any other row's through its columns.
long ReadBack(WebOutputParams* output) {
    long units = 0;
    long const rows = output->GetNumRows();
    long const columns = output->GetNumFields();
    for (long r = 0; r < rows; ++r) {
        UChar const* text = nullptr;
        std::int32_t length = 0;
        if (output->GetPlainText(r, 0, &text, &length)) {
            for (long c = 0; c < columns; ++c)
                if (output->GetPlainText(r, c, &text, &length) && length > 0) units += length;
            continue;
        }
        for (ResultColumn* column : output->fRows[static_cast<std::size_t>(r)].GetColumns())
            for (var_ref_t_& value : *column->GetOwnValues())
                if (Variant* v = value.Get()) units += v->GetStringT(nullptr)->length();
    }
    return units;
}

struct Action {
    SessionInfo* request;
    WebInputParams* input;
    WebOutputParams* output;

    // Runs one search; the number of rows it returned.
    long Search(std::uint32_t op, char16_t const* field, long value) {
        input->Reset();
        output->Reset();
        request->SetResultCode(0);
        input->fAction = kActionSearch;
        delete input->fDBName;
        input->fDBName = new CharBuffer("site", -1);
        delete input->fTableName;
        input->fTableName = new CharBuffer("bench", -1);
        input->SetMaxRecs(-1);
        std::u16string const text = [&] {
            std::string const digits = std::to_string(value);
            return std::u16string(digits.begin(), digits.end());
        }();
        var_ref_t_ v(Variant::_NewUChars(text.c_str(), static_cast<int>(text.size())));
        if (op == 0) {
            input->GetKeys().push_back(name_value_pair{field, v, kOpEquals});
        } else {
            input->AddSearchField(field, v.Get(), op);
        }
        OXRequestSetup(request, false, true);
        request->Execute(nullptr);
        if (request->GetResultCode() != 0) Fail("an action failed");
        if (ReadBack(output) == 0 && output->GetNumRows() > 0) Fail("no text read back");
        return output->GetNumRows();
    }
};

long FloorQuery(MYSQL* mysql, std::string const& sql) {
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) Fail(mysql_error(mysql));
    MYSQL_RES* result = mysql_store_result(mysql);
    if (!result) Fail("no result");
    unsigned const columns = mysql_num_fields(result);
    long rows = 0;
    unsigned long bytes = 0;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long const* lengths = mysql_fetch_lengths(result);
        for (unsigned i = 0; i < columns; ++i)
            if (row[i]) bytes += lengths[i];
        ++rows;
    }
    mysql_free_result(result);
    if (bytes == 0 && rows > 0) Fail("no bytes");
    return rows;
}

int Measure(long bigRuns, long keyRuns) {
    int status = 0;
    WebInputParams::sWebInputParamsCreator = &NewBenchParams;
    DataSourceRegistry registry;
    SetDataSourceRegistry(&registry);
    InstallDataSourceInterface();
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    {
        StSessionWriteLock hold(site);
        (*site->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(1);
    }
    {
        TExecState state(nullptr);
        auto* request = new SessionInfo(site);
        request->SetToRoot();
        state.session = request;
        OXMakeAdminSession(request);
        if (registerInternalMySQLDS() != 0) Fail("no registration");
        Action action{request, SessionInput(request), SessionOutput(request)};

        MYSQL* mysql = EmbeddedDatabase::Connect(CLIENT_FOUND_ROWS);
        if (!mysql) Fail("no connection");
        // Warm both paths once: the gate loads the table's records on first use.
        action.Search(0, u"id", 1);
        FloorQuery(mysql, "SELECT * FROM orvik_site_1.bench WHERE `id` = '1'");

        // Each loop runs kRepeats times; the best run counts, so a busy machine disturbs less.
        double orvikKey = 1e9, floorKey = 1e9, orvikBig = 1e9, floorBigPerRow = 1e9;
        long got = 0, floorGot = 0, gotBig = 0, floorBig = 0;
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
            auto start = Clock::now();
            got = 0;
            for (long id = 1; id <= keyRuns; ++id) got += action.Search(0, u"id", id);
            orvikKey = std::min(orvikKey, Seconds(start) / static_cast<double>(std::max(got, 1L)));

            start = Clock::now();
            floorGot = 0;
            for (long id = 1; id <= keyRuns; ++id)
                floorGot += FloorQuery(
                    mysql, "SELECT * FROM orvik_site_1.bench WHERE `id` = '" + std::to_string(id) + "'");
            floorKey = std::min(floorKey, Seconds(start) / static_cast<double>(std::max(floorGot, 1L)));

            start = Clock::now();
            gotBig = 0;
            for (long run = 0; run < bigRuns; ++run)
                gotBig += action.Search(kOpEquals, u"grp", run % kGroups);
            orvikBig = std::min(orvikBig, Seconds(start) / static_cast<double>(gotBig));

            start = Clock::now();
            floorBig = 0;
            for (long run = 0; run < bigRuns; ++run)
                floorBig += FloorQuery(mysql, "SELECT * FROM orvik_site_1.bench WHERE (`grp` = '" +
                                                  std::to_string(run % kGroups) + "')");
            floorBigPerRow = std::min(floorBigPerRow, Seconds(start) / static_cast<double>(floorBig));
        }
        mysql_close(mysql);
        if (got != keyRuns || floorGot != keyRuns || gotBig != floorBig) {
            std::fprintf(stderr, "bench_sql: row counts differ (%ld %ld %ld %ld)\n", got, floorGot, gotBig,
                         floorBig);
            status = 1;
        }
        std::printf("key %.3f %.3f\n", orvikKey * 1e6, floorKey * 1e6);
        std::printf("big %.3f %.3f\n", orvikBig * 1e6, floorBigPerRow * 1e6);

        state.session = nullptr;
        request->RemoveFromRoot();
        delete request;
    }
    registry.RemoveAllDataSources();
    SetDataSourceRegistry(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    long const rows = argc > 1 ? std::atol(argv[1]) : 10000;
    long const bigRuns = argc > 2 ? std::atol(argv[2]) : 10;
    long const keyRuns = argc > 3 ? std::atol(argv[3]) : rows;
    osInitOSError();
    std::string const base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string folder = base + "/orvik-bench-sql-XXXXXX";
    if (!::mkdtemp(folder.data())) Fail("no temporary folder");
    std::filesystem::create_directories(folder + "/prefs");
    StorageManager::SetPreferenceFolder((folder + "/prefs").c_str());
    StorageManager::SetAdministratorPasswordSource("bench-administrator", nullptr);
    if (EmbeddedDatabase::Start((folder + "/data").c_str()) != 0) Fail("the engine did not start");
    int status = 0;
    {
        if (StorageManager::Instance()->SetStorageLogin("localhost", "orvik", "") != 0)
            Fail("no storage login");
        orvik_logSetDestination(2, 0);
        auto run = [](std::string const& sql) {
            if (StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr) != 0) Fail(sql.c_str());
        };
        run("CREATE DATABASE IF NOT EXISTS orvik_site_1");
        run("CREATE TABLE orvik_site_1.bench (id INT PRIMARY KEY, grp INT NOT NULL, name VARCHAR(40), amount "
            "DECIMAL(10,2), born DATE, notes VARCHAR(100), KEY(grp)) ENGINE=Aria");
        for (long from = 1; from <= rows; from += 1000) {
            std::string insert = "INSERT INTO orvik_site_1.bench VALUES ";
            for (long id = from; id < from + 1000 && id <= rows; ++id) {
                if (id != from) insert += ",";
                insert += "(" + std::to_string(id) + "," + std::to_string(id % kGroups) + ",'name " +
                          std::to_string(id) + "'," + std::to_string(id % 997) + ".25,'2001-02-03','note " +
                          std::to_string(id * 7) + "')";
            }
            run(insert);
        }

        // Requests run on threads of their own, never on the main thread (where the engine asks the
        // system for the stack's bounds at every statement).
        std::thread worker([&] {
            osThreadRegistration registered;
            status = Measure(bigRuns, keyRuns);
        });
        worker.join();
        StorageManager::Instance()->Logout();
    }
    EmbeddedDatabase::Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return status;
}
