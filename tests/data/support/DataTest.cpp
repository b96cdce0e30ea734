/*
 * Answers request-parameter and data-source calls from containers the test fills, noting the codes
 * asked and the calls made. ActionTest builds the session and execution state around such calls:
 * SetUp takes the count of live values before creating them, and TearDown gives everything back
 * before comparing. A value still held, or released once too often, therefore shows as a different
 * count.
 */
#include "DataTest.h"

#include "records/WebOutputParams.h"

namespace orvik::test {

// Counts the question before the lookup, so unanswered codes are counted too. A scripted empty
// text still yields a buffer, of length 0, while null means no answer. No pointer to the new
// buffer is kept here, so the caller has to free it.
CharBuffer* ScriptedInputParams::GetNamedParam(RequestParamKeyword code, void*) const {
    ++fAsked[code];
    auto it = fAnswers.find(code);
    if (it == fAnswers.end()) return nullptr;
    return new CharBuffer(it->second.data(), static_cast<int>(it->second.size()));
}

int ScriptedInputParams::Asked(RequestParamKeyword code) const {
    auto it = fAsked.find(code);
    return it == fAsked.end() ? 0 : it->second;
}

WebInputParams* NewScriptedInputParams(SessionInfo*) {
    return new ScriptedInputParams;
}

namespace {

void AppendAll(std::vector<std::string> const& from, DataSourceNames& to) {
    for (std::string const& name : from) to.push_back(CharBuffer(name.data(), static_cast<int>(name.size())));
}

}  // namespace

// A null name matches nothing and ends like an unknown one: false, with -609 in error if that is
// given. On a match error is left as it was.
bool RecordingDataSource::GetDataSourceExists(HostRec const*, char const* name, int* error) const {
    fCalls.push_back({"exists"});
    for (std::string const& known : fDatabases)
        if (name && known == name) return true;
    if (error) *error = -609;
    return false;
}

int RecordingDataSource::GetDataSourceCount(HostRec const*, int*) const {
    fCalls.push_back({"count"});
    return static_cast<int>(fDatabases.size());
}

void RecordingDataSource::GetDataSourceNames(HostRec const*, DataSourceNames& names, int*) const {
    fCalls.push_back({"databases"});
    AppendAll(fDatabases, names);
}

void RecordingDataSource::GetTableNames(HostRec const*, DatabaseRec const*, DataSourceNames& names,
                                        int*) const {
    fCalls.push_back({"tables"});
    AppendAll(fTables, names);
}

int RecordingDataSource::DoWebSearch(SessionInfo* session) {
    fCalls.push_back({"search", session});
    Variant* value = session->GetOutputParams(nullptr);
    WebOutputParams* out = value ? static_cast<WebOutputParams*>(value->value.payload) : nullptr;
    if (!out) return -609;
    // A column adds one entry to each per-column list, so the same index means the same column in
    // all of them.
    for (std::u16string const& name : fColumns) {
        out->AddFieldName(icu::UnicodeString(name.data(), static_cast<int32_t>(name.size())));
        out->AddRepeats(false);
        out->AddRepeatSize(0);
        out->AddNullOK(true);
        out->AddDefaultType(0);
        out->AddProtection(0);
        out->fValueLists.emplace_back();
    }
    // Record IDs start at 1: two scripted rows get 1 and 2, and a found count of 2.
    for (std::size_t r = 0; r < fRows.size(); ++r) {
        ResultRow& row = out->fRows.emplace_back();
        for (std::u16string const& cell : fRows[r]) {
            auto* column = new ResultColumn;
            column->AddValue(Variant::_NewUChars(cell.data(), static_cast<int>(cell.size())));
            row.AddColumn(column);
        }
        out->fRecordIDs.push_back(static_cast<std::int32_t>(r + 1));
    }
    out->fFoundCount = static_cast<std::int32_t>(fRows.size());
    return 0;
}

int RecordingDataSource::DoWebAdd(SessionInfo* session) {
    fCalls.push_back({"add", session});
    return 0;
}

void ActionTest::SetUp() {
    // The site session lives until the process ends: made before the values are counted.
    SessionInfo::GetSiteSession(1);
    fStartCount = Variant::sVarCount.load();
    fFactory = std::make_unique<StInputFactory>();
    fState = std::make_unique<TExecState>(nullptr);
    fSession = new SessionInfo(nullptr);
    fSession->SetToRoot();
    fState->session = fSession;
}

void ActionTest::TearDown() {
    for (Variant* value : fKept) value->Release(nullptr);
    fKept.clear();
    delete fSession;
    fSession = nullptr;
    fState.reset();
    fFactory.reset();
    EXPECT_EQ(Variant::sVarCount.load(), fStartCount) << "values leaked or freed twice";
}

// Adds a count that TearDown's Release gives back; keeping one value twice takes and returns two.
Variant* ActionTest::Keep(Variant* value) {
    value->Retain();
    fKept.push_back(value);
    return value;
}

Variant* ActionTest::Text(char16_t const* text) {
    return Keep(Variant::_NewUChars(text, -1));
}

}  // namespace orvik::test
