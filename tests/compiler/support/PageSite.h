// A site for page-evaluation tests: a temporary document root, a request parameter set that
// resolves page paths below it (as the connector would, without normalising) and names it as the
// document root, and a request context registered as the calling thread's root.
#pragma once

#include <string>

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik::test {

struct EvalResult {
    int rc = 0;           // what Evaluate answered
    std::string output;   // the page output
    int code = 0;         // the request's result code
    std::string message;  // and message
};

// The folder every site's parameter sets resolve into (one site at a time per process).
class PageSiteRoot {
public:
    PageSiteRoot();
    ~PageSiteRoot();
    PageSiteRoot(PageSiteRoot const&) = delete;
    PageSiteRoot& operator=(PageSiteRoot const&) = delete;

    std::string const& Path() const { return fPath; }
    // Writes `text` to `relative` below the root (folders made as needed); answers the full path.
    std::string Write(std::string const& relative, std::string const& text) const;
    // The document root the parameter sets name ('GDoc'); empty names none.
    static void SetAnnouncedRoot(std::string const& root);
    // The page the parameter sets name as the request's own ('scnm'); empty until set.
    static void SetPagePath(std::string const& path);
    // The referring page the parameter sets name ('refr'); empty until set.
    static void SetReferer(std::string const& url);

private:
    std::string fPath;
};

// The site session of the built-in tags: the test database started, the built-in types' member tables
// filled and the built-in tags (those that are no members, then the master list) registered into the
// site's maps once per process, the site's user the anonymous one, as after start-up.
SessionInfo* TagSite();

// One request context of the calling thread with the site's parameter sets, below `parent` (none by
// default, so that only the tags a test registers exist).
class PageRequest {
public:
    explicit PageRequest(SessionInfo* parent = nullptr);
    ~PageRequest();
    PageRequest(PageRequest const&) = delete;
    PageRequest& operator=(PageRequest const&) = delete;

    SessionInfo* Session() const { return fSession; }
    TExecState& State() { return fState; }
    // Runs the page at `path` with a fresh output value (or the page's default output when
    // `defaultOutput`), below this request's state when `withParent`.
    EvalResult Evaluate(char const* path, bool withParent = true, bool defaultOutput = false);
    EvalResult EvaluateText(std::string const& text, char const* name = "text");
    // Clears the request's result code and message.
    void ClearResult();

private:
    SessionInfo* fSession;
    TExecState fState{nullptr};
};

}  // namespace orvik::test
