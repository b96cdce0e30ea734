/*
 * Pins down the exact header text the server helpers produce, in a UTF-16 icu::UnicodeString and
 * in a narrow CharBuffer. Wide results go through Utf8 so they can be compared with plain
 * literals, while narrow ones are compared directly. Several tests reuse one output object or
 * start it with old text, so the whole-text comparisons also prove that CreateResponseHeader and
 * UnauthorizedHeader replace what was there, whereas AppendHeaderLine adds to it. The last test
 * covers host lookups, where some answers depend on the machine.
 */
#include "server/ResponseHeaders.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

// toUTF8String appends to its target, so the result starts from an empty string.
std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

TEST(ResponseHeaders, BothFormsAndTheirDefaultContentTypes) {
    icu::UnicodeString wide;
    // ICU ignores appends to a bogus string, so the builder must reset its output before adding
    // the first part.
    wide.setToBogus();
    CreateResponseHeader(wide, 404, u"Not Found", u"");
    EXPECT_EQ(Utf8(wide),
              "HTTP/1.0 404 Not Found\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\n"
              "Content-type: text/html; charset=UTF-8\r\n");
    CreateResponseHeader(wide, 200, u"OK", u"image/gif");
    EXPECT_EQ(Utf8(wide),
              "HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: image/gif\r\n");

    CharBuffer narrow("old text", -1);
    // An empty type picks the default here too, but the narrow default has no charset, unlike the
    // wide one.
    CreateResponseHeader(narrow, 500, "INTERNAL SERVER ERROR", "");
    EXPECT_STREQ(narrow.Data(),
                 "HTTP/1.0 500 INTERNAL SERVER ERROR\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\n"
                 "Content-type: text/html\r\n");
    CreateResponseHeader(narrow, 200, "OK", nullptr);
    EXPECT_TRUE(narrow.EndsWith("Content-type: text/html\r\n"));

    // The quotes around the realm come from the caller; UnauthorizedHeader adds none of its own.
    UnauthorizedHeader(narrow, "\"Orvik Security\"");
    EXPECT_STREQ(narrow.Data(),
                 "HTTP/1.1 401 NOT AUTHORIZED\r\nWWW-Authenticate: Basic realm=\"Orvik Security\"\r\n");
}

// The usual answer's header is made in one piece; its neighbours are built from their parts.
TEST(ResponseHeaders, TheUsualHeaderAndItsNeighboursReadAsTheirParts) {
    struct Case {
        unsigned status;
        char16_t const* text;
        char16_t const* type;
        char const* expected;
    } const cases[] = {
        {200, u"OK", u"",
         "HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; "
         "charset=UTF-8\r\n"},
        {200, u"OK", nullptr,
         "HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; "
         "charset=UTF-8\r\n"},
        {200, u"OK", u"text/plain",
         "HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/plain\r\n"},
        {200, u"OKAY", u"",
         "HTTP/1.0 200 OKAY\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; "
         "charset=UTF-8\r\n"},
        {200, u"O", u"",
         "HTTP/1.0 200 O\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; "
         "charset=UTF-8\r\n"},
        {200, nullptr, u"",
         "HTTP/1.0 200 \r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; "
         "charset=UTF-8\r\n"},
        {201, u"OK", u"",
         "HTTP/1.0 201 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; "
         "charset=UTF-8\r\n"},
    };
    // "O" and "OKAY" sit either side of "OK" in length, and 201 changes just the status, so a
    // shortcut that matched a prefix or ignored one argument would fail. A null text still leaves
    // the space after the status.
    for (Case const& c : cases) {
        icu::UnicodeString header(u"what was there before");
        CreateResponseHeader(header, c.status, c.text, c.type);
        EXPECT_EQ(Utf8(header), c.expected)
            << c.status << " " << (c.text ? Utf8(icu::UnicodeString(c.text)) : "(none)");
    }
}

TEST(ResponseHeaders, ControlCharactersNeverSplitAHeader) {
    icu::UnicodeString wide;
    // Control characters are dropped with no space put in their place, so "OK\r\nSet-Cookie"
    // becomes "OKSet-Cookie" and stays on the status line. Markup such as <script> passes through
    // unchanged.
    CreateResponseHeader(wide, 200, u"OK\r\nSet-Cookie: a=b", u"text/plain\r\n\r\n<script>");
    EXPECT_EQ(Utf8(wide),
              "HTTP/1.0 200 OKSet-Cookie: a=b\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\n"
              "Content-type: text/plain<script>\r\n");

    CharBuffer narrow;
    CreateResponseHeader(narrow, 200, "O\nK", "text/plain\x7f\r\nX: y");
    EXPECT_STREQ(
        narrow.Data(),
        "HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/plainX: y\r\n");
    UnauthorizedHeader(narrow, "r\r\nLocation: /evil");
    EXPECT_STREQ(narrow.Data(),
                 "HTTP/1.1 401 NOT AUTHORIZED\r\nWWW-Authenticate: Basic realm=rLocation: /evil\r\n");

    icu::UnicodeString header(u"HTTP/1.0 200 OK\r\n");
    // Tab and U+0085 are control characters and go; U+2028 is not one and stays. The value's own
    // line end is removed too, so the single one in the result is added by AppendHeaderLine.
    AppendHeaderLine(header, u"X-Name", icu::UnicodeString(u"caf\u00e9\u0085\u2028\tend\r\n"));
    EXPECT_EQ(Utf8(header), "HTTP/1.0 200 OK\r\nX-Name: caf\u00e9\u2028end\r\n");
    // Covers controls at both ends and in the middle, text with nothing to remove, and input that
    // ends up or starts out empty.
    for (auto const& [text, safe] : {std::pair{u"\u0001\u009fa\rb\u007f", "ab"}, std::pair{u"clean", "clean"},
                                     std::pair{u"\n", ""}, std::pair{u"", ""}})
        EXPECT_EQ(Utf8(HeaderSafe(icu::UnicodeString(text))), safe);

    CharBuffer bytes("a\r\nb\xc3\xa9", -1);  // UTF-8 bytes stay
    // Edits the buffer in place, where HeaderSafe returns the filtered text.
    MakeHeaderSafe(bytes);
    EXPECT_STREQ(bytes.Data(), "ab\xc3\xa9");
}

TEST(ResponseHeaders, HostNameAndAddress) {
    icu::UnicodeString name(u"unset");
    GetHostOfficialName("", name);
    EXPECT_EQ(Utf8(name), "localhost");
    GetHostOfficialName(nullptr, name);
    EXPECT_EQ(Utf8(name), "localhost");

    // Unlike the name lookup, an empty host leaves the output as it was, so "kept" must survive.
    icu::UnicodeString address(u"kept");
    GetHostIPv4("", address);
    EXPECT_EQ(Utf8(address), "kept");
    GetHostIPv4("127.0.0.1", address);
    EXPECT_EQ(Utf8(address), "127.0.0.1");

    // The machine decides this name, so the test can ask no more than that it isn't empty.
    GetLocalHostName(name);
    EXPECT_FALSE(name.isEmpty());
    GetLocalHostIP(address);  // whatever the machine answers, never an empty text
    EXPECT_FALSE(address.isEmpty());
}

}  // namespace
}  // namespace orvik
