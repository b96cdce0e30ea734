/*
 * Helpers that read a database tag's parameters, find the current place in a result set and turn
 * the values there into text. A caller reads parameters from the call node with NodeName and
 * NodeKeyword, or resolves them into a Resolved and queries its pairs. The row, related row and
 * repetition from CurrentPosition are what CellValues and FieldValues take to reach a value list.
 * JoinSeparator and JoinedText make one text of such a list, and SetText or AppendText writes a
 * text to the output.
 */
#include "tags/database/DatabaseTagSupport.h"

#include <string>

#include "foundation/osError.h"
#include "records/DataSourceRec.h"
#include "records/ResultRow.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik::dbtags {

// In the first twelve rows the action_params word equals the short name; in the last five, from
// inlist on, it equals the long name. A new row needs kOperatorNameCount raised with it, and a
// count larger than the rows would leave entries with null names at the end.
OperatorNames const kOperatorNames[kOperatorNameCount] = {
    {kOpEquals, u"equals", u"eq", u"eq"},
    {kOpContains, u"contains", u"cn", u"cn"},
    {kOpBeginsWith, u"begins with", u"bw", u"bw"},
    {kOpEndsWith, u"ends with", u"ew", u"ew"},
    {kOpGreater, u"greater than", u"gt", u"gt"},
    {kOpGreaterOrEqual, u"greater than or equals", u"gte", u"gte"},
    {kOpLess, u"less than", u"lt", u"lt"},
    {kOpLessOrEqual, u"less than or equals", u"lte", u"lte"},
    {kOpNotEquals, u"not equals", u"neq", u"neq"},
    {kOpNotContains, u"not contains", u"nct", u"nct"},
    {kOpNotBeginsWith, u"not begins with", u"nbw", u"nbw"},
    {kOpNotEndsWith, u"not ends with", u"new", u"new"},
    {kOpInList, u"inlist", u"in", u"inlist"},
    {kOpNotInList, u"notinlist", u"nin", u"notinlist"},
    {kOpFullText, u"fulltext", u"ft", u"fulltext"},
    {kOpRegExp, u"regexp", u"rx", u"regexp"},
    {kOpNotRegExp, u"notregexp", u"nrx", u"notregexp"},
};

OperatorNames const* FindOperatorNames(std::uint32_t code) {
    for (OperatorNames const& row : kOperatorNames)
        if (row.code == code) return &row;
    return nullptr;
}

namespace {

// Compares the whole text after case folding, so "OpBegin" matches "opbegin" but "opbegin2" does
// not.
bool SameWord(icu::UnicodeString const& text, char16_t const* word) {
    return text.caseCompare(icu::UnicodeString(word), U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

bool IsGroupBegin(icu::UnicodeString const& name) {
    return SameWord(name, u"opbegin") || SameWord(name, u"operatorbegin");
}

bool IsGroupEnd(icu::UnicodeString const& name) {
    return SameWord(name, u"opend") || SameWord(name, u"operatorend");
}

// The constants are recognised by address, not by spelling, so pass the constant itself. An equal
// text held elsewhere takes the slower path at the end, whose result has a shorter life.
icu::UnicodeString const& StackName(UChar const* name) {
    // Read-only aliases of the constants: made once, never written, so every thread may read them.
    static icu::UnicodeString const loop(true, kLoopCount, -1);
    static icu::UnicodeString const record(true, kRecordCount, -1);
    static icu::UnicodeString const related(true, kRelatedCount, -1);
    static icu::UnicodeString const repeat(true, kRepeatCount, -1);
    static icu::UnicodeString const argument(true, kArgIteration, -1);
    if (name == kRecordCount) return record;
    if (name == kRelatedCount) return related;
    if (name == kRepeatCount) return repeat;
    if (name == kLoopCount) return loop;
    if (name == kArgIteration) return argument;
    // Not one of the stacks: a text of its own for this thread.
    thread_local icu::UnicodeString other;
    // The buffer is reused, so a reference returned from here changes with the next unlisted name
    // on the same thread.
    other.setTo(name);
    return other;
}

Variant const* NodeName(Tag const* tag, int i) {
    Tag const* node = tag ? tag->GetNthFirst(i) : nullptr;
    return node && node->value.Get() ? node->value.Get()->GetReferenceDeep() : nullptr;
}

Variant const* NodeKeyword(Tag const* tag, char16_t const* dashed, OPExecState* state) {
    int const count = tag ? tag->ParamCount() : 0;
    icu::UnicodeString const full(true, dashed, -1);
    // Skips the first character unseen, so the caller must pass a word that starts with its dash:
    // "-recordIndex" gives "recordIndex". Both texts alias the caller's characters and copy
    // nothing.
    icu::UnicodeString const bare(true, dashed + 1, -1);
    for (int i = 0; i < count; ++i) {
        Variant const* name = NodeName(tag, i);
        if (!name || name->type != kStringType) continue;
        icu::UnicodeString const* text = name->GetStringT(state);
        if (!text || (text->caseCompare(full, U_FOLD_CASE_DEFAULT) != 0 &&
                      text->caseCompare(bare, U_FOLD_CASE_DEFAULT) != 0))
            continue;
        Tag const* valueNode = tag->GetNthSecond(i);
        Variant const* value =
            valueNode && valueNode->value.Get() ? valueNode->value.Get()->GetReferenceDeep() : nullptr;
        // A null value does not end the search; a later parameter of the same name can still
        // answer.
        if (value && value->type != kNullType) return value;
    }
    return nullptr;
}

OPExecState* StateOf(Tag const* tag) {
    return tag && tag->state ? tag->state : GetInnermostExecState();
}

Resolved::Resolved(Tag const* t, SessionInfo* session) : tag(t), state(StateOf(t)) {
    // With a null tag the pairs stay empty, so Empty() is true and First() gives null for every
    // index.
    if (tag) tag->Resolve(&pairs, session);
}

Variant* Resolved::First(std::size_t i) const {
    if (i >= pairs.size() || !pairs[i].first.Get()) return nullptr;
    return pairs[i].first.Get()->GetReferenceDeep();
}

icu::UnicodeString Resolved::FirstText(std::size_t i) const {
    return TextOf(First(i), state);
}

bool Resolved::IsKeyword(std::size_t i, char16_t const* word) const {
    Variant const* first = First(i);
    // The flag separates a keyword from an ordinary string value: a plain text "count" without it
    // is not taken for -count.
    if (!first || first->type != kStringType || !(first->flags.load() & kVarKeyword)) return false;
    icu::UnicodeString const text = TextOf(first, state);
    icu::UnicodeString const dashed(word);
    if (text.caseCompare(dashed, U_FOLD_CASE_DEFAULT) == 0) return true;
    // Only a word written with a dash gets this second try: "-count" is compared again as "count",
    // while "count" never matches a given "-count".
    return dashed.startsWith(u"-") && text.caseCompare(dashed.tempSubString(1), U_FOLD_CASE_DEFAULT) == 0;
}

Variant* Resolved::Find(char const* name) {
    Variant* found = tag ? tag->FindParamValue(name, &pairs, nullptr) : nullptr;
    return found ? found->GetReferenceDeep() : nullptr;
}

bool Resolved::Defined(char const* name) const {
    return tag && tag->ParamIsDefined(name, &pairs);
}

WebInputParams* InputOf(SessionInfo* session) {
    return session ? SessionInput(session) : nullptr;
}

WebOutputParams* OutputOf(SessionInfo* session) {
    return session ? SessionOutput(session) : nullptr;
}

Position CurrentPosition(SessionInfo const* session) {
    Position at;
    // Without a session the position stays 0, 0, 0, the first record.
    if (!session) return at;
    at.row = LoopCount(session, kRecordCount);
    at.related = LoopCount(session, kRelatedCount);
    at.repeat = LoopCount(session, kRepeatCount);
    return at;
}

var_list_t_* CellValues(WebOutputParams* result, long row, long related, long column, long repeat) {
    // Negative indexes are turned away here, before the result set is asked; positions past the
    // end come back as osOutOfRange and are caught below.
    if (!result || row < 0 || related < 0 || column < 0 || repeat < 0) return nullptr;
    try {
        return result->GetFieldValues(row, related, column, repeat);
    } catch (osOutOfRange const&) {
        return nullptr;  // a repetition the field does not have
    }
}

var_list_t_* FieldValues(WebOutputParams* result, long row, long related, long column, long repeat) {
    if (!result || row < 0 || related < 0 || column < 0) return nullptr;
    // For a repeating column the repeat argument is ignored: a call with repeat 3 still reads the
    // first entry of the repeats list. For other columns it is passed on and must lie within the
    // field's repetitions.
    if (!result->GetRepeats(column)) return CellValues(result, row, related, column, repeat);
    try {
        ResultColumnList* repeats = result->GetFieldRepeats(row, related, column);
        if (!repeats || repeats->size() == 0 || !(*repeats)[0]) return nullptr;
        return (*repeats)[0]->GetValues(0);
    } catch (osOutOfRange const&) {
        return nullptr;
    }
}

UChar JoinSeparator(SessionInfo* session) {
    DataSourceRec const* source = session ? SessionDataSourceRec(session) : nullptr;
    char const* name = source ? source->fName.Data() : nullptr;
    // The search is case-sensitive, so a name with "mysql" in small letters gets the carriage
    // return, as does a session without a data source. The explicit length bounds the text
    // searched.
    return name && std::string(name, static_cast<std::size_t>(source->fName.Length())).find("MySQL") !=
                       std::string::npos
               ? u','
               : u'\r';
}

icu::UnicodeString JoinedText(var_list_t_ const& values, UChar separator, OPExecState* state) {
    icu::UnicodeString joined;
    for (unsigned int i = 0; i < values.size(); ++i) {
        // The separator goes before each value but the first, and an empty value keeps its place:
        // "a", "" and "c" with a comma give "a,,c". An empty list gives an empty text.
        if (i > 0) joined.append(separator);
        joined.append(TextOf(values[i].Get(), state));
    }
    return joined;
}

icu::UnicodeString TextOf(Variant const* value, OPExecState* state) {
    icu::UnicodeString const* text = value ? value->GetReferenceDeep()->GetStringT(state) : nullptr;
    return text ? *text : icu::UnicodeString();
}

std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString FromUtf8(char const* bytes, int length) {
    if (!bytes) return icu::UnicodeString();
    // A negative length means the bytes end with a zero and are measured here; otherwise exactly
    // that many are read. Malformed sequences become replacement characters instead of failing.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(
        bytes, length < 0 ? static_cast<int>(std::char_traits<char>::length(bytes)) : length));
}

void AppendText(Variant* out, icu::UnicodeString const& text, OPExecState* state) {
    if (!out) return;
    Variant* target = out->GetReferenceDeep();
    // The type is set before the text is requested, so that the target is a string by the time it
    // is appended to.
    target->SetType(kStringType, state);
    if (icu::UnicodeString* own = target->GetStringTNC(state)) own->append(text);
}

void SetText(Variant* out, icu::UnicodeString const& text) {
    // The length is passed along because getBuffer() does not promise a terminating zero.
    if (out) out->SetString(text.getBuffer(), text.length());
}

}  // namespace orvik::dbtags
