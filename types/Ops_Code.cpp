// The tag members.
#include "types/Ops_Code.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "capi/orvik.h"
#include "compiler/OrvikPage.h"
#include "compiler/PToken.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "types/FindParamValue.h"
#include "types/MemberCall.h"
#include "value/HandlerRec.h"
#include "value/Prototypes.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// The type name an instance made by "astype" gets when the tag has no type name of its own.
constexpr UChar kNamelessMarker[] = u"_,.\u00B7~^~\u00B7.,_DIS_,.\u00B7~^~\u00B7.,_";

// Selects the option flag Run hands to Execute and the fallback run name. Format derives it from
// the called member name, with kRun standing for "run" and for a name that no branch matches.
enum class Mode { kRun, kEval, kAsType, kAsync };

// The C API takes its UTF-16 text as unsigned short, while ICU and the literals here use char16_t.
// The cast changes the pointer type and copies nothing, so the text must outlive the call it is
// passed to.
unsigned short const* W(char16_t const* text) {
    return reinterpret_cast<unsigned short const*>(text);
}

// Registered tags have a frozen type: every request of the site runs them at once, so their code and
// type names never change after registration.
bool Registered(Variant const* tag) {
    return (tag->flags.load() & kVarFrozenType) != 0;
}

// Returns MemberFail's code so that a caller can refuse and leave in one statement, before it asks
// for changeable code.
int RefuseShared(OPExecState* s) {
    return MemberFail(s, u"A registered tag cannot be changed by its members.", kErrFrozen);
}

// Executes the tag in a child state whose parameters, self and result come from this call. Reading
// goes through the const GetCode; the non-const one is used further down, where the type chain is
// changed. A tag without code yields 0 and an untouched result.
int Run(TExecState* s, Variant* self, Mode mode) {
    var_code_t_ const* code = static_cast<Variant const*>(self)->GetCode();
    if (!code) return 0;
    Variant* name = FindParamValue(s, u"-name");
    Variant* params = FindParamValue(s, u"-params");
    Variant* owner = FindParamValue(s, u"-owner");
    Variant* result = MemberResult(s);

    // Without -name, "->eval" names an eval and "->run" names the other three modes. The string is
    // declared outside the child's block because child.name points into its buffer.
    icu::UnicodeString runName(name ? icu::UnicodeString(name->GetString(s))
                                    : icu::UnicodeString(mode == Mode::kEval ? u"->eval" : u"->run"));
    // The run may replace the parameters this call was given: hold what it uses.
    var_ref_t_ heldParams(params);
    var_ref_t_ heldOwner(owner);
    var_ref_t_ heldSelf(self);

    int options = 0;
    if (mode == Mode::kEval) options = var_code_t_::kRunNoOwnSession;
    if (mode == Mode::kAsType) options = var_code_t_::kRunConstructor;
    if (mode == Mode::kAsync) options = var_code_t_::kRunAsync;

    {
        // The child gets its own block so that it is gone before the held references are removed
        // below.
        TExecState child(s);
        child.name = runName.getTerminatedBuffer();
        child.params = params;
        child.self = owner;
        child.returnValue = result;
        // A tag with automatic output has its text collected in the result, which must be a string
        // first. Its return value is then dropped, because both would otherwise land in the same
        // variant.
        if (code->flags & var_code_t_::kCodeAutoOutput) {
            // The tag's output is the call's result.
            if (result) {
                result->SetType(kStringType, s);
                child.output = result;
            }
            child.returnValue = nullptr;
        } else {
            child.flags.fetch_or(kExecCallBoundary);
        }
        // A registered tag (its type frozen) is shared by every request: its list stays as it is, and
        // its instances get the marker all the same.
        if (mode == Mode::kAsType && code->typeChain.empty() && !Registered(self)) {
            if (var_code_t_* changeable = self->GetCode())
                changeable->typeChain.emplace_back(kNamelessMarker);
        }
        code->Execute(&child, options);
    }
    // An explicit -name becomes the type name of the instance, set after the run because the run
    // produces that instance. A null result has nothing to name and is left alone.
    if (mode == Mode::kAsType && name && result && result->GetReferenceDeep()->type != kNullType)
        result->GetReferenceDeep()->SetTypeName(runName.getTerminatedBuffer());
    heldSelf.Remove(s);
    heldOwner.Remove(s);
    heldParams.Remove(s);
    return 0;
}

// Whether the code runs in this state or one of its callers: its buffers must stay while it does.
bool RunningHere(OPExecState* s, var_code_t_ const* code) {
    // Walks from the current state through its parents and compares buffer addresses, not
    // contents. The null checks matter: without them, a tag with no constants would match a state
    // that has none either.
    CharBuffer const* bytes = code->GetByteCode();
    for (OPExecState* state = s; state; state = state->parent) {
        if (code->constants && state->constants == code->constants) return true;
        if (bytes && state->code == reinterpret_cast<unsigned char const*>(bytes->Data())) return true;
    }
    return false;
}

}  // namespace

// One function serves seven member names and tells them apart by the name used in the call. The
// describing and extending members return early; what remains is turned into a Mode and given to
// Run.
int Ops_Code::Format(void* token, int) {
    auto* s = static_cast<TExecState*>(token);
    Variant* self = MemberSelf(s, kCodeType);
    Variant* result = MemberResult(s);
    if (MemberCalled(s, u"description")) {
        var_code_t_ const* code = static_cast<Variant const*>(self)->GetCode();
        if (result && code) result->SetString(code->description.getBuffer(), code->description.length());
        return 0;
    }
    if (MemberCalled(s, u"sourceinfo")) return 0;
    if (MemberCalled(s, u"addparenttype")) {
        Variant* param = MemberParam(s, 0);
        if (!param) return 0;
        // Takes a copy of the name before the tag is touched. A call without a parameter has
        // already returned 0 by now, even on a registered tag.
        icu::UnicodeString const typeName(*param->GetStringT(s));
        if (Registered(self)) return RefuseShared(s);
        var_code_t_* code = self->GetCode();
        if (!code) return kErrFrozen;
        // Names are appended in call order and duplicates are kept.
        code->typeChain.push_back(typeName);
        return 0;
    }
    Mode mode = Mode::kRun;
    if (MemberCalled(s, u"eval")) mode = Mode::kEval;
    if (MemberCalled(s, u"astype")) mode = Mode::kAsType;
    if (MemberCalled(s, u"asasync")) mode = Mode::kAsync;
    return Run(s, self, mode);
}

// Works in three stages: refuse tags that must not change, build the new parts in local owners,
// then install them one by one. Nothing in the tag is altered before the compiler has returned 0.
int Ops_Code::CompileCAPI(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    Variant* self = MemberSelf(s, kCodeType);
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"compile requires 1 parameter: the source to compile from");
    std::string source;
    param->GetStringT(s)->toUTF8String(source);
    if (Registered(self)) return RefuseShared(s);
    var_code_t_* code = self->GetCode();
    if (!code) return kErrFrozen;
    // Installing deletes the old constants, and a running state still points at them. A tag that
    // compiles new code into itself from its own body is stopped here.
    if (RunningHere(s, code)) return MemberFail(s, u"A tag cannot be compiled while it runs.");

    // Made here and installed only when the compiler succeeds: a failed compilation leaves the tag as
    // it was.
    CharBuffer text(source.data(), static_cast<int>(source.size()));
    auto bytes = std::make_unique<CharBuffer>();
    auto debug = std::make_unique<CharBuffer>();
    auto constants = std::make_unique<var_list_t_>();
    auto handlers = std::make_unique<std::list<handler_rec_t>>();
    // Spans the source from offset 0 to its full length. It points into text, which therefore has
    // to live until BuildByteStream is done.
    PToken whole{text.Data(), 0, text.Length(), 0, 0};
    OrvikPage page;
    int compiled = 0;
    try {
        compiled = page.BuildByteStream(bytes.get(), debug.get(), constants.get(), handlers.get(),
                                        "->compile", whole, s->session, 0);
    } catch (...) {
        // Clearing needs the execution state, which the unique_ptr cannot supply when it deletes
        // the list, so it is done by hand on both failure paths.
        constants->clear(s);
        throw;
    }
    if (compiled != 0) {
        constants->clear(s);
        // The compiler's own message is preferred, with a general one when it is empty. The
        // compiler's code is passed on as the error code.
        icu::UnicodeString message = icu::UnicodeString::fromUTF8(page.GetErrorText());
        if (message.isEmpty()) message = u"The source could not be compiled.";
        return MemberFail(s, message, compiled);
    }
    // From here on nothing returns early, so the parts are replaced together. Each release() hands
    // a buffer to the tag.
    code->SetCode(bytes.release());
    code->slotReads = std::move(page.SlotReads());
    delete code->debugOffsets;
    code->debugOffsets = debug.release();
    // The old list is cleared with the state before it is deleted. The null test guards the clear
    // call, since delete accepts null by itself.
    if (code->constants) code->constants->clear(s);
    delete code->constants;
    code->constants = constants.release();
    code->SetHandlers(handlers.release());
    return 0;
}

// Builds the array through the C API and stops at the first call that fails, returning that call's
// code.
int Ops_Code::ParamInfo(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    var_code_t_ const* code = static_cast<Variant const*>(MemberSelf(s, kCodeType))->GetCode();
    Variant* list = nullptr;
    int rc = orvik_typeAllocArray(token, &list, 0, nullptr);
    if (rc != 0) return rc;
    int index = 0;
    // The conditional yields a temporary vector, so the loop walks a copy of the parameters that
    // lives until the loop ends. A tag without code gives an empty array.
    for (TagParamInfo const& param : code ? code->params : std::vector<TagParamInfo>()) {
        Variant* info = nullptr;
        Variant* name = nullptr;
        Variant* type = nullptr;
        Variant* required = nullptr;
        // The chain stops at the first non-zero code, which stays in rc. The three values are made
        // before they are attached, and index advances in the last step: two parameters land at 0
        // and 1.
        if ((rc = orvik_typeAllocOneOffW(token, W(u"TagParamInfo"), nullptr, &info)) != 0 ||
            (rc = orvik_typeAllocStringW(token, &name, W(param.name.getBuffer()), param.name.length())) !=
                0 ||
            (rc = orvik_typeAllocStringW(token, &type, W(param.typeName.getBuffer()),
                                         param.typeName.length())) != 0 ||
            (rc = orvik_typeAllocBoolean(token, &required, param.required ? 1 : 0)) != 0 ||
            (rc = orvik_typeAddMemberW(token, info, W(u"paramName"), name)) != 0 ||
            (rc = orvik_typeAddMemberW(token, info, W(u"paramType"), type)) != 0 ||
            (rc = orvik_typeAddMemberW(token, info, W(u"isRequired"), required)) != 0 ||
            (rc = orvik_arraySetElement(token, list, index++, info)) != 0)
            return rc;
    }
    return orvik_returnTagValue(token, list);
}

int Ops_Code::ReturnType(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    var_code_t_ const* code = static_cast<Variant const*>(MemberSelf(s, kCodeType))->GetCode();
    icu::UnicodeString const type = code ? code->returnType : icu::UnicodeString();
    // The length is passed along because getBuffer does not promise a terminating zero. A tag
    // without code returns an empty string.
    return orvik_returnTagValueStringW(token, W(type.getBuffer()), type.length());
}

void Ops_Code::AddMembers(var_hash_map_t_& table) {
    // These names must match the ones Format compares with. A name added here without a branch
    // there would run the tag, which is how "run" itself works.
    for (UChar const* name :
         {u"description", u"run", u"eval", u"addparenttype", u"astype", u"asasync", u"sourceinfo"})
        AddNativeMember(table, icu::UnicodeString(name), &Ops_Code::Format);
    AddNativeMember(table, icu::UnicodeString(u"compile"), &Ops_Code::CompileCAPI);
    AddNativeMember(table, icu::UnicodeString(u"paraminfo"), &Ops_Code::ParamInfo);
    AddNativeMember(table, icu::UnicodeString(u"returntype"), &Ops_Code::ReturnType);
}

}  // namespace orvik
