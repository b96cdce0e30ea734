// Fixtures and stand-ins for the database-action tests: a scripted request behind the parameter set,
// a data source that records what it is asked and answers scripted names and rows, and a fixture with
// a thread root execution state and request context that checks no value outlives the test.
#pragma once

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/TestText.h"
#include "data/DataSource.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik::test {

// A parameter set whose request answers the scripted texts and counts each question.
class ScriptedInputParams : public WebInputParams {
public:
    ScriptedInputParams() = default;
    explicit ScriptedInputParams(std::map<std::uint32_t, std::string> answers)
        : fAnswers(std::move(answers)) {}

    CharBuffer* GetNamedParam(RequestParamKeyword code, void*) const override;
    int Asked(RequestParamKeyword code) const;

    std::map<std::uint32_t, std::string> fAnswers;
    mutable std::map<std::uint32_t, int> fAsked;
};

// The factory the tests install: plain scripted sets answering nothing.
WebInputParams* NewScriptedInputParams(SessionInfo* session);

// Installs NewScriptedInputParams for a block and puts the previous factory back.
class StInputFactory {
public:
    explicit StInputFactory(WebInputParams::Creator creator = &NewScriptedInputParams)
        : fPrevious(WebInputParams::sWebInputParamsCreator) {
        WebInputParams::sWebInputParamsCreator = creator;
    }
    ~StInputFactory() { WebInputParams::sWebInputParamsCreator = fPrevious; }

private:
    WebInputParams::Creator fPrevious;
};

// A data source that records every call (operation name and, for actions, the session) and answers
// scripted names; its search fills the session's result set with the scripted rows (one column per
// name in fColumns, one text value per cell).
class RecordingDataSource : public DataSource {
public:
    struct Call {
        std::string operation;
        SessionInfo* session = nullptr;
    };

    char const* GetModuleName() const override { return fName.c_str(); }
    bool GetDataSourceExists(HostRec const* host, char const* name, int* error) const override;
    int GetDataSourceCount(HostRec const* host, int* error) const override;
    void GetDataSourceNames(HostRec const* host, DataSourceNames& names, int* error) const override;
    void GetTableNames(HostRec const* host, DatabaseRec const* database, DataSourceNames& names,
                       int* error) const override;
    int DoWebSearch(SessionInfo* session) override;
    int DoWebAdd(SessionInfo* session) override;

    std::string fName = "recording";
    std::vector<std::string> fDatabases;
    std::vector<std::string> fTables;
    std::vector<std::u16string> fColumns;
    std::vector<std::vector<std::u16string>> fRows;
    mutable std::vector<Call> fCalls;
};

// A thread root execution state with a request context registered as the thread's root; counts the
// values alive at the start and expects the same count at the end.
class ActionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    SessionInfo* Session() const { return fSession; }
    OPExecState* State() const { return fState.get(); }

    // A counted text value released at the end of the test.
    Variant* Text(char16_t const* text);
    Variant* Keep(Variant* value);

private:
    int fStartCount = 0;
    std::unique_ptr<TExecState> fState;
    SessionInfo* fSession = nullptr;
    std::vector<Variant*> fKept;
    std::unique_ptr<StInputFactory> fFactory;
};

// The parameter set held by an 'Inpt' value.
inline WebInputParams* Params(Variant* value) {
    return value && value->type == kDBInputType ? static_cast<WebInputParams*>(value->value.payload)
                                                : nullptr;
}

}  // namespace orvik::test
