// Creation, destruction, assignment and size of bytes values.
#include "tags/io/BytesType.h"

#include "capi/orvik.h"
#include "capi/orvik_bytes.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"

namespace orvik {

namespace {

constexpr int kDefaultStep = 255;

OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

Variant* Self(void* token) {
    Variant* self = nullptr;
    return orvik_getTagSelf(token, &self) == 0 ? self : nullptr;
}

// A new buffer from the creation parameters: none, a capacity, a text in a character set, or the text
// (or bytes) of any other value; a second parameter above 0 is the growth step.
int OnCreate(void* token, int) {
    Variant* self = Self(token);
    if (!self) return ORVIK_ERR_INVALID_PARAM;
    int count = 0;
    orvik_getTagParamCount(token, &count);
    Variant* first = nullptr;
    orvik_value_t text{};
    int capacity = 0;
    bool copy = false;
    if (count > 0 && orvik_getTagParam2(token, 0, &first) == 0 && first) {
        if (orvik_typeIsA(token, first, ORVIK_TYPE_INTEGER) == 0 &&
            orvik_typeIsA(token, first, ORVIK_TYPE_STRING) != 0) {
            int64_t n = 0;
            orvik_typeGetInteger(token, first, &n);
            capacity = n > 0 ? (n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n)) : 0;
        } else {
            copy = true;
            Variant* charset = nullptr;
            if (count >= 2 && orvik_typeIsA(token, first, ORVIK_TYPE_STRING) == 0 &&
                orvik_getTagParam2(token, 1, &charset) == 0 && charset) {
                orvik_value_t name{};
                orvik_typeGetString(token, charset, &name);
                orvik_typeGetStringConv(token, first, &text, name.name ? name.name : "UTF-8");
            } else {
                orvik_typeGetString(token, first, &text);
            }
            capacity = static_cast<int>(text.nameSize);
        }
    }
    CharBuffer* buffer = bytes_newCharBuffer(StateOf(token), self, capacity);
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    buffer->SetStep(kDefaultStep);
    if (copy && text.name && text.nameSize > 0) buffer->Append(text.name, text.nameSize);
    if (count >= 2) {
        Variant* step = nullptr;
        int64_t n = 0;
        if (orvik_getTagParam2(token, 1, &step) == 0 && step && orvik_typeGetInteger(token, step, &n) == 0 &&
            n > 0)
            buffer->SetStep(n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n));
    }
    return 0;
}

int OnDestroy(void* token, int) {
    bytes_freeCharBuffer(StateOf(token), Self(token));
    return 0;
}

// Assignment gives the target a buffer of its own with the source's bytes and growth step.
int OnAssign(void* token, int) {
    Variant* self = Self(token);
    Variant* source = nullptr;
    if (!self || orvik_getTagParam2(token, 0, &source) != 0 || !source)
        return orvik_returnTagValueBoolean(token, 0);
    CharBuffer const* from = bytes_getCharBuffer(StateOf(token), source);
    if (!from) return orvik_returnTagValueBoolean(token, 0);
    CharBuffer* buffer = bytes_newCharBuffer(StateOf(token), self, from->Length());
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    buffer->SetStep(from->Step());
    if (from->Length() > 0) buffer->Append(from->Data(), static_cast<unsigned int>(from->Length()));
    return orvik_returnTagValueBoolean(token, 1);
}

int Size(void* token, int) {
    CharBuffer const* buffer = bytes_getCharBuffer(StateOf(token), nullptr);
    return orvik_returnTagValueInteger(token, buffer ? buffer->Length() : 0);
}

}  // namespace

int bytes_init(void* token, int) {
    Variant* value = nullptr;
    if (int const rc = orvik_typeAllocCustom(token, &value, "bytes"); rc != 0) return rc;
    struct Member {
        char const* name;
        orvik_tag_func_t function;
    };
    for (Member const& m :
         {Member{"size", &Size}, Member{"length", &Size}, Member{"getSize", &Size},
          Member{"onDestroy", &OnDestroy}, Member{"onAssign", &OnAssign}, Member{"oncreate", &OnCreate}}) {
        Variant* tag = nullptr;
        if (int const rc = orvik_typeAllocTag(token, &tag, m.function); rc != 0) return rc;
        if (int const rc = orvik_typeAddMember(token, value, m.name, tag); rc != 0) return rc;
    }
    return orvik_returnTagValue(token, value);
}

void bytes_registerOrvikModule() {
    orvik_registerTagModule("IO", "bytes", &bytes_init, ORVIK_TAG_TYPE_INITIALIZER,
                            "Initializer for the io_bytes type.");
}

}  // namespace orvik
