/* The module interface: the one header a loadable module includes.
 *
 * A module is a shared library exporting `void registerOrvikModule(void)`. The server calls it once
 * per site start-up, after loading the file from its module folder; the module registers its tags
 * there with orvik_registerTagModule. A tag function has the shape `int fn(void* token, int action)`:
 * the token is the execution state of the call, handed on unchanged to every function below.
 *
 * Conventions of every function here:
 * - 0 is success; a refusal of the interface itself (a null token, record, handle or out pointer, a
 *   token without a request, an index out of range, a name not found) is -9956; codes from the
 *   layers below are passed on unchanged. No function lets an exception out.
 * - Texts come in pairs: the plain name takes and gives UTF-8, the name ending in W takes and gives
 *   UTF-16 (units of `unsigned short`, lengths in units, NUL-terminated where no length is given).
 * - Records the server fills for a module (its parameters, variables, renderings) belong to the
 *   token: they stay valid until the call's execution state ends and are freed with it. Records a
 *   module fills itself with orvik_allocValue belong to the module (orvik_freeValue).
 * - Value handles (Variant*) are shared by reference count. Values the server makes for a module on a
 *   token are kept until the token's state ends; a module that keeps one longer adds a reference
 *   (orvik_typeDetach) and drops it later (orvik_typeFree). Handles into variables, parameters,
 *   containers and members are borrowed: valid while that structure holds them.
 * - Handles are followed through reference values to their target unless a function says otherwise;
 *   container functions also look along a value's parent chain; flag functions take bit numbers 0-31.
 * - A token and everything reached through it belong to the thread of the call.
 *
 * The header is plain C: it compiles alone as C11 and as C++20 (where its types are in namespace
 * orvik) and needs nothing but the standard headers. `cmake --install` puts it under include/orvik/
 * with a pkg-config file (orvik.pc) and a CMake package (Orvik, target Orvik::module); the server
 * exports exactly the functions declared here. */
#ifndef ORVIK_MODULE_INTERFACE_H
#define ORVIK_MODULE_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
namespace orvik {
class Variant;
#else
typedef struct Variant Variant;
#endif

/* A name/value record handed across the module interface: two counted texts (copies keep their bytes
 * as they are, NULs included, with one NUL after the count) and a four-character type code. `name` and
 * `data` may be one block. */
typedef struct orvik_value_t {
    char* name;
    uint32_t nameSize;
    char* data;
    uint32_t dataSize;
    uint32_t type;
} orvik_value_t;

/* The same record with UTF-16 texts; sizes count UTF-16 units. */
typedef struct orvik_value_w_t {
    unsigned short* name;
    uint32_t nameSize;
    unsigned short* data;
    uint32_t dataSize;
    uint32_t type;
} orvik_value_w_t;

/* The action numbers every data-source function follows. */
#ifdef __cplusplus
enum datasource_action_t : int32_t {
#else
typedef enum datasource_action_t {
#endif
    kDSActionInit = 0,
    kDSActionEnd = 1,
    kDSActionExists = 2,
    kDSActionDatabaseNames = 3,
    kDSActionTableNames = 4,
    kDSActionSearch = 5,
    kDSActionAdd = 6,
    kDSActionUpdate = 7,
    kDSActionDelete = 8,
    kDSActionShow = 9,
    kDSActionSQL = 10,
    kDSActionRandom = 11,
    kDSActionSchemaNames = 12,
    kDSActionCloseConnection = 13,
    kDSActionNothing = 14,
    kDSActionDuplicate = 15,
    kDSActionScript = 16,
    kDSActionImage = 17,
    kDSActionFindAll = 18
#ifdef __cplusplus
};
#else
} datasource_action_t;
#endif

/* A module data source: one function receiving the calling execution state as token. */
typedef int (*orvik_datasource_func_t)(void* token, datasource_action_t action, orvik_value_t const* param);
/* A module tag, function-style built-in tag or native member; action 1 runs it. */
typedef int (*orvik_tag_func_t)(void* token, int action);

/* Type codes of values and records: four-character codes, the first letter in the top byte. */
enum {
    ORVIK_TYPE_NULL = 0x6E756C6C,      /* 'null' */
    ORVIK_TYPE_STRING = 0x54455854,    /* 'TEXT' */
    ORVIK_TYPE_BOOLEAN = 0x626F6F6C,   /* 'bool' */
    ORVIK_TYPE_INTEGER = 0x6C6F6E67,   /* 'long' */
    ORVIK_TYPE_DECIMAL = 0x646F7562,   /* 'doub' */
    ORVIK_TYPE_ARRAY = 0x61727279,     /* 'arry' */
    ORVIK_TYPE_MAP = 0x6D61705F,       /* 'map_' */
    ORVIK_TYPE_PAIR = 0x70616972,      /* 'pair' */
    ORVIK_TYPE_REFERENCE = 0x7265665F, /* 'ref_' */
    ORVIK_TYPE_TAG = 0x636F6465,       /* 'code' */
    ORVIK_TYPE_CUSTOM = 0x59657273,    /* 'Yers' */
    ORVIK_TYPE_BLOB = 0x626C6F62,      /* 'blob': raw bytes in a record */
    ORVIK_TYPE_PICT = 0x50494354       /* 'PICT': picture bytes in a record */
};

/* Result codes a module meets (the server's error table has them all). */
enum {
    ORVIK_ERR_INVALID_PARAM = -9956, /* "An invalid parameter was passed to a tag" */
    ORVIK_ERR_SYNTAX = -9951,
    ORVIK_ERR_LOOP_ABORTED = -9952,
    ORVIK_ERR_ABORTED = -9946,
    ORVIK_ERR_FAILED = -9945,
    ORVIK_ERR_FROZEN = -9941,
    ORVIK_ERR_OUT_OF_MEMORY = -9995,
    ORVIK_ERR_INVALID_MEMORY = -9996, /* "Invalid memory object" */
    ORVIK_ERR_OPEN = -9987,           /* "Could not create or open file" */
    ORVIK_ERR_BAD_PATH = -9977,       /* "Invalid pathname" */
    ORVIK_ERR_NO_PERMISSION = -9961   /* "No permission" */
};

/* Registration flags of orvik_registerTagModule. */
enum {
    ORVIK_TAG_TYPE_INITIALIZER = 0x1, /* the tag makes values of the type of its name */
    ORVIK_TAG_ASYNC = 0x4,
    ORVIK_TAG_CONTAINER = 0x8,
    ORVIK_TAG_LOOPING = 0x100 /* a looping container; only without 0x8 */
};

/* The destroy callback of a custom value, called with the value while its pointer is still readable. */
typedef void (*orvik_destroy_func_t)(Variant* value);

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records (the module's own, freed by the module). */
/* Copies `nameSize` bytes of `name` and `dataSize` bytes of `data`; a null pointer gives a null field of
 * size 0; when `data` is the same pointer as `name` both fields share one copy of the name. */
int orvik_allocValue(orvik_value_t* value, char const* name, uint32_t nameSize, char const* data,
                     uint32_t dataSize, unsigned type);
int orvik_allocValueW(orvik_value_w_t* value, unsigned short const* name, uint32_t nameSize,
                      unsigned short const* data, uint32_t dataSize, unsigned type);
/* UTF-16 name and data converted into the named character sets; an empty text or an unknown character
 * set gives a null field. */
int orvik_allocValueConv(orvik_value_t* value, unsigned short const* name, uint32_t nameSize,
                         char const* nameCharset, unsigned short const* data, uint32_t dataSize,
                         char const* dataCharset, unsigned type);
/* Frees both texts (a shared block once) and clears them; the type stays. */
int orvik_freeValue(orvik_value_t* value);
int orvik_freeValueW(orvik_value_w_t* value);

/* ---- Log: level 0 critical, 1 warning, 2 detail (each to its configured destinations), 3 console. */
int orvik_log(int level, char const* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
int orvik_logSetDestination(int level, int destinations);

/* ---- Registration, from the module's entry. Into the tag map of the site being started; a later
 * registration of a name replaces the earlier one. Once the site has started its tags are frozen: a
 * registration of one of them leaves it and logs a warning. Always 0. */
int orvik_registerTagModule(char const* moduleName, char const* tagName, orvik_tag_func_t function, int flags,
                            char const* description);
int orvik_registerTagModuleW(unsigned short const* moduleName, unsigned short const* tagName,
                             orvik_tag_func_t function, int flags, unsigned short const* description);

/* ---- Data-source modules. A data-source function `int fn(void* token, datasource_action_t action,
 * orvik_value_t const* param)` is called once per operation of its data source, in an execution state
 * of its own (the token); what the server fills for it on the token is freed when the call returns.
 * Names handed over are ISO-8859-1; field values go both ways in the action's character set (its
 * table's, "ISO-8859-1" when none; an empty name means ISO-8859-1). */
/* Registers the function for the site being started; the data-source registry asks it for its
 * databases at once. Always 0. */
int orvik_registerDSModule(char const* moduleName, orvik_datasource_func_t function);
int orvik_registerDSModuleW(unsigned short const* moduleName, orvik_datasource_func_t function);
/* Names reported for actions 3 (databases), 4 (tables) and 12 (schemas); the UTF-8 form converts to
 * ISO-8859-1 (the substitute character for what it cannot hold). */
int orvik_addDataSourceResult(void* token, char const* name);
int orvik_addDataSourceResultUTF8(void* token, char const* name);
/* Where and what to serve. The database name in name and data; `flag` (may be null): its
 * always-use-host-defaults flag; `user` (may be null): its user name in name, password in data. */
int orvik_getDataSourceName(void* token, orvik_value_t* record, char* flag, orvik_value_t* user);
int orvik_getTableName(void* token, orvik_value_t* record);
int orvik_getSchemaName(void* token, orvik_value_t* record); /* null texts when the action has none */
/* The host name in name, the port in data; the user name in name, the password in data. */
int orvik_getDataHost(void* token, orvik_value_t* host, orvik_value_t* user);
/* The same, each record optional; `schema` gets the host's schema in name. */
int orvik_getDataHost2(void* token, orvik_value_t* host, orvik_value_t* schema, orvik_value_t* user);
int orvik_getSkipRows(void* token, int* count);
int orvik_getMaxRows(void* token, int* count); /* -1: all */
int orvik_getRowID(void* token, int* id);
int orvik_getLogicalOp(void* token, unsigned* op); /* 'AND ' or 'OR  ' */
/* Fields of the action: name, value (null without one; a bytes value's own buffer, valid during the
 * call) and code (search operator, sort order, 'TEXT' for return fields). */
int orvik_getInputColumnCount(void* token, int* count);
int orvik_getInputColumn(void* token, int index, orvik_value_t* record);
/* The first search field of the name (letter case ignored); the record's name is the name as given. */
int orvik_findInputColumn(void* token, char const* name, orvik_value_t* record);
int orvik_findInputColumnW(void* token, unsigned short const* name, orvik_value_t* record);
int orvik_getSortColumnCount(void* token, int* count);
int orvik_getSortColumn(void* token, int index, orvik_value_t* record);
int orvik_getReturnColumnCount(void* token, int* count);
int orvik_getReturnColumn(void* token, int index, orvik_value_t* record);
/* The first (or the index-th) key field, its value rendered as text. */
int orvik_getPrimaryKeyColumn(void* token, orvik_value_t* record);
int orvik_getPrimaryKeyColumn2(void* token, int index, orvik_value_t* record);
/* Results: record ids (one per row, in row order), the found count, columns (nulls allowed exactly
 * when 1; the type code of their values; a protection code; the allowed values) and rows of as many
 * fields as columns (a column with allowed values takes its field as values separated by ","). */
int orvik_setRowID(void* token, int id);
int orvik_setNumRowsFound(void* token, int count);
int orvik_addColumnInfo(void* token, char const* name, int nullsAllowed, unsigned type, unsigned protection);
int orvik_addColumnInfo2(void* token, char const* name, int nullsAllowed, unsigned type, unsigned protection,
                         char const** values, int count);
int orvik_addResultRow(void* token, char const** data, uint32_t const* lengths, int count);
/* The connection the calling module keeps in the request (-609 when none); keeping another first asks
 * the module to close the old one (action 13). */
int orvik_getDSConnection(void* token, void** connection);
int orvik_setDSConnection(void* token, void* connection);
/* The character set of the action's results for the rest of the action (null: "UTF8"). */
int orvik_setDSDefaultCharset(void* token, char const* charset);
/* The process's main loop, run as the administrator on the main thread while requests are served;
 * -10000 when one is installed already. */
int orvik_setMainLoop(void (*loop)(void));
/* The request continues as that user: 0, -9964 unknown name, -9963 wrong password, -9961 disabled. */
int orvik_switchToUser(void* token, char const* name, char const* password);
int orvik_getSiteID(void* token, int64_t* id); /* 1 without a token */
/* The next statement of a text of statements separated by ";": 1 with the bytes [start, end), 0 when
 * none is left; both start at -1. */
int orvik_sqlFindStat(char const* text, int* start, int* end, int length);
/* A value's bytes in a character set into record->name (the token's, or a bytes value's own), and a new
 * value (kept by the token) from bytes of a data source ('blob' and 'PICT' give bytes). */
int orvik_handleExternalConversion(void* token, Variant* value, char const* charset, orvik_value_t* record);
int orvik_handleInternalConversion(void* token, char const* data, int length, char const* charset,
                                   unsigned type, Variant** out);

/* ---- Files: named constants, whether the request's user may perform a file operation, paths. Path
 * buffers hold 1024 bytes; what does not fit gives the empty string. */
#ifdef __cplusplus
enum secure_operation_t : int {
#else
typedef enum secure_operation_t {
#endif
    kSecureInspect = 0, /* list or get information */
    kSecureCreate = 1,
    kSecureDelete = 2,
    kSecureCopy = 3,
    kSecureMove = 4, /* move or rename */
    kSecureRead = 5,
    kSecureWrite = 6
#ifdef __cplusplus
};
#else
} secure_operation_t;
#endif
int orvik_registerConstant(char const* name, Variant* value);
int orvik_registerConstantW(unsigned short const* name, Variant* value);
/* 0 allowed, -9961 refused. */
int orvik_operationAllowed(void* token, secure_operation_t operation, char const* path);
char* orvik_getPlatformSpecificPath(char const* internalPath, char* out);
char* orvik_getInternalPath(char const* platformPath, char* out);
int orvik_isFullInternalPath(char const* path);
char* orvik_fullyQualifyPath(void* token, char const* path, char* out);
char* orvik_resolvePath(void* token, char const* path, char* out);
char* orvik_internalToFullPlatformPath(void* token, char const* path, char* out);
char* orvik_resolveIncludePath(void* token, char const* path, char* out);
/* The file's bytes in record->name, freed with the token; -9984 when it cannot be read. */
int orvik_includeRaw(void* token, char const* path, orvik_value_t* record);
int orvik_setAutoResolveFullPaths(void* token, int on);
int orvik_getAutoResolveFullPaths(void* token, char* out);

/* ---- The running tag: name, parameters, output. Parameters are the elements of the call's array (a
 * keyword parameter -name=value is a pair, a keyword alone a string), or one value at index 0. */
/* A request keyword ('addr', 'Agnt', ...) answered by the connector: `data` holds the answer, or is
 * null when there is none. `value->name` may name what to ask for. */
int orvik_getRequestParam(void* token, uint32_t keyword, orvik_value_t* value);
/* A server folder or file name ('MPth', 'LEFP', ...) in `data`. */
int orvik_getOrvikParam(void* token, uint32_t keyword, orvik_value_t* value);
int orvik_getTagName(void* token, orvik_value_t* value);
int orvik_getTagNameW(void* token, orvik_value_w_t* value);
int orvik_getTagParamCount(void* token, int* count);
/* Parameter `index`: a pair gives its two texts in name and data with the second's type code; any
 * other value its text in name (raw bytes with type 'blob' for a bytes value); the only, non-array
 * parameter gives its text in both. The W form points into the values instead of copying. */
int orvik_getTagParam(void* token, unsigned index, orvik_value_t* value);
int orvik_getTagParamW(void* token, unsigned index, orvik_value_w_t* value);
/* 0 when a parameter's keyword (or a plain parameter's text) equals `name` without case, else -9956. */
int orvik_tagParamIsDefined(void* token, char const* name);
int orvik_tagParamIsDefinedW(void* token, unsigned short const* name);
/* The first such parameter: name = the keyword as given, data = the value's text (null for a keyword
 * given alone). */
int orvik_findTagParam(void* token, char const* name, orvik_value_t* value);
int orvik_findTagParamW(void* token, unsigned short const* name, orvik_value_w_t* value);
/* Appends to the tag's result, made a string (text) or a bytes value (bytes). */
int orvik_outputTagData(void* token, char const* text);
int orvik_outputTagBytes(void* token, char const* bytes, int length);
int orvik_outputTagData2(void* token, char const* bytes, int length);
int orvik_outputTagData2W(void* token, unsigned short const* text, int length);
int orvik_outputTagDataF(void* token, char const* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* ---- Response header text: CR LF after every line. */
int orvik_getResultHeader(void* token, orvik_value_t* value);    /* the text in name */
int orvik_getResultHeaderW(void* token, orvik_value_w_t* value); /* the text in data */
/* Replaces the text; a final empty line is cut. */
int orvik_setResultHeader(void* token, char const* text);
int orvik_setResultHeaderW(void* token, unsigned short const* text);
/* Appends, ending the text with CR LF. */
int orvik_addResultHeader(void* token, char const* text);
int orvik_addResultHeaderW(void* token, unsigned short const* text);

/* ---- Named locks: process-wide, recursive, names compared without case; made on first use. The token
 * is not used. orvik_releaseSem leaves the lock this thread entered under the name. */
int orvik_createSem(void* token, char const* name);
int orvik_destroySem(void* token, char const* name);
int orvik_acquireSem(void* token, char const* name);
int orvik_releaseSem(void* token, char const* name);

/* ---- Result code and message of the request; page text; store; the request's user. */
int orvik_setResultCode(void* token, int code);
int orvik_setResultMessage(void* token, char const* message);
int orvik_setResultMessageW(void* token, unsigned short const* message);
/* Runs UTF-8 page text in the request; on 0 the output is in name and data (one block). */
int orvik_formatBuffer(void* token, char const* text, orvik_value_t* value);
/* The store: keys beginning "local^" are files on the server's disk, others rows of its database.
 * orvik_storeGetData puts the bytes in data and their count in *size. */
int orvik_storeHasData(void* token, char const* key, unsigned* size);
int orvik_storePutData(void* token, char const* key, void const* data, unsigned size);
int orvik_storeGetData(void* token, char const* key, orvik_value_t* value, unsigned* size);
int orvik_isAdministrator(void* token);
int orvik_isAnonymous(void* token);

/* ---- Page variables as text, looked up from the request's context up its parents; a variable holding
 * an array is a list of values by 0-based index, any other a single value at index 0. */
int orvik_getVariableCount(void* token, char const* name, int* count);
int orvik_getVariableCountW(void* token, unsigned short const* name, int* count);
int orvik_getVariable(void* token, char const* name, int index, orvik_value_t* value);
int orvik_getVariableW(void* token, unsigned short const* name, int index, orvik_value_w_t* value);
/* The value at the index (or, at the element count, a new last one) becomes the text; a missing
 * variable is made a string in the request's root context. */
int orvik_setVariable(void* token, char const* name, char const* text, int index);
int orvik_setVariableW(void* token, unsigned short const* name, unsigned short const* text, int index);
int orvik_removeVariable(void* token, char const* name, int index);
int orvik_removeVariableW(void* token, unsigned short const* name, int index);
int orvik_getCookieValue(void* token, char const* name, orvik_value_t* value);
int orvik_getCookieValueW(void* token, unsigned short const* name, orvik_value_w_t* value);

/* ---- Making values (kept on the token) and the tag's result. */
int orvik_typeAllocNull(void* token, Variant** out);
int orvik_typeAllocBoolean(void* token, Variant** out, int value);
int orvik_typeAllocInteger(void* token, Variant** out, int64_t value);
int orvik_typeAllocDecimal(void* token, Variant** out, double value);
int orvik_typeAllocDecimal2(void* token, Variant** out, double value, int precision);
/* Bytes in the named character set (null: UTF-8); "BINARY" makes a bytes value. */
int orvik_typeAllocStringConv(void* token, Variant** out, char const* bytes, int length, char const* charset);
int orvik_typeAllocString(void* token, Variant** out, char const* utf8, int length);
int orvik_typeAllocStringW(void* token, Variant** out, unsigned short const* text, int length);
int orvik_typeAllocPair(void* token, Variant** out, Variant* first, Variant* second);
int orvik_typeAllocReference(void* token, Variant** out, Variant* target);
int orvik_typeAllocArray(void* token, Variant** out, int count, Variant** elements);
/* `count` handles read as key, value pairs. */
int orvik_typeAllocMap(void* token, Variant** out, int count, Variant** elements);
int orvik_typeAllocTag(void* token, Variant** out, orvik_tag_func_t function);
int orvik_typeAllocTagFromSource(void* token, Variant** out, char const* source, int length);
int orvik_typeAllocCustom(void* token, Variant** out, char const* typeName);
int orvik_typeAllocCustomW(void* token, Variant** out, unsigned short const* typeName);
int orvik_typeAllocFromProto(void* token, Variant* prototype, Variant** out);
/* A value of a type of its own; a parent type name (or null) makes an instance of that type its parent. */
int orvik_typeAllocOneOff(void* token, char const* typeName, char const* parentTypeName, Variant** out);
int orvik_typeAllocOneOffW(void* token, unsigned short const* typeName, unsigned short const* parentTypeName,
                           Variant** out);
/* Runs the type's initializer tag with the parameters. */
int orvik_typeAlloc(void* token, char const* typeName, int count, Variant** params, Variant** out);
int orvik_typeAllocW(void* token, unsigned short const* typeName, int count, Variant** params, Variant** out);
/* Drops one reference the module added. */
int orvik_typeFree(void* token, Variant* value);
int orvik_typeGetProperties(void* token, Variant* value, Variant** out);
int orvik_typeGetName(void* token, Variant* value, orvik_value_t* record);
int orvik_typeGetNameW(void* token, Variant* value, orvik_value_w_t* record);
int orvik_typeIsA(void* token, Variant* value, uint32_t typeCode);
int orvik_typeIsA2(void* token, Variant* value, char const* typeName);
int orvik_typeIsA2W(void* token, Variant* value, unsigned short const* typeName);
int orvik_getTagSelf(void* token, Variant** out);
/* The result becomes a reference to the value itself. */
int orvik_returnTagValue(void* token, Variant* value);
int orvik_returnTagValueBoolean(void* token, int value);
int orvik_returnTagValueInteger(void* token, int64_t value);
int orvik_getTagReturnValue(void* token, Variant** out);
/* The text, normalised to NFC; a length of -1 reads to the terminating zero. */
int orvik_returnTagValueString(void* token, char const* utf8, int length);
int orvik_returnTagValueStringW(void* token, unsigned short const* text, int length);
int orvik_returnTagValueDecimal(void* token, double value);

/* ---- Handles to variables and parameters, running code, members. */
int orvik_getVariable2(void* token, char const* name, Variant** out);
int orvik_getVariable2W(void* token, unsigned short const* name, Variant** out);
int orvik_setVariable2(void* token, char const* name, Variant* value);
int orvik_setVariable2W(void* token, unsigned short const* name, Variant* value);
int orvik_getTagParam2(void* token, unsigned index, Variant** out);
/* The value of a keyword parameter; null for a keyword given alone. */
int orvik_findTagParam2(void* token, char const* name, Variant** out);
int orvik_findTagParam2W(void* token, unsigned short const* name, Variant** out);
/* Runs the calling container's body into a new value: 0, -9946 aborted, -9945 failed, -9952 left by a
 * loop exit or return; -9956 for a call without a container body. */
int orvik_childrenRun(void* token, Variant** out);
/* Runs a tag value with the parameters and target (both may be null) into a new value. */
int orvik_typeRunTag(void* token, char const* name, Variant* tag, int count, Variant** params, Variant** out,
                     Variant* self);
int orvik_typeRunTagW(void* token, unsigned short const* name, Variant* tag, int count, Variant** params,
                      Variant** out, Variant* self);
int orvik_typeGetMember(void* token, Variant* value, char const* name, Variant** out);
int orvik_typeGetMemberW(void* token, Variant* value, unsigned short const* name, Variant** out);
int orvik_typeAddMember(void* token, Variant* value, char const* name, Variant* member);
int orvik_typeAddMemberW(void* token, Variant* value, unsigned short const* name, Variant* member);

/* ---- Arrays, maps and pairs. Setters share the value, except the pair setters, which copy it. */
int orvik_arrayGetSize(void* token, Variant* array, int* size);
int orvik_arrayGetElement(void* token, Variant* array, int index, Variant** out);
int orvik_arraySetElement(void* token, Variant* array, int index, Variant* value);
int orvik_arrayRemoveElement(void* token, Variant* array, int index);
int orvik_mapGetSize(void* token, Variant* map, int* size);
int orvik_mapFindElement(void* token, Variant* map, Variant* key, Variant** out);
/* A new pair (key, value) of the n-th element in the map's order. */
int orvik_mapGetNthElement(void* token, Variant* map, int n, Variant** out);
int orvik_mapSetElement(void* token, Variant* map, Variant* key, Variant* value);
int orvik_mapSetElementW(void* token, Variant* map, unsigned short const* key, Variant* value);
int orvik_mapRemoveElement(void* token, Variant* map, Variant* key);
int orvik_pairGetFirst(void* token, Variant* pair, Variant** out);
int orvik_pairGetSecond(void* token, Variant* pair, Variant** out);
int orvik_pairSetFirst(void* token, Variant* pair, Variant* value);
int orvik_pairSetSecond(void* token, Variant* pair, Variant* value);

/* ---- Scalars, assignment, references, custom values. */
/* Text in UTF-8 (raw bytes with type 'blob' for a bytes value), in name and data (one block). */
int orvik_typeGetString(void* token, Variant* value, orvik_value_t* record);
/* Text in the character set; "BINARY" gives a bytes value's bytes or the text's UTF-16 units. */
int orvik_typeGetStringConv(void* token, Variant* value, orvik_value_t* record, char const* charset);
/* Points into the value's own text: valid until the value changes. */
int orvik_typeGetStringW(void* token, Variant* value, orvik_value_w_t* record);
int orvik_typeGetInteger(void* token, Variant* value, int64_t* out);
int orvik_typeGetDecimal(void* token, Variant* value, double* out);
int orvik_typeGetBoolean(void* token, Variant* value, unsigned char* out);
/* The value becomes the text (normalised to NFC) converted from the character set, or bytes with
 * "BINARY". */
int orvik_typeSetStringConv(void* token, Variant* value, char const* bytes, int length, char const* charset);
int orvik_typeSetString(void* token, Variant* value, char const* utf8, int length);
int orvik_typeSetStringW(void* token, Variant* value, unsigned short const* text, int length);
/* Appends text to a string (bytes to a bytes value); another value becomes a string. */
int orvik_typeAppendString(void* token, Variant* value, char const* utf8, int length);
int orvik_typeAppendStringW(void* token, Variant* value, unsigned short const* text, int length);
int orvik_typeSetInteger(void* token, Variant* value, int64_t n);
int orvik_typeSetBoolean(void* token, Variant* value, int b);
int orvik_typeSetDecimal(void* token, Variant* value, double d);
int orvik_typeSetDecimal2(void* token, Variant* value, double d, int precision);
/* By value: containers and members are copied. */
int orvik_typeAssign(void* token, Variant* target, Variant* source);
/* One more reference (the module's); orvik_typeFree drops it. */
int orvik_typeRefer(void* token, Variant* value);
int orvik_typeDetach(void* token, Variant* value);
/* A custom value's native pointer and destroy callback; the server never reads the pointer. */
int orvik_typeSetCustomPtr(Variant* value, void* pointer);
int orvik_typeGetCustomPtr(Variant* value, void** out);
int orvik_typeSetCustomDtor(Variant* value, orvik_destroy_func_t callback);
/* Runs the callback with a token in a request: the calling thread's, or a fresh one below site 1. */
int orvik_runRequest(int (*callback)(void* token, int argument), int argument);
/* The module name of the current action's data source in name (empty outside an action). */
int orvik_getDataSourceModuleName(void* token, orvik_value_t* record);

/* ---- Pointer members, inheritance, flags, tag descriptions. */
/* Keeps a native pointer under a data member: the member holds a record id that only this member
 * answers; a copied, serialised or script-made integer gives no pointer. */
int orvik_setPtrMember(void* token, Variant* value, char const* name, void* pointer);
int orvik_setPtrMemberW(void* token, Variant* value, unsigned short const* name, void* pointer);
/* The pointer, or null; always 0. */
int orvik_getPtrMember(void* token, Variant* value, char const* name, void** out);
int orvik_getPtrMemberW(void* token, Variant* value, unsigned short const* name, void** out);
/* Refused when the parent is the child or has it on its parent chain. */
int orvik_typeInheritFrom(void* token, Variant* child, Variant* parent);
int orvik_typeStealValue(void* token, Variant* target, Variant* source);
int orvik_typeGetParent(void* token, Variant* value, Variant** out);
int orvik_typeGetChild(void* token, Variant* value, Variant** out);
int orvik_typeSetFlag(void* token, Variant* value, int bit);
int orvik_typeHasFlag(void* token, Variant* value, int bit); /* 0 when set, -9956 when clear */
int orvik_typeClearFlag(void* token, Variant* value, int bit);
int orvik_tagSetFlag(void* token, Variant* tag, int bit);
int orvik_tagHasFlag(void* token, Variant* tag, int bit);
int orvik_tagClearFlag(void* token, Variant* tag, int bit);
int orvik_tagGetReturnType(void* token, Variant* tag, orvik_value_t* record);
int orvik_tagGetReturnTypeW(void* token, Variant* tag, orvik_value_w_t* record);
int orvik_tagSetReturnType(void* token, Variant* tag, char const* typeName);
int orvik_tagSetReturnTypeW(void* token, Variant* tag, unsigned short const* typeName);
int orvik_tagGetExpectedParamCount(void* token, Variant* tag, int* count);
/* Name in name, type name in data; `required` (may be null) receives 1 or 0. */
int orvik_tagGetExpectedParam(void* token, Variant* tag, int index, orvik_value_t* record,
                              unsigned char* required);
int orvik_tagGetExpectedParamW(void* token, Variant* tag, int index, orvik_value_w_t* record,
                               unsigned char* required);

#ifdef __cplusplus
}  // extern "C"
}  // namespace orvik
#endif

#endif /* ORVIK_MODULE_INTERFACE_H */
