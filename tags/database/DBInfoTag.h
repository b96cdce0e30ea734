// The item tags of the name loops: db_nameitem (also database_nameitem) answers the database name
// of the innermost pass of a database_names loop, db_tablenameitem (also db_layoutnameitem,
// database_tablenameitem) the table name of a table loop, database_schemanameitem the schema name
// of a schema loop. The position is the innermost "__loop_count__" less one, so inside another loop
// nested in the name loop it is that loop's; outside the list, or outside every name loop, the output
// is left untouched.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class DBInfoTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewDBInfoTag();
    static void Register(TagRegistry* registry);
};

// The database information's command tags: none are registered.
class DBInfoCommandTag {
public:
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
