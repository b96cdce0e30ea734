#include "tags/session/SessionTracker.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "server/ResponseHeaders.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "tags/session/SessionOutputFilter.h"
#include "tags/session/SessionStore.h"
#include "text/WidenBytes.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

using request_tags::RemoveRootVariable;
using request_tags::RootVariable;
using tag_text::Is;
using tag_text::Utf8;
namespace store = session_store;

constexpr char kModule[] = "_SessionTracker_";
constexpr std::uint32_t kNormalCall = 1;
constexpr long long kOneYear = 31536000;

// The global link lists, counted for the life of the process.
std::atomic<Variant*> gAttributes{nullptr};
std::atomic<Variant*> gIgnorePrefixes{nullptr};
std::atomic<Variant*> gFinishProc{nullptr};

icu::UnicodeString Text(std::string const& utf8) {
    return icu::UnicodeString::fromUTF8(utf8);
}

std::string CookieName(std::string const& name) {
    return store::kCookiePrefix + name;
}

// A row's key: the cookie name, "_" and the id, made in one piece.
std::string RowKey(std::string_view cookie, std::string_view id) {
    std::string key;
    key.reserve(cookie.size() + 1 + id.size());
    key.append(cookie).append(1, '_').append(id);
    return key;
}

// The page variables of a session name: its id variable (the cookie's name) and its name list, made
// once per thread for the name last asked, as the tags of a page name the same session request after
// request. Their keys are prehashed: the names hold capitals, which every lookup and insertion would
// otherwise fold again. Held (the keys' pointers copied) by a caller that runs anything before it is
// done with them.
struct SessionVariables {
    std::string name;
    std::shared_ptr<std::string const> cookie;  // the cookie's name, that of the id variable in UTF-8
    std::shared_ptr<var_hash_key_t_ const> id, list;
    // "Set-Cookie: " and the cookie's name (the id variable's) without what a header line must not
    // hold: only the name can hold that, the value is an id (or empty) and the date is ASCII.
    icu::UnicodeString cookieLine;
};

SessionVariables const& VariablesOf(std::string const& name) {
    thread_local SessionVariables last;
    if (!last.id || last.name != name) {
        last.name = name;
        last.cookie = std::make_shared<std::string const>(CookieName(name));
        last.id = std::make_shared<var_hash_key_t_ const>(Text(*last.cookie));
        last.list = std::make_shared<var_hash_key_t_ const>(Text(*last.cookie + store::kNameListSuffix));
        last.cookieLine = icu::UnicodeString(u"Set-Cookie: ").append(HeaderSafe(last.id->Text()));
    }
    return last;
}

// A keyword parameter of the call, with or without its "-": whether it is given, and its value.
bool FindOption(TagCall const& call, char const* keyword, icu::UnicodeString* value = nullptr) {
    for (int i = 0; i < call.Count(); ++i) {
        icu::UnicodeString name, text;
        bool hasValue = false;
        call.Keyword(i, name, text, hasValue);
        if (Is(name, keyword) || Is(name, keyword + 1)) {
            if (value) *value = text;
            return true;
        }
    }
    return false;
}

// The keyword parameters of session_start, each as first given (with or without its "-"): read in
// one pass, as a call makes its texts afresh for every look.
struct StartOptions {
    bool name = false, expires = false, useCookie = false, useLink = false, useNone = false, id = false;
    icu::UnicodeString nameText, expiresText, idText;
};

StartOptions ReadStartOptions(TagCall const& call) {
    StartOptions options;
    for (int i = 0; i < call.Count(); ++i) {
        icu::UnicodeString name, text;
        bool hasValue = false;
        call.Keyword(i, name, text, hasValue);
        // The keyword without its "-", read where it stands.
        icu::UnicodeString const keyword =
            name.tempSubString(name.length() > 0 && name.charAt(0) == u'-' ? 1 : 0);
        auto take = [&](char const* word, bool& given, icu::UnicodeString* value) {
            if (given || !Is(keyword, word)) return false;
            given = true;
            if (value) *value = text;
            return true;
        };
        take("name", options.name, &options.nameText) ||
            take("expires", options.expires, &options.expiresText) ||
            take("usecookie", options.useCookie, nullptr) || take("uselink", options.useLink, nullptr) ||
            take("usenone", options.useNone, nullptr) || take("id", options.id, &options.idText);
    }
    return options;
}

// The session name of -name; false when it is missing.
bool SessionName(TagCall const& call, std::string* name) {
    icu::UnicodeString text;
    if (!FindOption(call, "-name", &text)) return false;
    *name = Utf8(text);
    return true;
}

// The text of a variable or list element (references followed); empty when it has none.
icu::UnicodeString const& TextOfValue(Variant const* value) {
    static icu::UnicodeString const kNone;
    icu::UnicodeString const* text = value ? value->GetReferenceDeep()->GetStringT(nullptr) : nullptr;
    return text ? *text : kNone;
}

std::string VariableText(Variant const* value) {
    return Utf8(TextOfValue(value));
}

// The variable's text as an id, narrowed as it stands into `room`, or empty when it cannot be one: an
// id is ASCII and at most kMaxIdBytes long, so a longer or other text needs no converting to tell.
std::string_view IdText(Variant const* value, char (&room)[store::kMaxIdBytes]) {
    icu::UnicodeString const& text = TextOfValue(value);
    if (!text.getBuffer() || text.length() > static_cast<int32_t>(store::kMaxIdBytes)) return {};
    if (NarrowAsciiPrefix(text.getBuffer(), text.length(), room) != text.length()) return {};
    return std::string_view(room, static_cast<std::size_t>(text.length()));
}

// An id (ASCII, as IsValidId and NewId give it) as the variable's string, widened as it stands.
void SetId(Variant* variable, std::string const& id) {
    if (!variable) return;
    char16_t units[store::kMaxIdBytes];
    std::size_t const n = std::min(id.size(), store::kMaxIdBytes);
    WidenBytes(id.data(), n, units);
    variable->SetString(units, static_cast<int>(n));
}

// The request's cookie of that name, or empty.
std::string RequestCookie(SessionInfo* session, std::string const& name) {
    for (SessionInfo* s : {session, SessionInfo::GetRootSession(session)}) {
        WebInputParams const* params = request_tags::InputOf(s);
        CharBuffer const* value = params ? params->GetCookieValue(name.c_str()) : nullptr;
        if (value && value->Length() > 0)
            return std::string(value->Data(), static_cast<std::size_t>(value->Length()));
    }
    return {};
}

// The name list of the session, an array in the request root (made when missing).
Variant* NameList(SessionInfo* session, std::string const& name) {
    Variant* list = RootVariable(session, *VariablesOf(name).list, true);
    if (list && list->GetReferenceDeep()->type != kArrayType) list->SetType(kArrayType, nullptr);
    return list ? list->GetReferenceDeep() : nullptr;
}

// "Set-Cookie: NAME=VALUE;expires=DATE;HttpOnly" on the response header for the session `name`: a
// page's scripts have no business with the session id, and a script injected into a page cannot
// carry it off.
void AddCookieLine(SessionInfo* session, std::string const& name, std::string const& value,
                   long long expires) {
    icu::UnicodeString* header = session ? session->GetHTTPHeader() : nullptr;
    if (!header) return;
    // The line's start, then the rest, which is ASCII: widened as it stands. Appended in one piece.
    icu::UnicodeString const& start = VariablesOf(name).cookieLine;
    std::string_view const parts[] = {"=", value, ";expires=", request_tags::CookieDate(expires),
                                      ";HttpOnly\r\n"};
    // The rest is at most an id and 128 units; a start longer than the room left for it goes first.
    constexpr std::size_t kRest = store::kMaxIdBytes + 128, kRoom = 1024;
    char16_t units[kRoom];
    std::size_t n = 0;
    bool const together = start.getBuffer() && static_cast<std::size_t>(start.length()) <= kRoom - kRest;
    if (together) {
        n = static_cast<std::size_t>(start.length());
        std::copy_n(start.getBuffer(), n, units);
    }
    std::size_t const end = n + kRest;
    for (std::string_view const part : parts) {
        std::size_t const take = std::min(part.size(), end - n);
        WidenBytes(part.data(), take, units + n);
        n += take;
    }
    if (!together) header->append(start);
    header->append(units, static_cast<int32_t>(n));
}

// Step 8's candidates, first match wins: the id variable, the cookie (in cookie mode), -id. Ids that
// came from outside and could break a header or a link count as none.
enum class Candidate { kNone, kEmpty, kFound };

Candidate FindCandidate(TagCall const& call, StartOptions const& options, SessionInfo* root,
                        std::string const& cookie, var_hash_key_t_ const& idVariable, bool cookieMode,
                        std::string* id) {
    if (FoundVar const variable = call.Session()->FindVarDeep(idVariable)) {
        *id = VariableText(variable);
        if (id->empty()) return Candidate::kEmpty;
        if (store::IsValidId(*id)) {
            SetId(RootVariable(root, idVariable, true), *id);
            return Candidate::kFound;
        }
    }
    if (cookieMode) {
        *id = RequestCookie(call.Session(), cookie);
        if (store::IsValidId(*id)) {
            SetId(RootVariable(root, idVariable, true), *id);
            return Candidate::kFound;
        }
    }
    if (options.id) {
        *id = Utf8(options.idText);
        if (store::IsValidId(*id)) {
            SetId(RootVariable(root, idVariable, true), *id);
            return Candidate::kFound;
        }
    }
    id->clear();
    return Candidate::kNone;
}

int SessionStart(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    if (!session) return kErrInvalidParam;
    std::string const& table = store::TableOf();
    // Clears the expired rows now and then, also when the call goes no further.
    if (store::PurgeDue()) store::PurgeExpired(table);

    StartOptions const options = ReadStartOptions(call);
    if (!options.name) return kErrInvalidParam;
    std::string const name = Utf8(options.nameText);
    if (name.size() > store::kMaxNameBytes) return kErrInvalidParam;
    SessionInfo* root = SessionInfo::GetRootSession(session);
    if (!root) root = session;
    if (root->GetPrivateVar(name.c_str(), false)) return 0;
    auto* saver = new VarSaver(root, name.c_str());
    root->AddPrivateVar(name.c_str(), saver);

    int const expiry = options.expires ? tag_text::Number(options.expiresText) : store::kDefaultExpiryMinutes;
    bool const linkMode = options.useLink;
    bool const cookieMode = options.useCookie || (!linkMode && !options.useNone);
    SessionVariables const& variables = VariablesOf(name);
    std::shared_ptr<std::string const> const cookieName = variables.cookie;
    std::string const& cookie = *cookieName;
    std::shared_ptr<var_hash_key_t_ const> const idKey = variables.id;
    var_hash_key_t_ const& idVariable = *idKey;

    std::string id;
    Candidate const candidate = FindCandidate(call, options, root, cookie, idVariable, cookieMode, &id);
    if (candidate == Candidate::kFound) {
        store::Row row;
        std::string key = RowKey(cookie, id);
        if (!store::FindRow(table, key, &row)) return 0;
        if (row.found && row.expired) {
            store::DeleteRow(table, row.id);
            RemoveRootVariable(root, idVariable);
        } else if (row.found) {
            store::LoadVariables(call.State(), key, row.data, root, NameList(root, name));
            saver->KeepRow(std::move(key), row.id, std::move(row.data));
        }
        if (!row.found || row.expired) id.clear();
    }
    if (candidate != Candidate::kEmpty && id.empty()) {
        id = store::NewId();
        store::InsertRow(table, RowKey(cookie, id), expiry);
        SetId(RootVariable(root, idVariable, true), id);
    }
    if (id.empty()) return 0;

    if (cookieMode) {
        long long const life = expiry == -1 ? kOneYear : static_cast<long long>(expiry) * 60;
        AddCookieLine(session, name, id, std::time(nullptr) + life);
    }
    if (linkMode)
        root->GetOutputFilters().push_back(new SessionOutputFilter(name.c_str(), id.c_str(), session));
    return 0;
}

int SessionID(void* token, int action) {
    TagCall call(token);
    std::string name;
    if (static_cast<std::uint32_t>(action) != kNormalCall || !call.Session() || !SessionName(call, &name))
        return 0;
    FoundVar const variable = call.Session()->FindVarDeep(*VariablesOf(name).id);
    if (variable) request_tags::AppendUtf8(call.Result(), call.State(), VariableText(variable));
    return 0;
}

// The session name (-name, or name, as first given) and the variable names among the parameters:
// every one but -name with its value. False when no -name is given. One pass, as a call makes its
// texts afresh for every look.
bool NameAndVariables(TagCall const& call, std::string* session, std::vector<icu::UnicodeString>* names) {
    bool named = false;
    for (int i = 0; i < call.Count(); ++i) {
        icu::UnicodeString name, value;
        bool hasValue = false;
        call.Keyword(i, name, value, hasValue);
        bool const dashed = Is(name, "-name");
        if (!named && (dashed || Is(name, "name"))) {
            named = true;
            *session = Utf8(value);
        }
        if (dashed && hasValue) continue;
        names->push_back(std::move(name));
    }
    return named;
}

// The index of the name in the list, compared without case; -1 when it is not there. A page names a
// variable as it did before, most often: the same spelling is tried before ICU folds the two.
int ListIndex(var_list_t_ const& list, icu::UnicodeString const& name) {
    for (unsigned int i = 0; i < list.size(); ++i) {
        Variant const* element = list[i].Get();
        icu::UnicodeString const* text = element ? element->GetReferenceDeep()->GetStringT(nullptr) : nullptr;
        if (text && (*text == name || text->caseCompare(name, U_FOLD_CASE_DEFAULT) == 0))
            return static_cast<int>(i);
    }
    return -1;
}

int SessionAddVar(void* token, int action) {
    TagCall call(token);
    std::string name;
    std::vector<icu::UnicodeString> variables;
    if (static_cast<std::uint32_t>(action) != kNormalCall || !call.Session() ||
        !NameAndVariables(call, &name, &variables))
        return 0;
    Variant* list = NameList(call.Session(), name);
    var_list_t_* elements = list ? list->GetArray() : nullptr;
    if (!elements) return 0;
    for (icu::UnicodeString const& variable : variables) {
        if (ListIndex(*elements, variable) >= 0) continue;
        var_ref_t_ value(NewVariant(call.State()));
        value->SetString(variable.getBuffer(), variable.length());
        elements->push_back(call.State(), value);
        value.Remove(call.State());
    }
    return 0;
}

int SessionRemoveVar(void* token, int action) {
    TagCall call(token);
    std::string name;
    std::vector<icu::UnicodeString> variables;
    if (static_cast<std::uint32_t>(action) != kNormalCall || !call.Session() ||
        !NameAndVariables(call, &name, &variables))
        return 0;
    Variant* list = RootVariable(call.Session(), *VariablesOf(name).list, false);
    var_list_t_* elements =
        list && list->GetReferenceDeep()->type == kArrayType ? list->GetReferenceDeep()->GetArray() : nullptr;
    if (!elements) return 0;
    for (icu::UnicodeString const& variable : variables)
        if (int const at = ListIndex(*elements, variable); at >= 0)
            elements->erase(call.State(), static_cast<unsigned int>(at));
    return 0;
}

int SessionEnd(void* token, int action) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    std::string name;
    if (static_cast<std::uint32_t>(action) != kNormalCall || !session || !SessionName(call, &name)) return 0;
    std::string const cookie = CookieName(name);
    std::shared_ptr<var_hash_key_t_ const> const idKey = VariablesOf(name).id;
    var_hash_key_t_ const& idVariable = *idKey;
    std::string id;
    FoundVar const variable = session->FindVarDeep(idVariable);
    if (variable)
        id = VariableText(variable);
    else
        id = RequestCookie(session, cookie);
    if (!variable && id.empty()) return 0;
    RemoveRootVariable(session, idVariable);
    if (store::IsValidId(id)) store::DeleteKey(store::TableOf(), RowKey(cookie, id));
    // A date in the past in any zone: the browser drops the cookie at once.
    AddCookieLine(session, name, "", std::time(nullptr) - 600);
    return 0;
}

int SessionAddOutputFilter(void* token, int) {
    TagCall call(token);
    if (call.Count() == 0 || !call.Session()) return 0;
    icu::UnicodeString name, id;
    bool hasValue = false;
    call.Keyword(0, name, id, hasValue);
    std::string const utf8Id = Utf8(id);
    // The id goes into the page's links.
    if (!utf8Id.empty() && !store::IsValidId(utf8Id)) return 0;
    SessionInfo* root = SessionInfo::GetRootSession(call.Session());
    if (!root) root = call.Session();
    root->GetOutputFilters().push_back(
        new SessionOutputFilter(Utf8(name).c_str(), utf8Id.c_str(), call.Session()));
    return 0;
}

// Finds or makes the root variable, makes it an array when asked, and keeps a counted reference to it
// in place of the earlier registration's.
void KeepGlobal(std::atomic<Variant*>& slot, char16_t const* name, bool array) {
    SessionInfo* root = SessionInfo::GetRootSession(nullptr);
    Variant* value = root ? RootVariable(root, icu::UnicodeString(name), true) : nullptr;
    if (!value) return;
    if (array && value->type != kArrayType) value->SetType(kArrayType, nullptr);
    value->Retain();
    if (Variant* earlier = slot.exchange(value)) earlier->Release(nullptr);
}

struct SessionTagRow {
    char const* name;
    TagRegistry::TagFunction function;
};

constexpr SessionTagRow kSessionTags[] = {
    {"session_start", &SessionStart},
    {"session_id", &SessionID},
    {"session_addvar", &SessionAddVar},
    {"session_addvariable", &SessionAddVar},
    {"session_removevar", &SessionRemoveVar},
    {"session_removevariable", &SessionRemoveVar},
    {"session_end", &SessionEnd},
    {"session_addoutputfilter", &SessionAddOutputFilter},
};

}  // namespace

VarSaver::~VarSaver() {
    try {
        std::string const name(fName.Data() ? fName.Data() : "", static_cast<std::size_t>(fName.Length()));
        SessionVariables const& variables = VariablesOf(name);  // done with before the encoding runs
        char room[store::kMaxIdBytes];
        std::string_view const id = IdText(RootVariable(fRoot, *variables.id, false), room);
        // The key of the row read, when the id is still the one it was read by: an id found valid.
        std::string_view const cookie = *variables.cookie;
        bool const read = fRowKey.size() == cookie.size() + 1 + id.size() && fRowKey.starts_with(cookie) &&
                          fRowKey[cookie.size()] == '_' && fRowKey.ends_with(id);
        if (!read && !store::IsValidId(id)) return;
        OPExecState* state = GetInnermostExecState();
        std::vector<store::StoredVariable> stored;
        std::vector<FoundVar> held;  // a site's variable stays whole while the row is written
        Variant const* list = RootVariable(fRoot, *variables.list, false);
        list = list ? list->GetReferenceDeep() : nullptr;
        if (var_list_t_ const* names = list && list->type == kArrayType ? list->GetArray() : nullptr) {
            stored.reserve(names->size());
            held.reserve(names->size());
            for (var_ref_t_ const& element : *names) {
                icu::UnicodeString const& variable = TextOfValue(element.Get());
                held.push_back(fRoot->FindVarDeep(variable));
                stored.push_back({Utf8(variable), held.back().Get()});
            }
        }
        std::string made;
        std::string const& key = read ? fRowKey : (made = RowKey(cookie, id));
        std::string const data = store::EncodeVariables(state, stored);
        store::WriteRow(store::TableOf(), key, data, read ? fRowId : 0, read && data == fRowData);
        store::RememberWritten(key, data, stored);
    } catch (...) {
        // The request is over: a session that cannot be written keeps its earlier row.
    }
}

int SessionCommand::operator()(SessionInfo* session, icu::UnicodeString*, icu::UnicodeString* value) {
    if (!session || !value) return 0;
    int const colon = value->lastIndexOf(u':');
    if (colon < 0) return 0;
    std::string const name = Utf8(icu::UnicodeString(*value, 0, colon));
    std::string const id = Utf8(icu::UnicodeString(*value, colon + 1));
    if (name.size() > store::kMaxNameBytes || !store::IsValidId(id)) return 0;
    Variant* variables = session->GetVariables();
    if (!variables) return 0;
    Variant* variable = nullptr;
    {
        StSessionWriteLock hold(session);
        if (var_hash_map_t_* map = variables->GetMap())
            variable = (*map)[*VariablesOf(name).id].AssureVar(nullptr);
    }
    SetId(variable, id);
    return 0;
}

CommandTag* SessionCommand::New() {
    return new SessionCommand;
}

void SessionTracker::Register(TagRegistry* registry) {
    for (SessionTagRow const& row : kSessionTags) registry->RegTag(kModule, row.name, row.function, 0x2, "");
    registry->RegTag("session", &SessionCommand::New, "");
    KeepGlobal(gAttributes, u"_session_globalattributes", true);
    KeepGlobal(gIgnorePrefixes, u"_session_globalignoreprefixes", true);
    KeepGlobal(gFinishProc, u"_session_globalfinishproc", false);
}

Variant const* SessionTracker::GlobalAttributes() {
    return gAttributes.load(std::memory_order_acquire);
}

Variant const* SessionTracker::GlobalIgnorePrefixes() {
    return gIgnorePrefixes.load(std::memory_order_acquire);
}

}  // namespace orvik
