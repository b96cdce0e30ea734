// The site of the module-interface tests: the embedded database in a temporary folder, site 1 with
// the built-in tags and the test modules of tests/capi/modules loaded through the module folder, and
// requests below it that run page text through the real compiler and interpreter.
#pragma once

#include <string>

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik::test {

struct PageTranscript {
    int rc = 0;           // what the evaluation answered
    std::string output;   // the page output
    int code = 0;         // the request's result code
    std::string message;  // and message
    // The output, then "=== result CODE" and the message when the request ends with a code.
    std::string Text() const;
};

// Site 1 with the modules loaded, once per process; the calling thread registers them.
SessionInfo* ModuleSite();

// One request of the calling thread: a root context below the site (as a request's), with a user
// that may run every tag, and a root execution state.
class ModuleRequest {
public:
    enum class User { kAnonymous, kAdministrator };
    explicit ModuleRequest(User user = User::kAnonymous);
    ~ModuleRequest();
    ModuleRequest(ModuleRequest const&) = delete;
    ModuleRequest& operator=(ModuleRequest const&) = delete;

    SessionInfo* Session() const { return fSession; }
    TExecState& State() { return fState; }
    PageTranscript Run(std::string const& page);

private:
    SessionInfo* fSession;
    TExecState fState{nullptr};
};

}  // namespace orvik::test
