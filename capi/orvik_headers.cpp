// The response header text of the request (the root context's "__http_header__"), read, replaced
// and added to by modules: every line ends with CR LF, and a replacement never leaves an empty last
// line.
#include "capi/orvik.h"
#include "capi/orvik_support.h"
#include "capi/orvik_value.h"
#include "runtime/SessionInfo.h"

namespace orvik {

using capi::Guard;
using capi::SessionOf;
using capi::StateOf;

namespace {

// Made on first use and never deleted, so the reference stays valid even while other static
// objects are being destroyed at exit.
icu::UnicodeString const& LineEnd() {
    static icu::UnicodeString const* end = new icu::UnicodeString(u"\r\n");
    return *end;
}

int SetHeader(void* token, icu::UnicodeString const& text) {
    // This points at the request's live header text, so the changes below take effect at once.
    icu::UnicodeString* header = SessionOf(token)->GetHTTPHeader();
    if (!header) return kErrInvalidParam;
    *header = text;
    static icu::UnicodeString const kEmptyLastLine(u"\r\n\r\n");
    // Drops one CR LF of the closing pair: "A: 1\r\n\r\n" has 8 units and is cut to 6, leaving "A:
    // 1\r\n". Lines added later then follow directly, with no blank line in between to end the
    // header early.
    if (header->endsWith(kEmptyLastLine)) header->truncate(header->length() - 2);
    return 0;
}

int AddHeader(void* token, icu::UnicodeString const& text) {
    icu::UnicodeString* header = SessionOf(token)->GetHTTPHeader();
    if (!header) return kErrInvalidParam;
    header->append(text);
    // "B: 2" added to "A: 1\r\n" gives "A: 1\r\nB: 2\r\n", ready for the next line. Text that
    // already ends with CR LF does not get a second one.
    if (!header->endsWith(LineEnd())) header->append(LineEnd());
    return 0;
}

}  // namespace

extern "C" {

int orvik_getResultHeader(void* token, orvik_value_t* value) {
    if (!SessionOf(token) || !value) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString const* header = SessionOf(token)->GetHTTPHeader();
        if (!header) return kErrInvalidParam;
        return capi::HandOutText(StateOf(token), value, *header, false, kStringType);
    });
}

int orvik_getResultHeaderW(void* token, orvik_value_w_t* value) {
    if (!SessionOf(token) || !value) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString const* header = SessionOf(token)->GetHTTPHeader();
        if (!header) return kErrInvalidParam;
        // The length goes along with the buffer because ICU does not promise a final zero after
        // getBuffer(). It counts 16-bit units, not bytes.
        return capi::HandOutW(StateOf(token), value, nullptr, 0, header->getBuffer(),
                              static_cast<std::uint32_t>(header->length()), kStringType);
    });
}

int orvik_setResultHeader(void* token, char const* text) {
    if (!SessionOf(token) || !text) return kErrInvalidParam;
    // The conversion to UTF-16 happens inside the guard, so a failure there becomes a return code
    // and leaves the header as it was.
    return Guard([&]() -> int { return SetHeader(token, capi::FromUTF8(text)); });
}

int orvik_setResultHeaderW(void* token, unsigned short const* text) {
    if (!SessionOf(token) || !text) return kErrInvalidParam;
    return Guard([&]() -> int { return SetHeader(token, capi::FromUTF16(text)); });
}

int orvik_addResultHeader(void* token, char const* text) {
    if (!SessionOf(token) || !text) return kErrInvalidParam;
    return Guard([&]() -> int { return AddHeader(token, capi::FromUTF8(text)); });
}

int orvik_addResultHeaderW(void* token, unsigned short const* text) {
    if (!SessionOf(token) || !text) return kErrInvalidParam;
    return Guard([&]() -> int { return AddHeader(token, capi::FromUTF16(text)); });
}

}  // extern "C"

}  // namespace orvik
