// The upload keywords: each uploaded file of a request arrives as a run of upload.realname,
// upload.name, upload.size, upload.type and upload.fieldname, and becomes one map in the request's
// page variable "_uploads_" (an array), keyed by those names.
//
// The keywords are plain form items, so anything that reaches the keyword processing could claim
// any file on the machine as an upload. A request's decoding passes them only from the body the
// connector made of a multipart upload (HandleURLEncoded drops them anywhere else); upload.name is
// kept only when the file it names, links followed, lies inside the upload folder
// (AdmittedUploadPath), and items before the first upload.realname are dropped.
//
// Threads: the instance is shared by every request and keeps nothing.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class FileUploadCommandTag : public CommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewFileUploadCommandTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
