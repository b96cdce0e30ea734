/*
 * Asks the session's parameter set to resolve a page path, reporting failure as empty text.
 */
#include "runtime/PagePaths.h"

#include <cstring>

#include "foundation/osPath.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

char* orvik_resolveIncludePath2(SessionInfo* session, char const* path, char* out) {
    if (!out) return out;
    out[0] = 0;
    // With 1024 bytes of room, a path of 1023 still passes.
    if (!session || !path || std::strlen(path) >= static_cast<std::size_t>(kPathBufferSize)) return out;
    try {
        Variant* input = session->GetInputParams(nullptr);
        WebInputParams* params = input ? input->GetDBInput() : nullptr;
        if (!params) return out;
        params->ResolvePath(path, out, static_cast<std::size_t>(kPathBufferSize));
    } catch (...) {
        // Clears whatever may have been written before the throw.
        out[0] = 0;
    }
    return out;
}

}  // namespace orvik
