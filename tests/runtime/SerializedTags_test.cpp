// Tag values through the XML value form: a compiled tag written and read back by either reader runs
// as the original does; byte code that does not verify is refused and nothing of it is installed.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/support/RunPage.h"
#include "value/Variant.h"
#include "value/VariantXML.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik::test {
namespace {

class SerializedTags : public ::testing::Test {
protected:
    std::string Write(Variant const* v) {
        CharBuffer out;
        v->Serialize(&fRun.Root(), out, true);
        return std::string(out.Data() ? out.Data() : "", static_cast<std::size_t>(out.Length()));
    }
    // Registers `value` under `name` in the request's tag map.
    void Register(char16_t const* name, Variant* value) {
        (*fRun.Session()->GetTagRegistry()->GetMap())[name].Set(value, &fRun.Root());
    }
    Variant* ReadStream(std::string const& xml, int* rc) {
        Variant* read = nullptr;
        *rc = ReadValueXML(&fRun.Root(), xml.data(), static_cast<int>(xml.size()), &read);
        return read;
    }
    Variant* ReadTree(std::string const& xml) {
        xmlDoc* doc =
            xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET);
        if (!doc) return nullptr;
        Variant* v = NewVariant(&fRun.Root());
        v->Retain();
        v->Deserialize(&fRun.Root(), static_cast<xmlNode const*>(xmlDocGetRootElement(doc)));
        xmlFreeDoc(doc);
        return v;
    }

    PageRunner fRun;
};

TEST_F(SerializedTags, ACompiledTagReadBackByEitherReaderRunsAsTheOriginal) {
    Variant* original =
        fRun.AddCompiled(u"orig",
                         "[local: 's' = ''][loop: #n][#s += #word + loop_count][/loop]"
                         "[protect][fail: -3, 'no'][handle][#s += '!'][/handle][/protect][return: #s]",
                         0, "word -required,n");
    std::string const xml = Write(original);
    ASSERT_NE(xml.find("<handlers>"), std::string::npos);
    std::string const expected = "x1x2x3!";
    EXPECT_EQ(fRun.Run("[orig: 'x', 3]").output, expected);

    int rc = 0;
    Variant* streamed = ReadStream(xml, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(streamed, nullptr);
    Variant* tree = ReadTree(xml);
    ASSERT_NE(tree, nullptr);
    for (Variant* read : {streamed, tree}) {
        read->GetCode()->flags |= var_code_t_::kCodeNoExecuteCheck;
        Register(u"copy", read);
        PageResult const r = fRun.Run("[copy: 'x', 3]");
        EXPECT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(r.output, expected);
        // The declared parameters came along: a missing required one fails as before.
        EXPECT_EQ(fRun.Run("[copy]").code, kErrInvalidParam);
        read->Release(&fRun.Root());
    }
}

TEST_F(SerializedTags, ByteCodeThatDoesNotVerifyIsRefusedWhole) {
    Variant* bad = fRun.AddCompiled(u"bad", "[1 + 2]");
    // Jump into the middle of the code's last instruction.
    bad->GetCode()->GetByteCode()->Append("\x2a\x37\xff\xff\xff\xfe", 6);
    std::string const xml = Write(bad);
    std::string const inArray = "<arrayType><element>" + xml + "</element></arrayType>";

    int rc = 0;
    EXPECT_EQ(ReadStream(inArray, &rc), nullptr);
    EXPECT_EQ(rc, kErrIllegalInstruction);
    std::string const message = Utf8(icu::UnicodeString(fRun.Session()->GetResultMessage()));
    EXPECT_EQ(
        message.rfind("The value's XML text holds a tag whose byte code is not valid: code: bc_ctrl to ", 0),
        0u)
        << message;

    // The tree reader cannot refuse the value, so the tag keeps no code at all and cannot run.
    fRun.Session()->SetResultCode(0);
    Variant* tree = ReadTree(xml);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(fRun.Session()->GetResultCode(), kErrIllegalInstruction);
    var_code_t_ const* code = static_cast<Variant const*>(tree)->GetCode();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->kind, var_code_t_::kNone);
    EXPECT_EQ(code->GetByteCode(), nullptr);
    tree->Release(&fRun.Root());
}

}  // namespace
}  // namespace orvik::test
