// Classifiers of zero-terminated literal text, shared by the literal reader and the integer
// conversion of strings.
#pragma once

namespace orvik {

// "0", then 'x' or 'X', then one or more hexadecimal digits; no sign, no white space.
template <class Char>
bool IsHex(Char const* text) {
    if (!text || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || !text[2]) return false;
    for (Char const* p = text + 2; *p; ++p) {
        Char const c = *p;
        bool const digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

// A decimal: optional sign, digits with exactly one point, at least one digit after the last point,
// and an optional exponent letter (e, E, d, D) after the point. "5.", "1e5" and "1.5e+3" are not.
template <class Char>
bool IsFloat(Char const* text) {
    if (!text || !*text) return false;
    Char const* p = text;
    if (*p == '+' || *p == '-') ++p;
    bool point = false, exponent = false, digit = false;
    for (; *p; ++p) {
        Char const c = *p;
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.') {
            if (point) return false;
            point = true;
            digit = false;
        } else if (c == 'e' || c == 'E' || c == 'd' || c == 'D') {
            if (exponent || !point) return false;
            exponent = true;
        } else {
            return false;
        }
    }
    return point && digit;
}

// An optional sign followed by one or more decimal digits and nothing else.
template <class Char>
bool IsInteger(Char const* text) {
    if (!text) return false;
    Char const* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (!*p) return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

}  // namespace orvik
