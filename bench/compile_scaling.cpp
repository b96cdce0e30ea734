// Compile scaling: bench_compile_scaling [PATTERN]
// Compiles hostile and ordinary page texts of 64 KB, 256 KB and 1 MB (debug offsets on) and prints the
// time per byte of each; then the byte-code verifier's time per byte of code over the code of such
// pages and over code made to stress its stack-depth walk. Linear when 16 times the input costs at most
// 20 times the time; the exit status says whether every pattern was. PATTERN picks the patterns whose
// name contains it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "compiler/ByteCodeVerifier.h"
#include "compiler/CodeBuffer.h"
#include "compiler/OrvikPage.h"
#include "compiler/opByteCode.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "value/var_list_t_.h"

using namespace orvik;

namespace {

// `unit` repeated as often as it fits in `size` bytes.
std::string Repeat(std::string const& unit, std::size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() + unit.size() <= size) out += unit;
    return out;
}

// Blocks of 1200 openers and then 1200 closers, one after another: 1000 nest, the rest are refused,
// and the closers close what was opened.
std::string Nested(std::size_t size) {
    std::string block;
    for (int i = 0; i < 1200; ++i) block += "[if: true]";
    for (int i = 0; i < 1200; ++i) block += "[/if]";
    return Repeat(block, size);
}

std::string const kOrdinary =
    "<html><head><title>[$title]</title></head><body>\n"
    "<h1>[$heading + ' of ' + $site]</h1>\n"
    "[if: $count > 10]<p class=\"many\">[$count] items</p>[else]<p>few: [$count * 2]</p>[/if]\n"
    "<ul>[loop: 3]<li>[loop_count]: [$names->(get: loop_count)]</li>[/loop]</ul>\n"
    "<?orvikscript var: 'total' = $count + 1; if: $total > 2; $total; /if ?>\n"
    "<!-- a comment -->\n<p>Plain text with a [noprocess][kept][/noprocess] part.</p>\n"
    "[var: 'list' = (array: 1, 2, 'three', 4.5)][iterate: $list, var: 'x'][$x][/iterate]\n"
    "</body></html>\n";

// Blocks of 900 nested structures around 48 KB of ordinary page, one after another.
std::string DeepAroundContent(std::size_t size) {
    std::string block;
    for (int i = 0; i < 900; ++i) block += "[if: true]";
    block += Repeat(kOrdinary, 48 * 1024);
    for (int i = 0; i < 900; ++i) block += "[/if]";
    return Repeat(block, size);
}

struct Pattern {
    char const* name;
    std::function<std::string(std::size_t)> make;
};

double CompileSeconds(std::string const& text, int& result) {
    OrvikPage page;
    CharBuffer code, debug;
    var_list_t_ constants;
    std::list<handler_rec_t> handlers;
    PToken source{text.c_str(), 0, static_cast<std::int32_t>(text.size()), 0, 0};
    auto start = std::chrono::steady_clock::now();
    result = page.BuildByteStream(&code, &debug, &constants, &handlers, "bench.page", source, nullptr,
                                  OrvikPage::kFlagDebug);
    auto stop = std::chrono::steady_clock::now();
    constants.clear(nullptr);
    return std::chrono::duration<double>(stop - start).count();
}

// Code for the verifier: the compiled code of a page, or code made for it directly.
struct Unit {
    std::string code;
    std::list<handler_rec_t> handlers;
    std::size_t constants = 0;
};

Unit CompiledUnit(std::string const& text) {
    OrvikPage page;
    CharBuffer code, debug;
    var_list_t_ constants;
    std::list<handler_rec_t> handlers;
    PToken source{text.c_str(), 0, static_cast<std::int32_t>(text.size()), 0, 0};
    page.BuildByteStream(&code, &debug, &constants, &handlers, "bench.page", source, nullptr, 0);
    Unit unit{std::string(code.Data(), static_cast<std::size_t>(code.Length())), std::move(handlers),
              constants.size()};
    constants.clear(nullptr);
    return unit;
}

void AppendJump(std::string& code, unsigned char op, std::int64_t target) {
    std::int64_t const at = static_cast<std::int64_t>(code.size());
    std::uint32_t const operand = static_cast<std::uint32_t>(target - at - kJumpLength);
    code += static_cast<char>(op);
    for (int shift = 24; shift >= 0; shift -= 8) code += static_cast<char>((operand >> shift) & 0xFF);
}

// Container bodies nested 200 deep, each left for the code's end by a bc_loopabort2 after the body
// inside it: every exit walks out through all the bodies around it.
Unit NestedBodyExits(std::size_t size) {
    Unit unit;
    std::string& code = unit.code;
    while (code.size() + 200 * 12 <= size) {
        std::vector<std::size_t> calls;
        for (int i = 0; i < 200; ++i) {
            calls.push_back(code.size());
            AppendJump(code, bc_ctrlpc, 0);  // to the code after its body, patched below
        }
        for (int i = 199; i >= 0; --i) {
            AppendJump(code, bc_loopabort2, 0);  // to the code's end, patched below
            code += static_cast<char>(bc_returncontainer);
            std::size_t const call = calls[static_cast<std::size_t>(i)];
            opWriteBE(reinterpret_cast<unsigned char*>(&code[call + 1]),
                      static_cast<std::uint32_t>(code.size() - call - kJumpLength), 4);
            code += static_cast<char>(bc_pop);  // the position the call pushed
        }
    }
    for (std::size_t at = 0; at < code.size();
         at += static_cast<std::size_t>(opBCNames[static_cast<unsigned char>(code[at])].length))
        if (static_cast<unsigned char>(code[at]) == bc_loopabort2)
            opWriteBE(reinterpret_cast<unsigned char*>(&code[at + 1]),
                      static_cast<std::uint32_t>(code.size() - at - kJumpLength), 4);
    return unit;
}

// Protected ranges one after another, each with its handler code, and branches that all meet at the
// end: the depth walk's joins and handler entries.
Unit HandlersAndJoins(std::size_t size) {
    Unit unit;
    std::string& code = unit.code;
    std::vector<std::size_t> branches;
    while (code.size() + 16 <= size) {
        std::uint32_t const begin = static_cast<std::uint32_t>(code.size());
        code += static_cast<char>(bc_pushtrue);
        branches.push_back(code.size());
        AppendJump(code, bc_ctrlif, 0);
        std::uint32_t const start = static_cast<std::uint32_t>(code.size());
        code += static_cast<char>(bc_pushnull);
        code += static_cast<char>(bc_pop);
        unit.handlers.push_back(handler_rec_t{begin, start, start, 2});
    }
    for (std::size_t at : branches)
        opWriteBE(reinterpret_cast<unsigned char*>(&code[at + 1]),
                  static_cast<std::uint32_t>(code.size() - at - kJumpLength), 4);
    return unit;
}

double VerifySeconds(Unit const& unit, int& result) {
    auto start = std::chrono::steady_clock::now();
    result = VerifyByteCode(reinterpret_cast<unsigned char const*>(unit.code.data()), unit.code.size(),
                            unit.constants, &unit.handlers, nullptr, VerifyStack::kCompiled);
    auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count();
}

// One row: the time per byte at each size; linear when 16 times the input costs at most 20 times the
// time. The patterns come in whole units, so the inputs are near the sizes named, not at them: the
// ratio is that of 16 times the input.
bool Report(char const* name, double const (&seconds)[3], std::size_t const (&lengths)[3]) {
    double const ratio = (seconds[2] / lengths[2]) / (seconds[0] / lengths[0]) * 16.0;
    bool const linear = ratio <= 20.0;
    std::printf("%-26s %10.1f %10.1f %10.1f %7.1fx  %s\n", name, seconds[0] * 1e9 / lengths[0],
                seconds[1] * 1e9 / lengths[1], seconds[2] * 1e9 / lengths[2], ratio,
                linear ? "linear" : "NOT LINEAR");
    std::fflush(stdout);
    return linear;
}

struct UnitPattern {
    char const* name;
    std::function<Unit(std::size_t)> make;
};

}  // namespace

// Arguments: a pattern-name filter (a substring; empty for all).
int main(int argc, char** argv) {
    std::string const filter = argc > 1 ? argv[1] : "";
    TExecState root(nullptr);  // the thread root a request thread compiles under
    std::vector<Pattern> const patterns = {
        {"ordinary page", [](std::size_t n) { return Repeat(kOrdinary, n); }},
        {"[", [](std::size_t n) { return Repeat("[", n); }},
        {"['", [](std::size_t n) { return Repeat("['", n); }},
        {"[{", [](std::size_t n) { return Repeat("[{", n); }},
        {"[(", [](std::size_t n) { return Repeat("[(", n); }},
        {"[\"a", [](std::size_t n) { return Repeat("[\"a", n); }},
        {"[\\\"", [](std::size_t n) { return Repeat("[\\\"", n); }},
        {"[{\"", [](std::size_t n) { return Repeat("[{\"", n); }},
        {"[//", [](std::size_t n) { return Repeat("x\n[//", n); }},
        {"<?orvikscript", [](std::size_t n) { return Repeat("<?orvikscript", n); }},
        {"<?orvikscript//", [](std::size_t n) { return Repeat("<?orvikscript//", n); }},
        {"<?orvikscript/*", [](std::size_t n) { return Repeat("<?orvikscript/*", n); }},
        {"<ODML\\xD2", [](std::size_t n) { return Repeat("<ODML\xD2", n); }},
        {"</ODML", [](std::size_t n) { return Repeat("</ODML", n); }},
        {"syntax errors [)]", [](std::size_t n) { return Repeat("[)]\n", n); }},
        {"1200 nested [if: true]", Nested},
        {"48 KB inside 900 [if]", DeepAroundContent},
    };
    std::size_t const sizes[] = {64 * 1024, 256 * 1024, 1024 * 1024};
    std::printf("%-26s %10s %10s %10s %8s  %s\n", "pattern", "64 KB", "256 KB", "1 MB", "16x time", "");
    std::printf("%-26s %10s %10s %10s\n", "", "ns/byte", "ns/byte", "ns/byte");
    bool allLinear = true;
    for (Pattern const& p : patterns) {
        if (!filter.empty() && std::string(p.name).find(filter) == std::string::npos) continue;
        double seconds[3];
        std::size_t lengths[3];
        for (int i = 0; i < 3; ++i) {
            std::string text = p.make(sizes[i]);
            lengths[i] = text.size();
            int result = 0;
            // The best of a few runs, so that one slow run does not decide.
            double best = CompileSeconds(text, result);
            for (int r = 0; r < 4; ++r) best = std::min(best, CompileSeconds(text, result));
            seconds[i] = best;
        }
        allLinear = Report(p.name, seconds, lengths) && allLinear;
    }

    std::vector<UnitPattern> const units = {
        {"verify: ordinary page", [](std::size_t n) { return CompiledUnit(Repeat(kOrdinary, n)); }},
        {"verify: 48 KB inside 900 [if]", [](std::size_t n) { return CompiledUnit(DeepAroundContent(n)); }},
        {"verify: protect and handle",
         [](std::size_t n) {
             return CompiledUnit(
                 Repeat("[loop: 2][protect][fail_if: $x, 1, 'm'][handle: $y]h[/handle][/protect][/loop]", n));
         }},
        {"verify: 200 bodies left at once", NestedBodyExits},
        {"verify: handlers and joins", HandlersAndJoins},
    };
    for (UnitPattern const& p : units) {
        if (!filter.empty() && std::string(p.name).find(filter) == std::string::npos) continue;
        double seconds[3];
        std::size_t lengths[3];
        int result = 0;
        for (int i = 0; i < 3; ++i) {
            Unit const unit = p.make(sizes[i]);
            lengths[i] = unit.code.size();
            double best = VerifySeconds(unit, result);
            for (int r = 0; r < 4; ++r) best = std::min(best, VerifySeconds(unit, result));
            seconds[i] = best;
            if (result != 0) break;
        }
        if (result != 0) {
            std::printf("%-26s refused by the verifier\n", p.name);
            allLinear = false;
            continue;
        }
        allLinear = Report(p.name, seconds, lengths) && allLinear;
    }
    std::printf("%s\n", allLinear ? "all linear" : "some pattern is not linear");
    return allLinear ? 0 : 1;
}
