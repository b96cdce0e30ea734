/*
 * Turns the parameters of a define_tagp call into a tag stored in a map. The compiled body is
 * copied first, then Definition applies one keyword after another to that copy, the optional
 * parameters are added, and a plain definition is checked against names already in use. Only then
 * does Store write the copy, under the write lock of the session that owns the map. Each failure
 * returns before Store runs. Values pushed out of a map are kept in references declared outside
 * the lock's scope, so they are released after it ends.
 */
#include "tags/language/DefineTag.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

using tag_text::Is;

// kNone and kReplace store in the same way, but only kNone has the name checked for an earlier
// definition. kHigh and kLow keep the existing value and add the new one beside it.
enum class Priority { kNone, kReplace, kHigh, kLow };

// The entry of the site map that -rpc or -soap definitions go to, found or made, under the site's
// write lock. Requests copy the site's values without the lock, so the map is never changed in
// place: the caller stores a changed copy in the entry.
var_ref_t_* SiteMapEntry(SessionInfo* site, char16_t const* name) {
    Variant* variables = site ? site->GetVariables() : nullptr;
    var_hash_map_t_* map = variables ? variables->GetMap() : nullptr;
    if (!map) return nullptr;
    // The subscript makes the entry when the name is missing, so the first -rpc or -soap
    // definition needs no separate setup.
    var_ref_t_& entry = (*map)[icu::UnicodeString(name)];
    Variant* target = entry.AssureVar(nullptr);
    if (target->type != kMapType) target->SetType(kMapType, nullptr);
    // The type is tested again after SetType, so the caller never gets an entry whose value is not
    // a map.
    return target->type == kMapType ? &entry : nullptr;
}

// The user a privileged tag runs as: the calling context's own, else the nearest one up its chain.
std::uint32_t RunAsUser(SessionInfo* session) {
    std::uint32_t const own = session->GetOwnUser().fID;
    // An ID of 0 counts as having no user of its own.
    return own != 0 ? own : session->GetUser().fID;
}

// State gathered over the keywords of one call. Most of them write straight into the copied code,
// while priority, site map and optional parameters wait here until all keywords are read. It holds
// references to the call and the code, so it must not outlive either.
struct Definition {
    Definition(TagCall const& c, var_code_t_& target) : call(c), code(target) {}

    TagCall const& call;
    var_code_t_& code;
    Priority priority = Priority::kNone;
    char16_t const* siteMap = nullptr;  // "__RPC__" or "__SOAP__"
    std::vector<TagParamInfo> optional;
    // Remembers which kind of parameter was declared last, so that -type knows whether to look in
    // the waiting optional list or in the code's own parameters.
    enum { kNoParam, kRequired, kOptional } last = kNoParam;

    int Apply(int i);
};

// Applies parameter i and returns 0 to go on, or an error code that ends the definition. Keywords
// act in the order given, so of two -description values the later one stays.
int Definition::Apply(int i) {
    icu::UnicodeString name, value;
    bool hasValue = false;
    call.Keyword(i, name, value, hasValue);
    if (Is(name, "-required")) {
        // Without a value nothing is declared and `last` stays as it was, so a -type that follows
        // still belongs to the parameter before.
        if (hasValue) {
            code.AddParamName(value.getTerminatedBuffer(), true, u"null");
            last = kRequired;
        }
    } else if (Is(name, "-optional")) {
        if (hasValue) {
            TagParamInfo param;
            param.name = value;
            // Held back rather than added at once, so required parameters are added first:
            // -optional=a, -required=b adds b, then a.
            optional.push_back(param);
            last = kOptional;
        }
    } else if (Is(name, "-type")) {
        if (!hasValue) return 0;
        // For -required=a, -optional=b, -type=integer the type goes to b in the waiting list.
        // Without the -optional it goes to a, the last parameter in the code.
        if (last == kOptional && !optional.empty())
            optional.back().typeName = value;
        else if (!code.params.empty())
            code.params.back().typeName = value;
        else
            return call.Fail(
                kErrInvalidParam,
                u"The -type keyword can only be specified after a -required or -optional keyword.");
    } else if (Is(name, "-priority")) {
        if (!hasValue) return 0;
        // Any other value leaves the priority as it was and raises no error.
        if (Is(value, "replace"))
            priority = Priority::kReplace;
        else if (Is(value, "high"))
            priority = Priority::kHigh;
        else if (Is(value, "low"))
            priority = Priority::kLow;
    } else if (Is(name, "-criteria")) {
        // Only compiled criteria: they run as byte code with the body's constants.
        Variant* given = call.Param(i);
        // Takes the value from the parameter itself, because Keyword hands out text and the
        // criteria are needed as a code value.
        var_pair_t_ const* pair =
            given && given->type == kPairType ? static_cast<Variant const*>(given)->GetPair() : nullptr;
        Variant const* criteria =
            pair && pair->second.Get() ? pair->second.Get()->GetReferenceDeep() : nullptr;
        var_code_t_ const* source = criteria && criteria->type == kCodeType ? criteria->GetCode() : nullptr;
        if (CharBuffer const* bytes = source ? source->GetByteCode() : nullptr) {
            // The copied body may already have criteria, which the new ones replace. The bytes are
            // copied so that the code does not depend on how long the parameter lives.
            delete code.criteria;
            code.criteria = new CharBuffer(*bytes);
        }
    } else if (Is(name, "-container")) {
        // Flags are added with "or", so those the compiled body already carries are kept.
        code.flags |= var_code_t_::kCodeContainer;
    } else if (Is(name, "-looping")) {
        code.flags |= var_code_t_::kCodeLooping;
    } else if (Is(name, "-async")) {
        code.flags |= var_code_t_::kCodeAsync;
    } else if (Is(name, "-autooutput")) {
        code.flags |= var_code_t_::kCodeAutoOutput;
    } else if (Is(name, "-rpc")) {
        // One pointer serves both keywords, so when -rpc and -soap are both given the later one
        // decides the map.
        siteMap = u"__RPC__";
    } else if (Is(name, "-soap")) {
        siteMap = u"__SOAP__";
    } else if (Is(name, "-description")) {
        if (hasValue) code.description = value;
    } else if (Is(name, "-returntype")) {
        if (hasValue) code.returnType = value;
    } else if (Is(name, "-privileged")) {
        // The user is settled when the tag is defined, not when it is called.
        code.privilegedUser = RunAsUser(call.Session());
    } else {
        icu::UnicodeString message(u"The parameter ");
        message.append(name).append(u" was not recognized.");
        return call.Fail(kErrInvalidParam, message);
    }
    return 0;
}

// Stores `copy` under the name in the tag map, as an alternative of an entry already there when the
// priority asks for one. Caller holds the map's owner's write lock; a replaced value goes to
// `displaced`, to be released once the lock is let go.
void Store(var_hash_map_t_& map, icu::UnicodeString const& name, Variant* copy, Priority priority,
           OPExecState* state, var_ref_t_& displaced) {
    // A new name gives an empty entry here, so `existing` is null and even a high or low priority
    // stores the value plainly.
    var_ref_t_& entry = map[name];
    Variant* existing = entry.Get();
    bool const alternative = existing && (priority == Priority::kHigh || priority == Priority::kLow);
    if (!alternative) {
        // This second reference keeps the old value alive when entry.Set drops its own, so the
        // release does not happen under the lock.
        displaced.Assign(entry, state);
        entry.Set(copy, state);
        return;
    }
    // The first alternative turns the single value into a marked array that begins with it.
    // Starting from A, adding B as high gives B, A, and adding C as low gives B, A, C.
    if (existing->type != kArrayType) {
        Variant* list = NewVariant(state);
        list->SetType(kArrayType, state);
        list->flags.fetch_or(kVarCodeArray);
        list->GetArray()->push_back(state, entry);
        entry.Set(list, state);
        existing = list;
    }
    var_list_t_* list = existing->GetArray();
    if (!list) return;
    if (priority == Priority::kHigh)
        list->push_front(state, var_ref_t_(copy));
    else
        list->push_back(state, var_ref_t_(copy));
}

}  // namespace

Variant* WritableTagMap(TagCall const& call, int& refused) {
    SessionInfo* session = call.Session();
    Variant* tags = session ? session->GetTagRegistry() : nullptr;
    refused = 0;
    // Only a frozen value refuses the write. A map with just its type frozen still takes new
    // entries.
    if (tags && tags->GetMap() && !(tags->flags.load() & kVarFrozenValue)) return tags;
    if (tags && (tags->flags.load() & kVarFrozenValue))
        refused = kErrFrozen;
    else
        refused = call.Fail(kErrNilPointer, u"Could not access the tag map.");
    return nullptr;
}

void CopyDefinition(TagCall const& call, Variant const& body, var_ref_t_& copy) {
    OPExecState* state = call.State();
    copy.Set(NewVariant(state), state);
    // Keywords change this copy only, so the compiled body stays as it was for the next run of the
    // same definition.
    copy->OpAssign(state, body);
    var_code_t_* code = copy->GetCode();
    // `state` is the call of the defining tag itself, so its parent is the code that contains the
    // definition.
    if (OPExecState* caller = state->parent; code && caller && caller->document)
        code->SetDefiningDocRec(caller->document);
}

void StoreDefinition(SessionInfo* owner, var_hash_map_t_& map, icu::UnicodeString const& name, Variant* value,
                     OPExecState* state) {
    var_ref_t_ displaced;
    {
        // The inner block ends the lock before the displaced value is removed.
        StSessionWriteLock hold(owner);
        Store(map, name, value, Priority::kReplace, state, displaced);
    }
    displaced.Remove(state);
}

int DefineTagFunction(void* token, int) {
    TagCall call(token);
    int const count = call.Count();
    // A name and a body are the least a call needs. With exactly these two the keyword loop below
    // does not run.
    if (!call.Valid() || count <= 1) return kErrInvalidParam;
    OPExecState* state = call.State();
    icu::UnicodeString const name = call.Text(0);
    Variant* body = call.Param(count - 1);
    if (!body || body->type != kCodeType)
        return call.Fail(kErrInvalidParam, u"The final parameter to define_tagp must be a valid tag object.");

    SessionInfo* session = call.Session();
    int refused = 0;
    Variant* tags = WritableTagMap(call, refused);
    if (!tags) return refused;

    var_ref_t_ copy;
    CopyDefinition(call, *body, copy);
    var_code_t_* code = copy->GetCode();
    if (!code)
        return call.Fail(kErrInvalidParam, u"The final parameter to define_tagp must be a valid tag object.");

    Definition definition(call, *code);
    // The first and last parameters are left out: of five, 0 is the name, 1 to 3 are keywords and
    // 4 is the body.
    for (int i = 1; i < count - 1; ++i)
        if (int const keyword = definition.Apply(i); keyword != 0) return keyword;
    for (TagParamInfo const& param : definition.optional) {
        icu::UnicodeString paramName(param.name), typeName(param.typeName);
        code->AddParamName(paramName.getTerminatedBuffer(), false,
                           param.typeName.isEmpty() ? nullptr : typeName.getTerminatedBuffer());
    }

    if (!definition.siteMap && definition.priority == Priority::kNone) {
        // While a type is being set up only its own map is searched, so a member may have the name
        // of a tag defined elsewhere. Otherwise the deep lookup decides.
        if (session->GetFlags() & kSessionTypeInit) {
            var_hash_map_t_ const* own = tags->GetMap();
            if (own->find(name) != own->end()) {
                icu::UnicodeString message(u"The tag \"");
                message.append(name).append(u"\" was already defined within this type.");
                return call.Fail(kErrInvalidParam, message);
            }
        } else if (!session->FindSubstitutionTagDeep(name).IsEmpty()) {
            icu::UnicodeString message(u"The tag \"");
            message.append(name).append(u"\" was already defined.");
            return call.Fail(kErrInvalidParam, message);
        }
    }

    // Declared before the locks below, so it is destroyed after them on an early return too.
    var_ref_t_ displaced;
    var_ref_t_ former;  // a site map replaced below, released after the lock
    if (definition.siteMap) {
        // Shared by every request of the site. The copy of a map of tags runs no script.
        SessionInfo* site = SessionInfo::GetSiteSession(-1);
        StSessionWriteLock hold(site);
        var_ref_t_* entry = SiteMapEntry(site, definition.siteMap);
        if (!entry) return call.Fail(kErrNilPointer, u"Could not access the tag map.");
        // Builds the new map beside the old one and swaps the entry at the end, so a request that
        // still holds the old map sees it unchanged.
        var_ref_t_ changed(NewVariant(state));
        changed->OpAssign(state, **entry);
        // Carries over the frozen-type mark, which MakeSoapMap sets on "__SOAP__".
        changed->flags.fetch_or((*entry)->flags.load() & kVarFrozenType);
        // The priority is fixed here, so a site map holds one value per name and -priority adds no
        // alternatives.
        Store(*changed->GetMap(), name, copy.Get(), Priority::kReplace, state, displaced);
        former = *entry;
        *entry = changed;
    } else {
        StSessionWriteLock hold(session);
        Store(*tags->GetMap(), name, copy.Get(), definition.priority, state, displaced);
    }
    displaced.Remove(state);
    return 0;
}

}  // namespace orvik
