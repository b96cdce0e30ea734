/*
 * Answers the name that belongs to the current pass of an enclosing name loop. The loop keeps its
 * names and its pass number on two session variables, and Format takes the last element of each,
 * the innermost loop's, and uses the number as an index into the names. Outside such a loop it
 * leaves the output alone.
 */
#include "tags/database/DBInfoTag.h"

#include "data/TagRegistry.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// The innermost element of an array variable of arrays, or null.
var_list_t_ const* InnermostList(SessionInfo* session, char16_t const* name) {
    // The variable holds one array for each open loop. The answer points into that variable and is
    // not a copy, so it must be used before the loop ends.
    FoundVar const stack = session->FindVarDeep(icu::UnicodeString(name));
    var_list_t_ const* lists = stack ? stack->GetArray() : nullptr;
    if (!lists || lists->size() == 0 || !lists->back().Get()) return nullptr;
    return static_cast<Variant const*>(lists->back().Get())->GetReferenceDeep()->GetArray();
}

}  // namespace

char const* DBInfoTag::GetModuleName() const {
    return "DBInfo";
}

void DBInfoTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    OPExecState* state = dbtags::StateOf(tag);
    icu::UnicodeString name = dbtags::TextOf(tag->value.Get(), state);
    // Folded once, so the lower-case words below match however the tag was written.
    name.foldCase();
    // Layout names are table names here, and a name that matches neither test reads the database
    // list.
    char16_t const* listName = name.indexOf(u"table") >= 0 || name.indexOf(u"layout") >= 0
                                   ? u"__the_table_names__"
                               : name == u"database_schemanameitem" ? u"__the_schema_names__"
                                                                    : u"__the_database_names__";
    var_list_t_ const* names = InnermostList(session, listName);
    FoundVar const loop = session->FindVarDeep(icu::UnicodeString(dbtags::kLoopCount));
    var_list_t_ const* passes = loop ? loop->GetArray() : nullptr;
    if (!names || !passes || passes->size() == 0 || !passes->back().Get()) return;
    // Pass 1 reads index 0. With three names, a pass number of 0 or 4 gives -1 or 3, and both are
    // turned away below.
    long long const position = passes->back().Get()->GetInt64() - 1;
    if (position < 0 || position >= static_cast<long long>(names->size())) return;
    Variant const* item = (*names)[static_cast<unsigned int>(position)].Get();
    if (item) dbtags::SetText(output, dbtags::TextOf(item, state));
}

SubstitutionTag* DBInfoTag::NewDBInfoTag() {
    return new DBInfoTag;
}

void DBInfoTag::Register(TagRegistry* registry) {
    for (char const* name : {"db_nameitem", "db_layoutnameitem", "db_tablenameitem",
                             "database_schemanameitem", "database_nameitem", "database_tablenameitem"})
        registry->RegTag(name, &NewDBInfoTag, "", 0);
}

void DBInfoCommandTag::Register(TagRegistry*) {}

}  // namespace orvik
