// The File_ tags: one substitution tag object per name creates, reads, writes, sizes and dates a file
// or tells whether a path is a folder, choosing its operation by the name it was called under. Every
// call resolves its path once (tags/common/FilePaths.h), asks the visitor's right on it, attaches the
// file through the site's file lookup (which also applies the extension policy) and closes it again.
// Failures never stop the page: the tag gives nothing and leaves its code in "__file_error__",
// which File_CurrentError reports.
//
// Sizes and positions are 64-bit. The tag objects keep no state; a call keeps everything in locals.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class FileTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;  // "File"
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewFileTag();

    // Appends "MM/DD/YYYY[ HH:MM[:SS]][ GMT]" of the broken-down time to `output` (references
    // followed, made text); nothing for a date outside 1904-2039 or with a field out of range.
    static void OutputOrvikDate(Variant* output, int year, int month, int day, int hour, int minute,
                                int second, bool gmt);
};

class FileTags {
public:
    // The file tags, the file control container and the directory tags, in their fixed order.
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
