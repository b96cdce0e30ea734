/*
 * Runs a page body once per repetition of a database field and lets tags inside that body pick up
 * the value of the current repetition. The two tags share no object: the container publishes the
 * field and the pass number as page variables, and the value tag reads them back through the
 * session. Both find the repetitions with the same lookup, which depends on the session's record
 * and related-row counters. The container's variables are set by scoped objects, so they are put
 * back whether the loop finishes, stops early or throws.
 */
#include "tags/language/RepeatingTags.h"

#include <deque>

#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "records/ResultRow.h"
#include "records/WebOutputParams.h"
#include "runtime/LoopCounters.h"
#include "runtime/OPExecState.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kModuleName[] = "OrvikTags";
constexpr char16_t kLoopCount[] = u"__loop_count__";
constexpr char16_t kRepeatCount[] = u"__repeat_count__";
constexpr char16_t kRepeatName[] = u"__repeat_name__";
constexpr char16_t kRecordCount[] = u"__record_count__";
constexpr char16_t kRelatedCount[] = u"__related_count__";

// The request's page variables.
var_hash_map_t_* PageVariables(SessionInfo* session) {
    // Page variables are taken from the root session; a session for which no root is found serves
    // as its own.
    SessionInfo* root = SessionInfo::GetRootSession(session);
    if (!root) root = session;
    Variant* variables = root ? root->GetVariables() : nullptr;
    return variables ? variables->GetMap() : nullptr;
}

// The repetitions of the named field in the current record and related row of the current result,
// or null. Counters a page set out of range are a bad parameter of the page's, not a fault.
ResultColumnList* RepeatsOf(SessionInfo* session, Variant const* field, OPExecState* state) {
    // Null covers several cases that both callers treat alike, by producing no output: no database
    // result, a field that yields no name, or a lookup that itself answers null.
    Variant* output = session->GetOutputParams(nullptr);
    WebOutputParams* result = output ? output->GetDBOutput() : nullptr;
    icu::UnicodeString const* name = field ? field->GetStringT(state) : nullptr;
    if (!result || !name) return nullptr;
    try {
        return result->GetFieldRepeats(session->GetLooperCount(kRecordCount),
                                       session->GetLooperCount(kRelatedCount), *name);
    } catch (osOutOfRange const& e) {
        throw OPWhatShouldReallyBeAnOCAPIReturnCode(e.Message(), e.Code());
    }
}

// "__repeat_name__" set for a block; on every way out the name of an enclosing repeating comes back,
// or the variable goes when there is none.
class RepeatName {
public:
    // The outer name is copied before the variable is overwritten, since both use the same key.
    // With a repeating over B inside one over A, the variable reads B in the inner body and A
    // again after it.
    RepeatName(var_hash_map_t_& variables, Variant const& field, OPExecState* state)
        : fVariables(variables), fState(state) {
        icu::UnicodeString const key(kRepeatName);
        auto found = fVariables.find(key);
        if (found != fVariables.end() && found->second.Get()) {
            fOuter.Set(NewVariant(state), state);
            fOuter->OpAssign(state, *found->second.Get());
        }
        fVariables[key].AssureVar(state)->OpAssign(state, field);
    }
    // Erasing the variable, not blanking it, matters: the value tag tests whether it is found at
    // all.
    ~RepeatName() {
        icu::UnicodeString const key(kRepeatName);
        if (fOuter.Get())
            fVariables[key].AssureVar(fState)->OpAssign(fState, *fOuter.Get());
        else
            fVariables.erase(key, fState);
        fOuter.Remove(fState);
    }
    RepeatName(RepeatName const&) = delete;
    RepeatName& operator=(RepeatName const&) = delete;

private:
    var_hash_map_t_& fVariables;
    OPExecState* fState;
    var_ref_t_ fOuter;  // the enclosing container's field
};

}  // namespace

char const* RepeatingTag::GetModuleName() const {
    return kModuleName;
}

void RepeatingTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    OPExecState* state = tag->state ? tag->state : GetInnermostExecState();
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    if (params.empty() || !params[0].first.Get()) return;
    // A copy: the body may change what the parameter refers to.
    var_ref_t_ field(NewVariant(state));
    field->OpAssign(state, *params[0].first.Get()->GetReferenceDeep());
    // The lookup comes before any counter is pushed, so the early return below has only the field
    // copy to release.
    ResultColumnList* repeats = RepeatsOf(session, field.Get(), state);
    var_hash_map_t_* variables = repeats ? PageVariables(session) : nullptr;
    if (!variables) {
        field.Remove(state);
        return;
    }
    // Read once, so the number of passes is fixed before the body runs. With no repetitions the
    // loop is skipped, as pass 1 already exceeds a count of 0.
    long long const count = static_cast<long long>(repeats->size());
    {
        // The block closes before the field copy is released, and its objects end in reverse
        // order: body, name, repeat counter, loop counter.
        StLoopCounter loop(*variables, kLoopCount, state);
        StLoopCounter repeat(*variables, kRepeatCount, state);
        RepeatName name(*variables, *field.Get(), state);
        ChildPasses body(state);
        for (long long pass = 1; pass <= count; ++pass) {
            repeat.Set(pass);
            loop.Set(pass);
            // A nonzero code from the body ends the loop early; the scoped objects still restore
            // the variables.
            if (body.Format(output, session) != 0) break;
        }
    }
    field.Remove(state);
}

SubstitutionTag* RepeatingTag::NewRepeatingTag() {
    return new RepeatingTag;
}

void RepeatingTag::Register(TagRegistry* registry) {
    registry->RegTag("repeating", &NewRepeatingTag, "", kTagRegLooping);
}

char const* RepeatValueTag::GetModuleName() const {
    return kModuleName;
}

void RepeatValueTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    OPExecState* state = tag->state ? tag->state : GetInnermostExecState();
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    FoundVar const field = session->FindVarDeep(icu::UnicodeString(kRepeatName));
    if (!field) return;
    // The running container's counter is the default. A -repeatindex replaces it and is used as a
    // zero-based position: with three repetitions, 0 to 2 select one, 3 gives no output and -1
    // throws.
    long long index = session->GetLooperCount(kRepeatCount);
    if (Variant* given = tag->FindParamValue("-repeatindex", &params, nullptr))
        index = given->GetReferenceDeep()->GetInt64();
    ResultColumnList* repeats = RepeatsOf(session, field, state);
    // Too large an index ends quietly. A negative one must be refused before the cast below, where
    // -1 would turn into a huge unsigned position.
    if (!repeats || index >= static_cast<long long>(repeats->size())) return;
    if (index < 0) throw OPWhatShouldReallyBeAnOCAPIReturnCode("osOutOfRange", kErrInvalidParam);
    ResultColumn* repetition = (*repeats)[static_cast<std::size_t>(index)];
    var_list_t_* values = repetition ? repetition->GetValues(0) : nullptr;
    if (!values) return;
    // front() needs an element, so an empty list first receives a new value, which stays in that
    // list. The output then refers to the element itself.
    if (values->empty()) values->push_back(state, var_ref_t_(NewVariant(state)));
    output->SetReference(values->front().AssureVar(state));
}

SubstitutionTag* RepeatValueTag::NewRepeatValueTag() {
    return new RepeatValueTag;
}

void RepeatValueTag::Register(TagRegistry* registry) {
    registry->RegTag("repeatingvalueitem", &NewRepeatValueTag, "", 0);
    registry->RegTag("repeating_valueitem", &NewRepeatValueTag, "", 0);
}

}  // namespace orvik
