// The XML form of values: exact text, round trips, custom values with their hooks, tag values, and
// hostile input.
#include "value/VariantXML.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "compiler/CodeBuffer.h"
#include "foundation/CharBuffer.h"
#include "records/WebOutputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "support/ValueTest.h"
#include "support/ValueText.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;
using namespace orvik::test;
using icu::UnicodeString;

namespace {

// The hooks below are plain functions with no object of their own, so they report through this
// shared list. It outlives a single test, hence the clearing in SetUp and again inside tests that
// look at one step at a time.
std::vector<std::string> gLog;

// Passing the length keeps zero bytes, which the byte code in these tests contains; building the
// string from the pointer alone would stop at the first of them.
std::string Text(CharBuffer const& b) {
    return std::string(b.Data(), static_cast<std::size_t>(b.Length()));
}

// Pairs the writer with both readers, the streaming one behind Read and the tree one behind
// ReadTree, so a test can hold them to the same text. Values handed back belong to the maker, so
// tests use them without releasing them.
class XMLTest : public ValueTextTest {
protected:
    void SetUp() override {
        ValueTextTest::SetUp();
        gLog.clear();
    }

    // With outer false the value's own element is left off where the type allows it: 'plain' gives
    // the bare text plain and null gives nothing. Custom values and references keep their element
    // either way.
    std::string Write(Variant const& v, bool outer = true) {
        CharBuffer out;
        v.Serialize(Root(), out, outer);
        return Text(out);
    }

    // The value read from the text (kept by the maker), or null; the code goes to *code.
    Variant* Read(std::string const& xml, int* code = nullptr) {
        Variant* read = nullptr;
        // The answer is stored before the null check, so a test sees the error code of a refused
        // text as well.
        int const answer = ReadValueXML(Root(), xml.data(), static_cast<int>(xml.size()), &read);
        if (code) *code = answer;
        if (!read) return nullptr;
        // The maker takes its hold before the reader's reference is given up. In the opposite
        // order the value could be gone before it is kept.
        Maker().Keep(read);
        read->Release(Root());
        return read;
    }

    // The value the tree reader makes of the text's root element (kept by the maker), or null when the
    // text does not parse.
    Variant* ReadTree(std::string const& xml) {
        // The flags keep libxml2 off the network and stop it from printing its own messages for
        // malformed text, which shows up here only as a null document.
        xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!doc) return nullptr;
        Variant* v = Maker().Fresh();
        // Casting to a node pointer picks the tree overload of Deserialize instead of the one
        // taking a text reader. The document is freed right after, so the value must not point
        // into it.
        v->Deserialize(Root(), static_cast<xmlNode const*>(xmlDocGetRootElement(doc)));
        xmlFreeDoc(doc);
        return v;
    }
};

// Pins the written form byte for byte, including the CR LF that follows closing tags. Stored texts
// depend on these details, so a change that still reads back correctly fails here all the same.
TEST_F(XMLTest, BuiltInValuesAreWrittenExactly) {
    struct Case {
        char const* value;
        // False drops only the value's own element and not those of its content: ['a', 'b'] loses
        // arrayType but keeps both element wrappers with their stringType inside.
        bool outer;
        std::string xml;
    } const cases[] = {
        {"null", true, "<nullType/>\r\n"},
        {"null", false, ""},
        {"'a<b & \"c\"'", true, "<stringType>a&lt;b &amp; &quot;c&quot;</stringType>\r\n"},
        {"''", true, "<stringType></stringType>\r\n"},
        {"kw'-name'", true, "<stringType keyword=\"true\">-name</stringType>\r\n"},
        {"'plain'", false, "plain"},
        {"true", true, "<booleanType>true</booleanType>\r\n"},
        {"false", false, "false"},
        {"1099511627776", true, "<integerType>1099511627776</integerType>\r\n"},
        {"-1", true, "<integerType>-1</integerType>\r\n"},
        {"0.1", true, "<decimalType>0.1</decimalType>\r\n"},
        {"100.0", true, "<decimalType>100.0</decimalType>\r\n"},
        {"2.5", true, "<decimalType>2.5</decimalType>\r\n"},
        {"['a', 'b']", false,
         "<element><stringType>a</stringType>\r\n</element>\r\n<element><stringType>b</stringType>\r\n"
         "</element>\r\n"},
        {"[]", true, "<arrayType></arrayType>\r\n"},
        {"[[1]]", true,
         "<arrayType><element><arrayType><element><integerType>1</integerType>\r\n</element>\r\n"
         "</arrayType>\r\n</element>\r\n</arrayType>\r\n"},
        {"{'a&b': 1}", true,
         "<mapType><mapElement key=\"a&amp;b\">\r\n<integerType>1</integerType>\r\n</mapElement>\r\n"
         "</mapType>\r\n"},
        {"('k' = 2)", true,
         "<pairType><first><stringType>k</stringType>\r\n</first><second><integerType>2</integerType>\r\n"
         "</second></pairType>\r\n"},
        {"&5", false, "<integerType>5</integerType>\r\n"},  // a reference keeps its target's element
    };
    for (Case const& c : cases) EXPECT_EQ(Write(*V(c.value), c.outer), c.xml) << c.value;
}

// The text must be as short as possible yet read back to the same double. One third needs 16
// digits, while 0.1 + 0.2 needs 17 to stay apart from 0.3. Whole numbers carry ".0", so they still
// look like decimals, and very large or small ones switch to an exponent: 1e22 is written out,
// 1e300 is not.
TEST_F(XMLTest, DecimalsKeepEveryBitInTheShortestFaithfulText) {
    struct Case {
        double d;
        char const* text;
    } const cases[] = {
        {0.25, "0.25"},
        {2.0, "2.0"},
        {100.0, "100.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e22, "10000000000000000000000.0"},
        {1e-7, "1e-07"},
        {1e300, "1e+300"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1152921504606846976.0, "1152921504606846976.0"},
        {5e-324, "5e-324"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
    };
    for (Case const& c : cases) {
        Variant* v = Maker().Fresh();
        v->SetDouble(c.d, 0);
        std::string const xml = Write(*v);
        EXPECT_EQ(xml, std::string("<decimalType>") + c.text + "</decimalType>\r\n") << c.text;
        // Both readers convert the text themselves, so each result is checked against the original
        // double.
        for (Variant* back : {Read(xml), ReadTree(xml)}) {
            ASSERT_NE(back, nullptr) << c.text;
            ASSERT_EQ(back->type, kDecimalType) << c.text;
            // Comparing the bytes is stricter than ==, which would accept 0.0 for -0.0.
            EXPECT_EQ(std::memcmp(&back->value.decimal, &c.d, sizeof c.d), 0) << c.text;
        }
    }
    // The readers take the plain form of an exact value as well.
    Variant* plain = Read("<decimalType>0.000000100000</decimalType>");
    ASSERT_NE(plain, nullptr);
    // Trailing zeros and the missing exponent make no difference: the plain text must give the
    // very double that the literal 1e-7 gives.
    EXPECT_EQ(plain->value.decimal, 1e-7);
}

// An XML parser turns a literal CR LF in text into a single LF, so the string would come back one
// character shorter. Character references escape that normalization, which is why the breaks
// inside the string are written as references while the one after the closing tag is literal.
TEST_F(XMLTest, LineBreaksAreWrittenAsCharacterReferencesAndReadBack) {
    Variant* v = Maker().Fresh();
    v->SetString(u"line one\r\nline \"two\" <&>", -1);
    std::string const xml = Write(*v);
    EXPECT_EQ(xml, "<stringType>line one&#xD;&#xA;line &quot;two&quot; &lt;&amp;&gt;</stringType>\r\n");
    Variant* back = Read(xml);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(UnicodeString(back->GetString(Root())), UnicodeString(u"line one\r\nline \"two\" <&>"));
}

TEST_F(XMLTest, EveryBuiltInTypeAndNestingReadsBackEqual) {
    // The first text holds a four-byte UTF-8 character, which takes two UTF-16 units in a
    // UnicodeString, so the conversion has to handle surrogate pairs in both directions.
    char const* const cases[] = {
        "null",
        "'text with ü and \xF0\x9D\x84\x9E'",
        "''",
        "true",
        "false",
        "1099511627776",
        "-1",
        "max",
        "min",
        "0.1",
        "-2.5",
        "1e20",
        "[]",
        "[1, 'two', 3.5, null, [true, [false]]]",
        "{}",
        "{a: 1, 'b c': [1, 2], 'x&y': {inner: 'v'}}",
        "(1 = 2)",
        "(('a' = 'b') = ('c' = ['d']))",
        "[{k: ('p' = [1, {z: null}])}]",
    };
    for (char const* text : cases) {
        Variant* original = V(text);
        std::string const xml = Write(*original);
        // Starting at 1 makes sure that the 0 expected below was really set by the reader.
        int code = 1;
        Variant* back = Read(xml, &code);
        ASSERT_EQ(code, 0) << text;
        ASSERT_NE(back, nullptr) << text;
        // The type is compared separately, so the test does not depend on how OpEquals treats
        // values of different types.
        EXPECT_EQ(back->type, original->type) << text;
        EXPECT_TRUE(back->OpEquals(Root(), *original)) << text << "\n" << xml;
        // The second writing is byte for byte the first one: nothing was lost or changed.
        EXPECT_EQ(Write(*back), xml) << text;
        Variant* tree = ReadTree(xml);
        ASSERT_NE(tree, nullptr) << text;
        // The tree reader is judged by its rewritten text. As that text was already shown to match
        // the original's, equality here covers type, nesting and order at once.
        EXPECT_EQ(Write(*tree), xml) << "tree reader: " << text;
    }
}

TEST_F(XMLTest, KeywordFlagAndTypesOfNestedValuesSurvive) {
    // The number 1, the decimal 1.0 and the text '1' are easily mistaken for one another, so the
    // element names alone must keep them apart. The keyword mark travels as an attribute.
    Variant* back = Read(Write(*V("[kw'-a', 1, 1.0, '1']")));
    ASSERT_NE(back, nullptr);
    var_list_t_ const* list = static_cast<Variant const*>(back)->GetArray();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ(Describe(*(*list)[0]), "TEXT:-a[kw]");
    EXPECT_EQ(Describe(*(*list)[1]), "long:1");
    EXPECT_EQ((*list)[2]->type, kDecimalType);
    EXPECT_EQ(Describe(*(*list)[3]), "TEXT:1");
}

// Deserialize adds to an array that is already there instead of starting over: [1] read with an
// element 2 becomes 1, 2. Callers that want a clean result must pass a fresh value.
TEST_F(XMLTest, ReadingIntoAValueOfTheSameTypeKeepsItsContent) {
    Variant* target = V("[1]");
    std::string const xml = "<arrayType><element><integerType>2</integerType></element></arrayType>";
    xmlTextReader* reader =
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET);
    // The streaming Deserialize expects the reader to stand on the value's start tag, so the
    // reader has to be moved there first.
    ASSERT_TRUE(xmlReadTilStart(reader, nullptr));
    target->Deserialize(Root(), reader);
    xmlFreeTextReader(reader);
    EXPECT_EQ(Describe(*target), "arry:array: (1), (2)");
}

TEST_F(XMLTest, StreamReaderContinuesBehindEachValue) {
    // The caller walks a document of its own and reads each value it meets.
    std::string const xml =
        "<stored>\n  <integerType>1</integerType>\n  <arrayType><element><stringType>a</stringType></element>"
        "<element/><element><pairType><first><nullType/></first><second><integerType>2</integerType>"
        "</second></pairType></element></arrayType>\n  <unknown><integerType>9</integerType></unknown>"
        "<stringType keyword=\"1\">k</stringType></stored>";
    xmlTextReader* reader =
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET);
    // This first step lands on the stored element itself, so the loop below begins with its
    // children.
    ASSERT_TRUE(xmlReadTilStart(reader, nullptr));
    std::vector<std::string> seen;
    // Deserialize must leave the reader at the end of what it consumed. If it stopped short, the
    // inner elements of a value would turn up here as values of their own; if it went too far, the
    // next sibling would be missed.
    while (xmlReadTilStart(reader, "STORED")) {
        Variant* v = Maker().Fresh();
        v->Deserialize(Root(), reader);
        seen.push_back(Describe(*v));
    }
    xmlFreeTextReader(reader);
    // Four entries come from four children. The empty element inside the array adds nothing, the
    // unknown element gives a null value and its inner 9 is skipped along with it, and keyword="1"
    // counts just as "true" does.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"long:1", "arry:array: (a), (pair: ()=(2))", "null:", "TEXT:k[kw]"}));
}

TEST_F(XMLTest, AValueThatHoldsItselfIsWrittenOnceAndTheWriterEnds) {
    Variant* array = V("[1]");
    // The pushed item is a reference whose target is the array holding it, which closes the loop
    // that the writer has to notice.
    array->GetArray()->push_back(Root(), var_ref_t_(Variant::_NewRef(array)));
    // On meeting the array again the writer puts nothing between the element tags. The reader adds
    // no item for an empty element, so the value that comes back has one item where the original
    // had two.
    EXPECT_EQ(Write(*array),
              "<arrayType><element><integerType>1</integerType>\r\n</element>\r\n<element></element>\r\n"
              "</arrayType>\r\n");
    Variant* back = Read(Write(*array));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Describe(*back), "arry:array: (1)");
    // The value model hands a released array's content to its referrers; cut the loop first.
    array->GetArray()->pop_back(Root());
}

// ---- Custom values.

Variant* FirstParam(OPExecState* state) {
    // Answers null when there are no parameters, when they hold no list and when the list is
    // empty. The log shows all three as "-".
    if (!state->params) return nullptr;
    var_list_t_ const* list = static_cast<Variant const*>(state->params)->GetArray();
    return list && !list->empty() ? (*list)[0].Get() : nullptr;
}

// A hook gets the execution state as its token and hands its result over through returnValue. The
// writer places that pair in the private element, and the read hook later receives it as its first
// parameter. Returning 0 reports success.
int SerializeHook(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    gLog.push_back("serialize " + Utf8(state->name));
    state->returnValue->SetPair(state, Variant::_NewInt(42), Variant::_NewUChars(u"secret", -1));
    return 0;
}
// A non-zero answer reports failure, and returnValue is left untouched. The writer then treats the
// private part as empty.
int FailingSerializeHook(void*, int) {
    return 1;
}
// Logs the hook's name, the type name of the value being read and the first parameter. That the
// type name is in the log shows the value already has it when the hook runs.
int DeserializeHook(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    Variant* p = FirstParam(state);
    gLog.push_back("deserialize " + Utf8(state->name) + " " + Utf8(state->self->GetTypeName()) + " " +
                   (p ? Describe(*p) : std::string("-")));
    return 0;
}

// The type-defining tags: each builds its instance with the hook members into the value it runs for.
void Build(OPExecState* state, char16_t const* name,
           std::vector<std::pair<char16_t const*, var_code_t_::TagFunction>> const& members) {
    Variant* made = NewCustomValue(name, members);
    // The extra hold keeps the new value alive while self takes its content over, so the Release
    // below acts on an object that still exists and drops the last hold taken here.
    made->Retain();
    state->self->Steal(*made, false);
    made->Release(state);
}
int BuildPoint(void* token, int) {
    Build(static_cast<OPExecState*>(token), u"Point",
          {{u"onSerialize", SerializeHook}, {u"onDeserialize", DeserializeHook}});
    return 0;
}
// Defines the read hook only, which lets tests tell a type without a private part from Point.
int BuildPlain(void* token, int) {
    Build(static_cast<OPExecState*>(token), u"Plain", {{u"onDeserialize", DeserializeHook}});
    return 0;
}

class CustomXMLTest : public XMLTest {
protected:
    void SetUp() override {
        XMLTest::SetUp();
        // Registration goes through the session, so it has to follow the base class's set-up. The
        // reader looks up the type name found in the text here and runs the builder to get the
        // hooks.
        Register(u"Point", BuildPoint);
        Register(u"Plain", BuildPlain);
    }
    void Register(char16_t const* name, var_code_t_::TagFunction builder) {
        (*Session()->GetTagRegistry()->GetMap())[UnicodeString(name)].Set(NewNativeTag(builder), nullptr);
    }
    // Builds the value directly, without consulting the registered type of that name. The members
    // given here therefore matter for writing only; after reading, the value has those of the
    // registered builder, which may differ.
    Variant* Custom(char16_t const* name,
                    std::vector<std::pair<char16_t const*, var_code_t_::TagFunction>> const& members) {
        Variant* v = Maker().Keep(NewCustomValue(name, members));
        return v;
    }
};

// Covers the two ways a data member stays out of the text: a name starting with an underscore, as
// in _cache, and the transient flag on the value, as in scratch. The member x has neither and is
// written.
TEST_F(CustomXMLTest, HookResultIsThePrivatePartAndTransientMembersAreLeftOut) {
    Variant* point = Custom(u"Point", {{u"onSerialize", SerializeHook}, {u"onDeserialize", DeserializeHook}});
    point->AddDataMember(u"x", V("1"));
    point->AddDataMember(u"_cache", V("'not written'"));
    Variant* marked = V("'not written either'");
    marked->flags |= kVarTransient;
    point->AddDataMember(u"scratch", marked);
    EXPECT_EQ(Write(*point, false),
              "<customType><typeName>Point</typeName>\r\n"
              "<member key=\"x\"><integerType>1</integerType>\r\n</member>\r\n"
              "<private><pairType><first><integerType>42</integerType>\r\n</first><second><stringType>secret"
              "</stringType>\r\n</second></pairType>\r\n</private></customType>");
    // One write must run the hook exactly once; a second run could repeat its side effects.
    EXPECT_EQ(gLog, (std::vector<std::string>{"serialize onSerialize"}));

    gLog.clear();
    std::string const outer = Write(*point);
    // Writing the outer form ran the serialize hook again, so its entry is dropped to leave only
    // what reading adds.
    gLog.clear();
    Variant* back = Read(outer);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type, kCustomType);
    EXPECT_EQ(Utf8(back->GetTypeName()), "Point");
    ASSERT_NE(back->FindDataMemberShallow(u"x"), nullptr);
    EXPECT_EQ(Describe(*back->FindDataMemberShallow(u"x")), "long:1");
    EXPECT_EQ(back->FindDataMemberShallow(u"_cache"), nullptr);
    EXPECT_EQ(back->FindDataMemberShallow(u"scratch"), nullptr);
    // The read hook receives the same pair that the serialize hook returned, so a custom type can
    // restore its state from it.
    EXPECT_EQ(gLog, (std::vector<std::string>{"deserialize onDeserialize Point pair:pair: (42)=(secret)"}));
    // The member tags come from the type the session defines.
    EXPECT_NE(FindTagMember(back, u"onSerialize"), nullptr);

    gLog.clear();
    Variant* tree = ReadTree(outer);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Describe(*tree->FindDataMemberShallow(u"x")), "long:1");
    EXPECT_EQ(tree->FindDataMemberShallow(u"_cache"), nullptr);
    EXPECT_EQ(gLog, (std::vector<std::string>{"deserialize onDeserialize Point pair:pair: (42)=(secret)"}));
}

TEST_F(CustomXMLTest, WithoutSerializeHookThePrivatePartIsEmptyAndTheReadHookGetsNoParameter) {
    Variant* plain = Custom(u"Plain", {{u"onDeserialize", DeserializeHook}});
    std::string const xml = Write(*plain);
    EXPECT_EQ(xml, "<customType><typeName>Plain</typeName>\r\n<private/></customType>");
    // Only the log matters here, so the value that was read is not looked at.
    Read(xml);
    EXPECT_EQ(gLog, (std::vector<std::string>{"deserialize onDeserialize Plain -"}));

    // A hook that fails gives the same text as having no hook: the value is still written, with an
    // empty private element.
    Variant* failing = Custom(u"Plain", {{u"onSerialize", FailingSerializeHook}});
    EXPECT_EQ(Write(*failing), "<customType><typeName>Plain</typeName>\r\n<private/></customType>");
}

TEST_F(CustomXMLTest, ParentAndNestedCustomValuesReadBack) {
    Variant* base = Custom(u"Plain", {});
    base->AddDataMember(u"level", V("'base'"));
    Variant* point = Custom(u"Point", {{u"onSerialize", SerializeHook}});
    point->parent = base;
    // The parent pointer holds a reference of its own, so base is retained for it. The child
    // pointer on the next line is set without one, so the two values do not keep each other alive.
    base->Retain();
    base->child = point;
    Variant* holder = V("[]");
    holder->GetArray()->push_back(Root(), var_ref_t_(point));
    std::string const xml = Write(*holder);
    EXPECT_NE(xml.find("<parent>\r\n<customType><typeName>Plain</typeName>"), std::string::npos) << xml;

    gLog.clear();
    Variant* back = Read(xml);
    ASSERT_NE(back, nullptr);
    var_list_t_ const* list = static_cast<Variant const*>(back)->GetArray();
    ASSERT_EQ(list->size(), 1u);
    Variant* readPoint = (*list)[0].Get();
    ASSERT_NE(readPoint->parent, nullptr);
    // The text shows only the parent inside its child; the reader has to set the link back as
    // well.
    EXPECT_EQ(readPoint->parent->child, readPoint);
    EXPECT_EQ(Utf8(readPoint->parent->GetTypeName()), "Plain");
    // The deep search goes on into the parent, where level was defined, while the shallow one used
    // elsewhere looks at the value alone.
    EXPECT_EQ(Describe(*readPoint->FindDataMemberDeep(u"level")), "TEXT:base");
    // The parent's hook runs before the child's, so the child's hook finds a finished parent. Base
    // was made without any hooks, so its entry in the log comes from the registered Plain. It
    // shows no parameter because base had nothing to write as its private part.
    EXPECT_EQ(gLog, (std::vector<std::string>{"deserialize onDeserialize Plain -",
                                              "deserialize onDeserialize Point pair:pair: (42)=(secret)"}));
}

TEST_F(CustomXMLTest, UnknownTypeNameLeavesNoInheritedMembersAndTagMembersAreNotTakenFromText) {
    // The type name may also come as an attribute. Of the members only ok survives: t holds a tag,
    // the next one has no key, and junk is no member at all. The same code text is accepted in a
    // tag of its own further down, so t is dropped for being a tag and not for its bytes.
    std::string const xml =
        "<customType typeName=\"Nowhere\"><member key=\"t\"><customTagType><code>Kj4=</code>"
        "</customTagType></member><member><integerType>1</integerType></member>"
        "<member key=\"ok\"><integerType>2</integerType></member><junk><integerType>3</integerType></junk>"
        "</customType>";
    Variant* back = Read(xml);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Utf8(back->GetTypeName()), "Nowhere");
    EXPECT_EQ(back->FindDataMemberShallow(u"t"), nullptr);
    EXPECT_EQ(Describe(*back->FindDataMemberShallow(u"ok")), "long:2");
    // The map of tag members exists but is empty, because no type named Nowhere is registered that
    // could fill it.
    ASSERT_NE(back->tagMembers, nullptr);
    EXPECT_TRUE(back->tagMembers->GetMap()->empty());
}

// Both readers must leave a frozen target alone: no new type name, no lost member, no added array
// item. The custom text names Point, so a changed type would show at once.
TEST_F(CustomXMLTest, FrozenValuesAreNotChangedByReading) {
    Variant* frozenCustom = Custom(u"Plain", {});
    frozenCustom->AddDataMember(u"keep", V("1"));
    frozenCustom->flags |= kVarFrozenValue;
    Variant* frozenArray = V("[1]");
    frozenArray->flags |= kVarFrozenValue;
    std::string const custom = "<customType><typeName>Point</typeName>\r\n<private/></customType>";
    std::string const array = "<arrayType><element><integerType>2</integerType></element></arrayType>";
    for (bool tree : {false, true}) {
        // The structured binding copies each pair, so xml stays valid until the end of the
        // iteration, longer than the reader that works on its buffer.
        for (auto [target, xml] : {std::pair{frozenCustom, custom}, std::pair{frozenArray, array}}) {
            if (tree) {
                xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                            XML_PARSE_NONET);
                target->Deserialize(Root(), static_cast<xmlNode const*>(xmlDocGetRootElement(doc)));
                xmlFreeDoc(doc);
            } else {
                xmlTextReader* reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                                                           "UTF-8", XML_PARSE_NONET);
                ASSERT_TRUE(xmlReadTilStart(reader, nullptr));
                target->Deserialize(Root(), reader);
                xmlFreeTextReader(reader);
            }
        }
        EXPECT_EQ(Utf8(frozenCustom->GetTypeName()), "Plain");
        EXPECT_NE(frozenCustom->FindDataMemberShallow(u"keep"), nullptr);
        EXPECT_EQ(Describe(*frozenArray), "arry:array: (1)");
    }
    // An empty log shows that the readers stopped before any hook ran, not merely that the fields
    // looked the same afterwards.
    EXPECT_TRUE(gLog.empty());
    ClearFailure();
}

// The type name is written as element text and the member name as an attribute value, so the
// quotation mark in the key must be escaped too or it would end the attribute early.
TEST_F(CustomXMLTest, NamesWithMarkupCharactersStayReadable) {
    Variant* odd = Custom(u"a<b", {});
    odd->AddDataMember(u"k\"&<", V("1"));
    std::string const xml = Write(*odd);
    Variant* back = Read(xml);
    ASSERT_NE(back, nullptr) << xml;
    EXPECT_EQ(Utf8(back->GetTypeName()), "a<b");
    EXPECT_NE(back->FindDataMemberShallow(u"k\"&<"), nullptr);
}

// ---- Tag values with byte code.

TEST_F(XMLTest, ByteCodeTagKeepsEveryPartAndConstantsAreFrozen) {
    Variant* tag = Maker().Fresh();
    // The value needs the tag type before GetCode can give a code object to fill in.
    tag->SetType(kCodeType, Root());
    var_code_t_* code = tag->GetCode();
    // Push and write two constants, then push and drop true.
    code->SetCode(new CharBuffer("\x07\x00\x01\x07\x01\x01\x2a\x3e", 8));
    code->description = u"Adds <two> & more";
    code->AddParamName(u"a", true, u"integer");
    code->AddParamName(u"b", false, u"string");
    code->returnType = u"integer";
    code->criteria = new CharBuffer("\x2a\x34", 2);
    var_list_t_ constants;
    constants.push_back(Root(), var_ref_t_(V("'c1'")));
    constants.push_back(Root(), var_ref_t_(V("[1, 2]")));
    code->PopulateConstants(&constants);
    // The second handler is wrong on purpose: its begin lies far beyond the eight bytes of code.
    // It also exceeds the largest signed 32-bit number, 2147483647, so it shows whether the writer
    // treats these fields as unsigned.
    code->SetHandlers(new std::list<handler_rec_t>{{0, 3, 3, 3}, {4000000000u, 0, 7, 8}});

    std::string xml = Write(*tag);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // beginning of the text.
    EXPECT_EQ(xml.rfind("<customTagType>\r\n<description>Adds &lt;two&gt; &amp; more</description>\r\n", 0),
              0u);
    EXPECT_NE(xml.find("<params><param name=\"a\" type=\"integer\" required=\"true\"/><param name=\"b\" "
                       "type=\"string\" required=\"false\"/></params>\r\n"),
              std::string::npos);
    EXPECT_NE(xml.find("<handler>\r\n<beginPC>4000000000</beginPC>\r\n"), std::string::npos);
    EXPECT_NE(xml.find("<code>BwABBwEBKj4=</code></customTagType>\r\n"), std::string::npos);
    // A handler range outside the code is refused whole.
    int refused = 0;
    // The writer puts out the bad range as it stands; checking it is the reader's part. No
    // half-read tag comes back, just null and the error code.
    EXPECT_EQ(Read(xml, &refused), nullptr);
    EXPECT_EQ(refused, kErrIllegalInstruction);
    // So is code that takes an operand nothing pushed (bc_output first), by both readers.
    std::string const underflow = "<customTagType><code>AQ==</code></customTagType>";
    EXPECT_EQ(Read(underflow, &refused), nullptr);
    EXPECT_EQ(refused, kErrIllegalInstruction);
    // The tree reader has no error code to return, so it reports the refusal by leaving the value
    // without byte code. The check below accepts a missing code object as well as an empty one.
    Variant* const dropped = ReadTree(underflow);
    ASSERT_NE(dropped, nullptr);
    var_code_t_ const* droppedCode = static_cast<Variant const*>(dropped)->GetCode();
    EXPECT_TRUE(!droppedCode || !droppedCode->GetByteCode());

    // Now the ranges fit: the second handler starts at 6 and has length 2, ending at 8, the size
    // of the code.
    code->SetHandlers(new std::list<handler_rec_t>{{0, 3, 3, 3}, {3, 6, 6, 2}});
    xml = Write(*tag);
    Variant* back = Read(xml);
    ASSERT_NE(back, nullptr);
    var_code_t_ const* read = static_cast<Variant const*>(back)->GetCode();
    ASSERT_NE(read, nullptr);
    ASSERT_NE(read->GetByteCode(), nullptr);
    // The expected string is built with its length as well, since the zero byte would cut it to a
    // single character. The criteria further down contain no zero byte and need no such care.
    EXPECT_EQ(Text(*read->GetByteCode()), std::string("\x07\x00\x01\x07\x01\x01\x2a\x3e", 8));
    EXPECT_EQ(Utf8(read->description), "Adds <two> & more");
    ASSERT_EQ(read->params.size(), 2u);
    EXPECT_EQ(Utf8(read->params[0].name), "a");
    EXPECT_EQ(Utf8(read->params[0].typeName), "integer");
    EXPECT_TRUE(read->params[0].required);
    EXPECT_FALSE(read->params[1].required);
    EXPECT_EQ(Utf8(read->returnType), "integer");
    ASSERT_NE(read->criteria, nullptr);
    EXPECT_EQ(Text(*read->criteria), "\x2a\x34");
    ASSERT_NE(read->constants, nullptr);
    ASSERT_EQ(read->constants->size(), 2u);
    EXPECT_EQ(Describe(*(*read->constants)[1]), "arry:array: (1), (2)");
    // Comparing with the mask itself requires each of its bits to be set; a plain non-zero test
    // would pass with just one of them.
    EXPECT_EQ((*read->constants)[0]->flags & 0x403u, 0x403u);
    ASSERT_NE(read->handlers, nullptr);
    std::vector<handler_rec_t> const handlers(read->handlers->begin(), read->handlers->end());
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_EQ(handlers[0].begin, 0u);
    EXPECT_EQ(handlers[0].length, 3u);
    EXPECT_EQ(handlers[1].start, 6u);
    // Writing the result again also covers the parts not checked one by one above.
    EXPECT_EQ(Write(*back), xml);
    Variant* tree = ReadTree(xml);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Write(*tree), xml);
    EXPECT_EQ((*static_cast<Variant const*>(tree)->GetCode()->constants)[0]->flags & 0x403u, 0x403u);
}

TEST_F(XMLTest, TagWithoutConstantsReadsWithAnEmptyListAndOtherTagsWriteNothing) {
    // The first param has no name and is dropped. The second has no type and gets "null" as its
    // type name, and required="1" counts as true.
    Variant* back = Read(
        "<customTagType><description>d</description><params><param type=\"x\"/>"
        "<param name=\"p\" required=\"1\"/></params><code>Kj4=</code></customTagType>");
    ASSERT_NE(back, nullptr);
    var_code_t_ const* code = static_cast<Variant const*>(back)->GetCode();
    ASSERT_NE(code, nullptr);
    // Without a constants element the list is still created, only empty, so code that walks it
    // needs no null check.
    ASSERT_NE(code->constants, nullptr);
    EXPECT_TRUE(code->constants->empty());
    ASSERT_EQ(code->params.size(), 1u);
    EXPECT_EQ(Utf8(code->params[0].typeName), "null");
    EXPECT_TRUE(code->params[0].required);

    // A tag backed by a native function has no byte code to store, so nothing is written for it.
    // Inside an array its wrapper element remains, but the reader adds no item for that.
    Variant* native = Maker().Keep(NewNativeTag(FailingSerializeHook));
    EXPECT_EQ(Write(*native), "");
    Variant* holder = V("[]");
    holder->GetArray()->push_back(Root(), var_ref_t_(native));
    EXPECT_EQ(Write(*holder, false), "<element></element>\r\n");
}

// A tag without code is written as an element of its own, so the map entry holding it survives a
// second reading.
TEST_F(XMLTest, MapEntryHoldingATagWithoutCodeSurvivesTheRoundTrip) {
    Variant* first =
        Read("<mapType><mapElement key=\"a\"><customTagType></customTagType></mapElement></mapType>");
    ASSERT_NE(first, nullptr);
    std::string const xml = Write(*first);
    for (Variant* back : {Read(xml), ReadTree(xml)}) {
        ASSERT_NE(back, nullptr) << xml;
        auto const* map = static_cast<Variant const*>(back)->GetMap();
        ASSERT_NE(map, nullptr);
        auto const entry = map->find(UnicodeString(u"a"));
        ASSERT_NE(entry, map->end()) << xml;
        // The map may hold the tag behind a reference, so the type is taken from the value at the
        // end of the chain.
        EXPECT_EQ(entry->second->GetReferenceDeep()->type, kCodeType);
        EXPECT_EQ(Write(*back), xml);
    }
}

// Uses real compiler output where the tests above use hand-made bytes: plain text mixed with
// bracketed expressions that need text, decimal and integer constants.
TEST_F(XMLTest, CompiledPageCodeReadsBackWithTheSameCodeAndConstants) {
    Variant* tag = Maker().Fresh();
    tag->SetType(kCodeType, Root());
    std::string const text = "Hello [ 'first' + 2.5 ] and [ 'x' + 7 ]";
    ASSERT_EQ(tag->GetCode()->Compile(nullptr, text.c_str(), static_cast<int>(text.size()), "page"), 0);
    // Without constants the comparison loop below would have nothing to check and would pass for
    // no reason.
    ASSERT_FALSE(tag->GetCode()->constants->empty());
    std::string const xml = Write(*tag);
    for (Variant* back : {Read(xml), ReadTree(xml)}) {
        ASSERT_NE(back, nullptr);
        var_code_t_ const* original = tag->GetCode();
        var_code_t_ const* read = static_cast<Variant const*>(back)->GetCode();
        ASSERT_NE(read->GetByteCode(), nullptr);
        EXPECT_EQ(Text(*read->GetByteCode()), Text(*original->GetByteCode()));
        // The sizes must match before the loop, which uses one index for both lists.
        ASSERT_EQ(read->constants->size(), original->constants->size());
        for (unsigned int i = 0; i < read->constants->size(); ++i)
            EXPECT_TRUE((*read->constants)[i]->OpEquals(Root(), *(*original->constants)[i])) << i;
        EXPECT_EQ(Write(*back), xml);
    }
}

TEST_F(XMLTest, ResultSetsHaveNoXMLForm) {
    // A result set on its own writes nothing at all, and as an array item it leaves an empty
    // element, the same as a native tag does.
    Variant* results = Maker().Keep(Variant::_NewOParams(new WebOutputParams()));
    EXPECT_EQ(Write(*results), "");
    Variant* holder = V("[1]");
    holder->GetArray()->push_back(Root(), var_ref_t_(results));
    EXPECT_EQ(Write(*holder),
              "<arrayType><element><integerType>1</integerType>\r\n</element>\r\n<element></element>\r\n"
              "</arrayType>\r\n");
}

// ---- Input the writer never produces, and hostile input.

TEST_F(XMLTest, OddButWellFormedInputReadsWhatItCanAndSkipsTheRest) {
    // Element names match in either case. Numbers skip leading blanks and end at the first
    // character that does not fit: "-7 8" gives -7 and " 2.5e1x" gives 25. A value too large for
    // 64 bits becomes the largest one. An element with two values keeps the first, so 4 is lost,
    // and the foreign foo ends the array, so 5 is never read.
    struct Case {
        char const* xml;
        // Holds the expected Describe text. An empty string marks a case that must be refused.
        std::string value;
    } const cases[] = {
        {"<fooType>1</fooType>", "null:"},
        {"<INTEGERTYPE> 12 </INTEGERTYPE>", "long:12"},
        {"<integerType/>", "long:0"},
        {"<integerType>99999999999999999999999</integerType>", "long:9223372036854775807"},
        {"<booleanType>  TRUE</booleanType>", "bool:true"},
        {"<booleanType>1</booleanType>", "bool:true"},
        {"<booleanType>yes</booleanType>", "bool:false"},
        {"<decimalType>abc</decimalType>", "doub:0"},
        {"<integerType>-7 8</integerType>", "long:-7"},
        {"<integerType>+12abc</integerType>", "long:12"},
        {"<decimalType> 2.5e1x</decimalType>", "doub:25"},
        {"<stringType><b>x</b>y</stringType>", "TEXT:y"},
        {"<arrayType><element/><element>text</element><element><integerType>3</integerType><integerType>4"
         "</integerType></element><foo/><element><integerType>5</integerType></element></arrayType>",
         "arry:array: (3)"},
        {"<mapType><mapElement><integerType>1</integerType></mapElement><mapElement key=\"k\"><integerType>2"
         "</integerType></mapElement><mapElement key=\"K\"><integerType>3</integerType></mapElement>"
         "</mapType>",
         "map_:map: (k)=(3)"},
        {"<pairType><second><integerType>2</integerType></second><first/></pairType>", "pair:pair: ()=()"},
        {"<arrayType></element></arrayType>", ""},  // not well-formed: refused below
    };
    for (Case const& c : cases) {
        int code = 1;
        Variant* back = Read(c.xml, &code);
        if (c.value.empty()) {
            EXPECT_EQ(code, kErrSyntax) << c.xml;
            EXPECT_EQ(back, nullptr) << c.xml;
            continue;
        }
        ASSERT_EQ(code, 0) << c.xml;
        ASSERT_NE(back, nullptr) << c.xml;
        // Map keys ignore case: K meets the existing k, whose spelling stays while the later value
        // 3 wins. A pair needs first before second; with the order reversed, both halves stay
        // empty.
        EXPECT_EQ(Describe(*back), c.value) << c.xml;
    }
    ClearFailure();
}

TEST_F(XMLTest, MalformedInputIsRefusedWithAClearError) {
    // Each text breaks well-formedness in its own way: nothing at all, no element, an early end,
    // crossed tags, an undefined entity, a repeated attribute, bytes that are not UTF-8, two roots
    // and a zero byte. The last one needs its length, 12 + 3 + 13 = 28, or the string would end at
    // the zero.
    std::string const cases[] = {
        "",
        "plain text",
        "<arrayType><element><integerType>1</integerType>",
        "<arrayType></mapType>",
        "<stringType>&undefined;</stringType>",
        "<stringType a=\"1\" a=\"2\">x</stringType>",
        "<stringType>\xff\xfe bad bytes</stringType>",
        "<integerType>1</integerType><integerType>2</integerType>",
        std::string("<stringType>a\0b</stringType>", 28),
    };
    for (std::string const& xml : cases) {
        // Clearing before each case makes sure that the code and message checked below come from
        // this text and not from the one before.
        ClearFailure();
        int code = 0;
        EXPECT_EQ(Read(xml, &code), nullptr) << xml;
        EXPECT_EQ(code, kErrSyntax) << xml;
        EXPECT_EQ(ResultCode(), kErrSyntax) << xml;
        EXPECT_NE(ResultMessage().find("not well-formed"), std::string::npos) << ResultMessage();
    }
    ClearFailure();
}

TEST_F(XMLTest, EntitiesNeverReachOutsideOrExplode) {
    // The last text multiplies by ten at each entity from b to h, so one h stands for 10,000,000
    // copies of a, and the element asks for four of them.
    std::string const cases[] = {
        "<!DOCTYPE s [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><stringType>&e;</stringType>",
        "<!DOCTYPE s [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]><stringType>&e;</stringType>",
        "<!DOCTYPE s SYSTEM \"http://127.0.0.1:9/dtd\"><stringType>x</stringType>",
        "<!DOCTYPE s [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><stringType>x</stringType>",
        "<!DOCTYPE s [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]><stringType>&h;&h;&h;&h;</stringType>",
    };
    for (std::string const& xml : cases) {
        int code = 1;
        Variant* back = Read(xml, &code);
        // Refusing the text and reading it without the entity's content are both accepted. What
        // counts is that no content of an outside file shows up and that the result stays short.
        if (back) {
            std::string const text = Utf8(UnicodeString(back->GetString(Root())));
            EXPECT_EQ(text.find("root:"), std::string::npos) << xml;
            EXPECT_LT(text.size(), 1000u) << xml;
        }
    }
    ClearFailure();
}

TEST_F(XMLTest, DeepNestingEndsWithoutExhaustingTheStack) {
    std::string deep;
    // The elements are never closed, so the text is refused in any case; the point is that the
    // parser gives up in an orderly way and does not recurse 100,000 levels down.
    for (int i = 0; i < 100000; ++i) deep += "<arrayType><element>";
    int code = 0;
    EXPECT_EQ(Read(deep, &code), nullptr);
    EXPECT_EQ(code, kErrSyntax);
    ClearFailure();

    // A caller whose reader lifts libxml2's depth limit still gets a bounded reading.
    std::string nested;
    for (int i = 0; i < 5000; ++i) nested += "<arrayType><element>";
    nested += "<integerType>1</integerType>";
    for (int i = 0; i < 5000; ++i) nested += "</element></arrayType>";
    // XML_PARSE_HUGE takes away the parser's own limit, so the 5000 levels reach Deserialize and
    // only its own bound can stop the descent.
    xmlTextReader* reader = xmlReaderForMemory(nested.data(), static_cast<int>(nested.size()), nullptr,
                                               "UTF-8", XML_PARSE_NONET | XML_PARSE_HUGE);
    ASSERT_TRUE(xmlReadTilStart(reader, nullptr));
    Variant* v = Maker().Fresh();
    v->Deserialize(Root(), reader);
    xmlFreeTextReader(reader);
    int levels = 0;
    // Follows the first item down and counts one level for each array that has one. An empty array
    // ends the walk before it is counted, so the total is the number of arrays with something
    // inside.
    for (Variant const* at = v; at->type == kArrayType; ++levels) {
        var_list_t_ const* list = at->GetArray();
        if (list->empty()) break;
        at = (*list)[0].Get();
    }
    EXPECT_EQ(levels, kXMLMaxValueDepth);
}

TEST_F(XMLTest, ManyElementsAndLongTextsReadBack) {
    std::string xml = "<arrayType>";
    for (int i = 0; i < 20000; ++i)
        xml += "<element><integerType>" + std::to_string(i) + "</integerType></element>";
    xml += "</arrayType>";
    Variant* back = Read(xml);
    ASSERT_NE(back, nullptr);
    var_list_t_ const* list = static_cast<Variant const*>(back)->GetArray();
    ASSERT_EQ(list->size(), 20000u);
    // Checking the last item together with the size shows that nothing was dropped or shifted on
    // the way.
    EXPECT_EQ((*list)[19999]->GetInt64(), 19999);

    std::string const longText(1 << 20, 'x');
    back = Read("<stringType>" + longText + "</stringType>");
    ASSERT_NE(back, nullptr);
    // The text is plain ASCII, so its 1,048,576 bytes become the same number of UTF-16 units.
    EXPECT_EQ(UnicodeString(back->GetString(Root())).length(), 1 << 20);
}

// The tree reader agrees with the streaming one on most odd input, but not on text behind a nested
// element: the string case gives an empty string here and y there. Blanks and line breaks between
// elements are passed over.
TEST_F(XMLTest, TreeReaderSkipsWhatTheWriterNeverProduces) {
    struct Case {
        char const* xml;
        std::string value;
    } const cases[] = {
        {"<fooType>1</fooType>", "null:"},
        {"<arrayType>\n <element/> <element>text</element> <element><integerType>3</integerType></element>"
         "<foo/><element><integerType>5</integerType></element></arrayType>",
         "arry:array: (3)"},
        {"<mapType><mapElement><integerType>1</integerType></mapElement><mapElement key=\"k\"><integerType>2"
         "</integerType></mapElement></mapType>",
         "map_:map: (k)=(2)"},
        {"<pairType><first/><second><integerType>2</integerType></second></pairType>", "pair:pair: ()=(2)"},
        {"<booleanType> true</booleanType>", "bool:true"},
        {"<stringType><b>x</b>y</stringType>", "TEXT:"},
        {"<bytesType>AQID</bytesType>", "null:"},
    };
    for (Case const& c : cases) {
        Variant* v = ReadTree(c.xml);
        ASSERT_NE(v, nullptr) << c.xml;
        EXPECT_EQ(Describe(*v), c.value) << c.xml;
    }
    // A handler lacking numbers reads them as 0.
    Variant* tag = ReadTree(
        "<customTagType><handlers><handler><beginPC>0</beginPC><endPC>1</endPC></handler></handlers>"
        "<code>KwE=</code></customTagType>");
    ASSERT_NE(tag, nullptr);
    var_code_t_ const* code = static_cast<Variant const*>(tag)->GetCode();
    ASSERT_NE(code->handlers, nullptr);
    ASSERT_EQ(code->handlers->size(), 1u);
    EXPECT_EQ(code->handlers->front().end, 1u);
    EXPECT_EQ(code->handlers->front().start, 0u);
    EXPECT_EQ(code->handlers->front().length, 0u);
    EXPECT_TRUE(code->constants->empty());
}

// The text is well-formed, so the error is kErrInvalidParam and not the syntax error. The tree
// reader, which has no code to return, gives a null value for the same text.
TEST_F(XMLTest, BytesValuesAreRefusedUntilTheTypeExists) {
    int code = 0;
    EXPECT_EQ(Read("<bytesType>AQID</bytesType>", &code), nullptr);
    EXPECT_EQ(code, kErrInvalidParam);
    EXPECT_EQ(ResultCode(), kErrInvalidParam);
    ClearFailure();
}

}  // namespace
