// The module interface's resolution of a page path through the request, which the page entry uses.
//
// Any thread; the session belongs to the calling thread. Nothing throws out of it.
#pragma once

namespace orvik {

class SessionInfo;

// The request's resolution of `path` (its 'RsFP' answer, a full internal path) copied into `out`,
// which holds kPathBufferSize bytes. `out` becomes empty when the path is 1024 bytes or longer,
// when there is no session or parameter set, when the request resolves nothing, when the answer
// does not fit, or when asking fails. Answers `out`.
char* orvik_resolveIncludePath2(SessionInfo* session, char const* path, char* out);

}  // namespace orvik
