// The members every value answers. "self" below is the call's self as given; the final value is self
// with its references followed.
#include "types/Ops_Null.h"

#include <libxml/xmlreader.h>

#include <cstring>
#include <memory>
#include <string>

#include "capi/orvik_internal.h"
#include "foundation/CharBuffer.h"
#include "foundation/osDataStream.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "tags/xml/XMLStream.h"
#include "tags/xml/XMLType.h"
#include "types/MemberCall.h"
#include "value/Prototypes.h"
#include "value/SafeXML.h"
#include "value/Variant.h"
#include "value/VariantOldStream.h"
#include "value/VariantXML.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

OPExecState* State(void* token) {
    return static_cast<OPExecState*>(token);
}

// The final value, or a failure when there is none or it is frozen (the value model reports that).
Variant* Changeable(OPExecState* s, char const* operation) {
    Variant* final = MemberFinal(s);
    if (!final || final->RefuseIfFrozenValue(operation)) return nullptr;
    return final;
}

// Clears each reference on the way from self to the final value, which itself stays untouched. If
// a refers to b and b refers to 5, a and b both become null and 5 remains. A frozen link stops the
// walk with kErrFrozen; the links before it are already cleared by then.
int DetachReference(OPExecState* s) {
    for (Variant* current = s->self; current && current->type == kReferenceType;) {
        if (current->RefuseIfFrozenValue("detachreference")) return kErrFrozen;
        // Read before Init, which makes the link null and so loses the way to the next one.
        Variant* target = current->GetReference();
        current->Init();
        current = target;
    }
    return 0;
}

// Writes the data members and tag members of self, then those of each parent in brackets. With S,
// P and N for the texts of self, its parent and a final null value, the result is "S: (P), (N)".
void Dump(OPExecState* s, Variant* self, Variant* result) {
    icu::UnicodeString text;
    auto const maps = [&](Variant* v) {
        text += v->GetDataMembers()->GetString(s);
        text += u" ";
        Variant* tags = v->GetTagMembers();
        if (tags) text += tags->GetString(s);
    };
    maps(self);
    text += u": (";
    for (Variant* p = self->GetParent(); p; p = p->GetParent()) {
        maps(p);
        text += u")";
        if (p->type == kNullType) break;  // a null value has no parent
        text += u", (";
    }
    result->SetString(text.getBuffer(), text.length());
}

// Keeps the parameters as an array in the data members of self, where an earlier format is
// replaced. A call without parameters leaves an empty array.
int SetFormat(OPExecState* s) {
    Variant* self = s->self;
    // The frozen test looks at the final value, while the members changed below are those of self,
    // which may be a reference to it.
    if (!self || self->GetReferenceDeep()->RefuseIfFrozenValue("setformat")) return kErrFrozen;
    static icu::UnicodeString const key(kFormattingFlags, -1, US_INV);
    var_hash_map_t_* members = self->GetDataMembers()->GetMap();
    if (!members) return kErrFrozen;
    Variant* flags = (*members)[key].AssureVar(s);
    flags->Init();
    flags->SetType(kArrayType, s);
    var_list_t_* list = flags->GetArray();
    if (var_list_t_ const* params = MemberParams(s); list && params) *list = *params;
    // A cached text may have been made with the previous format. The flag is dropped on self and
    // on the final value, since these are two variants when self is a reference.
    self->flags.fetch_and(~kVarTextCached);
    self->GetReferenceDeep()->flags.fetch_and(~kVarTextCached);
    return 0;
}

// Moves the content of the parameter's final value into the final value of self. The count is
// checked first, which is why the parameter is then used without a null test.
int Steal(OPExecState* s) {
    if (MemberParamCount(s) != 1)
        return MemberFail(s, u"null->steal requires only one parameter: the type instance to steal from");
    Variant* final = MemberFinal(s);
    Variant* source = MemberParam(s, 0)->GetReferenceDeep();
    // Stealing from itself must stop here, as a value cannot give up its content and receive it at
    // once. It counts as success.
    if (!final || source == final) return 0;
    // Taking over a constant would empty it for every later run of the cached code.
    if (source->RefuseIfFrozenValue("steal")) return kErrFrozen;
    // An extra reference keeps the source alive during the move, even if the old content of the
    // final value was what held it, such as an element of the array being replaced.
    var_ref_t_ held(source);
    final->Steal(*source, true);
    held.Remove(s);
    return 0;
}

// Lets a unique_ptr free the libxml2 reader on each way out of deserialize.
struct ReaderFree {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// Replaces libxml2's default reporting, which prints to the standard error stream. A text that
// cannot be parsed then shows only in what the read calls return.
void IgnoreXMLError(void*, xmlError*) {}

// The unit that tells serialised data from other text.
constexpr UChar kSerializedStart = u'<';

}  // namespace

int Ops_Null::capi(void* token, int) {
    OPExecState* s = State(token);
    Variant* final = MemberFinal(s);
    Variant* result = MemberResult(s);
    // Handled before the test for a final value because it works on the chain of references that
    // starts at self, not on the value at its end.
    if (MemberCalled(s, u"detachreference")) return DetachReference(s);
    if (!final) return 0;
    if (MemberCalled(s, u"type")) {
        if (result) result->SetString(final->GetTypeName(), -1);
    } else if (MemberCalled(s, u"freezevalue")) {
        // Sets one bit and leaves the others as they are. The flag goes on the final value, so it
        // holds for whichever reference leads there.
        final->flags.fetch_or(kVarFrozenValue);
    } else if (MemberCalled(s, u"freezetype")) {
        final->flags.fetch_or(kVarFrozenType);
    } else if (MemberCalled(s, u"parent") || MemberCalled(s, u"up")) {
        Variant* parent = s->self->GetParent();
        if (!result) return 0;
        // The end of the parent chain is reported as null, not as a failure.
        if (parent)
            result->SetReference(parent);
        else
            result->Init();
    } else if (MemberCalled(s, u"dump")) {
        if (result) Dump(s, s->self, result);
    } else if (MemberCalled(s, u"setformat")) {
        return SetFormat(s);
    } else if (MemberCalled(s, u"properties")) {
        if (result) result->SetPair(s, s->self->GetDataMembers(), s->self->GetTagMembers());
    } else if (MemberCalled(s, u"isa")) {
        Variant* param = MemberParam(s, 0);
        if (result) result->SetBool(param && final->IsA(param->GetString(s)));
    } else if (MemberCalled(s, u"size")) {
        // Reached by types without a size of their own: the null type's table is the last on the
        // parent chain, so the size member of a map or a pair is found first.
        if (result) result->SetInt64(0);
    } else if (MemberCalled(s, u"refcount")) {
        if (result) result->SetInt64(final->GetRefCount());
    } else if (MemberCalled(s, u"steal")) {
        return Steal(s);
    }
    return 0;
}

int Ops_Null::serialize(void* token, int) {
    OPExecState* s = State(token);
    Variant* final = MemberFinal(s);
    Variant* first = MemberParam(s, 0);
    Variant* result = MemberResult(s);
    // The type of the first parameter decides its meaning: a string names a character set and
    // gives bytes, a boolean chooses whether the outer element is written.
    if (first && first->type == kStringType) {
        // A character set (or a converter the site names): the value as bytes in it.
        std::string charset;
        first->GetStringT(s)->toUTF8String(charset);
        unsigned int length = 0;
        bool owned = false;
        char* bytes =
            final ? handleExternalConversion(token, final, charset.c_str(), &length, &owned) : nullptr;
        // The conversion reports whether the buffer is the caller's to free. Held to the end of
        // the block, it is still valid when SetBytes reads it; a buffer not owned is left alone.
        std::unique_ptr<char[]> held(owned ? bytes : nullptr);
        if (bytes && length > 0 && result) result->SetBytes(s, bytes, static_cast<int>(length));
        return 0;
    }
    // Nothing but a boolean true drops the outer element. No parameter, false, or an integer 1 all
    // keep it.
    bool const withOuterElement = !(first && first->type == kBoolType && first->GetBool());
    if (!final || !result) return 0;
    CharBuffer text;
    final->Serialize(s, text, withOuterElement);
    // Not normalised: reading the text back must give the value's own text.
    icu::UnicodeString const utf16 =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.Data(), text.Length()));
    result->Init();
    result->SetString(utf16.getBuffer(), utf16.length());
    return 0;
}

// Tries the forms in a fixed order: bytes with a character set, old binary bytes, an xml value, an
// xmlstream value, and last XML text in bytes or a string. Each branch returns, so the later ones
// can rely on the earlier tests.
int Ops_Null::deserialize(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = Changeable(s, "deserialize");
    if (!self) return kErrFrozen;
    // Cleared before the parameters are looked at, so each failure from here on leaves self null
    // and not with its former value.
    self->Init();
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"null->unserialize requires at least one parameter");
    Variant* data = param->GetReferenceDeep();
    bool const isBytes = data->IsA(kBytesTypeName);
    var_ref_t_ held(data);
    std::string bytes;
    if (isBytes) bytes.assign(data->GetBytes(s) ? data->GetBytes(s) : "", data->GetBytesLength(s));

    // A character set (or a converter the site names) says how the bytes are read.
    Variant* charset = MemberParam(s, 1);
    if (charset && charset->type == kStringType) {
        if (!isBytes) return MemberFail(s, u"null->unserialize with a character set requires a bytes value");
        std::string name;
        charset->GetStringT(s)->toUTF8String(name);
        var_ref_t_ converted(handleInternalConversion(
            token, bytes.data(), static_cast<unsigned int>(bytes.size()), name.c_str(), kNullType));
        // An empty conversion result leaves self null and the member still returns 0.
        if (!converted.IsEmpty()) self->Steal(*converted, true);
        converted.Remove(s);
        return 0;
    }
    // Bytes that are no XML are the older binary form.
    if (isBytes && (bytes.empty() || bytes[0] != '<')) {
        osDataStream stream(static_cast<unsigned int>(bytes.size()));
        if (!bytes.empty()) std::memcpy(stream.GetDataPtr(), bytes.data(), bytes.size());
        // No exception from the stream reader leaves the member: an osException becomes a failure
        // with its own message and code, anything else marks the execution as failed.
        try {
            OldStreamIn(stream, *self);
        } catch (osException const& e) {
            return MemberFail(s, icu::UnicodeString::fromUTF8(e.Message()), e.Code());
        } catch (...) {
            s->flags.fetch_or(kExecFailed);
            return -1;
        }
        return 0;
    }
    // An xml value is read from its node; a stream from where it stands, and stays where reading ended.
    if (data->IsA(u"xml")) {
        if (xmlNode const* node = xml_getXMLNode(s, data)) self->Deserialize(s, node);
        return 0;
    }
    if (data->IsA(u"xmlstream")) {
        xmlTextReader* stream = xml_getTextReader(s, data);
        if (!stream)
            return MemberFail(
                s,
                u"The parameter passed to un-serialize did not appear to be serialized data. The "
                u"first character was not '<'.",
                kErrInvalidMemory);
        // A stream that already stands on an element is read from there. Moving on first would
        // skip that element, so xmlReadTilStart runs only when the current node is of another
        // kind.
        if (xmlTextReaderNodeType(stream) == XML_READER_TYPE_ELEMENT || xmlReadTilStart(stream, nullptr))
            self->Deserialize(s, stream);
        return 0;
    }
    if (!isBytes) {
        icu::UnicodeString const& text = *data->GetStringT(s);
        // The very first character must be '<'; leading white space is refused as well.
        if (text.isEmpty() || text.charAt(0) != kSerializedStart)
            return MemberFail(
                s,
                u"The parameter passed to un-serialize did not appear to be serialized data. The "
                u"first character was not '<'.",
                kErrInvalidMemory);
        // Gives the string the same form as a bytes value, matching the "UTF-8" passed to the
        // reader below.
        text.toUTF8String(bytes);
    }
    SecureXMLParser();
    // Internal entities are substituted (within the parser's limits); external ones are never read.
    std::unique_ptr<xmlTextReader, ReaderFree> reader(xmlReaderForMemory(
        bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8", SafeXMLOptions() | XML_PARSE_NOENT));
    if (!reader) return kErrOutOfMemory;
    // Set before the first read, since reading is what reports errors.
    xmlTextReaderSetStructuredErrorHandler(reader.get(), &IgnoreXMLError, nullptr);
    // Without a start element self stays null, yet the member returns 0, so the caller has to look
    // at the value to notice it.
    if (xmlReadTilStart(reader.get(), nullptr)) self->Deserialize(s, reader.get());
    return 0;
}

int Ops_Null::invoke(void* token, int) {
    OPExecState* s = State(token);
    Variant* final = MemberFinal(s);
    if (!final) return 0;
    // A custom value whose "invoke" is this member would come back here without end: it is the
    // call's result, as any value that cannot be called.
    if (final->type == kCustomType) {
        static icu::UnicodeString const kInvoke(u"invoke");
        // Finds the "invoke" that a call on this value would reach, whether its own or an
        // inherited one.
        Variant* member = final->FindTagMemberDeep(kInvoke, false);
        var_code_t_ const* code =
            member ? static_cast<Variant const*>(member->GetReferenceDeep())->GetCode() : nullptr;
        // Comparing the function address tells this built-in member from an "invoke" the custom
        // type defines itself, which goes on to OPInvokeInstance.
        if (code && code->GetFunction() == &Ops_Null::invoke) {
            if (Variant* result = MemberResult(s)) result->SetReference(final);
            return 0;
        }
    }
    s->session = nullptr;
    OPInvokeInstance(s, final, true, 0);
    return 0;
}

int Ops_Null::xmlSchemaType(void* token, int) {
    OPExecState* s = State(token);
    Variant* final = MemberFinal(s);
    Variant* result = MemberResult(s);
    if (!final || !result) return 0;
    // Stays the answer for a type that has no case below.
    UChar const* name = u"UNKNOWN";
    switch (final->type) {
        case kStringType:
            name = u"stringType";
            break;
        case kCustomType:
            // Bytes values are custom values too, so the type tag cannot tell them apart and the
            // type name has to.
            name = final->IsA(kBytesTypeName) ? u"bytes" : u"customType";
            break;
        case kArrayType:
            name = u"arrayType";
            break;
        case kBoolType:
            name = u"booleanType";
            break;
        case kCodeType:
            name = u"tagType";
            break;
        case kDecimalType:
            name = u"typeDecimal";
            break;
        case kIntegerType:
            name = u"integerType";
            break;
        case kMapType:
            name = u"mapType";
            break;
        case kNullType:
            name = u"nullType";
            break;
        case kPairType:
            name = u"pairType";
            break;
        default:
            break;
    }
    result->SetString(name, -1);
    return 0;
}

namespace {

// Works on self as given, not on the final value: called through a reference, it marks the
// reference. No parameter or a true one sets the flag, a false one clears it, and the other bits
// are kept.
int SetOwnFlag(void* token, unsigned int flag) {
    OPExecState* s = State(token);
    if (!s->self) return 0;
    Variant* param = MemberParam(s, 0);
    if (!param || param->GetBool())
        s->self->flags.fetch_or(flag);
    else
        s->self->flags.fetch_and(~flag);
    return 0;
}

}  // namespace

int Ops_Null::_traceCalls(void* token, int) {
    return SetOwnFlag(token, kVarTraceCalls);
}

int Ops_Null::shared(void* token, int) {
    return SetOwnFlag(token, kVarShared);
}

void Ops_Null::AddMembers(var_hash_map_t_& table) {
    // Rows that share capi are told apart there by the called name, so such a name needs a branch
    // in capi as well. The other functions do not look at the name; a second name for them, as
    // with unserialize and deserialize, takes just a row.
    static constexpr struct {
        UChar const* name;
        int (*function)(void*, int);
    } kMembers[] = {
        {u"type", capi},
        {u"up", capi},
        {u"parent", capi},
        {u"dump", capi},
        {u"freezevalue", capi},
        {u"freezetype", capi},
        {u"serialize", serialize},
        {u"unserialize", deserialize},
        {u"deserialize", deserialize},
        {u"setformat", capi},
        {u"detachreference", capi},
        {u"properties", capi},
        {u"isa", capi},
        {u"size", capi},
        {u"refcount", capi},
        {u"steal", capi},
        {u"invoke", invoke},
        {u"xmlschematype", xmlSchemaType},
        {u"_traceCalls", _traceCalls},
        {u"shared", shared},
    };
    for (auto const& m : kMembers) AddNativeMember(table, icu::UnicodeString(m.name), m.function);
}

}  // namespace orvik
