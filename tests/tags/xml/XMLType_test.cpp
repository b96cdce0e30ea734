// Values of one document held apart: released on two threads at once, the document goes with the last
// of them and exactly once (the sanitizers watch both).
#include "tags/xml/XMLType.h"

#include <gtest/gtest.h>

#include <thread>

#include "capi/NativeRecords.h"
#include "compiler/support/PageSite.h"
#include "value/Variant.h"

namespace orvik {
namespace {

TEST(XMLTypeTest, ValuesOfOneDocumentReleasedOnTwoThreads) {
    test::PageSiteRoot root;
    test::PageRequest request(test::TagSite());
    std::size_t const before = NativeRecordCount();
    for (int round = 0; round < 20; ++round) {
        test::EvalResult const r = request.EvaluateText(
            "[var: 'a' = xml('<r><b>one</b><c>two</c></r>')][var: 'b' = $a->extractone('b')]"
            "[var: 'c' = $a->extractone('c')][$a = null]");
        ASSERT_EQ(r.code, 0) << r.message;
        var_hash_map_t_* variables = request.Session()->GetVariables()->GetMap();
        var_ref_t_ b((*variables)[u"b"].Get()), c((*variables)[u"c"].Get());
        variables->erase(u"b");
        variables->erase(u"c");
        ASSERT_NE(xml_getXMLNode(&request.State(), b.Get()), nullptr);
        ASSERT_NE(xml_getXMLNode(&request.State(), c.Get()), nullptr);
        std::thread first([&] { b.Remove(nullptr); });
        std::thread second([&] { c.Remove(nullptr); });
        first.join();
        second.join();
    }
    EXPECT_EQ(NativeRecordCount(), before) << "every record went with its value";
}

}  // namespace
}  // namespace orvik
