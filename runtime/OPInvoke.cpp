/*
 * Carries out a call on a value, choosing by its flags and type and recursing until it reaches
 * something that can answer. Array alternatives and pairs call OPInvokeInstance again on their
 * parts, while prototypes go through OPInvokePrototype, which has DoProtoInvoke build the instance
 * and then runs its creation step. Results travel through the child state: into returnValue if it
 * has one, otherwise onto output. The null, true and false values shared by all threads are also
 * made here, once.
 */
#include "runtime/OPInvoke.h"

#include <atomic>
#include <mutex>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"
#include "runtime/SessionInfo.h"
#include "value/CustomRecord.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

Variant* gGlobalNull = nullptr;
Variant* gGlobalTrue = nullptr;
Variant* gGlobalFalse = nullptr;

namespace {

constexpr int kCriteriaNotMet = 2;

std::once_flag gShared;
std::once_flag gStartup;
// Set once the shared values exist: every entry of the interpreter asks, and call_once costs some
// twenty instructions each time.
std::atomic<bool> gSharedMade{false};

// The reference taken here is not given back in this code, so the count alone keeps the value
// alive.
Variant* MakeShared(Variant* v) {
    v->flags.fetch_or(kVarFrozenValue);
    v->Retain();
    return v;
}

// Unmet criteria are reported on the caller, not on the state of the call.
void ReportCriteriaNotMet(OPExecState* state) {
    OPExecState* caller = state->parent;
    if (!caller) return;
    if (caller->session) caller->session->SetResultCode(kErrCriteriaNotMet);
    caller->flags.fetch_or(kExecFailed);
}

// Appends the elements of an array value, or the value itself, to `list`.
void AppendArguments(OPExecState* state, var_list_t_* list, Variant* from) {
    // The type is checked through references, so a reference to an array is spread too: an array
    // of 1 and 2 adds two entries, a plain 5 adds one, and null adds none.
    if (!from) return;
    if (var_list_t_ const* elements =
            from->GetReferenceDeep()->type == kArrayType ? from->GetArray() : nullptr) {
        for (unsigned int i = 0; i < elements->size(); ++i) list->push_back(state, (*elements)[i]);
        return;
    }
    var_ref_t_ single(from);
    list->push_back(state, single);
}

}  // namespace

void OPMakeSharedValues() {
    if (gSharedMade.load(std::memory_order_acquire)) return;
    std::call_once(gShared, [] {
        gGlobalNull = MakeShared(Variant::_New());
        gGlobalTrue = MakeShared(Variant::_NewBool(true));
        gGlobalFalse = MakeShared(Variant::_NewBool(false));
        // Stored last, with release order, so a thread that reads true above also sees all three
        // pointers set.
        gSharedMade.store(true, std::memory_order_release);
    });
}

void OPExecutorStartup() {
    OPMakeSharedValues();
    std::call_once(gStartup, [] { OrvikExecutorWatchDogStart(); });
}

// Works recursively from the oldest ancestor down: for C derived from B derived from A, the A part
// is finished and linked to B's before B's members are copied, and C's come last. Data members are
// copied for each instance, whereas tag members are shared with the prototype.
void DoProtoInvoke(OPExecState* state, Variant const* proto, Variant* target) {
    if (!proto || !target) return;
    proto = proto->GetReferenceDeep();
    if (proto->type != kCustomType) {
        target->OpAssign(state, *proto);
        return;
    }
    target->SetType(kCustomType, state);
    if (UChar const* name = state ? state->name.load() : nullptr) target->SetTypeName(name);
    if (Variant* protoParent = proto->ParentLink()) {
        Variant* part = NewVariant(state);
        // This reference becomes the one target->parent owns; the child link back is a bare
        // pointer without a count.
        part->Retain();
        DoProtoInvoke(state, protoParent, part);
        if (Variant* old = target->parent) {
            // Both links are cut before the release, so neither side still points at the other
            // while the old part goes.
            target->parent = nullptr;
            old->child = nullptr;
            old->Release(state);
        }
        target->parent = part;
        part->child = target;
    }
    Variant* members = NewVariant(state);
    members->SetType(kMapType, state);
    members->Retain();
    if (Variant const* from = proto->dataMembers)
        if (var_hash_map_t_ const* fromMap = from->GetMap())
            orvik_copyDataMembers(state, fromMap, const_cast<var_hash_map_t_*>(members->GetMap()));
    // A prototype whose state is still a record (a date) gives each instance a copy of it, and the
    // instance's members are made from that as the prototype's would be.
    if (CustomRecordOf(*proto)) {
        members->Release(state);
        members = nullptr;
        CopyCustomRecord(*proto, *target);
    }
    if (Variant* old = target->dataMembers) old->Release(state);
    target->dataMembers = members;
    // Retained before the old map is released: target may already share this same map, and
    // releasing first could free it.
    if (Variant* tags = proto->tagMembers) tags->Retain();
    if (Variant* old = target->tagMembers) old->Release(state);
    target->tagMembers = proto->tagMembers;
}

int OPInvokePrototype(OPExecState* state, Variant const* proto, bool, int) {
    Variant* result = state ? state->returnValue : nullptr;
    if (!result) return 0;
    Variant const* p = proto->GetReferenceDeep();
    if (p->type == kCustomType)
        DoProtoInvoke(state, p, result);
    else
        result->OpAssign(state, *p);
    if (result->type == kCustomType) {
        // DoProtoInvoke has already used the state's name as the type name, so only now may the
        // name be replaced for the creation call.
        state->self = result;
        state->name = u"onCreate";
        result->CustomInit(state);
    }
    result->flags.fetch_or(kVarMakeReference);
    return 0;
}

int OPInvokeInstance(OPExecState* state, Variant const* value, bool failWhenCriteriaUnmet, int flags) {
    if (!state || !value) return 0;
    Variant* target = value->GetReferenceDeep();

    // Tested before the type, so a custom-type prototype makes an instance instead of running its
    // "invoke" member.
    if (target->flags.load() & kVarPrototype)
        return OPInvokePrototype(state, target, failWhenCriteriaUnmet, flags);

    if (target->type == kArrayType && (target->flags & kVarCodeArray)) {
        // Alternatives: the first whose criteria are met answers.
        for (unsigned int i = 0;; ++i) {
            // Fetched anew on each pass, so a change to the array made while an alternative ran is
            // seen.
            var_list_t_ const* list = target->GetArray();
            if (!list || i >= list->size()) break;
            var_ref_t_ element = (*list)[i];
            if (element.IsEmpty()) continue;
            // Passing false keeps one unmet alternative from raising the error: if the elements
            // answer 2, 0 and 2, the second ends the search and the third never runs.
            int const result = OPInvokeInstance(state, element.Get(), false, flags);
            if (result != kCriteriaNotMet) return result;
        }
        ReportCriteriaNotMet(state);
        return 0;
    }

    switch (target->type) {
        case kCodeType: {
            // A registered tag or a cached page is frozen: running it reads its code.
            var_code_t_ const* code = static_cast<Variant const*>(target)->GetCode();
            if (!code) break;
            RunningValue const running(state, target);
            // Filled only when unset, so values the state already carries are kept.
            if (!state->document) state->document = code->GetDefiningDocRec();
            if (!state->codeValue) state->codeValue = target;
            int const result = code->Execute(state, flags);
            if (result == kCriteriaNotMet && failWhenCriteriaUnmet) ReportCriteriaNotMet(state);
            return result;
        }
        case kPairType: {
            var_pair_t_* pair = target->GetPair();
            if (!pair) break;
            var_ref_t_ first = pair->first;
            var_ref_t_ second = pair->second;
            if (!state->params) {
                state->params = second.Get();
                int const result = OPInvokeInstance(state, first.Get(), failWhenCriteriaUnmet, flags);
                state->params = nullptr;
                return result;
            }
            // The pair's own arguments go before the call's: calling ((f, 1), 2) with 3 first
            // gives 2, 3, then the inner pair makes it 1, 2, 3.
            Variant* const saved = state->params;
            var_ref_t_ combined;
            combined.Set(NewParamArray(state), state);
            AppendArguments(state, combined->GetArray(), second.Get());
            AppendArguments(state, combined->GetArray(), saved);
            state->params = combined.Get();
            int const result = OPInvokeInstance(state, first.Get(), failWhenCriteriaUnmet, flags);
            // Restored before the combined array is dropped, so the state does not point at a
            // released value.
            state->params = saved;
            combined.Remove(state);
            return result;
        }
        case kCustomType: {
            static icu::UnicodeString const kInvoke(u"invoke");
            if (target->FindTagMemberDeep(kInvoke, false) &&
                target->RunTagMember(kInvoke, state, state->returnValue, state->params, true, false, false))
                return 0;
            break;
        }
        default:
            break;
    }
    // Any other value is the call's result.
    if (state->returnValue)
        state->returnValue->SetReference(target);
    else if (state->output)
        state->output->OpPlusEq(state, *target);
    return 0;
}

}  // namespace orvik
