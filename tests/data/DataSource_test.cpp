/*
 * Checks what the base data source answers when nothing is overridden, how a recording subclass
 * answers through a base pointer, and how the record types start out and copy. The base class
 * refuses web operations with -609 and leaves its output arguments alone. The recording source
 * logs its operations in call order together with the session, and a search leaves its rows in
 * that session's output set, where the test reads them back.
 */
#include "data/DataSource.h"

#include <gtest/gtest.h>

#include <cstring>

#include "records/DataSourceRec.h"
#include "records/WebOutputParams.h"
#include "support/DataTest.h"

namespace orvik::test {
namespace {

using icu::UnicodeString;
using DataSourceTest = ActionTest;

TEST_F(DataSourceTest, APlainDataSourceAnswersNotAvailableEverywhere) {
    DataSource plain;
    HostRec host;
    DatabaseRec database;
    EXPECT_STREQ(plain.GetModuleName(), "null data source module");
    EXPECT_STREQ(kNullDSModule, "null data source module");
    EXPECT_TRUE(plain.IsModuleName("NULL DATA SOURCE MODULE"));
    EXPECT_FALSE(plain.IsModuleName(""));

    DataSourceNames names;
    names.push_back(CharBuffer("kept", -1));
    // Two passes, because the error slot is optional: the calls must work with a null pointer as
    // well as report -609 through a real one.
    for (bool withSlot : {false, true}) {
        int error = 0;
        int* target = withSlot ? &error : nullptr;
        EXPECT_FALSE(plain.GetDataSourceExists(&host, "db", target));
        EXPECT_EQ(plain.GetDataSourceCount(&host, target), 0);
        plain.GetDataSourceNames(&host, names, target);
        plain.GetTableNames(&host, &database, names, target);
        plain.GetSchemaNames(&host, &database, names, target);
        // In the pass without a slot nothing holds the address of error, so it keeps its 0.
        EXPECT_EQ(error, withSlot ? -609 : 0);
    }
    EXPECT_EQ(names.size(), 1u) << "nothing appended, nothing cleared";

    // One table of member pointers covers the web operations, which share a signature. The object
    // is a plain DataSource, so the base bodies run.
    for (int (DataSource::*action)(SessionInfo*) :
         {&DataSource::DoWebSearch, &DataSource::DoWebAdd, &DataSource::DoWebDuplicate,
          &DataSource::DoWebUpdate, &DataSource::DoWebDelete, &DataSource::DoWebShow,
          &DataSource::DoWebScripts, &DataSource::DoWebSQL, &DataSource::DoGetImageCell})
        EXPECT_EQ((plain.*action)(Session()), -609);
    EXPECT_FALSE(plain.SupportsFeature("db", DataSourceFeature::kSelectsByRecordID));

    // Both arguments start with recognisable values, so a call that merely cleared them would show
    // up as 0 or an empty text.
    long code = 5;
    CharBuffer message("kept", -1);
    plain.GetLastError(&code, &message);
    EXPECT_EQ(code, 5);
    EXPECT_STREQ(message.Data(), "kept");
}

TEST_F(DataSourceTest, TheRecordingDataSourceAnswersThroughTheInterface) {
    auto source = std::make_unique<RecordingDataSource>();
    source->fDatabases = {"shop", "blog"};
    source->fTables = {"items"};
    source->fColumns = {u"id", u"title"};
    source->fRows = {{u"1", u"Lamp"}, {u"2", u"Desk"}};
    DataSource* asBase = source.get();
    HostRec host;
    DatabaseRec database;

    // Both listings append to the same vector: shop and blog take places 0 and 1, items lands at
    // 2. The size is asserted first because names[2] is read next.
    DataSourceNames names;
    asBase->GetDataSourceNames(&host, names, nullptr);
    asBase->GetTableNames(&host, &database, names, nullptr);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_STREQ(names[2].Data(), "items");
    EXPECT_TRUE(asBase->GetDataSourceExists(&host, "blog", nullptr));
    EXPECT_TRUE(asBase->IsModuleName("RECORDING"));

    EXPECT_EQ(asBase->DoWebSearch(Session()), 0);
    // The payload is an untyped pointer, so the cast holds only because the session's output value
    // carries a WebOutputParams here.
    auto* out = static_cast<WebOutputParams*>(Session()->GetOutputParams(nullptr)->value.payload);
    EXPECT_EQ(out->GetNumRows(), 2);
    // Column name and text are both given in another case than stored: TITLE finds title, and desk
    // matches Desk.
    EXPECT_TRUE(out->MatchesFieldValue(u"TITLE", u"desk", 1, 0));
    EXPECT_EQ(out->RecordID(1), 2);
    EXPECT_EQ(asBase->DoWebDelete(Session()), -609)
        << "what the subclass does not override stays unavailable";
    // Two listings, the existence question and the search make four. IsModuleName leaves no entry,
    // and the delete ran in the base class, so the search is at index 3.
    ASSERT_EQ(source->fCalls.size(), 4u);
    EXPECT_EQ(source->fCalls[3].operation, "search");
    EXPECT_EQ(source->fCalls[3].session, Session());
}

TEST_F(DataSourceTest, RecordsStartEmptyAndCopyIndependently) {
    DatabaseRec fresh;
    EXPECT_EQ(fresh.fID, 0u);
    EXPECT_EQ(fresh.fHostID, 0u);
    EXPECT_FALSE(fresh.fEnabled);
    EXPECT_FALSE(fresh.fAlwaysUseDefaults);
    for (CharBuffer const* text :
         {&fresh.fName, &fresh.fAlias, &fresh.fUsername, &fresh.fPassword, &fresh.fExtra,
          &fresh.fFilterSearch, &fresh.fFilterAdd, &fresh.fFilterUpdate, &fresh.fSQLStop})
        EXPECT_EQ(text->Length(), 0);

    // Declared before the records that point to it, so it is destroyed after them.
    RecordingDataSource module;
    DataSourceRec source;
    source.fName = "recording";
    source.fModule = &module;
    source.fHostIDs.push_back(4);
    DataSourceRec copy(source);
    copy.fHostIDs.push_back(5);
    copy.fName = "other";
    EXPECT_EQ(copy.fModule, &module) << "the data source object is shared";
    EXPECT_EQ(source.fHostIDs.size(), 1u);
    EXPECT_STREQ(source.fName.Data(), "recording");

    TableRec table;
    EXPECT_TRUE(table.fFields.empty());
    FieldRec field;
    field.fName = "title";
    field.fRights = kFieldAllowSearch | kFieldExactUpdate;
    table.fFields[CharBuffer("title", -1)] = field;
    TableRec tableCopy = table;
    // TITLE finds the entry stored as title instead of adding one, so only body is new and the
    // copy ends with two fields, while the original keeps its single field and its rights.
    tableCopy.fFields[CharBuffer("TITLE", -1)].fRights = 0;
    tableCopy.fFields[CharBuffer("body", -1)] = FieldRec();
    EXPECT_EQ(table.fFields.size(), 1u);
    EXPECT_EQ(tableCopy.fFields.size(), 2u) << "field names compare without case";
    EXPECT_EQ(table.fFields.at(CharBuffer("Title", -1)).fRights, kFieldAllowSearch | kFieldExactUpdate);

    // The extra text is copied by length, bytes and all.
    DatabaseRec database;
    // The zero at index 1 would end a copy made by string length after one byte, hence the length
    // check and memcmp. The differing pointers below show that the copy has a buffer of its own.
    char const bytes[] = {'a', 0, 'b', '\xff'};
    database.fExtra = CharBuffer(bytes, 4);
    DatabaseRec databaseCopy = database;
    ASSERT_EQ(databaseCopy.fExtra.Length(), 4);
    EXPECT_EQ(std::memcmp(databaseCopy.fExtra.Data(), bytes, 4), 0);
    EXPECT_NE(databaseCopy.fExtra.Data(), database.fExtra.Data());
}

}  // namespace
}  // namespace orvik::test
