/*
 * Follows values, references, arrays and maps as they leave an execution state for the pools of
 * the thread's root and come back out, and checks how states link up, borrow, clone and clean up
 * after themselves. A test usually opens a root on its own stack, hangs children below it,
 * releases something into a state and then compares pool sizes and pointers. Because pools are
 * stacks, the pointer that comes back tells whether a value was reused or made anew. The fixture
 * closes each test with a balance of the global value count, so whatever a test takes or makes
 * must be released or owned by a state, a handle or another value that goes before the test body
 * ends.
 */
#include "runtime/OPExecState.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/OPWatchdog.h"
#include "value/Variant.h"

using namespace orvik;

namespace {

class ExecStateTest : public ::testing::Test {
protected:
    // The count is compared with its value at the start, not with zero, so values that live
    // outside the test do not matter.
    void SetUp() override { fStart = Variant::sVarCount.load(); }
    void TearDown() override {
        // The states are locals of the test body, so their destructors have run by now; a state
        // that outlived its test would show here first.
        EXPECT_EQ(GetThreadState(), nullptr) << "every state of the test is gone";
        EXPECT_EQ(Variant::sVarCount.load(), fStart);
    }
    int fStart = 0;
};

// A value with count 0 released right away into `state`.
void ReleaseNew(OPExecState* state, unsigned int type = kNullType) {
    // Made directly and not through NewVariant, which would take a pooled value out again:
    // repeated calls would then keep the pool at one entry and never reach its cap.
    Variant* v = Variant::_New();
    if (type != kNullType) v->SetType(type, state);
    ReleaseVariant(state, &v);
    EXPECT_EQ(v, nullptr);
}

TEST_F(ExecStateTest, RootOwnsPoolsAndChildrenShareThem) {
    TExecState root(nullptr);
    EXPECT_TRUE(root.IsThreadRoot());
    EXPECT_EQ(GetThreadState(), &root);
    EXPECT_EQ(GetInnermostExecState(), &root);
    EXPECT_TRUE(pthread_equal(root.thread, pthread_self()));
    ASSERT_NE(root.valuePool, nullptr);
    ASSERT_NE(root.referencePool, nullptr);
    ASSERT_NE(root.arrayPool, nullptr);
    EXPECT_EQ(root.errorLevel, -1);
    EXPECT_EQ(root.GetExecutionTimeLimit(), -1);
    {
        // The inner scope makes the child die before the root, so that the checks after it see the
        // link cleared and the pool still alive.
        TExecState child(&root);
        EXPECT_FALSE(child.IsThreadRoot());
        EXPECT_EQ(child.parent, &root);
        EXPECT_EQ(root.child, &child);
        EXPECT_EQ(child.valuePool, root.valuePool);
        EXPECT_EQ(child.referencePool, root.referencePool);
        EXPECT_EQ(child.arrayPool, root.arrayPool);
        EXPECT_EQ(child.session, nullptr);
        EXPECT_EQ(GetInnermostExecState(), &child);
        ReleaseNew(&child);
    }
    EXPECT_EQ(root.child, nullptr);
    EXPECT_EQ(root.valuePool->size(), 1u) << "the child released into the root's pool and freed nothing";
}

TEST_F(ExecStateTest, ParentlessStateAttachesBelowTheDeepestState) {
    TExecState root(nullptr);
    TExecState middle(&root);
    // Given no parent while the thread already has states, the new one does not become a second
    // root; it goes to the end of the chain, here root, middle, deepest.
    TExecState deepest(nullptr);
    EXPECT_FALSE(deepest.IsThreadRoot());
    EXPECT_EQ(deepest.parent, &middle) << "below the deepest state, not below the root";
    EXPECT_EQ(middle.child, &deepest);
    EXPECT_EQ(GetThreadState(), &root);
}

TEST_F(ExecStateTest, AfterTheRootDiesValuesAreFreshAndFreed) {
    {
        TExecState root(nullptr);
        // Leaves one value in the pool when the root dies. The fixture's count then shows that the
        // root freed its pool's contents and not just the pool.
        ReleaseNew(&root);
    }
    EXPECT_EQ(GetThreadState(), nullptr);
    Variant* v = NewVariant(nullptr);
    EXPECT_EQ(v->GetRefCount(), 0);
    ReleaseVariant(nullptr, &v);  // no state: deleted
    EXPECT_EQ(v, nullptr);
}

TEST_F(ExecStateTest, PoolsAreStacksWithCaps) {
    TExecState root(nullptr);
    // One release more than the cap; the surplus value has to be deleted, which the pool size
    // shows here and the fixture's count shows at the end.
    for (std::size_t i = 0; i < kValuePoolCap + 1; ++i) ReleaseNew(&root);
    EXPECT_EQ(root.valuePool->size(), kValuePoolCap) << "the 1001st plain value is deleted";
    for (std::size_t i = 0; i < kArrayPoolCap + 1; ++i) ReleaseNew(&root, kArrayType);
    EXPECT_EQ(root.arrayPool->size(), kArrayPoolCap);

    Variant* last = root.valuePool->back();
    Variant* v = NewVariant(&root);
    EXPECT_EQ(v, last) << "the most recently released value comes back first";
    // At count 0 the value goes straight back on top, so the same pointer is at the end of the
    // pool again.
    ReleaseVariant(&root, &v);
    EXPECT_EQ(root.valuePool->back(), last);

    std::vector<var_ref_t_*> refs;
    // All references are made with plain new before the first is released, so none of them comes
    // out of the pool and the releases can fill it past its cap.
    for (std::size_t i = 0; i < kReferencePoolCap + 1; ++i) refs.push_back(new var_ref_t_());
    for (var_ref_t_*& r : refs) ReleaseVariantRef(&root, &r);
    EXPECT_EQ(root.referencePool->size(), kReferencePoolCap) << "the 3001st reference is deleted";
    var_ref_t_* top = root.referencePool->back();
    var_ref_t_* again = NewVariantRef(&root);
    EXPECT_EQ(again, top);
    ReleaseVariantRef(&root, &again);
}

// A counted map value of `state` with `entries` keys, each holding an integer.
Variant* NewMap(OPExecState* state, int entries) {
    Variant* v = NewVariant(state);
    // Counted once for the caller, who gives the map up with a single Release.
    v->Retain();
    v->SetType(kMapType, state);
    for (int i = 0; i < entries; ++i) {
        Variant* value = NewVariant(state);
        // The key's letter follows the number: for three entries ka holds 0, kb holds 1 and kc
        // holds 2.
        value->SetInt64(i);
        (*v->GetMap())[icu::UnicodeString(u"k") + icu::UnicodeString(static_cast<UChar>(u'a' + i))].Set(
            value, state);
    }
    return v;
}

TEST_F(ExecStateTest, ReleasedSmallMapsComeBackEmptyForTheNextMap) {
    TExecState root(nullptr);
    ASSERT_NE(root.mapPool, nullptr);
    {
        TExecState child(&root);
        EXPECT_EQ(child.mapPool, root.mapPool);
    }
    Variant* v = NewMap(&root, 3);
    Variant* kept = (*v->GetMap())[u"kb"].Get();
    // The second count, beside the map's own, carries this value past the release of the map; the
    // test must drop it itself afterwards.
    kept->Retain();
    // Remembered before the release, since the value no longer leads to its map once it has been
    // pooled.
    var_hash_map_t_* made = v->GetMap();
    v->Release(&root);
    ASSERT_EQ(root.mapPool->size(), 1u);
    EXPECT_EQ(root.mapPool->back(), made);
    EXPECT_TRUE(made->empty()) << "the entries went with the value";
    EXPECT_EQ(kept->GetInt64(), 1) << "a value held elsewhere stays";
    kept->Release(&root);

    // Takes both the value and the map from their pools, so a size of 1 also proves that none of
    // the three earlier keys came along.
    Variant* next = NewMap(&root, 1);
    EXPECT_EQ(next->GetMap(), made) << "the next map made takes the pooled one";
    EXPECT_EQ(next->GetMap()->size(), 1u);
    EXPECT_TRUE(root.mapPool->empty());
    next->Release(&root);
    EXPECT_EQ(root.mapPool->size(), 1u);

    // Only small maps of nobody else wait in the pool; the rest are freed as before.
    Variant* large = NewMap(&root, 20);
    // This value had taken the one pooled map, so the pool was already empty; it stays empty
    // because a map with 20 entries is not put back.
    large->Release(&root);
    EXPECT_TRUE(root.mapPool->empty()) << "the pooled map, grown past one list, is freed";
    Variant* referred = NewMap(&root, 1);
    // Constructing from a pointer makes a reference to that value, and the release of the value
    // then has a referrer to serve before any pool.
    Variant reference(referred);
    referred->Release(&root);
    EXPECT_TRUE(root.mapPool->empty()) << "a map referred to goes to its referrer";
    EXPECT_EQ(reference.GetReference(), nullptr);
    EXPECT_EQ(reference.type, kMapType) << "the referrer took the content";

    std::vector<Variant*> many;
    // All maps must exist before the first is released. Made and released by turns, each would
    // pick up the one before it and the pool would never grow past one.
    for (std::size_t i = 0; i < kMapPoolCap + 1; ++i) many.push_back(NewMap(&root, 1));
    for (Variant* m : many) m->Release(&root);
    EXPECT_EQ(root.mapPool->size(), kMapPoolCap) << "past the cap a map is freed";
}

TEST_F(ExecStateTest, ReleaseActsOnlyAtCountZero) {
    TExecState root(nullptr);
    Variant* v = NewVariant(&root);
    v->Retain();
    v->SetInt64(3);
    // A copy of the pointer, because ReleaseVariant sets the pointer it is given to null when the
    // value goes; an unchanged copy shows that it did nothing.
    Variant* slot = v;
    ReleaseVariant(&root, &slot);
    EXPECT_EQ(slot, v) << "still counted: nothing happens";
    EXPECT_EQ(v->GetInt64(), 3);
    EXPECT_TRUE(root.valuePool->empty());
    // Drops the count from 1 to 0, and only now does the value reach the pool, with its integer
    // cleared.
    v->Release(&root);
    ASSERT_EQ(root.valuePool->size(), 1u);
    EXPECT_EQ(root.valuePool->back()->type, kNullType);
}

// The interpreter's release of a popped value pools a number, truth value or null that owns nothing
// without a call; whatever else it holds or is held by takes the general way, as ReleaseVariant does.
TEST_F(ExecStateTest, PoppedValuesReleaseAsReleaseVariantDoes) {
    TExecState root(nullptr);
    struct Case {
        char const* what;
        void (*make)(Variant* v);
    };
    Case const cases[] = {
        {"integer", [](Variant* v) { v->SetInt64(7); }},
        {"decimal", [](Variant* v) { v->SetDouble(2.5, 0); }},
        {"boolean", [](Variant* v) { v->SetBool(true); }},
        {"null", [](Variant*) {}},
        {"rendered integer",
         [](Variant* v) {
             // Asking an integer for its string can leave text beside the number, so this value
             // may own something although its type is plain.
             v->SetInt64(12);
             v->GetString(nullptr);
         }},
        {"string", [](Variant* v) { v->SetString(u"text", -1); }},
        {"typed integer",
         [](Variant* v) {
             // A type name is owned as well and has to be gone when the value is pooled.
             v->SetInt64(1);
             v->SetTypeName(u"mine");
         }},
    };
    for (Case const& c : cases) {
        Variant* v = NewVariant(&root);
        // OPReleaseValue gives up a counted handle, so the value needs a count of 1 for the call
        // to bring it to zero.
        v->Retain();
        c.make(v);
        OPReleaseValue(&root, v);
        ASSERT_FALSE(root.valuePool->empty()) << c.what;
        EXPECT_EQ(root.valuePool->back(), v) << c.what;
        EXPECT_EQ(v->type, kNullType) << c.what;
        EXPECT_EQ(v->flags, 0u) << c.what;
        EXPECT_EQ(v->typeName, nullptr) << c.what;
        EXPECT_TRUE(!v->text || v->text->isEmpty()) << c.what;
        // Taking the value out and putting it back leaves it on top for the next case. The same
        // object therefore runs through all the cases, and anything one of them left behind would
        // turn up in a later one.
        Variant* reused = NewVariant(&root);
        EXPECT_EQ(reused, v) << c.what;
        ReleaseVariant(&root, &reused);
    }
    // Still counted elsewhere: only the count drops.
    Variant* held = NewVariant(&root);
    held->Retain();
    held->Retain();
    held->SetInt64(3);
    OPReleaseValue(&root, held);
    EXPECT_EQ(held->GetInt64(), 3);
    EXPECT_EQ(held->GetRefCount(), 1);
    // A value a reference refers to hands its content to the reference, as a release does.
    Variant ref(held);
    // The count goes from 1 to 0 while ref still refers to the value, so the integer moves into
    // ref before the value is pooled.
    OPReleaseValue(&root, held);
    EXPECT_EQ(ref.type, kIntegerType) << "the referrer took the integer";
    EXPECT_EQ(ref.GetInt64(), 3);
}

TEST_F(ExecStateTest, ReleaseClearsFrozenMarksAndPooledValuesComeBackClean) {
    TExecState root(nullptr);
    Variant* v = NewVariant(&root);
    v->SetString(u"frozen", -1);
    v->flags |= kVarFrozenType | kVarFrozenValue | kVarKeyword;
    ReleaseVariant(&root, &v);
    Variant* again = NewVariant(&root);
    EXPECT_EQ(again->type, kNullType);
    EXPECT_EQ(again->flags, 0u);
    EXPECT_EQ(again->GetRefCount(), 0);
    // The write doubles as a check that no frozen mark survived the trip through the pool.
    again->SetInt64(1);
    EXPECT_EQ(again->GetInt64(), 1) << "no longer frozen";
    ReleaseVariant(&root, &again);
}

TEST_F(ExecStateTest, ArraysWithoutReferrersGoToTheArrayPoolEmptied) {
    TExecState root(nullptr);
    Variant* array = NewParamArray(&root);
    EXPECT_EQ(array->type, kArrayType);
    array->Retain();
    var_ref_t_ element(NewVariant(&root));
    array->GetArray()->push_back(&root, element);
    array->flags |= kVarMakeReference | kVarCodeArray;
    // Called for its effect: it gives the array a parent value, which the release must detach and
    // pool too.
    array->GetParent();
    // Drops the test's own handle so that the array holds the last count on the element. Otherwise
    // the element would outlive the array and the plain pool would get one value, not two.
    element.Remove(&root);
    array->Release(&root);
    ASSERT_EQ(root.arrayPool->size(), 1u);
    EXPECT_EQ(root.arrayPool->back(), array);
    EXPECT_EQ(root.valuePool->size(), 2u) << "the element and the parent went to the plain pool";
    Variant* reused = NewParamArray(&root);
    EXPECT_EQ(reused, array);
    EXPECT_EQ(reused->type, kArrayType);
    EXPECT_TRUE(reused->GetArray()->empty());
    EXPECT_GE(reused->GetArray()->capacity(), 50u) << "released arrays keep their storage";
    EXPECT_EQ(reused->flags, 0u);
    EXPECT_EQ(reused->parent, nullptr);
    ReleaseVariant(&root, &reused);
}

TEST_F(ExecStateTest, ArrayWithAReferrerGoesToThePlainPoolAsNull) {
    TExecState root(nullptr);
    Variant* array = NewVariant(&root);
    array->SetType(kArrayType, &root);
    Variant ref(array);
    ReleaseVariant(&root, &array);
    EXPECT_TRUE(root.arrayPool->empty());
    // The content has moved to the referrer, so what is left is an ordinary null value and belongs
    // in the plain pool, not among the arrays.
    ASSERT_EQ(root.valuePool->size(), 1u);
    EXPECT_EQ(root.valuePool->back()->type, kNullType);
    EXPECT_EQ(ref.type, kArrayType) << "the referrer took the array";
}

TEST_F(ExecStateTest, NoStateMeansTheThreadsState) {
    TExecState root(nullptr);
    TExecState child(&root);
    // With no state given, the release finds the pools through the thread's chain, and the
    // NewVariant below takes the same value out again.
    ReleaseNew(nullptr);
    EXPECT_EQ(root.valuePool->size(), 1u);
    Variant* v = NewVariant(nullptr);
    EXPECT_TRUE(root.valuePool->empty());
    ReleaseVariant(nullptr, &v);
    Variant* array = NewParamArray(nullptr);
    ReleaseVariant(nullptr, &array);
    EXPECT_EQ(root.arrayPool->size(), 1u);
}

TEST_F(ExecStateTest, PlainStateWithoutPoolsDeletes) {
    TExecState root(nullptr);
    // Default-constructed, this state has no pools and does not join the thread's chain, so a
    // release into it deletes even though a root with pools exists.
    OPExecState plain;
    EXPECT_EQ(plain.errorLevel, -1);
    ReleaseNew(&plain);
    EXPECT_TRUE(root.valuePool->empty());
    CloneExecState(&root, &plain);
    ReleaseNew(&plain);
    EXPECT_EQ(root.valuePool->size(), 1u) << "a clone borrows the pools";
    plain.valuePool = nullptr;
    plain.referencePool = nullptr;
    plain.arrayPool = nullptr;
}

TEST_F(ExecStateTest, SecondChildTakesOverTheParentLink) {
    TExecState root(nullptr);
    // On the heap so that the older child can go first; as locals they would be destroyed in
    // reverse order and the case would not arise.
    auto* first = new TExecState(&root);
    auto* second = new TExecState(&root);
    EXPECT_EQ(root.child, second);
    delete first;
    EXPECT_EQ(root.child, second) << "the first child leaves a link that is not its own alone";
    delete second;
    EXPECT_EQ(root.child, nullptr);
}

TEST_F(ExecStateTest, TimeLimitRule) {
    TExecState root(nullptr);
    // Zero and below are stored as -1, anything from 1 to 59 seconds is raised to 60, and from 60
    // on the value is kept.
    struct Row {
        long in, stored;
    } const rows[] = {{0, -1}, {-5, -1}, {1, 60}, {59, 60}, {60, 60}, {3600, 3600}};
    for (Row const& r : rows) {
        root.SetExecutionTimeLimit(r.in);
        EXPECT_EQ(root.GetExecutionTimeLimit(), r.stored) << r.in;
    }
}

TEST_F(ExecStateTest, StartAndStopTimeWatchTheRoot) {
    {
        TExecState root(nullptr);
        root.SetExecutionTimeLimit(120);
        root.SetExecutionStartTime();
        // Started twice on purpose: the single stop below must still take the root off the watch
        // list.
        root.SetExecutionStartTime();
        EXPECT_TRUE(IsWatchedExecState(&root));
        std::tm const start = root.GetExecutionStartTime();
        // tm_year counts from 1900, so more than 100 means a year after 2000, which a zeroed time
        // would not pass.
        EXPECT_GT(start.tm_year, 100);
        root.SetExecutionStopTime();
        EXPECT_FALSE(IsWatchedExecState(&root));
        EXPECT_EQ(root.GetExecutionTimeLimit(), -1);
        // Started again and left running, so that the root dies while it is being watched.
        root.SetExecutionStartTime();
    }
    // The root left the list when it died; nothing dangles there.
    TExecState again(nullptr);
    // The new root may well sit at the address of the old one, where a stale entry in the list
    // would make it look watched.
    EXPECT_FALSE(IsWatchedExecState(&again));
}

TEST_F(ExecStateTest, CloneCopiesRunFieldsAndSharesLocals) {
    TExecState root(nullptr);
    TExecState from(&root);
    from.name = u"tag";
    from.pc = 4;
    from.end = 9;
    from.currentInstruction = 3;
    from.flags = kExecFailed | kExecHandlerRunning;
    from.errorLevel = 2;
    // Creates the locals array, which has to exist before anything is pushed to it.
    from.InsureLocals();
    var_ref_t_ local(NewVariant(&root));
    local->SetInt64(5);
    from.locals->push_back(&root, local);
    var_ref_t_* onStack = NewVariantRef(&root);
    from.stack.push_back(onStack);

    OPExecState to;
    var_ref_t_* ownStack = NewVariantRef(&root);
    // The clone's target gets a stack entry of its own first, so the test can tell a stack left
    // alone from one replaced or extended.
    to.stack.push_back(ownStack);
    CloneExecState(&from, &to);
    EXPECT_EQ(to.name, from.name);
    EXPECT_EQ(to.pc, 4u);
    EXPECT_EQ(to.end, 9u);
    // Position and flags are taken over, but the current instruction (3 in the source), the error
    // level (2) and the parent link are not: the clone has 0, -1 and null there.
    EXPECT_EQ(to.currentInstruction, 0u);
    EXPECT_EQ(to.flags.load(), from.flags.load());
    EXPECT_EQ(to.errorLevel, -1);
    EXPECT_EQ(to.parent, nullptr);
    EXPECT_EQ(to.valuePool, root.valuePool);
    ASSERT_EQ(to.stack.size(), 1u) << "the operand stack is left alone";
    EXPECT_EQ(to.stack[0], ownStack);
    ASSERT_NE(to.locals, nullptr);
    ASSERT_EQ(to.locals->size(), 1u);
    // The same pointer, not an equal value: a change to a local through the clone is seen by the
    // source too.
    EXPECT_EQ((*to.locals)[0].Get(), local.Get());
}

TEST_F(ExecStateTest, StatesReleaseTheirStackLocalsAndKeptValues) {
    TExecState root(nullptr);
    {
        TExecState child(&root);
        var_ref_t_* r = NewVariantRef(&child);
        r->Set(NewVariant(&child), &child);
        child.stack.push_back(r);
        child.InsureLocals();
        // The temporary handle ends with this statement, which leaves the locals array as the
        // holder of the integer.
        child.locals->push_back(&child, var_ref_t_(Variant::_NewInt(1)));
        Variant* kept = NewVariant(&child);
        child.KeepValue(kept);
        child.KeepValue(kept);
        EXPECT_EQ(kept->GetRefCount(), 1) << "kept once";
    }
    // Checked by the fixture: every value made here is pooled or gone when the root goes.
}

TEST_F(ExecStateTest, KeptValuesAreCountedOnceAndLiveAsLongAsTheStateOrTheirKeeper) {
    // Few and many: the first are kept in place, the rest beyond them.
    for (int const count : {1, 4, 5, 20}) {
        TExecState root(nullptr);
        Variant* held = nullptr;  // counted by a "module" past the call
        {
            TExecState child(&root);
            std::vector<Variant*> made;
            for (int i = 0; i < count; ++i) {
                made.push_back(NewVariant(&child));
                // Counts the new value for the state, which is why the KeepValue loop below must
                // find it already kept and leave its count at 1.
                child.KeepNewValue(made.back());
                made.back()->SetInt64(i);
            }
            for (Variant* v : made) child.KeepValue(v);  // kept again: no second count
            for (Variant* v : made) EXPECT_EQ(v->GetRefCount(), 1) << count;
            held = made.back();
            // The count goes to 2, one for the state and one for the test; the end of the child
            // takes back just its own.
            held->Retain();
            // A value kept while the state goes is released with the rest.
            child.KeepValue(NewVariant(&child));
        }
        // Checked before the last Release, which would otherwise act on a value already given
        // back.
        ASSERT_EQ(held->GetRefCount(), 1) << count;
        EXPECT_EQ(held->GetInt64(), count - 1) << "the keeper's value is intact";
        held->Release(&root);
    }
}

TEST_F(ExecStateTest, EachThreadHasItsOwnRoot) {
    TExecState root(nullptr);
    // Starts at this thread's root, so the comparison at the end fails if the other thread never
    // stored its own.
    OPExecState* seen = &root;
    std::thread other([&seen] {
        // A root is known to its own thread alone: the one open on the first thread is not found
        // from here.
        EXPECT_EQ(GetThreadState(), nullptr);
        TExecState own(nullptr);
        EXPECT_TRUE(own.IsThreadRoot());
        seen = GetThreadState();
    });
    // The join orders the write to seen before the read below. The state it points to is gone by
    // then, so the pointer may be compared but not followed.
    other.join();
    EXPECT_NE(seen, &root);
    EXPECT_EQ(GetThreadState(), &root);
}

}  // namespace
