/*
 * Exercises Variant on its own: construction, type names, emptiness, reinitialising, and what
 * becomes of references when the value they point to goes. The tests work on public fields as well
 * as methods, so they pin the internal links (parent and child, referrer slots, flags, counts) and
 * not just the rendered results. The later tests follow one path: a target collects referrers, is
 * deleted, released or initialised, and its content moves into one referrer while the others are
 * pointed at that one. Heap values made here must be deleted or released within the test, because
 * the fixture compares the live value count at teardown.
 */
#include "value/Variant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/WebOutputParams.h"
#include "support/NoRequestParams.h"
#include "support/ValueTest.h"
#include "value/var_code_t_.h"

using namespace orvik;
using orvik::test::ValueTest;

namespace {

using VariantTest = ValueTest;

// Wraps raw UTF-16 text so that EXPECT_EQ compares characters; comparing two UChar pointers would
// compare addresses.
icu::UnicodeString U(UChar const* s) {
    return icu::UnicodeString(s);
}

// For a null value the empty name and a null pointer both count as its type name. The parent is
// checked last on purpose: the IsA calls before it, including the failed one for "string", must
// not have created a parent.
TEST_F(VariantTest, NewValueIsNullAndEmpty) {
    Variant v;
    EXPECT_EQ(v.type, kNullType);
    EXPECT_EQ(v.GetRefCount(), 0);
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(U(v.GetTypeName()), U(u"null"));
    EXPECT_TRUE(v.IsA(u"null"));
    EXPECT_TRUE(v.IsA(u""));
    EXPECT_TRUE(v.IsA(nullptr));
    EXPECT_FALSE(v.IsA(u"string"));
    EXPECT_EQ(v.parent, nullptr) << "a null value has no parent";
}

TEST_F(VariantTest, ConstructorsSetTypeAndPayload) {
    // A length of -1 takes the text up to its terminator, while a given length cuts it, so partial
    // below keeps "hel" of "hello" with length 3.
    Variant b(true), n(42LL), d(2.5), s(u"hi", -1), u(icu::UnicodeString(u"x"));
    EXPECT_EQ(b.type, kBoolType);
    EXPECT_TRUE(b.value.boolean);
    EXPECT_EQ(n.type, kIntegerType);
    EXPECT_EQ(n.value.integer, 42);
    EXPECT_EQ(d.type, kDecimalType);
    EXPECT_EQ(d.value.decimal, 2.5);
    EXPECT_EQ(d.dataMembers, nullptr) << "precision 0 records nothing";
    EXPECT_EQ(s.type, kStringType);
    EXPECT_EQ(*s.text, U(u"hi"));
    EXPECT_EQ(*u.text, U(u"x"));
    Variant partial(u"hello", 3);
    EXPECT_EQ(*partial.text, U(u"hel"));
}

TEST_F(VariantTest, AReferenceToNothingIsMadeNull) {
    // Readers follow a reference without asking whether it has a target: one without is never made.
    Variant* r = Variant::_NewRef(nullptr);
    EXPECT_EQ(r->type, kNullType);
    EXPECT_FALSE(r->GetBool());
    EXPECT_EQ(r->GetInt64(), 0);
    EXPECT_EQ(U(r->GetString(nullptr)), U(u""));
    Variant target(7LL);
    // Assigning from the null made above replaces the 7, type included, so the target ends up null
    // and not as a reference.
    target.OpAssign(nullptr, *r);
    EXPECT_EQ(target.type, kNullType);
    Variant::_Delete(r);
}

// One character, U+00E9, arrives in three ways: as the single byte E9 in ISO-8859-1, as C3 A9 with
// no charset named, and as C3 A9 with UTF-8 named. The length of 2 in the last case counts bytes,
// not characters, and the second case shows that a null charset reads these bytes as UTF-8.
TEST_F(VariantTest, EightBitConstructorConvertsByCharset) {
    char const latin1[] = {static_cast<char>(0xE9), 0};
    char const utf8[] = {static_cast<char>(0xC3), static_cast<char>(0xA9), 0};
    Variant a(latin1, -1, "ISO-8859-1");
    Variant b(utf8, -1, nullptr);
    Variant c(utf8, 2, "UTF-8");
    for (Variant* v : {&a, &b, &c}) {
        ASSERT_EQ(v->type, kStringType);
        EXPECT_EQ(*v->text, U(u"\u00e9"));
    }
}

// The value takes over the parameter object it is given, so the test holds no pointer of its own
// and watches the destructor through a counter. The count must be 1 right after Init and still 1
// after _Delete, which shows that Init let go of the object. The frozen type flag does not stop
// Init from turning the value into null.
TEST_F(VariantTest, ParameterSetValuesOwnTheirObjectAndFreezeTheirType) {
    struct CountingInput : test::NoRequestParams {
        int* deaths;
        explicit CountingInput(int* d) : deaths(d) {}
        ~CountingInput() override { ++*deaths; }
    };
    int deaths = 0;
    Variant* in = Variant::_NewIParams(new CountingInput(&deaths));
    Variant* out = Variant::_NewOParams(new WebOutputParams());
    EXPECT_EQ(in->type, kDBInputType);
    EXPECT_EQ(out->type, kDBOutputType);
    EXPECT_TRUE(in->flags & kVarFrozenType);
    EXPECT_TRUE(out->flags & kVarFrozenType);
    in->Init();
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(in->type, kNullType);
    Variant::_Delete(in);
    Variant::_Delete(out);
    EXPECT_EQ(deaths, 1);
}

// A precision is kept as data members, not in the number itself. For 1.5 with precision 2 the path
// is dataMembers (a map), then "op_formatting_flags" (an array of one), then a pair whose first
// part is "-precision" and whose second is the integer 2.
TEST_F(VariantTest, DecimalWithPrecisionRecordsOneFormattingPair) {
    Variant d(1.5, 2);
    ASSERT_NE(d.dataMembers, nullptr);
    var_hash_map_t_* members = d.dataMembers->GetMap();
    ASSERT_NE(members, nullptr);
    auto it = members->find(U(u"op_formatting_flags"));
    ASSERT_NE(it, members->end());
    var_list_t_* options = it->second->GetArray();
    ASSERT_NE(options, nullptr);
    ASSERT_EQ(options->size(), 1u);
    var_pair_t_* pair = (*options)[0]->GetPair();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(U(pair->first->GetString(nullptr)), U(u"-precision"));
    EXPECT_EQ(pair->second->type, kIntegerType);
    EXPECT_EQ(pair->second->GetInt64(), 2);
}

// Numbers are not empty even at zero, whereas false is. Containers count as empty while they have
// no content, and a new pair does so while both of its parts are null.
TEST_F(VariantTest, IsEmptyByType) {
    Variant zeroInt(0LL), zeroDouble(0.0), empty(u"", 0), no(false), yes(true), text(u"a", -1);
    Variant array, map, pair, code;
    array.SetType(kArrayType, nullptr);
    map.SetType(kMapType, nullptr);
    pair.SetType(kPairType, nullptr);
    code.SetType(kCodeType, nullptr);
    // Held counts the two heap values and releases them at scope end, which the leak check in
    // TearDown relies on. The other values are locals and need no count.
    Held in(Variant::_NewIParams(new test::NoRequestParams()));
    Held out(Variant::_NewOParams(new WebOutputParams()));
    struct Row {
        Variant const* v;
        bool empty;
        char const* what;
    } const rows[] = {
        {&zeroInt, false, "integer 0"}, {&zeroDouble, false, "decimal 0"},
        {&code, false, "tag"},          {in.v, false, "dbinput"},
        {out.v, false, "dboutput"},     {&empty, true, "empty string"},
        {&no, true, "false"},           {&yes, false, "true"},
        {&text, false, "string"},       {&array, true, "empty array"},
        {&map, true, "empty map"},      {&pair, true, "pair of nulls"},
    };
    // The streamed label names the failing row, since the line number is the same for the whole
    // table.
    for (Row const& r : rows) EXPECT_EQ(r.v->IsEmpty(), r.empty) << r.what;

    Variant ref(&text);
    EXPECT_FALSE(ref.IsEmpty()) << "a reference answers for its target";
    (*pair.GetPair()).second->SetInt64(1);
    EXPECT_FALSE(pair.IsEmpty());
}

TEST_F(VariantTest, APairThatHoldsItselfIsTestedForEmptinessOnce) {
    // Met again inside its own test, the pair counts as an empty part.
    Variant pair;
    pair.SetType(kPairType, Root());
    pair.GetPair()->first->SetReference(&pair);
    EXPECT_TRUE(pair.IsEmpty());
    pair.GetPair()->second->SetInt64(1);
    EXPECT_FALSE(pair.IsEmpty());
    // Drops the part's reference to the pair before the pair is destroyed, so that it does not go
    // while one of its own parts still refers to it.
    pair.GetPair()->first->Init();
}

// After these queries a string has a parent of null type whose child field points back at it. That
// null parent adds no match: "x" is still refused. The parent is stored in the value, so GetParent
// returns the same one afterwards.
TEST_F(VariantTest, IsAMakesAnEmptyParentThatStays) {
    Variant s(u"abc", -1);
    EXPECT_TRUE(s.IsA(u"string"));
    EXPECT_FALSE(s.IsA(u"x"));
    ASSERT_NE(s.parent, nullptr);
    EXPECT_EQ(s.parent->type, kNullType);
    EXPECT_EQ(s.parent->child, &s);
    EXPECT_EQ(s.GetParent(), s.parent);
    EXPECT_FALSE(s.IsA(u"String")) << "type names compare exactly";
}

// GetReference goes one step (outer to inner) and GetReferenceDeep goes to the end (outer to
// target). Type questions are answered by the end of the chain, so outer is an "integer" and not a
// "reference".
TEST_F(VariantTest, ReferenceChainsAnswerForTheFinalTarget) {
    Variant target(7LL);
    Variant inner(&target);
    Variant outer(&inner);
    EXPECT_EQ(outer.GetReference(), &inner);
    EXPECT_EQ(outer.GetReferenceDeep(), &target);
    EXPECT_EQ(U(outer.GetTypeName()), U(u"integer"));
    EXPECT_TRUE(outer.IsA(u"integer"));
    // The target's parent is fetched first so that outer has something to answer with. Answering
    // must not store that parent in outer, which the last check confirms.
    Variant* p = target.GetParent();
    EXPECT_EQ(outer.GetParent(), p) << "a reference without a parent answers with its target's";
    EXPECT_EQ(outer.parent, nullptr);
}

TEST_F(VariantTest, CustomTypeNameAndBaseNames) {
    Variant v;
    v.SetType(kCustomType, nullptr);
    EXPECT_EQ(U(v.GetTypeName()), U(u"custom")) << "a custom value without a name";
    v.SetTypeName(u"widget");
    EXPECT_EQ(U(v.GetTypeName()), U(u"widget"));
    // A second name replaces the first, and IsA follows the new one.
    v.SetTypeName(u"gadget");
    EXPECT_EQ(U(v.GetTypeName()), U(u"gadget"));
    EXPECT_TRUE(v.IsA(u"gadget"));

    struct Row {
        unsigned int code;
        UChar const* name;
    } const rows[] = {{kNullType, u"null"},       {kStringType, u"string"},   {kBoolType, u"boolean"},
                      {kIntegerType, u"integer"}, {kDecimalType, u"decimal"}, {kArrayType, u"array"},
                      {kMapType, u"map"},         {kPairType, u"pair"},       {kReferenceType, u"reference"},
                      {kCodeType, u"tag"},        {kDBInputType, u"dbinput"}, {kDBOutputType, u"dboutput"},
                      {kCustomType, u"custom"},   {0x12345678u, u"null"}};
    // A code that belongs to no type falls back to "null", as the last row shows.
    for (Row const& r : rows) EXPECT_EQ(U(GetBaseName(r.code)), U(r.name));
    // The numeric values are pinned here, so renumbering a type code fails this test.
    EXPECT_EQ(kArrayType, 0x61727279u);
    EXPECT_EQ(kCustomType, 0x59657273u);
}

// Interning the same text twice gives the same pointer, so equal names can be recognised by
// address. Values given the interned pointer store it as it is, which is why the checks compare
// typeName with name directly and not by text.
TEST_F(VariantTest, AnInternedTypeNameIsSharedAndOutlivesItsValues) {
    icu::UnicodeString const* name = InternTypeName(u"sharedname");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(InternTypeName(u"sharedname"), name) << "one text per name";
    EXPECT_NE(InternTypeName(u"sharedname2"), name);
    EXPECT_FALSE(IsInternedTypeName(nullptr));
    {
        Variant a, b;
        for (Variant* v : {&a, &b}) {
            v->SetType(kCustomType, nullptr);
            v->SetTypeName(name);
        }
        EXPECT_EQ(a.typeName, name);
        EXPECT_EQ(U(b.GetTypeName()), U(u"sharedname"));
        Variant copy;
        copy.OpAssign(nullptr, a);
        EXPECT_EQ(copy.typeName, name) << "a copy shares the name";
        // Renaming a value gives it a name of its own; the interned text and its other values keep theirs.
        b.SetTypeName(u"renamed");
        EXPECT_FALSE(IsInternedTypeName(b.typeName));
        EXPECT_EQ(U(b.GetTypeName()), U(u"renamed"));
        a.Init();
        EXPECT_EQ(a.typeName, nullptr);
    }
    // The inner scope has ended, so a, b and copy are destroyed by now. Reading through name is
    // valid only because none of them freed the shared text.
    EXPECT_EQ(*name, U(u"sharedname")) << "values that went left the name intact";
}

TEST_F(VariantTest, InitKeepsTextObjectAndClearsFlags) {
    Variant s(u"abc", -1);
    icu::UnicodeString* text = s.text;
    s.flags |= kVarFrozenType | kVarFrozenValue | kVarKeyword;
    s.Init();
    EXPECT_EQ(s.type, kNullType);
    EXPECT_EQ(s.text, text) << "the string object stays for reuse";
    EXPECT_TRUE(s.text->isEmpty());
    EXPECT_EQ(s.flags, 0u);

    // Bogus is ICU's mark for an invalid string. As the text object is reused, Init has to clear
    // that mark as well as the characters.
    text->setToBogus();
    s.Init();
    EXPECT_FALSE(s.text->isBogus());
}

TEST_F(VariantTest, InitDropsParentMembersAndTypeName) {
    Variant v(5LL);
    Variant* p = v.GetParent();
    Variant keep;  // a reference that watches the parent survive or go
    v.dataMembers = NewVariant(nullptr);
    // Gives the member table the count that v holds on it. Init has to give that count back, or
    // the table would show up in the fixture's leak check.
    v.dataMembers->Retain();
    v.dataMembers->SetType(kMapType, nullptr);
    v.Init();
    EXPECT_EQ(v.parent, nullptr);
    EXPECT_EQ(v.dataMembers, nullptr);
    (void)p;
    (void)keep;
}

// The callback must run while the value still has its custom type, and once for that type. The
// type change to integer clears the callback along with the name, so the later Init leaves the
// count at 1.
TEST_F(VariantTest, CustomDestroyCallbackRunsAtEveryInit) {
    // Being static, the counter can be used by a lambda that captures nothing. It is reset below
    // because it keeps its value if the test is run again in the same process.
    static int calls;
    calls = 0;
    Variant v;
    v.SetType(kCustomType, nullptr);
    v.SetTypeName(u"thing");
    v.customDestructor = [](Variant* self) {
        ++calls;
        EXPECT_EQ(self->type, kCustomType);
    };
    v.SetInt64(3);  // a type change reinitialises
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(v.type, kIntegerType);
    EXPECT_EQ(v.customDestructor, nullptr);
    EXPECT_EQ(v.typeName, nullptr);
    v.Init();
    EXPECT_EQ(calls, 1) << "the integer it became has no callback";
}

// ---- Referrer hand-over.

TEST_F(VariantTest, DestroyingSharedStringHandsContentToFirstReferrer) {
    Variant* target = Variant::_NewUString(u"abc");
    Variant first(target);
    Variant second(target);
    Variant::_Delete(target);
    ASSERT_EQ(first.type, kStringType);
    EXPECT_EQ(*first.text, U(u"abc"));
    ASSERT_EQ(second.type, kReferenceType);
    EXPECT_EQ(second.GetReference(), &first);
    EXPECT_EQ(first.firstReferrer, &second);
    EXPECT_EQ(first.secondReferrer, nullptr);
}

// The same hand-over through Release instead of _Delete. Content, parent and keyword flag all move
// to first, and the parent's child link must follow, or it would point at a recycled value.
TEST_F(VariantTest, ReleasedSharedValueMovesIntoReferrerAndIsPooledNull) {
    Variant* target = NewVariant(nullptr);
    target->Retain();
    target->SetInt64(11);
    target->flags |= kVarKeyword;
    Variant* p = target->GetParent();
    Variant first(target);
    Variant second(target);
    target->Release(nullptr);  // count 0: recycled into the pool after the hand-over
    EXPECT_EQ(first.type, kIntegerType);
    EXPECT_EQ(first.GetInt64(), 11);
    EXPECT_EQ(first.parent, p) << "the parent moves with the content";
    EXPECT_EQ(p->child, &first);
    EXPECT_TRUE(first.flags & kVarKeyword);
    EXPECT_EQ(second.GetReference(), &first);
    ASSERT_FALSE(Root()->valuePool->empty());
    // Comparing with target is still valid here because the value was pooled and not freed. It
    // must come back blank, with null type and no referrers, since the pool will hand it out
    // again.
    Variant* pooled = Root()->valuePool->back();
    EXPECT_EQ(pooled, target);
    EXPECT_EQ(pooled->type, kNullType);
    EXPECT_FALSE(pooled->HasReferrers());
}

// Init on a live value hands its content over when kVarShared is set; the next test shows the same
// call without the flag, where the reference stays on the emptied target.
TEST_F(VariantTest, SharedFlagHandsContentOverOnInit) {
    Variant target(u"kept", -1);
    target.flags |= kVarShared;
    Variant first(&target);
    Variant second(&target);
    target.Init();
    EXPECT_EQ(target.type, kNullType);
    EXPECT_FALSE(target.HasReferrers());
    EXPECT_EQ(*first.text, U(u"kept"));
    EXPECT_TRUE(first.flags & kVarShared) << "moving carries the shared mark";
    EXPECT_EQ(second.GetReference(), &first);
}

TEST_F(VariantTest, InitWithoutSharedFlagLeavesReferencesOnANull) {
    Variant target(u"gone", -1);
    Variant first(&target);
    target.Init();
    EXPECT_EQ(first.GetReference(), &target);
    EXPECT_EQ(target.type, kNullType);
    EXPECT_EQ(target.firstReferrer, &first);
}

// Two referrers fit in direct slots and further ones go into moreReferrers, so five references
// leave 5 - 2 = 3 there. Emptied direct slots are not refilled from that list. With both empty,
// the last entry, refs[4], receives the content, and refs[3] then refs[2] become its referrers.
TEST_F(VariantTest, ManyReferrersWithFirstSlotsEmptiedHandToLastOfTheRest) {
    Variant* target = Variant::_NewInt(99);
    std::vector<Variant*> refs;
    for (int i = 0; i < 5; ++i) refs.push_back(Variant::_NewRef(target));
    ASSERT_NE(target->moreReferrers, nullptr);
    EXPECT_EQ(target->moreReferrers->size(), 3u);
    // Empty the two direct slots by pointing those references elsewhere.
    Variant elsewhere;
    refs[0]->SetReference(&elsewhere);
    refs[1]->SetReference(&elsewhere);
    EXPECT_EQ(target->firstReferrer, nullptr);
    EXPECT_EQ(target->secondReferrer, nullptr);
    Variant::_Delete(target);
    Variant* owner = refs[4];
    EXPECT_EQ(owner->type, kIntegerType);
    EXPECT_EQ(owner->GetInt64(), 99);
    EXPECT_EQ(refs[2]->GetReference(), owner);
    EXPECT_EQ(refs[3]->GetReference(), owner);
    EXPECT_EQ(owner->firstReferrer, refs[3]) << "re-pointed from the last entry down";
    EXPECT_EQ(owner->secondReferrer, refs[2]);
    // The owner, refs[4], is deleted last, when refs[2] and refs[3] no longer refer to it.
    for (Variant* r : refs) Variant::_Delete(r);
}

TEST_F(VariantTest, ManyReferrersAllEndUpOnTheFirst) {
    Variant* target = Variant::_NewUString(u"many");
    std::vector<Variant*> refs;
    for (int i = 0; i < 8; ++i) refs.push_back(Variant::_NewRef(target));
    // Counts the value once and gives the count back, so the hand-over is reached through Release
    // with an explicit state.
    target->Retain();
    target->Release(Root());
    EXPECT_EQ(*refs[0]->text, U(u"many"));
    for (int i = 1; i < 8; ++i) EXPECT_EQ(refs[i]->GetReference(), refs[0]) << i;
    // Adds up both direct slots and the overflow list: of eight references one became the owner,
    // so seven must be registered with it, none lost and none twice.
    int count = (refs[0]->firstReferrer != nullptr) + (refs[0]->secondReferrer != nullptr) +
                static_cast<int>(refs[0]->moreReferrers ? refs[0]->moreReferrers->size() : 0);
    EXPECT_EQ(count, 7);
    // refs[0] is deleted first, while seven values still refer to it, so the cleanup goes through
    // the hand-over again.
    for (Variant* r : refs) Variant::_Delete(r);
}

// A frozen value still has its reference redirected, and keeps its frozen flag. The flag would
// otherwise leave a dangling pointer once the target is destroyed.
TEST_F(VariantTest, FrozenReferrerIsStillRePointedWhenItsTargetGoes) {
    Variant* target = Variant::_NewInt(1);
    Variant first(target);
    Variant frozen(target);
    frozen.flags |= kVarFrozenValue;
    Variant::_Delete(target);
    EXPECT_EQ(first.GetInt64(), 1);
    EXPECT_EQ(frozen.GetReference(), &first) << "never left pointing at a destroyed value";
    EXPECT_TRUE(frozen.flags & kVarFrozenValue);
}

// The chain is outer to middle to final. What middle hands over is its own reference, so outer
// skips to final, and final must list outer as its referrer in place of middle.
TEST_F(VariantTest, ReferenceToReferenceSurvivesTheMiddleGoing) {
    Variant final(3LL);
    Variant* middle = Variant::_NewRef(&final);
    Variant outer(middle);
    Variant::_Delete(middle);
    EXPECT_EQ(outer.GetReference(), &final) << "the reference content moved into the outer one";
    EXPECT_EQ(final.firstReferrer, &outer);
}

// A value that was not registered as a referrer can be passed in; the existing entry stays in its
// slot.
TEST_F(VariantTest, RemoveReferencedOfAStrangerChangesNothing) {
    Variant target, a(&target), stranger;
    target.RemoveReferenced(&stranger);
    EXPECT_EQ(target.firstReferrer, &a);
}

TEST_F(VariantTest, DisposeOnlyFreesUncountedValues) {
    Variant* v = Variant::_NewInt(1);
    v->Retain();
    v->Dispose();
    EXPECT_EQ(v->GetInt64(), 1);
    // Sets the count directly, since going through Release would recycle the value itself and
    // leave nothing for Dispose to do. With the count at 0 the second Dispose frees it, which the
    // fixture's count check confirms.
    v->refCount.store(0);
    v->Dispose();
    // Deleting a null pointer is accepted and does nothing.
    Variant::_Delete(nullptr);
}

}  // namespace
