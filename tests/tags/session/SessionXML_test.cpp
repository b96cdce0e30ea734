// The plain reader of stored variables against the parser: every text it takes gives the parser's own
// tree, and it leaves to the parser whatever lies outside the plain form, ill-formed texts among them.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

#include "tags/session/SessionStore.h"
#include "value/SafeXML.h"

namespace orvik {
namespace {

// Gives each text to ReadPlainXML and checks whether it returns a document or declines with null.
// For a text it takes, libxml2 reads the same text through Parsed, and Shape turns both trees into
// strings that must be equal. Both documents are held by Doc, which frees them through this
// deleter at the end of each round.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

std::string Text(xmlChar const* text) {
    // Null gets a text of its own because a std::string cannot be built from it, and so that a
    // missing value differs from an empty one.
    return text ? reinterpret_cast<char const*>(text) : "(null)";
}

// The tree as text: each node's type, name, namespace and content, each attribute's value.
std::string Shape(xmlNode const* node) {
    std::string out;
    // Siblings are taken by the loop and children by recursion, with braces marking the levels.
    // For <a>x</a> the result is 1:a{3:text'x'}, and an element without children ends in {}.
    for (; node; node = node->next) {
        out += std::to_string(node->type) + ":" + Text(node->name);
        if (node->ns) out += "@" + Text(node->ns->href);
        if (node->type == XML_TEXT_NODE) out += "'" + Text(node->content) + "'";
        // Only elements are asked for properties, as the field has no meaning for other kinds of
        // node. Attributes are listed in the order the tree holds them, so a different order
        // counts as a difference.
        for (xmlAttr const* a = node->type == XML_ELEMENT_NODE ? node->properties : nullptr; a; a = a->next) {
            xmlChar* value = xmlGetProp(node, a->name);
            out += " " + Text(a->name) + "=\"" + Text(value) + "\"";
            // xmlGetProp returns a copy that the caller must free.
            xmlFree(value);
        }
        if (node->type == XML_ELEMENT_NODE) out += "{" + Shape(node->children) + "}";
    }
    return out;
}

Doc Parsed(std::string const& text) {
    SecureXMLParser();
    // The length is passed explicitly and the encoding is fixed as UTF-8, so the text is not
    // measured by a terminator nor its encoding guessed.
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", SafeXMLOptions()));
}

// Nested(2) gives <a><a></a></a>. The cases use 64 and 65 levels to fix the deepest nesting the
// plain reader takes.
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

TEST(SessionXML, ThePlainReaderBuildsTheParsersTreeOrLeavesTheTextToIt) {
    struct Case {
        std::string text;
        // Whether the plain reader must take the text. False does not mean ill-formed: a
        // declaration or a comment is enough to leave a text to the parser.
        bool plain;
    };
    // Some cases sit on an edge. The reference 4294967361 is 2^32 + 65, which would pass as the
    // letter A if the number wrapped at 32 bits. Raw \r\n becomes one line feed, while &#xD; keeps
    // its carriage return. References to 126 are taken, with leading zeros too, but 0x80 is not.
    Case const cases[] = {
        {"<session></session>", true},
        {"<session/>", true},
        {"<session><variable key=\"count\"><integerType>5</integerType></variable></session>", true},
        {"<session><variable key=\"a&amp;b &lt;&gt;&quot;&apos;\"><stringType>x &amp; y &lt;z&gt; \"q\" 'r' "
         "]] "
         "]&gt; ]]</stringType></variable></session>",
         true},
        {"<session> <variable key=\"a\" > <arrayType> <stringType> </stringType></arrayType> </variable> "
         "</session>  ",
         true},
        {"<session><variable key=\"\"/><p name=\"n\" type=\"t&gt;\" required=\"true\"/>a<b/>c</session>",
         true},
        {"<_s-1.x><a.b-c_d/></_s-1.x >", true},
        // Line ends as the writer gives them, and as others may: each is one line feed in the tree.
        {"<session><variable key=\"count\"><integerType>1</integerType>\r\n</variable>\r\n</session>\r\n",
         true},
        {"<session\r\n\tk=\"v\"\n>a\r\rb\n\r\tc<x\t/></session\r\n>\t", true},
        {"<session a=\"&#x9;&#xA;&#xd;&#32;&#126;\">&#xD;&#xA;&#x09;&#0065;&#x7e;</session>", true},
        {Nested(64), true},
        // Outside the plain form: the parser reads these, well formed or not.
        {Nested(65), false},
        {"<?xml version=\"1.0\"?><session/>", false},
        {"<session a=\"x\ny\"/>", false},
        {"<session a=\"x\ty\"/>", false},
        {"<session>\x01</session>", false},
        {"<session><!-- c --></session>", false},
        {"<session><![CDATA[x]]></session>", false},
        {"<session>&#x80;</session>", false},
        {"<session>&#xE9;</session>", false},
        {"<session>&#0;</session>", false},
        {"<session>&#x1;</session>", false},
        {"<session>&#X41;</session>", false},
        {"<session>&#;</session>", false},
        {"<session>&#x;</session>", false},
        {"<session>&#65</session>", false},
        {"<session>&#4294967361;</session>", false},
        {"<session>&foo;</session>", false},
        {"<session>&amp</session>", false},
        {"<session>caf\xc3\xa9</session>", false},
        {"<session>\x7f</session>", false},
        {"<session key='a'/>", false},
        {"<session a = \"1\"/>", false},
        {"<session a=\"1\" a=\"2\"/>", false},
        {"<session a=\"1\"b=\"2\"/>", false},
        {"<session a=\"<\"/>", false},
        {"<session a=\"1/>", false},
        {"<session xmlns=\"urn:x\"/>", false},
        {"<session xmlns:s=\"urn:x\"><s:v/></session>", false},
        {"<session>x]]>y</session>", false},
        {"<session>a<b</session>", false},
        {"<session></other>", false},
        {"<session></ session>", false},
        {"<session>", false},
        {"<session", false},
        {"<session/><other/>", false},
        {"<session/>x", false},
        {"<session/ >", false},
        {"<1session/>", false},
        {"<>", false},
    };
    for (Case const& c : cases) {
        Doc const plain(session_store::ReadPlainXML(c.text));
        EXPECT_EQ(plain != nullptr, c.plain) << c.text;
        // A declined text has no tree to compare; the check above has already judged it.
        if (!plain) continue;
        Doc const parsed = Parsed(c.text);
        // ASSERT ends the whole test here, because the comparison needs both documents; the EXPECT
        // checks let the remaining cases run.
        ASSERT_NE(parsed, nullptr) << "the plain reader took an ill-formed text: " << c.text;
        // The comparison starts at the root element, so what a document records about itself, such
        // as version or encoding, may differ.
        EXPECT_EQ(Shape(xmlDocGetRootElement(plain.get())), Shape(xmlDocGetRootElement(parsed.get())))
            << c.text;
    }
}

}  // namespace
}  // namespace orvik
