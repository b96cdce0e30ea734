// Error replies: a result code becomes a status, a chain of error pages and, when none of them runs,
// the built-in page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "capi/orvik_log.h"
#include "compiler/OrvikPage.h"
#include "data/DataSource.h"
#include "data/FilePolicy.h"
#include "foundation/osError.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/FailureSite.h"
#include "runtime/MemoryLimit.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "server/Orvik.h"
#include "server/OrvikRequest.h"
#include "server/ResponseHeaders.h"
#include "text/OPEncoding.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kAdminErrorPage[] = "./Admin/error.orvik";
// The leading slash marks the site's own page; TryErrorDotOrvik runs it as not named by the
// request, so it skips CheckRequestedPage.
constexpr char kSiteErrorPage[] = "/error.orvik";
constexpr char kFormatFileError[] = "Error reading format file.";
// A larger administrator's error page is not read.
constexpr off_t kMaxAdminPageBytes = 16 * 1024 * 1024;

// Null at either step (no session, no input value) gives null, which the callers read as "no page
// set" rather than as a failure.
WebInputParams* ParamsOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

// The pointer to member lets one helper read whichever page field a reply needs. Null means either
// no parameters or an unset field; callers need not tell them apart.
CharBuffer const* PageOf(SessionInfo* session, CharBuffer* WebInputParams::*field) {
    WebInputParams* params = ParamsOf(session);
    return params ? params->*field : nullptr;
}

// An empty path counts as unset, so a reply can skip an optional page without running it.
bool IsSet(CharBuffer const* path) {
    return path && path->Length() > 0;
}

// A page a site or an action names; pages of the action must be page files under the document root.
int RunPage(SessionInfo* session, char const* path, bool namedByRequest) {
    // The site session is exempt from the document root check even for pages of an action. In a
    // request the check comes before the page is evaluated, and its refusal code is returned like
    // a failed run, so the caller moves on to its next page.
    if (namedByRequest && !session->IsSiteSession()) {
        if (int const refused = CheckRequestedPage(session, path); refused != 0) return refused;
    } else if (!path || !*path) {
        // Reached for instance when the connector answers with an empty text:
        // DoPermissionDeniedError then sees a nonzero result and goes on to the administrator's
        // page.
        return kErrFileNotFound;
    }
    OrvikPage page;
    return page.Evaluate(path, session, true, nullptr, nullptr, nullptr);
}

// Missing parameters or an unset field become an empty path, so the caller gets a result code back
// and no null pointer is followed.
int RunActionPage(SessionInfo* session, CharBuffer* WebInputParams::*field) {
    CharBuffer const* path = PageOf(session, field);
    return RunPage(session, path && path->Data() ? path->Data() : "", true);
}

// Leaves the header open: replies may still append lines such as WWW-Authenticate, and
// ProcessRequestNew adds the closing blank line at the end. The empty last argument is where
// ProcessPicture passes a content type.
void StartHeader(SessionInfo* session, unsigned status, UChar const* text) {
    CreateResponseHeader(*session->GetHTTPHeader(), status, text, u"");
}

// Last step of a reply's chain. Whatever a failed error page left in the reply is dropped first.
// The code shown in the text is independent of the header's status: a timeout is sent as 200 but
// shows kErrTimeout.
void BuiltInPage(SessionInfo* session, int code, UChar const* title, UChar const* text) {
    icu::UnicodeString* page = session->GetHTMLReply();
    page->remove();
    DoDefaultResponse(*page, code, title, text);
}

// The connector's answer for a keyword, owned here; empty when it gives none.
std::string ConnectorPage(SessionInfo* session, RequestParamKeyword keyword, bool* answered) {
    WebInputParams* params = ParamsOf(session);
    std::unique_ptr<CharBuffer> answer(params ? params->GetNamedParam(keyword, nullptr) : nullptr);
    // Tells "no answer" from "an empty answer", which the returned string alone cannot: both come
    // back empty.
    if (answered) *answered = answer != nullptr;
    if (!answer || !answer->Data()) return {};
    return std::string(answer->Data(), static_cast<std::size_t>(answer->Length()));
}

// Outcomes of what the visitor asked for, answered as such: no failure of the server or its pages.
bool VisitorOutcome(int code) {
    // A code listed here keeps LogFailedRequest silent. A new code falls to the default and is
    // logged, so add it here only if it describes the request and not a fault of the server.
    switch (code) {
        case kErrFileNotFound:
        case kErrHttpNotFound:
        case kErrInvalidUser:
        case kErrInvalidPassword:
        case kErrInvalidDatabase:
        case kErrNoPermission:
        case kErrFieldRestriction:
        case kErrNoRecords:
        case kErrRequiredField:
        case kErrOverflow:  // logged where the request was refused
            return true;
        default:
            return false;
    }
}

// One line of text: line breaks and other control characters become blanks, and runs of blanks one.
std::string OneLine(icu::UnicodeString const& text) {
    // Works on UTF-8 bytes, where control characters are single bytes and cannot be part of a
    // longer character. " a\r\n\tb " becomes "a b": leading blanks find the output empty, the
    // three controls collapse into one blank, and the trailing one is popped.
    std::string utf8;
    text.toUTF8String(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, count as
        // below 0x20 and turn non-ASCII letters into blanks.
        bool const blank = c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

// Called once the reply has been made, from both the normal path of ProcessRequestNew and its
// script failure path. It depends on the result code still being on the session, so a reply that
// clears the code also silences the log.
void Orvik::LogFailedRequest(SessionInfo* session) {
    int const code = session ? session->GetResultCode() : 0;
    // The code test comes first because a null session yields 0 and returns here, before the
    // session is dereferenced.
    if (code == 0 || VisitorOutcome(code) || session->IsSiteSession()) return;
    // Belongs to the thread, not the request; ProcessRequestNew forgets the previous one at its
    // start. Its message is used only if its code matches the session's, so an unrelated noted
    // failure does not lend its text.
    FailureSite const& site = ThisThreadsFailure();
    // The message as the failure set it: the debug level's additions name parameters' values.
    icu::UnicodeString message = site.noted && site.code == code ? site.message : session->GetResultMessage();
    // Both markers are looked for in turn, and the text from a found one onwards goes. A marker
    // that is absent gives -1 and leaves the message whole.
    for (char16_t const* marker : {kWithArguments, kWithParams})
        if (int32_t const cut = message.indexOf(marker); cut >= 0) message.truncate(cut);
    CharBuffer const* page = PageOf(session, &WebInputParams::fResponseFile);
    std::string line = "Request for \"";
    line += page && page->Data() ? page->Data() : "";
    line += "\" failed with " + std::to_string(code) + ": " + OneLine(message);
    if (site.noted && site.located) {
        line += " (" + OneLine(site.file) + ", line " + std::to_string(site.line) + ", position " +
                std::to_string(site.position) + ")";
    }
    // The text goes through "%s" because paths and messages may contain percent signs, which would
    // be read as conversions in a format string.
    orvik_log(0, "%s", line.c_str());
}

// Title and text are inserted as they are, with no HTML encoding, so a caller with text that is
// not fixed must encode it first, as DoMemFullError does. Either may be null and is then left out.
// Code 404 with "NOT FOUND" gives the title "HTTP Error 404" and the heading "An error occurred:
// 404 NOT FOUND".
void DoDefaultResponse(icu::UnicodeString& page, int code, UChar const* title, UChar const* text) {
    page.remove();  // also makes a bogus string valid
    icu::UnicodeString const number = icu::UnicodeString::fromUTF8(std::to_string(code));
    page.append(u"<HTML>\n\t\t\t\t<HEAD>\n\t\t\t\t\t<TITLE>HTTP ");
    // DoDeleteReply passes 200 for a success, so that title reads "HTTP Status Code 200".
    page.append(code == 200 ? u"Status Code " : u"Error ");
    page.append(number);
    page.append(
        u"</TITLE>\n\t\t\t\t\t<META NAME=\"robots\" CONTENT=\"noindex\">\n\t\t\t\t\t<META "
        u"HTTP-EQUIV=\"Content-Type\" "
        u"CONTENT=\"text/html; charset=UTF-8\">\n\t\t\t\t</HEAD>\n\t\t\t\t<BODY "
        u"BGCOLOR=\"#FFFFFF\">\n\t\t\t\t<H2>An "
        u"error occurred: ");
    page.append(number).append(u' ');
    // A length of -1 makes ICU read up to the terminating zero, so title and text must be
    // terminated.
    if (title) page.append(title, -1);
    page.append(u"</H2>\n\t\t\t\t<P>");
    if (text) page.append(text, -1);
    page.append(u"\n\t\t\t\t</BODY>\n\t\t\t\t</HTML>\n");
}

// Entered from ProcessRequestNew with the session's code, and again from FormulateResponse when a
// response page fails. That inner call carries a nonzero code, so it does not come back through
// case 0.
void Orvik::FormatBasedOnError(SessionInfo* session, int resultCode, Variant* pageParams) {
    try {
        switch (resultCode) {
            case 0: {
                WebInputParams* params = ParamsOf(session);
                int const action = params ? params->fAction : kActionNothing;
                // Actions 12 to 14 get neither picture nor page here; 11 and 15 run the response
                // page.
                if (action == kActionImage)
                    ProcessPicture(session);
                else if (action < 12 || action > 14)
                    FormulateResponse(session, pageParams);
                // Also runs when FormulateResponse ended in an error reply, since that returns
                // normally. An exception skips it.
                SendEmailReply(session);
                break;
            }
            // Only the status is set: no error page is tried and the body is left as it stands.
            case kErrHttpNotFound:
                StartHeader(session, 404, u"NOT FOUND");
                break;
            case kErrDatabaseNotFound:
                DoDatabaseServerNotRunningError(session);
                break;
            case kErrRequiredField:
                DoRequiredFieldError(session);
                break;
            case kErrRepeatingRelated:
                DoRepeatingRelatedFieldError(session);
                break;
            case kErrTimeout:
                DoTimeoutError(session);
                break;
            case kErrNoRecords: {
                // The order counts: the output is reset and the source's DoWebShow has run before
                // the error pages start.
                Variant* output = session->GetOutputParams(nullptr);
                if (WebOutputParams* result = output ? output->GetDBOutput() : nullptr) result->Reset();
                InlineResults& sets = session->GetCurrentSets();
                // The next line reads fModule through this pointer, so a record must exist even
                // when no data source was chosen. Without a module DoWebShow is skipped.
                if (!sets.fDataSource) sets.fDataSource = new DataSourceRec;
                if (DataSource* source = sets.fDataSource->fModule) source->DoWebShow(session);
                DoObjectNotFoundError(session);
                break;
            }
            case kErrModuleNotFound:
                // The code is put on the session because LogFailedRequest reads it from there, not
                // from this call's argument.
                session->SetResultCode(kErrModuleNotFound);
                DoUnexpectedError(session);
                break;
            case kErrUpdate:
                DoUpdateError(session);
                break;
            case kErrAdd:
                DoAddError(session);
                break;
            case kErrInvalidUser:
            case kErrInvalidPassword:
            case kErrInvalidDatabase:
            case kErrNoPermission:
            case kErrFieldRestriction:
                DoSecurityViolationError(session);
                break;
            case kErrFileNotFound:
                DoResponseFileNotFoundError(session, kErrFileNotFound,
                                            PageOf(session, &WebInputParams::fResponseFile));
                break;
            case kErrOutOfMemory:
                orvik_log(0, "%d %s", resultCode, "Not enough memory for request.");
                DoMemFullError(session);
                break;
            case kErrOutOfStack: {
                // Nesting past its bound: the message names the bound.
                std::string message;
                icu::UnicodeString(session->GetResultMessage()).toUTF8String(message);
                orvik_log(0, "%d %s", resultCode, message.c_str());
                DoMemFullError(session);
                break;
            }
            // A request refused for its size arrives here with kErrOverflow, which has no case of
            // its own, and so gets the 500 reply.
            default:
                DoUnexpectedError(session);
                break;
        }
    } catch (OPRuntimeException const&) {
        // An exception thrown from this call is outside the try block and leaves the method;
        // ProcessRequestNew answers a script failure with the built-in page, without running error
        // pages again.
        DoUnexpectedError(session);
    } catch (osException const& e) {
        session->SetResultCode(e.Code());
        // An empty message leaves the session's earlier one in place. The converted string is a
        // temporary that lives to the end of the statement, so its buffer is valid during the
        // call.
        if (*e.Message())
            session->SetResultMessage(icu::UnicodeString::fromUTF8(e.Message()).getTerminatedBuffer());
        DoUnexpectedError(session);
    }
}

// First in the chain of most replies. The path comes from the action, so it is checked against the
// document root; a refusal counts as "did not run".
bool Orvik::TryAnyError(SessionInfo* session) const {
    CharBuffer const* path = PageOf(session, &WebInputParams::fAnyErrorFile);
    if (!IsSet(path)) return false;
    return RunPage(session, path->Data(), true) == 0;
}

bool Orvik::TryErrorDotOrvik(SessionInfo* session) const {
    return RunPage(session, kSiteErrorPage, false) == 0;
}

bool Orvik::TryAdminErrorDotOrvik(SessionInfo* session) const {
    // Relative to the process's working folder, not the document root.
    int const fd = ::open(kAdminErrorPage, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    // Asking the open descriptor, not the path, ensures that the file examined is the file read.
    // With O_NONBLOCK the open does not hang on a pipe, which is then turned away here as no
    // regular file.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxAdminPageBytes) {
        ::close(fd);
        return false;
    }
    // The size is at most 16 MiB here, so both this allocation and the later cast to int stay in
    // range.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the size is reached. An
    // interrupted call is tried again; end of file or another error ends the loop with what has
    // arrived.
    while (got < text.size()) {
        ssize_t const n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero bytes the string was filled with if the file turned out shorter than fstat
    // reported.
    text.resize(got);
    OrvikPage page;
    // The text is passed in directly; the path serves this overload as the page's name.
    return page.Evaluate(kAdminErrorPage, text.c_str(), static_cast<int>(text.size()), session, nullptr,
                         nullptr, nullptr) == 0;
}

void Orvik::DoPermissionDeniedError(SessionInfo* session) {
    StartHeader(session, 401, u"NOT AUTHORIZED");
    if (TryAnyError(session) || TryErrorDotOrvik(session)) return;
    // Added after the first two pages have failed, so a reply made by one of them goes out without
    // this line.
    AppendHeaderLine(*session->GetHTTPHeader(), u"WWW-Authenticate",
                     u"Basic realm=\"Do you even see this?\"");
    CharBuffer const* own = PageOf(session, &WebInputParams::fSecurityErrorFile);
    bool ran = false;
    if (IsSet(own)) {
        // A security page that is set but fails does not fall back to the connector's page; the
        // administrator's page is next.
        ran = RunPage(session, own->Data(), true) == 0;
    } else {
        bool answered = false;
        std::string const page = ConnectorPage(session, kParamPermissionDenied, &answered);
        // The connector names this page, not the request, so it runs without the document root
        // check.
        if (answered) ran = RunPage(session, page.c_str(), false) == 0;
    }
    if (ran || TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, kErrNoPermission, u"NOT AUTHORIZED", osGetErrorMessage(kErrNoPermission));
}

void Orvik::DoDatabaseServerNotRunningError(SessionInfo* session) {
    // The client sees status 200; 514 appears only in the text of the built-in page.
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session) || TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, 514, u"DATABASE NOT RUNNING", u"The specified database was not open");
}

void Orvik::DoTimeoutError(SessionInfo* session) {
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session) || TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, kErrTimeout, u"DATABASE TIMEOUT", osGetErrorMessage(kErrTimeout));
}

void Orvik::DoObjectNotFoundError(SessionInfo* session) {
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session)) return;
    // The action's own page comes after the site's, so it is reached only where "/error.orvik" did
    // not succeed. Its failure is not logged.
    if (IsSet(PageOf(session, &WebInputParams::fNoResultsErrorFile)) &&
        RunActionPage(session, &WebInputParams::fNoResultsErrorFile) == 0)
        return;
    if (TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, kErrNoRecords, u"NO RECORDS FOUND", osGetErrorMessage(kErrNoRecords));
}

void Orvik::DoRequiredFieldError(SessionInfo* session) {
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session)) return;
    if (IsSet(PageOf(session, &WebInputParams::fReqFieldMissingErrorFile))) {
        // The result is kept so that the log can say why the configured page failed before the
        // chain goes on.
        int const result = RunActionPage(session, &WebInputParams::fReqFieldMissingErrorFile);
        if (result == 0) return;
        orvik_log(0, "%d %s", result, kFormatFileError);
    }
    if (TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, kErrRequiredField, u"REQUIRED FIELD MISSING", osGetErrorMessage(kErrRequiredField));
}

void Orvik::DoRepeatingRelatedFieldError(SessionInfo* session) {
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session) || TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, kErrRepeatingRelated, u"REPEATING RELATED FIELDS NOT SUPPORTED",
                osGetErrorMessage(kErrRepeatingRelated));
}

void Orvik::DoAddError(SessionInfo* session) {
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session)) return;
    // No IsSet test comes first, unlike in DoRequiredFieldError: an unset page is tried as an
    // empty path, and a nonzero result is logged.
    int const result = RunActionPage(session, &WebInputParams::fAddErrorFile);
    if (result == 0) return;
    orvik_log(0, "%d %s", result, kFormatFileError);
    if (TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, kErrAdd, u"ADD ERROR", osGetErrorMessage(kErrAdd));
}

void Orvik::DoUpdateError(SessionInfo* session) {
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session)) return;
    if (RunActionPage(session, &WebInputParams::fUpdateErrorFile) == 0 || TryAdminErrorDotOrvik(session))
        return;
    BuiltInPage(session, kErrUpdate, u"UPDATE ERROR", osGetErrorMessage(kErrUpdate));
}

void Orvik::DoBeginXActError(SessionInfo* session) {
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session) || TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, 514, u"DATABASE SERVER BUSY", u"The database server is busy");
}

void Orvik::DoUnexpectedError(SessionInfo* session) {
    // The reply shows 500, while the session keeps its own result code for LogFailedRequest.
    StartHeader(session, 500, u"INTERNAL SERVER ERROR");
    if (TryAnyError(session) || TryErrorDotOrvik(session) || TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, 500, u"INTERNAL SERVER ERROR",
                u"An internal server error occurred. In addition, no error.orvik file was found.");
}

void Orvik::DoMemFullError(SessionInfo* session) {
    StartHeader(session, 514, u"Not Enough Memory");
    if (TryAnyError(session) || TryErrorDotOrvik(session) || TryAdminErrorDotOrvik(session)) return;
    // Neither nesting past its bound nor a request past its memory limit is the server out of memory.
    if (session->GetResultCode() == kErrOutOfStack) {
        icu::UnicodeString text;
        // The message is not fixed text and DoDefaultResponse inserts it raw, so it is encoded
        // before it becomes part of the page.
        OPEncodeHTML(icu::UnicodeString(session->GetResultMessage()), text, false, false);
        BuiltInPage(session, 514, u"OUT OF STACK SPACE", text.getTerminatedBuffer());
    } else if (StoppedByMemoryLimit()) {
        BuiltInPage(session, 514, u"OUT OF MEMORY", MemoryLimitReply().getTerminatedBuffer());
    } else {
        BuiltInPage(session, 514, u"OUT OF MEMORY", u"The server is out of memory");
    }
}

// Differs from the other replies in its order: the action's security page goes ahead of the
// any-error page. The code comes from the session and decides between a login request (401) and a
// plain refusal (403).
void Orvik::DoSecurityViolationError(SessionInfo* session) {
    StartHeader(session, 401, u"NOT AUTHORIZED");
    int const code = session->GetResultCode();
    CharBuffer database;
    if (WebInputParams* params = ParamsOf(session))
        if (CharBuffer const* name = params->GetDBName()) database = *name;
    database.UpperCase();
    database.EncodeHTML(false, true);

    // Of the five codes FormatBasedOnError sends here, kErrFieldRestriction is the one left out:
    // it gets 403 and no login challenge.
    bool const login = code == kErrInvalidUser || code == kErrInvalidPassword ||
                       code == kErrInvalidDatabase || code == kErrNoPermission;
    UChar const* title = login ? u"NOT AUTHORIZED" : u"FORBIDDEN";
    if (login) {
        StartHeader(session, 401, u"NOT AUTHORIZED");
        // A database named "sales" gives Basic realm="database SALES"; without a name the realm is
        // "Orvik Security".
        icu::UnicodeString realm(u"Basic realm=\"");
        if (database.Length() > 0)
            realm.append(u"database ").append(icu::UnicodeString::fromUTF8(database.Data()));
        else
            realm.append(u"Orvik Security");
        realm.append(u'"');
        AppendHeaderLine(*session->GetHTTPHeader(), u"WWW-Authenticate", realm);
    } else {
        StartHeader(session, 403, u"FORBIDDEN");
    }
    // Drops what the refused page had already written, so that the error page does not follow half
    // a response.
    session->GetHTMLReply()->remove();
    if (IsSet(PageOf(session, &WebInputParams::fSecurityErrorFile)) &&
        RunActionPage(session, &WebInputParams::fSecurityErrorFile) == 0)
        return;
    if (TryAnyError(session) || TryErrorDotOrvik(session) || TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, code, title, osGetErrorMessage(code));
}

void Orvik::DoDBNotOpenError(SessionInfo* session) {
    StartHeader(session, 200, u"OK");
    if (TryAnyError(session) || TryErrorDotOrvik(session) || TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, 514, u"DATABASE NOT AVAILABLE", u"The database is not available");
}

void Orvik::DoResponseFileNotFoundError(SessionInfo* session, int code, CharBuffer const* path) {
    // Status, code and message are set only if the request has not failed already; otherwise the
    // earlier failure and its header stand.
    if (session->GetResultCode() == 0) {
        StartHeader(session, 404, u"NOT FOUND");
        session->SetResultCode(code);
        icu::UnicodeString message(u"The file \"");
        if (path && path->Data()) message.append(icu::UnicodeString::fromUTF8(path->Data()));
        message.append(u"\" was not found or was disabled due to security restrictions.");
        session->SetResultMessage(message.getTerminatedBuffer());
    }
    if (TryAnyError(session) || TryErrorDotOrvik(session)) return;
    std::string const perf = ConnectorPage(session, kParamFileNotFound, nullptr);
    // Result 0 is not enough for the connector's page: one that ran but left the reply empty falls
    // through to the administrator's page, so the visitor does not get a blank answer.
    if (!perf.empty() && RunPage(session, perf.c_str(), false) == 0 && !session->GetHTMLReply()->isEmpty())
        return;
    if (TryAdminErrorDotOrvik(session)) return;
    BuiltInPage(session, code, u"NOT FOUND", osGetErrorMessage(code));
}

}  // namespace orvik
