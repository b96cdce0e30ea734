// What a request context needs of the module interface's data-source proxies: closing the connection
// a module keeps. Declared here so that the request context does not include the module interface;
// capi/CAPIDataSourceProxy.cpp defines it.
#pragma once

#include "records/ModuleTypes.h"

namespace orvik {

class DataSource;
class SessionInfo;

// Tells `function` to close the connection it keeps for `session`: action 13 in a fresh execution
// state of the session whose proxy is `source` when that is a module's proxy, otherwise a temporary
// proxy around `function` (the function then sees actions 0, 13 and 1). Nothing for a null function.
void CloseModuleConnection(orvik_datasource_func_t function, DataSource* source, SessionInfo* session);

}  // namespace orvik
