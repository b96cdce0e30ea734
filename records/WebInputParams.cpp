#include "records/WebInputParams.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "foundation/osAutoPtr.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

WebInputParams::Creator WebInputParams::sWebInputParamsCreator = nullptr;

bool WebInputParams::ResolvePath(char const* path, char* out, std::size_t room) const {
    out[0] = 0;
    std::unique_ptr<CharBuffer> answer(GetNamedParam(kParamResolvePath, const_cast<char*>(path)));
    if (!answer || !answer->Data()) return false;
    std::size_t const length = std::strlen(answer->Data());
    if (length == 0 || length >= room) return false;
    std::memcpy(out, answer->Data(), length + 1);
    return true;
}

namespace {

// A field name to look for, read once; a null name matches nothing.
class FieldName {
public:
    explicit FieldName(UChar const* name) : fValid(name != nullptr), fName(name ? name : u"") {}
    bool Matches(icu::UnicodeString const& other) const {
        return fValid && other.caseCompare(fName, U_FOLD_CASE_DEFAULT) == 0;
    }
    bool Related() const { return fName.indexOf(u"::") >= 0; }

private:
    bool fValid;
    icu::UnicodeString fName;
};

bool SameText(CharBuffer const& a, char const* b) {
    return strcasecmp(a.Data() ? a.Data() : "", b ? b : "") == 0;
}

// The value's text; an empty reference reads as empty text.
icu::UnicodeString ValueText(var_ref_t_ const& value) {
    if (value.IsEmpty()) return icu::UnicodeString();
    icu::UnicodeString const* text = value->GetStringT(nullptr);
    return text ? *text : icu::UnicodeString();
}

template <class List>
void Clear(List& list) {
    if (!list.empty()) list.erase(list.begin(), list.end());
}

// A request's cookies and tokens are few: their lists start with room for these, not with the
// vector's first 500.
constexpr std::size_t kFirstPairs = 8;

template <class Pair>
Pair* FindByText(osVector<Pair>& list, char const* name) {
    for (Pair& pair : list)
        if (SameText(pair.first, name)) return &pair;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, copy and reset

WebInputParams::WebInputParams() {
    Init();
}

WebInputParams::WebInputParams(WebInputParams const& other) {
    Init();
    other.CopyTo(*this);
}

WebInputParams& WebInputParams::operator=(WebInputParams const& other) {
    if (this != &other) other.CopyTo(*this);
    return *this;
}

WebInputParams::~WebInputParams() {
    FreeTexts();
}

void WebInputParams::FreeTexts() {
    for (CharBuffer** field : {&fDBName,
                               &fTableName,
                               &fSchemaName,
                               &fUserName,
                               &fPassword,
                               &fClientAddr,
                               &fClientIP,
                               &fClientType,
                               &fToken,
                               &fResponseFile,
                               &fDeleteResponseFile,
                               &fDuplicateResponseFile,
                               &fAddResponseFile,
                               &fUpdateResponseFile,
                               &fNoResultsErrorFile,
                               &fAddErrorFile,
                               &fUpdateErrorFile,
                               &fReqFieldMissingErrorFile,
                               &fSecurityErrorFile,
                               &fAnyErrorFile,
                               &fRealm,
                               &fReferer}) {
        delete *field;
        *field = nullptr;
    }
}

void WebInputParams::Init() {
    fAction = kActionNothing;
    fLogicalOp = kLogicalAnd;
    // Built one by one so that a failed allocation leaves only fields the destructor can free.
    for (CharBuffer** field : {&fDBName, &fTableName, &fSchemaName, &fToken, &fResponseFile,
                               &fDeleteResponseFile, &fDuplicateResponseFile, &fAddResponseFile,
                               &fUpdateResponseFile, &fNoResultsErrorFile, &fAddErrorFile, &fUpdateErrorFile,
                               &fReqFieldMissingErrorFile, &fSecurityErrorFile, &fAnyErrorFile}) {
        try {
            *field = new CharBuffer();
        } catch (...) {
            FreeTexts();
            throw;
        }
    }
    fTimeout = -1;
    fRecordID = -1;
    fSkipRecords = 0;
    fMaxRecords = 50;
}

void WebInputParams::DoFunction(long, void*) {}

void WebInputParams::Reset() {
    fAction = kActionNothing;
    fLogicalOp = kLogicalAnd;
    for (CharBuffer* field :
         {fDBName, fTableName, fSchemaName, fToken, fResponseFile, fDeleteResponseFile,
          fDuplicateResponseFile, fAddResponseFile, fUpdateResponseFile, fNoResultsErrorFile, fAddErrorFile,
          fUpdateErrorFile, fReqFieldMissingErrorFile, fSecurityErrorFile, fAnyErrorFile})
        if (field && field->Length() != 0) field->SetLength(0);  // an empty one holds its NUL already
    for (CharBuffer** field :
         {&fUserName, &fPassword, &fClientAddr, &fClientIP, &fClientType, &fRealm, &fReferer}) {
        delete *field;
        *field = nullptr;
    }
    Clear(fPreScripts);
    Clear(fPreSortScripts);
    Clear(fPostScripts);
    Clear(fCookies);
    Clear(fSearchFields);
    Clear(fSortFields);
    Clear(fReturnFields);
    Clear(fKeyFields);
    Clear(fTokens);
    fTimeout = -1;
    fRecordID = -1;
    fSkipRecords = 0;
    fMaxRecords = 50;
}

void WebInputParams::RenewFields() {
    // A text a caller emptied of its block, or took away, is made again as a new set has it.
    for (CharBuffer** field : {&fDBName, &fTableName, &fSchemaName, &fToken, &fResponseFile,
                               &fDeleteResponseFile, &fDuplicateResponseFile, &fAddResponseFile,
                               &fUpdateResponseFile, &fNoResultsErrorFile, &fAddErrorFile, &fUpdateErrorFile,
                               &fReqFieldMissingErrorFile, &fSecurityErrorFile, &fAnyErrorFile}) {
        if (!*field)
            *field = new CharBuffer();
        else if (!(*field)->Data())
            **field = CharBuffer();
    }
    Reset();
    fDocumentPath.Reset();
    fLocalClient = false;
    fSQLStatement.Reset();
}

void WebInputParams::CopyTo(WebInputParams& dest) const {
    if (&dest == this) return;
    dest.fCookies = fCookies;
    struct ClientValue {
        CharBuffer const* (WebInputParams::*get)() const;
        CharBuffer* WebInputParams::*field;
    };
    static constexpr ClientValue kClientValues[] = {
        {&WebInputParams::GetClientIP, &WebInputParams::fClientIP},
        {&WebInputParams::GetClientType, &WebInputParams::fClientType},
        {&WebInputParams::GetUserName, &WebInputParams::fUserName},
        {&WebInputParams::GetPassword, &WebInputParams::fPassword},
        {&WebInputParams::GetReferer, &WebInputParams::fReferer},
    };
    for (ClientValue const& entry : kClientValues) {
        CharBuffer const* text = (this->*entry.get)();
        // A value without storage has nothing to hand on.
        if (!text || !text->Data()) continue;
        CharBuffer*& target = dest.*entry.field;
        if (target)
            *target = *text;
        else
            target = new CharBuffer(*text);
    }
    for (auto [from, to] : {std::pair{fResponseFile, &dest.fResponseFile},
                            std::pair{fDeleteResponseFile, &dest.fDeleteResponseFile},
                            std::pair{fDuplicateResponseFile, &dest.fDuplicateResponseFile},
                            std::pair{fAddResponseFile, &dest.fAddResponseFile},
                            std::pair{fUpdateResponseFile, &dest.fUpdateResponseFile},
                            std::pair{fNoResultsErrorFile, &dest.fNoResultsErrorFile},
                            std::pair{fAddErrorFile, &dest.fAddErrorFile},
                            std::pair{fReqFieldMissingErrorFile, &dest.fReqFieldMissingErrorFile},
                            std::pair{fSecurityErrorFile, &dest.fSecurityErrorFile}}) {
        if (!from) continue;
        if (*to)
            **to = *from;
        else
            *to = new CharBuffer(*from);
    }
}

bool WebInputParams::IsValidRealmUser(CharBuffer const&, CharBuffer const&, CharBuffer const&) const {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Client values and simple settings

CharBuffer* WebInputParams::Fetch(CharBuffer*& field, RequestParamKeyword code) const {
    if (!field) field = GetNamedParam(code, nullptr);
    return field;
}

void WebInputParams::SetText(CharBuffer*& field, char const* text) {
    if (!text) return;
    if (field)
        *field = text;
    else
        field = new CharBuffer(text, -1);
}

void WebInputParams::Assign(CharBuffer*& field, char const* text) {
    if (!field) field = new CharBuffer();
    *field = text ? text : "";
}

void WebInputParams::SetMaxRecs(long count) {
    if (count > INT32_MAX) count = INT32_MAX;
    if (count < INT32_MIN) count = INT32_MIN;
    fMaxRecords = static_cast<std::int32_t>(count);
}

void WebInputParams::SetTimeout(long minutes) {
    // Clamped before multiplying, so that no count of minutes overflows.
    if (minutes < 10)
        fTimeout = 600;
    else if (minutes > 300)
        fTimeout = 18000;
    else
        fTimeout = static_cast<std::int32_t>(minutes * 60);
}

void WebInputParams::SetToken(char const* text) {
    if (text) Assign(fToken, text);
}

void WebInputParams::SetAnyErrorFile(char const* text) {
    for (CharBuffer** field : {&fAnyErrorFile, &fNoResultsErrorFile, &fAddErrorFile, &fUpdateErrorFile,
                               &fReqFieldMissingErrorFile, &fSecurityErrorFile})
        Assign(*field, text);
}

void WebInputParams::AddPreScript(char const* name, bool back) {
    fPreScripts.push_back({CharBuffer(name, -1), back});
}

void WebInputParams::AddPreSortScript(char const* name, bool back) {
    fPreSortScripts.push_back({CharBuffer(name, -1), back});
}

void WebInputParams::AddPostScript(char const* name, bool back) {
    fPostScripts.push_back({CharBuffer(name, -1), back});
}

// ---------------------------------------------------------------------------------------------
// Search, sort, return fields

void WebInputParams::AddSearchField(UChar const* name, Variant* value, std::uint32_t op) {
    name_value_pair pair;
    if (name) pair.name.setTo(name, -1);
    pair.value = var_ref_t_(value);
    pair.op = op;
    fSearchFields.push_back(pair);
}

void WebInputParams::AddSearchField(name_value_pair const* pair) {
    if (pair) fSearchFields.push_back(*pair);
}

name_value_pair const* WebInputParams::GetSearchField(long n) const {
    if (n < 0 || static_cast<std::size_t>(n) >= fSearchFields.size()) return nullptr;
    return &fSearchFields[static_cast<std::size_t>(n)];
}

bool WebInputParams::SearchFieldExists(UChar const* name) const {
    FieldName const key(name);
    for (name_value_pair const& field : fSearchFields)
        if (key.Matches(field.name)) return true;
    return false;
}

long WebInputParams::GetSearchFieldValuesCount(UChar const* name) const {
    FieldName const key(name);
    long count = 0;
    for (name_value_pair const& field : fSearchFields)
        if (key.Matches(field.name)) ++count;
    return count;
}

std::uint32_t WebInputParams::GetSearchFieldOperator(UChar const* name) const {
    FieldName const key(name);
    for (name_value_pair const& field : fSearchFields)
        if (key.Matches(field.name)) return field.op;
    return ActionCode("no  ");
}

std::uint32_t WebInputParams::GetNthSearchFieldOp(UChar const* name, long n) const {
    FieldName const key(name);
    for (name_value_pair const& field : fSearchFields)
        if (key.Matches(field.name) && n-- == 0) return field.op;
    return ActionCode("null");
}

Variant* WebInputParams::GetNthSearchFieldValue(UChar const* name, long n) const {
    FieldName const key(name);
    for (name_value_pair const& field : fSearchFields)
        if (key.Matches(field.name) && n-- == 0) return field.value.Get();
    return nullptr;
}

bool WebInputParams::GetSearchFieldValue(UChar const* name, icu::UnicodeString* out) const {
    FieldName const key(name);
    bool matched = false;
    for (name_value_pair const& field : fSearchFields) {
        if (!key.Matches(field.name)) continue;
        if (out) {
            if (matched) out->append(u'\r');
            out->append(ValueText(field.value));
        }
        matched = true;
    }
    return matched;
}

void WebInputParams::GetSearchFieldValues(UChar const* name, osVector<name_value_pair const*>& out) const {
    FieldName const key(name);
    for (name_value_pair const& field : fSearchFields)
        if (key.Matches(field.name)) out.push_back(&field);
}

long WebInputParams::GetSearchFieldValues(bool separate, UChar const* name,
                                          osVector<icu::UnicodeString>& out) const {
    FieldName const key(name);
    bool const related = key.Related();
    icu::UnicodeString current;
    long count = 0;
    for (name_value_pair const& field : fSearchFields) {
        if (!key.Matches(field.name)) continue;
        if (count == 0 || separate || related) {
            if (count > 0) out.push_back(current);
            current = ValueText(field.value);
        } else {
            current.append(u'\r').append(ValueText(field.value));
        }
        ++count;
    }
    if (count > 0) out.push_back(current);
    return count;
}

void WebInputParams::AddSortField(UChar const* name, std::uint32_t order) {
    fSortFields.push_back({name ? icu::UnicodeString(name) : icu::UnicodeString(), order});
}

void WebInputParams::AddSortField(osPair<icu::UnicodeString, std::uint32_t> const* field) {
    if (field) fSortFields.push_back(*field);
}

void WebInputParams::SetSortOrder(std::uint32_t order) {
    if (!fSortFields.empty()) fSortFields[fSortFields.size() - 1].second = order;
}

osPair<icu::UnicodeString, std::uint32_t> const* WebInputParams::GetSortField(long n) const {
    if (n < 0 || static_cast<std::size_t>(n) >= fSortFields.size()) return nullptr;
    return &fSortFields[static_cast<std::size_t>(n)];
}

void WebInputParams::AddReturnField(UChar const* name) {
    fReturnFields.push_back(name ? icu::UnicodeString(name) : icu::UnicodeString());
}

// ---------------------------------------------------------------------------------------------
// Tokens and cookies

void WebInputParams::SetToken(CharBuffer const& name, CharBuffer const& value) {
    if (auto* token = FindByText(fTokens, name.Data()))
        token->second = value;
    else {
        if (fTokens.capacity() == 0) fTokens.reserve(kFirstPairs);
        fTokens.push_back({name, value});
    }
}

CharBuffer const* WebInputParams::GetTokenValue(CharBuffer const& name) const {
    auto* token = FindByText(const_cast<TextPairList&>(fTokens), name.Data());
    return token ? &token->second : nullptr;
}

void WebInputParams::ExtractCookies() {
    osAutoPtr<CharBuffer> copy;
    CharBuffer const* text = RequestText(kParamCookies);
    if (!text) {
        copy.reset(GetNamedParam(kParamCookies, nullptr));
        text = &*copy;  // no text at all is the null pointer error
    }
    int const length = text->Length();
    int pos = 0;
    char const* const none = nullptr;
    if (pos < length && fCookies.capacity() == 0) fCookies.reserve(kFirstPairs);
    while (pos < length) {
        // Read and decoded in the list's own pair: the header's bytes are copied once.
        auto& cookie = fCookies.emplace_back(std::piecewise_construct, std::forward_as_tuple(none, 0),
                                             std::forward_as_tuple(none, 0));
        try {
            text->ExtractWord(&pos, &cookie.first, '=');
            ++pos;
            text->ExtractWord(&pos, &cookie.second, ';');
            ++pos;
            cookie.first.DecodeURL();
            cookie.second.DecodeURL();
        } catch (...) {
            // A cookie read only in part is not listed.
            fCookies.erase(fCookies.end() - 1, fCookies.end());
            throw;
        }
    }
}

CharBuffer const* WebInputParams::GetCookieValue(char const* name) const {
    auto* cookie = FindByText(const_cast<TextPairList&>(fCookies), name);
    return cookie ? &cookie->second : nullptr;
}

void DeleteDBInput(WebInputParams* params) {
    delete params;
}

}  // namespace orvik
