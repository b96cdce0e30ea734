// Which databases, tables and schemas the request's user may use, as looping containers:
// database_names (also db_names), db_tablenames (also db_layoutnames, database_tablenames) and
// database_schemanames run their body once per name, the list on a stack variable
// ("__the_database_names__", "__the_table_names__", "__the_schema_names__") that the item tags read,
// the pass number on "__loop_count__"; both are popped however the body ends. Administration:
// _datasource_reload (also Admin_ReloadDatasource) registers a data source again and
// _security_flushcaches (also Admin_RefreshSecurity) empties the security caches, for administrators
// only; _database_names answers the databases a data source reports for a host. The function tags
// database_realname and table_realname translate aliases into the underlying names, and
// database_hostinfo answers an administrator the connection data of a database's host.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class DBInfoLoopTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    // Throws -9956 for database_schemanames without a parameter.
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewDBInfoLoopTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
