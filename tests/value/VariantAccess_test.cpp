/*
 * Checks how a Variant hands out what it holds and how its setters change it: what references,
 * parents and code arrays pass on, when a type change drops members, and when a frozen mark
 * refuses. A refusal shows as kExecFailed in the flags of the root state, so a test that goes on
 * after one clears those flags before its next check. Stack values are linked by address, with a
 * referrer declared after its target so that it is destroyed first.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "support/NoRequestParams.h"
#include "support/ValueTest.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;
using orvik::test::ValueTest;

namespace {

icu::UnicodeString U(UChar const* s) {
    return icu::UnicodeString(s);
}

// Setters such as SetInt64 take no state, and SetType is given a null one here, yet their refusals
// still land in the flags of Root(), which is where these helpers look.
class VariantAccessTest : public ValueTest {
protected:
    bool Failed() { return Root()->flags.load() & kExecFailed; }
    // Resets the whole flag word, not just kExecFailed.
    void ClearFailure() { Root()->flags.store(0); }
};

TEST_F(VariantAccessTest, ConstAccessorsFollowReferencesAndParentsWithoutConverting) {
    Variant array;
    array.SetType(kArrayType, nullptr);
    Variant inner(&array);
    // Two hops, outer to inner to array: the const accessor has to follow the chain to its end,
    // not just one reference.
    Variant outer(&inner);
    Variant const& c = outer;
    EXPECT_EQ(c.GetArray(), array.GetArray()) << "reference to a reference to an array";

    Variant custom;
    custom.SetType(kCustomType, nullptr);
    custom.SetTypeName(u"list");
    // A custom value has no array of its own; once the parent is given the array type, GetArray on
    // the child answers with the parent's container.
    Variant* parent = custom.GetParent();
    parent->SetType(kArrayType, nullptr);
    EXPECT_EQ(static_cast<Variant const&>(custom).GetArray(), parent->GetArray())
        << "custom value on an array";

    Variant s(u"x", -1);
    EXPECT_EQ(static_cast<Variant const&>(s).GetArray(), nullptr);
    EXPECT_EQ(s.type, kStringType) << "nothing is converted";
    EXPECT_EQ(static_cast<Variant const&>(s).GetMap(), nullptr);
    EXPECT_EQ(static_cast<Variant const&>(s).GetPair(), nullptr);
    EXPECT_EQ(static_cast<Variant const&>(s).GetCode(), nullptr);
}

// The const accessors of a frozen value used to hand out writable containers, so a caller holding a
// const value could change a frozen constant without the refusal. They give read-only views now.
template <typename T>
constexpr bool kReadOnlyView = std::is_const_v<std::remove_pointer_t<T>>;
// The pointer is stripped first because what counts is whether the container behind it is const. A
// const accessor that hands out a writable container stops the build here.
static_assert(kReadOnlyView<decltype(std::declval<Variant const&>().GetArray())>);
static_assert(kReadOnlyView<decltype(std::declval<Variant const&>().GetMap())>);
static_assert(kReadOnlyView<decltype(std::declval<Variant const&>().GetPair())>);
static_assert(kReadOnlyView<decltype(std::declval<Variant const&>().GetCode())>);
static_assert(kReadOnlyView<decltype(std::declval<Variant const&>().GetDBInput())>);
static_assert(kReadOnlyView<decltype(std::declval<Variant const&>().GetDBOutput())>);
// The writable overload must stay writable, which also shows that the trait can be false.
static_assert(!kReadOnlyView<decltype(std::declval<Variant&>().GetMap())>);

TEST_F(VariantAccessTest, WritableAccessorsRefuseFrozenValuesOnlyInWritableForm) {
    Variant map;
    map.SetType(kMapType, nullptr);
    map.flags |= kVarFrozenValue;
    EXPECT_NE(static_cast<Variant const&>(map).GetMap(), nullptr);
    EXPECT_FALSE(Failed());
    // The same value that was readable through the const form gives null here and marks the
    // request as failed, because this form would hand out a container that can be changed.
    EXPECT_EQ(map.GetMap(), nullptr);
    EXPECT_TRUE(Failed());
    EXPECT_EQ(map.type, kMapType);

    ClearFailure();
    // The reference itself carries no frozen mark, so the refusal can only come from the value it
    // leads to.
    Variant ref(&map);
    EXPECT_EQ(ref.GetMap(), nullptr) << "a frozen target refuses in turn";
    EXPECT_TRUE(Failed());

    ClearFailure();
    Variant in(new test::NoRequestParams());
    in.flags |= kVarFrozenValue;
    // Unlike GetMap, the const form refuses here as well; once the mark is lifted below, it
    // answers again.
    EXPECT_EQ(static_cast<Variant const&>(in).GetDBInput(), nullptr) << "both forms refuse";
    EXPECT_TRUE(Failed());
    in.flags &= ~kVarFrozenValue;
    EXPECT_NE(static_cast<Variant const&>(in).GetDBInput(), nullptr);
}

TEST_F(VariantAccessTest, CodeArrayStandsForItsFirstElement) {
    Variant array;
    array.SetType(kArrayType, nullptr);
    array.flags |= kVarCodeArray;
    EXPECT_EQ(array.GetCode(), nullptr) << "empty array";
    var_list_t_* list = array.GetArray();
    // The list now has one element but the slot holds no value, so testing the list for emptiness
    // is not enough before going to the first element.
    list->push_back(Root(), var_ref_t_());
    EXPECT_EQ(static_cast<Variant const&>(array).GetCode(), nullptr) << "empty first slot";
    list->front().AssureVar(Root())->SetType(kCodeType, Root());
    var_code_t_* code = list->front()->GetCode();
    ASSERT_NE(code, nullptr);
    // The code belongs to the element in the slot, not to the array that stands for it.
    EXPECT_EQ(code->owner, list->front().Get());
    EXPECT_EQ(array.GetCode(), code);
    EXPECT_EQ(static_cast<Variant const&>(array).GetCode(), code);
    // The element still holds code; without the mark, an array does not pass it on.
    array.flags &= ~kVarCodeArray;
    EXPECT_EQ(array.GetCode(), nullptr);
}

TEST_F(VariantAccessTest, CodeArrayWhoseFirstElementLeadsBackStandsForNoTag) {
    Variant array;
    array.SetType(kArrayType, nullptr);
    array.flags |= kVarCodeArray;
    // The first element refers to the array that contains it, so looking for code goes from array
    // to element and back to array. The look-up must notice this and give null, whether it starts
    // at the array or at the element.
    Variant* back = Variant::_NewRef(&array);
    array.GetArray()->push_back(Root(), var_ref_t_(back));
    EXPECT_EQ(static_cast<Variant const&>(array).GetCode(), nullptr);
    EXPECT_EQ(array.GetCode(), nullptr);
    EXPECT_EQ(back->GetCode(), nullptr);
    // Emptying the list breaks the loop before the array goes out of scope.
    array.GetArray()->clear(Root());
}

// Both halves attach a member table and then call SetInt64(5). Only the earlier type differs,
// integer against string, and that decides whether the table survives.
TEST_F(VariantAccessTest, ScalarSettersKeepMembersOnlyWithoutTypeChange) {
    Variant n(1LL);
    n.dataMembers = NewVariant(Root());
    n.dataMembers->Retain();
    n.dataMembers->SetType(kMapType, Root());
    n.SetInt64(5);
    EXPECT_NE(n.dataMembers, nullptr) << "same type: only the number changes";
    EXPECT_EQ(n.GetInt64(), 5);

    Variant s(u"text", -1);
    s.dataMembers = NewVariant(Root());
    s.dataMembers->Retain();
    s.dataMembers->SetType(kMapType, Root());
    s.SetInt64(5);
    EXPECT_EQ(s.dataMembers, nullptr) << "a type change drops the members";
    EXPECT_EQ(s.type, kIntegerType);

    Variant b;
    b.SetBool(true);
    EXPECT_EQ(b.type, kBoolType);
    EXPECT_TRUE(b.value.boolean);
}

TEST_F(VariantAccessTest, SetDoubleAppendsOnePrecisionPairPerCall) {
    Variant d(1.0);
    // A precision of 0 stores no option, so no member table is made.
    d.SetDouble(2.5, 0);
    EXPECT_EQ(d.dataMembers, nullptr);
    EXPECT_EQ(d.value.decimal, 2.5);
    d.SetDouble(2.5, 3);
    d.SetDouble(2.5, 3);
    var_list_t_* options = (*d.dataMembers->GetMap())[U(u"OP_FORMATTING_FLAGS")]->GetArray();
    ASSERT_NE(options, nullptr);
    // The second call with precision 3 appends another pair even though an equal one is there, so
    // two calls leave two entries.
    ASSERT_EQ(options->size(), 2u);
    for (var_ref_t_ const& slot : *options) {
        var_pair_t_ const* pair = static_cast<Variant const*>(slot.Get())->GetPair();
        EXPECT_EQ(U(pair->first->GetString(nullptr)), U(u"-precision"));
        EXPECT_EQ(pair->second->GetInt64(), 3);
    }
}

TEST_F(VariantAccessTest, FrozenTypeRefusesOnlyATypeChange) {
    struct Row {
        char const* what;
        void (*make)(Variant&);
        void (*change)(Variant&);
        bool refused;
    } const rows[] = {
        {"decimal SetBool", [](Variant& v) { v.SetDouble(1.5, 0); }, [](Variant& v) { v.SetBool(true); },
         true},
        {"decimal SetDouble", [](Variant& v) { v.SetDouble(1.5, 0); },
         [](Variant& v) { v.SetDouble(1.0, 0); }, false},
        {"bool SetDouble", [](Variant& v) { v.SetBool(false); }, [](Variant& v) { v.SetDouble(1.0, 0); },
         true},
        {"int SetInt64", [](Variant& v) { v.SetInt64(1); }, [](Variant& v) { v.SetInt64(2); }, false},
        {"int SetString", [](Variant& v) { v.SetInt64(1); }, [](Variant& v) { v.SetString(u"a", -1); }, true},
        {"string SetString", [](Variant& v) { v.SetString(u"a", -1); },
         [](Variant& v) { v.SetString(u"b", -1); }, false},
        {"int SetType array", [](Variant& v) { v.SetInt64(1); },
         [](Variant& v) { v.SetType(kArrayType, nullptr); }, true},
        {"int SetType same", [](Variant& v) { v.SetInt64(1); },
         [](Variant& v) { v.SetType(kIntegerType, nullptr); }, false},
    };
    // For example, "bool SetDouble" would turn a bool into a decimal and is refused, while
    // "decimal SetDouble" goes from 1.5 to 1.0 within one type and passes.
    for (Row const& r : rows) {
        Variant v;
        r.make(v);
        unsigned int const before = v.type;
        // The mark is set only after `make`, which itself changes the type of the new value.
        v.flags |= kVarFrozenType;
        ClearFailure();
        r.change(v);
        EXPECT_EQ(Failed(), r.refused) << r.what;
        if (r.refused) {
            EXPECT_EQ(v.type, before) << r.what;
        }
    }
}

TEST_F(VariantAccessTest, FrozenValueRefusesEverySetterAndStaysUnchanged) {
    Variant target;
    // All entries share one signature, so lambdas without captures fit in one array of function
    // pointers; only the SetReference entry uses the second argument.
    void (*const changes[])(Variant&, Variant&) = {
        [](Variant& v, Variant&) { v.SetBool(false); },
        [](Variant& v, Variant&) { v.SetInt64(9); },
        [](Variant& v, Variant&) { v.SetDouble(9.0, 2); },
        [](Variant& v, Variant&) { v.SetString(u"changed", -1); },
        [](Variant& v, Variant& t) { v.SetReference(&t); },
    };
    for (auto change : changes) {
        Variant v(u"orig", -1);
        v.flags |= kVarFrozenValue;
        ClearFailure();
        change(v, target);
        EXPECT_TRUE(Failed());
        EXPECT_EQ(v.type, kStringType);
        EXPECT_EQ(*v.text, U(u"orig"));
        // SetDouble(9.0, 2) would add a precision option, so a null table shows that the refusal
        // comes before any member is made.
        EXPECT_EQ(v.dataMembers, nullptr);
    }
}

TEST_F(VariantAccessTest, SetStringWritesIntoTheStringItFinds) {
    Variant target(u"old", -1);
    Variant ref(&target);
    ref.SetString(u"new", -1);
    EXPECT_EQ(ref.type, kReferenceType) << "the reference stays a reference";
    EXPECT_EQ(*target.text, U(u"new"));

    Variant custom;
    custom.SetType(kCustomType, nullptr);
    custom.SetTypeName(u"named");
    // The parent is made a string first; the next call on the child then writes into that string
    // and leaves the child a custom value.
    custom.GetParent()->SetString(u"parent", -1);
    custom.SetString(u"via child", -1);
    EXPECT_EQ(custom.type, kCustomType);
    EXPECT_EQ(*custom.parent->text, U(u"via child"));

    Variant n(4LL);
    // A length of 3 takes "abc" from "abcdef", whereas -1 takes the whole text. A length of 0
    // gives an empty string, and so does a null pointer, whatever length comes with it.
    n.SetString(u"abcdef", 3);
    EXPECT_EQ(n.type, kStringType);
    EXPECT_EQ(*n.text, U(u"abc"));
    n.SetString(u"xyz", 0);
    EXPECT_TRUE(n.text->isEmpty());
    n.SetString(nullptr, 5);
    EXPECT_TRUE(n.text->isEmpty());
}

TEST_F(VariantAccessTest, SetStringThroughAReferenceRespectsTheTargetsFrozenMark) {
    Variant constant(u"shared", -1);
    constant.flags |= kVarFrozenValue | kVarFrozenType;
    Variant ref(&constant);
    // The reference is not frozen itself; the write is refused because it would land in the frozen
    // target.
    ref.SetString(u"overwritten", -1);
    EXPECT_TRUE(Failed());
    EXPECT_EQ(*constant.text, U(u"shared"));
}

TEST_F(VariantAccessTest, SetReferenceRefusesLoopsWithoutChange) {
    Variant a(1LL);
    Variant b(&a);
    a.SetReference(&a);
    EXPECT_EQ(a.type, kIntegerType);
    a.SetReference(&b);  // b refers to a
    EXPECT_EQ(a.type, kIntegerType);
    EXPECT_FALSE(Failed()) << "a refused loop is no error";

    // x -> y -> z: re-pointing z at x would close a loop through the chain.
    Variant end(2LL);
    Variant z(&end);
    Variant y(&z);
    Variant x(&y);
    // x is not z itself but leads back to it over y, so the check has to walk the whole chain from
    // the new target.
    z.SetReference(&x);
    EXPECT_EQ(z.GetReference(), &end);
    // Null does not clear a reference: z still refers to `end`.
    z.SetReference(nullptr);
    EXPECT_EQ(z.GetReference(), &end);
}

TEST_F(VariantAccessTest, SetReferenceDropsWhatTheValueHeldAndMovesItsReferrerMark) {
    Variant one(1LL), two(2LL);
    Variant value(u"text", -1);
    // Both marks describe the old content, so the flag word must be 0 once the value is a
    // reference.
    value.flags |= kVarTextCached | kVarMakeReference;
    value.SetReference(&one);
    EXPECT_EQ(value.GetReference(), &one);
    EXPECT_EQ(value.flags.load(), 0u);
    EXPECT_TRUE(!value.text || value.text->isEmpty());
    EXPECT_EQ(one.firstReferrer, &value);
    value.SetReference(&two);
    EXPECT_EQ(value.GetReference(), &two);
    // The old target must forget its referrer when the value is re-pointed; otherwise it would
    // keep pointing at a value that no longer refers to it.
    EXPECT_EQ(one.firstReferrer, nullptr);
    EXPECT_EQ(two.firstReferrer, &value);
    EXPECT_FALSE(Failed());
}

TEST_F(VariantAccessTest, SetReferenceOnAFrozenTypeReferenceRePointsIt) {
    Variant one(1LL), two(2LL);
    Variant ref(&one);
    ref.flags |= kVarFrozenType;
    // Re-pointing keeps the reference type, so a frozen type allows it, and the referrer marks
    // move as usual. The integer below would have to change its type and is refused.
    ref.SetReference(&two);
    EXPECT_FALSE(Failed());
    EXPECT_EQ(ref.GetReference(), &two);
    EXPECT_EQ(one.firstReferrer, nullptr);
    EXPECT_EQ(two.firstReferrer, &ref);

    Variant plain(5LL);
    plain.flags |= kVarFrozenType;
    plain.SetReference(&two);
    EXPECT_TRUE(Failed()) << "a frozen type that is no reference refuses";
    EXPECT_EQ(plain.type, kIntegerType);

    Variant chain(&ref);
    Variant holder;
    holder.SetReference(&chain);
    // The links are holder to chain to ref to two. SetReference stores the direct target without
    // shortening the chain, GetReference answers one step, and GetReferenceDeep goes on to the
    // last value.
    EXPECT_EQ(holder.GetReference(), &chain) << "the chain stays";
    EXPECT_EQ(holder.GetReferenceDeep(), &two);
}

}  // namespace
