// Feeds arbitrary bytes to the packaged-application readers as a file (framed or not, either form)
// and checks what they promise: a refusal is -9984 (an exception of the XML reader carries that
// code); a loaded application's units are all there and every unit's byte code passes the verifier;
// nothing is read outside the input (the sanitizers watch). Any violation aborts. Shared by the
// libFuzzer target and the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler/ByteCodeVerifier.h"
#include "compiler/OrvikPage.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "server/OAFRunner.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik::fuzz {

inline void RequireOAF(bool ok, char const* what) {
    if (!ok) {
        std::fprintf(stderr, "packaged application reader invariant violated: %s\n", what);
        std::abort();
    }
}

// Answers whether the input loaded.
inline bool CheckOAFReaders(std::uint8_t const* data, std::size_t size) {
    static bool const ready = [] {
        osInitOSError();
        OrvikPage::Initialize();
        return true;
    }();
    (void)ready;
    TExecState state(nullptr);
    StSessionInfo session(nullptr);
    session->SetToRoot();
    state.session = session.Get();

    CharBuffer bytes(reinterpret_cast<char const*>(data), static_cast<int>(size));
    auto* runner = new OAFRunner();
    int code = 0;
    try {
        code = runner->InitFromFile(session.Get(), bytes);
    } catch (osException const& e) {
        RequireOAF(e.Code() == kErrFileNotFound, "the XML reader refuses with -9984");
        code = e.Code();
    }
    RequireOAF(code == 0 || code == kErrFileNotFound, "a refusal is -9984");
    RequireOAF((code == 0) == runner->IsLoaded(), "0 exactly when loaded");
    if (runner->IsLoaded()) {
        for (int i = 0; i < runner->UnitCount(); ++i) {
            OAFRunner::Unit* unit = runner->GetUnit(i);
            RequireOAF(unit != nullptr, "every unit is there");
            Variant const* value = unit->GetData();
            var_code_t_ const* payload = value ? value->GetCode() : nullptr;
            RequireOAF(!payload || VerifyCodeValue(*payload, true, nullptr) == 0,
                       "unit code passes the verifier");
        }
        RequireOAF(runner->GetUnit(runner->UnitCount()) == nullptr, "no unit past the end");
    }
    bool const loaded = runner->IsLoaded();
    runner->RemoveRef();
    state.session = nullptr;
    return loaded;
}

}  // namespace orvik::fuzz
