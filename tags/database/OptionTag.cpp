/*
 * Merges a column's value list with the values of the current record and renders the result as
 * HTML text. The merge is done first, in a local list, so the rendering loop treats listed and
 * added values alike and only has to decide which are selected.
 */
#include "tags/database/OptionTag.h"

#include "data/TagRegistry.h"
#include "records/WebOutputParams.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"
#include "text/OPEncoding.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

char const* OptionTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void OptionTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    WebOutputParams* result = dbtags::OutputOf(session);
    long column = 0;
    if (params.Empty() || !result || result->GetFieldNum(params.FirstText(0), &column) != 0) return;
    var_list_t_ const* list = result->GetListValues(column);
    if (!list) return;
    OPExecState* state = params.state;
    // The record's extra values are pushed onto this copy; pushed onto the result's own list, they
    // would show up as choices for other records.
    var_list_t_ offers(*list);
    dbtags::Position const at = dbtags::CurrentPosition(session);
    var_list_t_ const* values = dbtags::CellValues(result, at.row, at.related, column, at.repeat);
    if (values) {
        for (var_ref_t_ const& slot : *values) {
            Variant const* value = slot.Get();
            if (!value || value->IsEmpty()) continue;
            bool listed = false;
            // The search covers values already added, so a repeated one is added once: list A, B
            // with record values B, C, C gives A, B, C, with B and C selected.
            for (var_ref_t_ const& offer : offers)
                listed = listed || (offer.Get() && offer.Get()->OpEquals(state, *value));
            if (!listed) offers.push_back(state, slot);
        }
    }

    icu::UnicodeString text;
    for (var_ref_t_ const& offer : offers) {
        icu::UnicodeString const item = dbtags::TextOf(offer.Get(), state);
        text.append(u"<option value=\"");
        OPEncodeHTML(item, text, true, false);
        text.append(u"\"");
        // Selection compares texts without case, unlike the OpEquals test above, so a record value
        // "red" also selects an offered "Red".
        bool selected = false;
        if (values)
            for (var_ref_t_ const& slot : *values)
                selected =
                    selected || dbtags::TextOf(slot.Get(), state).caseCompare(item, U_FOLD_CASE_DEFAULT) == 0;
        if (selected) text.append(u" selected");
        text.append(u">").append(item).append(u"</option>");
    }
    offers.clear(state);
    dbtags::SetText(output, text);
}

SubstitutionTag* OptionTag::NewOptionTag() {
    return new OptionTag;
}

void OptionTag::Register(TagRegistry* registry) {
    registry->RegTag("option", &NewOptionTag, "", 0);
}

}  // namespace orvik
