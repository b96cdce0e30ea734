// Makes the compiler throw at every allocation in turn, so that each error path runs once. The test
// program replaces the global allocation functions; an allocation fails with std::bad_alloc when the
// calling thread's countdown reaches zero. Under AddressSanitizer the leak check at exit shows any
// object an error path dropped.
#include <gtest/gtest.h>

#include <string>

#include "faults/support/Allocation.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"
#include "value/VariantXML.h"
#include "value/var_code_t_.h"

namespace orvik {
namespace {

using faults::FailAt;

// A page that reaches most of the compiler: text, expressions, literals, members, parameter lists,
// brace blocks, every control structure, definitions with their own constants, handlers.
char const kPage[] =
    "head [var: 'a' = 1, 'b' = (2 + 3) * 4] [$a->size] [(: 'x' = 1, 'y')->find: 'x']\r\n"
    "[if: $a == 1]one[else if: $b]two[else]three[/if]\r\n"
    "[loop: 3][loop_count][if: loop_count == 2][loop_continue][/if][/loop]\r\n"
    "[iterate: (array: 1, 2), local: 'v'][#v][/iterate]\r\n"
    "[while: $a < 3][$a += 1][loop_abort][/while]\r\n"
    "[select: $a][case: 1]a[case: 2]b[case]c[/select]\r\n"
    "[protect][handle_error]err[/handle_error][handle]h[/handle][fail_if: false, -1, 'm'][/protect]\r\n"
    "[define_tag: 'twice', -required='n', -type='integer'][return: #n * 2][/define_tag]\r\n"
    "[define_type: 'pt'][local: 'x' = 0][define_tag: 'show'][return: self->x][/define_tag][/define_type]\r\n"
    "[encode_set: -encodeNone][$a][/encode_set]\r\n"
    "<?orvikscript var('c' = {return: 'block'}); $c->invoke; ?>\r\n"
    "[noprocess][not compiled][/noprocess] tail";

TEST(CompilerThrows, EveryAllocationFailingMidwayLeaksNothing) {
    int const valuesBefore = Variant::sVarCount.load();
    // The page itself compiles.
    {
        var_code_t_ code;
        ASSERT_EQ(code.Compile(nullptr, kPage, static_cast<int>(sizeof kPage - 1), "throws.page"), 0);
    }
    long failures = 0;
    for (long n = 0;; ++n) {
        var_code_t_ code;
        bool threw = false;
        int result = -1;
        try {
            FailAt fail(n);
            result = code.Compile(nullptr, kPage, static_cast<int>(sizeof kPage - 1), "throws.page");
        } catch (std::bad_alloc const&) {
            threw = true;
        }
        if (!threw) {
            EXPECT_EQ(result, 0) << "after " << n << " allocations";
            break;
        }
        ++failures;
        ASSERT_LT(n, 1000000) << "the compilation never ends";
    }
    EXPECT_GT(failures, 100);
    EXPECT_EQ(Variant::sVarCount.load(), valuesBefore) << "values leaked or freed twice";
}

TEST(XMLReadThrows, EveryAllocationFailingMidwayLeaksNothing) {
    int const valuesBefore = Variant::sVarCount.load();
    std::string xml;
    {
        TExecState root(nullptr);
        // An array holding a keyword string, a pair and a compiled tag with constants and handlers. (No
        // map: emptying a map allocates, so a map released while an allocation failure unwinds ends the
        // process.)
        Variant* tag = Variant::_New();
        tag->Retain();
        tag->SetType(kCodeType, &root);
        ASSERT_EQ(tag->GetCode()->Compile(nullptr, kPage, static_cast<int>(sizeof kPage - 1), "x.page"), 0);
        Variant* value = nullptr;
        char const kValue[] =
            "<arrayType><element><stringType keyword=\"true\">v</stringType></element>"
            "<element><pairType><first><integerType>1</integerType>"
            "</first><second><decimalType>2.5</decimalType></second></pairType></element></arrayType>";
        ASSERT_EQ(ReadValueXML(&root, kValue, static_cast<int>(sizeof kValue - 1), &value), 0);
        value->GetArray()->push_back(&root, var_ref_t_(tag));
        tag->Release(&root);
        CharBuffer out;
        value->Serialize(&root, out, true);
        xml.assign(out.Data(), static_cast<std::size_t>(out.Length()));
        value->Release(&root);
    }
    ASSERT_NE(xml.find("customTagType"), std::string::npos);
    long failures = 0;
    for (long n = 0;; ++n) {
        TExecState root(nullptr);
        Variant* read = nullptr;
        bool threw = false;
        int result = -1;
        try {
            FailAt fail(n);
            result = ReadValueXML(&root, xml.data(), static_cast<int>(xml.size()), &read);
        } catch (std::bad_alloc const&) {
            threw = true;
        }
        if (!threw) {
            EXPECT_EQ(result, 0) << "after " << n << " allocations";
            if (read) read->Release(&root);
            break;
        }
        EXPECT_EQ(read, nullptr);
        ++failures;
        ASSERT_LT(n, 1000000) << "the reading never ends";
    }
    EXPECT_GT(failures, 50);
    EXPECT_EQ(Variant::sVarCount.load(), valuesBefore) << "values leaked or freed twice";
}

}  // namespace
}  // namespace orvik
