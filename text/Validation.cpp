// The Validation object, e-mail addresses and IPv4 addresses.
#include "text/Validation.h"

#include <unicode/uchar.h>

#include "text/ValidationRules.h"

namespace orvik {

namespace validation {

namespace {

// Characters an unquoted local part may hold only when a backslash precedes them.
constexpr Text kLocalPartSpecial = u"<>()[].,;:@\" ";

bool Escaped(Text t, std::size_t i) {
    return i > 0 && t[i - 1] == '\\';
}

// Called with a quote at both ends. The size test refuses a pair with nothing between it, and also
// a lone quote, which is front and back at once. The loop then covers only what lies between the
// outer quotes.
bool QuotedLocalPart(Text t) {
    if (t.size() <= 2) return false;
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        UChar const c = t[i];
        if ((c == '\r' || c == '\n' || c == '"') && !Escaped(t, i)) return false;
    }
    return true;
}

// One pass over atoms separated by full stops, with atomStart marking where the current one began.
// In "a..b" the first full stop sets it to 2 and the second stands at 2, so the atom between them
// is empty and the text is refused.
bool DotAtomLocalPart(Text t) {
    std::size_t atomStart = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        UChar const c = t[i];
        if (c == '.' && !Escaped(t, i)) {
            // This full stop has more text after it, so an empty atom before it is refused.
            if (i == atomStart) return false;
            atomStart = i + 1;
            continue;
        }
        bool const plain = c >= 0x21 && c <= 0x7E && kLocalPartSpecial.find(c) == npos;
        if (!plain && !Escaped(t, i)) return false;
    }
    return true;
}

bool DomainCharacter(UChar c) {
    return IsAsciiAlnum(c) || c == '#' || c == '-' || c == '.' || c == '[' || c == ']';
}

}  // namespace

// An empty text passes, and leading zeros are accepted. The limit is tested after every digit, so
// value never grows past max * 10 + 9 and a long row of digits cannot overflow: "256" against 255
// stops at its third digit.
bool DecimalUpTo(Text t, long max) {
    long value = 0;
    for (UChar c : t) {
        if (!u_isdigit(c)) return false;
        value = value * 10 + u_charDigitValue(c);
        if (value > max) return false;
    }
    return true;
}

bool IPAddress(Text t) {
    std::size_t const first = t.find('.');
    if (first == npos) return false;
    std::size_t const second = t.find('.', first + 1);
    if (second == npos) return false;
    std::size_t const third = t.find('.', second + 1);
    if (third == npos) return false;
    // A fourth full stop stays in the last number, which then holds a non-digit.
    return DecimalUpTo(t.substr(0, first), 255) &&
           DecimalUpTo(t.substr(first + 1, second - first - 1), 255) &&
           DecimalUpTo(t.substr(second + 1, third - second - 1), 255) &&
           DecimalUpTo(t.substr(third + 1), 255);
}

bool LocalPart(Text t) {
    if (!t.empty() && t.front() == '"' && t.back() == '"') return QuotedLocalPart(t);
    return DotAtomLocalPart(t);
}

// Takes the domain element by element, with p at the start of each. An empty text passes here, so
// Email and the subject form of ValidateEmailDomain test for that themselves.
bool Domain(Text t) {
    for (UChar c : t)
        if (!DomainCharacter(c)) return false;
    std::size_t p = 0;
    while (p < t.size()) {
        std::size_t end;
        if (t[p] == '[') {
            // A bracketed dotted address: "[" at most 15 characters "]".
            std::size_t const close = t.substr(p, 17).find(']');
            if (close == npos) return false;
            if (!IPAddress(t.substr(p + 1, close - 1))) return false;
            end = p + close + 1;
        } else {
            end = t.find('.', p);
            if (end == npos) end = t.size();
            Text const element = t.substr(p, end - p);
            // Two full stops in a row, or one at the start, leave an element of length 0.
            if (element.empty()) return false;
            if (element.front() == '#') {
                for (UChar c : element.substr(1))
                    if (!IsAsciiDigit(c)) return false;
            } else if (element.find_first_of(u"#.[]") != npos) {
                return false;
            }
        }
        // The full stop after the element (after a bracketed one, whatever character follows it).
        p = end + 1;
    }
    return true;
}

// Splits at the first "@"; a second one falls into the domain, whose character test refuses it.
// Emptiness is checked here because LocalPart and Domain both accept an empty text.
bool Email(Text t) {
    std::size_t const at = t.find('@');
    if (at == npos) return false;
    Text const local = t.substr(0, at), domain = t.substr(at + 1);
    return !local.empty() && LocalPart(local) && !domain.empty() && Domain(domain);
}

}  // namespace validation

using namespace validation;

Validation::~Validation() = default;

bool Validation::ValidateEmail() const {
    return fSubject && Email(View(*fSubject));
}
bool Validation::ValidateEmail(icu::UnicodeString const& text) {
    return Email(View(text));
}
// A null pointer is viewed as empty text, which fails for want of an "@".
bool Validation::ValidateEmail(UChar const* text) {
    return Email(View(text));
}

bool Validation::ValidateEmailLocalPart() const {
    if (!fSubject) return false;
    Text const t = View(*fSubject);
    std::size_t const at = t.find('@');
    return at != npos && at > 0 && LocalPart(t.substr(0, at));
}
bool Validation::ValidateEmailLocalPart(icu::UnicodeString const& text) {
    return LocalPart(View(text));
}
bool Validation::ValidateEmailLocalPart(UChar const* text) {
    return LocalPart(View(text));
}

bool Validation::ValidateEmailDomain() const {
    if (!fSubject) return false;
    Text const t = View(*fSubject);
    std::size_t const at = t.find('@');
    // The second test refuses a subject that ends with its "@".
    return at != npos && at + 1 < t.size() && Domain(t.substr(at + 1));
}
bool Validation::ValidateEmailDomain(icu::UnicodeString const& text) {
    return Domain(View(text));
}
bool Validation::ValidateEmailDomain(UChar const* text) {
    return Domain(View(text));
}

icu::UnicodeString Validation::GetEmailLocalPart() const {
    return fSubject ? GetEmailLocalPart(*fSubject) : icu::UnicodeString();
}
icu::UnicodeString Validation::GetEmailLocalPart(icu::UnicodeString const& text) {
    Text const t = View(text);
    std::size_t const at = t.find('@');
    return at == npos ? icu::UnicodeString() : String(t.substr(0, at));
}
icu::UnicodeString Validation::GetEmailLocalPart(UChar const* text) {
    Text const t = View(text);
    std::size_t const at = t.find('@');
    return at == npos ? icu::UnicodeString() : String(t.substr(0, at));
}

icu::UnicodeString Validation::GetEmailDomain() const {
    return fSubject ? GetEmailDomain(*fSubject) : icu::UnicodeString();
}
// Without an "@" the find gives npos, which After must catch: npos + 1 would wrap to 0 and return
// the whole text.
icu::UnicodeString Validation::GetEmailDomain(icu::UnicodeString const& text) {
    return String(After(View(text), View(text).find('@')));
}
icu::UnicodeString Validation::GetEmailDomain(UChar const* text) {
    return String(After(View(text), View(text).find('@')));
}

bool Validation::ValidateIPAddress(icu::UnicodeString const& text) {
    return IPAddress(View(text));
}
bool Validation::ValidateIPAddress(UChar const* text) {
    return IPAddress(View(text));
}

}  // namespace orvik
