// The page site of the tag tests is ready from whichever thread asks for it first, a thread that asks
// for it later runs the database's statements too, and the process that started it there still ends
// cleanly.
#include "compiler/support/PageSite.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/osThread.h"

using namespace orvik;

namespace {

TEST(PageSite, FirstAskedForOnAnotherThread) {
    std::string output;
    std::thread worker([&output] {
        osThreadRegistration registered;
        test::PageRequest request(test::TagSite());
        output = request.EvaluateText("[1 + 1] [string_length: 'abc']").output;
    });
    worker.join();
    EXPECT_EQ(output, "2 3");
    test::PageRequest request(test::TagSite());
    EXPECT_EQ(request.EvaluateText("[2 + 2]").output, "4");
    // A listing asks the storage for the visitor's file right, which the anonymous visitor lacks.
    test::PageSiteRoot root;
    root.Write("folder/a.txt", "a");
    test::EvalResult const listed =
        request.EvaluateText("[directory_lister: 'folder'][file_name][/directory_lister][file_currenterror]");
    EXPECT_EQ(listed.output, "No permission") << listed.code << " " << listed.message;
}

}  // namespace
