// File_Create itself: the IO module's file_create takes its name in the site (names compare without
// case), so the test puts the file tag object under its own name in the request's tag map.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "compiler/support/PageSite.h"
#include "data/OXAuthentication.h"
#include "data/TagRegistry.h"
#include "runtime/SessionInfo.h"
#include "tags/io/FileTags.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

class FileCreateTest : public ::testing::Test {
protected:
    void SetUp() override {
        TagRegistry registry(fRequest.Session()->GetTagRegistry(),
                             fRequest.Session()->GetCommandTagRegistry(), fRequest.Session());
        // One object for the process: the registry frees no tag object.
        static SubstitutionTag* const sCreate = FileTag::NewFileTag();
        registry.RegTag(u"File_Create", sCreate, u"", 0);
    }

    std::string Run(std::string const& page) {
        fRequest.ClearResult();
        test::EvalResult const r = fRequest.EvaluateText(page);
        std::string out = r.output;
        if (r.code != 0) out += " => " + std::to_string(r.code) + " " + r.message;
        return out;
    }

    test::PageSiteRoot fRoot;
    test::PageRequest fRequest{test::TagSite()};
};

TEST_F(FileCreateTest, CreatesEmptiesAndRefuses) {
    OXMakeAdminSession(fRequest.Session());
    fRoot.Write("kept.txt", "content");
    struct {
        char const* page;
        char const* output;
    } const cases[] = {
        {"[File_Create: '/new.txt'][File_CurrentError: -errorcode]", "0"},
        {"[File_Create: '/new.txt'][File_CurrentError: -errorcode] [File_CurrentError]",
         "-9987 Could not create or open file"},
        {"[File_Create: '/kept.txt', -fileoverwrite][File_CurrentError: -errorcode] [File_GetSize: "
         "'/kept.txt']",
         "0 0"},
        {"[File_Create: '/a/b/c.txt'][File_CurrentError: -errorcode] [File_IsDirectory: '/a/b/']", "0 true"},
        {"[File_Create: '/folder/'][File_IsDirectory: '/folder/']", "true"},
        {"[File_Create][File_CurrentError: -errorcode]", "-9956"},
    };
    for (auto const& c : cases) EXPECT_EQ(Run(c.page), c.output) << c.page;
    EXPECT_TRUE(fs::is_regular_file(fRoot.Path() + "/a/b/c.txt"));
    EXPECT_EQ(fs::file_size(fRoot.Path() + "/kept.txt"), 0u);
}

TEST_F(FileCreateTest, AVisitorWithoutRightsCreatesNothing) {
    EXPECT_EQ(Run("[File_Create: '/new.txt'][File_CurrentError: -errorcode]"), "-9961");
    EXPECT_FALSE(fs::exists(fRoot.Path() + "/new.txt"));
}

}  // namespace
}  // namespace orvik
