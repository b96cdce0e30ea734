/*
 * Builds the response header and decides which output reaches the client. content_type and
 * cookie_set edit the header text line by line, header replaces it with its body's output, and
 * server_push converts header and reply to the output character set, hands both to the server and
 * empties them. Header lines added after a push therefore belong to whatever is sent next. cookie
 * only reads what the request brought, and the comment tags wrap or discard the output of their
 * body.
 */
#include "tags/request/ResponseHeaderTags.h"

#include <ctime>
#include <memory>
#include <string>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/OPOutputEncoding.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "server/Orvik.h"
#include "server/ResponseHeaders.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "text/OPEncoding.h"
#include "text/u_caseIndexOf.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using request_tags::CalledName;
using tag_text::Is;
using tag_text::Utf8;

constexpr char kModuleName[] = "OrvikTags";
constexpr char16_t kContentTypeLine[] = u"Content-Type: ";
constexpr char16_t kCharsetKey[] = u"charset=";
constexpr int kMaxCharsetName = 255;

// Letter case is ignored. Callers use the result as a position in the whole text, not one relative
// to the start of the search, and take a negative number as not found.
int Find(icu::UnicodeString const& text, char16_t const* pattern, int from) {
    icu::UnicodeString const p(pattern);
    return u_caseIndexOf(text, p.getBuffer(), 0, p.length(), from, text.length() - from);
}

int ContentType(void* token, int) {
    TagCall call(token);
    if (call.Count() == 0 || !call.Session()) return 0;
    // Cleaned before it is used anywhere, because a line break in the parameter would otherwise
    // begin another header line.
    icu::UnicodeString const value = HeaderSafe(call.Text(0));
    icu::UnicodeString* header = call.Session()->GetHTTPHeader();
    if (!header) return 0;

    // A line at the very start is not the status line's follower: it stays, and a second is added.
    int const at = Find(*header, kContentTypeLine, 0);
    if (at > 0) {
        // The old line goes together with its newline, so no blank line is left behind; a blank
        // line would end the header early.
        int const end = header->indexOf(u'\n', at);
        if (end > 0) header->remove(at, end - at + 1);
    }
    // Worked out before the append, so that the search below sees only the new value and not a
    // "charset=" elsewhere in the header. The line's name is 14 characters long, so a header of 40
    // characters gives 54.
    int const valueStart = header->length() + icu::UnicodeString(kContentTypeLine).length();
    header->append(kContentTypeLine).append(value).append(u"\r\n");

    int charset = Find(*header, kCharsetKey, valueStart);
    if (charset >= 0) {
        charset += icu::UnicodeString(kCharsetKey).length();
        // Leaves out the "\r\n" just appended. The name runs from the first character that is no
        // space or tab to the end of the value, cut at 255 characters: "text/html; charset= utf-8"
        // gives "utf-8".
        int const valueEnd = header->length() - 2;
        while (charset < valueEnd && (header->charAt(charset) == u' ' || header->charAt(charset) == u'\t'))
            ++charset;
        icu::UnicodeString name(*header, charset, std::min(valueEnd - charset, kMaxCharsetName));
        // The character set is stored at the request root, where ServerPushTag reads it, so a call
        // from a nested context affects the whole response. The current session stands in when
        // there is no root.
        SessionInfo* root = SessionInfo::GetRootSession(call.Session());
        SetOutputEncoding(call.State(), root ? root : call.Session(), name.getTerminatedBuffer());
    }
    return 0;
}

int Cookie(void* token, int) {
    TagCall call(token);
    if (call.Count() == 0) return 0;
    std::string const name = Utf8(call.Text(0));
    WebInputParams const* params = request_tags::InputOf(call.Session());
    CharBuffer const* value = params ? params->GetCookieValue(name.c_str()) : nullptr;
    if (!value) {
        // The root is asked only when the current parameters do not have the cookie at all; a
        // cookie that is present but empty ends the search. The pointer comparison avoids asking
        // the same set twice.
        SessionInfo* root = SessionInfo::GetRootSession(call.Session());
        WebInputParams const* rootParams = request_tags::InputOf(root);
        if (rootParams && rootParams != params) value = rootParams->GetCookieValue(name.c_str());
    }
    if (value && value->Length() > 0)
        request_tags::ReturnString(call.Result(), std::string_view(value->Data(), value->Length()));
    return 0;
}

// The UTF-8 bytes URL-encoded (lower-case hexadecimal).
std::string Encoded(icu::UnicodeString const& text) {
    std::string const bytes = Utf8(text);
    CharBuffer buffer(bytes.data(), static_cast<int>(bytes.size()));
    buffer.EncodeURL();
    return std::string(buffer.Data() ? buffer.Data() : "", static_cast<std::size_t>(buffer.Length()));
}

// A path or domain that could end its attribute and start another, or the header line.
bool BreaksAttribute(icu::UnicodeString const& text) {
    // HeaderSafe takes characters out, so a copy shorter than the text shows that the text held
    // one that must not reach a header.
    return text.indexOf(u';') >= 0 || HeaderSafe(text).length() != text.length();
}

int CookieSet(void* token, int) {
    TagCall call(token);
    icu::UnicodeString name, value, path, domain;
    bool hasExpiry = false, secure = false;
    long long minutes = 0;
    for (int i = 0; i < call.Count(); ++i) {
        icu::UnicodeString key, text;
        bool hasValue = false;
        call.Keyword(i, key, text, hasValue);
        if (Is(key, "-expires")) {
            hasExpiry = true;
            minutes = tag_text::Number(text);
        } else if (Is(key, "-path")) {
            path = text;
        } else if (Is(key, "-domain")) {
            domain = text;
        } else if (Is(key, "-secure")) {
            secure = true;
        } else {
            // A key that is none of the options is the cookie itself. When several are given the
            // last one wins, for both name and value.
            name = key;
            value = text;
        }
    }
    if (name.isEmpty())
        return call.Fail(kErrInvalidParam, u"cookie_set requires at least a cookie name and value.");
    // Unlike the name and the value, these two are written unencoded, so they are refused here,
    // before the header is touched.
    if (BreaksAttribute(path) || BreaksAttribute(domain))
        return call.Fail(kErrInvalidParam,
                         u"cookie_set: -path and -domain may not hold \";\" or a control character.");
    icu::UnicodeString* header = call.Session() ? call.Session()->GetHTTPHeader() : nullptr;
    if (!header) return 0;

    std::string line = "Set-Cookie: " + Encoded(name) + "=";
    if (!value.isEmpty()) line += Encoded(value);
    // The parameter counts minutes from now: 1440 gives a time 86400 seconds ahead, and a negative
    // number a past date, on which browsers drop the cookie. Without -expires the attribute is
    // left out and the cookie lasts as long as the browser's session.
    if (hasExpiry) line += "; expires=" + request_tags::CookieDate(std::time(nullptr) + minutes * 60);
    if (!path.isEmpty()) line += "; path=" + Utf8(path);
    if (!domain.isEmpty()) line += "; domain=" + Utf8(domain);
    if (secure) line += "; secure";
    line += "\r\n";
    header->append(icu::UnicodeString::fromUTF8(line));
    return 0;
}

}  // namespace

void ContentTypeTag::Register(TagRegistry* registry) {
    registry->RegTag("Core", "content_type", &ContentType, kTagRegPassed40, "");
}

void CookieMonsterTag::Register(TagRegistry* registry) {
    registry->RegTag("Core", "cookie", &Cookie, kTagRegPassed40, "");
    registry->RegTag("Core", "cookie_set", &CookieSet, kTagRegPassed40, "");
}

char const* HeaderTag::GetModuleName() const {
    return kModuleName;
}

void HeaderTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    OPExecState* state = request_tags::StateOf(tag);
    Variant* header = request_tags::RootVariable(session, kHTTPHeaderName, true);
    if (!header) return;
    // Emptied before the body runs, since the children write straight into this variable; earlier
    // header lines would otherwise stay in front of theirs.
    header->SetString(u"", 0);
    FormatChildren(state, header, session, false);
    // Checked only after the children have run, when the text is complete.
    if (icu::UnicodeString* text = header->GetStringTNC(state)) OPValidateHTTPHeader(*text);
}

SubstitutionTag* HeaderTag::NewHeaderTag() {
    return new HeaderTag;
}

void HeaderTag::Register(TagRegistry* registry) {
    registry->RegTag("header", &NewHeaderTag, "", kTagRegContainer);
}

char const* ServerPushTag::GetModuleName() const {
    return kModuleName;
}

void ServerPushTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    OPExecState* state = request_tags::StateOf(tag);
    SessionInfo* root = SessionInfo::GetRootSession(session);
    if (!root) root = session;
    Variant* reply = request_tags::RootVariable(session, kHTMLReplyName, true);
    Variant* headerValue = request_tags::RootVariable(session, kHTTPHeaderName, true);
    if (!reply || !headerValue) return;

    char charset[kOutputEncodingBufferSize];
    // Fetched once and used for both conversions, so header and body go out in the same character
    // set.
    GetOutputEncoding(state, root, charset);
    icu::UnicodeString const* headerText = headerValue->GetStringT(state);
    icu::UnicodeString const* bodyText = reply->GetStringT(state);
    CharBuffer header;
    // A missing text leaves its buffer empty, and the push still takes place. The buffers are
    // converted copies, which is why the variables can be emptied afterwards.
    if (headerText) header = CharBuffer(headerText->getBuffer(), headerText->length(), charset);
    CharBuffer body;
    if (bodyText) body = CharBuffer(bodyText->getBuffer(), bodyText->length(), charset);
    if (Orvik* orvik = Orvik::Instance()) orvik->PushDataToClient(root, header, body, false);
    // What follows starts afresh: the next push or the final response carries only later output.
    // Empty strings rather than null, so that output appended later stays text.
    reply->Init();
    reply->SetString(u"", 0);
    headerValue->Init();
    headerValue->SetString(u"", 0);
}

SubstitutionTag* ServerPushTag::NewServerPushTag() {
    return new ServerPushTag;
}

void ServerPushTag::Register(TagRegistry* registry) {
    registry->RegTag("server_push", &NewServerPushTag, "", 0);
}

char const* HTMLCommentTag::GetModuleName() const {
    return kModuleName;
}

void HTMLCommentTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    if (Is(CalledName(tag), "html_comment")) {
        output->SetType(kStringType, state);
        // The children append to the same output, so the order of these three calls is the order
        // of the text on the page.
        request_tags::AppendUtf8(output, state, "<!--");
        FormatChildren(state, output, session);
        request_tags::AppendUtf8(output, state, "-->");
        return;
    }
    // A temporary value collects the output, so the page's own output is left alone. The body
    // still runs in the caller's session, so what it changes there, such as header lines, remains.
    var_ref_t_ dropped(NewVariant(state));
    FormatChildren(state, dropped.Get(), session, false);
    dropped.Remove(state);
}

SubstitutionTag* HTMLCommentTag::NewHTMLCommentTag() {
    return new HTMLCommentTag;
}

void HTMLCommentTag::Register(TagRegistry* registry) {
    for (char const* name : {"html_comment", "orvik_comment", "output_none"})
        registry->RegTag(name, &NewHTMLCommentTag, "", kTagRegContainer | 0x2);
}

}  // namespace orvik
