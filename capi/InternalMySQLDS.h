// The built-in data source over SQL servers: where the storage is (the host "localhost": the
// embedded engine of the process, or the storage's MariaDB server, which servers sharing it keep
// their sites' databases on), or a MariaDB server that a data-source host names. It runs every
// database action and name list as SQL, written by data/MySQLDSText, and is a data-source function
// of the module interface like a module's, registered as "InternalMySQLDS"; it reaches the request
// only through the orvik_ functions. The database name "site" means the site's own database,
// "orvik_site_" and the site number.
//
// Users who are no administrators never act on "orvik_internal" (-9961), never see it in the
// database list, and their SQL statements may only use the action's own database (checked before
// anything runs: data/SQLStatementCheck.h). Statements are logged with their literals hidden.
//
// Character sets: a table's actions speak its encoding (utf8mb4 for a UTF-8 table with Unicode
// columns, latin1 otherwise); SQL statements that name no table speak UTF-8, the engine converting
// their text for the tables they touch, and one holding text beyond ISO-8859-1 runs with strict value
// checks, so that a column that cannot hold it fails the statement rather than storing "?".
//
// Threads: each request context keeps its own connection (opened by the first action that needs
// it, closed by action 13); nothing is shared between requests and no lock is taken.
#pragma once

#include <cstddef>

#include "capi/orvik.h"

struct st_mysql;
struct st_mysql_res;

namespace orvik {

class DataSourceRegistry;

inline constexpr char kInternalMySQLDSName[] = "InternalMySQLDS";

// Registers orvikmysqlds_func under "InternalMySQLDS" for the site being started; the result of
// orvik_registerDSModule.
int registerInternalMySQLDS();
// The data-source function: 0, a negative code of the error table, or the database's (positive)
// error number, whose text is then the request's result message.
int orvikmysqlds_func(void* token, datasource_action_t action, orvik_value_t const* param);

// The request's connection, opened when missing; null when the server refuses (logged, and its
// message kept for the action's result).
st_mysql* doConnect(void* token);
// Describes the result's columns; with a database and table, enumeration and set columns get their
// allowed values.
void addColumnInfo(void* token, st_mysql_res* result, st_mysql* connection, char const* database,
                   char const* table);
// The allowed values of an enumeration or set column (new[] texts in a new[] array, freed by the
// caller); none for other columns.
void grabValueList(st_mysql* connection, char const* column, char const* database, char const* table,
                   char*** values, int* count);

// Sees every statement the data source runs, exactly as it goes to the server. For tests; null
// removes it. Any thread may run statements while it is installed.
using MySQLDSStatementHook = void (*)(char const* sql, std::size_t length);
void SetMySQLDSStatementHook(MySQLDSStatementHook hook);

// What the server installs at start: the registry's recognition of module proxies and the
// registration of the built-in data source after each site's module files.
void InstallDataSourceInterface();

}  // namespace orvik
