/*
 * Answers tags from the current request: client values, form fields, referer, server name and
 * port, and the response page, plus a test for whether tags exist. The function tags wrap their
 * token in a TagCall and return an error code; the class tags write to the output they are given.
 * Several names share one implementation, which compares the called name to choose its variant, so
 * a name in a Register method and the comparison in Format must change together. Form fields come
 * from the WebInputParams of a session, and two of the tags also look at parent sessions.
 */
#include "tags/request/ClientInfoTags.h"

#include <deque>
#include <string>

#include "capi/orvik_files.h"
#include "capi/orvik_internal.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "foundation/osPath.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "text/OPEncoding.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using request_tags::AskOrThrow;
using request_tags::CalledName;
using request_tags::InputOf;
using tag_text::Is;
using tag_text::Utf8;

constexpr char kModuleName[] = "OrvikTags";

// A client value: the result becomes the request's text when it is not empty.
int AnswerClientValue(void* token, RequestParamKeyword keyword) {
    // No answer at all and an empty answer differ: a null text fails the call with kErrNilPointer,
    // while an empty one returns 0 and leaves the result untouched.
    TagCall call(token);
    std::unique_ptr<CharBuffer> text = request_tags::Ask(call.Session(), keyword);
    if (!text) return call.Fail(kErrNilPointer, icu::UnicodeString(request_tags::kNoAnswer, -1, US_INV));
    if (text->Length() > 0)
        request_tags::ReturnString(call.Result(), std::string_view(text->Data(), text->Length()));
    return 0;
}

// The registry takes a plain function pointer, which has no room for an extra argument. Making the
// keyword a template argument gives each one a function of its own with the required signature.
template <RequestParamKeyword keyword>
int ClientValue(void* token, int) {
    return AnswerClientValue(token, keyword);
}

struct ClientTagRow {
    char const* name;
    TagRegistry::TagFunction function;
};

// A new client value needs only a row here, as Register walks the whole table. The two address
// names share one keyword and so give the same answer.
constexpr ClientTagRow kClientTags[] = {
    {"_client_addr_old", &ClientValue<kParamClientAddr>},
    {"_client_address_old", &ClientValue<kParamClientAddr>},
    {"_client_ip_old", &ClientValue<kParamClientIP>},
    {"client_type", &ClientValue<kParamClientType>},
    {"client_username", &ClientValue<kParamUser>},
    {"client_password", &ClientValue<kParamPassword>},
    {"client_headers", &ClientValue<kParamHeaders>},
};

// form_param(name), form_param(name, -count), form_param(name, index).
int FormParam(void* token, int) {
    TagCall call(token);
    // A missing or empty name is an error, whereas a request without a parameter set or a call
    // without a result returns 0 and writes nothing.
    if (call.Count() == 0) return kErrInvalidParam;
    icu::UnicodeString const name = call.Text(0);
    if (name.isEmpty()) return kErrInvalidParam;
    WebInputParams* params = InputOf(call.Session());
    Variant* result = call.Result();
    if (!params || !result) return 0;
    // getTerminatedBuffer may change the string it is called on, so it needs a copy that is not
    // const. The pointer stays good only while key lives unmodified, which is to the end of the
    // function.
    icu::UnicodeString key(name);
    UChar const* field = key.getTerminatedBuffer();

    if (call.Count() > 1) {
        Variant* which = call.Param(1);
        // Only a string marked as a keyword can ask for the count. A plain string "count" falls
        // through and is read as an index instead.
        if (which && (which->flags.load() & kVarKeyword) && which->type == kStringType) {
            icu::UnicodeString word = call.Text(1);
            if (Is(word, "-count") || Is(word, "count")) {
                result->SetInt64(params->GetSearchFieldValuesCount(field));
                return 0;
            }
        }
        long long const index = which ? which->GetInt64() : 0;
        // Indexes start at 1 for the page and at 0 in the set, so 1 asks for value 0. An index
        // below 1, or one for which no value is found, leaves the result as it was.
        if (index < 1) return 0;
        if (Variant* value = params->GetNthSearchFieldValue(field, static_cast<long>(index - 1)))
            result->SetReference(value);
        return 0;
    }

    osVector<name_value_pair const*> fields;
    params->GetSearchFieldValues(field, fields);
    // A single field with a value is passed on by reference, so the page gets the stored value and
    // not a text made from it. No match, several matches or a field without a value take the text
    // route below.
    if (fields.size() == 1 && fields[0]->value.Get()) {
        result->SetReference(fields[0]->value.Get());
        return 0;
    }
    icu::UnicodeString joined;
    params->GetSearchFieldValue(field, &joined);
    result->SetString(joined.getBuffer(), joined.length());
    return 0;
}

}  // namespace

void ClientInfoTag::Register(TagRegistry* registry) {
    for (ClientTagRow const& row : kClientTags)
        registry->RegTag("Core", row.name, row.function, kTagRegPassed40, "");
}

char const* RefererTag::GetModuleName() const {
    return kModuleName;
}

void RefererTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    std::unique_ptr<CharBuffer> url = AskOrThrow(session, kParamReferer);
    // Without a referer the tag ends here. For the container names this means that neither the
    // link nor the enclosed content is written.
    if (url->Length() == 0) return;
    icu::UnicodeString const text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(url->Data(), url->Length()));
    icu::UnicodeString const name = CalledName(tag);
    // These two names append the bare URL to the output. Any other name the tag is registered
    // under is taken as the container form and produces a link.
    if (Is(name, "referer_url") || Is(name, "referrer_url")) {
        output->SetType(kStringType, state);
        if (icu::UnicodeString* out = output->GetStringTNC(state)) out->append(text);
        return;
    }
    // The URL comes from the client: it is written as an attribute value that cannot end its quotes.
    icu::UnicodeString link(u"<a href=\"");
    OPEncodeHTML(text, link, true, false);
    link.append(u"\">");
    // The opening tag has to be in the output before the children run, since they write to the
    // same output; the closing tag follows them.
    request_tags::AppendUtf8(output, state, Utf8(link));
    FormatChildren(state, output, session);
    request_tags::AppendUtf8(output, state, "</a>");
}

SubstitutionTag* RefererTag::NewRefererTag() {
    // Each call makes a new object, which the caller receives.
    return new RefererTag;
}

void RefererTag::Register(TagRegistry* registry) {
    // The container flag goes with the two names that wrap content; the _url names are registered
    // with 0 because they write text only.
    registry->RegTag("referer", &NewRefererTag, "", kTagRegContainer);
    registry->RegTag("referrer", &NewRefererTag, "", kTagRegContainer);
    registry->RegTag("referer_url", &NewRefererTag, "", 0);
    registry->RegTag("referrer_url", &NewRefererTag, "", 0);
}

void FormParamTag::Register(TagRegistry* registry) {
    // Both names lead to the same function, which does not look at the name it was called by, so
    // they behave alike.
    registry->RegTag("Core", "form_param", &FormParam, 0x2, "");
    registry->RegTag("Core", "action_param", &FormParam, 0x2, "");
}

char const* ReuseFormParamsTag::GetCommandModuleName(CharBuffer*) {
    return kModuleName;
}

// Adds the parent session's search fields to this session's own set, in their order. Fields
// already in the set are not cleared first. It returns 0 even when there was nothing to copy.
int ReuseFormParamsTag::operator()(SessionInfo* session, icu::UnicodeString*, icu::UnicodeString*) {
    SessionInfo* parent = session ? session->GetParent() : nullptr;
    WebInputParams* from = InputOf(parent);
    WebInputParams* to = InputOf(session);
    // A context sharing its parent's set would copy the set onto itself.
    if (!from || !to || from == to) return 0;
    // The set is read by index until it returns null, which is the only end condition.
    for (long i = 0; name_value_pair const* field = from->GetSearchField(i); ++i) to->AddSearchField(field);
    return 0;
}

CommandTag* ReuseFormParamsTag::NewCopyFormParamsTag() {
    return new ReuseFormParamsTag;
}

void ReuseFormParamsTag::Register(TagRegistry* registry) {
    registry->RegTag("reuseformparams", &NewCopyFormParamsTag, "");
}

char const* ServerInfoTag::GetModuleName() const {
    return kModuleName;
}

void ServerInfoTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    // Only server_name is compared; every other name, which here means server_port, asks for the
    // port.
    RequestParamKeyword const keyword =
        Is(CalledName(tag), "server_name") ? kParamServerName : kParamServerPort;
    std::unique_ptr<CharBuffer> text = AskOrThrow(session, keyword);
    // The encoding asked for by the tag is applied to the buffer in place, so it has to run before
    // the text is appended.
    HandleEncoding(static_cast<opEncodingType>(tag->encoding), *text);
    output->SetType(kStringType, state);
    request_tags::AppendUtf8(output, state,
                             std::string_view(text->Data() ? text->Data() : "", text->Length()));
}

SubstitutionTag* ServerInfoTag::NewServerInfoTag() {
    return new ServerInfoTag;
}

void ServerInfoTag::Register(TagRegistry* registry) {
    registry->RegTag("server_name", &NewServerInfoTag, "", 0);
    registry->RegTag("server_port", &NewServerInfoTag, "", 0);
}

char const* ResponseFileNameTag::GetModuleName() const {
    return kModuleName;
}

void ResponseFileNameTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    // An inline's own set may name no page: the page that contains it is found further up.
    std::string path;
    // The nearest session with a non-empty response file wins. If neither this session nor a
    // parent has one, the path stays empty and the output becomes an empty string.
    for (SessionInfo* s = session; s && path.empty(); s = s->GetParent()) {
        WebInputParams const* params = InputOf(s);
        if (params && params->fResponseFile && params->fResponseFile->Length() > 0)
            path.assign(params->fResponseFile->Data(), params->fResponseFile->Length());
    }
    // An empty path is not resolved. The buffer starts zeroed, so if the call writes nothing the
    // path becomes empty. The session passed is the one the tag runs in, even when the path was
    // found in a parent.
    if (Is(CalledName(tag), "response_localpath") && !path.empty()) {
        char resolved[kPathBufferSize] = {0};
        orvik_resolvePath2(session, path.c_str(), resolved);
        path = resolved;
    }
    icu::UnicodeString const text = icu::UnicodeString::fromUTF8(path);
    output->SetString(text.getBuffer(), text.length());
    output->SetType(kStringType, state);
}

SubstitutionTag* ResponseFileNameTag::NewResponseFileNameTag() {
    return new ResponseFileNameTag;
}

void ResponseFileNameTag::Register(TagRegistry* registry) {
    registry->RegTag("response_filepath", &NewResponseFileNameTag, "", 0);
    registry->RegTag("response_localpath", &NewResponseFileNameTag, "", 0);
}

char const* TagExistsTag::GetModuleName() const {
    return kModuleName;
}

void TagExistsTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    // A call without names answers false. Otherwise one unknown name is enough for false and ends
    // the loop: with a known name followed by an unknown one, the second lookup decides.
    bool all = !params.empty();
    for (std::size_t i = 0; all && i < params.size(); ++i) {
        Variant* name = request_tags::ParamAt(params, i);
        icu::UnicodeString const text = TextOf(name, request_tags::StateOf(tag));
        // Without a session no tag can be looked up, so the answer is false.
        all = session && !session->FindSubstitutionTagDeep(text).IsEmpty();
    }
    output->SetBool(all);
}

SubstitutionTag* TagExistsTag::NewTagExistsTag() {
    return new TagExistsTag;
}

void TagExistsTag::Register(TagRegistry* registry) {
    registry->RegTag("orvik_tagexists", &NewTagExistsTag, "", 0);
}

}  // namespace orvik
