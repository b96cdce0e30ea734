/*
 * Answers the name or the order of the current sort field, told apart by the name the tag was
 * called by. The field is found through the innermost loop counter, which sort_args sets.
 */
#include "tags/database/SortItemTag.h"

#include "data/TagRegistry.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// These two names ask for the order; the other registered names ask for the field name.
constexpr char16_t const* kOrderNames[] = {u"sort_orderitem", u"sortorderitem"};

}  // namespace

char const* SortItemTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void SortItemTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    WebInputParams const* input = dbtags::InputOf(session);
    // There is no stack just for sort fields, so another loop nested inside sort_args hides its
    // number, and the item tags there follow the inner loop.
    auto const* field = input ? input->GetSortField(dbtags::LoopCount(session, dbtags::kLoopCount)) : nullptr;
    if (!field) return;
    icu::UnicodeString const name = dbtags::TextOf(tag->value.Get(), dbtags::StateOf(tag));
    bool order = false;
    for (char16_t const* word : kOrderNames)
        order = order || name.caseCompare(icu::UnicodeString(word), U_FOLD_CASE_DEFAULT) == 0;
    if (!order) {
        dbtags::SetText(output, field->first.isEmpty() ? icu::UnicodeString(u"unsorted") : field->first);
        return;
    }
    // The pair's second half is the order code. The codes 2 and 3, like others not listed, write
    // nothing.
    switch (field->second) {
        case 0:
            dbtags::SetText(output, icu::UnicodeString(u"ascending"));
            break;
        case 1:
            dbtags::SetText(output, icu::UnicodeString(u"descending"));
            break;
        case 4:
            dbtags::SetText(output, icu::UnicodeString(u"custom"));
            break;
        default:
            break;
    }
}

SubstitutionTag* SortItemTag::NewSortItemTag() {
    return new SortItemTag;
}

void SortItemTag::Register(TagRegistry* registry) {
    for (char const* name : {"sortfielditem", "sortorderitem", "sort_fielditem", "sort_orderitem",
                             "sortcolumnitem", "sort_columnitem"})
        registry->RegTag(name, &NewSortItemTag, "", 0);
}

}  // namespace orvik
