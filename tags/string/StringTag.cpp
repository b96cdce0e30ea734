/*
 * Implements the plain string tags through one shared tag object that is registered under every
 * name in kNames. Format maps the running tag's own name to an Op, resolves the parameters into
 * pairs, wraps each pair in a Param and branches on the Op. Most branches tell keyword settings
 * from text parameters, hand the text to a helper such as GetField or Replace, and store the
 * result in the output variant. Offsets count UTF-16 code units; scripts count positions from 1,
 * while Extract and Remove take offsets from 0. Text is borrowed by reference where possible, so
 * pairs has to outlive the Params and Joined objects built on it.
 */
#include "tags/string/StringTag.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <deque>

#include "data/TagRegistry.h"
#include "runtime/Tag.h"
#include "text/u_caseIndexOf.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantLiteral.h"

namespace orvik {

namespace {

// One value for each behaviour Format can branch to. kNone stands for a name that does nothing:
// Format returns on it before resolving parameters and leaves the output as it was.
enum class Op {
    kNone,
    kToDecimal,
    kToInteger,
    kLength,
    kEndsWith,
    kConcatenate,
    kCountFields,
    kReplace,
    kRemoveLeading,
    kRemoveTrailing,
    kUpperCase,
    kLowerCase,
    kGetField,
    kInsert,
    kExtract,
    kRemove,
    kFindPosition,
    kIsAlpha,
    kIsAlphaNumeric,
    kIsDigit,
    kIsLower,
    kIsUpper,
    kIsPunctuation,
    kIsSpace,
    kIsHexDigit,
    kIsNumeric,
};

struct Name {
    char16_t const* name;
    Op op;
};

// In registration order; `__char` is registered and does nothing.
constexpr Name kNames[] = {
    {u"string_length", Op::kLength},
    {u"string_concatenate", Op::kConcatenate},
    {u"string_countfields", Op::kCountFields},
    {u"string_replace", Op::kReplace},
    {u"string_removeleading", Op::kRemoveLeading},
    {u"string_removetrailing", Op::kRemoveTrailing},
    {u"string_uppercase", Op::kUpperCase},
    {u"string_lowercase", Op::kLowerCase},
    {u"string_getfield", Op::kGetField},
    {u"string_insert", Op::kInsert},
    {u"string_extract", Op::kExtract},
    {u"string_remove", Op::kRemove},
    {u"string_findposition", Op::kFindPosition},
    {u"string_isalpha", Op::kIsAlpha},
    {u"string_isalphanumeric", Op::kIsAlphaNumeric},
    {u"string_isdigit", Op::kIsDigit},
    {u"string_islower", Op::kIsLower},
    {u"string_isupper", Op::kIsUpper},
    {u"string_ispunctuation", Op::kIsPunctuation},
    {u"string_isspace", Op::kIsSpace},
    {u"string_ishexdigit", Op::kIsHexDigit},
    {u"string_isnumeric", Op::kIsNumeric},
    {u"string_endswith", Op::kEndsWith},
    {u"string_tointeger", Op::kToInteger},
    {u"string_todecimal", Op::kToDecimal},
    {u"__char", Op::kNone},
};

// Scans kNames in order and ignores letter case, so `String_Length` and `string_length` give the
// same Op. An unlisted name falls through to kNone, the same answer as for `__char`.
Op OpOf(icu::UnicodeString const& name) {
    for (Name const& n : kNames)
        if (name.caseCompare(icu::UnicodeString(n.name), U_FOLD_CASE_DEFAULT) == 0) return n.op;
    return Op::kNone;
}

icu::UnicodeString const& Empty() {
    // Allocated once and never freed, so references handed out by Param and Joined stay valid even
    // while static objects are being destroyed at exit.
    static icu::UnicodeString const* empty = new icu::UnicodeString;
    return *empty;
}

// One resolved parameter: its name part (for a plain parameter the parameter itself) and value part.
class Param {
public:
    // Keeps bare pointers taken from the pair, so the pair must stay alive and unchanged as long
    // as this object is used.
    Param(var_pair_t_& pair, OPExecState* state)
        : fName(pair.first.Get()), fValue(pair.second.Get()), fState(state) {}

    // The typed rendering of the name part (a keyword's own text, such as "-delimiter"), read in place.
    icu::UnicodeString const& Text() const {
        // The pointer is looked up once and then reused. A missing name part caches the shared
        // empty text; a null rendering is not cached, so the next call asks again, and the caller
        // gets an empty text either way.
        if (!fText) fText = fName ? fName->GetStringT(fState) : &Empty();
        return fText ? *fText : Empty();
    }
    // Follows references to the underlying value, so type and flag tests see the real variant and
    // not a reference to it.
    Variant* NameValue() const { return fName ? fName->GetReferenceDeep() : nullptr; }
    icu::UnicodeString const& ValueText() const {
        icu::UnicodeString const* text = fValue ? fValue->GetStringT(fState) : nullptr;
        return text ? *text : Empty();
    }
    Variant* ValueValue() const { return fValue; }
    // Weaker than the test in IsSetting: an empty string counts as a value here, and only a
    // missing or null one does not.
    bool HasValue() const { return fValue && fValue->GetReferenceDeep()->type != kNullType; }
    // A keyword parameter written `word` ("-find"), letter case ignored.
    bool IsKeyword(char16_t const* word) const {
        // The keyword flag decides, not the spelling: a plain string parameter whose text happens
        // to be "-find" is still ordinary text.
        Variant const* name = NameValue();
        if (!name || name->type != kStringType || !(name->flags.load() & kVarKeyword)) return false;
        return Text().caseCompare(icu::UnicodeString(word), U_FOLD_CASE_DEFAULT) == 0;
    }
    // Such a keyword acting as a setting: its value renders at least one character.
    bool IsSetting(char16_t const* word) const { return IsKeyword(word) && !ValueText().isEmpty(); }
    // The text equals `word` or `word` without its "-", keyword or not.
    bool TextIs(char16_t const* word) const {
        // `word + 1` skips the first unit, so `word` must be a literal that begins with "-";
        // "-find" then matches both "-find" and "find".
        icu::UnicodeString const& text = Text();
        return text.caseCompare(icu::UnicodeString(word), U_FOLD_CASE_DEFAULT) == 0 ||
               text.caseCompare(icu::UnicodeString(word + 1), U_FOLD_CASE_DEFAULT) == 0;
    }

private:
    Variant* fName;
    Variant* fValue;
    OPExecState* fState;
    // Filled by the const method Text, hence mutable.
    mutable icu::UnicodeString const* fText = nullptr;
};

// Texts joined in order; a single text is kept where it lies, never copied.
class Joined {
public:
    void Add(icu::UnicodeString const& text) {
        // The first text is only pointed at, so it must outlive this object. The second call
        // copies it into fJoined before appending: after "ab" and "cd", fJoined holds "abcd" and
        // fSingle is no longer read.
        if (fCount == 0) {
            fSingle = &text;
        } else {
            if (fCount == 1) fJoined = *fSingle;
            fJoined.append(text);
        }
        ++fCount;
    }
    // The reference points into this object or at the single added text, so it is good only while
    // both live and nothing more is added.
    icu::UnicodeString const& Get() const { return fCount == 0 ? Empty() : fCount == 1 ? *fSingle : fJoined; }

private:
    int fCount = 0;
    icu::UnicodeString const* fSingle = nullptr;
    icu::UnicodeString fJoined;
};

// A script's integer setting: the value's low 32 bits.
long long Low32(Variant* value) {
    // Going through the unsigned type drops the upper half, and the signed cast then restores a
    // sign: 4294967297 becomes 1 and 4294967295 becomes -1. A null value counts as 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value ? value->GetInt64() : 0));
}

// A 64-bit index narrowed into the int range of text positions.
int Clamp(long long n) {
    // Saturates, because a bare cast would wrap: 3000000000 would turn into -1294967296 instead of
    // stopping at 2147483647.
    if (n < INT32_MIN) return INT32_MIN;
    if (n > INT32_MAX) return INT32_MAX;
    return static_cast<int>(n);
}

// Stores a text result. The frozen flag is tested on the referenced value before SetType, so a
// frozen value is refused without being retyped. If the type change fails, nothing is written.
void SetText(Variant* out, OPExecState* state, icu::UnicodeString&& text) {
    if (out->GetReferenceDeep()->flags.load() & kVarFrozenValue) {
        out->RefuseIfFrozenValue("Variant::SetString");
        return;
    }
    if (out->SetType(kStringType, state) != 0) return;
    if (icu::UnicodeString* target = out->GetStringTNC(state)) *target = std::move(text);
}

// Code units 0-127 by the C locale's classes, code points above by ICU; a lone surrogate fails.
bool PassesClass(Op op, UChar32 c) {
    // ASCII is decided by hand because ICU classes differ from the C locale's: "$" and "+" are
    // punctuation in C, but symbols to u_ispunct.
    if (c < 0x80) {
        bool const upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
        switch (op) {
            case Op::kIsAlpha:
                return upper || lower;
            case Op::kIsAlphaNumeric:
                return upper || lower || digit;
            case Op::kIsDigit:
                return digit;
            case Op::kIsLower:
                return lower;
            case Op::kIsUpper:
                return upper;
            case Op::kIsPunctuation:
                // Covers 33 to 126 without letters and digits, which leaves out the space and the
                // delete character, 127.
                return c > 32 && c < 127 && !upper && !lower && !digit;
            case Op::kIsHexDigit:
                return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            default:
                return false;
        }
    }
    // A valid pair has already been combined by char32At, so a surrogate seen here has no partner.
    if (U_IS_SURROGATE(c)) return false;
    switch (op) {
        case Op::kIsAlpha:
            return u_isalpha(c);
        case Op::kIsAlphaNumeric:
            return u_isalnum(c);
        case Op::kIsDigit:
            return u_isdigit(c);
        case Op::kIsLower:
            return u_islower(c);
        case Op::kIsUpper:
            return u_isupper(c);
        case Op::kIsPunctuation:
            return u_ispunct(c);
        case Op::kIsHexDigit:
            return u_isxdigit(c);
        default:
            return false;
    }
}

// True only if every character belongs to the class; an empty text belongs to none.
bool TextPassesClass(Op op, icu::UnicodeString const& text) {
    if (text.isEmpty()) return false;
    // Handled apart because PassesClass has no case for it. Each unit up to 32 counts as space,
    // control characters included, while a no-break space (160) does not.
    if (op == Op::kIsSpace) {
        for (int i = 0; i < text.length(); ++i)
            if (text[i] > 32) return false;
        return true;
    }
    for (int i = 0; i < text.length();) {
        UChar32 const c = text.char32At(i);
        // Moves by two units for a code point above U+FFFF, so its second half is not tested on
        // its own.
        i += U16_LENGTH(c);
        if (!PassesClass(op, c)) return false;
    }
    return true;
}

// The value of the keyword parameter -K (or K), skipping those without a value; null when none.
Variant* ValueOf(Tag const* tag, std::deque<var_pair_t_>& pairs, char16_t const* keyword) {
    return tag->FindParamValue(keyword, &pairs, nullptr);
}

}  // namespace

char const* StringTag::GetModuleName() const {
    return "Core";
}

SubstitutionTag* StringTag::NewStringTag() {
    // The caller receives a pointer to a static object, not ownership. Format keeps its working
    // data in locals, which lets one instance serve every name.
    static StringTag tag;
    return &tag;
}

void StringTag::Register(TagRegistry* registry) {
    // All names share one factory, and Format tells them apart later. A new tag therefore needs a
    // row in kNames, an Op and a case in Format.
    for (Name const& n : kNames) registry->RegTag(n.name, &NewStringTag, u"", 0);
}

// Counts non-overlapping delimiters plus one, so empty fields count too: "a,,b" split at "," gives
// 3. An empty text or delimiter gives 0. Unlike the searches through CaseFinder, indexOf compares
// letter case exactly.
int StringTag::NumFields(icu::UnicodeString const& delimiter, icu::UnicodeString const& text) {
    if (text.isEmpty() || delimiter.isEmpty()) return 0;
    int count = 1;
    for (int at = text.indexOf(delimiter); at >= 0; at = text.indexOf(delimiter, at + delimiter.length()))
        ++count;
    return count;
}

// Copies field n, counted from 1, into `out`, which is emptied first and so must not be the same
// object as `text`. For n = 2 in "a,b,c", the loop finds the comma at 1 and sets start to 2; the
// next comma is at 3, which leaves "b". An n outside the existing fields gives an empty result.
void StringTag::GetField(int n, icu::UnicodeString const& delimiter, icu::UnicodeString const& text,
                         icu::UnicodeString& out) {
    out.remove();
    // Without a delimiter, each code unit is its own field: n = 2 in "abc" gives "b".
    if (delimiter.isEmpty()) {
        if (n >= 1 && n <= text.length()) out.append(text[n - 1]);
        return;
    }
    if (n < 1) return;
    CaseFinder const finder(delimiter.getBuffer(), delimiter.length());
    int start = 0;
    for (int k = 1; k < n; ++k) {
        int const at = u_caseIndexOf(text, finder, start, text.length() - start);
        if (at < 0) return;
        start = at + delimiter.length();
    }
    int end = u_caseIndexOf(text, finder, start, text.length() - start);
    // The last field has no delimiter after it and runs to the end of the text.
    if (end < 0) end = text.length();
    out.append(text, start, end - start);
}

// Both offsets count from 0 and `end` is included: 1 to 3 of "abcdef" gives "bcd". An `end` past
// the text is cut to its last unit; a negative or reversed range, or a start past the text, gives
// an empty result.
void StringTag::Extract(long long start, long long end, icu::UnicodeString const& text,
                        icu::UnicodeString& out) {
    out.remove();
    if (start < 0 || end < 0 || end < start || start >= text.length()) return;
    long long const last = end < text.length() ? end : text.length() - 1;
    out.append(text, static_cast<int>(start), static_cast<int>(last - start + 1));
}

// Drops the units from `start` through `end`, counted from 0: 1 to 3 of "abcdef" leaves "aef". A
// start past the text removes nothing. False means the range was negative or reversed, with `out`
// left empty, so callers should look at the return value before using `out`.
bool StringTag::Remove(long long start, long long end, icu::UnicodeString const& text,
                       icu::UnicodeString& out) {
    out.remove();
    if (start < 0 || end < 0 || end < start) return false;
    int const length = text.length();
    out.append(text, 0, start < length ? static_cast<int>(start) : length);
    if (end + 1 < length) out.append(text, static_cast<int>(end + 1), length - static_cast<int>(end + 1));
    return true;
}

// `position` counts from 1 and names the unit the new text goes before: "X" at 2 in "abc" gives
// "aXbc". Zero or less inserts at the front, and anything past the end appends. `out` is cleared
// before the inputs are read, so it must be neither of them.
void StringTag::Insert(icu::UnicodeString const& insertText, long long position,
                       icu::UnicodeString const& text, icu::UnicodeString& out) {
    long long at = position - 1;
    if (at < 0) at = 0;
    if (at > text.length()) at = text.length();
    out.remove();
    out.append(text, 0, static_cast<int>(at));
    out.append(insertText);
    out.append(text, static_cast<int>(at), text.length() - static_cast<int>(at));
}

// Strips whole copies of the pattern from the front, ignoring letter case, and appends the rest to
// `out` without clearing it. With "ab", "ababc" moves i to 2, then 4, and leaves "c".
void StringTag::RemoveLeading(icu::UnicodeString const& pattern, icu::UnicodeString const& text,
                              icu::UnicodeString& out) {
    int i = 0;
    int const length = pattern.length();
    // An empty pattern would match without moving i, and the loop would never end.
    if (length > 0)
        while (i + length <= text.length() && text.caseCompare(i, length, pattern, U_FOLD_CASE_DEFAULT) == 0)
            i += length;
    out.append(text, i, text.length() - i);
}

void StringTag::RemoveTrailing(icu::UnicodeString const& pattern, icu::UnicodeString const& text,
                               icu::UnicodeString& out) {
    int const length = pattern.length();
    int end = text.length();
    // Walks back one whole pattern at a time: with "ab", "xabab" takes end from 5 to 3 to 1. The
    // test `end >= length` keeps the compared range from starting before the text.
    if (length > 0)
        while (end >= length && text.caseCompare(end - length, length, pattern, U_FOLD_CASE_DEFAULT) == 0)
            end -= length;
    out.setTo(text, 0, end);
}

// Appends to `out`, so several calls build up one result. A negative count replaces every match
// and 0 replaces none. Replacing "a" by "b" twice in "banana" gives "bbnbna". The search resumes
// behind each match in the source, so inserted text is never searched again.
void StringTag::Replace(icu::UnicodeString const& find, icu::UnicodeString const& replace,
                        icu::UnicodeString const& text, int count, icu::UnicodeString& out) {
    CaseFinder const finder(find.getBuffer(), find.length());
    int const length = text.length();
    int from = 0;
    // An empty search text ends the loop at once; otherwise `from` might never advance.
    while (count != 0 && !finder.Empty()) {
        int const at = u_caseIndexOf(text, finder, from, length - from);
        if (at < 0) break;
        out.append(text, from, at - from);
        out.append(replace);
        from = at + find.length();
        if (count > 0) --count;
    }
    out.append(text, from, length - from);
}

void StringTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || tag->ParamCount() == 0) return;
    OPExecState* state = tag->state ? tag->state : GetInnermostExecState();
    icu::UnicodeString const* tagName = tag->value.Get() ? tag->value.Get()->GetStringT(state) : nullptr;
    // The operation is settled before Resolve runs, so a name without one returns without
    // resolving its parameters.
    Op const op = tagName ? OpOf(*tagName) : Op::kNone;
    if (op == Op::kNone) return;

    // Declared before `params` so that it is destroyed after it; the Params point at values
    // reached through these pairs.
    std::deque<var_pair_t_> pairs;
    tag->Resolve(&pairs, session);
    std::deque<Param> params;
    for (var_pair_t_& pair : pairs) params.emplace_back(pair, state);

    switch (op) {
        case Op::kToDecimal:
        case Op::kToInteger:
        case Op::kIsNumeric: {
            // These three look at the first parameter alone. If it has no value, the conversions
            // give zero and the numeric test gives false.
            Variant const* first = params.front().NameValue();
            if (op == Op::kToInteger) {
                output->SetInt64(first ? first->GetInt64() : 0);
            } else if (op == Op::kToDecimal) {
                output->SetDouble(first ? first->GetDouble() : 0.0, 0);
            } else {
                bool numeric = false;
                if (first && (first->type == kIntegerType || first->type == kDecimalType)) {
                    numeric = true;
                } else if (first && first->type == kStringType) {
                    // A copy is needed because getTerminatedBuffer may write a terminator into the
                    // string, and Text returns a const reference. The pointer holds only while
                    // `text` is unchanged.
                    icu::UnicodeString text(params.front().Text());
                    UChar const* units = text.getTerminatedBuffer();
                    numeric = IsInteger(units) || IsFloat(units) || IsHex(units);
                }
                output->SetBool(numeric);
            }
            return;
        }
        case Op::kLength: {
            // Adds up UTF-16 code units over all parameters, so a character above U+FFFF counts as
            // 2.
            long long total = 0;
            for (Param const& p : params) total += p.Text().length();
            output->SetInt64(total);
            return;
        }
        case Op::kConcatenate:
        case Op::kUpperCase:
        case Op::kLowerCase: {
            icu::UnicodeString result;
            // Case is changed after joining, so mappings that depend on neighbouring letters see
            // the whole text. The length may change: "ß" becomes "SS" in upper case.
            for (Param const& p : params) result.append(p.Text());
            if (op == Op::kUpperCase) result.toUpper();
            if (op == Op::kLowerCase) result.toLower();
            SetText(output, state, std::move(result));
            return;
        }
        case Op::kEndsWith: {
            Variant* find = ValueOf(tag, pairs, u"-find");
            if (!find) {
                output->SetBool(false);
                return;
            }
            icu::UnicodeString const suffix(*find->GetStringT(state));
            bool result = true;
            for (Param const& p : params) {
                if (p.TextIs(u"-find")) continue;
                icu::UnicodeString const& text = p.Text();
                // The length test comes first, since a longer suffix would give a negative offset.
                // For "PNG" and "a.png" the comparison starts at 5 - 3 = 2 and succeeds, as letter
                // case is ignored.
                result = suffix.length() <= text.length() &&
                         text.caseCompare(text.length() - suffix.length(), suffix.length(), suffix,
                                          U_FOLD_CASE_DEFAULT) == 0;
                // Only the first parameter other than -find is examined.
                break;
            }
            output->SetBool(result);
            return;
        }
        case Op::kCountFields: {
            Variant* given = ValueOf(tag, pairs, u"-delimiter");
            // The delimiter defaults to one space. Fields are counted for each parameter and
            // summed, so "a b" and "c" give 2 + 1 = 3.
            icu::UnicodeString const delimiter = given ? icu::UnicodeString(*given->GetStringT(state)) : u" ";
            long long total = 0;
            for (Param const& p : params) {
                if (p.TextIs(u"-delimiter") && !p.ValueText().isEmpty()) continue;
                total += NumFields(delimiter, p.Text());
            }
            output->SetInt64(total);
            return;
        }
        case Op::kReplace: {
            Variant* findValue = ValueOf(tag, pairs, u"-find");
            Variant* replaceValue = ValueOf(tag, pairs, u"-replace");
            // A missing -find or -replace, like an empty search text below, leaves the output
            // untouched.
            if (!findValue || !replaceValue) return;
            icu::UnicodeString const find(*findValue->GetStringT(state));
            icu::UnicodeString const replace(*replaceValue->GetStringT(state));
            if (find.isEmpty()) return;
            // -1 means no limit and stays in force without -number or with "-all". A -number
            // without a value means no replacements, and a negative number again means no limit.
            int count = -1;
            if (tag->ParamIsDefined(u"-number", &pairs)) {
                Variant* number = ValueOf(tag, pairs, u"-number");
                if (!number)
                    count = 0;
                else if (number->GetStringT(state)->caseCompare(icu::UnicodeString(u"-all"),
                                                                U_FOLD_CASE_DEFAULT) != 0)
                    count = static_cast<int>(Low32(number));
            }
            // Only the first -find, -replace and -number are taken as settings; a repeated one is
            // treated as text and goes through Replace.
            bool skippedFind = false, skippedReplace = false, skippedNumber = false;
            icu::UnicodeString result;
            for (Param const& p : params) {
                if (!skippedFind && p.IsKeyword(u"-find")) {
                    skippedFind = true;
                    continue;
                }
                if (!skippedReplace && p.IsKeyword(u"-replace")) {
                    skippedReplace = true;
                    continue;
                }
                if (!skippedNumber && p.IsKeyword(u"-number") && p.HasValue()) {
                    skippedNumber = true;
                    continue;
                }
                // The count is passed by value, so each parameter starts with the full number of
                // replacements.
                Replace(find, replace, p.Text(), count, result);
            }
            SetText(output, state, std::move(result));
            return;
        }
        case Op::kRemoveLeading:
        case Op::kRemoveTrailing: {
            Variant* given = ValueOf(tag, pairs, u"-pattern");
            // Without -pattern the pattern is empty, and both helpers then strip nothing.
            icu::UnicodeString const pattern =
                given ? icu::UnicodeString(*given->GetStringT(state)) : icu::UnicodeString();
            icu::UnicodeString result;
            for (Param const& p : params) {
                if (p.IsKeyword(u"-pattern")) continue;
                if (op == Op::kRemoveLeading)
                    RemoveLeading(pattern, p.Text(), result);
                else
                    RemoveTrailing(pattern, p.Text(), result);
            }
            SetText(output, state, std::move(result));
            return;
        }
        case Op::kGetField: {
            // Defaults to the first field, and with no delimiter to the first code unit. A
            // repeated setting overrides the earlier one.
            int n = 1;
            icu::UnicodeString delimiter;
            Joined texts;
            for (Param const& p : params) {
                if (p.IsSetting(u"-fieldnumber") || p.IsSetting(u"-field_number")) {
                    n = static_cast<int>(Low32(p.ValueValue()));
                } else if (p.IsSetting(u"-delimiter")) {
                    delimiter = p.ValueText();
                } else {
                    texts.Add(p.Text());
                }
            }
            icu::UnicodeString result;
            // The texts are joined before splitting, so a field may run across parameters: "a,"
            // and "b" make "a,b", whose field 2 is "b".
            GetField(n, delimiter, texts.Get(), result);
            SetText(output, state, std::move(result));
            return;
        }
        case Op::kInsert: {
            // Without -position this stays 0, which Insert treats as the front. Repeated -text
            // settings are joined in order.
            long long position = 0;
            icu::UnicodeString insert;
            Joined texts;
            for (Param const& p : params) {
                if (p.IsSetting(u"-text"))
                    insert.append(p.ValueText());
                else if (p.IsSetting(u"-position"))
                    position = Low32(p.ValueValue());
                else
                    texts.Add(p.Text());
            }
            icu::UnicodeString result;
            Insert(insert, position, texts.Get(), result);
            SetText(output, state, std::move(result));
            return;
        }
        case Op::kExtract:
        case Op::kRemove:
        case Op::kFindPosition: {
            // Offsets from 0. Without -endposition, `end` stays 0, which means the first unit to
            // Extract and Remove but the end of the text to the search below.
            long long start = 0, end = 0;
            icu::UnicodeString find;
            Joined texts;
            for (Param const& p : params) {
                // Low32 returns a 64-bit value, so subtracting 1 cannot overflow even for the
                // smallest 32-bit number.
                if (p.IsSetting(u"-startposition") || p.IsSetting(u"-start_position"))
                    start = Low32(p.ValueValue()) - 1;
                else if (p.IsSetting(u"-endposition") || p.IsSetting(u"-end_position"))
                    end = Low32(p.ValueValue()) - 1;
                else if (op == Op::kFindPosition && p.IsSetting(u"-find"))
                    find.append(p.ValueText());
                else
                    texts.Add(p.Text());
            }
            icu::UnicodeString const& text = texts.Get();
            if (op == Op::kExtract) {
                icu::UnicodeString result;
                Extract(start, end, text, result);
                SetText(output, state, std::move(result));
            } else if (op == Op::kRemove) {
                icu::UnicodeString result;
                // A refused range leaves the output as it was instead of storing an empty text.
                if (Remove(start, end, text, result)) SetText(output, state, std::move(result));
            } else {
                // Brings the window into order: a negative start becomes 0, and an end before the
                // start gives an empty window.
                if (start < 0) start = 0;
                if (end <= 0) end = text.length();
                if (end < start) end = start;
                int at = -1;
                if (!find.isEmpty()) {
                    CaseFinder const finder(find.getBuffer(), find.length());
                    int const from = Clamp(start);
                    at = u_caseIndexOf(text, finder, from, Clamp(end - from));
                }
                // Answers a position counted from 1, or -1 if nothing was found or the search text
                // was empty. Looking for "na" in "banana" from position 4 searches from offset 3,
                // finds offset 4 and answers 5.
                output->SetInt64(at < 0 ? -1 : at + 1);
            }
            return;
        }
        case Op::kIsAlpha:
        case Op::kIsAlphaNumeric:
        case Op::kIsDigit:
        case Op::kIsLower:
        case Op::kIsUpper:
        case Op::kIsPunctuation:
        case Op::kIsSpace:
        case Op::kIsHexDigit: {
            // Every parameter must pass, and the first failure, including an empty text, settles
            // the answer.
            bool result = true;
            for (Param const& p : params)
                if (!TextPassesClass(op, p.Text())) {
                    result = false;
                    break;
                }
            output->SetBool(result);
            return;
        }
        case Op::kNone:
            return;
    }
}

}  // namespace orvik
