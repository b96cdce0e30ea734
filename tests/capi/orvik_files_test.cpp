// File-operation permission, path resolution, raw includes and constants of the module interface,
// against real groups of the internal database and a real folder tree.
#include "capi/orvik_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/orvik_internal.h"
#include "data/FilePolicy.h"
#include "data/OXAuthentication.h"
#include "data/support/GateTest.h"
#include "foundation/CharBuffer.h"
#include "foundation/osPath.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

// These three are globals because NewRootedParams is a plain function that gets just a SessionInfo
// and so can't reach the fixture.
std::string gWebRoot;  // platform form, no final "/"
// Relative paths start from this page's folder: "b.txt" becomes "/dir/b.txt".
std::string gPagePath = "/dir/page.orvik";
std::string gLongAnswer;  // when set, every path resolves to it

// A request that resolves a page path below gWebRoot and reads files from there.
class RootedParams : public WebInputParams {
public:
    // Answers three of the request's questions and gives null for other codes. The argument, where
    // there is one, is read as a C string holding the path.
    CharBuffer* GetNamedParam(RequestParamKeyword code, void* arg) const override {
        std::string const path = arg ? static_cast<char const*>(arg) : "";
        if (code == kParamPagePath) return new CharBuffer(gPagePath.c_str(), -1);
        if (code == kParamResolvePath) {
            // gWebRoot begins with a slash, so the added "//" yields the three slashes of a full
            // internal path: "/a.txt" becomes "///tmp/" and so on, ending in "/a.txt".
            std::string const answer = gLongAnswer.empty() ? "//" + gWebRoot + path : gLongAnswer;
            return new CharBuffer(answer.c_str(), -1);
        }
        if (code == kParamReadFile) {
            std::ifstream in(gWebRoot + path, std::ios::binary);
            // A file that can't be opened gives null, not an empty buffer, so a missing file stays
            // distinct from an empty one.
            if (!in) return nullptr;
            std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The length is passed along, so the content may hold zero bytes.
            return new CharBuffer(bytes.data(), static_cast<int>(bytes.size()));
        }
        return nullptr;
    }
};

WebInputParams* NewRootedParams(SessionInfo*) {
    return new RootedParams;
}

class FilesTest : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        fFactory = std::make_unique<StInputFactory>(&NewRootedParams);
        // mkdtemp writes the final name over the X letters, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/orvik-www-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        gWebRoot = tmpl;
        gLongAnswer.clear();
        // "/files" serves as the root of the groups, "/other" lies outside it, and "/filesx"
        // shares its first letters without being inside it.
        for (char const* folder : {"/files/sub", "/other", "/filesx"})
            std::filesystem::create_directories(gWebRoot + folder);
        std::ofstream(gWebRoot + "/files/a.txt") << "alpha\0beta";
        std::ofstream(gWebRoot + "/other/c.txt") << "c";
        // The relative target is read from the folder of the link, so "/files/out" leads to
        // "/other": a path that looks inside the root but ends outside it.
        ASSERT_EQ(::symlink("../other", (gWebRoot + "/files/out").c_str()), 0);
        // The switch is set without a token and outlives a test. ResolvePath turns it off, so it
        // is put back both here and in TearDown.
        orvik_setAutoResolveFullPaths(nullptr, true);
    }
    void TearDown() override {
        orvik_setAutoResolveFullPaths(nullptr, true);
        std::error_code ec;
        // The overload with an error code doesn't throw on failure, so the rest of the teardown
        // still runs.
        std::filesystem::remove_all(gWebRoot, ec);
        fFactory.reset();
        GateTest::TearDown();
    }

    // A group with file rights ("CRWMPDI" letters: create, read, write, move, copy, delete, inspect),
    // a root and the out-of-root right.
    unsigned FileGroup(std::string const& rights, std::string const& root, bool outOfRoot = false) {
        // The counter gives each group of one test a name of its own.
        unsigned const id = GroupRow("files" + std::to_string(++fGroups));
        // Turns a letter into the SQL literal for its column: with rights "RP", yes('R') and
        // yes('P') give 'Y' and the other five give 'N'.
        auto yes = [&](char letter) {
            return std::string(rights.find(letter) != std::string::npos ? "'Y'" : "'N'");
        };
        Exec(
            "INSERT INTO orvik_internal.security_group_file_perms "
            "(id_group,allow_root,allow_create,allow_read,"
            "allow_write,allow_move,allow_copy,allow_delete,allow_inspect,allow_out_of_root) VALUES (" +
            std::to_string(id) + ",'" + root + "'," + yes('C') + "," + yes('R') + "," + yes('W') + "," +
            yes('M') + "," + yes('P') + "," + yes('D') + "," + yes('I') + "," + (outOfRoot ? "'Y'" : "'N'") +
            ")");
        return id;
    }

    // The full internal form of a path below the web root, as RootedParams answers it.
    std::string Internal(std::string const& rel) const { return "//" + gWebRoot + rel; }

    // Takes a plain int so that the table can also pass a bare number such as 7.
    int Allowed(int operation, std::string const& path) {
        TExecState state(nullptr);
        state.session = Request();
        return orvik_operationAllowed(&state, static_cast<secure_operation_t>(operation), path.c_str());
    }

    std::string Resolve(std::string const& path) {
        char out[kPathBufferSize];
        // The result is copied into the returned string before the local buffer goes away.
        return orvik_resolvePath2(Request(), path.c_str(), out);
    }

private:
    std::unique_ptr<StInputFactory> fFactory;
    int fGroups = 0;
};

TEST_F(FilesTest, PermissionTable) {
    // Rights and roots are spread over separate groups, so that a case can combine them: rightOnly
    // may read and copy but has no root, rootOnly has a root but no right, and together they allow
    // a copy.
    unsigned const reader = FileGroup("R", "/files/");
    unsigned const rightOnly = FileGroup("RP", "");
    unsigned const rootOnly = FileGroup("", "/files/");
    unsigned const copier = FileGroup("P", "/files/");
    unsigned const creator = FileGroup("C", "/files/");
    unsigned const anywhere = FileGroup("C", "", true);
    // Paths are judged after dots and links are resolved. "/files/sub/../.." ends at "/", the
    // parent of the root, and is refused; "/files/sub/.." ends at the root itself and passes,
    // though the root is stored with a final slash. "../files/a.txt" starts from "/dir/" and so
    // means "/files/a.txt". For the extension just the last part counts: the dot in
    // "/files/x.d/name" belongs to a folder.
    struct {
        char const* what;
        std::vector<std::uint32_t> groups;
        int operation;
        std::string path;
        int expected;
    } const cases[] = {
        {"read in root", {reader}, kSecureRead, "/files/a.txt", 0},
        {"root compared with letter case", {reader}, kSecureRead, "/FILES/b.txt", -9961},
        {"out of root", {reader}, kSecureRead, "/other/c.txt", -9961},
        {"sibling with the root as prefix", {reader}, kSecureRead, "/filesx/y.txt", -9961},
        {"right of one group, root of another", {rightOnly, rootOnly}, kSecureCopy, "/files/a.txt", 0},
        {"right without any root", {rightOnly}, kSecureRead, "/files/a.txt", -9961},
        {"copy right is not delete right", {copier}, kSecureDelete, "/files/a.txt", -9961},
        {"copy right", {copier}, kSecureCopy, "/files/a.txt", 0},
        {"no right for write", {reader}, kSecureWrite, "/files/a.txt", -9961},
        {"operation 7", {reader, anywhere}, 7, "/files/a.txt", -9961},
        {"climbing out of a full path", {reader}, kSecureRead, Internal("/files/../other/c.txt"), -9961},
        {"climbing out of a page path", {reader}, kSecureRead, "/files/../other/c.txt", -9961},
        {"trailing .. to the root's parent", {reader}, kSecureRead, "/files/sub/../..", -9961},
        {"trailing .. inside", {reader}, kSecureRead, "/files/sub/..", 0},
        {"link out of the root", {reader}, kSecureRead, "/files/out/c.txt", -9961},
        {"relative to the page", {reader}, kSecureRead, "../files/a.txt", 0},
        {"create a folder skips the extension", {creator}, kSecureCreate, "/files/new/", 0},
        {"create with a permitted extension", {creator}, kSecureCreate, "/files/new.txt", 0},
        {"create with a refused extension", {creator}, kSecureCreate, "/files/x.exe", -9961},
        {"create without extension", {creator}, kSecureCreate, "/files/x.d/name", -9961},
        {"out-of-root right", {anywhere}, kSecureCreate, "/anywhere/x.exe", 0},
    };
    // The allowed out-of-root create stands last in the table. As the next test shows, such a call
    // leaves a wider extension list on the request, which might otherwise affect later create
    // cases.
    for (auto const& c : cases) {
        User(c.groups);
        EXPECT_EQ(Allowed(c.operation, c.path), c.expected) << c.what;
    }
}

TEST_F(FilesTest, OutOfRootWidensTheExtensionsOfTheRequest) {
    User({FileGroup("C", "", true)});
    ASSERT_EQ(Allowed(kSecureCreate, "/x.exe"), 0);
    // The call leaves its mark as a variable of the request, so later extension checks of the same
    // request can find it there.
    FoundVar const widened = Request()->FindVarDeep(icu::UnicodeString(kAdditionalExtensionsName));
    ASSERT_NE(widened, nullptr);
    // The blanks on both sides are part of the stored value.
    EXPECT_EQ(Utf8(icu::UnicodeString(widened->GetString(nullptr))), " .* ");
}

TEST_F(FilesTest, AdministratorsAndMissingRequests) {
    // An administrator passes before operation, root or extension matter: 7 is refused for an
    // ordinary user in the table above. The token must still lead to a request, or the answer is
    // -9956.
    OXMakeAdminSession(Request());
    EXPECT_EQ(Allowed(7, "/anything/at/all.exe"), 0);
    EXPECT_EQ(orvik_operationAllowed(nullptr, kSecureRead, "/x"), -9956);
    TExecState bare(nullptr);
    EXPECT_EQ(orvik_operationAllowed(&bare, kSecureRead, "/x"), -9956);
}

TEST_F(FilesTest, ResolvePath) {
    EXPECT_EQ(Resolve("/a/b.txt"), Internal("/a/b.txt"));
    EXPECT_EQ(Resolve("b.txt"), Internal("/dir/b.txt"));
    // A path that is already full isn't put below the web root. Its dots are worked out, a final
    // slash stays, and ".." can't climb above "///".
    EXPECT_EQ(Resolve("///x/y/../z/"), "///x/z/");
    EXPECT_EQ(Resolve("///x/.."), "///");
    // With the switch off, page paths still come back in full form with their dots removed, as the
    // next checks show.
    orvik_setAutoResolveFullPaths(nullptr, false);
    char on = 1;
    orvik_getAutoResolveFullPaths(nullptr, &on);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(Resolve("/a/./b/../c.txt"), Internal("/a/c.txt"));
    EXPECT_EQ(Resolve("sub/"), Internal("/dir/sub/"));
    // kPathBufferSize letters leave no room for the final zero, and the answer is an empty string
    // instead of a cut path.
    EXPECT_EQ(Resolve(std::string(kPathBufferSize, 'a')), "");
    // Now the asked path is short and the answer is too long, so the length check has to cover the
    // resolved path as well as the input.
    gLongAnswer = "///" + std::string(kPathBufferSize, 'x');
    orvik_setAutoResolveFullPaths(nullptr, true);
    EXPECT_EQ(Resolve("/a"), "");

    char out[kPathBufferSize];
    TExecState state(nullptr);
    state.session = Request();
    EXPECT_STREQ(orvik_resolveIncludePath(&state, std::string(kPathBufferSize, 'a').c_str(), out), "");
    // Cleared here because the conversions below need the normal answers again.
    gLongAnswer.clear();
    // The platform form drops the two extra slashes that mark the internal one.
    EXPECT_EQ(std::string(orvik_internalToFullPlatformPath(&state, "/a", out)), gWebRoot + "/a");
    EXPECT_STREQ(orvik_fullyQualifyPath(&state, "x/y", out), "/dir/x/y");
    // Without a token there is no page to start from, so the path comes back unchanged.
    EXPECT_STREQ(orvik_fullyQualifyPath(nullptr, "x/y", out), "x/y");
}

TEST(PathForms, FullInternalPathsAndConversions) {
    struct {
        char const* path;
        int full;
    } const cases[] = {{"///", 0},    {"///a", 1}, {"C://x", 1}, {"//x/y", 0},
                       {"/usr/x", 0}, {"", 0},     {"1://x", 0}};
    for (auto const& c : cases) EXPECT_EQ(orvik_isFullInternalPath(c.path), c.full) << c.path;
    EXPECT_EQ(orvik_isFullInternalPath(nullptr), 0);
    char out[kPathBufferSize];
    EXPECT_STREQ(orvik_getPlatformSpecificPath("///usr/x", out), "/usr/x");
    EXPECT_STREQ(orvik_getInternalPath("/usr/x", out), "///usr/x");
    // The input has kPathBufferSize - 1 characters and would just fit with its final zero. The
    // internal form adds two slashes, which makes it too long, so the result is empty.
    EXPECT_STREQ(orvik_getInternalPath(std::string(kPathBufferSize - 2, 'a').insert(0, "/").c_str(), out),
                 "");
}

TEST_F(FilesTest, IncludeRawHandsTheBytesToTheToken) {
    TExecState state(nullptr);
    state.session = Request();
    // Data and its size start with non-empty marks, so the checks can see that the call clears
    // them. The file's bytes arrive in name and nameSize, and the type stays as it was.
    orvik_value_t record{nullptr, 0, reinterpret_cast<char*>(1), 5, 0x54455854};
    ASSERT_EQ(orvik_includeRaw(&state, "/files/a.txt", &record), 0);
    EXPECT_EQ(std::string(record.name, record.nameSize), std::string("alpha"));
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(record.dataSize, 0u);
    EXPECT_EQ(record.type, 0x54455854u);
    EXPECT_EQ(orvik_includeRaw(&state, "/files/missing.txt", &record), -9984);
    EXPECT_EQ(orvik_includeRaw(&state, nullptr, &record), -9956);
    // The second form takes the request itself and puts the bytes into the caller's buffer, with
    // no token or record.
    CharBuffer bytes;
    EXPECT_EQ(orvik_includeRaw2(Request(), "/other/c.txt", bytes), 0);
    EXPECT_EQ(std::string(bytes.Data(), bytes.Length()), "c");
}

TEST_F(FilesTest, ConstantsKeepTheLastValue) {
    // Registration goes to the site being started: the topmost session above the thread's root.
    var_ref_t_ first(Variant::_NewUChars(u"one", -1));
    var_ref_t_ second(Variant::_NewUChars(u"two", -1));
    // "Answer" and "ANSWER" name the same constant, so the second call replaces the first value,
    // and the lookup by "answer" finds "two".
    EXPECT_EQ(orvik_registerConstant("Answer", first.Get()), 0);
    EXPECT_EQ(orvik_registerConstantW(reinterpret_cast<unsigned short const*>(u"ANSWER"), second.Get()), 0);
    EXPECT_EQ(orvik_registerConstant(nullptr, first.Get()), -9956);
    EXPECT_EQ(orvik_registerConstant("x", nullptr), -9956);
    SessionInfo* site = SessionInfo::GetSiteSession(static_cast<int>(Site()));
    // The holder keeps a reference for as long as the raw pointer taken from it is used below.
    var_ref_t_ const held = site->FindSubstitutionTagDeep(u"answer");
    Variant* found = held.Get();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Utf8(icu::UnicodeString(found->GetString(nullptr))), "two");
    // Registering didn't empty the caller's own value: it can still be read through its reference.
    EXPECT_EQ(Utf8(icu::UnicodeString(second->GetString(nullptr))), "two");
}

// A constant registered again while other threads hold the one it replaces: theirs stays as it was.
TEST_F(FilesTest, AConstantRegisteredAgainLeavesTheHeldOneWhole) {
    constexpr int kLookups = 20000;
    SessionInfo* site = SessionInfo::GetSiteSession(static_cast<int>(Site()));
    // One short text and one long one, so each replacement changes the length too. A reader that
    // saw a half-replaced value would get a text that is neither.
    var_ref_t_ const values[2] = {
        var_ref_t_(Variant::_NewUChars(u"short", -1)),
        var_ref_t_(Variant::_NewUChars(u"a value long enough for a block of its own", -1))};
    // Registered before the threads start, so a lookup that finds nothing is a failure and not an
    // early start.
    ASSERT_EQ(orvik_registerConstant("held_constant", values[0].Get()), 0);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    // Each reader works through a session of its own on the shared site, made the root of its
    // thread, and copies the text while it holds the reference.
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([site, &done, &wrong] {
            TExecState state(nullptr);
            StSessionInfo root(site);
            root->SetToRoot();
            state.session = root.Get();
            for (int i = 0; i < kLookups && !done.load(std::memory_order_relaxed); ++i) {
                var_ref_t_ const held = root->FindSubstitutionTagDeep(u"held_constant");
                Variant* value = held.Get();
                // No value becomes an empty text, which matches neither expected string and so
                // counts as wrong.
                icu::UnicodeString const text = value ? *value->GetStringT(nullptr) : icu::UnicodeString();
                if (text != u"short" && text != u"a value long enough for a block of its own") wrong++;
            }
            // root is declared after state and so is destroyed first. Clearing the pointer keeps
            // state from ending with a session that no longer exists.
            state.session = nullptr;
        });
    // The values alternate: even turns register the short text, odd turns the long one, while the
    // readers go on looking up.
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(orvik_registerConstant("held_constant", values[i % 2].Get()), 0);
    done = true;
    // The readers hold done and wrong by reference, so they must end before the count is read and
    // the two variables go away.
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvik::test
