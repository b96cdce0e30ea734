// The IO module's shared helpers: result messages of system error numbers, and native pointers kept
// in members by record id.
#include "tags/io/IOModule.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "capi/orvik.h"
#include "compiler/support/PageSite.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {
namespace {

// Converts the session's UTF-16 text to UTF-8 so that the tests can compare it with plain
// literals. A null message reads as an empty string.
std::string Message(SessionInfo* session) {
    UChar const* text = session->GetResultMessage();
    std::string out;
    if (text) icu::UnicodeString(text).toUTF8String(out);
    return out;
}

TEST(IOModule, SetResultMessageSetsTheTableTextOrTheSystemsOwnAndAnswersTheNumber) {
    test::PageRequest request(test::TagSite());
    void* token = &request.State();
    SessionInfo* session = request.Session();
    // A known text goes in first, so that a call with 0 that cleared or replaced the message would
    // show.
    orvik_setResultMessage(token, "before");
    EXPECT_EQ(SetResultMessage(token, 0), 0);
    EXPECT_EQ(Message(session), "before") << "0 leaves the message alone";

    EXPECT_EQ(SetResultMessage(token, ENOENT), ENOENT);
    EXPECT_EQ(Message(session),
              "A component of filename does not name an existing file, or filename is an empty string.");
    EXPECT_EQ(SetResultMessage(token, ECONNRESET), ECONNRESET);
    EXPECT_EQ(Message(session), "Remote host forcibly closed the connection. ")
        << "the trailing blank is kept";
    // Two error numbers have gone through by now, and the caller got them only as return values.
    EXPECT_EQ(session->GetResultCode(), 0) << "no result code is set";

    // EPERM is 1 on Linux, hence the "1: " in the text. The rest comes from strerror at run time,
    // so the check does not depend on the C library's wording.
    EXPECT_EQ(SetResultMessage(token, EPERM), EPERM);
    EXPECT_EQ(Message(session),
              std::string("An unexpected error occurred: 1: ") + std::strerror(EPERM) + ".");
}

TEST(IOModule, PointersReadBackOnlyThroughTheirOwnMember) {
    test::PageRequest request(test::TagSite());
    void* token = &request.State();
    Variant* value = nullptr;
    ASSERT_EQ(orvik_typeAllocCustom(token, &value, "holder"), 0);
    // Pointing out at itself makes it non-null, so the null below proves that the call wrote it.
    void* out = &out;
    EXPECT_EQ(mimicGetCustomPtr(token, value, "_private_", &out), 0);
    EXPECT_EQ(out, nullptr) << "no member, no pointer";

    // An address with its top bit set reads back unchanged.
    void* const high = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xFFFF8000DEADBEE0ull));
    EXPECT_EQ(mimicSetCustomPtr(token, value, "_private_", high), 0);
    EXPECT_EQ(mimicGetCustomPtr(token, value, "_private_", &out), 0);
    EXPECT_EQ(out, high);

    // The member's integer copied into another value names nothing there.
    Variant* member = nullptr;
    ASSERT_EQ(orvik_typeGetMember(token, value, "_private_", &member), 0);
    int64_t id = 0;
    ASSERT_EQ(orvik_typeGetInteger(token, member, &id), 0);
    Variant *other = nullptr, *forged = nullptr;
    ASSERT_EQ(orvik_typeAllocCustom(token, &other, "holder"), 0);
    ASSERT_EQ(orvik_typeAllocInteger(token, &forged, id), 0);
    // The second value now has the same type name, member name and integer as the first. The read
    // still returns 0, so a caller has to test the pointer and not the return value.
    ASSERT_EQ(orvik_typeAddMember(token, other, "_private_", forged), 0);
    EXPECT_EQ(mimicGetCustomPtr(token, other, "_private_", &out), 0);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace orvik
