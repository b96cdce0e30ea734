/*
 * Builds typed values from the parameters of a type tag, and converts or references existing
 * values. A Format method resolves the tag's parameters into a Params object, reads them with
 * references followed, and writes the result into the caller's output; string does the same
 * through a plain function that receives a call token. Maps can also be filled from argument lists
 * that are already evaluated: those two routes check the whole list first and return false before
 * touching the output, which leaves the caller free to use Format. For containers, SetType has to
 * come before the container is fetched. Register puts one shared set of tag objects into the
 * registry.
 */
#include "tags/language/DataTypeTags.h"

#include <deque>

#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/Tag.h"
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

constexpr char kModuleName[] = "OrvikTags";
// Shared by the initializers that are tag objects; "reference" and "string" are registered with
// their own combinations.
constexpr int kInitializerFlags = kTagRegTypeInit | kTagRegPassed20 | kTagRegPassed40;

// The resolved parameters of one call.
class Params {
public:
    // Resolving happens once, here, and needs a non-null tag, so the Format methods test the tag
    // first. The handles live in fPairs; keep this object alive while using pointers obtained from
    // First or Second.
    Params(Tag const* tag, SessionInfo* session) { tag->Resolve(&fPairs, session); }
    std::size_t Count() const { return fPairs.size(); }
    // Part one or two of parameter i, references followed; null outside the parameters.
    Variant* First(std::size_t i) { return Deep(i < fPairs.size() ? fPairs[i].first.Get() : nullptr); }
    // For a parameter written as name=value this is the value; a parameter without one gives null,
    // just as an index past the end does.
    Variant* Second(std::size_t i) { return Deep(i < fPairs.size() ? fPairs[i].second.Get() : nullptr); }
    std::deque<var_pair_t_>* Pairs() { return &fPairs; }

private:
    static Variant* Deep(Variant* v) { return v ? v->GetReferenceDeep() : nullptr; }
    std::deque<var_pair_t_> fPairs;
};

// The state recorded in the tag is preferred; the innermost running state is the fallback for a
// null tag or one that carries none.
OPExecState* StateOf(Tag const* tag) {
    return tag && tag->state ? tag->state : GetInnermostExecState();
}

// A new value holding a copy of `source` (null: a null value), counted by the handle.
var_ref_t_ CopyOf(Variant const* source, OPExecState* state) {
    // A fresh value is made instead of sharing the source, so that assigning to an element of the
    // new array or pair does not change the variable it was built from.
    var_ref_t_ copy(NewVariant(state));
    if (source) copy->OpAssign(state, *source);
    return copy;
}

// The number of UTF-16 units after the first "." of the first string on the value's parent chain.
unsigned int PrecisionShown(Variant const* value, OPExecState* state) {
    // The walk goes up the parents so that a type derived from string is found as well. It ends at
    // the first string, even if that has no dot; without any string the answer is 0.
    for (Variant const* v = value; v; v = v->ParentLink()) {
        if (v->type != kStringType) continue;
        UChar const* text = v->GetString(state);
        icu::UnicodeString const shown(text ? text : u"");
        int32_t const dot = shown.indexOf(u'.');
        // For "3.250" the length is 5 and the dot is at 1, giving 5 - 1 - 1 = 3; "7" has no dot
        // and gives 0.
        return dot < 0 ? 0 : static_cast<unsigned int>(shown.length() - dot - 1);
    }
    return 0;
}

void RegisterOne(TagRegistry* registry, char16_t const* name, SubstitutionTag* tag,
                 char16_t const* description, int flags) {
    registry->RegTag(name, tag, description, flags);
}

// string: the typed text of its parameter, or the empty string.
int StringInitializer(void* token, int) {
    TagCall call(token);
    Variant* result = call.Result();
    if (!result) return 0;
    icu::UnicodeString const text =
        call.Count() > 0 ? TextOf(call.Param(0), call.State()) : icu::UnicodeString();
    // An empty result is written explicitly when there is no parameter. The length goes along
    // because ICU's buffer need not be zero-terminated.
    result->SetString(text.getBuffer(), text.length());
    return 0;
}

// The pair that argument i of a call is, after references; null when it is no pair with both parts.
var_pair_t_ const* PairArgument(var_list_t_* list, unsigned int i, OPExecState* state) {
    // The list must not be null and i must lie inside it; callers check both. The type is tested
    // before the pair is fetched.
    Variant const* e = (*list)[i].AssureVar(state)->GetReferenceDeep();
    var_pair_t_ const* pair = e->type == kPairType ? e->GetPair() : nullptr;
    return pair && pair->first.Get() && pair->second.Get() ? pair : nullptr;
}

}  // namespace

char const* DataTypeTag::GetModuleName() const {
    return kModuleName;
}

void OrvikIntegerDataType::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    Params params(tag, session);
    Variant* given = params.First(0);
    // A call without parameters gives the type's zero value, so a bare integer is 0.
    if (!given) {
        output->SetInt64(0);
    } else if (given->type == kIntegerType) {
        // A copy keeps the number's data members, such as its format.
        output->OpAssign(StateOf(tag), *given);
    } else {
        output->SetInt64(given->GetInt64());
    }
}

void OrvikDecimalDataType::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    Params params(tag, session);
    Variant* given = params.First(0);
    if (!given) {
        output->SetDouble(0.0, 0);
    } else if (given->type == kDecimalType) {
        output->OpAssign(StateOf(tag), *given);
    } else {
        // A value of another type brings its number and the decimals its text shows: the string
        // "2.50" is stored as 2.5 with precision 2, an integer 7 with precision 0.
        output->SetDouble(given->GetDouble(), PrecisionShown(given, StateOf(tag)));
    }
}

void OrvikBoolDataType::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    Params params(tag, session);
    Variant* given = params.First(0);
    // No parameter counts as false.
    output->SetBool(given ? given->GetBool() : false);
}

void OrvikArrayDataType::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = StateOf(tag);
    Params params(tag, session);
    output->SetType(kArrayType, state);
    var_list_t_* list = output->GetArray();
    if (!list) return;
    for (std::size_t i = 0; i < params.Count(); ++i) {
        Variant* value = params.Second(i);
        // A parameter whose value is missing or null becomes a plain element, otherwise a pair. So
        // array(1, 'a'=2) has two elements, the number 1 and the pair of 'a' and 2, while 'a'=null
        // adds just 'a'.
        if (!value || value->type == kNullType) {
            list->push_back(state, CopyOf(params.First(i), state));
            continue;
        }
        var_ref_t_ first = CopyOf(params.First(i), state);
        var_ref_t_ second = CopyOf(value, state);
        var_ref_t_ element(NewVariant(state));
        // Both parts are copies already, so the pair takes their handles without copying again.
        element->SetPair(state, first, second);
        list->push_back(state, element);
    }
}

// Makes `output` a map of the names and values that `part(i, name, value)` gives for i below `count`
// (false: none at i, passed over).
template <typename Part>
void FillMap(Variant* output, OPExecState* state, unsigned int count, Part const& part) {
    static icu::UnicodeString const kNoName;
    output->SetType(kMapType, state);
    var_hash_map_t_* map = output->GetMap();
    if (!map) return;
    for (unsigned int i = 0; i < count; ++i) {
        // The callback must set both pointers to non-null values whenever it returns true, since
        // they are dereferenced below without a test.
        Variant const* name = nullptr;
        Variant const* value = nullptr;
        if (!part(i, name, value)) continue;
        icu::UnicodeString const* key = name->GetReferenceDeep()->GetStringT(state);
        // Indexing by name finds or makes the entry, so a repeated name reuses it and the last
        // value wins: a=1 followed by a=2 leaves one entry holding 2. A name that yields no string
        // is filed under the empty key.
        Variant* entry = (*map)[key ? *key : kNoName].AssureVar(state);
        entry->OpAssign(state, *value->GetReferenceDeep());
    }
}

bool OrvikMapDataType::FormatArguments(var_list_t_* arguments, Variant* output, OPExecState* state) {
    // A null list counts as empty: both loops are skipped, and the result is an empty map and
    // true.
    unsigned int const count = arguments ? arguments->size() : 0;
    // A name without value (or a pair without a part) is read the call node's way.
    for (unsigned int i = 0; i < count; ++i)
        if (!PairArgument(arguments, i, state)) return false;
    // Without an output the call only answers whether the list could be taken, which the loop
    // above has just settled.
    if (!output) return true;
    FillMap(output, state, count, [&](unsigned int i, Variant const*& name, Variant const*& value) {
        // Looked at again: a hook that an assignment ran may have changed the list.
        var_pair_t_ const* pair = i < arguments->size() ? PairArgument(arguments, i, state) : nullptr;
        // Skips only this entry; the ones after it are still tried.
        if (!pair) return false;
        name = pair->first.Get();
        value = pair->second.Get();
        return true;
    });
    return true;
}

bool OrvikMapDataType::FormatEntries(var_list_t_* entries, Variant* output, OPExecState* state) {
    unsigned int const count = entries ? entries->size() : 0;
    // The list is flat, name then value, so an odd count would leave a name without its value and
    // is refused.
    if (count % 2) return false;
    for (unsigned int i = 0; i < count; ++i)
        if (!(*entries)[i].Get()) return false;
    if (!output) return true;
    FillMap(output, state, count / 2, [&](unsigned int i, Variant const*& name, Variant const*& value) {
        // The higher of the two indexes is tested, which covers both. With four entries, i = 0
        // reads 0 and 1, and i = 1 reads 2 and 3. The size is read anew because assignments made
        // meanwhile may have shortened the list.
        if (2 * i + 1 >= entries->size()) return false;
        name = (*entries)[2 * i].Get();
        value = (*entries)[2 * i + 1].Get();
        return name && value;
    });
    return true;
}

void OrvikMapDataType::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = StateOf(tag);
    Params params(tag, session);
    output->SetType(kMapType, state);
    var_hash_map_t_* map = output->GetMap();
    if (!map) return;
    for (std::size_t i = 0; i < params.Count(); ++i) {
        Variant* name = params.First(i);
        icu::UnicodeString const* key = name ? name->GetStringT(state) : nullptr;
        // Params has already followed the references of the name, so none are followed here. A
        // parameter without a usable name is stored under the empty key.
        Variant* entry = (*map)[key ? *key : icu::UnicodeString()].AssureVar(state);
        if (Variant* value = params.Second(i))
            entry->OpAssign(state, *value);
        else
            entry->Init();
    }
}

void OrvikPairDataType::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = StateOf(tag);
    Params params(tag, session);
    if (params.Count() == 0) {
        // An output that is a pair already is reset first, so that parts from an earlier use do
        // not show up in the new, empty pair.
        if (output->type == kPairType) output->Init();
        output->SetType(kPairType, state);
        return;
    }
    // Only the first parameter is used: pair('a'=1) gives 'a' and 1, and pair('a') gives 'a' and
    // null. Both copies are made before the output is changed, in case a part refers to the output
    // itself.
    var_ref_t_ first = CopyOf(params.First(0), state);
    var_ref_t_ second = CopyOf(params.Second(0), state);
    output->SetPair(state, first, second);
}

void OrvikNullDataType::Format(Tag const* tag, Variant* output, SessionInfo*) {
    if (!tag || !output) return;
    // No Params object is built, so parameters written in the call are not resolved.
    output->Init();
}

void OrvikCodeDataType::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    // The parameters are resolved but not read; the result starts with an empty tag list whatever
    // they are.
    Params params(tag, session);
    output->SetType(kCodeType, StateOf(tag));
    if (var_code_t_* code = output->GetCode()) code->SetCode(new var_code_t_::TagList());
}

void OrvikDataType::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = StateOf(tag);
    Params params(tag, session);
    // One object serves two registered names, so the name used in the call, held in the tag's
    // value, selects the behaviour.
    Variant const* name = tag->value.Get();
    icu::UnicodeString const* called = name ? name->GetReferenceDeep()->GetStringT(state) : nullptr;
    if (!called) return;
    if (Is(*called, "orvik_datatype")) {
        // The conversion needs the value and a type keyword; with fewer parameters the output
        // stays as it was.
        if (params.Count() < 2) return;
        Variant* value = params.First(0);
        // The keywords are tested in a fixed order, so integer wins over decimal and decimal over
        // string if several are given. With none of them the value is copied unchanged.
        if (tag->ParamIsDefined("-orvikInteger", params.Pairs())) {
            output->SetInt64(value->GetInt64());
        } else if (tag->ParamIsDefined("-orvikDecimal", params.Pairs())) {
            output->SetDouble(value->GetDouble(), 0);
        } else if (tag->ParamIsDefined("-orvikString", params.Pairs())) {
            UChar const* text = value->GetString(state);
            output->SetString(text ? text : u"", -1);
        } else {
            output->OpAssign(state, *value);
        }
    } else if (Is(*called, "reference")) {
        // First follows references, so a reference to a reference leads straight to the final
        // value and no chain builds up.
        Variant* target = params.First(0);
        if (!target)
            throw OPWhatShouldReallyBeAnOCAPIReturnCode("The \"reference\" tag requires a single parameter.",
                                                        kErrInvalidParam);
        output->SetReference(target);
        // The assignment that takes the result makes its target a reference too.
        output->flags.fetch_or(kVarMakeReference);
    }
}

void OrvikDataType::Register(TagRegistry* registry) {
    // Stateless, so one set serves every registry and every start of a site: a replaced tag object is
    // never destroyed, and a set made at each start would stay for good.
    static auto* const conversion = new OrvikDataType;
    // Function-local statics are initialised once, on the first call, and the language makes that
    // safe between threads.
    static auto* const integer = new OrvikIntegerDataType;
    static auto* const decimal = new OrvikDecimalDataType;
    static auto* const boolean = new OrvikBoolDataType;
    static auto* const array = new OrvikArrayDataType;
    static auto* const map = new OrvikMapDataType;
    static auto* const pair = new OrvikPairDataType;
    static auto* const null = new OrvikNullDataType;
    static auto* const code = new OrvikCodeDataType;
    RegisterOne(registry, u"orvik_datatype", conversion, u"", 0);
    RegisterOne(registry, u"integer", integer, u"Integer type initializer.", kInitializerFlags);
    RegisterOne(registry, u"decimal", decimal, u"Decimal type initializer.", kInitializerFlags);
    RegisterOne(registry, u"boolean", boolean, u"Bool type initializer.", kInitializerFlags);
    RegisterOne(registry, u"array", array, u"Array type initializer.", kInitializerFlags);
    RegisterOne(registry, u"map", map, u"Map type initializer.", kInitializerFlags);
    RegisterOne(registry, u"pair", pair, u"Pair type initializer.", kInitializerFlags);
    RegisterOne(registry, u"null", null, u"Null type initializer.", kInitializerFlags);
    // This shares the conversion object with "orvik_datatype" and lacks the type initializer flag,
    // as it yields a reference instead of a new typed value.
    RegisterOne(registry, u"reference", conversion, u"Creates a reference to another type.",
                kTagRegPassed20 | kTagRegPassed40);
    RegisterOne(registry, u"tag", code, u"Tag type initializer.", kInitializerFlags);
    // The only one registered as a function with a module name instead of as a tag object.
    registry->RegTag(u"Core", u"string", &StringInitializer, kTagRegTypeInit | kTagRegPassed40,
                     u"Creates a new string.");
}

}  // namespace orvik
