/*
 * Sends messages through orvik_log and checks where they arrive: on the console, in
 * OrvikErrors.txt in the current folder, and in the table orvik_internal._errors. Bits in the site
 * settings choose the destinations for levels 0 to 2. The fixture moves to a folder of its own,
 * empties the table and the stored preferences, and then runs the per-site start, which sets the
 * defaults; a test may then change bits and log. Later tests cover buffered writing, in child
 * processes, and destinations that are stored and read back.
 */
#include "capi/orvik_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "data/support/TestDatabase.h"
#include "foundation/osLogHook.h"
#include "foundation/osThread.h"
#include "runtime/SiteSettings.h"

namespace orvik {
namespace {

using test::Exec;
using test::Query;
using test::QueryOne;
using test::StartTestDatabase;

class OrvikLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestDatabase();
        char tmpl[] = "/tmp/orvik-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fFolder = tmpl;
        // The old folder is noted before the change, because TearDown has to return to it.
        ASSERT_EQ(getcwd(fOld, sizeof fOld), fOld);
        ASSERT_EQ(chdir(fFolder.c_str()), 0);
        Exec("DELETE FROM orvik_internal._errors");
        Exec(
            "DELETE FROM orvik_internal.global_prefs WHERE store_key LIKE 'log_%' OR store_key LIKE "
            "'orvik_%'");
        // Runs after the rows are deleted: it reads the stored preferences, and with none left the
        // settings return to their defaults, whatever an earlier test set.
        orvik_CAPIStaticInitPerSite();
    }
    void TearDown() override {
        // Leaves the folder before deleting it, so the process doesn't stay in a removed
        // directory.
        ASSERT_EQ(chdir(fOld), 0);
        std::filesystem::remove_all(fFolder);
    }
    static void Set(SiteSettings::Word word, int value) { GetSiteSettings(nullptr)->Set(word, value); }
    // Reads the file anew on each call. A file that doesn't exist gives an empty text, so a search
    // in it finds nothing and doesn't fail.
    std::string FileText() const {
        std::ifstream in(fFolder + "/OrvikErrors.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // What one call printed on the console.
    static std::string Console(int level, std::string const& text) {
        ::testing::internal::CaptureStdout();
        // The text goes in as an argument and not as the format, so a percent sign in it would
        // stay as it is.
        orvik_log(level, "%s", text.c_str());
        return ::testing::internal::GetCapturedStdout();
    }

    std::string fFolder;
    char fOld[4096];
};

// "[MM/DD/YY HH:MM:SS] "
void ExpectStamp(std::string const& line) {
    // The stamp takes 20 characters: "[" at 0, slashes at 3 and 6, the first colon at 12 and "] "
    // at 18 and 19. The message therefore starts at 20, where the tests cut. The length must be
    // asserted first, since substr throws when it starts past the end.
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[3], '/');
    EXPECT_EQ(line[6], '/');
    EXPECT_EQ(line[12], ':');
    EXPECT_EQ(line.substr(18, 2), "] ");
}

TEST_F(OrvikLogTest, DefaultsSendCriticalEverywhereAndTheRestToTheConsole) {
    std::string const critical = Console(0, "disk on fire");
    ExpectStamp(critical);
    EXPECT_EQ(critical.substr(20), "disk on fire\n");
    EXPECT_NE(FileText().find("] disk on fire\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((fFolder + "/OrvikErrors.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the error file is the service user's alone";
    EXPECT_EQ(QueryOne("SELECT CONCAT(code, ':', message) FROM orvik_internal._errors"), "0:disk on fire");

    EXPECT_EQ(Console(1, "warned").substr(20), "warned\n");
    EXPECT_EQ(Console(2, "detail").substr(20), "detail\n");
    EXPECT_EQ(FileText().find("warned"), std::string::npos);
    // Still the one row of the critical message: the warning and the detail reached just the
    // console.
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal._errors"), "1");
}

TEST_F(OrvikLogTest, LevelsByDestinationBits) {
    // The bits are combined with |. Here the console bit is left out, so nothing is printed, and 0
    // for the details silences them.
    Set(SiteSettings::kLogWarning, kLogFile | kLogTable);
    Set(SiteSettings::kLogDetail, 0);
    EXPECT_EQ(Console(1, "to file and table"), "");
    EXPECT_NE(FileText().find("] to file and table\n"), std::string::npos);
    EXPECT_EQ(QueryOne("SELECT code FROM orvik_internal._errors WHERE message='to file and table'"), "1");

    EXPECT_EQ(Console(2, "silent"), "");
    Set(SiteSettings::kLogCritical, 0);
    EXPECT_EQ(Console(3, "console only").substr(20), "console only\n");  // whatever the settings say
    EXPECT_EQ(FileText().find("console only"), std::string::npos);
    // Levels outside 0 to 3 are dropped without an error: nothing is printed and the call still
    // returns 0.
    EXPECT_EQ(Console(4, "nowhere"), "");
    EXPECT_EQ(Console(-1, "nowhere"), "");
    EXPECT_EQ(orvik_log(4, "x"), 0);
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal._errors"), "1");
}

TEST_F(OrvikLogTest, LongMessagesAreCutPerDestination) {
    std::string const s512(512, 'a');
    std::string const s513(513, 'b');
    EXPECT_EQ(Console(3, s512).substr(20), s512 + "\n");
    // The console takes 512 characters with the dots counted in: 513 become 509 plus three dots.
    EXPECT_EQ(Console(3, s513).substr(20), std::string(509, 'b') + "...\n");

    Set(SiteSettings::kLogCritical, kLogFile | kLogTable);
    std::string const s250(250, 'c');
    std::string const s251(251, 'd');
    orvik_log(0, "%s", s250.c_str());
    orvik_log(0, "%s", s251.c_str());
    EXPECT_EQ(QueryOne("SELECT message FROM orvik_internal._errors WHERE message LIKE 'c%'"), s250);
    // The table counts differently: 250 characters are kept and the dots come on top, so 251
    // become 253.
    EXPECT_EQ(QueryOne("SELECT message FROM orvik_internal._errors WHERE message LIKE 'd%'"),
              std::string(250, 'd') + "...");
    EXPECT_NE(FileText().find("] " + s251 + "\n"), std::string::npos);  // the file sees it whole

    // The message itself ends at 2047 characters, without dots. The second search makes sure that
    // not one letter more got through.
    std::string const s3000(3000, 'e');
    orvik_log(0, "%s", s3000.c_str());
    EXPECT_NE(FileText().find("] " + std::string(2047, 'e') + "\n"), std::string::npos);
    EXPECT_EQ(FileText().find(std::string(2048, 'e')), std::string::npos);
}

TEST_F(OrvikLogTest, QuotesReachTheTableUnchanged) {
    Set(SiteSettings::kLogCritical, kLogTable);
    // The C literal "\\" is a single backslash, and it must come back from the table as one, like
    // the quotes.
    orvik_log(0, "it's a 'quote' \\ and a backslash");
    EXPECT_EQ(QueryOne("SELECT message FROM orvik_internal._errors"), "it's a 'quote' \\ and a backslash");
}

TEST_F(OrvikLogTest, AFailingTableInsertDoesNotLogIntoTheTableAgain) {
    // The storage layer reports a failed statement as a warning; with warnings going to the table, the
    // report of a failed insert must not become another insert.
    orvik_InstallLogWriter();
    Set(SiteSettings::kLogCritical, kLogTable);
    Set(SiteSettings::kLogWarning, kLogFile | kLogTable);
    // With the table out of the way the insert of "lost row" has to fail, and its report comes
    // back through the log writer as a warning.
    Exec("RENAME TABLE orvik_internal._errors TO orvik_internal._errors_away");
    orvik_log(0, "lost row");
    // Put back before the checks, because the count below and the later tests need the table.
    Exec("RENAME TABLE orvik_internal._errors_away TO orvik_internal._errors");
    osSetLogWriter(nullptr);
    // "lost row" doesn't contain this name, so the match can only come from the report about the
    // failed statement.
    EXPECT_NE(FileText().find("_errors"), std::string::npos);  // the report reached the file
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal._errors"), "0");
}

// The error file of a death test's child, which runs in a folder of its own: named by the parent's
// process id, so that the parent finds it.
std::string ChildErrorFile(pid_t parent) {
    return "/tmp/orvik-log-child-of-" + std::to_string(parent) + ".txt";
}
// Runs in the child, where getppid() gives the same number that the parent gets from getpid().
std::string ChildErrorFileQuery() {
    return ChildErrorFile(getppid());
}

// Buffered (as the server program runs), a line waits for the next flush: the flusher's short timer
// writes it without anyone asking, and a crash report writes what still waits.
TEST_F(OrvikLogTest, BufferedLinesReachTheFileOnATimerAndBeforeACrashReport) {
    // With this style the child starts the test binary afresh instead of going on from a fork.
    // SetUp runs there again, and no threads of the parent are half copied.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Set(SiteSettings::kLogCritical, kLogFile);
    // The child looks up to 500 times, 10 ms apart, so it waits about five seconds at most. It
    // reports by exit code, as its own checks wouldn't reach the parent.
    EXPECT_EXIT(
        {
            orvik_logStartBuffering();
            orvik_log(0, "on the timer");
            for (int i = 0; i < 500 && FileText().find("] on the timer\n") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::_Exit(FileText().find("] on the timer\n") == std::string::npos ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string const crashFile = ChildErrorFile(getpid());
    // Removes a file left by an earlier process with the same id, which could make the check below
    // pass wrongly.
    std::filesystem::remove(crashFile);
    // The handler catches SIGSEGV, reports it and aborts, so the child must end by SIGABRT. The
    // exit with 0 is reached only if the signal didn't end the process, and then the test fails.
    EXPECT_EXIT(
        {
            orvik_SetErrorFileQuery(&ChildErrorFileQuery);
            osThread::SetSignalHandlers();
            orvik_logStartBuffering();
            orvik_log(0, "before the crash");
            raise(SIGSEGV);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "Bad UNIX signal caught");
    std::ifstream in(crashFile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("] before the crash\n"), std::string::npos);
    std::filesystem::remove(crashFile);
}

TEST_F(OrvikLogTest, DestinationsAreStoredAndReadBackAtSiteStart) {
    EXPECT_EQ(orvik_logSetDestination(1, 6), 0);
    EXPECT_EQ(GetSiteSettings(nullptr)->Get(SiteSettings::kLogWarning), 6);
    EXPECT_EQ(orvik_logSetDestination(1, 2), 0);  // the second store updates the row
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.global_prefs WHERE store_key='log_warning_dest'"),
              "1");
    // Returns 0 like a successful store, so a caller can't tell from the result that the level was
    // unknown.
    EXPECT_EQ(orvik_logSetDestination(7, 6), 0);  // other levels change nothing
    Exec("INSERT INTO orvik_internal.global_prefs SET store_key='log_detail_pref', data='loud'");
    Exec("INSERT INTO orvik_internal.global_prefs SET store_key='orvik_classic_enabled', data='Xyes'");
    Exec("INSERT INTO orvik_internal.global_prefs SET store_key='orvik_apps_enabled', data='N'");
    // Set to values other than the defaults, so that the checks for 1 and -1 show that the start
    // resets them.
    Set(SiteSettings::kErrorLevel, 2);
    Set(SiteSettings::kRecursionLimit, 9);

    orvik_CAPIStaticInitPerSite();
    SiteSettings const* s = GetSiteSettings(nullptr);
    // No row was stored for this level, so it gets the default, 7.
    EXPECT_EQ(s->Get(SiteSettings::kLogCritical), 7);
    EXPECT_EQ(s->Get(SiteSettings::kLogWarning), 2);
    EXPECT_EQ(s->Get(SiteSettings::kLogDetail), 0);  // not a number: silent, not the default
    // "Xyes" gives -1, "N" gives 0 and a missing row gives 0, so this setting has more than two
    // states.
    EXPECT_EQ(s->Get(SiteSettings::kClassicMode), -1);
    EXPECT_EQ(s->Get(SiteSettings::kPackagedApps), 0);
    EXPECT_EQ(s->Get(SiteSettings::kErrorLevel), 1);
    EXPECT_EQ(s->Get(SiteSettings::kRecursionLimit), -1);

    // Removes the two orvik_ rows but not the log_ ones. Without rows the packaged apps are on and
    // the classic mode is 0.
    Exec("DELETE FROM orvik_internal.global_prefs WHERE store_key LIKE 'orvik_%'");
    orvik_CAPIStaticInitPerSite();
    // s was fetched before the second start and sees the new values: the settings object is
    // refilled in place.
    EXPECT_EQ(s->Get(SiteSettings::kPackagedApps), 1);
    EXPECT_EQ(s->Get(SiteSettings::kClassicMode), 0);
}

}  // namespace
}  // namespace orvik
