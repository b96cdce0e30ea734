// The view of one call of a function-style tag (`int fn(void* token, int action)`): the token is the
// call's execution state, whose parameter array, result value and request context the tag works on.
// Parameters are the elements of the call's array; a keyword parameter -name=value arrives as a pair,
// a keyword alone as a text.
//
// A call belongs to the thread that runs it; nothing here locks.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class OPExecState;
class SessionInfo;
class Variant;
class var_list_t_;

class TagCall {
public:
    explicit TagCall(void* token);

    bool Valid() const { return fState != nullptr; }
    OPExecState* State() const { return fState; }
    // The request context the call works in (the caller's), or null.
    SessionInfo* Session() const;
    // The call's result value, or null.
    Variant* Result() const;

    int Count() const;
    // Parameter i with references followed, or null outside the parameters.
    Variant* Param(int i) const;
    // Its text, empty for a missing parameter.
    icu::UnicodeString Text(int i) const;
    // Parameter i read as a name and value: a pair gives the texts of its parts (`hasValue` when the
    // value's text is not empty), anything else its own text as the name and no value.
    void Keyword(int i, icu::UnicodeString& name, icu::UnicodeString& value, bool& hasValue) const;

    // Sets the request's result message and answers `code`, for `return call.Fail(...)`.
    int Fail(int code, icu::UnicodeString const& message) const;

private:
    var_list_t_* List() const;

    OPExecState* fState;
};

// The value's text (references followed), empty for null.
icu::UnicodeString TextOf(Variant const* value, OPExecState* state);

}  // namespace orvik
