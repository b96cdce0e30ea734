// The older binary form of values: every record kind, the custom forms, and hostile input.
#include "value/VariantOldStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/osDataStream.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "support/ValueTest.h"

using namespace orvik;
using namespace orvik::test;
using icu::UnicodeString;

namespace {

// Builds records byte by byte.
struct Bytes {
    std::string b;
    // High byte first: 0x00000102 is written as 00 00 01 02. Counts, lengths, versions, types and
    // flags all use this form.
    Bytes& U32(std::uint32_t n) {
        for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((n >> shift) & 0xFF);
        return *this;
    }
    Bytes& Raw(std::string const& s) {
        b += s;
        return *this;
    }
    // Every record starts with the four magic bytes, the version and the type. The caller must add
    // the payload and then the closing flags word.
    Bytes& Head(unsigned int type, std::uint32_t version = 2) { return Raw("vant").U32(version).U32(type); }
    // The length counts UTF-8 bytes, not characters: "h\xC3\xA9llo" is written with length 6
    // although it has five characters.
    Bytes& Text(std::string const& s) {
        return Head(kStringType).U32(static_cast<std::uint32_t>(s.size())).Raw(s).U32(0);
    }
    // The eight bytes go out as four 16-bit words, lowest word first, with the high byte first
    // inside each word. So 1 becomes 00 01 followed by six zero bytes, and 0x0123456789ABCDEF
    // becomes CD EF 89 AB 45 67 01 23.
    Bytes& Int(long long n) {
        Head(kIntegerType);
        auto const u = static_cast<unsigned long long>(n);
        for (int word = 0; word < 4; ++word) {
            b += static_cast<char>((u >> (16 * word + 8)) & 0xFF);
            b += static_cast<char>((u >> (16 * word)) & 0xFF);
        }
        return U32(0);
    }
    Bytes& Null() { return Head(kNullType).U32(0); }
};

std::vector<std::string> gLog;
void Collect(int level, char const* text) {
    gLog.push_back(std::to_string(level) + " " + text);
}

// Adds a log collector and a slot for the value last read. Both are given up before the base class
// tears down, because releasing the value needs the root state.
class OldStreamTest : public SessionValueTest {
protected:
    void SetUp() override {
        SessionValueTest::SetUp();
        gLog.clear();
        osSetLogWriter(&Collect);
    }
    void TearDown() override {
        osSetLogWriter(nullptr);
        fRead.Remove(Root());
        SessionValueTest::TearDown();
    }
    // The value read from the bytes (kept until the test ends), or null with the code in fCode.
    Variant* Read(Bytes const& in) {
        Variant* v = nullptr;
        fCode = ReadValueOldStream(Root(), in.b.data(), static_cast<int>(in.b.size()), &v);
        // The slot takes its count before the count handed over by the reader is released; the
        // other way round the value could be freed in between. There is one slot, so use a
        // returned pointer only until the next Read.
        fRead.Set(v, Root());
        if (v) v->Release(Root());
        return v;
    }
    std::string Message() {
        UChar const* m = Session()->GetResultMessage();
        std::string out;
        if (m) UnicodeString(m).toUTF8String(out);
        return out;
    }
    int fCode = 0;
    var_ref_t_ fRead;
};

TEST_F(OldStreamTest, ScalarRecords) {
    Bytes one;
    // Written out by hand, so the word order is fixed independently of the Int helper. The
    // explicit length is needed because the literal starts with a zero byte, which would otherwise
    // end the string.
    one.Head(kIntegerType).Raw(std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8)).U32(0);
    Variant* v = Read(one);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, kIntegerType);
    EXPECT_EQ(v->GetInt64(), 1);

    // The first number has a different value in each byte, so any swapped pair shows; the others
    // cover a negative number and one with only the sign bit set.
    for (long long n : {0x0123456789ABCDEFLL, -2LL, static_cast<long long>(0x8000000000000000ULL)}) {
        v = Read(Bytes().Int(n));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->GetInt64(), n);
    }

    v = Read(Bytes().Text(""));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, kStringType);
    EXPECT_EQ(Str(*v), UnicodeString());
    v = Read(Bytes().Text("h\xC3\xA9llo"));
    EXPECT_EQ(Str(*v), UnicodeString(u"h\u00E9llo"));

    v = Read(Bytes().Head(kBoolType).Raw("\x01").U32(0));
    EXPECT_EQ(v->type, kBoolType);
    EXPECT_TRUE(v->GetBool());
    v = Read(Bytes().Head(kBoolType).Raw("\x02").U32(0));
    EXPECT_FALSE(v->GetBool()) << "only 1 is true";

    // The eight decimal bytes come from the stream class itself, so this row checks that reader
    // and writer agree and does not spell out the byte layout.
    osDataStream out(0);
    out << 2.5;
    Bytes dec;
    dec.Head(kDecimalType).Raw(std::string(out.GetDataPtr(), 8)).U32(0);
    v = Read(dec);
    EXPECT_EQ(v->type, kDecimalType);
    EXPECT_EQ(v->GetDouble(), 2.5);

    v = Read(Bytes().Null());
    EXPECT_EQ(v->type, kNullType);
    v = Read(Bytes().Head(kCodeType).U32(0));
    EXPECT_EQ(v->type, kCodeType);
    EXPECT_NE(v->GetCode(), nullptr);
}

// An array or map states its count first, then its elements, and closes with its own flags word
// after theirs. A pair has no count: two records follow its head, then the flags.
TEST_F(OldStreamTest, ContainerRecords) {
    Bytes arr;
    arr.Head(kArrayType).U32(3).Int(7).Text("x");
    arr.Head(kPairType).Text("k").Int(9).U32(0);
    arr.U32(0);
    Variant* v = Read(arr);
    ASSERT_NE(v, nullptr) << Message();
    ASSERT_EQ(v->type, kArrayType);
    var_list_t_* list = v->GetArray();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0]->GetInt64(), 7);
    EXPECT_EQ(Str(*(*list)[1]), UnicodeString(u"x"));
    var_pair_t_* pair = (*list)[2]->GetPair();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(Str(*pair->first), UnicodeString(u"k"));
    EXPECT_EQ(pair->second->GetInt64(), 9);

    // Two keys that render to the same text: the later entry wins.
    Bytes map;
    // The count is of entries, so three stands for six records. The integer key 5 is stored under
    // the text "5", and "A" meets the existing "a" because case is ignored, which leaves two
    // entries with the value 2 under a.
    map.Head(kMapType).U32(3).Text("a").Int(1).Int(5).Text("five").Text("A").Int(2).U32(0);
    v = Read(map);
    ASSERT_NE(v, nullptr);
    var_hash_map_t_* m = v->GetMap();
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[UnicodeString(u"a")]->GetInt64(), 2);
    EXPECT_EQ(Str(*(*m)[UnicodeString(u"5")]), UnicodeString(u"five"));
}

// Of the three stored flags only the frozen one may survive. A cached-text flag taken from the
// stream would claim a rendering that the new value does not have.
TEST_F(OldStreamTest, StoredFlagsKeepOnlyWhatDescribesTheValue) {
    Bytes frozen;
    frozen.Head(kIntegerType).Raw(std::string(8, '\0')).U32(kVarFrozenValue | kVarTextCached | kVarConstant);
    Variant* v = Read(frozen);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->flags.load(), static_cast<unsigned int>(kVarFrozenValue));
    EXPECT_EQ(Str(*v), UnicodeString(u"0")) << "no stale rendering claimed";
}

TEST_F(OldStreamTest, CustomRecordSecondFormWithoutMemberTags) {
    Bytes c;
    c.Head(kCustomType, 2).U32(2);
    // A member is a key record followed by a value record. The key can be plain text, as for x, or
    // a pair whose first half is the name, as here. The type name arrives as such a member,
    // matched without regard to case.
    c.Head(kPairType).Text("__TypeName__").Null().U32(0).Text("point");
    c.Text("x").Int(3);
    c.U32(0);                                     // no member-tag names: no type lookup
    // The parent is a custom record in turn, written with version 0: no data members, no
    // member-tag names, and a null record where its own parent would be.
    c.Head(kCustomType, 0).U32(0).U32(0).Null();  // the parent
    c.U32(0).U32(0);                              // parent's flags, then ours
    Variant* v = Read(c);
    ASSERT_NE(v, nullptr) << Message();
    EXPECT_EQ(v->type, kCustomType);
    EXPECT_EQ(UnicodeString(v->GetTypeName()), UnicodeString(u"point"));
    Variant* x = v->FindDataMemberShallow(UnicodeString(u"x"));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->GetInt64(), 3);
    ASSERT_NE(v->parent, nullptr);
    EXPECT_EQ(v->parent->type, kCustomType);
    EXPECT_EQ(v->parent->child, v);
}

int gConstructorRuns = 0;
int CountingConstructor(void*, int) {
    ++gConstructorRuns;
    return 0;
}

// When a record lists member-tag names, the reader looks its type up in the session's tag registry
// and runs the constructor found there, once. Both listed names must then be present as tags on
// the value.
TEST_F(OldStreamTest, CustomRecordWithMemberTagsRunsItsTypeConstructor) {
    Variant* ctor = NewNativeTag(&CountingConstructor);
    // Marks the tag as the constructor of a type before it is registered under the type's name.
    ctor->GetCode()->flags |= var_code_t_::kCodeTypeConstructor;
    (*Session()->GetTagRegistry()->GetMap())[UnicodeString(u"point")].Set(ctor, Root());
    gConstructorRuns = 0;

    Bytes c;
    c.Head(kCustomType, 2).U32(1).Text("__typename__").Text("point");
    c.U32(2).Text("move").Text("draw");
    c.Null().U32(0);
    Variant* v = Read(c);
    ASSERT_NE(v, nullptr) << Message();
    EXPECT_EQ(gConstructorRuns, 1);
    for (char16_t const* name : {u"move", u"draw"}) {
        Variant* tag = v->FindTagMemberShallow(UnicodeString(name), false);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->type, kCodeType);
    }
}

// The older layout has a count of levels, and for each level a member count with names and values,
// then the map of member tags. The parent of the result is a plain null value.
TEST_F(OldStreamTest, CustomRecordFirstForm) {
    Bytes c;
    c.Head(kCustomType, 1).U32(1);
    c.U32(1).Text("y").Int(4);
    c.Head(kMapType).U32(0).U32(0);  // the member-tag table
    c.Text("dropped");
    c.U32(0);
    Variant* v = Read(c);
    ASSERT_NE(v, nullptr) << Message();
    Variant* y = v->FindDataMemberShallow(UnicodeString(u"y"));
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->GetInt64(), 4);
    ASSERT_NE(v->parent, nullptr);
    EXPECT_EQ(v->parent->type, kNullType);
}

// After a wrong magic the value stays null and the marker stands at 4, so the bytes "MORE" are
// still unread. The leading 2 in the expected line is the log level, which Collect puts in front
// of the text.
TEST_F(OldStreamTest, WrongMagicIsLoggedAndConsumesFourBytes) {
    osDataStream stream(8);
    std::memcpy(stream.GetDataPtr(), "nopeMORE", 8);
    Variant v;
    OldStreamIn(stream, v);
    EXPECT_EQ(v.type, kNullType);
    EXPECT_EQ(stream.GetMarker(), 4);
    ASSERT_EQ(gLog.size(), 1u);
    EXPECT_EQ(gLog[0], "2 Stream was not a Variant stream.");
}

// Each row must give no value, the expected code and the exact message. Counts and lengths come
// from the input, so a huge one such as 0xFFFFFFF0 has to end as a read error.
TEST_F(OldStreamTest, RefusedRecords) {
    struct Case {
        char const* what;
        Bytes in;
        int code;
        char const* message;
    };
    // 5000 arrays, each announcing one element, with nothing at the innermost level. That is 80000
    // bytes of heads and counts, and the nesting limit has to stop the reader before it reaches
    // their end and reports a short stream instead.
    std::string const deep = [] {
        Bytes b;
        for (int i = 0; i < 5000; ++i) b.Head(kArrayType).U32(1);
        return b.b;
    }();
    Case const cases[] = {
        {"version 3", Bytes().Raw("vant").U32(3), kErrStreamRead, "Stream version was too new."},
        {"reference", Bytes().Head(kReferenceType).U32(0), -1, "Attempt to stream a non-streamable type."},
        {"unknown type", Bytes().Head(0x41424344).U32(0), -1, "Attempt to stream a non-streamable type."},
        {"text longer than the stream", Bytes().Head(kStringType).U32(0xFFFFFFF0).Raw("abc"), kErrStreamRead,
         "Error reading data from stream"},
        {"array count beyond the stream", Bytes().Head(kArrayType).U32(0x80000000).Null(), kErrStreamRead,
         "Error reading data from stream"},
        {"map count beyond the stream", Bytes().Head(kMapType).U32(3).Null().Null(), kErrStreamRead,
         "Error reading data from stream"},
        {"custom levels beyond the stream", Bytes().Head(kCustomType, 1).U32(0x7FFFFFFF), kErrStreamRead,
         "Error reading data from stream"},
        {"cut short", Bytes().Head(kIntegerType).Raw("\x01\x02"), kErrStreamRead,
         "Error reading data from stream"},
        {"no flags word", Bytes().Head(kNullType), kErrStreamRead, "Error reading data from stream"},
        {"nested too deeply", Bytes().Raw(deep), kErrStreamRead, "Stream values were nested too deeply."},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Read(c.in), nullptr) << c.what;
        EXPECT_EQ(fCode, c.code) << c.what;
        EXPECT_EQ(Message(), c.message) << c.what;
    }
}

}  // namespace
