// The calls a data-source module makes inside a call of its data-source function, always on the
// token it was called with: what the action asks for (where, which fields, how many records), what
// it found (names, columns, rows, counts, record ids), the connection it keeps in the request, the
// site, the SQL splitter, and the conversion of values to and from the data source's character set.
//
// Every function answers 0, or -9956 for a null token, a token without a request context (names
// reported for actions 3, 4 and 12 need none), a null record or out pointer, or an index out of
// range. Records the server fills belong to the token and are freed when the call returns. Field
// names handed to the module and names it hands in are ISO-8859-1; field values go both ways in the
// data source's character set (the action's; empty means ISO-8859-1).
//
// Threads: the token's thread; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "records/orvik_types.h"

namespace orvik {

class Variant;

extern "C" {
// ---- Names reported for actions 3 (databases), 4 (tables) and 12 (schemas).
int orvik_addDataSourceResult(void* token, char const* name);
// The UTF-8 name in ISO-8859-1 (a character it cannot hold becomes the substitute character).
int orvik_addDataSourceResultUTF8(void* token, char const* name);

// ---- Where and what to serve. Texts are copies handed out on the token; a record whose name and
// data are one text shares one copy.
// The database name in name and data; `flag` (may be null): the database's always-use-host-defaults
// flag; `user` (may be null): its user name in name, its password in data.
int orvik_getDataSourceName(void* token, orvik_value_t* record, char* flag, orvik_value_t* user);
int orvik_getTableName(void* token, orvik_value_t* record);
// The action's schema name (null texts when it has none).
int orvik_getSchemaName(void* token, orvik_value_t* record);
// The host name in name and the port text in data; the user name in name and the password in data.
int orvik_getDataHost(void* token, orvik_value_t* host, orvik_value_t* user);
// The same, each record optional; `schema` gets the host's schema text in name.
int orvik_getDataHost2(void* token, orvik_value_t* host, orvik_value_t* schema, orvik_value_t* user);
int orvik_getSkipRows(void* token, int* count);
int orvik_getMaxRows(void* token, int* count);  // -1: all
int orvik_getRowID(void* token, int* id);
int orvik_getLogicalOp(void* token, unsigned* op);  // 'AND ' or 'OR  '

// ---- Fields of the action: name (ISO-8859-1), value (in the data source's character set; null
// without one) and code (search operator, sort order, 'TEXT' for return fields). The value of a
// bytes value is its own buffer, valid while the action lasts.
int orvik_getInputColumnCount(void* token, int* count);
int orvik_getInputColumn(void* token, int index, orvik_value_t* record);
// The first search field of the name (letter case ignored); the record's name is the name as given.
int orvik_findInputColumn(void* token, char const* name, orvik_value_t* record);
int orvik_findInputColumnW(void* token, unsigned short const* name, orvik_value_t* record);
int orvik_getSortColumnCount(void* token, int* count);
int orvik_getSortColumn(void* token, int index, orvik_value_t* record);
int orvik_getReturnColumnCount(void* token, int* count);
int orvik_getReturnColumn(void* token, int index, orvik_value_t* record);
// The first (or the index-th) key field, its value rendered as text.
int orvik_getPrimaryKeyColumn(void* token, orvik_value_t* record);
int orvik_getPrimaryKeyColumn2(void* token, int index, orvik_value_t* record);

// ---- Results of the action.
int orvik_setRowID(void* token, int id);  // one per row, in row order
int orvik_setNumRowsFound(void* token, int count);
// A column: name, nulls allowed (exactly 1), value type code, protection code.
int orvik_addColumnInfo(void* token, char const* name, int nullsAllowed, unsigned type, unsigned protection);
// The same with the column's list of allowed values.
int orvik_addColumnInfo2(void* token, char const* name, int nullsAllowed, unsigned type, unsigned protection,
                         char const** values, int count);
// One row of `count` fields (as many as columns described); a column with a value list takes its
// field as a text of values separated by ",".
int orvik_addResultRow(void* token, char const** data, std::uint32_t const* lengths, int count);

// ---- The request, the connection a module keeps, the site and SQL text.
// The connection the calling module keeps in the request; -609 when there is none.
int orvik_getDSConnection(void* token, void** connection);
// Keeps a connection (null: none), after asking the module to close the one kept before (action 13).
int orvik_setDSConnection(void* token, void* connection);
// The character set of the action's results for the rest of the action (null: "UTF8").
int orvik_setDSDefaultCharset(void* token, char const* charset);
// Installs the process's main loop, run on the main thread while requests are served; -10000 when
// one is installed already.
int orvik_setMainLoop(void (*loop)());
// The request continues as the user of that name (letter case ignored) when the password matches:
// 0, -9964 unknown user, -9963 wrong password, -9961 disabled, -9956 no name.
int orvik_switchToUser(void* token, char const* name, char const* password);
// The site's id (1 without a token).
int orvik_getSiteID(void* token, std::int64_t* id);
// The next statement of a text of statements separated by ";" (quotes and backslashes respected,
// empty statements skipped, leading blanks dropped): 1 with bytes [start, end), 0 when none is
// left. Both positions start at -1.
int orvik_sqlFindStat(char const* text, int* start, int* end, int length);

// ---- Values to and from a data source's character set.
// The value's bytes in `record->name` (owned by the token unless they are a bytes value's own).
int orvik_handleExternalConversion(void* token, Variant* value, char const* charset, orvik_value_t* record);
// A new value from the bytes, kept by the token.
int orvik_handleInternalConversion(void* token, char const* data, int length, char const* charset,
                                   unsigned type, Variant** out);
}

// The main loop installed by a module, or null.
using orvik_main_loop_t = void (*)();
orvik_main_loop_t orvik_getMainLoop();

// The bytes of a value for a data source in `charset` (null: the default converter's, empty:
// ISO-8859-1, another name: a converter of the library or of the site's "__external_converters__").
// `owned`: a new block (delete[]) for the caller, else the bytes value's own buffer. Null when the
// character set is unknown.
char* handleExternalConversion(void* token, Variant* value, char const* charset, unsigned int* length,
                               bool* owned);
// A new value (from the token's pool, not counted) from bytes of a data source: 'blob' and 'PICT'
// give a bytes value, other types a string in NFC (a site's "__internal_converters__" entry for
// character sets the library does not know). Null data gives a null value.
Variant* handleInternalConversion(void* token, char const* data, unsigned int length, char const* charset,
                                  unsigned int type);
// UTF-16 text in a character set: a new block (delete[]) with a NUL after it, or null.
char* AllocOne(unsigned short const* text, int length, char const* charset, unsigned int* outLength);

}  // namespace orvik
