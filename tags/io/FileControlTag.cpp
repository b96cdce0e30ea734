/*
 * Runs the container's body and empties the open-file table afterwards, and decides which file
 * operation a tag name stands for. The table's methods share one mutex and one key form, the
 * lower-cased internal path. Files are moved out under the lock and destroyed after it is
 * released, so closing one does not hold up other threads.
 */
#include "tags/io/FileControlTag.h"

#include <strings.h>

#include <cctype>

#include "runtime/RuntimeServices.h"
#include "runtime/Tag.h"
#include "tags/common/FilePaths.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagText.h"

namespace orvik {

namespace {

struct OperationClass {
    char const* tag;
    secure_operation_t operation;
};

constexpr OperationClass kClasses[] = {
    {"File_GetSize", kSecureInspect},     {"File_CreationDate", kSecureInspect},
    {"File_ModDate", kSecureInspect},     {"File_GetlineCount", kSecureInspect},
    {"File_IsDirectory", kSecureInspect}, {"directory_lister", kSecureInspect},
    {"File_Create", kSecureCreate},       {"File_Read", kSecureRead},
    {"File_ReadLine", kSecureRead},       {"File_Write", kSecureWrite},
    {"File_SetSize", kSecureWrite},
};

// Changes only A to Z, whatever the locale, and leaves the bytes of other UTF-8 characters alone:
// "Docs/A.TXT" becomes "docs/a.txt".
std::string Lowered(std::string key) {
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace

FileControlTag::~FileControlTag() {
    ClearFileCache();
}

void FileControlTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag) return;
    try {
        // FileControlAdmin has no body: it only empties the table.
        if (output && !tag_text::Is(request_tags::CalledName(tag), "FileControlAdmin"))
            FormatChildren(request_tags::StateOf(tag), output, session);
    } catch (...) {
        // The table is emptied on the failing path too, and the exception then goes on to the
        // caller unchanged.
        ClearFileCache();
        throw;
    }
    ClearFileCache();
}

SubstitutionTag* FileControlTag::NewFileControlTag() {
    return new FileControlTag;
}

void FileControlTag::ClearFileCache() {
    // Declared outside the inner block so that the swapped-out files are destroyed after the lock
    // is gone.
    std::unordered_map<std::string, std::unique_ptr<osFile>> files;
    {
        std::lock_guard<std::mutex> hold(fLock);
        files.swap(fFiles);
    }
}

void FileControlTag::AddFile(osFile* file) {
    if (!file) return;
    // Takes ownership at once, so the file is freed even if building the key throws. The raw
    // pointer stays usable below because the object itself does not move.
    std::unique_ptr<osFile> owned(file);
    char const* platform = file->GetFullPath();
    std::string const key = Lowered(file_paths::Internal(platform ? platform : ""));
    // Declared before the lock guard and so destroyed after it: a file replaced under the same key
    // is closed with the mutex already free.
    std::unique_ptr<osFile> replaced;
    std::lock_guard<std::mutex> hold(fLock);
    replaced = std::move(fFiles[key]);
    fFiles[key] = std::move(owned);
}

// The table keeps ownership; the pointer holds only until the entry is replaced, removed or
// cleared.
osFile* FileControlTag::GetFile(std::string const& key) {
    std::lock_guard<std::mutex> hold(fLock);
    auto found = fFiles.find(Lowered(key));
    return found == fFiles.end() ? nullptr : found->second.get();
}

void FileControlTag::RemoveAndDeleteFile(std::string const& key) {
    std::unique_ptr<osFile> removed;
    std::lock_guard<std::mutex> hold(fLock);
    auto found = fFiles.find(Lowered(key));
    if (found == fFiles.end()) return;
    removed = std::move(found->second);
    fFiles.erase(found);
}

bool FileControlTag::AllowFileOperation(SessionInfo* session, char const* path, char const* tagName) {
    // Administrators pass before the name and path are tested, so even an unlisted tag name is
    // allowed for them.
    if (OXIsAdministratorSession(session)) return true;
    if (!tagName || !path) return false;
    for (OperationClass const& row : kClasses)
        if (strcasecmp(row.tag, tagName) == 0) return file_paths::Allowed(session, row.operation, path) == 0;
    return false;
}

}  // namespace orvik
