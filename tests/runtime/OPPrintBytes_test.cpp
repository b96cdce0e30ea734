/*
 * Checks the text listing of byte code and the files that such listings are dumped to. The listing
 * tests build instructions byte by byte, pass them through one helper and compare the whole text,
 * so offsets, operands and line ends all count. The dump tests work in a temporary folder made for
 * each test and check which file was written and which existing files stayed as they were.
 */
#include "runtime/OPPrintBytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "compiler/CodeBuffer.h"
#include "compiler/opByteCode.h"
#include "foundation/CharBuffer.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

std::string List(std::string const& code, var_list_t_ const* constants = nullptr,
                 std::list<handler_rec_t> const* handlers = nullptr) {
    CharBuffer out;
    OPPrintBytes(reinterpret_cast<unsigned char const*>(code.data()), static_cast<int>(code.size()),
                 constants, handlers, &out, nullptr);
    // Data() may be null when nothing was written, and a std::string must not be built from a null
    // pointer, so an empty literal stands in.
    return std::string(out.Data() ? out.Data() : "", static_cast<std::size_t>(out.Length()));
}

// Byte code refers to a constant by its position in the list, so the order of the Add calls
// decides which index each one gets.
void Add(var_list_t_& list, Variant* v) {
    var_ref_t_ ref(v);
    list.push_back(nullptr, ref);
}

TEST(OPPrintBytes, EmptyCodeListsNothing) {
    EXPECT_EQ(List(""), "");
    // A handler list that is present but empty must not bring out the HANDLERS heading either.
    std::list<handler_rec_t> none;
    EXPECT_EQ(List("", nullptr, &none), "");
}

TEST(OPPrintBytes, OperandsByInstructionLength) {
    std::string code;
    code += static_cast<char>(bc_output);
    code += std::string("\x45\x01\x2C", 3);          // bc_lpush 300
    // Operands are stored high byte first: 0x01 0x2C is 1 * 256 + 44 = 300. The explicit lengths
    // matter below, where a plain literal would end at its first zero byte.
    code += std::string("\x38\x00\x00\x00\x0A", 5);  // bc_ctrl2 +10 at offset 4
    code += std::string("\x4C\x06", 2);              // bc_encode 6
    // A jump counts from the end of its own instruction. This one starts at 11 and is 5 bytes
    // long, so 16 - 5 gives 11; the earlier one gives 4 + 5 + 10 = 19.
    code += std::string("\x37\xFF\xFF\xFF\xFB", 5);  // bc_ctrl -5: back to itself
    code += static_cast<char>(200);                  // an illegal row
    EXPECT_EQ(List(code),
              "0 bc_output\r\n1 bc_lpush 300\r\n4 bc_ctrl2 19 # 10\r\n9 bc_encode 6\r\n11 bc_ctrl 11 # -5\r\n"
              "16 ILL\r\n");
}

TEST(OPPrintBytes, ConstantsAreSpelledOut) {
    var_list_t_ constants;
    Variant* keyword = Variant::_NewChars("name", -1, "UTF-8");
    // The flag makes the listing print the text bare; without it the string would be quoted like
    // the next constant.
    keyword->flags |= kVarKeyword;
    Add(constants, keyword);
    Add(constants, Variant::_NewChars("caf\xC3\xA9", -1, "UTF-8"));
    Add(constants, Variant::_NewInt(42));
    Variant* tag = Variant::_New();
    tag->SetType(kCodeType, nullptr);
    Add(constants, tag);
    // The operands take 1, 1, 2 and 4 bytes after the opcode, which puts the instructions at
    // offsets 0, 2, 4 and 7 and the next one at 12.
    std::string code = std::string("\x07\x00\x07\x01\x08\x00\x02\x09\x00\x00\x00\x03", 12);
    code += std::string("\x0A\x00\x00\x00\x00\x00\x00\x00\x07", 9);  // bc_pushconst8: index 0, nothing read
    code += std::string("\x07\x09", 2);                              // no such constant
    EXPECT_EQ(
        List(code, &constants),
        "0 bc_pushconst1 name # 0\r\n2 bc_pushconst1 'caf\xC3\xA9' # 1\r\n4 bc_pushconst2 '42' # 2\r\n"
        "7 bc_pushconst4 tag # 3\r\n12 bc_pushconst8 name # 0\r\n21 bc_pushconst1 INVALID CONSTANT # 9\r\n");
}

TEST(OPPrintBytes, TruncatedOperandReadsAsZero) {
    // Only two of the four operand bytes are there. The target is still worked out from the full
    // length, 0 + 5 + 0 = 5, although the code ends at 3.
    EXPECT_EQ(List(std::string("\x38\x00\x00", 3)), "0 bc_ctrl2 5 # 0\r\n");
}

TEST(OPPrintBytes, HandlerRecords) {
    // The second record has four different values, so a swapped column would show.
    std::list<handler_rec_t> handlers{{0, 4, 4, 2}, {1, 2, 3, 4}};
    EXPECT_EQ(
        List(std::string(1, '\x01'), nullptr, &handlers),
        "0 "
        "bc_"
        "output\r\n\r\nHANDLERS\r\nbegin\tend\t\tstart\tlength\r\n0\t\t4\t\t4\t\t2\r\n1\t\t2\t\t3\t\t4\r\n");
}

TEST(CodeDump, FileNames) {
    EXPECT_EQ(CodeDumpFileName("/docs/a.page"), "_docs_a.page.txt");
    EXPECT_EQ(CodeDumpFileName(""), "NO_NAME.txt");
    EXPECT_EQ(CodeDumpFileName(nullptr), "NO_NAME.txt");
    EXPECT_EQ(CodeDumpFileName("..\\..:x>y"), "______x_y.txt");
    // Dots are replaced in pairs from the left, so the third one has no partner and stays.
    EXPECT_EQ(CodeDumpFileName("a...b"), "a__.b.txt");
    EXPECT_EQ(CodeDumpFileName(std::string(300, 'n').c_str()), std::string(200, 'n') + ".txt");
}

class CodeDumpFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/orvik_dump_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fRoot = tmpl;
        // The folder is only named here, not created: the first dump test relies on WriteCodeDump
        // to make it.
        fFolder = fRoot + "/dumps";
    }
    void TearDown() override { std::system(("rm -rf '" + fRoot + "'").c_str()); }
    static std::string Read(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string fRoot, fFolder;
};

TEST_F(CodeDumpFolder, WritesIntoItsOwnFolderAndReplacesItsOwnDumps) {
    CharBuffer first("one", -1), second("two", -1);
    std::string path;
    ASSERT_EQ(WriteCodeDump(fFolder.c_str(), "/docs/a.page", first, &path), 0);
    EXPECT_EQ(path, fFolder + "/_docs_a.page.txt");
    EXPECT_EQ(Read(path), "one");
    std::string again;
    ASSERT_EQ(WriteCodeDump(fFolder.c_str(), "/docs/a.page", second, &again), 0);
    EXPECT_EQ(again, path);
    EXPECT_EQ(Read(path), "two");
}

TEST_F(CodeDumpFolder, NeverOverwritesAFileItDidNotCreate) {
    ASSERT_EQ(mkdir(fFolder.c_str(), 0700), 0);
    std::string foreign = fFolder + "/page.txt";
    { std::ofstream(foreign) << "keep"; }
    std::string outside = fRoot + "/outside";
    { std::ofstream(outside) << "keep too"; }
    // The second candidate name is a link to a file outside the folder. Writing through it would
    // change that file, so the dump has to move on to page-2.txt.
    ASSERT_EQ(symlink(outside.c_str(), (fFolder + "/page-1.txt").c_str()), 0);

    CharBuffer listing("dump", -1);
    std::string path;
    ASSERT_EQ(WriteCodeDump(fFolder.c_str(), "page", listing, &path), 0);
    EXPECT_EQ(path, fFolder + "/page-2.txt");
    EXPECT_EQ(Read(foreign), "keep");
    EXPECT_EQ(Read(outside), "keep too");
    EXPECT_EQ(Read(path), "dump");
}

TEST_F(CodeDumpFolder, RefusesAFolderThatIsNoDirectory) {
    { std::ofstream(fRoot + "/file") << "x"; }
    ASSERT_EQ(symlink(fRoot.c_str(), (fRoot + "/link").c_str()), 0);
    CharBuffer listing("dump", -1);
    EXPECT_LT(WriteCodeDump((fRoot + "/file").c_str(), "p", listing, nullptr), 0);
    // The link leads to a real directory and is refused all the same, so the folder path itself
    // must not be a symbolic link.
    EXPECT_LT(WriteCodeDump((fRoot + "/link").c_str(), "p", listing, nullptr), 0);
    EXPECT_LT(WriteCodeDump("", "p", listing, nullptr), 0);
}

}  // namespace
}  // namespace orvik
