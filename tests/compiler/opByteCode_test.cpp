/*
 * These tests fix the opcode table, the byte order of operands and the way CodeBuffer joins code
 * with its debug entries. A debug entry pairs a code offset with a source position, so when one
 * buffer is appended to another its offsets must grow by the length already there. The copying and
 * the moving Append are checked separately, since moving also empties the source.
 */
#include "compiler/opByteCode.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/CodeBuffer.h"

namespace orvik {
namespace {

// Opcode numbers, lengths and jump marks are spelled out as literals, so that renumbering or
// resizing an instruction fails here. Unassigned numbers such as 99 and 250 read "ILL" with length
// 1.
TEST(opByteCode, TableRows) {
    struct Row {
        int op;
        char const* name;
        int length;
        int jump;
    } rows[] = {
        {0, "bc_noop", 1, 0},         {1, "bc_output", 1, 0},      {7, "bc_pushconst1", 2, 0},
        {8, "bc_pushconst2", 3, 0},   {9, "bc_pushconst4", 5, 0},  {10, "bc_pushconst8", 9, 0},
        {36, "bc_exec", 1, 0},        {53, "bc_ctrlif", 5, 1},     {54, "bc_ctrlifnot", 5, 1},
        {55, "bc_ctrl", 5, 1},        {56, "bc_ctrl2", 5, 1},      {57, "bc_ctrlpc", 5, 1},
        {68, "bc_lsave", 3, 0},       {69, "bc_lpush", 3, 0},      {76, "bc_encode", 2, 0},
        {81, "bc_lsave2", 3, 0},      {93, "bc_loopabort2", 5, 1}, {94, "bc_integerize", 1, 0},
        {95, "bc_appendentry", 1, 0}, {96, "bc_execmap", 1, 0},    {97, "bc_execp1", 1, 0},
        {98, "bc_execp2", 1, 0},      {99, "ILL", 1, 0},           {250, "ILL", 1, 0},
        {251, "bc_resla", 5, 1},      {252, "bc_reslc", 5, 1},     {253, "bc_dumpcode", 1, 0},
        {254, "bc_reserved1", 1, 0},  {255, "bc_invalid", 1, 0},
    };
    for (auto const& r : rows) {
        EXPECT_STREQ(opBCNames[r.op].name, r.name) << r.op;
        EXPECT_EQ(opBCNames[r.op].length, r.length) << r.op;
        EXPECT_EQ(opBCNames[r.op].jump, r.jump) << r.op;
    }
    int named = 0, jumps = 0;
    for (auto const& row : opBCNames) {
        named += row.named;
        jumps += row.jump;
        // The length counts the opcode byte itself: a jump has a four-byte operand and length 5.
        EXPECT_EQ(row.length, 1 + opOperandLength(row.operand));
    }
    // Opcodes 0 to 98 give 99 named rows and 251 to 255 give five more. The eight jumps are 53 to
    // 57, 93, 251 and 252.
    EXPECT_EQ(named, 99 + 5);
    EXPECT_EQ(jumps, 8);
}

TEST(opByteCode, BigEndianOperands) {
    unsigned char b[4];
    opWriteBE(b, 0x012C, 2);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[1], 0x2C);
    // As 32 bits, -5 is 0xFFFFFFFB, stored high byte first. opReadJump restores the sign, whereas
    // opReadBE returns the two leading bytes as the unsigned value 0xFFFF.
    opWriteBE(b, static_cast<std::uint32_t>(-5), 4);
    EXPECT_EQ(opReadJump(b), -5);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[3], 0xFB);
    EXPECT_EQ(opReadBE(b, 2), 0xFFFFu);
}

TEST(CodeBuffer, AppendMovesDebugOffsets) {
    CodeBuffer a, b;
    a.AppendByte(bc_pushnull);
    a.Debug().push_back({0, 7});
    b.AppendByte(bc_pushtrue);
    b.AppendBE(0x0102, 2);
    b.Debug().push_back({0, 9});
    // One byte is already in a, so the entry at offset 0 in b must arrive at offset 1, with its
    // position 9 unchanged.
    a.Append(b, true);
    ASSERT_EQ(a.Length(), 4);
    EXPECT_EQ(a.Bytes()[1], bc_pushtrue);
    EXPECT_EQ(a.Bytes()[2], 0x01);
    EXPECT_EQ(a.Bytes()[3], 0x02);
    ASSERT_EQ(a.Debug().size(), 2u);
    EXPECT_EQ(a.Debug().back().offset, 1);
    EXPECT_EQ(a.Debug().back().position, 9);
    // With false the three bytes are still appended, but the debug list stays at two entries.
    a.Append(b, false);
    EXPECT_EQ(a.Debug().size(), 2u);

    AdjustDebugOffsets(a.Debug(), 10);
    EXPECT_EQ(a.Debug().front().offset, 10);
    CharBuffer out;
    ConvertDebugList(a.Debug(), &out);
    ASSERT_EQ(out.Length(), 16);
    // Each entry becomes two 32-bit integers, offset then position, in the machine's own byte
    // order and not the big-endian order of code operands. Two entries therefore take 16 bytes.
    std::int32_t words[4];
    std::memcpy(words, out.Data(), 16);
    EXPECT_EQ(words[0], 10);
    EXPECT_EQ(words[1], 7);
    EXPECT_EQ(words[2], 11);
    EXPECT_EQ(words[3], 9);
    CharBuffer empty;
    ConvertDebugList({}, &empty);
    EXPECT_EQ(empty.Length(), 0);
}

// Moving a buffer into another keeps every entry's offset right whichever list is the longer, and
// leaves the source empty.
TEST(CodeBuffer, MovingAppendSplicesDebugEntriesAtTheirOffsets) {
    // The entry is added before its byte, so entry i has offset i and position firstPosition + i,
    // which makes a misplaced entry easy to trace.
    auto make = [](int bytes, int firstPosition) {
        CodeBuffer b;
        for (int i = 0; i < bytes; ++i) {
            b.AddDebug(b.Length(), firstPosition + i);
            b.AppendByte(bc_pushnull);
        }
        return b;
    };
    auto entries = [](CodeBuffer& b) {
        std::vector<std::pair<int, int>> out;
        for (DebugOffset const& d : b.Debug()) out.emplace_back(d.offset, d.position);
        return out;
    };
    // Short into long, long into short, into an empty buffer, and again after a rebased list.
    CodeBuffer a = make(2, 100);
    a.Append(make(5, 200), true);
    CodeBuffer c = make(4, 300);
    c.Append(make(1, 400), true);
    a.Append(std::move(c), true);
    EXPECT_EQ(c.Length(), 0);
    EXPECT_TRUE(c.Debug().empty());
    // At this point a holds 2 + 5 + 4 + 1 = 12 entries, so 13 makes the incoming list the longer
    // one. The earlier move of c brought 5 entries to 7 and covered the opposite case.
    CodeBuffer big = make(13, 500);
    a.Append(std::move(big), true);  // the longer list is kept; ours goes in front
    a.AddDebug(a.Length(), 600);
    a.AppendByte(bc_pushtrue);
    CodeBuffer empty;
    empty.Append(std::move(a), true);
    CodeBuffer copy;
    copy.Append(empty, true);  // a copy of a rebased list

    // The expected offsets run from 0 to 25 without a gap, while the positions restart at each
    // block's first value. The blocks are listed in the order their bytes ended up in.
    std::vector<std::pair<int, int>> want;
    int at = 0;
    for (auto [n, first] : {std::pair{2, 100}, {5, 200}, {4, 300}, {1, 400}, {13, 500}, {1, 600}})
        for (int i = 0; i < n; ++i) want.emplace_back(at++, first + i);
    EXPECT_EQ(entries(empty), want);
    EXPECT_EQ(entries(copy), want);
    EXPECT_EQ(empty.Length(), 26);
    EXPECT_EQ(empty.Bytes()[25], bc_pushtrue);

    // Without debug entries only the bytes move.
    CodeBuffer plain = make(3, 1);
    plain.Append(make(2, 9), false);
    EXPECT_EQ(plain.Length(), 5);
    EXPECT_EQ(entries(plain).size(), 3u);
}

}  // namespace
}  // namespace orvik
