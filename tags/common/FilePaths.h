// How the file tags turn a page's path into the one path they check and operate on, and the page
// variables in which they report.
//
// A path is resolved once: qualified against the folder of the running page, cut into components
// ("." dropped, ".." taking one back and never climbing above the request's root unless the visitor
// may leave it), mapped through the request into a full internal path ("///..."). The caller asks
// the visitor's right on that path (links followed by the check, so a link out of the group's root
// counts as outside) and then works on the same text, never on the page's own.
//
// Everything here runs on the calling request's thread.
#pragma once

#include <unicode/unistr.h>

#include <string>

#include "capi/orvik.h"

namespace orvik {

class SessionInfo;

namespace file_paths {

inline constexpr char16_t kFileError[] = u"__file_error__";
inline constexpr char16_t kFileErrorMessage[] = u"__file_error_msg__";

// 0 with the full internal path in `out` (a final "/" kept), or: kErrBadName for an empty path,
// kErrBadPath for a path (given or resolved) over 1023 bytes, kErrNoPermission when ".." climbs
// above the root and the visitor may not leave it, kErrFileNotFound when the request maps the path
// to nothing. Without a request context the path is only normalised (and must be a full one).
int Resolve(SessionInfo* session, std::string const& given, std::string& out);
// The platform form of a full internal path ("///a/b" gives "/a/b").
std::string Platform(std::string const& internal);
// The full internal form of an absolute platform path.
std::string Internal(std::string const& platform);
bool EndsWithSlash(std::string const& path);
// The path without one final "/" or "\".
std::string WithoutFinalSlash(std::string const& path);

// Asks the visitor's right of the class on the resolved path: 0, or kErrNoPermission.
int Allowed(SessionInfo* session, secure_operation_t operation, std::string const& internal);

// "__file_error__" of the request's root context := code.
void SetFileError(SessionInfo* session, int code);
// "__file_error__" := code and "__file_error_msg__" := empty for 0, else the table's message of the
// code, else the system's text for it.
void SetFileErrorAndMessage(SessionInfo* session, int code);
void SetFileErrorMessage(SessionInfo* session, icu::UnicodeString const& message);
int FileError(SessionInfo* session);
icu::UnicodeString FileErrorMessage(SessionInfo* session);

}  // namespace file_paths
}  // namespace orvik
