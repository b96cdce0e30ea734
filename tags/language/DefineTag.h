// define_tagp: what a define_tag block compiles to. It stores a copy of the compiled body under the
// tag's name in the calling request context's tag map, with the definition's keywords applied (the
// declared parameters, flags, criteria, description, return type, run-as user), as one of several
// alternatives of the name when a priority asks for it; with -rpc or -soap only in the site's
// "__RPC__" or "__SOAP__" map instead, which every request shares and which is written under the
// site's container lock.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class OPExecState;
class SessionInfo;
class TagCall;
class Variant;
class var_hash_map_t_;
class var_ref_t_;

// Parameters: the tag's name, the keywords, the body (a tag value). 0, or kErrInvalidParam with a
// message, kErrFrozen when the tag map is frozen, kErrNilPointer when there is none; nothing is
// stored on a failure.
int DefineTagFunction(void* token, int action);

// Shared with the type definitions.
//
// The calling context's tag map when it may be written; otherwise null and `refused` is the code
// (kErrFrozen for a frozen map, kErrNilPointer with its message for none).
Variant* WritableTagMap(TagCall const& call, int& refused);
// A copy of the compiled body that records the document of the code that defines it.
void CopyDefinition(TagCall const& call, Variant const& body, var_ref_t_& copy);
// `value` under `name` in `map`, written under the write lock of `owner` (the map's session); a
// replaced value is released after the lock is let go.
void StoreDefinition(SessionInfo* owner, var_hash_map_t_& map, icu::UnicodeString const& name, Variant* value,
                     OPExecState* state);

}  // namespace orvik
