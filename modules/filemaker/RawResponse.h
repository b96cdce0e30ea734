// The web-companion interface's raw answers read into an action's result set: elements each ending in
// byte 11, optionally mapped from Mac Roman. Compiled into fmremote_connector.
#pragma once

#include "foundation/CharBuffer.h"
#include "records/WebOutputParams.h"

namespace filemaker {

// Reads the HTTP answer of an action of code `action` (the parameter set's code) into `output`: 0, the
// HTTP status when it is not 2xx (401, a refused login, as FileMaker's 212), the interface's error number
// (401 as -1728 when it is the answer's only element), or -1 for a malformed answer (what was stored before
// stays). The image action (11) stores the body's bytes as the result set's picture.
int ParseIncomingResponse(void* token, orvik::CharBuffer const& answer, bool convert, int action,
                          orvik::WebOutputParams& output);

}  // namespace filemaker
