// Small pieces shared by the request, response, session, administration and log tags: the request's
// parameter set and its keyword answers, the name a tag object was called under, and results written
// as strings.
//
// Everything here runs on the calling request's thread and locks nothing.
#pragma once

#include <unicode/unistr.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "value/var_hash_map_t_.h"

namespace orvik {

class OPExecState;
class SessionInfo;
class Tag;
class Variant;

namespace request_tags {

// The text of the error a tag reports when the request answers a keyword with no text at all.
inline constexpr char kNoAnswer[] = "Tried to use NULL auto pointer.";

// The session's current parameter set, or null.
WebInputParams* InputOf(SessionInfo* session);
// The request's answer for `keyword` (the caller owns it), or null when there is no parameter set or
// no text at all came back.
std::unique_ptr<CharBuffer> Ask(SessionInfo* session, RequestParamKeyword keyword);
// The same, throwing osException kErrNilPointer with kNoAnswer when nothing came back.
std::unique_ptr<CharBuffer> AskOrThrow(SessionInfo* session, RequestParamKeyword keyword);

// The name a substitution tag was called under.
icu::UnicodeString CalledName(Tag const* tag);
// The first part of resolved parameter i, references followed; null when there is none.
Variant* ParamAt(std::deque<var_pair_t_>& params, std::size_t i);
// The state a substitution tag's call runs in.
OPExecState* StateOf(Tag const* tag);

// Appends UTF-8 bytes to `output`, made a string first.
void AppendUtf8(Variant* output, OPExecState* state, std::string_view utf8);
// `result` becomes the UTF-8 text as a string in normal form C.
void ReturnString(Variant* result, std::string_view utf8);

// The page variable `name` of the request's root session (of `session` itself when it has no root),
// made (null) when `create`; null when it is missing.
Variant* RootVariable(SessionInfo* session, icu::UnicodeString const& name, bool create);
// The same by a prehashed key, for a name a tag asks for request after request.
Variant* RootVariable(SessionInfo* session, var_hash_key_t_ const& name, bool create);
// Removes it; nothing when it is missing.
void RemoveRootVariable(SessionInfo* session, icu::UnicodeString const& name);

// A cookie's expiry date: the UTC time written "Wdy, DD-Mon-YYYY HH:MM:SS GMT" with English names.
// The text is the thread's, kept until its next call.
std::string const& CookieDate(long long secondsSinceEpoch);

}  // namespace request_tags
}  // namespace orvik
