// The scalar content of values by handle (text in any character set, numbers, booleans), assignment,
// a module's own references, a custom value's native pointer and destroy callback, code run in a
// request from a module's own thread, and the current action's data source.
#include <strings.h>
#include <unicode/ustring.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "capi/orvik_bytes.h"
#include "capi/orvik_datasource.h"
#include "capi/orvik_internal.h"
#include "capi/orvik_support.h"
#include "capi/orvik_value.h"
#include "data/DataSource.h"
#include "foundation/CharBuffer.h"
#include "foundation/osThread.h"
#include "records/DataSourceRec.h"
#include "runtime/ActionRecords.h"
#include "runtime/SessionInfo.h"
#include "value/CustomRecord.h"

namespace orvik {

using capi::Guard;
using capi::StateOf;
using capi::Target;

namespace {

// The record cleared, typed and filled with one text in name and data; a text the server made is
// handed out on the token (with a null token nothing frees it).
void FillText(void* token, orvik_value_t* record, char* text, unsigned int length, bool made) {
    // Name and data share one buffer, which must be freed only once. The type is left as the
    // caller put it.
    record->name = text;
    record->data = text;
    record->nameSize = record->dataSize = text ? length : 0;
    // A text that was not made for this call belongs to someone else and must not be handed out to
    // be freed.
    if (made && token) orvik_handOutValue(token, record);
}

// The order of the cases matters: bytes are taken out first and ignore the character set, then the
// raw form, then UTF-8, and only what is left goes through a converter.
int GetStringConv(void* token, Variant* value, orvik_value_t* record, char const* charset) {
    // The type is read from the value itself, the content through Target, so for a reference the
    // record shows the reference's own type.
    unsigned int const type = value->type;
    *record = orvik_value_t{nullptr, 0, nullptr, 0, type};
    if (bytes_isBytes(value)) {
        // Bytes stay raw in every character set: a copy with a NUL after it.
        CharBuffer const* bytes = bytes_getCharBuffer(StateOf(token), Target(value));
        // A bytes value without a buffer counts as empty: the copy is then a single NUL and the
        // size 0.
        std::size_t const size = bytes ? static_cast<std::size_t>(bytes->Length()) : 0;
        std::unique_ptr<char[]> copy(new char[size + 1]);
        if (size) std::memcpy(copy.get(), bytes->Data(), size);
        copy[size] = 0;
        FillText(token, record, copy.release(), static_cast<unsigned int>(size), true);
        return 0;
    }
    if (capi::IsBinary(charset)) {
        // The text's UTF-16 units as they lie in memory, then one zero byte.
        icu::UnicodeString const& text = *Target(value)->GetStringT(StateOf(token));
        // The size is in bytes, not units: "abc" has 3 units, so 6 bytes are copied into a block
        // of 7 and the NUL lands at index 6. The bytes may hold zeros of their own, so a reader
        // has to go by the size.
        std::size_t const size = static_cast<std::size_t>(text.length()) * sizeof(UChar);
        std::unique_ptr<char[]> copy(new char[size + 1]);
        std::memcpy(copy.get(), text.getBuffer(), size);
        copy[size] = 0;
        FillText(token, record, copy.release(), static_cast<unsigned int>(size), true);
        return 0;
    }
    // A null character set does not match here; it goes on to the converter, which is then asked
    // for UTF8.
    if (charset && (strcasecmp(charset, "UTF8") == 0 || strcasecmp(charset, "UTF-8") == 0)) {
        // UTF-8 needs no converter.
        std::uint32_t size = 0;
        char* bytes = capi::NewUTF8(*value->GetStringT(StateOf(token)), &size);
        FillText(token, record, bytes, size, true);
        return 0;
    }
    unsigned int length = 0;
    bool owned = false;
    // The conversion reports through owned whether it made a new buffer, and only such a buffer is
    // handed out on the token.
    char* bytes = handleExternalConversion(token, value, charset ? charset : "UTF8", &length, &owned);
    FillText(token, record, bytes, length, owned);
    return 0;
}

int SetStringConv(void* token, Variant* value, char const* bytes, int length, char const* charset) {
    // Resolved once, so the type, the text and the clearing below all reach the same value.
    Variant* target = Target(value);
    if (capi::IsBinary(charset)) return capi::SetText(StateOf(token), target, bytes, length, charset, false);
    var_ref_t_ converted(handleInternalConversion(token, bytes, static_cast<unsigned int>(length),
                                                  charset ? charset : "UTF8", kStringType));
    // When the conversion yields no value the target is reset instead of keeping its old text, and
    // the call still answers 0.
    if (!converted.Get()) {
        target->Init();
        return 0;
    }
    target->SetType(kStringType, StateOf(token));
    // The text belongs to the temporary value, so it must be set on the target before this
    // function returns.
    icu::UnicodeString const* text = converted->GetStringT(StateOf(token));
    target->SetString(text->getBuffer(), text->length());
    return 0;
}

int AppendText(void* token, Variant* value, icu::UnicodeString const& text) {
    Variant* string = capi::FindTyped(value, kStringType);
    // With no string along the chain there is nothing to append to, so the text becomes the
    // value's whole content.
    if (!string) {
        Target(value)->SetString(text.getBuffer(), text.length());
        return 0;
    }
    // Asked for before the frozen test, since this call is what reports the refusal. The append
    // must stay behind the test; a frozen string keeps its text, though the answer is 0.
    icu::UnicodeString* own = string->GetStringTNC(StateOf(token));
    if (string->flags.load() & kVarFrozenValue) return 0;  // refused and reported
    own->append(text);
    return 0;
}

// Decodes UTF-8, refusing bytes that are no UTF-8 at all.
bool FromStrictUTF8(char const* bytes, int length, icu::UnicodeString& out) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // First pass without a buffer, only to count the UTF-16 units. It ends in
    // U_BUFFER_OVERFLOW_ERROR for good input, so that one error is let through. The two bytes C3
    // A9 count as 1 unit; a lone FF fails here.
    u_strFromUTF8(nullptr, 0, &units, bytes, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    // ICU calls return at once when status already holds an error, so the overflow of the first
    // pass has to be wiped.
    status = U_ZERO_ERROR;
    // One unit more than counted leaves room for the NUL. The string is open for writing from here
    // and cannot be used until releaseBuffer closes it, on failure too, then with length 0.
    UChar* buffer = out.getBuffer(units + 1);
    u_strFromUTF8(buffer, units + 1, &units, bytes, length, &status);
    out.releaseBuffer(U_SUCCESS(status) ? units : 0);
    return U_SUCCESS(status);
}

// The references modules added (orvik_typeRefer, orvik_typeDetach), by value: orvik_typeFree drops
// only those, so a module that frees what it never referred to cannot free a value under its
// holders. Values held by nobody (made without a token) may be freed too.
struct ModuleReferences {
    std::mutex lock;
    // An entry exists only while its count is above 0; DropModuleReference removes it at the last
    // one.
    std::unordered_map<Variant*, long> counts;  // guarded by lock
};

ModuleReferences& References() {
    static ModuleReferences* references = new ModuleReferences;  // values are freed until the end
    return *references;
}

int AddModuleReference(Variant* value) {
    ModuleReferences& r = References();
    std::lock_guard<std::mutex> hold(r.lock);
    // A value seen for the first time starts from 0. Count and reference go up under one lock, so
    // another thread cannot use the count before the reference behind it exists.
    ++r.counts[value];
    value->Retain();
    return 0;
}

// Gives back one module reference. After two orvik_typeRefer calls the count is 2: the first free
// makes it 1, the second removes the entry, and a third is refused while anyone still holds the
// value.
int DropModuleReference(OPExecState* state, Variant* value) {
    {
        ModuleReferences& r = References();
        std::lock_guard<std::mutex> hold(r.lock);
        auto it = r.counts.find(value);
        if (it == r.counts.end()) {
            if (value->GetRefCount() > 0) return kErrInvalidParam;
        } else if (--it->second == 0) {
            // Left in place, the entry would pass to a later value that happens to get the same
            // address.
            r.counts.erase(it);
        }
    }
    // Runs after the lock is gone: the release may end the value and run a module's destroy
    // callback, and if that frees another value it needs this lock, which is not recursive.
    value->Release(state);
    return 0;
}

Variant* CustomOf(Variant* value) {
    Variant* target = Target(value);
    return target && target->type == kCustomType ? target : nullptr;
}

// A request context of the calling thread: its root followed down its first children.
SessionInfo* InnermostContext() {
    // Null when the thread has no root; RunRequest takes that as the sign that it must build a
    // request of its own.
    SessionInfo* s = SessionInfo::GetRootSession(nullptr);
    while (s) {
        // The guard keeps the lock of the session it was made on, even after s moves to the child,
        // and ends with each round, so one lock is held at a time.
        osCriticalSectionGuard guard(s->GetChildLock());
        if (s->GetChildren().empty()) break;
        s = s->GetChildren().front();
    }
    return s;
}

// Runs the callback with an execution state as its token: on the thread's current request if it
// has one, otherwise on a new one that lives only for this call.
int RunRequest(int (*callback)(void*, int), int argument) {
    if (SessionInfo* context = InnermostContext()) {
        TExecState state(nullptr);
        // The state only borrows the session; the request goes on after the callback.
        state.session = context;
        int const rc = callback(&state, argument);
        state.session = nullptr;
        return rc;
    }
    // A thread of the module's own: a request of its own below site 1, with the thread known to the
    // embedded database while it runs.
    osThreadRegistration registration;
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    std::unique_ptr<SessionInfo> context(new SessionInfo(site));
    // Needs a matching RemoveFromRoot on both ways out, the normal one and the throwing one,
    // before the session is deleted.
    context->SetToRoot();
    int rc = 0;
    {
        // The inner block ends the state before the session leaves the root and is deleted.
        TExecState state(nullptr);
        state.session = context.get();
        try {
            rc = callback(&state, argument);
        } catch (...) {
            // When the callback throws, the state is still alive while the session is taken down,
            // so the link between them is cut first. The exception then goes on to Guard in
            // orvik_runRequest.
            state.session = nullptr;
            context->RemoveFromRoot();
            throw;
        }
        state.session = nullptr;
    }
    context->RemoveFromRoot();
    return rc;
}

}  // namespace

extern "C" {

int orvik_typeGetString(void* token, Variant* value, orvik_value_t* record) {
    if (!value || !record) return kErrInvalidParam;
    return Guard([&]() -> int {
        int const rc = GetStringConv(token, value, record, "UTF8");
        // Bytes are marked as a blob here; orvik_typeGetStringConv leaves the value's own type in
        // the record.
        if (rc == 0 && bytes_isBytes(value)) record->type = ORVIK_TYPE_BLOB;
        return rc;
    });
}

int orvik_typeGetStringConv(void* token, Variant* value, orvik_value_t* record, char const* charset) {
    if (!value || !record) return kErrInvalidParam;
    return Guard([&]() -> int { return GetStringConv(token, value, record, charset); });
}

int orvik_typeGetStringW(void* token, Variant* value, orvik_value_w_t* record) {
    if (!value || !record) return kErrInvalidParam;
    return Guard([&]() -> int {
        std::uint32_t length = 0;
        // Name and data are one and the same text, and nothing is handed out on the token.
        UChar const* text = capi::TerminatedText(StateOf(token), value, &length);
        *record = orvik_value_w_t{capi::AsUnits(text), length, capi::AsUnits(text), length, value->type};
        return 0;
    });
}

int orvik_typeGetInteger(void*, Variant* value, int64_t* out) {
    if (!value || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        *out = Target(value)->GetInt64();
        return 0;
    });
}

int orvik_typeGetDecimal(void*, Variant* value, double* out) {
    if (!value || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        *out = Target(value)->GetDouble();
        return 0;
    });
}

int orvik_typeGetBoolean(void*, Variant* value, unsigned char* out) {
    if (!value || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        *out = Target(value)->GetBool() ? 1 : 0;
        return 0;
    });
}

int orvik_typeSetStringConv(void* token, Variant* value, char const* bytes, int length, char const* charset) {
    // The length is later cast to unsigned, where -1 would become 4294967295, so a negative one is
    // refused.
    if (!value || !bytes || length < 0) return kErrInvalidParam;
    return Guard([&]() -> int { return SetStringConv(token, value, bytes, length, charset); });
}

int orvik_typeSetString(void* token, Variant* value, char const* utf8, int length) {
    return orvik_typeSetStringConv(token, value, utf8, length, "UTF8");
}

int orvik_typeSetStringW(void*, Variant* value, unsigned short const* text, int length) {
    // Here -1 is let through and passed on, unlike in the calls that take bytes.
    if (!value || !text || length < -1) return kErrInvalidParam;
    return Guard([&]() -> int {
        Target(value)->SetString(capi::AsUChars(text), length);
        return 0;
    });
}

int orvik_typeAppendString(void* token, Variant* value, char const* utf8, int length) {
    if (!value || !utf8 || length < 0) return kErrInvalidParam;
    return Guard([&]() -> int {
        // Bytes are extended as they are, with no check for UTF-8; the check below is for text
        // only.
        if (bytes_isBytes(value)) {
            CharBuffer* bytes = bytes_getCharBuffer(StateOf(token), Target(value));
            if (!bytes) return kErrInvalidParam;
            if (length > 0) bytes->Append(utf8, static_cast<unsigned int>(length));
            return 0;
        }
        icu::UnicodeString text;
        // Decoded in full before the value is touched, so a refused text leaves it unchanged.
        if (!FromStrictUTF8(utf8, length, text)) return kErrInvalidParam;
        return AppendText(token, value, text);
    });
}

int orvik_typeAppendStringW(void* token, Variant* value, unsigned short const* text, int length) {
    if (!value || !text || length < -1) return kErrInvalidParam;
    return Guard([&]() -> int { return AppendText(token, value, capi::FromUTF16(text, length)); });
}

int orvik_typeSetInteger(void*, Variant* value, int64_t n) {
    if (!value) return kErrInvalidParam;
    return Guard([&]() -> int {
        Target(value)->SetInt64(n);
        return 0;
    });
}

int orvik_typeSetBoolean(void*, Variant* value, int b) {
    if (!value) return kErrInvalidParam;
    return Guard([&]() -> int {
        // Any number but 0 is true, so 5 and -1 both set true.
        Target(value)->SetBool(b != 0);
        return 0;
    });
}

int orvik_typeSetDecimal(void*, Variant* value, double d) {
    if (!value) return kErrInvalidParam;
    return Guard([&]() -> int {
        Target(value)->SetDouble(d, 0);
        return 0;
    });
}

int orvik_typeSetDecimal2(void*, Variant* value, double d, int precision) {
    if (!value) return kErrInvalidParam;
    return Guard([&]() -> int {
        // A precision of 0 or less becomes 0, as in orvik_typeSetDecimal; a plain cast would turn
        // -1 into 4294967295.
        Target(value)->SetDouble(d, precision > 0 ? static_cast<unsigned int>(precision) : 0);
        return 0;
    });
}

int orvik_typeAssign(void* token, Variant* target, Variant* source) {
    if (!target || !source) return kErrInvalidParam;
    return Guard([&]() -> int {
        // Works on the handle itself, not through Target as the setters above do, so how a
        // reference is treated is left to OpAssign.
        target->OpAssign(StateOf(token), *source);
        return 0;
    });
}

int orvik_typeRefer(void*, Variant* value) {
    if (!value) return kErrInvalidParam;
    // Counts one reference for the module, as orvik_typeDetach does too; each such call is to be
    // paired with one orvik_typeFree.
    return Guard([&]() -> int { return AddModuleReference(value); });
}

int orvik_typeDetach(void*, Variant* value) {
    if (!value) return kErrInvalidParam;
    return Guard([&]() -> int { return AddModuleReference(value); });
}

int orvik_typeFree(void* token, Variant* value) {
    if (!value) return kErrInvalidParam;
    return Guard([&]() -> int { return DropModuleReference(StateOf(token), value); });
}

namespace {

// The custom value whose payload and destroy callback a module reads or sets: a value whose state is
// still a record of its type's own has its members made from the record first, so the payload is free.
Variant* ModuleCustomOf(Variant* value) {
    Variant* custom = CustomOf(value);
    if (custom && CustomRecordOf(*custom)) custom->GetDataMembers();
    return custom;
}

}  // namespace

int orvik_typeSetCustomPtr(Variant* value, void* pointer) {
    Variant* custom = ModuleCustomOf(value);
    if (!custom) return kErrInvalidParam;
    // The old pointer is simply overwritten: it is not freed and no callback runs, so the module
    // has to deal with it first.
    custom->value.payload = pointer;
    return 0;
}

int orvik_typeGetCustomPtr(Variant* value, void** out) {
    Variant* custom = ModuleCustomOf(value);
    if (!custom || !out) return kErrInvalidParam;
    *out = custom->value.payload;
    return 0;
}

int orvik_typeSetCustomDtor(Variant* value, orvik_destroy_func_t callback) {
    Variant* custom = ModuleCustomOf(value);
    if (!custom) return kErrInvalidParam;
    // One callback per value; a new one replaces the one before.
    custom->customDestructor = callback;
    return 0;
}

int orvik_runRequest(int (*callback)(void* token, int argument), int argument) {
    if (!callback) return kErrInvalidParam;
    // The callback's own result comes back as the answer, so it shares its range with the error
    // codes of this call.
    return Guard([&]() -> int { return RunRequest(callback, argument); });
}

int orvik_getDataSourceModuleName(void* token, orvik_value_t* record) {
    SessionInfo* session = capi::SessionOf(token);
    if (!session || !record) return kErrInvalidParam;
    return Guard([&]() -> int {
        *record = orvik_value_t{nullptr, 0, nullptr, 0, kStringType};
        DataSourceRec* current = SessionDataSourceRec(session);
        // An action without a data source is no error: the record stays empty and the answer is 0.
        if (DataSource* source = current ? current->fModule : nullptr) {
            char const* name = source->GetModuleName();
            // The cast only fits the record's field. The name is neither copied nor handed out on
            // the token, so the caller must not write to it or free it.
            record->name = const_cast<char*>(name);
            record->nameSize = name ? static_cast<std::uint32_t>(std::strlen(name)) : 0;
        }
        return 0;
    });
}

}  // extern "C"

}  // namespace orvik
