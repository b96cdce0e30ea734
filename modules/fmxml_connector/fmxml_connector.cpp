// The data source "FMServerAdvancedDataSource": database actions on a FileMaker server through its XML
// web-publishing interface. A record action is a POST of a form query for the FMPXMLRESULT grammar,
// followed (unless the action asks otherwise) by one for FMPXMLLAYOUT that brings the value lists; the
// name lists are GET requests for fmresultset. Credentials go as HTTP Basic (the interface knows no other
// form), so the README advises a trusted network for these hosts.
#include <strings.h>

#include <string>

#include "capi/orvik.h"
#include "modules/filemaker/FMAction.h"
#include "modules/filemaker/FMEntry.h"
#include "modules/filemaker/FMErrors.h"
#include "modules/filemaker/FMRequest.h"
#include "modules/filemaker/NetSupport.h"
#include "modules/filemaker/XMLSupport.h"
#include "records/WebInputParams.h"

using namespace filemaker;
using orvik::CharBuffer;

namespace {

constexpr char kFMSAModuleName[] = "FMServerAdvancedDataSource";
constexpr char kNoValueListsParam[] = "-novaluelists";
constexpr char kLayoutResponseParam[] = "-layoutresponse";
constexpr int kNoRecordsFound = orvik::kErrNoRecords;
constexpr int kDatabaseNotFound = orvik::kErrDatabaseNotFound;
constexpr int kMaxSortFields = 9;

}  // namespace

// Appends the database and layout pieces; true only when both were appended.
bool AddDatabaseTable(std::string const& database, std::string const& layout, CharBuffer& body) {
    if (database.empty()) return false;
    AddPiece(body, "-db=", Encoded(database));
    if (layout.empty()) return false;
    AddPiece(body, "&-lay=", Encoded(layout));
    return true;
}

// The form query of a record action; database and layout are UTF-8.
void CreatePOSTRequest(void* token, FMAction const& action, std::string const& database,
                       std::string const& layout, CharBuffer& body, bool /*unused*/) {
    if (!AddDatabaseTable(database, layout, body)) return;
    std::int32_t const code = action.Code();
    orvik::WebInputParams const& input = *action.input;
    if (code == orvik::kActionSearch || code == orvik::kActionFindAll || code == orvik::kActionScripts) {
        int count = 0;
        orvik::orvik_getSortColumnCount(token, &count);
        for (int i = 0, sent = 0; i < count && sent < kMaxSortFields; ++i) {
            std::uint32_t order = 0;
            std::string const name = Field(token, &orvik::orvik_getSortColumn, i, nullptr, &order);
            if (name.empty()) continue;
            std::string const number = std::to_string(++sent);
            AddPiece(body, ("&-sortfield." + number + "=").c_str(), Encoded(Latin1ToUTF8(name)));
            AddPiece(body, ("&-sortorder." + number + "=").c_str(), SortWord(order));
        }
    }
    int count = 0;
    orvik::orvik_getInputColumnCount(token, &count);
    if (code == orvik::kActionSearch && count > 0)
        body.Append(input.fLogicalOp == orvik::kLogicalAnd ? "&-lop=and" : "&-lop=or");
    for (int i = 0; i < count; ++i) {
        std::string value;
        std::uint32_t op = 0;
        bool hasValue = false;
        std::string const name = Field(token, &orvik::orvik_getInputColumn, i, &value, &op, &hasValue);
        if (name.empty() || strcasecmp(name.c_str(), "opbegin") == 0 ||
            strcasecmp(name.c_str(), "opend") == 0 || strcasecmp(name.c_str(), kNoValueListsParam) == 0)
            continue;
        std::string const sentName = Encoded(Latin1ToUTF8(name));
        if (name[0] == '-') {
            if (strcasecmp(name.c_str(), kLayoutResponseParam) == 0) {
                AddPiece(body, "&-lay.response=", Encoded(value));
            } else if (strcasecmp(name.c_str(), "-groupby") != 0 && strcasecmp(name.c_str(), "-log") != 0) {
                // Encoded like every other name: "-x&-delete" must not add a command of its own.
                AddPiece(body, "&", sentName);
                body.Append("=");
                if (hasValue) AddPiece(body, "", Encoded(value));
            }
            continue;
        }
        if (value.empty() && code != orvik::kActionUpdate) continue;
        if (code == orvik::kActionSearch) {
            AddPiece(body, "&", sentName);
            AddPiece(body, ".op=", OperatorWord(op));
        }
        AddPiece(body, "&", sentName);
        AddPiece(body, "=", Encoded(value));
    }
    orvik::orvik_getReturnColumnCount(token, &count);
    for (int i = 0; i < count; ++i) {
        std::string const name = Field(token, &orvik::orvik_getReturnColumn, i, nullptr, nullptr);
        if (!name.empty()) AddPiece(body, "&-field=", Encoded(Latin1ToUTF8(name)));
    }
    AddScripts(body, "&-script=", input.fPostScripts);
    AddScripts(body, "&-script.prefind=", input.fPreScripts);
    AddScripts(body, "&-script.presort=", input.fPreSortScripts);
    if (code == orvik::kActionSearch || code == orvik::kActionFindAll) {
        if (input.fMaxRecords == -1) {
            body.Append("&-max=all");
        } else {
            body.Append("&-max=");
            body.AppendNum(input.fMaxRecords);
        }
        body.Append("&-skip=");
        body.AppendNum(static_cast<int>(input.GetSkipRecs()));
    }
    AddRecordAndCommand(body, input, code, "&-recid=", "");
}

namespace {

CharBuffer Header(bool layout, CharBuffer const& credentials, CharBuffer const& body) {
    CharBuffer request;
    XMLSupport::CreatePOSTHeader(request, layout);
    AddHeadTail(request, credentials, body);
    return request;
}

}  // namespace

int DoRequest(void* token, int /*action*/, bool* httpStatus) {
    // Values go out and come back in UTF-8, the interface's own character set.
    orvik::orvik_setDSDefaultCharset(token, "UTF-8");
    FMAction action;
    if (!action.Read(token)) return orvik::kErrInvalidParam;
    std::string const database = Latin1ToUTF8(action.database);
    std::string const layout = Latin1ToUTF8(action.layout);
    CharBuffer const credentials = action.Credentials();
    CharBuffer body;
    CreatePOSTRequest(token, action, database, layout, body, false);
    CharBuffer answer(2048);
    if (NetSupport::FetchResource(action.address, action.port, Header(false, credentials, body), body,
                                  answer) != 0)
        return kNetworkError;
    int const rc = XMLSupport::ParseResultData(token, answer, *action.output, httpStatus);
    if (rc == 100) return kDatabaseNotFound;
    if (rc == 401) {
        // "No records found" is no failure of the request: it keeps no message of the answer's.
        orvik::orvik_setResultMessage(token, "");
        return kNoRecordsFound;
    }
    if (rc != 0) return rc;

    orvik::orvik_value_t found{};
    if (orvik::orvik_findInputColumn(token, kNoValueListsParam, &found) == 0) return 0;
    CharBuffer view;
    AddDatabaseTable(database, layout, view);
    view.Append("&-view");
    CharBuffer lists(2048);
    if (NetSupport::FetchResource(action.address, action.port, Header(true, credentials, view), view,
                                  lists) != 0)
        return kNetworkError;
    XMLSupport::GetLayoutInfo(token, lists, *action.output);
    return 0;
}

namespace {

void NameLists(void* token, orvik::datasource_action_t action, orvik::orvik_value_t const* param) {
    FMAction host;
    host.Read(token);
    if (action == orvik::kDSActionDatabaseNames) {
        CharBuffer credentials;
        AddUserNamePassword(host.hostUser.c_str(), host.hostPassword.c_str(), "", "", true, credentials);
        XMLSupport::GetDBNames(token, host.address, host.port, credentials);
        return;
    }
    std::string const name = Latin1ToUTF8(param ? NameOf(*param) : std::string());
    XMLSupport::GetTableNames(token, host.address, host.port, name.c_str(), host.Credentials());
}

int Request(void* token, orvik::datasource_action_t action, bool* httpStatus) {
    return DoRequest(token, action, httpStatus);
}

// An HTTP status shares numbers with FileMaker's errors (400, 500 ...) but is none of them: it gets no
// description. An answer that was no XML has its message already.
void Failed(void* token, orvik::datasource_action_t action, int rc, bool httpStatus) {
    if (rc == kResourceError) return;
    std::string message = ActionMessage(action);
    char const* description = httpStatus ? nullptr : GetFMErrorDescription(rc);
    if (description) message += std::string(" ") + description + ".";
    orvik::orvik_setResultMessage(token, message.c_str());
}

int Unreadable(void* token, orvik::datasource_action_t) {
    orvik::orvik_setResultMessage(
        token, "The data returned by FileMaker Server Advanced was not in proper XML format.");
    return kResourceError;
}

constexpr Connector kConnector{&NameLists, &Request, &Failed, &Unreadable, false};

}  // namespace

int netfm_func(void* token, orvik::datasource_action_t action, orvik::orvik_value_t const* param) {
    return ServeAction(kConnector, token, action, param);
}

extern "C" __attribute__((visibility("default"))) void registerOrvikModule() {
    XMLSupport::Initialize();
    NetSupport::InitializeNetworking();
    orvik::orvik_registerDSModule(kFMSAModuleName, &netfm_func);
}
