/*
 * Builds the one site that the module tests share and runs page text in requests below it. The
 * first call for the site starts the test database, registers the tags as administrator and adds
 * two compiled tags. Each request then owns a session under that site and an execution state
 * pointing to it. Running a page evaluates it with both and gathers output, result code and
 * message into a transcript.
 */
#include "capi/support/ModuleSite.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/OrvikPage.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "data/TagRegistry.h"
#include "data/support/TestDatabase.h"
#include "foundation/osPermFileRef.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfoMaps.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik::test {

namespace {

// The request behind a page's parameter set: a client address and a cookie header.
class PageInputParams : public WebInputParams {
public:
    // Each call allocates a new buffer, and a code not listed gets an empty one, not null. The
    // cookies hold two names that differ only in case and a value with percent-encoded UTF-8.
    CharBuffer* GetNamedParam(RequestParamKeyword code, void*) const override {
        switch (code) {
            case kParamClientAddr:
                return new CharBuffer("10.0.0.7", -1);
            case kParamCookies:
                return new CharBuffer("a=first; A=second; b=%C3%A9", -1);
            default:
                return new CharBuffer("", 0);
        }
    }
};

WebInputParams* NewPageInputParams(SessionInfo*) {
    return new PageInputParams;
}

std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A compiled tag of the site: its body calls a module tag from a context of its own.
Variant* AddCompiledTag(SessionInfo* site, char16_t const* name, std::string const& body) {
    Variant* tag = (*site->GetTagRegistry()->GetMap())[icu::UnicodeString(name)].AssureVar(nullptr);
    tag->SetType(kCodeType, nullptr);
    tag->GetCode()->Compile(site, body.data(), static_cast<int>(body.size()), "compiled");
    // Assigned as a whole after the compile, so it replaces whatever flags were there.
    tag->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
    return tag;
}

SessionInfo* LoadSite() {
    StartTestDatabase();
    // Set before the sessions are made, so that a request asking for its input parameters gets the
    // class above.
    WebInputParams::sWebInputParamsCreator = &NewPageInputParams;
    osSetCurrentPlatformSpecificPath((DatabaseState().root + "/").c_str());
    OrvikPage::Initialize();
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    (*site->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(1);
    // The site is in the root and has administrator rights only while tags are registered; both
    // are taken back below, before the compiled tags are added.
    site->SetToRoot();
    OXMakeAdminSession(site);
    TagRegistry::SetModuleFolder(ORVIK_TEST_CAPI_MODULE_DIR);
    TagRegistry registry(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
    registry.RegisterTags();
    site->GetOwnUser().Clear();
    site->RemoveFromRoot();
    AddCompiledTag(site, u"inner_result", "[probe_result: -code=42, -message='set inside']");
    Variant* described = AddCompiledTag(site, u"described", "[1]");
    described->GetCode()->AddParamName(u"-first", true, u"string");
    described->GetCode()->AddParamName(u"-second", false, nullptr);
    return site;
}

}  // namespace

std::string PageTranscript::Text() const {
    std::string out = output;
    // Either number brings the block, but only the code is printed: an evaluation that fails
    // without setting a code shows "result 0".
    if (rc != 0 || code != 0) {
        out += "\n=== result " + std::to_string(code) + "\n";
        // Line breaks in the message are written as visible escapes, so it stays on one line of
        // the transcript.
        for (char c : message)
            out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        out += "\n";
    }
    return out;
}

SessionInfo* ModuleSite() {
    // A static local is initialised once, even when several threads arrive together, and later
    // calls return the same session.
    static SessionInfo* site = LoadSite();
    return site;
}

ModuleRequest::ModuleRequest(User user) : fSession(new SessionInfo(ModuleSite())) {
    fSession->SetToRoot();
    if (user == User::kAdministrator) {
        OXMakeAdminSession(fSession);
    } else {
        OXUser& anonymous = fSession->GetOwnUser();
        anonymous.fID = 1;
        anonymous.fEnabled = true;
        anonymous.fGroups = {OXGetAnyUserGroupID(fSession)};
        anonymous.fAdminFlags = {false};
    }
    fState.session = fSession;
    // The request's cookies, read from its header as a request does.
    if (Variant* set = fSession->GetInputParams(nullptr))
        if (WebInputParams* params = set->GetDBInput()) params->ExtractCookies();
}

ModuleRequest::~ModuleRequest() {
    // The state is a member and is destroyed after this body, when the session is already deleted,
    // so its pointer is cleared first.
    fState.session = nullptr;
    fSession->RemoveFromRoot();
    delete fSession;
}

PageTranscript ModuleRequest::Run(std::string const& page) {
    PageTranscript t;
    var_ref_t_ output(NewVariant(&fState));
    OrvikPage evaluator;
    // An osException becomes the answer code, and the lines below still collect what was output
    // until then and the session's result.
    try {
        t.rc = evaluator.Evaluate("page", page.data(), static_cast<int>(page.size()), fSession, output.Get(),
                                  nullptr, &fState);
    } catch (osException const& e) {
        t.rc = e.Code();
    }
    t.output = Utf8(*output->GetStringT(&fState));
    t.code = fSession->GetResultCode();
    // The message is copied only together with a nonzero code, so a request without one has an
    // empty message.
    if (UChar const* message = fSession->GetResultMessage(); message && t.code != 0)
        t.message = Utf8(icu::UnicodeString(message));
    // The output variable is released with the state it was created with, after its text has been
    // copied.
    output.Remove(&fState);
    return t;
}

}  // namespace orvik::test
