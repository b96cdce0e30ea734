// Character classes, case and normal form: ICU answers every member. The position members look at
// the character (or, for the one-unit case changes, the code unit) at a 1-based position; outside
// the text that is U+FFFF.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "capi/orvik.h"
#include "foundation/osError.h"
#include "text/OPEncoding.h"
#include "types/Ops_String.h"
#include "types/StringMember.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// The position members take self from StringSelf, let CharAt turn their first parameter into a
// code point, put it to ICU and hand the answer back through an orvik_returnTagValue call. The
// members that change the text get it from WritableText, where null means kErrFrozen, edit it in
// place and return 0 without a result. The tags without a self work from their parameters or from
// ICU alone. Nothing is remembered between calls.
constexpr UChar32 kOutside = 0xFFFF;

// The index of position p: its low 32 bits, less one.
std::int32_t IndexOf(std::int64_t position) {
    // Unsigned arithmetic keeps the wrap at zero well defined: position 1 gives index 0, while
    // position 0 gives 0xFFFFFFFF and so index -1, which the callers' test for i < 0 catches.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(position) - 1u);
}

// The character at the position of the first parameter (position 1 when it cannot be fetched).
UChar32 CharAt(void* token, Variant* self) {
    icu::UnicodeString const& text = StringText(token, self);
    std::int32_t const i = IndexOf(IntegerParam(token, 0, 1));
    // char32At joins a surrogate pair whichever half the position names: in a text of just
    // U+1F600, positions 1 and 2 both give that character and position 3 gives kOutside.
    return i >= 0 && i < text.length() ? text.char32At(i) : kOutside;
}

// The ICU function is a template argument, so one body serves the property tests of this
// signature. With required 0 a missing parameter means position 1; with 1 it is an error.
template <UBool (*Test)(UChar32)>
int Predicate(void* token, int required) {
    Variant* self = StringSelf(token);
    if (StringParamCount(token) < required) return kErrInvalidParam;
    return orvik_returnTagValueBoolean(token, Test(CharAt(token, self)) ? 1 : 0);
}

int ReturnUtf8(void* token, char const* text, int length) {
    return orvik_returnTagValueString(token, text, length);
}

// The code unit at the position, mapped by a simple case mapping; the length never changes.
int MapUnit(void* token, UChar32 (*map)(UChar32)) {
    Variant* self = StringSelf(token);
    std::int32_t const i = IndexOf(IntegerParam(token, 0, 1));
    icu::UnicodeString* text = WritableText(token, self);
    // Tested before the bounds, so a frozen text reports its error even for a position outside it.
    if (!text) return kErrFrozen;
    // Outside the text nothing changes.
    if (i < 0 || i >= text->length()) return 0;
    // One unit replaces one unit, so ß stays ß under u_toupper; half of a surrogate pair has no
    // mapping and stays as it is.
    text->setCharAt(i, static_cast<UChar>(map(text->charAt(i))));
    return 0;
}

}  // namespace

char const* CharTypeName(int category) {
    // The index is ICU's category number, so 9 must be DECIMAL_DIGIT_NUMBER; moving or dropping an
    // entry would rename the categories after it. Static storage keeps the returned pointer valid.
    static constexpr char const* kNames[] = {
        "GENERAL_OTHER_TYPES",
        "UPPERCASE_LETTER",
        "LOWERCASE_LETTER",
        "TITLECASE_LETTER",
        "MODIFIER_LETTER",
        "OTHER_LETTER",
        "NON_SPACING_MARK",
        "ENCLOSING_MARK",
        "COMBINING_SPACING_MARK",
        "DECIMAL_DIGIT_NUMBER",
        "LETTER_NUMBER",
        "OTHER_NUMBER",
        "SPACE_SEPARATOR",
        "LINE_SEPARATOR",
        "PARAGRAPH_SEPARATOR",
        "CONTROL_CHAR",
        "FORMAT_CHAR",
        "PRIVATE_USE_CHAR",
        "SURROGATE",
        "DASH_PUNCTUATION",
        "START_PUNCTUATION",
        "END_PUNCTUATION",
        "CONNECTOR_PUNCTUATION",
        "OTHER_PUNCTUATION",
        "MATH_SYMBOL",
        "CURRENCY_SYMBOL",
        "MODIFIER_SYMBOL",
        "OTHER_SYMBOL",
        "INITIAL_PUNCTUATION",
        "FINAL_PUNCTUATION",
        "CHAR_CATEGORY_COUNT",
    };
    return category >= 0 && category <= 30 ? kNames[category] : kNames[0];
}

// Unlike the predicates below, this one insists on its position parameter.
int string_isUAlphabetic(void* token, int) {
    return Predicate<u_isUAlphabetic>(token, 1);
}
int string_isULowercase(void* token, int) {
    return Predicate<u_isULowercase>(token, 0);
}
int string_isUUpperCase(void* token, int) {
    return Predicate<u_isUUppercase>(token, 0);
}
int string_isUWhiteSpace(void* token, int) {
    return Predicate<u_isUWhiteSpace>(token, 0);
}
// Tests the general category Ll, which is narrower than the property behind string_isULowercase:
// U+2170, a letter number, passes there and fails here.
int string_isLower(void* token, int) {
    return Predicate<u_islower>(token, 0);
}
int string_isUpper(void* token, int) {
    return Predicate<u_isupper>(token, 0);
}
int string_isTitle(void* token, int) {
    return Predicate<u_istitle>(token, 0);
}
int string_isDigit(void* token, int) {
    return Predicate<u_isdigit>(token, 0);
}
int string_isAlnum(void* token, int) {
    return Predicate<u_isalnum>(token, 0);
}
int string_isAlpha(void* token, int) {
    return Predicate<u_isalpha>(token, 0);
}
int string_isSpace(void* token, int) {
    return Predicate<u_isspace>(token, 0);
}
// Leaves out no-break spaces such as U+00A0, which string_isSpace accepts.
int string_isWhitespace(void* token, int) {
    return Predicate<u_isWhitespace>(token, 0);
}
int string_isCntrl(void* token, int) {
    return Predicate<u_iscntrl>(token, 0);
}
int string_isPrint(void* token, int) {
    return Predicate<u_isprint>(token, 0);
}
int string_isBase(void* token, int) {
    return Predicate<u_isbase>(token, 0);
}

// The answer is a decimal because ICU knows fractions: U+00BD gives 0.5. A character without a
// numeric value gives ICU's U_NO_NUMERIC_VALUE.
int string_getNumericValue(void* token, int) {
    Variant* self = StringSelf(token);
    return orvik_returnTagValueDecimal(token, u_getNumericValue(CharAt(token, self)));
}

// Covers decimal digits alone: "7" gives 7, a letter or a position outside the text gives -1.
int string_charDigitValue(void* token, int) {
    Variant* self = StringSelf(token);
    return orvik_returnTagValueInteger(token, u_charDigitValue(CharAt(token, self)));
}

// Gives the code point as a number, so a position outside the text answers 65535.
int string_integer(void* token, int) {
    Variant* self = StringSelf(token);
    return orvik_returnTagValueInteger(token, CharAt(token, self));
}

int string_charType(void* token, int) {
    Variant* self = StringSelf(token);
    return ReturnUtf8(token, CharTypeName(u_charType(CharAt(token, self))), -1);
}

int string_charName(void* token, int) {
    Variant* self = StringSelf(token);
    char name[1024];
    UErrorCode status = U_ZERO_ERROR;
    int32_t const length = u_charName(CharAt(token, self), U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    // A name too long for the buffer counts as a failure too. A character without a name is no
    // failure: its length is 0 and the answer is empty.
    if (U_FAILURE(status)) return kErrInvalidParam;
    return ReturnUtf8(token, name, length);
}

int string_getISOComment(void* token, int) {
    // The Unicode ISO_Comment property has no values: every character answers the empty text.
    StringSelf(token);
    return ReturnUtf8(token, "", 0);
}

// The radix is the second parameter: "f" with radix 16 gives 15. ICU answers -1 for a character
// that is no digit in that radix, or for a radix outside 2 to 36.
int string_digit(void* token, int) {
    Variant* self = StringSelf(token);
    if (StringParamCount(token) < 2) return kErrInvalidParam;
    auto const radix = static_cast<std::int8_t>(IntegerParam(token, 1, 0));
    return orvik_returnTagValueInteger(token, u_digit(CharAt(token, self), radix));
}

int string_toLower(void* token, int) {
    return MapUnit(token, u_tolower);
}
int string_toUpper(void* token, int) {
    return MapUnit(token, u_toupper);
}
int string_toTitle(void* token, int) {
    return MapUnit(token, u_totitle);
}

// Full folding may change the length: ß becomes ss.
int string_foldCase(void* token, int) {
    icu::UnicodeString* text = WritableText(token, StringSelf(token));
    if (!text) return kErrFrozen;
    text->foldCase(U_FOLD_CASE_DEFAULT);
    return 0;
}

int string_titleCase(void* token, int) {
    Variant* self = StringSelf(token);
    icu::Locale locale = icu::Locale::getDefault();
    // The parameter's name part is the language and its data part the country; with another number
    // of parameters the default locale stays.
    if (StringParamCount(token) == 1) {
        orvik_value_t param{};
        if (orvik_getTagParam(token, 0, &param) == 0) {
            // Copied by size, since ICU's Locale needs NUL-terminated text.
            std::string const language(param.name ? param.name : "", param.name ? param.nameSize : 0);
            std::string const country(param.data ? param.data : "", param.data ? param.dataSize : 0);
            locale = icu::Locale(language.c_str(), country.empty() ? nullptr : country.c_str());
        }
    }
    icu::UnicodeString* text = WritableText(token, self);
    if (!text) return kErrFrozen;
    // With a null iterator ICU finds the word starts itself by the locale's rules.
    text->toTitle(nullptr, locale);
    return 0;
}

int string_normalize(void* token, int) {
    icu::UnicodeString* text = WritableText(token, StringSelf(token));
    if (!text) return kErrFrozen;
    OPNormalizeString(*text);
    return 0;
}

int string_charfromname(void* token, int) {
    if (StringParamCount(token) < 1) return kErrInvalidParam;
    orvik_value_t param{};
    if (orvik_getTagParam(token, 0, &param) != 0) return kErrInvalidParam;
    std::string const name(param.name ? param.name : "", param.name ? param.nameSize : 0);
    UErrorCode status = U_ZERO_ERROR;
    UChar32 const c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
    if (U_FAILURE(status)) {
        orvik_setResultMessage(token, "Invalid character name.");
        return kErrInvalidParam;
    }
    UChar units[2];
    int32_t length = 0;
    // Writes one unit, or two above U+FFFF, so the two-unit array suffices: U+1F600 becomes D83D
    // DE00 with length 2.
    U16_APPEND_UNSAFE(units, length, c);
    return orvik_returnTagValueStringW(token, reinterpret_cast<unsigned short const*>(units), length);
}

int string_fordigit(void* token, int) {
    if (StringParamCount(token) < 2) return kErrInvalidParam;
    auto const digit = static_cast<std::int32_t>(IntegerParam(token, 0, 0));
    auto const radix = static_cast<std::int8_t>(IntegerParam(token, 1, 0));
    // Digit 11 in radix 16 gives "b". ICU answers 0 for a digit or radix out of range, and the
    // result is then one U+0000 unit.
    UChar const unit = static_cast<UChar>(u_forDigit(digit, radix));
    return orvik_returnTagValueStringW(token, reinterpret_cast<unsigned short const*>(&unit), 1);
}

int string_getunicodeversion(void* token, int) {
    UVersionInfo version;
    u_getUnicodeVersion(version);
    std::string text;
    for (int i = 0; i < U_MAX_VERSION_LENGTH; ++i) {
        if (i > 0) text += '.';
        // The bytes are promoted to int, so they print as numbers; zero parts at the end are kept.
        text += std::to_string(version[i]);
    }
    return ReturnUtf8(token, text.data(), static_cast<int>(text.size()));
}

}  // namespace orvik
