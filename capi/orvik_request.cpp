// The request's result code and message, page text run on a module's behalf, the server's key/value
// store and two questions about the request's user.
#include <cstring>
#include <memory>
#include <string>

#include "capi/orvik.h"
#include "capi/orvik_support.h"
#include "capi/orvik_value.h"
#include "compiler/OrvikPage.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "runtime/SessionInfo.h"

namespace orvik {

using capi::Guard;
using capi::SessionOf;
using capi::StateOf;

namespace {

constexpr char kFormatBufferName[] = "orvik_formatBuffer";

// The message comes by value because getTerminatedBuffer may write a NUL into the string, which a
// const reference would not allow. Callers have already checked the session.
int SetMessage(void* token, icu::UnicodeString message) {
    SessionOf(token)->SetResultMessage(message.getTerminatedBuffer());
    return 0;
}

// Runs the text as a page that writes into a value of its own, then hands that value's text out on
// the request. The state and its session must not be null.
int FormatBuffer(OPExecState* state, char const* text, orvik_value_t* record) {
    var_ref_t_ output(NewVariant(state));
    int result = 0;
    {
        OrvikPage page;
        result = page.Evaluate(kFormatBufferName, text, static_cast<int>(std::strlen(text)), state->session,
                               output.Get(), nullptr, state);
        // A text that does not compile still runs (as empty code) and answers 0; its errors are on
        // the request, and here the call fails with them.
        if (result == 0 && !page.GetErrorText().empty()) result = kErrSyntax;
    }
    // Cleared before the result is looked at, so a failed run leaves an empty record and not the
    // caller's old pointers.
    record->name = nullptr;
    record->data = nullptr;
    record->nameSize = 0;
    record->dataSize = 0;
    record->type = kStringType;
    if (result != 0) return result;
    if (int const rc = capi::HandOutText(state, record, *output->GetStringT(state), true, kStringType);
        rc != 0)
        return rc;
    // Only now, with the text handed out, may the output value go.
    output.Remove(state);
    return 0;
}

}  // namespace

extern "C" {

int orvik_setResultCode(void* token, int code) {
    if (!SessionOf(token)) return kErrInvalidParam;
    return Guard([&]() -> int {
        SessionOf(token)->SetResultCode(code);
        return 0;
    });
}

int orvik_setResultMessage(void* token, char const* message) {
    if (!SessionOf(token) || !message) return kErrInvalidParam;
    return Guard([&]() -> int { return SetMessage(token, capi::FromUTF8(message)); });
}

int orvik_setResultMessageW(void* token, unsigned short const* message) {
    if (!SessionOf(token) || !message) return kErrInvalidParam;
    return Guard([&]() -> int { return SetMessage(token, capi::FromUTF16(message)); });
}

int orvik_formatBuffer(void* token, char const* text, orvik_value_t* value) {
    if (!SessionOf(token) || !text || !value) return kErrInvalidParam;
    return Guard([&]() -> int { return FormatBuffer(StateOf(token), text, value); });
}

int orvik_storeHasData(void*, char const* key, unsigned* size) {
    if (!key) return kErrInvalidParam;
    // A key that is not in the store gives the same answer as a null key.
    return Guard(
        [&]() -> int { return StorageManager::Instance()->HasData(key, size) ? 0 : kErrInvalidParam; });
}

int orvik_storePutData(void*, char const* key, void const* data, unsigned size) {
    if (!key || !data) return kErrInvalidParam;
    return Guard([&]() -> int { return StorageManager::Instance()->StoreData(key, data, size); });
}

int orvik_storeGetData(void* token, char const* key, orvik_value_t* value, unsigned* size) {
    if (!token || !key || !value || !size) return kErrInvalidParam;
    return Guard([&]() -> int {
        StorageManager* store = StorageManager::Instance();
        unsigned stored = 0;
        // The size is asked first because the block has to be allocated before the data can be
        // read into it.
        if (!store->HasData(key, &stored)) {
            *size = 0;
            return kErrInvalidParam;
        }
        value->name = nullptr;
        value->nameSize = 0;
        value->type = kStringType;
        // One byte more for the closing NUL: 5 stored bytes take a block of 6, with the NUL at
        // index 5. The cast comes before the addition, so the sum is not made in unsigned.
        std::unique_ptr<char[]> block(new char[std::size_t(stored) + 1]);
        value->data = block.get();
        value->dataSize = 0;
        value->data[0] = 0;
        // Handed out before the read and as a valid empty text, so the state already owns the
        // block if the read fails. The unique_ptr lets go only afterwards, so a throw in here does
        // not leak it.
        orvik_handOutValue(token, value);
        block.release();  // the state frees it now
        // Goes in as the room in the block and comes back as the bytes read. The NUL below relies
        // on it not growing past stored.
        unsigned read = stored;
        int const rc = store->GetData(key, value->data, &read, 0);
        value->data[read] = 0;
        value->dataSize = read;
        *size = read;
        // A failed read is reported only after the record has been closed with its NUL and size,
        // so it can be used either way.
        return rc;
    });
}

int orvik_isAdministrator(void* token) {
    SessionInfo* session = SessionOf(token);
    if (!session) return kErrInvalidParam;
    // 0 means yes. A plain no and a missing session both give kErrInvalidParam, so a caller cannot
    // tell them apart; orvik_isAnonymous answers the same way.
    return Guard([&]() -> int { return OXIsAdministratorSession(session) ? 0 : kErrInvalidParam; });
}

int orvik_isAnonymous(void* token) {
    SessionInfo* session = SessionOf(token);
    if (!session) return kErrInvalidParam;
    return Guard([&]() -> int { return OXIsAnonymousSession(session) ? 0 : kErrInvalidParam; });
}

}  // extern "C"

}  // namespace orvik
