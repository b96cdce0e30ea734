#include "runtime/MemoryLimit.h"

#include <atomic>
#include <string>

#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "foundation/osMemoryAccount.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik {

namespace {

std::atomic<std::int64_t> gRequestLimit{kDefaultMemoryLimit};

// Whether this request's stop was reported already.
thread_local bool tReported = false;

// The limit as people write it: whole MiB where it is one, else bytes.
std::string LimitText(std::int64_t bytes) {
    constexpr std::int64_t kMiB = std::int64_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The name of the first state below the thread's root that has one: the page the request runs.
std::string RunningName() {
    std::string out("UN-NAMED");
    OPExecState* root = GetThreadState();
    for (OPExecState* s = root ? root->child : nullptr; s; s = s->child) {
        if (UChar const* name = s->name.load()) {
            out.clear();
            icu::UnicodeString(name).toUTF8String(out);
            break;
        }
    }
    return out;
}

}  // namespace

void SetRequestMemoryLimit(std::int64_t bytes) {
    gRequestLimit.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
}

std::int64_t GetRequestMemoryLimit() {
    return gRequestLimit.load(std::memory_order_relaxed);
}

void OpenRequestMemory() {
    tReported = false;
    osMemoryOpen(GetRequestMemoryLimit());
}

std::int64_t CloseRequestMemory() {
    tReported = false;
    return osMemoryClose();
}

bool NoteMemoryStop(SessionInfo* session) {
    if (!osMemoryTripped()) return false;
    bool const first = !tReported;
    tReported = true;
    // The code first: storing it makes nothing when the request has set a code before.
    if (session) session->SetResultCode(kErrOutOfMemory);
    try {
        std::string const page = RunningName();
        std::string message;
        if (osMemoryFailed()) {
            message = "Could not allocate the requested memory.";
            if (first)
                osLogMessage(0, "The server ran out of memory while executing '%s'. Aborting thread %lu",
                             page.c_str(), static_cast<unsigned long>(pthread_self()));
        } else {
            std::string const limit = LimitText(osMemoryLimit());
            message = "The memory limit of " + limit + " was reached while executing '" + page + "'.";
            if (first)
                osLogMessage(0, "Script memory limit of %s reached while executing '%s'. Aborting thread %lu",
                             limit.c_str(), page.c_str(), static_cast<unsigned long>(pthread_self()));
        }
        if (session) session->SetResultMessage(icu::UnicodeString::fromUTF8(message).getTerminatedBuffer());
    } catch (...) {
        // Without room for the message the code alone tells.
    }
    return true;
}

bool EndMemoryStoppedPage(SessionInfo* session) {
    if (!osMemoryTripped()) return false;
    if (session) session->DropPageVariables();
    return NoteMemoryStop(session);
}

bool StoppedByMemoryLimit() {
    return osMemoryTripped() && !osMemoryFailed();
}

icu::UnicodeString MemoryLimitReply() {
    return icu::UnicodeString::fromUTF8("The page reached the memory limit of " + LimitText(osMemoryLimit()) +
                                        ".");
}

}  // namespace orvik
