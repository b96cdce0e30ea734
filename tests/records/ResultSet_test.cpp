/*
 * Checks how result rows, their columns and the result set around them store values and hand them
 * out. A row has two forms: columns of value objects, or plain texts packed in a block, which
 * GetPlainText and GetPlainValue read until GetNthColumn turns the row into columns. The row tests
 * build one form or the other, then copy, grow, convert or destroy rows and look at texts, object
 * identity and reference counts. The set tests describe columns in parallel lists, add rows and
 * query by number or by name. Each test builds its own rows and sets, so none depends on what
 * another left.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "data/support/DataTest.h"
#include "foundation/osError.h"
#include "records/ResultRow.h"
#include "records/WebOutputParams.h"

namespace orvik::test {
namespace {

using icu::UnicodeString;
using ResultSetTest = ActionTest;

// A column holding one text value per argument.
ResultColumn* Column(std::initializer_list<char16_t const*> texts) {
    auto* column = new ResultColumn;
    // The -1 stands in for a length: the texts are literals, ended by a zero unit.
    for (char16_t const* text : texts) column->AddValue(Variant::_NewUChars(text, -1));
    return column;
}

UnicodeString First(var_list_t_* values) {
    if (!values || values->empty() || values->front().IsEmpty()) return UnicodeString(u"<none>");
    return UnicodeString(values->front()->GetString(nullptr));
}

void Describe(WebOutputParams& out, char16_t const* name, long repeatSize) {
    // Adds one entry to each parallel list, so that index n means the same column in all of them.
    // A repeat size of 3 sets the repeat flag, 0 does not. ColumnDescriptorsByIndexAndByName reads
    // the 7 and the 2 back.
    out.AddFieldName(UnicodeString(name));
    out.AddRepeats(repeatSize > 1);
    out.AddRepeatSize(repeatSize);
    out.AddNullOK(false);
    out.AddDefaultType(7);
    out.AddProtection(2);
    out.fValueLists.emplace_back();
}

template <class F>
void ExpectOutOfRange(F&& f) {
    // An exception of another type is not caught here; it reaches googletest, which fails the
    // test.
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (osOutOfRange const& e) {
        EXPECT_EQ(e.Code(), kErrInvalidParam);
        EXPECT_STREQ(e.Message(), "osOutOfRange");
    }
}

TEST_F(ResultSetTest, RowsAndColumnsAnswerTheirPartsAndRangeErrors) {
    ResultRow row;
    for (int i = 0; i < 3; ++i) row.AddColumn(Column({u"v"}));
    EXPECT_EQ(row.GetNumColumns(), 3);
    // The two ends differ for a row's columns: an index past the last gives null, a negative one
    // throws. The values, repeats and related columns below throw for the bad indexes tried on
    // them.
    EXPECT_EQ(row.GetNthColumn(3), nullptr);
    ExpectOutOfRange([&] { row.GetNthColumn(-1); });

    ResultColumn plain;
    plain.AddValue(Variant::_NewUChars(u"x", -1));
    // Compares the addresses of the lists, so both calls must return the column's own list and not
    // equal copies.
    EXPECT_EQ(plain.GetValues(0), plain.GetValues(5))
        << "without related columns every n gives the own values";
    ExpectOutOfRange([&] { plain.GetNthRelatedColumn(0); });
    ExpectOutOfRange([&] { plain.GetNthRepeat(-1); });
    ExpectOutOfRange([&] { plain.GetNthValue(1); });

    ResultColumn related;
    related.AddValue(Variant::_NewUChars(u"own", -1));
    related.AddRelatedColumn(Column({u"r0"}));
    related.AddRelatedColumn(Column({u"R1", u"other"}));
    // With related columns, n picks a related record: 1 gives "R1". Two records exist, so 2 is
    // already past them and falls back to the column's own values.
    EXPECT_EQ(First(related.GetValues(1)), UnicodeString(u"R1"));
    EXPECT_EQ(First(related.GetValues(2)), UnicodeString(u"own")) << "past the related records: own values";
    ExpectOutOfRange([&] { related.GetValues(-1); });
    EXPECT_TRUE(related.ContainsListValue(u"r1", 1)) << "case is ignored";
    EXPECT_TRUE(related.ContainsListValue(u"OTHER", 1));
    // "r0" belongs to record 0, so a search in record 1 must not find it: one record is searched,
    // not the whole column.
    EXPECT_FALSE(related.ContainsListValue(u"r0", 1));
    EXPECT_FALSE(related.ContainsListValue(u"r1", 2)) << "n equal to the number of related records";
    EXPECT_TRUE(related.ContainsListValue(u"r0", -1)) << "n = -1 searches GetValues(0) of the column itself";

    // An empty slot is filled with a frozen null value on demand.
    ResultColumn empty;
    empty.AddValue(nullptr);
    Variant* filled = empty.GetNthValue(0);
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->type, kNullType);
    // The second read returns the same object, so the null value was stored in the slot and is not
    // made anew for each read.
    EXPECT_EQ(empty.GetNthValue(0), filled);
}

TEST_F(ResultSetTest, AddedValuesAreFrozenForScripts) {
    ResultColumn column;
    Variant* value = Text(u"fixed");
    column.AddValue(value);
    // The flags are read through the pointer passed in, so AddValue freezes that very object and
    // does not store a frozen copy.
    EXPECT_TRUE(value->flags & kVarFrozenType);
    EXPECT_TRUE(value->flags & kVarFrozenValue);
    // Both setters must leave the text and the type as they were. The refusal shows in the
    // session's result code, not as an exception.
    value->SetString(u"changed", -1);
    value->SetInt64(5);
    EXPECT_EQ(UnicodeString(value->GetString(nullptr)), UnicodeString(u"fixed"));
    EXPECT_EQ(value->type, kStringType);
    EXPECT_EQ(Session()->GetResultCode(), kErrFrozen);
}

TEST_F(ResultSetTest, CopiedRowsAreDeepAndShareTheFrozenValues) {
    auto row = std::make_unique<ResultRow>();
    ResultColumn* repeating = new ResultColumn;
    repeating->AddRepeat(Column({u"first"}));
    repeating->AddRepeat(Column({u"second"}));
    ResultColumn* related = Column({u"own"});
    related->AddRelatedColumn(Column({u"rel0"}));
    related->AddRelatedColumn(Column({u"rel1"}));
    row->AddColumn(repeating);
    row->AddColumn(related);
    Variant* shared = row->GetNthColumn(1)->GetNthValue(0);
    // The baseline is taken before any copy. The copied row and the assigned row each hold one
    // more reference to the same value, hence count + 2 below.
    int const count = shared->GetRefCount();

    ResultRow copy(*row);
    ResultRow assigned;
    // The target starts with a column of its own, so that the two columns expected later prove
    // that assignment replaces the old content and does not append to it.
    assigned.AddColumn(Column({u"gone"}));
    assigned = *row;
    for (ResultRow* r : {&copy, &assigned}) {
        ASSERT_EQ(r->GetNumColumns(), 2);
        EXPECT_NE(r->GetNthColumn(0), repeating) << "new column objects";
        ASSERT_EQ(r->GetNthColumn(0)->GetNumRepeats(), 2) << "repeats are copied";
        EXPECT_EQ(First(r->GetNthColumn(0)->GetNthRepeat(1)->GetValues(0)), UnicodeString(u"second"));
        EXPECT_EQ(r->GetNthColumn(1)->GetNthValue(0), shared) << "the same value object";
        // The related column has two records, so index 2 falls back to "own"; this shows that the
        // own values were copied along with the related ones.
        EXPECT_EQ(First(r->GetNthColumn(1)->GetValues(2)), UnicodeString(u"own"))
            << "a related field keeps its own values";
        EXPECT_EQ(First(r->GetNthColumn(1)->GetValues(1)), UnicodeString(u"rel1"));
    }
    EXPECT_EQ(shared->GetRefCount(), count + 2);

    // Destroying the source leaves the copies intact, and the other way round.
    row.reset();
    EXPECT_EQ(First(copy.GetNthColumn(1)->GetValues(0)), UnicodeString(u"rel0"));
    // Copies a copy whose source is already gone, then empties the middle row; the last copy must
    // still read its repeats, so no row leans on the one it came from.
    ResultRow second(copy);
    copy = ResultRow();
    EXPECT_EQ(copy.GetNumColumns(), 0);
    EXPECT_EQ(First(second.GetNthColumn(0)->GetNthRepeat(0)->GetValues(0)), UnicodeString(u"first"));
}

// A row of plain texts keeps them in one block until read: the values it makes, and the columns made
// from them, must be the ones the row would have held from the start, however the row is read or copied.
// The block of a packed row grows past what was reserved for it (a converter's text can be longer
// than its bytes, a module can give more columns than it said): every text, and every value made
// before the block moved, stays where a reader finds it, in the row and in a copy.
TEST_F(ResultSetTest, APackedRowKeepsItsTextsAndValuesWhenItsBlockGrows) {
    // The cases differ in which reservation runs out. The 40 cells hold 34 texts with 269 units in
    // all, so 8 units are too few while 4000 are plenty, and 3 cells are too few while 40 are
    // exact.
    struct Case {
        char const* what;
        std::size_t reservedCells;
        std::size_t reservedUnits;
        int cells;
    } const cases[] = {
        {"nothing reserved", 0, 0, 40},
        {"room for fewer units", 40, 8, 40},
        {"room for fewer cells", 3, 4000, 40},
        {"exactly the room", 40, 40 * 12, 40},
    };
    // The lengths run from 2 to 14 units, so texts end at uneven places in the block. For n = 7
    // there are 7 % 5 * 3 = 6 letters 'h', then "#7"; n = 0 gives just "#0".
    auto textOf = [](int n) {
        std::u16string text(static_cast<std::size_t>(n % 5) * 3, u'a' + static_cast<char16_t>(n % 26));
        return text + u"#" + static_cast<char16_t>(u'0' + n % 10);
    };
    auto expectTexts = [&](ResultRow const& r, Case const& c, bool pooled) {
        // An ASSERT inside a lambda leaves the lambda alone; the calling test goes on with its
        // next check.
        ASSERT_EQ(r.GetNumColumns(), c.cells) << c.what << pooled;
        for (int n = 0; n < c.cells; ++n) {
            UChar const* at = nullptr;
            std::int32_t length = 0;
            ASSERT_TRUE(r.GetPlainText(n, &at, &length)) << c.what << " " << n;
            // Matches the cells filled with AddNull below: 3, 10, 17, 24, 31 and 38. Such a cell
            // still answers true, and its length of -1 tells it from an empty text.
            if (n % 7 == 3) {
                EXPECT_EQ(length, -1) << c.what << " " << n;
            } else {
                EXPECT_EQ(std::u16string(at, static_cast<std::size_t>(length)), textOf(n))
                    << c.what << " " << n;
            }
        }
    };
    // A row's first block may come from its set's blocks, which go before a copy of the row does.
    for (Case const& c : cases) {
        for (bool const pooled : {false, true}) {
            // Declared outside the inner scope, so that it outlives both the source row and the
            // pool of blocks. Its texts are checked after those two are destroyed.
            ResultRow survivor;
            Variant* early = nullptr;
            {
                // Declared before the row, and so destroyed after it: a row with a block from the
                // pool must not outlive the pool.
                RowBlocks blocks;
                ResultRow row;
                row.ReserveTexts(c.reservedCells, c.reservedUnits, pooled ? &blocks : nullptr);
                for (int n = 0; n < c.cells; ++n) {
                    // The loop mixes the three ways to add a cell, so growth is met by each of
                    // them: null at every seventh cell from 3, AddText at the other even numbers,
                    // TextRoom with EndText at the other odd ones.
                    if (n % 7 == 3) {
                        row.AddNull();
                    } else if (n % 2 == 0) {
                        std::u16string const text = textOf(n);
                        row.AddText(text.data(), text.size());
                    } else {
                        std::u16string const text = textOf(n);
                        // Written into more room than the text needs, as a decoder that cannot know its
                        // length.
                        char16_t* room = row.TextRoom(text.size() + 16);
                        text.copy(room, text.size());
                        // The length given here is the real one. The 16 spare units asked for
                        // above must not become part of the text, and string::copy writes no
                        // terminator.
                        row.EndText(text.size());
                    }
                    // Makes a value object while 38 cells are still to come. Where the block has
                    // to grow, this value already exists, and its pointer must stay the one the
                    // row answers with.
                    if (n == 1) early = row.GetPlainValue(0);
                }
                ASSERT_NE(early, nullptr) << c.what;
                EXPECT_EQ(row.GetPlainValue(0), early) << c.what << ": the value made before the block grew";
                ResultRow copy(row);
                expectTexts(row, c, pooled);
                expectTexts(copy, c, pooled);
                // The value was made before the copy, so the copy shares the object. Values first
                // read after a copy are separate, as
                // APackedRowMakesTheValuesAndColumnsItWouldHaveHeld shows.
                EXPECT_EQ(copy.GetPlainValue(0), early) << c.what;
                EXPECT_EQ(UnicodeString(row.GetPlainValue(c.cells - 1)->GetString(nullptr)),
                          UnicodeString(textOf(c.cells - 1).c_str()))
                    << c.what;
                // Assignment is tried as well as copy construction, and its result is read once
                // the row and the pool are gone.
                survivor = row;
            }
            expectTexts(survivor, c, pooled);
            EXPECT_EQ(survivor.GetPlainValue(0), early) << c.what;
        }
    }
}

// A data source's row of bytes goes into the row a run of cells at once: each byte one unit, a null
// pointer a column without value; in ASCII alone, a cell with a high byte is left for a decoder, which
// adds it before the run goes on. The cells must read as if added one by one, after the cells the row
// already held and in a block of the set's as well as in its own.
TEST_F(ResultSetTest, APackedRowTakesRunsOfWidenedCells) {
    // The cells cover a null pointer, an empty text, a byte above 0x7F at index 4 and a longer
    // text. Two cells follow the high byte, so the run has to resume after it.
    char const* const bytes[] = {
        "12", nullptr, "", "Smith & Jones", "caf\xE9", "a long text past sixteen bytes", "x"};
    constexpr std::size_t kCells = sizeof bytes / sizeof bytes[0];
    // The null pointer and the empty text both have length 0, so the pointer and not the length
    // marks a column without value.
    std::uint32_t lengths[kCells];
    for (std::size_t i = 0; i < kCells; ++i)
        lengths[i] = bytes[i] ? static_cast<std::uint32_t>(std::strlen(bytes[i])) : 0;
    // The expected cells when high bytes are allowed: each byte becomes the unit of the same
    // number, so 0xE9 becomes U+00E9.
    char16_t const* const latin1[] = {
        u"12", nullptr, u"", u"Smith & Jones", u"caf\u00E9", u"a long text past sixteen bytes", u"x"};
    for (bool const pooled : {false, true}) {
        for (bool const ascii : {false, true}) {
            RowBlocks blocks;
            ResultRow row;
            // A cell already in the row shifts the others by one: cell i of the row is bytes[i -
            // 1].
            row.AddText(u"before", 6);
            std::size_t at = 0;
            std::vector<std::size_t> stops;
            while (at < kCells) {
                // The return value counts the cells taken. In ASCII mode the first call takes 4
                // and stops before the high byte; "decoded" fills that cell, at becomes 5, and the
                // second call takes the last 2. Otherwise one call takes all 7.
                at +=
                    row.AddWidened(bytes + at, lengths + at, kCells - at, ascii, pooled ? &blocks : nullptr);
                if (at == kCells) break;
                stops.push_back(at);
                row.AddText(u"decoded", 7);  // as the decoder would give it
                ++at;
            }
            EXPECT_EQ(stops, ascii ? std::vector<std::size_t>{4} : std::vector<std::size_t>{}) << pooled;
            ASSERT_EQ(row.GetNumColumns(), static_cast<long>(kCells + 1)) << pooled << ascii;
            for (std::size_t i = 0; i <= kCells; ++i) {
                char16_t const* want = i == 0 ? u"before" : latin1[i - 1];
                // Index 4 of the bytes is cell 5 of the row, because of the cell added first.
                if (ascii && i == 5) want = u"decoded";
                UChar const* text = nullptr;
                std::int32_t length = 0;
                ASSERT_TRUE(row.GetPlainText(static_cast<long>(i), &text, &length)) << i;
                if (!want) {
                    // A null cell has to agree in both views: length -1 as plain text and
                    // kNullType as a value.
                    EXPECT_EQ(length, -1) << i;
                    EXPECT_EQ(row.GetPlainValue(static_cast<long>(i))->type, kNullType) << i;
                } else {
                    EXPECT_EQ(UnicodeString(text, length), UnicodeString(want))
                        << pooled << ascii << " " << i;
                    EXPECT_EQ(UnicodeString(row.GetPlainValue(static_cast<long>(i))->GetString(nullptr)),
                              UnicodeString(want))
                        << i;
                }
            }
        }
    }
}

TEST_F(ResultSetTest, RowsStayInPlaceAcrossChunksAndPrependedRows) {
    // Rows as a data source adds them: fresh rows taking their blocks from the set's room, one of
    // them stopping at a byte beyond ASCII and going on with decoded text.
    WebOutputParams out;
    constexpr std::size_t kRows = 300;  // past two chunks of rows
    std::vector<ResultRow*> made;
    for (std::size_t r = 0; r < kRows; ++r) {
        std::string const number = std::to_string(r);
        char const* const bytes[] = {number.c_str(), nullptr, r == 7 ? "caf\xC3\xA9" : "plain"};
        // Both third texts are 5 bytes long: "plain", and "caf" with the two UTF-8 bytes of one
        // letter.
        std::uint32_t const lengths[] = {static_cast<std::uint32_t>(number.size()), 0, 5};
        ResultRow& row = out.fRows.emplace_back();
        // In row 7 the third cell holds bytes above ASCII, so the call returns 2 and the decoded
        // text is added by hand. The other rows take all 3 cells in one call.
        std::size_t at = row.AddWidened(bytes, lengths, 3, true, out.PlainBlocks());
        if (at < 3) {
            EXPECT_EQ(r, 7u);
            EXPECT_EQ(at, 2u);
            row.AddText(u"caf\u00E9", 4);
        }
        // Keeps the address of each row as it was made, to check after all 300 that adding rows
        // moved none of them; a caller may hold a row reference while further rows are added.
        made.push_back(&row);
    }
    auto expectRow = [&](std::size_t n, std::size_t number) {
        UChar const* text = nullptr;
        std::int32_t length = 0;
        ASSERT_TRUE(out.fRows[n].GetPlainText(0, &text, &length)) << n;
        EXPECT_EQ(UnicodeString(text, length), UnicodeString::fromUTF8(std::to_string(number))) << n;
        ASSERT_TRUE(out.fRows[n].GetPlainText(1, &text, &length)) << n;
        EXPECT_EQ(length, -1) << n;
        ASSERT_TRUE(out.fRows[n].GetPlainText(2, &text, &length)) << n;
        EXPECT_EQ(UnicodeString(text, length), UnicodeString(number == 7 ? u"caf\u00E9" : u"plain")) << n;
    };
    ASSERT_EQ(out.fRows.size(), kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
        EXPECT_EQ(&out.fRows[r], made[r]) << r;
        expectRow(r, r);
    }
    std::size_t walked = 0;
    // Walking the list must meet the same objects in the same order as indexing it, across the
    // chunk borders too.
    for (ResultRow const& row : out.fRows) EXPECT_EQ(&row, made[walked++]);
    EXPECT_EQ(walked, kRows);

    // Empty rows before the first: the rows there follow them with their texts.
    out.fRows.PrependEmpty(130);
    ASSERT_EQ(out.fRows.size(), kRows + 130);
    for (std::size_t n = 0; n < 130; ++n) EXPECT_EQ(out.fRows[n].GetNumColumns(), 0) << n;
    for (std::size_t r = 0; r < kRows; ++r) expectRow(r + 130, r);

    // Emptied and filled again.
    out.Reset();
    EXPECT_TRUE(out.fRows.empty());
    // Prepending also has to work on a list that was just emptied. It holds two rows afterwards,
    // so back() is the one at index 1.
    out.fRows.PrependEmpty(2);
    out.fRows.back().AddColumn(Column({u"again"}));
    ASSERT_EQ(out.fRows.size(), 2u);
    EXPECT_EQ(out.fRows[0].GetNumColumns(), 0);
    EXPECT_EQ(First(out.fRows[1].GetNthColumn(0)->GetOwnValues()), UnicodeString(u"again"));
}

TEST_F(ResultSetTest, APackedRowMakesTheValuesAndColumnsItWouldHaveHeld) {
    ResultRow row;
    // The length is passed explicitly, so the empty text goes in as a text of length 0 and not as
    // a null cell.
    auto text = [&](char16_t const* t) { row.AddText(t, std::char_traits<char16_t>::length(t)); };
    text(u"12");
    row.AddNull();
    text(u"");
    text(u"Smith & Jones");
    ASSERT_EQ(row.GetNumColumns(), 4);

    struct Cell {
        long n;
        char16_t const* text;  // null: a column without value
    } const cells[] = {{0, u"12"}, {1, nullptr}, {2, u""}, {3, u"Smith & Jones"}};
    for (Cell const& c : cells) {
        UChar const* at = nullptr;
        std::int32_t length = 0;
        ASSERT_TRUE(row.GetPlainText(c.n, &at, &length)) << c.n;
        if (!c.text) {
            EXPECT_EQ(at, nullptr);
            EXPECT_EQ(length, -1);
        } else {
            EXPECT_EQ(UnicodeString(at, length), UnicodeString(c.text)) << c.n;
        }
    }
    UChar const* at = nullptr;
    std::int32_t length = 0;
    // Unlike GetNthColumn, which throws for a negative index, the plain readers answer false or
    // null at both ends.
    EXPECT_FALSE(row.GetPlainText(4, &at, &length));
    EXPECT_FALSE(row.GetPlainText(-1, &at, &length));
    EXPECT_EQ(row.GetPlainValue(4), nullptr);
    EXPECT_EQ(row.GetPlainValue(-1), nullptr);

    // Values are made once, frozen, and shared with copies taken after. A value the thread's pool
    // hands out again keeps its emptied text object: the cell's text is all it then holds.
    Variant* used = NewVariant(nullptr);
    // The earlier text is longer than "12", so anything left over in a reused object would show
    // when the first cell is compared.
    used->SetString(u"a longer text of an earlier value", -1);
    ReleaseVariant(nullptr, &used);
    Variant* first = row.GetPlainValue(0);
    ASSERT_NE(first, nullptr);
    // Reading the same cell twice gives the same object, so a pointer obtained earlier still is
    // the row's value.
    EXPECT_EQ(row.GetPlainValue(0), first);
    EXPECT_EQ(first->type, kStringType);
    EXPECT_TRUE(first->flags & kVarFrozenType);
    EXPECT_TRUE(first->flags & kVarFrozenValue);
    EXPECT_TRUE(first->flags & kVarTextCached) << "terminated: read without its lock";
    EXPECT_EQ(UnicodeString(first->GetString(nullptr)), UnicodeString(u"12"));
    EXPECT_EQ(row.GetPlainValue(1)->type, kNullType);
    EXPECT_TRUE(row.GetPlainValue(1)->flags & kVarFrozenValue);
    ResultRow copy(row);
    EXPECT_EQ(copy.GetPlainValue(0), first);
    // Cell 0 had its value before the copy and is shared; cell 3 is first read here, after it, so
    // each row makes its own object. The pointers therefore depend on whether the read or the copy
    // came first.
    EXPECT_NE(copy.GetPlainValue(3), row.GetPlainValue(3)) << "made after the copy: each its own";

    // Reading the columns turns the row into columns holding the values made.
    ASSERT_NE(row.GetNthColumn(0), nullptr);
    EXPECT_EQ(row.GetNthColumn(0)->GetNthValue(0), first);
    EXPECT_EQ(row.GetNumColumns(), 4);
    EXPECT_FALSE(row.GetPlainText(0, &at, &length));
    EXPECT_EQ(row.GetPlainValue(0), nullptr);
    EXPECT_EQ(row.GetNthColumn(1)->GetNthValue(0)->type, kNullType);
    EXPECT_EQ(First(row.GetNthColumn(2)->GetValues(0)), UnicodeString());
    EXPECT_EQ(row.GetNthColumn(2)->GetNthValue(0)->type, kStringType);
    EXPECT_EQ(First(row.GetNthColumn(3)->GetValues(0)), UnicodeString(u"Smith & Jones"));
    EXPECT_EQ(row.GetNthColumn(4), nullptr);

    // The copy, still packed, outlives the source; a column added to it comes after its texts.
    Variant* kept = copy.GetPlainValue(3);
    // Taken after the copy made its own value for cell 3. Emptying the source row and turning the
    // copy into columns must both leave this count unchanged.
    int const count = kept->GetRefCount();
    row = ResultRow();
    EXPECT_EQ(row.GetNumColumns(), 0);
    copy.AddColumn(Column({u"added"}));
    ASSERT_EQ(copy.GetNumColumns(), 5);
    EXPECT_EQ(copy.GetNthColumn(3)->GetNthValue(0), kept);
    EXPECT_EQ(kept->GetRefCount(), count) << "moved from the text to the column";
    EXPECT_EQ(First(copy.GetNthColumn(4)->GetValues(0)), UnicodeString(u"added"));
    EXPECT_EQ(First(copy.GetNthColumn(0)->GetValues(0)), UnicodeString(u"12"));
}

TEST_F(ResultSetTest, AFreshResultSetAnswersTheNeutralValues) {
    WebOutputParams out;
    long index = 42;
    // A failed lookup must leave the output alone, so index starts at 42 to make any write
    // visible; the name "kept" below serves the same purpose.
    EXPECT_EQ(out.GetFieldNum(u"any", &index), kErrInvalidParam);
    EXPECT_EQ(index, 42);
    EXPECT_EQ(out.GetFieldNum(u"any"), kErrInvalidParam);
    EXPECT_EQ(out.RecordID(0), -1);
    EXPECT_TRUE(out.GetFieldNullsOK(0));
    EXPECT_EQ(out.GetRepeatSize(0), 0);
    EXPECT_FALSE(out.GetRepeats(0));
    UnicodeString name(u"kept");
    EXPECT_EQ(out.GetFieldName(0, name), kErrInvalidParam);
    EXPECT_EQ(name, UnicodeString(u"kept"));
    EXPECT_EQ(out.GetFieldValues(0, 0, 0L, 0), nullptr);
    EXPECT_EQ(out.GetFieldRepeats(0, 0, 0L), nullptr);
    EXPECT_EQ(out.GetNumRelationalValues(0, u"any"), 0);
    EXPECT_FALSE(out.MatchesFieldValue(u"any", u"x", 0, 0));
    EXPECT_FALSE(out.ContainsListValue(u"any", u"x", 0, -1));
    EXPECT_EQ(out.GetNumListValues(0L), 0);
    EXPECT_EQ(out.GetListValues(0L), nullptr);
}

TEST_F(ResultSetTest, ColumnDescriptorsByIndexAndByName) {
    WebOutputParams out;
    Describe(out, u"Name", 0);
    Describe(out, u"name", 0);
    // Both columns match without regard to case, and the lower index wins. CompareFieldName below
    // can still tell them apart because it compares exactly.
    EXPECT_EQ(out.GetFieldNum(u"NAME"), 0) << "names are found without case, first match";
    bool equal = true;
    UnicodeString const exact(u"name");
    // The return value says whether the column exists, and the comparison comes back through the
    // pointer. An absent column reports an error and also sets the flag to false, which is why it
    // is set to true before the call for column 2.
    EXPECT_EQ(out.CompareFieldName(0, &exact, &equal), 0);
    EXPECT_FALSE(equal) << "CompareFieldName is exact";
    EXPECT_EQ(out.CompareFieldName(1, &exact, &equal), 0);
    EXPECT_TRUE(equal);
    equal = true;
    EXPECT_EQ(out.CompareFieldName(2, &exact, &equal), kErrInvalidParam);
    EXPECT_FALSE(equal);

    unsigned code = 0;
    EXPECT_EQ(out.GetDefaultType(0, nullptr), kErrInvalidParam)
        << "a null target refuses even when the column exists";
    EXPECT_EQ(out.GetDefaultType(1, &code), 0);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(out.GetProtection(1, &code), 0);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(out.GetProtection(-1, &code), kErrInvalidParam);
    EXPECT_FALSE(out.GetFieldNullsOK(1));
    // A name without the parallel descriptors (a data source that described less) reads neutrally.
    out.AddFieldName(u"bare");
    // Column 2 has a name but no entry in the other lists, so it answers true as an empty set
    // does, although columns 0 and 1 were described as not allowing null.
    EXPECT_TRUE(out.GetFieldNullsOK(2));
    EXPECT_EQ(out.GetDefaultType(2, &code), kErrInvalidParam);
}

TEST_F(ResultSetTest, RepeatsRelatedRecordsAndMatching) {
    WebOutputParams out;
    Describe(out, u"rep", 3);
    Describe(out, u"plain", 0);
    Describe(out, u"rel", 0);
    ResultRow& row = out.fRows.emplace_back();
    ResultColumn* rep = new ResultColumn;
    // Three repeats make 2 the last valid index; index 3 throws below.
    for (char16_t const* text : {u"a", u"b", u"c"}) rep->AddRepeat(Column({text}));
    row.AddColumn(rep);
    row.AddColumn(Column({u"Plain"}));
    ResultColumn* rel = Column({u"own"});
    rel->AddRelatedColumn(Column({u"r0"}));
    rel->AddRelatedColumn(Column({u"r1"}));
    row.AddColumn(rel);
    out.fRecordIDs.push_back(17);

    EXPECT_EQ(out.RecordID(0), 17);
    EXPECT_EQ(First(out.GetFieldValues(0, 0, 0L, 2)), UnicodeString(u"c"));
    EXPECT_THROW(out.GetFieldValues(0, 0, 0L, 3), osOutOfRange);
    EXPECT_EQ(out.GetFieldValues(0, 0, 1L, 0), out.GetFieldValues(0, 0, 1L, 9))
        << "a plain column ignores the repeat index";
    EXPECT_EQ(out.GetFieldValues(0, 0, UnicodeString(u"PLAIN"), 0), out.GetFieldValues(0, 0, 1L, 0));
    EXPECT_EQ(out.GetFieldValues(0, 0, UnicodeString(u"missing"), 0), nullptr);
    // A missing row or column gives null, in contrast to the exception for a repeat index out of
    // range.
    EXPECT_EQ(out.GetFieldValues(1, 0, 1L, 0), nullptr);
    EXPECT_EQ(out.GetFieldValues(0, 0, 3L, 0), nullptr);

    EXPECT_EQ(out.GetNumRelationalValues(0, u"rel"), 2);
    // "RE" also begins "rep", an earlier column without related records. The answer 2 comes from
    // "rel", so the search does not stop at the first name that fits. "el" fits no beginning and
    // gives 0.
    EXPECT_EQ(out.GetNumRelationalValues(0, u"RE"), 2) << "a portal's name begins its fields' names";
    EXPECT_EQ(out.GetNumRelationalValues(0, u"p"), 0)
        << "plain and repeating columns have no related records";
    EXPECT_EQ(out.GetNumRelationalValues(0, u"el"), 0);
    EXPECT_EQ(out.GetNumRelationalValues(1, u"rel"), 0);
    // The second argument is the related record. Records 0 and 1 exist, so the set answers null
    // for 2, whereas ResultColumn::GetValues falls back to the column's own values there.
    EXPECT_EQ(out.GetFieldValues(0, 2, 2L, 0), nullptr);
    EXPECT_EQ(First(out.GetFieldValues(0, 1, 2L, 0)), UnicodeString(u"r1"));
    EXPECT_THROW(out.GetFieldValues(0, -1, 2L, 0), osOutOfRange);

    ASSERT_NE(out.GetFieldRepeats(0, 0, 0L), nullptr);
    EXPECT_EQ(out.GetFieldRepeats(0, 0, 0L)->size(), 3u);
    // Compares addresses: the answer is the repeat list held by related record 1 itself, not a
    // copy of it.
    EXPECT_EQ(out.GetFieldRepeats(0, 1, UnicodeString(u"rel")), &rel->GetNthRelatedColumn(1)->GetRepeats());
    EXPECT_EQ(out.GetFieldRepeats(0, 0, UnicodeString(u"missing")), nullptr);

    // The text is looked for in all repeats without regard to case: "B" is found in the second
    // one, although the call names no repeat.
    EXPECT_TRUE(out.MatchesFieldValue(u"rep", u"B", 0, 0));
    EXPECT_FALSE(out.MatchesFieldValue(u"rep", u"d", 0, 0));
    EXPECT_TRUE(out.MatchesFieldValue(u"plain", u"plain", 0, 0)) << "a plain column counts as one repetition";
    EXPECT_TRUE(out.MatchesFieldValue(u"rel", u"R0", 0, 0));
    EXPECT_FALSE(out.MatchesFieldValue(u"missing", u"x", 0, 0));

    EXPECT_TRUE(out.ContainsListValue(u"rel", u"r1", 0, 1));
    // A record of -1 finds "R0", as it does for a single column in the first test, while 2, the
    // number of records, finds nothing.
    EXPECT_TRUE(out.ContainsListValue(u"rel", u"R0", 0, -1));
    EXPECT_FALSE(out.ContainsListValue(u"rel", u"r1", 0, 2));
    EXPECT_FALSE(out.ContainsListValue(u"rel", u"r1", 1, 1));
}

// A lookup remembers what a spelling found: asked again (row after row, or after the set was filled
// anew) it must answer what a walk over the columns would.
TEST_F(ResultSetTest, NamesLookedUpAgainFindTheFirstColumnOfTheirName) {
    WebOutputParams out;
    Describe(out, u"id", 0);
    Describe(out, u"Name", 0);
    // The first pass has to search and the later ones may use what was remembered. "nam" is asked
    // as well, so a name that was not found must stay not found, and a mere beginning must not
    // match.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(out.GetFieldNum(u"name"), 1);
        EXPECT_EQ(out.GetFieldNum(u"NAME"), 1);
        EXPECT_EQ(out.GetFieldNum(u"nam"), kErrInvalidParam);
    }
    Describe(out, u"name", 0);
    EXPECT_EQ(out.GetFieldNum(u"name"), 1) << "a later column of the name is not the first";
    EXPECT_EQ(out.GetFieldNum(u"nam"), kErrInvalidParam);

    // More names than are remembered, each asked twice: every answer stays the walk's.
    auto numbered = [](char16_t const* prefix, int i) {
        return UnicodeString(prefix).append(UnicodeString::fromUTF8(std::to_string(i)));
    };
    // The numbered names start at column 3, after "id", "Name" and "name", so "F39" must answer
    // 42. They are asked for from the last to the first, in another case than they were described
    // in.
    for (int i = 0; i < 40; ++i) Describe(out, numbered(u"f", i).getTerminatedBuffer(), 0);
    for (int round = 0; round < 2; ++round)
        for (int i = 39; i >= 0; --i) EXPECT_EQ(out.GetFieldNum(numbered(u"F", i)), 3 + i);

    // Filled anew in another order: the remembered columns go with the old names.
    out.Reset();
    EXPECT_EQ(out.GetFieldNum(u"name"), kErrInvalidParam);
    Describe(out, u"name", 0);
    Describe(out, u"id", 0);
    EXPECT_EQ(out.GetFieldNum(u"NAME"), 0);
    EXPECT_EQ(out.GetFieldNum(u"id"), 1);
    // Like Reset, Renew has to drop the remembered names: "id" was column 1 and is now 0, and
    // "name" must no longer be found.
    out.Renew();
    Describe(out, u"ID", 0);
    EXPECT_EQ(out.GetFieldNum(u"id"), 0);
    EXPECT_EQ(out.GetFieldNum(u"name"), kErrInvalidParam);
}

TEST_F(ResultSetTest, ValueListsAndReset) {
    WebOutputParams out;
    Describe(out, u"colour", 0);
    Describe(out, u"free", 0);
    // Only an array is a value list, and only among the columns asked about.
    EXPECT_FALSE(out.AnyListValues(2));
    // A text with commas is still a single value and not an array, so it does not count as a list.
    out.fValueLists[1].Set(Variant::_NewUChars(u"red,green", -1), nullptr);
    EXPECT_FALSE(out.AnyListValues(2));
    Variant* list = NewParamArray(nullptr);
    for (char16_t const* text : {u"red", u"green"})
        list->GetArray()->push_back(nullptr, var_ref_t_(Variant::_NewUChars(text, -1)));
    out.fValueLists[0].Set(list, nullptr);
    // The argument is a number of columns, not an index: 1 covers column 0, which has the list.
    // Zero and below cover nothing, and 5 may exceed the two columns described.
    for (long columns : {-1L, 0L}) EXPECT_FALSE(out.AnyListValues(columns)) << columns;
    for (long columns : {1L, 2L, 5L}) EXPECT_TRUE(out.AnyListValues(columns)) << columns;

    EXPECT_EQ(out.GetNumListValues(u"COLOUR"), 2);
    EXPECT_EQ(out.GetNumListValues(1L), 0);
    EXPECT_EQ(out.GetNumListValues(u"missing"), 0);
    UnicodeString text;
    EXPECT_EQ(out.GetListValue(0L, 1, text), 0);
    EXPECT_EQ(text, UnicodeString(u"green"));
    EXPECT_EQ(out.GetListValue(u"colour", 0, text), 0);
    EXPECT_EQ(text, UnicodeString(u"red"));
    // The list has two entries, so -1 and 2 lie just outside it. Column 1 has no list and refuses
    // even entry 0.
    EXPECT_EQ(out.GetListValue(0L, -1, text), kErrInvalidParam);
    EXPECT_EQ(out.GetListValue(0L, 2, text), kErrInvalidParam);
    EXPECT_EQ(out.GetListValue(1L, 0, text), kErrInvalidParam);
    EXPECT_EQ(out.GetListValue(u"missing", 0, text), kErrInvalidParam);
    // The answer is the array of the stored value itself, so a caller reads the list without a
    // copy.
    EXPECT_EQ(out.GetListValues(u"colour"), list->GetArray());
    EXPECT_EQ(out.GetListValues(-1L), nullptr);

    out.fDefaultCharset = "UTF-8";
    out.fFoundCount = 3;
    out.fTotalRecords = 9;
    out.fRows.emplace_back().AddColumn(Column({u"x"}));
    out.fRecordIDs.push_back(1);
    // Gives the set a buffer, so that Reset has one to drop: both the pointer and the size must be
    // cleared, or the size would describe memory that is gone.
    ASSERT_NE(out.CreatePictBuffer(16), nullptr);
    EXPECT_EQ(out.fPictBufferSize, 16);
    out.Reset();
    EXPECT_EQ(out.fPictBuffer, nullptr);
    EXPECT_EQ(out.fPictBufferSize, 0);
    EXPECT_EQ(out.GetNumFields(), 0);
    EXPECT_EQ(out.GetNumRows(), 0);
    // The parallel lists must be emptied together with the names; a leftover entry would be taken
    // for the description of the next column added.
    EXPECT_TRUE(out.fValueLists.empty() && out.fRecordIDs.empty() && out.fRepeatSizes.empty());
    EXPECT_EQ(out.fFoundCount, 0);
    EXPECT_EQ(out.fTotalRecords, 0);
    EXPECT_STREQ(out.fDefaultCharset.Data(), "UTF-8") << "the character set stays";
}

}  // namespace
}  // namespace orvik::test
