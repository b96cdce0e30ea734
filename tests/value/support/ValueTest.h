// Fixture for value tests: a thread root execution state for the test, and a check that every value
// made during the test is gone again at its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik::test {

class ValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        fStartCount = Variant::sVarCount.load();
        fRoot = std::make_unique<TExecState>(nullptr);
    }
    void TearDown() override {
        fRoot.reset();
        EXPECT_EQ(Variant::sVarCount.load(), fStartCount) << "values leaked or freed twice";
    }

    OPExecState* Root() { return fRoot.get(); }

    // A heap value counted by the test; released at scope end.
    struct Held {
        Variant* v;
        explicit Held(Variant* value) : v(value) { v->Retain(); }
        ~Held() { v->Release(nullptr); }
        Held(Held const&) = delete;
        Variant* operator->() const { return v; }
        Variant& operator*() const { return *v; }
    };

    static icu::UnicodeString Str(Variant const& v) { return icu::UnicodeString(v.GetString(nullptr)); }

private:
    int fStartCount = 0;
    std::unique_ptr<TExecState> fRoot;
};

// A tag value running the native function, count 0.
inline Variant* NewNativeTag(var_code_t_::TagFunction fn) {
    Variant* tag = Variant::_New();
    tag->SetType(kCodeType, nullptr);
    tag->GetCode()->SetCode(fn);
    return tag;
}

// A value of the custom type whose own member table holds a tag running each function under its
// name, count 0.
inline Variant* NewCustomValue(
    char16_t const* typeName,
    std::vector<std::pair<char16_t const*, var_code_t_::TagFunction>> const& members) {
    Variant* v = Variant::_New();
    v->SetType(kCustomType, nullptr);
    v->SetTypeName(typeName);
    v->tagMembers = Variant::_New();
    v->tagMembers->Retain();
    v->tagMembers->SetType(kMapType, nullptr);
    for (auto const& [name, fn] : members)
        (*v->tagMembers->GetMap())[icu::UnicodeString(name)].Set(NewNativeTag(fn), nullptr);
    return v;
}

// The value fixture with a request context: a session registered as the thread's root and set on
// the root state, so that results and messages can be checked.
class SessionValueTest : public ValueTest {
protected:
    void SetUp() override {
        ValueTest::SetUp();
        fSession = new SessionInfo(nullptr);
        fSession->SetToRoot();
        Root()->session = fSession;
    }
    void TearDown() override {
        Root()->session = nullptr;
        fSession->RemoveFromRoot();
        delete fSession;
        ValueTest::TearDown();
    }
    SessionInfo* Session() { return fSession; }

private:
    SessionInfo* fSession = nullptr;
};

}  // namespace orvik::test
