// The process-wide cache of loaded packaged applications, one runner per application name (letter case
// ignored), and serving a whole request from an application.
//
// Threads and locks: fLock guards the map; a runner that GetRunner makes is loaded while the lock is
// held, so loads of new applications are serialised. The map holds one reference to each runner;
// dumping drops that reference only, so a runner in use lives on until its last request lets go.
#pragma once

#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/osCriticalSection.h"

namespace orvik {

class OAFRunner;
class SessionInfo;

class DirectDispatchHandler {
public:
    virtual ~DirectDispatchHandler() = default;
    virtual void HandleSession(SessionInfo* session) = 0;
};

class OAFDispatchHandler : public DirectDispatchHandler {
public:
    OAFDispatchHandler() = default;
    ~OAFDispatchHandler() override;
    OAFDispatchHandler(OAFDispatchHandler const&) = delete;
    OAFDispatchHandler& operator=(OAFDispatchHandler const&) = delete;

    // The loaded runner of the path's application, counted for the caller (who calls RemoveRef), or
    // null. A new runner is loaded and cached only when its load succeeds; `code` (may be null) then
    // gets the load's answer. What the load throws reaches the caller, and nothing is cached.
    OAFRunner* GetRunner(SessionInfo* session, char const* path, int* code = nullptr);
    // Serves the request from the application of its response file: the classic action first in
    // classic mode, the picture action's reply, else the unit as the answer. Failures become the
    // application object's error replies.
    void HandleSession(SessionInfo* session) override;
    // Unloads one application (named by a path or a name) / every application.
    void DumpApp(char const* path);
    void DumpAllApps();
    // The cached names, in the map's order.
    std::vector<std::string> GetAppNames() const;

    static OAFDispatchHandler* const gOAFDispatchHandler;

private:
    struct NoCase {
        bool operator()(std::string const& a, std::string const& b) const {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        }
    };

    // Under fLock: the cached runner of `name` counted, or a new unloaded one cached and counted.
    OAFRunner* FindOrCache(std::string const& name);

    mutable osCriticalSection fLock;
    std::map<std::string, OAFRunner*, NoCase> fRunners;  // guarded by fLock; one reference each
};

// Installs page evaluation's hooks into packaged applications (runtime/PackagedAppHooks.h).
void InstallPackagedAppHooks();

}  // namespace orvik
