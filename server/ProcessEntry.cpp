#include "server/ProcessEntry.h"

#include "capi/orvik_log.h"
#include "foundation/osError.h"
#include "foundation/osTLS.h"
#include "server/OrvikService.h"

namespace orvik {

namespace {
constexpr unsigned kRequestDrainMillis = 10000;
}

std::mutex& ServiceLifetimeLock() {
    static std::mutex* lock = new std::mutex;  // the signal thread may use it while statics go
    return *lock;
}

extern "C" int orvik_initialize(int argc, char** argv) {
    if (gService.load()) return kErrAssertion;
    osInitOSError();
    osInitThreads();
    OrvikService* service = new OrvikService;
    service->Initialize(argc, argv);
    return 0;
}

extern "C" int orvik_run() {
    OrvikService* service = gService.load();
    if (!service) return kErrAssertion;
    service->DoRun();
    return 0;
}

extern "C" int orvik_terminate() {
    std::lock_guard<std::mutex> hold(ServiceLifetimeLock());
    OrvikService* service = gService.load();
    if (!service) return 0;
    service->Terminate();
    // A connection thread still inside the service would use it after the delete: it is then left.
    if (service->WaitForRequests(kRequestDrainMillis))
        delete service;
    else
        orvik_log(1, "Requests still running at shutdown; the service is left in place.");
    return 0;
}

}  // namespace orvik
