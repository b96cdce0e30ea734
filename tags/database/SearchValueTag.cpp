/*
 * Answers one part of the current search criterion: its name, value or operator. Format finds the
 * wanted part by matching the tag's own name against kItems, then fetches the criterion by the
 * position that the search_args loop keeps on its stack. Register walks the same table, so the
 * names registered and the names recognised cannot differ.
 */
#include "tags/database/SearchValueTag.h"

#include "data/TagRegistry.h"
#include "records/WebInputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// Says which part of a criterion is wanted; several names in the table lead to the same part.
enum class Item { kField, kValue, kOperator };

struct ItemName {
    char16_t const* name;
    Item item;
};

// In the order they are registered.
constexpr ItemName kItems[] = {
    {u"searchfielditem", Item::kField},        {u"searchvalueitem", Item::kValue},
    {u"searchoperatoritem", Item::kOperator},  {u"search_fielditem", Item::kField},
    {u"search_columnitem", Item::kField},      {u"Search_valueitem", Item::kValue},
    {u"search_operatoritem", Item::kOperator}, {u"search_opitem", Item::kOperator},
    {u"searchopitem", Item::kOperator},
};

}  // namespace

char const* SearchValueTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void SearchValueTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    icu::UnicodeString const name = dbtags::TextOf(tag->value.Get(), params.state);
    ItemName const* found = nullptr;
    for (ItemName const& entry : kItems)
        if (name.caseCompare(icu::UnicodeString(entry.name), U_FOLD_CASE_DEFAULT) == 0) {
            found = &entry;
            break;
        }
    WebInputParams const* input = dbtags::InputOf(session);
    // An unknown name, no action and a position without a criterion all end in null here, so one
    // test covers the three.
    name_value_pair const* field =
        found && input ? input->GetSearchField(dbtags::LoopCount(session, dbtags::kArgIteration)) : nullptr;
    if (!field) return;
    switch (found->item) {
        case Item::kField:
            dbtags::SetText(output, field->name);
            break;
        case Item::kValue:
            if (field->value.Get()) output->SetReference(field->value.Get());
            break;
        case Item::kOperator: {
            // A group marker is stored as a search field like the others but compares nothing, so
            // it has no operator to name. Its name and value can still be asked for.
            if (dbtags::IsGroupBegin(field->name) || dbtags::IsGroupEnd(field->name)) return;
            dbtags::OperatorNames const* names = dbtags::FindOperatorNames(field->op);
            // An operator code without names is shown as equals. That entry has to exist, because
            // the pointer is used next without another test.
            if (!names) names = dbtags::FindOperatorNames(kOpEquals);
            dbtags::SetText(output,
                            icu::UnicodeString(params.Defined("-long") ? names->longName : names->shortName));
            break;
        }
    }
}

SubstitutionTag* SearchValueTag::NewSearchValueTag() {
    return new SearchValueTag;
}

void SearchValueTag::Register(TagRegistry* registry) {
    for (ItemName const& entry : kItems) {
        icu::UnicodeString name(entry.name);
        registry->RegTag(name.getTerminatedBuffer(), &NewSearchValueTag, u"", 0);
    }
}

}  // namespace orvik
