// Test support: values written as short texts, and values described as short texts, so that rule
// tables can list operands and outcomes on one line each.
//
// Notation (white space between items is ignored):
//   null  true  false
//   42  -7  max  min              integers (max and min: the 64-bit bounds)
//   2.5  -0.0  1e20  nan  inf     decimals (a point, an exponent, or nan/inf/-inf)
//   2.5p3                         a decimal recorded with precision 3
//   'text'                        a string (no escapes; '' is the empty string)
//   kw'-name'                     a string flagged as a keyword
//   [a, b, ...]                   an array
//   {key: v, ...}                 a map (keys are bare words or quoted)
//   (a = b)  (a =)  (= b)  (=)    a pair; a missing side leaves that part empty
//   &v                            a reference to a new value v
//   custom'point'                 a value of the custom type "point" with an empty member table
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ValueTest.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik::test {

// Owns the values it makes: each is counted once by the maker and released when it goes.
class ValueMaker {
public:
    ValueMaker() = default;
    ValueMaker(ValueMaker const&) = delete;
    ValueMaker& operator=(ValueMaker const&) = delete;
    ~ValueMaker();

    // Parses one value; a malformed text fails the running test and gives null.
    Variant* operator()(std::string_view text);
    // Keeps a value made elsewhere (counted) until the maker goes.
    Variant* Keep(Variant* v);
    // A fresh null value, counted by the maker.
    Variant* Fresh();

private:
    Variant* Parse(std::string_view& in);
    std::vector<Variant*> fValues;
};

// "type:rendering", e.g. "long:3", "TEXT:12", "doub:3.5", "null:"; a keyword string gets "[kw]"
// appended. The rendering is the string rendering, in UTF-8.
std::string Describe(Variant const& v);

// The four characters of a type code.
std::string TypeCode(unsigned int code);

// UTF-8 of UTF-16 text.
std::string Utf8(icu::UnicodeString const& s);
std::string Utf8(UChar const* s);

// The value fixture with a request context on the root state, and a maker whose values are gone
// before the leak check runs.
class ValueTextTest : public ValueTest {
protected:
    void SetUp() override;
    void TearDown() override;
    Variant* V(std::string_view text) { return (*fMaker)(text); }
    ValueMaker& Maker() { return *fMaker; }
    SessionInfo* Session() { return fSession.get(); }
    bool Failed() { return (Root()->flags.load() & kExecFailed) != 0; }
    // Clears the failure flag and the request's result.
    void ClearFailure();
    int ResultCode();
    std::string ResultMessage();

private:
    std::unique_ptr<ValueMaker> fMaker;
    std::unique_ptr<SessionInfo> fSession;
};

}  // namespace orvik::test
