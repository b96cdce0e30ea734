// Running code values of every kind: native functions, substitution tag objects, compiled code with
// its own scope, parameters, criteria, condition code and privilege; permissions; custom-type
// construction with ancestor parts; call tracing; and asynchronous runs with their process-wide cap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compiler/OrvikPage.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "runtime/support/RunPage.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik::test {
namespace {

std::string Text(Variant const* v, OPExecState* state) {
    return v ? Utf8(icu::UnicodeString(v->GetString(state))) : "<none>";
}

// Compiles `text` as criteria code of `code`, sharing its constants.
void SetCriteria(var_code_t_* code, std::string const& text, SessionInfo* session) {
    OrvikPage page;
    auto bytes = std::make_unique<CharBuffer>();
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    // A failed ASSERT returns from this helper alone: the unique_ptr then frees the new buffer,
    // the code keeps the criteria it had, and the calling test goes on.
    ASSERT_EQ(page.BuildByteStream(bytes.get(), nullptr, code->constants, code->handlers, "criteria", source,
                                   session, 0),
              0)
        << page.GetErrorText();
    // The code holds its criteria by raw pointer, so the former buffer is deleted here and
    // release() hands over the new one. Without the release, the unique_ptr would free bytes the
    // code still points to.
    delete code->criteria;
    code->criteria = bytes.release();
}

// A substitution tag object: its result names the call and its arguments.
class NamingTag : public SubstitutionTag {
public:
    // Builds the text from the call node alone. For the arguments 5 and the pair 7=8 under the
    // name "named", the first has no second part and adds "5", the other adds ",7=8", which gives
    // "named(5,7=8)".
    void Format(Tag const* node, Variant* output, SessionInfo*) override {
        OPExecState* s = node->state;
        std::string text = Text(node->value.Get(), s) + "(";
        for (int i = 0; i < node->ParamCount(); ++i) {
            if (i) text += ",";
            text += Text(node->GetNthFirst(i)->value.Get(), s);
            if (Tag* value = node->GetNthSecond(i)) text += "=" + Text(value->value.Get(), s);
            // The "!" marks an argument whose node lacks the 0x40 bit. The test compares the whole
            // text, so it also fails if that bit is missing from an argument.
            if (!(node->GetNthFirst(i)->flags & 0x40)) text += "!";
        }
        text += ")";
        // Thrown before the output is touched, so a refused call writes none of the text built
        // above.
        if (throwCode) throw OPWhatShouldReallyBeAnOCAPIReturnCode("tag object refused", throwCode);
        icu::UnicodeString wide = icu::UnicodeString::fromUTF8(text);
        if (output) output->SetString(wide.getTerminatedBuffer(), -1);
    }
    // Zero lets Format finish; any other value is thrown as the result code. A test can change it
    // between two calls of the same object.
    int throwCode = 0;
};

int ThrowsResult(void*, int) {
    throw OPWhatShouldReallyBeAnOCAPIReturnCode("module says no", -9956);
}

// With the code 0 the exception carries a message but no failure. The permission test also uses it
// as a tag body, where "just a note" in the session shows that the tag really ran.
int ThrowsOnlyMessage(void*, int) {
    throw OPWhatShouldReallyBeAnOCAPIReturnCode("just a note", 0);
}

// Reports its error by return value instead of by exception. Both ways have to end alike: Execute
// answers 1 and the code is in the session.
int ReturnsInvalid(void*, int) {
    return kErrInvalidParam;
}

class CodeExecute : public ::testing::Test {
protected:
    // Calls the value as a tag from C++ in a child of the request's state: answers what Execute
    // answered; the result lands in `result`.
    int Call(Variant* tag, std::vector<Variant*> const& args = {}, int options = 0, Variant* self = nullptr,
             UChar const* name = u"t") {
        TExecState& root = fRun.Root();
        // A failure shows in two places: on this child state, saved as lastFlags, and on the root,
        // where kExecFailed stays until a test stores 0 in its flags.
        TExecState call(&root);
        var_ref_t_ params;
        if (!args.empty()) {
            params.Set(NewParamArray(&root), &root);
            for (Variant* a : args) params->GetArray()->push_back(&root, var_ref_t_(a));
            call.params = params.Get();
        }
        // Each call gets a new return value, so nothing of an earlier result shows through. That
        // is why Result() is "" after a call whose criteria were not met.
        result.Set(NewVariant(&root), &root);
        call.returnValue = result.Get();
        call.self = self;
        call.name = name;
        var_code_t_ const* code = static_cast<Variant const*>(tag)->GetCode();
        // The tests rely on three answers: 0 when the call went through, 1 when it failed, and 2
        // when the criteria kept the body from running.
        int const answer = code->Execute(&call, options);
        // The call's state ends with this method, so its flags are copied out for the test to look
        // at.
        lastFlags = call.flags.load();
        EXPECT_EQ(call.session, nullptr) << "the session is lent only while the code runs";
        params.Remove(&root);
        return answer;
    }
    // The entry in `kept` holds a reference until TearDown, so the number outlives the call it is
    // passed to and may be used in several calls or inside a pair.
    Variant* Int(long long n) {
        Variant* v = NewVariant(&fRun.Root());
        v->SetInt64(n);
        kept.push_back(var_ref_t_(v));
        return v;
    }
    std::string Result() { return Text(result.Get(), &fRun.Root()); }

    // The references are released while fRun, whose root state Remove needs, is still alive.
    void TearDown() override {
        result.Remove(&fRun.Root());
        for (var_ref_t_& k : kept) k.Remove(&fRun.Root());
    }

    PageRunner fRun;
    var_ref_t_ result;
    std::vector<var_ref_t_> kept;
    unsigned int lastFlags = 0;
};

TEST_F(CodeExecute, KindsWithoutAnythingToRunAreRefused) {
    Variant* none = fRun.AddNative(u"none", nullptr);
    // The value is registered like any native tag first, then its code is reset and given the kind
    // kNone, so a lookup would succeed but there is nothing to execute.
    none->GetCode()->Init();
    none->GetCode()->kind = var_code_t_::kNone;
    EXPECT_EQ(Call(none), 1);
    EXPECT_EQ(fRun.Session()->GetResultCode(), -1);
    EXPECT_EQ(Utf8(fRun.Session()->GetResultMessage()), "The tag was not a substitution tag.");
    EXPECT_TRUE(lastFlags & kExecFailed);
    EXPECT_TRUE(fRun.Root().flags.load() & kExecFailed);

    var_code_t_ command;
    // ExecuteCommand reports code that is no command by throwing, whereas Execute above answers 1
    // and leaves its message in the session.
    EXPECT_THROW(command.ExecuteCommand(fRun.Session(), nullptr, nullptr), osException);
}

TEST_F(CodeExecute, NativeFunctionsReportTheirResults) {
    // The root keeps kExecFailed from one call to the next. It is cleared before each call so that
    // every check speaks of its own call, above all the last one, which expects no failure.
    fRun.Root().flags.store(0);
    EXPECT_EQ(Call(fRun.AddNative(u"invalid", &ReturnsInvalid)), 1);
    EXPECT_EQ(fRun.Session()->GetResultCode(), kErrInvalidParam);
    EXPECT_TRUE(fRun.Root().flags.load() & kExecFailed);

    fRun.Root().flags.store(0);
    EXPECT_EQ(Call(fRun.AddNative(u"throws", &ThrowsResult)), 1);
    EXPECT_EQ(fRun.Session()->GetResultCode(), -9956);
    EXPECT_EQ(Utf8(fRun.Session()->GetResultMessage()), "module says no");

    // A thrown result of 0 only leaves its message.
    fRun.Root().flags.store(0);
    // Removes the -9956 of the call before, so that the 0 checked below is not mixed up with an
    // older result.
    fRun.Session()->SetResultCode(0);
    EXPECT_EQ(Call(fRun.AddNative(u"note", &ThrowsOnlyMessage)), 0);
    EXPECT_EQ(fRun.Session()->GetResultCode(), 0);
    EXPECT_EQ(Utf8(fRun.Session()->GetResultMessage()), "just a note");
    EXPECT_FALSE(fRun.Root().flags.load() & kExecFailed);

    // On a state that is no TExecState a native function is never called.
    Variant* invalid = fRun.AddNative(u"invalid2", &ReturnsInvalid);
    OPExecState plain;
    // This exception leaves Execute, unlike one thrown by the native function itself, which is
    // caught and turned into the answer 1 or, for a code of 0, the answer 0.
    EXPECT_THROW(static_cast<Variant const*>(invalid)->GetCode()->Execute(&plain, 0), OPRuntimeException);
}

TEST_F(CodeExecute, SubstitutionTagObjectsGetACallNode) {
    NamingTag object;
    Variant* tag = fRun.AddNative(u"named", nullptr);
    // The cast picks the SetCode overload for tag objects. The object is a local of this test, so
    // the tag may be called only while the test body runs.
    tag->GetCode()->SetCode(static_cast<SubstitutionTag*>(&object));
    Variant* pair = NewVariant(&fRun.Root());
    kept.push_back(var_ref_t_(pair));
    // The pair travels as one argument: its first value, 7, comes back from GetNthFirst and its
    // second, 8, from GetNthSecond. The plain 5 has no second node.
    pair->SetPair(&fRun.Root(), Int(7), Int(8));
    EXPECT_EQ(Call(tag, {Int(5), pair}, 0, nullptr, u"named"), 0);
    EXPECT_EQ(Result(), "named(5,7=8)");

    object.throwCode = -1234;
    fRun.Root().flags.store(0);
    EXPECT_EQ(Call(tag, {}, 0, nullptr, u"named"), 1);
    EXPECT_EQ(fRun.Session()->GetResultCode(), -1234);
    EXPECT_EQ(Utf8(fRun.Session()->GetResultMessage()), "tag object refused");
    EXPECT_TRUE(lastFlags & kExecFailed);
}

TEST_F(CodeExecute, OlderTagListsAreCompiledOnTheirFirstRun) {
    // Builds one tag of the older form whose text is plain output. Two of them, x and y, make the
    // page print "xy".
    auto quoted = [](char16_t const* text) {
        auto* t = new Tag(0);
        t->value->SetString(text, -1);
        t->flags = 0x1;
        return t;
    };
    Variant* tag = fRun.AddNative(u"old", nullptr, var_code_t_::kCodeAutoOutput);
    tag->GetCode()->SetCode(new var_code_t_::TagList{quoted(u"x"), quoted(u"y")});
    PageResult r = fRun.Run("[old]");
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.output, "xy");
    // The first run replaced the list by byte code in the registered value itself, not in a copy
    // made for the call.
    EXPECT_EQ(tag->GetCode()->kind, var_code_t_::kByteCode);

    // A list that does not compile stays as it is and runs nothing.
    auto* open = new Tag(0);
    // A lone "if" with nothing to close it is what keeps this list from compiling.
    open->value->SetString(u"if", -1);
    Variant* broken = fRun.AddNative(u"broken", nullptr);
    broken->GetCode()->SetCode(new var_code_t_::TagList{open});
    EXPECT_EQ(Call(broken), 1);
    EXPECT_EQ(broken->GetCode()->kind, var_code_t_::kTagList);
}

TEST_F(CodeExecute, ExecutePermissionsOfRegisteredTags) {
    Variant* tag = fRun.AddNative(u"guarded", &ThrowsOnlyMessage);
    var_code_t_* code = tag->GetCode();
    // The flag has to go, or the permissions set below would not be consulted.
    code->flags &= ~var_code_t_::kCodeNoExecuteCheck;
    code->securityId = 12;
    // Only group 5 is listed. User 40 in group 7 is therefore refused with kErrNoPermission, and
    // the same user passes once the groups are {5}.
    code->executePermissions = {{5, true}};
    fRun.Session()->GetOwnUser().fID = 40;
    fRun.Session()->GetOwnUser().fGroups = {7};
    EXPECT_EQ(Call(tag), 1);
    EXPECT_EQ(fRun.Session()->GetResultCode(), kErrNoPermission);
    EXPECT_EQ(Utf8(fRun.Session()->GetResultMessage()), "Permission to execute the tag was denied.");

    fRun.Session()->GetOwnUser().fGroups = {5};
    fRun.Session()->SetResultCode(0);
    EXPECT_EQ(Call(tag), 0);
    // A frozen registered tag runs through its read-only code.
    tag->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
    PageResult r = fRun.Run("[guarded]");
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.message, "just a note");
}

TEST_F(CodeExecute, CriteriaDecideWhetherTheBodyRuns) {
    Variant* tag = fRun.AddCompiled(u"big", "[return: 'big ' + #n]", 0, "n");
    // The criteria see the call's parameters just as the body does. With 11, 11 > 10 holds and the
    // body returns "big 11"; with 3 it does not, so the answer is 2, the result stays empty and no
    // failure is flagged.
    SetCriteria(tag->GetCode(), "[return: #n > 10]", fRun.Session());
    EXPECT_EQ(Call(tag, {Int(11)}), 0);
    EXPECT_EQ(Result(), "big 11");
    EXPECT_EQ(Call(tag, {Int(3)}), 2);
    EXPECT_EQ(Result(), "");
    EXPECT_FALSE(lastFlags & kExecFailed);
    // Through a page, unmet criteria are the caller's failure.
    PageResult r = fRun.Run("a[big: 3]b");
    EXPECT_EQ(r.code, kErrCriteriaNotMet);
    EXPECT_EQ(r.output, "a");
    EXPECT_EQ(fRun.Run("[big: 20]").output, "big 20");

    // A failure inside the criteria does not stay on the state; the answer is what was returned.
    Variant* odd = fRun.AddCompiled(u"odd", "[return: 'ran']");
    SetCriteria(odd->GetCode(), "[return: true][fail: -5, 'in criteria']", fRun.Session());
    EXPECT_EQ(Call(odd), 0);
    EXPECT_EQ(Result(), "ran");
    Variant* silent = fRun.AddCompiled(u"silent", "[return: 'ran']");
    SetCriteria(silent->GetCode(), "[1 + 1]", fRun.Session());  // leaves no return value: false
    EXPECT_EQ(Call(silent), 2);
}

TEST_F(CodeExecute, ConditionCodeRunsAroundTheBody) {
    // The body uses #trail without defining it. It works only because the precondition, the body
    // and the postcondition share one scope: "pre;" is set first, then "body;" and "post;" are
    // appended.
    Variant* tag = fRun.AddCompiled(u"cond", "[#trail += 'body;'][return: #trail]");
    var_code_t_* code = tag->GetCode();
    // Compiles into one of the code's buffer slots with the code's own constants and handlers.
    // Nothing is deleted here, so the slot must be empty beforehand.
    auto compileInto = [&](CharBuffer*& slot, std::string const& text) {
        OrvikPage page;
        auto bytes = std::make_unique<CharBuffer>();
        PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
        ASSERT_EQ(page.BuildByteStream(bytes.get(), nullptr, code->constants, code->handlers, "c", source,
                                       fRun.Session(), 0),
                  0);
        slot = bytes.release();
    };
    compileInto(code->precondition, "[local: 'trail' = 'pre;']");
    compileInto(code->postcondition, "[#trail += 'post;']");
    EXPECT_EQ(Call(tag), 0);
    EXPECT_EQ(Result(), "pre;body;post;");  // the body returned the variable itself
    // A precondition that returns no value still counts as met, whereas criteria that leave no
    // value count as false.
    EXPECT_TRUE(code->PreconditionsMet(&fRun.Root()));
}

TEST_F(CodeExecute, CallsWithAnOutputRunInTheCallersScope) {
    Variant* tag = fRun.AddCompiled(u"setter", "[local: 'made' = 'here']out", 0, "p");
    TExecState& root = fRun.Root();
    var_ref_t_ output(NewVariant(&root));
    {
        TExecState call(&root);
        // Setting an output is what makes the body share the caller's variables: 'made' ends up in
        // the root's scope, and the text "out" goes to this value instead of a return value.
        call.output = output.Get();
        call.params = Int(1);
        EXPECT_EQ(static_cast<Variant const*>(tag)->GetCode()->Execute(&call, 0), 0);
    }
    EXPECT_EQ(Text(output.Get(), &root), "out");
    EXPECT_EQ(fRun.Var(u"made"), "here");
    output.Remove(&root);

    // Without an output the call has a scope of its own, also with option 0x200 absent.
    fRun.AddCompiled(u"scoped", "[local: 'inner' = 1]");
    EXPECT_EQ(Call(fRun.Session()->FindSubstitutionTagDeep(u"scoped").Get()), 0);
    EXPECT_EQ(fRun.Var(u"inner"), "<none>");
    // Option 0x200 brings back the caller's scope without an output. This call has to come second,
    // because it leaves 'inner' behind in the root, where the check before expects none.
    EXPECT_EQ(Call(fRun.Session()->FindSubstitutionTagDeep(u"scoped").Get(), {}, 0x200), 0);
    EXPECT_EQ(fRun.Var(u"inner"), "1");
}

TEST_F(CodeExecute, TypeConstructorsBuildAncestorPartsFirst) {
    auto type = [&](char16_t const* name, std::string const& body, std::vector<icu::UnicodeString> chain) {
        Variant* t = fRun.AddCompiled(name, body, var_code_t_::kCodeTypeConstructor);
        t->GetCode()->typeChain = std::move(chain);
        return t;
    };
    type(u"base", "[local: 'b' = 'B']", {u"base"});
    type(u"middle", "[local: 'm' = 'M']", {u"middle"});
    // A chain starts with the type's own name and goes on from the nearest ancestor to the
    // farthest. The chains of middle and base name only themselves, so the three parts built here
    // come from the leaf's chain alone.
    Variant* leaf = type(u"leaf", "[local: 'l' = 'L']", {u"leaf", u"middle", u"base"});

    EXPECT_EQ(Call(leaf), 0);
    // The call returns a reference to the instance, not the instance itself, so it has to be
    // followed before the type and the links can be read.
    Variant* instance = result->GetReferenceDeep();
    ASSERT_EQ(instance->type, kCustomType);
    EXPECT_EQ(Utf8(icu::UnicodeString(instance->GetTypeName())), "leaf");
    EXPECT_TRUE(result->flags.load() & kVarMakeReference);
    Variant* middle = instance->parent;
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->child, instance);
    EXPECT_EQ(Utf8(icu::UnicodeString(middle->GetTypeName())), "middle");
    Variant* base = middle->parent;
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(Utf8(icu::UnicodeString(base->GetTypeName())), "base");
    EXPECT_EQ(base->parent, nullptr);
    // Each part's variables became its data members.
    auto member = [&](Variant* v, char16_t const* name) {
        var_hash_map_t_ const* map =
            v->dataMembers ? static_cast<Variant const*>(v->dataMembers)->GetMap() : nullptr;
        if (!map) return std::string("<no map>");
        auto it = map->find(icu::UnicodeString(name));
        return it == map->end() ? std::string("<none>") : Text(it->second.Get(), &fRun.Root());
    };
    EXPECT_EQ(member(instance, u"l"), "L");
    EXPECT_EQ(member(middle, u"m"), "M");
    EXPECT_EQ(member(base, u"b"), "B");
    EXPECT_EQ(member(instance, u"b"), "<none>");

    // With an empty chain there is no type name to take, yet construction succeeds and the
    // instance gets a fixed fallback name.
    Variant* nameless = type(u"nameless", "", {});
    EXPECT_EQ(Call(nameless), 0);
    EXPECT_EQ(icu::UnicodeString(result->GetReferenceDeep()->GetTypeName()),
              icu::UnicodeString(u"_,.\u00B7~^~\u00B7.,_DIS_,.\u00B7~^~\u00B7.,_"));

    // No tag is registered as "nowhere", so the ancestor part cannot be built and the whole
    // construction fails, with both names in the message.
    Variant* orphan = type(u"orphan", "", {u"orphan", u"nowhere"});
    fRun.Root().flags.store(0);
    EXPECT_EQ(Call(orphan), 1);
    EXPECT_EQ(Utf8(fRun.Session()->GetResultMessage()),
              "The type nowhere, which is a parent type of orphan, could not be found.");
    EXPECT_TRUE(fRun.Root().flags.load() & kExecFailed);
}

std::mutex gLogLock;
std::vector<std::string> gLogLines;
// The thread whose lines are kept: a run another test started may still log from its own.
std::thread::id gLogThread;

// May be called from several threads at once, hence the lock. Each kept line starts with the
// level, which is where the "3 " in the expected lines comes from.
void CollectLog(int level, char const* text) {
    std::lock_guard<std::mutex> hold(gLogLock);
    if (std::this_thread::get_id() == gLogThread) gLogLines.push_back(std::to_string(level) + " " + text);
}

TEST_F(CodeExecute, TracedValuesLogOneLineOnEntryAndOneOnReturn) {
    {
        std::lock_guard<std::mutex> hold(gLogLock);
        gLogLines.clear();
        gLogThread = std::this_thread::get_id();
    }
    osSetLogWriter(&CollectLog);
    Variant* tag = fRun.AddCompiled(u"traced", "[return: 'r' + #x]", 0, "x");
    Variant* self = NewVariant(&fRun.Root());
    kept.push_back(var_ref_t_(self));
    self->SetString(u"me", -1);
    // Tracing hangs on the self value, not on the tag. The same tag called without a self adds no
    // line, so two calls leave only the entry and return lines of the first.
    self->flags.fetch_or(kVarTraceCalls);
    EXPECT_EQ(Call(tag, {Int(4)}, 0, self, u"member"), 0);
    EXPECT_EQ(Call(tag, {Int(5)}, 0, nullptr, u"member"), 0);  // no self: no trace
    osSetLogWriter(nullptr);
    std::lock_guard<std::mutex> hold(gLogLock);
    ASSERT_EQ(gLogLines.size(), 2u);
    char identity[40];
    // The identity is the address of self in upper-case hex. On a 64-bit platform that is at most
    // 16 digits, 20 bytes with the brackets, the space and the final zero, well within 40.
    std::snprintf(identity, sizeof identity, "<%" PRIXPTR "> ", reinterpret_cast<std::uintptr_t>(self));
    EXPECT_EQ(gLogLines[0], std::string("3 TRACE: ") + identity + "string->member: array: (4)");
    EXPECT_EQ(gLogLines[1], std::string("3 TRACE: ") + identity + "string->member RETURN: r4");
}

// ---- Asynchronous runs

std::mutex gGateLock;
std::condition_variable gGateChanged;
bool gGateOpen = false;
std::atomic<int> gAsyncEntered{0};
std::atomic<int> gAsyncDone{0};
std::atomic<bool> gAsyncOwnRoot{false};

// Counts itself as entered before the gate and as done after it, so while the gate is closed a
// test can see runs that have started but not finished. The wait ends after 30 seconds, so a gate
// left closed cannot hang the process.
int AsyncWork(void* token, int) {
    auto* s = static_cast<TExecState*>(token);
    gAsyncEntered.fetch_add(1);
    gAsyncOwnRoot = s->IsThreadRoot() && s->session && s->session->IsThreadRoot();
    std::unique_lock<std::mutex> hold(gGateLock);
    gGateChanged.wait_for(hold, std::chrono::seconds(30), [] { return gGateOpen; });
    gAsyncDone.fetch_add(1);
    return 0;
}

// Polls for at most 3000 times 10 ms, about 30 seconds, and asks once more at the end. The
// condition is evaluated repeatedly, so it must have no side effects.
bool WaitFor(std::function<bool()> const& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Requests below a site session, as the server runs them; the asynchronous runs' contexts hang below
// the site, not below the request that started them.
class AsyncExecute : public ::testing::Test {
protected:
    void SetUp() override {
        fSite = SessionInfo::GetSiteSession(77);  // lives until the process ends
        OPMakeSharedValues();                     // so do the shared null, true and false
        // Taken after the site session and the shared values exist, because those stay alive, and
        // before the request is made, so that TearDown can demand exactly this count again.
        fStartCount = Variant::sVarCount.load();
        fRequest = new SessionInfo(fSite);
        fRequest->SetToRoot();
        fRoot = std::make_unique<TExecState>(nullptr);
        fRoot->session = fRequest;
        {
            // The registry belongs to the site, which other threads may use as well, so it is
            // changed only under the site's write lock. The lock covers just the insertion.
            StSessionWriteLock hold(fSite);
            fTag = (*fSite->GetTagRegistry()->GetMap())[u"work"].AssureVar(fRoot.get());
        }
        fTag->SetType(kCodeType, fRoot.get());
        fTag->GetCode()->SetCode(&AsyncWork);
        fTag->GetCode()->flags = var_code_t_::kCodeAsync | var_code_t_::kCodeNoExecuteCheck;
        gGateOpen = false;
        gAsyncEntered = 0;
        gAsyncDone = 0;
    }
    void TearDown() override {
        // The gate must open before the wait below, or runs still held at it would keep the count
        // above 0.
        Open();
        EXPECT_TRUE(WaitFor([] { return var_code_t_::RunningAsyncCount() == 0; }));
        // A limit of 0 brings back the default, which the cap test expects to find at its start.
        var_code_t_::SetAsyncRunLimit(0);
        {
            StSessionWriteLock hold(fSite);
            fSite->GetTagRegistry()->GetMap()->erase(icu::UnicodeString(u"work"));
        }
        // The state only borrows the request, so the pointer is cleared and the state destroyed
        // before the request is deleted. The values can be counted only after that.
        fRoot->session = nullptr;
        fRoot.reset();
        delete fRequest;
        EXPECT_EQ(Variant::sVarCount.load(), fStartCount) << "values leaked or freed twice";
    }
    static void Open() {
        std::lock_guard<std::mutex> hold(gGateLock);
        gGateOpen = true;
        gGateChanged.notify_all();
    }
    int Start(int options = 0) {
        TExecState call(fRoot.get());
        Variant* args = NewParamArray(fRoot.get());
        var_ref_t_ held(args);
        Variant* one = NewVariant(fRoot.get());
        one->SetInt64(1);
        args->GetArray()->push_back(fRoot.get(), var_ref_t_(one));
        call.params = args;
        call.name = u"work";
        int const answer = static_cast<Variant const*>(fTag)->GetCode()->Execute(&call, options);
        // An asynchronous run may still be going when Execute returns, and both this reference and
        // the call's state end here. The run therefore has to hold on its own whatever it needs of
        // them.
        held.Remove(fRoot.get());
        return answer;
    }

    int fStartCount = 0;
    SessionInfo* fSite = nullptr;
    SessionInfo* fRequest = nullptr;
    std::unique_ptr<TExecState> fRoot;
    Variant* fTag = nullptr;
};

TEST_F(AsyncExecute, ARunReturnsAtOnceAndItsWorkArrivesOnAThreadRootOfItsOwn) {
    EXPECT_EQ(Start(), 0);
    EXPECT_EQ(gAsyncDone.load(), 0);  // the work waits at the gate, so the call cannot have run it
    EXPECT_TRUE(WaitFor([] { return gAsyncEntered.load() == 1; }));
    EXPECT_EQ(var_code_t_::RunningAsyncCount(), 1);
    Open();
    // Both conditions are needed: the work counts itself as done while its run is still counted as
    // running.
    EXPECT_TRUE(WaitFor([] { return gAsyncDone.load() == 1 && var_code_t_::RunningAsyncCount() == 0; }));
    EXPECT_TRUE(gAsyncOwnRoot.load());

    // Option 0x80 runs it here and now.
    EXPECT_EQ(Start(0x80), 0);
    EXPECT_EQ(gAsyncDone.load(), 2);
}

TEST_F(AsyncExecute, TheCapRefusesRunsBeyondIt) {
    EXPECT_EQ(var_code_t_::GetAsyncRunLimit(), var_code_t_::kDefaultAsyncRunLimit);
    var_code_t_::SetAsyncRunLimit(2);
    EXPECT_EQ(Start(), 0);
    EXPECT_EQ(Start(), 0);
    // With the gate closed, both runs stay inside their work and keep their places, so the third
    // start surely meets a full cap of 2.
    EXPECT_TRUE(WaitFor([] { return gAsyncEntered.load() == 2; }));
    fRoot->flags.store(0);
    EXPECT_EQ(Start(), 1);
    EXPECT_EQ(fRequest->GetResultCode(), kErrOutOfMemory);
    EXPECT_EQ(Utf8(fRequest->GetResultMessage()), "Too many asynchronous tags are running at once.");
    EXPECT_TRUE(fRoot->flags.load() & kExecFailed);
    EXPECT_EQ(var_code_t_::RunningAsyncCount(), 2);

    // Once the runs end, there is room again.
    Open();
    EXPECT_TRUE(WaitFor([] { return var_code_t_::RunningAsyncCount() == 0; }));
    // Still 2 after three starts: the refused call did not run its work later either. The next
    // start then brings the count to 3 under the same limit.
    EXPECT_EQ(gAsyncDone.load(), 2);
    EXPECT_EQ(Start(), 0);
    EXPECT_TRUE(WaitFor([] { return gAsyncDone.load() == 3; }));
}

TEST_F(AsyncExecute, CompiledAsyncTagsRunTheirBodyWithTheirParameters) {
    // The body calls the site's "work" synchronously from the run's own thread.
    Variant* body = nullptr;
    {
        StSessionWriteLock hold(fSite);
        body = (*fSite->GetTagRegistry()->GetMap())[u"later"].AssureVar(fRoot.get());
    }
    body->SetType(kCodeType, fRoot.get());
    std::string const source = "[if: #n == 1][work: -x][/if]";
    body->GetCode()->Compile(fRequest, source.c_str(), static_cast<int>(source.size()), "later");
    body->GetCode()->AddParamName(u"n", true, nullptr);
    body->GetCode()->flags = var_code_t_::kCodeAsync | var_code_t_::kCodeNoExecuteCheck;
    // Without kCodeAsync the inner call of "work" stays on the thread of the "later" run, so one
    // finished work and no running tags mean that the whole body is through.
    fTag->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
    Open();
    {
        TExecState call(fRoot.get());
        Variant* args = NewParamArray(fRoot.get());
        var_ref_t_ held(args);
        Variant* one = NewVariant(fRoot.get());
        one->SetInt64(1);
        // The 1 is passed without a name and becomes #n by its position. Only then does the body's
        // condition hold and "work" get called, so gAsyncDone also proves that the parameter
        // arrived.
        args->GetArray()->push_back(fRoot.get(), var_ref_t_(one));
        call.params = args;
        EXPECT_EQ(static_cast<Variant const*>(body)->GetCode()->Execute(&call, 0), 0);
        held.Remove(fRoot.get());
    }
    EXPECT_TRUE(WaitFor([] { return gAsyncDone.load() == 1 && var_code_t_::RunningAsyncCount() == 0; }));
    StSessionWriteLock hold(fSite);
    // TearDown erases only "work", so this tag has to go here, or the value count would not match.
    // The lock is released when the test body ends, before TearDown takes it again.
    fSite->GetTagRegistry()->GetMap()->erase(icu::UnicodeString(u"later"));
}

}  // namespace
}  // namespace orvik::test
