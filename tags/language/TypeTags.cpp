/*
 * Lets a page define new types, either from a code body with optional parent types or from an
 * instance that serves as a prototype. Both functions follow the same path: check the parameters,
 * refuse a name that is already found, obtain the writable tag map, prepare the value and store it
 * last, so a call that fails on the way stores no definition. The code form also builds the type
 * chain, the type's own name followed by the inherited ones, which later definitions read when
 * they name this type as a parent.
 */
#include "tags/language/TypeTags.h"

#include <strings.h>

#include <string>
#include <vector>

#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "tags/language/DefineTag.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantAssign.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"

namespace orvik {

namespace {

using tag_text::Is;
using tag_text::Utf8;

constexpr int kFunctionFlags = 0x2;  // given by the built-in registrations; not read

icu::UnicodeString AlreadyDefined(icu::UnicodeString const& name) {
    icu::UnicodeString message(u"The type \"");
    return message.append(name).append(u"\" was already defined or there's a tag with the same name.");
}

// The type names a new type inherits: each parent, then its ancestors, every name once (the first
// time it is met, letters compared without ASCII case), so that a list naming itself ends.
class Ancestors {
public:
    explicit Ancestors(SessionInfo* session) : fSession(session) {}

    // False, with the name that is no type in `missing`, when a name is not defined.
    bool Add(icu::UnicodeString const& name, icu::UnicodeString& missing) {
        std::string const utf8 = Utf8(name);
        for (std::string const& known : fNames)
            if (strcasecmp(known.c_str(), utf8.c_str()) == 0) return true;
        var_ref_t_ const held = fSession->FindSubstitutionTagDeep(name);
        Variant const* found = held.Get();
        if (!found) {
            // Set where the search fails and passed up unchanged, so it may name a distant
            // ancestor and not the parent the page wrote.
            missing = name;
            return false;
        }
        // Recorded before the ancestors are visited: if A's chain leads back to A, the inner call
        // finds it known and returns true instead of recursing without end.
        fNames.push_back(utf8);
        found = found->GetReferenceDeep();
        var_code_t_ const* code = found->type == kCodeType ? found->GetCode() : nullptr;
        // A name bound to something other than code counts as a parent with no ancestors of its
        // own.
        if (!code) return true;
        // The first name is the parent's own.
        std::vector<icu::UnicodeString> const chain = code->typeChain;
        for (std::size_t i = 1; i < chain.size(); ++i)
            if (!Add(chain[i], missing)) return false;
        return true;
    }

    std::vector<std::string> const& Names() const { return fNames; }

private:
    SessionInfo* fSession;
    std::vector<std::string> fNames;
};

int DefineType(void* token, int) {
    TagCall call(token);
    int const count = call.Count();
    // At least a name and a body are needed; whatever lies between them is an option or a parent.
    if (!call.Valid() || count <= 1) return kErrInvalidParam;
    OPExecState* state = call.State();
    icu::UnicodeString const name = call.Text(0);
    Variant* body = call.Param(count - 1);
    if (!body || body->type != kCodeType)
        return call.Fail(kErrInvalidParam,
                         u"The final parameter to define_typep must be a valid tag object.");
    SessionInfo* session = call.Session();
    if (!session) return kErrInvalidParam;
    if (!session->FindSubstitutionTagDeep(name).IsEmpty())
        return call.Fail(kErrInvalidParam, AlreadyDefined(name));
    // When no map is returned, this holds the code to answer with.
    int refused = 0;
    Variant* tags = WritableTagMap(call, refused);
    if (!tags) return refused;

    // The constructor flag, description and chain are written to this copy and not to the tag
    // object the page passed in.
    var_ref_t_ copy;
    CopyDefinition(call, *body, copy);
    var_code_t_* code = copy->GetCode();
    if (!code)
        return call.Fail(kErrInvalidParam,
                         u"The final parameter to define_typep must be a valid tag object.");
    code->flags |= var_code_t_::kCodeTypeConstructor;

    // Last parameter first: of parents P, Q the list holds Q's line before P's.
    Ancestors ancestors(session);
    // For T, P, Q, body the count is 4, so Q (2) is read before P (1). If Q's chain is Q, R and
    // P's is P, R, the names gathered are Q, R, P, as the second R is already known, and T's chain
    // becomes T, Q, R, P. With only a name and a body the loop does not run.
    for (int i = count - 2; i >= 1; --i) {
        icu::UnicodeString keyword, value;
        bool hasValue = false;
        call.Keyword(i, keyword, value, hasValue);
        // A leading hyphen marks an option, which keeps it from being looked up as a parent. Only
        // -description with a value has an effect; other options are passed over without an error.
        if (keyword.startsWith(u"-")) {
            if (Is(keyword, "-description") && hasValue) code->description = value;
            continue;
        }
        icu::UnicodeString missing;
        if (!ancestors.Add(keyword, missing)) {
            icu::UnicodeString message(u"Sub-types can not be made from type \"");
            message.append(missing).append(u"\" or it has not been defined.");
            return call.Fail(kErrInvalidParam, message);
        }
    }
    // Emptied first, as the copied definition may bring a chain along. The type's own name has to
    // lead, because Ancestors skips entry 0 when it reads this chain for a later type.
    code->typeChain.clear();
    code->typeChain.push_back(name);
    for (std::string const& parent : ancestors.Names())
        code->typeChain.push_back(icu::UnicodeString::fromUTF8(parent));

    StoreDefinition(session, *tags->GetMap(), name, copy.Get(), state);
    return 0;
}

int DefinePrototype(void* token, int) {
    TagCall call(token);
    if (!call.Valid() || call.Count() < 2) return kErrInvalidParam;
    icu::UnicodeString const name = call.Text(0);
    // Unlike define_typep, this function makes no copy of its own: the flags below are set on the
    // very object passed in, in addition to those it already has.
    Variant* value = call.Param(1);
    SessionInfo* session = call.Session();
    if (!value || !session) return kErrInvalidParam;
    if (!session->FindSubstitutionTagDeep(name).IsEmpty())
        return call.Fail(kErrInvalidParam, AlreadyDefined(name));
    int refused = 0;
    Variant* tags = WritableTagMap(call, refused);
    if (!tags) return refused;
    // Calling the name makes instances of it: it must never change itself.
    value->flags.fetch_or(kVarPrototype | kVarFrozenType | kVarFrozenValue);
    PinContainers(*value);
    StoreDefinition(session, *tags->GetMap(), name, value, call.State());
    return 0;
}

}  // namespace

void TypeTag::Register(TagRegistry* registry) {
    registry->RegTag("Core", "define_prototype", &DefinePrototype, kFunctionFlags,
                     "define_prototype:<name>, <instance>");
    registry->RegTag("Core", "define_typep", &DefineType, kFunctionFlags | kTagRegPassed20, "");
}

}  // namespace orvik
