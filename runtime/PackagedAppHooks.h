// How page evaluation reaches packaged applications, which live above it (server/OAFRunner.h and
// server/OAFDispatchHandler.h): the application object installs these hooks when it is made. Without
// them there are no packaged applications and every unit path is not found.
//
// Threads: installed once on the main thread before any request runs, then only read; the hooks
// themselves may be called from any request thread.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class OPDocumentRec;
class OPExecState;
class SessionInfo;
class Variant;

struct PackagedAppHooks {
    // The unit that `path` (application name "." unit index ".OrvikApp", any letter case) names: by
    // `unitName` when it is given (one leading "/" skipped), else by the index in the path. 0 with
    // `*out` holding one reference (the caller's) and the application's runner pushed on the
    // session's list of running applications; otherwise a negative code and nothing pushed.
    int (*getUnit)(SessionInfo* session, char const* path, char const* unitName, OPDocumentRec** out);
    // Pops the runner pushed by getUnit.
    void (*popRunner)(SessionInfo* session);
    // Starts the request's header as a 200 answer of the given content type.
    void (*startHeader)(SessionInfo* session, icu::UnicodeString const& contentType);
};

// Copies a document that is not run (an image) to `output` (null: the request's page output) as a
// bytes value: its source bytes, its data's bytes, or else the code units of its data's text
// rendering as they lie in memory. Answers 0; kErrInvalidMemory without record or output,
// kErrInvalidParam when the site has no bytes type.
int CopyDocumentBytes(SessionInfo* session, OPDocumentRec const* rec, Variant* output, OPExecState* state);

// Null removes them (tests).
void SetPackagedAppHooks(PackagedAppHooks const* hooks);
PackagedAppHooks const* GetPackagedAppHooks();

}  // namespace orvik
