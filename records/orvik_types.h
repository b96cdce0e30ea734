/* Record and function types shared by the server and its loadable modules. Standard headers only: the
 * module interface's header (capi/orvik.h) includes this file, and modules compile it as C11 or C++20
 * (where the types are in namespace orvik). */
#ifndef ORVIK_RECORD_TYPES_H
#define ORVIK_RECORD_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
namespace orvik {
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

#ifdef __cplusplus
}  // namespace orvik
#endif

#endif /* ORVIK_RECORD_TYPES_H */
