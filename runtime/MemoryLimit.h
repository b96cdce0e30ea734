// The memory limit of requests. Each request's thread counts what its values take
// (foundation/osMemoryAccount.h). When the count passes the limit, or the heap refuses a counted block,
// every state below the thread's root is aborted, as the watchdog aborts a request past its time
// limit, and the code stops at its next halt check; the request then answers -9995 with a message
// that names the limit, and the log says so once.
//
// Threads: everything here acts on the calling thread's own account and states.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>

namespace orvik {

class SessionInfo;

inline constexpr std::int64_t kDefaultMemoryLimit = std::int64_t{256} << 20;

// The limit each request gets, in bytes (0: none). The service sets it at start-up, before requests.
void SetRequestMemoryLimit(std::int64_t bytes);
std::int64_t GetRequestMemoryLimit();

// Opens the calling thread's account for a request with that limit / ends it and answers its peak
// (bytes counted at most at once).
void OpenRequestMemory();
std::int64_t CloseRequestMemory();

// Whether the calling thread's request was stopped by its account: its limit passed, or the heap
// refused a counted block. Then it also stores -9995 and the message (the limit and the running page
// named) on the session's request, and the first call logs it; nothing here throws. Code whose run
// was aborted calls it when the run has ended: like the time limit's abort, the stop is no failure
// that the page's own handlers could handle while it unwinds.
bool NoteMemoryStop(SessionInfo* session);
// The same where a request's outermost page has ended: the stopped page's variables go first
// (SessionInfo::DropPageVariables), so that what follows has the room they held.
bool EndMemoryStoppedPage(SessionInfo* session);

// Whether the calling thread's request was stopped by its memory limit (rather than by the heap), and
// what its built-in error reply says then: the limit, without the server's paths.
bool StoppedByMemoryLimit();
icu::UnicodeString MemoryLimitReply();

}  // namespace orvik
