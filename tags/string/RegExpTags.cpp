/*
 * Searches or rewrites tag input with PCRE2 patterns. ReadParams sorts the parameters of a call
 * into options, settings and subject pieces; the work then runs on the 16-bit library for texts,
 * or on the 8-bit one as soon as the subject, the pattern or the replacement holds bytes. Lib8 and
 * Lib16 put one interface over both widths, so Engine, EachMatch, Find and Replace are written
 * once as templates. Each thread keeps one Engine per width with its compiled patterns and a
 * single set of match data, so the offsets of a match must be used before the next match runs.
 */
#include "tags/string/RegExpTags.h"

// Width 0 leaves the unsuffixed PCRE2 names unusable, so each call has to say _8 or _16. Both
// widths are used side by side here.
#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>
#include <strings.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/orvik.h"
#include "capi/orvik_bytes.h"
#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kModuleName[] = "String";
constexpr char kDescription[] = "Regular Expression string replace";
constexpr char kMissing[] = "String_ReplaceRegExp: missing -Find or -Replace parameter";
constexpr char kFindFault[] = "String_FindRegExp: invalid regular expression";
constexpr char kReplaceFault[] = "String_ReplaceRegExp: invalid regular expression";

constexpr std::uint32_t kPairs = 10;        // the whole match and groups 1 to 9
constexpr std::uint32_t kTooManyPairs = 4;  // answered when a group beyond 9 took part
// Bounds of one match call, far above what a sound pattern needs on a large text.
constexpr std::uint32_t kMatchLimit = 10'000'000;
// The depth and heap limits hold for PCRE2's interpreter. JIT code ignores them and is bounded by
// the match limit and the maximum size of its stack.
constexpr std::uint32_t kDepthLimit = 100'000;
// PCRE2 counts this limit in KiB, so 64 * 1024 means 64 MiB.
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;
// Counted for each thread and each code-unit width separately, because every Engine has its own
// list.
constexpr std::size_t kCachedPatterns = 16;

// The calls of one code-unit width.
struct Lib8 {
    using Unit = PCRE2_UCHAR8;
    using Code = pcre2_code_8;
    using Data = pcre2_match_data_8;
    using Context = pcre2_match_context_8;
    using Stack = pcre2_jit_stack_8;
    static Code* Compile(Unit const* p, std::size_t n, std::uint32_t options, int* error,
                         PCRE2_SIZE* offset) {
        // On failure `error` and `offset` are filled in; the offset counts code units of this
        // width.
        return pcre2_compile_8(p, n, options, error, offset, nullptr);
    }
    static void Jit(Code* code) { pcre2_jit_compile_8(code, PCRE2_JIT_COMPLETE); }
    static void Free(Code* code) { pcre2_code_free_8(code); }
    // The size is fixed and not taken from a pattern, which lets one block of match data serve all
    // patterns. When a match sets more groups than fit, PCRE2 returns 0.
    static Data* NewData() { return pcre2_match_data_create_8(kPairs, nullptr); }
    static void Free(Data* data) { pcre2_match_data_free_8(data); }
    static Context* NewContext() { return pcre2_match_context_create_8(nullptr); }
    static void Free(Context* context) { pcre2_match_context_free_8(context); }
    static Stack* NewStack() { return pcre2_jit_stack_create_8(kJitStackStart, kJitStackMax, nullptr); }
    static void Free(Stack* stack) { pcre2_jit_stack_free_8(stack); }
    // The context only refers to the stack, so the stack has to live as long as the context is in
    // use, and two threads must not match on it at the same time. Without a stack of its own, JIT
    // code runs on a small part of the thread's machine stack.
    static void Bound(Context* context, Stack* stack) {
        pcre2_set_match_limit_8(context, kMatchLimit);
        pcre2_set_depth_limit_8(context, kDepthLimit);
        pcre2_set_heap_limit_8(context, kHeapLimitKiB);
        if (stack) pcre2_jit_stack_assign_8(context, nullptr, stack);
    }
    static int Match(Code const* code, Unit const* s, std::size_t n, std::size_t start, Data* data,
                     Context* context) {
        // PCRE2_NOTEMPTY refuses empty matches: "a*" on "baa" finds only "aa". The whole subject
        // is passed together with `start`, so lookbehinds and anchors still see what lies before
        // that point.
        return pcre2_match_8(code, s, n, start, PCRE2_NOTEMPTY, data, context);
    }
    // Points into the match data, which the next match overwrites. Pair i holds the start and end
    // offsets of group i, with pair 0 for the whole match.
    static PCRE2_SIZE* Pairs(Data* data) { return pcre2_get_ovector_pointer_8(data); }
};

// Mirrors Lib8 call for call, so a change to one is needed in the other. Lengths and offsets count
// UTF-16 units here, not bytes.
struct Lib16 {
    using Unit = PCRE2_UCHAR16;
    using Code = pcre2_code_16;
    using Data = pcre2_match_data_16;
    using Context = pcre2_match_context_16;
    using Stack = pcre2_jit_stack_16;
    static Code* Compile(Unit const* p, std::size_t n, std::uint32_t options, int* error,
                         PCRE2_SIZE* offset) {
        return pcre2_compile_16(p, n, options, error, offset, nullptr);
    }
    static void Jit(Code* code) { pcre2_jit_compile_16(code, PCRE2_JIT_COMPLETE); }
    static void Free(Code* code) { pcre2_code_free_16(code); }
    static Data* NewData() { return pcre2_match_data_create_16(kPairs, nullptr); }
    static void Free(Data* data) { pcre2_match_data_free_16(data); }
    static Context* NewContext() { return pcre2_match_context_create_16(nullptr); }
    static void Free(Context* context) { pcre2_match_context_free_16(context); }
    static Stack* NewStack() { return pcre2_jit_stack_create_16(kJitStackStart, kJitStackMax, nullptr); }
    static void Free(Stack* stack) { pcre2_jit_stack_free_16(stack); }
    static void Bound(Context* context, Stack* stack) {
        pcre2_set_match_limit_16(context, kMatchLimit);
        pcre2_set_depth_limit_16(context, kDepthLimit);
        pcre2_set_heap_limit_16(context, kHeapLimitKiB);
        if (stack) pcre2_jit_stack_assign_16(context, nullptr, stack);
    }
    static int Match(Code const* code, Unit const* s, std::size_t n, std::size_t start, Data* data,
                     Context* context) {
        return pcre2_match_16(code, s, n, start, PCRE2_NOTEMPTY, data, context);
    }
    static PCRE2_SIZE* Pairs(Data* data) { return pcre2_get_ovector_pointer_16(data); }
};

using Text8 = std::basic_string_view<PCRE2_UCHAR8>;
using Text16 = std::basic_string_view<PCRE2_UCHAR16>;

// A thread's compiled patterns (the most recent first) and its match state, for one width.
template <class L>
class Engine {
public:
    using Unit = typename L::Unit;
    using View = std::basic_string_view<Unit>;

    // Any of the three handles can be null after a failed allocation. Ready() reports this for the
    // two that matching requires.
    Engine() : fData(L::NewData()), fContext(L::NewContext()), fStack(L::NewStack()) {
        if (fContext) L::Bound(fContext, fStack);
    }
    // Runs at thread exit for the engines made by ThreadEngine. The list entries do not free their
    // compiled code themselves, so that is done here.
    ~Engine() {
        for (Entry& e : fPatterns) L::Free(e.code);
        if (fStack) L::Free(fStack);
        if (fContext) L::Free(fContext);
        if (fData) L::Free(fData);
    }
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;

    // The stack is not asked for, since JIT code can do without an assigned one.
    bool Ready() const { return fData && fContext; }

    // The compiled pattern, or null with PCRE2's error code and offset.
    typename L::Code const* Compile(View pattern, std::uint32_t options, int& error, PCRE2_SIZE& offset) {
        // Options are part of the key, because the same pattern text compiles differently with,
        // say, PCRE2_CASELESS.
        for (auto it = fPatterns.begin(); it != fPatterns.end(); ++it)
            if (it->options == options && it->pattern == pattern) {
                // The splice moves the list node to the front without copying it, which keeps the
                // list in order of last use. On this path `error` and `offset` are left alone.
                fPatterns.splice(fPatterns.begin(), fPatterns, it);
                return fPatterns.front().code;
            }
        typename L::Code* code = L::Compile(pattern.data(), pattern.size(), options, &error, &offset);
        // Failures are not cached, so an invalid pattern is compiled again at each call and its
        // error is reported each time.
        if (!code) return nullptr;
        L::Jit(code);  // without JIT the interpreter runs, under the same limits
        // Room is made before the new entry goes in, so the pattern freed is the one unused for
        // longest and never the one being returned. A returned pointer holds only until a later
        // Compile evicts it.
        if (fPatterns.size() >= kCachedPatterns) {
            L::Free(fPatterns.back().code);
            fPatterns.pop_back();
        }
        // The entry keeps its own copy of the pattern text, because the view points at memory of
        // the current call.
        fPatterns.push_front(Entry{std::basic_string<Unit>(pattern), options, code});
        return code;
    }

    // PCRE2's result for a match at or after `start`; the pairs are then in Pairs().
    int Match(typename L::Code const* code, View subject, std::size_t start) {
        return L::Match(code, subject.data(), subject.size(), start, fData, fContext);
    }
    PCRE2_SIZE const* Pairs() const { return L::Pairs(fData); }

private:
    // Owns `code` without a destructor of its own: whoever removes an entry must free the code
    // first.
    struct Entry {
        std::basic_string<Unit> pattern;
        std::uint32_t options;
        typename L::Code* code;
    };
    std::list<Entry> fPatterns;
    typename L::Data* fData;
    typename L::Context* fContext;
    typename L::Stack* fStack;
};

template <class L>
Engine<L>& ThreadEngine() {
    // One engine for each thread and width, made on first use. This is what lets the cache and the
    // match data work without locks.
    thread_local Engine<L> engine;
    return engine;
}

// Separates matches that ran out of their bounds from a plain "no match". EachMatch reports the
// former as a failure and treats the latter as the normal end.
bool IsLimit(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

// Returns the error code so that callers can set the message and leave in one statement.
int Fail(void* token, char const* message) {
    orvik_setResultMessage(token, message);
    return kErrInvalidParam;
}

// A lasting empty text to return by reference when a part has none. It is never destroyed, so
// references to it stay valid until the process ends.
icu::UnicodeString const& NoText() {
    static icu::UnicodeString const* none = new icu::UnicodeString;
    return *none;
}

std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// One part of the call: a text (the typed rendering, read in place) or a bytes value's bytes.
struct Piece {
    // Both pointers are borrowed from the parameter values and must not be kept beyond the call.
    // PieceOf sets at most one of them, and with neither set the piece reads as empty.
    icu::UnicodeString const* text = nullptr;
    CharBuffer const* bytes = nullptr;

    bool IsBytes() const { return bytes != nullptr; }
    // A bytes value comes back unchanged and is not checked for being valid UTF-8.
    std::string AsUtf8() const {
        if (bytes)
            return std::string(bytes->Data() ? bytes->Data() : "", static_cast<std::size_t>(bytes->Length()));
        return Utf8(text ? *text : NoText());
    }
    // Gives an empty text for a bytes piece, so callers have to ask IsBytes() before relying on
    // it.
    icu::UnicodeString const& AsText() const { return text ? *text : NoText(); }
};

Piece PieceOf(OPExecState* state, Variant* value) {
    Piece piece;
    if (!value) return piece;
    // Bytes are tried first, because asking for the text rendering of a bytes value would lose its
    // raw form.
    if (CharBuffer const* bytes = bytes_getCharBuffer(state, value)) {
        piece.bytes = bytes;
        return piece;
    }
    piece.text = value->GetStringT(state);
    return piece;
}

// A keyword setting: absent, given without a value (bare), or with one.
struct Setting {
    bool present = false;
    bool bare = false;
    Piece value;
};

// The call's parameters read once, in order.
struct Call {
    void* token = nullptr;
    OPExecState* state = nullptr;
    // Offsets and classes work on characters under PCRE2_UTF. The second option lets a subject
    // with malformed sequences be searched instead of refused, which matters for arbitrary bytes.
    std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    bool onlyOne = false;
    Setting search, find, replace;
    std::vector<Piece> subject;

    bool SubjectHasBytes() const {
        for (Piece const& p : subject)
            if (p.IsBytes()) return true;
        return false;
    }
    // The pattern setting in use (-search before -find), or null when it is missing or bare.
    Setting const* Pattern() const {
        // The choice is made on presence alone: a bare -search hides a -find that has a value, and
        // the pattern then counts as missing.
        Setting const& chosen = search.present ? search : find;
        return chosen.present && !chosen.bare ? &chosen : nullptr;
    }
};

bool NameIs(icu::UnicodeString const& name, char const* word) {
    // Compares the whole name by Unicode case folding. `word` has to be plain ASCII because of the
    // invariant conversion.
    return name.caseCompare(icu::UnicodeString(word, -1, icu::UnicodeString::kInvariant),
                            U_FOLD_CASE_DEFAULT) == 0;
}

void Keep(Setting& setting, Variant* value, OPExecState* state) {
    // A bare first setting also counts, so a later one of the same name with a value does not
    // replace it.
    if (setting.present) return;  // the first one counts
    setting.present = true;
    setting.bare = !value;
    if (value) setting.value = PieceOf(state, value);
}

// A parameter is a name part and perhaps a value part (keywords and pairs). The option keywords set
// their option; -search, -find and -replace are settings; any other parameter whose value part is
// empty joins the subject with its name part.
void ReadParams(Call& call, bool replacing) {
    int count = 0;
    orvik_getTagParamCount(call.token, &count);
    for (int i = 0; i < count; ++i) {
        Variant* param = nullptr;
        if (orvik_getTagParam2(call.token, static_cast<unsigned>(i), &param) != 0 || !param) continue;
        // References are followed to the value behind them before its type is tested, as is done
        // for both halves of a pair below.
        param = param->GetReferenceDeep();
        Variant* name = param;
        Variant* value = nullptr;
        if (param->type == kPairType) {
            var_pair_t_* pair = static_cast<var_pair_t_*>(param->value.payload);
            name = pair && pair->first.Get() ? pair->first.Get()->GetReferenceDeep() : nullptr;
            value = pair && pair->second.Get() ? pair->second.Get()->GetReferenceDeep() : nullptr;
            // A value of the null type is treated like no value, so a -find given null is bare.
            if (value && value->type == kNullType) value = nullptr;
            if (!name) continue;
        }
        Piece const namePart = PieceOf(call.state, name);
        // Names compare as texts; a bytes value is never a keyword.
        bool const keyword = !namePart.IsBytes();
        icu::UnicodeString const& nameText = namePart.AsText();
        // An option is switched on by its name alone; a value given with it is not looked at.
        if (keyword && NameIs(nameText, "-ignorecase")) {
            call.options |= PCRE2_CASELESS;
        } else if (keyword && NameIs(nameText, "-multiline")) {
            call.options |= PCRE2_MULTILINE;
        } else if (keyword && NameIs(nameText, "-dotall")) {
            call.options |= PCRE2_DOTALL;
        } else if (replacing && keyword && NameIs(nameText, "-ReplaceOnlyOne")) {
            // This keyword and -replace are recognised only for the replace tag. In a find call
            // they fall to the last branch and, without a value, become part of the subject.
            call.onlyOne = true;
        } else if (keyword && NameIs(nameText, "-search")) {
            Keep(call.search, value, call.state);
        } else if (keyword && NameIs(nameText, "-find")) {
            Keep(call.find, value, call.state);
        } else if (replacing && keyword && NameIs(nameText, "-replace")) {
            Keep(call.replace, value, call.state);
        } else {
            // A pair with a real value that is no known keyword is left out: 'x' = '1' adds
            // nothing, while 'x' = '' adds "x".
            Piece const valuePart = PieceOf(call.state, value);
            bool const emptyValue = !value || (valuePart.IsBytes() ? valuePart.bytes->Length() == 0
                                                                   : valuePart.AsText().isEmpty());
            if (emptyValue) call.subject.push_back(namePart);
        }
    }
}

// The subject for the 16-bit library: a single text where it lies, several joined.
Text16 SubjectText(Call const& call, icu::UnicodeString& joined) {
    // Used only when no piece of the subject holds bytes, as AsText would read those as empty. For
    // a single text the view points into the parameter itself and `joined` stays unused.
    if (call.subject.size() == 1) {
        icu::UnicodeString const& text = call.subject.front().AsText();
        return Text16(reinterpret_cast<PCRE2_UCHAR16 const*>(text.getBuffer()),
                      static_cast<std::size_t>(text.length()));
    }
    // The view returned refers to `joined`, so the caller owns that string and keeps it alive
    // while matching. No pieces at all give an empty subject.
    for (Piece const& p : call.subject) joined.append(p.AsText());
    return Text16(reinterpret_cast<PCRE2_UCHAR16 const*>(joined.getBuffer()),
                  static_cast<std::size_t>(joined.length()));
}

// The subject for the 8-bit library: a single bytes value where it lies, else the parts' bytes
// (texts as UTF-8) joined.
Text8 SubjectBytes(Call const& call, std::string& joined) {
    if (call.subject.size() == 1 && call.subject.front().IsBytes()) {
        CharBuffer const* bytes = call.subject.front().bytes;
        return Text8(reinterpret_cast<PCRE2_UCHAR8 const*>(bytes->Data() ? bytes->Data() : ""),
                     static_cast<std::size_t>(bytes->Length()));
    }
    // A single text also comes this way, since its UTF-8 form needs storage that outlives this
    // function.
    for (Piece const& p : call.subject) joined += p.AsUtf8();
    return Text8(reinterpret_cast<PCRE2_UCHAR8 const*>(joined.data()), joined.size());
}

// "PCRE compilation failed at offset N: text", N counting bytes of the pattern's UTF-8 form.
int CompileFailure(void* token, int error, std::size_t utf8Offset) {
    PCRE2_UCHAR8 text[256];
    // A negative answer means PCRE2 gave no usable text; the buffer is then emptied so that the
    // message can still be put together.
    if (pcre2_get_error_message_8(error, text, sizeof text) < 0) text[0] = 0;
    std::string const message = "PCRE compilation failed at offset " + std::to_string(utf8Offset) + ": " +
                                reinterpret_cast<char const*>(text);
    return Fail(token, message.c_str());
}

// Counts the bytes the units would take as UTF-8: "a" is 1, "é" 2 and "€" 3, so the three together
// give 6.
std::size_t Utf8Length(PCRE2_UCHAR16 const* units, std::size_t count) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char16_t const u = units[i];
        if (u < 0x80) {
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            bytes += 4;
            // A surrogate pair is one character of four bytes, so its second unit is skipped. A
            // surrogate without its partner falls to the branch below and counts as 3.
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// The compiled pattern of the call for the width, or null after the failure was reported.
template <class L>
typename L::Code const* CompileFor(Call const& call, Engine<L>& engine,
                                   std::basic_string_view<typename L::Unit> pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    typename L::Code const* code = engine.Compile(pattern, call.options, error, offset);
    if (code) return code;
    std::size_t at = offset;
    // The 16-bit library reports units, so they are converted to bytes: for the pattern "é(" an
    // error at unit 2 is reported at byte 3. The offset is held to the pattern's length so that
    // the count cannot read past its end.
    if constexpr (sizeof(typename L::Unit) == 2)
        at = Utf8Length(pattern.data(), offset < pattern.size() ? offset : pattern.size());
    CompileFailure(call.token, error, at);
    return nullptr;
}

// Runs every match from the start: `each(pairs, count)` for each one. 0 at the end of the matches, or
// -9956 with the fault message when a match hits a bound.
template <class L, class Each>
int EachMatch(Engine<L>& engine, typename L::Code const* code,
              std::basic_string_view<typename L::Unit> subject, void* token, char const* fault, bool onlyOne,
              Each each) {
    std::size_t start = 0;
    // An empty subject is never searched, so it gives no matches whatever the pattern is.
    while (start < subject.size()) {
        int const rc = engine.Match(code, subject, start);
        if (rc < 0) {
            // Matches handled before the bound was hit have already gone to `each`; the caller
            // decides what becomes of them.
            if (IsLimit(rc)) return Fail(token, fault);
            break;  // no match, or another error: what was built stands
        }
        // A positive result is the highest group that took part plus one, so "(a)(b)" on "ab"
        // gives 3. With 0 the match data was too small, and only the whole match and groups 1 to 3
        // are passed on.
        std::uint32_t const count = rc == 0 ? kTooManyPairs : static_cast<std::uint32_t>(rc);
        PCRE2_SIZE const* pairs = engine.Pairs();
        // Must come before the next Match call, which reuses the memory behind `pairs`.
        each(pairs, count);
        // A match is never empty; should one end before its start, move on by a unit all the same.
        start = pairs[1] > start ? pairs[1] : start + 1;
        if (onlyOne) break;
    }
    return 0;
}

// ---- String_FindRegExp.

template <class L, class Add>
int Find(Call const& call, std::basic_string_view<typename L::Unit> pattern,
         std::basic_string_view<typename L::Unit> subject, Add add) {
    Engine<L>& engine = ThreadEngine<L>();
    if (!engine.Ready()) return Fail(call.token, kFindFault);
    typename L::Code const* code = CompileFor(call, engine, pattern);
    // CompileFor has already set the message, so only the code is returned here.
    if (!code) return kErrInvalidParam;
    return EachMatch(engine, code, subject, call.token, kFindFault, false,
                     [&](PCRE2_SIZE const* pairs, std::uint32_t count) {
                         // Each match adds its whole text and then its groups to one flat list.
                         // Groups after the last one that took part are not added: "(a)(b)?" on
                         // "a" gives "a", "a".
                         for (std::uint32_t i = 0; i < count; ++i) {
                             PCRE2_SIZE const from = pairs[2 * i], to = pairs[2 * i + 1];
                             // A group skipped before a later one still gets an empty entry, which
                             // keeps the following groups in place: "(a)|(b)" on "b" gives "b", ""
                             // and "b".
                             if (from == PCRE2_UNSET || to < from)
                                 add(subject.substr(0, 0));
                             else
                                 add(subject.substr(from, to - from));
                         }
                     });
}

int FindRegExp(void* token) {
    Call call;
    call.token = token;
    call.state = StateOf(token);
    Variant* result = nullptr;
    if (orvik_getTagReturnValue(token, &result) != 0 || !result) return kErrInvalidParam;
    // The array is set up before the parameters are read, so a later failure leaves an array in
    // the result: empty for a bad pattern, or with the matches found before a bound was hit.
    result->Init();
    if (result->SetType(kArrayType, call.state) != 0 || !result->GetArray()) return kErrInvalidParam;
    var_list_t_* list = result->GetArray();
    ReadParams(call, false);
    Setting const* pattern = call.Pattern();
    if (!pattern) return Fail(token, kMissing);
    // Adds an empty slot at the end of the list and returns the variable made for it, which the
    // caller fills at once.
    auto append = [&]() -> Variant* {
        list->push_back(call.state, var_ref_t_());
        return list->back().AssureVar(call.state);
    };
    // One bytes value, in the subject or as the pattern, moves the whole call to the 8-bit
    // library, and the matches then come back as bytes even when the subject is text.
    if (call.SubjectHasBytes() || pattern->value.IsBytes()) {
        // This string and `patternBytes` hold what the views refer to, so they have to stay alive
        // until Find returns.
        std::string joined;
        Text8 const subject = SubjectBytes(call, joined);
        std::string const patternBytes = pattern->value.AsUtf8();
        return Find<Lib8>(
            call, Text8(reinterpret_cast<PCRE2_UCHAR8 const*>(patternBytes.data()), patternBytes.size()),
            subject, [&](Text8 piece) {
                append()->SetBytes(call.state, reinterpret_cast<char const*>(piece.data()),
                                   static_cast<int>(piece.size()));
            });
    }
    icu::UnicodeString joined;
    Text16 const subject = SubjectText(call, joined);
    icu::UnicodeString const& patternText = pattern->value.AsText();
    return Find<Lib16>(call,
                       Text16(reinterpret_cast<PCRE2_UCHAR16 const*>(patternText.getBuffer()),
                              static_cast<std::size_t>(patternText.length())),
                       subject, [&](Text16 piece) {
                           append()->SetString(reinterpret_cast<UChar const*>(piece.data()),
                                               static_cast<int>(piece.size()));
                       });
}

// ---- String_ReplaceRegExp.

// The subject with its matches replaced into `out`: "\d" in the replacement names group d (nothing
// when the group did not take part or does not exist); every other unit is copied.
template <class L, class Out>
int Replace(Call const& call, std::basic_string_view<typename L::Unit> pattern,
            std::basic_string_view<typename L::Unit> subject,
            std::basic_string_view<typename L::Unit> replacement, Out& out) {
    Engine<L>& engine = ThreadEngine<L>();
    if (!engine.Ready()) return Fail(call.token, kReplaceFault);
    typename L::Code const* code = CompileFor(call, engine, pattern);
    if (!code) return kErrInvalidParam;
    // End of the part of the subject already dealt with. For "a1b2", pattern "(\d)" and
    // replacement "<\1>", the first match (1 to 2) writes "a" and "<1>" and sets this to 2; the
    // second writes "b" and "<2>".
    std::size_t copied = 0;
    int const rc =
        EachMatch(engine, code, subject, call.token, kReplaceFault, call.onlyOne,
                  [&](PCRE2_SIZE const* pairs, std::uint32_t count) {
                      if (pairs[0] > copied) out.append(subject.data() + copied, pairs[0] - copied);
                      std::size_t run = 0;  // start of the units copied as they are
                      // Stops one unit before the end so that the unit after a backslash can be
                      // read. A lone backslash at the end is therefore copied as it is.
                      for (std::size_t i = 0; i + 1 < replacement.size(); ++i) {
                          // A backslash has no escape of its own: of two backslashes before a
                          // digit, the first is copied and the second forms the group reference.
                          if (replacement[i] != '\\' || replacement[i + 1] < '0' || replacement[i + 1] > '9')
                              continue;
                          if (i > run) out.append(replacement.data() + run, i - run);
                          // Only one digit is read, so "\12" means group 1 followed by the
                          // character "2".
                          std::uint32_t const group = static_cast<std::uint32_t>(replacement[i + 1] - '0');
                          if (group < count) {
                              PCRE2_SIZE const from = pairs[2 * group], to = pairs[2 * group + 1];
                              if (from != PCRE2_UNSET && to > from)
                                  out.append(subject.data() + from, to - from);
                          }
                          // Steps over the digit, and the next run of copied units starts right
                          // after it.
                          ++i;
                          run = i + 1;
                      }
                      if (run < replacement.size())
                          out.append(replacement.data() + run, replacement.size() - run);
                      copied = pairs[1] > copied ? pairs[1] : copied;
                  });
    if (rc != 0) return rc;
    // Adds what follows the last match, which is the whole subject when nothing matched.
    if (copied < subject.size()) out.append(subject.data() + copied, subject.size() - copied);
    return 0;
}

// Appends UTF-16 units to a text.
struct TextOut {
    // Offers the same append as BytesOut, so Replace can build either kind of result without
    // knowing which.
    icu::UnicodeString text;
    void append(PCRE2_UCHAR16 const* units, std::size_t n) {
        text.append(reinterpret_cast<UChar const*>(units), 0, static_cast<int32_t>(n));
    }
};

struct BytesOut {
    std::string bytes;
    void append(PCRE2_UCHAR8 const* units, std::size_t n) {
        bytes.append(reinterpret_cast<char const*>(units), n);
    }
};

int ReplaceRegExp(void* token) {
    Call call;
    call.token = token;
    call.state = StateOf(token);
    // The parameters are read before the result is made, because its type depends on whether the
    // subject holds bytes.
    ReadParams(call, true);
    Variant* result = nullptr;
    if (orvik_getTagReturnValue(token, &result) != 0 || !result) return kErrInvalidParam;
    bool const bytes = call.SubjectHasBytes();
    // The result is made first, a bytes value for a subject holding bytes, so that a failure leaves it.
    if (bytes)
        result->SetBytes(call.state, nullptr, 0);
    else
        result->SetString(u"", 0);
    Setting const* pattern = call.Pattern();
    // An empty replacement is allowed and deletes the matches; only an absent or bare -replace is
    // an error.
    if (!pattern || !call.replace.present || call.replace.bare) return Fail(token, kMissing);
    if (bytes || pattern->value.IsBytes() || call.replace.value.IsBytes()) {
        std::string joined;
        Text8 const subject = SubjectBytes(call, joined);
        std::string const patternBytes = pattern->value.AsUtf8();
        std::string const replacementBytes = call.replace.value.AsUtf8();
        BytesOut out;
        out.bytes.reserve(subject.size());
        if (int const rc = Replace<Lib8>(
                call, Text8(reinterpret_cast<PCRE2_UCHAR8 const*>(patternBytes.data()), patternBytes.size()),
                subject,
                Text8(reinterpret_cast<PCRE2_UCHAR8 const*>(replacementBytes.data()),
                      replacementBytes.size()),
                out);
            rc != 0)
            return rc;
        // The result's type follows the subject alone. With a text subject and a bytes pattern,
        // matching runs on UTF-8 and the outcome is turned back into text, malformed sequences
        // becoming U+FFFD.
        if (bytes) {
            result->SetBytes(call.state, out.bytes.data(), static_cast<int>(out.bytes.size()));
        } else {
            icu::UnicodeString const text = icu::UnicodeString::fromUTF8(out.bytes);
            result->SetString(text.getBuffer(), text.length());
        }
        return 0;
    }
    icu::UnicodeString joined;
    Text16 const subject = SubjectText(call, joined);
    icu::UnicodeString const& patternText = pattern->value.AsText();
    icu::UnicodeString const& replacementText = call.replace.value.AsText();
    TextOut out;
    // Room for the subject's length at once; the text grows from there if it must.
    out.text.getBuffer(static_cast<int32_t>(subject.size()) + 16);
    // Closes the buffer opened above with a length of 0. ICU does not allow other use of the
    // string in between, and the room stays reserved for the appends.
    out.text.releaseBuffer(0);
    // On failure the part built so far is dropped with `out`, and the result keeps the empty text
    // set earlier.
    if (int const rc =
            Replace<Lib16>(call,
                           Text16(reinterpret_cast<PCRE2_UCHAR16 const*>(patternText.getBuffer()),
                                  static_cast<std::size_t>(patternText.length())),
                           subject,
                           Text16(reinterpret_cast<PCRE2_UCHAR16 const*>(replacementText.getBuffer()),
                                  static_cast<std::size_t>(replacementText.length())),
                           out);
        rc != 0)
        return rc;
    // The built text becomes the result's own, not copied.
    if (icu::UnicodeString* own = result->type == kStringType ? result->GetStringTNC(call.state) : nullptr)
        *own = std::move(out.text);
    else
        result->SetString(out.text.getBuffer(), out.text.length());
    return 0;
}

}  // namespace

// Does its work for action 1 only; any other action returns 0 before the token is even looked at.
int pcreFindFunc(void* token, int action) {
    if (action != 1) return 0;
    if (!token) return kErrInvalidParam;
    return FindRegExp(token);
}

int pcreReplaceFunc(void* token, int action) {
    if (action != 1) return 0;
    if (!token) return kErrInvalidParam;
    return ReplaceRegExp(token);
}

// Without a registry nothing is registered and nothing is reported. Both tags go into the same
// module as library functions of the shape (token, action).
void RegExpTagCAPI_Register(TagRegistry* registry) {
    if (!registry) return;
    registry->RegTag(kModuleName, "String_ReplaceRegExp", &pcreReplaceFunc, 2, kDescription);
    registry->RegTag(kModuleName, "String_FindRegExp", &pcreFindFunc, 2, kDescription);
}

}  // namespace orvik
