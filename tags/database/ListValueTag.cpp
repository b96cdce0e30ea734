/*
 * Picks one offered value by its position in the __list_values__ variable and, for some calls,
 * lets it through only when __field_values__ holds an equal one. Both variables have to be arrays
 * visible from the session, or nothing is answered. The position is the running loop's unless the
 * call gives its own, and the called name decides whether the value or the name itself is the
 * answer.
 */
#include "tags/database/ListValueTag.h"

#include "data/TagRegistry.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

char const* ListValueTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void ListValueTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    FoundVar const listValue = session->FindVarDeep(icu::UnicodeString(u"__list_values__"));
    FoundVar const fieldValue = session->FindVarDeep(icu::UnicodeString(u"__field_values__"));
    var_list_t_ const* offered = listValue ? listValue->GetArray() : nullptr;
    var_list_t_ const* current = fieldValue ? fieldValue->GetArray() : nullptr;
    if (!offered || !current) return;
    dbtags::Resolved params(tag, session);
    long long index = dbtags::LoopCount(session, dbtags::kLoopCount);
    // Only the bare word: this keyword is written without the dash of the others.
    if (Variant const* given = params.Find("valueindex")) index = given->GetInt64() - 1;
    if (index < 0 || index >= static_cast<long long>(offered->size())) return;
    Variant const* item = (*offered)[static_cast<unsigned int>(index)].Get();
    if (!item) return;

    icu::UnicodeString const name = dbtags::TextOf(tag->value.Get(), params.state);
    bool const mark = name.caseCompare(icu::UnicodeString(u"checked"), U_FOLD_CASE_DEFAULT) == 0 ||
                      name.caseCompare(icu::UnicodeString(u"selected"), U_FOLD_CASE_DEFAULT) == 0;
    // The test is for parameters of any kind, so valueindex alone also limits an item tag to
    // values the record holds.
    if (mark || !params.Empty()) {
        bool chosen = false;
        for (var_ref_t_ const& slot : *current)
            if (slot.Get() && slot.Get()->OpEquals(params.state, *item)) {
                chosen = true;
                break;
            }
        if (!chosen) return;
        if (mark) {
            // The answer is the name as the call spells it, so CHECKED answers CHECKED.
            dbtags::SetText(output, name);
            return;
        }
    }
    dbtags::SetText(output, dbtags::TextOf(item, params.state));
}

SubstitutionTag* ListValueTag::NewListValueTag() {
    return new ListValueTag;
}

void ListValueTag::Register(TagRegistry* registry) {
    for (char const* name :
         {"valuelistitem", "value_listitem", "choicelistitem", "choice_listitem", "checked", "selected"})
        registry->RegTag(name, &NewListValueTag, "", 0);
}

}  // namespace orvik
