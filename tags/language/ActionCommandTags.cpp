/*
 * Turns action keywords into edits of the WebInputParams that belongs to the calling session. The
 * Register functions bind the names to a factory in the registry; a later call of operator() gets
 * the name as written and its value, finds the parameter set through InputOf and writes to it.
 * Since one class serves several names, operator() compares the name again to pick the property.
 * Single properties such as the table or the action code are overwritten, so the last keyword
 * wins, while search fields, returned fields, sort fields and scripts are appended. Order
 * therefore matters: a sortorder has to follow its sortfield, and group markers have to surround
 * the fields they group.
 */
#include "tags/language/ActionCommandTags.h"

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/SessionInfo.h"
#include "tags/common/TagText.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kModuleName[] = "OrvikTags";
constexpr char kTokenPrefix[] = "token.";

using tag_text::Is;
using tag_text::Number;
using tag_text::Utf8;

// `field` := the value's UTF-8 text; an empty value empties it.
void SetText(CharBuffer*& field, icu::UnicodeString const& value) {
    // The conversion is kept in a named string because c_str() must stay valid until the
    // assignment below has finished.
    std::string const text = Utf8(value);
    // The field is a pointer that stays null until a keyword first sets it, so the buffer is made
    // on demand; a second keyword for the same property reuses the buffer and replaces its text.
    if (!field) field = new CharBuffer();
    *field = text.c_str();
}

// N is deduced from the array, so a name added to a class's kNames is registered without a count
// to keep in step. A name added there must also be handled in that class's operator(), which
// decides by name.
template <std::size_t N>
void RegisterNames(TagRegistry* registry, char const* const (&names)[N], CommandTag* (*factory)()) {
    for (char const* name : names) registry->RegTag(name, factory, "");
}

// A new string value holding `text`, counted by the returned handle.
var_ref_t_ NewTextValue(icu::UnicodeString const& text) {
    // The handle is built from the raw pointer only after the text is set, and the caller must
    // hold it for as long as it uses the value.
    Variant* value = NewVariant(nullptr);
    // The length is passed along because the buffer ICU returns here need not end in a zero.
    value->SetString(text.getBuffer(), text.length());
    return var_ref_t_(value);
}

}  // namespace

// The buffer argument is not used: the name has static storage, so the returned pointer stays
// valid for the life of the process.
char const* BuiltInCommandTag::GetCommandModuleName(CharBuffer*) {
    return kModuleName;
}

// Null comes back when there is no session, when the session has no input parameters, or when
// these carry no database input. Callers have to test for it before touching a property.
WebInputParams* BuiltInCommandTag::InputOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

// ---- database, table, schema

int DatabaseTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    // Both names in each of the first two tests write the same field, so "layout" given after
    // "table" replaces the table name. A dotted name such as table.x equals none of them and
    // changes nothing.
    if (Is(*name, u"database") || Is(*name, u"datasource"))
        SetText(params->fDBName, *value);
    else if (Is(*name, u"layout") || Is(*name, u"table"))
        SetText(params->fTableName, *value);
    else if (Is(*name, u"schema"))
        SetText(params->fSchemaName, *value);
    return 0;
}

CommandTag* DatabaseTag::NewDatabaseTag() {
    return new DatabaseTag;
}

void DatabaseTag::Register(TagRegistry* registry) {
    static char const* const kNames[] = {"database", "datasource", "layout", "table", "schema"};
    RegisterNames(registry, kNames, &NewDatabaseTag);
}

// ---- record window

int XRecordsTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    if (Is(*name, u"skiprecords") || Is(*name, u"skiprows")) {
        params->fSkipRecords = Number(*value);
    } else if (Is(*name, u"maxrecords") || Is(*name, u"maxrows")) {
        // The word "all" is tested before the number conversion and becomes -1, the value for no
        // limit; maxrows=25 passes 25. The word has this meaning only here, not for the skip count
        // above.
        params->SetMaxRecs(Is(*value, u"all") ? -1 : Number(*value));
    }
    return 0;
}

CommandTag* XRecordsTag::NewXRecordsTag() {
    return new XRecordsTag;
}

void XRecordsTag::Register(TagRegistry* registry) {
    static char const* const kNames[] = {"skiprecords", "maxrecords", "maxrows", "skiprows"};
    RegisterNames(registry, kNames, &NewXRecordsTag);
}

// ---- action kinds

int ActionTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    // A null value is accepted here, unlike in the other keywords, because the name alone selects
    // the action; only sql looks at the value, and it checks the pointer itself.
    if (!params || !name) return 0;
    struct Kind {
        char16_t const* name;
        std::int32_t code;
    };
    // The order in which the names are tried.
    static constexpr Kind kKinds[] = {
        {u"search", kActionSearch},
        {u"add", kActionAdd},
        {u"findall", kActionFindAll},
        {u"random", kActionSearch},
        {u"duplicate", kActionDuplicate},
        {u"update", kActionUpdate},
        {u"delete", kActionDelete},
        {u"show", kActionShow},
        {u"scripts", kActionScripts},
        {u"nothing", kActionNothing},
        {u"image", kActionImage},
        {u"moduleadmin", kActionModuleAdmin},
        {u"sql", kActionSQL},
    };
    for (Kind const& kind : kKinds) {
        if (!Is(*name, kind.name)) continue;
        params->fAction = kind.code;
        // "random" shares the action code of "search" and differs only by this special record id,
        // so the name has to be compared once more. It occupies the same field that recid writes:
        // after random, recid=5 leaves 5 there.
        if (kind.code == kActionSearch && Is(*name, u"random")) params->fRecordID = kRandomRecordID;
        // An empty statement keeps one given before.
        if (kind.code == kActionSQL && value && !value->isEmpty())
            params->fSQLStatement = Utf8(*value).c_str();
        return 0;
    }
    // Reached by a name outside the table, such as search.x. The code is still written, so it
    // replaces an action chosen by an earlier keyword.
    params->fAction = kActionNothing;
    return 0;
}

CommandTag* ActionTag::NewActionTag() {
    return new ActionTag;
}

void ActionTag::Register(TagRegistry* registry) {
    static char const* const kNames[] = {"search",  "add",     "random",  "duplicate",   "show",
                                         "image",   "nothing", "findall", "moduleadmin", "delete",
                                         "scripts", "update",  "sql"};
    RegisterNames(registry, kNames, &NewActionTag);
}

// ---- logical operator and search groups

int LogicalOpTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    // Both spellings are folded into one flag each, so the search field added below is named
    // "opbegin" or "opend" whichever form the page used.
    bool const begin = Is(*name, u"opbegin") || Is(*name, u"operatorbegin");
    bool const end = Is(*name, u"opend") || Is(*name, u"operatorend");
    if (begin || end) {
        // Data sources read fields of these names as the opening and closing of a nested group.
        var_ref_t_ marker = NewTextValue(*value);
        // AddSearchField is given the bare pointer, so the local handle keeps the marker's value
        // alive during the call.
        params->AddSearchField(begin ? u"opbegin" : u"opend", marker.Get(), kOpBeginsWith);
        return 0;
    }
    // The name is not compared again: whatever is not a group marker counts as the logical
    // operator. A value other than the two words keeps the operator set before.
    if (Is(*value, u"and"))
        params->fLogicalOp = kLogicalAnd;
    else if (Is(*value, u"or"))
        params->fLogicalOp = kLogicalOr;
    return 0;
}

CommandTag* LogicalOpTag::NewLogicalOpTag() {
    return new LogicalOpTag;
}

void LogicalOpTag::Register(TagRegistry* registry) {
    // The first two pairs of spellings are the group markers; the remaining four, from "logicalop"
    // to "oplogical", are aliases that all end in the value tests of operator().
    static char const* const kNames[] = {"opbegin",     "opend",           "logicalop",       "operatorbegin",
                                         "operatorend", "logicaloperator", "operatorlogical", "oplogical"};
    RegisterNames(registry, kNames, &NewLogicalOpTag);
}

// ---- tokens

int TokenTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    if (Is(*name, u"token")) {
        params->SetToken(Utf8(*value).c_str());
        return 0;
    }
    std::string const full = Utf8(*name);
    // sizeof counts the terminating zero, hence the subtraction: "token." has 6 characters.
    std::size_t const prefix = sizeof kTokenPrefix - 1;
    // The name must be longer than the prefix, so "token." with nothing after the dot is ignored.
    // The prefix compares without case, but the rest is kept as written: Token.Color sets the
    // token "Color".
    if (full.size() <= prefix || strncasecmp(full.c_str(), kTokenPrefix, prefix) != 0) return 0;
    std::string const tokenName = full.substr(prefix);
    std::string const tokenValue = Utf8(*value);
    params->SetToken(CharBuffer(tokenName.data(), static_cast<int>(tokenName.size())),
                     CharBuffer(tokenValue.data(), static_cast<int>(tokenValue.size())));
    return 0;
}

CommandTag* TokenTag::NewTokenTag() {
    return new TokenTag;
}

void TokenTag::Register(TagRegistry* registry) {
    // Only the bare name is registered; token.NAME arrives here through the part before its first
    // dot, and operator() then splits off the rest.
    registry->RegTag("token", &NewTokenTag, "");
}

// ---- returned fields

int ReturnFieldTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    if (Is(*name, u"returnfield") || Is(*name, u"returncolumn"))
        params->AddReturnField(value->getTerminatedBuffer());
    return 0;
}

CommandTag* ReturnFieldTag::NewReturnFieldTag() {
    return new ReturnFieldTag;
}

void ReturnFieldTag::Register(TagRegistry* registry) {
    static char const* const kNames[] = {"returnfield", "returncolumn"};
    RegisterNames(registry, kNames, &NewReturnFieldTag);
}

// ---- sorting

int SortTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    if (Is(*name, u"sortfield") || Is(*name, u"sortcolumn")) {
        // The new sort field starts with order 0, which stays in force unless a sortorder follows.
        params->AddSortField(Is(*value, u"unsorted") ? u"" : value->getTerminatedBuffer(), 0);
    } else if (Is(*name, u"sortorder")) {
        // Per call: requests share this instance.
        std::uint32_t order = 0;
        if (Is(*value, u"descending") || Is(*value, u"descend"))
            order = 1;
        else if (Is(*value, u"custom"))
            order = 4;
        // Any other word, "ascending" included, arrives here as 0, so sortorder=ascending also
        // resets an order given before to the same field.
        params->SetSortOrder(order);
    }
    return 0;
}

CommandTag* SortTag::NewSortTag() {
    return new SortTag;
}

void SortTag::Register(TagRegistry* registry) {
    static char const* const kNames[] = {"sortfield", "sortcolumn", "sortorder"};
    RegisterNames(registry, kNames, &NewSortTag);
}

// ---- credentials

int UsernamePasswordTag::operator()(SessionInfo* session, icu::UnicodeString* name,
                                    icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    // The client spellings are plain aliases, and the two credentials are set separately, so a
    // page may give them in either order.
    if (Is(*name, u"username") || Is(*name, u"clientusername"))
        params->SetUserName(Utf8(*value).c_str());
    else if (Is(*name, u"password") || Is(*name, u"clientpassword"))
        params->SetPassword(Utf8(*value).c_str());
    return 0;
}

CommandTag* UsernamePasswordTag::NewUsernamePasswordTag() {
    return new UsernamePasswordTag;
}

void UsernamePasswordTag::Register(TagRegistry* registry) {
    static char const* const kNames[] = {"clientusername", "clientpassword", "username", "password"};
    RegisterNames(registry, kNames, &NewUsernamePasswordTag);
}

// ---- scripts

int DoScriptTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    enum List { kPre, kPost, kPreSort };
    struct Form {
        char16_t const* name;
        List list;
        bool back;
    };
    // Full names map to a list and the back flag. The names differ from one another, so their
    // order does not affect the result. Plain "doscript" and "doscript.post" mean the same list,
    // and only the doscript names have a back form.
    static constexpr Form kForms[] = {
        {u"fmscriptpre", kPre, false},         {u"doscript.pre", kPre, false},
        {u"fmscript", kPost, false},           {u"fmscriptpost", kPost, false},
        {u"doscript.post", kPost, false},      {u"doscript", kPost, false},
        {u"fmscriptpresort", kPreSort, false}, {u"doscript.presort", kPreSort, false},
        {u"doscript.pre.back", kPre, true},    {u"doscript.post.back", kPost, true},
        {u"doscript.back", kPost, true},       {u"doscript.presort.back", kPreSort, true},
    };
    for (Form const& form : kForms) {
        if (!Is(*name, form.name)) continue;
        std::string const script = Utf8(*value);
        if (form.list == kPre)
            params->AddPreScript(script.c_str(), form.back);
        else if (form.list == kPost)
            params->AddPostScript(script.c_str(), form.back);
        else
            params->AddPreSortScript(script.c_str(), form.back);
        // One name adds one script, so the search stops at the match; a name with an unknown
        // ending, such as doscript.x, runs through the table and adds nothing.
        return 0;
    }
    return 0;
}

CommandTag* DoScriptTag::NewDoScriptTag() {
    return new DoScriptTag;
}

void DoScriptTag::Register(TagRegistry* registry) {
    // The dotted forms in kForms are not listed, since they are reached through "doscript".
    static char const* const kNames[] = {"doscript", "fmscript", "fmscriptpre", "fmscriptpost",
                                         "fmscriptpresort"};
    RegisterNames(registry, kNames, &NewDoScriptTag);
}

// ---- record id

int RecidTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    if (!Is(*name, u"recid") && !Is(*name, u"recordid")) return 0;
    params->fRecordID = Number(*value);
    // Taken by reference, so the changes below act on the parameter set itself and not on a copy.
    FieldPairList& keys = params->GetKeys();
    // Only a newly made key gets the operator. A first key that already exists keeps its name and
    // operator and has just its value replaced.
    if (keys.empty()) {
        name_value_pair key;
        key.op = kOpBeginsWith;
        keys.push_back(key);
    }
    // The id is stored twice, as a number and as text: recid=42 sets fRecordID to 42 and the first
    // key's value to "42". Keys after the first are not touched.
    keys[0].value = NewTextValue(*value);
    return 0;
}

CommandTag* RecidTag::NewRecidTag() {
    return new RecidTag;
}

void RecidTag::Register(TagRegistry* registry) {
    static char const* const kNames[] = {"recid", "recordid"};
    RegisterNames(registry, kNames, &NewRecidTag);
}

}  // namespace orvik
