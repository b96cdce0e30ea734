#include "runtime/PagePolicy.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osPath.h"
#include "foundation/osPathCache.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr std::string_view kBuiltInExtensions =
    " .orvik .inc .incl .orvikapp .uld .txt .text .html .htm .xml .xsd .wsdl ";

std::atomic<PageExtensionTest> gExtensionTest{&BuiltInPageExtensionTest};

thread_local CheckedPage tChecked;

// The request's document root in platform form into `out`; empty when it names none.
void DocumentRoot(SessionInfo* session, std::string& out) {
    out.clear();
    if (!session) return;
    Variant* input = session->GetInputParams(nullptr);
    WebInputParams* params = input ? input->GetDBInput() : nullptr;
    if (!params) return;
    // The set's own text where it keeps one, else its copy.
    std::unique_ptr<CharBuffer> copy;
    CharBuffer const* root = params->RequestText(kParamGetDocPath);
    if (!root) {
        copy.reset(params->GetNamedParam(kParamGetDocPath, nullptr));
        root = copy.get();
    }
    if (!root || !root->Data() || root->Length() == 0) return;
    // The platform form (osGetPlatformSpecificPath): an internal path's "///" start loses two slashes.
    char const* text = root->Data();
    out.assign(std::strncmp(text, "///", 3) == 0 ? text + 2 : text);
}

}  // namespace

bool BuiltInPageExtensionTest(SessionInfo*, char const* extension) {
    std::string target = " ";
    target += extension ? extension : "";
    target += ' ';
    return kBuiltInExtensions.find(target) != std::string_view::npos;
}

void SetPageExtensionTest(PageExtensionTest test) {
    gExtensionTest.store(test ? test : &BuiltInPageExtensionTest, std::memory_order_release);
}

bool PageExtensionIsPermitted(SessionInfo* session, char const* extension) {
    return gExtensionTest.load(std::memory_order_acquire)(session, extension);
}

void RememberCheckedPage(SessionInfo const* session, std::string const& path, std::string const& root,
                         osFileStamp const& stamp) {
    // Assigned, not replaced: the thread's texts keep their room from request to request.
    tChecked.session = session;
    tChecked.path = path;
    tChecked.root = root;
    tChecked.stamp = stamp;
}

CheckedPage const* TakeCheckedPage(SessionInfo const* session) {
    if (!session || tChecked.session != session) return nullptr;
    tChecked.session = nullptr;
    return &tChecked;
}

int ConfinePagePath(SessionInfo* session, char const* platformPath, std::string& canonical,
                    CheckedPage const* checked, osFileStamp* seen, bool* stamped) {
    canonical.clear();
    osFileStamp stamp;
    bool pageStamped = false;
    if (stamped) *stamped = false;
    if (!platformPath || !*platformPath) return kErrFileNotFound;
    // The thread's own texts keep their room from one request to the next.
    thread_local std::string root;
    thread_local std::string resolvedRoot;
    DocumentRoot(session, root);
    // Canonical paths that the check just resolved and found resolve to themselves.
    bool const known = checked && !root.empty() && checked->path == platformPath && checked->root == root;
    if (known) {
        canonical.assign(platformPath);
        stamp = checked->stamp;
        pageStamped = true;
    } else {
        osCachedCanonicalPath(platformPath, &osRealPath, canonical, stamp, pageStamped);
    }
    if (canonical.empty()) return kErrFileNotFound;
    if (!root.empty()) {
        if (known) {
            resolvedRoot.assign(root);
        } else {
            osCachedCanonicalFolder(root, &osRealPath, resolvedRoot);
        }
        std::size_t const n = resolvedRoot.size();
        bool const inside = resolvedRoot == "/" || (n > 0 && canonical.compare(0, n, resolvedRoot) == 0 &&
                                                    canonical.size() > n && canonical[n] == '/');
        if (!inside) {
            canonical.clear();
            return n == 0 ? kErrFileNotFound : kErrNoPermission;
        }
    }
    if (seen && pageStamped) *seen = stamp;
    if (stamped) *stamped = pageStamped;
    return 0;
}

}  // namespace orvik
