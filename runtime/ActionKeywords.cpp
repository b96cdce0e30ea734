/*
 * Turns the parameters of an action tag into calls of command tags or search fields in the
 * session's input set. ProcessKeywordParams walks the list and passes parameters to
 * ExecuteKeyword, which splits a pair into name and value and tries a command tag for names
 * starting with "-". What finds no tag reaches DefaultCommandTag, whose pending operator and
 * required flag carry over from one parameter to the next, so the order of the parameters matters.
 */
#include "runtime/ActionKeywords.h"

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

// The bound is fixed in the header, so adding a row means raising kSearchOperatorCount too.
SearchOperatorRow const kSearchOperators[kSearchOperatorCount] = {
    {kOpEquals, {u"equals", u"eq", nullptr}},
    {kOpContains, {u"contains", u"cn", u"ct"}},
    {kOpBeginsWith, {u"begins with", u"bw", nullptr}},
    {kOpEndsWith, {u"ends with", u"ew", nullptr}},
    {kOpGreater, {u"greater than", u"gt", nullptr}},
    {kOpGreaterOrEqual, {u"greater than or equals", u"gte", nullptr}},
    {kOpLess, {u"less than", u"lt", nullptr}},
    {kOpLessOrEqual, {u"less than or equals", u"lte", nullptr}},
    {kOpNotEquals, {u"not equals", u"neq", nullptr}},
    {kOpNotContains, {u"not contains", u"nct", u"ncn"}},
    {kOpNotBeginsWith, {u"not begins with", u"nbw", nullptr}},
    {kOpNotEndsWith, {u"not ends with", u"new", nullptr}},
    {kOpInList, {u"in", u"inlist", nullptr}},
    {kOpNotInList, {u"nin", u"notinlist", nullptr}},
    {kOpFullText, {u"ft", u"fulltext", nullptr}},
    {kOpRegExp, {u"rx", u"regexp", nullptr}},
    {kOpNotRegExp, {u"nrx", u"notregexp", nullptr}},
};

namespace {

// The dashed spellings are needed because ExecuteKeyword passes the name on with its dash when no
// command tag answers to it.
constexpr UChar const* kOperatorKeywords[] = {u"[op]",     u"[operator]", u"op",
                                              u"operator", u"-op",        u"-operator"};
constexpr UChar const* kRequiredKeywords[] = {u"-required", u"-req"};
constexpr UChar kValueMissingText[] = u"Value missing for required form field: ";

bool Same(icu::UnicodeString const& a, UChar const* b) {
    return a.caseCompare(icu::UnicodeString(b), U_FOLD_CASE_DEFAULT) == 0;
}

template <std::size_t N>
bool IsOneOf(icu::UnicodeString const& name, UChar const* const (&words)[N]) {
    for (UChar const* word : words)
        if (Same(name, word)) return true;
    return false;
}

icu::UnicodeString TextOf(Variant const* value) {
    icu::UnicodeString const* text = value ? value->GetStringT(nullptr) : nullptr;
    return text ? *text : icu::UnicodeString();
}

CommandTag* FindCommandTag(SessionInfo* session, icu::UnicodeString const& name) {
    // The length goes along because a name cut out with tempSubString shares the longer text's
    // buffer and need not end in a NUL.
    CharBuffer utf8(name.getBuffer(), name.length(), "UTF-8");
    return session->FindCommandTagDeep(utf8);
}

}  // namespace

std::uint32_t SearchOperatorForWord(icu::UnicodeString const& word) {
    // The first match wins. Case is folded, so "GTE" passes the first five rows and matches "gte"
    // in the sixth, giving kOpGreaterOrEqual.
    for (SearchOperatorRow const& row : kSearchOperators)
        for (UChar const* candidate : row.words)
            if (candidate && Same(word, candidate)) return row.code;
    return 0;
}

void DefaultCommandTag::operator()(SessionInfo* session, icu::UnicodeString const* name, Variant* value) {
    if (!session || !name) return;
    if (IsOneOf(*name, kOperatorKeywords)) {
        if (!value) return;
        // An unknown word yields 0 and leaves the pending operator as it was.
        if (std::uint32_t code = SearchOperatorForWord(TextOf(value))) fOperator = code;
        return;
    }
    if (IsOneOf(*name, kRequiredKeywords)) {
        fRequired = true;
        return;
    }
    // A missing value is reported, yet the field is still added below. Operator keywords return
    // earlier and keep the flag, so "-required", then "-op" with "eq", then "age" without a value
    // reports age.
    if (fRequired) {
        if (!value || value->IsEmpty()) {
            session->SetResultCode(kErrRequiredField);
            icu::UnicodeString message(kValueMissingText);
            message.append(*name);
            session->SetResultMessage(message.getTerminatedBuffer());
        }
        fRequired = false;
    }
    // A value nobody counts yet is moved into one the search field owns.
    if (value && value->GetRefCount() == 0) {
        Variant* owned = NewVariant(nullptr);
        owned->Steal(*value, false);
        value = owned;
    }
    Variant* input = session->GetInputParams(nullptr);
    // Terminating the text needs a writable string, hence the copy of the const name, which lives
    // until the call returns. Without a parameter set a value nobody counts would have no owner,
    // so the other branch releases it.
    if (WebInputParams* params = input ? input->GetDBInput() : nullptr)
        params->AddSearchField(icu::UnicodeString(*name).getTerminatedBuffer(), value, fOperator);
    else if (value && value->GetRefCount() == 0)
        ReleaseVariant(nullptr, &value);
    // An operator serves one field: after "eq", field a is added with kOpEquals and the following
    // field b with kOpBeginsWith.
    fOperator = kOpBeginsWith;
}

void ExecuteKeyword(Variant const* param, SessionInfo* session, bool, DefaultCommandTag& handler) {
    if (!param || !session) return;
    param = param->GetReferenceDeep();
    Variant const* name = param;
    Variant* value = nullptr;
    if (param->type == kPairType) {
        var_pair_t_ const* pair = param->GetPair();
        name = pair ? pair->first.Get() : nullptr;
        value = pair ? pair->second.Get() : nullptr;
        if (name) name = name->GetReferenceDeep();
        if (value) value = value->GetReferenceDeep();
    }
    icu::UnicodeString const nameText = TextOf(name);

    if (name && name->type == kStringType && nameText.startsWith(u"-")) {
        // This shares the buffer of nameText, which must therefore outlive it. For "-x.y" the
        // look-ups are "x.y" and then "x", and the tag found either way receives the full "x.y".
        icu::UnicodeString const rest = nameText.tempSubString(1);
        CommandTag* tag = FindCommandTag(session, rest);
        if (!tag) {
            int32_t const dot = rest.indexOf(u'.');
            if (dot >= 0) tag = FindCommandTag(session, rest.tempSubString(0, dot));
        }
        if (tag) {
            icu::UnicodeString tagName(rest);
            icu::UnicodeString valueText = TextOf(value);
            (*tag)(session, &tagName, &valueText);
            return;
        }
    }
    // A pair with a null value is handled like a bare name.
    if (value && value->type == kNullType) value = nullptr;
    handler(session, &nameText, value);
}

void ProcessKeywordParams(var_list_t_ const* params, SessionInfo* session, bool expand) {
    if (!params || !session || params->empty()) return;
    DefaultCommandTag handler;
    for (var_ref_t_ const& slot : *params) {
        Variant const* param = slot.Get();
        if (!param) continue;
        param = param->GetReferenceDeep();
        if (expand && param->type == kArrayType) {
            // An operator pending here does not reach the array's fields and still waits for the
            // next field after the array. Passing false sends an array nested inside this one to
            // ExecuteKeyword as a single parameter.
            ProcessKeywordParams(param->GetArray(), session, false);
            continue;
        }
        ExecuteKeyword(param, session, false, handler);
    }
}

}  // namespace orvik
