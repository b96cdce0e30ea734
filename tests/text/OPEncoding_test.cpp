/*
 * Checks the text encoders and decoders for HTML, XML, line breaks and URLs, and the dispatcher
 * that chooses among them by kind. Tables fix the results for single functions. Later tests
 * compare independent routes to the same text: the entity table with libxml2's, the string
 * encoders with the buffer's, and the dispatcher with the functions that predict, measure or write
 * its output. Output strings often start with some text, which tells appending functions from
 * replacing ones.
 */
#include "text/OPEncoding.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>

#include <string>

#include "foundation/CharBuffer.h"
#include "text/OPEntities.h"

using namespace orvik;

namespace {

using icu::UnicodeString;

// A lone surrogate does not survive this conversion, so tests that involve one compare the
// UnicodeString itself.
std::string Utf8(UnicodeString const& s) {
    std::string out;
    return s.toUTF8String(out);
}

// Gives a string of one code unit even for 0, where a literal would end at the zero and give an
// empty string.
UnicodeString Unit(UChar c) {
    return UnicodeString(c);
}

// The expected text is UTF-8, the input UTF-16.
struct Case {
    UnicodeString in;
    std::string out;
};

TEST(OPEncodeHTMLTest, EscapesNamedAndLowControlCharactersAndCopiesTheRest) {
    // U+0000 and U+0008 become hexadecimal references, while tab, U+000B, U+001F and U+007F pass
    // unchanged. Above ASCII a character is replaced if it has an entity name and copied if not.
    Case const cases[] = {
        {u"a<b & c", "a&lt;b &amp; c"},
        {u"\"q\"", "&quot;q&quot;"},
        {u">x>", "&gt;x&gt;"},
        {Unit(0), "&#x0;"},
        {Unit(8), "&#x8;"},
        {u"\t\v\x1f\x7f", "\t\v\x1f\x7f"},
        {Unit(0x85), "\xC2\x85"},
        {u"é", "&eacute;"},
        {u"Ā", "\xC4\x80"},  // no HTML 4.01 name
        {u"1½\n\r", "1&frac12;\n\r"},
        {u"\u00A0\u03A3\u20AC\u2122\u00B9\u2234\u2666\u0192",
         "&nbsp;&Sigma;&euro;&trade;&sup1;&there4;&diams;&fnof;"},
        {u"\U0001D11E", "\xF0\x9D\x84\x9E"},
        {UnicodeString(u"a").append(static_cast<UChar>(0xDC00)).append(u"b"),
         "a\xED\xB0\x80"
         "b"},
        {u"", ""},
    };
    for (Case const& c : cases) {
        // The prefix must still be there afterwards, since the encoder appends.
        UnicodeString out(u"pre:");
        OPEncodeHTML(c.in, out, false, false);
        // A lone surrogate has no UTF-8 form; compare it through its code unit instead.
        if (c.in.indexOf(static_cast<UChar>(0xDC00)) >= 0) {
            EXPECT_EQ(out, UnicodeString(u"pre:") + c.in);
            continue;
        }
        EXPECT_EQ(Utf8(out), "pre:" + c.out) << Utf8(c.in);
    }
}

TEST(OPEncodeHTMLTest, LineBreakAndSmartFlags) {
    UnicodeString out;
    // The third argument turns line breaks into references, the fourth leaves markup characters
    // alone and encodes just the others.
    OPEncodeHTML(u"1½\n\r", out, true, false);
    EXPECT_EQ(Utf8(out), "1&frac12;&#xA;&#xD;");
    out.remove();
    OPEncodeHTML(u"a<b & \"c\" > é\n", out, false, true);
    EXPECT_EQ(Utf8(out), "a<b & \"c\" > &eacute;\n");
}

// The table is checked against libxml2's own HTML 4 entity list (which adds "apos").
TEST(OPEntitiesTest, TheTableIsExactlyTheHtml401Entities) {
    int named = 0;
    for (UChar32 c = 0; c < 0x3000; ++c) {
        // The apostrophe is left out on libxml2's side because the table has no name for it.
        htmlEntityDesc const* theirs =
            c == '\'' ? nullptr : htmlEntityValueLookup(static_cast<unsigned int>(c));
        char const* ours = OPEntityName(c);
        // Compared in both directions: a name missing here fails just as an extra one does.
        ASSERT_EQ(ours != nullptr, theirs != nullptr) << c;
        if (!ours) continue;
        ++named;
        EXPECT_STREQ(ours, theirs->name);
    }
    // The scan counts each named code point once, so a total equal to the table's count leaves no
    // entry beyond the scanned range.
    EXPECT_EQ(named, kEntityCount);
    for (OPEntity const& e : kEntities) {
        htmlEntityDesc const* theirs = htmlEntityLookup(reinterpret_cast<xmlChar const*>(e.name));
        ASSERT_NE(theirs, nullptr) << e.name;
        EXPECT_EQ(static_cast<UChar32>(theirs->value), e.codePoint) << e.name;
        // Every entry round-trips through the encoder and the decoder.
        UnicodeString encoded, decoded;
        OPEncodeHTML(UnicodeString(e.codePoint), encoded, false, false);
        EXPECT_EQ(Utf8(encoded), std::string("&") + e.name + ";");
        OPDecodeHTML(encoded, decoded);
        EXPECT_EQ(decoded, UnicodeString(e.codePoint)) << e.name;
    }
    // The entries stand in the order of the three HTML 4.01 sets: 96 for Latin-1 at 0 to 95, 124
    // symbols at 96 to 219, and 32 special characters at 220 to 251. These checks pin the borders.
    EXPECT_STREQ(kEntities[0].name, "nbsp");
    EXPECT_STREQ(kEntities[95].name, "yuml");
    EXPECT_STREQ(kEntities[96].name, "fnof");
    EXPECT_STREQ(kEntities[219].name, "diams");
    EXPECT_STREQ(kEntities[220].name, "quot");
    EXPECT_STREQ(kEntities[251].name, "euro");
}

TEST(OPDecodeHTMLTest, ResolvesReferences) {
    // A name resolves only if its case is right and a semicolon closes it, so "&amp" and "&AMP;"
    // stay. A number needs no semicolon but swallows one that directly follows its digits.
    // Surrogates, negative numbers and values above U+10FFFF become U+FFFD.
    Case const cases[] = {
        {u"&lt;&#65;&#x42;&#X43;", "<ABC"},
        {u"&amp", "&amp"},
        {u"&foo;", "&foo;"},
        {u"&AMP;", "&AMP;"},
        {u"&;", "&;"},
        {u"&apos;", "&apos;"},
        {u"&&amp;", "&&"},
        {u"a&b;c&amp;", "a&b;c&"},
        {u"&thetasym;&nbsp;&Dagger;", "\u03D1\u00A0\u2021"},
        {u"&thetasymx;", "&thetasymx;"},
        {u"&#65 and more", "A and more"},  // the reference ends at the first non-digit
        {u"&#65 and; more", "A and; more"},
        {u"&#x41g;", "Ag;"},
        {u"&#32;&#x20;", "  "},
        {u"&#+66;", "B"},
        {u"&#x1D11E;&#119070;", "\U0001D11E\U0001D11E"},
        {u"\U0001D11E&amp;\U0001D11E", "\U0001D11E&\U0001D11E"},
        {u"&#xD800;|&#x110000;|&#-5;|&#99999999999999999999;", "\uFFFD|\uFFFD|\uFFFD|\uFFFD"},
        {u"&#x10FFFF;", "\U0010FFFF"},
        {u"tail&", "tail&"},
        {u"tail&#", std::string("tail\0", 5)},
        {u"", ""},
    };
    for (Case const& c : cases) {
        UnicodeString out(u"pre:");
        OPDecodeHTML(c.in, out);
        EXPECT_EQ(Utf8(out), "pre:" + c.out) << Utf8(c.in);
        UnicodeString xml;
        OPDecodeXML(c.in, xml);
        // The XML decoder must give the same text as the HTML one, including for names that XML
        // itself does not define.
        EXPECT_EQ(UnicodeString(u"pre:") + xml, out);
    }
    UnicodeString out;
    OPDecodeHTML(u"&#;", out);
    EXPECT_EQ(out, Unit(0));  // a reference without digits is U+0000
}

TEST(OPEncodeXMLTest, KeepsOnlyAllowedCharactersAndEscapesMarkup) {
    // Characters that XML 1.0 forbids are dropped without a substitute, among them lone
    // surrogates, U+FFFE and U+FFFF. CR and LF are allowed but written as references, and the
    // apostrophe stays as it is.
    Case const cases[] = {
        {u"a\u0001b\u000b\u000c\u001f", "ab"},
        {u"it's", "it's"},
        {u"\r\n", "&#xD;&#xA;"},
        {u"<a href=\"x\">&</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {u"tab\there", "tab\there"},
        {UnicodeString(u"x\uFFFEy\uFFFF\uFFFD\uE000\uD7FF"), "xy\uFFFD\uE000\uD7FF"},
        {UnicodeString(u"\U0001D11E"), "\xF0\x9D\x84\x9E"},  // copied once, as one character
        {UnicodeString(u"a").append(static_cast<UChar>(0xD800)).append(u"b"), "ab"},  // lone surrogates
        {UnicodeString(u"a").append(static_cast<UChar>(0xDC00)), "a"},
        {UnicodeString(static_cast<UChar>(0xD800)), ""},
    };
    for (Case const& c : cases) {
        UnicodeString out(u"pre:");
        OPEncodeXML(c.in, out);
        EXPECT_EQ(Utf8(out), "pre:" + c.out) << Utf8(c.in);
    }
}

TEST(OPEncodeBreaksTest, EachLineBreakBecomesOneTag) {
    // CR LF counts as one break, but LF CR as two, so "\r\r\n" gives two tags: one for the first
    // CR and one for the pair.
    Case const cases[] = {
        {u"a\r\nb\rc\nd", "a<br />b<br />c<br />d"},
        {u"\n\r", "<br /><br />"},
        {u"\r\r\n", "<br /><br />"},
        {u"no breaks", "no breaks"},
        {u"", ""},
    };
    for (Case const& c : cases) {
        // The function rewrites its argument, so it works on a copy of the case.
        UnicodeString text = c.in;
        OPEncodeBreaks(text);
        EXPECT_EQ(Utf8(text), c.out);
    }
}

TEST(OPEncodeURLTest, StrictAndLooseEncodingAndDecoding) {
    // The strict form also escapes "/" and characters such as "&", "=" and "?", and writes its
    // hexadecimal digits in lower case; the loose form keeps those characters and writes upper
    // case.
    struct UrlCase {
        UnicodeString in;
        std::string strict, loose;
    } const cases[] = {
        {u"a b/é", "a%20b%2f%c3%a9", "a%20b/%C3%A9"},
        {u"+:#%~", "%2b%3a%23%25%7e", "%2B%3A%23%25%7E"},
        {u"!()*-._&',;=?@", "!()*-._%26%27%2c%3b%3d%3f%40", "!()*-._&',;=?@"},
        {u"\U0001D11E", "%f0%9d%84%9e", "%F0%9D%84%9E"},
        {u"", "", ""},
    };
    for (UrlCase const& c : cases) {
        // The URL functions replace what the string held, so "old" must be gone from all three.
        UnicodeString strict(u"old"), loose(u"old"), back(u"old");
        OPEncodeURL(c.in, strict, true);
        OPEncodeURL(c.in, loose, false);
        EXPECT_EQ(Utf8(strict), c.strict);
        EXPECT_EQ(Utf8(loose), c.loose);
        OPDecodeURL(strict, back);
        EXPECT_EQ(back, c.in);
    }
    // A plus sign decodes to a blank, an incomplete or malformed escape is kept as text, and bytes
    // that are not UTF-8 give U+FFFD.
    Case const decodes[] = {
        {u"a+b%20c%C3%A9", "a b c\u00E9"}, {u"%zz%4", "%zz%4"}, {u"%FF", "\uFFFD"},  // no UTF-8
    };
    for (Case const& c : decodes) {
        UnicodeString out(u"old");
        OPDecodeURL(c.in, out);
        EXPECT_EQ(Utf8(out), c.out);
    }
}

// The encoders give exactly the bytes of the buffer's own URL encoders, over every byte value.
TEST(OPEncodeURLTest, AgreesWithTheBufferEncoders) {
    UnicodeString text;
    // The code points below 0x800 are those with one or two bytes in UTF-8; the characters
    // appended next add forms of three and four bytes.
    for (UChar32 c = 0; c < 0x800; ++c) text.append(c);
    text.append(u"\u4E2D\uFFFD\U0001D11E\U0010FFFF");
    std::string utf8;
    text.toUTF8String(utf8);
    CharBuffer strictBytes(utf8.data(), static_cast<int>(utf8.size()));
    CharBuffer looseBytes(utf8.data(), static_cast<int>(utf8.size()));
    // Both buffers are encoded in place, which is why each needs its own copy of the text.
    strictBytes.EncodeURL();
    looseBytes.EncodeShittyURL();
    UnicodeString strict, loose;
    OPEncodeURL(text, strict, true);
    OPEncodeURL(text, loose, false);
    EXPECT_EQ(Utf8(strict), std::string(strictBytes.Data(), strictBytes.Length()));
    EXPECT_EQ(Utf8(loose), std::string(looseBytes.Data(), looseBytes.Length()));
}

TEST(OPHandleEncodingTest, EveryKind) {
    struct KindCase {
        // Held as an int so that the table can also carry 200, a value with no name here, which
        // must copy the text as the raw kind does.
        int kind;
        UnicodeString in;
        std::string out;  // after "pre:" for the appending kinds; alone for the replacing ones
        bool appends;
    } const cases[] = {
        {encodeUrl, u"a b/é", "a%20b/%C3%A9", false},
        {encodeRaw, u"<b>\n", "<b>\n", false},
        {encodeSmart, u"<b>é", "<b>&eacute;", true},
        {encodeBreak, u"x<y\n", "x&lt;y<br />", true},
        {encodeHTML, u"x<y\n", "x&lt;y\n", true},
        {encodeStrictUrl, u"a b/é", "a%20b%2f%c3%a9", false},
        {encodeXML, u"<\u0001\n", "&lt;&#xA;", true},
        {encodeNone, u"<b>", "<b>", false},
        {200, u"<b>", "<b>", false},
    };
    for (KindCase const& c : cases) {
        UnicodeString out(u"pre:");
        OPHandleEncoding(static_cast<opEncodingType>(c.kind), c.in, out);
        // The URL kinds, the raw kind, `encodeNone` and 200 drop the prefix; the HTML kinds and
        // XML keep it and append.
        EXPECT_EQ(Utf8(out), (c.appends ? "pre:" : "") + c.out) << c.kind;
    }
}

// Whether a text may be written as it is must agree with what the encoding makes of it: never kept
// when it would change, and for the HTML kinds kept whenever it would not.
TEST(OPHandleEncodingTest, KeptTextsAreTheOnesTheEncodingLeaves) {
    UnicodeString const texts[] = {
        u"",          u"plain text 123", u"tab\tand\x1f\x7f", u"a<b",
        u"x & y",     u"\"q\"",          u"line\nbreak",      u"cr\r",
        Unit(0),      Unit(8),           u"\u0085",           u"\u00A0",
        u"caf\u00e9", u"\u0100",         u"\U0001D11E",       u"a b/c",
        u"50%",
    };
    int const kinds[] = {encodeUrl,       encodeRaw, encodeSmart, encodeBreak, encodeHTML,
                         encodeStrictUrl, encodeXML, encodeNone,  200};
    for (int kind : kinds) {
        // For these three kinds the answer must be exact. For the others a "no" for a text that
        // would not change is tolerated, as it costs a needless encoding but never a wrong text.
        bool const html = kind == encodeSmart || kind == encodeBreak || kind == encodeHTML;
        for (UnicodeString const& in : texts) {
            UnicodeString out;
            OPHandleEncoding(static_cast<opEncodingType>(kind), in, out);
            bool const keeps = OPEncodingKeeps(static_cast<opEncodingType>(kind), in);
            if (keeps) {
                EXPECT_EQ(out, in) << kind << " " << Utf8(in);
            }
            if (html) {
                EXPECT_EQ(keeps, out == in) << kind << " " << Utf8(in);
            }
        }
        // Every unit up to beyond Latin-1 alone and after plain text, for the HTML kinds' unit tables.
        for (UChar unit = 0; html && unit < 0x180; ++unit) {
            // The second form puts the unit at index 6, so a scan that looks at the first unit
            // alone would be caught.
            for (UnicodeString in : {Unit(unit), UnicodeString(u"plain ") + Unit(unit)}) {
                UnicodeString out;
                OPHandleEncoding(static_cast<opEncodingType>(kind), in, out);
                EXPECT_EQ(OPEncodingKeeps(static_cast<opEncodingType>(kind), in), out == in)
                    << kind << " " << static_cast<int>(unit);
            }
        }
    }
}

// The raw-unit writers give exactly the text OPHandleEncoding makes, for every kind they take, and
// write no unit past the length they measured.
TEST(OPHandleEncodingTest, RawUnitsAreTheEncodedText) {
    UnicodeString const texts[] = {
        u"",          u"plain",        u"x & y <z> \"q\"", u"line\nbreak\r", Unit(0) + Unit(8),
        u"caf\u00e9", u"\u03b8\u2665", u"\U0001D11E",      u"&&&&&&&&",      u"\u00A0\u0085",
    };
    int const kinds[] = {encodeUrl,       encodeRaw, encodeSmart, encodeBreak, encodeHTML,
                         encodeStrictUrl, encodeXML, encodeNone,  200};
    for (int kind : kinds) {
        auto const k = static_cast<opEncodingType>(kind);
        // These four kinds have no raw-unit writer, and the length function says so with -1; a
        // caller must then go through OPHandleEncoding.
        bool const written =
            kind != encodeUrl && kind != encodeStrictUrl && kind != encodeXML && kind != encodeBreak;
        for (UnicodeString const& in : texts) {
            int32_t const length = OPEncodedLength(k, in.getBuffer(), in.length());
            if (!written) {
                EXPECT_EQ(length, -1) << kind;
                continue;
            }
            UnicodeString expected;
            OPHandleEncoding(k, in, expected);
            ASSERT_EQ(length, expected.length()) << kind << " " << Utf8(in);
            // One unit more than measured: the extra "#" at the end shows a write past the length.
            std::u16string units(static_cast<std::size_t>(length) + 1, u'#');
            // One unit short of the room it needs, it writes nothing it answers.
            if (length > 0) {
                EXPECT_EQ(OPEncodeUnits(k, in.getBuffer(), in.length(), units.data(), length - 1), -1);
            }
            EXPECT_EQ(OPEncodeUnits(k, in.getBuffer(), in.length(), units.data(), length), length);
            EXPECT_EQ(units.back(), u'#') << kind << " " << Utf8(in);
            units.pop_back();
            // The `false` makes the string an alias of the given units without a terminator, so
            // `units` has to stay alive and unchanged during the comparison. The guard unit was
            // removed just before.
            EXPECT_EQ(UnicodeString(false, units.data(), length), expected) << kind << " " << Utf8(in);
        }
    }
}

// Text is scanned for units to encode several at a time: a unit anywhere in a text of any length up
// past a few blocks is encoded as it is alone, by every HTML kind and every writer.
TEST(OPHandleEncodingTest, EachUnitIsEncodedAsAloneAtEveryPlaceInLongerTexts) {
    // Holds markup, controls, named and unnamed characters, values on both sides of borders such
    // as 0x9f and 0xa0, and the two halves of a surrogate pair, each of which stands alone among
    // letters here.
    UChar const units[] = {u'&', u'<', u'>', u'"', 0,     8,     u'\t',  u'\n',  u'\r',  0x7f,   0x80,  0x85,
                           0x9f, 0xa0, 0xe9, 0xff, 0x100, 0x3a3, 0x2666, 0x2667, 0xd834, 0xdd1e, 0xffff};
    struct Flags {
        bool breaks, smart;
    };
    for (Flags const f : {Flags{false, false}, Flags{false, true}, Flags{true, false}, Flags{true, true}}) {
        for (UChar const unit : units) {
            UnicodeString alone;
            OPEncodeHTML(Unit(unit), alone, f.breaks, f.smart);
            for (int32_t n = 1; n <= 40; ++n) {
                for (int32_t at = 0; at < n; ++at) {
                    UnicodeString in;
                    // The filler runs through the alphabet, so a letter copied from the wrong
                    // place would show, not just a wrong count.
                    for (int32_t i = 0; i < n; ++i)
                        in.append(i == at ? unit : static_cast<UChar>(u'a' + i % 26));
                    // The expected text is put together from the untouched units before the place,
                    // the encoding of the unit alone, and the untouched units after it.
                    UnicodeString expected(in, 0, at);
                    expected.append(alone).append(in, at + 1, n - at - 1);
                    UnicodeString out;
                    OPEncodeHTML(in, out, f.breaks, f.smart);
                    ASSERT_EQ(out, expected) << static_cast<int>(unit) << " at " << at << " of " << n;
                    // With `breaks` set, OPEncodeHTML writes references such as "&#xA;", which
                    // neither of the two kinds below produces, so there is nothing to compare them
                    // with.
                    if (f.breaks) continue;
                    auto const kind = f.smart ? encodeSmart : encodeHTML;
                    EXPECT_EQ(OPEncodingKeeps(kind, in), out == in)
                        << static_cast<int>(unit) << " at " << at << " of " << n;
                    ASSERT_EQ(OPEncodedLength(kind, in.getBuffer(), n), expected.length());
                    std::u16string written(static_cast<std::size_t>(expected.length()), u'#');
                    // The room is exactly the measured length, so the writer must manage without a
                    // spare unit.
                    ASSERT_EQ(OPEncodeUnits(kind, in.getBuffer(), n, written.data(), expected.length()),
                              expected.length());
                    EXPECT_EQ(UnicodeString(false, written.data(), expected.length()), expected);
                }
            }
        }
    }
    // Many units to encode side by side, and a text of nothing else.
    UnicodeString in, expected;
    // Multiples of 3 add an accented letter and a plain one, the other rounds two markup
    // characters, so adjacent units to encode meet within and across the rounds.
    for (int i = 0; i < 100; ++i) {
        in.append(i % 3 ? u"<&" : u"\u00e9x");
        expected.append(i % 3 ? u"&lt;&amp;" : u"&eacute;x");
    }
    UnicodeString out;
    OPEncodeHTML(in, out, false, false);
    EXPECT_EQ(out, expected);
}

TEST(OPHandleEncodingTest, AppendedUnitsFollowTheGrowthRule) {
    UnicodeString const in(u"x & y <z>");
    // The head has 20 units and the encoded text 19, so the whole is 39 units long.
    UnicodeString expected(u"the head of a text: ");
    OPHandleEncoding(encodeHTML, in, expected);
    // Without a rule the string grows to what it needs; with one, to the rule's room.
    UnicodeString exact(u"the head of a text: ");
    OPAppendEncoded(encodeHTML, in.getBuffer(), in.length(), exact, nullptr);
    EXPECT_EQ(exact, expected);
    UnicodeString grown(u"the head of a text: ");
    // The rule gets the old length and the length to add, and returns the capacity wanted: 4 * (20
    // + 19) = 156, which the capacity check below requires as a minimum.
    OPAppendEncoded(encodeHTML, in.getBuffer(), in.length(), grown,
                    [](int32_t old, int32_t length, int32_t) { return 4 * (old + length); });
    EXPECT_EQ(grown, expected);
    EXPECT_GE(grown.getCapacity(), 4 * expected.length());
    // Room it has already is used as it is.
    int32_t const capacity = grown.getCapacity();
    // The rule asks for about a million units, so the unchanged capacity below shows that its
    // answer was not applied where the room already sufficed.
    OPAppendEncoded(encodeRaw, u"ab", 2, grown, [](int32_t, int32_t, int32_t) { return int32_t{1} << 20; });
    EXPECT_EQ(grown, expected + u"ab");
    EXPECT_EQ(grown.getCapacity(), capacity);
    // A kind whose result is made whole writes no units: the string says it failed.
    UnicodeString url(u"kept");
    // The bogus state is the sole sign of failure, and the earlier text "kept" is lost with it, so
    // a caller has to choose the other route beforehand for such kinds.
    OPAppendEncoded(encodeUrl, in.getBuffer(), in.length(), url, nullptr);
    EXPECT_TRUE(url.isBogus());
}

}  // namespace
