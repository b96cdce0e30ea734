/*
 * Carries out the script tags that read, set, test and drop variables. Each tag function fixes a
 * scope and, where one is needed, an error text, then leaves the work to a shared helper. The
 * helper wraps the token in a TagCall, asks ScopeOf for the map of that scope and works on it
 * under names taken from the parameters' text. The maps are reached through sessions, and no state
 * is held here. Registration walks a table that ties script names to functions.
 */
#include "tags/language/VariableTags.h"

#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "tags/common/TagCall.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik {

namespace {

constexpr int kFlags = kTagRegPassed20 | kTagRegPassed40;

enum class Scope { kPage, kLocal, kGlobal, kSiteTags };

// The map value of a scope as the calling context sees it; null when there is none.
Variant* ScopeOf(SessionInfo* session, Scope scope) {
    // Callers must expect null and treat it differently: SetOrRefer fails, Defined answers false,
    // HandOut leaves the result untouched and Remove does nothing.
    if (!session) return nullptr;
    switch (scope) {
        case Scope::kPage: {
            // Without a root session the calling session stands in, so page variables then are
            // that session's own.
            SessionInfo* root = SessionInfo::GetRootSession(session);
            return (root ? root : session)->GetVariables();
        }
        case Scope::kLocal:
            return session->GetVariables();
        case Scope::kGlobal: {
            // A session without a parent is its own top, so there its global and local scopes are
            // the same map.
            SessionInfo* top = session;
            while (top->GetParent()) top = top->GetParent();
            return top->GetVariables();
        }
        case Scope::kSiteTags: {
            SessionInfo* site = SessionInfo::GetSiteSession(-1);
            return site ? site->GetTagRegistry() : nullptr;
        }
    }
    return nullptr;
}

// var and local: pairs assign, any other parameter makes the result a reference to the variable it
// names; a variable asked for is made (null) when missing.
int SetOrRefer(void* token, Scope scope, char16_t const* missing) {
    TagCall call(token);
    if (!call.Valid()) return kErrInvalidParam;
    if (call.Count() == 0) return call.Fail(kErrInvalidParam, missing);
    Variant* variables = ScopeOf(call.Session(), scope);
    var_hash_map_t_* map = variables ? variables->GetMap() : nullptr;
    if (!map) return kErrInvalidParam;
    OPExecState* state = call.State();
    // Parameters are handled from left to right, so ('a'=1, 'b') assigns a and then makes the
    // result refer to b. With several plain names the result ends up referring to the last one.
    for (int i = 0; i < call.Count(); ++i) {
        Variant* param = call.Param(i);
        if (!param) continue;
        if (param->type == kPairType) {
            var_pair_t_ const* pair = static_cast<Variant const*>(param)->GetPair();
            if (!pair) continue;
            // The variable is made before the value is looked at, so a pair without a value still
            // leaves its name defined.
            Variant* variable = (*map)[TextOf(pair->first.Get(), state)].AssureVar(state);
            if (Variant const* value = pair->second.Get())
                variable->OpAssign(state, *value->GetReferenceDeep());
            continue;
        }
        Variant* variable = (*map)[TextOf(param, state)].AssureVar(state);
        if (Variant* result = call.Result()) result->SetReference(variable);
    }
    return 0;
}

// Looks the name up with find instead of the subscript SetOrRefer uses, so the test itself creates
// nothing. Only presence counts: a variable that SetOrRefer made with a null value is reported as
// defined.
int Defined(void* token, Scope scope, char16_t const* missing) {
    TagCall call(token);
    if (!call.Valid()) return kErrInvalidParam;
    Variant* param = call.Param(0);
    if (!param) return call.Fail(kErrInvalidParam, missing);
    Variant* variables = ScopeOf(call.Session(), scope);
    var_hash_map_t_ const* map = variables ? variables->GetMap() : nullptr;
    bool const found = map && map->find(TextOf(param, call.State())) != map->end();
    if (Variant* result = call.Result()) result->SetBool(found);
    return 0;
}

// The script gets a reference to the scope's map rather than a new map filled from it.
int HandOut(void* token, Scope scope) {
    TagCall call(token);
    if (!call.Valid()) return kErrInvalidParam;
    Variant* map = ScopeOf(call.Session(), scope);
    if (map && call.Result()) call.Result()->SetReference(map);
    return 0;
}

// Takes any number of names in one call. No parameters, or a scope without a map, counts as
// success.
int Remove(void* token, Scope scope) {
    TagCall call(token);
    if (!call.Valid()) return kErrInvalidParam;
    Variant* variables = ScopeOf(call.Session(), scope);
    var_hash_map_t_* map = variables ? variables->GetMap() : nullptr;
    if (!map) return 0;
    for (int i = 0; i < call.Count(); ++i) {
        Variant* param = call.Param(i);
        if (!param) continue;
        Variant const* named = param;
        // A pair stands for its first half, so 'a'=1 removes a and the 1 is ignored.
        if (param->type == kPairType)
            if (var_pair_t_ const* pair = static_cast<Variant const*>(param)->GetPair())
                named = pair->first.Get();
        map->erase(TextOf(named, call.State()), call.State());
    }
    return 0;
}

// The unnamed int is there to match the registry's function type; neither this function nor those
// below use it.
int Local(void* token, int) {
    return SetOrRefer(token, Scope::kLocal, u"local requires at least one parameter.");
}
int Var(void* token, int) {
    return SetOrRefer(token, Scope::kPage, u"var requires at least one parameter.");
}
int VarDefined(void* token, int) {
    return Defined(token, Scope::kPage, u"var_defined requires one parameter.");
}
int LocalDefined(void* token, int) {
    return Defined(token, Scope::kLocal, u"local_defined requires one parameter.");
}
int Vars(void* token, int) {
    return HandOut(token, Scope::kPage);
}
int Locals(void* token, int) {
    return HandOut(token, Scope::kLocal);
}
int Globals(void* token, int) {
    return HandOut(token, Scope::kGlobal);
}
int Tags(void* token, int) {
    return HandOut(token, Scope::kSiteTags);
}
int VarRemove(void* token, int) {
    return Remove(token, Scope::kPage);
}
int LocalRemove(void* token, int) {
    return Remove(token, Scope::kLocal);
}

struct Entry {
    char const* name;
    TagRegistry::TagFunction function;
    char const* description;
};

// Aliases are extra rows with the same function, so var, variable, variable_set and var_set cannot
// drift apart in behaviour.
constexpr Entry kEntries[] = {
    {"local", &Local, "Returns or sets a local variable."},
    {"var", &Var, "Returns or sets a page variable."},
    {"variable", &Var, "Returns or sets a page variable."},
    {"variable_set", &Var, "Returns or sets a page variable."},
    {"var_set", &Var, "Returns or sets a page variable."},
    {"variable_defined", &VarDefined, "Returns true if the page variable is defined."},
    {"var_defined", &VarDefined, "Returns true if the page variable is defined."},
    {"local_defined", &LocalDefined, "Returns true if the local variable is defined."},
    {"vars", &Vars, "Returns the page variables map."},
    {"variables", &Vars, "Returns the page variables map."},
    {"locals", &Locals, "Returns the local variables map."},
    {"globals", &Globals, "Returns the global variables map."},
    {"tags", &Tags, "Returns the site tags map."},
    {"var_remove", &VarRemove, "Undefines a page variable."},
    {"local_remove", &LocalRemove, "Undefines a local variable."},
};

}  // namespace

// The registry is used without a null check, so the caller must pass a valid one.
void VariableTag::Register(TagRegistry* registry) {
    for (Entry const& entry : kEntries)
        registry->RegTag("Core", entry.name, entry.function, kFlags, entry.description);
}

}  // namespace orvik
