/*
 * Keeps a loop's pass number in an array element that lives as long as the counter object. Both
 * constructors go through Push, which remembers the element's index, and Set and Element look it
 * up again by that index on each call.
 */
#include "runtime/LoopCounters.h"

#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

StLoopCounter::StLoopCounter(var_hash_map_t_& variables, UChar const* name, OPExecState* state)
    : fState(state) {
    Push(variables, name);
}

StLoopCounter::StLoopCounter(SessionInfo* session, UChar const* name, OPExecState* state) : fState(state) {
    Variant* variables = session ? session->GetVariables() : nullptr;
    if (var_hash_map_t_* map = variables ? variables->GetMap() : nullptr) Push(*map, name);
}

void StLoopCounter::Push(var_hash_map_t_& variables, UChar const* name) {
    Variant* stack = variables[icu::UnicodeString(name)].AssureVar(fState);
    stack->SetType(kArrayType, fState);
    fStack.Set(stack, fState);
    if (var_list_t_* list = List()) {
        // The length before the push is the new element's index: inside two running loops the list
        // holds 2, so this one gets 2.
        fIndex = list->size();
        list->push_back(fState, var_ref_t_(NewVariant(fState)));
        // Stays false when there was no list, so the destructor pops nothing it did not add.
        fPushed = true;
    }
}

StLoopCounter::~StLoopCounter() {
    if (var_list_t_* list = fPushed ? List() : nullptr; list && list->size() > 0) list->pop_back(fState);
    // Comes after the pop, because List reaches the array through fStack.
    fStack.Remove(fState);
}

var_list_t_* StLoopCounter::List() const {
    return fStack.Get() ? fStack.Get()->GetArray() : nullptr;
}

Variant* StLoopCounter::Element() {
    var_list_t_* list = List();
    return fPushed && list && fIndex < list->size() ? (*list)[fIndex].AssureVar(fState) : nullptr;
}

void StLoopCounter::Set(long long pass) {
    // Set at every pass of a listing: the integer the pass before left is written in place, as
    // SetInt64 writes one that has no flags.
    if (Variant const* stack = fStack.Get(); fPushed && stack && stack->type == kArrayType) {
        auto* list = static_cast<var_list_t_*>(stack->value.payload);
        Variant* element = list && fIndex < list->size() ? (*list)[fIndex].Get() : nullptr;
        if (element && element->type == kIntegerType && element->flags.load(std::memory_order_relaxed) == 0) {
            element->value.integer = pass;
            return;
        }
    }
    // The first pass lands here, since the pushed element is still null and not an integer.
    if (Variant* element = Element()) element->SetInt64(pass);
}

}  // namespace orvik
