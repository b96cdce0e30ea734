#include "capi/orvik_bytes.h"

#include <memory>

#include "capi/NativeRecords.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

icu::UnicodeString const& BufferName() {
    static icu::UnicodeString const* name = new icu::UnicodeString(u"__native_buffer__");
    return *name;
}

void FreeBuffer(void* buffer) {
    delete static_cast<CharBuffer*>(buffer);
}

// The value, or the running member's target for none, with its most derived part.
Variant* Subject(OPExecState* state, Variant const* value) {
    Variant* v = const_cast<Variant*>(value);
    if (!v && state) v = state->self;
    if (!v) return nullptr;
    v = v->GetReferenceDeep();
    if (!value)
        while (v->child) v = v->child;
    return v;
}

}  // namespace

bool bytes_isBytes(Variant const* value) {
    // Parents are looked at as they stand: asking makes none.
    for (Variant const* v = value ? value->GetReferenceDeep() : nullptr; v; v = v->ParentLink()) {
        Variant const* target = v->GetReferenceDeep();
        if (target->type == kCustomType && target->typeName &&
            *target->typeName == icu::UnicodeString(kBytesTypeName))
            return true;
    }
    return false;
}

CharBuffer* bytes_getCharBuffer(OPExecState* state, Variant const* value) {
    Variant* v = Subject(state, value);
    // Only a bytes value is looked into: the member lookup would give any other value a parent.
    if (!v || !bytes_isBytes(v)) return nullptr;
    return static_cast<CharBuffer*>(FindNativeMember(v, BufferName(), false, NativeKind::kBytesBuffer));
}

CharBuffer* bytes_newCharBuffer(OPExecState* state, Variant* value, int capacity) {
    Variant* v = Subject(state, value);
    if (!v) return nullptr;
    auto buffer = std::make_unique<CharBuffer>(capacity > 0 ? capacity : 0);
    buffer->SetLength(0);
    CharBuffer* made = buffer.get();
    if (SetNativeMember(state, v, BufferName(), true, NativeKind::kBytesBuffer, made, &FreeBuffer) != 0)
        return nullptr;
    buffer.release();  // the registry owns it now
    return made;
}

void bytes_freeCharBuffer(OPExecState* state, Variant* value) {
    Variant* v = Subject(state, value);
    if (!v) return;
    if (Variant* member = v->FindDataMemberShallow(BufferName()))
        if (member->flags.load() & kVarNativeRecord) NativeRecordRelease(member->value.integer, member);
}

CharBuffer* BytesBufferOf(OPExecState* state, Variant const* value) {
    return bytes_getCharBuffer(state, value);
}

}  // namespace orvik
