// define_tagp: what a define_tag block compiles to. It stores a copy of the compiled body under the
// tag's name in the calling request context's tag map, with the definition's keywords applied (the
// declared parameters, flags, criteria, description, return type, run-as user), as one of several
// alternatives of the name when a priority asks for it; with -rpc or -soap only in the site's
// "__RPC__" or "__SOAP__" map instead, which every request shares and which is written under the
// site's container lock.
#pragma once

namespace orvik {

// Parameters: the tag's name, the keywords, the body (a tag value). 0, or kErrInvalidParam with a
// message, kErrFrozen when the tag map is frozen, kErrNilPointer when there is none; nothing is
// stored on a failure.
int DefineTagFunction(void* token, int action);

}  // namespace orvik
