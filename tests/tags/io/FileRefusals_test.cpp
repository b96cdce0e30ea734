// A visitor with file rights on one folder of a real document root, with symbolic links that lead
// out of it: every way out is refused and leaves its target as it was, while the administrator
// passes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/support/PageSite.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "runtime/SessionInfo.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// The site root holds a folder, files, on which the visitor gets rights, and three links in it
// lead to a second folder outside the root. A test can so tell a refusal from a harmless result by
// looking at the outside folder afterwards.
class FileRefusalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/orvik-outside-XXXXXX";
        // mkdtemp writes the name it made over the X's, so the template has to be a writable array
        // and is read only after the call.
        ASSERT_NE(mkdtemp(templ), nullptr);
        fOutside = templ;
        std::ofstream(fOutside + "/secret.txt") << "secret\n";
        fRoot.Write("files/a.txt", "alpha\n");
        fRoot.Write("files/tool.exe", "tool\n");
        fRoot.Write("files/tree/t.txt", "tree\n");
        // The files are written first, because a link can only be made in a folder that exists.
        ASSERT_EQ(::symlink(fOutside.c_str(), (Files() + "/out").c_str()), 0);
        ASSERT_EQ(::symlink((fOutside + "/secret.txt").c_str(), (Files() + "/outfile").c_str()), 0);
        ASSERT_EQ(::symlink(fOutside.c_str(), (Files() + "/tree/inner").c_str()), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code form does not throw, so a failed removal does not fail the test.
        fs::remove_all(fOutside, ignored);
    }

    std::string Files() const { return fRoot.Path() + "/files"; }

    // The visitor's one group: these rights ("CRWMPDI" letters) on /files/.
    void Grant(std::string const& letters) {
        // Gives a quoted SQL value for one letter. C stands for create, so copy has the letter P:
        // "RWPI" sets read, write, copy and inspect to 'Y' and create, move and delete to 'N'.
        auto yes = [&](char letter) { return letters.find(letter) != std::string::npos ? "'Y'" : "'N'"; };
        // Receives the id of the new group, which ties the rights row and the user to it.
        int group = 0;
        ASSERT_EQ(
            StorageManager::Instance()->Execute("INSERT INTO orvik_internal.security_groups "
                                                "(id_site,name,created,enabled) VALUES (1,'crew',NOW(),'Y')",
                                                nullptr, &group),
            0);
        std::string const sql =
            "INSERT INTO orvik_internal.security_group_file_perms "
            "(id_group,allow_root,allow_create,allow_read,"
            "allow_write,allow_move,allow_copy,allow_delete,allow_inspect,allow_out_of_root) VALUES (" +
            std::to_string(group) + ",'/files/'," + yes('C') + "," + yes('R') + "," + yes('W') + "," +
            yes('M') + "," + yes('P') + "," + yes('D') + "," + yes('I') + ",'N')";
        ASSERT_EQ(StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr), 0);
        OXUser& user = fRequest.Session()->GetOwnUser();
        // Whatever the session's user held before is cleared, so the rights come from the groups
        // set here, and both administrator flags are false.
        user.Clear();
        user.fID = 9002;
        user.fSiteID = 1;
        user.fEnabled = true;
        user.fGroups = {static_cast<std::uint32_t>(group), 1};
        user.fAdminFlags.assign(2, false);
    }

    // Adds the code of an error the page did not catch, but not its message.
    std::string Run(std::string const& page) {
        fRequest.ClearResult();
        test::EvalResult const r = fRequest.EvaluateText(page);
        std::string out = r.output;
        if (r.code != 0) out += " => " + std::to_string(r.code);
        return out;
    }

    test::PageSiteRoot fRoot;
    test::PageRequest fRequest{test::TagSite()};
    std::string fOutside;
};

struct Case {
    char const* what;
    char const* page;
    char const* visitor;
    char const* administrator;
};

// Each page runs once for the visitor and once for the administrator. Its output is joined without
// separators: "secret0" is the line read followed by error code 0, and "-9961false" is the refusal
// followed by the state of the file object.
constexpr Case kWaysOut[] = {
    {"a linked file", "[File_ReadLine: '/files/outfile'][File_CurrentError: -errorcode]", "-9961", "secret0"},
    {"a linked folder", "[(file_listdirectory: '/files/out/')->size] [File_CurrentError: -errorcode]",
     "0 -9961", "1 0"},
    {"a lister in a linked folder",
     "[directory_lister: '/files/out/']x[/directory_lister][File_CurrentError: -errorcode]", "-9961", "x0"},
    {"creating through a link", "[file_create: '/files/out/new.txt'][File_CurrentError: -errorcode]", "-9961",
     "0"},
    {"deleting a link out", "[file_delete: '/files/outfile'][File_CurrentError: -errorcode]", "-9961", "0"},
    {"a page extension into a folder",
     "[file_copy: '/files/tool.exe', '/files/dir/'][File_CurrentError: -errorcode]", "-9961", "0"},
    {"moveto out of the root",
     "[var: 'f' = (file: '/files/a.txt', FILE_OPENREADWRITE)][protect][$f->moveto('///tmp/')][handle]"
     "[error_currenterror: -errorcode][/handle][/protect][$f->isOpen]",
     "-9961false", "true"},
};

TEST_F(FileRefusalsTest, EveryWayOutIsRefusedAndLeavesItsTarget) {
    Grant("CRWMPDI");
    for (Case const& c : kWaysOut) EXPECT_EQ(Run(c.page), c.visitor) << c.what;
    // The error code alone would not show that nothing happened, so the disk is checked too: no
    // new file outside, the link still there, no copied program, and a.txt not moved.
    EXPECT_FALSE(fs::exists(fOutside + "/new.txt"));
    EXPECT_TRUE(fs::is_symlink(Files() + "/outfile"));
    EXPECT_FALSE(fs::exists(Files() + "/dir/tool.exe"));
    EXPECT_TRUE(fs::exists(Files() + "/a.txt"));

    // A tree copy copies its link as a link; the copy leads nowhere the visitor may go.
    EXPECT_EQ(Run("[file_copy: '/files/tree/', '/files/copy/'][File_CurrentError: -errorcode]"
                  "[File_ReadLine: '/files/copy/inner/secret.txt'][File_CurrentError: -errorcode]"),
              "0-9961");
    EXPECT_TRUE(fs::is_symlink(Files() + "/copy/inner"));
    // read_symlink gives the target as stored, without following it, so this shows that the copy
    // still points at the outside folder.
    EXPECT_EQ(fs::read_symlink(Files() + "/copy/inner"), fs::path(fOutside));
}

TEST_F(FileRefusalsTest, TheAdministratorPassesEach) {
    OXMakeAdminSession(fRequest.Session());
    for (Case const& c : kWaysOut) {
        if (std::string(c.what) == "moveto out of the root") continue;  // it would move the file to /tmp
        EXPECT_EQ(Run(c.page), c.administrator) << c.what;
    }
    // The same pages do take effect here, which shows that the visitor's refusals come from
    // missing rights and not from pages that could never work.
    EXPECT_TRUE(fs::exists(fOutside + "/new.txt"));
    EXPECT_TRUE(fs::exists(Files() + "/dir/tool.exe"));
}

TEST_F(FileRefusalsTest, RightsEachOperationNeeds) {
    Grant("RWPI");  // no create, no delete
    // Opening a missing file for writing would create it, so the right to write is not enough. The
    // code appears twice: printed by the page, then added by Run as the page's own error.
    EXPECT_EQ(Run("[var: 'f' = (file)][$f->open('/files/new.txt', FILE_OPENWRITE)][$f->isOpen] "
                  "[error_currenterror: -errorcode]"),
              "false -9961 => -9961");
    EXPECT_FALSE(fs::exists(Files() + "/new.txt"));
    EXPECT_EQ(Run("[var: 'f' = (file)][$f->open('/files/a.txt', FILE_OPENWRITE)][$f->isOpen]"), "true");
    // Read, write and copy are all granted, yet replacing an existing file is refused, so an
    // overwriting copy needs more than these.
    EXPECT_EQ(Run("[file_copy: '/files/a.txt', '/files/tree/t.txt', -fileoverwrite][File_CurrentError: "
                  "-errorcode]"),
              "-9961");
    // The target must still hold its first line, not the "alpha" of the source.
    std::ifstream kept(Files() + "/tree/t.txt");
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "tree");
}

}  // namespace
}  // namespace orvik
