// URL syntax: the scheme, the scheme-part grammars and the host, port and login rules they share.
#include <unicode/uchar.h>

#include "text/Validation.h"
#include "text/ValidationRules.h"

namespace orvik {

// The position in this array is the scheme type, so the order must match the enum below and the
// count must be kSchemeOther: "https" stands at 3, the value of kHTTPS.
UChar const* const kProtocols[Validation::kSchemeOther] = {u"http",   u"ftp",  u"news",   u"https", u"telnet",
                                                           u"gopher", u"file", u"mailto", u"finger"};

namespace validation {

namespace {

enum SchemeType { kHTTP = 0, kFTP, kNEWS, kHTTPS, kTELNET, kGOPHER, kFILE, kMAILTO, kFINGER };

// Extra characters allowed besides unreserved characters and escapes.
constexpr Text kUCharPassUser = u";?&=";
// No "?" here: HttpPart has cut the query off before it tests the path.
constexpr Text kUCharHTTPPath = u"/;:@&=";
constexpr Text kUCharSearch = u";:@&=";
constexpr Text kUCharFTP = u"/?:@&=";
constexpr Text kFType = u";ftype=";
constexpr Text kFTypeFTP = u"AIDaid";
constexpr Text kGopherTab = u"%09";

bool Unreserved(UChar c) {
    return IsAsciiAlnum(c) || Text(u"$-_.+!*'(),").find(c) != npos;
}

bool Reserved(UChar c) {
    return Text(u";/?:@=&").find(c) != npos;
}

bool IsHex(UChar c) {
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An escape starts at t[i]: "%" and two hexadecimal digits, all inside t.
bool EscapeAt(Text t, std::size_t i) {
    // i + 2 is the last unit read, so an escape cut short by the end of the text fails instead of
    // reading past it: "%4" is refused at size 2.
    return i + 2 < t.size() && t[i] == '%' && IsHex(t[i + 1]) && IsHex(t[i + 2]);
}

bool XChar(Text t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        UChar const c = t[i];
        if (Unreserved(c) || Reserved(c)) continue;
        if (!EscapeAt(t, i)) return false;
        i += 2;
    }
    return true;
}

// Stricter than XChar: the caller's set replaces the reserved characters. A "/" in that set may
// stand alone but not doubled, so "a/b" passes with kUCharHTTPPath and "a//b" does not.
bool UChars(Text t, Text extra) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        UChar const c = t[i];
        if (extra.find(c) != npos) {
            if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') return false;
            continue;
        }
        if (Unreserved(c)) continue;
        if (!EscapeAt(t, i)) return false;
        i += 2;
    }
    return true;
}

bool SchemeCharacters(Text t) {
    for (UChar c : t)
        if (!((c >= 'a' && c <= 'z') || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

// The index of the first ":" when it stands at 2 or later, else npos.
std::size_t SchemeColon(Text t) {
    // Only the first colon is looked at, so "a:bc:d" has no scheme even though a later colon
    // stands past index 2.
    std::size_t const colon = t.find(':');
    return colon != npos && colon >= 2 ? colon : npos;
}

bool Port(Text t) {
    return DecimalUpTo(t, 65535);
}

bool TopLabel(Text t) {
    if (t.empty()) return true;
    if (!IsAsciiLetter(t.front())) return false;
    if (t.size() == 1) return true;
    if (!IsAsciiAlnum(t.back())) return false;
    for (UChar c : t.substr(1, t.size() - 2))
        if (!IsAsciiAlnum(c) && c != '-') return false;
    return true;
}

bool Label(Text t) {
    if (t.empty()) return true;
    if (!IsAsciiAlnum(t.front()) || !IsAsciiAlnum(t.back())) return false;
    for (UChar c : t)
        if (!IsAsciiAlnum(c) && c != '-') return false;
    return true;
}

bool DomainLabel(Text t) {
    for (std::size_t start = 0; start < t.size();) {
        std::size_t end = t.find('.', start);
        if (end == npos) end = t.size();
        if (!Label(t.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool Host(Text t) {
    if (IPAddress(t)) return true;
    std::size_t const lastDot = t.rfind('.');
    if (lastDot == npos) return TopLabel(t);
    return DomainLabel(t) && TopLabel(t.substr(lastDot + 1));
}

// A colon with nothing after it is accepted, because Port takes an empty text. A second colon ends
// up in the port and fails there as a non-digit.
bool HostPort(Text t) {
    std::size_t const colon = t.find(':');
    if (colon == npos) return Host(t);
    return Host(t.substr(0, colon)) && Port(t.substr(colon + 1));
}

// The "@" is found first and the password's colon is looked for only before it, so the colon of a
// port is not mistaken for it. "user:pw@host:21" gives "user", "pw" and the host part "host:21"; a
// second colon before the "@" is refused, as the password's set lacks it.
bool Login(Text t) {
    std::size_t const at = t.find('@');
    if (at != npos) {
        Text const user = t.substr(0, at);
        std::size_t const colon = user.find(':');
        if (!UChars(Before(user, colon), kUCharPassUser)) return false;
        if (colon != npos && !UChars(After(user, colon), kUCharPassUser)) return false;
    }
    return HostPort(at == npos ? t : t.substr(at + 1));
}

bool BeginsWithSlashes(Text t) {
    return t.size() >= 2 && t[0] == '/' && t[1] == '/';
}

// Splits "//authority/rest": the first "/" at index 2 or later, or npos.
std::size_t FirstSlash(Text t) {
    return t.find('/', 2);
}

// Needs a text that begins with "//"; on one shorter than 2 substr would throw, so each caller
// checks this first. For "//host/a" slash is 6 and the 4 characters from index 2 give "host".
Text Authority(Text t, std::size_t slash) {
    return slash == npos ? t.substr(2) : t.substr(2, slash - 2);
}

// Without "//" in front, only the characters of the text are checked. The empty text skips that
// branch, since XChar would accept it, and is refused by the size test, as is "//" alone.
bool GenericPart(Text t) {
    if (!BeginsWithSlashes(t) && !t.empty()) return XChar(t);
    if (t.size() <= 2) return false;
    std::size_t const slash = FirstSlash(t);
    if (!Login(Authority(t, slash))) return false;
    return slash == npos || XChar(t.substr(slash + 1));
}

// Uses HostPort, not Login, so a user name before the host is refused: "@" is no host character.
bool HttpPart(Text t) {
    if (!BeginsWithSlashes(t) || t.size() <= 2) return false;
    std::size_t const slash = FirstSlash(t);
    // A port is allowed after the host, as in the other schemes with a host.
    if (!HostPort(Authority(t, slash))) return false;
    if (slash == npos) return true;
    Text const path = t.substr(slash + 1);
    // The first "?" divides path from search: "a?b=c" is tested as "a" and "b=c". A further "?"
    // lands in the search and is refused, as its set lacks it.
    std::size_t const query = path.find('?');
    if (query == npos) return UChars(path, kUCharHTTPPath);
    return UChars(path.substr(0, query), kUCharHTTPPath) && UChars(path.substr(query + 1), kUCharSearch);
}

bool FtpPart(Text t) {
    if (!BeginsWithSlashes(t) || t.size() <= 2) return false;
    std::size_t const slash = FirstSlash(t);
    if (!Login(Authority(t, slash))) return false;
    if (slash == npos) return true;
    Text const path = t.substr(slash + 1);
    if (path.find(';') == npos) return UChars(path, kUCharFTP);
    std::size_t const type = path.find(kFType);
    if (type == npos || type + kFType.size() + 1 != path.size()) return false;
    return kFTypeFTP.find(path.back()) != npos && UChars(path.substr(0, type), kUCharFTP);
}

bool TelnetPart(Text t) {
    if (!BeginsWithSlashes(t) || t.size() <= 2) return false;
    std::size_t const slash = FirstSlash(t);
    // A single "/" may close the address, with nothing after it.
    if (slash != npos && slash + 1 != t.size()) return false;
    return Login(Authority(t, slash));
}

bool FilePart(Text t) {
    if (!BeginsWithSlashes(t) || t.size() <= 2) return false;
    std::size_t const slash = FirstSlash(t);
    // The slash after the host is required, though the host may be empty: in "///tmp" it is found
    // at index 2 and the authority has length 0, which Host accepts.
    if (slash == npos) return false;
    Text const authority = Authority(t, slash);
    if (authority != u"localhost" && !Host(authority)) return false;
    return UChars(t.substr(slash + 1), kUCharFTP);
}

bool MailtoPart(Text t) {
    std::size_t const at = t.find('@');
    Text const local = at == npos ? Text() : t.substr(0, at);
    return LocalPart(local) && Domain(After(t, at));
}

// Group names: RFC 1738's letters, digits, "-", ".", "+" and "_" after a first letter.
bool NewsGroupCharacter(UChar c) {
    return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '+' || c == '_';
}

bool NewsPart(Text t) {
    if (t.empty()) return false;
    if (t.size() == 1) return t[0] == '*';
    std::size_t const at = t.find('@');
    // An "@" marks a message identifier rather than a group. It is tested before the first-letter
    // rule, so "12@host" passes although it starts with a digit.
    if (at != npos) return XChar(t.substr(0, at)) && Host(t.substr(at + 1));
    if (!IsAsciiLetter(t[0])) return false;
    for (UChar c : t.substr(1))
        if (!NewsGroupCharacter(c)) return false;
    return true;
}

bool GopherPart(Text t) {
    if (!BeginsWithSlashes(t) || t.size() <= 2) return false;
    std::size_t const slash = FirstSlash(t);
    if (!HostPort(Authority(t, slash))) return false;
    if (slash == npos) return true;
    Text const rest = t.substr(slash + 1);
    if (rest.empty()) return true;
    // "%09" is itself a valid escape, so the text is cut there before any character test; XChar on
    // the whole would let the search part through with characters its own set excludes.
    // "0a%09b%09c" becomes "0a", "b" and "c".
    std::size_t const tab = rest.find(kGopherTab);
    if (tab == npos) return XChar(rest);
    if (!XChar(rest.substr(0, tab))) return false;
    Text const search = rest.substr(tab + kGopherTab.size());
    std::size_t const tab2 = search.find(kGopherTab);
    if (tab2 == npos) return UChars(search, kUCharSearch);
    return UChars(search.substr(0, tab2), kUCharSearch) && XChar(search.substr(tab2 + kGopherTab.size()));
}

int SchemeType(Text scheme) {
    for (int i = 0; i < Validation::kSchemeOther; ++i)
        if (scheme == Text(kProtocols[i])) return i;
    return Validation::kSchemeOther;
}

bool SchemePart(Text part, Text scheme) {
    switch (SchemeType(scheme)) {
        case kHTTP:
        case kHTTPS:
            return HttpPart(part);
        case kFTP:
            return FtpPart(part);
        case kNEWS:
            return NewsPart(part);
        case kTELNET:
            return TelnetPart(part);
        case kGOPHER:
            return GopherPart(part);
        case kFILE:
            return FilePart(part);
        case kMAILTO:
            return MailtoPart(part);
        default:  // finger and every other scheme
            return GenericPart(part);
    }
}

bool Url(Text t) {
    std::size_t const colon = SchemeColon(t);
    if (colon == npos) return false;
    Text const scheme = t.substr(0, colon);
    return SchemeCharacters(scheme) && SchemePart(t.substr(colon + 1), scheme);
}

}  // namespace

}  // namespace validation

using namespace validation;

bool Validation::ValidateUrl() const {
    return fSubject && Url(View(*fSubject));
}
bool Validation::ValidateUrl(icu::UnicodeString const& text) {
    return Url(View(text));
}
bool Validation::ValidateUrl(UChar const* text) {
    return Url(View(text));
}

bool Validation::ValidateUrlScheme() const {
    if (!fSubject) return false;
    Text const t = View(*fSubject);
    std::size_t const colon = SchemeColon(t);
    return colon != npos && SchemeCharacters(t.substr(0, colon));
}
bool Validation::ValidateUrlScheme(icu::UnicodeString const& text) {
    return SchemeCharacters(View(text));
}
bool Validation::ValidateUrlScheme(UChar const* text) {
    Text const t = View(text);
    return !t.empty() && SchemeCharacters(t);
}

bool Validation::ValidateUrlSchemePart() const {
    if (!fSubject) return false;
    Text const t = View(*fSubject);
    std::size_t const colon = SchemeColon(t);
    // The two cuts differ: the part starts after the first colon wherever it stands, while the
    // scheme needs that colon at 2 or later. "a:xyz" therefore has an empty scheme and its part
    // "xyz" is tested by the generic grammar; without a colon the part is empty and fails.
    return SchemePart(After(t, t.find(':')), colon == npos ? Text() : t.substr(0, colon));
}
bool Validation::ValidateUrlSchemePart(icu::UnicodeString const& part, icu::UnicodeString const& scheme) {
    return SchemePart(View(part), View(scheme));
}

icu::UnicodeString Validation::GetUrlScheme() const {
    return fSubject ? GetUrlScheme(*fSubject) : icu::UnicodeString();
}
icu::UnicodeString Validation::GetUrlScheme(icu::UnicodeString const& text) {
    Text const t = View(text);
    std::size_t const colon = SchemeColon(t);
    return colon == npos ? icu::UnicodeString() : String(t.substr(0, colon));
}
icu::UnicodeString Validation::GetUrlScheme(UChar const* text) {
    Text const t = View(text);
    std::size_t const colon = SchemeColon(t);
    return colon == npos ? icu::UnicodeString() : String(t.substr(0, colon));
}

icu::UnicodeString Validation::GetUrlSchemePart() const {
    return fSubject ? GetUrlSchemePart(*fSubject) : icu::UnicodeString();
}
// For "a:b" this gives "b" although GetUrlScheme gives an empty text, since no minimum position
// applies here.
icu::UnicodeString Validation::GetUrlSchemePart(icu::UnicodeString const& text) {
    return String(After(View(text), View(text).find(':')));
}
icu::UnicodeString Validation::GetUrlSchemePart(UChar const* text) {
    return String(After(View(text), View(text).find(':')));
}

int Validation::GetSchemeType(icu::UnicodeString const& scheme) {
    return SchemeType(View(scheme));
}

bool Validation::ValidateUrlSchemePartGeneric(icu::UnicodeString const& part) {
    return GenericPart(View(part));
}
bool Validation::ValidateUrlSchemePartHTTP(icu::UnicodeString const& part) {
    return HttpPart(View(part));
}
bool Validation::ValidateUrlSchemePartFTP(icu::UnicodeString const& part) {
    return FtpPart(View(part));
}
bool Validation::ValidateUrlSchemePartTELNET(icu::UnicodeString const& part) {
    return TelnetPart(View(part));
}
bool Validation::ValidateUrlSchemePartFILE(icu::UnicodeString const& part) {
    return FilePart(View(part));
}
bool Validation::ValidateUrlSchemePartMAILTO(icu::UnicodeString const& part) {
    return MailtoPart(View(part));
}
bool Validation::ValidateUrlSchemePartNEWS(icu::UnicodeString const& part) {
    return NewsPart(View(part));
}
bool Validation::ValidateUrlSchemePartGOPHER(icu::UnicodeString const& part) {
    return GopherPart(View(part));
}

bool Validation::ValidateLogin(icu::UnicodeString const& text) {
    return Login(View(text));
}
// Checks one of the two at a time; "user:pw" fails because ":" is not in the set.
bool Validation::ValidatePasswordUser(icu::UnicodeString const& text) {
    return UChars(View(text), kUCharPassUser);
}
bool Validation::ValidateHostPort(icu::UnicodeString const& text) {
    return HostPort(View(text));
}
bool Validation::ValidateHost(icu::UnicodeString const& text) {
    return Host(View(text));
}
bool Validation::ValidateDomainLabel(icu::UnicodeString const& text) {
    return DomainLabel(View(text));
}
bool Validation::ValidateTopLabel(icu::UnicodeString const& text) {
    return TopLabel(View(text));
}
bool Validation::ValidatePort(icu::UnicodeString const& text) {
    return Port(View(text));
}
bool Validation::ValidatePort(UChar const* text) {
    return Port(View(text));
}
bool Validation::ValidateXChar(UChar const* text) {
    return XChar(View(text));
}
// A null extra is an empty set, which leaves unreserved characters and escapes.
bool Validation::ValidateUChar(UChar const* text, UChar const* extra) {
    return UChars(View(text), View(extra));
}
bool Validation::ValidateEscape(UChar const* text) {
    Text const t = View(text);
    // EscapeAt accepts an escape with more text after it, so the length has to be tested
    // separately.
    return t.size() == 3 && EscapeAt(t, 0);
}
bool Validation::ValidateUnreserved(UChar c) {
    return Unreserved(c);
}
bool Validation::ValidateReserved(UChar c) {
    return Reserved(c);
}

}  // namespace orvik
