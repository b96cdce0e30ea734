// The loops a run decodes are kept with its code value for later runs, on every thread. A later run
// must give what a fresh compilation of the same text gives: also when the byte code or the constants
// were rewritten between runs, through the code object or behind its back. Run under ThreadSanitizer
// too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/TestText.h"
#include "compiler/OrvikPage.h"
#include "compiler/opByteCode.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/SessionInfo.h"
#include "runtime/support/RunPage.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik::test {
namespace {

// A page compiled once into a code value, run any number of times.
class CompiledPage {
public:
    explicit CompiledPage(std::string const& text) {
        fPage.Set(NewVariant(&fRunner.Root()), &fRunner.Root());
        Compile(text);
    }
    ~CompiledPage() { fPage.Remove(&fRunner.Root()); }

    // Compiles the text into the same code object, as a tag's code is replaced.
    void Compile(std::string const& text) {
        PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
        OrvikPage compiler;
        EXPECT_EQ(compiler.BuildTag(fPage.Get(), "kept.page", source, fRunner.Session(), 0), 0) << text;
    }

    var_code_t_* Code() const { return fPage->GetCode(); }

    // Runs the code once on the calling thread: in the runner's request on the thread that made the
    // page, in a request of its own on any other. The page's output, after what failed.
    std::string Run() const {
        if (std::this_thread::get_id() == fThread) return RunIn(fRunner.Session(), fRunner.Root());
        StSessionInfo session(nullptr);
        session->SetToRoot();
        TExecState root(nullptr);
        root.session = session.Get();
        std::string out = RunIn(session.Get(), root);
        root.session = nullptr;
        return out;
    }
    std::string RunIn(SessionInfo* request, TExecState& root) const {
        std::string out;
        {
            var_ref_t_ output;
            output.Set(NewVariant(&root), &root);
            output->SetType(kStringType, &root);
            var_code_t_ const* code = Code();
            {
                TExecState state(&root);
                state.session = request;
                state.code = reinterpret_cast<unsigned char const*>(code->GetByteCode()->Data());
                state.end = static_cast<unsigned int>(code->GetByteCode()->Length());
                state.constants = code->constants;
                state.handlers = code->handlers;
                state.output = output.Get();
                state.codeValue = fPage.Get();
                try {
                    OPExecuteBytes(&state);
                } catch (osException const& e) {
                    out = std::string("threw: ") + e.Message() + " | ";
                }
                if (state.flags.load() & (kExecFailed | kExecAborted))
                    out = "failed: " + Utf8(icu::UnicodeString(request->GetResultMessage())) + " | ";
            }
            out += Utf8(icu::UnicodeString(output->GetString(&root)));
            output.Remove(&root);
        }
        return out;
    }

    // The index of the constant whose text is `text`; -1 for none.
    int TextConstant(char16_t const* text) const {
        var_list_t_ const& list = *Code()->constants;
        for (unsigned int i = 0; i < list.size(); ++i) {
            Variant const* c = list[i].Get();
            if (c && c->type == kStringType && c->text && *c->text == icu::UnicodeString(text))
                return static_cast<int>(i);
        }
        return -1;
    }
    int IntegerConstant(long long n) const {
        var_list_t_ const& list = *Code()->constants;
        for (unsigned int i = 0; i < list.size(); ++i) {
            Variant const* c = list[i].Get();
            if (c && c->type == kIntegerType && c->value.integer == n) return static_cast<int>(i);
        }
        return -1;
    }

    // Puts a new constant, made as the compiler makes them, at `index` of the constant list itself.
    Variant* ReplaceConstant(int index, Variant* made) {
        made->flags.fetch_or(kVarFrozenType | kVarFrozenValue | kVarConstant);
        if (made->type == kStringType && made->text && made->text->getTerminatedBuffer())
            made->flags.fetch_or(kVarTextCached);
        (*Code()->constants)[static_cast<unsigned int>(index)].Set(made, &fRunner.Root());
        return made;
    }
    Variant* NewText(char16_t const* text) {
        Variant* v = NewVariant(&fRunner.Root());
        v->SetString(text, -1);
        return v;
    }
    Variant* NewInteger(long long n) {
        Variant* v = NewVariant(&fRunner.Root());
        v->SetInt64(n);
        return v;
    }

    // The byte code itself, to rewrite in place.
    unsigned char* Bytes() const { return reinterpret_cast<unsigned char*>(Code()->GetByteCode()->Data()); }
    unsigned int Length() const { return static_cast<unsigned int>(Code()->GetByteCode()->Length()); }
    // The position of "pushconst1 index; output"; 0 when there is none.
    unsigned int OutputOf(int index) const {
        for (unsigned int pc = 0; pc + 2 < Length(); ++pc)
            if (Bytes()[pc] == bc_pushconst1 && Bytes()[pc + 1] == index && Bytes()[pc + 2] == bc_output)
                return pc;
        return 0;
    }

private:
    mutable PageRunner fRunner;
    std::thread::id const fThread = std::this_thread::get_id();
    var_ref_t_ fPage;
};

std::string Fresh(std::string const& text) {
    PageRunner run;
    return run.Run(text).output;
}

// Loops of each kind of step, loops side by side and nested: every run of the
// one code value gives what a fresh compilation gives, and the runs after the first decode nothing
// more (what the first kept serves them).
TEST(KeptSteps, LaterRunsGiveWhatFreshRunsGive) {
    char const* const pages[] = {
        "[var: 'rows' = array][loop: 50][$rows->insert(loop_count)][/loop]<table>\n[iterate: $rows, var: "
        "'r']<tr class=\"[if: $r % 2 == 0]even[else]odd[/if]\"><td>[$r]</td><td>[$r * $r]</td></tr>\n"
        "[/iterate]</table>",
        "[var: 'x' = 0, 's' = ''][loop: 20][$x += 3][$s += 'ab'][if: $x > 30]+[else]-[/if][/loop][$x] [$s]",
        "[var: 'x' = 0][loop: 6][loop: 5][$x -= 2][/loop][$x],[/loop]",
        "[loop: 7]a[loop_count][/loop][loop: 9]b[loop_count * 2][/loop]",
    };
    for (char const* page : pages) {
        std::string const fresh = Fresh(page);
        CompiledPage compiled(page);
        EXPECT_EQ(compiled.Run(), fresh) << page;
        KeptSteps const* kept = compiled.Code()->Kept();
        EXPECT_NE(kept, nullptr) << page;
        for (int run = 0; run < 3; ++run) EXPECT_EQ(compiled.Run(), fresh) << page;
        EXPECT_EQ(compiled.Code()->Kept(), kept) << page;
    }
}

// Decoded steps leave their range at every way out of a loop, to each place it goes on at: in the
// first run, once they are decoded, and in later runs, from their first pass.
TEST(KeptSteps, EveryWayOutOfALoopGoesOnWhereItShould) {
    struct Case {
        char const* page;
        char const* output;
    };
    Case const cases[] = {
        {"[loop: 12][if: loop_count % 3 == 0][loop_continue][/if][loop_count][/loop].", "1245781011."},
        {"[loop: 20][if: loop_count == 15][loop_abort][/if][loop_count],[/loop]end",
         "1,2,3,4,5,6,7,8,9,10,11,12,13,14,end"},
        {"[var: 'n' = 0][loop: 6][loop: 7][if: loop_count == 5][loop_abort][/if][$n += 1][/loop]|[/loop][$n]",
         "||||||24"},
        {"[var: 'i' = 0, 's' = 0][while: $i < 30][$i += 1][if: $i > 25][loop_abort][/if][if: $i % 2 == 0][$s "
         "+= $i][else][$s -= 1][/if][/while][$i] [$s]",
         "26 143"},
        {"[var: 'a' = array(3, 1, 4, 1, 5, 9, 2, 6)][iterate: $a, var: 'e'][if: $e == "
         "9][loop_abort][/if][if: "
         "$e < 3]<[else]>[/if][$e][/iterate]!",
         ">3<1>4<1>5!"},
    };
    for (Case const& c : cases) {
        CompiledPage page(c.page);
        for (int run = 0; run < 3; ++run) EXPECT_EQ(page.Run(), c.output) << c.page << " run " << run;
    }
}

// Between runs the code object's byte code or constants change: replaced through the code object (a
// new compilation into it, kept steps dropped), or rewritten where they lie, which the code object
// never learns of. Each later run gives what the rewritten code gives.
TEST(KeptSteps, RewritesBetweenRunsAreSeen) {
    {
        // Recompiled into the same code object: same byte code, other constant texts.
        CompiledPage page("[loop: 6]<td>[loop_count]</td>[/loop]");
        EXPECT_EQ(page.Run(), "<td>1</td><td>2</td><td>3</td><td>4</td><td>5</td><td>6</td>");
        page.Compile("[loop: 6]<th>[loop_count]</th>[/loop]");
        EXPECT_EQ(page.Code()->Kept(), nullptr);
        EXPECT_EQ(page.Run(), "<th>1</th><th>2</th><th>3</th><th>4</th><th>5</th><th>6</th>");
        page.Compile("[var: 'x' = 0][loop: 10][$x += 7][/loop][$x]");
        EXPECT_EQ(page.Run(), "70");
    }
    {
        // A text constant replaced in the list, then changed where it lies.
        CompiledPage page("[loop: 5]<td>[loop_count][/loop]");
        EXPECT_EQ(page.Run(), "<td>1<td>2<td>3<td>4<td>5");
        Variant* td = page.ReplaceConstant(page.TextConstant(u"<td>"), page.NewText(u"<th>"));
        EXPECT_EQ(page.Run(), "<th>1<th>2<th>3<th>4<th>5");
        td->flags.fetch_and(~kVarFrozenValue);
        td->text->setCharAt(2, u'r');
        td->flags.fetch_or(kVarFrozenValue);
        EXPECT_EQ(page.Run(), "<tr>1<tr>2<tr>3<tr>4<tr>5");
    }
    {
        // An appended text and a stepped integer replaced in the list.
        CompiledPage page("[var: 'x' = 0, 's' = ''][loop: 10][$x += 3][$s += 'ab'][/loop][$x] [$s]");
        EXPECT_EQ(page.Run(), "30 abababababababababab");
        page.ReplaceConstant(page.IntegerConstant(3), page.NewInteger(5));
        page.ReplaceConstant(page.TextConstant(u"ab"), page.NewText(u"c"));
        EXPECT_EQ(page.Run(), "50 cccccccccc");
    }
    {
        // Byte code rewritten in place: two outputs swapped, then an integer step's constant.
        CompiledPage page("[var: 'x' = 0][loop: 4]ab[loop_count]cd[$x += 2][/loop][$x]");
        EXPECT_EQ(page.Run(), "ab1cdab2cdab3cdab4cd8");
        int const ab = page.TextConstant(u"ab");
        int const cd = page.TextConstant(u"cd");
        unsigned int const at = page.OutputOf(ab);
        unsigned int const other = page.OutputOf(cd);
        ASSERT_GT(at, 0u);
        ASSERT_GT(other, 0u);
        page.Bytes()[at + 1] = static_cast<unsigned char>(cd);
        page.Bytes()[other + 1] = static_cast<unsigned char>(ab);
        EXPECT_EQ(page.Run(), "cd1abcd2abcd3abcd4ab8");
        int const two = page.IntegerConstant(2);
        int const four = page.IntegerConstant(4);
        ASSERT_GE(two, 0);
        ASSERT_GE(four, 0);
        for (unsigned int pc = 0; pc + 4 < page.Length(); ++pc)
            if (page.Bytes()[pc] == bc_lpush && page.Bytes()[pc + 3] == bc_pushconst1 &&
                page.Bytes()[pc + 4] == two)
                page.Bytes()[pc + 4] = static_cast<unsigned char>(four);
        EXPECT_EQ(page.Run(), "cd1abcd2abcd3abcd4ab16");
    }
}

// Threads run one code value at once from its first run on: whichever keeps the decoded loops first,
// every run gives the same page.
TEST(KeptSteps, ThreadsShareTheKeptLoops) {
    std::string const text =
        "[var: 'rows' = array, 's' = ''][loop: 40][$rows->insert(loop_count)][$s += 'x'][/loop][iterate: "
        "$rows, var: 'r'][if: $r % 3 == 0]<b>[$r]</b>[else][$r * 2][/if][/iterate][$s->size]";
    std::string const fresh = Fresh(text);
    for (int round = 0; round < 3; ++round) {
        CompiledPage page(text);
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                for (int run = 0; run < 20; ++run)
                    if (page.Run() != fresh) wrong.fetch_add(1);
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go.store(true);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_NE(page.Code()->Kept(), nullptr);
    }
}

}  // namespace
}  // namespace orvik::test
