/*
 * Builds the opening lines of HTTP responses in UTF-16 and in 8-bit text, and looks up host names
 * and IPv4 addresses. The UTF-16 form joins pieces widened at compile time with the caller's
 * texts, while the 8-bit form appends its pieces one after another. Status texts, content types,
 * realms and header values pass through AppendSafe or HeaderSafe, which drop control characters;
 * the constant pieces bring the line ends. The functions that start a header clear their output
 * first and stop after a CR LF, so AppendHeaderLine can add further lines behind them. The lookups
 * write into the caller's string and keep no state between calls.
 */
#include "server/ResponseHeaders.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace orvik {

namespace {

bool IsControl(UChar c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// Bytes of C1 code points are UTF-8 continuation bytes in 8-bit text, so only C0 and DEL go.
bool IsControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Alternates two scans: one finds a run to keep, the next skips a run of control characters. For
// "a\r\nb" it appends "a", skips two units and appends "b". A null text adds nothing.
void AppendSafe(icu::UnicodeString& out, UChar const* text) {
    if (!text) return;
    // Runs without a control character go in whole.
    while (*text) {
        UChar const* run = text;
        while (*text && !IsControl(*text)) ++text;
        if (text > run) out.append(run, static_cast<int32_t>(text - run));
        while (*text && IsControl(*text)) ++text;
    }
}

void AppendSafe(CharBuffer& out, char const* text) {
    if (!text) return;
    for (; *text; ++text)
        if (!IsControlByte(static_cast<unsigned char>(*text))) out += *text;
}

// Official name of a host entry, through the reentrant resolver.
bool OfficialName(char const* host, std::string& name) {
    addrinfo hints{};
    // With this flag the resolver puts the canonical name into the first entry of its list, so the
    // later entries need no look.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (!host || !*host || ::getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
    bool const ok = found && found->ai_canonname && *found->ai_canonname;
    // The name is copied before the list is freed, because ai_canonname points into memory that
    // freeaddrinfo releases.
    if (ok) name = found->ai_canonname;
    ::freeaddrinfo(found);
    return ok;
}

bool LocalName(char* buffer, std::size_t size) {
    if (::gethostname(buffer, size) != 0) return false;
    // gethostname need not end a truncated name with a NUL, so the last byte is set here; size
    // must be at least 1.
    buffer[size - 1] = 0;
    return true;
}

// ASCII pieces widened to code units at compile time.
struct Widened {
    // The longest text, kOKHeader, takes 95 units. A longer one that overran the array would not
    // be a constant expression, so it would stop the build.
    UChar units[128] = {};
    int32_t length = 0;
};

constexpr Widened Widen(std::initializer_list<char const*> pieces) {
    Widened out;
    for (char const* piece : pieces)
        for (; *piece; ++piece) out.units[out.length++] = static_cast<unsigned char>(*piece);
    return out;
}

constexpr char kServerBefore[] = "\r\nServer: ";
constexpr char kServerAfter[] = "\r\nMIME-Version: 1.0\r\nContent-type: ";
constexpr char kDefaultTypeLine[] = "text/html; charset=UTF-8\r\n";
constexpr Widened kServerLines = Widen({kServerBefore, kServerName, kServerAfter});
constexpr Widened kDefaultType = Widen({kDefaultTypeLine});
// The header nearly every request starts with (200, "OK", the default type), in one piece.
constexpr Widened kOKHeader =
    Widen({"HTTP/1.0 200 OK", kServerBefore, kServerName, kServerAfter, kDefaultTypeLine});
constexpr UChar kLineEnd[] = u"\r\n";

void AppendStatusLine(icu::UnicodeString& out, unsigned status) {
    // Nine fixed units, at most ten digits of a 32-bit status and one blank make 20, which fits in
    // 24.
    UChar line[24] = {u'H', u'T', u'T', u'P', u'/', u'1', u'.', u'0', u' '};
    int32_t length = 9;
    UChar digits[10];
    int n = 0;
    // The digits come out lowest first and are copied backwards: 401 is stored as 1, 0, 4 and
    // written as 401. The do loop gives status 0 its one digit.
    do digits[n++] = static_cast<UChar>(u'0' + status % 10);
    while ((status /= 10) != 0);
    while (n > 0) line[length++] = digits[--n];
    line[length++] = u' ';
    out.append(line, length);
}

}  // namespace

void CreateResponseHeader(icu::UnicodeString& out, unsigned status, UChar const* statusText,
                          UChar const* contentType) {
    out.remove();  // also makes a bogus string valid
    // The comparisons stop at the first mismatch, so a shorter status text is not read past its
    // NUL.
    if (status == 200 && statusText && statusText[0] == u'O' && statusText[1] == u'K' && statusText[2] == 0 &&
        (!contentType || !*contentType)) {
        out.append(kOKHeader.units, kOKHeader.length);
        return;
    }
    AppendStatusLine(out, status);
    AppendSafe(out, statusText);
    out.append(kServerLines.units, kServerLines.length);
    if (contentType && *contentType) {
        AppendSafe(out, contentType);
        out.append(kLineEnd, 2);
    } else {
        out.append(kDefaultType.units, kDefaultType.length);
    }
}

void CreateResponseHeader(CharBuffer& out, unsigned status, char const* statusText, char const* contentType) {
    out.Reset();
    char number[16];
    std::snprintf(number, sizeof number, "%u", status);
    out.Append("HTTP/1.0 ");
    out.Append(number);
    out.Append(" ");
    AppendSafe(out, statusText);
    out.Append("\r\nServer: ");
    out.Append(kServerName);
    out.Append("\r\nMIME-Version: 1.0\r\nContent-type: ");
    AppendSafe(out, contentType && *contentType ? contentType : "text/html");
    out.Append("\r\n");
}

void UnauthorizedHeader(CharBuffer& out, char const* realm) {
    out.Reset();
    out.Append("HTTP/1.1 401 NOT AUTHORIZED\r\nWWW-Authenticate: Basic realm=");
    AppendSafe(out, realm);
    out.Append("\r\n");
}

icu::UnicodeString HeaderSafe(icu::UnicodeString const& text) {
    // Most texts hold no control character and are kept whole; the others are copied without them.
    UChar const* const units = text.getBuffer();
    // A bogus string has no buffer: its length counts as 0 here, and the result is an empty, valid
    // string.
    int32_t const length = units ? text.length() : 0;
    int32_t clean = 0;
    while (clean < length && !IsControl(units[clean])) ++clean;
    if (clean == length) return units ? text : icu::UnicodeString();
    icu::UnicodeString out(units, clean);
    // units[clean] is the first control character, so copying resumes one unit behind it.
    for (int32_t i = clean + 1; i < length; ++i)
        if (!IsControl(units[i])) out.append(units[i]);
    return out;
}

void MakeHeaderSafe(CharBuffer& text) {
    CharBuffer out;
    AppendSafe(out, text.Data());
    text = out;
}

void AppendHeaderLine(icu::UnicodeString& header, icu::UnicodeString const& name,
                      icu::UnicodeString const& value) {
    header.append(HeaderSafe(name)).append(u": ").append(HeaderSafe(value)).append(u"\r\n");
}

void GetHostOfficialName(char const* host, icu::UnicodeString& out) {
    std::string name;
    if (OfficialName(host, name))
        out = icu::UnicodeString::fromUTF8(name);
    else
        out = icu::UnicodeString(u"localhost");
}

void GetHostIPv4(char const* host, icu::UnicodeString& out) {
    if (!host || !*host) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return;
    // Takes the first entry that converts to text; breaking out still reaches freeaddrinfo below.
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        char text[INET_ADDRSTRLEN];
        auto const* address = reinterpret_cast<sockaddr_in const*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
            out = icu::UnicodeString(text, -1, icu::UnicodeString::kInvariant);
            break;
        }
    }
    ::freeaddrinfo(found);
}

void GetLocalHostName(icu::UnicodeString& out) {
    char name[256];
    if (!LocalName(name, sizeof name)) {
        out = icu::UnicodeString(u"localhost");
        return;
    }
    // The system's own name is resolved once more, so the result can be fuller than what
    // gethostname gave. When that lookup fails, the result is "localhost" and not the system's
    // name.
    GetHostOfficialName(name, out);
}

void GetLocalHostIP(icu::UnicodeString& out) {
    char name[256];
    if (LocalName(name, sizeof name)) GetHostIPv4(name, out);
}

}  // namespace orvik
