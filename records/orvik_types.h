// Record and function types shared by the server and its loadable modules.
#pragma once

#include <cstdint>

namespace orvik {

// A name/value record handed across the module interface; texts are counted, not NUL-delimited.
struct orvik_value_t {
    char* name;
    std::uint32_t nameSize;
    char* data;
    std::uint32_t dataSize;
    std::uint32_t type;  // four-character code
};

// The same record with UTF-16 texts; sizes count UTF-16 units.
struct orvik_value_w_t {
    unsigned short* name;
    std::uint32_t nameSize;
    unsigned short* data;
    std::uint32_t dataSize;
    std::uint32_t type;
};

// The action numbers every data-source function follows.
enum datasource_action_t : std::int32_t {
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
    kDSActionImage = 17,
    kDSActionFindAll = 18,
};

// A module data source: one function receiving the calling execution state as token.
using orvik_datasource_func_t = int (*)(void* token, datasource_action_t action, orvik_value_t const* param);

// A module tag, function-style built-in tag or native member.
using orvik_tag_func_t = int (*)(void* token, int action);

}  // namespace orvik
