// Tag calls through compiled pages: native function tags and tags whose body is compiled code,
// with positional and keyword parameters; missing tags; container bodies and looping containers;
// loop exits that leave container bodies; returns at call boundaries.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/support/RunPage.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik::test {
namespace {

// Writes its parameters into its result: positional ones as they are, keyword pairs as name=value.
int Echo(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    icu::UnicodeString text(u"(");
    Variant* p = s->params ? s->params->GetReferenceDeep() : nullptr;
    if (var_list_t_ const* list = p ? static_cast<Variant const*>(p)->GetArray() : nullptr) {
        for (unsigned i = 0; i < list->size(); ++i) {
            Variant* e = (*list)[i].Get()->GetReferenceDeep();
            if (i) text += u"|";
            if (e->type == kPairType) {
                var_pair_t_ const* pair = static_cast<Variant const*>(e)->GetPair();
                text += pair->first->GetString(s);
                text += u"=";
                text += pair->second->GetString(s);
            } else {
                text += e->GetString(s);
            }
        }
    }
    text += u")";
    if (s->returnValue) s->returnValue->SetString(text.getTerminatedBuffer(), -1);
    return 0;
}

int Refuse(void*, int) {
    return kErrInvalidParam;
}

// A native container: its body twice, between brackets.
int Twice(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    icu::UnicodeString text(u"{");
    for (int i = 0; i < 2; ++i) {
        var_ref_t_ body(NewVariant(s));
        OPRunContainerBody(s, body.Get());
        text += body->GetString(s);
    }
    text += u"}";
    if (s->returnValue) s->returnValue->SetString(text.getTerminatedBuffer(), -1);
    return 0;
}

class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        fRun.AddNative(u"echo", &Echo);
        fRun.AddNative(u"refuse", &Refuse);
        fRun.AddCompiled(u"greet", "[return: 'Hi ' + #name + #n]", 0, "name,n");
        fRun.AddCompiled(u"box", "<b>[run_children]</b>",
                         var_code_t_::kCodeContainer | var_code_t_::kCodeAutoOutput);
        fRun.AddCompiled(
            u"rep", "[loop: 3][run_children][/loop]",
            var_code_t_::kCodeContainer | var_code_t_::kCodeLooping | var_code_t_::kCodeAutoOutput);
        fRun.AddNative(u"twice", &Twice, var_code_t_::kCodeContainer);
        fRun.AddCompiled(u"deep", "[return: 'd' + #x]", 0, "x");
        fRun.AddCompiled(u"outer", "[return: 'o' + (deep: 1)]");
        fRun.AddCompiled(u"failing", "[fail: -42, 'inner failure']");
    }

    std::string Out(char const* page) {
        PageResult r = fRun.Run(page);
        EXPECT_EQ(r.compile, 0) << page << r.errors;
        EXPECT_FALSE(r.threw) << page << ": " << r.thrown;
        EXPECT_EQ(r.code, 0) << page << ": " << r.message;
        return r.output;
    }

    PageRunner fRun;
};

TEST_F(Calls, NativeTagsGetPositionalAndKeywordParameters) {
    EXPECT_EQ(Out("[echo]"), "()");
    EXPECT_EQ(Out("[echo: 1, 'two']"), "(1|two)");
    EXPECT_EQ(Out("[echo: 1, -k = 3, -flag]"), "(1|-k=3|-flag)");
    EXPECT_EQ(Out("[var: 'v' = 5][echo: $v + 1][(echo: 'x')->size]"), "(6)3");
}

// Output written by calls and container bodies (into the same output) lands between the page's own
// runs of output in page order.
TEST_F(Calls, OutputOfCallsAndBodiesKeepsPageOrder) {
    EXPECT_EQ(Out("[var: 'n' = 7]a[greet: 'x', $n]b[loop: 2][echo: loop_count]c[/loop]d"),
              "aHi x7b(1)c(2)cd");
    EXPECT_EQ(Out("[var: 'n' = 7]a[box]x[$n][$n * 2]y[box]z[/box][/box]b[rep]r[$n - 1][/rep]e"),
              "a<b>x714y<b>z</b></b>br6r6r6e");
}

TEST_F(Calls, CompiledTagsBindPositionalAndKeywordParameters) {
    EXPECT_EQ(Out("[greet: 'Bo', 3]"), "Hi Bo3");
    EXPECT_EQ(Out("[greet: -n = 4, -name = 'Al']"), "Hi Al4");
    EXPECT_EQ(Out("[greet: 7, -name = 'Cy']"), "Hi Cy7");
    EXPECT_EQ(Out("[outer]"), "od1");
    // The call's variables live in its own scope.
    EXPECT_EQ(Out("[greet: 'Bo', 3][var: 'probe' = 1][$probe]"), "Hi Bo31");
}

TEST_F(Calls, MissingTagsFailWithTheirName) {
    PageResult r = fRun.Run("a[nosuch]b");
    EXPECT_EQ(r.output, "a");
    EXPECT_EQ(r.code, kErrTagNotFound);
    EXPECT_EQ(r.message, "No tag, type or constant was defined under the name \"nosuch\".");
    r = fRun.Run("[nosuch: 1, 'x']");
    EXPECT_EQ(r.code, kErrTagNotFound);
    EXPECT_EQ(
        r.message,
        "No tag, type or constant was defined under the name \"nosuch\" with arguments: array: (1), (x)");
    r = fRun.Run("[var: 'a' = array][$a->nothing]");
    EXPECT_EQ(r.code, kErrTagNotFound);
    EXPECT_EQ(r.message, "No tag, type or constant was defined under the name array->nothing.");
}

// map(name = value, ...) passes names and values by turns; any tag under the name but the built-in
// map gets the pairs a call makes, and a missing one fails naming them.
TEST_F(Calls, AMapCallOfAnotherTagGetsPairs) {
    fRun.AddNative(u"map", &Echo);
    EXPECT_EQ(Out("[map('a' = 1, 'b' = 'x')]"), "(a=1|b=x)");
    EXPECT_EQ(Out("[map: 'c' = 2, 'plain']"), "(c=2|plain)");
    EXPECT_EQ(Out("[map()]"), "()");
    EXPECT_EQ(Out("[map('d' = map('e' = 3))]"), "(d=(e=3))");
}

TEST(MapCalls, AMissingMapFailsNamingThePairs) {
    PageRunner run;
    std::string const pairs = run.Run("[array('a' = 1, 'b' = 'x')]").output;
    PageResult r = run.Run("[map('a' = 1, 'b' = 'x')]");
    EXPECT_EQ(r.code, kErrTagNotFound);
    EXPECT_EQ(r.message,
              "No tag, type or constant was defined under the name \"map\" with arguments: " + pairs);
}

TEST_F(Calls, AFailingTagFailsItsCaller) {
    PageResult r = fRun.Run("a[refuse]b");
    EXPECT_EQ(r.output, "a");
    EXPECT_EQ(r.code, kErrInvalidParam);
    EXPECT_TRUE(r.flags & kExecFailed);
    r = fRun.Run("a[failing]b");
    EXPECT_EQ(r.output, "a");
    EXPECT_EQ(r.code, -42);
    EXPECT_EQ(r.message, "inner failure");
    r = fRun.Run("[protect]a[failing]b[/protect]c");
    EXPECT_EQ(r.output, "ac");
    EXPECT_EQ(r.code, 0);
}

TEST_F(Calls, ContainerBodies) {
    EXPECT_EQ(Out("[box]x[1 + 1][/box]"), "<b>x2</b>");
    EXPECT_EQ(Out("[box][box]in[/box][/box]"), "<b><b>in</b></b>");
    EXPECT_EQ(Out("[rep]r[/rep]"), "rrr");
    EXPECT_EQ(Out("[twice]t[/twice]"), "{tt}");
    EXPECT_EQ(Out("[var: 'n' = 0][twice][$n += 1][$n][/twice][$n]"), "{12}2");
}

TEST_F(Calls, LoopExitsInsideLoopingContainers) {
    EXPECT_EQ(Out("[rep]a[loop_abort]b[/rep]end"), "aend");
    EXPECT_EQ(Out("[var: 'i' = 0][rep][$i += 1][if: $i == 2][loop_continue][/if][$i][/rep]"), "13");
}

TEST_F(Calls, LoopExitsLeaveContainerBodies) {
    // loop_abort and loop_continue inside a plain container body end the body and the container
    // call and go on in the loop around them.
    EXPECT_EQ(Out("[loop: 3][box][if: loop_count == 2][loop_abort][/if]x[loop_count][/box][/loop]after"),
              "<b>x1</b>after");
    EXPECT_EQ(Out("[loop: 3][box][if: loop_count == 2][loop_continue][/if]x[loop_count][/box][/loop]after"),
              "<b>x1</b><b>x3</b>after");
    EXPECT_EQ(Out("[var: 'i' = 0][while: $i < 3][$i += 1][box][if: $i == "
                  "2][loop_continue][/if]w[$i][/box][/while]"),
              "<b>w1</b><b>w3</b>");
    EXPECT_EQ(Out("[loop: 2][box][box][if: loop_count == 1][loop_continue][/if]y[/box][/box][/loop]z"),
              "<b><b>y</b></b>z");
    EXPECT_EQ(Out("[loop: 3][twice][if: loop_count == 2][loop_continue][/if]t[/twice][/loop]"), "{tt}{tt}");
}

TEST_F(Calls, FailuresInsideBodiesReachTheEnclosingProtect) {
    // What the body wrote before the failure stays in the page.
    PageResult r = fRun.Run("[protect][box]a[fail: -3, 'in body']b[/box]c[/protect]d");
    EXPECT_EQ(r.output, "ad");
    EXPECT_EQ(r.code, 0);
    r = fRun.Run("[box]a[fail: -3, 'in body']b[/box]c");
    EXPECT_EQ(r.code, -3);
    EXPECT_TRUE(r.flags & kExecFailed);
}

TEST_F(Calls, ReturnsReachTheCallBoundary) {
    fRun.AddCompiled(u"early", "[loop: 5][if: loop_count == 2][return: loop_count][/if][/loop]never");
    fRun.AddCompiled(u"frombody", "[box][return: 'b'][/box]never");
    EXPECT_EQ(Out("[early]"), "2");
    EXPECT_EQ(Out("[frombody]"), "b");
    fRun.AddCompiled(u"ref", "[var: 'shared' = 1][return: @$shared]");
    EXPECT_EQ(Out("[var: 'r' = (ref)][$shared = 9][$r]"), "9");
}

TEST_F(Calls, EachCallStartsWithAnEmptyScope) {
    // Scopes of finished calls are reused: nothing of one call may reach the next, and a value that
    // left a call keeps what it had.
    fRun.AddCompiled(u"put", "[local: 'left' = #v][return: #v]", 0, "v");
    fRun.AddCompiled(u"peek", "[protect][return: #left + #v][/protect][return: 'none']");
    fRun.AddCompiled(u"keep", "[local: 'x' = #v][return: @#x]", 0, "v");
    fRun.AddCompiled(u"sum", "[if: #n == 0][return: 0][/if][return: #n + (sum: #n - 1)]", 0, "n");
    struct Case {
        char const* page;
        char const* output;
    } const cases[] = {
        {"[put: 1][peek][put: 2][peek]", "1none2none"},
        {"[var: 'r' = (keep: 5)][keep: 7][put: 8][$r][var: 's' = (keep: 6)][$r][$s]", "78556"},
        // Deeper than the scopes kept for reuse, twice.
        {"[sum: 100] [sum: 100] [sum: 3]", "5050 5050 6"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Out(c.page), c.output) << c.page;
        EXPECT_EQ(Out(c.page), c.output) << c.page << " (again)";
    }
}

TEST_F(Calls, ReturnedValuesLeaveTheCallWithTheirContent) {
    // A returned temporary or parameter that nothing else holds moves into the result; one that
    // something else still holds or refers to stays shared as before.
    fRun.AddCompiled(u"same", "[return: #n]", 0, "n");
    fRun.AddCompiled(u"twice", "[return: #n * 2]", 0, "n");
    fRun.AddCompiled(u"hold", "[var: 'kept' = @#n][return: #n]", 0, "n");
    fRun.AddCompiled(u"store", "[var: 'stored' = params][return: #n]", 0, "n");
    struct Case {
        char const* page;
        char const* output;
    } const cases[] = {
        {"[same: 2 + 3] [twice: 2 + 3] [same: 'a' + 'b'] [(same: 4 - 1) + (twice: 1)]", "5 10 ab 5"},
        {"[var: 'v' = 4][var: 'r' = (same: $v)][$v = 1][$r] [$v]", "4 1"},
        {"[var: 'r' = (hold: 2 + 3)][$r] [$kept] [$kept = 9][$r] [$kept]", "5 5 5 9"},
        {"[var: 'r' = (store: 2 + 3)][$r] [$stored] [$stored->get(1) = 9][$r] [$stored]",
         "5 array: (5) 5 array: (9)"},
        {"[var: 'a' = (array: (same: 1 + 1), (same: 'x' + 'y'))][$a]", "array: (2), (xy)"},
    };
    for (Case const& c : cases) EXPECT_EQ(Out(c.page), c.output) << c.page;
}

TEST(CallDepth, UnboundedTagRecursionFailsInsteadOfOverflowingTheStack) {
    // On a thread with a small stack, so that the recursion stays short under every build. A call
    // with an argument by position whose body needs no scope runs in its caller's loop: it meets
    // the same bound as the others.
    struct Outcome {
        PageResult plain, guarded, direct, directGuarded;
    } out;
    auto body = [](void* arg) -> void* {
        auto* o = static_cast<Outcome*>(arg);
        PageRunner run;
        run.AddCompiled(u"again", "[again]");
        run.AddCompiled(u"deeper", "[return: deeper(#n + 1)]", 0, "n");
        o->plain = run.Run("a[again]b");
        o->guarded = run.Run("[protect][again][/protect]c");
        o->direct = run.Run("a[deeper(1)]b");
        o->directGuarded = run.Run("[protect][deeper(1)][/protect]c");
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1536 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, body, &out), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    for (PageResult const* r : {&out.plain, &out.direct}) {
        EXPECT_FALSE(r->threw) << r->thrown;
        EXPECT_EQ(r->output, "a");
        EXPECT_EQ(r->code, kErrOutOfStack) << r->message;
        EXPECT_NE(r->message.find("nested too deeply"), std::string::npos) << r->message;
        EXPECT_TRUE(r->flags & kExecFailed);
    }
    // The failure unwinds to a protect like any other.
    for (PageResult const* r : {&out.guarded, &out.directGuarded}) {
        EXPECT_EQ(r->output, "c");
        EXPECT_EQ(r->code, 0) << r->message;
    }
}

// A value that counts its end, and a native tag that throws past the interpreter.
int gProbesEnded = 0;
void ProbeEnded(Variant*) {
    ++gProbesEnded;
}
int Probe(void* token, int) {
    Variant* v = static_cast<OPExecState*>(token)->returnValue;
    v->SetType(kCustomType, nullptr);
    v->customDestructor = &ProbeEnded;
    return 0;
}
int Blowup(void*, int) {
    throw osException("blown up", kErrInvalidParam);
}

TEST_F(Calls, ArgumentsOfAThrowingCallAreReleasedWithIt) {
    // A call by position of a tag whose body is not run in the caller's loop takes an argument
    // array as bc_execp does: an exception out of the call releases it then, not at the thread's
    // next such call.
    fRun.AddNative(u"probe", &Probe);
    fRun.AddNative(u"blowup", &Blowup);
    struct Case {
        char const* page;
        int probes;
    } const cases[] = {{"[blowup(probe)]", 1}, {"[blowup(1, probe)]", 1}, {"[blowup(probe, probe)]", 2}};
    for (Case const& c : cases) {
        gProbesEnded = 0;
        // A name the page defines is called with its arguments on the stack; the definition never
        // runs, so the call finds the native tag.
        PageResult r = fRun.Run(std::string("[if: false][define_tag: 'blowup'][/define_tag][/if]") + c.page);
        EXPECT_TRUE(r.threw) << c.page;
        EXPECT_EQ(r.thrown, "blown up") << c.page;
        EXPECT_EQ(gProbesEnded, c.probes) << c.page;
    }
}

// A custom value whose every copy counts its end through its "ondestroy" member.
int gCopiesEnded = 0;
int CopyEnded(void*, int) {
    ++gCopiesEnded;
    return 0;
}
int Counted(void* token, int) {
    Variant* v = static_cast<OPExecState*>(token)->returnValue;
    v->SetType(kCustomType, nullptr);
    v->SetTypeName(u"counted");
    Variant* members = NewVariant(nullptr);
    members->Retain();
    members->SetType(kMapType, nullptr);
    Variant* member = NewVariant(nullptr);
    member->SetType(kCodeType, nullptr);
    member->GetCode()->SetCode(&CopyEnded);
    (*members->GetMap())[icu::UnicodeString(u"ondestroy")].Set(member, nullptr);
    v->tagMembers = members;
    return 0;
}

TEST_F(Calls, ALocalReturnedWhileItsHandlerThrowsEndsWithTheCall) {
    // A return of a local slot counts the local without a handle of its own; a handler the return
    // runs may throw past the interpreter, and the local's copy must still end with the call (the
    // call's temporary from [counted] ends at the assignment: two ends in all).
    fRun.AddNative(u"counted", &Counted);
    fRun.AddNative(u"blowup", &Blowup);
    struct Case {
        char const* body;
        char const* output;
        int ended;
    } const cases[] = {
        {"[local: 'x' = counted][handle][blowup][/handle][return: #x]", "a", 2},
        {"[local: 'y' = 1, 'x' = counted][handle][blowup][/handle][return: #x]", "a", 2},
        {"[local: 'x' = counted][protect][handle][blowup][/handle][return: #x][/protect]", "a", 2},
        {"[local: 'x' = counted][handle][/handle][return: #x]", "acountedb", 2},
    };
    for (Case const& c : cases) {
        fRun.AddCompiled(u"f", c.body);
        gCopiesEnded = 0;
        PageResult const r = fRun.Run("a[f]b");
        bool const throws = std::string(c.output) == "a";
        EXPECT_EQ(r.threw, throws) << c.body << ": " << r.thrown;
        if (throws) {
            EXPECT_EQ(r.thrown, "blown up") << c.body;
        }
        EXPECT_EQ(r.output, c.output) << c.body;
        EXPECT_EQ(gCopiesEnded, c.ended) << c.body;
    }
}

TEST_F(Calls, IncrementOfALiteralLeavesTheCachedTagUnchanged) {
    // The tag's code and its literals are compiled once and shared by every call.
    fRun.AddCompiled(u"bump", "[return: ++'ab']");
    for (int call = 0; call < 3; ++call) {
        PageResult r = fRun.Run("[bump]");
        EXPECT_EQ(r.output.find("ab1"), std::string::npos) << call << ": " << r.output;
        EXPECT_EQ(r.code, kErrFrozen) << call;
    }
}

}  // namespace
}  // namespace orvik::test
