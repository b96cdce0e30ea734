#include "runtime/PagePaths.h"

#include <cstring>
#include <memory>

#include "foundation/CharBuffer.h"
#include "foundation/osPath.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

char* orvik_resolveIncludePath2(SessionInfo* session, char const* path, char* out) {
    if (!out) return out;
    out[0] = 0;
    if (!session || !path || std::strlen(path) >= static_cast<std::size_t>(kPathBufferSize)) return out;
    try {
        Variant* input = session->GetInputParams(nullptr);
        WebInputParams* params = input ? input->GetDBInput() : nullptr;
        if (!params) return out;
        std::unique_ptr<CharBuffer> answer(params->GetNamedParam(kParamResolvePath, const_cast<char*>(path)));
        if (!answer || !answer->Data()) return out;
        std::size_t const length = std::strlen(answer->Data());
        if (length >= static_cast<std::size_t>(kPathBufferSize)) return out;
        std::memcpy(out, answer->Data(), length + 1);
    } catch (...) {
        out[0] = 0;
    }
    return out;
}

}  // namespace orvik
