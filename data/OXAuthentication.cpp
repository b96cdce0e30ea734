#include "data/OXAuthentication.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/DataSourceRegistry.h"
#include "data/LoginThrottle.h"
#include "data/OXSecurity.h"
#include "foundation/MD5.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "foundation/osServerLock.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/ValueServices.h"

namespace orvik {

namespace {

constexpr char16_t kDisabledUserMessage[] =
    u"The specified user was valid, but has been disabled by the administrator.";

char AsciiLower(char c) {
    unsigned char const u = static_cast<unsigned char>(c);
    // Without a branch on the byte: the comparison's time does not depend on the digest.
    return static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26u) * 32u);
}

// Whether `stored` is the digest of `password`, letter case ignored, in time independent of where
// they differ. An empty stored text matches only an empty password, and never an administrator's.
bool PasswordMatches(OXUser const& user, char const* password) {
    char digest[33];
    MD5String(password ? password : "", digest);
    CharBuffer const& stored = user.fPassword;
    std::size_t const length = std::strlen(digest);
    if (stored.Length() == 0) {
        bool const administrator =
            std::find(user.fGroups.begin(), user.fGroups.end(), kAdministratorsGroupID) != user.fGroups.end();
        return length == 0 && !administrator;
    }
    if (static_cast<std::size_t>(stored.Length()) != length) return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(AsciiLower(stored.Data()[i]) ^ digest[i]);
    return difference == 0;
}

// Waits until `at` in slices, so that a halted request (the watchdog's abort, a shutdown) stops
// waiting within one; false when it was halted.
bool WaitUntil(LoginThrottle::Clock::time_point at) {
    constexpr auto kSlice = std::chrono::milliseconds(50);
    OPExecState* const state = GetInnermostExecState();
    for (;;) {
        if (state && state->WasHalted()) return false;
        auto const left = at - LoginThrottle::Clock::now();
        if (left <= LoginThrottle::Duration::zero()) return true;
        auto const slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<LoginThrottle::Duration>(left, kSlice));
        struct timespec pause = {0, static_cast<long>(slice.count())};
        nanosleep(&pause, nullptr);  // EINTR: the next round looks at the state again
    }
}

// The client's address as the connector gives it, for the log; "unknown" without one.
std::string ClientAddress(SessionInfo* session) {
    try {
        // A request's own set asks the connector; a session made below it may have a set of its own.
        for (SessionInfo* asked : {session, SessionInfo::GetRootSession(session)}) {
            WebInputParams* input = asked ? SessionInput(asked) : nullptr;
            CharBuffer const* address = input ? input->GetClientAddr() : nullptr;
            if (address && address->Length() > 0) return std::string(address->Data(), address->Length());
        }
    } catch (osException const&) {
        // A connector that cannot answer names no address.
    }
    return "unknown";
}

}  // namespace

bool OXCheckPassword(SessionInfo* session, OXUser const& user, char const* password) {
    LoginThrottle& throttle = LoginThrottle::Shared();
    std::uint64_t const key = LoginThrottle::Key(user.fSiteID, user.fID);
    LoginThrottle::Turn const turn = throttle.Reserve(key, LoginThrottle::Clock::now());
    if (!turn.granted) return false;
    if (turn.waits) {
        // A thread that holds a server lock would make everyone waiting for it wait too.
        bool const served = osServerLockCounter()->load(std::memory_order_relaxed) == 0 && WaitUntil(turn.at);
        throttle.EndWait();
        if (!served) return false;
    }
    if (PasswordMatches(user, password)) {
        if (turn.known) throttle.Succeeded(key);
        return true;
    }
    int const failures = throttle.Failed(key, LoginThrottle::Clock::now());
    std::string name(user.fName.Data() ? user.fName.Data() : "", user.fName.Length());
    // A name is any text an administrator gave; in the log it stays on its line.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    osLogMessage(1, "Wrong password for the user \"%s\" of site %u from %s (%d in a row)", name.c_str(),
                 user.fSiteID, ClientAddress(session).c_str(), failures);
    return false;
}

void MD5String(char const* text, char* digest) {
    if (!digest) return;
    digest[0] = 0;
    if (!text || !*text) return;
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<unsigned char const*>(text),
              static_cast<unsigned>(std::strlen(text)));
    MD5Final(&context);
    for (int i = 0; i < 16; ++i) std::snprintf(digest + 2 * i, 3, "%02x", context.digest[i]);
    digest[32] = 0;
}

int OXAuthenticateToUser(SessionInfo* session, char const* name, char const* password) {
    if (!session) return kErrInvalidParam;
    std::uint32_t const site = OXGetSiteID(session);
    if (!name || !*name) return kErrInvalidParam;
    // The check may wait: it works on a copy, with the cache's lock let go.
    OXUser user;
    if (!OXFindUser(site, name, &user)) return kErrInvalidUser;
    if (!OXCheckPassword(session, user, password)) return kErrInvalidPassword;
    if (!user.fEnabled) return kErrNoPermission;
    session->GetOwnUser() = user;
    return 0;
}

void OXRequestSetup(SessionInfo* session, bool checkPassword, bool resolveDatabase) {
    if (!session) return;
    std::uint32_t const site = OXGetSiteID(session);
    WebInputParams* input = SessionInput(session);
    // Asked before GetUserName, which would fetch and keep the request's own value.
    if (input && input->HasLocalUserName()) {
        CharBuffer const* name = input->GetUserName();
        CharBuffer const* password = input->GetPassword();
        // A user block only for a name to look up: most requests name none.
        if (name && name->Length() > 0) {
            OXUser user;
            if (OXFindUser(site, name->Data(), &user)) {
                if (checkPassword && !OXCheckPassword(session, user, password ? password->Data() : "")) {
                    session->SetResultCode(kErrInvalidPassword);
                    return;
                }
                if (!user.fEnabled) {
                    session->SetResultCode(kErrNoPermission);
                    session->SetResultMessage(kDisabledUserMessage);
                    return;
                }
                session->GetOwnUser() = user;
            }
        }
    }
    if (!resolveDatabase) return;
    DataSourceRec* source = SessionDataSourceRec(session);
    DatabaseRec* database = SessionDatabaseRec(session);
    TableRec* table = SessionTableRec(session);
    HostRec* host = SessionHostRec(session);
    if (DataSourceRegistry* registry = GetDataSourceRegistry())
        registry->GetDatabaseInfo(session, source, database, table, host);
}

bool OXIsAnonymousSession(SessionInfo* session) {
    return session && session->GetUser().fID == 1;
}

void OXMakeAdminSession(SessionInfo* session) {
    if (!session) return;
    OXUser& user = session->GetOwnUser();
    user.Clear();
    user.fID = 2;
    user.fSiteID = 0;
    user.fEnabled = true;
    user.fGroups = {kAdministratorsGroupID};
    user.fAdminFlags = {false};
}

}  // namespace orvik
