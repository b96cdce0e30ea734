#include "data/FilePolicy.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "foundation/osError.h"
#include "foundation/osPath.h"
#include "foundation/osPathCache.h"
#include "records/WebInputParams.h"
#include "runtime/PagePolicy.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kSelectExtensionsSQL[] =
    "SELECT data FROM orvik_internal.global_prefs WHERE store_key='orvik_file_extensions'";
constexpr char kNullPointerText[] = "Tried to use NULL auto pointer.";
// Links followed while resolving one path before it counts as a loop.
constexpr int kMaxLinkHops = 40;

std::mutex gExtensionsLock;
ExtensionList gFileRestrictions;  // guarded by gExtensionsLock; null: not loaded
// Counts flushes; moved only under gExtensionsLock. Once a list is kept at a count, it is the one
// kept until the count moves.
std::atomic<unsigned long> gExtensionsFlush{0};

std::string LoadExtensions() {
    StorageRows rows;
    std::string list;
    if (StorageManager::Instance()->Execute(kSelectExtensionsSQL, &rows, nullptr) == 0 && !rows.empty() &&
        !rows[0].empty() && rows[0][0]) {
        CharBuffer const* value = rows[0][0];
        std::string const text(value->Data() ? value->Data() : "", static_cast<std::size_t>(value->Length()));
        if (text.empty() || text.front() != ' ') list += ' ';
        list += text;
        if (list.back() != ' ') list += ' ';
    } else {
        list = kDefaultExtensions;
    }
    StorageManager::KillRows(rows);
    for (char& c : list)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return list;
}

// The session's own "__additional_extensions__" as UTF-8; empty when unset.
std::string AdditionalExtensions(SessionInfo* session) {
    Variant* vars = session ? session->GetVariables() : nullptr;
    if (!vars) return {};
    icu::UnicodeString text;
    {
        StSessionReadLock hold(session);
        var_hash_map_t_ const* map = vars->GetMap();
        if (!map) return {};
        auto it = map->find(icu::UnicodeString(kAdditionalExtensionsName));
        if (it == map->end() || !it->second.Get()) return {};
        UChar const* s = it->second.Get()->GetString(nullptr);
        if (s) text.setTo(s, -1);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool EndsWithNoCase(std::string const& text, char const* tail) {
    std::size_t const n = std::strlen(tail);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

bool IsFullInternal(std::string const& path) {
    return path.size() >= 3 && path.compare(0, 3, "///") == 0;
}

WebInputParams* ParamsOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

std::string AskPath(WebInputParams* params, RequestParamKeyword keyword, char const* argument) {
    std::unique_ptr<CharBuffer> answer(params->GetNamedParam(keyword, const_cast<char*>(argument)));
    if (!answer) throw osException(kNullPointerText, kErrNilPointer);
    return std::string(answer->Data() ? answer->Data() : "", static_cast<std::size_t>(answer->Length()));
}

// The internal form of a path (an absolute platform path gets "//" in front; an internal one stays).
std::string InternalForm(std::string const& path) {
    if (path.empty() || path[0] != '/' || IsFullInternal(path)) return path;
    return "//" + path;
}

std::string PlatformForm(std::string const& internalPath) {
    std::string out(internalPath.size() + 1, '\0');
    osGetPlatformSpecificPath(internalPath.c_str(), out.data());
    out.resize(std::strlen(out.c_str()));
    return out;
}

// PlatformForm(InternalForm(path)) into `out` (not `path`) without the two copies: only an internal
// path's "///" start changes (it loses two slashes).
void AssignPlatformOfEither(std::string& out, std::string const& path) {
    std::size_t const skip = path.compare(0, 3, "///") == 0 ? 2 : 0;
    out.assign(path, skip, std::string::npos);
}

// What a page check writes, kept per thread.
struct PageCheckTexts {
    std::string own;       // the request's document root as it names it
    std::string folder;    // that root, absolute, in platform form
    std::string root;      // its canonical form
    std::string joined;    // the folder and the page
    std::string file;      // those in platform form
    std::string resolved;  // its canonical form
    // The page as asked, when `folder` and `file` are what it and `own` alone make (an absolute page
    // and root, the root the set's own text): the same two again make the same texts.
    std::string page;
    bool known = false;
};

bool SameText(std::string const& text, CharBuffer const& other) {
    std::size_t const n = static_cast<std::size_t>(other.Length());
    return text.size() == n && (n == 0 || std::memcmp(text.data(), other.Data(), n) == 0);
}

// The part of a page check that reads the files: the root and the page, links resolved, and the one
// inside the other. Every check asks it again, whatever it remembers of the texts.
int CheckInsideRoot(SessionInfo* session, PageCheckTexts& t) {
    osCachedCanonicalFolder(t.folder, &ResolveLinks, t.root);
    if (t.root.empty()) return kErrFileNotFound;
    osFileStamp seen;
    bool stamped = false;
    osCachedCanonicalPath(t.file, &ResolveLinks, t.resolved, seen, stamped);
    if (t.resolved.empty() || !PathIsInside(t.root, t.resolved)) return kErrFileNotFound;
    // Paths that are their own canonical form resolve alike however they are resolved: the
    // page's load right after need not resolve them again.
    if (stamped && t.resolved == t.file && t.root == t.folder)
        RememberCheckedPage(session, t.file, t.folder, seen);
    return 0;
}

// True when a component of the path is "." or "..".
bool HasDotComponent(std::string const& path, std::size_t from) {
    for (std::size_t at = path.find('.', from); at != std::string::npos; at = path.find('.', at + 1)) {
        if (at > from && path[at - 1] != '/') continue;
        std::size_t end = at + 1;
        if (end < path.size() && path[end] == '.') ++end;
        if (end == path.size() || path[end] == '/') return true;
    }
    return false;
}

// A relative platform path made absolute against the process's working folder.
std::string AbsolutePlatform(std::string const& path) {
    if (!path.empty() && path[0] == '/') return path;
    char folder[PATH_MAX];
    if (!::getcwd(folder, sizeof folder)) return path;
    return std::string(folder) + "/" + path;
}

// The root of the request's files in the platform form, links resolved; empty when the request
// names none.
std::string MappedRoot(WebInputParams* params) {
    std::string const root = AskPath(params, kParamResolvePath, "/");
    if (root.empty()) return {};
    return ResolveLinks(PlatformForm(InternalForm(root)));
}

// True when the internal path, links followed, stays under the resolved root.
bool StaysInside(std::string const& resolvedRoot, std::string const& internalPath) {
    if (resolvedRoot.empty()) return false;
    std::string const resolved = ResolveLinks(PlatformForm(internalPath));
    return !resolved.empty() && PathIsInside(resolvedRoot, resolved);
}

// The same for the pages of requests, which name the same few paths again and again: the
// resolutions come from the canonical-path cache.
bool PageStaysInside(std::string const& resolvedRoot, std::string const& internalPath) {
    if (resolvedRoot.empty()) return false;
    std::string const resolved = osCachedCanonicalPath(PlatformForm(internalPath), &ResolveLinks);
    return !resolved.empty() && PathIsInside(resolvedRoot, resolved);
}

}  // namespace

std::string CollapseSlashes(std::string const& path, bool full) {
    if (!full && path.find("//") == std::string::npos) return path;
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    if (full) {
        out = "///";
        i = 3;
        while (i < path.size() && path[i] == '/') ++i;
    }
    for (; i < path.size(); ++i) {
        if (path[i] == '/' && !out.empty() && out.back() == '/') continue;
        out += path[i];
    }
    return out;
}

namespace {

// The current list; `kept` tells whether it is the one kept, and `keptAt` then the flush count.
ExtensionList CurrentList(bool& kept, unsigned long& keptAt) {
    kept = false;
    unsigned long flush = 0;
    {
        std::lock_guard<std::mutex> hold(gExtensionsLock);
        flush = gExtensionsFlush.load(std::memory_order_relaxed);
        if (gFileRestrictions) {
            kept = true;
            keptAt = flush;
            return gFileRestrictions;
        }
    }
    // Loaded outside the lock: the statement takes the storage connection's lock.
    auto loaded = std::make_shared<std::string const>(LoadExtensions());
    std::lock_guard<std::mutex> hold(gExtensionsLock);
    unsigned long const now = gExtensionsFlush.load(std::memory_order_relaxed);
    if (gFileRestrictions) {
        kept = true;
        keptAt = now;
        return gFileRestrictions;
    }
    // A flush while loading means the preference may have changed: answer, but keep nothing.
    if (flush == now) {
        gFileRestrictions = loaded;
        kept = true;
        keptAt = now;
    }
    return loaded;
}

}  // namespace

ExtensionList GetPermittedExtensions() {
    bool kept = false;
    unsigned long keptAt = 0;
    return CurrentList(kept, keptAt);
}

void FlushPermittedExtensions() {
    std::lock_guard<std::mutex> hold(gExtensionsLock);
    gFileRestrictions.reset();
    gExtensionsFlush.store(gExtensionsFlush.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

namespace {

// Whether `entry` stands anywhere in `list`. Every entry of a list begins with " .", so a plain search
// stopped at each of them: the search keys on what follows the first two bytes.
bool Lists(std::string_view list, std::string_view entry) {
    if (entry.size() <= 2) return list.find(entry) != std::string_view::npos;
    std::string_view const head = entry.substr(0, 2);
    std::string_view const tail = entry.substr(2);
    for (std::size_t at = list.find(tail, 2); at != std::string_view::npos; at = list.find(tail, at + 1))
        if (list.substr(at - 2, 2) == head) return true;
    return false;
}

}  // namespace

namespace {

// What this thread found in the kept list last. While no flush is counted since, that list is still
// the one kept, so its answers hold without the lock.
struct ListAnswers {
    ExtensionList list;  // null: nothing found yet
    unsigned long flush = 0;
    bool anyFile = false;  // whether the list permits every extension
    std::string entry;     // the last entry looked for (blanks around it), and whether it is listed
    bool listed = false;
};
thread_local ListAnswers tListAnswers;

bool ListPermits(std::string const& entry) {
    ListAnswers& last = tListAnswers;
    if (!last.list || last.flush != gExtensionsFlush.load(std::memory_order_acquire)) {
        bool kept = false;
        unsigned long keptAt = 0;
        ExtensionList list = CurrentList(kept, keptAt);
        bool const anyFile = Lists(*list, kAnyFile);
        bool const listed = anyFile || Lists(*list, entry);
        if (kept) last = ListAnswers{std::move(list), keptAt, anyFile, entry, listed};
        return listed;
    }
    if (last.anyFile) return true;
    if (entry != last.entry) {
        last.listed = Lists(*last.list, entry);
        last.entry = entry;
    }
    return last.listed;
}

}  // namespace

bool ExtensionIsPermitted(SessionInfo* session, char const* extension) {
    std::string target = " ";
    target += extension ? extension : "";
    target += ' ';
    if (ListPermits(target)) return true;
    std::string const more = AdditionalExtensions(session);
    return !more.empty() && (Lists(more, kAnyFile) || Lists(more, target));
}

std::string AddPermittedExtension(char const* extension) {
    std::string list = " ";
    list += extension ? extension : "";
    list += *GetPermittedExtensions();
    FlushPermittedExtensions();
    return list;
}

std::string RemovePermittedExtension(char const* extension) {
    std::string list = *GetPermittedExtensions();
    std::string const entry = std::string(extension ? extension : "") + " ";
    std::size_t const at = list.find(entry);
    if (at != std::string::npos) list.erase(at, entry.size());
    if (list.empty()) list = " ";
    FlushPermittedExtensions();
    return list;
}

CharBuffer* FullyQualify(SessionInfo* session, CharBuffer* path) {
    if (!path || path->Length() == 0) return path;
    char const* text = path->Data();
    if (text[0] == '/' || strcasecmp(text, kNoHTML) == 0) return path;
    if (std::isalpha(static_cast<unsigned char>(text[0])) && std::strncmp(text + 1, "://", 3) == 0)
        return path;  // a drive form
    WebInputParams* params = ParamsOf(session);
    if (!params) return path;
    std::unique_ptr<CharBuffer> page(params->GetNamedParam(kParamPagePath, nullptr));
    std::string pagePath = page && page->Length() > 0 ? std::string(page->Data(), page->Length()) : "/";
    std::size_t const last = pagePath.rfind('/');
    if (last == std::string::npos) return path;
    std::string const qualified = pagePath.substr(0, last + 1) + text;
    *path = qualified.c_str();
    return path;
}

bool NormalizePathComponents(std::string& path, std::size_t keep) {
    if (keep > path.size()) keep = path.size();
    // Nothing to drop or climb: the path stays as it is (most paths a request names).
    if (path.find("//", keep) == std::string::npos && !HasDotComponent(path, keep)) return true;
    bool const absolute = path.size() > keep && path[keep] == '/';
    bool const directory = path.size() > keep && path.back() == '/';
    std::vector<std::string> parts;
    bool inside = true;
    std::size_t i = keep;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        std::string const part = path.substr(i, end - i);
        if (part == "..") {
            if (parts.empty())
                inside = false;
            else
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = end + 1;
    }
    std::string out = path.substr(0, keep);
    if (absolute) out += '/';
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    // A last component of "." or ".." names a folder.
    bool const endsInDots = EndsWithNoCase(path, "/.") || EndsWithNoCase(path, "/..");
    if ((directory || endsInDots) && !parts.empty()) out += '/';
    path = out;
    return inside;
}

std::string ResolveLinks(std::string const& platformPath) {
    if (platformPath.empty() || platformPath[0] != '/') return {};
    std::vector<std::string> pending;  // components still to walk, last first
    auto push = [&pending](std::string const& text) {
        std::vector<std::string> parts;
        std::size_t i = 0;
        while (i <= text.size()) {
            std::size_t end = text.find('/', i);
            if (end == std::string::npos) end = text.size();
            if (end > i) parts.push_back(text.substr(i, end - i));
            i = end + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
    };
    push(platformPath);
    std::string done;      // resolved so far, "" for "/"
    bool missing = false;  // once a component is missing, the rest is kept as written
    int hops = 0;
    while (!pending.empty()) {
        std::string const part = pending.back();
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            std::size_t const cut = done.rfind('/');
            done.erase(cut == std::string::npos ? 0 : cut);
            continue;
        }
        std::string const next = done + "/" + part;
        if (!missing) {
            struct stat st {};
            if (::lstat(next.c_str(), &st) != 0) {
                missing = true;
            } else if (S_ISLNK(st.st_mode)) {
                if (++hops > kMaxLinkHops) return {};
                std::string target(PATH_MAX, '\0');
                ssize_t const n = ::readlink(next.c_str(), target.data(), target.size());
                if (n <= 0 || n >= static_cast<ssize_t>(target.size())) return {};
                target.resize(static_cast<std::size_t>(n));
                if (target[0] == '/') done.clear();
                push(target);
                continue;
            }
        }
        done = next;
    }
    return done.empty() ? std::string("/") : done;
}

bool PathIsInside(std::string const& root, std::string const& path) {
    if (root.empty()) return false;
    std::size_t n = root.size();
    while (n > 1 && root[n - 1] == '/') --n;
    if (n == 1 && root[0] == '/') return !path.empty() && path[0] == '/';
    if (path.compare(0, n, root, 0, n) != 0) return false;
    return path.size() == n || path[n] == '/';
}

bool MayLeaveRoot(SessionInfo* session) {
    if (!session) return true;
    if (OXIsAdministratorSession(session)) return true;
    std::vector<std::uint32_t> const groups = session->GetUser().fGroups;
    for (std::uint32_t id : groups) {
        OXGroup group;
        if (OXGetGroup(id, &group) && group.fFileOutOfRoot) return true;
    }
    return false;
}

int FindFile(char const* path, osFile& file, FileCreationMode mode, SessionInfo* session) {
    if (!path || !*path) return kErrBadName;
    std::string const caller = path;
    bool const pageExtension = EndsWithNoCase(caller, ".orvik") || EndsWithNoCase(caller, ".orv");

    CharBuffer working(path, -1);
    FullyQualify(session, &working);
    std::string target(working.Data(), static_cast<std::size_t>(working.Length()));
    bool const full = IsFullInternal(target);
    target = CollapseSlashes(target, full);

    bool const mayLeave = MayLeaveRoot(session);
    if (!NormalizePathComponents(target, full ? 2 : 0) && !mayLeave) return kErrNoPermission;

    std::string root;  // the request's root, links resolved; empty: nothing to confine to
    if (session) {
        WebInputParams* params = ParamsOf(session);
        if (!params) throw osException(kNullPointerText, kErrNilPointer);
        if (!full) {
            // The request maps the path; nothing there is "not found", never a guess at a folder.
            std::string const mapped = AskPath(params, kParamResolvePath, target.c_str());
            if (mapped.empty()) return kErrFileNotFound;
            bool const folder = !target.empty() && target.back() == '/';
            target = InternalForm(mapped);
            if (folder && target.back() != '/') target += '/';
        }
        if (!mayLeave) {
            root = MappedRoot(params);
            if (!StaysInside(root, target)) return kErrNoPermission;
        }
    }

    // A page path that the request maps to nothing may still be found where the caller said.
    bool const fallback = pageExtension && caller.compare(0, 3, "///") == 0;
    std::string fallbackPath;
    if (fallback) {
        fallbackPath = CollapseSlashes(caller, true);
        if (!NormalizePathComponents(fallbackPath, 2) && !mayLeave) fallbackPath.clear();
        if (!fallbackPath.empty() && session && !mayLeave && !StaysInside(root, fallbackPath))
            fallbackPath.clear();
    }

    bool const directory = !target.empty() && (target.back() == '/' || target.back() == '\\');
    if (!directory && !OXIsAdministratorSession(session)) {
        std::size_t const dot = target.rfind('.');
        std::string extension = dot == std::string::npos ? std::string() : target.substr(dot);
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!ExtensionIsPermitted(session, extension.c_str())) {
            if (session) {
                icu::UnicodeString const message = icu::UnicodeString::fromUTF8(kFileExtensionNotPermitted);
                session->SetResultMessage(icu::UnicodeString(message).getTerminatedBuffer());
            }
            return kErrFileNotFound;
        }
    }

    FileTypeID const type = directory ? kFileTypeDirectory : kFileTypeNone;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (file.AttachTo(target.c_str(), type, mode, true)) return 0;
        if (!fallbackPath.empty() && file.AttachTo(fallbackPath.c_str(), kFileTypeNone, mode, true)) return 0;
    }
    return osGetLastError();
}

int CheckRequestedPage(SessionInfo* session, char const* path) {
    if (!path || !*path) return kErrFileNotFound;
    // The thread's own texts: they keep their room from one request to the next.
    thread_local PageCheckTexts t;
    WebInputParams* params = ParamsOf(session);
    // A request with a document root of its own finds its pages there; otherwise the request's
    // resolution and the root it resolves "/" to decide.
    CharBuffer const* kept = params ? params->RequestText(kParamGetDocPath) : nullptr;
    try {
        if (kept && t.known && t.page == path && SameText(t.own, *kept)) return CheckInsideRoot(session, t);
    } catch (osException const&) {
        return kErrFileNotFound;
    }
    t.known = false;
    std::string page = path;
    if (std::size_t const query = page.find('?'); query != std::string::npos) page.resize(query);
    std::size_t const slash = page.rfind('/');
    std::size_t const dot = page.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return kErrFileNotFound;
    char const* const extension = page.c_str() + dot;  // the rest of the page's name
    if (strcasecmp(extension, ".orvik") != 0 && strcasecmp(extension, ".orv") != 0 &&
        strcasecmp(extension, ".orvikapp") != 0)
        return kErrFileNotFound;
    if (IsFullInternal(page) || (page.size() > 3 && page.compare(1, 3, "://") == 0)) return kErrFileNotFound;

    if (!params) return kErrFileNotFound;
    std::string target;
    bool const absolutePage = page[0] == '/';
    if (absolutePage) {
        target = std::move(page);  // what FullyQualify leaves as it is
    } else {
        CharBuffer working(page.c_str(), -1);
        FullyQualify(session, &working);
        target.assign(working.Data() ? working.Data() : "", static_cast<std::size_t>(working.Length()));
    }
    if (target.empty() || target[0] != '/' || IsFullInternal(target)) return kErrFileNotFound;
    if (target.find("//") != std::string::npos) target = CollapseSlashes(target, false);
    if (!NormalizePathComponents(target, 0)) return kErrFileNotFound;
    try {
        if (kept)
            t.own.assign(kept->Data() ? kept->Data() : "", static_cast<std::size_t>(kept->Length()));
        else
            t.own = AskPath(params, kParamGetDocPath, nullptr);
        if (!t.own.empty()) {
            AssignPlatformOfEither(t.folder, t.own);
            bool const absoluteRoot = !t.folder.empty() && t.folder[0] == '/';
            if (!absoluteRoot) t.folder = AbsolutePlatform(t.folder);
            t.joined.assign(t.folder).append(target);
            AssignPlatformOfEither(t.file, t.joined);
            if (kept && absolutePage && absoluteRoot) {
                t.page.assign(path);
                t.known = true;
            }
            return CheckInsideRoot(session, t);
        }
        std::string const mapped = AskPath(params, kParamResolvePath, target.c_str());
        if (mapped.empty()) return kErrFileNotFound;
        return PageStaysInside(MappedRoot(params), InternalForm(mapped)) ? 0 : kErrFileNotFound;
    } catch (osException const&) {
        return kErrFileNotFound;  // a request that cannot answer names nothing
    }
}

namespace {
constexpr char kDefaultUploadFolder[] = "/tmp";
std::mutex gUploadFolderLock;
std::string gUploadFolder = kDefaultUploadFolder;  // guarded by gUploadFolderLock

// The link-free absolute path of an existing file or folder, or empty.
std::string Canonical(std::string const& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}
}  // namespace

void SetUploadFolder(char const* folder) {
    std::lock_guard<std::mutex> hold(gUploadFolderLock);
    gUploadFolder = folder && *folder ? folder : kDefaultUploadFolder;
}

std::string GetUploadFolder() {
    std::lock_guard<std::mutex> hold(gUploadFolderLock);
    return gUploadFolder;
}

std::string AdmittedUploadPath(std::string const& path) {
    if (path.empty() || path.size() > static_cast<std::size_t>(kMaxPathLength)) return {};
    std::string const folder = Canonical(GetUploadFolder());
    std::string const file = Canonical(path);
    if (folder.empty() || file.empty() || file.size() > static_cast<std::size_t>(kMaxPathLength)) return {};
    if (file == folder || !PathIsInside(folder, file)) return {};
    return file;
}

int MakeDir(char const* path) {
    if (!path || !*path) return EINVAL;
    std::string const platform = PlatformForm(path);
    return ::mkdir(platform.c_str(), 0755) == 0 ? 0 : errno;
}

int ListDir(char const* path, std::vector<CharBuffer>* names) {
    if (!path || !names) return 0;
    std::string const platform = PlatformForm(path);
    DIR* folder = ::opendir(platform.c_str());
    if (!folder) return 0;
    while (dirent* entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            std::string const full = platform + "/" + entry->d_name;
            isFolder = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        CharBuffer name(entry->d_name, -1);
        if (isFolder) name.Append("/");
        names->push_back(name);
    }
    ::closedir(folder);
    return 0;
}

}  // namespace orvik
