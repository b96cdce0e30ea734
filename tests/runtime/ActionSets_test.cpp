// Current and named action sets of request contexts, swaps, disposal and the kept connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capi/orvik.h"
#include "data/support/DataTest.h"
#include "records/DataSourceRec.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/ActionRecords.h"

namespace orvik::test {
namespace {

using icu::UnicodeString;
using ActionSetsTest = ActionTest;

// What the module function saw when it was asked to close its connection, and every action it got.
struct CloseRecord {
    int calls = 0;  // closes
    // Read from the session during the close call, so it shows which connection was current at
    // that moment.
    void* connectionSeen = nullptr;
    SessionInfo* session = nullptr;
    datasource_action_t action = kDSActionNothing;
    std::vector<int> actions;
};
// A module function is a plain function pointer with no room for a test object, so its record
// lives here, one for each thread. It outlasts a single test, which is why tests assign a fresh
// CloseRecord before they count.
thread_local CloseRecord tClose;

// Notes each action in order, but looks at the session only for a close. The token is taken to be
// the execution state; when it is null, the session and connection are recorded as null.
int RecordingModule(void* token, datasource_action_t action, orvik_value_t const*) {
    auto* state = static_cast<OPExecState*>(token);
    tClose.actions.push_back(action);
    if (action != kDSActionCloseConnection) return 0;
    ++tClose.calls;
    tClose.action = action;
    tClose.session = state ? state->session : nullptr;
    tClose.connectionSeen = tClose.session ? tClose.session->GetDSConnection() : nullptr;
    return 0;
}

// Does nothing but have another address than RecordingModule. A close sent here would leave tClose
// unchanged, so a rising count proves that the recording function was the one called.
int OtherModule(void*, datasource_action_t, orvik_value_t const*) {
    return 0;
}

// A module that drops its connection while closing it.
int ReentrantModule(void* token, datasource_action_t action, orvik_value_t const* param) {
    // Recording has to come first: after SetDSConnection(nullptr) the session would no longer show
    // the connection being closed.
    RecordingModule(token, action, param);
    if (action == kDSActionCloseConnection)
        static_cast<OPExecState*>(token)->session->SetDSConnection(nullptr);
    return 0;
}

TEST_F(ActionSetsTest, CurrentSetsAreMadeOnceAndChildrenStartFromTheParent) {
    Variant* in = Session()->GetInputParams(nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->type, kDBInputType);
    // An empty name and a null name both mean the current set, and asking again returns the same
    // value instead of making another.
    EXPECT_EQ(Session()->GetInputParams(u""), in);
    EXPECT_EQ(Session()->GetInputParams(nullptr), in);
    Variant* out = Session()->GetOutputParams(nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->type, kDBOutputType);
    EXPECT_EQ(Session()->GetOutputParams(nullptr), out);
    // Filled in before the child exists, so the child's first set has something to copy.
    Params(in)->SetResponseFile("parent.html");
    Params(in)->SetClientIP("1.2.3.4");

    StSessionInfo child(Session());
    Variant* childIn = child->GetInputParams(nullptr);
    ASSERT_NE(childIn, nullptr);
    EXPECT_NE(childIn, in) << "a child has a set of its own";
    EXPECT_STREQ(Params(childIn)->fResponseFile->Data(), "parent.html") << "copied from the parent's";
    EXPECT_STREQ(Params(childIn)->fClientIP->Data(), "1.2.3.4");
    EXPECT_NE(child->GetOutputParams(nullptr), out) << "result sets are never taken from the parent";
}

TEST_F(ActionSetsTest, WithoutAFactoryThereIsNoParameterSet) {
    // With a null factory neither the current nor a named input set can be made, and callers get
    // null. Output sets do not depend on the factory, so the last check still expects one.
    StInputFactory none(nullptr);
    StSessionInfo child(Session());
    EXPECT_EQ(child->GetInputParams(nullptr), nullptr);
    EXPECT_EQ(child->GetInputParams(u"named"), nullptr);
    EXPECT_NE(child->GetOutputParams(nullptr), nullptr);
}

TEST_F(ActionSetsTest, SharingSessionsUseTheParentUnlessItIsASiteSession) {
    StSessionInfo middle(Session());
    // The parent here is an ordinary session, not a site session, so the flag takes effect and
    // both getters answer with the parent's sets.
    StSessionInfo sharing(middle.Get());
    sharing->SetFlags(kSessionSharesParams);
    EXPECT_EQ(sharing->GetInputParams(nullptr), middle->GetInputParams(nullptr));
    EXPECT_EQ(sharing->GetOutputParams(nullptr), middle->GetOutputParams(nullptr));
    // A copy of the slot, not a reference, so the pointers from before the swap can be compared
    // after the swap is undone.
    InlineResults const before = middle->GetCurrentSets();
    sharing->SwapParams(u"x");
    EXPECT_EQ(middle->GetSavedSets().size(), 1u) << "the swap went to the parent";
    EXPECT_TRUE(sharing->GetSavedSets().empty());
    sharing->UnSwapParams(u"x");
    EXPECT_TRUE(middle->GetSavedSets().empty());
    EXPECT_EQ(middle->GetCurrentSets().fInput, before.fInput);

    // Below a site session the flag is ignored: own sets, swaps do nothing.
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    StSessionInfo top(site);
    top->SetFlags(kSessionSharesParams);
    Variant* own = top->GetInputParams(nullptr);
    ASSERT_NE(own, nullptr);
    // Looks at the slot directly, because GetInputParams would make a set on first use and so
    // spoil the check.
    EXPECT_EQ(site->GetCurrentSets().fInput, nullptr) << "nothing was made in the shared site session";
    // With a site session as parent there is nowhere to swap to: nothing is saved and the
    // session's own set stays current.
    top->SwapParams(u"x");
    EXPECT_TRUE(top->GetSavedSets().empty());
    EXPECT_EQ(top->GetInputParams(nullptr), own);
}

TEST_F(ActionSetsTest, SwapAndUnswapKeepTheNamedSetsInTheThreadRoot) {
    Params(Session()->GetInputParams(nullptr))->SetResponseFile("current.html");
    StSessionInfo inline_(Session());
    // Both sets are made before the swap, so there are known pointers that must come back after
    // it.
    Variant* earlierIn = inline_->GetInputParams(nullptr);
    Variant* earlierOut = inline_->GetOutputParams(nullptr);

    inline_->UnSwapParams(u"x");  // nothing saved: nothing happens
    EXPECT_EQ(inline_->GetCurrentSets().fInput, earlierIn);

    // Puts the current sets aside and makes the sets of "x" current. From here to the matching
    // UnSwapParams, the null name reaches the named set.
    inline_->SwapParams(u"x");
    Variant* namedIn = inline_->GetInputParams(nullptr);
    ASSERT_NE(namedIn, nullptr);
    EXPECT_NE(namedIn, earlierIn);
    EXPECT_STREQ(Params(namedIn)->fResponseFile->Data(), "current.html")
        << "a named set starts from the current action's";
    // Changes the named set while it is current; the lookup through "X" and "F" further down must
    // find this field.
    Params(namedIn)->AddSearchField(u"f", Text(u"v"), kOpEquals);
    inline_->GetCurrentSets().fHost = new HostRec;  // what the action adds goes back with the sets
    // Remembered now, since after the unswap the slot shows the earlier sets again.
    HostRec* host = inline_->GetCurrentSets().fHost;
    inline_->UnSwapParams(u"x");

    EXPECT_EQ(inline_->GetCurrentSets().fInput, earlierIn);
    EXPECT_EQ(inline_->GetCurrentSets().fOutput, earlierOut);
    // The entry is looked for in the fixture's session and not in inline_, because named sets are
    // kept by the thread root and so outlive the child that filled them.
    NamedActionSets* named = Session()->GetNamedActionSets();
    ASSERT_NE(named, nullptr);
    ASSERT_EQ(named->size(), 1u);
    InlineResults stored = Session()->GetParams(u"X");
    EXPECT_EQ(stored.fInput, namedIn) << "names compare without case";
    EXPECT_EQ(stored.fHost, host);
    EXPECT_EQ(inline_->GetParams(u"x").fInput, namedIn) << "children ask the thread root";
    EXPECT_EQ(inline_->GetInputParams(u"x"), namedIn);
    EXPECT_EQ(Params(inline_->GetInputParams(u"X"))->GetSearchFieldValuesCount(u"F"), 1);
    EXPECT_EQ(inline_->GetOutputParams(u"x"), stored.fOutput);

    // A null name returns the root's own current sets. The HostRec was added to the sets of "x",
    // so none may show up here.
    InlineResults current = Session()->GetParams(nullptr);
    EXPECT_EQ(current.fInput, Session()->GetCurrentSets().fInput);
    EXPECT_EQ(current.fHost, nullptr);
}

TEST_F(ActionSetsTest, DisposingASetClosesItsConnectionWhileItIsCurrent) {
    tClose = CloseRecord();
    StSessionInfo child(Session());
    InlineResults set;
    set.fInput = nullptr;
    set.fOutput = nullptr;
    // Just a number in pointer form: RecordingModule stores it and the test compares it, and
    // neither follows it.
    set.fConnection = reinterpret_cast<void*>(0x1234);
    set.fDSFunc = &RecordingModule;
    // Needed for the close to happen at all; a connection without a data-source record is dropped
    // without calling the module.
    set.fDataSource = new DataSourceRec;
    set.fTable = new TableRec;
    // Made beforehand, so the child has a current set that must be back in place after another set
    // was disposed.
    Variant* keep = child->GetOutputParams(nullptr);

    // The given set takes the current slot while its connection is closed, then the child's own
    // sets return. The argument is emptied as well, so the caller holds no pointers to disposed
    // records.
    child->DisposeInline(set);
    EXPECT_EQ(tClose.calls, 1);
    EXPECT_EQ(tClose.action, kDSActionCloseConnection);
    EXPECT_EQ(tClose.session, child.Get());
    EXPECT_EQ(tClose.connectionSeen, reinterpret_cast<void*>(0x1234))
        << "the set was current during the close";
    EXPECT_EQ(tClose.actions, (std::vector<int>{kDSActionInit, kDSActionCloseConnection, kDSActionEnd}))
        << "a data source that is no module's proxy closes through a temporary one";
    EXPECT_TRUE(set.IsEmpty());
    EXPECT_EQ(child->GetCurrentSets().fOutput, keep) << "DisposeInline puts the current sets back";

    // A module that drops the connection while closing it starts no second close.
    tClose = CloseRecord();
    InlineResults reentrant;
    reentrant.fConnection = reinterpret_cast<void*>(0x99);
    // This function calls SetDSConnection(nullptr) from inside the close, which would normally
    // close the old connection. The count must stay at 1, so the connection has to count as closed
    // before the module is called.
    reentrant.fDSFunc = &ReentrantModule;
    reentrant.fDataSource = new DataSourceRec;
    child->DisposeInline(reentrant);
    EXPECT_EQ(tClose.calls, 1);
    EXPECT_EQ(child->GetCurrentSets().fOutput, keep);
    // Disposing the current sets themselves leaves the slot empty.
    child->DisposeInlineNoSave(child->GetCurrentSets());
    // The plain DisposeInline puts back what was current; the NoSave form does not, so the session
    // is left without sets until they are asked for again.
    EXPECT_TRUE(child->GetCurrentSets().IsEmpty());
}

TEST_F(ActionSetsTest, TheKeptConnectionIsClosedWhenReplacedOrItsFunctionChanges) {
    tClose = CloseRecord();
    StSessionInfo child(Session());
    // The function is set before the connections, because changing it later closes and clears
    // whatever connection is kept.
    child->SetDatasourceFunc(&RecordingModule);
    EXPECT_EQ(child->GetDatasourceFunc(), &RecordingModule);
    child->SetDSConnection(reinterpret_cast<void*>(1));
    child->SetDSConnection(reinterpret_cast<void*>(2));
    EXPECT_EQ(tClose.calls, 0) << "without a data-source record nothing is closed";
    child->GetCurrentSets().fDataSource = new DataSourceRec;
    // Now that the data-source record exists, replacing 2 by 3 closes 2. The earlier step from 1
    // to 2 had no record and closed nothing.
    child->SetDSConnection(reinterpret_cast<void*>(3));
    EXPECT_EQ(tClose.calls, 1);
    EXPECT_EQ(tClose.connectionSeen, reinterpret_cast<void*>(2));
    child->SetDatasourceFunc(&RecordingModule);
    EXPECT_EQ(tClose.calls, 1) << "the same function keeps the connection";
    child->SetDatasourceFunc(&OtherModule);
    // The count went up although OtherModule is now set, so connection 3 was closed through the
    // old function, before the new one took its place.
    EXPECT_EQ(tClose.calls, 2);
    EXPECT_EQ(child->GetDSConnection(), nullptr);
    EXPECT_EQ(child->GetDatasourceFunc(), &OtherModule);
}

TEST_F(ActionSetsTest, AChildFindsTheParentsConnectionOnlyForTheSameHost) {
    StSessionInfo parent(Session());
    parent->SetDatasourceFunc(&RecordingModule);
    // Held by the parent only. The child never gets a connection of its own in this test, so each
    // non-null answer below comes from the parent.
    parent->SetDSConnection(reinterpret_cast<void*>(7));
    StSessionInfo child(parent.Get());
    EXPECT_EQ(child->GetDatasourceFunc(), &RecordingModule) << "inherited from the parent";
    // This call also makes the host records of both sessions. The next lines use fHost without a
    // null check and depend on that.
    EXPECT_EQ(child->GetDSConnection(), reinterpret_cast<void*>(7)) << "both hosts made empty: id 0";
    child->GetCurrentSets().fHost->fID = 3;
    EXPECT_EQ(child->GetDSConnection(), nullptr);
    // The hosts are compared on each request and not once: with 3 on one side the answer was null,
    // with 3 on both sides the connection is found again.
    parent->GetCurrentSets().fHost->fID = 3;
    EXPECT_EQ(child->GetDSConnection(), reinterpret_cast<void*>(7));
    // The host still matches here, so the differing function alone is enough to hold the
    // connection back.
    child->SetDatasourceFunc(&OtherModule);
    EXPECT_EQ(child->GetDSConnection(), nullptr) << "another function's connection is not handed out";
    parent->SetDSConnection(nullptr);
}

TEST_F(ActionSetsTest, ASessionEndingInsideASwapDisposesOnlyItsOwnSets) {
    // Created with new instead of the scoped helper, because it has to be deleted in the middle of
    // the test while a swap is open.
    auto* inline_ = new SessionInfo(Session());
    // Makes a current input set, so the swap has one to put aside and the destructor has one to
    // dispose.
    inline_->GetInputParams(nullptr);
    inline_->SwapParams(u"open");
    Params(inline_->GetInputParams(nullptr))->AddSearchField(u"f", nullptr, kOpEquals);
    inline_->UnSwapParams(u"open");
    // Opens the swap a second time and leaves it open. At the delete, the current sets are those
    // of "open", which the root owns, while the session's own sets are the saved ones.
    inline_->SwapParams(u"open");
    delete inline_;  // the named sets stay with the thread root
    InlineResults named = Session()->GetParams(u"open");
    ASSERT_NE(named.fInput, nullptr);
    // One field, added once before the first unswap: the stored set survived both the second swap
    // and the end of the session.
    EXPECT_EQ(Params(named.fInput)->GetSearchFieldValuesCount(u"f"), 1);
}

TEST_F(ActionSetsTest, UnswappingUnderAnotherNameDoesNotShareSetsBetweenEntries) {
    StSessionInfo inline_(Session());
    // The set opened as "a" is stored under "b" and then used again under that name. If "a" still
    // pointed to it as well, replacing the entry of "a" at the end would free a set that "b" still
    // uses.
    inline_->SwapParams(u"a");
    inline_->UnSwapParams(u"b");
    inline_->SwapParams(u"b");
    inline_->UnSwapParams(u"b");
    inline_->SwapParams(u"c");
    inline_->UnSwapParams(u"a");  // the old entry of "a" is disposed; nothing is freed twice
    // One entry each for "a", "b" and "c", the three names that were swapped in.
    EXPECT_EQ(Session()->GetNamedActionSets()->size(), 3u);
    // The fixture's leak check covers the values; the records are checked by the sanitizers.
}

TEST_F(ActionSetsTest, AnOverwrittenEntryKeepsWhatAnOpenSwapStillHolds) {
    StSessionInfo outer(Session());
    outer->SwapParams(u"x");
    // The set that the outer swap made current. It must stay alive until the outer unswap,
    // whatever happens to the entry "x" meanwhile.
    Variant* held = outer->GetInputParams(nullptr);
    ASSERT_NE(held, nullptr);
    {
        // A child of the outer session with the same thread root, so both work on the same named
        // entries. It ends with this block, before the outer swap is closed.
        StSessionInfo inner(outer.Get());
        inner->SwapParams(u"y");
        inner->UnSwapParams(u"x");  // replaces the entry the outer swap still uses
    }
    Params(held)->AddSearchField(u"still", nullptr, kOpEquals);  // freed here would be a use after free
    outer->UnSwapParams(u"x");
    // The outer unswap runs last and stores its own set under "x" again; the field added through
    // held proves it is that set and not the inner one.
    EXPECT_EQ(Params(Session()->GetInputParams(u"x"))->GetSearchFieldValuesCount(u"still"), 1);
}

// A scripted set that can be made like new for the next request.
class RenewableParams : public ScriptedInputParams {
public:
    // True reports that the set is like new and may stay in use. The test below relies on it when
    // it expects the same pointer after ResetRequestRoot.
    bool Renew() override {
        RenewFields();
        return true;
    }
};

WebInputParams* NewRenewableParams(SessionInfo*) {
    return new RenewableParams;
}

// Everything a set holds, as text.
std::string Describe(WebInputParams const& p) {
    // Null pointers, buffers without data and empty texts come out differently, as |null,
    // |'(none)' and |''. A renewed set therefore has to match a new one in that respect too, not
    // only look empty.
    std::string out = std::to_string(p.fAction) + "," + std::to_string(p.fLogicalOp);
    for (CharBuffer const* text : std::initializer_list<CharBuffer const*>{p.fDBName,
                                                                           p.fTableName,
                                                                           p.fSchemaName,
                                                                           p.fToken,
                                                                           p.fResponseFile,
                                                                           p.fDeleteResponseFile,
                                                                           p.fDuplicateResponseFile,
                                                                           p.fAddResponseFile,
                                                                           p.fUpdateResponseFile,
                                                                           p.fNoResultsErrorFile,
                                                                           p.fAddErrorFile,
                                                                           p.fUpdateErrorFile,
                                                                           p.fReqFieldMissingErrorFile,
                                                                           p.fSecurityErrorFile,
                                                                           p.fAnyErrorFile,
                                                                           p.fUserName,
                                                                           p.fPassword,
                                                                           p.fClientAddr,
                                                                           p.fClientIP,
                                                                           p.fClientType,
                                                                           p.fRealm,
                                                                           p.fReferer,
                                                                           &p.fDocumentPath,
                                                                           &p.fSQLStatement})
        out += text ? "|'" + std::string(text->Data() ? text->Data() : "(none)") + "'" : "|null";
    // Containers are compared by their number of entries only, which is enough against a new set
    // but would miss a changed entry.
    for (std::size_t n : {p.fPreScripts.size(), p.fPreSortScripts.size(), p.fPostScripts.size(),
                          p.fCookies.size(), p.fSearchFields.size(), p.fSortFields.size(),
                          p.fReturnFields.size(), p.fKeyFields.size(), p.fTokens.size()})
        out += "," + std::to_string(n);
    // The casts to long give the list a single element type, which the range loop needs.
    for (long n : {long(p.fTimeout), long(p.fRecordID), long(p.fSkipRecords), long(p.fMaxRecords),
                   long(p.fLocalClient)})
        out += "," + std::to_string(n);
    return out;
}

TEST_F(ActionSetsTest, ARequestRootsSetsAreMadeLikeNewForTheNextRequestUnlessHeldElsewhere) {
    StInputFactory renewable(&NewRenewableParams);
    // Built directly and never given to a session, so it serves as the measure for what a renewed
    // set must look like.
    RenewableParams const fresh;
    Variant* in = Session()->GetInputParams(nullptr);
    Variant* out = Session()->GetOutputParams(nullptr);
    WebInputParams* p = Params(in);
    ASSERT_NE(p, nullptr);
    // What one request's actions leave in its sets.
    p->fAction = kActionSearch;
    // From here on each kind of content is changed, such as numbers, texts and lists, so that
    // anything the reset forgets makes the two descriptions differ.
    p->fLogicalOp = kLogicalOr;
    *p->fDBName = "db";
    p->SetResponseFile("alice.orvik");
    p->SetAnyErrorFile("oops.orvik");
    p->SetClientIP("1.2.3.4");
    p->SetUserName("alice");
    p->SetToken("t");
    p->SetToken(CharBuffer("name", -1), CharBuffer("value", -1));
    p->AddSearchField(u"field", Text(u"x"), 0);
    p->AddSortField(u"field", 1);
    p->AddReturnField(u"field");
    p->AddPreScript("s", false);
    p->fDocumentPath = "/alice";
    p->fLocalClient = true;
    p->fSQLStatement = "select 1";
    p->SetMaxRecs(5);
    p->fRecordID = 7;
    // Points at the output set inside out, so it can be used after the reset only because out
    // itself is kept and renewed.
    auto* result = static_cast<WebOutputParams*>(out->value.payload);
    result->AddFieldName(u"field");
    result->fFoundCount = 3;
    result->fDefaultCharset = "latin1";
    result->CreatePictBuffer(4);
    tClose = CloseRecord();
    // The order matters: without the record the close would be skipped, and setting the function
    // after the connection could close it too early.
    Session()->GetCurrentSets().fDataSource = new DataSourceRec;
    Session()->SetDatasourceFunc(&RecordingModule);
    Session()->SetDSConnection(reinterpret_cast<void*>(0x77));

    // Closes the connection, drops the records and renews both sets in place, so the same values
    // serve the next request.
    Session()->ResetRequestRoot();
    EXPECT_EQ(tClose.calls, 1) << "the kept connection is closed";
    EXPECT_EQ(Session()->GetCurrentSets().fConnection, nullptr);
    EXPECT_EQ(Session()->GetCurrentSets().fDataSource, nullptr);
    EXPECT_EQ(Session()->GetInputParams(nullptr), in) << "the same set, made like new";
    EXPECT_EQ(Describe(*Params(in)), Describe(fresh));
    EXPECT_EQ(Session()->GetOutputParams(nullptr), out);
    EXPECT_EQ(result->GetNumFields(), 0);
    EXPECT_EQ(result->fFoundCount, 0);
    EXPECT_EQ(result->fPictBuffer, nullptr);
    EXPECT_EQ(result->fDefaultCharset.Length(), 0);

    // A set something else holds keeps what it has; the next request gets a new one.
    in->Retain();
    Params(in)->SetResponseFile("held.orvik");
    Session()->ResetRequestRoot();
    EXPECT_STREQ(Params(in)->fResponseFile->Data(), "held.orvik");
    Variant* next = Session()->GetInputParams(nullptr);
    // The reference taken above keeps the old set alive, so its address cannot be reused and a
    // different pointer really means a new set.
    EXPECT_NE(next, in);
    EXPECT_EQ(Describe(*Params(next)), Describe(fresh));
    in->Release(nullptr);

    // A class that cannot renew its sets gets new ones.
    StInputFactory plain;
    // Removes the renewable set first; otherwise it would still be current and the plain factory
    // would not be asked for one.
    Session()->DisposeInlineNoSave(Session()->GetCurrentSets());
    Variant* scripted = Session()->GetInputParams(nullptr);
    Params(scripted)->SetResponseFile("scripted.orvik");
    Session()->ResetRequestRoot();
    // Checks the content and not the pointer, since a new set may be placed at the address of the
    // freed one.
    EXPECT_STREQ(Params(Session()->GetInputParams(nullptr))->fResponseFile->Data(), "");
}

// Everything a record holds, as text.
std::string Describe(DataSourceRec const& r) {
    // The module shows only as present or not, and the host IDs only by their number.
    return std::to_string(r.fID) + "," + std::to_string(r.fSiteID) + "," + r.fName.Data() + "," +
           std::to_string(r.fEnabled) + "," + std::to_string(r.fModule != nullptr) + "," +
           std::to_string(r.fHostIDs.size());
}
std::string Describe(HostRec const& r) {
    std::string out = std::to_string(r.fID) + "," + std::to_string(r.fDataSourceID) + "," +
                      std::to_string(r.fSiteID) + "," + std::to_string(r.fEnabled);
    // The length stands next to the text because Data() is read as a C string here and would hide
    // anything after a zero byte.
    for (CharBuffer const* text : {&r.fName, &r.fPort, &r.fUsername, &r.fPassword, &r.fSchema})
        out += std::string(",") + text->Data() + "/" + std::to_string(text->Length());
    return out;
}
std::string Describe(DatabaseRec const& r) {
    std::string out = std::to_string(r.fID) + "," + std::to_string(r.fDataSourceID) + "," +
                      std::to_string(r.fSiteID) + "," + std::to_string(r.fHostID) + "," +
                      std::to_string(r.fEnabled) + "," + std::to_string(r.fAlwaysUseDefaults);
    // Lengths alone are compared here, which is enough to show leftovers in buffers that should be
    // empty.
    for (CharBuffer const* text : {&r.fName, &r.fAlias, &r.fUsername, &r.fPassword, &r.fExtra,
                                   &r.fFilterSearch, &r.fFilterAdd, &r.fFilterUpdate, &r.fSQLStop})
        out += "," + std::to_string(text->Length());
    return out;
}
std::string Describe(TableRec const& r) {
    return std::to_string(r.fID) + "," + std::to_string(r.fDatabaseID) + "," + r.fName.Data() + "," +
           std::to_string(r.fEnabled) + "," + std::to_string(r.fFields.size()) + "," + r.fEncoding.Data();
}

// The records a request's action resolved to come back like new for the next action on the thread.
TEST_F(ActionSetsTest, DisposedRecordsComeBackLikeNew) {
    // Each of these helpers returns the record in the session's current sets and makes it if there
    // is none, so the changes below go to the records the reset will dispose.
    DataSourceRec* source = SessionDataSourceRec(Session());
    source->fID = 7;
    source->fName = "mysql";
    source->fEnabled = true;
    source->fHostIDs.push_back(3);
    HostRec* host = SessionHostRec(Session());
    host->fID = 3;
    host->fEnabled = true;
    for (CharBuffer* text : {&host->fName, &host->fPort, &host->fUsername, &host->fPassword, &host->fSchema})
        *text = "secret";
    DatabaseRec* database = SessionDatabaseRec(Session());
    database->fID = database->fHostID = 4;
    database->fAlwaysUseDefaults = true;
    database->fPassword = "secret";
    // Two bytes, a zero and an 'x'. Read as a C string it would look empty, and only the length of
    // 2 shows it.
    database->fExtra.Append("\0x", 2);
    TableRec* table = SessionTableRec(Session());
    table->fID = 5;
    table->fName = "people";
    // A thousand entries make the map grow well past its first size. Clearing a hash map usually
    // keeps its buckets, so the bucket count is checked separately below.
    for (int i = 0; i < 1000; ++i) table->fFields[CharBuffer(std::to_string(i).c_str(), -1)].fID = i;
    table->fEncoding = "latin1";

    Session()->ResetRequestRoot();
    // Read from the slot itself and before the helpers are called, as they would fill it again.
    EXPECT_EQ(Session()->GetCurrentSets().fHost, nullptr);
    EXPECT_EQ(SessionDataSourceRec(Session()), source) << "kept for the thread's next action";
    EXPECT_EQ(SessionHostRec(Session()), host);
    EXPECT_EQ(SessionDatabaseRec(Session()), database);
    EXPECT_EQ(SessionTableRec(Session()), table);
    // The records are the same objects as before, so each field has to match a newly made record
    // or the next action would see the last one's data.
    EXPECT_EQ(Describe(*source), Describe(DataSourceRec{}));
    EXPECT_EQ(Describe(*host), Describe(HostRec{}));
    EXPECT_EQ(Describe(*database), Describe(DatabaseRec{}));
    EXPECT_EQ(Describe(*table), Describe(TableRec{}));
    EXPECT_EQ(table->fFields.bucket_count(), TableRec{}.fFields.bucket_count()) << "a grown map is made anew";

    // Only one of each kind waits; a child's records go the same way.
    StSessionInfo child(Session());
    // Gives the child's table a name, then disposes the child's sets before the session's.
    // Whichever of the two table records is kept, the next one handed out must be blank.
    SessionTableRec(child.Get())->fName = "child";
    child->DisposeInlineNoSave(child->GetCurrentSets());
    Session()->DisposeInlineNoSave(Session()->GetCurrentSets());
    EXPECT_EQ(Describe(*SessionTableRec(Session())), Describe(TableRec{}));
}

TEST_F(ActionSetsTest, ConcurrentRequestsUsingOneSetNameNeverSeeEachOthersSets) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    // The common parent of the roots made by all threads, and so the place where their named sets
    // would mix if they were stored too far up.
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    std::atomic<int> failures{0};
    // Each thread adds one and then waits until all four have arrived, so the rounds overlap
    // instead of running one thread after another.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TExecState state(nullptr);
            auto* root = new SessionInfo(site);
            // Makes this session the thread's root before any child exists, so the children's
            // named sets are kept here and not in the site session.
            root->SetToRoot();
            state.session = root;
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // Gives "thread 0" to "thread 3", so a value shows which thread wrote it. Adding to
            // u'0' works for up to ten threads.
            UnicodeString const mine =
                UnicodeString(u"thread ") + UnicodeString(static_cast<UChar>(u'0' + t));
            for (int round = 0; round < kRounds; ++round) {
                // A new child in each round; only the root, and with it the set named "shared",
                // lasts from one round to the next.
                StSessionInfo inline_(root);
                inline_->SwapParams(u"shared");
                WebInputParams* params = Params(inline_->GetInputParams(nullptr));
                Variant* value = Variant::_NewUString(mine);
                params->AddSearchField(u"who", value, kOpEquals);
                inline_->UnSwapParams(u"shared");
                // Asked from the root after the unswap, which is when the set has been stored
                // under its name.
                WebInputParams* named = Params(root->GetInputParams(u"shared"));
                for (long i = 0; i < named->GetSearchFieldValuesCount(u"who"); ++i)
                    if (UnicodeString(named->GetNthSearchFieldValue(u"who", i)->GetString(nullptr)) != mine)
                        failures.fetch_add(1);
                // Each round adds one field to the set left by the round before: 1 after round 0,
                // 60 after round 59. A higher count means fields from elsewhere, a lower one means
                // a lost set.
                if (named->GetSearchFieldValuesCount(u"who") != round + 1) failures.fetch_add(1);
            }
            delete root;
        });
    }
    // The threads use this function's local variables by reference, so all of them must have ended
    // before the counter is read and the function returns.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(site->GetNamedActionSets(), nullptr) << "the site session holds no request's named sets";
}

}  // namespace
}  // namespace orvik::test
