/*
 * Serves a family of tags that list databases, schemas and tables or administer data sources.
 * Register enters the names of kKinds with one factory, and Format finds the called name in the
 * same table and switches on its kind. The listing kinds collect names from the data source
 * registry and pass them to NameLoop, which publishes them on session variables while the body
 * runs. The function tags stand apart from the class: two translate aliases by querying the
 * internal database through FirstValue, and the third resolves a database's host in a temporary
 * session.
 */
#include "tags/database/DBInfoLoopTag.h"

#include <string>

#include "data/DataSource.h"
#include "data/DataSourceRegistry.h"
#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/LoopCounters.h"
#include "runtime/OPExecState.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/TagCall.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kModule[] = "DBInfo";
// The item tags find these three variables by the same spelling, so a change here must be made
// there too.
constexpr UChar kDatabaseNames[] = u"__the_database_names__";
constexpr UChar kTableNames[] = u"__the_table_names__";
constexpr UChar kSchemaNames[] = u"__the_schema_names__";
constexpr char kSchemaUsage[] = "One parameter is required for the database_schemanames tag.";
constexpr char kHostInfoUsage[] = "Usage: Database_HostInfo('database_name')";
constexpr char kDatabaseNotFound[] = "Database not found.";

enum class Kind { kDatabases, kSchemas, kTables, kReload, kFlush, kListDatabases };

// One row ties a tag name to its behaviour and its registration flags, so an alias needs only
// another row. Names must stay plain ASCII, since Format converts them with ICU's invariant
// conversion.
struct KindName {
    char const* name;
    Kind kind;
    int flags;
};

// In the order they are registered.
constexpr KindName kKinds[] = {
    {"db_names", Kind::kDatabases, kTagRegLooping},
    {"database_names", Kind::kDatabases, kTagRegLooping},
    {"db_layoutnames", Kind::kTables, kTagRegLooping},
    {"db_tablenames", Kind::kTables, kTagRegLooping},
    {"database_tablenames", Kind::kTables, kTagRegLooping},
    {"database_schemanames", Kind::kSchemas, kTagRegLooping},
    {"_datasource_reload", Kind::kReload, 0},
    {"Admin_ReloadDatasource", Kind::kReload, 0},
    {"_security_flushcaches", Kind::kFlush, 0},
    {"Admin_RefreshSecurity", Kind::kFlush, 0},
    {"_database_names", Kind::kListDatabases, 0},
};

// Reads one character per byte, so the byte 0xE9 becomes é and no byte sequence is malformed.
icu::UnicodeString Latin1(CharBuffer const& name) {
    return icu::UnicodeString(name.Data() ? name.Data() : "", name.Length(), "ISO-8859-1");
}

// Looks at the value's type, not its text: the integer 12 counts, the string "12" does not and is
// treated as a name by the callers.
bool IsInteger(Variant const* value) {
    return value && value->type == kIntegerType;
}

// Runs the body once per name with the names on the list variable and the pass on "__loop_count__".
void NameLoop(OPExecState* state, Variant* output, SessionInfo* session, UChar const* listName,
              osVector<CharBuffer> const& names) {
    // The list is pushed before the pass counter, and C++ destroys the two in reverse order, also
    // when the body throws.
    StLoopCounter list(session, listName, state);
    if (Variant* element = list.Element()) {
        element->SetType(kArrayType, state);
        if (var_list_t_* items = element->GetArray()) {
            items->reserve(state, static_cast<unsigned int>(names.size()));
            for (CharBuffer const& name : names)
                items->push_back(state, var_ref_t_(Variant::_NewUString(Latin1(name))));
        }
    }
    StLoopCounter loop(session, dbtags::kLoopCount, state);
    // Taken from `names` and not from the list variable, so a body that alters the variable does
    // not change the number of passes.
    long const count = static_cast<long>(names.size());
    SubstitutionTag::ChildPasses body(state);
    // Passes count from 1, so three names give 1, 2 and 3, and the item tags subtract one to get
    // an index. With no names the body does not run at all.
    for (long pass = 1; pass <= count; ++pass) {
        loop.Set(pass);
        // A result other than 0 from the body ends the loop early.
        if (body.Format(output, session) != 0) break;
    }
}

// The site of the request (its site session's "__site_id__").
unsigned SiteOf() {
    // Answers 0 when there is no site session or it has no such variable.
    SessionInfo* site = SessionInfo::GetSiteSession(-1);
    FoundVar const id = site ? site->FindVarDeep(icu::UnicodeString(u"__site_id__")) : FoundVar();
    return id ? static_cast<unsigned>(id->GetInt64()) : 0;
}

// ---- function tags

std::string Quoted(std::string const& text) {
    // Encodes a copy, as EncodeData works on the buffer it is given. The surrounding quotes are
    // added here, so callers put the result into a statement without quotes of their own.
    CharBuffer escaped(text.data(), static_cast<int>(text.size()));
    StorageManager::Instance()->EncodeData(escaped);
    return "'" +
           std::string(escaped.Data() ? escaped.Data() : "", static_cast<std::size_t>(escaped.Length())) +
           "'";
}

// A LIKE pattern that matches the text itself: its wildcards and the escape character escaped.
std::string LiteralPattern(std::string const& text) {
    std::string pattern;
    for (char c : text) {
        // The escape character has to be escaped as well: my_db becomes my!_db and a!b becomes
        // a!!b. The wildcards are handled before quoting, and the ESCAPE clause is part of the
        // result, so it fits only directly after LIKE.
        if (c == '%' || c == '_' || c == '!') pattern += '!';
        pattern += c;
    }
    return Quoted(pattern) + " ESCAPE '!'";
}

// The first column of the first row of a statement of the internal database; false when none.
bool FirstValue(std::string const& sql, std::string* out) {
    StorageRows rows;
    bool found = false;
    // The row and column are tested before they are indexed, and a null column counts as no value.
    // `out` is left untouched in all these cases, so a caller can tell or supply its own default.
    if (StorageManager::Instance()->Execute(sql.c_str(), &rows, nullptr) == 0 && !rows.empty() &&
        !rows[0].empty() && rows[0][0]) {
        CharBuffer const* value = rows[0][0];
        *out = std::string(value->Data() ? value->Data() : "", static_cast<std::size_t>(value->Length()));
        found = true;
    }
    // Reached on success and failure alike. The value points into the rows, so its text has to be
    // copied out before they are released.
    StorageManager::KillRows(rows);
    return found;
}

// A name that is no known alias is answered unchanged. If the alias shop belongs to shop_db, the
// answer is shop_db; without such a row it is shop.
int DatabaseRealname(void* token, int) {
    TagCall call(token);
    if (call.Count() < 1) return kErrInvalidParam;
    std::string const alias = dbtags::Utf8(call.Text(0));
    std::string name;
    if (!FirstValue("SELECT `name` FROM `orvik_internal`.`security_datasource_databases` WHERE `alias` = " +
                        Quoted(alias),
                    &name))
        name = alias;
    dbtags::AppendText(call.Result(), dbtags::FromUtf8(name.data(), static_cast<int>(name.size())),
                       call.State());
    return 0;
}

int TableRealname(void* token, int) {
    TagCall call(token);
    // Unlike database_realname, too few parameters are no error here, and an unknown table leaves
    // the result as it was.
    if (call.Count() < 2) return 0;
    std::string const database = dbtags::Utf8(call.Text(0));
    std::string const table = dbtags::Utf8(call.Text(1));
    std::string const db = LiteralPattern(database);
    std::string const tb = LiteralPattern(table);
    // The alias decides first; a real name is accepted only when the alias is empty, null or the
    // same. A database shop_db with the alias shop is therefore found as shop but not as shop_db,
    // and tables follow the same rule. A table without a database row yields nulls from the join,
    // which the conditions on `d` reject.
    std::string const sql =
        "SELECT t.`name` FROM `orvik_internal`.`security_database_tables` t LEFT JOIN "
        "`orvik_internal`.`security_datasource_databases` d ON t.`id_database` = d.`id` WHERE (d.`alias` "
        "LIKE " +
        db + " OR (d.`name` LIKE " + db + " AND (d.`alias` = " + Quoted(database) +
        " OR d.`alias` IS NULL OR d.`alias` = ''))) AND (t.`alias` LIKE " + tb + " OR (t.`name` LIKE " + tb +
        " AND (t.`alias` LIKE " + tb + " OR t.`alias` = '' OR t.`alias` IS NULL)))";
    std::string name;
    if (FirstValue(sql, &name) && call.Result())
        dbtags::SetText(call.Result(), dbtags::FromUtf8(name.data(), static_cast<int>(name.size())));
    return 0;
}

int DatabaseHostinfo(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    // Anyone but an administrator gets code 0 with no message and no result.
    if (!session || !OXIsAdministratorSession(session)) return 0;
    std::string const database = dbtags::Utf8(call.Text(0));
    // Text(0) is empty for a missing parameter, so this covers both a missing and an empty name.
    if (database.empty()) return call.Fail(kErrInvalidParam, icu::UnicodeString(kHostInfoUsage));
    DataSourceRegistry* registry = GetDataSourceRegistry();
    HostRec host;
    bool resolved = false;
    if (registry) {
        // Resolved in a context of its own: the caller's action, its records and its kept
        // connection stay as they are.
        StSessionInfo lookup(session);
        if (WebInputParams* input = SessionInput(lookup.Get())) {
            // The input holds these names as raw pointers, so the old buffer is deleted before a
            // new one takes its place. The table name is cleared so that only the database is
            // asked for.
            delete input->fDBName;
            input->fDBName = new CharBuffer(database.data(), static_cast<int>(database.size()));
            delete input->fTableName;
            input->fTableName = nullptr;
            resolved = registry->GetDatabaseInfo(lookup.Get(), SessionDataSourceRec(lookup.Get()),
                                                 SessionDatabaseRec(lookup.Get()),
                                                 SessionTableRec(lookup.Get()), SessionHostRec(lookup.Get()));
            // Copied because the record belongs to the temporary session, which ends with this
            // block, while `host` is still read below.
            if (resolved) host = *SessionHostRec(lookup.Get());
        }
    }
    // A missing registry, missing input and a failed lookup all end in this one message.
    if (!resolved) return call.Fail(kErrInvalidParam, icu::UnicodeString(kDatabaseNotFound));
    Variant* result = call.Result() ? call.Result()->GetReferenceDeep() : nullptr;
    if (!result) return 0;
    result->SetType(kMapType, call.State());
    var_hash_map_t_* map = result->GetMap();
    if (!map) return 0;
    // The entries only point into the local `host`, which lives until the function returns. An
    // empty field still gets its key, so a page can rely on finding all five.
    struct Entry {
        char16_t const* key;
        CharBuffer const* value;
    } const entries[] = {{u"-host", &host.fName},
                         {u"-port", &host.fPort},
                         {u"-username", &host.fUsername},
                         {u"-password", &host.fPassword},
                         {u"-schema", &host.fSchema}};
    for (Entry const& entry : entries)
        dbtags::SetText((*map)[icu::UnicodeString(entry.key)].AssureVar(call.State()),
                        dbtags::FromUtf8(entry.value->Data(), entry.value->Length()));
    return 0;
}

}  // namespace

char const* DBInfoLoopTag::GetModuleName() const {
    return kModule;
}

void DBInfoLoopTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    icu::UnicodeString const name = dbtags::TextOf(tag->value.Get(), params.state);
    KindName const* found = nullptr;
    // Names match without regard to case, so admin_reloaddatasource finds Admin_ReloadDatasource.
    // An unlisted name produces nothing.
    for (KindName const& entry : kKinds)
        if (name.caseCompare(icu::UnicodeString(entry.name, -1, icu::UnicodeString::kInvariant),
                             U_FOLD_CASE_DEFAULT) == 0) {
            found = &entry;
            break;
        }
    if (!found) return;
    DataSourceRegistry* registry = GetDataSourceRegistry();
    Variant const* first = params.First(0);
    bool const administrator = OXIsAdministratorSession(session);
    osVector<CharBuffer> names;

    switch (found->kind) {
        case Kind::kDatabases:
            // Without a registry `names` stays empty, and the loop below makes no pass.
            if (registry) registry->GetDatabaseNames(session, names);
            NameLoop(params.state, output, session, kDatabaseNames, names);
            break;
        case Kind::kSchemas:
            // Checked before the registry, so a missing parameter throws even when no registry
            // exists.
            if (!first) throw OPWhatShouldReallyBeAnOCAPIReturnCode(kSchemaUsage, kErrInvalidParam);
            // An integer selects by number, anything else by its text as a name.
            if (registry && IsInteger(first))
                registry->GetSchemaNames(session, static_cast<unsigned>(first->GetInt64()), names);
            else if (registry)
                registry->GetSchemaNames(session, dbtags::Utf8(params.FirstText(0)).c_str(), names);
            NameLoop(params.state, output, session, kSchemaNames, names);
            break;
        case Kind::kTables:
            // A missing parameter ends quietly here, where the schema tag throws.
            if (!first) return;
            if (registry) registry->GetTableNames(session, dbtags::Utf8(params.FirstText(0)).c_str(), names);
            NameLoop(params.state, output, session, kTableNames, names);
            break;
        case Kind::kReload:
            // A refused or incomplete call leaves the output untouched and reports no error.
            if (!administrator || !first || !registry) return;
            if (IsInteger(first))
                registry->ReloadDataSource(SiteOf(), static_cast<unsigned>(first->GetInt64()));
            else
                registry->ReloadDataSource(SiteOf(), dbtags::Utf8(params.FirstText(0)).c_str());
            break;
        case Kind::kFlush:
            OXFlushCaches(session);
            break;
        case Kind::kListDatabases: {
            Variant* result = output->GetReferenceDeep();
            // The result becomes an array before the checks below, so a refused or failed call
            // answers an empty array and a page can loop over it either way.
            result->SetType(kArrayType, params.state);
            var_list_t_* list = result->GetArray();
            Variant const* second = params.First(1);
            if (!list || !administrator || !first || !second || !registry) return;
            DataSourceRec source;
            HostRec host;
            // The first parameter is the data source's number, the second the host's. Both records
            // must load and the source must have a module, since the names come from that module
            // and not from the registry's own lists.
            if (!registry->GetDataSourceRec(static_cast<unsigned>(first->GetInt64()), &source) ||
                !registry->GetHostRec(static_cast<unsigned>(second->GetInt64()), &host) || !source.fModule)
                return;
            DataSourceNames reported;
            source.fModule->GetDataSourceNames(&host, reported, nullptr);
            for (CharBuffer const& reportedName : reported)
                list->push_back(params.state, var_ref_t_(Variant::_NewUString(Latin1(reportedName))));
            break;
        }
    }
}

SubstitutionTag* DBInfoLoopTag::NewDBInfoLoopTag() {
    return new DBInfoLoopTag;
}

void DBInfoLoopTag::Register(TagRegistry* registry) {
    // Only rows with kTagRegLooping have a body to run; the others register with no flags.
    for (KindName const& entry : kKinds) registry->RegTag(entry.name, &NewDBInfoLoopTag, "", entry.flags);
    registry->RegTag("", "database_realname", &DatabaseRealname, kTagRegPassed2, "");
    registry->RegTag("", "table_realname", &TableRealname, kTagRegPassed2, "");
    registry->RegTag("", "database_hostinfo", &DatabaseHostinfo, kTagRegPassed2, "");
}

}  // namespace orvik
