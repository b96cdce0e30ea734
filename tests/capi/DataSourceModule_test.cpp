// Data-source modules through the real loader: the scripted test module answers the actions that
// requests run through the security check and the gate, and logs what it read through the interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi/CAPIDataSourceProxy.h"
#include "capi/InternalMySQLDS.h"
#include "capi/orvik_internal.h"
#include "data/OXAuthentication.h"
#include "data/TagRegistry.h"
#include "data/support/GateTest.h"
#include "foundation/osPermFileRef.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/ActionRecords.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik::test {
namespace {

// A shared library driven by a text script plays the data-source module, and its log, the
// request's output records and the return codes are checked against each other. The fixture opens
// the library itself to reach its script and log functions, while LoadModules has TagRegistry load
// it from its folder. An action then goes through Begin, which clears the request, the settings of
// fields, keys and limits, and Run, which resolves and executes it; TakeLog afterwards shows what
// that execution did. The last tests call the character set conversions directly, with the site's
// session supplying converter tags.
constexpr char kModule[] = ORVIK_TEST_CAPI_DS_MODULE_DIR "scripted_ds.so";

// A row line carries a number and then one cell per column: in row 7, `red,green` belongs to tags,
// `S;M;L` to sizes and `first;second` to the portal column. Rows 8 and 9 hold the edge cases of
// lists: `a,,b` must give an empty middle value, and `a,` nothing after its comma.
constexpr char kShop[] = R"(database shop
schema public
schema archive
table items
column id long
column name TEXT
column tags TEXT nulls list=red|green|blue
column sizes TEXT repeat=3
column Portal::note TEXT
row 7 | 7 | Widget | red,green | S;M;L | first;second
row 8 | 8 | Gadget | a,,b | XL |
row 9 | 9 | Gizmo | a, | | only
database depot
table bins
column id long
)";

class DataSourceModuleTest : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        InstallDataSourceInterface();
        // The loader's walk of the module folder needs the layer's current directory.
        osSetCurrentPlatformSpecificPath("/tmp/");
        // RTLD_NOW makes an unresolved function fail here, where dlerror can name it, instead of
        // at its first call. RTLD_LOCAL keeps the module's symbols out of the global lookup, so
        // the fixture fetches them by dlsym on this handle.
        fHandle = ::dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(fHandle, nullptr) << ::dlerror();
        fLoad = reinterpret_cast<void (*)(char const*)>(::dlsym(fHandle, "scripted_ds_load"));
        fTakeLog = reinterpret_cast<char const* (*)()>(::dlsym(fHandle, "scripted_ds_log"));
        fRegister = reinterpret_cast<void (*)()>(::dlsym(fHandle, "registerOrvikModule"));
        // dlsym answers null for a missing name, so the pointers are checked before Script calls
        // through one of them.
        ASSERT_TRUE(fLoad && fTakeLog && fRegister);
        Script(kShop);
        HostRow(DataSourceRow("ScriptedDS"), "h1");
        HostRow(DataSourceRow("ScriptedMySQLDS"), "h2");
        OXMakeAdminSession(Request());
        // The loader keeps the module loaded from an earlier test of the process, whose end logged
        // its proxies' last actions: they are not this test's.
        TakeLog();
    }
    void TearDown() override {
        GateTest::TearDown();  // the registry goes first: its proxies end their module
        // Closing the handle before the base class has torn down could unmap functions that the
        // ending proxies still call. The handle is null when dlopen failed, because GoogleTest
        // runs TearDown even after a fatal failure in SetUp.
        if (fHandle) ::dlclose(fHandle);
    }

    // A test that wants other behaviour passes the whole script again with its lines added, not
    // the added lines alone.
    void Script(char const* text) { fLoad(text); }
    // Taking the log also empties it, so a call whose result is dropped marks the point from which
    // the next one reports.
    std::string TakeLog() { return fTakeLog(); }
    // Loads the module folder with the real loader; the module registers its two data sources.
    void LoadModules() {
        SessionInfo* site = SessionInfo::GetSiteSession(static_cast<int>(Site()));
        TagRegistry::SetModuleFolder(ORVIK_TEST_CAPI_DS_MODULE_DIR);
        // This registry object is needed only for the walk of the folder: the data sources it
        // registers are still found by Source() after it has gone out of scope.
        TagRegistry registry(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
        registry.RegisterTags();
        EnableDatabases("ScriptedDS");
        TakeLog();
    }
    DataSource* Source() { return Registry()->FindModule(CharBuffer("ScriptedDS", -1)); }

    // Run looks at the result code before it executes, so a code left by an earlier action could
    // pass for a refusal of this one. Fields, keys and limits belong after this call, since it
    // resets the input record.
    void Begin(std::int32_t code, char const* table = "items", char const* database = "shop") {
        Request()->SetResultCode(0);
        Request()->SetResultMessage(u"");
        Input()->Reset();
        Output()->Reset();
        Action(code, database, table);
    }
    // The setup may refuse the action by setting a result code, which is returned without
    // executing anything. The log is emptied between setup and execution, so what TakeLog gives
    // after a completed run comes from Execute alone.
    int Run() {
        OXRequestSetup(Request(), false, true);
        if (Request()->GetResultCode() != 0) return Request()->GetResultCode();
        TakeLog();
        Request()->Execute(nullptr);
        return Request()->GetResultCode();
    }
    // Collects the values of one cell as UTF-8: a missing list gives an empty vector, a null entry
    // `<null>`. `related` picks the related row of a portal column, counted from 0, and stays -1
    // for plain columns.
    std::vector<std::string> Values(long row, char const* column, long related = -1) {
        std::vector<std::string> out;
        var_list_t_* values = Output()->GetFieldValues(row, related, icu::UnicodeString(column), 0);
        for (unsigned i = 0; values && i < values->size(); ++i) {
            Variant* v = (*values)[i].Get();
            out.push_back(v ? Utf8(icu::UnicodeString(v->GetString(nullptr))) : "<null>");
        }
        return out;
    }

    void* fHandle = nullptr;
    void (*fLoad)(char const*) = nullptr;
    char const* (*fTakeLog)() = nullptr;
    void (*fRegister)() = nullptr;
};

TEST_F(DataSourceModuleTest, RegistrationInitialisesAndListsAndARefusedProxyEnds) {
    SessionInfo* site = SessionInfo::GetSiteSession(static_cast<int>(Site()));
    TagRegistry::SetModuleFolder(ORVIK_TEST_CAPI_DS_MODULE_DIR);
    TagRegistry registry(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
    registry.RegisterTags();
    // Each data source: action 0, then its databases and their tables for the registry.
    std::string const log = TakeLog();
    // rfind from position 0 is a test of the prefix: only the beginning of the log is fixed here,
    // and the lines that follow it are left open.
    EXPECT_EQ(log.rfind("action 0\naction 3\n", 0), 0u) << log;
    EXPECT_NE(Source(), nullptr);
    EXPECT_NE(Registry()->FindModule(CharBuffer("ScriptedMySQLDS", -1)), nullptr);

    // Without a registry nothing accepts the proxies: each sees only its beginning and its end.
    SetDataSourceRegistry(nullptr);
    // The module's entry point is called directly, without the loader. It offers two data sources,
    // so the four expected lines are two pairs of action 0 and action 1.
    fRegister();
    SetDataSourceRegistry(Registry());
    EXPECT_EQ(TakeLog(), "action 0\naction 1\naction 0\naction 1\n");
}

TEST_F(DataSourceModuleTest, EachActionCodeReachesItsAction) {
    LoadModules();
    struct {
        std::int32_t code;
        int result;
        char const* action;  // the first log line; null: the function is not called
    } const cases[] = {
        {kActionSearch, 0, "action 5"},     {kActionFindAll, 0, "action 18"},
        {kActionShow, 0, "action 9"},       {kActionAdd, 0, "action 6"},
        {kActionUpdate, -1728, "action 7"}, {kActionDelete, -1728, "action 8"},
        {kActionDuplicate, 0, "action 15"}, {kActionImage, 0, "action 17"},
        {kActionSQL, 0, "action 10"},       {kActionScripts, -802, nullptr},
        {kActionNothing, 0, "action 14"},
    };
    // Update and delete are begun without a key: the function is still called, as the logged
    // action shows, and the action ends in -1728. Scripts are the opposite case, since the proxy
    // answers -802 itself and the log stays empty.
    for (auto const& c : cases) {
        Begin(c.code);
        EXPECT_EQ(Run(), c.result) << c.code;
        std::string const log = TakeLog();
        if (c.action)
            EXPECT_EQ(log.substr(0, log.find('\n')), c.action) << c.code;
        else
            EXPECT_EQ(log, "") << c.code;
    }
}

TEST_F(DataSourceModuleTest, NamesOfDatabasesStandWhenTheFunctionFailsButTablesAndSchemasDoNot) {
    LoadModules();
    HostRec host;
    host.fName = "h1";
    host.fPort = "1";
    DatabaseRec shop;
    shop.fName = "shop";
    DataSource* source = Source();
    ASSERT_NE(source, nullptr);
    // The numbers are the module's action codes, 3 for databases, 4 for tables and 12 for schemas,
    // the same ones that the `fail` lines of the script below name.
    auto list = [&](int which) {
        DataSourceNames names;
        if (which == 3) source->GetDataSourceNames(&host, names, nullptr);
        if (which == 4) source->GetTableNames(&host, &shop, names, nullptr);
        if (which == 12) source->GetSchemaNames(&host, &shop, names, nullptr);
        return Names(names);
    };
    EXPECT_EQ(list(3), (std::vector<std::string>{"shop", "depot"}));
    EXPECT_EQ(list(4), std::vector<std::string>{"items"});
    EXPECT_EQ(list(12), (std::vector<std::string>{"public", "archive"}));
    EXPECT_EQ(source->GetDataSourceCount(&host, nullptr), 2);
    EXPECT_TRUE(source->GetDataSourceExists(&host, "depot", nullptr));
    EXPECT_FALSE(source->GetDataSourceExists(&host, "nowhere", nullptr));

    // Each added line makes one action end in -5. The two database names survive the failure,
    // while the table and schema lists come back empty, so a caller cannot tell a failed listing
    // of tables from an empty database by the names alone.
    Script((std::string(kShop) + "fail 3 -5\nfail 4 -5\nfail 12 -5\n").c_str());
    EXPECT_EQ(list(3), (std::vector<std::string>{"shop", "depot"}));
    EXPECT_TRUE(list(4).empty());
    EXPECT_TRUE(list(12).empty());
}

TEST_F(DataSourceModuleTest, AProxyWithoutFunctionAnswersNothing) {
    // With no function to call, the proxy has to answer from its own defaults: false, 0 and no
    // names, with -802 for scripts as the one error among them.
    CAPIDataSourceProxy empty;
    HostRec host;
    DataSourceNames names;
    EXPECT_FALSE(empty.GetDataSourceExists(&host, "shop", nullptr));
    EXPECT_EQ(empty.GetDataSourceCount(&host, nullptr), 0);
    empty.GetDataSourceNames(&host, names, nullptr);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(empty.DoWebSearch(Request()), 0);
    EXPECT_EQ(empty.DoWebScripts(Request()), -802);
    // Registration accepts a null function too, and the source is then found by its name like any
    // other.
    EXPECT_EQ(orvik_registerDSModule("NoFunction", nullptr), 0);
    DataSource* registered = Registry()->FindModule(CharBuffer("NoFunction", -1));
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->DoWebShow(Request()), 0);
}

TEST_F(DataSourceModuleTest, WhatTheModuleReadsOfASearch) {
    // The `probe` line makes the module try calls that the interface must refuse; their -9956
    // answers appear among the expected log lines.
    Script((std::string(kShop) + "probe\n").c_str());
    LoadModules();
    Begin(kActionSearch);
    Input()->fLogicalOp = kLogicalOr;
    Input()->fSkipRecords = 0;
    Input()->SetMaxRecs(5);
    Field(u"Name", u"Wid\u00e9", kOpBeginsWith);
    // A field without a text must reach the module as null, logged as `(null)`, and not as an
    // empty string.
    Field(u"tags", nullptr, kOpEquals);
    Input()->AddSortField(u"name", 1);
    Input()->AddReturnField(u"id");
    Key(u"id", u"7");
    ASSERT_EQ(Run(), 0) << ResultMessage();
    std::string const log = TakeLog();
    // Operators arrive as four-character codes padded with spaces, such as `OR  ` and `=   `. The
    // log writes a byte above ASCII as an escape: the accented letter arrives as the single byte
    // E9, which is ISO-8859-1, since this script names no character set.
    for (char const* line :
         {"  database shop defaults=0 user= password=", "  host h1:1 user=u", "  schema ",
          "  table items op 'OR  ' skip 0 max 5 id -1", "  field Name=Wid\\xE9 'bgwt'",
          "  field tags=(null) '=   '", "  find NAME=Wid\\xE9", "  sort name 1 (one text)", "  return id",
          "  key id=7", "  return(-1) -9956", "  row of one more field -9956"})
        EXPECT_NE(log.find(std::string(line) + "\n"), std::string::npos) << line << " in\n" << log;
    // The refused row leaves its text as the request's message although the action itself returned
    // 0, so a message alone does not mean that the action failed.
    EXPECT_EQ(ResultMessage(),
              "orvik_addResultRow: The number of input columns in the row did not match the number of actual "
              "columns.");
    EXPECT_EQ(Output()->GetNumRows(), 0) << "no row matched, and the refused one was not appended";
}

TEST_F(DataSourceModuleTest, RowsWithRecordIDsValueListsRepeatsAndPortals) {
    LoadModules();
    Begin(kActionFindAll);
    ASSERT_EQ(Run(), 0) << ResultMessage();
    ASSERT_EQ(Output()->GetNumRows(), 3);
    EXPECT_EQ(Output()->fFoundCount, 3);
    EXPECT_EQ(std::vector<int>(Output()->fRecordIDs.begin(), Output()->fRecordIDs.end()),
              (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(Values(0, "tags"), (std::vector<std::string>{"red", "green"}));
    EXPECT_EQ(Values(1, "tags"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(Values(2, "tags"), std::vector<std::string>{"a"}) << "a final comma adds nothing";
    // These are the values the column declares, red, green and blue, whatever the rows hold: row 7
    // uses two of them and row 8 others.
    EXPECT_EQ(Output()->GetNumListValues(icu::UnicodeString(u"tags")), 3);
    long const sizes = Output()->GetFieldNum(icu::UnicodeString(u"sizes"));
    EXPECT_TRUE(Output()->GetRepeats(sizes));
    EXPECT_EQ(Output()->GetRepeatSize(sizes), 3);
    ResultColumnList* repeats = Output()->GetFieldRepeats(0, -1, icu::UnicodeString(u"sizes"));
    ASSERT_NE(repeats, nullptr);
    EXPECT_EQ(repeats->size(), 3u);
    // The cell `first;second` becomes two related rows, numbered from 0, so related row 1 holds
    // `second`.
    EXPECT_EQ(Output()->GetNumRelationalValues(0, icu::UnicodeString(u"Portal::note")), 2);
    EXPECT_EQ(Values(0, "Portal::note", 1), std::vector<std::string>{"second"});
    // Column 0 is id, declared without `nulls`; column 2 is tags, declared with it.
    EXPECT_FALSE(Output()->GetFieldNullsOK(0));
    EXPECT_TRUE(Output()->GetFieldNullsOK(2));
}

TEST_F(DataSourceModuleTest, ShowNamesAndTheRefusals) {
    Script((std::string(kShop) + "probe\n").c_str());
    LoadModules();
    Begin(kActionShow);
    ASSERT_EQ(Run(), 0);
    // The probe's column comes after those of the script, so it is looked up as the last one and
    // not by a fixed index.
    long const last = Output()->GetNumFields() - 1;
    icu::UnicodeString name;
    Output()->GetFieldName(last, name);
    EXPECT_EQ(Utf8(name), "nulls two");
    EXPECT_FALSE(Output()->GetFieldNullsOK(last)) << "nulls are allowed by exactly 1";

    HostRec host;
    host.fName = "h1";
    DataSourceNames names;
    Source()->GetDataSourceNames(&host, names, nullptr);
    EXPECT_EQ(Names(names).back(), "caf\xE9 \x1A") << "a character outside ISO-8859-1 becomes the substitute";

    // Every call refuses a missing token, record or context.
    orvik_value_t record{};
    int count = 0;
    EXPECT_EQ(orvik_getInputColumnCount(nullptr, &count), -9956);
    // This state has no session, so the calls have no request to work on. The one made below has
    // the request, and there the refusals come from the arguments: an index past the input
    // columns, a key that was not given, and a null record.
    TExecState bare(nullptr);
    EXPECT_EQ(orvik_getTableName(&bare, &record), -9956);
    EXPECT_EQ(orvik_addColumnInfo(&bare, "x", 1, 0, 0), -9956);
    EXPECT_EQ(orvik_addDataSourceResult(nullptr, "x"), -9956);
    TExecState state(nullptr);
    state.session = Request();
    EXPECT_EQ(orvik_getInputColumn(&state, 99, &record), -9956);
    EXPECT_EQ(orvik_getPrimaryKeyColumn(&state, &record), -9956) << "no key field";
    EXPECT_EQ(orvik_getTableName(&state, nullptr), -9956);
}

TEST_F(DataSourceModuleTest, TheSQLStatementArrivesInTheResultCharacterSet) {
    LoadModules();
    struct {
        char const* charset;
        char const* seen;
    } const cases[] = {
        {"ISO-8859-1", "  sql SQL SELECT '\\xE9'"},           {"utf8", "  sql SQL SELECT '\\xC3\\xA9'"},
        {"Utf-8", "  sql SQL SELECT '\\xC3\\xA9'"},           {"", "  sql SQL SELECT '\\xE9'"},
        {"no-such-charset", "  sql SQL SELECT '\\xC3\\xA9'"},
    };
    for (auto const& c : cases) {
        Begin(kActionSQL, nullptr);
        // The statement is given as UTF-8, where the letter is the two bytes C3 A9. An ISO-8859-1
        // or empty name turns them into the single byte E9; both spellings of UTF-8 and an unknown
        // name leave the two bytes as they are.
        Input()->fSQLStatement = "SELECT '\xC3\xA9'";
        OXRequestSetup(Request(), false, true);
        // The steps of Run are written out here because the character set has to be put in place
        // between setup and execution, where nothing the setup does to the output record can
        // replace it.
        Output()->fDefaultCharset = c.charset;
        TakeLog();
        Request()->Execute(nullptr);
        std::string const log = TakeLog();
        EXPECT_NE(log.find(std::string(c.seen) + "\n"), std::string::npos) << c.charset << ":\n" << log;
    }
}

TEST_F(DataSourceModuleTest, ValuesCrossCharacterSetsBothWays) {
    Script((std::string(kShop) + "charset UTF8\n").c_str());
    LoadModules();
    // Out: the search value in the module's character set; in: a decomposed letter arrives composed.
    Begin(kActionAdd);
    Field(u"name", u"Caf\u00e9 e\u0301", kOpBeginsWith);
    ASSERT_EQ(Run(), 0) << ResultMessage();
    std::string const log = TakeLog();
    EXPECT_NE(log.find("  field name=Caf\\xC3\\xA9 e\\xCC\\x81 'bgwt'\n"), std::string::npos) << log;
    // The log shows the second letter going out still decomposed, as `e` and CC 81. It is composed
    // on the way back, so the same text returns with one code point in that place.
    EXPECT_EQ(Values(0, "name"), std::vector<std::string>{"Caf\u00e9 \u00e9"});
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// A tag of the site compiled from page text.
var_ref_t_ CompiledTag(SessionInfo* site, std::string const& body) {
    var_ref_t_ tag(Variant::_NewUChars(u"", 0));
    // The value starts as an empty text, so it must become a code value before GetCode is used to
    // compile into it.
    tag->SetType(kCodeType, nullptr);
    tag->GetCode()->Compile(site, body.data(), static_cast<int>(body.size()), "converter");
    tag->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
    return tag;
}

// The bytes of the conversion of `value`, the block freed.
std::string Out(void* token, Variant* value, char const* charset, bool* owned) {
    unsigned length = 0;
    char* block = handleExternalConversion(token, value, charset, &length, owned);
    std::string out = block ? std::string(block, length) : "<null>";
    // The block is deleted whatever `owned` says, so this helper fits only conversions that
    // allocate their result. A bytes value hands out its own buffer with `owned` false, and
    // passing one here would free memory that the value still holds.
    delete[] block;
    return out;
}

TEST_F(DataSourceModuleTest, ConversionsThroughTheLibraryAndTheSitesConverters) {
    LoadModules();  // the site's tags, which converter tags use
    TExecState state(nullptr);
    state.session = Request();
    var_ref_t_ text(Variant::_NewUChars(u"caf\u00e9", -1));
    var_ref_t_ empty(Variant::_NewUChars(u"", 0));
    // Starting at 99 lets the later checks for 0 prove that the conversion wrote the length.
    unsigned length = 99;
    bool owned = false;
    EXPECT_EQ(Out(&state, text.Get(), "", &owned), "caf\xE9");
    EXPECT_TRUE(owned);
    EXPECT_EQ(Out(&state, text.Get(), nullptr, &owned), "caf\xC3\xA9")
        << "no name: the default converter, UTF-8";
    // An empty text still yields a block, holding just the terminator with a length of 0, and the
    // caller must delete it. Null is thus left to mean that the conversion failed.
    char* nothing = handleExternalConversion(&state, empty.Get(), "UTF-8", &length, &owned);
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(nothing[0], 0);
    EXPECT_EQ(length, 0u);
    delete[] nothing;
    EXPECT_EQ(handleExternalConversion(nullptr, text.Get(), "no-such-set", &length, &owned), nullptr);
    EXPECT_EQ(length, 0u);
    orvik_value_t record{};
    ASSERT_EQ(orvik_handleExternalConversion(&state, text.Get(), "UTF-8", &record), 0);
    EXPECT_EQ(std::string(record.name, record.nameSize), "caf\xC3\xA9") << "freed with the token";
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(orvik_handleExternalConversion(&state, text.Get(), "UTF-8", nullptr), -9956);

    auto in = [&](char const* data, unsigned size, char const* charset, unsigned type) {
        var_ref_t_ value(handleInternalConversion(&state, data, size, charset, type));
        return value->type == kNullType ? std::string("<null>")
                                        : Utf8(icu::UnicodeString(value->GetString(nullptr)));
    };
    EXPECT_EQ(in(nullptr, 0, "UTF-8", kStringType), "<null>");
    EXPECT_EQ(in("caf\xE9", 4, "", kStringType), "caf\u00e9");
    EXPECT_EQ(in("e\xCC\x81", 3, "UTF-8", kStringType), "\u00e9") << "composed to NFC";
    EXPECT_EQ(in("e\xCC\x81", 3, nullptr, kStringType), "\u00e9");
    // ASCII is taken as it is; a text with anything above it goes through the converter.
    EXPECT_EQ(in("Smith & Jones <7>", 17, "UTF-8", kStringType), "Smith & Jones <7>");
    EXPECT_EQ(in("", 0, "UTF-8", kStringType), "");
    // The `e` before the mark is itself ASCII, so the plain run cannot simply be cut off at the
    // first byte above it: letter and mark have to meet for NFC to compose them.
    EXPECT_EQ(in("ab cde\xCC\x81", 8, "UTF-8", kStringType), "ab cd\u00e9");
    EXPECT_EQ(in("ab\xFF", 3, "UTF-8", kStringType), "ab\uFFFD") << "a broken sequence replaced";
    // Longer texts are read sixteen bytes at a time, the rest byte by byte.
    std::string const ascii = "0123456789abcdef0123456789ABCDEF<&>";
    auto const size = [](std::string const& text) { return static_cast<unsigned>(text.size()); };
    EXPECT_EQ(in(ascii.c_str(), size(ascii), "UTF-8", kStringType), ascii);
    std::string const wide = ascii.substr(0, 10) + "e\xCC\x81" + ascii.substr(10, 20);
    EXPECT_EQ(in(wide.c_str(), size(wide), "UTF-8", kStringType),
              ascii.substr(0, 10) + "\u00e9" + ascii.substr(10, 20));
    std::string const latin = ascii.substr(0, 30) + "caf\xE9";
    EXPECT_EQ(in(latin.c_str(), size(latin), "ISO-8859-1", kStringType), ascii.substr(0, 30) + "caf\u00e9");
    EXPECT_EQ(in("no such", 7, "no-such-set", kStringType), "<null>") << "no converter anywhere: null";

    // The site's converters: a tag per character set, named without regard to letter case.
    SessionInfo* site = SessionInfo::GetSiteSession(static_cast<int>(Site()));
    // The tag returns its second parameter and then its first, so the expected `x-ROT of abc`
    // shows that a converter is given the name as the caller spelt it, not the `X-Rot` under which
    // it is stored.
    var_ref_t_ converting = CompiledTag(site, "[return: params->get(2) + ' of ' + params->first]");
    var_ref_t_ failing = CompiledTag(site, "[fail: -1234, 'no conversion']");
    {
        // The site's variables are changed under its write lock, and the braces release it before
        // the conversions below look the table up.
        StSessionWriteLock hold(site);
        Variant* table = (*site->GetVariables()->GetMap())[u"__internal_converters__"].AssureVar(nullptr);
        table->SetType(kMapType, nullptr);
        (*table->GetMap())[u"X-Rot"].Assign(converting, nullptr);
        (*table->GetMap())[u"x-broken"].Assign(failing, nullptr);
    }
    EXPECT_EQ(in("abc", 3, "x-ROT", kStringType), "x-ROT of abc");
    EXPECT_EQ(in("abc", 3, "X-Broken", kStringType), "<null>") << "what the failing tag left";

    Variant* kept = nullptr;
    ASSERT_EQ(orvik_handleInternalConversion(&state, "abc", 3, "UTF-8", kStringType, &kept), 0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Utf8(icu::UnicodeString(kept->GetString(nullptr))), "abc") << "kept by the token";
    EXPECT_EQ(orvik_handleInternalConversion(&state, "abc", 3, "UTF-8", kStringType, nullptr), -9956);
}

TEST_F(DataSourceModuleTest, BytesCrossAsTheyAre) {
    LoadModules();  // the site's tags: the bytes type among them
    TExecState state(nullptr);
    state.session = Request();
    // The four bytes are no valid UTF-8 and include a zero byte, so a pass through a character set
    // converter or a stop at the terminator would change the result.
    std::string const raw("x\0\xFF\xC3", 4);
    for (unsigned type : {0x626C6F62u, 0x50494354u}) {  // 'blob', 'PICT'
        var_ref_t_ value(handleInternalConversion(&state, raw.data(), 4, "UTF-8", type));
        ASSERT_TRUE(value->IsA(kBytesTypeName)) << type;
        EXPECT_EQ(
            std::string(value->GetBytes(&state), static_cast<std::size_t>(value->GetBytesLength(&state))),
            raw);
    }

    // Out: a bytes value's own buffer, whatever the character set, and nothing handed out.
    var_ref_t_ bytes(NewVariant(&state));
    bytes->SetBytes(&state, raw.data(), 4);
    for (char const* charset : {"UTF-8", "", "no-such-set"}) {
        unsigned length = 0;
        // `owned` starts true and the length at 0, so both checks below prove that the conversion
        // set them.
        bool owned = true;
        char* block = handleExternalConversion(&state, bytes.Get(), charset, &length, &owned);
        // The same pointer comes back, not a copy, so there is nothing to delete and the block
        // must not be used after `bytes` is gone.
        EXPECT_EQ(block, bytes->GetBytes(&state)) << charset;
        EXPECT_EQ(length, 4u);
        EXPECT_FALSE(owned);
    }
    orvik_value_t record{};
    ASSERT_EQ(orvik_handleExternalConversion(&state, bytes.Get(), "UTF-8", &record), 0);
    EXPECT_EQ(record.name, bytes->GetBytes(&state));
    EXPECT_EQ(record.nameSize, 4u);

    // The site's converters: bytes in, and only bytes out count.
    SessionInfo* site = SessionInfo::GetSiteSession(static_cast<int>(Site()));
    var_ref_t_ typeOf = CompiledTag(site, "[return: params->first->type + '/' + params->first->size]");
    var_ref_t_ toBytes = CompiledTag(site, "[return: (bytes: params->first + '!')]");
    var_ref_t_ toText = CompiledTag(site, "[return: params->first + '!']");
    {
        StSessionWriteLock hold(site);
        // The same three tags go into both tables: the internal one serves data coming in, the
        // external one values going out.
        for (char16_t const* name : {u"__internal_converters__", u"__external_converters__"}) {
            Variant* table = (*site->GetVariables()->GetMap())[name].AssureVar(nullptr);
            table->SetType(kMapType, nullptr);
            (*table->GetMap())[u"x-type"].Assign(typeOf, nullptr);
            (*table->GetMap())[u"x-bytes"].Assign(toBytes, nullptr);
            (*table->GetMap())[u"x-text"].Assign(toText, nullptr);
        }
    }
    var_ref_t_ seen(handleInternalConversion(&state, raw.data(), 4, "x-type", kStringType));
    // The converter tag received a bytes value of size 4, although the caller asked for a string:
    // what comes in is not decoded before the site's converter sees it.
    EXPECT_EQ(Utf8(icu::UnicodeString(seen->GetString(nullptr))), "bytes/4");
    var_ref_t_ text(Variant::_NewUChars(u"ab", -1));
    bool owned = false;
    EXPECT_EQ(Out(&state, text.Get(), "x-bytes", &owned), "ab!");
    EXPECT_TRUE(owned);
    // The conversion before left this true, so it is reset to show that a refused answer does not
    // claim a block.
    owned = false;
    EXPECT_EQ(Out(&state, text.Get(), "x-text", &owned), "<null>") << "a text is no answer";
    EXPECT_FALSE(owned);
    EXPECT_NE(orvik_typeIsA(&state, text.Get(), ORVIK_TYPE_NULL), 0)
        << "asking for bytes made the text no parent";
}

}  // namespace
}  // namespace orvik::test
