// The field restrictions of a database action: disabled fields, fields closed to search or change,
// exact search, exact update and exact delete, and the filters an administrator attached to a field.
#include <string>

#include "compiler/OrvikPage.h"
#include "data/DataSource.h"
#include "data/DataSourceRegistry.h"
#include "data/OXSecurityCheck.h"
#include "foundation/osError.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kNameEncoding[] = "ISO-8859-1";
constexpr std::uint32_t kEqualsOp = ActionCode("=   ");
constexpr char kFilterName[] = "FilterField";
icu::UnicodeString const kFilterVariable(u"filter_field");

enum class Kind { kExactDelete, kExactUpdate };

icu::UnicodeString Quoted(icu::UnicodeString const& name) {
    return icu::UnicodeString(u"The field \"") + name + u"\"";
}

icu::UnicodeString KindText(Kind kind) {
    return kind == Kind::kExactDelete ? u"exact delete" : u"exact update";
}

// A field record's name for messages (its bytes read as UTF-8) and for comparisons (as ISO-8859-1).
icu::UnicodeString MessageName(FieldRec const& field) {
    return icu::UnicodeString::fromUTF8(field.fName.Data() ? field.fName.Data() : "");
}
icu::UnicodeString CompareName(FieldRec const& field) {
    return icu::UnicodeString(field.fName.Data() ? field.fName.Data() : "", field.fName.Length(),
                              kNameEncoding);
}

int Refuse(SessionInfo* session, icu::UnicodeString message) {
    session->SetResultMessage(message.getTerminatedBuffer());
    session->SetResultCode(kErrFieldRestriction);
    return kErrFieldRestriction;
}

bool SameFieldName(icu::UnicodeString const& a, icu::UnicodeString const& b) {
    return a.caseCompare(b, U_FOLD_CASE_DEFAULT) == 0;
}

bool IsEmptyValue(var_ref_t_ const& value) {
    return value.IsEmpty() || value->IsEmpty();
}

// The request's result code and message, put back when the scope ends.
class SavedResult {
public:
    explicit SavedResult(SessionInfo* session)
        : fSession(session), fCode(session->GetResultCode()), fMessage(session->GetResultMessage()) {}
    void Restore() {
        fSession->SetResultMessage(fMessage.getTerminatedBuffer());
        fSession->SetResultCode(fCode);
    }
    int Code() const { return fCode; }

private:
    SessionInfo* fSession;
    int fCode;
    icu::UnicodeString fMessage;
};

// Whether the action's record id (for a data source that selects by it) selects the record.
bool SelectsByRecordID(SessionInfo* session, WebInputParams* input) {
    DataSourceRec const* ownSource = SessionDataSourceRec(session);
    CharBuffer const* databaseName = input->GetDBName();
    return ownSource->fModule && input->fRecordID != -1 &&
           ownSource->fModule->SupportsFeature(databaseName ? databaseName->Data() : "",
                                               DataSourceFeature::kSelectsByRecordID);
}

// The field's current value, looked up by a search of its own below `session`, selected by the record
// id or else by the first key field. 0 and the value, or the search's failure.
int CurrentValue(SessionInfo* session, WebInputParams* input, FieldRec const& field,
                 icu::UnicodeString* out) {
    out->remove();
    icu::UnicodeString fieldName = CompareName(field);
    CharBuffer const* databaseName = input->GetDBName();
    bool const byRecordID = SelectsByRecordID(session, input);

    // The look-up's own result code and message never reach the request.
    SavedResult saved(session);
    StSessionInfo child(session);
    WebInputParams* lookup = SessionInput(child.Get());
    int result = kErrDataSource;
    if (lookup) {
        lookup->fAction = kActionSearch;
        if (databaseName) {
            delete lookup->fDBName;
            lookup->fDBName = new CharBuffer(*databaseName);
        }
        if (CharBuffer const* tableName = input->GetTableName()) {
            delete lookup->fTableName;
            lookup->fTableName = new CharBuffer(*tableName);
        }
        DataSourceRec* source = SessionDataSourceRec(child.Get());
        DatabaseRec* database = SessionDatabaseRec(child.Get());
        TableRec* table = SessionTableRec(child.Get());
        HostRec* host = SessionHostRec(child.Get());
        bool resolved = false;
        if (DataSourceRegistry* registry = GetDataSourceRegistry())
            resolved = registry->GetDatabaseInfo(child.Get(), source, database, table, host);
        lookup->AddReturnField(fieldName.getTerminatedBuffer());
        if (byRecordID) {
            lookup->fRecordID = input->fRecordID;
        } else {
            name_value_pair const& key = input->GetKeys()[0];
            icu::UnicodeString keyName = key.name;
            lookup->AddSearchField(keyName.getTerminatedBuffer(), key.value.Get(), kEqualsOp);
        }
        if (resolved && source->fModule) result = source->fModule->DoWebSearch(child.Get());
        if (result == 0) {
            WebOutputParams* output = SessionOutput(child.Get());
            var_list_t_* values = output ? output->GetFieldValues(0, 0, fieldName, 0) : nullptr;
            if (values && !values->empty() && values->front().Get()) {
                if (icu::UnicodeString const* text = values->front()->GetStringT(nullptr)) *out = *text;
            }
        }
    }
    saved.Restore();
    return result;
}

int CheckExact(SessionInfo* session, WebInputParams* input, FieldRec const& field, Kind kind) {
    icu::UnicodeString const name = MessageName(field);
    icu::UnicodeString const kind16 = KindText(kind);
    icu::UnicodeString given;
    icu::UnicodeString fieldName = CompareName(field);
    if (!input->GetSearchFieldValue(fieldName.getTerminatedBuffer(), &given))
        return Refuse(session,
                      Quoted(name) + u" has been marked as \"" + kind16 + u"\" but no value was provided.");
    if (given.isEmpty())
        return Refuse(session, Quoted(name) + u" has been marked as \"" + kind16 +
                                   u"\" but the provided value was blank.");
    // Nothing selects the record: comparing with whichever record came first would decide nothing.
    if (!SelectsByRecordID(session, input) && input->GetKeys().empty())
        return Refuse(session, Quoted(name) + u" has been marked as \"" + kind16 +
                                   u"\" and the restriction was not met.");
    icu::UnicodeString current;
    int const result = CurrentValue(session, input, field, &current);
    if (result != 0)
        return Refuse(session, Quoted(name) + u" has been marked as \"" + kind16 +
                                   u"\" but an error occurred checking the restriction.");
    if (current != given)
        return Refuse(session, Quoted(name) + u" has been marked as \"" + kind16 +
                                   u"\" and the restriction was not met.");
    return 0;
}

int CheckExactSearch(SessionInfo* session, WebInputParams* input, FieldRec const& field) {
    icu::UnicodeString const name = MessageName(field);
    if (input->fAction == kActionFindAll)
        return Refuse(
            session,
            Quoted(name) + u" has been marked as \"exact search\" so the -findall action can not be used.");
    if (input->fAction != kActionSearch) return 0;
    if (!input->GetKeys().empty())
        return Refuse(session,
                      Quoted(name) +
                          u" has been marked as \"exact search\". -keyField and -keyValue can not be used "
                          u"to search a table that contains an exact search field.");
    icu::UnicodeString const fieldName = CompareName(field);
    icu::UnicodeString const noValue =
        Quoted(name) + u" has been marked as \"exact search\" but no search value was provided.";
    bool given = false;
    for (name_value_pair& entry : input->fSearchFields) {
        if (!SameFieldName(entry.name, fieldName)) continue;
        if (IsEmptyValue(entry.value)) return Refuse(session, noValue);
        given = true;
        entry.op = kEqualsOp;
    }
    return given ? 0 : Refuse(session, noValue);
}

// Runs one filter on one field value: the filter sees (and may change) the value as "filter_field".
// 0 to go on; -9960 when the filter left a result code (which stays, with its message).
int RunFilter(SessionInfo* session, CharBuffer const& filter, var_ref_t_& value) {
    Variant* shared = value.AssureVar(nullptr);
    var_hash_map_t_* variables = session->GetVariables() ? session->GetVariables()->GetMap() : nullptr;
    if (!variables) return Refuse(session, icu::UnicodeString(osGetErrorMessage(kErrFieldRestriction)));
    (*variables)[kFilterVariable].Set(shared, nullptr);

    // A code left by earlier work is not the filter's answer: it is put aside while the filter runs.
    SavedResult saved(session);
    session->SetResultCode(0);
    session->SetResultMessage(u"");
    Variant* output = Variant::_New();
    output->Retain();  // held here, whatever the page does with its output
    bool threw = false;
    try {
        OrvikPage page;
        page.Evaluate(kFilterName, filter.Data() ? filter.Data() : "", filter.Length(), session, output,
                      nullptr, nullptr);
    } catch (...) {
        threw = true;  // the failure is on the session already
    }
    variables->erase(kFilterVariable);
    output->Release(nullptr);

    if (session->GetResultCode() != 0) return kErrFieldRestriction;
    if (threw) return Refuse(session, icu::UnicodeString(osGetErrorMessage(kErrFieldRestriction)));
    saved.Restore();
    return 0;
}

}  // namespace

int CheckFieldPerms(SessionInfo* session) {
    if (!session) return kErrFieldRestriction;
    WebInputParams* input = SessionInput(session);
    TableRec const* table = SessionTableRec(session);
    if (!input || table->fFields.empty()) return 0;

    std::int32_t const action = input->fAction;
    if (action == kActionSearch || action == kActionFindAll || action == kActionUpdate ||
        action == kActionDelete) {
        for (auto const& [key, field] : table->fFields) {
            if (field.fRights & kFieldExactSearch)
                if (int const refused = CheckExactSearch(session, input, field)) return refused;
            if ((action == kActionDelete && (field.fRights & kFieldExactDelete)) ||
                (action == kActionUpdate && (field.fRights & kFieldExactUpdate))) {
                Kind const kind = action == kActionDelete ? Kind::kExactDelete : Kind::kExactUpdate;
                if (int const refused = CheckExact(session, input, field, kind)) return refused;
            }
        }
    }

    // By index: a filter runs page code, which may add values to the action meanwhile.
    for (std::size_t i = 0; i < input->fSearchFields.size(); ++i) {
        icu::UnicodeString const given = input->fSearchFields[i].name;
        std::string utf8;
        given.toUTF8String(utf8);
        CharBuffer name;
        // A name outside ISO-8859-1 names no field record.
        if (!NameToLatin1(utf8.data(), static_cast<int>(utf8.size()), &name)) continue;
        auto found = table->fFields.find(name);
        if (found == table->fFields.end()) continue;
        FieldRec const field = found->second;
        std::int32_t const code = input->fAction;
        if (!field.fEnabled)
            return Refuse(session,
                          Quoted(given) + u" has been disabled and can not be used in a database action.");
        if (code == kActionSearch && !(field.fRights & kFieldAllowSearch))
            return Refuse(session, Quoted(given) + u" can not be searched.");
        if (code == kActionUpdate && !(field.fRights & kFieldAllowModify))
            return Refuse(session, Quoted(given) + u" can not be modified.");
        CharBuffer const* filter = nullptr;
        if (code == kActionSearch) filter = &field.fFilterSearch;
        if (code == kActionAdd) filter = &field.fFilterAdd;
        if (code == kActionUpdate) filter = &field.fFilterUpdate;
        if (filter && filter->Length() > 0 && RunFilter(session, *filter, input->fSearchFields[i].value) != 0)
            return kErrFieldRestriction;
    }
    return 0;
}

}  // namespace orvik
