/*
 * Checks card numbers and writes Roman numerals through the C tag interface. The card tag reduces
 * its parameter to bare digits, lets validCCType choose the prefix tests by length, and then runs
 * the checksum. The roman tag parses its parameter, writes the thousands as a run of "M" and takes
 * the rest from a table of falling values. The int results of the prefix and checksum tests are
 * truth values, while those of the two tag functions are error codes, with 0 for success.
 */
#include "tags/math/MiscTags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capi/orvik.h"
#include "data/TagRegistry.h"

namespace orvik {

namespace {

constexpr char kModuleName[] = "Misc";

int LengthOf(char const* digits) {
    return static_cast<int>(std::strlen(digits));
}

}  // namespace

// Stops at the first non-digit, the terminating NUL included, so a short text is not read past its
// end: "12a4" with n = 4 gives 12. Overflow is not checked; the callers here ask for at most 4
// digits.
int parseInt(char const* text, int n) {
    int value = 0;
    for (int i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

int validVisaPrefix(char const* digits) {
    return digits[0] == '4';
}

// A text too short for the prefix counts as 0, which lies outside the accepted range. The other
// prefix tests use the same device.
int validMastercardPrefix(char const* digits) {
    int const prefix = LengthOf(digits) >= 2 ? parseInt(digits, 2) : 0;
    return prefix >= 51 && prefix <= 55;
}

int validAmExPrefix(char const* digits) {
    int const prefix = LengthOf(digits) >= 2 ? parseInt(digits, 2) : 0;
    return prefix == 34 || prefix == 37;
}

int validDiscoverPrefix(char const* digits) {
    return LengthOf(digits) >= 4 && parseInt(digits, 4) == 6011;
}

// The length picks the rule: with 16 digits a leading 3 is enough, with any other length the first
// four digits must be 2131 or 1800.
int validJCBPrefix(char const* digits) {
    if (LengthOf(digits) == 16) return digits[0] == '3';
    int const prefix = LengthOf(digits) >= 4 ? parseInt(digits, 4) : 0;
    return prefix == 2131 || prefix == 1800;
}

int validDinersCarteBlanchePrefix(char const* digits) {
    int const three = LengthOf(digits) >= 3 ? parseInt(digits, 3) : 0;
    int const two = LengthOf(digits) >= 2 ? parseInt(digits, 2) : 0;
    return (three >= 300 && three <= 305) || two == 36 || two == 38;
}

int validenRoutePrefix(char const* digits) {
    int const prefix = LengthOf(digits) >= 4 ? parseInt(digits, 4) : 0;
    return prefix == 2014 || prefix == 2149;
}

// The length is settled first because the prefix tests alone do not check it fully. A length
// outside 13 to 16, zero included, gives 0.
int validCCType(char const* digits) {
    switch (LengthOf(digits)) {
        case 13:
            return validVisaPrefix(digits);
        case 14:
            return validDinersCarteBlanchePrefix(digits);
        case 15:
            return validAmExPrefix(digits) || validenRoutePrefix(digits) || validJCBPrefix(digits);
        case 16:
            return validMastercardPrefix(digits) || validVisaPrefix(digits) || validDiscoverPrefix(digits) ||
                   validJCBPrefix(digits);
        default:
            return 0;
    }
}

// Walks from the right so that the check digit itself is not doubled. For "18" the 8 counts as it
// is and the 1 as 2; the sum 10 is valid. An empty text sums to 0 and would pass, so callers test
// the type first.
int validCheckSum(char const* digits) {
    int sum = 0;
    bool doubled = false;
    for (int i = LengthOf(digits) - 1; i >= 0; --i) {
        int d = digits[i] - '0';
        // Doubling a digit above 4 gives two digits, and subtracting 9 equals adding them: 7
        // becomes 14 and counts as 5.
        if (doubled) d = d > 4 ? 2 * d - 9 : 2 * d;
        sum += d;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

int tagValidCreditCardFunc(void* token, int action) {
    if (action != 1) return 0;
    orvik_value_t record{};
    if (orvik_getTagParam(token, 0, &record) != 0) {
        orvik_setResultCode(token, ORVIK_ERR_INVALID_PARAM);
        return ORVIK_ERR_INVALID_PARAM;
    }
    // Separators are dropped, so "12-34" is tested as "1234". A parameter without text leaves no
    // digits and is answered "false".
    std::string digits;
    for (std::uint32_t i = 0; record.name && i < record.nameSize; ++i)
        if (record.name[i] >= '0' && record.name[i] <= '9') digits += record.name[i];
    bool const valid = validCCType(digits.c_str()) && validCheckSum(digits.c_str());
    return orvik_outputTagData(token, valid ? "true" : "false");
}

int tagRomanFunc(void* token, int action) {
    if (action != 1) return 0;
    orvik_value_t record{};
    if (orvik_getTagParam(token, 0, &record) != 0) {
        orvik_setResultCode(token, ORVIK_ERR_INVALID_PARAM);
        return ORVIK_ERR_INVALID_PARAM;
    }
    // The copy gives strtoll the terminating NUL it needs. Parsing stops at the first character
    // that does not fit, so "12abc" is read as 12.
    std::string const text(record.name ? record.name : "", record.name ? record.nameSize : 0);
    // Read as a 32-bit number, saturating: at most 2,147,483 "M"s.
    long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (n > INT_MAX) n = INT_MAX;
    std::string numeral;
    // Zero, negative numbers and text without a leading number write nothing, yet the call still
    // ends with result code 0.
    if (n > 0) {
        numeral.reserve(static_cast<std::size_t>(n / 1000) + 16);
        numeral.append(static_cast<std::size_t>(n / 1000), 'M');
        n %= 1000;
        struct Step {
            int value;
            char const* text;
            bool repeat;
        };
        static constexpr Step kSteps[] = {{900, "CM", false}, {500, "D", true},  {400, "CD", false},
                                          {100, "C", true},   {90, "XC", false}, {50, "L", true},
                                          {40, "XL", false},  {10, "X", true},   {9, "IX", false},
                                          {5, "V", true},     {4, "IV", false},  {1, "I", true}};
        // The falling order makes the greedy choice correct. After the thousands 1994 leaves 994:
        // "CM" leaves 94, "XC" leaves 4 and "IV" ends it, giving "MCMXCIV". A subtractive pair can
        // fit only once, because what remains is smaller than the pair's value.
        for (Step const& step : kSteps) {
            if (step.repeat) {
                while (n >= step.value) {
                    numeral += step.text;
                    n -= step.value;
                }
            } else if (n >= step.value) {
                numeral += step.text;
                n -= step.value;
            }
        }
        orvik_outputTagData(token, numeral.c_str());
    }
    orvik_setResultCode(token, 0);
    return 0;
}

void MiscCAPI_Register(TagRegistry* registry) {
    if (!registry) return;
    registry->RegTag(kModuleName, "roman", &tagRomanFunc, 2, "");
    registry->RegTag(kModuleName, "math_roman", &tagRomanFunc, 2, "");
}

}  // namespace orvik
