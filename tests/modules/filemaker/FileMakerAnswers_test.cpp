// The connectors' answer readers on answers no FileMaker server sends: counts and numbers taken from
// the peer are held to what the answer can hold and to 32 bits, and the fuzz target's corpus replays
// through the checks the fuzz target applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/FileMakerFuzz.h"

namespace orvik {
namespace {

// Puts a minimal HTTP header before the body and returns the code of the raw answer reader.
int ReadRaw(std::string const& body) {
    TExecState state(nullptr);
    StSessionInfo session(nullptr);
    state.session = session.Get();
    std::string const answer = "HTTP/1.0 200 OK\r\n\r\n" + body;
    CharBuffer const bytes(answer.data(), static_cast<int>(answer.size()));
    WebOutputParams out;
    int const code = filemaker::ParseIncomingResponse(&state, bytes, false, kActionSearch, out);
    // session is declared after state and so destroyed first; clearing the pointer keeps state
    // from holding a dead session while it is destroyed.
    state.session = nullptr;
    return code;
}

TEST(FileMakerAnswers, RawCountsAndNumbersBeyondTheAnswerAreMalformed) {
    // The separator between elements. It is a string of its own because a hex escape takes in the
    // hex digits that follow it, as in "\x0b1".
    std::string const v = "\x0b";
    // The large numbers are chosen to look harmless when cut to 32 bits: 4294967296 becomes 0, the
    // code for success, and 4294967297 becomes 1, a believable count. The last case is a complete
    // answer that must still be read, so refusing everything would fail too.
    struct Case {
        char const* what;
        std::string body;
        int code;
    } const cases[] = {
        {"more fields than bytes", "0" + v + "500000000" + v, -1},
        {"more value-list entries than bytes",
         "0" + v + "1" + v + "A" + v + "f" + v + "t" + v + "c" + v + "L" + v + "500000000" + v, -1},
        {"more records than bytes", "0" + v + "0" + v + v + v + v + "L" + v + "500000000" + v, -1},
        {"an error number beyond 32 bits", "4294967296" + v, -1},
        {"an only element beyond 32 bits", "4294967297", -1},
        {"a field count beyond 32 bits", "0" + v + "4294967297" + v, -1},
        {"an error number", "102" + v, 102},
        {"no records, as FileMaker says it", "401", kErrNoRecords},
        {"one field, one record",
         "0" + v + "1" + v + "A" + v + "f" + v + "t" + v + "c" + v + "L" + v + "0" + v + "1" + v + "7" + v +
             "x" + v + "1" + v + "1" + v,
         0},
    };
    for (Case const& c : cases) EXPECT_EQ(ReadRaw(c.body), c.code) << c.what;
}

TEST(FileMakerAnswers, TheCorpusReadsWithinTheReadersPromises) {
    // Built from this source file's path, so the working directory doesn't matter as long as
    // __FILE__ can be resolved.
    std::filesystem::path const corpus =
        std::filesystem::path(__FILE__).parent_path() / "../../../fuzz/corpus/filemaker";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The expectations are inside this call; the loop only feeds it the bytes of each file.
        fuzz::CheckFileMakerAnswers(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        ++count;
    }
    // An empty folder would otherwise pass without checking anything.
    EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace orvik
