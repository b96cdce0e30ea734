#include "data/OXAuthentication.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "data/DataSourceRegistry.h"
#include "data/OXSecurity.h"
#include "foundation/MD5.h"
#include "foundation/osError.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/SessionInfo.h"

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

}  // namespace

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
    osCriticalSectionGuard hold(OXUserCacheLock());
    OXUser const* user = OXLookupUser(site, name);
    if (!user) return kErrInvalidUser;
    if (!PasswordMatches(*user, password)) return kErrInvalidPassword;
    if (!user->fEnabled) return kErrNoPermission;
    session->GetOwnUser() = *user;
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
        if (name && name->Length() > 0) {
            osCriticalSectionGuard hold(OXUserCacheLock());
            if (OXUser const* user = OXLookupUser(site, name->Data())) {
                if (checkPassword && !PasswordMatches(*user, password ? password->Data() : "")) {
                    session->SetResultCode(kErrInvalidPassword);
                    return;
                }
                if (!user->fEnabled) {
                    session->SetResultCode(kErrNoPermission);
                    session->SetResultMessage(kDisabledUserMessage);
                    return;
                }
                session->GetOwnUser() = *user;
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
