// Syntax checks of e-mail addresses (the SMTP domain grammar, dot-atom and quoted local parts), IPv4
// addresses and URLs (RFC 1738 for the schemes it names, a generic grammar for all others). No network
// or DNS work: only whether the characters form an address of the grammar.
//
// Each check comes in up to three forms: on the stored subject (no argument), on a string, and on a
// NUL-terminated UTF-16 string. The string forms are static: pure functions of exactly the text given,
// reading nothing beyond it, with no shared state. Character tests compare UTF-16 code units with
// ASCII values; separators are found at their first occurrence. An object is used by one thread.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class Validation {
public:
    Validation() = default;
    // `subject` is not owned and must outlive the object's use.
    explicit Validation(icu::UnicodeString const* subject) : fSubject(subject) {}
    virtual ~Validation();

    // ---- E-mail addresses: local part "@" domain.
    // False without a subject.
    bool ValidateEmail() const;
    static bool ValidateEmail(icu::UnicodeString const& text);
    static bool ValidateEmail(UChar const* text);
    // Subject form: the subject has an "@" and the text before it is non-empty and valid. Other
    // forms: the whole text is a valid local part (the empty text passes).
    bool ValidateEmailLocalPart() const;
    static bool ValidateEmailLocalPart(icu::UnicodeString const& text);
    static bool ValidateEmailLocalPart(UChar const* text);
    // The same for the domain after the first "@".
    bool ValidateEmailDomain() const;
    static bool ValidateEmailDomain(icu::UnicodeString const& text);
    static bool ValidateEmailDomain(UChar const* text);
    // The text before (after) the first "@"; empty when there is none.
    icu::UnicodeString GetEmailLocalPart() const;
    static icu::UnicodeString GetEmailLocalPart(icu::UnicodeString const& text);
    static icu::UnicodeString GetEmailLocalPart(UChar const* text);
    icu::UnicodeString GetEmailDomain() const;
    static icu::UnicodeString GetEmailDomain(icu::UnicodeString const& text);
    static icu::UnicodeString GetEmailDomain(UChar const* text);

    // Four decimal numbers up to 255 separated by three full stops; an empty number counts as 0.
    static bool ValidateIPAddress(icu::UnicodeString const& text);
    static bool ValidateIPAddress(UChar const* text);

    // ---- URLs: scheme ":" scheme part. The scheme is at least two characters of lower-case letters,
    // digits, "+", "-" and ".". False without a subject.
    bool ValidateUrl() const;
    static bool ValidateUrl(icu::UnicodeString const& text);
    static bool ValidateUrl(UChar const* text);
    // Subject form: the subject's scheme is non-empty and of allowed characters. String form: every
    // character is allowed (the empty text passes). Chars form: non-empty, every character allowed.
    bool ValidateUrlScheme() const;
    static bool ValidateUrlScheme(icu::UnicodeString const& text);
    static bool ValidateUrlScheme(UChar const* text);
    // The part satisfies the grammar the scheme selects.
    bool ValidateUrlSchemePart() const;
    static bool ValidateUrlSchemePart(icu::UnicodeString const& part, icu::UnicodeString const& scheme);
    // The text before the first ":" when that colon stands at index 2 or later; otherwise empty.
    icu::UnicodeString GetUrlScheme() const;
    static icu::UnicodeString GetUrlScheme(icu::UnicodeString const& text);
    static icu::UnicodeString GetUrlScheme(UChar const* text);
    // The text after the first ":"; empty when there is none.
    icu::UnicodeString GetUrlSchemePart() const;
    static icu::UnicodeString GetUrlSchemePart(icu::UnicodeString const& text);
    static icu::UnicodeString GetUrlSchemePart(UChar const* text);
    // The scheme's index in kProtocols (case counts); kSchemeOther when it is none of them.
    static int GetSchemeType(icu::UnicodeString const& scheme);

    // The grammars of the scheme parts.
    static bool ValidateUrlSchemePartGeneric(icu::UnicodeString const& part);
    static bool ValidateUrlSchemePartHTTP(icu::UnicodeString const& part);
    static bool ValidateUrlSchemePartFTP(icu::UnicodeString const& part);
    static bool ValidateUrlSchemePartTELNET(icu::UnicodeString const& part);
    static bool ValidateUrlSchemePartFILE(icu::UnicodeString const& part);
    static bool ValidateUrlSchemePartMAILTO(icu::UnicodeString const& part);
    static bool ValidateUrlSchemePartNEWS(icu::UnicodeString const& part);
    static bool ValidateUrlSchemePartGOPHER(icu::UnicodeString const& part);

    // [user [":" password] "@"] hostport
    static bool ValidateLogin(icu::UnicodeString const& text);
    // Every character unreserved, an escape or one of ";?&=".
    static bool ValidatePasswordUser(icu::UnicodeString const& text);
    // host [":" port]
    static bool ValidateHostPort(icu::UnicodeString const& text);
    // An IPv4 address or a host name (the empty host passes).
    static bool ValidateHost(icu::UnicodeString const& text);
    static bool ValidateDomainLabel(icu::UnicodeString const& text);
    static bool ValidateTopLabel(icu::UnicodeString const& text);
    // Decimal digits up to 65535; the empty text passes.
    static bool ValidatePort(icu::UnicodeString const& text);
    static bool ValidatePort(UChar const* text);
    // Every character unreserved, reserved or the start of an escape.
    static bool ValidateXChar(UChar const* text);
    // Every character in `extra` (a "/" of it not followed by another "/"), unreserved, or the start of
    // an escape.
    static bool ValidateUChar(UChar const* text, UChar const* extra);
    // Exactly "%" and two hexadecimal digits.
    static bool ValidateEscape(UChar const* text);
    static bool ValidateUnreserved(UChar c);
    static bool ValidateReserved(UChar c);

    static constexpr int kSchemeOther = 9;

private:
    icu::UnicodeString const* fSubject = nullptr;
};

// The schemes with a grammar of their own, by scheme type.
extern UChar const* const kProtocols[Validation::kSchemeOther];

}  // namespace orvik
