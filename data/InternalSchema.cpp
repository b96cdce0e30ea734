// The internal database: the connection of the database store, the schema and its default rows, and
// the first password of the default administrator.
#include <fcntl.h>
#include <mysql.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/EmbeddedDatabase.h"
#include "data/StorageManImp.h"
#include "foundation/MD5.h"
#include "foundation/osLogHook.h"

namespace orvik {

namespace {

// One statement that CreateSchema runs, with the text logged if it fails. The message doubles as a
// format: LogError gets it with its %d for the error number and its %s for the error text, so a
// new message has to keep the two in that order. Both pointers refer to string literals in the
// tables below and own nothing.
struct SchemaStatement {
    char const* sql;
    char const* message;  // null: a failure is not reported
};

// Every statement is a no-op on a database that has it already; the two ALTERs bring older schemas up
// to date and fail harmlessly on a current one. `schema` is a reserved word and is quoted.
SchemaStatement const kSchema[] = {
    {"CREATE DATABASE IF NOT EXISTS orvik_internal",
     "StorageManager had an \"issue\" creating the internal database. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.global_prefs (store_key CHAR(255) NOT NULL PRIMARY KEY, data "
     "BLOB, size INT, modified TIMESTAMP NOT NULL, INDEX(store_key(10)))",
     "StorageManager had an \"issue\" creating the global prefs table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.sites (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, name "
     "CHAR(255) NOT NULL, root TEXT, created DATETIME NOT NULL, UNIQUE(name))",
     "StorageManager had an \"issue\" creating the sites table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.site_prefs (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
     "site_id "
     "INT NOT NULL, store_key CHAR(255) NOT NULL, data BLOB, size INT, modified TIMESTAMP NOT NULL, "
     "INDEX(store_key(10)))",
     "StorageManager had an \"issue\" creating the site prefs table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_users (id INT AUTO_INCREMENT NOT NULL PRIMARY KEY, "
     "id_site INT DEFAULT -1 NOT NULL, name VARCHAR(255) NOT NULL, password VARCHAR(255) DEFAULT '', created "
     "DATETIME NOT NULL, modified TIMESTAMP NOT NULL, enabled ENUM('Y', 'N') NOT NULL DEFAULT 'Y', comment "
     "TINYTEXT )",
     "StorageManager had an \"issue\" creating the security users table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_groups (id INT AUTO_INCREMENT NOT NULL PRIMARY KEY, "
     "id_site INT DEFAULT -1 NOT NULL, name VARCHAR(255) NOT NULL, created DATETIME NOT NULL, modified "
     "TIMESTAMP NOT NULL, enabled ENUM('Y', 'N') NOT NULL DEFAULT 'Y', comment TEXT )",
     "StorageManager had an \"issue\" creating the security groups table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_ug_map (id INT AUTO_INCREMENT NOT NULL PRIMARY KEY, "
     "id_user INT NOT NULL, id_group INT NOT NULL, precedence INT NOT NULL, admin ENUM('Y', 'N') DEFAULT "
     "'N', "
     "modified TIMESTAMP NOT NULL)",
     "StorageManager had an \"issue\" creating the security users/groups map table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_group_generic_perms (id INT AUTO_INCREMENT NOT NULL "
     "PRIMARY KEY, id_group INT NOT NULL, email_allowed ENUM('Y', 'N') NOT NULL DEFAULT 'Y', "
     "schedule_allowed "
     "ENUM('Y', 'N') NOT NULL DEFAULT 'Y', modified TIMESTAMP NOT NULL, UNIQUE(id_group) )",
     "StorageManager had an \"issue\" creating the security generic perms table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_group_file_perms (id INT AUTO_INCREMENT NOT NULL "
     "PRIMARY KEY, id_group INT NOT NULL, allow_root TINYTEXT, allow_create ENUM('Y', 'N') DEFAULT 'N', "
     "allow_read ENUM('Y', 'N') DEFAULT 'N', allow_write ENUM('Y', 'N') DEFAULT 'N', allow_move ENUM('Y', "
     "'N') "
     "DEFAULT 'N', allow_copy ENUM('Y', 'N') DEFAULT 'N', allow_delete ENUM('Y', 'N') DEFAULT 'N', "
     "allow_inspect ENUM('Y', 'N') DEFAULT 'N', allow_out_of_root ENUM('Y', 'N') DEFAULT 'N', "
     "UNIQUE(id_group), "
     "modified TIMESTAMP NOT NULL )",
     "StorageManager had an \"issue\" creating the security group file perms table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_group_tag_map (id INT AUTO_INCREMENT NOT NULL "
     "PRIMARY "
     "KEY,id_group INT NOT NULL,id_tag INT NOT NULL,allow_exec ENUM('Y', 'N') DEFAULT 'Y' NOT NULL,modified "
     "TIMESTAMP NOT NULL)",
     "StorageManager had an \"issue\" creating the security group tag map table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_tags (id INT AUTO_INCREMENT NOT NULL PRIMARY "
     "KEY,id_site INT NOT NULL,name VARCHAR(255) NOT NULL,enabled ENUM('Y','N') DEFAULT 'Y',modified "
     "TIMESTAMP "
     "NOT NULL, INDEX(name(10)))",
     "StorageManager had an \"issue\" creating the security tags table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_datasources (id INT AUTO_INCREMENT NOT NULL PRIMARY "
     "KEY, id_site INT DEFAULT -1 NOT NULL, name VARCHAR(255) NOT NULL, enabled ENUM('Y', 'N') DEFAULT 'Y', "
     "modified TIMESTAMP NOT NULL)",
     "StorageManager had an \"issue\" creating the security datasources table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_datasource_hosts (id INT AUTO_INCREMENT NOT NULL "
     "PRIMARY KEY, id_datasource INT NOT NULL, name VARCHAR(255), port VARCHAR(255), username VARCHAR(255), "
     "password VARCHAR(255), enabled ENUM('Y', 'N') DEFAULT 'Y', modified TIMESTAMP NOT NULL, `schema` "
     "VARCHAR(255))",
     "StorageManager had an \"issue\" creating the security datasource host table. errno=%d \"%s\""},
    {"alter table orvik_internal.security_datasource_hosts add column `schema` varchar(255)", nullptr},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_datasource_databases (id INT AUTO_INCREMENT NOT "
     "NULL "
     "PRIMARY KEY, id_datasource INT, id_host INT, name VARCHAR(255), alias VARCHAR(255) DEFAULT NULL, "
     "enabled "
     "ENUM('Y', 'N') DEFAULT NULL, username VARCHAR(255), password VARCHAR(255), always_use_defaults "
     "ENUM('Y', "
     "'N') DEFAULT 'N', extra BLOB, filter_search TEXT, filter_add TEXT, filter_update TEXT, sql_stop TEXT, "
     "modified TIMESTAMP NOT NULL )",
     "StorageManager had an \"issue\" creating the security datasource databases table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_group_db_map (id INT AUTO_INCREMENT NOT NULL "
     "PRIMARY "
     "KEY, id_database INT NOT NULL, id_group INT NOT NULL, allow SET('S', 'A', 'U', 'D', 'I', 'Q', 'X'), "
     "deny "
     "SET('S', 'A', 'U', 'D', 'I', 'Q', 'X'), modified TIMESTAMP NOT NULL )",
     "StorageManager had an \"issue\" creating the security group db map table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_database_tables (id INT AUTO_INCREMENT NOT NULL "
     "PRIMARY KEY, id_database INT, name VARCHAR(255) NOT NULL, alias VARCHAR(255) DEFAULT NULL, enabled "
     "ENUM('Y', 'N') DEFAULT 'N', modified TIMESTAMP NOT NULL )",
     "StorageManager had an \"issue\" creating the security database tables table. errno=%d \"%s\""},
    {"ALTER IGNORE TABLE orvik_internal.security_database_tables ADD COLUMN encoding VARCHAR(255) DEFAULT "
     "'iso8859-1'",
     nullptr},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_group_table_map (id INT AUTO_INCREMENT NOT NULL "
     "PRIMARY KEY, id_table INT NOT NULL, id_group INT NOT NULL, allow SET('S', 'A', 'U', 'D', 'I', 'Q'), "
     "deny "
     "SET('S', 'A', 'U', 'D', 'I', 'Q'), modified TIMESTAMP NOT NULL )",
     "StorageManager had an \"issue\" creating the security group table map table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal.security_table_fields (id INT AUTO_INCREMENT NOT NULL "
     "PRIMARY "
     "KEY, id_table INT, name VARCHAR(255) NOT NULL, enabled ENUM('Y', 'N') DEFAULT 'N', allow_search "
     "ENUM('Y', "
     "'N') DEFAULT 'Y', allow_modify ENUM('Y', 'N') DEFAULT 'Y', allow_response_field ENUM('Y', 'N') DEFAULT "
     "'N', exact_search ENUM('Y', 'N') DEFAULT 'N', exact_delete ENUM('Y', 'N') DEFAULT 'N', exact_update "
     "ENUM('Y', 'N') DEFAULT 'N', filter_search TEXT,filter_add TEXT, filter_update TEXT, modified TIMESTAMP "
     "NOT NULL )",
     "StorageManager had an \"issue\" creating the security table fields table. errno=%d \"%s\""},
    {"CREATE TABLE IF NOT EXISTS orvik_internal._errors (id int(11) NOT NULL auto_increment,  code int(11) "
     "DEFAULT NULL,  message varchar(255) DEFAULT NULL,  date_time TIMESTAMP NOT NULL DEFAULT '0000-00-00 "
     "00:00:00',  PRIMARY KEY (id))",
     "StorageManager had an \"issue\" creating the errors table. errno=%d \"%s\""},
};

// INSERT IGNORE keeps a row an administrator changed; the site row fails on its unique name.
SchemaStatement const kDefaultRows[] = {
    {"INSERT IGNORE INTO orvik_internal.security_datasources (id,id_site,name,enabled) VALUES "
     "(1,1,'InternalMySQLDS','Y')",
     "StorageManager had an \"issue\" creating the default datasource data. errno=%d \"%s\""},
    {"INSERT IGNORE INTO orvik_internal.security_datasource_hosts (id,id_datasource,name,port,enabled) "
     "VALUES "
     "(1,1,'localhost','14551','Y')",
     "StorageManager had an \"issue\" creating the default datasource hosts data. errno=%d \"%s\""},
    {"INSERT IGNORE INTO orvik_internal.security_datasource_databases "
     "(id,id_datasource,id_host,name,enabled) "
     "VALUES (2,1,1,'orvik_internal','Y')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_datasource_databases "
     "(id,id_datasource,id_host,name,enabled) "
     "VALUES (3,1,1,'site','Y')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_datasource_databases "
     "(id,id_datasource,id_host,name,enabled) "
     "VALUES (4,1,1,'Contacts','Y')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_datasource_databases "
     "(id,id_datasource,id_host,name,enabled) "
     "VALUES (5,1,1,'orvik_admin','Y')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_datasource_databases "
     "(id,id_datasource,id_host,name,enabled) "
     "VALUES (6,1,1,'ODML7_Reference','Y')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_groups (id,id_site,name,created,enabled,comment) VALUES "
     "(1,1,'ANYUSER',NOW(),'Y','Every user regardless of username.')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_groups (id,id_site,name,created,enabled,comment) VALUES "
     "(2,1,'ADMINISTRATORS',NOW(),'Y','Administrators.')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_users (id,id_site,name,created,enabled,comment) VALUES "
     "(1,1,'ANONYMOUS',NOW(),'Y','Any user without an explicit username and password.')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_ug_map (id,id_user,id_group,precedence) VALUES (1,1,1,1)",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_users (id,id_site,name,created,enabled,comment) VALUES "
     "(2,1,'ADMINISTRATOR',NOW(),'Y','The default administrator.')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_ug_map (id,id_user,id_group,precedence,admin) VALUES "
     "(2,2,2,1,'Y')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_datasource_databases (id,id_datasource,id_host,name) VALUES "
     "(1,'-1','-1','All Databases')",
     nullptr},
    {"INSERT IGNORE INTO orvik_internal.security_database_tables (id,id_database,name) VALUES (1,1,'All "
     "Tables')",
     nullptr},
    {"INSERT INTO orvik_internal.sites (name, root, created) VALUES ('default', '/', NOW())", nullptr},
};

// Used by the first embedded attempt of SetStorageLogin only; the second passes an empty socket
// path, and a server login does not set one.
constexpr char kSocketPath[] = "/tmp/OrvikMySQL.sock";
// Holds for the embedded engine when the host has no colon. The default host row above carries the
// same 14551 as text, so a change here does not reach that row.
constexpr int kDefaultPort = 14551;
// Holds for a server named without a port: "db1" gives 3306.
constexpr int kServerPort = 3306;

// The storage host names a server of its own unless it is empty or "localhost" (with any port), which
// mean the engine in this process; a server on this machine is named by its address (127.0.0.1:3306).
bool IsServerHost(char const* name) {
    // The caller cuts the port off first, so "localhost:14551" arrives as "localhost" and means
    // the embedded engine, as does "LOCALHOST". The name must not be null, since its first byte is
    // read at once.
    return *name && strcasecmp(name, "localhost") != 0;
}

osCriticalSection gPasswordSourceLock;  // guards the two texts below
// Empty means that no password is configured; SetAdministratorPassword then turns to the file.
std::string gAdminPassword;
std::string gAdminPasswordFile;

// The form in which SetAdministratorPassword stores a password: the MD5 of its bytes as 32
// lowercase hex digits. MD5Final leaves the 16 bytes in the context, from where the loop reads
// them.
std::string HexDigest(std::string const& text) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<unsigned char const*>(text.data()),
              static_cast<unsigned>(text.size()));
    MD5Final(&context);
    static char const kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : context.digest) {
        // The high half comes first: byte 0x3c gives '3' (0x3c >> 4 is 3) and then 'c' (0x3c & 15
        // is 12). The unsigned type keeps both indexes within 0 to 15.
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

// The first line of a regular file that belongs to the service user and that no one else may read
// or write; empty otherwise (the reason is logged).
std::string ReadPasswordFile(std::string const& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    // The mask 077 covers the group and other bits: mode 0600 gives 0 and passes, 0640 gives 040
    // and is refused. stat follows a link, so type, owner and mode are those of the file it leads
    // to. The owner must be the effective user of the process.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        osLogMessage(0,
                     "StorageManager ignored the administrator password file %s: it must be a file of the "
                     "service user that no one else may read or write.\n",
                     path.c_str());
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // getline drops the line feed, so a file made by WritePasswordFile yields exactly the
    // password. The loop after it takes off the carriage return of a file with CRLF line ends;
    // blanks stay and count as part of the password.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty())
        osLogMessage(0,
                     "StorageManager ignored the administrator password file %s: its first line is empty.\n",
                     path.c_str());
    return line;
}

// Makes the file (never through a link, never over an existing file), readable by this user only,
// with the password and a line end.
bool WritePasswordFile(std::string const& path, std::string const& password) {
    // O_EXCL makes the call fail on an existing path, so of two processes that start together only
    // one creates the file. The mode is given with the creation, so the file never exists with
    // wider rights, and O_CLOEXEC keeps the descriptor from programs started with exec.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string const text = password + "\n";
    // A short write, as on a full disk, counts as a failure: a cut password in the file would not
    // match the digest stored later.
    bool const written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the condition so that it runs after a failed write too, and it can
    // itself report a write error. The file is then removed, because a leftover would be taken for
    // the password file at the next login.
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// Returns 20 characters drawn evenly from 57, about 116 bits. Random bytes come in blocks of 32,
// and the outer loop fetches another block while too few of them were usable.
std::string GeneratePassword() {
    // I, O, l, 0 and 1 are not in the set, which leaves 24 capitals, 25 small letters and 8
    // digits.
    static char const kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    // sizeof counts the closing null byte as well; without the - 1 that byte could be drawn as a
    // character.
    constexpr std::size_t kLetters = sizeof kAlphabet - 1;
    std::string password;
    while (password.size() < 20) {
        unsigned char bytes[32];
        // An interrupted or short read is thrown away whole, so bytes that were never filled
        // cannot enter the password.
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) continue;
        // The limit is 256 / 57 * 57 = 228, so bytes 228 to 255 are dropped; they would map to the
        // first 28 characters once more and favour them. Byte 100 is kept and gives index 100 % 57
        // = 43, the letter 'u'.
        for (unsigned char b : bytes) {
            // Bytes past the last whole multiple of the alphabet are skipped, so every letter is as likely.
            if (b >= 256 / kLetters * kLetters) continue;
            // The size is tested again here because a block has about 28 usable bytes on average,
            // more than the 20 wanted.
            if (password.size() < 20) password += kAlphabet[b % kLetters];
        }
    }
    return password;
}

}  // namespace

// Only stores the source. SetAdministratorPassword reads it near the end of SetStorageLogin, so
// this call must come before that one to have an effect on it. Null counts as empty, and the texts
// are copied, so the caller keeps its own buffers. A password already in the database is not
// changed by it.
void StoreManDB::SetAdministratorPasswordSource(char const* password, char const* file) {
    osCriticalSectionGuard guard(gPasswordSourceLock);
    gAdminPassword = password ? password : "";
    gAdminPasswordFile = file ? file : "";
}

// Replaces the login in a fixed order: mark the store as logged out, connect, bring the internal
// database up to date over fConnection, and only then publish the new login with that connection
// in the pool. The host may be null, empty, a name or "name:port".
int StoreManDB::SetStorageLogin(char const* host, char const* user, char const* password) {
    // Held to the end, so that two logins cannot work on fConnection at the same time.
    osCriticalSectionGuard guard(fLoginLock);
    {
        // fPoolLock covers just these two fields here. It is released before CloseIdle and stays
        // free during the connect, which can take long.
        osCriticalSectionGuard pool(fPoolLock);
        fLoggedIn = false;
        // The number marks the pooled connection made at the end of this call and so tells it from
        // those of earlier logins.
        ++fLoginNumber;
    }
    CloseIdle();

    char hostName[256] = {0};
    // A null host becomes an empty one. snprintf cuts a name at 255 characters and still ends it
    // with a null byte, which strchr and IsServerHost need.
    std::snprintf(hostName, sizeof hostName, "%s", host ? host : "");
    char* colon = std::strchr(hostName, ':');
    if (colon) *colon = 0;
    // Taken after the cut at the colon; with the port still in place, "localhost:14551" would
    // count as a server.
    bool const server = IsServerHost(hostName);
    int const port = colon ? std::atoi(colon + 1) : server ? kServerPort : kDefaultPort;

    // Built as a local value and copied to fLogin at the end, so a login that did not connect is
    // never published.
    Login login;
    login.server = server;
    login.user = user ? user : "";
    login.password = password ? password : "";
    fConnection = nullptr;
    if (server) {
        // A MariaDB server of its own, which servers sharing it use for their sessions and users: the
        // login is the configured one, and the password is never shown.
        login.host = hostName;
        login.port = static_cast<unsigned>(port);
        std::printf("StorageManager attempting to connect to the server %s %d\n", hostName, port);
        std::fflush(stdout);
        std::string failure;
        fConnection = Connect(login, &failure);
        if (fConnection)
            std::printf("StorageManager connected to %s (%s)\n", mysql_get_server_info(fConnection),
                        mysql_get_client_info());
        else
            std::printf("StorageManager failed connecting to MySQL.%s\n", failure.c_str());
    } else {
        // The engine runs in this process: the host, port and socket are shown as configured, and the
        // connection is the embedded one whatever they say.
        for (int attempt = 0; attempt < 2 && !fConnection; ++attempt) {
            // The first attempt uses the configured host and port with the fixed socket path; if
            // it fails, the second drops all three (empty host, port 0, empty socket). The login
            // kept at the end is that of the attempt that worked.
            login.host = attempt == 0 ? hostName : "";
            login.port = attempt == 0 ? static_cast<unsigned>(port) : 0;
            login.socket = attempt == 0 ? kSocketPath : "";
            std::printf("StorageManager attempting to connect with: %s %d %s\n", login.host.c_str(),
                        login.port, login.socket.c_str());
            // Flushed before the connect, so that the line can be seen while the call blocks.
            std::fflush(stdout);
            std::string failure;
            fConnection = Connect(login, &failure);
            if (fConnection)
                std::printf("StorageManager connected to %s (%s)\n", mysql_get_server_info(fConnection),
                            mysql_get_client_info());
            else
                std::printf("StorageManager failed connecting to MySQL.%s\n", failure.c_str());
        }
    }
    std::fflush(stdout);
    // Both ways of connecting meet here: without a connection the process ends, so the steps below
    // may take fConnection as set.
    if (!fConnection) std::exit(-1);

    // The order matters: damaged tables are repaired before the schema statements touch them, and
    // SetAdministratorPassword needs the user row that CreateSchema inserts. The three run at each
    // login, not just the first.
    RepairInternalTables();
    CreateSchema();
    SetAdministratorPassword();

    // The login's connection is the pool's first.
    osCriticalSectionGuard pool(fPoolLock);
    // Published under fPoolLock and only after the schema work, so whoever finds fLoggedIn true
    // under that lock also finds the matching fLogin.
    fLogin = login;
    fLoggedIn = true;
    // A relaxed store orders nothing else: a reader that sees the flag without fPoolLock can
    // conclude nothing from it about fLogin.
    fOnServer.store(server, std::memory_order_relaxed);
    // The connection passes to the pool here, and fConnection is cleared next so that later code
    // cannot use it through both.
    fIdle.push_back(new Pooled(fConnection, fLoginNumber));
    fConnection = nullptr;
    // Zero is the only result, since a login without a connection ends the process above.
    return 0;
}

// Runs one statement on fConnection and appends its rows as text; false means that the statement
// failed or its result could not be stored. A NULL column becomes an empty string, so callers
// cannot tell the two apart. Rows already in the vector stay.
bool StoreManDB::Rows(std::string const& sql, std::vector<std::vector<std::string>>& rows) {
    if (mysql_real_query(fConnection, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* result = mysql_store_result(fConnection);
    // No result is a success for a statement that returns no columns, where the field count is 0;
    // a higher count means that rows were due but could not be stored.
    if (!result) return mysql_field_count(fConnection) == 0;
    unsigned const columns = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        // The lengths belong to the row just fetched and must be read again for the next. They let
        // values with null bytes inside come through whole.
        unsigned long const* lengths = mysql_fetch_lengths(result);
        std::vector<std::string>& out = rows.emplace_back();
        for (unsigned i = 0; i < columns; ++i)
            out.emplace_back(row[i] ? row[i] : "", row[i] ? lengths[i] : 0);
    }
    mysql_free_result(result);
    return true;
}

// Lists the tables, checks them in one statement and repairs those with a bad verdict. A row of
// the check holds the table, the operation, the message type and the message text, and one table
// can have several rows.
void StoreManDB::RepairInternalTables() {
    std::vector<std::vector<std::string>> tables;
    if (!Rows("SHOW TABLES FROM orvik_internal", tables) || tables.empty()) return;  // a first start
    std::string list;
    for (auto const& row : tables) {
        if (row.empty()) continue;
        if (!list.empty()) list += ", ";
        // The table name is quoted, so one that is a reserved word does not break the statement.
        list += "orvik_internal.`" + row[0] + "`";
    }
    // CHECK opens each table for the check itself, so the engine reports instead of repairing. Only
    // tables left open by an unclean stop are read (FAST); the last row of a table is its verdict.
    std::vector<std::vector<std::string>> verdicts;
    if (!Rows("CHECK TABLE " + list + " FAST", verdicts)) {
        LogError(fConnection, 1, "StorageManager could not check the internal tables. errno=%d \"%s\"");
        return;
    }
    // A table left open shows a warning or an error before its verdict; one whose verdict is not OK
    // is repaired.
    std::set<std::string> leftOpen;
    std::map<std::string, std::string> verdict;
    for (auto const& row : verdicts) {
        // Guards the reads of row[2] and row[3] below.
        if (row.size() < 4) continue;
        // Type "status" carries the verdict, and a later one for the same table replaces an
        // earlier one. If orvik_internal.sites has a warning row and then a status row "OK", it
        // enters leftOpen with the verdict OK: it is reported but not repaired.
        if (row[2] == "status")
            verdict[row[0]] = row[3];
        else
            leftOpen.insert(row[0]);
    }
    // Joins names with ", ". Unqualified, "orvik_internal.sites" becomes "sites"; a name without a
    // dot stays whole, because npos + 1 wraps to 0. The parameter is generic as both a set and a
    // vector are passed.
    auto names = [](auto const& tables, bool qualified) {
        std::string text;
        for (std::string const& table : tables)
            text += (text.empty() ? "" : ", ") + (qualified ? table : table.substr(table.find('.') + 1));
        return text;
    };
    // "Table is already up to date" is the answer for a table that FAST passed over, so it counts
    // as good.
    std::vector<std::string> damaged;
    for (auto const& [table, text] : verdict)
        if (text != "OK" && text != "Table is already up to date") damaged.push_back(table);
    std::string const open = names(leftOpen, false);
    std::string const broken = names(damaged, true);
    // With no table left open and no bad verdict, nothing is printed.
    if (open.empty() && broken.empty()) return;
    std::string repaired = "none needed";
    if (!broken.empty()) {
        std::vector<std::vector<std::string>> rows;
        if (!Rows("REPAIR TABLE " + broken, rows)) {
            // The summary is left out when the statement fails, since it would name repairs that
            // did not take place.
            LogError(fConnection, 0, "StorageManager could not repair the internal tables. errno=%d \"%s\"");
            return;
        }
        repaired = names(damaged, false);
    }
    std::printf("StorageManager checked the internal tables an unclean stop left open (%s); repaired: %s\n",
                open.c_str(), repaired.c_str());
    std::fflush(stdout);
}

// Runs both tables from top to bottom at each login. Tables come before rows because the inserts
// need them, and within kSchema an ALTER must stay behind the CREATE of its table. A failure does
// not stop the loop, and one with a null message passes silently.
void StoreManDB::CreateSchema() {
    for (SchemaStatement const& statement : kSchema)
        if (!Run(fConnection, statement.sql) && statement.message)
            LogError(fConnection, 1, statement.message);
    // The fixed ids tie these rows together: map row (2,2,2,1,'Y') puts user 2, ADMINISTRATOR,
    // into group 2, ADMINISTRATORS. A default row that was deleted comes back at the next login,
    // because its id is free again.
    for (SchemaStatement const& statement : kDefaultRows)
        if (!Run(fConnection, statement.sql) && statement.message)
            LogError(fConnection, 1, statement.message);
}

// The default administrator is created without a password, and an empty password never lets a member
// of the administrators in. So it gets one: the configured password, else the one in the password
// file, else a generated one. A generated password is never shown or logged: it is written to the
// password file, made readable by the service user only, whose path is shown. Without a file that
// can be made, the administrator keeps no password (and so no way in) until one can be. The stored
// form is the usual digest.
void StoreManDB::SetAdministratorPassword() {
    // Id 2 is the ADMINISTRATOR row of kDefaultRows; the UPDATE below names the same id, so the
    // three must agree.
    std::string const probe = "SELECT password FROM orvik_internal.security_users WHERE id=2";
    if (mysql_real_query(fConnection, probe.data(), probe.size()) != 0) return;
    MYSQL_RES* result = mysql_store_result(fConnection);
    if (!result) return;
    MYSQL_ROW row = mysql_fetch_row(result);
    // NULL and '' both count as no password, while a missing row means there is nobody to give one
    // to. This is worked out before the result is freed, as the row points into it.
    bool const needed = row && (!row[0] || !*row[0]);
    mysql_free_result(result);
    if (!needed) return;

    std::string chosen, file;
    {
        // The texts are copied so that the lock is not held during the file and database work.
        osCriticalSectionGuard guard(gPasswordSourceLock);
        chosen = gAdminPassword;
        file = gAdminPasswordFile;
    }
    bool generated = false;
    // A configured password wins, and the file is then neither read nor made.
    if (chosen.empty() && !file.empty()) {
        struct stat st;
        // lstat looks at the path itself, so a link that leads nowhere still counts as present and
        // no password is generated for it.
        if (::lstat(file.c_str(), &st) == 0) {
            chosen = ReadPasswordFile(file);
            if (chosen.empty()) return;  // an unsafe or empty file: the reason is logged
        } else {
            chosen = GeneratePassword();
            // The file is written before the database changes. If it cannot be made, the column
            // stays empty and the next login tries again; if the UPDATE fails afterwards, the next
            // login finds the file and uses the password in it.
            if (!WritePasswordFile(file, chosen)) {
                osLogMessage(0,
                             "StorageManager could not write the administrator password file %s; the user "
                             "ADMINISTRATOR has no password yet.\n",
                             file.c_str());
                return;
            }
            generated = true;
        }
    }
    // Reached with an empty text only if neither a password nor a file is configured. Once the
    // digest is stored the column is no longer empty, so a source configured later does not
    // replace it.
    if (chosen.empty()) {
        chosen = GeneratePassword();  // known to nobody: without a file to hold it, nobody gets in
        generated = true;
    }

    // The digest has only the characters 0-9 and a-f, so quotes in a password cannot disturb the
    // statement. The WHERE clause repeats the test for an empty password, so one stored since the
    // SELECT is kept.
    std::string const sql = StorageFormat(
        "UPDATE orvik_internal.security_users SET password='%s' WHERE id=2 AND (password='' OR password IS "
        "NULL)",
        HexDigest(chosen).c_str());
    if (!Run(fConnection, sql)) {
        LogError(fConnection, 0, "StorageManager could not set the administrator password. errno=%d \"%s\"");
        return;
    }
    // A password that was configured or read from the file is set without a message.
    if (generated) {
        if (file.empty())
            std::printf(
                "StorageManager set a generated password for the user ADMINISTRATOR (no password file "
                "is configured to hold it)\n");
        else
            std::printf(
                "StorageManager set a generated password for the user ADMINISTRATOR; it is in %s, "
                "readable by the service user only\n",
                file.c_str());
        std::fflush(stdout);
    }
}

}  // namespace orvik
