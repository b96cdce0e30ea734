// What the layers below the module interface know of its record and function types, which its header
// (capi/orvik.h) defines for modules: the names, so that a context can keep a module's data-source
// function and call it. Declarations only; capi/ includes both, so the two cannot differ.
#pragma once

#include <cstdint>

namespace orvik {

struct orvik_value_t;
enum datasource_action_t : std::int32_t;
typedef int (*orvik_datasource_func_t)(void* token, datasource_action_t action, orvik_value_t const* param);

// The action a module data source is sent for an action that asks nothing of it (kDSActionNothing).
inline constexpr datasource_action_t kModuleActionNothing = static_cast<datasource_action_t>(14);

}  // namespace orvik
