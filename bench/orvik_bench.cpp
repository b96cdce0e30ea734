// Benchmark driver: compiles one page file and runs it through the interpreter in a request
// context, a number of times, and prints the time the runs took (compilation excluded) and the
// output of the last run (cut short), so the script can compare it with its peer's.
//
//   orvik_bench PAGE [RUNS] [--list]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "compiler/OrvikPage.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/OPPrintBytes.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

using namespace orvik;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PAGE [RUNS] [--list]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long runs = argc > 2 && argv[2][0] != '-' ? std::strtol(argv[2], nullptr, 10) : 1;
    bool list = false;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--list") == 0) list = true;

    OrvikPage::Initialize();
    StSessionInfo session(nullptr);
    session->SetToRoot();
    TExecState root(nullptr);
    root.session = session.Get();

    var_ref_t_ page;
    page.Set(NewVariant(&root), &root);
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    OrvikPage compiler;
    if (int rc = compiler.BuildTag(page.Get(), argv[1], source, session.Get(), 0)) {
        std::fprintf(stderr, "compile failed: %d\n", rc);
        return 1;
    }
    var_code_t_* code = page->GetCode();
    CharBuffer* bytes = code->GetByteCode();
    if (list) {
        CharBuffer listing;
        OPPrintBytes(reinterpret_cast<unsigned char const*>(bytes->Data()), bytes->Length(), code->constants,
                     code->handlers, &listing, nullptr);
        std::fwrite(listing.Data(), 1, listing.Length(), stderr);
    }

    var_ref_t_ output;
    output.Set(NewVariant(&root), &root);
    double seconds = 0;
    for (long n = 0; n < runs; ++n) {
        output->SetString(u"", 0);
        TExecState state(&root);
        state.session = session.Get();
        state.code = reinterpret_cast<unsigned char const*>(bytes->Data());
        state.end = static_cast<unsigned int>(bytes->Length());
        state.constants = code->constants;
        state.handlers = code->handlers;
        state.output = output.Get();
        state.codeValue = page.Get();
        auto const start = std::chrono::steady_clock::now();
        try {
            OPExecuteBytes(&state);
        } catch (osException const& e) {
            std::fprintf(stderr, "runtime error: %s (%d)\n", e.Message(), e.Code());
            return 1;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (state.flags.load() & (kExecFailed | kExecAborted)) {
            std::string message;
            icu::UnicodeString(session->GetResultMessage()).toUTF8String(message);
            std::fprintf(stderr, "page failed: %d %s\n", session->GetResultCode(), message.c_str());
            return 1;
        }
    }
    std::string out;
    icu::UnicodeString(output->GetString(&root)).toUTF8String(out);
    std::printf("%.3f\n", seconds);
    std::printf("%zu %s\n", out.size(), out.substr(0, 60).c_str());
    return 0;
}
