#include "data/OXSecurity.h"

#include <algorithm>

#include "runtime/SessionInfo.h"

namespace orvik {

namespace {
constexpr std::uint32_t kAdministratorsGroup = 2;
}

bool OXIsAdministratorSession(SessionInfo* session) {
    if (!session) return false;
    OXUser const& user = session->GetUser();
    return std::find(user.fGroups.begin(), user.fGroups.end(), kAdministratorsGroup) != user.fGroups.end();
}

// Users live in the internal database; until it can be reached no user is found, so a tag that
// asks to run as another user does not run.
bool OXGetUser(SessionInfo*, unsigned int, OXUser*) {
    return false;
}

}  // namespace orvik
