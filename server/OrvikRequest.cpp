// One request's road through the application object: parameters, cookies, security set-up, the
// response page and the end of the header.
#include "server/OrvikRequest.h"

#include <strings.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "capi/orvik_log.h"
#include "compiler/OrvikPage.h"
#include "data/DataSource.h"
#include "data/DataSourceRegistry.h"
#include "data/FilePolicy.h"
#include "data/OXAuthentication.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/FailureSite.h"
#include "runtime/OPExecState.h"
#include "runtime/OPOutputEncoding.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/OPWatchdog.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "runtime/SiteSettings.h"
#include "server/Orvik.h"
#include "server/ResponseHeaders.h"
#include "text/OPEncoding.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kContentTypeItem[] = "-contenttype";
constexpr char kCharsetKey[] = "charset=";

WebInputParams* ParamsOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

// A counted string value of the bytes in `charset`, in normal form C.
Variant* NewText(char const* bytes, int length, char const* charset) {
    Variant* value = Variant::_NewChars(bytes, length, charset);
    if (value->text) OPNormalizeString(*value->text);
    return value;
}

// The character set a "-contenttype" value names after "charset=", quotes taken off; empty when it
// names none.
std::string CharsetOf(CharBuffer const& value) {
    std::string const text(value.Data() ? value.Data() : "", static_cast<std::size_t>(value.Length()));
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + std::strlen(kCharsetKey) <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, kCharsetKey, std::strlen(kCharsetKey)) == 0) {
            at = i;
            break;
        }
    if (at == std::string::npos) return {};
    std::string rest = text.substr(at + std::strlen(kCharsetKey));
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
        rest.erase(0, 1);
        if (!rest.empty()) rest.pop_back();
    }
    return rest;
}

// The command tag an item's name (without its "-") calls: the whole name, else its part before the
// first ".".
CommandTag* CommandTagFor(SessionInfo* session, CharBuffer const& bare) {
    if (CommandTag* tag = session->FindCommandTagDeep(bare)) return tag;
    int const dot = bare.Search('.', 0, -1);
    if (dot < 0) return nullptr;
    return session->FindCommandTagDeep(CharBuffer(bare.Data(), dot));
}

// The items a URL-encoded text (or a cookie header) makes: one per separated piece.
std::size_t ItemCount(CharBuffer const& text, char separator) {
    if (text.Length() <= 0 || !text.Data()) return 0;
    return 1 + static_cast<std::size_t>(std::count(text.Data(), text.Data() + text.Length(), separator));
}

// A request text without a copy where the set keeps it; otherwise the copy it answers, held in `copy`.
CharBuffer const* RequestTextOf(WebInputParams* params, RequestParamKeyword keyword,
                                std::unique_ptr<CharBuffer>& copy) {
    if (CharBuffer const* text = params->RequestText(keyword)) return text;
    copy.reset(params->GetNamedParam(keyword, nullptr));
    return copy.get();
}

// An item the upload command tag would take: "-upload." in any case, as bytes or as converted.
bool IsUploadItem(CharBuffer const& bytes, icu::UnicodeString const& name) {
    static constexpr char kUploadPrefix[] = "-upload.";
    constexpr int kLength = sizeof kUploadPrefix - 1;
    if (bytes.Length() >= kLength && strncasecmp(bytes.Data(), kUploadPrefix, kLength) == 0) return true;
    return name.length() >= kLength &&
           name.caseCompare(0, kLength, icu::UnicodeString(kUploadPrefix, kLength, US_INV),
                            U_FOLD_CASE_DEFAULT) == 0;
}

// Whether a body of this content type may carry upload items: the connector strips them from
// URL-encoded bodies it passes on and writes them only into the URL-encoded text it makes of a
// multipart body, so there they are its own.
bool BodyMayCarryUploads(CharBuffer const& contentType) {
    static constexpr char kURLEncoded[] = "application/x-www-form-urlencoded";
    constexpr int kLength = sizeof kURLEncoded - 1;
    return contentType.Length() >= kLength && strncasecmp(contentType.Data(), kURLEncoded, kLength) == 0;
}

void EndHeader(SessionInfo* session) {
    icu::UnicodeString* header = session->GetHTTPHeader();
    // Counted texts, which need no string made of them.
    if (header && header->startsWith(u"HTTP", 4)) header->append(u"\r\n", 2);
}

// Runs a page of the action parameters. In a request, where the request may have named it, a page
// that is no page file under the document root is not found; start-up runs in the site session and
// names its own scripts.
// A page the time limit stopped fails its request with kErrAborted. The error reply answers it when
// nothing of the response went out yet; after a pushed part the page's answer ends where it stopped.
// A page that ran to its end before it noticed the watchdog's abort was not stopped.
int StoppedByTheTimeLimit(SessionInfo* session) {
    auto const* root = dynamic_cast<TExecState const*>(GetThreadState());
    if (!root || !ThisThreadsFailure().stopped || !StoppedByTimeLimit(root)) return 0;
    std::string const message = TimeLimitExceeded(root) + "; the page was stopped.";
    session->SetResultCode(kErrAborted);
    session->SetResultMessage(icu::UnicodeString::fromUTF8(message).getTerminatedBuffer());
    Orvik const* orvik = Orvik::Instance();
    return orvik && orvik->SentData(session) ? 0 : kErrAborted;
}

int RunResponsePage(SessionInfo* session, CharBuffer const* path, Variant* pageParams) {
    char const* text = path && path->Data() ? path->Data() : "";
    if (!session->IsSiteSession())
        if (int const refused = CheckRequestedPage(session, text); refused != 0) return refused;
    OrvikPage page;
    int const result = page.Evaluate(text, session, true, nullptr, pageParams, nullptr);
    return result != 0 ? result : StoppedByTheTimeLimit(session);
}

}  // namespace

void HandleURLEncoded(var_list_t_* params, SessionInfo* session, char const* text, int length,
                      char const* charset, bool uploads) {
    if (!text || length < 0 || !session) return;
    OPExecState* state = GetInnermostExecState();
    CharBuffer name;
    CharBuffer value;
    CharBuffer* target = &name;
    bool hasValue = false;
    std::string pendingCharset;
    DefaultCommandTag handler;

    for (int i = 0; i <= length; ++i) {
        if (i < length && text[i] != '&') {
            // Only the first "=" of an item separates; later ones belong to the value.
            if (text[i] == '=' && target == &name) {
                target = &value;
                hasValue = true;
            } else {
                *target += text[i];
            }
            continue;
        }
        name.DecodeURL();
        value.DecodeURL();

        if (strcasecmp(name.Data() ? name.Data() : "", kContentTypeItem) == 0) {
            std::string const named = CharsetOf(value);
            if (!named.empty()) pendingCharset = named;
        } else {
            char const* const from = pendingCharset.empty() ? charset : pendingCharset.c_str();
            var_ref_t_ nameValue(NewText(name.Data(), name.Length(), from));
            var_ref_t_ itemValue(NewText(value.Data(), value.Length(), from));
            icu::UnicodeString const n = *nameValue->text;

            // An upload item from anywhere else is dropped whole: no command tag, no search field,
            // no page parameter.
            if (uploads || !IsUploadItem(name, n)) {
                bool handled = false;
                if (n.startsWith(u"-")) {
                    CharBuffer bare(name.Data() + 1, name.Length() - 1);
                    if (CommandTag* tag = CommandTagFor(session, bare)) {
                        icu::UnicodeString tagName(n, 1);
                        icu::UnicodeString tagValue(*itemValue->text);
                        (*tag)(session, &tagName, &tagValue);
                        handled = true;
                    }
                }
                if (!handled) handler(session, &n, itemValue.Get());

                if (params) {
                    var_ref_t_ element(NewVariant(state));
                    if (hasValue)
                        element->SetPair(state, nameValue, itemValue);
                    else
                        element->SetString(n.getBuffer(), n.length());
                    params->push_back(state, element);
                }
            }
            pendingCharset.clear();
            nameValue.Remove(state);
            itemValue.Remove(state);
        }
        name.Reset();
        value.Reset();
        target = &name;
        hasValue = false;
    }
}

void Orvik::ProcessRequestNew(SessionInfo* session) {
    if (!IsInitialized() || !session) return;
    ForgetFailure();
    char charset[kOutputEncodingBufferSize] = {0};
    GetOutputEncoding(nullptr, session, charset);

    WebInputParams* params = ParamsOf(session);
    if (!params) throw osException("Tried to use NULL auto pointer.", kErrNilPointer);
    {
        std::unique_ptr<CharBuffer> copy;
        CharBuffer const* page = RequestTextOf(params, kParamPagePath, copy);
        params->SetResponseFile(page && page->Data() ? page->Data() : "");
    }

    OPExecState* state = GetInnermostExecState();
    var_ref_t_ pageParams(NewParamArray(state));
    var_list_t_* list = pageParams->GetArray();
    struct ReleaseParams {
        var_ref_t_& ref;
        OPExecState* state;
        ~ReleaseParams() { ref.Remove(state); }
    } releaseParams{pageParams, state};

    std::unique_ptr<CharBuffer> queryCopy;
    CharBuffer const* query = RequestTextOf(params, kParamQuery, queryCopy);
    if (!query) throw osException("Tried to use NULL auto pointer.", kErrNilPointer);
    std::unique_ptr<CharBuffer> contentTypeCopy;
    CharBuffer const* contentType = RequestTextOf(params, kParamContentType, contentTypeCopy);
    if (!contentType) throw osException("Tried to use NULL auto pointer.", kErrNilPointer);
    // An XML body is left for the page to read.
    std::unique_ptr<CharBuffer> bodyCopy;
    CharBuffer const* body = nullptr;
    if (!strcasestr(contentType->Data() ? contentType->Data() : "", "text/xml")) {
        body = RequestTextOf(params, kParamPost, bodyCopy);
        if (!body) throw osException("Tried to use NULL auto pointer.", kErrNilPointer);
    }
    std::unique_ptr<CharBuffer> cookiesCopy;
    CharBuffer const* cookies = RequestTextOf(params, kParamCookies, cookiesCopy);

    // What the request would make is bounded before anything is decoded.
    std::string refusal;
    std::size_t const count = ItemCount(*query, '&') + (body ? ItemCount(*body, '&') : 0) +
                              (cookies ? ItemCount(*cookies, ';') : 0);
    if (body && static_cast<std::uint64_t>(body->Length()) > fRequestLimits.maxFormBody)
        refusal = "The form body is larger than the server decodes (" +
                  std::to_string(fRequestLimits.maxFormBody) + " bytes).";
    else if (count > fRequestLimits.maxParameters)
        refusal = "The request carries more parameters than the server takes (" +
                  std::to_string(fRequestLimits.maxParameters) + ").";
    if (refusal.empty()) {
        if (query->Length() > 0) HandleURLEncoded(list, session, query->Data(), query->Length(), charset);
        if (body && body->Length() > 0)
            HandleURLEncoded(list, session, body->Data(), body->Length(), charset,
                             BodyMayCarryUploads(*contentType));
        bodyCopy.reset();
        params->ExtractCookies();
    } else {
        orvik_log(1, "%s Nothing of it was decoded.", refusal.c_str());
        session->SetResultCode(kErrOverflow);
        session->SetResultMessage(icu::UnicodeString::fromUTF8(refusal).getTerminatedBuffer());
    }
    CreateResponseHeader(*session->GetHTTPHeader(), 200, u"OK", u"");

    try {
        if (refusal.empty()) OXRequestSetup(session, true, true);
        int code = session->GetResultCode();
        if (refusal.empty() && code == 0 && GetSiteSettings(state)->Get(SiteSettings::kClassicMode) == 1) {
            session->Execute(nullptr);
            code = session->GetResultCode();
        }
        FormatBasedOnError(session, code, pageParams.Get());
        LogFailedRequest(session);
    } catch (OPRuntimeException const& e) {
        // A script failure that escaped the error replies (an error page that failed so): answered
        // as a failed page is, with the unexpected error's status and built-in page, never the
        // exception's text; its code and message stay on the request for the log. The error pages are
        // not run again: they are what failed.
        if (session->GetResultCode() == 0) {
            session->SetResultCode(e.Code() != 0 ? e.Code() : kErrFailed);
            session->SetResultMessage(icu::UnicodeString::fromUTF8(e.Message()).getTerminatedBuffer());
        }
        CreateResponseHeader(*session->GetHTTPHeader(), 500, u"INTERNAL SERVER ERROR", u"");
        DoDefaultResponse(*session->GetHTMLReply(), 500, u"INTERNAL SERVER ERROR",
                          u"An internal server error occurred. In addition, no error.orvik file was found.");
        LogFailedRequest(session);
    } catch (osException const& e) {
        EndHeader(session);
        throw osException(e.Message(), e.Code());
    } catch (...) {
        EndHeader(session);
        throw osException("Unknown exception caught", kErrUnknown);
    }
    EndHeader(session);
}

void Orvik::FormulateResponse(SessionInfo* session, Variant* pageParams) {
    WebInputParams* params = ParamsOf(session);
    if (!params) return;
    CharBuffer const* page = nullptr;
    switch (params->fAction) {
        case kActionAdd:
            page = params->fAddResponseFile;
            break;
        case kActionUpdate:
            page = params->fUpdateResponseFile;
            break;
        case kActionDuplicate:
            page = params->fDuplicateResponseFile;
            break;
        case kActionDelete:
            if (RunResponsePage(session, params->fDeleteResponseFile, pageParams) == 0) return;
            DoDeleteReply(session);
            return;
        default:
            break;
    }
    if (page && RunResponsePage(session, page, pageParams) == 0) return;
    session->SetResultCode(0);
    ForgetFailure();
    int const result = RunResponsePage(session, params->fResponseFile, pageParams);
    if (result != 0) FormatBasedOnError(session, result, pageParams);
}

void Orvik::DoDeleteReply(SessionInfo* session) {
    icu::UnicodeString* reply = session->GetHTMLReply();
    icu::UnicodeString* header = session->GetHTTPHeader();
    reply->remove();
    header->remove();
    CreateResponseHeader(*header, 200, u"OK", u"");
    DoDefaultResponse(*reply, 200, u"Record Deleted", u"The record was successfully deleted");
}

void Orvik::ProcessPicture(SessionInfo* session) {
    session->GetHTMLReply()->remove();
    icu::UnicodeString* header = session->GetHTTPHeader();
    header->remove();
    Variant* output = session->GetOutputParams(nullptr);
    WebOutputParams* result = output ? output->GetDBOutput() : nullptr;
    if (!result || !result->fPictBuffer || result->fPictBufferSize <= 0) {
        CreateResponseHeader(*header, 404, u"NOT FOUND", u"");
        return;
    }
    WebInputParams* params = ParamsOf(session);
    name_value_pair const* field = params ? params->GetSearchField(0) : nullptr;
    if (!field) {
        CreateResponseHeader(*header, 200, u"OK", u"");
        session->SetResultCode(0);
        session->SetResultMessage(
            u"An error occurred while converting the image. You didn't provide the name of the field "
            u"containing the image, silly!");
        DoUnexpectedError(session);
        return;
    }
    Variant* value = field->value.Get();
    if (!value || value->IsEmpty()) {
        CreateResponseHeader(*header, 404, u"NOT FOUND", u"");
        return;
    }
    UChar const* kind = value->GetString(nullptr);
    bool const gif = kind && icu::UnicodeString(kind).caseCompare(u"gif", U_FOLD_CASE_DEFAULT) == 0;
    CreateResponseHeader(*header, 200, u"OK", gif ? u"image/gif" : u"image/jpeg");
    // The service sends a bytes value as it is.
    if (Variant* reply = session->GetHTMLReplyValue())
        reply->SetBytes(GetInnermostExecState(), reinterpret_cast<char const*>(result->fPictBuffer),
                        result->fPictBufferSize);
}

void Orvik::SendEmailReply(SessionInfo* session) {
    // Asked after every request, and almost never there.
    if (!session || !session->FindStandardDeep(StandardEntry::kEmailResponse)) return;
    DataSource* sender =
        GetDataSources() ? GetDataSources()->FindModule(CharBuffer("_email_sender", -1)) : nullptr;
    if (sender)
        sender->DoWebAdd(session);
    else
        orvik_log(0, "%d %s", -1, "Could not find email sending module.");
}

void Orvik::InitCharTranslations() {
    ucnv_setDefaultName("UTF-8");
}

}  // namespace orvik
