// The request-level calls of data-source modules: the connection a module keeps in the request, the
// character set of the action's results, the process's main loop, switching the request's user, the
// site id and splitting a text of SQL statements.
#include <unicode/ucnv.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "capi/CAPIDataSourceProxy.h"
#include "capi/orvik_datasource.h"
#include "capi/orvik_support.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "foundation/osError.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

using capi::SessionOf;

namespace {

// Null until a loop is registered. The compare-exchange in orvik_setMainLoop is its one writer, so
// a loop once stored is not replaced.
std::atomic<orvik_main_loop_t> gMainLoop{nullptr};

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is signed
// and passing for blanks.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// Moves `end` past the string whose opening quote it is at: a backslash makes the next byte
// literal, the first other occurrence of the quote ends it; an unterminated string runs to the end.
void SkipString(char const* text, int& end, int length) {
    char const quote = text[end++];
    while (end < length) {
        char const c = text[end++];
        // In 'a\'b' the backslash steps over the quote behind it, so the string ends at the third
        // quote and `end` stands just past it.
        if (c == '\\') {
            if (end < length) ++end;
            continue;
        }
        if (c == quote) return;
    }
}

}  // namespace

orvik_main_loop_t orvik_getMainLoop() {
    return gMainLoop.load(std::memory_order_acquire);
}

extern "C" {

int orvik_getDSConnection(void* token, void** connection) {
    if (!token || !connection) return kErrInvalidParam;
    *connection = nullptr;
    auto* state = static_cast<OPExecState*>(token);
    SessionInfo* session = state->session;
    auto* proxy = static_cast<CAPIDataSourceProxy*>(state->dataSourceProxy);
    if (!session || !proxy || !proxy->GetCAPIFunc()) return kErrDatabaseNotFound;
    // The session's connection goes only to a module whose function matches the session's
    // data-source function. One kept for another source is reported as not found.
    if (session->GetDatasourceFunc() != proxy->GetCAPIFunc()) return kErrDatabaseNotFound;
    *connection = session->GetDSConnection();
    return *connection ? 0 : kErrDatabaseNotFound;
}

int orvik_setDSConnection(void* token, void* connection) {
    SessionInfo* session = SessionOf(token);
    if (!session) return kErrInvalidParam;
    try {
        session->SetDSConnection(connection);
        return 0;
    } catch (...) {
        return kErrInvalidParam;
    }
}

int orvik_setDSDefaultCharset(void* token, char const* charset) {
    SessionInfo* session = SessionOf(token);
    if (!session) return kErrInvalidParam;
    WebOutputParams* output = SessionOutput(session);
    if (!output) return kErrInvalidParam;
    output->fDefaultCharset = charset ? charset : "UTF8";
    return 0;
}

// The first loop wins: the exchange succeeds only while the slot is null, and a later call gets
// kErrAssertion and changes nothing.
int orvik_setMainLoop(void (*loop)()) {
    orvik_main_loop_t expected = nullptr;
    return gMainLoop.compare_exchange_strong(expected, loop, std::memory_order_acq_rel) ? 0 : kErrAssertion;
}

int orvik_switchToUser(void* token, char const* name, char const* password) {
    SessionInfo* session = SessionOf(token);
    if (!session || !name) return kErrInvalidParam;
    try {
        return OXAuthenticateToUser(session, name, password ? password : "");
    } catch (...) {
        return kErrInvalidParam;
    }
}

// A null token gives site 1. Otherwise the walk up the parents ends at the root session, whose
// variable holds the id; without that variable the id is 0 and the call still succeeds.
int orvik_getSiteID(void* token, std::int64_t* id) {
    if (!id) return kErrInvalidParam;
    if (!token) {
        *id = 1;
        return 0;
    }
    SessionInfo* session = SessionOf(token);
    while (session && session->GetParent()) session = session->GetParent();
    FoundVar const site = session ? session->FindVarDeep(icu::UnicodeString(u"__site_id__")) : FoundVar();
    *id = site ? site->GetInt64() : 0;
    return 0;
}

// The caller starts with *start at -1 and then passes both positions back unchanged, since *end
// rests on the separator and the next search begins one past it. For "a; b" with length 4 the
// calls give [0,1), then [3,4), then 0. Leading blanks are dropped, trailing ones stay, and a
// statement that is empty or all blanks is passed over.
int orvik_sqlFindStat(char const* text, int* start, int* end, int length) {
    if (!text || !start || !end) return 0;
    for (;;) {
        if (*start == -1) {
            *start = *end = 0;
        } else {
            *start = *end = *end + 1;
        }
        if (*start >= length) return 0;
        bool escaped = false;
        while (*end < length) {
            char const c = text[*end];
            if (!escaped && (c == '\'' || c == '"')) {
                SkipString(text, *end, length);
                continue;
            }
            if (!escaped && c == ';') break;
            // Outside strings a backslash covers one byte: "\;" does not split, while in "\\;" the
            // second backslash is itself covered and the semicolon splits.
            escaped = c == '\\' && !escaped;
            ++*end;
        }
        while (*start < *end && IsBlank(text[*start])) ++*start;
        if (*start < *end) return 1;
    }
}

}  // extern "C"

// Converts in two passes, one to measure and one to write. The result is zero-terminated and
// belongs to the caller, who must release it with delete[]. Empty text gives null just as a
// failure does, and outLength, which leaves out the final zero, is written only on success.
char* AllocOne(unsigned short const* text, int length, char const* charset, unsigned int* outLength) {
    if (!text) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset, &status);
    if (U_FAILURE(status) || !converter) return nullptr;
    std::unique_ptr<UConverter, void (*)(UConverter*)> hold(converter, &ucnv_close);
    UChar const* source = reinterpret_cast<UChar const*>(text);
    int32_t const needed = ucnv_fromUChars(converter, nullptr, 0, source, length, &status);
    // Measuring with no buffer makes ICU report an overflow along with the length needed, so that
    // one error is expected here.
    if (needed <= 0 || (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR)) return nullptr;
    auto block = std::make_unique<char[]>(static_cast<std::size_t>(needed) + 1);
    // ICU calls return at once when handed a failed status, so the overflow must be cleared before
    // the second pass.
    status = U_ZERO_ERROR;
    ucnv_fromUChars(converter, block.get(), needed + 1, source, length, &status);
    if (U_FAILURE(status)) return nullptr;
    block[static_cast<std::size_t>(needed)] = 0;
    if (outLength) *outLength = static_cast<unsigned int>(needed);
    return block.release();
}

}  // namespace orvik
