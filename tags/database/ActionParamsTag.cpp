/*
 * Writes the session's current input parameters back out as an array of pairs. Format turns the
 * output into an array and appends to it through a PairWriter, from the action down to the search
 * criteria, leaving out names that are empty. Texts and numbers are wrapped in new values, while
 * key and criterion values are handed over as they are. The order of the pairs carries meaning: a
 * sort order follows its field, an operator precedes its field, and group markers enclose their
 * criteria.
 */
#include "tags/database/ActionParamsTag.h"

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

char16_t const* ActionKeyword(std::int32_t code) {
    switch (code) {
        case kActionSearch:
            return u"-search";
        case kActionFindAll:
            return u"-findall";
        case kActionAdd:
            return u"-add";
        case kActionUpdate:
            return u"-update";
        case kActionDelete:
            return u"-delete";
        case kActionShow:
            return u"-show";
        case kActionDuplicate:
            return u"-duplicate";
        case kActionScripts:
            return u"-scripts";
        case kActionImage:
            return u"-image";
        case kActionSQL:
            return u"-sql";
        default:
            // Codes without a keyword still give a first pair, so the array starts with an action
            // whatever the code is.
            return u"-nothing";
    }
}

bool Empty(CharBuffer const* text) {
    return !text || text->Length() == 0;
}

icu::UnicodeString Text(CharBuffer const& text) {
    return dbtags::FromUtf8(text.Data(), text.Length());
}

// Appends pairs to the result array.
class PairWriter {
public:
    // Keeps a reference to the list, so the writer must not outlive the array it fills.
    PairWriter(var_list_t_& list, OPExecState* state) : fList(list), fState(state) {}

    // A pair whose first part is `name` (flagged as a keyword when `keyword`) and whose second part
    // is `value` (shared; null leaves it empty). Answers the pair.
    // An empty name leaves the first part empty too.
    Variant* Add(icu::UnicodeString const& name, Variant* value, bool keyword = true) {
        var_ref_t_ first(name.isEmpty() ? nullptr : Variant::_NewUString(name));
        // An empty name made no value above, so there is nothing to flag. The flag tells a keyword
        // such as -op from a criterion's field name, which is added with `keyword` false.
        if (keyword && first.Get()) first->flags.fetch_or(kVarKeyword);
        var_ref_t_ second(value);
        var_ref_t_ pair(NewVariant(fState));
        pair->SetPair(fState, first, second);
        fList.push_back(fState, pair);
        return pair.Get();
    }
    Variant* Add(icu::UnicodeString const& name, icu::UnicodeString const& text) {
        // An empty text still becomes a string value here; only a null value leaves the second
        // part empty.
        var_ref_t_ value(Variant::_NewUString(text));
        return Add(name, value.Get());
    }
    Variant* Add(icu::UnicodeString const& name, long long number) {
        var_ref_t_ value(Variant::_NewInt(number));
        return Add(name, value.Get());
    }

private:
    var_list_t_& fList;
    OPExecState* fState;
};

}  // namespace

char const* ActionParamsTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void ActionParamsTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!output || !session) return;
    OPExecState* state = dbtags::StateOf(tag);
    Variant* result = output->GetReferenceDeep();
    // Done before the input is checked, so a session without parameters answers an empty array.
    result->SetType(kArrayType, state);
    var_list_t_* list = result->GetArray();
    WebInputParams* input = dbtags::InputOf(session);
    if (!list || !input) return;
    PairWriter out(*list, state);

    icu::UnicodeString const action(ActionKeyword(input->fAction));
    // Only an SQL action carries a value, its statement; the other actions have an empty second
    // part.
    if (input->fAction == kActionSQL)
        out.Add(action, Text(input->fSQLStatement));
    else
        out.Add(action, nullptr);
    if (!Empty(input->GetDBName())) out.Add(u"-database", Text(*input->GetDBName()));
    if (!Empty(input->GetTableName())) out.Add(u"-table", Text(*input->GetTableName()));
    if (!Empty(input->fSchemaName)) out.Add(u"-schema", Text(*input->fSchemaName));
    // Only the first key field is written, even when the action has several.
    if (FieldPairList& keys = input->GetKeys(); !keys.empty()) {
        out.Add(u"-keyfield", keys[0].name);
        out.Add(u"-keyvalue", keys[0].value.Get());
    }
    // Whatever is not kLogicalAnd is written as "or".
    out.Add(u"-operatorlogical", icu::UnicodeString(input->fLogicalOp == kLogicalAnd ? u"and" : u"or"));
    out.Add(u"-maxrecords", static_cast<long long>(input->fMaxRecords));
    out.Add(u"-skiprecords", static_cast<long long>(input->GetSkipRecs()));
    for (auto const& sort : input->fSortFields) {
        out.Add(u"-sortfield", sort.first);
        // An order code other than 0, 1 and 4 has no word. It still gets a -sortorder pair with an
        // empty value, so each -sortfield is followed by exactly one order and the two stay in
        // step.
        char16_t const* order = sort.second == 1   ? u"descending"
                                : sort.second == 0 ? u"ascending"
                                : sort.second == 4 ? u"custom"
                                                   : nullptr;
        if (order)
            out.Add(u"-sortorder", icu::UnicodeString(order));
        else
            out.Add(u"-sortorder", nullptr);
    }
    for (icu::UnicodeString const& field : input->fReturnFields) out.Add(u"-returnfield", field);
    // A token named color with the value red becomes the pair (-token.color, red).
    for (auto const& token : input->fTokens)
        out.Add(icu::UnicodeString(u"-token.") + Text(token.first), Text(token.second));
    if (!Empty(input->fToken)) out.Add(u"-token", Text(*input->fToken));

    // Criteria and group markers share this one list and are written in its order, which is what
    // keeps the nesting of groups intact.
    for (name_value_pair const& field : input->fSearchFields) {
        Variant* value = field.value.Get();
        if (dbtags::IsGroupBegin(field.name) || dbtags::IsGroupEnd(field.name)) {
            bool const begin = dbtags::IsGroupBegin(field.name);
            // An empty group value is passed as null, leaving the second part empty. The marker's
            // name is not flagged as a keyword.
            out.Add(begin ? u"-opbegin" : u"-opend", value && !value->IsEmpty() ? value : nullptr, false);
            continue;
        }
        dbtags::OperatorNames const* names = dbtags::FindOperatorNames(field.op);
        // An operator without a known name is written as "bw". Such a criterion on the field city
        // with the value Rome gives (-op, bw) and then (city, Rome).
        out.Add(u"-op", icu::UnicodeString(names ? names->keyword : u"bw"));
        out.Add(field.name, value, false);
    }
}

SubstitutionTag* ActionParamsTag::NewActionParamsTag() {
    return new ActionParamsTag;
}

void ActionParamsTag::Register(TagRegistry* registry) {
    registry->RegTag("action_params", &NewActionParamsTag, "", 0);
}

}  // namespace orvik
