#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/PrivateVar.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {
namespace {

using icu::UnicodeString;

std::vector<int> gRan;

int Record(void* token, int n) {
    auto* state = static_cast<OPExecState*>(token);
    // Handlers run in the request's context, in a state named after the list.
    EXPECT_NE(state->session, nullptr);
    EXPECT_EQ(UnicodeString(state->name), UnicodeString(u"_at_end"));
    gRan.push_back(n);
    return 0;
}
int First(void* token, int) {
    return Record(token, 1);
}
int Second(void* token, int) {
    return Record(token, 2);
}
int Third(void* token, int) {
    return Record(token, 3);
}
int Fails(void* token, int) {
    Record(token, 10);
    return kErrInvalidParam;
}
int Throws(void* token, int) {
    Record(token, 20);
    throw osException("handler exploded", kErrUnknown);
}
// Appends Third to the list it runs from.
int Appends(void* token, int) {
    Record(token, 30);
    SessionInfo* session = static_cast<OPExecState*>(token)->session;
    FoundVar const list = session->FindVarDeep(kAtEndName);
    Variant* code = Variant::_New();
    code->SetType(kCodeType, nullptr);
    code->GetCode()->SetCode(&Third);
    var_ref_t_ ref(code);
    list->GetArray()->push_back(nullptr, ref);
    return 0;
}
// Replaces the whole list while it runs.
int Clears(void* token, int) {
    Record(token, 40);
    static_cast<OPExecState*>(token)->session->FindVarDeep(kAtEndName)->SetInt64(0);
    return 0;
}

void AddHandler(SessionInfo* root, var_code_t_::TagFunction fn) {
    FoundVar const list = root->FindVarDeep(kAtEndName);
    ASSERT_NE(list, nullptr);
    Variant* code = Variant::_New();
    code->SetType(kCodeType, nullptr);
    code->GetCode()->SetCode(fn);
    var_ref_t_ ref(code);
    list->GetArray()->push_back(nullptr, ref);
}

class AtEndTest : public ::testing::Test {
protected:
    void SetUp() override { gRan.clear(); }
    TExecState fState{nullptr};
};

TEST_F(AtEndTest, HandlersRunOnceInOrderWhenTheRequestEnds) {
    StSessionInfo root(nullptr);
    root->SetToRoot();
    AddHandler(root.Get(), &First);
    AddHandler(root.Get(), &Second);
    root->ResetPrivateVars();
    EXPECT_EQ(gRan, (std::vector<int>{1, 2}));
    // The list is empty afterwards and a fresh runner waits for the next request.
    EXPECT_EQ(root->FindVarDeep(kAtEndName)->GetArray()->size(), 0u);
    PrivateVar* const fresh = root->GetPrivateVar("_at_end", false);
    EXPECT_NE(dynamic_cast<AtEnd*>(fresh), nullptr);
    root->ResetPrivateVars();
    EXPECT_EQ(gRan.size(), 2u);
}

TEST_F(AtEndTest, EveryHandlerRunsWhenOneFails) {
    StSessionInfo root(nullptr);
    root->SetToRoot();
    AddHandler(root.Get(), &First);
    AddHandler(root.Get(), &Fails);
    AddHandler(root.Get(), &Throws);
    AddHandler(root.Get(), &Second);
    root->ResetPrivateVars();
    EXPECT_EQ(gRan, (std::vector<int>{1, 10, 20, 2}));
    // The failing handler's code is the request's result.
    EXPECT_EQ(root->GetResultCode(), kErrInvalidParam);
    EXPECT_EQ(root->FindVarDeep(kAtEndName)->GetArray()->size(), 0u);
}

TEST_F(AtEndTest, HandlersRunWhenTheRootGoesAway) {
    {
        StSessionInfo root(nullptr);
        root->SetToRoot();
        AddHandler(root.Get(), &First);
    }
    EXPECT_EQ(gRan, (std::vector<int>{1}));
    StSessionInfo root(nullptr);
    root->SetToRoot();
    AddHandler(root.Get(), &Second);
    root->RemoveFromRoot();
    EXPECT_EQ(gRan, (std::vector<int>{1, 2}));
}

TEST_F(AtEndTest, HandlersThatChangeTheListWhileItRuns) {
    StSessionInfo root(nullptr);
    root->SetToRoot();
    AddHandler(root.Get(), &Appends);
    root->ResetPrivateVars();
    EXPECT_EQ(gRan, (std::vector<int>{30, 3}));  // a handler added during the run runs too

    gRan.clear();
    AddHandler(root.Get(), &Clears);
    AddHandler(root.Get(), &First);
    root->ResetPrivateVars();
    EXPECT_EQ(gRan, (std::vector<int>{40}));  // the list is gone: nothing more to run
}

TEST_F(AtEndTest, ValuesThatAreNotTagsAreHarmless) {
    StSessionInfo root(nullptr);
    root->SetToRoot();
    FoundVar const list = root->FindVarDeep(kAtEndName);
    var_ref_t_ text(Variant::_NewUChars(u"not a tag", -1));
    list->GetArray()->push_back(nullptr, text);
    var_ref_t_ empty;
    list->GetArray()->push_back(nullptr, empty);
    AddHandler(root.Get(), &First);
    root->ResetPrivateVars();
    EXPECT_EQ(gRan, (std::vector<int>{1}));
}

TEST_F(AtEndTest, NothingRunsWithoutAList) {
    StSessionInfo root(nullptr);
    root->SetToRoot();
    root->FindVarDeep(kAtEndName)->SetInt64(4);  // not an array
    root->ResetPrivateVars();
    EXPECT_TRUE(gRan.empty());
}

// A private object of the root whose destructor notes whether the runner is linked at that moment,
// and may list a handler or store an object of its own under the runner's name, as script code run
// by it may.
struct ProbeSpec {
    char const* name;
    var_code_t_::TagFunction handler = nullptr;
    bool takesRunnersName = false;
};

struct Taken : PrivateVar {
    explicit Taken(int* destroyed) : destroyed(destroyed) {}
    ~Taken() override { ++*destroyed; }
    int* destroyed;
};

class Probe : public PrivateVar {
public:
    Probe(SessionInfo* root, ProbeSpec spec, std::vector<std::string>* seen, int* taken)
        : fRoot(root), fSpec(spec), fSeen(seen), fTaken(taken) {}
    ~Probe() override {
        bool const linked = dynamic_cast<AtEnd*>(fRoot->GetPrivateVar("_at_end", false)) != nullptr;
        fSeen->push_back(std::string(fSpec.name) + (linked ? ":runner" : ":none"));
        if (fSpec.handler) AddHandler(fRoot, fSpec.handler);
        if (fSpec.takesRunnersName) fRoot->AddPrivateVar("_AT_END", new Taken(fTaken));
    }

private:
    SessionInfo* fRoot;
    ProbeSpec fSpec;
    std::vector<std::string>* fSeen;
    int* fTaken;
};

// The root's runner is destroyed at its turn among the private objects, in the order of their names
// ("0..." before it, "z..." after), and a fresh one waits afterwards, whether or not it had anything
// to run: what the objects' destructors see and do around it, and which handlers run when.
TEST_F(AtEndTest, TheRunnersTurnAmongOtherPrivateObjects) {
    struct Case {
        char const* what;
        std::vector<ProbeSpec> probes;
        std::vector<std::string> seen;
        std::vector<int> ranNow, ranNext;
        int taken = 0;
    };
    Case const cases[] = {
        {"an object after it", {{"zlate"}}, {"zlate:none"}, {}, {}},
        {"objects on both sides", {{"0early"}, {"zlate"}}, {"0early:runner", "zlate:none"}, {}, {}},
        {"a handler listed before its turn runs at it",
         {{"0early", &First}, {"zlate"}},
         {"0early:runner", "zlate:none"},
         {1},
         {}},
        {"a handler listed after its turn waits for the next end",
         {{"zlate", &Second}},
         {"zlate:none"},
         {},
         {2}},
        {"both", {{"0early", &First}, {"zlate", &Second}}, {"0early:runner", "zlate:none"}, {1}, {2}},
        {"more objects than a few, a handler listed on each side",
         {{"0a"}, {"0b", &First}, {"0c"}, {"za"}, {"zb", &Second}, {"zc"}},
         {"0a:runner", "0b:runner", "0c:runner", "za:none", "zb:none", "zc:none"},
         {1},
         {2}},
        {"an object stored under its name after its turn gives way to the runner",
         {{"zlate", nullptr, true}},
         {"zlate:none"},
         {},
         {},
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        gRan.clear();
        StSessionInfo root(nullptr);
        root->SetToRoot();
        std::vector<std::string> seen;
        int taken = 0;
        for (ProbeSpec const& spec : c.probes)
            root->AddPrivateVar(spec.name, new Probe(root.Get(), spec, &seen, &taken));
        root->ResetPrivateVars();
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(gRan, c.ranNow);
        EXPECT_EQ(taken, c.taken);
        auto* runner = dynamic_cast<AtEnd*>(root->GetPrivateVar("_at_end", false));
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->Session(), root.Get());
        for (ProbeSpec const& spec : c.probes) EXPECT_EQ(root->GetPrivateVar(spec.name, false), nullptr);

        gRan.clear();
        root->ResetPrivateVars();
        EXPECT_EQ(gRan, c.ranNext);
        EXPECT_NE(dynamic_cast<AtEnd*>(root->GetPrivateVar("_at_end", false)), nullptr);
    }
}

}  // namespace
}  // namespace orvik
