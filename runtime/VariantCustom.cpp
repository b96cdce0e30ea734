// The creation hook of script-defined types, and the parameter binding and privilege switch of
// script-defined tags.
#include <unicode/ustring.h>

#include <vector>

#include "foundation/osError.h"
#include "runtime/CustomTypes.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/RuntimeServices.h"
#include "runtime/SessionInfo.h"
#include "value/Prototypes.h"
#include "value/Variant.h"

namespace orvik {

namespace {

icu::UnicodeString const kOnCreate(u"onCreate");
constexpr UChar kOnCreateName[] = u"onCreate";

bool IsKeyword(Variant const* v) {
    if (!v) return false;
    v = v->GetReferenceDeep();
    return v->type == kStringType && (v->flags & kVarKeyword);
}

icu::UnicodeString KeywordName(Variant const* v) {
    v = v->GetReferenceDeep();
    return v->text ? v->text->tempSubString(1) : icu::UnicodeString();
}

void RaiseFailure(OPExecState* state) {
    if (!state) return;
    state->flags.fetch_or(kExecFailed);
    if (state->parent) state->parent->flags.fetch_or(kExecFailed);
}

// The usual call: an argument for every declared parameter, none of them a keyword or a pair, no
// declared type to check, and a call scope that binds lazily. Binds as the general road does and
// answers true; otherwise answers false having changed nothing.
bool BindPositional(std::vector<TagParamInfo> const& declared, var_list_t_* params, SessionInfo* session,
                    OPExecState* state) {
    std::size_t const wanted = declared.size();
    if (!params || params->size() < wanted || wanted > SessionInfo::kLazyBindings) return false;
    Variant* given[SessionInfo::kLazyBindings];
    for (unsigned int i = 0; i < params->size(); ++i) {
        Variant* p = (*params)[i].AssureVar(state)->GetReferenceDeep();
        if (p->type == kPairType || (p->type == kStringType && (p->flags.load() & kVarKeyword))) return false;
        if (i < wanted) given[i] = p;
    }
    for (TagParamInfo const& info : declared)
        if (!info.typeName.isEmpty() && !IsAnyType(info.typeName)) return false;
    if (!session->CanBindLazily(wanted)) return false;
    std::size_t used = 0;
    for (TagParamInfo const& info : declared) {
        // A name declared twice keeps the value it was bound to first.
        if (used && session->FindLazyBinding(info.name)) continue;
        session->BindLazily(info.name, given[used++], state);
    }
    return true;
}

}  // namespace

bool IsAnyType(icu::UnicodeString const& typeName) {
    if (typeName.length() != 4) return false;
    UChar const* t = typeName.getBuffer();
    return t[0] == u'n' && t[1] == u'u' && t[2] == u'l' && t[3] == u'l';
}

void Variant::CustomInit(OPExecState* state) {
    // Creation hooks run from the top of the inheritance chain down to this value.
    if (parent) parent->CustomInit(state);
    if (type != kCustomType) return;
    if (tagMembers && (tagMembers->flags.load(std::memory_order_relaxed) & kVarNoLifeHooks)) return;
    GetTagMembers();
    Variant* member = FindTagMemberShallow(kOnCreate, false);
    if (!member || !state) return;
    state->name = kOnCreateName;
    OPInvokeInstance(state, member, true, 0);
}

void AddNamedParams(std::vector<TagParamInfo> const& declared, var_list_t_* params, SessionInfo* session,
                    OPExecState* state) {
    if (session && BindPositional(declared, params, session, state)) return;
    Variant* variables = session ? session->GetVariables() : nullptr;
    var_hash_map_t_* vars = variables ? variables->GetMap() : nullptr;
    if (!vars) return;

    // Keywords bind by name; everything else waits for the declared parameters in order. The first
    // few are kept without allocating.
    constexpr std::size_t kInline = 8;
    Variant* firstPositional[kInline];
    std::vector<Variant*> morePositional;
    std::size_t positionalCount = 0;
    auto positional = [&](std::size_t i) {
        return i < kInline ? firstPositional[i] : morePositional[i - kInline];
    };
    if (params) {
        for (unsigned int i = 0; i < params->size(); ++i) {
            Variant* p = (*params)[i].AssureVar(state)->GetReferenceDeep();
            if (p->type == kPairType) {
                // Read through the const view: a keyword pair is often a frozen constant of the caller.
                var_pair_t_ const* pair = static_cast<Variant const*>(p)->GetPair();
                if (pair && IsKeyword(pair->first.Get())) {
                    var_ref_t_& bound = (*vars)[KeywordName(pair->first.Get())];
                    if (Variant* given = pair->second.Get())
                        bound.Set(given, state);
                    else
                        bound.Set(NewVariant(state), state);
                    continue;
                }
            } else if (IsKeyword(p)) {
                (*vars)[KeywordName(p)].AssureVar(state);
                continue;
            }
            if (positionalCount < kInline)
                firstPositional[positionalCount] = p;
            else
                morePositional.push_back(p);
            ++positionalCount;
        }
    }

    // With no keyword bound, an empty call scope takes the parameters without map entries.
    bool const lazy = session->CanBindLazily(declared.size());
    std::size_t used = 0;
    for (TagParamInfo const& info : declared) {
        Variant* value = nullptr;
        if (lazy) {
            // As below: a name bound before keeps its value, otherwise the next argument binds.
            if (var_ref_t_* bound = session->FindLazyBinding(info.name)) {
                value = bound->AssureVar(state);
            } else if (used < positionalCount) {
                value = positional(used++);
                session->BindLazily(info.name, value, state);
            }
        } else if (used < positionalCount) {
            // One look-up: a name bound by keyword keeps its value, otherwise the next argument binds.
            auto [entry, added] = vars->insert(info.name);
            if (added) {
                value = positional(used++);
                entry->second.Set(value, state);
            } else {
                value = entry->second.AssureVar(state);
            }
        } else {
            auto found = vars->find(info.name);
            if (found != vars->end()) value = found->second.AssureVar(state);
        }
        bool wrongType = false;
        // "null" (what -required declares) admits every value.
        if (value && !info.typeName.isEmpty() && !IsAnyType(info.typeName)) {
            icu::UnicodeString wanted(info.typeName);
            wrongType = !value->IsA(wanted.getTerminatedBuffer());
        }
        if (!wrongType && (value || !info.required)) continue;

        icu::UnicodeString message(u"The tag '");
        if (state && state->name) message.append(icu::UnicodeString(state->name));
        message.append(u"' expected a parameter '").append(info.name);
        if (wrongType) {
            message.append(u"', but the provided value was of the wrong type.");
            message.append(u" Wanted type '").append(info.typeName).append(u"' but received type '");
            message.append(icu::UnicodeString(value->GetTypeName())).append(u"'.");
        } else {
            message.append(u"', but none was provided.");
        }
        SessionInfo* report = state ? state->session : nullptr;
        if (!report && state && state->parent) report = state->parent->session;
        if (report) {
            report->SetResultCode(kErrInvalidParam);
            report->SetResultMessage(message.getTerminatedBuffer());
        }
        RaiseFailure(state);
    }
}

bool CheckPrivilege(OPExecState* state, int userId) {
    if (!state) return true;
    OXUser user;
    if (userId > 0 && OXGetUser(state->session, static_cast<unsigned int>(userId), &user)) {
        if (state->session) state->session->GetOwnUser() = user;
        return false;
    }
    state->flags.fetch_or(kExecFailed);
    if (OPExecState* caller = state->parent) {
        if (caller->session) {
            caller->session->SetResultCode(kErrNoPermission);
            caller->session->SetResultMessage(u"The user could not be found.");
        }
        caller->flags.fetch_or(kExecFailed);
    }
    return true;
}

}  // namespace orvik
