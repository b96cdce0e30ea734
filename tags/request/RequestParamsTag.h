// Raw access to the two keyword look-ups of the server: _request_param asks the request's parameter
// source for a four-character request keyword, _orvik_param asks the application object for one of
// its named folders or files. The keyword is built from the four bytes of the first parameter's text:
// in their order for a request keyword, in reverse order for an application keyword.
#pragma once

namespace orvik {

class TagRegistry;

// Registers both function tags (module "RequestParams").
void RequestParamsTagCAPI_Register(TagRegistry* registry);

}  // namespace orvik
