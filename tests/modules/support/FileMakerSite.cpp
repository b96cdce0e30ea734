#include "modules/support/FileMakerSite.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/InternalMySQLDS.h"
#include "data/DataSourceRegistry.h"
#include "data/OXAuthentication.h"
#include "data/TagRegistry.h"
#include "data/support/TestDatabase.h"
#include "foundation/osFile.h"
#include "foundation/osPermFileRef.h"
#include "runtime/SessionInfo.h"

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the child the
// parent's environment.
extern char** environ;

namespace orvik::test {

namespace {

namespace fs = std::filesystem;

// Each name is stored in the catalogue and also passed to ReloadDataSource, so both uses must keep
// the same text.
constexpr char kXMLSource[] = "FMServerAdvancedDataSource";
constexpr char kRawSource[] = "FMRemoteDataSource";

// Goes from tests/modules/support/FileMakerSite.cpp up to tests/modules, then down to filemaker. A
// relative __FILE__ gives a path relative to the working directory.
fs::path Here() {
    return fs::path(__FILE__).parent_path().parent_path() / "filemaker";
}

// The stand-in as a child process for the life of the test process.
class StubProcess : public ::testing::Environment {
public:
    // The ASSERT macros return from the enclosing function, which therefore has to be void; the
    // port is left in fPort for Port() to hand out. A call while the child is running does
    // nothing.
    void Start() {
        if (fPid > 0) return;
        std::string const portFile = DatabaseState().root + "/fmstub.port";
        std::string const fixture = (Here() / "fixture.json").string();
        std::vector<std::string> args = {ORVIK_TEST_PYTHON, ORVIK_TEST_FMSTUB, "--fixture",
                                         fixture,           "--port",          "0",
                                         "--port-file",     portFile};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn; the closing null pointer ends the list.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself, with 0 for success, and takes argv[0] as a
        // path without searching PATH.
        ASSERT_EQ(::posix_spawn(&fPid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // The port file appears once the stand-in listens (it is written whole, then renamed).
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(portFile)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in did not start";
            int status = 0;
            // With WNOHANG, 0 means the child is still running; its pid means it has ended, which
            // fails the test at once rather than after the 60 seconds.
            ASSERT_EQ(::waitpid(fPid, &status, WNOHANG), 0) << "the stand-in ended";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream(portFile) >> fPort;
    }
    void TearDown() override {
        // The blocking wait after SIGTERM reaps the child, so no zombie stays behind.
        if (fPid > 0) {
            ::kill(fPid, SIGTERM);
            ::waitpid(fPid, nullptr, 0);
            fPid = 0;
        }
    }
    int Port() const { return fPort; }

private:
    pid_t fPid = 0;
    int fPort = 0;
};

StubProcess* Stub() {
    // googletest owns the registered environment and calls TearDown after the tests. The static
    // keeps it to one registration; Start is called separately, by MakeSite.
    static StubProcess* stub =
        static_cast<StubProcess*>(::testing::AddGlobalTestEnvironment(new StubProcess));
    return stub;
}

// One HTTP/1.0 exchange with the stand-in's control paths.
std::string Exchange(std::string const& request) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(Stub()->Port()));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A refused connection or a short send leaves the answer empty. MSG_NOSIGNAL turns a write to
    // a closed peer into an error in place of a SIGPIPE that would end the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        // In HTTP/1.0 the server closes the connection after its answer, so reading until recv
        // gives 0 collects the whole of it without parsing a length.
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    std::size_t const body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

std::string Post(std::string const& path, std::string const& body) {
    return Exchange("POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
}

std::string DecodeBase64(std::string const& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;
        // Each character adds six bits, and a byte leaves once eight are waiting. For "TW", 19 and
        // 22 give twelve bits, 1238; shifted right by 4 that is 77, 'M', with four bits kept for
        // the next byte. Padding and line breaks were skipped above.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string LastID() {
    // MySQL keeps this value per connection, so read it before another insert generates an id.
    return QueryOne("SELECT LAST_INSERT_ID()");
}

DataSourceRegistry* Registry() {
    static DataSourceRegistry* registry =
        new DataSourceRegistry;  // kept for the process, as the application does
    return registry;
}

// The catalogue's records that tests change: hosts and databases, and the layouts and fields learnt.
constexpr char const* kFixtureTables[] = {"security_datasource_hosts", "security_datasource_databases",
                                          "security_database_tables", "security_table_fields"};

void Reload() {
    // Site 1 is the id_site under which MakeSite inserts both data sources.
    for (char const* name : {kXMLSource, kRawSource}) Registry()->ReloadDataSource(1, name);
}

SessionInfo* MakeSite() {
    SessionInfo* site = TagSite();
    Stub()->Start();
    SetDataSourceRegistry(Registry());
    InstallDataSourceInterface();
    std::string const modules = DatabaseState().root + "/modules";
    std::filesystem::create_directories(modules);
    TagRegistry::SetModuleFolder(modules.c_str());
    osSetCurrentPlatformSpecificPath((DatabaseState().root + "/").c_str());
    for (char const* name : {kXMLSource, kRawSource}) {
        Exec(std::string(
                 "INSERT INTO orvik_internal.security_datasources (id_site,name,enabled) VALUES (1,'") +
             name + "','Y')");
        Exec(
            "INSERT INTO orvik_internal.security_datasource_hosts (id_datasource,name,port,username,password,"
            "enabled) VALUES (" +
            LastID() + ",'127.0.0.1','" + std::to_string(Stub()->Port()) + "','admin','host-pw','Y')");
    }
    site->SetToRoot();
    Registry()->RegisterDataSources(1);
    TagRegistry tags(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
    for (char const* module : {"fmxml_connector.so", "fmremote_connector.so"}) {
        // The folder and the module name are joined without a separator, so the folder macro must
        // end in one.
        osFile file((std::string(ORVIK_TEST_FM_MODULE_DIR) + module).c_str(), kFileTypeKeep, kOpenExisting);
        EXPECT_TRUE(tags.LoadTagModule(file)) << module;
    }
    site->RemoveFromRoot();
    std::string const raw =
        "(SELECT id FROM orvik_internal.security_datasources WHERE name='" + std::string(kRawSource) + "')";
    // Shop becomes rShop here, so an alias picks the database of this source where the plain name
    // exists under both.
    Exec(
        "UPDATE orvik_internal.security_datasource_databases SET alias=CONCAT('r', name) WHERE "
        "id_datasource=" +
        raw);
    Exec("UPDATE orvik_internal.security_datasource_databases SET enabled='Y'");
    Exec(
        "UPDATE orvik_internal.security_datasource_databases SET username='clerk', password='clerk-pw' "
        "WHERE name='Vault'");
    Exec(
        "UPDATE orvik_internal.security_datasource_databases SET extra='1' WHERE name='Mac' AND "
        "id_datasource=" +
        raw);
    Reload();
    // The records as made, for the tests that change them.
    Exec("CREATE DATABASE orvik_fixture");
    // CREATE TABLE ... AS SELECT copies columns and rows but no indexes. The column order stays,
    // which the SELECT * in ResetFixture relies on.
    for (char const* table : kFixtureTables)
        Exec(std::string("CREATE TABLE orvik_fixture.") + table + " AS SELECT * FROM orvik_internal." +
             table);
    return site;
}

// Puts back the host, database, layout and field records and the stand-in's fixture as they were made.
void ResetFixture() {
    for (char const* table : kFixtureTables) {
        Exec(std::string("DELETE FROM orvik_internal.") + table);
        Exec(std::string("INSERT INTO orvik_internal.") + table + " SELECT * FROM orvik_fixture." + table);
    }
    Reload();
    Post("/__stub/reset", "");
}

}  // namespace

// The site as made for each test: what an earlier test changed is put back at the first use in a test,
// so tests and pages pass alone, in any order and in one process.
SessionInfo* FileMakerSite() {
    // Both statics are set in the same first call, so the test that makes the site skips the
    // reset; a later test has another TestInfo and resets once, at its first use.
    static SessionInfo* site = MakeSite();
    static testing::TestInfo const* preparedFor = testing::UnitTest::GetInstance()->current_test_info();
    testing::TestInfo const* test = testing::UnitTest::GetInstance()->current_test_info();
    if (preparedFor != test) {
        preparedFor = test;
        ResetFixture();
    }
    return site;
}

int FileMakerStub::Port() {
    FileMakerSite();
    return Stub()->Port();
}

void FileMakerStub::Reset() {
    FileMakerSite();
    Post("/__stub/reset", "");
}

void FileMakerStub::Fault(std::string const& mode, int count) {
    Post("/__stub/fault", "{\"mode\": \"" + mode + "\", \"count\": " + std::to_string(count) + "}");
}

std::vector<std::string> FileMakerStub::Requests() {
    std::vector<std::string> requests;
    std::istringstream lines(Exchange("GET /__stub/log HTTP/1.0\r\n\r\n"));
    for (std::string line; std::getline(lines, line);) {
        std::size_t const at = line.find("\"raw\": \"");
        if (at == std::string::npos) continue;
        // The marker is eight characters long, counting its quotes and the space. Base64 has no
        // quote, so the next one ends the value.
        std::size_t const start = at + 8;
        requests.push_back(DecodeBase64(line.substr(start, line.find('"', start) - start)));
    }
    return requests;
}

std::string Visible(std::string const& text) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up pass through unchanged and do not compare as negative,
    // below 0x20.
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string RunFileMakerPage(std::string const& text) {
    PageRequest request(FileMakerSite());
    OXMakeAdminSession(request.Session());
    // Clears what setting up the administrator session may have left, so the transcript shows the
    // page's own result.
    request.ClearResult();
    LogCapture log;
    EvalResult const result = request.EvaluateText(text);
    std::string out = result.output;
    if (result.rc != 0 || result.code != 0)
        out += "\n=== result " + std::to_string(result.code) + "\n" + Visible(result.message) + "\n";
    for (auto const& [level, line] : log.Take())
        if (level <= 1) out += "=== log " + std::to_string(level) + " " + Visible(line) + "\n";
    for (std::string const& sent : FileMakerStub::Requests()) out += "=== request " + Visible(sent) + "\n";
    return out;
}

void UpdateDatabaseRecord(std::string const& database, std::string const& assignments) {
    // Comes before the update, because a first use of the site afterwards would restore the tables
    // and undo it.
    FileMakerSite();
    // "Vault" matches by name under both data sources, while "rVault" matches one record by its
    // alias.
    Exec("UPDATE orvik_internal.security_datasource_databases SET " + assignments + " WHERE name='" +
         database + "' OR alias='" + database + "'");
    Reload();
}

void UpdateHostRecords(std::string const& assignments) {
    FileMakerSite();
    Exec("UPDATE orvik_internal.security_datasource_hosts SET " + assignments);
    Reload();
}

}  // namespace orvik::test
