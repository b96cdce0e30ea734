/*
 * Turns a path given by a page into a full internal path, checks a right on it and records the
 * outcome in page variables. Resolve comes first, and its result is what Allowed and Platform
 * take. Both Resolve and Allowed hand back a code and record nothing themselves; the caller passes
 * it to one of the SetFileError functions. No state is kept here between calls, since the code and
 * the message live among the request's root variables.
 */
#include "tags/common/FilePaths.h"

#include <cstring>

#include "capi/orvik_files.h"
#include "capi/orvik_internal.h"
#include "data/FilePolicy.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osPath.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "tags/common/RequestTagSupport.h"
#include "value/Variant.h"

namespace orvik::file_paths {

namespace {

bool IsFull(std::string const& path) {
    return path.compare(0, 3, "///") == 0;
}

// The request's mapping of a qualified, normalised path: a full internal path, or empty.
std::string Mapped(SessionInfo* session, std::string const& path) {
    char buffer[kPathBufferSize];
    std::string mapped = orvik_resolvePath2(session, path.c_str(), buffer);
    if (mapped.empty()) return {};
    if (!IsFull(mapped)) {
        // Text that is neither a full path nor an absolute one counts as no mapping.
        if (mapped[0] != '/') return {};
        mapped = Internal(mapped);
    }
    // The mapping may lose the final slash, so it is put back when the page wrote one.
    if (EndsWithSlash(path) && !EndsWithSlash(mapped)) mapped += '/';
    return mapped;
}

}  // namespace

bool EndsWithSlash(std::string const& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

std::string WithoutFinalSlash(std::string const& path) {
    // The size test keeps a lone "/" from becoming an empty path.
    if (path.size() > 1 && EndsWithSlash(path)) return path.substr(0, path.size() - 1);
    return path;
}

std::string Platform(std::string const& internal) {
    return IsFull(internal) ? internal.substr(2) : internal;
}

std::string Internal(std::string const& platform) {
    if (IsFull(platform) || platform.empty() || platform[0] != '/') return platform;
    // "/a/b" becomes "///a/b". Full, relative and empty texts come back unchanged, so a second
    // call does no harm.
    return "//" + platform;
}

int Resolve(SessionInfo* session, std::string const& given, std::string& out) {
    if (given.empty()) return kErrBadName;
    if (given.size() > static_cast<std::size_t>(kMaxPathLength)) return kErrBadPath;
    CharBuffer qualified(given.c_str(), static_cast<int>(given.size()));
    FullyQualify(session, &qualified);
    std::string path(qualified.Data() ? qualified.Data() : "", static_cast<std::size_t>(qualified.Length()));
    bool const full = IsFull(path);
    path = CollapseSlashes(path, full);
    // MayLeaveRoot is asked only after the normalisation has reported a failure.
    if (!NormalizePathComponents(path, full ? 2 : 0) && !MayLeaveRoot(session)) return kErrNoPermission;
    if (!full) {
        if (!session) return kErrFileNotFound;
        std::string const mapped = Mapped(session, path);
        if (mapped.empty()) {
            // A mapping that no buffer holds is a path too long, not a missing file.
            std::string const root = Mapped(session, "/");
            // The 2 allows for the extra slashes of the internal form. With the root
            // "///srv/site/" of 12 bytes, a path of 1020 bytes gives 1032, over 1025, and is too
            // long; one of 1000 bytes gives 1012 and is not found.
            return root.size() + path.size() > static_cast<std::size_t>(kMaxPathLength) + 2
                       ? kErrBadPath
                       : kErrFileNotFound;
        }
        path = mapped;
    }
    // The limit is measured on the platform form. `out` is assigned only after this last check, so
    // an error leaves the caller's string as it was.
    if (Platform(path).size() > static_cast<std::size_t>(kMaxPathLength)) return kErrBadPath;
    out = path;
    return 0;
}

int Allowed(SessionInfo* session, secure_operation_t operation, std::string const& internal) {
    if (!session) return kErrNoPermission;
    TExecState state(nullptr);
    state.session = session;
    // Whatever code the check gives, the caller sees one refusal code.
    int const rc = orvik_operationAllowed(&state, operation, internal.c_str());
    return rc == 0 ? 0 : kErrNoPermission;
}

void SetFileError(SessionInfo* session, int code) {
    if (Variant* v = request_tags::RootVariable(session, icu::UnicodeString(kFileError), true))
        v->SetInt64(code);
}

void SetFileErrorMessage(SessionInfo* session, icu::UnicodeString const& message) {
    if (Variant* v = request_tags::RootVariable(session, icu::UnicodeString(kFileErrorMessage), true))
        v->SetString(message.getBuffer(), message.length());
}

void SetFileErrorAndMessage(SessionInfo* session, int code) {
    SetFileError(session, code);
    icu::UnicodeString message;
    if (code != 0) {
        message = osGetErrorMessage(code);
        if (message.isEmpty()) {
            char buffer[256];
            // This form of strerror_r returns the address of the text, which need not be `buffer`,
            // so the returned pointer is used.
            message = icu::UnicodeString::fromUTF8(strerror_r(code, buffer, sizeof buffer));
        }
    }
    // For code 0 the message is still empty here, which clears the text of an earlier failure.
    SetFileErrorMessage(session, message);
}

int FileError(SessionInfo* session) {
    Variant* v = request_tags::RootVariable(session, icu::UnicodeString(kFileError), false);
    // A variable that was never set reads as 0, the same as success.
    return v ? static_cast<int>(v->GetReferenceDeep()->GetInt64()) : 0;
}

icu::UnicodeString FileErrorMessage(SessionInfo* session) {
    Variant* v = request_tags::RootVariable(session, icu::UnicodeString(kFileErrorMessage), false);
    icu::UnicodeString const* text = v ? v->GetReferenceDeep()->GetStringT(nullptr) : nullptr;
    return text ? *text : icu::UnicodeString();
}

}  // namespace orvik::file_paths
