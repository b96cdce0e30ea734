// The variable tags: var and local (and var's aliases) read and set page and local variables,
// var_defined and local_defined test for them, vars, locals, globals and tags hand out the scopes
// themselves (page variables of the request, the calling context's own variables, the variables of
// the topmost context above it, the site's tag map), and var_remove and local_remove drop variables.
//
// Function tags; they keep nothing between calls.
#pragma once

namespace orvik {

class TagRegistry;

struct VariableTag {
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
