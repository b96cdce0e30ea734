/*
 * Decides whether a session's pending action may run, by passing it through a database level, a
 * table level and then the field restrictions. Each level walks the user's groups and asks a
 * recursive check, which moves from the specific row to the general ones until a row decides. The
 * levels are independent: one group may grant the database and another the table. No data source
 * or an administrator's session skips all three.
 */
#include "data/OXSecurityCheck.h"

#include <vector>

#include "data/OXSecurity.h"
#include "foundation/osError.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/SessionInfo.h"

namespace orvik {

namespace {

constexpr char16_t kExplicitDenial[] = u"The action was explicitly denied at the database or table level.";
// One id with three uses: the general row for databases, for tables and for groups.
constexpr unsigned kAllID = 1;

// The permission letter an action code needs; -1 for codes that need none (any row allows them).
int LetterFor(std::int32_t action) {
    switch (action) {
        case kActionSearch:
        case kActionFindAll:
        case kActionImage:
            return kPermSearch;
        case kActionAdd:
        case kActionDuplicate:
            return kPermAdd;
        case kActionUpdate:
            return kPermUpdate;
        case kActionDelete:
            return kPermDelete;
        case kActionShow:
            return kPermShow;
        case kActionScripts:
        case kActionSQL:
            return kPermScripts;
        default:
            return -1;
    }
}

// Without input the answer is kActionNothing, for which LetterFor has no case, so no letter is
// needed.
std::int32_t ActionOf(SessionInfo* session) {
    WebInputParams const* input = SessionInput(session);
    return input ? input->fAction : kActionNothing;
}

bool CarriesScripts(SessionInfo* session) {
    WebInputParams const* input = SessionInput(session);
    return input &&
           (!input->fPreScripts.empty() || !input->fPreSortScripts.empty() || !input->fPostScripts.empty());
}

// Denial is tested first, so a row that both allows and denies a letter denies it. LetterFor
// answers 5 at most, which fits the six table flags.
template <typename Perms>
int Decide(Perms const& perms, int letter) {
    if (letter < 0) return 1;
    if (perms.fDeny[letter]) return -1;
    return perms.fAllow[letter] ? 1 : 0;
}

int Refuse(SessionInfo* session, bool explicitDenial) {
    if (explicitDenial) session->SetResultMessage(kExplicitDenial);
    session->SetResultCode(kErrNoPermission);
    return kErrNoPermission;
}

}  // namespace

// For group 7 and database 12 the rows tried are (7,12), (7,1) and (1,1). perms is new in each
// call, so no flags carry over from the row before.
int CheckGroupDBPerms(SessionInfo* session, unsigned group, unsigned database) {
    OXDBPerms perms;
    int const letter = LetterFor(ActionOf(session));
    int decision = 0;
    if (OXGetGroupDBPerms(group, database, &perms)) {
        decision = Decide(perms, letter);
        // Scripts need X as well as the action's own letter, from the same row. A row with neither
        // X flag set becomes undecided, and the search moves on.
        if (decision == 1 && CarriesScripts(session)) {
            if (perms.fDeny[kPermActionScripts])
                decision = -1;
            else if (!perms.fAllow[kPermActionScripts])
                decision = 0;
        }
    }
    if (decision != 0) return decision;
    if (database != kAllID) return CheckGroupDBPerms(session, group, kAllID);
    if (group != kAllID) return CheckGroupDBPerms(session, kAllID, kAllID);
    return 0;
}

// Table and database widen together: group 7, database 12, table 30 tries (7,12,30), (7,1,1), then
// (1,1,1).
int CheckGroupTablePerms(SessionInfo* session, unsigned group, unsigned database, unsigned table) {
    OXTablePerms perms;
    int const letter = LetterFor(ActionOf(session));
    int decision = 0;
    if (OXGetGroupTablePerms(group, database, table, &perms)) decision = Decide(perms, letter);
    if (decision != 0) return decision;
    if (table != kAllID) return CheckGroupTablePerms(session, group, kAllID, kAllID);
    if (group != kAllID) return CheckGroupTablePerms(session, kAllID, kAllID, kAllID);
    return 0;
}

int OXSecurityCheck(SessionInfo* session) {
    if (!session) return kErrNoPermission;
    DataSourceRec const* source = SessionDataSourceRec(session);
    if (source->fID == 0 || OXIsAdministratorSession(session)) return 0;
    std::vector<std::uint32_t> const groups = session->GetUser().fGroups;

    bool passed = false;
    for (std::uint32_t group : groups) {
        int const decision = CheckGroupDBPerms(session, group, SessionDatabaseRec(session)->fID);
        // A denial ends the check at once, even if a later group would allow the action.
        if (decision < 0) return Refuse(session, true);
        if (decision > 0) {
            passed = true;
            break;
        }
    }
    if (!passed) return Refuse(session, false);

    for (std::uint32_t group : groups) {
        TableRec const* table = SessionTableRec(session);
        int const decision =
            CheckGroupTablePerms(session, group, SessionDatabaseRec(session)->fID, table->fID);
        if (decision > 0) return CheckFieldPerms(session);
        if (decision < 0) return Refuse(session, true);
    }
    // Reached when no group's chain decided, so no explicit-denial message is set.
    return Refuse(session, false);
}

}  // namespace orvik
