// Measuring, reading, searching, splitting and editing strings. Members that change self change its
// text in place and give no result; prefix and suffix work compares by case folding, searching by
// the lower-case search.
#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "capi/orvik.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "text/PreEscape.h"
#include "text/u_caseIndexOf.h"
#include "types/MemberCall.h"
#include "types/Ops_String.h"
#include "types/StringMember.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// Members here fetch self and their parameters, turn 1-based positions into indexes, and then
// either read or edit. Readers put their answer into the value from MemberResult, or fill the
// array from MemberResultArray, and skip that when there is none. Editors first copy the parameter
// texts they need, then call WritableText, return kErrFrozen when it gives null, and change the
// text through that pointer. The order matters: a parameter may be self, so its text has to be
// taken before the edit begins.
OPExecState* State(void* token) {
    return static_cast<OPExecState*>(token);
}

// Parameter `index` of the call's array (null past the end).
Variant* Param(void* token, unsigned index) {
    return MemberParam(State(token), index);
}

// The low 32 bits of an integer parameter, as a signed number.
std::int32_t Low32(Variant const* param) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(param->GetInt64()));
}

// A copy of a parameter's typed text: the parameter may be self, which the member changes.
icu::UnicodeString TextOf(void* token, Variant const* param) {
    return *param->GetStringT(State(token));
}

// Compares as many units of text as part has, fewer when the text ends sooner. Equality is judged
// after folding, so pieces of different length can match: a lone ß equals "ss".
bool EqualFolded(icu::UnicodeString const& text, std::int32_t start, icu::UnicodeString const& part) {
    return text.caseCompare(start, part.length(), part, U_FOLD_CASE_DEFAULT) == 0;
}

// The pattern up to its first U+0000, the length the lower-case search takes by default.
std::int32_t TerminatedLength(icu::UnicodeString const& text) {
    std::int32_t const zero = text.indexOf(static_cast<UChar>(0));
    return zero < 0 ? text.length() : zero;
}

// Appends one element per segment between consecutive boundaries of the iterator.
void SplitAt(OPExecState* s, var_list_t_* list, icu::UnicodeString const& text, icu::BreakIterator* breaks) {
    if (!breaks) return;
    // The iterator works on this text without owning it, so the text must stay alive and unchanged
    // until the loop ends.
    breaks->setText(text);
    std::int32_t start = breaks->first();
    // Segments join up without gaps, so the elements put together give the whole text again; by
    // words, "Hi, you" gives "Hi", ",", " " and "you". An empty text has no second boundary and
    // adds no element.
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next())
        AppendNew(s, list)->SetString(text.getBuffer() + start, end - start);
}

int Pad(void* token, bool leading) {
    Variant* self = StringSelf(token);
    int const count = StringParamCount(token);
    if (count < 1) return kErrInvalidParam;
    // The width is the length wanted for the whole text, not the number of pads: "7" with width 3
    // and pad "0" becomes "007" when padding in front. A text already that long stays as it is.
    auto const width = static_cast<std::int32_t>(IntegerParam(token, 0, 1));
    UChar pad = u' ';
    if (count >= 2) {
        icu::UnicodeString const with = TextOf(token, Param(token, 1));
        // An empty pad text pads with spaces.
        if (!with.isEmpty()) pad = with.charAt(0);
    }
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    if (text->length() < width) {
        if (leading)
            text->padLeading(width, pad);
        else
            text->padTrailing(width, pad);
    }
    return 0;
}

}  // namespace

int string_length(void* token, int) {
    Variant* self = StringSelf(token);
    // Counts UTF-16 units, so a character above U+FFFF counts as 2.
    if (Variant* result = MemberResult(State(token))) result->SetInt64(StringText(token, self).length());
    return 0;
}

int string_get(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = StringSelf(token);
    Variant* param = Param(token, 0);
    if (!param) return MemberFail(s, u"The tag string->get requires one parameter");
    // Kept in 64 bits: a huge index then fails the length test below instead of wrapping to a
    // valid one.
    long long const i = param->GetInt64();
    icu::UnicodeString const& text = StringText(token, self);
    if (i <= 0) {
        icu::UnicodeString message(u"Invalid parameter was passed to string->get. Could not convert '");
        message.append(param->GetString(s))
            .append(u"' to an integer greater than zero and less than the string length");
        return MemberFail(s, message);
    }
    if (i > text.length()) {
        icu::UnicodeString message(u"Invalid parameter was passed to string->get. The specified index '");
        message.append(param->GetString(s)).append(u"' was greater than the string length");
        return MemberFail(s, message);
    }
    // Returns a single unit, so a character above U+FFFF takes two calls; string_integer is the
    // member that joins the pair.
    UChar const unit = text.charAt(static_cast<std::int32_t>(i - 1));
    if (Variant* result = MemberResult(s)) result->SetString(&unit, 1);
    return 0;
}

int string_beginswith(void* token, int) {
    Variant* self = StringSelf(token);
    Variant* param = Param(token, 0);
    bool begins = false;
    if (param) {
        icu::UnicodeString const part = TextOf(token, param);
        icu::UnicodeString const& text = StringText(token, self);
        // The length test is needed because EqualFolded clamps its range: without it the text ß
        // would begin with "ss". An empty part is a prefix of whatever text there is, while a
        // missing parameter leaves the answer false.
        begins = text.length() >= part.length() && EqualFolded(text, 0, part);
    }
    if (Variant* result = MemberResult(State(token))) result->SetBool(begins);
    return 0;
}

int string_endswith(void* token, int) {
    Variant* self = StringSelf(token);
    Variant* param = Param(token, 0);
    bool ends = false;
    if (param) {
        icu::UnicodeString const part = TextOf(token, param);
        icu::UnicodeString const& text = StringText(token, self);
        // Here the length test also keeps the start index from going negative.
        ends = text.length() >= part.length() && EqualFolded(text, text.length() - part.length(), part);
    }
    if (Variant* result = MemberResult(State(token))) result->SetBool(ends);
    return 0;
}

int string_contains(void* token, int) {
    Variant* self = StringSelf(token);
    Variant* param = Param(token, 0);
    bool found = false;
    if (param) {
        icu::UnicodeString const part = TextOf(token, param);
        icu::UnicodeString const& text = StringText(token, self);
        // Passes the full length of the part, so a U+0000 inside it is searched for, unlike the
        // default in string_find.
        found = u_caseIndexOf(text, part.getBuffer(), 0, part.length(), 0, text.length()) >= 0;
    }
    if (Variant* result = MemberResult(State(token))) result->SetBool(found);
    return 0;
}

int string_find(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = StringSelf(token);
    unsigned int const count = MemberParamCount(s);
    // Without a pattern the result is left untouched rather than set to 0.
    if (count == 0) return 0;
    // The rendering is NUL-terminated and stays while the parameter is unchanged.
    icu::UnicodeString const pattern(true, Param(token, 0)->GetString(s), -1);
    icu::UnicodeString const& text = StringText(token, self);
    // Parameters two and three bound the search in self, four and five choose the piece of the
    // pattern to look for; both starts become 0-based here.
    std::int32_t const start = count > 1 ? Low32(Param(token, 1)) - 1 : 0;
    std::int32_t const length = count > 2 ? Low32(Param(token, 2)) : text.length();
    std::int32_t patternStart = count > 3 ? Low32(Param(token, 3)) - 1 : 0;
    std::int32_t patternLength = count > 4 ? Low32(Param(token, 4)) : TerminatedLength(pattern);
    // The part of the pattern searched for lies inside the pattern; an empty part is never found.
    myPinIndices(pattern, patternStart, patternLength);
    int const at = patternLength > 0
                       ? u_caseIndexOf(text, pattern.getBuffer(), patternStart, patternLength, start, length)
                       : -1;
    // The -1 for no match becomes 0, which cannot be mistaken for a position: "C" in "abcabc" is
    // found at index 2 and gives 3.
    if (Variant* result = MemberResult(s)) result->SetInt64(at + 1);
    return 0;
}

int string_substring(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = StringSelf(token);
    unsigned int const count = MemberParamCount(s);
    Variant* result = MemberResult(s);
    if (count == 0 || !result) return 0;
    long long first = Param(token, 0)->GetInt64() - 1;
    // Holds its own copy, so resetting and filling the result cannot disturb the text being read.
    icu::UnicodeString const text = StringText(token, self);
    std::int32_t const length = text.length();
    result->Init();
    // Set first, so that the return for a start past the end leaves an empty string.
    result->SetString(u"", 0);
    if (first < 0) first = 0;
    if (first > length) return 0;
    std::int32_t const rest = length - static_cast<std::int32_t>(first);
    std::int32_t n = count > 1 ? Low32(Param(token, 1)) : rest;
    // A negative or too long count means the rest. For "hello" with 2 and 3, first is 1, rest is 4
    // and n is 3, giving "ell"; with a count of 9 it gives "ello".
    if (n < 0 || n > rest) n = rest;
    result->SetString(text.getBuffer() + first, n);
    return 0;
}

int string_split(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = StringSelf(token);
    Variant* param = Param(token, 0);
    // Read in place: making the result's elements changes neither self nor the parameter.
    static icu::UnicodeString const kNone;
    icu::UnicodeString const& delimiter = param ? *param->GetStringT(s) : kNone;
    icu::UnicodeString const& text = StringText(token, self);
    var_list_t_* list = MemberResultArray(s);
    if (!list) return 0;
    // An absent parameter splits into words, an empty one into characters as a reader sees them,
    // so a base letter and its combining mark stay together.
    if (!param || delimiter.isEmpty()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> breaks(
            param ? icu::BreakIterator::createCharacterInstance(icu::Locale::getDefault(), status)
                  : icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status)) return kErrInvalidParam;
        SplitAt(s, list, text, breaks.get());
        return 0;
    }
    // Built once from the delimiter and used again for the searches of the loop.
    CaseFinder const finder(delimiter.getBuffer(), delimiter.length());
    for (std::int32_t from = 0;;) {
        int const at = u_caseIndexOf(text, finder, from, text.length() - from);
        std::int32_t const end = at < 0 ? text.length() : at;
        // Added before the test for the end, so empty pieces are kept: "a,,b," split at "," gives
        // "a", "", "b" and "".
        AppendNew(s, list)->SetString(text.getBuffer() + from, end - from);
        if (at < 0) break;
        // Moves on by the delimiter's length, which is at least 1 at this point, so the loop ends.
        from = at + delimiter.length();
    }
    return 0;
}

int string_wasKeyword(void* token, int) {
    Variant* self = StringSelf(token);
    if (Variant* result = MemberResult(State(token)))
        result->SetBool((self->flags.load() & kVarKeyword) != 0);
    return 0;
}

int string_append(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = StringSelf(token);
    unsigned int const count = MemberParamCount(s);
    if (count == 0) return 0;
    icu::UnicodeString added;
    // The texts are joined before self is touched, so self may be among them: "ab" with itself
    // given twice becomes "ababab".
    for (unsigned int i = 0; i < count; ++i) added += *Param(token, i)->GetStringT(s);
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    text->append(added);
    return 0;
}

int string_removeleading(void* token, int) {
    Variant* self = StringSelf(token);
    Variant* param = Param(token, 0);
    if (!param) return 0;
    icu::UnicodeString const part = TextOf(token, param);
    // An empty part would match without moving k, and the loop below would not end.
    if (part.isEmpty()) return 0;
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    // The range compared is clamped to the text, so its last piece may be shorter than the part and
    // still fold equal to it.
    std::int32_t k = 0;
    // The text stays as it is while k counts the units to drop, so one removal at the end
    // suffices. For "ssß" and "ss", k goes to 2, the clamped ß still matches and k becomes 4.
    while (k < text->length() && text->length() >= part.length() && EqualFolded(*text, k, part))
        k += part.length();
    // ICU pins the count to the text, so a k past the end empties it.
    text->remove(0, k);
    return 0;
}

int string_removetrailing(void* token, int) {
    Variant* self = StringSelf(token);
    Variant* param = Param(token, 0);
    if (!param) return 0;
    icu::UnicodeString const part = TextOf(token, param);
    // As in string_removeleading, an empty part would keep the loop going for ever.
    if (part.isEmpty()) return 0;
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    // Shortens the text at once, so the next round looks at the new end: "xabAB" without "ab"
    // becomes "xab" and then "x". The length test keeps the start from going negative.
    while (text->length() >= part.length() && EqualFolded(*text, text->length() - part.length(), part))
        text->truncate(text->length() - part.length());
    return 0;
}

int string_trim(void* token, int) {
    icu::UnicodeString* text = WritableText(token, StringSelf(token));
    if (!text) return kErrFrozen;
    // ICU's whitespace test decides at both ends, so no-break spaces stay.
    text->trim();
    return 0;
}

int string_remove(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = StringSelf(token);
    unsigned int const count = MemberParamCount(s);
    std::int32_t const length = StringText(token, self).length();
    std::int32_t const p = count > 0 ? Low32(Param(token, 0)) : 1;
    std::int32_t c = length - p + 1;
    // Position 1 in an empty text is also out of range; without parameters there is no position to
    // test.
    if (count > 0 && (p < 1 || p > length))
        return MemberFail(s, u"The first parameter to string->remove was out of range.");
    if (count > 1) {
        c = Low32(Param(token, 1));
        // At most the units from p to the end may be removed: with "abcdef" and p 3 the limit is
        // 4, and a count of 2 leaves "abef".
        if (c > length - p + 1)
            return MemberFail(s, u"The second parameter to string->remove was out of range.");
    }
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    if (count == 0)
        text->remove();
    else if (c > 0)
        text->remove(p - 1, c);
    return 0;
}

int string_merge(void* token, int) {
    Variant* self = StringSelf(token);
    Variant* where = ParamHandle(token, 0);
    Variant* item = ParamHandle(token, 1);
    if (!where || !item)
        return StringFailW(
            token,
            u"string->merge requires at least two parameters: the position at which to start the "
            u"merge and the item which will be merged.");
    std::int64_t q = 0;
    orvik_typeGetInteger(token, where, &q);
    icu::UnicodeString const source = TextOf(token, item);
    int const count = StringParamCount(token);
    // Offsets stay in 64 bits until they are clamped, so narrowing them for insert loses nothing.
    std::int64_t from = count > 2 ? IntegerParam(token, 2, 1) - 1 : 0;
    std::int64_t n = count > 3 ? IntegerParam(token, 3, 0) : 0;
    if (from < 0) from = 0;
    if (from > source.length()) from = source.length();
    std::int64_t const rest = source.length() - from;
    // A count that is missing, below 1 or too long takes the source from its start to its end.
    if (count <= 3 || n < 1 || n > rest) n = rest;
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    std::int64_t at = q - 1;
    // Positions before the text insert in front and those past it append. Existing text moves
    // aside and is not overwritten: "abcd" with 3, "XYZ", 2, 1 gives at 2, from 1 and n 1, and
    // becomes "abYcd".
    if (at < 0) at = 0;
    if (at > text->length()) at = text->length();
    text->insert(static_cast<std::int32_t>(at), source, static_cast<std::int32_t>(from),
                 static_cast<std::int32_t>(n));
    return 0;
}

int string_replace(void* token, int) {
    Variant* self = StringSelf(token);
    orvik_value_w_t find{};
    Variant* with = ParamHandle(token, 1);
    if (!with || orvik_getTagParamW(token, 0, &find) != 0)
        return StringFailW(token,
                           u"string->replace requires two parameters: this string to find and the string to "
                           u"replace with.");
    icu::UnicodeString const pattern(reinterpret_cast<UChar const*>(find.name),
                                     find.name ? static_cast<std::int32_t>(find.nameSize) : 0);
    icu::UnicodeString const replacement = TextOf(token, with);
    // Zero or less means no limit on the number of replacements.
    std::int64_t const limit = StringParamCount(token) > 2 ? IntegerParam(token, 2, 0) : 0;
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    if (TerminatedLength(pattern) == 0) return 0;  // an empty text is found nowhere
    // One pass over the text: the search goes on after each match, so replacements are never searched.
    std::int32_t const length = TerminatedLength(pattern);
    CaseFinder const finder(pattern.getBuffer(), length);
    auto search = [&](std::int32_t from) {
        return u_caseIndexOf(*text, finder, from, text->length() - from);
    };
    int at = search(0);
    // Without a match the text is left alone and no new one is built.
    if (at < 0) return 0;
    icu::UnicodeString out;
    // Subtracting keeps the test from overflowing, as adding the two lengths could.
    if (text->length() < INT32_MAX - replacement.length()) {  // room for the usual case
        out.getBuffer(text->length() + replacement.length());
        // Keeps the capacity but sets the length back to 0, so the appends start at the front.
        out.releaseBuffer(0);
    }
    std::int32_t from = 0;
    for (std::int64_t done = 0; at >= 0; at = search(from)) {
        // Copies the stretch since the last match, then the replacement. For "aAa" with "a" to
        // "aa" and limit 2, out grows to "aa" and then "aaaa", and the tail "a" makes it "aaaaa".
        out.append(*text, from, at - from).append(replacement);
        from = at + length;
        if (limit > 0 && ++done >= limit) break;
    }
    // Needed after both ways out of the loop: the part behind the last replaced match has not been
    // copied yet.
    out.append(*text, from, text->length() - from);
    *text = std::move(out);
    return 0;
}

int string_upperCase(void* token, int) {
    icu::UnicodeString* text = WritableText(token, StringSelf(token));
    if (!text) return kErrFrozen;
    // Maps the whole text by the default locale and may lengthen it: ß becomes SS, which
    // string_toUpper cannot do with its single unit.
    text->toUpper();
    return 0;
}

int string_lowerCase(void* token, int) {
    icu::UnicodeString* text = WritableText(token, StringSelf(token));
    if (!text) return kErrFrozen;
    text->toLower();
    return 0;
}

int string_unescape(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = StringSelf(token);
    // Works on a copy, so an ill-formed escape leaves self as it was; that error is also reported
    // before the one for a frozen text.
    icu::UnicodeString joined = StringText(token, self);
    PreEscape(&joined);
    icu::UnicodeString const unescaped = joined.unescape();
    // ICU answers an empty text for an ill-formed escape: the text is kept then.
    if (unescaped.isEmpty() && !joined.isEmpty())
        return MemberFail(s, u"string->unescape found an ill-formed escape sequence.");
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    text->setTo(unescaped);
    return 0;
}

int string_padLeading(void* token, int) {
    return Pad(token, true);
}

int string_padTrailing(void* token, int) {
    return Pad(token, false);
}

int string_reverse(void* token, int) {
    Variant* self = StringSelf(token);
    int const count = StringParamCount(token);
    std::int32_t start = 0;
    std::int32_t length = -1;
    if (count > 0) {
        start = static_cast<std::int32_t>(IntegerParam(token, 0, 1)) - 1;
        if (count > 1) length = static_cast<std::int32_t>(IntegerParam(token, 1, 0));
    }
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    if (count == 0) {
        // ICU keeps surrogate pairs in order, so characters above U+FFFF survive the reversal.
        text->reverse();
        return 0;
    }
    // Waits for the text, since a start without a count runs to its end.
    if (count < 2) length = text->length() - start;
    myPinIndices(*text, start, length);
    // Turns round just the pinned range: "abcdef" with 2 and 3 has start 1 and length 3 and
    // becomes "adcbef".
    text->reverse(start, length);
    return 0;
}

}  // namespace orvik
