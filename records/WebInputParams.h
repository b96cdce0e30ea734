// The parameter set of one database action: what to do, where, with which criteria, which fields to
// return and how to sort, which pages and scripts surround it, its tokens and time-out, and the client
// values of the request, fetched once on first use through GetNamedParam.
//
// One set belongs to each request context and one to each named inline; a dbinput value ('Inpt')
// owns it and deletes it through the virtual destructor. The server's subclass answers GetNamedParam
// from the connector. The action tags, data sources and module files read and write the fields
// directly, so they are public.
//
// Ownership: the set owns every CharBuffer* field. A text returned by GetNamedParam belongs to the
// caller. Texts are 8-bit; names of search, sort, return and key fields are UTF-16 and compare
// without case (Unicode default folding); token and cookie names compare without ASCII case.
//
// Threads: a set belongs to one request thread and is not locked. The client-value getters are const
// but fill their cache, so a set must not be read from two threads at once.
#pragma once

#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>

#include "foundation/CharBuffer.h"
#include "foundation/osPair.h"
#include "foundation/osVector.h"
#include "value/var_ref_t_.h"

namespace orvik {

class SessionInfo;
class Variant;

constexpr std::uint32_t ActionCode(char const (&c)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[3]));
}

// Kinds of database action (the action code).
enum WebAction : std::int32_t {
    kActionNothing = 0,
    kActionSearch = 1,  // also random, which stores kRandomRecordID as record id
    kActionFindAll = 2,
    kActionAdd = 3,
    kActionUpdate = 5,
    kActionDelete = 6,
    kActionShow = 7,
    kActionDuplicate = 9,
    kActionScripts = 10,
    kActionImage = 11,
    kActionModuleAdmin = 14,
    kActionSQL = 15,
};

inline constexpr std::int32_t kRandomRecordID = static_cast<std::int32_t>(ActionCode("any "));

// How search fields combine.
inline constexpr std::uint32_t kLogicalAnd = ActionCode("AND ");
inline constexpr std::uint32_t kLogicalOr = ActionCode("OR  ");

// What GetNamedParam answers.
enum RequestParamKeyword : std::uint32_t {
    kParamQuery = ActionCode("kfor"),
    kParamPost = ActionCode("post"),
    kParamCookies = ActionCode("koky"),
    kParamPagePath = ActionCode("scnm"),
    kParamContentType = ActionCode("ctyp"),
    kParamUser = ActionCode("user"),
    kParamPassword = ActionCode("pass"),
    kParamClientAddr = ActionCode("addr"),
    kParamClientIP = ActionCode("Kcip"),
    kParamClientType = ActionCode("Agnt"),
    kParamReferer = ActionCode("refr"),
    kParamRealm = ActionCode("CRlm"),
    kParamHeaders = ActionCode("Kfrq"),
    kParamServerName = ActionCode("svnm"),
    kParamServerPort = ActionCode("svpt"),
    kParamSite = ActionCode("Site"),
    kParamSetDocPath = ActionCode("SDoc"),
    kParamGetDocPath = ActionCode("GDoc"),
    kParamSetLocal = ActionCode("SLoc"),
    kParamGetLocal = ActionCode("GLoc"),
    kParamBaseFolder = ActionCode("SPth"),
    kParamResolvePath = ActionCode("RsFP"),
    kParamReadFile = ActionCode("RmFl"),
    kParamFileNotFound = ActionCode("Perf"),
    kParamPermissionDenied = ActionCode("Pnaf"),
};

// A search or key field: name, a counted value (may be empty) and the search operator code.
struct name_value_pair {
    icu::UnicodeString name;
    var_ref_t_ value;
    std::uint32_t op = 0;
};

using ScriptList = osVector<osPair<CharBuffer, bool>, osAllocator<osPair<CharBuffer, bool>>, 1>;
using TextPairList = osVector<osPair<CharBuffer, CharBuffer>>;
using FieldPairList = osVector<name_value_pair, osAllocator<name_value_pair>, 10>;
using SortFieldList = osVector<osPair<icu::UnicodeString, std::uint32_t>,
                               osAllocator<osPair<icu::UnicodeString, std::uint32_t>>, 1>;
using ReturnFieldList = osVector<icu::UnicodeString, osAllocator<icu::UnicodeString>, 10>;

class WebInputParams {
public:
    // Makes the concrete set of a request; installed by the server at start-up, null until then.
    using Creator = WebInputParams* (*)(SessionInfo* session);
    static Creator sWebInputParamsCreator;

    WebInputParams();
    // Copies through the source's CopyTo, so the source's class decides what is copied.
    WebInputParams(WebInputParams const& other);
    WebInputParams& operator=(WebInputParams const& other);
    virtual ~WebInputParams();

    virtual void DoFunction(long selector, void* arg);
    // Back to the initial state but the document path, local-client switch and SQL statement; the
    // client values are dropped and fetched again on next use.
    virtual void Reset();
    // Back to the state of a set just made, for the next request of its context, keeping the blocks
    // it has; false (nothing changed) when the class cannot do that.
    virtual bool Renew() { return false; }
    virtual CharBuffer const* GetDBName() const { return fDBName; }
    virtual CharBuffer const* GetTableName() const { return fTableName; }
    // Copies the cookies, five client values (fetched on this set first) and nine pages into `dest`.
    virtual void CopyTo(WebInputParams& dest) const;
    // A new text owned by the caller with the request's value for `code`, or null. `arg` carries the
    // argument of the setting keywords and of path resolution.
    virtual CharBuffer* GetNamedParam(RequestParamKeyword code, void* arg) const = 0;
    // What GetNamedParam(kParamResolvePath, path) answers, up to its first NUL, written terminated into
    // `out` (`room` bytes, at least one): true when it names a path that fits, false with `out` empty
    // otherwise. Throws as GetNamedParam does. A set may answer it without making a text.
    virtual bool ResolvePath(char const* path, char* out, std::size_t room) const;
    virtual bool IsValidRealmUser(CharBuffer const& user, CharBuffer const& password,
                                  CharBuffer const& realm) const;
    // The text GetNamedParam would copy for `code`, where the set keeps it for the whole request
    // (the query, body, cookies, page path and content type of a connector's request); null
    // otherwise. Valid until the request's texts are reset.
    virtual CharBuffer const* RequestText(RequestParamKeyword) const { return nullptr; }

    // Client values: cached after the first fetch; a value set here is never fetched.
    CharBuffer const* GetUserName() const { return Fetch(fUserName, kParamUser); }
    CharBuffer const* GetPassword() const { return Fetch(fPassword, kParamPassword); }
    CharBuffer const* GetClientAddr() const { return Fetch(fClientAddr, kParamClientAddr); }
    CharBuffer const* GetClientIP() const { return Fetch(fClientIP, kParamClientIP); }
    CharBuffer const* GetClientType() const { return Fetch(fClientType, kParamClientType); }
    CharBuffer const* GetReferer() const { return Fetch(fReferer, kParamReferer); }
    CharBuffer const* GetRealm() const { return Fetch(fRealm, kParamRealm); }
    bool HasLocalUserName() const { return fUserName != nullptr; }
    void SetUserName(char const* text) { SetText(fUserName, text); }
    void SetPassword(char const* text) { SetText(fPassword, text); }
    void SetClientAddr(char const* text) { SetText(fClientAddr, text); }
    void SetClientIP(char const* text) { SetText(fClientIP, text); }
    void SetClientType(char const* text) { SetText(fClientType, text); }
    void SetReferer(char const* text) { SetText(fReferer, text); }
    void SetRealm(char const* text) { SetText(fRealm, text); }

    // -1 means all records.
    void SetMaxRecs(long count);
    long GetSkipRecs() const { return fSkipRecords; }
    // Minutes, kept in seconds between 600 and 18000.
    void SetTimeout(long minutes);
    // A null text is ignored.
    void SetToken(char const* text);

    void SetResponseFile(char const* text) { Assign(fResponseFile, text); }
    void SetDeleteResponseFile(char const* text) { Assign(fDeleteResponseFile, text); }
    void SetDuplicateResponseFile(char const* text) { Assign(fDuplicateResponseFile, text); }
    void SetAddResponseFile(char const* text) { Assign(fAddResponseFile, text); }
    void SetUpdateResponseFile(char const* text) { Assign(fUpdateResponseFile, text); }
    void SetNoResultsErrorFile(char const* text) { Assign(fNoResultsErrorFile, text); }
    void SetAddErrorFile(char const* text) { Assign(fAddErrorFile, text); }
    void SetUpdateErrorFile(char const* text) { Assign(fUpdateErrorFile, text); }
    void SetReqFieldMissingErrorFile(char const* text) { Assign(fReqFieldMissingErrorFile, text); }
    void SetSecurityErrorFile(char const* text) { Assign(fSecurityErrorFile, text); }
    // The any-error page and the five error pages; the response pages stay.
    void SetAnyErrorFile(char const* text);

    // `back`: the script keyword was given in its ".back" form; stored and handed on.
    void AddPreScript(char const* name, bool back);
    void AddPreSortScript(char const* name, bool back);
    void AddPostScript(char const* name, bool back);

    // Search fields. `name` is zero-terminated UTF-16; a null value gives an empty reference.
    void AddSearchField(UChar const* name, Variant* value, std::uint32_t op);
    void AddSearchField(name_value_pair const* pair);
    name_value_pair const* GetSearchField(long n) const;
    bool SearchFieldExists(UChar const* name) const;
    long GetSearchFieldValuesCount(UChar const* name) const;
    // 'no  ' when no field has the name.
    std::uint32_t GetSearchFieldOperator(UChar const* name) const;
    // 'null' when fewer than n + 1 fields have the name.
    std::uint32_t GetNthSearchFieldOp(UChar const* name, long n) const;
    // Null when fewer match or the value is empty.
    Variant* GetNthSearchFieldValue(UChar const* name, long n) const;
    // Appends the texts of every field of the name to `out`, joined by "\r"; true when any matched.
    bool GetSearchFieldValue(UChar const* name, icu::UnicodeString* out) const;
    void GetSearchFieldValues(UChar const* name, osVector<name_value_pair const*>& out) const;
    // Appends the values of the name: one entry joined by "\r", or one entry per field when
    // `separate` is true or the name is a related field ("table::field"). Answers the count.
    long GetSearchFieldValues(bool separate, UChar const* name, osVector<icu::UnicodeString>& out) const;

    void AddSortField(UChar const* name, std::uint32_t order);
    void AddSortField(osPair<icu::UnicodeString, std::uint32_t> const* field);
    // The order of the last sort field; nothing when there is none.
    void SetSortOrder(std::uint32_t order);
    osPair<icu::UnicodeString, std::uint32_t> const* GetSortField(long n) const;
    void AddReturnField(UChar const* name);
    FieldPairList& GetKeys() { return fKeyFields; }

    // Named tokens: the first token of the name (ASCII case ignored) is replaced, else one appended.
    void SetToken(CharBuffer const& name, CharBuffer const& value);
    CharBuffer const* GetTokenValue(CharBuffer const& name) const;
    // Fetches the cookie header and appends its URL-decoded (name, value) pairs. Throws osException
    // -9954 when the request answers no text at all.
    void ExtractCookies();
    CharBuffer const* GetCookieValue(char const* name) const;

    std::int32_t fAction = kActionNothing;
    std::uint32_t fLogicalOp = kLogicalAnd;
    CharBuffer* fDBName = nullptr;
    CharBuffer* fTableName = nullptr;
    CharBuffer* fSchemaName = nullptr;
    mutable CharBuffer* fUserName = nullptr;
    mutable CharBuffer* fPassword = nullptr;
    mutable CharBuffer* fClientAddr = nullptr;
    mutable CharBuffer* fClientIP = nullptr;
    mutable CharBuffer* fClientType = nullptr;
    CharBuffer* fToken = nullptr;
    CharBuffer* fResponseFile = nullptr;
    CharBuffer* fDeleteResponseFile = nullptr;
    CharBuffer* fDuplicateResponseFile = nullptr;
    CharBuffer* fAddResponseFile = nullptr;
    CharBuffer* fUpdateResponseFile = nullptr;
    CharBuffer* fNoResultsErrorFile = nullptr;
    CharBuffer* fAddErrorFile = nullptr;
    CharBuffer* fUpdateErrorFile = nullptr;
    CharBuffer* fReqFieldMissingErrorFile = nullptr;
    CharBuffer* fSecurityErrorFile = nullptr;
    CharBuffer* fAnyErrorFile = nullptr;
    CharBuffer fDocumentPath;   // kept for the subclass ('SDoc', 'GDoc')
    bool fLocalClient = false;  // kept for the subclass ('SLoc', 'GLoc')
    mutable CharBuffer* fRealm = nullptr;
    mutable CharBuffer* fReferer = nullptr;
    ScriptList fPreScripts;
    ScriptList fPreSortScripts;
    ScriptList fPostScripts;
    std::int32_t fTimeout = -1;  // seconds; -1: not set
    TextPairList fCookies;
    FieldPairList fSearchFields;
    SortFieldList fSortFields;  // name and order code: 0 ascending, 1 descending
    ReturnFieldList fReturnFields;
    std::int32_t fRecordID = -1;
    std::int32_t fSkipRecords = 0;
    std::int32_t fMaxRecords = 50;  // -1: all
    FieldPairList fKeyFields;
    TextPairList fTokens;
    CharBuffer fSQLStatement;

protected:
    // Renew's work on the fields of this class.
    void RenewFields();

private:
    void Init();
    void FreeTexts();
    CharBuffer* Fetch(CharBuffer*& field, RequestParamKeyword code) const;
    static void SetText(CharBuffer*& field, char const* text);
    static void Assign(CharBuffer*& field, char const* text);
};

}  // namespace orvik
