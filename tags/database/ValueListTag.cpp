/*
 * Repeats a tag's body over a field's values, handing them to the body through two session
 * variables. Format resolves the parameters, opens guards for the named inline, the variables and
 * the pass counter, has BuildValueLists fill both arrays, and then formats the children once per
 * offered value. The guards are locals and undone in reverse order: the counter goes before the
 * variables, and the inline is swapped back after both.
 */
#include "tags/database/ValueListTag.h"

#include "data/TagRegistry.h"
#include "records/WebOutputParams.h"
#include "runtime/LoopCounters.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr UChar kListValues[] = u"__list_values__";
constexpr UChar kFieldValues[] = u"__field_values__";

bool Contains(var_list_t_ const& list, Variant const& value, OPExecState* state) {
    for (var_ref_t_ const& slot : list)
        if (slot.Get() && slot.Get()->OpEquals(state, value)) return true;
    return false;
}

// The two list variables of a running value_list, made arrays for a block and removed on every way
// out.
class StListVariables {
public:
    // Without a variable map the object stays inert: List answers null and the destructor has
    // nothing to erase.
    StListVariables(SessionInfo* session, OPExecState* state) : fState(state) {
        Variant* variables = session->GetVariables();
        fVariables = variables ? variables->GetMap() : nullptr;
        if (!fVariables) return;
        for (UChar const* name : {kListValues, kFieldValues})
            (*fVariables)[icu::UnicodeString(name)].AssureVar(state)->SetType(kArrayType, state);
    }
    ~StListVariables() {
        if (!fVariables) return;
        for (UChar const* name : {kListValues, kFieldValues})
            fVariables->erase(icu::UnicodeString(name), fState);
    }
    // A copy's destructor would erase the variables while the first object still counts on them.
    StListVariables(StListVariables const&) = delete;
    StListVariables& operator=(StListVariables const&) = delete;

    // The array stays the variable's own, so the pointer must not be used once the destructor has
    // erased the name.
    var_list_t_* List(UChar const* name) const {
        if (!fVariables) return nullptr;
        auto found = fVariables->find(icu::UnicodeString(name));
        return found != fVariables->end() && found->second.Get() ? found->second.Get()->GetArray() : nullptr;
    }

private:
    var_hash_map_t_* fVariables = nullptr;
    OPExecState* fState;
};

}  // namespace

char const* ValueListTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void ValueListTag::BuildValueLists(OPExecState* state, Variant const& field, var_list_t_& offered,
                                   var_list_t_& current, long row, long related) {
    SessionInfo* session = state ? state->session : nullptr;
    WebOutputParams* result = dbtags::OutputOf(session);
    long column = 0;
    if (!result || result->GetFieldNum(dbtags::TextOf(&field, state), &column) != 0) return;
    var_list_t_ const* list = result->GetListValues(column);
    if (!list) return;
    // Additions go to a copy, since the list belongs to the result set and is only read here.
    var_list_t_ offers(*list);
    long const repeat = dbtags::LoopCount(session, dbtags::kRepeatCount);
    if (var_list_t_* values = dbtags::CellValues(result, row, related, column, repeat)) {
        for (var_ref_t_ const& slot : *values) {
            Variant* value = slot.Get();
            if (!value || value->IsEmpty()) continue;
            // Testing against the growing copy keeps a repeated extra value from being offered
            // twice, while `current` takes each non-empty one: a list of A, B and record values B,
            // C, C give offered A, B, C and current B, C, C.
            if (!Contains(offers, *value, state)) offers.push_back(state, slot);
            current.push_back(state, slot);
        }
    }
    for (var_ref_t_ const& slot : offers) offered.push_back(state, slot);
    offers.clear(state);
}

void ValueListTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    if (params.Empty()) return;
    var_ref_t_ field(NewVariant(params.state));
    if (Variant const* first = params.First(0)) field->OpAssign(params.state, *first);
    Variant const* named = params.Find("-inlinename");
    StSwapParams swap(session, named ? dbtags::TextOf(named, params.state) : icu::UnicodeString());
    StListVariables lists(session, params.state);
    long row = dbtags::LoopCount(session, dbtags::kRecordCount);
    long related = dbtags::LoopCount(session, dbtags::kRelatedCount);
    // Both indexes count from 1 in the tag and from 0 here, so a -recordIndex of 3 reads row 2 in
    // place of the loop counter's row.
    if (Variant const* index = params.Find("-recordIndex")) row = static_cast<long>(index->GetInt64() - 1);
    if (Variant const* index = params.Find("-portalindex"))
        related = static_cast<long>(index->GetInt64() - 1);
    var_list_t_* offered = lists.List(kListValues);
    var_list_t_* current = lists.List(kFieldValues);
    // The call's state runs in `session`: the lists come from its result.
    if (offered && current) BuildValueLists(params.state, *field.Get(), *offered, *current, row, related);
    // Counted once before the first pass, so a body that changes the list variable does not change
    // the number of passes.
    long const passes = offered ? static_cast<long>(offered->size()) : 0;
    StLoopCounter loop(session, dbtags::kLoopCount, params.state);
    ChildPasses body(params.state);
    for (long pass = 1; pass <= passes; ++pass) {
        loop.Set(pass);
        // Leaving by break rather than return still reaches the removal of `field` below.
        if (body.Format(output, session) != 0) break;
    }
    field.Remove(params.state);
}

SubstitutionTag* ValueListTag::NewValueListTag() {
    return new ValueListTag;
}

void ValueListTag::Register(TagRegistry* registry) {
    registry->RegTag("value_list", &NewValueListTag, "", kTagRegLooping);
    registry->RegTag("choice_list", &NewValueListTag, "", kTagRegLooping);
}

}  // namespace orvik
