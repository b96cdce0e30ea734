/*
 * Tests the embedded database and the storage manager against a live engine inside the test
 * process. Values are stored and read back through the manager, and several tests also look past
 * it, at the table rows or the preference files, to see where the bytes went. Keys beginning with
 * local^ lead to files, global^ to a table shared by the sites, and other keys to a table with a
 * site id. The engine starts once per process and stays up, so the fixture empties both tables and
 * the folder before each of its tests, and tests with a table of their own drop it at both ends.
 */
#include "data/StorageManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "data/support/TestDatabase.h"

namespace orvik::test {
namespace {

class StorageManagerTest : public ::testing::Test {
protected:
    // The engine has to run before the two DELETE statements can. With an error code passed in, a
    // folder that cannot be opened gives an empty loop instead of an exception.
    void SetUp() override {
        StartTestDatabase();
        Exec("DELETE FROM orvik_internal.global_prefs");
        Exec("DELETE FROM orvik_internal.site_prefs");
        std::error_code ec;
        for (auto const& entry : std::filesystem::directory_iterator(TestPreferenceFolder(), ec))
            std::filesystem::remove_all(entry.path(), ec);
    }

    StorageManager* S() { return StorageManager::Instance(); }

    // Gives the value, or the error code in angle brackets, so that one string comparison covers
    // success and failure. size goes in as the room and comes back as the bytes delivered; if it
    // claimed more than was written, the # filling would show in the result.
    std::string Get(char const* key, unsigned room = 1000) {
        std::string buffer(room, '#');
        unsigned size = room;
        int const rc = S()->GetData(key, buffer.data(), &size, 0);
        if (rc != 0) return "<" + std::to_string(rc) + ">";
        return buffer.substr(0, size);
    }
    // Opened as binary to compare bytes unchanged; a missing file gives its own text, so it cannot
    // be taken for an empty one.
    std::string FileText(std::string const& name) {
        std::ifstream in(TestPreferenceFolder() + "/" + name, std::ios::binary);
        if (!in) return "<no file>";
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(EmbeddedDatabaseTest, RunsOnceWithoutNetworkAndHoldsItsFolder) {
    StartTestDatabase();
    EXPECT_TRUE(EmbeddedDatabase::IsRunning());
    EXPECT_EQ(EmbeddedDatabase::Start(DatabaseState().root.c_str()), kErrInvalidParam);
    EXPECT_EQ(QueryOne("SELECT @@skip_networking"), "1");
    EXPECT_EQ(QueryOne("SELECT @@sql_mode"), "");
    EXPECT_EQ(QueryOne("SELECT @@explicit_defaults_for_timestamp"), "0");
    EXPECT_EQ(QueryOne("SELECT @@character_set_connection"), "latin1");
    // Another holder of the folder lock is refused at once.
    std::string const lock = std::string(EmbeddedDatabase::DataFolder()) + "/orvik.lock";
    // A flock lock belongs to the open file, not to the process, so a second open here meets the
    // engine's lock just as another process would.
    int const fd = ::open(lock.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(EmbeddedDatabaseTest, StartKeepsTheProcessUmask) {
    // The test database starts in this process only once; compare against a umask set before.
    if (DatabaseState().started) GTEST_SKIP() << "engine already started in this process";
    mode_t const before = ::umask(027);
    StartTestDatabase();
    // The mask can be read only by setting it, so this one call both restores the old mask and
    // yields what the start left behind.
    mode_t const after = ::umask(before);
    EXPECT_EQ(after, 027u);
}

// The value is a std::string and not a C string because some cases hold zero bytes.
struct RoutingCase {
    char const* key;
    std::string value;
    char const* where;  // "file", "global", "site"
};

TEST_F(StorageManagerTest, KeysRouteByPrefixAndKeepTheirBytes) {
    // Ten bytes take in the literal's closing zero, so the value has one zero byte inside and one
    // at its end, next to quotes, a backslash and bytes outside ASCII.
    std::string const binary("a\0b'\\\"\x1a\xff\n", 10);
    RoutingCase const cases[] = {
        {"local^plain", "hello", "file"},
        {"LoCaL^Binary", binary, "file"},
        {"local^empty", "", "file"},
        {"global^setting", "on", "global"},
        {"GLOBAL^Binary", binary, "global"},
        {"site.setting", "x", "site"},
        {"localish", binary, "site"},
        {"quote'and\\back", "q", "site"},
        {"global^quote'and\\back", "q", "global"},
    };
    for (RoutingCase const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(S()->StoreData(c.key, c.value.data(), static_cast<unsigned>(c.value.size())), 0);
        // Preset to a wrong number, to prove that HasData writes the size even for an empty value.
        unsigned size = 12345;
        EXPECT_TRUE(S()->HasData(c.key, &size));
        EXPECT_EQ(size, c.value.size());
        EXPECT_EQ(Get(c.key), c.value);
        std::string const where = c.where;
        std::string k = c.key;
        std::string escaped;
        // Escapes the key for the test's own queries: quote'and\back is sent with a backslash
        // before the quote and a second one before the backslash. The expected text below uses the
        // plain key, as the row must hold it unescaped.
        for (char ch : k) {
            if (ch == '\'' || ch == '\\') escaped += '\\';
            escaped += ch;
        }
        if (where == "file") {
            EXPECT_EQ(FileText(c.key), c.value);
        } else if (where == "global") {
            // The prefix is part of the stored key, in the letter case given: storing on under
            // global^setting must give global^setting=2.
            EXPECT_EQ(QueryOne("SELECT CONCAT(store_key, '=', size) FROM orvik_internal.global_prefs WHERE "
                               "store_key='" +
                               escaped + "'"),
                      k + "=" + std::to_string(c.value.size()));
        } else {
            // Rows of the site table carry the site id, here 1, in front of the key.
            EXPECT_EQ(QueryOne("SELECT CONCAT(site_id, ':', store_key) FROM orvik_internal.site_prefs WHERE "
                               "store_key='" +
                               escaped + "'"),
                      "1:" + k);
        }
    }
    // Rows are found in any letter case; a file's name is the key as given.
    EXPECT_EQ(Get("Global^Setting"), "on");
    // The number is the code of a missing key, which the later tests compare as kErrInvalidParam.
    EXPECT_EQ(Get("local^PLAIN"), "<-9956>");
}

TEST_F(StorageManagerTest, StoringAgainReplacesTheValueAndKeepsOneRow) {
    for (char const* key : {"global^again", "again", "local^again"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(S()->StoreData(key, "first", 5), 0);
        // The same bytes again change no row; that is still a success.
        EXPECT_EQ(S()->StoreData(key, "first", 5), 0);
        EXPECT_EQ(S()->StoreData(key, "second!", 7), 0);
        EXPECT_EQ(Get(key), "second!");
    }
    // Three stores under one key leave one row. The global table also holds one, for global^again,
    // since the fixture emptied it and the local key went to a file.
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.site_prefs WHERE store_key='again'"), "1");
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.global_prefs"), "1");
}

TEST_F(StorageManagerTest, ShortBuffersMissingKeysAndRemoval) {
    for (char const* key : {"local^short", "global^short", "short"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(S()->StoreData(key, "0123456789", 10), 0);
        // A buffer that is too small is no error: the first bytes are copied, size says how many,
        // and the call returns 0. With no room at all the result is likewise a success of length
        // 0.
        EXPECT_EQ(Get(key, 4), "0123");
        EXPECT_EQ(Get(key, 0), "");
        EXPECT_EQ(S()->RemoveData(key), 0);
        EXPECT_FALSE(S()->HasData(key, nullptr));
        // Preset to 99 so that the zero checked below must come from the failed call itself.
        unsigned size = 99;
        char buffer[8];
        EXPECT_EQ(S()->GetData(key, buffer, &size, 0), kErrInvalidParam);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(S()->RemoveData(key), 0);  // nothing stored: still 0
    }
    unsigned size = 4;
    EXPECT_EQ(S()->GetData("key", nullptr, &size, 0), kErrInvalidParam);
    EXPECT_EQ(S()->GetData(nullptr, &size, &size, 0), kErrInvalidParam);
    EXPECT_EQ(S()->StoreData("global^null", nullptr, 3), kErrInvalidParam);
    // A null pointer is refused even with length 0; an empty value needs a valid pointer, as in
    // the local^empty case above.
    EXPECT_EQ(S()->StoreData("local^null", nullptr, 0), kErrInvalidParam);
}

TEST_F(StorageManagerTest, HostileKeysAreRefused) {
    // Both long keys have 256 characters in all: the second is the 6 of local^ and 250 more.
    std::string const longKey(256, 'k');
    std::string const longLocal = "local^" + std::string(250, 'k');
    // The rest of a local key becomes part of a file name, so slashes, backslashes and a bare ..
    // are refused, whatever the letter case of the prefix. The five calls below must agree, so
    // that a key that cannot be stored cannot be read or removed either.
    for (char const* key : {"local^../escape", "local^a/b", "local^..", "LOCAL^a\\b", "local^/etc/passwd",
                            longKey.c_str(), longLocal.c_str()}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(S()->StoreData(key, "x", 1), kErrInvalidParam);
        EXPECT_FALSE(S()->HasData(key, nullptr));
        unsigned size = 1;
        char c;
        EXPECT_EQ(S()->GetData(key, &c, &size, 0), kErrInvalidParam);
        void* block;
        EXPECT_EQ(S()->GetDataPtr(key, &block, &size), kErrInvalidParam);
        EXPECT_EQ(S()->RemoveData(key), kErrInvalidParam);
    }
    EXPECT_FALSE(std::filesystem::exists(DatabaseState().root + "/escape"));
    // Quotes in database keys are data, not SQL.
    EXPECT_EQ(S()->StoreData("x' OR '1'='1", "v", 1), 0);
    EXPECT_EQ(S()->StoreData("y", "w", 1), 0);
    // Put into the statement unescaped, this key would match each row and delete y as well; y
    // still being there shows that one row was meant.
    EXPECT_EQ(S()->RemoveData("x' OR '1'='1"), 0);
    EXPECT_EQ(Get("y"), "w");
}

TEST_F(StorageManagerTest, ValuesTooLargeForTheColumnAreRefused) {
    std::string const big(70000, 'b');
    // A value that does not fit is refused whole, not stored cut off, which the missing key on the
    // next line confirms.
    EXPECT_EQ(S()->StoreData("global^big", big.data(), static_cast<unsigned>(big.size())), kErrOverflow);
    EXPECT_FALSE(S()->HasData("global^big", nullptr));
    // 65535 bytes is the largest value the test expects the column to take; the file store below
    // accepts 70000.
    std::string const fits(65535, 'f');
    EXPECT_EQ(S()->StoreData("global^fits", fits.data(), static_cast<unsigned>(fits.size())), 0);
    EXPECT_EQ(Get("global^fits", 70000), fits);
    EXPECT_EQ(S()->StoreData("local^big", big.data(), static_cast<unsigned>(big.size())), 0);
}

TEST_F(StorageManagerTest, FailedReadReportsFailureWithSizeZero) {
    ASSERT_EQ(S()->StoreData("global^r", "abc", 3), 0);
    // With its table renamed, each statement on it fails with error 1146 while the connection
    // itself stays good.
    Exec("RENAME TABLE orvik_internal.global_prefs TO orvik_internal.global_prefs_away");
    LogCapture log;
    char buffer[8];
    unsigned size = sizeof buffer;
    // A failed statement gives -3000, so a caller can tell it from a missing key; HasData has no
    // such second answer and says false for both.
    EXPECT_EQ(S()->GetData("global^r", buffer, &size, 0), -3000);
    EXPECT_EQ(size, 0u);
    void* block = nullptr;
    EXPECT_EQ(S()->GetDataPtr("global^r", &block, &size), -3000);
    EXPECT_EQ(S()->StoreData("global^r", "x", 1), -3000);
    EXPECT_FALSE(S()->HasData("global^r", nullptr));
    // Renamed back before the fatal assertion on the log, which could otherwise end the test with
    // the table gone for those that follow.
    Exec("RENAME TABLE orvik_internal.global_prefs_away TO orvik_internal.global_prefs");
    auto lines = log.Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].first, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the engine's own message open.
    EXPECT_EQ(lines[0].second.rfind("StorageManager got an error from MySQL. errno=1146 \"", 0), 0u)
        << lines[0].second;
}

TEST_F(StorageManagerTest, HandedOutBlocks) {
    for (char const* key : {"local^block", "global^block", "block"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(S()->StoreData(key, "abc\0e", 5), 0);
        void* block = nullptr;
        unsigned size = 0;
        ASSERT_EQ(S()->GetDataPtr(key, &block, &size), 0);
        EXPECT_EQ(std::string(static_cast<char*>(block), size), std::string("abc\0e", 5));
        void* second = nullptr;
        // One block per key may be out at a time: a second request fails until the first is
        // released, and a second release fails too.
        EXPECT_EQ(S()->GetDataPtr(key, &second, &size), kErrUnknown);
        // Written through the block on purpose: the reads after the loop tell by the X whether the
        // stored value changed with it.
        static_cast<char*>(block)[0] = 'X';
        EXPECT_EQ(S()->ReleaseDataPtr(key), 0);
        EXPECT_EQ(S()->ReleaseDataPtr(key), kErrInvalidParam);
    }
    // A file's block is the file itself; a row's block is a copy.
    EXPECT_EQ(Get("local^block"), std::string("Xbc\0e", 5));
    EXPECT_EQ(Get("global^block"), std::string("abc\0e", 5));
    void* block;
    unsigned size;
    EXPECT_EQ(S()->GetDataPtr("global^missing", &block, &size), kErrInvalidParam);
    EXPECT_EQ(S()->GetDataPtr("local^missing", &block, &size), kErrInvalidParam);
}

TEST_F(StorageManagerTest, StoringOverAHandedOutFileLeavesTheBlockReadable) {
    // A handed-out file block is a mapping of the file: storing a shorter value under the key while it
    // is out must not cut the mapped pages from under the holder.
    std::string const first(3 * 4096, 'a');
    ASSERT_EQ(S()->StoreData("local^mapped", first.data(), static_cast<unsigned>(first.size())), 0);
    void* block = nullptr;
    unsigned size = 0;
    ASSERT_EQ(S()->GetDataPtr("local^mapped", &block, &size), 0);
    ASSERT_EQ(size, first.size());
    EXPECT_EQ(S()->StoreData("local^mapped", "b", 1), 0);
    EXPECT_EQ(std::string(static_cast<char*>(block), size), first);
    EXPECT_EQ(S()->ReleaseDataPtr("local^mapped"), 0);
    // Releasing the old block must not bring its bytes back over the newer value.
    EXPECT_EQ(Get("local^mapped"), "b");
    EXPECT_EQ(FileText("local^mapped"), "b");
    // Nothing but the key's file is left in the folder.
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(TestPreferenceFolder())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    struct stat st;
    ASSERT_EQ(::stat((TestPreferenceFolder() + "/local^mapped").c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a killed write leaves is removed by the next start's login; nothing else of the folder is.
TEST_F(StorageManagerTest, LoginRemovesTheTemporariesOfKilledWrites) {
    std::string const folder = TestPreferenceFolder();
    ASSERT_EQ(S()->StoreData("local^kept", "v", 1), 0);
    // Leftovers are known by .store- and exactly six more characters. The first two names fit and
    // must go; the others have five or seven characters, or lack the leading dot, and must stay.
    for (char const* name :
         {".store-Ab3xY9", ".store-000000", ".store-short", ".store-Ab3xY9z", "store-Ab3xY9"})
        std::ofstream(folder + "/" + name) << "left";
    std::string const elsewhere = folder + "/../outside-target";
    std::ofstream(elsewhere) << "not ours to remove";
    // The name fits the pattern, but it is a link and not a plain file, so it has to survive.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (folder + "/.store-Link00").c_str()), 0);

    // Logging in again stands for the next start: the clean-up happens within this call.
    ASSERT_EQ(S()->SetStorageLogin("localhost", "orvik", ""), 0);
    std::set<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"local^kept", ".store-short", ".store-Ab3xY9z", "store-Ab3xY9",
                                           ".store-Link00"}));
    EXPECT_EQ(Get("local^kept"), "v");
    // The target lies outside the folder the fixture empties, so the test removes it itself.
    std::filesystem::remove(elsewhere);
}

TEST_F(StorageManagerTest, ExecuteRowsNullsAndInsertIds) {
    Exec("DROP TABLE IF EXISTS orvik_internal.t_exec");
    // The unique index on the first ten bytes of v makes the third insert fail with error 1062;
    // the NULL in between is no duplicate.
    Exec("CREATE TABLE orvik_internal.t_exec (id INT AUTO_INCREMENT PRIMARY KEY, v BLOB, UNIQUE(v(10)))");
    int insertId = -1;
    EXPECT_EQ(S()->Execute("INSERT INTO orvik_internal.t_exec (v) VALUES ('a\\0b')", nullptr, &insertId), 0);
    EXPECT_EQ(insertId, 1);
    EXPECT_EQ(S()->Execute("INSERT INTO orvik_internal.t_exec (v) VALUES (NULL)", nullptr, &insertId), 0);
    EXPECT_EQ(insertId, 2);
    // After a failure the id is still the connection's last one.
    insertId = -1;
    LogCapture log;
    EXPECT_EQ(S()->Execute("INSERT INTO orvik_internal.t_exec (v) VALUES ('a\\0b')", nullptr, &insertId),
              -3000);
    EXPECT_EQ(insertId, 2);
    auto lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 1);
    EXPECT_EQ(lines[0].second.rfind("StoreManDB::Execute failed. errno=1062 \"", 0), 0u);

    StorageRows rows;
    // A row already in the vector shows that results are appended: a failed query leaves the one
    // row, and the next adds two, so its first row is rows[1].
    rows.push_back({new CharBuffer("kept", -1)});
    EXPECT_EQ(S()->Execute("SELECT nonsense FROM nowhere", &rows, nullptr), -3000);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(S()->Execute("SELECT id, v FROM orvik_internal.t_exec ORDER BY id", &rows, nullptr), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::string(rows[1][1]->Data(), rows[1][1]->Length()), std::string("a\0b", 3));
    EXPECT_EQ(rows[2][1]->Length(), 0);  // NULL
    // Also disposes of the buffer made above; the test frees none of them itself.
    StorageManager::KillRows(rows);
    EXPECT_TRUE(rows.empty());
    // A statement with rows but no vector leaves the connection usable.
    EXPECT_EQ(S()->Execute("SELECT * FROM orvik_internal.t_exec", nullptr, nullptr), 0);
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.t_exec"), "2");
    Exec("DROP TABLE orvik_internal.t_exec");
}

// Parameters go in as the bytes of string literals, and a statement kept prepared sees a table changed
// since.
TEST_F(StorageManagerTest, PreparedStatementsTakeTextsAsStringLiterals) {
    Exec("DROP TABLE IF EXISTS orvik_internal.t_prep");
    Exec("CREATE TABLE orvik_internal.t_prep (id INT AUTO_INCREMENT PRIMARY KEY, k CHAR(20), v LONGBLOB)");
    // Eleven bytes leave out the final z, so the value ends in a zero byte that must survive the
    // round trip.
    std::string const quoted("it's \\ \"q\"\0z", 11);
    std::string const big(70000, 'x');
    char const insert[] = "INSERT INTO orvik_internal.t_prep (k, v) VALUES (?, ?)";
    EXPECT_EQ(S()->ExecutePrepared(insert, {"Key", quoted}), 0);
    EXPECT_EQ(S()->ExecutePrepared(insert, {"big", big}), 0);
    Exec("INSERT INTO orvik_internal.t_prep (k, v) VALUES ('none', NULL)");

    // The comparison is a computed column: 11 and 70000 bytes give 1, while a NULL value makes it
    // NULL, with 0 as its number.
    char const select[] = "SELECT v, id, LENGTH(v) > 5 FROM orvik_internal.t_prep WHERE k = ? ORDER BY id";
    struct Case {
        char const* key;
        std::string value;  // "-" for NULL
        long long id;
    };
    for (Case const& c : {Case{"key", quoted, 1}, Case{"BIG", big, 2}, Case{"none", "-", 3}}) {
        std::vector<StorageCell> row;
        ASSERT_EQ(S()->ExecutePreparedRow(select, {c.key}, &row), 0) << c.key;
        ASSERT_EQ(row.size(), 3u) << c.key << ": the key compares as a string literal would";
        EXPECT_EQ(row[0].null, c.value == "-") << c.key;
        EXPECT_EQ(row[0].bytes, c.value == "-" ? "" : c.value) << c.key;
        EXPECT_EQ(row[1].number, c.id) << c.key;
        EXPECT_EQ(row[2].null, c.value == "-") << c.key;
        EXPECT_EQ(row[2].number, c.value == "-" ? 0 : 1) << c.key;
    }
    EXPECT_EQ(QueryOne("SELECT v FROM orvik_internal.t_prep WHERE id = 1"), quoted);

    // A new first column shifts the others in the table; the same select text must still give v,
    // id and the comparison in this order.
    Exec("ALTER TABLE orvik_internal.t_prep ADD COLUMN w INT DEFAULT 7 FIRST");
    // The vector starts with a cell in it: three cells afterwards mean that it was replaced, not
    // added to.
    std::vector<StorageCell> row{StorageCell{}};
    ASSERT_EQ(S()->ExecutePreparedRow(select, {"key"}, &row), 0);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[1].number, 1);

    LogCapture log;
    EXPECT_EQ(S()->ExecutePreparedRow(select, {}, &row), -9956) << "a parameter missing";
    EXPECT_TRUE(row.empty());
    EXPECT_EQ(S()->ExecutePreparedRow(nullptr, {}, &row), -9956);
    EXPECT_EQ(S()->ExecutePrepared(nullptr, {}), -9956);
    EXPECT_EQ(S()->ExecutePreparedRow("SELECT nonsense FROM orvik_internal.nowhere WHERE k = ?", {"a"}, &row),
              -3000);
    // Preset to 1 so that the zero below proves a failed statement resets it. The insert fails
    // because id 1 is taken.
    unsigned long long affected = 1;
    EXPECT_EQ(S()->ExecutePrepared("INSERT INTO orvik_internal.t_prep (id, k) VALUES (?, ?)", {"1", "dup"},
                                   &affected),
              -3000);
    EXPECT_EQ(affected, 0u);
    auto lines = log.Take();
    // Five calls failed but two lines were logged: the three refused for their arguments leave no
    // line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second.rfind("StoreManDB::Execute failed. errno=1146 \"", 0), 0u) << lines[0].second;
    EXPECT_EQ(lines[1].second.rfind("StoreManDB::Execute failed. errno=1062 \"", 0), 0u) << lines[1].second;
    Exec("DROP TABLE orvik_internal.t_prep");
}

// Whole numbers go in as numbers: they find rows of an integer column by its key (none beyond the
// column's range), are stored as given, and a mark may take a text in one run and a number in the next.
TEST_F(StorageManagerTest, PreparedStatementsTakeWholeNumbers) {
    Exec("DROP TABLE IF EXISTS orvik_internal.t_num");
    Exec("CREATE TABLE orvik_internal.t_num (id INT PRIMARY KEY, k CHAR(20), n INT)");
    char const insert[] = "INSERT INTO orvik_internal.t_num (id, k, n) VALUES (?, ?, ?)";
    ASSERT_EQ(S()->ExecutePrepared(insert, {1, "one", -15}), 0);
    ASSERT_EQ(S()->ExecutePrepared(insert, {2147483647LL, "max", 0}), 0);
    ASSERT_EQ(S()->ExecutePrepared(insert, {"3", "three", "7"}), 0) << "texts into the same marks";
    EXPECT_EQ(QueryOne("SELECT GROUP_CONCAT(id, ':', n ORDER BY id) FROM orvik_internal.t_num"),
              "1:-15,3:7,2147483647:0");

    char const select[] = "SELECT k, n FROM orvik_internal.t_num WHERE id = ? AND k = ?";
    struct Case {
        StorageParam id;
        char const* key;
        char const* found;  // null: no row
    };
    // 2147483648 is one more than an INT holds and must find nothing; wrapped or cut to the limit
    // it could hit a stored row. The pair of 1 and max finds nothing because both conditions have
    // to hold.
    Case const cases[] = {{1, "ONE", "one"},     {2147483647LL, "max", "max"},   {"3", "three", "three"},
                          {3, "three", "three"}, {2147483648LL, "max", nullptr}, {-1, "one", nullptr},
                          {1, "max", nullptr}};
    for (Case const& c : cases) {
        std::vector<StorageCell> row;
        ASSERT_EQ(S()->ExecutePreparedRow(select, {c.id, c.key}, &row), 0) << c.key;
        // Finding no row is a success: the call returns 0 and the vector is empty.
        if (!c.found) {
            EXPECT_TRUE(row.empty()) << c.id.number << " " << c.key;
            continue;
        }
        ASSERT_EQ(row.size(), 2u) << c.key;
        EXPECT_EQ(row[0].bytes, c.found);
    }
    unsigned long long affected = 0;
    ASSERT_EQ(S()->ExecutePrepared("UPDATE orvik_internal.t_num SET n = ? WHERE id = ?", {-7, 1}, &affected),
              0);
    EXPECT_EQ(affected, 1u);
    EXPECT_EQ(QueryOne("SELECT n FROM orvik_internal.t_num WHERE id = 1"), "-7");
    Exec("DROP TABLE orvik_internal.t_num");
}

// One row read with its whole numbers as numbers and the rest as bytes; the columns stay bound from
// one run to the next, also across runs that drop the rows, and are bound again when a column's type
// changes.
TEST_F(StorageManagerTest, PreparedRowGivesNumbersAndBytes) {
    Exec("DROP TABLE IF EXISTS orvik_internal.t_row");
    Exec(
        "CREATE TABLE orvik_internal.t_row (id INT AUTO_INCREMENT PRIMARY KEY, k CHAR(20), v LONGBLOB, "
        "u BIGINT UNSIGNED)");
    std::string const big(70000, 'y');
    // Two rows have the key c, with ids 3 and 4; ordered by id, the one with the NULL value comes
    // first and is the one returned. The large number is 2 to the 64th less 1, the top of the
    // unsigned range.
    Exec(
        "INSERT INTO orvik_internal.t_row (k, v, u) VALUES ('a', 'a\\0b', 18446744073709551615), "
        "('b', REPEAT('y', 70000), NULL), ('c', NULL, 0), ('c', 'second', 1)");
    char const select[] = "SELECT v, id, u, u > 0 FROM orvik_internal.t_row WHERE k = ? ORDER BY id";
    struct Case {
        char const* key;
        std::string bytes;
        long long id;
        bool uNull;
        unsigned long long u;
    };
    auto check = [&](Case const& c) {
        std::vector<StorageCell> row{StorageCell{}};
        ASSERT_EQ(S()->ExecutePreparedRow(select, {c.key}, &row), 0) << c.key;
        ASSERT_EQ(row.size(), 4u) << c.key;
        EXPECT_EQ(row[0].null, c.bytes == "-") << c.key;
        EXPECT_EQ(row[0].bytes, c.bytes == "-" ? "" : c.bytes) << c.key;
        EXPECT_EQ(row[1].number, c.id) << c.key;
        EXPECT_TRUE(row[1].bytes.empty()) << c.key << ": a number is not made text";
        EXPECT_EQ(row[2].null, c.uNull) << c.key;
        // The cell holds a signed number, so the largest unsigned value sits there as -1 and the
        // cast brings it back.
        EXPECT_EQ(static_cast<unsigned long long>(row[2].number), c.u) << c.key;
        EXPECT_EQ(row[3].null, c.uNull) << c.key;
        EXPECT_EQ(row[3].number, c.u > 0 ? 1 : 0) << c.key;
    };
    // The order matters: 3 bytes, then 70000, then NULL through the same bound columns, so room
    // must grow and no bytes of the row before may show.
    Case const cases[] = {{"a", std::string("a\0b", 3), 1, false, 18446744073709551615ull},
                          {"B", big, 2, true, 0},
                          {"c", "-", 3, false, 0}};
    for (Case const& c : cases) check(c);
    std::vector<StorageCell> row{StorageCell{}};
    ASSERT_EQ(S()->ExecutePreparedRow(select, {"none"}, &row), 0);
    EXPECT_TRUE(row.empty()) << "no row";

    // Run without a row, the statement's rows are read and dropped: it runs again as before.
    ASSERT_EQ(S()->ExecutePrepared(select, {"c"}), 0);
    // Without a vector to fill, the row found is dropped and the call still succeeds.
    ASSERT_EQ(S()->ExecutePreparedRow(select, {"b"}, nullptr), 0);
    for (Case const& c : cases) check(c);

    Exec("ALTER TABLE orvik_internal.t_row MODIFY v VARCHAR(10), MODIFY u TEXT");
    ASSERT_EQ(S()->ExecutePreparedRow(select, {"c"}, &row), 0);
    ASSERT_EQ(row.size(), 4u);
    EXPECT_TRUE(row[0].null);
    EXPECT_EQ(row[2].bytes, "0") << "a column that became text comes as bytes";
    Exec("DROP TABLE orvik_internal.t_row");
}

TEST_F(StorageManagerTest, EncodeDataEscapesForStringLiterals) {
    char const source[] = "it's \\ \"q\"\0z";
    int length = sizeof source - 1;
    // In the worst case each byte becomes two, and one more is left for a closing zero. Here 12
    // bytes hold five that need a backslash, so length comes back as 17.
    char target[2 * sizeof source + 1];
    EXPECT_EQ(S()->EncodeData(source, target, &length), 0);
    EXPECT_EQ(std::string(target, length), std::string("it\\'s \\\\ \\\"q\\\"\\0z"));
    CharBuffer text("a'b", -1);
    EXPECT_EQ(S()->EncodeData(text), 0);
    EXPECT_STREQ(text.Data(), "a\\'b");
}

TEST_F(StorageManagerTest, Streams) {
    for (char const* key : {"local^stream", "global^stream"}) {
        SCOPED_TRACE(key);
        {
            // The inner block ends the output stream before the finished value is read back.
            StorageManagerOStream out(key);
            // A new key holds one zero byte at once.
            EXPECT_EQ(Get(key), std::string(1, '\0'));
            out.WriteBlock("hello world", 11);
            // Position 6 is the w of world: one byte is overwritten there, and the length stays
            // 11.
            out.SetMarker(6, kStreamFromStart);
            out.WriteBlock("W", 1);
            out.SetMarker(0, kStreamFromEnd);
        }
        EXPECT_EQ(Get(key), "hello World");
        StorageManagerIStream in(key);
        EXPECT_EQ(in.GetLength(), 11);
        char buffer[16] = {0};
        int count = 5;
        EXPECT_EQ(in.GetBytes(buffer, count), 0);
        EXPECT_EQ(std::string(buffer, 5), "hello");
        count = 10;
        // Asking for 10 with 6 left reports an error but still delivers the 6, and count says so.
        EXPECT_EQ(in.GetBytes(buffer, count), kErrStreamRead);
        EXPECT_EQ(count, 6);
        EXPECT_EQ(std::string(buffer, 6), " World");
    }
    // A stream over a missing key reads nothing.
    StorageManagerIStream none("global^none");
    char c;
    int count = 1;
    EXPECT_EQ(none.GetBytes(&c, count), kErrStreamRead);
    EXPECT_EQ(count, 0);
}

TEST_F(StorageManagerTest, StreamReadsOfHugeCountsStopAtTheEnd) {
    for (char const* key : {"local^huge", "global^huge"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(S()->StoreData(key, "abcde", 5), 0);
        StorageManagerIStream in(key);
        char buffer[16] = {0};
        // Reading one byte first moves the position to 1; from 0, adding INT_MAX would still fit
        // an int and prove nothing.
        int count = 1;
        EXPECT_EQ(in.GetBytes(buffer, count), 0);
        // "The rest, however long": the sum with the position must not wrap round.
        count = INT_MAX;
        EXPECT_EQ(in.GetBytes(buffer, count), kErrStreamRead);
        EXPECT_EQ(count, 4);
        EXPECT_EQ(std::string(buffer, 4), "bcde");
    }
}

TEST(StorageManagerBeforeLoginTest, DatabaseStoreAnswersNotConnected) {
    // A process whose storage manager has not logged in (its engine may run for other tests).
    if (DatabaseState().started) GTEST_SKIP() << "storage manager already logged in in this process";
    StorageManager* s = StorageManager::Instance();
    // Without a login the database keys answer like missing ones, with no crash and no -3000.
    EXPECT_EQ(s->StoreData("global^k", "v", 1), kErrInvalidParam);
    EXPECT_FALSE(s->HasData("k", nullptr));
    EXPECT_EQ(s->Execute("SELECT 1", nullptr, nullptr), kErrInvalidParam);
    EXPECT_EQ(s->GetSiteID("any"), 1);
    char target[8];
    int length = 2;
    // Escaping works without a connection: the 2 bytes become 3, well within the target.
    EXPECT_EQ(s->EncodeData("'x", target, &length), 0);
    EXPECT_EQ(std::string(target, length), "\\'x");
}

}  // namespace
}  // namespace orvik::test
