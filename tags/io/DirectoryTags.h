// The folder listing tags: file_listdirectory answers a folder's entry names as an array,
// directory_lister runs its body once per entry with directory_nameitem (or directorynameitem)
// giving the entry's name. Names come in the file system's order without "." and ".."; folders (and
// only folders: links and sockets are not) get a "/" after the name. A listing needs the visitor's
// right to inspect the folder; a refusal leaves its code in "__file_error__".
//
// A lister keeps its pass number on "__loop_count__" and the entry in "__file_name__" of the calling
// context; a lister inside another one gives the outer name back when it ends.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class DirectoryList : public SubstitutionTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewDirectoryList();
};

class DirectoryLister : public SubstitutionTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewDirectoryLister();
};

class DirectoryListItem : public SubstitutionTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewDirectoryListItem();
};

}  // namespace orvik
