/*
 * Small tags that write output or look at the chain of running calls, plus the registration of
 * define_tagp. The chain is read through each state's parent: a tag's own state is the innermost,
 * its parent is the code that called it, and the next parent is that code's caller. Register also
 * prepares the site's "__SOAP__" map, which DefineTagFunction later fills.
 */
#include "tags/language/FunctionTags.h"

#include <deque>

#include "data/TagRegistry.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/TagText.h"
#include "tags/language/DefineTag.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik {

namespace {

using tag_text::Is;

constexpr int kSubstitutionFlags = kTagRegPassed20 | kTagRegPassed40;
constexpr int kFunctionFlags = 0x2;  // given by the built-in registrations; not read
constexpr char16_t kSoapName[] = u"__SOAP__";

OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

// tag_name: the name of the state that called it, inside a custom tag's body that tag's name.
int TagNameFunction(void* token, int) {
    OPExecState* state = StateOf(token);
    OPExecState* caller = state ? state->parent : nullptr;
    UChar const* name = caller ? caller->name.load() : nullptr;
    // Code without a name leaves the result untouched.
    if (!name || !state->returnValue) return 0;
    state->returnValue->SetString(name, -1);
    return 0;
}

int NopFunction(void*, int) {
    return 0;
}

// "__SOAP__" of the site: made once, kept a map.
void MakeSoapMap() {
    SessionInfo* site = SessionInfo::GetSiteSession(-1);
    Variant* variables = site ? site->GetVariables() : nullptr;
    if (!variables || !variables->GetMap()) return;
    // The site's variables are shared by its requests, so the entry is looked up and made under
    // the write lock.
    StSessionWriteLock hold(site);
    Variant* soap = (*variables->GetMap())[icu::UnicodeString(kSoapName)].AssureVar(nullptr);
    if (soap->type != kMapType) soap->SetType(kMapType, nullptr);
    // Freezes only the type: the value stays a map but can still take definitions.
    soap->flags.fetch_or(kVarFrozenType);
}

}  // namespace

void OutputTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    // A tag without a state of its own falls back to the innermost running one for the text
    // conversions.
    OPExecState* state = tag->state ? tag->state : GetInnermostExecState();
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    Variant* target = output->GetReferenceDeep();
    if (target->type != kStringType) target->SetType(kStringType, state);
    icu::UnicodeString* text = target->GetStringTNC(state);
    if (!text) return;
    for (var_pair_t_& pair : params) {
        // Only the first part of each pair is written, so output(a=b) adds a and not b. A part
        // without text is skipped.
        Variant const* part = pair.first.Get() ? pair.first.Get()->GetReferenceDeep() : nullptr;
        if (icu::UnicodeString const* shown = part ? part->GetStringT(state) : nullptr) text->append(*shown);
    }
}

SubstitutionTag* OutputTag::Create() {
    return new OutputTag;
}

// Serves params_up and return_value, told apart by the name called. Both answer with a reference,
// so the caller works on the other state's own value rather than on a copy.
void ReturnTag::Format(Tag const* tag, Variant* output, SessionInfo*) {
    if (!tag || !output) return;
    OPExecState* call = tag->state;
    Variant const* called = tag->value.Get() ? tag->value.Get()->GetReferenceDeep() : nullptr;
    icu::UnicodeString const* name = called ? called->GetStringT(call) : nullptr;
    if (!name) return;
    if (Is(*name, "params_up")) {
        if (!call) {
            output->Init();
            return;
        }
        // Its call's parent runs the custom tag; the grandparent called the custom tag.
        OPExecState* caller = call->parent ? call->parent->parent : nullptr;
        if (caller && caller->params) output->SetReference(caller->params);
    } else if (Is(*name, "return_value")) {
        // One step up is enough here, since the parent is the custom tag whose return value is
        // wanted. params_up has to go one step further.
        OPExecState* custom = call ? call->parent : nullptr;
        if (custom && custom->returnValue) output->SetReference(custom->returnValue);
    }
}

SubstitutionTag* ReturnTag::Create() {
    return new ReturnTag;
}

// Precondition and postcondition are known names that neither resolve their parameters nor write
// output.
void TagCondition::Format(Tag const*, Variant*, SessionInfo*) {}

SubstitutionTag* TagCondition::Create() {
    return new TagCondition;
}

void FunctionTag::Register(TagRegistry* registry) {
    registry->RegTag("output", &OutputTag::Create, "", kSubstitutionFlags);
    registry->RegTag("params_up", &ReturnTag::Create, "", kSubstitutionFlags);
    registry->RegTag("return_value", &ReturnTag::Create, "", kSubstitutionFlags);
    registry->RegTag("precondition", &TagCondition::Create, "", 0);
    registry->RegTag("postcondition", &TagCondition::Create, "", 0);
    registry->RegTag("", "tag_name", &TagNameFunction, kFunctionFlags, "");
    registry->RegTag("", "define_tagp", &DefineTagFunction, kFunctionFlags, "");
    registry->RegTag("Core", "nop", &NopFunction, kFunctionFlags, "Returns no return regardless of input.");
    // Runs once the tags are registered. An existing "__SOAP__" map is kept, so a repeated call
    // does not empty it.
    MakeSoapMap();
}

}  // namespace orvik
