// The data source "FMRemoteDataSource": database actions on a FileMaker server through its
// web-companion interface. Every action is one POST to /FMPro in the "-format=-raw" answer format; the
// name lists are GET requests of the same interface. Credentials go as HTTP Basic (the interface knows
// no other form), so the README advises a trusted network for these hosts.
#include <strings.h>

#include <string>
#include <vector>

#include "capi/orvik.h"
#include "modules/filemaker/FMAction.h"
#include "modules/filemaker/FMEntry.h"
#include "modules/filemaker/FMRequest.h"
#include "modules/filemaker/NetSupport.h"
#include "modules/filemaker/RawResponse.h"
#include "records/DataSourceRec.h"
#include "runtime/ActionRecords.h"
#include "value/Variant.h"

using namespace filemaker;
using orvik::CharBuffer;

namespace {

constexpr char kFMRemoteModuleName[] = "FMRemoteDataSource";

constexpr int kNoRecordsFound = orvik::kErrNoRecords;
constexpr int kDatabaseNotFound = orvik::kErrDatabaseNotFound;

}  // namespace

// The form body of the action.
void CreatePOSTRequest(void* token, FMAction const& action, CharBuffer& body, bool /*unused*/) {
    // The pieces are appended in a fixed order: format, database and layout, logical operator,
    // sort columns, input fields, return fields, scripts, limits, and the record with its command
    // last. The "&" belongs to each later piece, so "-db=" can open the body when the format piece
    // is left out for an image action.
    std::int32_t const code = action.Code();
    orvik::WebInputParams const& input = *action.input;
    if (code != orvik::kActionImage) body.Append("-format=-raw&");
    // Without a database the body ends here, with no fields and no command; DoRequest still sends
    // it.
    if (action.database.empty()) return;
    AddPiece(body, "-db=", Encoded(action.database));
    if (!action.layout.empty()) AddPiece(body, "&-lay=", Encoded(action.layout));
    body.Append(input.fLogicalOp == orvik::kLogicalAnd ? "&-lop=AND" : "&-lop=OR");
    if (code == orvik::kActionSearch || code == orvik::kActionFindAll || code == orvik::kActionScripts) {
        int count = 0;
        orvik::orvik_getSortColumnCount(token, &count);
        for (int i = 0; i < count; ++i) {
            std::uint32_t order = 0;
            std::string const name = Field(token, &orvik::orvik_getSortColumn, i, nullptr, &order);
            // A sort column without a name is skipped before either piece is written, so every
            // -SortField keeps its own -SortOrder.
            if (name.empty()) continue;
            AddPiece(body, "&-SortField=", Encoded(name));
            AddPiece(body, "&-SortOrder=", SortWord(order));
        }
    }
    int count = 0;
    orvik::orvik_getInputColumnCount(token, &count);
    for (int i = 0; i < count; ++i) {
        std::string value;
        std::uint32_t op = 0;
        std::string const name = Field(token, &orvik::orvik_getInputColumn, i, &value, &op);
        // The grouping words are dropped in any letter case. The query stays flat, and the single
        // -lop above joins all its fields.
        if (name.empty() || strcasecmp(name.c_str(), "opbegin") == 0 ||
            strcasecmp(name.c_str(), "opend") == 0)
            continue;
        // An empty value is left out except in an update, where "&City=" has to go out so that a
        // field can be emptied.
        if (value.empty() && code != orvik::kActionUpdate) continue;
        // The operator piece stands directly before the field it belongs to: "&-Op=", its word,
        // then "&City=Rome".
        if (code == orvik::kActionSearch) AddPiece(body, "&-Op=", OperatorWord(op));
        AddPiece(body, "&", Encoded(name));
        AddPiece(body, "=", Encoded(value));
    }
    orvik::orvik_getReturnColumnCount(token, &count);
    for (int i = 0; i < count; ++i) {
        std::string const name = Field(token, &orvik::orvik_getReturnColumn, i, nullptr, nullptr);
        if (!name.empty()) AddPiece(body, "&-Field=", Encoded(name));
    }
    AddScripts(body, "&-Script=", input.fPostScripts);
    AddScripts(body, "&-Script.PreFind=", input.fPreScripts);
    AddScripts(body, "&-Script.PreSort=", input.fPreSortScripts);
    if (code == orvik::kActionSearch || code == orvik::kActionFindAll) {
        body.Append("&-Max=");
        // A maximum of -1 means no limit. It is sent as 2147483647, the largest 32-bit signed
        // number, because -Max carries a number here.
        body.AppendNum(input.fMaxRecords == -1 ? 2147483647 : input.fMaxRecords);
        body.Append("&-Skip=");
        body.AppendNum(static_cast<int>(input.GetSkipRecs()));
    }
    AddRecordAndCommand(body, input, code, "&-RecID=", "&-img");
}

int DoRequest(void* token) {
    FMAction action;
    // Reading must succeed first: CreatePOSTRequest dereferences action.input, and the parser
    // below dereferences action.output.
    if (!action.Read(token)) return orvik::kErrInvalidParam;
    CharBuffer body;
    CreatePOSTRequest(token, action, body, false);
    // The body is finished before the head, since AddHeadTail is handed the complete body.
    CharBuffer request;
    request.Append("POST /FMPro HTTP/1.0\r\n");
    AddHeadTail(request, action.Credentials(), body);
    CharBuffer answer(1024);
    if (NetSupport::FetchResource(action.address, action.port, request, body, answer) != 0)
        return kNetworkError;
    orvik::DatabaseRec* database = orvik::SessionDatabaseRec(action.session);
    // Conversion is on only when the extra text of the session's database record starts with '1';
    // a missing record or an empty text means no conversion. NameLists applies the same test to
    // table names.
    bool const convert = database && database->fExtra.Length() > 0 && database->fExtra.GetChar(0) == '1';
    int const rc = ParseIncomingResponse(token, answer, convert, action.Code(), *action.output);
    // The two answer codes with a counterpart of the server's own are translated, 100 to a missing
    // database and 401 to an empty search. Other codes, 0 included, pass unchanged.
    if (rc == 100) return kDatabaseNotFound;
    if (rc == 401) return kNoRecordsFound;
    return rc;
}

namespace {

void NameLists(void* token, orvik::datasource_action_t what, orvik::orvik_value_t const* param) {
    FMAction action;
    action.Read(token);
    std::vector<CharBuffer> names;
    if (what == orvik::kDSActionDatabaseNames) {
        NetSupport::GetDBNames(action.address, action.port, names, false);
    } else {
        // The session may be null here, so it is tested before its database record is looked up.
        orvik::DatabaseRec* database = action.session ? orvik::SessionDatabaseRec(action.session) : nullptr;
        bool const convert = database && database->fExtra.Length() > 0 && database->fExtra.GetChar(0) == '1';
        std::string const name = param ? NameOf(*param) : std::string();
        NetSupport::GetTableNames(action.address, action.port, name.c_str(), names, convert,
                                  action.Credentials());
    }
    // A name without data is added as an empty text, and the first failed add ends the list.
    for (CharBuffer const& name : names)
        if (orvik::orvik_addDataSourceResult(token, name.Data() ? name.Data() : "") != 0) break;
}

// The status flag is never written here, so the caller's value stands.
int Request(void* token, orvik::datasource_action_t, bool*) {
    return DoRequest(token);
}

// The code and the status flag are ignored: the message depends on the action alone.
void Failed(void* token, orvik::datasource_action_t action, int, bool) {
    orvik::orvik_setResultMessage(token, ActionMessage(action));
}

int Unreadable(void* token, orvik::datasource_action_t action) {
    Failed(token, action, -1, false);
    return -1;
}

constexpr Connector kConnector{&NameLists, &Request, &Failed, &Unreadable, true};

}  // namespace

int netfm_func(void* token, orvik::datasource_action_t action, orvik::orvik_value_t const* param) {
    return ServeAction(kConnector, token, action, param);
}

extern "C" __attribute__((visibility("default"))) void registerOrvikModule() {
    // Networking is set up before the data source is registered, so an action cannot arrive ahead
    // of it.
    NetSupport::InitializeNetworking();
    orvik::orvik_registerDSModule(kFMRemoteModuleName, &netfm_func);
}
