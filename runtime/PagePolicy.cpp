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

// The request's document root in platform form; empty when it names none. It lies in the set's own
// text where the set keeps one (valid until the request's texts are reset), else in `copy`.
std::string_view DocumentRoot(SessionInfo* session, std::string& copy) {
    if (!session) return {};
    Variant* input = session->GetInputParams(nullptr);
    WebInputParams* params = input ? input->GetDBInput() : nullptr;
    if (!params) return {};
    std::string_view text;
    if (CharBuffer const* kept = params->RequestText(kParamGetDocPath)) {
        if (kept->Data()) text = std::string_view(kept->Data(), static_cast<std::size_t>(kept->Length()));
    } else {
        std::unique_ptr<CharBuffer> answer(params->GetNamedParam(kParamGetDocPath, nullptr));
        if (answer && answer->Data()) {
            copy.assign(answer->Data(), static_cast<std::size_t>(answer->Length()));
            text = copy;
        }
    }
    // Up to its first NUL, as a C text reads it.
    text = text.substr(0, text.find('\0'));
    // The platform form (osGetPlatformSpecificPath): an internal path's "///" start loses two slashes.
    if (text.substr(0, 3) == "///") text.remove_prefix(2);
    return text;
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
    thread_local std::string copy;
    thread_local std::string root;
    thread_local std::string resolvedRoot;
    std::string_view const named = DocumentRoot(session, copy);
    // Canonical paths that the check just resolved and found resolve to themselves.
    bool const known = checked && !named.empty() && checked->path == platformPath && checked->root == named;
    if (known) {
        canonical.assign(platformPath);
        stamp = checked->stamp;
        pageStamped = true;
    } else {
        osCachedCanonicalPath(platformPath, &osRealPath, canonical, stamp, pageStamped);
    }
    if (canonical.empty()) return kErrFileNotFound;
    if (!named.empty()) {
        std::string_view resolved = named;
        if (!known) {
            root.assign(named);
            osCachedCanonicalFolder(root, &osRealPath, resolvedRoot);
            resolved = resolvedRoot;
        }
        std::size_t const n = resolved.size();
        bool const inside = resolved == "/" || (n > 0 && canonical.compare(0, n, resolved) == 0 &&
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
