// Which SQL a user who is no administrator may run, and how statements look in the log.
#include "data/SQLStatementCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace orvik {
namespace {

// Runs whole SQL texts through the statement check and through the masking of literals, and
// compares the answers. The check tests share one helper that fixes the caller's own database and
// the list of known ones, so a case is just a text and the verdict of its list. A failing case
// prints its SQL and the loop goes on. Masking is tested on pairs of input and expected text.
std::vector<std::string> const kDatabases = {"orvik_site_1",       "orvik_internal",     "mysql",
                                             "information_schema", "performance_schema", "Contacts",
                                             "orvik_site_2"};

// The length is passed apart from the pointer, so a text with a zero byte inside reaches the check
// whole. The caller's own database is orvik_site_1; the other names in the list are foreign to it.
bool Allowed(std::string const& sql) {
    return SQLStatementAllowed(sql.data(), sql.size(), "orvik_site_1", kDatabases);
}

TEST(SQLStatementCheck, AllowedStatements) {
    // Foreign database names may stand inside string literals and comments, and a.b in back quotes
    // is one name, not a database and a table. The own database may be written in another letter
    // case. Empty statements between semicolons pass, and in 1--1 the minus signs open no comment,
    // as no space follows them.
    char const* const allowed[] = {
        "SELECT * FROM people",
        "select p.name, t.* from people p join towns t on p.town = t.id",
        "SELECT orvik_site_1.people.name FROM orvik_site_1.people",
        "SELECT `orvik_site_1`.people.* FROM ORVIK_SITE_1.people",
        "  /* why */ SELECT 1.5, .5, 1e5, 'x;y', \"a\"\"b\", 'it''s' -- trailing\n",
        "SELECT 'orvik_internal.users', `a.b` FROM t # orvik_internal.users",
        "(SELECT 1) UNION (SELECT 2)",
        "WITH x AS (SELECT 1 AS a) SELECT a FROM x",
        "VALUES (1,2)",
        "INSERT INTO t (a) VALUES ('1'); REPLACE INTO t SELECT * FROM u",
        "UPDATE t SET a = 1 WHERE b = 2",
        "DELETE FROM t WHERE a = 1",
        "CREATE TABLE t (a INT, b ENUM('x','y')) ENGINE=Aria",
        "CREATE TEMPORARY TABLE t SELECT * FROM u",
        "CREATE OR REPLACE TABLE t (a INT)",
        "CREATE UNIQUE INDEX i ON t (a)",
        "CREATE ALGORITHM = MERGE SQL SECURITY INVOKER VIEW v AS SELECT * FROM t",
        "ALTER TABLE t ADD COLUMN c INT",
        "DROP TABLE t",
        "DROP TEMPORARY TABLE t",
        "DROP INDEX i ON t",
        "DROP VIEW v",
        "RENAME TABLE t TO u",
        "TRUNCATE TABLE t",
        "SHOW TABLES",
        "SHOW FULL TABLES FROM orvik_site_1 LIKE 'p%'",
        "SHOW COLUMNS FROM t",
        "SHOW COLUMNS FROM t IN orvik_site_1",
        "SHOW INDEX FROM t",
        "SHOW CREATE TABLE t",
        "DESCRIBE t",
        "DESC t",
        "EXPLAIN SELECT * FROM t",
        "BEGIN",
        "BEGIN WORK",
        "START TRANSACTION",
        "COMMIT",
        "ROLLBACK",
        "SAVEPOINT s",
        "RELEASE SAVEPOINT s",
        "SET @x = 1",
        "SET SESSION autocommit = 0",
        "SET @@session.max_statement_time = 5",
        "SELECT 1;;SELECT 2;",
        "SELECT 1--1",
    };
    for (char const* sql : allowed) EXPECT_TRUE(Allowed(sql)) << sql;
}

TEST(SQLStatementCheck, RefusedStatements) {
    // A qualifier other than the own database is refused even when it is not in the list, as with
    // a.b.c or SHOW TABLES IN somewhere. So are quotes and comments left open, bytes above 127
    // outside quotes, and comments marked with an exclamation mark, whose content the engine
    // executes. Settings such as sql_mode and the character set change how the quotes of later
    // statements are read.
    char const* const refused[] = {
        "USE orvik_internal",
        "SELECT * FROM orvik_internal.security_users",
        "SELECT * FROM `orvik_internal`.security_users",
        "SELECT * FROM ORVIK_Internal . security_users",
        "SELECT * FROM \"orvik_internal\".security_users",
        "SELECT mysql.user.* FROM t",
        "SELECT a.b.c FROM t",
        "SELECT * FROM information_schema.tables",
        "SELECT * FROM t WHERE a IN (SELECT x FROM orvik_site_2.t)",
        "SELECT 1; SELECT * FROM Contacts.people",
        "SELECT 1.orvik_internal.t",
        "INSERT INTO t SELECT * FROM orvik_internal.security_users",
        "CREATE TABLE t LIKE orvik_internal.security_users",
        "CREATE TABLE m (a INT) ENGINE=MERGE UNION=(orvik_internal.x)",
        "RENAME TABLE t TO orvik_site_2.t",
        "ALTER TABLE t RENAME orvik_site_2.t",
        "DROP TABLE orvik_site_2.t",
        "CREATE VIEW v AS SELECT * FROM orvik_site_2.t",
        "SHOW TABLES FROM orvik_internal",
        "SHOW TABLES IN somewhere",
        "SHOW COLUMNS FROM t FROM orvik_internal",
        "SHOW COLUMNS FROM orvik_internal.security_users",
        "SHOW DATABASES",
        "SHOW GRANTS",
        "DESCRIBE orvik_internal.security_users",
        "SELECT * FROM t INTO OUTFILE '/tmp/x'",
        "SELECT * FROM t INTO DUMPFILE '/tmp/x'",
        "SELECT LOAD_FILE('/etc/passwd')",
        "SELECT `load_file`('/etc/passwd')",
        "CREATE TABLE t (a INT) DATA DIRECTORY = '/tmp'",
        "CREATE TABLE t (a INT) INDEX DIRECTORY = '/tmp'",
        "SET GLOBAL general_log = 1",
        "SET @@global.general_log = 1",
        "SET @@`global`.general_log = 1",
        "SET sql_mode = 'NO_BACKSLASH_ESCAPES'",
        "SET @@session.sql_mode = ''",
        "SET STATEMENT max_statement_time=1 FOR SELECT 1",
        "SET NAMES gbk",
        "SET CHARACTER SET big5",
        "SET character_set_client = sjis",
        "SET collation_connection = gbk_bin",
        "SET PASSWORD = 'x'",
        "SET ROLE admin",
        "GRANT ALL ON *.* TO x",
        "REVOKE ALL ON *.* FROM x",
        "CREATE USER x",
        "CREATE DATABASE x",
        "DROP DATABASE orvik_internal",
        "CREATE FUNCTION f RETURNS INT SONAME 'x.so'",
        "INSTALL SONAME 'ha_connect'",
        "LOAD DATA INFILE '/etc/passwd' INTO TABLE t",
        "PREPARE s FROM 'SELECT * FROM orvik_internal.x'",
        "EXECUTE IMMEDIATE 'SELECT 1'",
        "BEGIN NOT ATOMIC SELECT 1",
        "CALL p()",
        "DO 1",
        "HANDLER orvik_internal.t OPEN",
        "LOCK TABLES t WRITE",
        "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET @x = 1",
        "CREATE DEFINER = root VIEW v AS SELECT 1",
        "TRUNCATE t",
        "/*! USE orvik_internal */ SELECT 1",
        "SELECT 1 /*!50000 , (SELECT 1 FROM orvik_internal.x) */",
        "SELECT 1 /*M! , 2 */",
        "SELECT 1 /* unterminated",
        "SELECT 'unterminated",
        "SELECT `unterminated",
        "SELECT caf\xe9 FROM t",
        "SELECT 1--\xa0 x",
    };
    for (char const* sql : refused) EXPECT_FALSE(Allowed(sql)) << sql;
    // The 31 bytes are 8 before the zero byte, the zero itself and 22 after it; a check that
    // stopped at the zero would see just SELECT 1 and pass it.
    EXPECT_FALSE(Allowed(std::string("SELECT 1\0 FROM orvik_internal.x", 31)));
}

// A backslash ends no string when the engine's escapes are off: both readings must pass.
TEST(SQLStatementCheck, BothReadingsOfBackslash) {
    // With escapes on, the string runs to the last quote and the subquery is mere text; with them
    // off, it ends right after the backslash and the subquery reads orvik_internal.
    EXPECT_FALSE(Allowed("SELECT 'a\\' , (SELECT x FROM orvik_internal.t) -- '"));
    EXPECT_FALSE(Allowed("SELECT 'a\\'; USE orvik_internal; -- '"));
    // Two backslashes let the string end at the same quote in both readings, so nothing is hidden
    // in either.
    EXPECT_TRUE(Allowed("SELECT 'a\\\\' , 'b'"));
    EXPECT_TRUE(Allowed("SELECT 'O''Brien'"));
}

TEST(SQLStatementCheck, LiteralsMaskedForTheLog) {
    // Literals go and the rest stays: t1 keeps its digit as part of a name, and the point of .5,
    // the X of a hexadecimal literal, back-quoted names and comments remain. An unterminated
    // string is masked to the end of the text.
    struct {
        char const* sql;
        char const* masked;
    } const cases[] = {
        {"SELECT * FROM t WHERE a = 'secret' AND b = 42", "SELECT * FROM t WHERE a = ? AND b = ?"},
        {"INSERT INTO t (`a`,`b`) VALUES ('it\\'s',\"x\") -- c", "INSERT INTO t (`a`,`b`) VALUES (?,?) -- c"},
        {"SELECT 1.5, t1.c, .5, 1e5, X'41'", "SELECT ?, t1.c, .?, ?, X?"},
        {"SELECT 'unterminated secret", "SELECT ?"},
        {"SELECT * FROM t LIMIT 5,10", "SELECT * FROM t LIMIT ?,?"},
    };
    for (auto const& c : cases) EXPECT_EQ(MaskSQLLiterals(c.sql, std::strlen(c.sql)), c.masked) << c.sql;
}

}  // namespace
}  // namespace orvik
