/*
 * Gives page tests a temporary folder as document root, a parameter source that answers from
 * strings shared by the process, and request contexts to run pages in. A PageSiteRoot has to exist
 * before a page is looked up by path, because its constructor sets the root and installs the
 * creator of the parameter sets. PageRequest passes its session and state to an OrvikPage, then
 * copies output, result code and message into an EvalResult. TagSite builds one site session per
 * process, which can serve as the parent of a request that needs the built-in tags.
 */
#include "compiler/support/PageSite.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/OrvikPage.h"
#include "data/OXAuthentication.h"
#include "data/TagRegistry.h"
#include "data/support/TestDatabase.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "records/WebInputParams.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik::test {

namespace {

std::mutex gRootLock;
std::string gResolveRoot;    // guarded by gRootLock
std::string gAnnouncedRoot;  // guarded by gRootLock
std::string gPagePath;       // guarded by gRootLock
std::string gReferer;        // guarded by gRootLock

// Returns a copy made under the lock, so a caller holds no reference to a string another thread
// may replace. A key other than the three compared here gets the announced root. The mutex is not
// recursive: do not call this while holding it.
std::string Read(std::string const& which) {
    std::lock_guard<std::mutex> hold(gRootLock);
    if (which == "page") return gPagePath;
    if (which == "referer") return gReferer;
    return which == "resolve" ? gResolveRoot : gAnnouncedRoot;
}

CharBuffer* Text(std::string const& text) {
    return new CharBuffer(text.data(), static_cast<int>(text.size()));
}

// Resolves "/x" to the internal form of root + "/x", relative paths below the root, no clean-up;
// reads a file so resolved whole ('RmFl'), null when there is none.
class SiteParams : public WebInputParams {
public:
    CharBuffer* GetNamedParam(RequestParamKeyword code, void* arg) const override {
        if (code == kParamGetDocPath) return Text(Read("announced"));
        if (code == kParamPagePath) return Text(Read("page"));
        if (code == kParamReferer) return Text(Read("referer"));
        // A keyword not handled here, or a path request without an argument, gets an empty buffer;
        // null is kept for a file that cannot be read.
        if ((code != kParamResolvePath && code != kParamReadFile) || !arg) return new CharBuffer;
        std::string const path = static_cast<char const*>(arg);
        std::string const root = Read("resolve");
        if (path.empty()) return code == kParamReadFile ? nullptr : new CharBuffer;
        // With root "/tmp/a", both "x.page" and "/x.page" become "/tmp/a/x.page"; a ".." in the
        // path stays in it. The resolved form then has three leading slashes, "///tmp/a/x.page".
        std::string const file = root + (path[0] == '/' ? "" : "/") + path;
        if (code == kParamResolvePath) return Text("//" + file);
        std::ifstream in(file, std::ios::binary);
        if (!in) return nullptr;
        std::stringstream bytes;
        bytes << in.rdbuf();
        return Text(bytes.str());
    }
};

WebInputParams* NewSiteParams(SessionInfo*) {
    return new SiteParams;
}

std::string Utf8(UChar const* text) {
    std::string out;
    if (text) icu::UnicodeString(text).toUTF8String(out);
    return out;
}

}  // namespace

PageSiteRoot::PageSiteRoot() {
    char const* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvik-pages-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable copy that ends in a
    // zero byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
    char real[PATH_MAX];
    // Symbolic links are resolved, so Path() is the real location; if that fails, the name is used
    // as it was made.
    fPath = realpath(buf.data(), real) ? real : buf.data();
    std::lock_guard<std::mutex> hold(gRootLock);
    gResolveRoot = fPath;
    gAnnouncedRoot = fPath;
    WebInputParams::sWebInputParamsCreator = &NewSiteParams;
    OrvikPage::Initialize();
}

PageSiteRoot::~PageSiteRoot() {
    WebInputParams::sWebInputParamsCreator = nullptr;
    // This overload reports a failed removal through the error code, so it does not throw a
    // filesystem error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

void PageSiteRoot::SetAnnouncedRoot(std::string const& root) {
    std::lock_guard<std::mutex> hold(gRootLock);
    gAnnouncedRoot = root;
}

void PageSiteRoot::SetReferer(std::string const& url) {
    std::lock_guard<std::mutex> hold(gRootLock);
    gReferer = url;
}

void PageSiteRoot::SetPagePath(std::string const& path) {
    std::lock_guard<std::mutex> hold(gRootLock);
    gPagePath = path;
}

// The static initialiser runs once even when threads arrive together. The new session is the root
// only while variables, types, tags and user are set up, and is taken off before it is returned.
SessionInfo* TagSite() {
    static constexpr int kSite = 1;
    static SessionInfo* site = [] {
        StartTestDatabase();
        SessionInfo* made = SessionInfo::GetSiteSession(kSite);
        (*made->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(kSite);
        made->SetToRoot();
        Variant::InitNativeTypes(made);
        TagRegistry registry(made->GetTagRegistry(), made->GetCommandTagRegistry(), made);
        {
            // The inner block ends the batch before the user is authenticated.
            TagRegistry::Batch builtIn;  // as the server's start-up registers them
            InitBuiltInNonMembers();
            RegisterOrvikTags(&registry);
        }
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(OXAuthenticateToUser(made, "ANONYMOUS", ""), 0);
        made->RemoveFromRoot();
        return made;
    }();
    // Stands outside the initialiser, so a thread that finds the site already built gets here too.
    JoinTestDatabase();
    return site;
}

// `relative` must not begin with a slash: joining an absolute path would drop the root. An
// existing file is replaced.
std::string PageSiteRoot::Write(std::string const& relative, std::string const& text) const {
    std::filesystem::path const full = std::filesystem::path(fPath) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
    return full.string();
}

PageRequest::PageRequest(SessionInfo* parent) : fSession(new SessionInfo(parent)) {
    fSession->SetToRoot();
    fState.session = fSession;
}

PageRequest::~PageRequest() {
    // fState outlives this body, so it lets go of the session before the session is deleted.
    fState.session = nullptr;
    delete fSession;
}

void PageRequest::ClearResult() {
    fSession->SetResultCode(0);
    fSession->SetResultMessage(u"");
}

EvalResult PageRequest::Evaluate(char const* path, bool withParent, bool defaultOutput) {
    EvalResult r;
    var_ref_t_ output;
    // With defaultOutput the reference stays unset, the page is given no output value, and the
    // text is looked up afterwards under kHTMLReplyName.
    if (!defaultOutput) {
        output.Set(NewVariant(&fState), &fState);
        output->SetType(kStringType, &fState);
    }
    OrvikPage page;
    try {
        r.rc = page.Evaluate(path, fSession, false, output.Get(), nullptr, withParent ? &fState : nullptr);
    } catch (osException const& e) {
        // A script failure that escapes the page (as the request road would answer it).
        r.rc = e.Code();
    }
    FoundVar const shown = defaultOutput ? fSession->FindVarDeep(kHTMLReplyName) : FoundVar(output.Get());
    if (shown) r.output = Utf8(shown->GetString(&fState));
    r.code = fSession->GetResultCode();
    r.message = Utf8(fSession->GetResultMessage());
    output.Remove(&fState);
    return r;
}

// Unlike Evaluate, this always runs below the request's state and lets an osException through to
// the test.
EvalResult PageRequest::EvaluateText(std::string const& text, char const* name) {
    EvalResult r;
    var_ref_t_ output;
    output.Set(NewVariant(&fState), &fState);
    output->SetType(kStringType, &fState);
    OrvikPage page;
    r.rc = page.Evaluate(name, text.data(), static_cast<int>(text.size()), fSession, output.Get(), nullptr,
                         &fState);
    r.output = Utf8(output->GetString(&fState));
    r.code = fSession->GetResultCode();
    r.message = Utf8(fSession->GetResultMessage());
    output.Remove(&fState);
    return r;
}

}  // namespace orvik::test
