// Two small tags of the module "Misc": valid_creditcard tells whether a text is a plausible payment
// card number (a known family by length and prefix, and a correct Luhn check digit); roman and
// math_roman write a whole number in Roman numerals. Both append their text to the tag's result.
#pragma once

namespace orvik {

class TagRegistry;

// roman and math_roman.
void MiscCAPI_Register(TagRegistry* registry);

int tagValidCreditCardFunc(void* token, int action);
int tagRomanFunc(void* token, int action);

// Tests on a NUL-terminated string of ASCII digits.
int validCCType(char const* digits);
int validCheckSum(char const* digits);
int validVisaPrefix(char const* digits);
int validMastercardPrefix(char const* digits);
int validAmExPrefix(char const* digits);
int validDiscoverPrefix(char const* digits);
int validJCBPrefix(char const* digits);
int validDinersCarteBlanchePrefix(char const* digits);
int validenRoutePrefix(char const* digits);
// The first `n` characters read as a decimal integer.
int parseInt(char const* text, int n);

}  // namespace orvik
