// Which files the server reads and serves: the permitted-extension list and the path handling of the
// file tags (qualifying a script's path against the current page, mapping it through the request,
// keeping it inside the request's document root and attaching the file).
//
// Paths are internal paths (osPath.h). A path a script gives is normalised component by component:
// "." and ".." never take it above the request's document root, and the file it names, symbolic
// links followed, must still lie under that root, unless the visitor is an administrator or belongs
// to a group with the out-of-root file right.
//
// Threads: any thread. The extension list is a process-wide immutable snapshot: a test takes a
// counted copy of the current list under gExtensionsLock and reads it without a lock; a flush drops
// the snapshot so that the next test loads the preference again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/CharBuffer.h"
#include "foundation/osFile.h"

namespace orvik {

class SessionInfo;

inline constexpr char kDefaultExtensions[] =
    " .orvik .inc .incl .orvikapp .uld .txt .text .html .htm .xml .xsd .wsdl ";
inline constexpr char kAnyFile[] = " .* ";
inline constexpr char kNoHTML[] = "[nohtml]";
inline constexpr char kFileExtensionNotPermitted[] =
    "The file extension on the requested file is not permitted.";
// The page variable through which a request widens the list (" .* " permits every extension).
inline constexpr char16_t kAdditionalExtensionsName[] = u"__additional_extensions__";

// One list text: entries separated by single blanks, a blank before the first and after the last.
using ExtensionList = std::shared_ptr<std::string const>;

// The current list: the preference "orvik_file_extensions" of the internal database, lower-cased and
// given its outer blanks, or kDefaultExtensions when there is no such row or the statement fails.
// Loaded on first use; never null.
ExtensionList GetPermittedExtensions();
// Drops the loaded list (the security caches' flush calls it).
void FlushPermittedExtensions();
// True when `extension` (with its dot; empty for a name without one) is in the list or in the
// session's own "__additional_extensions__" (the session may be null). Bytes compare exactly.
bool ExtensionIsPermitted(SessionInfo* session, char const* extension);

// The list with `extension` put in front, or with its first entry removed (an emptied list becomes
// " "); both then flush the loaded list so that the next test reads the preference again. The
// changed text is the result: storing it is the caller's business.
std::string AddPermittedExtension(char const* extension);
std::string RemovePermittedExtension(char const* extension);

// Makes a relative path absolute against the folder of the request's page ('scnm'): unchanged when
// empty, beginning with "/", a drive form ("C://..."), "[nohtml]" (any case), when there is no session or
// parameter set, or when the page path has no "/". Answers `path`.
CharBuffer* FullyQualify(SessionInfo* session, CharBuffer* path);

// Turns a script's path into an attached file. 0 with `file` attached, or:
//   -9976 empty path;
//   -9984 the request resolves the path to nothing ('RsFP' answered empty), or the extension is not
//         permitted (the session's result message then says so);
//   -9961 the path leaves the document root (by "..", by an absolute path or through a link) and the
//         visitor may not;
//   the platform layer's last error after three failed attach attempts.
// Administrators skip the extension test. A null session maps nothing and confines nothing (the
// server's own calls). Throws osException -9954 when the session has no parameter set to map with.
int FindFile(char const* path, osFile& file, FileCreationMode mode, SessionInfo* session);

// Whether a page that request data names (the request's path, a response or error page of its form)
// may run: 0 when it has a page extension (".orvik", ".orv", ".orvikapp", any case; a query after
// "?" is not part of it), is no full path, stays inside the document root after "." and ".." and
// qualification, and, links followed, lies under the request's document root: its own ('GDoc'),
// or else the root it resolves "/" to, the page then mapped by the request ('RsFP'). Otherwise
// -9984, also for a session without a parameter set.
int CheckRequestedPage(SessionInfo* session, char const* path);

// The folder whose files a request may name as its uploads (the setting "uploadfolder"). Any thread;
// a null or empty folder restores the default "/tmp".
void SetUploadFolder(char const* folder);
std::string GetUploadFolder();
// Upload items are plain form items, so the file they name is trusted only inside the upload folder:
// the canonical path (links followed) of an existing file below that folder, the path as given and as
// resolved at most kMaxPathLength bytes; empty for anything else.
std::string AdmittedUploadPath(std::string const& path);

// True when the visitor of the session may reach files outside the document root: an administrator,
// or a member of a group with the out-of-root right. True for a null session.
bool MayLeaveRoot(SessionInfo* session);

// Pure path helpers, used by FindFile and the request road.
//
// Drops "." components and lets ".." remove the component before it, from offset `keep` on (the
// prefix stays as it is); empty components (doubled slashes) are dropped, a final "/" stays. False
// when a ".." would climb above the start; `path` is then left with the ".." ignored.
bool NormalizePathComponents(std::string& path, std::size_t keep);
// The platform path with every symbolic link of it followed (dangling ones too, as a create would)
// and "." and ".." resolved against the real folders; components that do not exist are kept as
// written. Empty when a link loop or too long a chain is met, or the path is relative.
std::string ResolveLinks(std::string const& platformPath);
// True when `path` is `root` or lies below it, compared at a "/" boundary.
bool PathIsInside(std::string const& root, std::string const& path);
// Doubled slashes become one; a full internal path ("///...") keeps its three leading slashes.
std::string CollapseSlashes(std::string const& path, bool full);

// Creates one folder (no parents): 0, or the system's error number ("already exists" included).
int MakeDir(char const* path);
// Appends the folder's entries but "." and ".." in listing order, sub-folders with a "/" after the
// name. A folder that cannot be opened adds nothing. Always 0.
int ListDir(char const* path, std::vector<CharBuffer>* names);

}  // namespace orvik
