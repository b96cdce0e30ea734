// A FileMaker answer's counts cost nothing beyond the answer: a short answer that claims half a billion
// fields must not make the raw reader allocate for them.
#include <gtest/gtest.h>

#include <string>

#include "faults/support/Allocation.h"
#include "foundation/CharBuffer.h"
#include "modules/filemaker/RawResponse.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik {
namespace {

TEST(FileMakerAnswers, AClaimedFieldCountAllocatesNothingBeyondTheAnswer) {
    std::string const answer(
        "\x04HTTP/1.0 200 OK\r\n\r\n0\x0b"
        "500000000\x0b");
    TExecState state(nullptr);
    StSessionInfo session(nullptr);
    state.session = session.Get();
    CharBuffer const bytes(answer.data(), static_cast<int>(answer.size()));
    WebOutputParams out;
    int code = 0;
    std::size_t largest = 0;
    {
        faults::LargestAllocation record;
        code = filemaker::ParseIncomingResponse(&state, bytes, false, kActionSearch, out);
        largest = record.Bytes();
    }
    state.session = nullptr;
    EXPECT_EQ(code, -1);
    EXPECT_LT(largest, 64u * 1024);
}

}  // namespace
}  // namespace orvik
