// The steps that running a script-defined tag takes from the value model: binding the call's
// arguments to the tag's declared parameters, and switching to the tag's privileged user.
#pragma once

#include <vector>

#include "value/var_code_t_.h"

namespace orvik {

class OPExecState;
class SessionInfo;
class var_list_t_;

// Binds the call's parameters (may be null) into the variables of `session`: keyword pairs and bare
// keywords by name first, then each declared parameter from a variable of its name or else from the
// next positional parameter. A missing required parameter or one of the wrong type sets kErrInvalidParam with
// a message on the state's request (or its parent's) and raises the failure flag of the state and of
// its parent; every declared parameter is still examined.
void AddNamedParams(std::vector<TagParamInfo> const& declared, var_list_t_* params, SessionInfo* session,
                    OPExecState* state);

// Whether a parameter's declared type is the one that admits every value ("null", compared exactly).
bool IsAnyType(icu::UnicodeString const& typeName);

// Makes the state's request run as user `userId`. Answers true when the run must stop because the
// user does not exist (kErrNoPermission on the caller's request, failure flags raised).
bool CheckPrivilege(OPExecState* state, int userId);

}  // namespace orvik
