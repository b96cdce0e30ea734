// Assignment by value, by reference and by moving.
#include "value/VariantAssign.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "support/NoRequestParams.h"
#include "support/ValueTest.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"

using namespace orvik;
using icu::UnicodeString;
using orvik::test::NewCustomValue;
using orvik::test::SessionValueTest;

namespace {

// The shared record of hook calls: OnAssign appends one entry per call and the fixture's SetUp
// empties it before each test. Tests compare the whole vector, so an extra, missing or reordered
// call fails them, not just a wrong text.
std::vector<std::string> gLog;
// The answer OnAssign gives. True makes a custom target keep its content; false lets the
// assignment go on and replace it. Set it before the OpAssign it is meant for.
bool gAccept = false;

std::string Utf8(UChar const* s) {
    std::string out;
    return UnicodeString(s).toUTF8String(out);
}

// An "onassign" member: logs the assigned value's rendering and answers gAccept.
int OnAssign(void* token, int) {
    // The hook gets its execution state through the untyped token, so the cast must match what a
    // member function is called with.
    auto* state = static_cast<OPExecState*>(token);
    // The const cast picks the read-only overload of GetArray, so logging does not ask for a
    // writable parameter list. A null or empty list is logged as "-".
    var_list_t_ const* list = static_cast<Variant const*>(state->params)->GetArray();
    std::string param = list && !list->empty() ? Utf8((*list)[0]->GetString(nullptr)) : "-";
    // The arrow and the text run together: a "counter" assigned "-flag" logs "counter<--flag",
    // where the second dash belongs to the value.
    gLog.push_back(Utf8(state->self->GetTypeName()) + "<-" + param);
    // Without a return value there is nowhere to put the answer, so the hook then only logs.
    if (state->returnValue) state->returnValue->SetBool(gAccept);
    return 0;
}

// Fixture for the assignment tests. Its helpers hand out raw pointers without taking a count, so a
// new value must go into a Held or a container before anything counts and drops it.
class AssignTest : public SessionValueTest {
protected:
    void SetUp() override {
        SessionValueTest::SetUp();
        gLog.clear();
        gAccept = false;
    }

    // An array value holding the given values (handed over).
    static Variant* Array(std::initializer_list<Variant*> elements) {
        Variant* a = Variant::_New();
        a->SetType(kArrayType, nullptr);
        for (Variant* e : elements) a->GetArray()->push_back(nullptr, var_ref_t_(e));
        return a;
    }
    // Returns the element without counting it, so the pointer is good only while the array or
    // something else keeps the element. There is no bounds check here; tests assert the size first
    // where it is in doubt. Even on the const path, indexing counts as reaching into the slots and
    // splits a block shared with a copy. Use ListOf and PeekBegin where the sharing must stay as
    // it is.
    static Variant* Element(Variant* array, unsigned int i) {
        return (*static_cast<Variant const*>(array)->GetArray())[i].Get();
    }

    // A custom value of the type whose own member table holds "onassign".
    static Variant* Custom(char16_t const* typeName, bool withHook) {
        if (!withHook) return NewCustomValue(typeName, {});
        return NewCustomValue(typeName, {{u"OnAssign", &OnAssign}});
    }
};

// Each of the five sources is assigned to two fresh targets, an integer and a string, so ten
// assignments check that the old type and content are fully replaced.
TEST_F(AssignTest, ScalarsAndStringsAreCopied) {
    struct Case {
        char const* what;
        Variant* source;
        char16_t const* rendering;
    };
    Case const cases[] = {
        {"null", Variant::_New(), u""},
        {"string", Variant::_NewUString(u"text"), u"text"},
        {"boolean", Variant::_NewBool(true), u"true"},
        {"integer", Variant::_NewInt(-12), u"-12"},
        {"decimal", Variant::_NewDouble(0.5, 0), u"0.5"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Held source(c.source);
        // Into an integer and into a string, whose old text must not show through.
        for (Variant* made : {Variant::_NewInt(99), Variant::_NewUString(u"old text")}) {
            Held target(made);
            target->OpAssign(Root(), *source.v);
            EXPECT_EQ(target->type, source->type);
            EXPECT_EQ(UnicodeString(target->GetString(nullptr)), UnicodeString(c.rendering));
            // A string copy needs storage of its own. The pointers must differ, and rewriting the
            // target must leave the source reading "text".
            if (source->type == kStringType) {
                EXPECT_NE(target->text, source->text);
                target->SetString(u"changed", -1);
                EXPECT_EQ(UnicodeString(source->GetString(nullptr)), UnicodeString(u"text"));
            }
        }
    }
}

// Depth is checked by writing into the innermost value of a copy and reading the source again.
// Comparing pointers at the top level alone would miss a nested container that is still shared.
TEST_F(AssignTest, ContainersAreDeepCopies) {
    Held source(Array({Array({Variant::_NewInt(1), Variant::_NewInt(2)}), Variant::_NewUString(u"x")}));
    Held target(Variant::_New());
    target->OpAssign(Root(), *source.v);
    // An assertion rather than an expectation, since the next lines index into the list and would
    // run past its end if it were short.
    ASSERT_EQ(target->GetArray()->size(), 2u);
    Variant* inner = Element(target.v, 0);
    EXPECT_NE(inner, Element(source.v, 0));
    // The source is (: (: 1, 2), "x"). Writing 20 over the 2 in the copy must leave the source's 2
    // in place.
    Element(inner, 1)->SetInt64(20);
    EXPECT_EQ(Element(Element(source.v, 0), 1)->GetInt64(), 2);

    // Maps and pairs too.
    Held map(Variant::_New());
    map->SetType(kMapType, nullptr);
    (*map->GetMap())[u"Key"].Set(Array({Variant::_NewInt(5)}), nullptr);
    Held mapCopy(Variant::_New());
    mapCopy->OpAssign(Root(), *map.v);
    // The entry was stored under "Key" and is found under "key", so lookup ignores case. The check
    // on the entry's first part then shows that the copy keeps the original spelling.
    Variant* copiedEntry = mapCopy->GetMap()->find(u"key")->second.Get();
    EXPECT_NE(copiedEntry, map->GetMap()->find(u"key")->second.Get());
    EXPECT_EQ(mapCopy->GetMap()->find(u"key")->first, UnicodeString(u"Key"));
    Element(copiedEntry, 0)->SetInt64(6);
    EXPECT_EQ(Element(map->GetMap()->find(u"key")->second.Get(), 0)->GetInt64(), 5);

    Held pair(Variant::_New());
    pair->SetPair(Root(), Variant::_NewUString(u"a"), Array({}));
    Held pairCopy(Variant::_New());
    pairCopy->OpAssign(Root(), *pair.v);
    ASSERT_EQ(pairCopy->type, kPairType);
    EXPECT_NE(pairCopy->GetPair()->second.Get(), pair->GetPair()->second.Get());
    EXPECT_EQ(pairCopy->GetPair()->second->type, kArrayType);
}

// Writing to a reference changes what it points to, while reading from one takes the content at
// the end of the chain. Both directions are covered here.
TEST_F(AssignTest, AssigningThroughAReferenceWritesTheTarget) {
    Held target(Variant::_NewInt(1));
    Held variable(Variant::_NewRef(target.v));
    Held source(Variant::_NewUString(u"new"));
    variable->OpAssign(Root(), *source.v);
    // The variable must still be a reference, and to the same value, after the write; only the
    // value behind it turned from 1 into "new".
    EXPECT_EQ(variable->type, kReferenceType);
    EXPECT_EQ(variable->GetReference(), target.v);
    EXPECT_EQ(UnicodeString(target->GetString(nullptr)), UnicodeString(u"new"));

    // A reference source assigns its final target's content.
    Held other(Variant::_New());
    // Two hops: chain refers to variable, which refers to target. The value assigned is target's
    // string, not a reference.
    Held chain(Variant::_NewRef(variable.v));
    other->OpAssign(Root(), *chain.v);
    EXPECT_EQ(other->type, kStringType);
}

// The mark works once. The first assignment makes its target a reference and clears the mark from
// the source; the second finds no mark and copies the string instead.
TEST_F(AssignTest, MakeReferenceHappensOnce) {
    Held target(Variant::_NewUString(u"shared"));
    Held source(Variant::_NewRef(target.v));
    source->flags |= kVarMakeReference;
    Held first(Variant::_New());
    first->OpAssign(Root(), *source.v);
    EXPECT_EQ(first->type, kReferenceType);
    EXPECT_EQ(first->GetReference(), target.v);  // the source's final target
    EXPECT_EQ(source->flags & kVarMakeReference, 0u);
    Held second(Variant::_New());
    second->OpAssign(Root(), *source.v);
    EXPECT_EQ(second->type, kStringType);
}

// A move is told from a copy by the list's address: the target must own the very list object the
// source had. The source becomes null, and references to it are repointed to the target, so they
// still reach the content.
TEST_F(AssignTest, MovableSourceIsMovedAndLeftNull) {
    Held source(Array({Variant::_NewInt(1)}));
    var_list_t_* list = source->GetArray();
    Held referrer(Variant::_NewRef(source.v));
    source->flags |= kVarMovable;
    Held target(Variant::_New());
    target->OpAssign(Root(), *source.v);
    EXPECT_EQ(target->GetArray(), list);
    EXPECT_EQ(source->type, kNullType);
    EXPECT_EQ(referrer->GetReference(), target.v);
    // The mark travels with the content, so the target can in turn be moved from.
    EXPECT_TRUE(target->flags & kVarMovable);
}

TEST_F(AssignTest, ADroppedArrayMovesOnlyWhenNothingElseReachesItAndACopyWouldBeTheSame) {
    struct Case {
        char const* what;
        bool moves;
        std::string reads;  // the target's rendering, whichever way it went
    };
    // The loop tells these rows apart by position (i == 1 to i == 4), so a row moved or inserted
    // needs the matching tests of i changed too.
    Case const cases[] = {
        {"plain scalars and arrays", true, "array: (1), (two), (array: (3))"},
        {"the array held elsewhere too", false, "array: (1), (two), (array: (3))"},
        {"an element held elsewhere too", false, "array: (1), (two), (array: (3))"},
        {"an element referred to", false, "array: (1), (two), (array: (3))"},
        {"an element that is a reference", false, "array: (1), (two), (array: (3))"},
    };
    for (int i = 0; i < 5; ++i) {
        Case const& c = cases[i];
        // Kept as a bare pointer so that cases 2 and 3 can count or refer to the first element
        // after the array has taken it.
        Variant* one = Variant::_NewInt(1);
        Held source(Array({one, Variant::_NewUString(u"two"), Array({Variant::_NewInt(3)})}));
        std::vector<var_ref_t_> others;
        if (i == 1) others.emplace_back(source.v);
        if (i == 2) others.emplace_back(one);
        if (i == 3) others.emplace_back(Variant::_NewRef(one));
        // Replaces the first element with a reference to a value held in others. The slot lets go
        // of `one` here, so it must not be used afterwards. The reference still renders as 1,
        // which is why this row expects the same text.
        if (i == 4) {
            Variant* shown = Variant::_NewInt(1);
            others.emplace_back(shown);
            source->GetArray()->front().Set(Variant::_NewRef(shown), Root());
        }
        var_list_t_* list = source->GetArray();
        Held target(Variant::_NewInt(9));
        AssignDropped(Root(), *target.v, *source.v);
        EXPECT_EQ(Utf8(target->GetString(Root())), c.reads) << c.what;
        EXPECT_EQ(target->GetArray() == list, c.moves) << c.what;
        EXPECT_EQ(source->type, c.moves ? kNullType : kArrayType) << c.what;
        // A copy resolves references: the first element is a plain integer in the target even in
        // the last case, where the source's slot holds a reference.
        if (!c.moves) {
            EXPECT_EQ(Element(target.v, 0)->type, kIntegerType) << c.what;
        }
        for (var_ref_t_& other : others) other.Remove(Root());
    }
}

// The array is identified by its list pointer after AssignDropped, then the taken element is
// changed to show that the target cannot be reached through it.
TEST_F(AssignTest, ADroppedArrayNestedDeepMovesUntilSomethingTakesAnElementInside) {
    // The source is a copy, so every list under it carries the held-alone mark; taking an element
    // from inside (reading or writing, by count or by reference) must cost the move, or the taker
    // would reach into the target.
    struct Case {
        char const* what;
        bool writable;  // the way down to the element: writable or read-only lists
        int taken;      // 0: nothing taken, 1: counted, 2: referred to
        bool moves;
    };
    Case const cases[] = {
        {"nothing taken", true, 0, true},
        {"counted through writable lists", true, 1, false},
        {"counted through read-only lists", false, 1, false},
        {"referred to through writable lists", true, 2, false},
        {"referred to through read-only lists", false, 2, false},
    };
    constexpr int kDepth = 12;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Variant* nested = Array({Variant::_NewInt(1)});
        // Twelve wraps around the innermost array make thirteen arrays, so the walk below takes
        // thirteen steps (i from 0 to 12) to land on the integer 1.
        for (int i = 0; i < kDepth; ++i) nested = Array({nested});
        Held built(nested);
        Held source(Variant::_New());
        source->OpAssign(Root(), *built.v);
        var_ref_t_ taken;
        if (c.taken) {
            Variant* at = source.v;
            for (int i = 0; i <= kDepth; ++i) {
                // Both branches follow slot 0, but one through the writable overload of GetArray
                // and the other through the read-only one. Each must make the later move give way
                // to a copy.
                var_ref_t_ const& slot =
                    c.writable ? (*at->GetArray())[0] : (*static_cast<Variant const*>(at)->GetArray())[0];
                at = slot.Get();
            }
            // With 1 the element itself gets another count. With 2 the count goes to a new
            // reference, so the element is reachable from outside without being counted by `taken`
            // directly.
            taken.Set(c.taken == 1 ? at : Variant::_NewRef(at), Root());
        }
        var_list_t_* list = source->GetArray();
        Held target(Variant::_NewInt(9));
        AssignDropped(Root(), *target.v, *source.v);
        EXPECT_EQ(target->GetArray() == list, c.moves);
        std::string const before = Utf8(target->GetString(Root()));
        // GetReferenceDeep ends at the element in both taken cases. If the content had been moved,
        // this 99 would turn up in the target's rendering.
        if (c.taken) taken->GetReferenceDeep()->SetInt64(99);
        EXPECT_EQ(Utf8(target->GetString(Root())), before);
        EXPECT_EQ(before.find("99"), std::string::npos);
        taken.Remove(Root());
    }
}

// The mark would normally make the target a reference to the source. Where the operand is the sole
// holder and the target is no reference, the map itself may move instead, and the target ends up
// with the same map object.
TEST_F(AssignTest, ADroppedValueThatAsksToBeReferredToMovesOnlyWhenTheOperandAloneHoldsIt) {
    // What referring to it and dropping the operand would leave: the map itself in the target.
    struct Case {
        char const* what;
        bool heldElsewhere;
        unsigned int targetType;
        bool moves;
    };
    Case const cases[] = {
        {"held by the operand alone", false, kIntegerType, true},
        {"held elsewhere too", true, kIntegerType, false},
        {"into a reference", false, kReferenceType, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Held source(Variant::_New());
        source->SetType(kMapType, Root());
        (*source->GetMap())[icu::UnicodeString(u"k")].Set(Variant::_NewInt(1), Root());
        source->flags |= kVarMakeReference;
        var_hash_map_t_* map = source->GetMap();
        std::vector<var_ref_t_> others;
        if (c.heldElsewhere) others.emplace_back(source.v);
        // Made in every round but used only by the row whose target is a reference to it.
        Held referred(Variant::_NewInt(3));
        Held target(c.targetType == kReferenceType ? Variant::_NewRef(referred.v) : Variant::_NewInt(9));
        AssignDropped(Root(), *target.v, *source.v);
        // The mark is used up whether the map moved or not, so a later assignment from this source
        // would not make a reference.
        EXPECT_EQ(source->flags & kVarMakeReference, 0u);
        if (c.moves) {
            EXPECT_EQ(target->type, kMapType);
            EXPECT_EQ(target->GetMap(), map);
            EXPECT_EQ(target->flags & kVarMakeReference, 0u);
            EXPECT_EQ(source->type, kNullType);
        } else {
            // When it does not move, the source keeps its own map and the target merely renders
            // the same. For the reference row that rendering goes through the reference to
            // `referred`.
            EXPECT_EQ(source->type, kMapType);
            EXPECT_EQ(source->GetMap(), map);
            EXPECT_EQ(Str(*target.v), Str(*source.v));
        }
        for (var_ref_t_& other : others) other.Remove(Root());
    }
}

TEST_F(AssignTest, MovingAValueOnlyTheTargetHoldsKeepsItForTheMove) {
    // The target's old content is its only holder: clearing the target must not recycle the source
    // before its content has moved.
    Held array(Array({}));
    // Deliberately not put in a Held: the array's slot must be its only holder, or the test would
    // not show whether the assignment keeps it alive for long enough. After OpAssign this pointer
    // may be stale, so only the array is examined.
    Variant* source = Variant::_NewInt(5);
    source->flags |= kVarMovable;
    array->GetArray()->push_back(Root(), var_ref_t_(source));
    array->OpAssign(Root(), *source);
    EXPECT_EQ(array->type, kIntegerType);
    EXPECT_EQ(array->GetInt64(), 5);
}

TEST_F(AssignTest, FrozenTargetsRefuse) {
    struct Case {
        char const* what;
        unsigned int frozen;
        Variant* source;
        bool refused;
        char16_t const* message;
    };
    // The messages quote the target's old value, 7, and its type. A frozen type refuses only a
    // source of another type: integer 8 over integer 7 goes through, while the string does not.
    Case const cases[] = {
        {"frozen value", kVarFrozenValue, Variant::_NewInt(8), true,
         u"Attempt to modify a frozen value. The value was \"7\" of type \"integer\". (Variant::operator=)"},
        {"frozen type, other type", kVarFrozenType, Variant::_NewUString(u"s"), true,
         u"Attempt to modify a frozen type. The value was \"7\" of type \"integer\". (Variant::operator=)"},
        {"frozen type, same type", kVarFrozenType, Variant::_NewInt(8), false, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The result code and the failure flag outlive an assignment. Without this reset the last
        // row, which expects code 0, would see what the refused rows left behind.
        Session()->SetResultCode(0);
        Root()->flags.store(0);
        Held source(c.source);
        Held target(Variant::_NewInt(7));
        target->flags |= c.frozen;
        target->OpAssign(Root(), *source.v);
        if (c.refused) {
            EXPECT_EQ(target->GetInt64(), 7);
            EXPECT_EQ(Session()->GetResultCode(), -9941);
            EXPECT_EQ(UnicodeString(Session()->GetResultMessage()), UnicodeString(c.message));
            EXPECT_TRUE(Root()->flags.load() & kExecFailed);
        } else {
            EXPECT_EQ(target->GetInt64(), 8);
            EXPECT_EQ(target->flags & kVarFrozenType, 0u);  // the copy it received carries none
            EXPECT_EQ(Session()->GetResultCode(), 0);
        }
        target->flags &= ~(kVarFrozenType | kVarFrozenValue);
    }
}

// A parameter set is not copied: the target becomes a reference to the source, and asking the
// target for its input yields the same object as asking the source.
TEST_F(AssignTest, ParameterSetsAreSharedByReference) {
    Held source(Variant::_NewIParams(new test::NoRequestParams()));
    Held target(Variant::_New());
    target->OpAssign(Root(), *source.v);
    ASSERT_EQ(target->type, kReferenceType);
    EXPECT_EQ(target->GetReference(), source.v);
    EXPECT_EQ(target->GetDBInput(), source->GetDBInput());
}

// The whole flag word is compared, so this pins down both sides. Of the source's three marks only
// the keyword mark arrives; of the target's two, kVarMakeReference stays and kVarTextCached goes,
// since the cached text no longer fits the new content.
TEST_F(AssignTest, KeywordMarkReachesTheTarget) {
    for (Variant* made : {Variant::_NewUString(u"-name"), Variant::_NewInt(5)}) {
        Held source(made);
        source->flags |= kVarKeyword | kVarResolvedParam | kVarTransient;
        Held target(Variant::_New());
        target->flags |= kVarMakeReference | kVarTextCached;
        target->OpAssign(Root(), *source.v);
        EXPECT_EQ(target->flags, kVarKeyword | kVarMakeReference);
    }
}

TEST_F(AssignTest, CustomValuesCopyParentsAndDataMembersAndShareTheirMemberTags) {
    Held source(Custom(u"point", true));
    source->AddDataMember(u"x", Variant::_NewInt(3));
    source->AddDataMember(u"_cache", Variant::_NewInt(4));
    Variant* transient = Variant::_NewInt(5);
    transient->flags |= kVarTransient;
    source->AddDataMember(u"scratch", transient);
    // The parent link is built by hand. The derived value holds a count on its parent, hence the
    // Retain, while the parent's child pointer goes back uncounted; counting both ways would keep
    // the pair alive for good.
    Variant* base = Custom(u"shape", false);
    base->Retain();
    source->parent = base;
    base->child = source.v;

    Held target(Variant::_New());
    target->OpAssign(Root(), *source.v);
    ASSERT_EQ(target->type, kCustomType);
    EXPECT_EQ(UnicodeString(target->GetTypeName()), UnicodeString(u"point"));
    // The member table is the same object in source and copy, unlike the parent and the data
    // members, which are copied.
    EXPECT_EQ(target->tagMembers, source->tagMembers);
    ASSERT_NE(target->parent, nullptr);
    EXPECT_NE(target->parent, base);
    EXPECT_EQ(UnicodeString(target->parent->GetTypeName()), UnicodeString(u"shape"));
    // The copied parent must point to the copy as its child. If it kept the source's pointer, the
    // new chain would lead back into the old value.
    EXPECT_EQ(target->parent->child, target.v);
    ASSERT_NE(target->FindDataMemberShallow(u"x"), nullptr);
    EXPECT_NE(target->FindDataMemberShallow(u"x"), source->FindDataMemberShallow(u"x"));
    // Two kinds of data member are left behind: one whose name starts with an underscore, and one
    // marked transient.
    EXPECT_EQ(target->FindDataMemberShallow(u"_cache"), nullptr);
    EXPECT_EQ(target->FindDataMemberShallow(u"scratch"), nullptr);
    // The copy's hook ran with the source (the target was null, so it had none to run first).
    EXPECT_EQ(gLog, (std::vector<std::string>{"point<-point"}));
}

// The same target and source are assigned twice with opposite answers from the hook. The order
// matters: accepting leaves the target custom, so the declining round still has a hook to run.
TEST_F(AssignTest, CustomTargetThatAcceptsKeepsItsContent) {
    Held target(Custom(u"counter", true));
    target->AddDataMember(u"n", Variant::_NewInt(1));
    Held source(Variant::_NewUString(u"-flag"));
    source->flags |= kVarKeyword | kVarResolvedParam | kVarTransient;

    gAccept = true;
    target->OpAssign(Root(), *source.v);
    EXPECT_EQ(target->type, kCustomType);
    EXPECT_EQ(target->FindDataMemberShallow(u"n")->GetInt64(), 1);
    // When the hook accepts, all three marks pass from the source to the target although the
    // content does not. An ordinary assignment hands over just the keyword mark.
    EXPECT_EQ(target->flags & (kVarKeyword | kVarResolvedParam | kVarTransient),
              kVarKeyword | kVarResolvedParam | kVarTransient);
    EXPECT_EQ(gLog, (std::vector<std::string>{"counter<--flag"}));

    // A hook that declines lets the assignment go on.
    gAccept = false;
    gLog.clear();
    target->OpAssign(Root(), *source.v);
    EXPECT_EQ(target->type, kStringType);
    EXPECT_EQ(gLog, (std::vector<std::string>{"counter<--flag"}));
}

TEST_F(AssignTest, TemporarySourceSurvivesTheHook) {
    Held target(Custom(u"counter", true));
    gAccept = true;
    // A stack object with a count of zero. The hook receives it in a parameter list, and the count
    // must come back to zero without the value being recycled, as it does not live on the heap.
    Variant temporary(UnicodeString(u"temp"));  // nobody counts it
    target->OpAssign(Root(), temporary);
    EXPECT_EQ(temporary.GetRefCount(), 0);
    EXPECT_EQ(UnicodeString(temporary.GetString(nullptr)), UnicodeString(u"temp"));
}

TEST_F(AssignTest, ContainerThatReachesItselfIsCopiedOnce) {
    // The array holds 1 and a reference to itself. Copying follows references into containers, so
    // without a check for one already being copied this would recurse without end.
    Held loop(Array({Variant::_NewInt(1)}));
    loop->GetArray()->push_back(nullptr, var_ref_t_(Variant::_NewRef(loop.v)));
    Held target(Variant::_New());
    target->OpAssign(Root(), *loop.v);
    ASSERT_EQ(target->GetArray()->size(), 2u);
    EXPECT_EQ(Element(target.v, 0)->GetInt64(), 1);
    // Met again inside its own copy, the container is shared instead of copied.
    Variant* back = Element(target.v, 1);
    ASSERT_EQ(back->type, kReferenceType);
    EXPECT_EQ(back->GetReference(), loop.v);

    // Two containers that hold each other.
    Held a(Array({}));
    Held b(Array({Variant::_NewRef(a.v)}));
    a->GetArray()->push_back(nullptr, var_ref_t_(Variant::_NewRef(b.v)));
    Held copy(Variant::_New());
    copy->OpAssign(Root(), *a.v);
    // Copying a follows its reference into b, which arrives as a real array. Inside that, the
    // reference to a meets the container being copied and stays a reference to the original a, not
    // to the copy.
    Variant* copiedB = Element(copy.v, 0);
    ASSERT_EQ(copiedB->type, kArrayType);
    EXPECT_EQ(Element(copiedB, 0)->GetReference(), a.v);
    // Break the loops so the values can go.
    a->GetArray()->clear(nullptr);
    loop->GetArray()->clear(nullptr);
}

// Past a few levels the walk keeps an index of the containers it is in: a nest hundreds deep whose
// innermost array refers back to levels far above is still copied once, twice in a row.
TEST_F(AssignTest, DeepNestThatReachesItselfIsCopiedOnce) {
    constexpr int kDepth = 300;
    Held outer(Array({}));
    // Bare pointers to each level, kept alive by outer through the nest. They allow the innermost
    // array to be reached without walking down 299 levels.
    std::vector<Variant*> levels{outer.v};
    for (int k = 1; k < kDepth; ++k) {
        Variant* inner = Array({});
        levels.back()->GetArray()->push_back(nullptr, var_ref_t_(inner));
        levels.push_back(inner);
    }
    // Level 299 gets four references, to levels 0, 20, 150 and 298, so the lookup is tried at the
    // outermost level, in between, and right above the innermost.
    for (int back : {0, 20, 150, kDepth - 2})
        levels.back()->GetArray()->push_back(nullptr, var_ref_t_(Variant::_NewRef(levels[back])));
    // The second round shows that the first left nothing behind that would make the source look as
    // if it were still being copied.
    for (int round = 0; round < 2; ++round) {
        Held copy(Variant::_New());
        copy->OpAssign(Root(), *outer.v);
        Variant* level = copy.v;
        for (int k = 1; k < kDepth; ++k) {
            ASSERT_EQ(level->type, kArrayType) << k;
            ASSERT_EQ(level->GetArray()->size(), 1u) << k;
            level = Element(level, 0);
        }
        ASSERT_EQ(level->GetArray()->size(), 4u);
        int i = 0;
        for (int back : {0, 20, 150, kDepth - 2}) {
            // The order matches the one in which the references were added. Each must point to the
            // original level, not to its counterpart in the copy.
            Variant* r = Element(level, i++);
            ASSERT_EQ(r->type, kReferenceType) << back;
            EXPECT_EQ(r->GetReference(), levels[back]) << back;
        }
    }
    // The references close rings through outer, so they are removed before outer is let go;
    // otherwise the counts would keep the nest alive.
    levels.back()->GetArray()->clear(nullptr);
}

// A copy's lists are marked as held alone and copied again without the walk's guard; a nest made to
// reach itself after that is guarded again, not copied without end.
TEST_F(AssignTest, ACopiedNestMadeToReachItselfIsStillCopiedOnce) {
    constexpr int kDepth = 40;
    Variant* nested = Array({});
    for (int k = 1; k < kDepth; ++k) nested = Array({nested});
    Held built(nested);
    Held copy(Variant::_New());
    copy->OpAssign(Root(), *built.v);
    // The walk down goes through the writable lists, which is what withdraws their held-alone
    // marks. The later copy then has to guard itself again.
    Variant* innermost = copy.v;
    while (!innermost->GetArray()->empty()) innermost = (*innermost->GetArray())[0].Get();
    innermost->GetArray()->push_back(nullptr, var_ref_t_(Variant::_NewRef(copy.v)));
    Held again(Variant::_New());
    again->OpAssign(Root(), *copy.v);
    Variant* level = again.v;
    // Forty arrays in all, so 39 steps lead to the innermost one, where the reference back to copy
    // was added.
    for (int k = 1; k < kDepth; ++k) level = Element(level, 0);
    ASSERT_EQ(level->GetArray()->size(), 1u);
    Variant* back = Element(level, 0);
    ASSERT_EQ(back->type, kReferenceType);
    EXPECT_EQ(back->GetReference(), copy.v);
    innermost->GetArray()->clear(nullptr);
}

// A value other threads reach (a site variable) is copied and walked by several at once: the copies
// mark their lists and skip the walk's guard, and reading the source drops its marks meanwhile. The
// source is pinned, as the site pins what it stores: a copy made before shares its blocks.
TEST_F(AssignTest, ANestIsCopiedAndReadOnManyThreadsAtOnce) {
    Variant* nested = Array({Variant::_NewInt(7), Variant::_NewUString(u"s")});
    for (int k = 1; k < 30; ++k) nested = Array({nested, Variant::_NewInt(k)});
    Held built(nested);
    Held source(Variant::_New());
    source->OpAssign(Root(), *built.v);
    PinContainers(*source.v);
    // Rendered from built rather than from source, and before the threads start, because rendering
    // leaves its text in the value and source is read by several threads.
    std::string const expected = Utf8(built->GetString(Root()));
    constexpr int kThreads = 4;
    // One slot per thread, each written by its own thread and read after the joins, so no lock is
    // needed. The expectation itself stays on the main thread.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread works under an execution state of its own instead of sharing Root().
            TExecState root(nullptr);
            for (int round = 0; round < 100; ++round) {
                var_ref_t_ copy(NewVariant(&root));
                copy->OpAssign(&root, *source.v);
                var_ref_t_ again(NewVariant(&root));
                // Copies the thread's own copy once more. This is the step that meets marked
                // lists, since the marks are put on copies.
                again->OpAssign(&root, *copy.Get());
                if (Utf8(again->GetString(&root)) != expected) ++mismatches[t];
                // Reads down the source, as a walk of it does.
                Variant const* at = source.v;
                while (at->type == kArrayType && !at->GetArray()->empty()) at = (*at->GetArray())[0].Get();
                if (at->GetInt64() != 7) ++mismatches[t];
                // Both values go back under this thread's state while it still exists, rather than
                // when the holders leave scope.
                again.Remove(&root);
                copy.Remove(&root);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// The list of an array value, as it stands (no slot touched).
var_list_t_ const* ListOf(Variant const* array) {
    return static_cast<var_list_t_ const*>(array->value.payload);
}

// A nest `depth` deep: (: (: ... (: 0, "x") ..., "x"), "x").
Variant* Nest(int depth) {
    // Builds arrays just as the fixture's Array does; that one is a protected member and cannot be
    // called from a free function.
    auto array = [](std::initializer_list<Variant*> elements) {
        Variant* a = Variant::_New();
        a->SetType(kArrayType, nullptr);
        for (Variant* e : elements) a->GetArray()->push_back(nullptr, var_ref_t_(e));
        return a;
    };
    Variant* nest = array({Variant::_NewInt(0), Variant::_NewUString(u"x")});
    // The first array already counts as depth 1, so Nest(3) wraps twice: (: (: (: 0, "x"), "x"),
    // "x"). Going down slot 0 three times arrives at the integer 0.
    for (int k = 1; k < depth; ++k) nest = array({nest, Variant::_NewUString(u"x")});
    return nest;
}

// The rendering of a value made for it and dropped after (rendering leaves its text in the value).
std::string Rendering(Variant* made) {
    made->Retain();
    std::string const text = Utf8(made->GetString(nullptr));
    made->Release(nullptr);
    return text;
}

// A copy of an array that alone reaches what it holds shares its block of slots, one level at a time:
// whichever side reaches into its slots first gets a block of its own, and what it changes there (at
// any depth) the other never sees.
TEST_F(AssignTest, ACopySharesItsBlockUntilEitherSideReachesIn) {
    for (bool changeCopy : {true, false}) {
        SCOPED_TRACE(changeCopy ? "changing the copy" : "changing the source");
        Held source(Nest(4));
        // Taken from a separate nest of the same shape, so that rendering does not touch source
        // before the copy is made.
        std::string const before = Rendering(Nest(4));
        Held copy(Variant::_New());
        copy->OpAssign(Root(), *source.v);
        ASSERT_EQ(ListOf(copy.v)->PeekBegin(), ListOf(source.v)->PeekBegin());
        EXPECT_TRUE(ListOf(source.v)->SharesBlock());

        Variant* changed = changeCopy ? copy.v : source.v;
        Variant* kept = changeCopy ? source.v : copy.v;
        Variant* level = changed;
        // Three steps into a nest of four arrays reach the innermost array. Each step splits the
        // block of the level it indexes, which is why the next check already finds two different
        // blocks though nothing has been written yet.
        for (int k = 0; k < 3; ++k) level = Element(level, 0);
        EXPECT_NE(ListOf(copy.v)->PeekBegin(), ListOf(source.v)->PeekBegin());
        EXPECT_FALSE(ListOf(kept)->SharesBlock()) << "the other side holds the block alone again";
        // Two changes at different depths: a 9 added to the innermost array, and the "x" of the
        // second level turned into "y". Neither may show in the side that was kept.
        level->GetArray()->push_back(Root(), var_ref_t_(Variant::_NewInt(9)));
        Element(Element(changed, 0), 1)->SetString(u"y", -1);
        EXPECT_EQ(Utf8(kept->GetString(Root())), before);
        EXPECT_NE(Utf8(changed->GetString(Root())), before);
    }
}

// Anything that could reach the values under the array, or read it from another thread, makes the
// copy a deep one, as before.
TEST_F(AssignTest, ACopySharesNothingThatAnythingElseReaches) {
    // Each row's function runs twice, on a twin that is rendered for comparison and on the real
    // source. Whatever it counts goes into keep and is released at the end of the round. The
    // lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        char const* what;
        void (*prepare)(Variant* source, std::vector<Variant*>& keep);
    } const cases[] = {
        {"an element counted twice",
         [](Variant* s, std::vector<Variant*>& keep) {
             keep.push_back(Element(s, 1));
             keep.back()->Retain();
         }},
        {"an element referred to",
         [](Variant* s, std::vector<Variant*>& keep) {
             // In a nest of three this is the innermost array. An outside reference that deep must
             // still stop the outermost block from being shared.
             keep.push_back(Variant::_NewRef(Element(Element(s, 0), 0)));
             keep.back()->Retain();
         }},
        {"an element with data members",
         [](Variant* s, std::vector<Variant*>&) { Element(s, 1)->AddDataMember(u"m", Variant::_NewInt(1)); }},
        {"a map inside",
         [](Variant* s, std::vector<Variant*>&) { Element(Element(s, 0), 1)->SetType(kMapType, nullptr); }},
        {"a constant", [](Variant* s, std::vector<Variant*>&) { s->flags.fetch_or(kVarConstant); }},
        {"a frozen value", [](Variant* s, std::vector<Variant*>&) { s->flags.fetch_or(kVarFrozenValue); }},
        {"a pinned list", [](Variant* s, std::vector<Variant*>&) { PinContainers(*s); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Variant*> keep;
        Variant* twin = Nest(3);
        c.prepare(twin, keep);
        std::string const before = Rendering(twin);
        Held source(Nest(3));
        c.prepare(source.v, keep);
        Held copy(Variant::_New());
        copy->OpAssign(Root(), *source.v);
        EXPECT_NE(ListOf(copy.v)->PeekBegin(), ListOf(source.v)->PeekBegin());
        EXPECT_FALSE(ListOf(source.v)->SharesBlock());
        EXPECT_EQ(Utf8(copy->GetString(Root())), before);
        source->flags.fetch_and(~(kVarConstant | kVarFrozenValue));
        // Empties the innermost array of the copy. The source must still render as before, so the
        // copy was deep and not merely unshared at the top.
        Element(Element(copy.v, 0), 0)->GetArray()->clear(Root());
        EXPECT_EQ(Utf8(source->GetString(Root())), before);
        for (Variant* v : keep) v->Release(Root());
    }
}

// Pinning gives every list under a value a block of its own, all the way down, and copies of a pinned
// list never share it; the copies' own lists may share again.
TEST_F(AssignTest, APinnedNestSharesNoBlock) {
    Held source(Nest(5));
    Held early(Variant::_New());
    early->OpAssign(Root(), *source.v);
    // Confirms that source shares its block with early first; otherwise the checks after pinning
    // would pass without pinning having split anything.
    ASSERT_TRUE(ListOf(source.v)->SharesBlock());
    PinContainers(*source.v);
    Held copy(Variant::_New());
    copy->OpAssign(Root(), *source.v);
    Held again(Variant::_New());
    again->OpAssign(Root(), *copy.v);
    EXPECT_TRUE(ListOf(copy.v)->SharesBlock()) << "a copy of a pinned nest is a value like any other";
    // Walks with PeekBegin so that the walk itself does not split blocks, which would hide a level
    // that pinning had missed. It ends at the integer 0 inside the innermost array.
    for (Variant const* level = source.v; level->type == kArrayType;
         level = ListOf(level)->PeekBegin()[0].Get()) {
        EXPECT_TRUE(ListOf(level)->Pinned());
        EXPECT_FALSE(ListOf(level)->SharesBlock());
    }
    EXPECT_EQ(Utf8(early->GetString(Root())), Utf8(source->GetString(Root())));
}

// A value that is no container is still walked when something hangs under it: a nest in a text's data
// members is pinned like one in an array.
TEST_F(AssignTest, PinningReachesNestsUnderValuesThatAreNoContainers) {
    Held text(Variant::_NewUString(u"t"));
    (*text->GetDataMembers()->GetMap())[u"rows"].Set(Nest(3), nullptr);
    Held early(Variant::_New());
    Variant const* nest = text->GetDataMembers()->GetMap()->find(u"rows")->second.Get();
    // Gives the nest a copy to share its block with, so that PinContainers has something to undo
    // under the string.
    early->OpAssign(Root(), *nest);
    ASSERT_TRUE(ListOf(nest)->SharesBlock());
    PinContainers(*text.v);
    for (Variant const* level = nest; level->type == kArrayType;
         level = ListOf(level)->PeekBegin()[0].Get()) {
        EXPECT_TRUE(ListOf(level)->Pinned());
        EXPECT_FALSE(ListOf(level)->SharesBlock());
    }
}

// Copies sharing blocks go to threads of their own, each reaching into its copy at every depth while
// the others do: each gets blocks of its own, the last to leave a block frees it, and no copy sees
// another's change.
TEST_F(AssignTest, CopiesSharingBlocksChangeOnTheirOwnThreads) {
    constexpr int kThreads = 4;
    constexpr int kDepth = 40;
    for (int round = 0; round < 20; ++round) {
        Held source(Nest(kDepth));
        std::string const before = Rendering(Nest(kDepth));
        std::vector<Variant*> copies;
        // All the copies come from one source, so several share the same blocks when the threads
        // start. They are counted by hand because the pointers sit in a plain vector.
        for (int t = 0; t < kThreads; ++t) {
            copies.push_back(Variant::_New());
            copies.back()->Retain();
            copies.back()->OpAssign(Root(), *source.v);
        }
        std::vector<int> wrong(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                TExecState root(nullptr);
                Variant* level = copies[t];
                for (int k = 0; k < kDepth; ++k) {
                    // Appending makes this level's block the thread's own before it steps down.
                    // Slot 1 must still read "x", as the new value lands behind it in slot 2.
                    level->GetArray()->push_back(&root, var_ref_t_(Variant::_NewInt(t)));
                    if (Element(level, 1)->GetString(&root) != UnicodeString(u"x")) ++wrong[t];
                    level = Element(level, 0);
                }
                if (level->GetInt64() != 0) ++wrong[t];
                // Threads 1 and 3 drop their copies themselves, while the copies of 0 and 2 are
                // left to the main thread. Blocks are thus let go on different threads; the null
                // tells the loop below to skip those copies.
                if (t % 2) {
                    copies[t]->Release(&root);
                    copies[t] = nullptr;
                }
            });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
        EXPECT_EQ(Utf8(source->GetString(Root())), before);
        for (Variant* copy : copies) {
            if (!copy) continue;
            Variant* level = copy;
            for (int k = 0; k < kDepth; ++k) {
                // Each level began with two elements and gained one from its own thread. A size
                // above 3 would mean that another thread's append had leaked in.
                ASSERT_EQ(level->GetArray()->size(), 3u) << k;
                level = Element(level, 0);
            }
            copy->Release(Root());
        }
    }
}

// Three referrers rather than one, so that repointing has to go through them all and not stop at
// the first.
TEST_F(AssignTest, StealRepointsReferrersAndCarriesMarks) {
    Held source(Variant::_NewUString(u"content"));
    source->flags |= kVarFrozenValue | kVarKeyword | kVarTraceCalls | kVarTextCached | kVarResolvedParam;
    Held r1(Variant::_NewRef(source.v));
    Held r2(Variant::_NewRef(source.v));
    Held r3(Variant::_NewRef(source.v));
    Held target(Variant::_NewInt(1));
    target->flags |= kVarMakeReference | kVarResolvedParam;
    target->Steal(*source.v, true);
    EXPECT_EQ(UnicodeString(target->GetString(nullptr)), UnicodeString(u"content"));
    EXPECT_EQ(source->type, kNullType);
    for (Variant* r : {r1.v, r2.v, r3.v}) EXPECT_EQ(r->GetReference(), target.v);
    // The text mark is left out of the comparison because the GetString above may set it. The
    // target keeps its own kVarMakeReference and takes the frozen, keyword and trace marks, while
    // kVarResolvedParam is gone although both sides had it.
    EXPECT_EQ(target->flags & ~kVarTextCached,
              kVarMakeReference | kVarFrozenValue | kVarKeyword | kVarTraceCalls);
}

TEST_F(AssignTest, StealRefusesFrozenTargetsExceptAReferenceAbsorbingItsTarget) {
    Held source(Variant::_NewUString(u"s"));
    Held frozen(Variant::_NewInt(1));
    frozen->flags |= kVarFrozenValue;
    frozen->Steal(*source.v, false);
    EXPECT_EQ(frozen->GetInt64(), 1);
    EXPECT_EQ(Session()->GetResultCode(), -9941);
    EXPECT_TRUE(UnicodeString(Session()->GetResultMessage()).endsWith(u"(Variant::Steal)"));
    // A refused Steal must not have emptied the source either, so its text is checked as well as
    // the target's value.
    EXPECT_EQ(UnicodeString(source->GetString(nullptr)), UnicodeString(u"s"));
    // Clears the code so that the second -9941 comes from the second refusal. The flags are then
    // replaced outright, leaving only the frozen type, which refuses because the source is a
    // string and the target an integer.
    Session()->SetResultCode(0);
    frozen->flags = kVarFrozenType;
    frozen->Steal(*source.v, false);
    EXPECT_EQ(frozen->GetInt64(), 1);
    EXPECT_EQ(Session()->GetResultCode(), -9941);
    EXPECT_TRUE(UnicodeString(Session()->GetResultMessage()).startsWith(u"Attempt to modify a frozen type."));
    frozen->flags = 0;

    // Here the target is a reference to the very value it takes from. It becomes that string
    // despite both frozen marks, and the source is left null.
    Held reference(Variant::_NewRef(source.v));
    reference->flags |= kVarFrozenValue | kVarFrozenType;
    reference->Steal(*source.v, false);
    EXPECT_EQ(reference->type, kStringType);
    EXPECT_EQ(source->type, kNullType);
}

TEST_F(AssignTest, GuardOperatorAssignsInTheInnermostState) {
    Variant target;
    Variant source(5LL);
    // Output is captured around the assignment alone, so the comparison shows that it prints
    // exactly this one line. The value must be assigned all the same.
    testing::internal::CaptureStdout();
    target = source;
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Variant::operator= called. Please report what you were doing so it can be fixed.\n");
    EXPECT_EQ(target.GetInt64(), 5);
}

}  // namespace
