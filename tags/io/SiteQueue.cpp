/*
 * Builds and runs the SQL for queue tables in the database of the current site. SiteDatabase
 * derives the database name from a site variable, and Insert and FirstColumn put it in front of
 * the table name. Insert throws when it cannot store the row, while FirstColumn logs a failed
 * statement and still returns a text.
 */
#include "tags/io/SiteQueue.h"

#include <cstdlib>

#include "capi/orvik.h"
#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "value/Variant.h"

namespace orvik::site_queue {

namespace {

constexpr int kLogWarning = 1;

// The identifier is not escaped, so it must not contain a backtick itself.
std::string Quoted(char const* identifier) {
    return std::string("`") + identifier + "`";
}

std::string TableName(std::string const& database, char const* table) {
    return Quoted(database.c_str()) + "." + Quoted(table);
}

constexpr char kDenied[] = "Permission to execute the tag was denied.";

std::string FailureText(char const* table, unsigned errorNumber) {
    return std::string("The queue statement on table ") + table + " failed with error " +
           std::to_string(errorNumber) + ".";
}

void LogFailure(char const* table, unsigned errorNumber) {
    // Passed as an argument and not as the format, so a percent sign in the text has no effect.
    orvik_log(kLogWarning, "%s", FailureText(table, errorNumber).c_str());
}

}  // namespace

// Returns an empty string when the site has no usable id, which callers take as having no
// database.
std::string SiteDatabase() {
    SessionInfo* site = SessionInfo::GetSiteSession(-1);
    if (!site) return {};
    std::string text;
    {
        // The lock covers the lookup and the copy into text; the checks below work on the copy and
        // need no lock.
        StSessionReadLock hold(site);
        Variant* vars = site->GetVariables();
        var_hash_map_t_ const* map = vars ? static_cast<Variant const*>(vars)->GetMap() : nullptr;
        if (!map) return {};
        auto found = map->find(icu::UnicodeString(u"__site_id__"));
        if (found == map->end() || !found->second.Get()) return {};
        icu::UnicodeString const* id = found->second.Get()->GetReferenceDeep()->GetStringT(nullptr);
        if (id) text = tag_text::Utf8(*id);
    }
    // Ten digits are enough for the largest 32-bit id, 4294967295. The limit also keeps strtoul
    // from overflowing, and 9999999999 is then refused by the range test. Leading zeros vanish:
    // 007 gives orvik_site_7.
    if (text.empty() || text.size() > 10) return {};
    for (char c : text)
        if (c < '0' || c > '9') return {};
    unsigned long const id = std::strtoul(text.c_str(), nullptr, 10);
    if (id == 0 || id > 0xFFFFFFFFul) return {};
    return "orvik_site_" + std::to_string(id);
}

// Returns silently if the call is allowed and throws otherwise. One group with the right is
// enough, and groups that cannot be loaded are passed over. Without a session, or for an
// administrator, no group is looked at.
void CheckRight(SessionInfo* session, bool OXGroup::*right) {
    if (!session || OXIsAdministratorSession(session)) return;
    std::vector<std::uint32_t> const groups = session->GetUser().fGroups;
    for (std::uint32_t id : groups) {
        OXGroup group;
        if (OXGetGroup(id, &group) && group.*right) return;
    }
    throw OPWhatShouldReallyBeAnOCAPIReturnCode(kDenied, kErrNoPermission);
}

void Insert(Tag const* tag, std::deque<var_pair_t_>& params, OPExecState* state, char const* table,
            std::vector<char const*> const& columns) {
    std::string const database = SiteDatabase();
    if (database.empty()) {
        orvik_log(kLogWarning, "No queue row for table %s: the site has no database.", table);
        throw OPWhatShouldReallyBeAnOCAPIReturnCode("The site has no database to queue the row in.",
                                                    kErrDataSource);
    }
    std::string names;
    std::string values;
    for (char const* column : columns) {
        // Names and values grow in step, so testing one of them decides the separator for both.
        if (!names.empty()) {
            names += ", ";
            values += ", ";
        }
        names += Quoted(column);
        std::string const keyword = std::string("-") + column;
        Variant* value = tag->FindParamValue(keyword.c_str(), &params, nullptr);
        // A missing parameter is stored as an empty string, so the row names every column.
        std::string const utf8 = value ? tag_text::Utf8(TextOf(value, state)) : std::string();
        CharBuffer text(utf8.data(), static_cast<int>(utf8.size()));
        StorageManager::Instance()->EncodeData(text);
        values += "'";
        values.append(text.Data() ? text.Data() : "", static_cast<std::size_t>(text.Length()));
        values += "'";
    }
    std::string const sql =
        "INSERT INTO " + TableName(database, table) + " (" + names + ") VALUES (" + values + ")";
    StorageRows rows;
    unsigned errorNumber = 0;
    int const rc = StorageManager::Instance()->ExecuteUnlogged(sql.c_str(), &rows, &errorNumber);
    // Released before the result is examined, so the throw below cannot leave the rows behind.
    StorageManager::KillRows(rows);
    if (rc == 0) return;
    LogFailure(table, errorNumber);
    throw OPWhatShouldReallyBeAnOCAPIReturnCode(FailureText(table, errorNumber).c_str(), kErrDataSource);
}

// Joins the first column of all rows without a separator: rows ab and cd give abcd. The text in
// empty is returned without a database or without rows; rows that hold only empty values give an
// empty string instead.
std::string FirstColumn(char const* table, char const* column, char const* empty) {
    std::string const database = SiteDatabase();
    if (database.empty()) return empty;
    std::string const sql = "SELECT " + Quoted(column) + " FROM " + TableName(database, table);
    StorageRows rows;
    unsigned errorNumber = 0;
    if (StorageManager::Instance()->ExecuteUnlogged(sql.c_str(), &rows, &errorNumber) != 0)
        LogFailure(table, errorNumber);
    std::string out;
    for (StorageRow const& row : rows)
        if (!row.empty() && row[0] && row[0]->Data())
            out.append(row[0]->Data(), static_cast<std::size_t>(row[0]->Length()));
    // Noted before KillRows, after which rows can no longer be relied on.
    bool const none = rows.empty();
    StorageManager::KillRows(rows);
    return none ? std::string(empty) : out;
}

}  // namespace orvik::site_queue
