// Native members called by name through the member dispatch, as modules and the code of custom types
// call them (pages reach most of them through the compiler; see tests/pages/members).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "types/FindParamValue.h"
#include "value/Variant.h"
#include "value/support/ValueTest.h"
#include "value/var_code_t_.h"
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

TEST_F(MemberCallTest, CustomTypesAndReferencesReachTheBuiltInParentsMembers) {
    Held stack(Inheriting(u"stack", Array({Variant::_NewInt(1)})));
    Held viaReference(Variant::_NewRef(stack.v));
    Held result(Variant::_New());
    EXPECT_EQ(Call(stack.v, u"INSERT", {Variant::_NewUString(u"x")}, result.v), 0);
    EXPECT_EQ(Call(viaReference.v, u"insert", {Variant::_NewUString(u"y"), Variant::_NewInt(1)}, result.v),
              0);
    EXPECT_EQ(Str(*stack->parent), u"array: (y), (1), (x)");
    EXPECT_EQ(Call(viaReference.v, u"Size", {}, result.v), 0);
    EXPECT_EQ(result->GetInt64(), 3);
    EXPECT_EQ(Str(*stack.v), u"stack");

    // "get" hands back the element itself: assigning through the result changes the array.
    Held element(Variant::_New());
    EXPECT_EQ(Call(stack.v, u"get", {Variant::_NewInt(2)}, element.v), 0);
    ASSERT_EQ(element->type, kReferenceType);
    element->GetReferenceDeep()->SetInt64(10);
    EXPECT_EQ(Str(*stack->parent), u"array: (y), (10), (x)");

    Held flags(Inheriting(u"flags", Variant::_NewInt(5)));
    EXPECT_EQ(Call(flags.v, u"BitOr", {Variant::_NewInt(2), Variant::_NewInt(8)}, nullptr), 0);
    EXPECT_EQ(flags->parent->GetInt64(), 15);

    Held entry(Inheriting(u"entry", Variant::_New()));
    entry->parent->SetPair(Root(), Variant::_NewUString(u"k"), Variant::_NewInt(3));
    Held second(Variant::_New());
    EXPECT_EQ(Call(entry.v, u"second", {}, second.v), 0);
    EXPECT_EQ(second->GetReferenceDeep()->GetInt64(), 3);
}

TEST_F(MemberCallTest, MapMembers) {
    Held map(Variant::_New());
    map->SetType(kMapType, Root());
    auto pair = [&](char16_t const* key, Variant* value) {
        Variant* p = Variant::_New();
        p->SetPair(Root(), Variant::_NewUString(key), value);
        return p;
    };
    Held result(Variant::_New());
    auto text = [&] { return Str(*result->GetReferenceDeep()); };
    EXPECT_EQ(Call(map.v, u"insert", {pair(u"Key", Variant::_NewInt(1))}, nullptr), 0);
    EXPECT_EQ(Call(map.v, u"insert", {Variant::_NewUString(u"plain")}, nullptr), 0);
    EXPECT_EQ(Call(map.v, u"SIZE", {}, result.v), 0);
    EXPECT_EQ(result->GetInt64(), 2);

    // A key that differs only in letter case finds the entry; the result refers to the entry's value.
    EXPECT_EQ(Call(map.v, u"find", {Variant::_NewUString(u"KEY")}, result.v), 0);
    ASSERT_EQ(result->type, kReferenceType);
    result->GetReferenceDeep()->SetInt64(2);
    result->Init();
    EXPECT_EQ(Call(map.v, u"find", {Variant::_NewUString(u"key")}, result.v), 0);
    EXPECT_EQ(text(), u"2");
    result->Init();
    EXPECT_EQ(Call(map.v, u"find", {Variant::_NewUString(u"missing")}, result.v), 0);
    EXPECT_EQ(result->type, kNullType);

    // A plain key resets an existing entry to null; a pair assigns a copy of its value.
    EXPECT_EQ(Call(map.v, u"insert", {Variant::_NewUString(u"key")}, nullptr), 0);
    EXPECT_EQ(Call(map.v, u"find", {Variant::_NewUString(u"key")}, result.v), 0);
    EXPECT_EQ(result->GetReferenceDeep()->type, kNullType);
    EXPECT_EQ(Call(map.v, u"insert", {pair(u"plain", Variant::_NewUString(u"v"))}, nullptr), 0);

    // "keys" and "values" list the same order; values are shared, keys are new strings.
    Held keys(Variant::_New()), values(Variant::_New());
    EXPECT_EQ(Call(map.v, u"keys", {}, keys.v), 0);
    EXPECT_EQ(Call(map.v, u"values", {}, values.v), 0);
    ASSERT_EQ(keys->GetArray()->size(), 2u);
    for (unsigned int i = 0; i < 2; ++i) {
        result->Init();
        EXPECT_EQ(Call(map.v, u"get", {Variant::_NewInt(i + 1)}, result.v), 0);
        EXPECT_EQ(Str(*result->GetPair()->first.Get()), Str(*(*keys->GetArray())[i].Get()));
        EXPECT_EQ(result->GetPair()->second.Get(), (*values->GetArray())[i].Get());
    }
    (*keys->GetArray())[0]->SetString(u"renamed", -1);
    result->Init();
    EXPECT_EQ(Call(map.v, u"find", {Variant::_NewUString(u"renamed")}, result.v), 0);
    EXPECT_EQ(result->type, kNullType) << "the keys are copies";

    EXPECT_EQ(Call(map.v, u"remove", {Variant::_NewUString(u"PLAIN")}, nullptr), 0);
    EXPECT_EQ(Call(map.v, u"remove", {Variant::_NewUString(u"absent")}, nullptr), 0);
    EXPECT_EQ(Call(map.v, u"size", {}, result.v), 0);
    EXPECT_EQ(result->GetInt64(), 1);

    struct Failure {
        char16_t const* member;
        long long position;  // 0: no parameter
        char16_t const* message;
    };
    Failure const failures[] = {
        {u"get", 0, u"The tag map->get requires one parameter"},
        {u"get", 2,
         u"Invalid parameter was passed to map->get. The specified index '2' was greater than the map size "
         u"or "
         u"less than 1"},
        {u"find", 0, u"The tag map->find requires one parameter"},
        {u"remove", 0, u"The tag map->remove requires one parameter"},
        {u"insert", 0, u"The tag map->insert requires at least one parameter"},
    };
    for (Failure const& f : failures) {
        EXPECT_EQ(f.position ? Call(map.v, f.member, {Variant::_NewInt(f.position)}, result.v)
                             : Call(map.v, f.member, {}, result.v),
                  kErrInvalidParam);
        EXPECT_EQ(icu::UnicodeString(Session()->GetResultMessage()), icu::UnicodeString(f.message));
    }
}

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

}  // namespace
}  // namespace orvik
