// The page compiler object. One is made on the caller's stack for one compilation and is used by one
// thread; many compilations may run at once in different threads, each with its own object. The only
// process-wide state is the list of construct handlers, filled once by Initialize() before requests
// run and only read afterwards.
//
// Compiling: BuildByteStream runs the two-level tokenizer over a text, compiles every piece of plain
// text and every statement, and delivers code bytes, constants, handler records and (optionally) the
// serialised debug offsets. Syntax errors are collected, never fatal on their own: the compilation
// goes on and fails at its end with kErrSyntax and the collected text.
#pragma once

#include <unicode/unistr.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/CodeBuffer.h"
#include "compiler/CtrlRec.h"
#include "compiler/PLevelTwoGenerator.h"
#include "compiler/PToken.h"
#include "foundation/osError.h"
#include "text/opEncodingType.h"

namespace orvik {

class OPDocumentRec;
class OPExecState;
class SessionInfo;
class Variant;
class var_list_t_;

// Case-insensitive (ASCII) keys of the compiler's name caches; looked up by views as well.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
};
struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
struct NameLess {
    bool operator()(std::string const& a, std::string const& b) const;
};

// The slots of one scope's names, equal as NameEqual has it. A scope holds few names, looked up at
// every use: they are a list searched by hash, with a table over it once they are many.
class NameSlots {
public:
    static std::uint32_t Hash(std::string_view name);
    // The slot of `name` (whose Hash is `hash`), or null.
    int const* Find(std::string_view name, std::uint32_t hash) const;
    int const* Find(std::string_view name) const { return Find(name, Hash(name)); }
    void Set(std::string_view name, int slot);
    void Erase(std::string_view name);
    // No name set since it was last emptied: a test cheaper than Find's hash.
    bool IsEmpty() const { return fEntries.empty(); }
    // Emptied; storage that grew large is given back.
    void Clear() {
        if (!fEntries.empty()) Empty();
    }

private:
    struct Entry {
        std::uint32_t hash;
        int slot;
        bool erased;
        std::string name;
    };
    static constexpr std::size_t kListed = 12;  // the most names searched without the table
    // A power of two, which the probes' wrap by mask needs, at least twice the names it first holds.
    static constexpr std::size_t kFirstTable = 64;
    static_assert((kFirstTable & (kFirstTable - 1)) == 0 && kFirstTable >= 2 * (kListed + 1));
    std::ptrdiff_t Locate(std::string_view name, std::uint32_t hash) const;
    void Index(std::uint32_t entry);
    void Empty();
    std::vector<Entry> fEntries;
    std::vector<std::uint32_t> fTable;  // entry + 1 (0: free) by hash, a power of two long; or empty
};

// One scope of the variable cache: variables that already own a local slot, and tags bound at
// compile time (the slot that holds the tag's value; bound only where the definition has run by then).
struct var_cache_t {
    NameSlots vars;    // page variables
    NameSlots locals;  // local variables
    NameSlots tags;    // tags defined in this scope
    int flags = 0;     // kVarCacheOff, kVarCacheStop
};
inline constexpr int kVarCacheOff = 0x1;   // caching off for the rest of the statement
inline constexpr int kVarCacheStop = 0x2;  // lookups do not leave this scope

class OrvikPage {
public:
    // The one syntax-error exception: code kErrSyntax, message "Expected: ... but got: ..." followed by
    // where it happened.
    class TagSyntaxException : public osException {
    public:
        // `token` is the offending token; its text and start give the place. `name` is the page's
        // name, or a short message of the caller's own; null or empty means no name.
        TagSyntaxException(SessionInfo* session, char const* name, PToken const& token, int expected);

        [[noreturn]] static void Throw(SessionInfo* session, char const* name, PToken const& token,
                                       int expected);

        class LineCounter;
        // While it lives, errors in `text` count their line from where the previous one was found
        // instead of from byte 0. One per compilation, on its thread; scopes nest.
        class CountLinesOf {
        public:
            explicit CountLinesOf(char const* text);
            ~CountLinesOf();
            CountLinesOf(CountLinesOf const&) = delete;
            CountLinesOf& operator=(CountLinesOf const&) = delete;

        private:
            std::unique_ptr<LineCounter> fCounter;
            LineCounter* fOuter;
        };

        // Line and position of byte `n` of `text`, as GetLineAndPosition counts them, through the
        // counter in scope when it counts `text`.
        static void FindLineAndPosition(char const* text, unsigned n, unsigned* line, unsigned* position);

        char const* GetDetail() const { return fDetail.c_str(); }
        unsigned GetLine() const { return fLine; }
        unsigned GetPosition() const { return fPosition; }

        // The full message for a detail text at a place.
        static std::string FormatMessage(std::string const& detail, char const* name, unsigned line,
                                         unsigned position);

    private:
        struct Parts {
            std::string detail, message;
            unsigned line = 1, position = 0;
        };
        static Parts Build(char const* name, PToken const& token, int expected);
        explicit TagSyntaxException(Parts const& parts);

        std::string fDetail;
        unsigned fLine = 0;
        unsigned fPosition = 0;
    };

    using TokenList = std::vector<PToken>;
    using iterator = TokenList::iterator;

    // Bits of the compiler's flags.
    enum : int {
        kFlagDebug = 0x1,
        kFlagRunnerAttached = 0x4,  // a packaged application's runner is attached to the session
    };

    OrvikPage();
    OrvikPage(OrvikPage const&) = delete;
    OrvikPage& operator=(OrvikPage const&) = delete;
    ~OrvikPage();

    // Registers the construct handlers once; later calls do nothing. Must run before any thread
    // compiles (the application object calls it at start-up).
    static void Initialize();
    // Appends a handler (owned from now on) that every later compilation clones.
    static void AddTokenHandler(PTokenGenerator::TokenHandler* handler, int key);

    // Compiles the text `source` designates under the source name `name` (kept by pointer for the
    // call). A UTF-8 byte-order mark moves source.start past it. Appends the code to `code`, the
    // constants to `constants` and the handler records to `handlers`; with the debug flag set and
    // `debugOffsets` given, appends the serialised debug list. Answers 0, or kErrSyntax after syntax
    // errors (their text is in GetErrorText(); nothing is appended to `code`). The byte at
    // source.end must be readable (source.text is NUL-terminated at or after it): a NUL right there
    // lets the text be compiled in place, anything else has it compiled from a terminated copy.
    int BuildByteStream(CharBuffer* code, CharBuffer* debugOffsets, var_list_t_* constants,
                        std::list<handler_rec_t>* handlers, char const* name, PToken& source,
                        SessionInfo* session, int flags);
    // The offsets, in the code the last BuildByteStream delivered, of the slot pushes that read a
    // variable (its other slot pushes stand for a variable that is made when missing), in order; the
    // code value it goes into keeps them (var_code_t_::slotReads).
    std::vector<std::uint32_t>& SlotReads() { return fSlotReads; }
    // Makes `value` a fresh code value holding the compiled text; `source` as for BuildByteStream.
    int BuildTag(Variant* value, char const* name, PToken& source, SessionInfo* session, int flags);

    // ---- Running pages (runtime/OrvikPageEvaluate.cpp). Any thread; the session and the parent state belong
    // to the calling thread. Both forms answer 0 or a negative code; the session's result code and
    // message carry the details. A null `output` means the thread root's "__html_reply__"; `params`
    // becomes the running code's parameter value; `parent` is the caller's state (may be null).
    //
    // Runs the page file named by `path` (a query part after "?" is cut off): resolved through the
    // request, extension-checked, confined to the document root, then taken from the document cache
    // or read and compiled; a packaged application's unit comes from its runner, starts the header
    // with its MIME type when `makeHeader` is set, and an image unit is copied instead of run. Runtime
    // errors of the page leave as OPRuntimeException after they were put on the session; allocation
    // failure answers kErrOutOfMemory.
    int Evaluate(char const* path, SessionInfo* session, bool makeHeader, Variant* output, Variant* params,
                 OPExecState* parent);
    // Compiles and runs `length` bytes of `text` under the source name `name`; nothing is cached.
    // text[length] must be readable, as in a NUL-terminated buffer (see BuildByteStream). After syntax
    // errors the (empty) code still runs and the session holds kErrSyntax and the text.
    int Evaluate(char const* name, char const* text, int length, SessionInfo* session, Variant* output,
                 Variant* params, OPExecState* parent);
    // The compiled document of a page path. On success `*out` holds one reference, which the caller
    // releases with RemoveRef. The cache is keyed by the canonical platform path, so every spelling
    // of one file shares one entry; a file whose modification time or size changed is compiled again,
    // and a file that does not compile is never cached.
    int GetDocRec(char const* path, SessionInfo* session, OPDocumentRec** out);
    // A unit of a packaged application (runtime/PackagedAppHooks.h): by `unitName` when given, else
    // by the index in the path. On success `*out` holds one reference and the application's runner
    // is pushed on the session's list until the path entry pops it (flag kFlagRunnerAttached).
    // kErrFileNotFound when the application or the unit is missing (always, without the hooks);
    // kErrNoPermission when user applications are switched off.
    int GetOAFDocRec(char const* path, char const* unitName, SessionInfo* session, OPDocumentRec** out);

    // The syntax errors of this object's compilations, "\r\n" between them.
    std::string const& GetErrorText() const { return fErrorText; }
    int GetFlags() const { return fFlags; }

    void AdjustDebugOffsets(std::list<DebugOffset>& list, int delta) const;
    void ConvertDebugList(std::list<DebugOffset> const& list, CharBuffer* out) const;

    // ---- The working interface of the statement, expression and control-structure compilers.

    // Writing. Positions are byte offsets into the source; only positions above 0 are recorded, and
    // only with the debug flag set.
    void WriteByteCode(CodeBuffer* out, unsigned char opcode, int position) {
        AddDebugOffset(out, position);
        out->AppendByte(opcode);
    }
    void AddDebugOffset(CodeBuffer* out, int position) {
        if ((fFlags & kFlagDebug) && position > 0) out->AddDebug(out->Length(), position);
    }
    static int GetConstantIndexSize(std::uint64_t index);
    static void WriteConstantIndex(CodeBuffer* out, std::uint64_t index);
    // Takes ownership of `value` (reference count 0): adds it to the current constant list unless an
    // equal one is there (then it is released) and writes the push of its index. A compilation holds
    // at most 16,777,216 constants; one more is a syntax error at `at`.
    // Answers the index written.
    std::uint64_t WriteConstant(CodeBuffer* out, Variant* value, int position, PToken const* at = nullptr);
    // Number and boolean literals: the push of the constant this literal text gave before in the
    // current list (true), so that no value is made for it again; WriteNewLiteral writes the constant
    // (owned, reference count 0) of a text not known yet and records it. `decimalWord`: the value is
    // the integer the text spells in decimal digits without a leading zero.
    bool WriteKnownLiteral(CodeBuffer* out, std::string_view text, int position);
    void WriteNewLiteral(CodeBuffer* out, Variant* value, std::string_view text, bool decimalWord,
                         int position, PToken const* at);
    int CheckConstantDupe(Variant const* value) const;
    // Forgets what is known about the constants of `list` (before it is freed or reused).
    void ForgetConstants(var_list_t_ const* list) {
        if (fLastIndexed == list) fLastIndexed = nullptr, fLastIndex = nullptr;
        fConstantIndex.erase(list);
    }
    // A null value for a constant, and an empty string value with room for `units`; the caller
    // owns it.
    static Variant* NewConstantValue();
    static Variant* NewStringConstantValue(int units);
    // A string constant from 8-bit text in the source character set (no escapes resolved).
    Variant* MakeStringConstant(char const* bytes, int length) const;
    // WriteConstant of the string constant with this text (from 8-bit text in the source character
    // set, no escapes resolved; or as it is, flagged as a keyword name when `keyword`). An equal
    // constant already in the list is found before any value is made.
    void WriteStringConstant(CodeBuffer* out, char const* bytes, int length, int position,
                             PToken const* at = nullptr);
    // Answers the index written.
    std::uint64_t WriteStringConstant(CodeBuffer* out, icu::UnicodeString const& text, bool keyword,
                                      int position, PToken const* at = nullptr);
    // The push of a page variable by name, cached in a slot when caching is on.
    void WritePageVarPush(CodeBuffer* out, char const* name, int position, PToken const* at = nullptr);
    // The next free local slot; past 65,536 slots a syntax error at `at`.
    int TakeSlot(PToken const* at);

    // The variable-cache scopes, innermost first.
    void PushVarCache();
    void PopVarCache();
    void SetVarCacheFlag(int bit);
    void ClearVarCacheFlag(int bit);
    bool ShouldCacheVar() const;
    int FindCachedVar(char const* name);
    int FindCachedLocal(char const* name);
    int FindCachedVar(std::string_view name) { return FindCached(false, name); }
    int FindCachedLocal(std::string_view name) { return FindCached(true, name); }
    void CacheVar(char const* name, int slot);
    void CacheLocal(char const* name, int slot);
    void UnCacheVar(char const* name);
    void UnCacheVarsAfterCall();
    void UnCacheLocal(char const* name);
    // The slot of a tag bound by a definition in this scope or one around it (not past a scope whose
    // code runs at another time), or -1.
    int FindBoundTag(std::string_view name) const;
    void BindTag(std::string_view name, int slot);
    // A definition of `name` (empty: of a name known only when it runs) may replace what a slot holds:
    // no scope calls the slot for that name any more.
    void ForgetBoundTag(std::string_view name);
    // Tags this compilation defines under a constant name, for the form of their calls.
    void NoteDefinedTag(std::string_view name);
    bool DefinesTag(std::string_view name) const;

    // Token walkers: `it` on a '{' or '(' moves to the matching '}' or ')'; when the tokens end first
    // `it` is left on the last token and the syntax error 9 or 7 is thrown for it.
    void MovePastBlock(iterator& it, iterator const& end, char const* name, SessionInfo* session);
    void MovePastGroup(iterator& it, iterator const& end, char const* name, SessionInfo* session);

    // The encoding of the innermost open encoding record; encodeHTML when there is none.
    static opEncodingType GetDefaultEncoding(std::list<CtrlRec> const& controlStack);

    // Compiles the tokens [it, end) into `out`; see the expression compiler.
    void WriteExpression(CodeBuffer* out, char const* name, iterator& it, iterator const& end, int mode,
                         bool plain, SessionInfo* session, opEncodingType* encoding, int byRef);
    static unsigned char TokenTypeToByteCode(PLevelTwoGenerator::Level2Op op,
                                             PLevelTwoGenerator::Level2Op previous);
    static bool IsEncodingParam(PToken const& token, opEncodingType& out);
    static int Precedence(PLevelTwoGenerator::Level2Op op);
    static bool IsUnary(PLevelTwoGenerator::Level2Op op);
    // An operator that can begin an operand (1, 2, 14, 23 to 32).
    static bool CanBeginOperand(PLevelTwoGenerator::Level2Op op);

    // Control statements: 2 when the statement starting at `it` was one and is compiled, 1 when it
    // is an expression.
    int TryControlSymbol(iterator& it, iterator const& end, SessionInfo* session);
    // Built-in operand words: 1 when the name at `it` is none, 3 when the caller is to compile what
    // follows as an array literal, any other answer when it was compiled into `out`.
    int TryOperandSymbol(CodeBuffer* out, iterator& it, iterator const& end, int mode, bool plain,
                         opEncodingType encoding, SessionInfo* session);

    // Closes the innermost record into `out`, its handler records going to `outHandlers`.
    void PopCtrl(CodeBuffer& out, std::list<handler_rec_t>& outHandlers);
    // Refuses one more open structure at `at` when kMaxOpenStructures are open.
    void CheckNesting(PToken const& at) const;
    // Closes the innermost record, a [handle], into the waiting handler code of the record beneath.
    void PopHandler();

    // Token walkers of the control structures. AdvanceNextType stops on the next token of `type`
    // (false at `end`); AdvanceToParamEnd walks to the end of a parameter (',', `end`, a ')' in the
    // parenthesised form; in mode 2 also a binary operator); AdvanceToValueStart walks to the '=' of a
    // parameter (true; also at `end`) or stops false at its end. Groups and blocks are skipped whole.
    bool AdvanceNextType(iterator& it, iterator const& end, int type);
    bool AdvanceToParamEnd(iterator& it, iterator const& end, int mode, bool parenForm);
    bool AdvanceToValueStart(iterator& it, iterator const& end, bool parenForm);

    // An output encoding word, with or without a leading '-', without case.
    static bool IsEncodingKeyword(char const* text, unsigned length, opEncodingType& out);

    // The buffer statements are written into: the last buffer of the innermost record.
    CodeBuffer* CurrentCode() { return &fCtrlStack.back().code.back(); }
    std::list<CtrlRec>& ControlStack() { return fCtrlStack; }
    var_list_t_* CurrentConstants() const { return fConstantLists.empty() ? nullptr : fConstantLists.back(); }
    std::vector<var_list_t_*>& ConstantLists() { return fConstantLists; }
    char const* SourceName() const { return fSourceName; }
    char const* SourceCharset() const { return fCharset.c_str(); }
    char const* SourceText() const { return fText; }
    SessionInfo* Session() const { return fSession; }
    int& PendingOperator() { return fPendingOp; }
    int& SlotCounter() { return fSlotCounter; }
    std::list<var_cache_t>& VarCaches() { return fVarCaches; }
    std::set<std::string, NameLess>& ContainerTagNames() { return fContainerTags; }
    std::set<std::string, NameLess>& LoopingContainerTagNames() { return fLoopingContainerTags; }

    // Limits of one compilation.
    static constexpr std::int64_t kMaxConstants = 16777216;
    static constexpr int kMaxSlots = 65536;
    // Groups, parameter lists and brace blocks nest at most this deep in one statement.
    static constexpr int kMaxNesting = 200;
    // Open control structures (brace blocks included); one more is a syntax error.
    static constexpr int kMaxOpenStructures = 1000;

    // Line (from 1) and position of byte offset `n` of `text`; see TagSyntaxException.
    static void GetLineAndPosition(char const* text, unsigned n, unsigned* line, unsigned* position);
    // The text of an expected-code ("end of tag", "a tag name", ...).
    static std::string ExpectedText(int expected);
    // The expected-code of a missing ',' between parameters ("a comma"); the codes below 256 are
    // the texts of the table and single bytes.
    static constexpr int kExpectComma = 256;

private:
    void CompileBody(PTokenGenerator::TokenHandler* handler, PToken& body);
    void AppendError(char const* message);
    // Debug and test builds check each compilation's code; non-zero (with the error text) when it fails.
    int CheckCompiled(CodeBuffer const& code, std::list<handler_rec_t> const& handlers,
                      var_list_t_ const* constants);
    // Syntax errors listed per compilation; the rest are only counted.
    static constexpr int kMaxListedErrors = 100;
    int FindCached(bool locals, std::string_view name);
    [[noreturn]] void ThrowAt(PToken const* at, int expected, char const* name = nullptr) const;

    // Expression compiler steps.
    struct ExprState;
    void CascadeOn(ExprState& st);
    // True when the expression's last operand is complete: no binary operator waits for another.
    bool FollowsOperand(ExprState& st);
    void CompileName(ExprState& st);
    void CompileLiteral(ExprState& st);
    void CompileOperator(ExprState& st);
    void CompileGroup(ExprState& st);
    void CompileBraceBlock(ExprState& st);
    void CompileParamList(ExprState& st);
    // The parameters of the list after `it` as CompileParamList reads them: how many are "name =
    // value" and how many are not; false for an encoding keyword, an empty parameter or a group or
    // block left unclosed.
    static bool CountParams(iterator it, iterator const& end, bool parenForm, int& named, int& plain);
    void CompileParam(ExprState& st, CodeBuffer* out, iterator first, iterator last);
    void ImplicitPlus(ExprState& st, int position);
    void Reduce(ExprState& st);
    // A new code value holding compiled code; takes over `constants`.
    Variant* MakeCodeValue(CodeBuffer& code, std::list<handler_rec_t>* handlers, var_list_t_* constants);

    // Control-structure compilers: each starts with `it` on the keyword, answers 2 and leaves `it`
    // after what it consumed; closers get the closing token.
    struct Head {
        bool paren = false;  // the parenthesised form: '(' retyped ':', its ')' left out
        iterator exprEnd;    // end of the keyword's expressions
        PToken token;        // the ':' or '('
    };
    // `it` right after a keyword: true when a ':' or '(' head follows; `it` is then after it.
    bool TakeHead(iterator& it, iterator const& end, Head& head);
    void StepOverParen(iterator& it, iterator const& end, Head const& head);
    // The token at `it`, or an empty token right after the last one when `it` is the end.
    PToken TokenAt(iterator const& it, iterator const& end) const;
    [[noreturn]] void ThrowAtToken(PToken const& token, int expected) const;
    // Writes a jump and answers the offset of its operand.
    int WriteJump(CodeBuffer* out, unsigned char opcode, int position, std::int32_t operand = -1);
    // Makes the jump whose operand is at `operandOffset` land on `target`.
    static void PatchJump(CodeBuffer& out, int operandOffset, int target);
    void WriteSlotOp(CodeBuffer* out, unsigned char opcode, int slot, int position);
    void WriteExpressionRange(CodeBuffer* out, iterator first, iterator const& last, int mode, bool plain);
    CtrlRec& Beneath();
    // Closes the innermost record into the current code of the record beneath it and closes its
    // variable-cache scope; answers that code, with `base` set to where the record's code starts.
    CodeBuffer& CloseRegion(int& base);
    bool AnyOpen(int kind) const;
    // The innermost loop record; none, or none before a definition or brace block, is a syntax
    // error at `word`.
    CtrlRec* FindEnclosingLoop(PToken const& word);
    void MoveToGroupEnd(iterator& it, iterator const& end);
    static std::string TokenText(PToken const& t);

    int CompileIf(iterator& it, iterator const& end);
    int CompileElse(iterator& it, iterator const& end);
    int CompileSelect(iterator& it, iterator const& end);
    int CompileCase(iterator& it, iterator const& end);
    // The next clause of an [if] (selectSlot -1) or a [select]: its marker, its test (none for the
    // final else-clause) and a body buffer.
    void CompileClause(CtrlRec& rec, PToken const& keyword, iterator& it, iterator const& end,
                       int selectSlot);
    int CloseConditional(iterator& it, int kind);
    int CompileLoop(iterator& it, iterator const& end);
    int CloseLoop(iterator& it);
    int CompileIterate(iterator& it, iterator const& end);
    int CloseIterate(iterator& it);
    int CompileWhile(iterator& it, iterator const& end);
    int CloseWhile(iterator& it);
    int CompileLoopExit(iterator& it, iterator const& end, bool abort);
    int CompileProtect(iterator& it, iterator const& end);
    int CloseProtect(iterator& it);
    int CompileHandle(iterator& it, iterator const& end);
    int CompileHandleError(iterator& it, iterator const& end);
    int CloseHandle(iterator& it);
    int CompileFail(iterator& it, iterator const& end);
    int CompileFailIf(iterator& it, iterator const& end);
    int CompileSimple(iterator& it, iterator const& end, unsigned char opcode);
    int CompileReturn(iterator& it, iterator const& end);
    int CompileEncodeSet(iterator& it, iterator const& end);
    int CloseEncodeSet(iterator& it);
    int CompileDefineTag(iterator& it, iterator const& end);
    int CloseDefineTag(iterator& it);
    int CompileDefineType(iterator& it, iterator const& end);
    int CloseDefineType(iterator& it);
    void OpenDefinition(int kind);
    Variant* CloseDefinition(CtrlRec& rec);
    void WriteDefinitionCall(Variant* body, PToken const& closer);
    // A new code value holding empty compiled code, and filling it.
    Variant* NewCompiledCode();
    void SetCompiledCode(Variant* value, CodeBuffer const& code);
    int TryContainerCall(iterator& it, iterator const& end);
    int CloseContainer(iterator& it, iterator const& end);

    // Operand words.
    int CompileNullWord(CodeBuffer* out, iterator& it, iterator const& end);
    int CompilePairWord(CodeBuffer* out, iterator& it, iterator const& end);
    int CompileLoopCount(CodeBuffer* out, iterator& it, iterator const& end);
    int CompileVarWord(CodeBuffer* out, iterator& it, iterator const& end, int mode, bool plain,
                       opEncodingType encoding);
    void UnCacheRemovedVars(iterator const& wordIt, iterator const& end);

    SessionInfo* fSession = nullptr;
    std::vector<var_list_t_*> fConstantLists;  // not owned; the last is the current list
    int fSlotCounter = 0;
    std::vector<std::uint32_t> fSlotReads;  // see SlotReads
    bool fTagsBound = false;                // a definition bound a tag in this compilation (see FindBoundTag)
    int fPendingOp = 0;
    // The list token of a call that asks for its parameters in another form than an array, the form
    // asked (CompileName), and the lists written so, innermost last, each with the call instruction
    // that reads it (CompileParamList): names and values by turns for bc_execmap, or, for a tag this
    // compilation defines (fDefinedTags), one or two arguments left on the stack for bc_execp1/bc_execp2.
    enum class ListForm : unsigned char { kEntries, kOnStack };
    PToken const* fListFormToken = nullptr;
    ListForm fListForm = ListForm::kEntries;
    std::vector<std::pair<PToken const*, unsigned char>> fFormedLists;
    NameSlots fDefinedTags;  // their slots unused
    std::list<CtrlRec> fCtrlStack;
    std::list<CtrlRec> fSpareCtrl;  // closed records, for the next structures
    // Opens a record of `kind` (made as new, or a closed one emptied).
    CtrlRec& PushCtrl(std::int32_t kind);
    // Closes the innermost record; its buffers go to the spares.
    void DropCtrl();
    // List nodes of clause separators, closed, for the next clauses.
    std::list<handler_rec_t> fSpareSeparators;
    std::list<var_cache_t> fVarCaches;       // innermost first
    std::list<var_cache_t> fSpareVarCaches;  // closed scopes, for the next ones
    std::set<std::string, NameLess> fContainerTags;
    std::set<std::string, NameLess> fLoopingContainerTags;
    int fFlags = 0;
    std::string fErrorText;
    long fErrorCount = 0;  // of the compilation running
    char const* fSourceName = nullptr;
    std::string fCharset;
    char const* fText = nullptr;  // the text being compiled, NUL-terminated
    // Source bytes (page text runs and names before decoding, number and boolean words) with the
    // constant each gave in one list, so that bytes met again are not decoded, hashed as UTF-16 and
    // compared as values again. Keys outside the page text are copied.
    class ByteKeys {
    public:
        enum Kind : std::uint32_t { kText = 0, kLiteral = 1 };
        static std::size_t Hash(char const* bytes, std::size_t length);
        // The constant index recorded for the bytes, or -1. `text` is the page text, which the keys
        // not copied lie in.
        std::int64_t Find(Kind kind, std::size_t hash, char const* bytes, std::uint32_t length,
                          char const* text) const;
        // Records `index` for bytes that Find has just not found; `copy` keeps a copy of bytes
        // outside `text`. False when the table is full and nothing was recorded.
        bool Add(Kind kind, std::size_t hash, char const* bytes, std::uint32_t length, std::uint64_t index,
                 bool copy, char const* text);

    private:
        // The keys in the order recorded, and an open-addressing table over them of buckets of one
        // cache line: sixteen tag bytes, then the sixteen keys' numbers. Most look-ups are for
        // bytes met the first time and end at the bucket's tags, all compared at once; recording
        // those bytes then writes the same line. A hit reads its number from that line too.
        struct Key {
            std::uint32_t hash;   // the low half of the key's hash
            std::uint32_t size;   // length * 2 + kind
            std::uint32_t where;  // offset in the text, or kKept + offset in fKept
            std::uint32_t index;
        };
        // The most keys recorded; a number takes three bytes.
        static constexpr std::uint32_t kNumberBits = 24;
        static constexpr std::uint32_t kNumberMask = (1u << kNumberBits) - 1;
        static constexpr std::uint32_t kKept = 0x80000000u;
        // A slot's tag: the hash's top byte, never 0 (a free slot). The bucket comes from the low bits.
        static std::uint8_t Tag(std::uint32_t hash) {
            std::uint8_t const t = static_cast<std::uint8_t>(hash >> 24);
            return t ? t : 1;
        }
        char const* Bytes(Key const& k, char const* text) const {
            return (k.where & kKept) ? fKept.data() + (k.where & ~kKept) : text + k.where;
        }
        void Place(std::uint32_t hash, std::uint32_t number);
        // The keys in blocks of kBlock, the first grown as a vector up to that: a long page's keys
        // are never copied to a larger block nor held twice while one is.
        static constexpr std::uint32_t kBlockBits = 12;
        static constexpr std::uint32_t kBlock = 1u << kBlockBits;
        Key const& KeyAt(std::uint32_t n) const { return fKeys[n >> kBlockBits][n & (kBlock - 1)]; }
        std::uint32_t KeyCount() const { return fKeyCount; }
        void PushKey(Key const& key) {
            if (fKeyCount == fKeys.size() << kBlockBits) NewBlock();
            fKeys.back().push_back(key);
            ++fKeyCount;
        }
        void NewBlock();
        std::vector<std::vector<Key>> fKeys;
        std::uint32_t fKeyCount = 0;
        static constexpr unsigned kBucketSlots = 16;
        // Filled from the front and never emptied, so a bucket whose last tag is 0 ends a search.
        struct alignas(64) Bucket {
            std::uint8_t tags[kBucketSlots];
            std::uint8_t numbers[3 * kBucketSlots];  // low byte first
        };
        static_assert(sizeof(Bucket) == 64);
        static unsigned Matches(Bucket const& b, std::uint8_t tag);  // a bit per slot with the tag
        static unsigned FirstFree(Bucket const& b);                  // of a bucket not full
        static std::uint32_t NumberAt(Bucket const& b, unsigned slot) {
            if constexpr (std::endian::native == std::endian::little) {
                // One load of the number and the byte before it, which lies in the bucket.
                std::uint32_t v;
                std::memcpy(&v, reinterpret_cast<unsigned char const*>(&b) + kBucketSlots - 1 + 3 * slot, 4);
                return v >> 8;
            } else {
                std::uint8_t const* n = b.numbers + 3 * slot;
                return n[0] | std::uint32_t{n[1]} << 8 | std::uint32_t{n[2]} << 16;
            }
        }
        // A power of two long, at most three quarters of the slots used.
        std::vector<Bucket> fBuckets;
        std::vector<char> fKept;  // copied keys
    };
    // Constant indexes by a hash of their value, many per hash; open addressing, nothing removed.
    class HashIndex {
    public:
        void Add(std::size_t hash, unsigned int index);
        // Calls `f` with every index added under `hash`, and with those of other hashes that mix to
        // the same half (Mixed): the caller compares the constants.
        template <typename F>
        void ForEach(std::size_t hash, F&& f) const {
            if (fSlots.empty()) return;
            std::uint32_t const mixed = Mixed(hash);
            std::uint32_t const tag = Tag(mixed);
            std::size_t const mask = fSlots.size() - 1;
            for (std::size_t i = Home(mixed); fSlots[i] != 0; i = (i + 1) & mask) {
                if ((fSlots[i] & ~kNumberMask) != tag) continue;
                Entry const& e = fEntries[(fSlots[i] & kNumberMask) - 1];
                if (e.mixed == mixed) f(e.index);
            }
        }

    private:
        // The entries in the order added, and an open-addressing table of four bytes a slot over
        // them, so that the part a look-up reaches at random stays small on a long page.
        struct Entry {
            std::uint32_t mixed;
            unsigned int index;
        };
        // A slot: the entry's number + 1 (0: free) below, the low bits of its mixed hash above (the
        // slot's place comes from the high bits).
        static constexpr std::uint32_t kNumberBits = 25;
        static constexpr std::uint32_t kNumberMask = (1u << kNumberBits) - 1;
        static std::uint32_t Tag(std::uint32_t mixed) { return mixed << kNumberBits; }
        // Hashes of numbers keep their low bits alike: slots and comparisons take the high half of
        // a product.
        static std::uint32_t Mixed(std::size_t hash) {
            return static_cast<std::uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> 32);
        }
        std::size_t Home(std::uint32_t mixed) const { return mixed >> fShift; }
        void Put(std::uint32_t mixed, std::uint32_t number);
        std::vector<Entry> fEntries;
        std::vector<std::uint32_t> fSlots;  // a power of two long, at most three quarters used
        int fShift = 32;
    };
    // Per constant list: the shareable constants indexed so far, by a hash of type and payload (the
    // whole text of a string), and the source bytes known to give one of them.
    struct ConstantIndex {
        // Constants below these are in byHash: strings, and the other shareable ones. A string made
        // from page bytes waits there until a look-up by text needs it.
        unsigned int stringsIndexed = 0;
        unsigned int othersIndexed = 0;
        unsigned int seen = 0;  // the list's length when last used
        HashIndex byHash;
        ByteKeys keys;
        // Every string constant without the keyword flag is in `keys` under the bytes it decoded
        // from one for one (ISO 8859-1): bytes not there give a text no constant has.
        bool bytesOnly = false;
        // Every integer constant is in `keys` under the decimal word (no leading zero) it was read
        // from: a word not there gives an integer no constant has, and such integers wait outside
        // byHash until a look-up by value needs them, as strings from bytes do.
        bool wordsOnly = false;
    };
    mutable std::unordered_map<var_list_t_ const*, ConstantIndex> fConstantIndex;
    mutable var_list_t_ const* fLastIndexed = nullptr;  // the list of fLastIndex
    mutable ConstantIndex* fLastIndex = nullptr;
    std::size_t fTextLength = 0;  // of fText
    bool fLatin1 = false;         // the text is ISO 8859-1
    // The index of `list`, emptied when the list became shorter, without indexing new constants.
    ConstantIndex* IndexOf(var_list_t_ const* list) const;
    // IndexOf for another list than the last one, or one that became shorter.
    ConstantIndex* IndexOfAnew(var_list_t_ const* list) const;
    // The index with every string (`strings`) or every other shareable constant in byHash.
    ConstantIndex* UpdatedConstantIndex(var_list_t_ const* list, bool strings) const;
    bool InText(char const* bytes, std::size_t length) const;
    // CheckConstantDupe, also answering the value's hash.
    int FindConstantDupe(Variant const* value, std::size_t& hash) const;
    // Adds `value` (owned) to the current list, known to hold no equal constant; `hash` is its
    // ConstantHash when it is shareable. `fromBytes`: a string decoded from page bytes, or an integer
    // read from a decimal word, that is recorded in the byte keys right after, not put in byHash now.
    std::uint64_t AddConstant(CodeBuffer* out, Variant* value, int position, PToken const* at,
                              std::size_t hash, bool fromBytes = false);
    void WriteConstantPush(CodeBuffer* out, std::uint64_t index, int position);
    icu::UnicodeString fDecoded;   // reused for the text of string constants
    TokenList* fTokens = nullptr;  // the statement being compiled
    // What finished statements and expressions leave behind for the next ones, so that a compilation
    // makes its token lists, operand buffers and operator entries about once rather than per statement.
    std::vector<TokenList> fSpareTokens;
    std::list<CodeBuffer> fSpareOperands;
    static constexpr int kLargestSpareOperand = 4096;
    static constexpr std::size_t kMostSpareOperands = 64;

    std::vector<CodeBuffer*> fCloseBuffers;  // CloseConditional's working lists
    std::vector<int> fCloseClauseJumps;
    std::vector<int> fCloseExitJumps;
    CodeBuffer* NewOperand(std::list<CodeBuffer>& operands);
    void DropOperand(std::list<CodeBuffer>& operands, std::list<CodeBuffer>::iterator which);
    // The operands and operators of the expressions being compiled, innermost last; each
    // expression's own start where its ExprState says. Operand buffers stay in their slots for the
    // next ones: [0, fOperandCount) are in use.
    std::vector<std::unique_ptr<CodeBuffer>> fOperands;
    std::size_t fOperandCount = 0;
    std::vector<std::pair<PLevelTwoGenerator::Level2Op, int>> fOperators;
    CodeBuffer* NewOperand(ExprState& st);
    void DropOperand(std::size_t which);
    static void TrimOperand(CodeBuffer& buffer) noexcept;
    void PushOperator(PLevelTwoGenerator::Level2Op op, int position) {
        fOperators.emplace_back(op, position);
    }
    void RecycleExpression(ExprState& st) noexcept;
    int fNesting = 0;  // expressions being compiled inside each other
};

}  // namespace orvik
