/*
 * Checks how modules are named and compared, how text is encoded for each encoding type, and how a
 * container tag runs its body. The encoding tests work on plain buffers, while the last test runs
 * small pages whose native container hands the body's result back through a global.
 */
#include "runtime/OrvikModule.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/support/RunPage.h"
#include "value/Variant.h"

namespace orvik {
namespace {

class Plain : public SubstitutionTag {
public:
    // The empty body leaves this class with nothing of its own, so the tests see the inherited
    // module name.
    void Format(Tag const*, Variant*, SessionInfo*) override {}
};

class Named : public OrvikModule {
public:
    char const* GetModuleName() const override { return "Mail"; }
};

TEST(OrvikModuleTest, ModuleNameComparesWithoutCase) {
    Plain plain;
    EXPECT_STREQ(plain.GetModuleName(), "no module name");
    EXPECT_TRUE(plain.IsModuleName("No Module NAME"));
    EXPECT_FALSE(plain.IsModuleName(""));
    EXPECT_FALSE(plain.IsModuleName(nullptr));
    CharBuffer untouched("keep", -1);
    // The default answer comes back as the return value, and the buffer passed in is left alone.
    EXPECT_STREQ(plain.GetCommandModuleName(&untouched), "no module name");
    EXPECT_STREQ(untouched.Data(), "keep");

    // IsModuleName goes through the overridden name.
    Named named;
    EXPECT_TRUE(named.IsModuleName("mAIL"));
    EXPECT_FALSE(named.IsModuleName("no module name"));
}

// Taking an int lets the tests pass values such as 12 and -3 as types. The encoding changes the
// buffer in place.
std::string Encoded(int type, char const* text) {
    CharBuffer b(text, -1);
    SubstitutionTag::HandleEncoding(static_cast<opEncodingType>(type), b);
    return std::string(b.Data(), static_cast<std::size_t>(b.Length()));
}

TEST(OrvikModuleTest, EncodeXMLEncodesEveryEntityOnce) {
    // The input already holds an entity: its ampersand is encoded again, giving &amp;amp;, but the
    // ampersands that the encoding itself inserts are not.
    CharBuffer b("a<b & 'c' > \"d\" &amp;", -1);
    EncodeXML(b);
    EXPECT_STREQ(b.Data(), "a&lt;b &amp; &apos;c&apos; &gt; &quot;d&quot; &amp;amp;");
    CharBuffer empty("", -1);
    EncodeXML(empty);
    EXPECT_EQ(empty.Length(), 0);
}

TEST(OrvikModuleTest, HandleEncodingByType) {
    char const* text = "<a href=\"x y\">\xE9</a>";
    EXPECT_EQ(Encoded(1, text), text);
    EXPECT_EQ(Encoded(7, text), text);
    EXPECT_EQ(Encoded(6, "it's <b>"), "it&apos;s &lt;b&gt;");
    // HTML, and any unknown type, encodes the specials and the high bytes; smart only the high bytes.
    std::string const html = Encoded(4, text);
    // The entities are decimal byte values: 0xE9 is 14 * 16 + 9 = 233.
    EXPECT_EQ(html, "&#60;a href=&#34;x y&#34;&#62;&#233;&#60;/a&#62;");
    EXPECT_EQ(Encoded(12, text), html);
    EXPECT_EQ(Encoded(-3, text), html);
    EXPECT_EQ(Encoded(2, text), "<a href=\"x y\">&#233;</a>");
    EXPECT_NE(Encoded(3, "a\nb").find("<br"), std::string::npos);
    // The expected text comes from the buffer's own method, so this checks which encoder the type
    // selects, not the exact escapes.
    CharBuffer url("a b&c", -1);
    url.EncodeURL();
    EXPECT_EQ(Encoded(5, "a b&c"), std::string(url.Data()));
    CharBuffer loose("a b&c", -1);
    loose.EncodeShittyURL();
    EXPECT_EQ(Encoded(0, "a b&c"), std::string(loose.Data()));
}

// A native container that formats its body the way substitution tags do: body, then the HTML
// encoding, and the body's answer after it.
int gBodyAnswer = 0;
// The handler returns 0 however the body ended, so the body's answer goes into gBodyAnswer, where
// the test can read it.
int Encoded(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    var_ref_t_ body(NewVariant(s));
    gBodyAnswer = SubstitutionTag::FormatChildren(s, body.Get(), s->session);
    CharBuffer text(body->GetString(s), -1, "UTF-8");
    SubstitutionTag::HandleEncoding(encodeHTML, text);
    icu::UnicodeString out = icu::UnicodeString::fromUTF8(text.Data());
    if (s->returnValue) s->returnValue->SetString(out.getTerminatedBuffer(), -1);
    return 0;
}

TEST(SubstitutionTagTest, FormatChildrenRunsTheBodyAndReportsHowItEnded) {
    test::PageRunner run;
    run.AddNative(u"encoded", &Encoded, var_code_t_::kCodeContainer);
    // The inner expression is evaluated before the encoding runs, so its 2 appears between the
    // encoded tags.
    test::PageResult r = run.Run("[encoded]<b>[1 + 1]</b>[/encoded]");
    EXPECT_EQ(r.compile, 0) << r.errors;
    EXPECT_EQ(gBodyAnswer, 0);
    EXPECT_EQ(r.output, "&#60;b&#62;2&#60;/b&#62;");

    // The body reports the general kErrFailed, while the page keeps the code given to fail. The
    // page stops there even though the handler returned 0.
    r = run.Run("[encoded]x[fail: -42, 'inner'][/encoded]after");
    EXPECT_EQ(gBodyAnswer, kErrFailed);
    EXPECT_EQ(r.code, -42);
    EXPECT_EQ(r.output.find("after"), std::string::npos);

    r = run.Run("[encoded]x[abort]y[/encoded]after");
    EXPECT_EQ(gBodyAnswer, kErrAborted);
    EXPECT_NE(r.flags & kExecAborted, 0u);
    EXPECT_EQ(r.output.find("after"), std::string::npos);
}

}  // namespace
}  // namespace orvik
