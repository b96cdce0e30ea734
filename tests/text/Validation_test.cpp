/*
 * Drives the Validation checks for email addresses, dotted quads and URLs from tables of text and
 * expected verdict. Several checks exist both as static functions on a text and as methods on an
 * object built from a pointer to the text; the tests compare these forms where they agree and pin
 * down where they differ on empty text. URL rows keep scheme and part separate, so that one row
 * can test the joined URL and then the part under its scheme's grammar. The last test ignores
 * verdicts and looks only for reads outside the text.
 */
#include "text/Validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace orvik {
namespace {

using icu::UnicodeString;

struct Case {
    UnicodeString text;
    bool valid;
};

// Makes readable failure messages. toUTF8String appends to out and returns a reference to it, so
// the string is copied into the return value before out is destroyed.
std::string Utf8(UnicodeString const& s) {
    std::string out;
    return s.toUTF8String(out);
}

TEST(ValidationEmailTest, Addresses) {
    Case const cases[] = {
        {u"ab.cd@ef", true},     {u"ab@", false},
        {u"@ef", false},         {u"ab.cd", false},
        {u"a@b@c", false},       {u"\"a b\"@ef.gh", true},
        {u"a@[10.0.0.1]", true}, {u"a@#123.b", true},
        {u"a@b..c", false},      {u"", false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Validation::ValidateEmail(c.text), c.valid) << Utf8(c.text);
        // The three forms agree.
        Validation const subject(&c.text);
        EXPECT_EQ(subject.ValidateEmail(), c.valid) << Utf8(c.text);
        // getTerminatedBuffer is not const, since it may have to write the closing NUL, so it is
        // called on a temporary copy of the const row. The temporary lives until the full
        // expression ends, which keeps the pointer good during the call.
        EXPECT_EQ(Validation::ValidateEmail(UnicodeString(c.text).getTerminatedBuffer()), c.valid);
    }
    UnicodeString const address(u"ab.cd@ef");
    Validation const v(&address);
    EXPECT_EQ(v.GetEmailLocalPart(), u"ab.cd");
    EXPECT_EQ(v.GetEmailDomain(), u"ef");
    EXPECT_TRUE(v.ValidateEmailLocalPart());
    EXPECT_TRUE(v.ValidateEmailDomain());
    // Without an "@" neither part exists, and both getters return empty text instead of the whole
    // input.
    EXPECT_EQ(Validation::GetEmailLocalPart(u"nothing"), u"");
    EXPECT_EQ(Validation::GetEmailDomain(u"nothing"), u"");
    // The domain starts after the first "@" and keeps any later one, which agrees with the table
    // row that rejects "a@b@c".
    EXPECT_EQ(Validation::GetEmailDomain(u"a@b@c"), u"b@c");
    // An object without a subject fails each check, even the two part checks whose static text
    // forms pass empty text.
    EXPECT_FALSE(Validation().ValidateEmail());
    EXPECT_FALSE(Validation().ValidateEmailLocalPart());
    EXPECT_FALSE(Validation().ValidateEmailDomain());
    // The subject forms need a non-empty part and an "@"; the text forms pass the empty text.
    UnicodeString const noAt(u"abc"), emptyDomain(u"abc@");
    // "abc" would be a good local part, but with no "@" in the subject there is none to check. The
    // same characters pass in "abc@", whose empty domain is then what fails.
    EXPECT_FALSE(Validation(&noAt).ValidateEmailLocalPart());
    EXPECT_FALSE(Validation(&emptyDomain).ValidateEmailDomain());
    EXPECT_TRUE(Validation(&emptyDomain).ValidateEmailLocalPart());
    EXPECT_TRUE(Validation::ValidateEmailLocalPart(UnicodeString()));
    EXPECT_TRUE(Validation::ValidateEmailDomain(UnicodeString()));
}

// A local part is either bare or quoted as a whole. In bare text a full stop may not come first or
// follow another, though it may come last, and a space or "<" passes only right after a backslash.
// Inside quotes a space needs no escape, but a quote or a carriage return does, and the quotes may
// not be empty.
TEST(ValidationEmailTest, LocalParts) {
    Case const cases[] = {
        {u"ab", true},
        {u".ab", false},
        {u"a..b", false},
        {u"ab.", true},
        {u".", false},
        {u"a\\.b", true},  // escaped full stop
        {u"a b", false},
        {u"a\\ b", true},
        {u" ab", false},  // nothing before the first character to escape it
        {u"a<b", false},
        {u"a\\<b", true},
        {u"a\\\u00E9b", true},
        {u"a\u00E9b", false},
        {u"!#$%&'*+-/=?^_`{|}~", true},
        {u"a\\", true},
        {u"\"a b\"", true},
        {u"\"\"", false},
        {u"\"", false},
        {u"\"a\"b\"", false},
        {u"\"a\\\"b\"", true},
        {u"\"a\rb\"", false},
        {u"\"a\\\rb\"", true},
        {u"\"ab", false},
        {u"", true},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Validation::ValidateEmailLocalPart(c.text), c.valid) << Utf8(c.text);
}

TEST(ValidationEmailTest, Domains) {
    Case const cases[] = {
        {u"[10.0.0.1]", true},   {u"[10.0.0.256]", false},
        {u"[1.2.3]", false},     {u"[255.255.255.255]", true},
        {u"[0001.2.3.4]", true}, {u"[00001.2.3.4567]", false},  // no "]" within 17 characters
        {u"[10.0.0.1", false},   {u"[10.0.0.1].a", true},
        {u"#12345", true},       {u"#", true},
        {u"#12a", false},        {u"a.#1.b", true},
        {u"a_b.c", false},       {u"-a-.c", true},
        {u"a.b.", true},         {u".a", false},
        {u"a..b", false},        {u"a#b", false},
        {u"a]b", false},         {u"a b", false},
        {u"\u00E9.com", false},  {u"", true},
    };
    for (Case const& c : cases) EXPECT_EQ(Validation::ValidateEmailDomain(c.text), c.valid) << Utf8(c.text);
}

// Exactly three full stops are required, and each number is judged by value, so leading zeros are
// fine and 256 is one too many. The row with twenty nines exceeds even 64 bits: a sum that wrapped
// round could land back within 0 to 255 and pass.
TEST(ValidationIPAddressTest, DottedQuads) {
    Case const cases[] = {
        {u"10.0.0.1", true},
        {u"1.2.3", false},
        {u"1.2.3.4.5", false},
        {u"1..2.3", true},  // the empty number counts as 0
        {u"...", true},
        {u"01.002.3.4", true},
        {u"255.255.255.255", true},
        {u"256.1.1.1", false},
        {u"1.2.3.99999999999999999999", false},
        {u"1.2.3.-4", false},
        {u"1.2.3.4 ", false},
        {u"\u0661.2.3.4", true},  // a decimal digit by the Unicode property
        {u"", false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Validation::ValidateIPAddress(c.text), c.valid) << Utf8(c.text);
        EXPECT_EQ(Validation::ValidateIPAddress(UnicodeString(c.text).getTerminatedBuffer()), c.valid);
    }
}

// Each row: scheme ":" part, and whether the URL is valid.
struct UrlCase {
    char16_t const* scheme;
    char16_t const* part;
    bool valid;
};

// Each row is checked as a whole URL through the static form and the object form. If the scheme is
// acceptable, the part is then checked alone under that scheme and must give the same verdict.
void ExpectUrls(std::initializer_list<UrlCase> cases) {
    for (UrlCase const& c : cases) {
        // Starting from a UnicodeString makes each + a string join; two plain char16_t pointers
        // cannot be added.
        UnicodeString const url = UnicodeString(c.scheme) + u":" + c.part;
        EXPECT_EQ(Validation::ValidateUrl(url), c.valid) << Utf8(url);
        EXPECT_EQ(Validation(&url).ValidateUrl(), c.valid) << Utf8(url);
        // Where the scheme itself is refused, the part alone may still pass its grammar.
        bool const schemeValid =
            Validation::ValidateUrlScheme(c.scheme) && Validation::GetUrlScheme(url) == c.scheme;
        // Both conditions matter. "HTTP" fails the scheme check itself, while for "a:b"
        // GetUrlScheme returns empty text, which differs from "a". In such rows the expected false
        // comes from the scheme and says nothing about the part.
        if (schemeValid) {
            EXPECT_EQ(Validation::ValidateUrlSchemePart(UnicodeString(c.part), UnicodeString(c.scheme)),
                      c.valid)
                << Utf8(url);
        }
    }
}

TEST(ValidationUrlTest, Http) {
    ExpectUrls({
        {u"http", u"//h1/a/b?x=1&y=2", true},
        {u"http", u"//h1", true},
        {u"http", u"//10.1.2.3/", true},
        {u"http", u"//h1:8080/", true},  // a port, as in the other schemes with a host
        {u"http", u"//h1:8080", true},
        {u"http", u"//h1:65536/", false},
        {u"http", u"//h1:80a/", false},
        {u"http", u"//u@h1/", false},
        {u"http", u"//h1/a//b", false},
        {u"http", u"//h1//a", true},
        {u"http", u"//h1/a%20b", true},
        {u"http", u"//h1/a%20", true},
        {u"http", u"//h1/a%2", false},
        {u"http", u"//h1/a%zz", false},
        {u"http", u"//h1/a b", false},
        {u"http", u"//h1/a?b c", false},
        {u"http", u"//h1/a?b/c", false},  // "/" is no search character
        {u"http", u"//h1/;:@&=?;:@&=", true},
        {u"http", u"h1/a", false},
        {u"http", u"//", false},
        {u"http", u"", false},
        {u"http", u"//1h/", false},
        {u"http", u"//a-1.b2/", true},
        {u"http", u"//a.2b/", false},
        {u"http", u"//a-.bc/", false},
        {u"http", u"//a.bc./", true},
        {u"http", u"//a.b-/", false},
        {u"http", u"//a_b.c/", false},
        {u"https", u"//h1/a", true},
        {u"https", u"//u@h1/", false},
    });
}

// A semicolon in the path is accepted only as the start of a closing ";ftype=" with one permitted
// letter, so "f;type=a" and "f;x;ftype=a" both fail. In the user name the semicolon is an ordinary
// character.
TEST(ValidationUrlTest, Ftp) {
    ExpectUrls({
        {u"ftp", u"//u:p@h1/dir/f;ftype=a", true},
        {u"ftp", u"//u:p@h1/dir/f;ftype=D", true},
        {u"ftp", u"//u:p@h1/f;ftype=x", false},
        {u"ftp", u"//u:p@h1/f;ftype=", false},
        {u"ftp", u"//u:p@h1/f;type=a", false},
        {u"ftp", u"//u:p@h1/f;ftype=aa", false},
        {u"ftp", u"//u:p@h1/f;x;ftype=a", false},
        {u"ftp", u"//u:p q@h1/", false},  // the password holds a space
        {u"ftp", u"//u q:p@h1/", false},
        {u"ftp", u"//u;?&=:p%41@h1:21/a/b?c", true},
        {u"ftp", u"//u:p@h1", true},
        {u"ftp", u"//h1/a//b", false},
        {u"ftp", u"h1/a", false},
        {u"ftp", u"//", false},
    });
}

// What may follow the host depends on the scheme: telnet allows a single slash and no more, while
// file demands a slash and refuses a port. News text with an "@" is judged as an article with a
// host, other text as a group name or "*". In gopher "%09" separates the fields, and a space is
// refused in each of them.
TEST(ValidationUrlTest, TelnetFileMailtoNewsGopher) {
    ExpectUrls({
        {u"telnet", u"//u@h1:23", true},
        {u"telnet", u"//h1/", true},
        {u"telnet", u"//h1/x", false},
        {u"telnet", u"//u:p@h1:99999", false},
        {u"telnet", u"//", false},
        {u"file", u"//localhost/etc/f", true},
        {u"file", u"///etc/f", true},  // empty authority
        {u"file", u"//h1", false},     // no slash after the authority
        {u"file", u"//h1.example/a?b", true},
        {u"file", u"//h1:80/a", false},
        {u"file", u"//h1/a b", false},
        {u"file", u"etc/f", false},
        {u"mailto", u"ab.cd@ef", true},
        {u"mailto", u"ab cd@ef", false},
        {u"mailto", u"ab@e_f", false},
        {u"news", u"*", true},
        {u"news", u"x", false},
        {u"news", u"", false},
        {u"news", u"abc@h1", true},  // an article
        {u"news", u"a b@h1", false},
        {u"news", u"abc@h_1", false},
        {u"news", u"comp.lang.c++", true},
        {u"news", u"alt.a-b_c.2", true},
        {u"news", u"1comp", false},
        {u"news", u"comp lang", false},
        {u"news", u"comp:lang", false},
        {u"gopher", u"//h1:70/1sel%09query", true},
        {u"gopher", u"//h1:70/", true},
        {u"gopher", u"//h1:70", true},
        {u"gopher", u"//h1/1sel", true},
        {u"gopher", u"//h1/1sel%09a b", false},
        {u"gopher", u"//h1/1sel%09query%09+plus", true},
        {u"gopher", u"//h1/1sel%09query%09a b", false},
        {u"gopher", u"//h1/1 sel", false},
        {u"gopher", u"//u@h1/", false},
        {u"gopher", u"//", false},
    });
}

// For schemes such as "xyz", a part starting with "//" must have a valid login after it; "//"
// alone is refused and does not fall back to being opaque text. Other parts only need permitted
// characters and whole escapes, and may not be empty.
TEST(ValidationUrlTest, GenericAndSchemes) {
    ExpectUrls({
        {u"finger", u"//u@h1/any", true},
        {u"xyz", u"//u@h1/any", true},
        {u"xyz", u"opaque;data", true},
        {u"xyz", u"a b", false},
        {u"xyz", u"a%41", true},
        {u"xyz", u"a%4", false},
        {u"xyz", u"//", false},
        {u"xyz", u"", false},
        {u"xyz", u"//u:p@h1:8/a b", false},
        {u"xyz", u"//h1", true},
        {u"a1+b", u"x", true},
        {u"a.b-c", u"x", true},
        {u"HTTP", u"//h1/", false},  // scheme characters are lower case only
        {u"a", u"b", false},         // a scheme has two characters at least
        {u"a_b", u"x", false},
    });
    EXPECT_FALSE(Validation::ValidateUrl(u"nocolon"));
    // The colon is there but the scheme before it is empty, and that is enough to refuse the URL,
    // although ValidateUrlScheme on an empty UnicodeString passes.
    EXPECT_FALSE(Validation::ValidateUrl(u":x"));
    EXPECT_FALSE(Validation().ValidateUrl());
    EXPECT_EQ(Validation::GetUrlScheme(u"ab:cd"), u"ab");
    // One character before the colon is too short to be reported as a scheme, yet the text is
    // still split there: the part of "a:b" is "b".
    EXPECT_EQ(Validation::GetUrlScheme(u"a:b"), u"");
    EXPECT_EQ(Validation::GetUrlSchemePart(u"a:b"), u"b");
    EXPECT_EQ(Validation::GetUrlSchemePart(u"ab"), u"");
    EXPECT_EQ(Validation::GetSchemeType(u"http"), 0);
    EXPECT_EQ(Validation::GetSchemeType(u"finger"), 8);
    // The lookup is case sensitive, so "HTTP" gets the same answer as an unknown or empty scheme
    // and not the 0 of "http".
    EXPECT_EQ(Validation::GetSchemeType(u"HTTP"), Validation::kSchemeOther);
    EXPECT_EQ(Validation::GetSchemeType(u""), Validation::kSchemeOther);
    UnicodeString const url(u"gopher://h1/");
    Validation const v(&url);
    EXPECT_EQ(v.GetUrlScheme(), u"gopher");
    EXPECT_EQ(v.GetUrlSchemePart(), u"//h1/");
    EXPECT_TRUE(v.ValidateUrlScheme());
    EXPECT_TRUE(v.ValidateUrlSchemePart());
    EXPECT_TRUE(Validation::ValidateUrlScheme(UnicodeString()));  // the text form passes the empty text
    // A literal converts directly to a character pointer and so picks that overload, while the
    // explicit UnicodeString() picks the other. Swapping one spelling for the other changes the
    // result for empty text.
    EXPECT_FALSE(Validation::ValidateUrlScheme(u""));             // the chars form does not
    EXPECT_FALSE(Validation::ValidateUrlScheme(u"Ab"));
}

TEST(ValidationUrlTest, HostsPortsAndCharacterRuns) {
    struct Rule {
        // This pointer type selects the UnicodeString overload of each function, so the empty rows
        // in the table follow the rule of the text forms.
        bool (*check)(UnicodeString const&);
        char16_t const* text;
        bool valid;
    } const rules[] = {
        {Validation::ValidatePort, u"65535", true},
        {Validation::ValidatePort, u"65536", false},
        {Validation::ValidatePort, u"", true},
        {Validation::ValidatePort, u"000000000080", true},
        {Validation::ValidateTopLabel, u"", true},
        {Validation::ValidateTopLabel, u"a", true},
        {Validation::ValidateTopLabel, u"a-1", true},
        {Validation::ValidateTopLabel, u"a-", false},
        {Validation::ValidateTopLabel, u"1a", false},
        {Validation::ValidateDomainLabel, u"a.b-c.d", true},
        {Validation::ValidateDomainLabel, u".a..b.", true},  // empty labels have nothing to test
        {Validation::ValidateDomainLabel, u"-a", false},
        {Validation::ValidateHost, u"", true},
        {Validation::ValidateHost, u"1.2.3.4", true},
        {Validation::ValidateHost, u"1.2.3.400", false},
        {Validation::ValidateHostPort, u"h1:", true},
        {Validation::ValidateHostPort, u"h1:1:2", false},
        {Validation::ValidateLogin, u"u:p@h1:1", true},
        {Validation::ValidateLogin, u"u@p@h1", false},
        {Validation::ValidateLogin, u"@h1", true},
        {Validation::ValidatePasswordUser, u"a;?&=%41", true},
        {Validation::ValidatePasswordUser, u"a:b", false},
    };
    for (Rule const& r : rules) EXPECT_EQ(r.check(UnicodeString(r.text)), r.valid) << Utf8(r.text);
    EXPECT_TRUE(Validation::ValidateXChar(u";/?:@=&$-_.+!*'(),%4a"));
    EXPECT_FALSE(Validation::ValidateXChar(u"%4"));
    EXPECT_FALSE(Validation::ValidateXChar(u"~"));
    EXPECT_TRUE(Validation::ValidateXChar(u""));
    // The second argument lists extra characters allowed between the others: a single "/" passes,
    // two in a row fail, and ";" fails because it is not in the list.
    EXPECT_TRUE(Validation::ValidateUChar(u"a/b", u"/"));
    EXPECT_FALSE(Validation::ValidateUChar(u"a//b", u"/"));
    EXPECT_FALSE(Validation::ValidateUChar(u"a;b", u"/"));
    // The text must be exactly one escape, so a digit too many fails just as one too few does.
    EXPECT_TRUE(Validation::ValidateEscape(u"%aF"));
    EXPECT_FALSE(Validation::ValidateEscape(u"%aF0"));
    EXPECT_FALSE(Validation::ValidateEscape(u"%a"));
    EXPECT_TRUE(Validation::ValidateUnreserved(u'$'));
    EXPECT_FALSE(Validation::ValidateUnreserved(u'/'));
    EXPECT_TRUE(Validation::ValidateReserved(u'/'));
    EXPECT_FALSE(Validation::ValidateReserved(u'%'));
    EXPECT_TRUE(Validation::ValidatePort(u"8080"));
}

// Texts cut at every length, each in a heap block of exactly its characters, so that ASan sees any
// read beyond the text.
TEST(ValidationTest, EveryPrefixOfValidInputsIsCheckedInsideItsBounds) {
    // The texts are picked so that cuts fall inside constructs that need a look ahead: escapes, a
    // backslash pair, bracketed quads, a port, ";ftype=" and the gopher separators.
    char16_t const* const texts[] = {u"ftp://u:p@h1/dir/f;ftype=a", u"gopher://h1:70/1sel%09q%09+",
                                     u"a\\.b@[10.0.0.1]",           u"\"a\\\"b\"@#12.x",
                                     u"http://h1/a%20?b=%4",        u"news:a@b",
                                     u"telnet://u:p@h:1/",          u"file:///a",
                                     u"mailto:a@[1.2.3.4]"};
    for (char16_t const* text : texts) {
        std::u16string const full(text);
        // Both ends are included: "news:a@b" has 8 characters and gives 9 blocks, from the empty
        // text to the full one.
        for (std::size_t n = 0; n <= full.size(); ++n) {
            // There is no room for a terminator, so reading even one character past n leaves the
            // block. With n = 0, new still returns a non-null pointer, but no element may be read.
            std::unique_ptr<char16_t[]> block(new char16_t[n]);
            std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n), block.get());
            // This constructor borrows the buffer without copying it, and false says that no NUL
            // follows the text. A copy in the string's own storage could hide a read past the end.
            // The block is declared first, so it outlives the alias.
            UnicodeString const alias(false, block.get(), static_cast<int32_t>(n));
            // Results are dropped because a cut text may be valid or not. The UnicodeString itself
            // is passed each time, since a terminated buffer would need a NUL that the block
            // cannot hold.
            Validation::ValidateUrl(alias);
            Validation::ValidateEmail(alias);
            Validation(&alias).ValidateEmailLocalPart();
            Validation::ValidateEmailDomain(alias);
            Validation::ValidateIPAddress(alias);
        }
    }
}

}  // namespace
}  // namespace orvik
