// The action keywords that set one property of a database action instead of becoming search fields:
// its database and table, record limits, kind, search grouping, tokens, returned and sorted fields,
// credentials, scripts and record id. Each edits the parameter set of the session it is given (an
// inline's own set, or the request's for form parameters).
//
// One instance per registered name is shared by every request thread for the life of the process, so
// none of them keeps anything between calls. Names and the words that select a behaviour compare
// without case; a name reached only through the part before its first "." (search.x) is handled as
// each class says. No keyword reports a failure: a value it does not know leaves the set unchanged.
#pragma once

#include <unicode/unistr.h>

#include "runtime/OrvikModule.h"

namespace orvik {

class CharBuffer;
class SessionInfo;
class TagRegistry;
class WebInputParams;

// The common base: the module name of the built-in command tags.
class BuiltInCommandTag : public CommandTag {
public:
    char const* GetCommandModuleName(CharBuffer* buffer) override;

protected:
    // The parameter set the keyword edits, or null when the session has none.
    static WebInputParams* InputOf(SessionInfo* session);
};

// database, datasource, layout, table, schema: the database, table and schema names.
class DatabaseTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewDatabaseTag();
    static void Register(TagRegistry* registry);
};

// skiprecords, skiprows, maxrecords, maxrows ("all": no limit): the record window.
class XRecordsTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewXRecordsTag();
    static void Register(TagRegistry* registry);
};

// The thirteen action names: the action code (and for sql the statement); any other name reaching
// the tag sets code 0.
class ActionTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewActionTag();
    static void Register(TagRegistry* registry);
};

// logicalop and its aliases set how search fields combine ("and", "or"); opbegin, opend and their
// "operator" spellings append the markers of a nested group of search fields.
class LogicalOpTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewLogicalOpTag();
    static void Register(TagRegistry* registry);
};

// token: the action's token text; token.NAME: the named token NAME.
class TokenTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewTokenTag();
    static void Register(TagRegistry* registry);
};

// returnfield, returncolumn: appends a field to return.
class ReturnFieldTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewReturnFieldTag();
    static void Register(TagRegistry* registry);
};

// sortfield, sortcolumn append a sort field ("unsorted": one with an empty name); sortorder sets the
// order of the last one. The order is worked out within the call, never kept in the shared instance.
class SortTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewSortTag();
    static void Register(TagRegistry* registry);
};

// username, clientusername, password, clientpassword: the credentials the action uses in place of
// the request's.
class UsernamePasswordTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewUsernamePasswordTag();
    static void Register(TagRegistry* registry);
};

// doscript and the fmscript names: appends a script to the pre-, post- or pre-sort list, with the
// ".back" forms flagged.
class DoScriptTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewDoScriptTag();
    static void Register(TagRegistry* registry);
};

// recid, recordid: the record id, also as the value of the first key field (made when missing).
class RecidTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewRecidTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
