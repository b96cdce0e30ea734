// Native members called through the member dispatch, as modules call them: what pages cannot show
// (tests/pages/members holds the members' behaviour).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "types/BuiltInNonMembers.h"
#include "types/FindParamValue.h"
#include "value/Variant.h"
#include "value/support/ValueTest.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

class MemberCallTest : public test::SessionValueTest {
protected:
    // The tables and the shared constants outlive every test, so they are made before the first test
    // counts values.
    static void SetUpTestSuite() {
        Variant::InitNativeTypes(nullptr);
        OPMakeSharedValues();
    }

    // A new array value holding the values (each handed over).
    static Variant* Array(std::initializer_list<Variant*> elements) {
        Variant* array = Variant::_New();
        array->SetType(kArrayType, nullptr);
        for (Variant* e : elements) array->GetArray()->push_back(nullptr, var_ref_t_(e));
        return array;
    }

    // Runs the member `name` of `on` with the parameters (each handed over) into `result`; answers the
    // request's result code.
    int Call(Variant* on, char16_t const* name, std::initializer_list<Variant*> params, Variant* result) {
        Held list(Array(params));
        Session()->SetResultCode(0);
        on->RunTagMember(icu::UnicodeString(name), Root(), result, list.v, true, false, true);
        return Session()->GetResultCode();
    }

    // A custom value of the type whose parent is `base` (handed over).
    static Variant* Inheriting(
        char16_t const* type, Variant* base,
        std::vector<std::pair<char16_t const*, var_code_t_::TagFunction>> members = {}) {
        Variant* v = test::NewCustomValue(type, members);
        base->Retain();
        v->parent = base;
        base->child = v;
        return v;
    }
};

// What a comparator does, and the array it may change meanwhile.
enum class Comparator { kRandom, kChangesTheArray, kFails };
Comparator gComparator;
Variant* gSorted = nullptr;
int gCompares = 0;

int Compare(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    ++gCompares;
    if (gComparator == Comparator::kFails && gCompares > 3) return kErrInvalidParam;
    if (gComparator == Comparator::kChangesTheArray) {
        var_list_t_* list = gSorted->GetArray();
        if (gCompares % 3 == 0 && !list->empty()) list->erase(nullptr, 0);
        if (gCompares % 5 == 0) list->push_back(nullptr, var_ref_t_(Variant::_NewInt(gCompares)));
        if (gCompares % 17 == 0) list->clear(nullptr);
    }
    if (state->returnValue) state->returnValue->SetInt64(std::rand() % 3 - 1);
    return 0;
}

TEST_F(MemberCallTest, SortGivesAPermutationWhateverTheComparatorDoes) {
    std::srand(7);
    for (Comparator comparator : {Comparator::kRandom, Comparator::kChangesTheArray, Comparator::kFails}) {
        gComparator = comparator;
        gCompares = 0;
        Held array(Array({}));
        gSorted = array.v;
        std::vector<Variant*> before;
        for (int i = 0; i < 40; ++i) {
            Variant* e = Inheriting(u"item", Variant::_NewInt(i), {{u"oncompare", &Compare}});
            array->GetArray()->push_back(nullptr, var_ref_t_(e));
            before.push_back(e);
        }
        int const code = Call(array.v, u"sort", {}, nullptr);
        std::vector<Variant*> after;
        for (var_ref_t_ const& slot : *array->GetArray()) after.push_back(slot.Get());
        if (comparator == Comparator::kFails) {
            EXPECT_EQ(code, kErrInvalidParam);
            EXPECT_EQ(after, before) << "a failed comparison leaves the array as it was";
            continue;
        }
        EXPECT_EQ(code, 0);
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "the sorted array holds the elements it held before";
    }
    gSorted = nullptr;
}

// The request context a tag called from compiled code runs in.
SessionInfo* gProbed = nullptr;

int Probe(void* token, int) {
    gProbed = static_cast<OPExecState*>(token)->session;
    return 0;
}

TEST_F(MemberCallTest, EvalRunsInTheCallersContextAndRunInAChildOfIt) {
    Variant* probe = (*Session()->GetTagRegistry()->GetMap())[u"probe"].AssureVar(Root());
    probe->SetType(kCodeType, Root());
    probe->GetCode()->SetCode(&Probe);
    probe->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
    Held tag(Variant::_New());
    tag->SetType(kCodeType, Root());
    ASSERT_EQ(tag->GetCode()->Compile(Session(), "[probe]", 7, "caller"), 0);
    tag->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;

    Held result(Variant::_New());
    gProbed = nullptr;
    EXPECT_EQ(Call(tag.v, u"eval", {}, result.v), 0);
    EXPECT_EQ(gProbed, Session());
    gProbed = nullptr;
    EXPECT_EQ(Call(tag.v, u"run", {}, result.v), 0);
    ASSERT_NE(gProbed, nullptr);
    EXPECT_NE(gProbed, Session());
    (*Session()->GetTagRegistry()->GetMap()).erase(u"probe", Root());
}

TEST_F(MemberCallTest, FindParamValueMatchesKeywordPairsWithOrWithoutTheirMinus) {
    auto pair = [&](char16_t const* name, long long n) {
        Variant* p = Variant::_New();
        p->SetPair(Root(), Variant::_NewUString(name), Variant::_NewInt(n));
        return p;
    };
    Held shadowed(pair(u"-owner", 3));  // behind a reference, so not a keyword parameter
    Held params(Array({Variant::_NewUString(u"-name"), pair(u"-Name", 1), pair(u"params", 2),
                       Variant::_NewRef(shadowed.v), pair(u"-name", 4)}));
    TExecState call(Root());
    call.params = params.v;
    struct Case {
        char16_t const* name;
        long long expected;  // 0: none
    };
    Case const cases[] = {{u"-name", 1},  {u"-NAME", 1},  {u"name", 0}, {u"-params", 2},
                          {u"params", 2}, {u"-owner", 0}, {u"-", 0}};
    for (Case const& c : cases) {
        Variant* found = FindParamValue(&call, c.name);
        std::string name;
        icu::UnicodeString(c.name).toUTF8String(name);
        EXPECT_EQ(found ? found->GetInt64() : 0, c.expected) << name;
    }
    call.params = nullptr;
    EXPECT_EQ(FindParamValue(&call, u"-name"), nullptr);
}

// The map tag (pages meet the map type's initializer, which the master list registers later under
// the same name): a pair gives a key with a copy of its value, anything else a key holding null.
TEST_F(MemberCallTest, MapTagMakesEntriesOfPairsAndKeys) {
    Held one(Variant::_NewInt(1));
    Variant* a = Variant::_New();
    a->SetPair(Root(), Variant::_NewUString(u"a"), one.v);
    Held params(Array({a, Variant::_NewUString(u"b"), Variant::_NewUString(u"A")}));
    Held result(Variant::_New());
    TExecState call(Root());
    call.params = params.v;
    call.returnValue = result.v;
    EXPECT_EQ(map(&call, 1), 0);
    var_hash_map_t_ const* entries = static_cast<Variant const*>(result.v)->GetMap();
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->size(), 2u);
    Variant const* value = entries->find(u"A")->second.Get();
    EXPECT_EQ(value->GetInt64(), 1) << "a plain key keeps the value of an entry under it";
    EXPECT_NE(value, one.v) << "the entry holds a copy";
    EXPECT_EQ(entries->find(u"b")->second->type, kNullType);
    call.params = nullptr;
}

}  // namespace
}  // namespace orvik
