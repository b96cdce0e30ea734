// Golden pages: every page file under tests/pages/<feature>/ runs through page evaluation (the real
// compiler, document cache and interpreter) and its transcript must equal the ".expected" file
// beside it. A transcript is the page output; when the request ends with a result code, a line
// "=== result <code>" and the result message follow, with CR and LF in the message written as the
// two characters \r and \n so that the files stay plain text.
//
// The request runs below a site session with the built-in tags registered by the master list, as
// after start-up, and every other file of the page's folder is copied beside it, so that pages can
// include them (name such files other than ".orvik": those are pages of their own). The request also
// knows three tags of the test's own: "echo", a native tag that answers its first parameter as it is
// (nothing without one), so that pages can show tag output and its encodings; "scope_probe", a
// compiled tag whose output is its result, so that pages can show a tag call's own variable scope;
// and "blank_tag", compiled from empty text, whose copies pages fill with the tag member "compile".
// The page variable "site_root" holds the folder the pages are copied into, so that pages can name
// files by their full path. A page whose name begins with "admin_" runs as the administrator; any
// other runs as a visitor whose one group has the file rights of "name.rights" beside the page, or
// of "visitor.rights" in its folder, when there is one: a line of right letters (C create, R read,
// W write, M move, P copy, D delete, I inspect, O out of the root, "-" none) and the group's root.
// Packaged applications are served as in the server (user applications on, as start-up leaves them),
// and the platform layer's current folder is set as the application object sets it.
//
// ORVIK_GOLDEN_UPDATE=1 writes the transcripts as the expected files instead (to review, not to trust).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/support/PageSite.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "foundation/osPermFileRef.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "server/OAFDispatchHandler.h"
#include "tests/foundation/support/TestTimeZone.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

fs::path GoldenRoot() {
    return fs::path(__FILE__).parent_path() / "../pages";
}

std::string ReadFile(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pages, as paths relative to the golden root ("feature/name.orvik"), in order.
std::vector<std::string> GoldenPages() {
    std::vector<std::string> pages;
    std::error_code ignored;
    for (auto const& entry : fs::recursive_directory_iterator(GoldenRoot(), ignored))
        if (entry.is_regular_file() && entry.path().extension() == ".orvik")
            pages.push_back(fs::relative(entry.path(), GoldenRoot()).generic_string());
    std::sort(pages.begin(), pages.end());
    return pages;
}

std::string Visible(std::string const& message) {
    std::string out;
    for (char c : message) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string TestName(testing::TestParamInfo<std::string> const& info) {
    std::string name;
    for (char c : info.param.substr(0, info.param.size() - std::string(".orvik").size()))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

int Echo(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    Variant* params = state->params ? state->params->GetReferenceDeep() : nullptr;
    var_list_t_ const* list = params ? static_cast<Variant const*>(params)->GetArray() : nullptr;
    if (list && list->size() > 0 && state->returnValue)
        state->returnValue->OpAssign(state, *(*list)[0].Get());
    return 0;
}

constexpr char kScopeProbe[] = "[local: 'x' = 'tag local'][#x], page [$x]";

void RegisterTags(test::PageRequest& request) {
    TExecState& state = request.State();
    var_hash_map_t_& tags = *request.Session()->GetTagRegistry()->GetMap();
    Variant* echo = tags[u"echo"].AssureVar(&state);
    echo->SetType(kCodeType, &state);
    echo->GetCode()->SetCode(&Echo);
    echo->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
    Variant* probe = tags[u"scope_probe"].AssureVar(&state);
    probe->SetType(kCodeType, &state);
    probe->GetCode()->Compile(request.Session(), kScopeProbe, static_cast<int>(sizeof kScopeProbe - 1),
                              "scope_probe");
    probe->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck | var_code_t_::kCodeAutoOutput;
    Variant* blank = tags[u"blank_tag"].AssureVar(&state);
    blank->SetType(kCodeType, &state);
    blank->GetCode()->Compile(request.Session(), "", 0, "blank_tag");
    blank->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
}

// The visitor's group: a new group of the site with the rights and root of the rights file.
void GrantFileRights(SessionInfo* session, fs::path const& rightsFile) {
    std::istringstream line(ReadFile(rightsFile));
    std::string letters;
    std::string root;
    line >> letters >> root;
    auto yes = [&](char letter) { return letters.find(letter) != std::string::npos ? "'Y'" : "'N'"; };
    int group = 0;
    ASSERT_EQ(StorageManager::Instance()->Execute(
                  "INSERT INTO orvik_internal.security_groups (id_site,name,created,enabled) VALUES "
                  "(1,'golden visitors',NOW(),'Y')",
                  nullptr, &group),
              0);
    std::string const sql =
        "INSERT INTO orvik_internal.security_group_file_perms (id_group,allow_root,allow_create,allow_read,"
        "allow_write,allow_move,allow_copy,allow_delete,allow_inspect,allow_out_of_root) VALUES (" +
        std::to_string(group) + ",'" + root + "'," + yes('C') + "," + yes('R') + "," + yes('W') + "," +
        yes('M') + "," + yes('P') + "," + yes('D') + "," + yes('I') + "," + yes('O') + ")";
    ASSERT_EQ(StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr), 0);
    OXUser& user = session->GetOwnUser();
    user.Clear();
    user.fID = 9001;
    user.fSiteID = 1;
    user.fEnabled = true;
    user.fGroups = {static_cast<std::uint32_t>(group), 1};
    user.fAdminFlags.assign(user.fGroups.size(), false);
}

// The zone a date page runs under: New York's pages under New York time; the others of dates/, whose
// transcripts hold under UTC and under New York time, under the process's zone when it is one of those
// two (ctest runs them under each) and under UTC otherwise. Empty for the pages that need no zone.
std::string PageZone(std::string const& relative) {
    if (relative.rfind("dates_newyork/", 0) == 0) return "America/New_York";
    if (relative.rfind("dates/", 0) != 0) return {};
    char const* const own = std::getenv("TZ");
    for (char const* zone : {"UTC", "America/New_York"})
        if (own && std::strcmp(own, zone) == 0) return zone;
    return "UTC";
}

class GoldenPage : public testing::TestWithParam<std::string> {};

TEST_P(GoldenPage, TranscriptMatches) {
    std::string const relative = GetParam();
    std::string const zone = PageZone(relative);
    std::optional<test::ScopedTimeZone> pinned;
    if (!zone.empty()) pinned.emplace(zone.c_str());
    fs::path const source = GoldenRoot() / relative;
    test::PageSiteRoot site;
    site.Write(relative, ReadFile(source));
    for (auto const& beside : fs::directory_iterator(source.parent_path()))
        if (beside.is_regular_file() && beside.path().extension() != ".expected" && beside.path() != source)
            site.Write(fs::relative(beside.path(), GoldenRoot()).generic_string(), ReadFile(beside.path()));
    test::PageRequest request(test::TagSite());
    RegisterTags(request);
    InstallPackagedAppHooks();
    osSetInitialDirectory();
    GetSiteSettings(nullptr)->Set(SiteSettings::kPackagedApps, 1);
    icu::UnicodeString const root = icu::UnicodeString::fromUTF8(site.Path());
    (*request.Session()->GetVariables()->GetMap())[u"site_root"]
        .AssureVar(&request.State())
        ->SetString(root.getBuffer(), root.length());
    if (source.filename().string().rfind("admin_", 0) == 0) {
        OXMakeAdminSession(request.Session());
    } else {
        fs::path own = source;
        own.replace_extension(".rights");
        fs::path const shared = source.parent_path() / "visitor.rights";
        if (fs::exists(own))
            GrantFileRights(request.Session(), own);
        else if (fs::exists(shared))
            GrantFileRights(request.Session(), shared);
    }
    std::string const path = "/" + relative;
    test::EvalResult const r = request.Evaluate(path.c_str());
    std::string transcript = r.output;
    if (r.rc != 0 || r.code != 0) {
        transcript += "\n=== result " + std::to_string(r.code) + "\n" + Visible(r.message) + "\n";
        // A page may set the result code and end well; a failing one answers the code it left.
        if (r.rc != 0) {
            EXPECT_EQ(r.rc, r.code) << "the evaluation answers the request's result code";
        }
    }

    fs::path expected = source;
    expected.replace_extension(".expected");
    if (char const* update = std::getenv("ORVIK_GOLDEN_UPDATE"); update && *update == '1') {
        std::ofstream(expected, std::ios::binary | std::ios::trunc) << transcript;
        return;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected << " is missing; the transcript is:\n" << transcript;
    EXPECT_EQ(transcript, ReadFile(expected)) << relative;
}

INSTANTIATE_TEST_SUITE_P(Pages, GoldenPage, testing::ValuesIn(GoldenPages()), TestName);

TEST(GoldenPages, EveryFeatureFolderHoldsPagesWithTheirExpectations) {
    std::vector<std::string> const pages = GoldenPages();
    EXPECT_FALSE(pages.empty());
    for (std::string const& page : pages) {
        fs::path expected = GoldenRoot() / page;
        expected.replace_extension(".expected");
        EXPECT_TRUE(fs::exists(expected)) << page;
    }
}

}  // namespace
}  // namespace orvik
