// The built-in data source on the embedded engine: actions of a request run through the security
// check and the gate, with the statements seen exactly as the engine gets them.
#include "capi/InternalMySQLDS.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capi/CAPIDataSourceProxy.h"
#include "capi/orvik_log.h"
#include "capi/support/PrivateMariaDB.h"
#include "data/OXAuthentication.h"
#include "data/StatementGuard.h"
#include "data/support/GateTest.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"
#include "tags/io/IOModule.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

std::mutex gStatementsLock;
std::vector<std::string> gStatements;

void Capture(char const* sql, std::size_t length) {
    std::lock_guard<std::mutex> hold(gStatementsLock);
    gStatements.emplace_back(sql, length);
}

std::vector<std::string> Statements() {
    std::lock_guard<std::mutex> hold(gStatementsLock);
    return gStatements;
}

constexpr char kHostPassword[] = "host-secret-9f3";

class MySQLDSTest : public GateTest {
protected:
    // With a server: the data source's host is a MariaDB server of its own, not the embedded engine.
    virtual bool Remote() const { return false; }

    void SetUp() override {
        GateTest::SetUp();
        InstallDataSourceInterface();
        SetMySQLDSStatementHook(&Capture);
        fDatabase = "orvik_site_" + S();
        std::vector<std::string> const schema = {
            "CREATE DATABASE IF NOT EXISTS " + fDatabase,
            "CREATE TABLE " + fDatabase +
                ".people (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40) NOT NULL, town VARCHAR(40), "
                "born "
                "DATE, score DECIMAL(6,2), photo BLOB, notes TEXT, kind ENUM('a','b,c','it''s'), tags "
                "SET('x','y')) ENGINE=Aria",
            "INSERT INTO " + fDatabase +
                ".people (name, town, born, score, kind, tags) VALUES "
                "('Ann','Oslo','1990-01-02',1.5,'a','x,y'),"
                "('Bob','Rome',NULL,2.25,'it''s',''),('Cid','Oslo','1985-05-06',3,'b,c','y')",
        };
        fSource = DataSourceRow(kInternalMySQLDSName);
        if (Remote()) {
            if (!PrivateMariaDB::Available()) GTEST_SKIP() << "mariadb-server is not installed";
            std::string init = std::string("CREATE USER 'orvik'@'127.0.0.1' IDENTIFIED BY '") +
                               kHostPassword +
                               "';\nGRANT ALL PRIVILEGES ON *.* TO 'orvik'@'127.0.0.1' WITH GRANT OPTION;\n";
            for (std::string const& statement : schema) init += statement + ";\n";
            ASSERT_TRUE(fServer.Start(init)) << fServer.Error();
            Exec(
                "INSERT INTO orvik_internal.security_datasource_hosts "
                "(id_datasource,name,port,username,password,"
                "enabled) VALUES (" +
                std::to_string(fSource) + ",'127.0.0.1','" + std::to_string(fServer.Port()) + "','orvik','" +
                kHostPassword + "','Y')");
        } else {
            for (std::string const& statement : schema) Exec(statement);
            HostRow(fSource, "localhost");
        }
        OXMakeAdminSession(Request());
        ASSERT_EQ(registerInternalMySQLDS(), 0);
        EnableDatabases(kInternalMySQLDSName);
    }
    void TearDown() override {
        SetMySQLDSStatementHook(nullptr);
        if (!Remote()) Exec("DROP DATABASE IF EXISTS " + fDatabase);
        GateTest::TearDown();
    }

    // The result code of one SQL action; `cells` gets its first row's id and v columns.
    int Sql(std::string const& statement, std::string* cells = nullptr) {
        Begin(kActionSQL, nullptr);
        Input()->fSQLStatement = statement.c_str();
        int const rc = Run();
        if (cells) *cells = Cell(0, "id") + "/" + Cell(0, "v");
        return rc;
    }
    // The sets' end closes the kept connection, as an inline's end does.
    void EndSets() { Request()->SetDSConnection(nullptr); }

    // Sets up a fresh action on the request and resolves its records through the gate.
    void Begin(std::int32_t code, char const* table, char const* database = "site") {
        Request()->SetResultCode(0);
        Request()->SetResultMessage(u"");
        Input()->Reset();
        Output()->Reset();
        Action(code, database, table);
    }
    // Runs the action begun: the request's result code, with the statements it ran in Ran().
    int Run() {
        OXRequestSetup(Request(), false, true);
        if (Request()->GetResultCode() != 0) return Request()->GetResultCode();
        {
            std::lock_guard<std::mutex> hold(gStatementsLock);
            gStatements.clear();
        }
        Request()->Execute(nullptr);
        return Request()->GetResultCode();
    }
    std::vector<std::string> Ran() const { return Statements(); }

    std::string Cell(long row, char const* column, long value = 0) {
        var_list_t_* values = Output()->GetFieldValues(row, -1, icu::UnicodeString(column), 0);
        if (!values || static_cast<long>(values->size()) <= value) return "<none>";
        Variant* v = (*values)[static_cast<unsigned>(value)].Get();
        return v ? Utf8(icu::UnicodeString(v->GetString(nullptr))) : "<null>";
    }
    std::string Q(std::string const& text) const {
        std::string out = text;
        for (std::size_t at; (at = out.find("$db")) != std::string::npos;) out.replace(at, 3, fDatabase);
        return out;
    }
    void NonAdministrator() {
        unsigned const group = GroupRow("ds-users");
        DBPerms(group, 1, "S,A,U,D,I,Q", "");
        TablePerms(group, 1, "S,A,U,D,I,Q", "");
        User({group});
    }

    // COUNT(*) of the rows of people matching `where`, asked through the data source itself.
    std::string Count(std::string const& where) {
        Begin(kActionSQL, nullptr);
        Input()->fSQLStatement = ("SELECT COUNT(*) AS n FROM people WHERE " + where).c_str();
        if (Run() != 0) return "<failed: " + ResultMessage() + ">";
        return Cell(0, "n");
    }

    std::string fDatabase;
    unsigned fSource = 0;
    PrivateMariaDB fServer;
};

// The same actions on the embedded engine and on a MariaDB server a host record names.
class MySQLDSHostTest : public MySQLDSTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Remote() const override { return GetParam(); }

    // Table `wide`: 16 rows of about 4 KB each, more than the server's network buffer holds.
    void MakeWideTable() {
        ASSERT_EQ(Sql("CREATE TABLE wide (id INT PRIMARY KEY, name VARCHAR(20), pad TEXT) ENGINE=Aria"), 0)
            << ResultMessage();
        for (int id = 1; id <= 16; ++id)
            ASSERT_EQ(Sql("INSERT INTO wide VALUES (" + std::to_string(id) + ", 'n" + std::to_string(id) +
                          "', REPEAT('p', 4000))"),
                      0)
                << ResultMessage();
    }
};

INSTANTIATE_TEST_SUITE_P(Hosts, MySQLDSHostTest, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& info) {
                             return std::string(info.param ? "Server" : "Embedded");
                         });

TEST_P(MySQLDSHostTest, StatementTextsPerAction) {
    struct Case {
        char const* what;
        std::int32_t code;
        std::function<void()> setUp;
        std::vector<std::string> statements;
    };
    std::vector<Case> const cases = {
        {"search",
         kActionSearch,
         [this] { Field(u"name", u"A", kOpBeginsWith); },
         {"SELECT * FROM $db.people WHERE (`name` LIKE 'A%')"}},
        {"distinct return fields, or, sort",
         kActionSearch,
         [this] {
             Input()->fLogicalOp = kLogicalOr;
             Field(u"-distinct", u"");
             Field(u"town", u"Oslo", kOpEquals);
             Field(u"town", u"Rome", kOpEquals);
             Input()->AddReturnField(u"town");
             Input()->AddSortField(u"town", 1);
         },
         {"SELECT DISTINCT `town` FROM $db.people WHERE (`town` = 'Oslo' OR `town` = 'Rome') ORDER BY `town` "
          "DESC "}},
        {"random record",
         kActionSearch,
         [this] {
             Input()->fRecordID = kRandomRecordID;
             Field(u"name", u"ignored");
         },
         {"SELECT * FROM $db.people ORDER BY RAND() LIMIT 1"}},
        {"find all with limit",
         kActionFindAll,
         [this] {
             Field(u"name", u"ignored", kOpEquals);
             Field(u"-uselimit", u"");
             Input()->fSkipRecords = 1;
             Input()->SetMaxRecs(1);
         },
         {"SELECT * FROM $db.people LIMIT 1,1"}},
        {"add with its new record",
         kActionAdd,
         [this] {
             Field(u"name", u"Dee");
             Field(u"town", u"O'Hare");
             Key(u"id", u"");
         },
         {"INSERT INTO $db.people (`name`,`town`) VALUES ('Dee','O\\'Hare')",
          "SELECT * FROM $db.people WHERE id = LAST_INSERT_ID()"}},
        {"update with its record",
         kActionUpdate,
         [this] {
             Field(u"town", u"Bergen");
             Key(u"id", u"1");
         },
         {"UPDATE $db.people SET `town` = 'Bergen' WHERE `id` = '1'",
          "SELECT * FROM $db.people WHERE `id` = '1'"}},
        {"delete", kActionDelete, [this] { Key(u"id", u"3"); }, {"DELETE FROM $db.people WHERE `id` = '3'"}},
        {"show with value lists",
         kActionShow,
         [] {},
         {"SELECT * FROM $db.people LIMIT 0",
          "SHOW COLUMNS FROM people FROM $db WHERE Field IN ('kind','tags')"}},
    };
    for (Case const& c : cases) {
        Begin(c.code, "people");
        c.setUp();
        EXPECT_EQ(Run(), 0) << c.what << ": " << ResultMessage();
        std::vector<std::string> expected;
        for (std::string const& s : c.statements) expected.push_back(Q(s));
        std::vector<std::string> ran = Ran();
        // A search or update describes enumeration and set columns with their lists.
        std::erase_if(ran, [&](std::string const& s) {
            return c.code != kActionShow && s.rfind("SHOW COLUMNS", 0) == 0;
        });
        EXPECT_EQ(ran, expected) << c.what;
    }
}

// A search of a table without enumeration or set columns reads a server's rows as they come: the
// rows skipped and those past the maximum count among the rows found, and the connection runs the
// next statement. A search that its time limit stops after rows have come (more than the server's
// network buffer holds) fails and leaves none of them.
TEST_P(MySQLDSHostTest, SearchesCountEveryRowFoundAndAStoppedOneLeavesNone) {
    ASSERT_NO_FATAL_FAILURE(MakeWideTable());
    struct Case {
        char const* what;
        long skip;
        long max;
        bool random;
        long rows;
        char const* first;
    } const cases[] = {
        {"all", 0, -1, false, 16, "n1"},
        {"skip and maximum", 3, 2, false, 2, "n4"},
        {"a maximum", 0, 1, false, 1, "n1"},
        {"skipped past the end", 20, 5, false, 0, "<none>"},
        {"a random record", 0, -1, true, 1, nullptr},
    };
    for (Case const& c : cases) {
        Begin(kActionFindAll, "wide");
        Input()->AddSortField(u"id", 0);
        Input()->fSkipRecords = c.skip;
        Input()->SetMaxRecs(c.max);
        if (c.random) Input()->fRecordID = kRandomRecordID;
        ASSERT_EQ(Run(), 0) << c.what << ": " << ResultMessage();
        EXPECT_EQ(Output()->fFoundCount, c.random ? 1 : 16) << c.what;
        EXPECT_EQ(Output()->GetNumRows(), c.rows) << c.what;
        if (c.first) {
            EXPECT_EQ(Cell(0, "name"), c.first) << c.what;
        }
        EXPECT_EQ(Count("id > 0"), "3") << "the next statement after " << c.what;
    }

    ASSERT_EQ(Sql("CREATE VIEW slow AS SELECT id, name, pad, IF(id > 12, SLEEP(5), 0) AS pause FROM wide"), 0)
        << ResultMessage();
    auto* root = dynamic_cast<TExecState*>(GetThreadState());
    ASSERT_TRUE(root && root->IsThreadRoot());
    root->SetExecutionTimeLimit(1, 1);
    root->SetExecutionStartTime();
    Begin(kActionFindAll, "slow");
    Input()->AddSortField(u"id", 0);
    Input()->SetMaxRecs(-1);
    EXPECT_EQ(Run(), kErrTimeout);
    EXPECT_EQ(ResultMessage(), "The statement was stopped at the request's time limit.");
    EXPECT_EQ(Output()->GetNumRows(), 0);
    EXPECT_EQ(Output()->GetNumFields(), 0);
    EXPECT_EQ(Output()->fFoundCount, 0);
    root->SetExecutionStopTime();
    EXPECT_EQ(Count("id > 0"), "3") << "the connection runs the next statement";
}

// A text's last statement gives its rows as a server sends them: every row counts among those found,
// the skipped ones and those past the maximum too, earlier statements' results go and the insert id
// of an earlier statement stays the action's; one stopped after rows came (more than the server's
// network buffer holds) fails and leaves none of them, nor the insert id.
TEST_P(MySQLDSHostTest, TextsCountEveryRowOfTheirLastStatementAndAStoppedOneLeavesNone) {
    ASSERT_NO_FATAL_FAILURE(MakeWideTable());
    struct Case {
        char const* what;
        char const* sql;
        long skip;
        long max;
        long rows;
        char const* first;
        std::int32_t id;  // the record id the action answers
        char const* people;
    } const cases[] = {
        {"all", "SELECT name, pad FROM wide ORDER BY id", 0, -1, 16, "n1", 0, "3"},
        {"skip and maximum", "SELECT name, pad FROM wide ORDER BY id", 3, 2, 2, "n4", 0, "3"},
        {"skipped past the end", "SELECT name, pad FROM wide ORDER BY id", 20, 5, 0, "<none>", 0, "3"},
        {"after an insert and another select",
         "INSERT INTO people (name) VALUES ('Zed'); SELECT 1 AS name; SELECT name FROM wide ORDER BY id DESC",
         0, -1, 16, "n16", 4, "4"},
    };
    for (Case const& c : cases) {
        Begin(kActionSQL, nullptr);
        Input()->fSQLStatement = c.sql;
        Input()->fSkipRecords = c.skip;
        Input()->SetMaxRecs(c.max);
        ASSERT_EQ(Run(), 0) << c.what << ": " << ResultMessage();
        EXPECT_EQ(Output()->fFoundCount, 16) << c.what;
        EXPECT_EQ(Output()->GetNumRows(), c.rows) << c.what;
        EXPECT_EQ(Cell(0, "name"), c.first) << c.what;
        EXPECT_EQ(Output()->fRecordIDs, std::vector<std::int32_t>{c.id}) << c.what;
        EXPECT_EQ(Count("id > 0"), c.people) << "the next statement after " << c.what;
    }

    auto* root = dynamic_cast<TExecState*>(GetThreadState());
    ASSERT_TRUE(root && root->IsThreadRoot());
    root->SetExecutionTimeLimit(1, 1);
    root->SetExecutionStartTime();
    Begin(kActionSQL, nullptr);
    Input()->fSQLStatement =
        "INSERT INTO people (name) VALUES ('Yul'); "
        "SELECT name, pad, IF(id > 12, SLEEP(5), 0) AS pause FROM wide ORDER BY id";
    EXPECT_EQ(Run(), kErrTimeout);
    EXPECT_EQ(ResultMessage(), "The statement was stopped at the request's time limit.");
    EXPECT_EQ(Output()->GetNumRows(), 0);
    EXPECT_EQ(Output()->GetNumFields(), 0);
    EXPECT_EQ(Output()->fFoundCount, 0);
    EXPECT_TRUE(Output()->fRecordIDs.empty());
    root->SetExecutionStopTime();
    EXPECT_EQ(Count("id > 0"), "5") << "the connection runs the next statement";
}

// A statement stops at its request's time limit through the engine, whether it waits or keeps a
// core busy, and the request's connection runs the next statement; one whose request is stopped (the
// watchdog's question) fails as well. Cancelling the thread inside the engine took the process down.
TEST_P(MySQLDSHostTest, StatementsStopAtTheRequestsTimeLimitAndTheConnectionGoesOn) {
    auto* root = dynamic_cast<TExecState*>(GetThreadState());
    ASSERT_TRUE(root && root->IsThreadRoot());
    // Unstopped, each statement runs 30 s or more; the bound leaves room for a loaded machine.
    auto seconds = [](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    for (char const* sql : {"SELECT SLEEP(30)", "SELECT BENCHMARK(40000000, MD5('x'))"}) {
        root->SetExecutionTimeLimit(1, 1);
        root->SetExecutionStartTime();
        Begin(kActionSQL, nullptr);
        Input()->fSQLStatement = sql;
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(), kErrTimeout) << sql;
        EXPECT_LT(seconds(start), 10.0) << sql;
        EXPECT_EQ(ResultMessage(), "The statement was stopped at the request's time limit.") << sql;
        // Out of time, the next statement does not begin.
        Begin(kActionSQL, nullptr);
        Input()->fSQLStatement = "SELECT 1";
        EXPECT_EQ(Run(), kErrTimeout) << sql;
        root->SetExecutionStopTime();
        EXPECT_EQ(Count("id > 0"), "3") << "the connection runs the next statement after " << sql;
    }

    std::atomic<bool> ended{false};
    unsigned long const thread = static_cast<unsigned long>(pthread_self());
    std::thread watchdog([&] {
        while (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            StopStatementsOf(thread, StatementStop::kStopped);
        }
    });
    Begin(kActionSQL, nullptr);
    Input()->fSQLStatement = "SELECT SLEEP(30)";
    auto const start = std::chrono::steady_clock::now();
    int const stopped = Run();
    ended = true;
    watchdog.join();
    EXPECT_EQ(stopped, kErrAborted);
    EXPECT_LT(seconds(start), 10.0);
    EXPECT_EQ(ResultMessage(), "The statement was stopped with its request.");
    EXPECT_EQ(Count("id > 0"), "3");
}

// A connection waits once its action's sets are gone and serves the next action on that server (or
// the embedded engine) under the same login, made like new: nothing the last action left there is
// seen.
TEST_P(MySQLDSHostTest, AGivenBackConnectionServesTheNextActionLikeNew) {
    std::string first;
    ASSERT_EQ(Sql("SET @left = 'behind'"), 0) << ResultMessage();
    ASSERT_EQ(Sql("CREATE TEMPORARY TABLE scratch (x INT)"), 0) << ResultMessage();
    ASSERT_EQ(Sql("SET NAMES koi8r"), 0) << ResultMessage();
    ASSERT_EQ(Sql("START TRANSACTION"), 0) << ResultMessage();
    ASSERT_EQ(Sql("SELECT CONNECTION_ID() AS id, @left AS v", &first), 0) << ResultMessage();
    std::string const id = first.substr(0, first.find('/'));
    EXPECT_EQ(first, id + "/behind");
    EndSets();

    std::string again;
    ASSERT_EQ(Sql("SELECT CONNECTION_ID() AS id, @left AS v", &again), 0) << ResultMessage();
    EXPECT_EQ(again.substr(0, again.find('/')), id) << "the same connection";
    EXPECT_NE(again, first) << "the variable was left behind";
    EXPECT_NE(Sql("SELECT * FROM scratch"), 0) << "the temporary table was left behind";
    EXPECT_EQ(Sql("SELECT 0 AS id, @@character_set_client AS v", &again), 0);
    EXPECT_EQ(again, "0/utf8mb4") << "the character set was left behind";
    EXPECT_EQ(Sql("SELECT @@in_transaction AS id, 1 AS v", &again), 0);
    EXPECT_EQ(again, "0/1") << "the transaction was left open";
    EXPECT_EQ(Sql("SELECT DATABASE() AS id, 1 AS v", &again), 0);
    EXPECT_EQ(again, fDatabase + "/1") << "each SQL action selects its database";
    EndSets();
}

// A kept connection the server has closed meanwhile, or another login, gets a connection of its own.
class MySQLDSServerTest : public MySQLDSTest {
protected:
    bool Remote() const override { return true; }

    // The rows of people named `name`, found by a search action, or -1 when it failed.
    long Search(char16_t const* name) {
        Begin(kActionSearch, "people");
        Field(u"name", name, kOpEquals);
        long const rows = Run() == 0 ? Output()->GetNumRows() : -1;
        EndSets();
        return rows;
    }
};

// The commands the test's server gets from its other connections while one lives: type and argument.
class ServerLog {
public:
    explicit ServerLog(PrivateMariaDB const& server) : fLog(mysql_init(nullptr)) {
        EXPECT_TRUE(mysql_real_connect(fLog, "127.0.0.1", "orvik", kHostPassword, nullptr,
                                       static_cast<unsigned>(server.Port()), nullptr, 0))
            << mysql_error(fLog);
        for (char const* sql :
             {"SET GLOBAL log_output = 'TABLE'", "TRUNCATE mysql.general_log", "SET GLOBAL general_log = 1"})
            EXPECT_EQ(mysql_query(fLog, sql), 0) << mysql_error(fLog);
    }
    ~ServerLog() { mysql_close(fLog); }
    // A statement of another client of the server's, not logged.
    void Run(std::string const& sql) { EXPECT_EQ(mysql_query(fLog, sql.c_str()), 0) << mysql_error(fLog); }
    ServerLog(ServerLog const&) = delete;
    ServerLog& operator=(ServerLog const&) = delete;

    std::vector<std::pair<std::string, std::string>> Commands() {
        EXPECT_EQ(mysql_query(fLog, "SET GLOBAL general_log = 0"), 0) << mysql_error(fLog);
        EXPECT_EQ(mysql_query(fLog,
                              "SELECT command_type, argument FROM mysql.general_log WHERE thread_id <> "
                              "CONNECTION_ID() ORDER BY event_time"),
                  0)
            << mysql_error(fLog);
        std::vector<std::pair<std::string, std::string>> commands;
        if (MYSQL_RES* rows = mysql_store_result(fLog)) {
            while (MYSQL_ROW row = mysql_fetch_row(rows))
                commands.emplace_back(row[0] ? row[0] : "", row[1] ? row[1] : "");
            mysql_free_result(rows);
        }
        return commands;
    }

private:
    MYSQL* fLog;
};

TEST_F(MySQLDSServerTest, AKeptConnectionGoneOrOfAnotherLoginIsNotTaken) {
    std::string again;
    ASSERT_EQ(Sql("SELECT CONNECTION_ID() AS id, 1 AS v", &again), 0) << ResultMessage();
    std::string const id = again.substr(0, again.find('/'));
    EndSets();
    // Given back having run composed statements only, it is next taken without a change of user.
    ASSERT_EQ(Search(u"Ann"), 1) << ResultMessage();

    // The server closes the kept connection: the next action connects anew.
    MYSQL* other = mysql_init(nullptr);
    ASSERT_TRUE(mysql_real_connect(other, "127.0.0.1", "orvik", kHostPassword, nullptr,
                                   static_cast<unsigned>(fServer.Port()), nullptr, 0))
        << mysql_error(other);
    EXPECT_EQ(mysql_query(other, ("KILL " + id).c_str()), 0) << mysql_error(other);
    std::string const alive = "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = " + id;
    for (int tries = 0; tries < 500; ++tries) {
        ASSERT_EQ(mysql_query(other, alive.c_str()), 0) << mysql_error(other);
        MYSQL_RES* rows = mysql_store_result(other);
        bool const gone = rows && mysql_num_rows(rows) == 0;
        if (rows) mysql_free_result(rows);
        if (gone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mysql_close(other);
    EXPECT_EQ(Search(u"Ann"), 1) << ResultMessage();
    ASSERT_EQ(Sql("SELECT CONNECTION_ID() AS id, 2 AS v", &again), 0) << ResultMessage();
    std::string const renewed = again.substr(0, again.find('/'));
    EXPECT_NE(renewed, id);
    EndSets();

    // Another login never gets it.
    ASSERT_EQ(Sql("CREATE USER 'second'@'127.0.0.1' IDENTIFIED BY 'second-pw'"), 0) << ResultMessage();
    ASSERT_EQ(Sql("GRANT ALL PRIVILEGES ON *.* TO 'second'@'127.0.0.1'"), 0) << ResultMessage();
    EndSets();
    Begin(kActionSQL, nullptr);
    Input()->fSQLStatement = "SELECT CONNECTION_ID() AS id, CURRENT_USER() AS v";
    OXRequestSetup(Request(), false, true);
    SessionHostRec(Request())->fUsername = "second";
    SessionHostRec(Request())->fPassword = "second-pw";
    Request()->Execute(nullptr);
    ASSERT_EQ(Request()->GetResultCode(), 0) << ResultMessage();
    EXPECT_NE(Cell(0, "id"), renewed);
    EXPECT_EQ(Cell(0, "v"), "second@127.0.0.1");
}

// A connection that ran only statements composed here serves the next request without a change of
// user, a command of the server's per request: they meet nothing an earlier request left. A text
// given to run meets it like new, and what a text leaves is gone before anything else runs there.
TEST_F(MySQLDSServerTest, OnlyTextsNeedTheConnectionMadeLikeNew) {
    ASSERT_EQ(Search(u"Ann"), 1) << ResultMessage();
    {
        ServerLog log(fServer);
        EXPECT_EQ(Search(u"Ann"), 1) << ResultMessage();
        EXPECT_EQ(Search(u"Bob"), 1) << ResultMessage();
        std::vector<std::pair<std::string, std::string>> const commands = log.Commands();
        EXPECT_FALSE(commands.empty());
        for (auto const& [command, argument] : commands) EXPECT_EQ(command, "Query") << argument;
    }
    Begin(kActionAdd, "people");
    Field(u"name", u"Dee");
    ASSERT_EQ(Run(), 0) << ResultMessage();
    EndSets();
    std::string cells;
    ASSERT_EQ(Sql("SELECT LAST_INSERT_ID() AS id, 1 AS v", &cells), 0) << ResultMessage();
    EXPECT_EQ(cells, "0/1") << "the insert id of an earlier request's add";
    EndSets();
    ASSERT_EQ(Sql("CREATE TEMPORARY TABLE people (id INT, name VARCHAR(40))"), 0) << ResultMessage();
    EndSets();
    EXPECT_EQ(Search(u"Ann"), 1) << "the search met an earlier request's temporary table";

    // A text on the connection of the request's own add (an enclosed action) sees that add's id; the
    // next request's text, after a search on the connection, does not.
    ASSERT_EQ(Search(u"Ann"), 1) << ResultMessage();
    Begin(kActionAdd, "people");
    Field(u"name", u"Fay");
    ASSERT_EQ(Run(), 0) << ResultMessage();
    ASSERT_EQ(Sql("SELECT LAST_INSERT_ID() AS id, 1 AS v", &cells), 0) << ResultMessage();
    EXPECT_NE(cells, "0/1") << "the add of the same sets";
    EndSets();
    Begin(kActionSearch, "people");
    Field(u"name", u"Fay", kOpEquals);
    ASSERT_EQ(Run(), 0) << ResultMessage();
    ASSERT_EQ(Sql("SELECT LAST_INSERT_ID() AS id, 1 AS v", &cells), 0) << ResultMessage();
    EXPECT_EQ(cells, "0/1") << "the insert id of an earlier request's add";
    EndSets();
}

// A text meets the count of rows found (FOUND_ROWS()) as its own request left it, alone or inside an
// enclosing action that answered no rows: never the count of an earlier request's search on the kept
// connection, which a change of user keeps; an enclosing add's insert id all the same.
TEST_P(MySQLDSHostTest, NoTextSeesTheRowsAnEarlierRequestFound) {
    struct Case {
        char const* what;
        std::int32_t code;  // of the enclosing action; 0 for none
        std::function<void()> setUp;
    };
    std::vector<Case> const cases = {
        {"no enclosing action", 0, [] {}},
        {"delete", kActionDelete, [this] { Key(u"id", u"3"); }},
        {"update", kActionUpdate,
         [this] {
             Field(u"town", u"Bergen");
             Key(u"id", u"1");
             Input()->SetMaxRecs(0);
         }},
        {"add", kActionAdd,
         [this] {
             Field(u"name", u"Eve");
             Input()->SetMaxRecs(0);
         }},
    };
    for (Case const& c : cases) {
        Begin(kActionFindAll, "people");
        ASSERT_EQ(Run(), 0) << ResultMessage();
        ASSERT_GE(Output()->GetNumRows(), 2);
        EndSets();
        if (c.code != 0) {
            Begin(c.code, "people");
            c.setUp();
            ASSERT_EQ(Run(), 0) << c.what << ": " << ResultMessage();
        }
        std::string const id = std::to_string(Output()->fRecordIDs.empty() ? 0 : Output()->fRecordIDs[0]);
        std::string cells;
        ASSERT_EQ(Sql("SELECT FOUND_ROWS() AS id, LAST_INSERT_ID() AS v", &cells), 0) << ResultMessage();
        EXPECT_EQ(cells, "0/" + id) << c.what;
        EndSets();
    }
}

// A UTF-8 table is described once for the requests that read it, not once per request: afresh for
// an add or update, once a text has run (it may have changed the table), after an action on it
// failed, and once a search finds other columns than the ones described.
TEST_F(MySQLDSServerTest, AUTF8TablesDescriptionServesTheRequestsThatReadIt) {
    ASSERT_EQ(Sql(Q("CREATE TABLE $db.wide (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20)) CHARACTER SET "
                    "utf8mb4; INSERT INTO wide (v) VALUES ('\u03A9')")),
              0)
        << ResultMessage();
    EndSets();
    Exec("INSERT INTO orvik_internal.security_database_tables (id_database,name,enabled,encoding) VALUES (" +
         std::to_string(DatabaseID("site")) + ",'wide','Y','UTF-8')");
    EnableDatabases(kInternalMySQLDSName);
    auto search = [&](char16_t const* field = u"id") {
        Begin(kActionSearch, "wide");
        Field(field, u"1", kOpEquals);
        int const rc = Run();
        std::string const v = rc == 0 ? Cell(0, "v") : "<failed>";
        EndSets();
        return v;
    };
    ASSERT_EQ(search(), "\u03A9") << ResultMessage();
    struct Step {
        char const* what;
        std::function<void(ServerLog&)> step;
        long described;  // SHOW FULL COLUMNS the step sends
    };
    std::vector<Step> const steps = {
        {"three searches",
         [&](ServerLog&) {
             for (int i = 0; i < 3; ++i) EXPECT_EQ(search(), "\u03A9");
         },
         0},
        {"an update and a search",
         [&](ServerLog&) {
             Begin(kActionUpdate, "wide");
             Field(u"v", u"\u03A9\u03A9");
             Key(u"id", u"1");
             EXPECT_EQ(Run(), 0) << ResultMessage();
             EndSets();
             EXPECT_EQ(search(), "\u03A9\u03A9");
         },
         1},
        {"a text and a search",
         [&](ServerLog&) {
             EXPECT_EQ(Sql("ALTER TABLE wide COMMENT 'changed'"), 0) << ResultMessage();
             EndSets();
             EXPECT_EQ(search(), "\u03A9\u03A9");
             EXPECT_EQ(search(), "\u03A9\u03A9");
         },
         1},
        {"a failed search and a search",
         [&](ServerLog&) {
             EXPECT_EQ(search(u"missing"), "<failed>");
             EXPECT_EQ(search(), "\u03A9\u03A9");
         },
         1},
        {"a change by another client and searches",
         [&](ServerLog& log) {
             log.Run(Q("ALTER TABLE $db.wide ADD COLUMN x VARCHAR(5)"));
             for (int i = 0; i < 3; ++i) EXPECT_EQ(search(), "\u03A9\u03A9");
         },
         1},
    };
    for (Step const& s : steps) {
        ServerLog log(fServer);
        s.step(log);
        long described = 0;
        for (auto const& [command, argument] : log.Commands())
            described += argument.starts_with("SHOW FULL COLUMNS") ? 1 : 0;
        EXPECT_EQ(described, s.described) << s.what;
    }
}

// Another server gets the time a request has left within each statement this data source composes:
// a connection taken again starts without a limit, and setting it on the connection cost the server
// a command of its own per request; the look-up of an enumeration's list carries it too. A text
// given to run sets it on the connection, as before.
TEST_F(MySQLDSServerTest, ComposedStatementsCarryTheRequestsTimeLimit) {
    auto* root = dynamic_cast<TExecState*>(GetThreadState());
    ASSERT_TRUE(root && root->IsThreadRoot());
    ASSERT_EQ(
        Sql("CREATE TABLE plain (id INT PRIMARY KEY, name VARCHAR(20), kind ENUM('a','b')) ENGINE=Aria"), 0)
        << ResultMessage();
    ASSERT_EQ(Sql("INSERT INTO plain VALUES (1, 'Ann', 'a'), (2, 'Bob', 'b')"), 0) << ResultMessage();
    auto search = [&] {
        Begin(kActionSearch, "plain");
        Field(u"name", u"Ann", kOpEquals);
        ASSERT_EQ(Run(), 0) << ResultMessage();
        EXPECT_EQ(Output()->GetNumRows(), 1);
        EndSets();
    };
    search();  // the table's fields are known from then on
    // The request's clock stands still: a second turning during the run would leave 299 seconds.
    struct StillClock {
        StillClock() {
            SetWatchDogHooks({[] { return std::time_t{1'000'000}; }, nullptr});
        }
        ~StillClock() { SetWatchDogHooks({}); }
    } const still;
    ServerLog log(fServer);
    root->SetExecutionTimeLimit(300, 1);
    root->SetExecutionStartTime();
    search();
    search();
    Begin(kActionSQL, nullptr);
    Input()->fSQLStatement = "SELECT 1";
    ASSERT_EQ(Run(), 0) << ResultMessage();
    EndSets();
    root->SetExecutionStopTime();
    std::vector<std::string> sent;
    for (auto const& [command, argument] : log.Commands())
        if (command == "Query") sent.push_back(argument);
    std::string const searched = Q("SELECT * FROM $db.plain WHERE (`name` = 'Ann')");
    std::string const listed = Q("SHOW COLUMNS FROM plain FROM $db WHERE Field IN ('kind')");
    std::vector<std::string> const expected = {
        "SET STATEMENT max_statement_time=300 FOR " + searched,
        "SET STATEMENT max_statement_time=300 FOR " + listed,
        "SET STATEMENT max_statement_time=300 FOR " + searched,
        "SET STATEMENT max_statement_time=300 FOR " + listed,
        "SET STATEMENT max_statement_time=300 FOR SELECT 1 FROM DUAL WHERE 0",
        Q("USE $db"),
        "SET SESSION max_statement_time=300",
        "SELECT 1",
    };
    EXPECT_EQ(sent, expected);
}

// A statement on a database the engine does not have fails with the engine's error; the embedded
// engine's own call to select it fails without one, and the action once answered success.
TEST_F(MySQLDSTest, ASQLActionOnAMissingDatabaseFailsWithTheEnginesError) {
    Exec("DROP DATABASE " + fDatabase);
    Begin(kActionSQL, nullptr);
    Input()->fSQLStatement = "INSERT INTO people (name) VALUES ('Eve')";
    EXPECT_EQ(Run(), 1049);
    EXPECT_NE(ResultMessage().find(fDatabase), std::string::npos) << ResultMessage();
    std::vector<std::string> const ran = Ran();
    EXPECT_TRUE(std::none_of(ran.begin(), ran.end(), [](std::string const& s) {
        return s.starts_with("INSERT");
    })) << "nothing of the text ran";
}

TEST_F(MySQLDSTest, HostileNamesStayNames) {
    Exec("CREATE TABLE " + fDatabase + ".`odd name` (`a``b` INT, `50%_` VARCHAR(20)) ENGINE=Aria");
    Exec("INSERT INTO " + fDatabase + ".`odd name` VALUES (1, '2')");
    Begin(kActionSearch, "odd name");
    Field(u"a`b", u"1", kOpEquals);
    Field(u"50%_", u"2' OR '1'='1", kOpEquals);
    Input()->AddReturnField(u"`a`b`");
    ASSERT_EQ(Run(), 0) << ResultMessage();
    EXPECT_EQ(
        Ran(),
        std::vector<std::string>{
            Q("SELECT `a``b` FROM $db.`odd name` WHERE (`a``b` = '1' AND `50%_` = '2\\' OR \\'1\\'=\\'1')")});
    EXPECT_EQ(Output()->GetNumRows(), 0);
}

TEST_P(MySQLDSHostTest, RoundTrips) {
    // A search returns the rows with their columns described.
    Begin(kActionSearch, "people");
    Field(u"town", u"Oslo", kOpEquals);
    Input()->AddSortField(u"name", 0);
    ASSERT_EQ(Run(), 0) << ResultMessage();
    ASSERT_EQ(Output()->GetNumRows(), 2);
    EXPECT_EQ(Output()->fFoundCount, 2);
    EXPECT_EQ(Cell(0, "name"), "Ann");
    EXPECT_EQ(Cell(0, "born"), "1990-01-02");
    // A listed column's text is split at its commas, an enumeration value holding one too.
    EXPECT_EQ(Cell(1, "kind"), "b");
    EXPECT_EQ(Cell(1, "kind", 1), "c");
    EXPECT_EQ(Cell(0, "tags"), "x");
    EXPECT_EQ(Cell(0, "tags", 1), "y");

    // An add sets the record id and returns the new record; with a maximum of 0 only the id.
    Begin(kActionAdd, "people");
    Field(u"name", u"Eve");
    Key(u"id", u"");
    ASSERT_EQ(Run(), 0) << ResultMessage();
    ASSERT_EQ(Output()->fRecordIDs.size(), 1u);
    EXPECT_EQ(Output()->fRecordIDs[0], 4);
    ASSERT_EQ(Output()->GetNumRows(), 1);
    EXPECT_EQ(Cell(0, "name"), "Eve");
    EXPECT_EQ(Cell(0, "id"), "4");
    Begin(kActionAdd, "people");
    Field(u"name", u"Fay");
    Key(u"id", u"");
    Input()->SetMaxRecs(0);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(Output()->fRecordIDs.size(), 1u);
    EXPECT_EQ(Output()->GetNumRows(), 0);

    // An update without key value runs nothing; one with a key changes the record.
    Begin(kActionUpdate, "people");
    Field(u"town", u"Nowhere");
    EXPECT_EQ(Run(), -9958);
    EXPECT_TRUE(Ran().empty());
    Begin(kActionUpdate, "people");
    Field(u"town", u"Nowhere");
    Input()->GetKeys().push_back(name_value_pair{u"id", var_ref_t_(), kOpEquals});
    EXPECT_EQ(Run(), -9958) << "a key with a name but no value";
    EXPECT_TRUE(Ran().empty());
    EXPECT_EQ(Count("town='Nowhere'"), "0");

    // A delete that removes nothing, and one without a key.
    Begin(kActionDelete, "people");
    Key(u"id", u"99");
    EXPECT_EQ(Run(), -9957);
    Begin(kActionDelete, "people");
    EXPECT_EQ(Run(), -9957);
    EXPECT_TRUE(Ran().empty());
    Begin(kActionDelete, "people");
    Key(u"id", u"2");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Count("id=2"), "0");

    // "site" in any letter case.
    Begin(kActionSearch, "people", "SiTe");
    Field(u"name", u"Ann", kOpEquals);
    ASSERT_EQ(Run(), 0) << ResultMessage();
    EXPECT_EQ(Output()->GetNumRows(), 1);

    // A random record: one at most.
    Begin(kActionSearch, "people");
    Input()->fRecordID = kRandomRecordID;
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(Output()->GetNumRows(), 1);
    EXPECT_EQ(Output()->fFoundCount, 1);

    // The skip count applies also without a maximum.
    Begin(kActionFindAll, "people");
    Input()->AddSortField(u"id", 0);
    Input()->fSkipRecords = 2;
    Input()->SetMaxRecs(-1);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(Output()->fFoundCount, 4);
    ASSERT_EQ(Output()->GetNumRows(), 2);
    EXPECT_EQ(Cell(0, "name"), "Eve");
}

TEST_F(MySQLDSTest, BinaryColumnsHoldBytesBothWays) {
    io_registerOrvikModule();  // the site's bytes type
    TExecState state(nullptr);
    state.session = Request();
    std::string const raw("\0\xFF'\\x", 5);
    Variant* photo = NewVariant(&state);
    photo->SetBytes(&state, raw.data(), static_cast<int>(raw.size()));
    ASSERT_TRUE(photo->IsA(kBytesTypeName));
    Begin(kActionUpdate, "people");
    Input()->AddSearchField(u"photo", photo, 0);
    Key(u"id", u"1");
    ASSERT_EQ(Run(), 0) << ResultMessage();
    EXPECT_EQ(Count("photo = x'00FF275C78'"), "1") << "every byte stored as it was";

    Begin(kActionSearch, "people");
    Field(u"id", u"1", kOpEquals);
    ASSERT_EQ(Run(), 0) << ResultMessage();
    var_list_t_* values = Output()->GetFieldValues(0, -1, icu::UnicodeString(u"photo"), 0);
    ASSERT_TRUE(values && values->size() == 1u);
    Variant* read = (*values)[0].Get();
    ASSERT_TRUE(read && read->IsA(kBytesTypeName));
    EXPECT_EQ(std::string(read->GetBytes(&state), static_cast<std::size_t>(read->GetBytesLength(&state))),
              raw);
}

TEST_F(MySQLDSTest, ColumnTypesAndValueLists) {
    Begin(kActionShow, "people");
    ASSERT_EQ(Run(), 0) << ResultMessage();
    struct {
        char const* name;
        char const* type;
        bool nulls;
    } const columns[] = {{"id", "long", false},   {"name", "TEXT", false}, {"town", "TEXT", true},
                         {"born", "Date", true},  {"score", "doub", true}, {"photo", "blob", true},
                         {"notes", "TEXT", true}, {"kind", "TEXT", true},  {"tags", "TEXT", true}};
    ASSERT_EQ(Output()->GetNumFields(), 9);
    for (long i = 0; i < 9; ++i) {
        icu::UnicodeString name;
        Output()->GetFieldName(i, name);
        EXPECT_EQ(Utf8(name), columns[i].name);
        unsigned type = 0;
        Output()->GetDefaultType(i, &type);
        char code[5] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type), 0};
        EXPECT_STREQ(code, columns[i].type) << columns[i].name;
        EXPECT_EQ(Output()->GetFieldNullsOK(i), columns[i].nulls) << columns[i].name;
    }
    std::vector<std::string> kinds;
    for (long i = 0; i < Output()->GetNumListValues(7); ++i) {
        icu::UnicodeString value;
        Output()->GetListValue(7, i, value);
        kinds.push_back(Utf8(value));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b,c", "it's"}));
    EXPECT_EQ(Output()->GetNumListValues(8), 2);
    EXPECT_EQ(Output()->GetNumListValues(1), 0);

    // A return field spelt in another case than the table's column keeps its list.
    Begin(kActionSearch, "people");
    Field(u"name", u"Ann", kOpEquals);
    Input()->AddReturnField(u"TAGS");
    Input()->AddReturnField(u"kind");
    ASSERT_EQ(Run(), 0) << ResultMessage();
    EXPECT_EQ(Output()->GetNumListValues(0), 2);
    EXPECT_EQ(Output()->GetNumListValues(1), 3);
}

TEST_P(MySQLDSHostTest, SQLStatementsRunInOrderAndStopAtTheFirstFailure) {
    Begin(kActionSQL, nullptr);
    Input()->fSQLStatement =
        "INSERT INTO people (name) VALUES ('Q;1'); SELECT * FROM missing; "
        "INSERT INTO people (name) VALUES ('R')";
    EXPECT_EQ(Run(), 1146);
    EXPECT_EQ(ResultMessage(), "Table '" + fDatabase + ".missing' doesn't exist");
    EXPECT_EQ(Count("name IN ('Q;1','R')"), "1");

    Begin(kActionSQL, nullptr);
    Input()->fSQLStatement =
        "UPDATE people SET town = 'X' WHERE id = 1;;  SELECT name, town FROM people ORDER BY id";
    Input()->fSkipRecords = 1;
    Input()->SetMaxRecs(2);
    ASSERT_EQ(Run(), 0) << ResultMessage();
    EXPECT_EQ(Output()->fFoundCount, 4);
    ASSERT_EQ(Output()->GetNumRows(), 2);
    EXPECT_EQ(Cell(0, "name"), "Bob");
    EXPECT_EQ(Ran(), (std::vector<std::string>{"UPDATE people SET town = 'X' WHERE id = 1",
                                               "SELECT name, town FROM people ORDER BY id"}));
}

// Statements that name no table speak UTF-8 to the engine: text of any character set goes into a
// utf8mb4 table and comes back whole, and text a latin1 column cannot hold fails the statement with
// the engine's error instead of being stored as "?".
TEST_P(MySQLDSHostTest, SQLTextKeepsItsCharacters) {
    std::string cells;
    ASSERT_EQ(Sql("SELECT 1 AS id, 'caf\u00E9 \u03A9 \U0001F600' AS v", &cells), 0) << ResultMessage();
    EXPECT_EQ(cells, "1/caf\u00E9 \u03A9 \U0001F600");

    ASSERT_EQ(Sql(Q("CREATE TABLE $db.wide (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20)) "
                    "CHARACTER SET utf8mb4; INSERT INTO wide (v) VALUES ('\u03A9 \U0001F600')")),
              0)
        << ResultMessage();
    ASSERT_EQ(Sql("SELECT id, v FROM wide WHERE v = '\u03A9 \U0001F600'", &cells), 0) << ResultMessage();
    EXPECT_EQ(cells, "1/\u03A9 \U0001F600");
    ASSERT_EQ(Sql("SELECT 1 AS id, HEX(v) AS v FROM wide", &cells), 0);
    EXPECT_EQ(cells, "1/CEA920F09F9880") << "the engine holds the text's own characters";

    // people.name is latin1: Latin-1 text is stored as its characters, other text refused.
    ASSERT_EQ(Sql("UPDATE people SET town = 'S\u00E9te' WHERE id = 1"), 0) << ResultMessage();
    EXPECT_EQ(Count("town = 'S\u00E9te' AND HEX(town) = '53E97465'"), "1");
    EXPECT_EQ(Sql("UPDATE people SET town = '\u03A9' WHERE id = 1"), 1366);
    EXPECT_NE(ResultMessage().find("Incorrect string value"), std::string::npos) << ResultMessage();
    EXPECT_EQ(Sql("INSERT INTO people (name) VALUES ('\U0001F600')"), 1366);
    EXPECT_EQ(Count("town = 'S\u00E9te'"), "1") << "the refused update changed nothing";
    EXPECT_EQ(Count("name LIKE '%?%' OR town LIKE '%?%'"), "0") << "nothing stored as a substitute";
    // A statement in Latin-1 alone runs under the connection's own rules, as before.
    ASSERT_EQ(Sql("SELECT 1 AS id, @@SESSION.sql_mode AS v", &cells), 0);
    EXPECT_EQ(cells.find("STRICT_ALL_TABLES"), std::string::npos) << cells;
}

TEST_F(MySQLDSTest, UsersWhoAreNoAdministratorsStayInTheirDatabase) {
    NonAdministrator();
    std::string const users = QueryOne("SELECT COUNT(*) FROM orvik_internal.security_users");
    struct {
        char const* sql;
        int expected;
    } const cases[] = {
        {"SELECT name FROM people", 0},
        {"SELECT * FROM orvik_internal.security_users", -9961},
        {"SELECT 1; USE orvik_internal", -9961},
        {"SELECT * FROM people INTO OUTFILE '/tmp/x'", -9961},
        {"SELECT * FROM people; DELETE FROM orvik_internal.security_users", -9961},
    };
    for (auto const& c : cases) {
        Begin(kActionSQL, nullptr);
        Input()->fSQLStatement = c.sql;
        EXPECT_EQ(Run(), c.expected) << c.sql;
        if (c.expected != 0) {
            EXPECT_EQ(ResultMessage(), "SQL statements may only use the action's own database.") << c.sql;
            for (std::string const& ran : Ran()) EXPECT_EQ(ran, "SHOW DATABASES") << c.sql << ": nothing ran";
        }
    }
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.security_users"), users);

    // The internal database, whatever the catch-all rows allow.
    Begin(kActionSearch, "security_users", "orvik_internal");
    EXPECT_EQ(Run(), -9961);
    EXPECT_EQ(Output()->GetNumRows(), 0);
    osVector<CharBuffer> names;
    Registry()->GetDatabaseNames(Request(), names);
    for (std::string const& name : Names(names)) EXPECT_NE(name, "orvik_internal");
}

TEST_F(MySQLDSTest, FilesAreOutOfReachEvenForAdministrators) {
    Begin(kActionSQL, nullptr);
    Input()->fSQLStatement = "SELECT name FROM people INTO OUTFILE '/tmp/orvik-outfile-probe'";
    EXPECT_EQ(Run(), 1290) << ResultMessage();
    EXPECT_NE(ResultMessage().find("secure-file-priv"), std::string::npos) << ResultMessage();
}

TEST_F(MySQLDSTest, DatabaseNamesHideTheEnginesOwn) {
    DataSource* source = Registry()->FindModule(CharBuffer(kInternalMySQLDSName, -1));
    ASSERT_NE(source, nullptr);
    HostRec host;
    host.fName = "localhost";
    DataSourceNames names;
    source->GetDataSourceNames(&host, names, nullptr);
    std::vector<std::string> const listed = Names(names);
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0], "site");
    EXPECT_EQ(listed[1], "orvik_internal");
    for (std::size_t i = 2; i < listed.size(); ++i) {
        for (char const* hidden :
             {"orvik_internal", "information_schema", "performance_schema", "mysql", "sys"})
            EXPECT_NE(listed[i], hidden);
        EXPECT_NE(listed[i].rfind("orvik_site_", 0), 0u) << listed[i];
    }
    EXPECT_TRUE(source->GetDataSourceExists(nullptr, "SITE", nullptr));
    EXPECT_FALSE(source->GetDataSourceExists(nullptr, "orvik_internal", nullptr));
    DatabaseRec database;
    database.fName = "site";
    DataSourceNames tables;
    source->GetTableNames(&host, &database, tables, nullptr);
    EXPECT_EQ(Names(tables), std::vector<std::string>{"people"});
}

TEST_F(MySQLDSTest, LogLinesHideTheValues) {
    Begin(kActionSearch, "people");
    Field(u"name", u"secret-value", kOpBeginsWith);
    orvik_logSetDestination(2, kLogConsole);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Run(), 0);
    std::string const printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("secret-value"), std::string::npos) << printed;
    EXPECT_NE(printed.find(Q("OrvikMySQLDS made query: SELECT * FROM $db.people WHERE (`name` LIKE ?)")),
              std::string::npos)
        << printed;
}

TEST_F(MySQLDSTest, ARefusedConnectionAnswersTheDataSourceError) {
    Begin(kActionSearch, "people");
    OXRequestSetup(Request(), false, true);
    // The host the gate resolved, pointed at a port nothing listens on.
    SessionHostRec(Request())->fName = "127.0.0.1";
    SessionHostRec(Request())->fPort = "1";
    ::testing::internal::CaptureStdout();
    Request()->Execute(nullptr);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Request()->GetResultCode(), -3000);
    EXPECT_NE(ResultMessage().find("127.0.0.1"), std::string::npos) << ResultMessage();
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

TEST_F(MySQLDSTest, AServerRefusingTheLoginAnswersTheDataSourceErrorAndNoPasswordIsShown) {
    if (!PrivateMariaDB::Available()) GTEST_SKIP() << "mariadb-server is not installed";
    PrivateMariaDB server;
    ASSERT_TRUE(server.Start("CREATE USER 'orvik'@'127.0.0.1' IDENTIFIED BY 'right-one';\n"))
        << server.Error();
    Begin(kActionSearch, "people");
    OXRequestSetup(Request(), false, true);
    HostRec* host = SessionHostRec(Request());
    host->fName = "127.0.0.1";
    host->fPort = std::to_string(server.Port()).c_str();
    host->fUsername = "orvik";
    host->fPassword = "wrong-secret-77";
    ::testing::internal::CaptureStdout();
    Request()->Execute(nullptr);
    std::string const printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Request()->GetResultCode(), -3000);
    EXPECT_NE(ResultMessage().find("Access denied"), std::string::npos) << ResultMessage();
    EXPECT_EQ(ResultMessage().find("wrong-secret-77"), std::string::npos);
    EXPECT_EQ(printed.find("wrong-secret-77"), std::string::npos) << printed;
}

}  // namespace
}  // namespace orvik::test
