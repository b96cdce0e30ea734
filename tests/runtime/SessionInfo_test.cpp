#include "runtime/SessionInfo.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <functional>
#include <string>
#include <thread>

#include "foundation/osError.h"
#include "runtime/CounterLookup.h"
#include "runtime/OPExecState.h"
#include "runtime/PrivateVar.h"
#include "runtime/SessionInfoMaps.h"
#include "value/SharedMap.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

using icu::UnicodeString;

// A private object that counts its destructions.
class CountingVar : public PrivateVar {
public:
    explicit CountingVar(int* destroyed) : fDestroyed(destroyed) {}
    ~CountingVar() override { ++*fDestroyed; }

private:
    int* fDestroyed;
};

// The entry of `name` in the session's own variables, or null.
Variant* OwnVar(SessionInfo* s, UnicodeString const& name) {
    var_hash_map_t_* map = s->GetVariables()->GetMap();
    auto it = map->find(name);
    return it == map->end() ? nullptr : it->second.Get();
}

Variant* SetVar(SessionInfo* s, UnicodeString const& name, char16_t const* text) {
    var_ref_t_& entry = (*s->GetVariables()->GetMap())[name];
    Variant* v = entry.AssureVar(nullptr);
    v->SetString(text, -1);
    return v;
}

class SessionInfoTest : public ::testing::Test {
protected:
    TExecState fState{nullptr};
};

TEST_F(SessionInfoTest, SetToRootCreatesTheStandardPageVariables) {
    StSessionInfo root(nullptr);
    EXPECT_EQ(root->SetToRoot(), root.Get());
    EXPECT_TRUE(root->IsThreadRoot());
    EXPECT_EQ(SessionInfo::GetRootSession(nullptr), root.Get());
    EXPECT_EQ(root->GetThreadID(), pthread_self());

    struct Row {
        UnicodeString name;
        unsigned int type;
        unsigned int flags;
    };
    Row const rows[] = {
        {kHTTPHeaderName, kStringType, 0},
        {kHTMLReplyName, kStringType, 0},
        {kResultCodeName, kIntegerType, kVarFrozenType},
        {kResultMessageName, kStringType, kVarFrozenType},
        {kAtEndName, kArrayType, 0},
        {kTagsName, kMapType, 0},
    };
    for (Row const& row : rows) {
        std::string utf8;
        SCOPED_TRACE(row.name.toUTF8String(utf8));
        Variant* v = OwnVar(root.Get(), row.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, row.type);
        EXPECT_EQ(v->flags & (kVarFrozenType | kVarFrozenValue), row.flags);
    }
    // "__tags__" is the tag map itself, not a copy or a reference value.
    EXPECT_EQ(OwnVar(root.Get(), kTagsName), root->GetTagRegistry());
    // The page output starts empty with room reserved for ordinary pages.
    UnicodeString* reply = root->GetHTMLReply();
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->isEmpty());
    EXPECT_GE(reply->getCapacity(), 0xF000);
    EXPECT_NE(dynamic_cast<AtEnd*>(root->GetPrivateVar("_at_end", false)), nullptr);
    ASSERT_NE(root->GetNamedActionSets(), nullptr);
}

TEST_F(SessionInfoTest, SecondSetToRootOnTheSameThreadThrows) {
    StSessionInfo first(nullptr);
    StSessionInfo second(nullptr);
    first->SetToRoot();
    for (SessionInfo* again : {first.Get(), second.Get()}) {
        try {
            again->SetToRoot();
            FAIL() << "no exception";
        } catch (osException const& e) {
            EXPECT_EQ(e.Code(), -10000);
            std::string const expected = "There is already a root SessionInfo. Thread id " +
                                         std::to_string(static_cast<unsigned long>(pthread_self()));
            EXPECT_EQ(std::string(e.Message()), expected);
        }
    }
    EXPECT_EQ(SessionInfo::GetRootSession(nullptr), first.Get());
    EXPECT_FALSE(second->IsThreadRoot());
}

TEST_F(SessionInfoTest, RemoveFromRootUndoesSetToRoot) {
    StSessionInfo root(nullptr);
    root->RemoveFromRoot();  // not a root yet: nothing
    root->SetToRoot();
    SetVar(root.Get(), u"mine", u"kept");
    root->RemoveFromRoot();
    EXPECT_FALSE(root->IsThreadRoot());
    EXPECT_EQ(root->GetThreadID(), SessionInfo::kNoThread);
    EXPECT_EQ(SessionInfo::GetRootSession(nullptr), nullptr);
    for (var_hash_key_t_ const* name :
         {&kHTTPHeaderName, &kTagsName, &kHTMLReplyName, &kResultCodeName, &kResultMessageName, &kAtEndName})
        EXPECT_EQ(OwnVar(root.Get(), *name), nullptr);
    EXPECT_NE(OwnVar(root.Get(), u"mine"), nullptr);
    // The thread may register a root again.
    root->SetToRoot();
    EXPECT_EQ(SessionInfo::GetRootSession(nullptr), root.Get());
}

TEST_F(SessionInfoTest, RemoveFromRootOnAnotherThreadFreesTheRegisteringThreadsEntry) {
    SessionInfo* root = new SessionInfo(nullptr);
    root->SetToRoot();
    std::thread other([root] {
        root->RemoveFromRoot();
        EXPECT_EQ(SessionInfo::GetRootSession(nullptr), nullptr);
    });
    other.join();
    EXPECT_FALSE(root->IsThreadRoot());
    // No entry may point at the session once it is gone.
    EXPECT_EQ(SessionInfo::GetRootSession(nullptr), nullptr);
    delete root;
    EXPECT_EQ(SessionInfo::GetRootSession(nullptr), nullptr);
}

TEST_F(SessionInfoTest, SiteSessionsAreMadeOnceAndFoundFromTheThreadRoot) {
    EXPECT_EQ(SessionInfo::GetSiteSession(-1), nullptr);  // no root on this thread
    SessionInfo* site = SessionInfo::GetSiteSession(7);
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(SessionInfo::GetSiteSession(7), site);
    EXPECT_EQ(site->GetParent(), nullptr);
    EXPECT_TRUE(site->IsSiteSession());
    EXPECT_FALSE(site->IsThreadRoot());
    EXPECT_NE(SessionInfo::GetSiteSession(8), site);

    StSessionInfo root(SessionInfo::GetSiteSession(1));
    root->SetToRoot();
    StSessionInfo inner(root.Get());
    EXPECT_EQ(SessionInfo::GetSiteSession(-1), SessionInfo::GetSiteSession(1));
    EXPECT_EQ(SessionInfo::GetRootSession(inner.Get()), root.Get());
    EXPECT_EQ(SessionInfo::GetRootSession(SessionInfo::GetSiteSession(1)), nullptr);
}

TEST_F(SessionInfoTest, AKeptRootHintAnswersAsTheWalkDoes) {
    StSessionInfo root(nullptr);
    root->SetToRoot();
    StSessionInfo middle(root.Get());
    StSessionInfo context(middle.Get());
    context->KeepRootHint();
    EXPECT_EQ(SessionInfo::GetRootSession(context.Get()), root.Get());
    // Its halt test sees the root's shutdown.
    TExecState state(nullptr);
    state.session = context.Get();
    EXPECT_FALSE(state.WasHalted());
    root->SetShutdown();
    EXPECT_TRUE(state.WasHalted());

    // A chain without a root keeps no hint: once a session of it becomes the root, it is found.
    StSessionInfo loose(nullptr);
    StSessionInfo below(loose.Get());
    below->KeepRootHint();
    EXPECT_EQ(SessionInfo::GetRootSession(below.Get()), nullptr);
    root->RemoveFromRoot();
    EXPECT_EQ(SessionInfo::GetRootSession(context.Get()), nullptr);
    loose->SetToRoot();
    EXPECT_EQ(SessionInfo::GetRootSession(below.Get()), loose.Get());
    EXPECT_EQ(SessionInfo::GetRootSession(context.Get()), nullptr);
    loose->RemoveFromRoot();
    // The old root made a root again is found again.
    root->SetToRoot();
    EXPECT_EQ(SessionInfo::GetRootSession(context.Get()), root.Get());
}

TEST_F(SessionInfoTest, DeletingAParentDeletesItsChildren) {
    int destroyed = 0;
    SessionInfo* parent = new SessionInfo(nullptr);
    SessionInfo* a = new SessionInfo(parent);
    SessionInfo* b = new SessionInfo(parent);
    SessionInfo* grandchild = new SessionInfo(a);
    for (SessionInfo* s : {a, b, grandchild}) s->AddPrivateVar("probe", new CountingVar(&destroyed));
    ASSERT_EQ(parent->GetChildren().size(), 2u);
    EXPECT_EQ(parent->GetChildren()[0], a);
    delete parent;
    EXPECT_EQ(destroyed, 3);
}

TEST_F(SessionInfoTest, DeletingAChildUnlinksItFromItsParent) {
    // An ordinary parent, a thread root and a site session keep their lists in different ways.
    StSessionInfo root(nullptr);
    root->SetToRoot();
    StSessionInfo ordinary(nullptr);
    SessionInfo* site = SessionInfo::GetSiteSession(30);
    for (SessionInfo* parent : {ordinary.Get(), root.Get(), site}) {
        SessionInfo* first = new SessionInfo(parent);
        SessionInfo* second = new SessionInfo(parent);
        SessionInfo* third = new SessionInfo(parent);
        delete second;  // out of nesting order
        ASSERT_EQ(parent->GetChildren().size(), 2u);
        EXPECT_EQ(parent->GetChildren()[0], first);
        EXPECT_EQ(parent->GetChildren()[1], third);
        delete third;
        delete first;
        EXPECT_TRUE(parent->GetChildren().empty());
    }
}

TEST_F(SessionInfoTest, VariableLookupsWalkTheParentChain) {
    SessionInfo* site = SessionInfo::GetSiteSession(2);
    Variant* siteVar = SetVar(site, u"site_only", u"s");
    StSessionInfo root(site);
    root->SetToRoot();
    StSessionInfo inline_(root.Get());
    StSessionInfo child(inline_.Get());

    Variant* rootVar = SetVar(root.Get(), u"shared", u"root");
    EXPECT_EQ(child->FindVarDeep(u"shared"), rootVar);
    EXPECT_EQ(child->FindVarDeep(u"SHARED"), rootVar);  // names ignore case
    EXPECT_EQ(child->FindVarDeep(u"site_only"), siteVar);
    EXPECT_EQ(child->FindVarDeep(u"nowhere"), nullptr);

    Variant* own = SetVar(child.Get(), u"Shared", u"child");
    EXPECT_EQ(child->FindVarDeep(u"shared"), own);  // hides the root's
    EXPECT_EQ(inline_->FindVarDeep(u"shared"), rootVar);

    // An entry without a value: the plain form makes one, the const form answers none in the
    // session itself and makes one in an ancestor.
    (*child->GetVariables()->GetMap())[u"empty"];
    (*root->GetVariables()->GetMap())[u"empty_up"];
    SessionInfo const* constChild = child.Get();
    EXPECT_EQ(constChild->FindVarDeep(u"empty"), nullptr);
    EXPECT_NE(constChild->FindVarDeep(u"empty_up"), nullptr);
    FoundVar const made = child->FindVarDeep(u"empty");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->type, kNullType);
    EXPECT_EQ(constChild->FindVarDeep(u"empty"), made);
}

TEST_F(SessionInfoTest, TagLookups) {
    SessionInfo* site = SessionInfo::GetSiteSession(3);
    Variant* siteTag = (*site->GetTagRegistry()->GetMap())[u"site_tag"].AssureVar(nullptr);
    StSessionInfo root(site);
    root->SetToRoot();
    StSessionInfo child(root.Get());
    Variant* rootTag = (*root->GetTagRegistry()->GetMap())[u"Mine"].AssureVar(nullptr);

    EXPECT_EQ(child->FindSubstitutionTagDeep(u"mine").Get(), rootTag);
    EXPECT_EQ(child->FindSubstitutionTagDeep(u"site_tag").Get(), siteTag);
    EXPECT_EQ(child->FindSubstitutionTagDeep(u"absent").Get(), nullptr);

    // Command tags are looked up at the top of the chain only.
    CommandTag* const siteCommand = reinterpret_cast<CommandTag*>(0x10);
    CommandTag* const childCommand = reinterpret_cast<CommandTag*>(0x20);
    (*site->GetCommandTagRegistry())[CharBuffer("-Search", -1)] = siteCommand;
    (*child->GetCommandTagRegistry())[CharBuffer("-own", -1)] = childCommand;
    EXPECT_EQ(child->FindCommandTagDeep(CharBuffer("-SEARCH", -1)), siteCommand);
    EXPECT_EQ(child->FindCommandTagDeep(CharBuffer("-own", -1)), nullptr);
    EXPECT_GE(StSessionInfo(nullptr)->GetCommandTagRegistry()->bucket_count(), 193u);
}

TEST_F(SessionInfoTest, LooperCount) {
    StSessionInfo s(nullptr);
    struct Row {
        char16_t const* name;
        long long last;  // -1: no array at all
        int expected;
    };
    Row const rows[] = {
        {u"one", 1, 0},
        {u"five", 5, 4},
        {u"zero", 0, 0},
        {u"plain", -1, 0},
        {u"big", 0x100000005LL, 4},  // only the low 32 bits
        {u"lowest", INT64_MIN, -1},  // wraps instead of overflowing
    };
    for (Row const& row : rows) {
        Variant* v = (*s->GetVariables()->GetMap())[row.name].AssureVar(nullptr);
        if (row.last == -1) {
            v->SetInt64(3);
        } else {
            v->SetType(kArrayType, nullptr);
            var_ref_t_ element(Variant::_NewInt(row.last));
            v->GetArray()->push_back(nullptr, element);
        }
        EXPECT_EQ(s->GetLooperCount(row.name), row.expected);
    }
    Variant* empty = (*s->GetVariables()->GetMap())[u"empty"].AssureVar(nullptr);
    empty->SetType(kArrayType, nullptr);
    EXPECT_EQ(s->GetLooperCount(u"empty"), 0);
    EXPECT_EQ(s->GetLooperCount(u"absent"), 0);
}

// The remembered entry answers what a fresh look-up would after each change between two calls: the
// stack pushed and popped, its variable assigned or removed and made again, another session on the
// same thread, a stack only a parent holds.
TEST_F(SessionInfoTest, LooperCountAtSeesEveryChange) {
    static char16_t const kStack[] = u"__counted__";
    StSessionInfo parent(nullptr);
    StSessionInfo s(parent.Get());
    var_hash_map_t_& map = *s->GetVariables()->GetMap();
    auto push = [](Variant* stack, long long n) {
        stack->SetType(kArrayType, nullptr);
        var_ref_t_ element(Variant::_NewInt(n));
        stack->GetArray()->push_back(nullptr, element);
    };
    auto counted = [&] {
        int const fresh = s->GetLooperCount(kStack);
        EXPECT_EQ(s->GetLooperCountAt(kStack), fresh);
        return fresh;
    };
    EXPECT_EQ(counted(), 0);
    Variant* stack = map[kStack].AssureVar(nullptr);
    push(stack, 3);
    EXPECT_EQ(counted(), 2);
    EXPECT_EQ(s->GetLooperCountAt(kStack), 2);  // now remembered
    push(stack, 7);
    EXPECT_EQ(counted(), 6);
    stack->GetArray()->pop_back(nullptr);
    EXPECT_EQ(counted(), 2);
    map[kStack].Set(Variant::_NewInt(5), nullptr);  // no longer an array
    EXPECT_EQ(counted(), 0);
    map.erase(kStack);
    EXPECT_EQ(counted(), 0);
    push((*parent->GetVariables()->GetMap())[kStack].AssureVar(nullptr), 9);
    EXPECT_EQ(counted(), 8);  // the parent's
    push(map[kStack].AssureVar(nullptr), 4);
    EXPECT_EQ(counted(), 3);  // made again: the own one hides the parent's
    StSessionInfo other(nullptr);
    EXPECT_EQ(other->GetLooperCountAt(kStack), 0);
    EXPECT_EQ(counted(), 3);
}

TEST_F(SessionInfoTest, EffectiveUserIsTheFirstWithAnId) {
    StSessionInfo top(nullptr);
    StSessionInfo middle(top.Get());
    StSessionInfo bottom(middle.Get());
    EXPECT_EQ(&bottom->GetUser(), &top->GetOwnUser());  // nobody has one: the topmost's empty block
    middle->GetOwnUser().fID = 9;
    EXPECT_EQ(&bottom->GetUser(), &middle->GetOwnUser());
    bottom->GetOwnUser().fID = 4;
    EXPECT_EQ(&bottom->GetUser(), &bottom->GetOwnUser());
}

TEST_F(SessionInfoTest, ResultsLandOnTheThreadRoot) {
    StSessionInfo root(SessionInfo::GetSiteSession(1));
    root->SetToRoot();
    StSessionInfo child(root.Get());
    EXPECT_EQ(child->GetResultCode(), 0);
    EXPECT_EQ(UnicodeString(child->GetResultMessage()), UnicodeString(u"No error"));

    child->SetResultCode(-1728);
    EXPECT_EQ(root->GetResultCode(), -1728);
    EXPECT_EQ(OwnVar(root.Get(), kResultCodeName)->GetInt64(), -1728);
    EXPECT_EQ(OwnVar(child.Get(), kResultCodeName), nullptr);
    EXPECT_EQ(UnicodeString(child->GetResultMessage()), UnicodeString(u"No records found"));

    child->SetResultMessage(u"Custom text");
    EXPECT_EQ(UnicodeString(root->GetResultMessage()), UnicodeString(u"Custom text"));
    child->SetResultMessage(u"");
    EXPECT_EQ(UnicodeString(root->GetResultMessage()), UnicodeString(u"No records found"));
    child->SetResultMessage(nullptr);
    EXPECT_EQ(UnicodeString(root->GetResultMessage()), UnicodeString(u"No records found"));

    // A code outside the table has no text of its own.
    child->SetResultCode(-12345);
    EXPECT_EQ(UnicodeString(root->GetResultMessage()), UnicodeString());

    // Nothing of it reached the site session.
    EXPECT_EQ(OwnVar(SessionInfo::GetSiteSession(1), kResultCodeName), nullptr);
}

TEST_F(SessionInfoTest, ResultsWithoutARootStayInTheSession) {
    StSessionInfo lone(nullptr);
    EXPECT_EQ(lone->GetResultCode(), 0);
    EXPECT_EQ(UnicodeString(lone->GetResultMessage()), UnicodeString());  // absent: empty
    lone->SetResultCode(-9956);
    lone->SetResultMessage(u"");
    EXPECT_EQ(lone->GetResultCode(), -9956);
    EXPECT_EQ(UnicodeString(lone->GetResultMessage()),
              UnicodeString(u"An invalid parameter was passed to a tag"));
}

TEST_F(SessionInfoTest, RefusedResultStoreDoesNotRecurse) {
    StSessionInfo root(nullptr);
    root->SetToRoot();
    fState.session = root.Get();
    OwnVar(root.Get(), kResultCodeName)->SetInt64(7);
    OwnVar(root.Get(), kResultCodeName)->flags |= kVarFrozenValue;
    root->SetResultCode(-9956);  // refused; the refusal's own store is dropped
    EXPECT_EQ(root->GetResultCode(), 7);
    EXPECT_NE(fState.flags.load() & kExecFailed, 0u);
    EXPECT_TRUE(UnicodeString(root->GetResultMessage()).startsWith(u"Attempt to modify a frozen value."));
    fState.session = nullptr;
}

TEST_F(SessionInfoTest, PageOutputAndHeaderGoToTheRoot) {
    StSessionInfo root(nullptr);
    root->SetToRoot();
    StSessionInfo child(root.Get());
    child->GetHTMLReply()->append(u"<p>");
    child->GetHTTPHeader()->append(u"X-A: 1");
    EXPECT_EQ(*root->GetHTMLReply(), UnicodeString(u"<p>"));
    EXPECT_EQ(*root->GetHTTPHeader(), UnicodeString(u"X-A: 1"));
    EXPECT_EQ(OwnVar(child.Get(), kHTMLReplyName), nullptr);
}

TEST_F(SessionInfoTest, PrivateVariables) {
    int destroyed = 0;
    StSessionInfo parent(nullptr);
    StSessionInfo child(parent.Get());
    auto* first = new CountingVar(&destroyed);
    auto* second = new CountingVar(&destroyed);
    child->AddPrivateVar("Marker", first);
    child->AddPrivateVar("Marker", first);  // the same object again: kept
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(child->GetPrivateVar("MARKER", false), first);
    child->AddPrivateVar("marker", second);  // same name in other case: the previous one goes
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(child->GetPrivateVar("marker", false), second);

    auto* up = new CountingVar(&destroyed);
    parent->AddPrivateVar("up", up);
    EXPECT_EQ(child->GetPrivateVar("up", false), nullptr);
    EXPECT_EQ(child->GetPrivateVar("up", true), up);

    child->ResetPrivateVars();
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(child->GetPrivateVar("marker", false), nullptr);
    EXPECT_EQ(child->GetPrivateVar("_at_end", false), nullptr);  // not a root: no runner

    StSessionInfo bare(nullptr);
    bare->ResetPrivateVars();  // no map: nothing, not even a runner
    EXPECT_EQ(bare->GetPrivateVar("_at_end", false), nullptr);
}

// A private object whose destructor adds and looks up others, as script code run by it may.
class MeddlingVar : public PrivateVar {
public:
    MeddlingVar(SessionInfo* s, int* destroyed) : fSession(s), fDestroyed(destroyed) {}
    ~MeddlingVar() override {
        fSession->AddPrivateVar("zz_later", new CountingVar(fDestroyed));
        fSession->AddPrivateVar("b_replaced", new CountingVar(fDestroyed));
        ++*fDestroyed;
    }

private:
    SessionInfo* fSession;
    int* fDestroyed;
};

TEST_F(SessionInfoTest, ResetPrivateVarsSurvivesDestructorsThatChangeTheMap) {
    int destroyed = 0;
    StSessionInfo s(nullptr);
    s->AddPrivateVar("a_meddler", new MeddlingVar(s.Get(), &destroyed));
    s->AddPrivateVar("b_replaced", new CountingVar(&destroyed));
    s->ResetPrivateVars();
    // The meddler, the object it replaced, and the replacement: the replacement was added during the
    // reset and stays until the next one, like the object it added under a new name.
    EXPECT_EQ(destroyed, 2);
    EXPECT_NE(s->GetPrivateVar("zz_later", false), nullptr);
    EXPECT_NE(s->GetPrivateVar("b_replaced", false), nullptr);
    s->ResetPrivateVars();
    EXPECT_EQ(destroyed, 4);
}

TEST_F(SessionInfoTest, CopyToSharesAllButTheRequestVariables) {
    StSessionInfo source(nullptr);
    StSessionInfo dest(nullptr);
    char16_t const* const excluded[] = {u"__http_header__", u"__tags__", u"__parent_context__"};
    for (char16_t const* name : excluded) SetVar(source.Get(), name, u"x");
    // Differs from an excluded name in case only: the exclusion compares exactly, so it is copied.
    Variant* casey = SetVar(source.Get(), u"__HTML_reply__", u"copied");
    Variant* plain = SetVar(source.Get(), u"plain", u"p");
    CommandTag* const command = reinterpret_cast<CommandTag*>(0x30);
    (*source->GetCommandTagRegistry())[CharBuffer("-op", -1)] = command;
    (*dest->GetCommandTagRegistry())[CharBuffer("-gone", -1)] = command;

    source->CopyTo(dest.Get());
    for (char16_t const* name : excluded) EXPECT_EQ(OwnVar(dest.Get(), name), nullptr);
    EXPECT_EQ(OwnVar(dest.Get(), u"plain"), plain);  // shared, not copied
    EXPECT_EQ(OwnVar(dest.Get(), u"__html_reply__"), casey);

    StSessionInfo exact(nullptr);
    StSessionInfo exactDest(nullptr);
    SetVar(exact.Get(), u"__html_reply__", u"x");
    exact->CopyTo(exactDest.Get());
    EXPECT_EQ(OwnVar(exactDest.Get(), u"__html_reply__"), nullptr);
    EXPECT_EQ(dest->GetTagRegistry(), source->GetTagRegistry());
    EXPECT_EQ(dest->FindCommandTagDeep(CharBuffer("-op", -1)), command);
    EXPECT_EQ(dest->FindCommandTagDeep(CharBuffer("-gone", -1)), nullptr);
}

TEST_F(SessionInfoTest, ResetVariablesOfARootRecreatesTheStandardVariables) {
    int destroyed = 0;
    StSessionInfo root(nullptr);
    root->SetToRoot();
    SetVar(root.Get(), u"user_var", u"v");
    (*root->GetTagRegistry()->GetMap())[u"tag"].AssureVar(nullptr);
    root->GetHTMLReply()->append(u"output");
    root->SetResultCode(-1);
    root->GetOutputFilters();
    root->AddPrivateVar("other", new CountingVar(&destroyed));

    root->ResetVariables();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(OwnVar(root.Get(), u"user_var"), nullptr);
    EXPECT_TRUE(root->GetTagRegistry()->GetMap()->empty());
    EXPECT_EQ(root->GetResultCode(), 0);
    Variant* code = OwnVar(root.Get(), kResultCodeName);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->type, kIntegerType);
    EXPECT_NE(code->flags & kVarFrozenType, 0u);
    EXPECT_TRUE(root->GetHTMLReply()->isEmpty());
    Variant* atEnd = OwnVar(root.Get(), kAtEndName);
    ASSERT_NE(atEnd, nullptr);
    EXPECT_EQ(atEnd->type, kArrayType);
    EXPECT_EQ(OwnVar(root.Get(), kTagsName), root->GetTagRegistry());
    EXPECT_NE(dynamic_cast<AtEnd*>(root->GetPrivateVar("_at_end", false)), nullptr);
    EXPECT_TRUE(root->GetOutputFilters().empty());
}

// A root's variables as text: each key in iteration order with its value's type, flags and text.
std::string DescribeVariables(SessionInfo* s) {
    std::string out;
    var_hash_map_t_* map = s->GetVariables()->GetMap();
    for (auto it = map->begin(); it != map->end(); ++it) {
        Variant const* v = it->second.Get();
        std::string key;
        it->first.toUTF8String(key);
        out += key + "=" +
               (v ? std::to_string(v->type) + "/" + std::to_string(v->flags.load() & kVarFrozenType) : "-");
        if (v && v->type == kStringType && v->text) v->text->toUTF8String(out);
        if (v && v->type == kIntegerType) out += std::to_string(v->GetInt64());
        if (v && v->type == kArrayType) out += "[" + std::to_string(v->GetArray()->size()) + "]";
        out += ";";
    }
    return out;
}

// However a request leaves the standard variables (emptied in place where only the map holds them),
// the next request's root reads as a new one, and a value something else holds keeps its content.
TEST_F(SessionInfoTest, AResetRootsVariablesReadAsANewRootsWhateverTheRequestLeft) {
    std::string fresh;
    {
        StSessionInfo root(nullptr);
        root->SetToRoot();
        fresh = DescribeVariables(root.Get());
        root->RemoveFromRoot();
    }
    struct Case {
        char const* what;
        void (*leave)(SessionInfo* root, var_ref_t_& held);
    } const cases[] = {
        {"output, header, code and message",
         [](SessionInfo* root, var_ref_t_&) {
             root->GetHTMLReply()->append(u"output");
             root->GetHTTPHeader()->append(u"HTTP/1.0 200 OK");
             root->SetResultCode(-5);
             root->SetResultMessage(u"failed");
             SetVar(root, u"page", u"v");
         }},
        {"output held elsewhere",
         [](SessionInfo* root, var_ref_t_& held) {
             root->GetHTMLReply()->append(u"output");
             held.Set(root->GetHTMLReplyValue(), nullptr);
         }},
        {"a standard name written again in other case",
         [](SessionInfo* root, var_ref_t_&) {
             root->GetVariables()->GetMap()->erase(kHTMLReplyName);
             SetVar(root, u"__HTML_REPLY__", u"spelled");
         }},
        {"a standard variable erased",
         [](SessionInfo* root, var_ref_t_&) { root->GetVariables()->GetMap()->erase(kAtEndName); }},
        {"more page variables than the reset notes in its walk",
         [](SessionInfo* root, var_ref_t_&) {
             for (int i = 0; i < 40; ++i)
                 SetVar(root, UnicodeString::fromUTF8("v" + std::to_string(i)), u"x");
         }},
        {"many variables",
         [](SessionInfo* root, var_ref_t_&) {
             for (int i = 0; i < 500; ++i)
                 SetVar(root, UnicodeString::fromUTF8("v" + std::to_string(i)), u"x");
         }},
    };
    for (Case const& c : cases) {
        StSessionInfo root(nullptr);
        root->SetToRoot();
        var_ref_t_ held;
        for (int request = 0; request < 2; ++request) {
            c.leave(root.Get(), held);
            root->ResetVariables();
            EXPECT_EQ(DescribeVariables(root.Get()), fresh) << c.what << ", request " << request;
        }
        if (held.Get()) {
            EXPECT_EQ(*held->text, UnicodeString(u"output")) << c.what;
            EXPECT_NE(held.Get(), root->GetHTMLReplyValue()) << c.what;
        }
        held.Remove(nullptr);
        root->RemoveFromRoot();
    }
}

// The page output emptied for the next request keeps the room it had, so that a page writing
// more than a short text does not grow it again on every request; one grown past a bound gives
// its room back.
TEST_F(SessionInfoTest, AResetRootsPageOutputKeepsItsRoomUpToABound) {
    constexpr int32_t kReserved = 0xF000;
    struct Case {
        char const* what;
        int32_t written;  // units the page writes
        bool kept;
    } const cases[] = {
        {"a short text", 6, true},
        {"a text longer than a short text's room", 3000, true},
        {"the reserved room filled", kReserved, true},
        {"past the bound", 4 * kReserved + 1, false},
    };
    for (Case const& c : cases) {
        StSessionInfo root(nullptr);
        root->SetToRoot();
        for (int request = 0; request < 2; ++request) {
            UnicodeString* reply = root->GetHTMLReply();
            ASSERT_NE(reply, nullptr);
            reply->append(UnicodeString(c.written, u'x', c.written));
            int32_t const room = reply->getCapacity();
            root->ResetVariables();
            reply = root->GetHTMLReply();
            ASSERT_NE(reply, nullptr);
            EXPECT_TRUE(reply->isEmpty()) << c.what << ", request " << request;
            if (c.kept)
                EXPECT_EQ(reply->getCapacity(), room) << c.what << ", request " << request;
            else
                EXPECT_LT(reply->getCapacity(), kReserved) << c.what << ", request " << request;
        }
        root->RemoveFromRoot();
    }
}

// Each standard entry erased and made again under other capitals, with other values.
void Respell(SessionInfo* root) {
    var_hash_map_t_* map = root->GetVariables()->GetMap();
    for (var_hash_key_t_ const* name :
         {&kHTTPHeaderName, &kHTMLReplyName, &kResultCodeName, &kResultMessageName, &kAtEndName}) {
        map->erase(name->Text());
        UnicodeString other(name->Text());
        (*map)[other.toUpper()];
    }
    SetVar(root, u"__HTTP_HEADER__", u"HTTP/1.0 404 Not Found");
    (*map)[u"__RESULT_CODE__"].AssureVar(nullptr)->SetInt64(9);
    SetVar(root, u"__RESULT_MESSAGE__", u"again");
}

// The request's results are asked after many times a request: each answer is the entry a search
// of the root's variables finds now, however they changed since the last question.
TEST_F(SessionInfoTest, TheRequestsResultsAreTheEntriesTheVariablesHoldNow) {
    auto expectAsSought = [](SessionInfo* root, char const* what) {
        Variant* header = OwnVar(root, kHTTPHeaderName);
        ASSERT_NE(header, nullptr) << what;
        EXPECT_EQ(root->GetHTTPHeader(), header->text) << what;
        Variant* reply = root->GetHTMLReplyValue();  // first: an entry without a value is given one
        EXPECT_EQ(reply, OwnVar(root, kHTMLReplyName)) << what;
        Variant* code = OwnVar(root, kResultCodeName);
        EXPECT_EQ(root->GetResultCode(), code ? static_cast<int>(code->GetInt64()) : 0) << what;
        Variant* message = OwnVar(root, kResultMessageName);
        if (message && message->text && !message->text->isEmpty()) {
            EXPECT_EQ(UnicodeString(root->GetResultMessage()), *message->text) << what;
        }
        auto const* runner = dynamic_cast<AtEnd*>(root->GetPrivateVar("_at_end", false));
        ASSERT_NE(runner, nullptr) << what;
        // An entry without a value is given one as a run would: something to run.
        var_hash_map_t_* map = root->GetVariables()->GetMap();
        auto const atEnd = map->find(kAtEndName.Text());
        auto const* handlers =
            atEnd != map->end() && atEnd->second.Get() ? atEnd->second->GetArray() : nullptr;
        EXPECT_EQ(runner->HasNothingToRun(), atEnd == map->end() || (handlers && handlers->size() == 0))
            << what;
    };
    struct Case {
        char const* what;
        void (*change)(SessionInfo* root);
    } const cases[] = {
        {"the entries erased and made again", Respell},
        {"the map grown past its list",
         [](SessionInfo* root) {
             for (int i = 0; i < 40; ++i)
                 SetVar(root, UnicodeString::fromUTF8("v" + std::to_string(i)), u"x");
         }},
        {"another entry erased", [](SessionInfo* root) { root->GetVariables()->GetMap()->erase(u"page"); }},
        {"a reset that keeps the standard values", [](SessionInfo* root) { root->ResetVariables(); }},
        {"a reset that makes them again",
         [](SessionInfo* root) {
             var_ref_t_ held(root->GetHTMLReplyValue());
             root->ResetVariables();
             held.Remove(nullptr);
         }},
        {"a reset after the entries were made again",
         [](SessionInfo* root) {
             Respell(root);
             root->ResetVariables();
         }},
    };
    for (Case const& c : cases) {
        StSessionInfo root(nullptr);
        root->SetToRoot();
        SetVar(root.Get(), u"page", u"v");
        root->GetHTTPHeader()->append(u"HTTP/1.0 200 OK");
        root->SetResultCode(3);
        root->SetResultMessage(u"first");
        expectAsSought(root.Get(), c.what);
        c.change(root.Get());
        expectAsSought(root.Get(), c.what);
        // Set through the accessors, read through a search.
        root->SetResultCode(5);
        root->SetResultMessage(u"second");
        EXPECT_EQ(OwnVar(root.Get(), kResultCodeName)->GetInt64(), 5) << c.what;
        EXPECT_EQ(*OwnVar(root.Get(), kResultMessageName)->text, UnicodeString(u"second")) << c.what;
        root->RemoveFromRoot();
    }
}

TEST_F(SessionInfoTest, ResetEmptiesUserAndClientTexts) {
    StSessionInfo s(nullptr);
    s->GetOwnUser().fID = 5;
    s->GetOwnUser().fName = "joe";
    s->GetOwnUser().fGroups.push_back(3);
    s->GetOwnUser().fAdminFlags.push_back(true);
    s->GetOwnUser().fEnabled = true;
    s->GetQueryText() = "a=1";
    s->GetCookieText() = "c=2";
    s->SetShutdown();
    s->SetFlags(kSessionSharesParams);
    s->Reset();
    EXPECT_EQ(s->GetOwnUser().fID, 0u);
    EXPECT_EQ(s->GetOwnUser().fName.Length(), 0);
    EXPECT_TRUE(s->GetOwnUser().fGroups.empty());
    EXPECT_TRUE(s->GetOwnUser().fAdminFlags.empty());
    EXPECT_FALSE(s->GetOwnUser().fEnabled);
    EXPECT_EQ(s->GetQueryText().Length(), 0);
    EXPECT_EQ(s->GetCookieText().Length(), 0);
    EXPECT_FALSE(s->IsShutdown());
    EXPECT_EQ(s->GetFlags(), unsigned(kSessionSharesParams));  // flags stay
}

TEST_F(SessionInfoTest, AnEndedCallScopeServesTheNextCallAlsoWhenItsVariablesCameFromThePool) {
    StSessionInfo caller(nullptr);
    // A released string goes to the value pool keeping its emptied text object; the scope made next
    // takes it for its variables.
    for (int i = 0; i < 2; ++i) {
        Variant* v = NewVariant(&fState);
        v->SetString(u"some text", -1);
        v->Retain();
        v->Release(&fState);
    }
    SessionInfo* scope = SessionInfo::NewCallScope(caller.Get());
    ASSERT_NE(scope->GetVariables()->text, nullptr);
    SetVar(scope, u"n", u"argument");
    SessionInfo::EndCallScope(scope);
    // Made in between, it would take the room of a scope that had been freed.
    StSessionInfo meanwhile(caller.Get());

    SessionInfo* next = SessionInfo::NewCallScope(caller.Get());
    EXPECT_EQ(next, scope);
    EXPECT_EQ(next->GetParent(), caller.Get());
    EXPECT_TRUE(next->GetVariables()->GetMap()->empty());
    EXPECT_EQ(next->FindVarDeep(UnicodeString(u"n")), nullptr);
    SessionInfo::EndCallScope(next);
}

TEST(SessionInfoNoState, WorksWithoutAnExecutionState) {
    // Values then come from the heap and go straight back to it.
    StSessionInfo root(nullptr);
    root->SetToRoot();
    StSessionInfo child(root.Get());
    child->SetResultCode(-9945);
    EXPECT_EQ(UnicodeString(child->GetResultMessage()), UnicodeString(u"Execution failed."));
}

// A name a request asks after at its end, almost never set: found from the request's context through
// its own map's remembered miss, it is what FindVarDeep finds whatever changed since the last look,
// in the request's map or in a parent's, a site session's or not.
TEST_F(SessionInfoTest, AStandardNameFoundDeepIsWhatFindVarDeepFindsNow) {
    auto text = [this](FoundVar const& found) -> std::string {
        if (!found) return "<none>";
        UChar const* units = found->GetString(&fState);
        std::string out;
        if (units) UnicodeString(units).toUTF8String(out);
        return out;
    };
    for (bool site : {false, true}) {
        StSessionInfo plain(nullptr);
        SessionInfo* parent = site ? SessionInfo::GetSiteSession(4715) : plain.Get();
        StSessionInfo request(parent);
        var_hash_map_t_& own = *request->GetVariables()->GetMap();
        var_hash_map_t_& above = *const_cast<var_hash_map_t_*>(parent->GetVariables()->GetMap());
        auto set = [&](var_hash_map_t_& map, char16_t const* name, char16_t const* value) {
            if (&map == &above && site) {
                StSessionWriteLock hold(parent);
                map[UnicodeString(name)].AssureVar(&fState)->SetString(value, -1);
            } else {
                map[UnicodeString(name)].AssureVar(&fState)->SetString(value, -1);
            }
        };
        auto erase = [&](var_hash_map_t_& map, char16_t const* name) {
            if (&map == &above && site)
                EXPECT_EQ(SharedMapRemove(&fState, map, UnicodeString(name)), 0);
            else
                map.erase(UnicodeString(name));
        };
        struct Step {
            char const* what;
            std::function<void()> change;
            char const* expected;
        } const steps[] = {
            {"set nowhere", [] {}, "<none>"},
            {"set above", [&] { set(above, u"__email_response__", u"above"); }, "above"},
            {"set here under other capitals", [&] { set(own, u"__Email_Response__", u"here"); }, "here"},
            {"erased here", [&] { erase(own, u"__EMAIL_RESPONSE__"); }, "above"},
            {"erased above", [&] { erase(above, u"__email_response__"); }, "<none>"},
            {"other names added here",
             [&] {
                 for (char16_t c = u'a'; c <= u'l'; ++c) set(own, std::u16string(1, c).c_str(), u"v");
             },
             "<none>"},
            {"made here among them", [&] { set(own, u"__email_response__", u"again"); }, "again"},
            {"emptied here", [&] { own.clear(); }, "<none>"},
            {"an entry here without a value", [&] { own[UnicodeString(u"__email_response__")]; }, ""},
        };
        for (Step const& step : steps) {
            step.change();
            for (int round = 0; round < 2; ++round) {
                FoundVar const found = request->FindStandardDeep(StandardEntry::kEmailResponse);
                EXPECT_EQ(text(found), step.expected) << step.what << (site ? " (site)" : "");
                EXPECT_EQ(found.Get(), request->FindVarDeep(kEmailResponseName).Get()) << step.what;
            }
        }
        own.clear();
    }
}

// An entry without a value in a plain parent, the request's own map missing the name (remembered so
// by a look before): the deep look gives the parent's entry a value and answers it, as FindVarDeep
// always did, so a request whose parent holds the bare name still counts it as set.
TEST_F(SessionInfoTest, AStandardNameWithoutAValueAboveIsGivenOne) {
    StSessionInfo parent(nullptr);
    StSessionInfo request(parent.Get());
    var_hash_map_t_& above = *const_cast<var_hash_map_t_*>(parent->GetVariables()->GetMap());
    EXPECT_FALSE(request->FindStandardDeep(StandardEntry::kEmailResponse));  // the miss remembered
    above[UnicodeString(u"__email_response__")];
    for (int round = 0; round < 2; ++round) {
        FoundVar const found = request->FindStandardDeep(StandardEntry::kEmailResponse);
        ASSERT_TRUE(found) << round;
        auto const it = above.find(UnicodeString(u"__email_response__"));
        ASSERT_NE(it, above.end());
        EXPECT_EQ(found.Get(), it->second.Get()) << round;
        EXPECT_EQ(found.Get(), request->FindVarDeep(kEmailResponseName).Get()) << round;
    }
}

}  // namespace
}  // namespace orvik
