/*
 * Answers either a word for the current action's code or a name held by its input set. The name
 * the tag was called by is looked up in kKinds, which sorts the six names into four kinds; Format
 * then branches on the kind. Only the name kinds can look further up the chain of sessions, and
 * only when asked to.
 */
#include "tags/database/OrvikActionTag.h"

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"

namespace orvik {

namespace {

enum class Kind { kAction, kDatabase, kTable, kSchema };

struct KindName {
    char16_t const* name;
    Kind kind;
};

// Register and Format both read this table, so a name added here is registered and recognised
// together. Several names may share a kind.
constexpr KindName kKinds[] = {
    {u"orvik_currentaction", Kind::kAction}, {u"database_name", Kind::kDatabase},
    {u"layout_name", Kind::kTable},          {u"datasource_name", Kind::kDatabase},
    {u"table_name", Kind::kTable},           {u"schema_name", Kind::kSchema},
};

// A code without a case of its own answers "nothing", the same word as for no action.
char16_t const* ActionWord(std::int32_t code) {
    switch (code) {
        case kActionSearch:
            return u"search";
        case kActionFindAll:
            return u"findall";
        case kActionAdd:
            return u"add";
        case kActionUpdate:
            return u"update";
        case kActionDelete:
            return u"delete";
        case kActionShow:
            return u"show";
        case kActionDuplicate:
            return u"duplicate";
        case kActionScripts:
            return u"doscript";
        case kActionSQL:
            return u"sql";
        default:
            return u"nothing";
    }
}

// Whatever is neither database nor table reads the schema name, so a new kind needs its own branch
// here. Format handles kAction before it gets this far.
CharBuffer const* NameOf(WebInputParams const* input, Kind kind) {
    if (!input) return nullptr;
    if (kind == Kind::kDatabase) return input->GetDBName();
    if (kind == Kind::kTable) return input->GetTableName();
    return input->fSchemaName;
}

bool Empty(CharBuffer const* name) {
    return !name || name->Length() == 0;
}

}  // namespace

char const* OrvikActionTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void OrvikActionTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    icu::UnicodeString const name = dbtags::TextOf(tag->value.Get(), params.state);
    KindName const* found = nullptr;
    for (KindName const& entry : kKinds)
        if (name.caseCompare(icu::UnicodeString(entry.name), U_FOLD_CASE_DEFAULT) == 0) {
            found = &entry;
            break;
        }
    if (!found) return;
    WebInputParams const* input = dbtags::InputOf(session);
    icu::UnicodeString answer;
    if (found->kind == Kind::kAction) {
        answer = ActionWord(input ? input->fAction : kActionNothing);
    } else {
        CharBuffer const* text = NameOf(input, found->kind);
        // The chain is climbed only when the current set has no name of its own. An inline that
        // names no table, inside one that names orders, answers orders with -firstvalid and empty
        // text without it.
        if (Empty(text) && params.Defined("-firstvalid")) {
            // Site contexts are shared by every request: their sets are never read from here.
            for (SessionInfo* up = session->GetParent(); up && !up->IsSiteSession(); up = up->GetParent()) {
                CharBuffer const* above = NameOf(dbtags::InputOf(up), found->kind);
                if (!Empty(above)) {
                    text = above;
                    break;
                }
            }
        }
        if (!Empty(text)) answer = dbtags::FromUtf8(text->Data(), text->Length());
    }
    // When no name was found the empty answer is still appended, so the call adds no text and does
    // not fail.
    dbtags::AppendText(output, answer, params.state);
}

SubstitutionTag* OrvikActionTag::NewOrvikActionTag() {
    return new OrvikActionTag;
}

void OrvikActionTag::Register(TagRegistry* registry) {
    for (KindName const& entry : kKinds) {
        icu::UnicodeString name(entry.name);
        registry->RegTag(name.getTerminatedBuffer(), &NewOrvikActionTag, u"", 0);
    }
}

}  // namespace orvik
