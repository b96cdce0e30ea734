/*
 * Answers questions about paths and files by combining the session, the request's own path lookup
 * and plain text rules. A path is resolved to internal form first, either by the request's direct
 * answer or by joining it to the answer for "/", and the result is copied into a fixed buffer
 * supplied by the caller. The permission check sends both the target and the group roots through
 * that same resolution before comparing them, so a change to resolving also changes what is
 * permitted. Constants take another way, into the site session's tag registry under its write
 * lock. The exported calls that do more than convert text run inside an exception guard.
 */
#include "capi/orvik_files.h"

#include <unicode/unistr.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi/orvik_internal.h"
#include "capi/orvik_support.h"
#include "capi/orvik_value.h"
#include "data/FilePolicy.h"
#include "data/OXSecurity.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osPath.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

using capi::SessionOf;

namespace {

// Relaxed order is enough because the flag protects no other data; a request sees either the old
// or the new setting.
std::atomic<bool> gAutoResolveFullPaths{true};

constexpr char kAnyExtension[] = " .* ";

// Strictly less, to leave room for the final zero: 1023 bytes fit, 1024 do not.
bool Fits(std::size_t length) {
    return length < static_cast<std::size_t>(kPathBufferSize);
}

// Copies `text` into the 1024-byte `out`, or empties it when it does not fit.
char* CopyOut(std::string const& text, char* out) {
    if (!Fits(text.size())) {
        out[0] = 0;
        return out;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

bool EndsWithSlash(std::string const& text) {
    return !text.empty() && text.back() == '/';
}

bool IsFullInternal(char const* path) {
    if (!path || std::strlen(path) < 4) return false;
    if (std::strncmp(path, "///", 3) == 0) return true;
    return std::isalpha(static_cast<unsigned char>(path[0])) && std::strncmp(path + 1, "://", 3) == 0;
}

std::string PlatformForm(std::string const& internal) {
    return internal.compare(0, 3, "///") == 0 ? internal.substr(2) : internal;
}

// The reverse of PlatformForm: "/a/b" becomes "///a/b", and text without a leading slash is left
// as it is.
std::string InternalForm(std::string const& platform) {
    return !platform.empty() && platform[0] == '/' ? "//" + platform : platform;
}

// The internal path normalised through its platform form; empty when it climbs above its root.
std::string Normalised(std::string const& internal) {
    std::string const platform = PlatformForm(internal);
    // The buffer holds a result as long as the input plus its zero, so this relies on normalising
    // never lengthening a path.
    std::vector<char> normal(platform.size() + 1);
    orvik_realPath(platform.c_str(), normal.data());
    return normal[0] ? InternalForm(normal.data()) : std::string();
}

// The request's 'RsFP' answer for `path`; empty when there is none.
std::string AskResolve(SessionInfo* session, std::string const& path) {
    Variant* input = session->GetInputParams(nullptr);
    WebInputParams* params = input ? input->GetDBInput() : nullptr;
    if (!params) return {};
    // The answer is owned here, so it is freed on each way out, and the caller gets a copy of its
    // text.
    std::unique_ptr<CharBuffer> answer(
        params->GetNamedParam(kParamResolvePath, const_cast<char*>(path.c_str())));
    if (!answer || !answer->Data()) return {};
    return std::string(answer->Data(), static_cast<std::size_t>(answer->Length()));
}

std::string ResolvedPath(SessionInfo* session, char const* path) {
    std::string const given = path;
    // A full path is only normalised; the request is not asked about it.
    if (IsFullInternal(path)) {
        std::string result = Normalised(given);
        // A trailing slash that was given is put back if normalising dropped it. An empty result
        // stays empty, because adding a slash would turn a failure into a path.
        if (!result.empty() && EndsWithSlash(given) && !EndsWithSlash(result)) result += '/';
        return result;
    }
    CharBuffer qualified(path, -1);
    if (path[0] != '/') FullyQualify(session, &qualified);
    std::string const q = qualified.Data() ? qualified.Data() : "";
    if (gAutoResolveFullPaths.load(std::memory_order_relaxed)) {
        std::string answer = AskResolve(session, q);
        // An answer of "/" counts as no answer, and the path is then joined to the root below.
        if (!answer.empty() && answer != "/") {
            if (EndsWithSlash(given) && !EndsWithSlash(answer)) answer += '/';
            return answer;
        }
    }
    std::string const root = AskResolve(session, "/");
    if (root.empty()) return {};
    // With root "/srv/www" and path "/a/../b.txt" the joined text normalises to
    // "///srv/www/b.txt".
    std::string result = Normalised(root + q);
    if (!result.empty() && EndsWithSlash(given) && !EndsWithSlash(result)) result += '/';
    return result;
}

// Where the internal path really leads: normalised, in platform form, links of the part that exists
// followed. Empty when it cannot be told.
std::string RealLocation(std::string const& internal) {
    std::string const platform = PlatformForm(internal);
    // Only paths that start with "/" in platform form can be located. A drive-letter path or a
    // failed resolution gives empty, which OperationAllowed takes as a refusal for the target and
    // as no match for a group root.
    if (platform.empty() || platform[0] != '/') return {};
    return ResolveLinks(platform);
}

bool GroupGrants(OXGroup const& group, int operation) {
    switch (operation) {
        case kSecureInspect:
            return group.fFileInspect;
        case kSecureCreate:
            return group.fFileCreate;
        case kSecureDelete:
            return group.fFileDelete;
        case kSecureCopy:
            return group.fFileCopy;
        case kSecureMove:
            return group.fFileMove;
        case kSecureRead:
            return group.fFileRead;
        case kSecureWrite:
            return group.fFileWrite;
        default:
            return false;  // no right governs any other operation
    }
}

void WidenExtensions(SessionInfo* session) {
    Variant* vars = session->GetVariables();
    if (!vars) return;
    icu::UnicodeString const text(kAnyExtension);
    // The lock is taken before the map is fetched and held until the new text is set, since the
    // entry may be created here.
    StSessionWriteLock hold(session);
    var_hash_map_t_* map = vars->GetMap();
    if (!map) return;
    (*map)[icu::UnicodeString(kAdditionalExtensionsName)].AssureVar(nullptr)->SetString(text.getBuffer(),
                                                                                        text.length());
}

// The extension of the path's last component with its dot; empty when it has none.
std::string ExtensionOf(char const* path) {
    // Cutting down to the last component first keeps a dot in a directory name from counting:
    // "/a.b/c" has no extension, "x.tar.gz" has ".gz", and ".profile" is all extension.
    char const* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    char const* dot = std::strrchr(name, '.');
    return dot ? std::string(dot) : std::string();
}

int OperationAllowed(SessionInfo* session, int operation, char const* path) {
    // This comes before the null check, so an administrator passes even without a path.
    if (OXIsAdministratorSession(session)) return 0;
    if (!path) return kErrNoPermission;
    std::vector<OXGroup> groups;
    for (std::uint32_t id : session->GetUser().fGroups) {
        OXGroup group;
        // A group id that cannot be looked up is dropped and so contributes neither a right nor a
        // root.
        if (OXGetGroup(id, &group)) groups.push_back(std::move(group));
    }
    bool granted = false;
    // Rights and roots are pooled over the user's groups: one group may grant reading and another
    // supply the root that holds the path.
    for (OXGroup const& group : groups) granted = granted || GroupGrants(group, operation);
    if (!granted) return kErrNoPermission;

    // This must follow the check of the right, since being out of root lifts the limit on place,
    // not on operation. It returns before the path is resolved and leaves the session's permitted
    // extensions widened.
    for (OXGroup const& group : groups) {
        if (!group.fFileOutOfRoot) continue;
        WidenExtensions(session);
        return 0;
    }

    char resolved[kPathBufferSize];
    std::string const where = RealLocation(orvik_resolvePath2(session, path, resolved));
    if (where.empty()) return kErrNoPermission;
    bool inScope = false;
    for (OXGroup const& group : groups) {
        // A group with no root set is skipped, so it adds no place where the user may work.
        if (group.fFileRoot.Length() == 0) continue;
        char root[kPathBufferSize];
        std::string const rootWhere = RealLocation(orvik_resolvePath2(session, group.fFileRoot.Data(), root));
        if (!rootWhere.empty() && PathIsInside(rootWhere, where)) {
            inScope = true;
            break;
        }
    }
    if (!inScope) return kErrNoPermission;

    std::size_t const length = std::strlen(path);
    // Only creating looks at the extension, and a path ending in "/" is exempt because it names a
    // directory. The path as given is tested, not the resolved one.
    if (operation == kSecureCreate && (length == 0 || path[length - 1] != '/') &&
        !ExtensionIsPermitted(session, ExtensionOf(path).c_str()))
        return kErrNoPermission;
    return 0;
}

int RegisterConstant(icu::UnicodeString const& name, Variant* value) {
    SessionInfo* site = SessionInfo::GetSiteSession(-1);
    Variant* tags = site ? site->GetTagRegistry() : nullptr;
    if (!tags) return kErrInvalidParam;
    // A new value in place of the entry's: a thread holding the one it had keeps it as it was.
    var_ref_t_ fresh(Variant::_New());
    // The copy is made before the lock is taken, which keeps the locked part down to the swap.
    fresh->OpAssign(nullptr, *value);
    var_ref_t_ former;
    {
        StSessionWriteLock hold(site);
        var_hash_map_t_* map = tags->GetMap();
        if (!map) return kErrInvalidParam;
        var_ref_t_& entry = (*map)[name];
        // Holding the old value here keeps it alive through the swap; it is let go after the lock
        // is released, so its cleanup does not run under the lock.
        former = entry;
        entry = fresh;
    }
    former.Remove(nullptr);
    return 0;
}

// `failure` is an argument and is therefore evaluated before the body runs. Where it is
// Emptied(out), the buffer is cleared first and still reads as empty if the body throws.
template <typename Body>
auto Guarded(Body&& body, decltype(body()) failure) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

char* Emptied(char* out) {
    if (out) out[0] = 0;
    return out;
}

}  // namespace

extern "C" {

int orvik_registerConstant(char const* name, Variant* value) {
    if (!name || !value) return kErrInvalidParam;
    return Guarded([&] { return RegisterConstant(icu::UnicodeString::fromUTF8(name), value); },
                   kErrInvalidParam);
}

int orvik_registerConstantW(unsigned short const* name, Variant* value) {
    if (!name || !value) return kErrInvalidParam;
    return Guarded(
        [&] { return RegisterConstant(icu::UnicodeString(reinterpret_cast<UChar const*>(name), -1), value); },
        kErrInvalidParam);
}

int orvik_operationAllowed(void* token, secure_operation_t operation, char const* path) {
    SessionInfo* session = SessionOf(token);
    if (!session) return kErrInvalidParam;
    // An exception during the check counts as a refusal, so an error never grants access.
    return Guarded([&] { return OperationAllowed(session, operation, path); }, kErrNoPermission);
}

char* orvik_getPlatformSpecificPath(char const* internalPath, char* out) {
    if (!out) return out;
    if (!internalPath || !Fits(std::strlen(internalPath))) return Emptied(out);
    return CopyOut(PlatformForm(internalPath), out);
}

char* orvik_getInternalPath(char const* platformPath, char* out) {
    if (!out) return out;
    if (!platformPath || !Fits(std::strlen(platformPath))) return Emptied(out);
    // The internal form may be two bytes longer than the input: 1022 bytes starting with "/" pass
    // the check above but grow to 1024, and CopyOut then gives the empty string.
    return CopyOut(InternalForm(platformPath), out);
}

int orvik_isFullInternalPath(char const* path) {
    return IsFullInternal(path) ? 1 : 0;
}

char* orvik_fullyQualifyPath(void* token, char const* path, char* out) {
    if (!out) return out;
    if (!path || !Fits(std::strlen(path))) return Emptied(out);
    SessionInfo* session = SessionOf(token);
    // Without a session there is nothing to qualify against, so the path is handed back unchanged.
    if (!session) return CopyOut(path, out);
    return Guarded(
        [&] {
            CharBuffer qualified(path, -1);
            FullyQualify(session, &qualified);
            return CopyOut(qualified.Data() ? qualified.Data() : "", out);
        },
        Emptied(out));
}

char* orvik_resolvePath(void* token, char const* path, char* out) {
    return orvik_resolvePath2(SessionOf(token), path, out);
}

char* orvik_internalToFullPlatformPath(void* token, char const* path, char* out) {
    if (!out) return out;
    // Resolving goes into a local buffer first, so `path` and `out` may be the same memory here. A
    // failed resolution comes through as the empty string.
    char resolved[kPathBufferSize];
    orvik_resolvePath(token, path, resolved);
    return CopyOut(PlatformForm(resolved), out);
}

char* orvik_resolveIncludePath(void* token, char const* path, char* out) {
    return orvik_resolveIncludePath2(SessionOf(token), path, out);
}

int orvik_includeRaw(void* token, char const* path, orvik_value_t* record) {
    if (!token || !path || !record) return kErrInvalidParam;
    return Guarded(
        [&]() -> int {
            CharBuffer bytes;
            int const rc = orvik_includeRaw2(SessionOf(token), path, bytes);
            if (rc != 0) return rc;
            // The record is filled as a copy and stored at the end, so a failed read leaves the
            // caller's record untouched. The bytes travel in the name fields, and their length is
            // taken before ReleaseBuffer gives them up.
            orvik_value_t filled = *record;
            filled.nameSize = static_cast<std::uint32_t>(bytes.Length());
            filled.name = bytes.ReleaseBuffer();
            filled.data = nullptr;
            filled.dataSize = 0;
            orvik_handOutValue(token, &filled);
            *record = filled;
            return 0;
        },
        kErrInvalidParam);
}

int orvik_setAutoResolveFullPaths(void*, int on) {
    gAutoResolveFullPaths.store(on != 0, std::memory_order_relaxed);
    return 0;
}

int orvik_getAutoResolveFullPaths(void*, char* out) {
    // Writes one byte with the value 0 or 1, not a digit character or a string.
    if (out) *out = gAutoResolveFullPaths.load(std::memory_order_relaxed) ? 1 : 0;
    return 0;
}

}  // extern "C"

char* orvik_resolvePath2(SessionInfo* session, char const* path, char* out) {
    if (!out) return out;
    if (!session || !path || !Fits(std::strlen(path))) return Emptied(out);
    // `out` is emptied before the path is read, so the two must not share memory.
    return Guarded([&] { return CopyOut(ResolvedPath(session, path), out); }, Emptied(out));
}

int orvik_includeRaw2(SessionInfo* session, char const* path, CharBuffer& out) {
    if (!session || !path) return kErrInvalidParam;
    return Guarded(
        [&]() -> int {
            Variant* input = session->GetInputParams(nullptr);
            WebInputParams* params = input ? input->GetDBInput() : nullptr;
            if (!params) return kErrFileNotFound;
            std::unique_ptr<CharBuffer> bytes(params->GetNamedParam(kParamReadFile, const_cast<char*>(path)));
            // An answer without data is reported as a missing file. `out` is changed only after
            // this check, by taking over the answer's buffer.
            if (!bytes || !bytes->Data()) return kErrFileNotFound;
            out.StealBuffer(*bytes);
            return 0;
        },
        kErrFileNotFound);
}

}  // namespace orvik
