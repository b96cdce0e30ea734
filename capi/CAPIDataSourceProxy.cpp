/*
 * Carries out data-source operations by calling a module's C function, along two routes. The
 * actions of a request go through Call and let what the function throws reach their caller, while
 * questions about databases, tables and schemas go through CallQuietly, which turns an exception
 * into an error code. Names the function reports gather in the state of that one call and are
 * moved out before it ends. SQL text is checked against the table's character set, then converted
 * to it. Registration sets the function, then the name, and only then offers the proxy to the
 * registry.
 */
#include "capi/CAPIDataSourceProxy.h"

#include <strings.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <memory>
#include <vector>

#include "capi/InternalMySQLDS.h"
#include "capi/orvik_conversion.h"
#include "data/DataSourceRegistry.h"
#include "foundation/CharBuffer.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/DataSourceModules.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

static_assert(kModuleActionNothing == kDSActionNothing, "the layers below send the action by its number");

namespace {

constexpr std::uint32_t kTextType = 0x54455854;  // 'TEXT'
constexpr char16_t kSiteIDName[] = u"__site_id__";

// The record only borrows both texts, so they must outlive the call it is passed to. Neither may
// be null, and each ends at its first zero byte. The casts are there because the record's pointers
// are not const.
orvik_value_t TextRecord(char const* name, char const* data) {
    orvik_value_t record{};
    record.name = const_cast<char*>(name);
    record.nameSize = static_cast<std::uint32_t>(std::strlen(name));
    record.data = const_cast<char*>(data);
    record.dataSize = static_cast<std::uint32_t>(std::strlen(data));
    record.type = kTextType;
    return record;
}

// A buffer may have no data at all; the empty text stands in for it so that callers can use strlen
// or build a string from the result.
char const* TextOf(CharBuffer const& text) {
    return text.Data() ? text.Data() : "";
}

// The statement in `charset` (a new text); empty when it needs no conversion or the character set
// is unknown, in which case the statement goes as it is. The caller has made sure it fits.
std::string Converted(CharBuffer const& statement, std::string const& charset) {
    if (strcasecmp(charset.c_str(), "UTF-8") == 0 || strcasecmp(charset.c_str(), "UTF8") == 0) return {};
    // A table that names no character set is treated as ISO-8859-1, the same default ActionCharset
    // uses.
    char const* target = charset.empty() ? "ISO-8859-1" : charset.c_str();
    UErrorCode status = U_ZERO_ERROR;
    // With no output buffer, ICU only counts the bytes needed and reports an overflow, so that
    // status is the expected answer here and not a failure.
    int32_t const needed =
        ucnv_convert(target, "UTF-8", nullptr, 0, TextOf(statement), statement.Length(), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    // One byte more than needed leaves room for ICU's terminating zero, which the resize below
    // cuts off again. An "é" is two bytes in UTF-8 and one in ISO-8859-1: needed is 1, the buffer
    // 2, the result 1 byte.
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    // ICU functions do nothing when handed a failing status, so the overflow from the first pass
    // has to be cleared before the second.
    status = U_ZERO_ERROR;
    ucnv_convert(target, "UTF-8", out.data(), needed + 1, TextOf(statement), statement.Length(), &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

// The character set the action's data source speaks: the table's, ISO-8859-1 when it names none.
std::string ActionCharset(SessionInfo* session) {
    WebOutputParams const* output = SessionOutput(session);
    std::string const charset = output ? TextOf(output->fDefaultCharset) : "";
    return charset.empty() ? "ISO-8859-1" : charset;
}

}  // namespace

CAPIDataSourceProxy::~CAPIDataSourceProxy() {
    try {
        Call(nullptr, kDSActionEnd, nullptr);
    } catch (...) {
        // A destructor lets nothing out.
    }
}

// The function is stored first because Call reads it from the field. What it returns for the init
// action is ignored, but what it throws reaches the caller. A function that was set before is
// replaced without getting the end action.
void CAPIDataSourceProxy::SetCAPIFunc(orvik_datasource_func_t function) {
    fFunction = function;
    Call(nullptr, kDSActionInit, nullptr);
}

int CAPIDataSourceProxy::Call(SessionInfo* session, datasource_action_t action, orvik_value_t const* param,
                              DataSourceNames* names) const {
    if (!fFunction) return 0;
    TExecState state(nullptr);
    state.session = session;
    state.dataSourceProxy = const_cast<CAPIDataSourceProxy*>(this);
    int const result = fFunction(&state, action, param);
    // Names are taken whatever the result code says, so callers that care must check it
    // themselves. If the function throws, this point is not reached and no names are added.
    if (names && state.resultNames) {
        for (CharBuffer& name : *state.resultNames) {
            names->push_back(CharBuffer());
            (*names)[names->size() - 1].StealBuffer(name);
        }
    }
    return result;
}

int CAPIDataSourceProxy::CallQuietly(SessionInfo* session, datasource_action_t action,
                                     orvik_value_t const* param, DataSourceNames* names) const {
    try {
        return Call(session, action, param, names);
    } catch (...) {
        return kErrDataSource;
    }
}

bool CAPIDataSourceProxy::GetDataSourceExists(HostRec const*, char const* name, int*) const {
    // Call returns 0 without a function, which the test below would read as "exists".
    if (!fFunction) return false;
    char const* text = name ? name : "";
    // The name is sent both as the record's name and as its data, so the function finds it in
    // either; the built-in source reads the data.
    orvik_value_t const record = TextRecord(text, text);
    return CallQuietly(nullptr, kDSActionExists, &record) == 0;
}

int CAPIDataSourceProxy::GetDataSourceCount(HostRec const* host, int*) const {
    if (!fFunction) return 0;
    // Host name and port travel as the record's name and data; without a host both are empty.
    orvik_value_t const record = TextRecord(host ? TextOf(host->fName) : "", host ? TextOf(host->fPort) : "");
    DataSourceNames names;
    CallQuietly(nullptr, kDSActionDatabaseNames, &record, &names);
    return static_cast<int>(names.size());
}

int CAPIDataSourceProxy::ListNames(HostRec const* host, DatabaseRec const* database,
                                   datasource_action_t action, DataSourceNames& names) const {
    if (!fFunction) return 0;
    StSessionInfo context(SessionInfo::GetRootSession(nullptr));
    context->SetDatasourceFunc(fFunction);
    // The context closes a connection the module keeps in it through this proxy.
    SessionDataSourceRec(context.Get())->fModule = const_cast<CAPIDataSourceProxy*>(this);
    // Host and database are copied into the temporary context, so the caller's records stay as
    // they are whatever the function does there.
    if (host) *SessionHostRec(context.Get()) = *host;
    // Database names go straight into the caller's list and stay there even when the action fails.
    // The built-in source reports "site" before it connects, so that name survives a later error.
    if (action == kDSActionDatabaseNames) return CallQuietly(context.Get(), action, nullptr, &names);
    if (database) *SessionDatabaseRec(context.Get()) = *database;
    char const* text = database ? TextOf(database->fName) : "";
    orvik_value_t const record = TextRecord(text, text);
    // Table and schema names are collected apart and moved over only on success, so a listing that
    // fails halfway leaves the caller's list unchanged.
    DataSourceNames found;
    int const result = CallQuietly(context.Get(), action, &record, &found);
    if (result == 0)
        for (CharBuffer& name : found) {
            names.push_back(CharBuffer());
            names[names.size() - 1].StealBuffer(name);
        }
    return result;
}

void CAPIDataSourceProxy::GetDataSourceNames(HostRec const* host, DataSourceNames& names, int*) const {
    ListNames(host, nullptr, kDSActionDatabaseNames, names);
}

void CAPIDataSourceProxy::GetTableNames(HostRec const* host, DatabaseRec const* database,
                                        DataSourceNames& names, int*) const {
    ListNames(host, database, kDSActionTableNames, names);
}

void CAPIDataSourceProxy::GetSchemaNames(HostRec const* host, DatabaseRec const* database,
                                         DataSourceNames& names, int*) const {
    ListNames(host, database, kDSActionSchemaNames, names);
}

void CAPIDataSourceProxy::GetLastError(long*, CharBuffer*) {}

int CAPIDataSourceProxy::DoWebSearch(SessionInfo* session) {
    WebInputParams const* input = SessionInput(session);
    // A request without input parameters counts as an ordinary search.
    bool const findAll = input && input->fAction == kActionFindAll;
    return Call(session, findAll ? kDSActionFindAll : kDSActionSearch, nullptr);
}

int CAPIDataSourceProxy::DoWebAdd(SessionInfo* session) {
    return Call(session, kDSActionAdd, nullptr);
}

int CAPIDataSourceProxy::DoWebDuplicate(SessionInfo* session) {
    return Call(session, kDSActionDuplicate, nullptr);
}

int CAPIDataSourceProxy::DoWebUpdate(SessionInfo* session) {
    return Call(session, kDSActionUpdate, nullptr);
}

int CAPIDataSourceProxy::DoWebDelete(SessionInfo* session) {
    return Call(session, kDSActionDelete, nullptr);
}

int CAPIDataSourceProxy::DoWebShow(SessionInfo* session) {
    return Call(session, kDSActionShow, nullptr);
}

int CAPIDataSourceProxy::DoWebScripts(SessionInfo*) {
    return kErrNotSupported;
}

int CAPIDataSourceProxy::DoWebSQL(SessionInfo* session) {
    if (!fFunction) return 0;
    WebOutputParams* output = SessionOutput(session);
    WebInputParams const* input = SessionInput(session);
    // Statements that name no table of the built-in data source go to its engine in UTF-8 and their
    // rows come back in it: the engine converts the text for whatever tables they touch, so text
    // beyond ISO-8859-1 goes in and comes out whole. A module's statements without a table stay in
    // ISO-8859-1, the character set of names.
    if (output && fFunction == &orvikmysqlds_func) {
        TableRec const* table = SessionTableRec(session);
        if (!table || table->fName.Length() == 0) output->fDefaultCharset = "UTF8";
    }
    std::string const charset = output ? TextOf(output->fDefaultCharset) : "";
    // Stands in for the statement when there is no input. It must live as long as the reference
    // below, which otherwise refers to the request's own text without copying it.
    CharBuffer const empty;
    CharBuffer const& statement = input ? input->fSQLStatement : empty;
    // This must come before the conversion, because ICU puts a substitute in place of a character
    // the target lacks and reports no error. The refusal takes its name from ActionCharset, which
    // gives ISO-8859-1 where charset is empty.
    if (!TextFits(TextOf(statement), statement.Length(), charset.c_str()))
        return RefuseMisfit(session, icu::UnicodeString(u"The SQL statement"), u"the table's character set ",
                            ActionCharset(session).c_str());
    std::string const converted = Converted(statement, charset);
    // An empty conversion result means "send the statement unchanged", unless the statement is
    // empty too. With UTF8 and "SELECT 1", converted is empty and the length is 8, so the original
    // 8 bytes go out.
    bool const asIs = converted.empty() && statement.Length() > 0;
    orvik_value_t record{};
    record.name = const_cast<char*>("SQL");
    record.nameSize = 3;
    // Points into statement or converted; both last until Call has returned.
    record.data = const_cast<char*>(asIs ? TextOf(statement) : converted.c_str());
    record.dataSize = static_cast<std::uint32_t>(asIs ? statement.Length() : converted.size());
    record.type = kTextType;
    return Call(session, kDSActionSQL, &record);
}

int CAPIDataSourceProxy::DoGetImageCell(SessionInfo* session) {
    return Call(session, kDSActionImage, nullptr);
}

bool CAPIDataSourceProxy::SupportsFeature(char const*, DataSourceFeature) {
    return false;
}

void CAPIDataSourceProxy::DoModuleAdmin(SessionInfo*, CharBuffer&, CharBuffer&) {}

// Null for a null source and for one that is not a module's proxy; *function is then left as it
// was, so check the returned pointer before using it.
CAPIDataSourceProxy* QueryModuleProxy(DataSource* source, orvik_datasource_func_t* function) {
    auto* proxy = dynamic_cast<CAPIDataSourceProxy*>(source);
    if (proxy && function) *function = proxy->GetCAPIFunc();
    return proxy;
}

void CloseModuleConnection(orvik_datasource_func_t function, DataSource* source, SessionInfo* session) {
    if (!function) return;
    CAPIDataSourceProxy* proxy = QueryModuleProxy(source, nullptr);
    std::unique_ptr<CAPIDataSourceProxy> temporary;
    if (!proxy) {
        // When the source is not a proxy, a temporary one fills the state. The function then sees
        // three calls: init from SetCAPIFunc, the close below, and end when the temporary is
        // destroyed.
        temporary = std::make_unique<CAPIDataSourceProxy>();
        temporary->SetCAPIFunc(function);
        proxy = temporary.get();
    }
    TExecState state(nullptr);
    state.session = session;
    state.dataSourceProxy = proxy;
    // Calls the function it was given instead of going through Call, which would use the proxy's
    // own.
    function(&state, kDSActionCloseConnection, nullptr);
}

namespace {

int RegisterDSModule(std::string name, orvik_datasource_func_t function) {
    auto proxy = std::make_unique<CAPIDataSourceProxy>();
    // The function is initialised before it is named: during action 0 its name is empty.
    proxy->SetCAPIFunc(function);
    proxy->SetModuleName(std::move(name));

    // Stays 0 when there is no site session or it has no variables.
    std::uint32_t site = 0;
    if (SessionInfo* session = SessionInfo::GetSiteSession(-1)) {
        // A write lock, since looking the variable up creates it when it is missing. It is
        // released before the registry is asked.
        StSessionWriteLock hold(session);
        if (var_hash_map_t_* variables =
                session->GetVariables() ? session->GetVariables()->GetMap() : nullptr) {
            Variant* id = (*variables)[icu::UnicodeString(kSiteIDName)].AssureVar(nullptr);
            site = static_cast<std::uint32_t>(id->GetInt64());
        }
    }
    DataSourceRegistry* registry = GetDataSourceRegistry();
    bool accepted = false;
    try {
        accepted = registry && registry->AddDataSource(site, proxy.get());
    } catch (...) {
        // The registry may already hold it: kept rather than freed under it.
        proxy.release();
        throw;
    }
    // A proxy that was refused stays with the unique_ptr, whose destructor deletes it and so sends
    // the function the end action.
    if (accepted) proxy.release();
    return 0;
}

}  // namespace

extern "C" {

// Exceptions stop here because the caller may be C code. The module gets 0 in that case too, as it
// does when its proxy was refused.
int orvik_registerDSModule(char const* moduleName, orvik_datasource_func_t function) {
    try {
        return RegisterDSModule(moduleName ? moduleName : "", function);
    } catch (...) {
        return 0;
    }
}

int orvik_registerDSModuleW(unsigned short const* moduleName, orvik_datasource_func_t function) {
    try {
        std::string name;
        // The name is UTF-16 ending in a zero unit, which is what the length -1 tells ICU; a null
        // name registers as an empty one.
        if (moduleName) icu::UnicodeString(reinterpret_cast<UChar const*>(moduleName), -1).toUTF8String(name);
        return RegisterDSModule(std::move(name), function);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"

}  // namespace orvik
