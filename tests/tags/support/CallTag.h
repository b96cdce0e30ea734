// Calls a registered tag by name through the executor, as type conversions, parent types and tag
// values reach tags the page compiler handles itself.
#pragma once

#include <string>

#include "compiler/support/PageSite.h"

namespace orvik::test {

// The rendering of the tag's result when it is called with the elements of the array literal
// `arguments` ("(1, 'a' = 2)", or "" for none), evaluated in the request; "<missing>" when the tag
// is not found. `rc` receives what the call answered.
std::string CallTag(PageRequest& request, char16_t const* name, char const* arguments, int* rc = nullptr);

}  // namespace orvik::test
