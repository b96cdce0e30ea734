/*
 * Implements the script tags that check who is signed in and manage the users, groups and
 * memberships of the session's site. Register hands the rows of kAuthTags to the registry, which
 * ties each tag name to a function taking the call's token. The managing functions check session,
 * arguments and rights first, turn names into row ids, and then run SQL through StorageManager.
 * Changes to a password or a membership also drop cached security records, so that later checks
 * don't use the old ones. Refusals there are a false result with status 0, while the two auth tags
 * refuse by returning an error code.
 */
#include "tags/admin/Auth.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi/orvik.h"
#include "capi/orvik_files.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "foundation/osPath.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

using tag_text::Utf8;

constexpr char kModule[] = "Core";

// Ties the release of a query's rows to scope, so early returns such as those in FirstID release
// them too. Text needed afterwards must be copied out first, which Cell does.
struct Rows {
    StorageRows rows;
    ~Rows() { StorageManager::KillRows(rows); }
};

// For text placed between quotes in an SQL statement. EncodeData changes the buffer in place, so
// the length is taken from the buffer afterwards and not from the original text. User and group
// names go through here; ids are formatted with %u and digests hold only hexadecimal digits, so
// neither needs it.
std::string Escaped(std::string const& text) {
    CharBuffer buffer(text.data(), static_cast<int>(text.size()));
    StorageManager::Instance()->EncodeData(buffer);
    return std::string(buffer.Data() ? buffer.Data() : "", static_cast<std::size_t>(buffer.Length()));
}

// 32 lower-case hexadecimal digits, or the empty text for an empty password.
std::string Digest(std::string const& password) {
    // Room for the 32 digits and the closing NUL.
    char digest[33];
    MD5String(password.c_str(), digest);
    return digest;
}

// True means that the statement was executed, not that it found or changed a row.
bool Run(std::string const& sql, StorageRows* rows = nullptr) {
    return StorageManager::Instance()->Execute(sql.c_str(), rows, nullptr) == 0;
}

// A missing column, a null cell and an empty cell all give the empty text, so callers can't tell
// them apart. The text is a copy and outlives the rows.
std::string Cell(StorageRow const& row, std::size_t column) {
    CharBuffer const* cell = column < row.size() ? row[column] : nullptr;
    return cell && cell->Data() ? std::string(cell->Data(), static_cast<std::size_t>(cell->Length())) : "";
}

// The first column of the first row as an id; 0 when there is none.
std::uint32_t FirstID(std::string const& sql) {
    // Zero stands for "none" throughout: a failed query, no rows, and a cell that doesn't begin
    // with a number all end up as 0. Callers therefore treat a failed lookup like a name that
    // doesn't exist.
    Rows found;
    if (!Run(sql, &found.rows) || found.rows.empty()) return 0;
    return static_cast<std::uint32_t>(std::strtoul(Cell(found.rows[0], 0).c_str(), nullptr, 10));
}

// The site is part of the condition, so the same name on another site is not found.
std::uint32_t UserID(std::uint32_t site, std::string const& name) {
    return FirstID(
        StorageFormat("SELECT id FROM orvik_internal.security_users WHERE id_site=%u AND name='%s'", site,
                      Escaped(name).c_str()));
}

std::uint32_t GroupID(std::uint32_t site, std::string const& name) {
    return FirstID(
        StorageFormat("SELECT id FROM orvik_internal.security_groups WHERE id_site=%u AND name='%s'", site,
                      Escaped(name).c_str()));
}

// Whether the current user administers the group: the last entry of the group in the user's list
// decides.
bool AdministersGroup(OXUser const& user, std::uint32_t group) {
    // Entry i of fAdminFlags belongs to entry i of fGroups, and a group without a flag counts as
    // not administered. With groups {4, 7, 4} and flags {true, false, false}, group 4 sets admin
    // to true at index 0 and back to false at index 2, so the answer is false.
    bool admin = false;
    for (std::size_t i = 0; i < user.fGroups.size(); ++i)
        if (user.fGroups[i] == group) admin = i < user.fAdminFlags.size() && user.fAdminFlags[i];
    return admin;
}

bool AdministersAnyGroup(OXUser const& user) {
    for (bool flag : user.fAdminFlags)
        if (flag) return true;
    return false;
}

// The right needed to see or change one group's members: the administrator has it for every group,
// others only for groups they administer.
bool MayManage(SessionInfo* session, std::uint32_t group) {
    return OXIsAdministratorSession(session) || AdministersGroup(session->GetUser(), group);
}

// The security caches: all of them for an administrator, and the changed user's records for anyone.
void Changed(SessionInfo* session, std::uint32_t site, std::string const& user) {
    OXFlushCaches(session);
    OXForgetUser(site, user.c_str());
}

// The value goes into the call's result, if it has one; the 0 returned is the tag's status. A
// refusal reported this way lets the script go on.
int ReturnBool(TagCall const& call, bool value) {
    if (Variant* result = call.Result()) result->SetBool(value);
    return 0;
}

// The result made an empty array.
var_list_t_* ResultArray(TagCall const& call) {
    Variant* result = call.Result();
    if (!result) return nullptr;
    result->SetType(kArrayType, call.State());
    return result->GetArray();
}

// Converts UTF-8 to the UTF-16 that SetString takes, with explicit lengths throughout, so the text
// need not end in a NUL. The element's own reference is removed last, because push_back still
// needs it.
void AppendString(TagCall const& call, var_list_t_* list, std::string_view utf8) {
    var_ref_t_ element(NewVariant(call.State()));
    icu::UnicodeString const text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int>(utf8.size())));
    element->SetString(text.getBuffer(), text.length());
    list->push_back(call.State(), element);
    element.Remove(call.State());
}

// Appends a new variant whose value is never set, to hold a position in the list.
void AppendNull(TagCall const& call, var_list_t_* list) {
    var_ref_t_ element(NewVariant(call.State()));
    list->push_back(call.State(), element);
    element.Remove(call.State());
}

// orvik_isAdministrator answers 0 for yes, so 0 passes and anything else becomes the error code.
int AuthAdmin(void* token, int) {
    return orvik_isAdministrator(token) == 0 ? 0 : kErrInvalidPassword;
}

// Here the test is the other way round: 0 from orvik_isAnonymous means the user is anonymous, and
// that is the case refused. Any signed-in user passes.
int AuthAnyone(void* token, int) {
    return orvik_isAnonymous(token) == 0 ? kErrInvalidPassword : 0;
}

int CreateUser(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    if (!session) return 0;
    // Administering one group, whichever it is, is enough to create users; the new user is not put
    // into a group here.
    if (!OXIsAdministratorSession(session) && !AdministersAnyGroup(session->GetUser()))
        return ReturnBool(call, false);
    if (call.Count() < 2) return ReturnBool(call, false);
    std::string const name = Utf8(call.Text(0));
    std::uint32_t const site = OXGetSiteID(session);
    // An existing name is refused, so this tag can't replace another user's password.
    if (UserID(site, name) != 0) return ReturnBool(call, false);
    bool const made =
        Run(StorageFormat("INSERT INTO orvik_internal.security_users (id_site,name,password,created) VALUES "
                          "(%u,'%s','%s',NOW())",
                          site, Escaped(name).c_str(), Digest(Utf8(call.Text(1))).c_str()));
    return ReturnBool(call, made);
}

// The administrator may change anyone's password, a signed-in user only their own; both give the
// old one. Nobody else gets to try a password here, so the answer tells them nothing.
bool MayChangePassword(SessionInfo* session, OXUser const& target) {
    // The anonymous test comes before the ids are compared, so an anonymous session is refused
    // even if its user id equals the target's.
    if (OXIsAdministratorSession(session)) return true;
    return !OXIsAnonymousSession(session) && session->GetUser().fID == target.fID;
}

// Arguments are the user name, the old password and the new password.
int ChangeUser(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    if (!session || call.Count() < 3) return ReturnBool(call, false);
    std::string const name = Utf8(call.Text(0));
    std::uint32_t const site = OXGetSiteID(session);
    OXUser target;
    // The order matters: OXFindUser fills target, which MayChangePassword then reads. An unknown
    // user and a forbidden one get the same false.
    if (!OXFindUser(site, name.c_str(), &target) || !MayChangePassword(session, target))
        return ReturnBool(call, false);
    // The old password is checked as a login would be: failures are slowed and logged. Only then does
    // the row change, and only then is the answer true.
    if (!OXCheckPassword(session, target, Utf8(call.Text(1)).c_str())) return ReturnBool(call, false);
    bool const changed =
        Run(StorageFormat("UPDATE orvik_internal.security_users SET password='%s' WHERE id=%u",
                          Digest(Utf8(call.Text(2))).c_str(), target.fID));
    Changed(session, site, name);
    return ReturnBool(call, changed);
}

// Shared by the assigning and removing tags; arguments are the group name, then the user name. The
// right to manage the group is checked before the user is looked up, so a caller without it learns
// nothing about which user names exist.
int Membership(void* token, bool assign) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    if (!session || call.Count() < 2) return ReturnBool(call, false);
    std::uint32_t const site = OXGetSiteID(session);
    std::uint32_t const group = GroupID(site, Utf8(call.Text(0)));
    if (group == 0 || !MayManage(session, group)) return ReturnBool(call, false);
    std::string const name = Utf8(call.Text(1));
    std::uint32_t const user = UserID(site, name);
    if (user == 0) return ReturnBool(call, false);
    std::string const where = StorageFormat("id_user=%u AND id_group=%u", user, group);
    bool done;
    if (assign) {
        // A membership that already exists is answered with false and no second row is added. The
        // INSERT below doesn't name the admin column, which is thus left to the table's default.
        if (FirstID("SELECT id FROM orvik_internal.security_ug_map WHERE " + where) != 0)
            return ReturnBool(call, false);
        done = Run(StorageFormat(
            "INSERT INTO orvik_internal.security_ug_map (id_user,id_group,precedence) VALUES (%u,%u,1)", user,
            group));
    } else {
        // Removing a user who is not in the group still answers true if the statement runs.
        done = Run("DELETE FROM orvik_internal.security_ug_map WHERE " + where);
    }
    Changed(session, site, name);
    return ReturnBool(call, done);
}

int AssignUser(void* token, int) {
    return Membership(token, true);
}

int RemoveUser(void* token, int) {
    return Membership(token, false);
}

int GroupListUsers(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    if (!session || call.Count() < 1) return ReturnBool(call, false);
    std::uint32_t const group = GroupID(OXGetSiteID(session), Utf8(call.Text(0)));
    if (group == 0 || !MayManage(session, group)) return ReturnBool(call, false);
    Rows members;
    Run(StorageFormat(
            "SELECT u.name FROM orvik_internal.security_ug_map m JOIN orvik_internal.security_users u "
            "ON u.id=m.id_user WHERE m.id_group=%u ORDER BY m.id",
            group),
        &members.rows);
    // The array is made only after the checks, so a refusal gives false and a permitted call gives
    // an array, possibly empty. Names come in the order of the membership rows.
    var_list_t_* list = ResultArray(call);
    if (!list) return 0;
    for (StorageRow const& row : members.rows) AppendString(call, list, Cell(row, 0));
    return 0;
}

int ListGroups(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    // Made before the session is checked, so without a session the script still gets an empty
    // array.
    var_list_t_* list = ResultArray(call);
    if (!session || !list) return 0;
    Rows groups;
    if (OXIsAdministratorSession(session)) {
        Run(StorageFormat("SELECT name FROM orvik_internal.security_groups WHERE id_site=%u ORDER BY id",
                          OXGetSiteID(session)),
            &groups.rows);
        for (StorageRow const& row : groups.rows) AppendString(call, list, Cell(row, 0));
        return 0;
    }
    // Others see only the groups they administer, read from the membership table and not from the
    // flags held in the session. Each id is then resolved by OXGetGroup, and ids that don't
    // resolve are left out.
    Run(StorageFormat(
            "SELECT id_group FROM orvik_internal.security_ug_map WHERE id_user=%u AND admin='Y' ORDER BY id",
            session->GetUser().fID),
        &groups.rows);
    for (StorageRow const& row : groups.rows) {
        OXGroup group;
        if (OXGetGroup(static_cast<unsigned>(std::strtoul(Cell(row, 0).c_str(), nullptr, 10)), &group))
            AppendString(
                call, list,
                std::string_view(group.fName.Data() ? group.fName.Data() : "", group.fName.Length()));
    }
    return 0;
}

int CurrentUserName(void* token, int) {
    TagCall call(token);
    if (!call.Session()) return 0;
    CharBuffer const& name = call.Session()->GetUser().fName;
    request_tags::ReturnString(call.Result(),
                               std::string_view(name.Data() ? name.Data() : "", name.Length()));
    return 0;
}

int CurrentGroups(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    var_list_t_* list = ResultArray(call);
    if (!session || !list) return 0;
    // A copy, so the loop doesn't depend on the session's list staying unchanged during the group
    // lookups. Unlike ListGroups, an id that doesn't resolve adds a null, which keeps element i of
    // the result matched to entry i of the user's groups.
    std::vector<std::uint32_t> const ids = session->GetUser().fGroups;
    for (std::uint32_t id : ids) {
        OXGroup group;
        if (OXGetGroup(id, &group))
            AppendString(
                call, list,
                std::string_view(group.fName.Data() ? group.fName.Data() : "", group.fName.Length()));
        else
            AppendNull(call, list);
    }
    return 0;
}

int ServicePath(void* token, int) {
    TagCall call(token);
    char folder[PATH_MAX + 1];
    // Answers with the process's current folder in the server's internal path form; if it can't be
    // read, the result is left untouched.
    if (!::getcwd(folder, sizeof folder)) return 0;
    char internal[kInternalPathBufferSize];
    orvik_getInternalPath(folder, internal);
    request_tags::ReturnString(call.Result(), internal);
    return 0;
}

struct AuthRow {
    char const* name;
    TagRegistry::TagFunction function;
    char const* description;
};

// A new tag needs only a function of the same signature and a row here, since Register walks the
// whole table.
constexpr AuthRow kAuthTags[] = {
    {"auth_admin", &AuthAdmin, "Abort the current request if the user is not the administrator."},
    {"auth", &AuthAnyone, "Forces authentication of anonymous user."},
    {"admin_createuser", &CreateUser, ""},
    {"admin_groupassignuser", &AssignUser, ""},
    {"admin_groupremoveuser", &RemoveUser, ""},
    {"admin_grouplistusers", &GroupListUsers, ""},
    {"admin_changeuser", &ChangeUser, ""},
    {"admin_listgroups", &ListGroups, ""},
    {"admin_currentusername", &CurrentUserName, ""},
    {"admin_currentgroups", &CurrentGroups, ""},
    {"admin_orvikservicepath", &ServicePath, ""},
};

}  // namespace

void Auth::Register(TagRegistry* registry) {
    for (AuthRow const& row : kAuthTags)
        registry->RegTag(kModule, row.name, row.function, kTagRegPassed40, row.description);
}

}  // namespace orvik
