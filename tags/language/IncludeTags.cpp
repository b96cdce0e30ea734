#include "tags/language/IncludeTags.h"

#include <memory>
#include <string>

#include "capi/orvik_log.h"
#include "compiler/OrvikPage.h"
#include "data/FilePolicy.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "foundation/osFile.h"
#include "runtime/OPExecState.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "tags/common/FilePaths.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using tag_text::Utf8;

constexpr int kFunctionFlags = 0x2;  // given by the built-in registrations; not read
constexpr std::size_t kMaxIncludePath = 1024;
constexpr char kProcessSourceName[] = "OrvikProcessTag";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The execution state whose counter holds the nesting of includes: the outermost of the running
// state's callers, or the thread's root.
TExecState* DepthHolder(OPExecState* state) {
    OPExecState* top = state;
    while (top && top->parent) top = top->parent;
    if (auto* root = dynamic_cast<TExecState*>(top)) return root;
    return dynamic_cast<TExecState*>(GetThreadState());
}

// One level of include nesting, given back on every way out.
class IncludeLevel {
public:
    explicit IncludeLevel(TExecState* holder) : fHolder(holder) {
        if (fHolder) ++fHolder->GetRecursionDepth();
    }
    ~IncludeLevel() {
        if (fHolder) --fHolder->GetRecursionDepth();
    }
    IncludeLevel(IncludeLevel const&) = delete;
    IncludeLevel& operator=(IncludeLevel const&) = delete;

private:
    TExecState* fHolder;
};

// The limit that applies: the site's, within the ceiling (none, 0 or less, means the ceiling).
unsigned int IncludeLimit(OPExecState* state) {
    int const word = GetSiteSettings(state)->Get(SiteSettings::kRecursionLimit);
    return word > 0 && static_cast<unsigned int>(word) < kIncludeCeiling ? static_cast<unsigned int>(word)
                                                                         : kIncludeCeiling;
}

int Include(void* token, int) {
    TagCall call(token);
    if (!call.Valid() || call.Count() == 0) return kErrInvalidParam;
    OPExecState* state = call.State();
    std::string const path = Utf8(call.Text(0));

    TExecState* holder = DepthHolder(state);
    unsigned int const limit = IncludeLimit(state);
    if (holder && holder->GetRecursionDepth() >= limit) {
        std::string const message = "Recursion depth limit (" + std::to_string(limit) +
                                    ") exceeded while trying to include file '" + path + "'.";
        orvik_log(0, "%s", message.c_str());
        return call.Fail(kErrOutOfStack, icu::UnicodeString::fromUTF8(message));
    }
    IncludeLevel level(holder);
    if (path.size() >= kMaxIncludePath)
        return call.Fail(kErrInvalidParam,
                         u"The include \"path\" was too long. Make sure the path you provided actually was a "
                         u"path and not something silly instead.");
    OrvikPage page;
    int const rc = page.Evaluate(path.c_str(), call.Session(), false, call.Result(), nullptr, state);
    if (rc == kErrFileNotFound && !state->WasHalted())
        call.Fail(rc, icu::UnicodeString::fromUTF8("The file " + path + " was not found."));
    return rc;
}

// The file's bytes as a bytes value, not run. The file tags' policy holds: the path resolved once
// (never above the root unless the visitor may leave it), the visitor's right to read it, then, on
// the same text, a permitted extension and, links followed, a file inside the root. Whatever refuses
// it, or a file that cannot be read, answers -9984.
int IncludeRaw(void* token, int) {
    TagCall call(token);
    if (!call.Valid() || call.Count() == 0) return kErrInvalidParam;
    SessionInfo* session = call.Session();
    Variant* result = call.Result();
    std::string path;
    if (!session || !result || file_paths::Resolve(session, Utf8(call.Text(0)), path) != 0 ||
        file_paths::EndsWithSlash(path) || file_paths::Allowed(session, kSecureRead, path) != 0)
        return kErrFileNotFound;
    osFile file;
    long length = 0;
    if (FindFile(path.c_str(), file, kOpenExisting, session) != 0 || !file.Open(kReadOnly) ||
        !file.GetEOF(length, kFromStart) || length < 0)
        return kErrFileNotFound;
    if (length > 0x7FFFFFFE) return kErrInvalidParam;  // more than a bytes value holds
    std::unique_ptr<char[]> bytes(new char[static_cast<std::size_t>(length) + 1]);
    unsigned long got = 0;
    if (length > 0 && (!file.ReadFrom(bytes.get(), static_cast<unsigned long>(length), &got) ||
                       got != static_cast<unsigned long>(length)))
        return kErrFileNotFound;
    result->SetBytes(call.State(), bytes.get(), static_cast<int>(length));
    return result->IsA(kBytesTypeName) ? 0 : kErrInvalidParam;
}

// include with its output going into a value of its own, which is dropped.
int Library(void* token, int action) {
    TagCall call(token);
    if (!call.Valid()) return kErrInvalidParam;
    OPExecState* state = call.State();
    var_ref_t_ sink(NewVariant(state));
    Variant* const result = state->returnValue;
    state->returnValue = sink.Get();
    struct Restore {
        OPExecState* state;
        Variant* result;
        ~Restore() { state->returnValue = result; }
    } restore{state, result};
    int const rc = Include(token, action);
    sink.Remove(state);
    return rc;
}

int NoDefaultOutput(void* token, int) {
    TagCall call(token);
    if (!call.Valid()) return 0;
    OPExecState* state = call.State();
    var_ref_t_ sink(NewVariant(state));
    SubstitutionTag::FormatChildren(state, sink.Get(), call.Session(), false);
    sink.Remove(state);
    return 0;
}

int Process(void* token, int) {
    TagCall call(token);
    if (!call.Valid() || call.Count() == 0) return 0;
    OPExecState* state = call.State();
    Variant* result = call.Result();
    if (!result) return 0;
    std::string const text = Utf8(call.Text(0));
    result->SetType(kStringType, state);
    if (text.empty()) return 0;
    // The source is UTF-8 whatever the page's character set.
    std::string const source = kByteOrderMark + text;
    OrvikPage page;
    page.Evaluate(kProcessSourceName, source.data(), static_cast<int>(source.size()), call.Session(), result,
                  nullptr, state);
    return 0;
}

}  // namespace

void IncludeTag::Register(TagRegistry* registry) {
    registry->RegTag("Core", "include", &Include, kFunctionFlags,
                     "Includes and executes another script file.");
    registry->RegTag("Core", "include_raw", &IncludeRaw, kFunctionFlags,
                     "Includes another file's data, but does not execute.");
    registry->RegTag("Core", "library", &Library, kFunctionFlags,
                     "Includes and executes another script file but does not produce any output.");
    registry->RegTag("Core", "no_default_output", &NoDefaultOutput, kTagRegContainer,
                     "This container tag executes its contents, but does not return the output.");
}

void OrvikProcessTag::Register(TagRegistry* registry) {
    registry->RegTag("Core", "orvik_process", &Process, kFunctionFlags, "Executes script data.");
    registry->RegTag("Core", "process", &Process, kFunctionFlags, "Executes script data.");
}

}  // namespace orvik
