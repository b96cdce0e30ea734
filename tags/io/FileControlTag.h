// The container File_Control (and FileControlAdmin, without a body), which runs its body and then
// releases the files of its open-file table, and the one decision of which file operation a file tag
// performs and whether the visitor may perform it on a path.
//
// No tag enters files in the table, so it stays empty; it is kept under a mutex all the same, since
// the one tag object of each name serves every request thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/osFile.h"
#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class FileControlTag : public SubstitutionTag {
public:
    ~FileControlTag() override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewFileControlTag();

    // Closes and deletes every file of the table.
    void ClearFileCache();
    // Enters the file under the internal form of its full path (keys compare without ASCII case); an
    // entry of that key takes the new file. The table owns it from then on.
    void AddFile(osFile* file);
    osFile* GetFile(std::string const& key);
    void RemoveAndDeleteFile(std::string const& key);

    // Whether the visitor of the session may perform the operation of the tag `tagName` (compared
    // without case) on the resolved path: administrators always; anyone else only for a listed tag
    // whose class the security model grants there.
    static bool AllowFileOperation(SessionInfo* session, char const* path, char const* tagName);

private:
    std::mutex fLock;
    std::unordered_map<std::string, std::unique_ptr<osFile>> fFiles;  // guarded by fLock; lower-cased keys
};

}  // namespace orvik
