// Fixture for value tests: a thread root execution state for the test, and a check that every value
// made during the test is gone again at its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "runtime/OPExecState.h"
#include "value/Variant.h"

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

}  // namespace orvik::test
