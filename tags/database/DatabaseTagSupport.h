// What the database tags share: the names of the loop-counter stacks, the current action's parameter
// and result sets of a request context, the current record's position, the values of one cell of the
// result (never throwing for a position outside it), the join rule for several values, and writing
// texts into a tag's output.
//
// Every tag works on the request context it is given, on the request's thread; nothing here keeps
// state between calls.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <deque>
#include <string>

#include "runtime/CounterLookup.h"
#include "runtime/SessionInfo.h"
#include "value/var_ref_t_.h"

namespace orvik {

class OPExecState;
class Tag;
class Variant;
class WebInputParams;
class WebOutputParams;
class var_list_t_;

namespace dbtags {

inline constexpr char kModuleName[] = "OrvikTags";

inline constexpr UChar kLoopCount[] = u"__loop_count__";
inline constexpr UChar kRecordCount[] = u"__record_count__";
inline constexpr UChar kRelatedCount[] = u"__related_count__";
inline constexpr UChar kRepeatCount[] = u"__repeat_count__";
inline constexpr UChar kArgIteration[] = u"__arg_iteration__";

// The stack names as texts made once for the process (read-only, shared by every thread).
icu::UnicodeString const& StackName(UChar const* name);

// The innermost count of one of the stacks above (0-based; SessionInfo::GetLooperCount), the entry
// found remembered for the next call: `stack` is one of the constants.
inline long LoopCount(SessionInfo const* session, UChar const* stack) {
    return session->GetLooperCountAt(stack);
}

// The call's execution state, or the innermost one of the thread.
OPExecState* StateOf(Tag const* tag);

// Read from the call node without resolving its parameters (the hot paths allocate nothing): the
// value of parameter i's name part, references followed, or null.
Variant const* NodeName(Tag const* tag, int i);
// The value of the first parameter named `dashed` ("-recordIndex") or the same without its dash,
// without case, whose value is not null; references followed. Null when there is none.
Variant const* NodeKeyword(Tag const* tag, char16_t const* dashed, OPExecState* state);

// The call's parameters resolved into (name, value) pairs (Tag::Resolve). The pairs refer to the
// call node's values, so they must not outlive the node.
struct Resolved {
    Resolved(Tag const* tag, SessionInfo* session);
    bool Empty() const { return pairs.empty(); }
    // The name part of pair i with references followed, or null.
    Variant* First(std::size_t i) const;
    // Its text; empty for a missing pair.
    icu::UnicodeString FirstText(std::size_t i) const;
    // Whether pair i is a bare keyword (a keyword-flagged text) equal to `word` ("-count" also
    // matches "count"), without case.
    bool IsKeyword(std::size_t i, char16_t const* word) const;
    // The value of the first pair named `name` (Tag::FindParamValue), references followed; null when
    // none has a value.
    Variant* Find(char const* name);
    // Whether some pair is named `name` (Tag::ParamIsDefined).
    bool Defined(char const* name) const;

    Tag const* tag;
    OPExecState* state;
    std::deque<var_pair_t_> pairs;
};

// How the tags name a search operator: its long and short names (search_operatoritem) and the word
// action_params writes for it; each is a word the operator keywords accept. Begins-with is the
// default of action_params, equals of the item tag.
struct OperatorNames {
    std::uint32_t code;
    char16_t const* longName;
    char16_t const* shortName;
    char16_t const* keyword;
};
inline constexpr int kOperatorNameCount = 17;
extern OperatorNames const kOperatorNames[kOperatorNameCount];
// The row of the code, or null.
OperatorNames const* FindOperatorNames(std::uint32_t code);

// Search fields of these names open and close a group of criteria.
bool IsGroupBegin(icu::UnicodeString const& name);
bool IsGroupEnd(icu::UnicodeString const& name);

// The current sets of the session (made on first use); null only without a parameter-set factory.
WebInputParams* InputOf(SessionInfo* session);
WebOutputParams* OutputOf(SessionInfo* session);

// The current record: row, related row and repetition from the innermost elements of
// "__record_count__", "__related_count__" and "__repeat_count__" (SessionInfo::GetLooperCount).
struct Position {
    long row = 0;
    long related = 0;
    long repeat = 0;
};
Position CurrentPosition(SessionInfo const* session);

// The values of one cell, or null when any index lies outside the result (a negative one included).
var_list_t_* CellValues(WebOutputParams* result, long row, long related, long column, long repeat);
// The values a field shows: of its first repetition when the column repeats, else of the cell.
var_list_t_* FieldValues(WebOutputParams* result, long row, long related, long column, long repeat);

// Several values of one field join with "," when the session's data source is a MySQL one (its
// record's name contains "MySQL"), with a carriage return otherwise.
UChar JoinSeparator(SessionInfo* session);
icu::UnicodeString JoinedText(var_list_t_ const& values, UChar separator, OPExecState* state);

// The value's text (references followed), empty for null.
icu::UnicodeString TextOf(Variant const* value, OPExecState* state);
// UTF-8 of a text; and a text of 8-bit UTF-8 bytes (null: empty).
std::string Utf8(icu::UnicodeString const& text);
icu::UnicodeString FromUtf8(char const* bytes, int length = -1);

// `out`, followed through references, made a string with `text` appended.
void AppendText(Variant* out, icu::UnicodeString const& text, OPExecState* state);
// `out` := the string `text`.
void SetText(Variant* out, icu::UnicodeString const& text);

}  // namespace dbtags

}  // namespace orvik
