// Turning the parameters of an action tag into the request's action parameter set: keywords with a
// command tag go to it, operator keywords set the search operator of the next field, "-required"
// marks the next field as required, and every other name becomes a search field.
//
// Also the search-operator codes: four-character codes stored with every search and key field that
// tell a data source how to compare the field with its value.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>

#include "records/WebInputParams.h"

namespace orvik {

class SessionInfo;
class Variant;
class var_list_t_;

inline constexpr std::uint32_t kOpEquals = ActionCode("=   ");
inline constexpr std::uint32_t kOpContains = ActionCode("cont");
inline constexpr std::uint32_t kOpBeginsWith = ActionCode("bgwt");  // the default
inline constexpr std::uint32_t kOpEndsWith = ActionCode("ends");
inline constexpr std::uint32_t kOpGreater = ActionCode(">   ");
inline constexpr std::uint32_t kOpGreaterOrEqual = ActionCode(">=  ");
inline constexpr std::uint32_t kOpLess = ActionCode("<   ");
inline constexpr std::uint32_t kOpLessOrEqual = ActionCode("<=  ");
inline constexpr std::uint32_t kOpNotEquals = ActionCode("NOT ");
inline constexpr std::uint32_t kOpNotContains = ActionCode("!cts");
inline constexpr std::uint32_t kOpNotBeginsWith = ActionCode("!bgs");
inline constexpr std::uint32_t kOpNotEndsWith = ActionCode("!end");
inline constexpr std::uint32_t kOpInList = ActionCode(" nlt");
inline constexpr std::uint32_t kOpNotInList = ActionCode("!nlt");
inline constexpr std::uint32_t kOpFullText = ActionCode(" ftx");
inline constexpr std::uint32_t kOpRegExp = ActionCode(" rxp");
inline constexpr std::uint32_t kOpNotRegExp = ActionCode("!rxp");
// Answers of the parameter set, carried in the same place.
inline constexpr std::uint32_t kOpNoField = ActionCode("no  ");
inline constexpr std::uint32_t kOpNone = ActionCode("null");

// One search operator and the words that select it, in the order they are tried.
struct SearchOperatorRow {
    std::uint32_t code;
    UChar const* words[3];  // unused slots null
};
inline constexpr int kSearchOperatorCount = 17;
extern SearchOperatorRow const kSearchOperators[kSearchOperatorCount];

// The code the operator word selects (case ignored), or 0 for no word of the table.
std::uint32_t SearchOperatorForWord(icu::UnicodeString const& word);

// The handler of parameters without a command tag. One handler lives for the parameters of one tag
// (or one form), so an operator keyword or "-required" applies to the next field after it.
class DefaultCommandTag {
public:
    // Applies one name and value (value may be null).
    void operator()(SessionInfo* session, icu::UnicodeString const* name, Variant* value);

    std::uint32_t fOperator = kOpBeginsWith;  // pending search operator
    bool fRequired = false;
};

// Dispatches one parameter: a pair is (name, value), anything else is a name without value. A text
// name beginning with "-" goes to the command tag of the rest of the name (or of its part before the
// first "."); otherwise to `handler`. `flag` has no effect.
void ExecuteKeyword(Variant const* param, SessionInfo* session, bool flag, DefaultCommandTag& handler);

// Feeds every parameter to ExecuteKeyword with one fresh handler. With `expand`, an array parameter
// is fed element by element with a handler of its own (one level only).
void ProcessKeywordParams(var_list_t_ const* params, SessionInfo* session, bool expand);

}  // namespace orvik
