// The payload of a tag value ('code'): what runs when the value is called (a built-in substitution
// tag, a command tag, a native tag function, an older parsed tag list or compiled byte code), with
// its constants, handlers, parameter descriptions, criteria and condition code, execute permissions
// and, for custom types, the chain of type names.
//
// Ownership: a payload is always owned by one value (`owner`, an uncounted back link the value sets).
// Tag objects (kinds 1, 2) and native functions (kind 4) are shared with the registry and never freed
// here; a parsed tag list (kind 3) and byte code (kind 5) are owned, as are the condition buffers,
// the constant list and the handler list. The defining document is counted. A run holds the payload
// (Hold), which outlives its value's letting go of it until the last run ends.
//
// Threads: a payload is used by the thread that uses its value; registered tags are read by all
// threads but only changed while they are registered.
#pragma once

#include <unicode/unistr.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

namespace orvik {

class CharBuffer;
class CommandTag;
class OPDocumentRec;
class OPExecState;
class SessionInfo;
class SubstitutionTag;
class Tag;
class Variant;
class var_list_t_;
class var_ref_t_;
struct handler_rec_t;
struct OPDirectCall;
struct OPTemps;

// What the interpreter keeps of a run of some code for its later runs (its decoded loops); only the
// interpreter makes and reads them. A run checks what it takes against the byte code and constants it
// runs, so a change of them that passes the code object by costs the kept work, never a wrong result.
class KeptSteps {
public:
    KeptSteps() = default;
    KeptSteps(KeptSteps const&) = delete;
    KeptSteps& operator=(KeptSteps const&) = delete;
    virtual ~KeptSteps() = default;
};

// The slots of some byte code that hold a variable looked up by name ("pushconst N; push...var...;
// lsave2 S"), by slot: 0 for none, else (N + 1) * 2, plus 1 for a local variable. Made by the
// interpreter from the byte code on the first run that needs it. `reads`: the offsets of the slot
// pushes that read a variable, as the compiler listed them (var_code_t_::slotReads). `listedEnd`: for
// a table a run keeps, the length of the code listed into it (0: none yet).
struct SlotNames {
    std::vector<std::uint32_t> bySlot;
    std::vector<std::uint32_t> reads;
    unsigned int listedEnd = 0;
};

// One declared parameter of a tag. An empty type name or "null" accepts any value.
struct TagParamInfo {
    icu::UnicodeString name;
    icu::UnicodeString typeName;
    bool required = false;
};

class var_code_t_ {
public:
    enum Kind : unsigned int {
        kNone = 0,
        kSubstitutionTag = 1,
        kCommandTag = 2,
        kTagList = 3,
        kNative = 4,
        kByteCode = 5,
    };

    // Bits of `flags`.
    enum CodeFlags : unsigned int {
        kCodeTypeConstructor = 0x1,  // running the code builds a custom-type instance
        kCodeAsync = 0x4,            // a call runs on a thread of its own
        kCodeContainer = 0x8,
        kCodeAutoOutput = 0x10,      // the code's output is its return value
        kCodeRegistered20 = 0x20,    // carried over from registration flag 0x20
        kCodeNoExecuteCheck = 0x40,  // no execute-permission check
        kCodeLooping = 0x100,        // looping container
    };

    // Options of Execute.
    enum ExecuteOptions : int {
        kRunConstructor = 0x1,  // builds an instance of the type
        kRunAsync = 0x4,        // on a thread of its own
        kRunNeverAsync = 0x80,
        kRunNoOwnSession = 0x200,  // in the caller's request context, without a scope of its own
    };

    using TagFunction = int (*)(void* token, int action);
    using TagList = std::vector<Tag*>;
    using ExecutePermission = std::pair<std::uint32_t, bool>;  // group id, allowed

    var_code_t_() = default;
    // Copies by kind: tag objects and functions are shared, a tag list and byte code (with its
    // constants, shared value by value, and handlers) are copied. The owner link is not copied.
    var_code_t_(var_code_t_ const& other);
    var_code_t_& operator=(var_code_t_ const& other);
    ~var_code_t_();

    // Back to the empty state, freeing what the payload owns. Flags, return type and owner stay.
    void Init();

    OPDocumentRec* GetDefiningDocRec() const { return definingDoc; }
    // Releases the old record and counts the new one (null allowed).
    void SetDefiningDocRec(OPDocumentRec* doc);

    // Each frees an owned previous payload, then stores the new one and its kind. The payload takes
    // ownership of a byte-code buffer and of a tag list with its tags.
    void SetCode(CharBuffer* byteCode);
    void SetCode(SubstitutionTag* tag);
    void SetCode(CommandTag* tag);
    void SetCode(TagList* tags);
    void SetCode(TagFunction function);

    // Takes ownership of the list (null allowed), freeing the old one.
    void SetHandlers(std::list<handler_rec_t>* list);
    // A new constant list holding new references to the same values, in order; null leaves none.
    void PopulateConstants(var_list_t_ const* list);
    // Appends a parameter description; a null text becomes empty.
    void AddParamName(UChar const* name, bool required, UChar const* typeName);

    // Whether the request's user may run the tag: by the user's groups in the user's order against
    // the execute permissions. Only registered built-in tags and native functions with a security
    // id are checked; an administrator may run everything.
    bool CheckExecute(SessionInfo* session) const;
    // Removes the first permission of the group, keeping the order of the others.
    void RemoveExecAllowed(std::uint32_t groupId);

    // Compiles `length` bytes of page text into this payload (kind 5), replacing the code, debug
    // offsets, constants and handlers, whatever the compiler answers: after a syntax error the code is
    // empty. Answers the compiler's result (0, or kErrSyntax after syntax errors, whose text is dropped).
    int Compile(SessionInfo* session, char const* text, int length, char const* name);

    // The tag object's module name for kinds 1 and 2; "CUSTOM" for every other kind.
    char const* GetModuleName() const;

    // Runs the code in `state` (whose parent is the caller) with the call options (0x1 as a type
    // constructor, 0x4 asynchronously, 0x80 never asynchronously, 0x200 without a scope of its own).
    // Answers 0 when it ran (byte code also when the code itself failed: that is in the state's
    // flags), 1 when it failed or was refused before or around the call, 2 when criteria were not
    // met. Messages and result codes go to the caller's request. Runs on the state's thread.
    //
    // An asynchronous call answers 0 at once and runs on a detached thread of its own with a new
    // thread root (a request context below the site session carrying the caller's user, and a root
    // state without time limit), on a copy of the call's parameters; its output and result are
    // dropped, and its context and states end with it. At most GetAsyncRunLimit() such runs exist
    // at once in the process: a call beyond them, like one for which no thread can be started, is
    // refused with kErrOutOfMemory and a message on the caller's request and the failure flags
    // raised, and runs nowhere.
    int Execute(OPExecState* state, int options) const;
    // A call of this code from compiled code that can go straight to a body run without a variable
    // scope: what the run needs to know (nonzero), its argument list in `arguments`; 0 when the call
    // takes Execute's road. `caller` is the calling state, `params` the call's argument array.
    std::uint64_t DirectFacts(OPExecState* caller, Variant* params, var_list_t_*& arguments) const;
    // Runs such a call of `value` (this code's value) in `state`, the call's child state with its
    // name, result and arguments set, as OPInvokeInstance would, with the facts DirectFacts gave; the
    // caller drops the argument array when the call returns.
    int RunDirect(OPExecState* state, Variant* value, std::uint64_t facts, var_list_t_* arguments) const;
    // RunDirect's run in steps, for a caller that runs the body in its own dispatch loop: the call
    // of `value` (this code's value) under `name` by the instruction whose popped argument handles
    // `call` holds (`call.given`) can go without an array or a scope, and its child state, made
    // ready with the call's holds and the instruction's temporaries `t` taken into `call`, is
    // answered (run nothing when it is halted already: pc and end 0); null, nothing done, when the
    // call takes Execute's road. After the body, the result's copy of a scope it returns; the run's
    // end, also after a failure or an exception.
    OPExecState* EnterDirect(OPExecState* caller, Variant* value, Variant* name, OPTemps& t,
                             OPDirectCall& call) const;
    static void TakeScopelessResult(OPExecState* state);
    static void EndScopeless(OPExecState* state);
    // The truth of the criteria code run on the state (true without criteria); the state's flags,
    // stack, locals and return value are as before afterwards.
    bool CriteriaMet(OPExecState* state) const;
    // Run the precondition or postcondition code when there is one; always true.
    bool PreconditionsMet(OPExecState* state) const;
    bool PostconditionsMet(OPExecState* state) const;
    // Runs the byte code on the state as it is, without any step of Execute.
    void ExecuteSimple(OPExecState* state) const;
    // Runs `length` bytes with this code's constants (and handlers when asked); nothing for none.
    void ExecuteSimpleBuff(OPExecState* state, unsigned char const* bytes, unsigned int length,
                           bool withHandlers) const;
    // A command tag's operator(); any other kind throws osException kErrSyntax.
    int ExecuteCommand(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) const;
    // Turns an older parsed tag list into byte code (printed back as source and compiled); after a
    // compilation failure, and for other kinds, the code stays as it is.
    void ConvertFromTypeCustom(SessionInfo* session);

    // The process-wide cap of concurrent asynchronous runs (a setting, kDefaultAsyncRunLimit until
    // set; 0 or less restores the default) and the runs now going on. Any thread.
    static constexpr int kDefaultAsyncRunLimit = 64;
    static void SetAsyncRunLimit(int limit);
    static int GetAsyncRunLimit();
    static int RunningAsyncCount();
    // Thread body of an asynchronous call; takes over the call block.
    static void RunAsync2(void* block);

    // A copy of a parsed tag list with copies of its tags; frees a tag list with its tags (null: nothing).
    static TagList* CopyTagList(TagList const& tags);
    static void DeleteTagList(TagList* tags);

    // The steps kept for later runs of the byte code (null: none). Published by a run of any thread
    // with Keep, which answers false, keeping nothing, when the kept steps are no longer `expected`;
    // read without a lock and never changed once published. Dropped with the payload, whenever the
    // byte code or the constants are replaced through this object, and on assignment; a copy starts
    // with none.
    KeptSteps* Kept() const { return kept.load(std::memory_order_acquire); }
    bool Keep(KeptSteps* expected, KeptSteps* steps) const {
        return kept.compare_exchange_strong(expected, steps, std::memory_order_acq_rel);
    }
    // Frees the kept steps: only while no run of this code goes on, as for freeing the code itself.
    void DropKept();

    // The names of the byte code's variable slots (null: not made yet), published and dropped as the
    // kept steps are; Name answers false when another run published first (`names` is then the
    // caller's to free).
    SlotNames const* Names() const { return slotNames.load(std::memory_order_acquire); }
    bool Name(SlotNames* names) const {
        SlotNames* expected = nullptr;
        return slotNames.compare_exchange_strong(expected, names, std::memory_order_acq_rel);
    }

    // A run of the code holds it while it goes on: the value it belongs to may let go of it meanwhile
    // (the tag replaced, removed or assigned another value from the code itself, a call below it or
    // another thread), and the payload then lives on until the last run lets go. Any thread.
    void Hold() const { holds.fetch_add(1, std::memory_order_relaxed); }
    static void EndHold(var_code_t_ const* code) {
        // Exactly one of the last run and the value's letting go sees the other gone.
        if (code && code->holds.fetch_sub(1, std::memory_order_acq_rel) == kFreed + 1) delete code;
    }
    // What the owning value does in place of deleting its payload.
    static void Free(var_code_t_* code);

    // Payload accessors by kind (null for another kind).
    SubstitutionTag* GetSubstitutionTag() const {
        return kind == kSubstitutionTag ? payload.substitutionTag : nullptr;
    }
    CommandTag* GetCommandTag() const { return kind == kCommandTag ? payload.commandTag : nullptr; }
    TagList* GetTagList() const { return kind == kTagList ? payload.tagList : nullptr; }
    TagFunction GetFunction() const { return kind == kNative ? payload.function : nullptr; }
    CharBuffer* GetByteCode() const { return kind == kByteCode ? payload.byteCode : nullptr; }

    // ---- Fields.
    OPDocumentRec* definingDoc = nullptr;  // counted
    std::uint32_t definitionOffset = 0;
    icu::UnicodeString description;
    unsigned int kind = kNone;
    unsigned int flags = 0;
    union Payload {
        SubstitutionTag* substitutionTag;  // kind 1, shared
        CommandTag* commandTag;            // kind 2, shared
        TagList* tagList;                  // kind 3, owned with its tags
        TagFunction function;              // kind 4, shared
        CharBuffer* byteCode;              // kind 5, owned
    } payload{nullptr};
    std::vector<icu::UnicodeString> typeChain;  // own type name first, then the parent types
    icu::UnicodeString returnType;
    bool enabled = true;
    std::vector<ExecutePermission> executePermissions;
    std::uint32_t securityId = 0;  // 0: no per-group check
    std::vector<TagParamInfo> params;
    CharBuffer* criteria = nullptr;       // owned
    CharBuffer* precondition = nullptr;   // owned
    CharBuffer* postcondition = nullptr;  // owned
    CharBuffer* debugOffsets = nullptr;   // owned
    var_list_t_* constants = nullptr;     // owned list; the values are shared by count
    // The offsets of the byte code's slot pushes that read a variable, in order, as the compiler
    // made them (in memory only, never stored): a slot a removal emptied is filled again at those by
    // a look-up that fails on a missing variable, at any other by one that makes it. Dropped with
    // the byte code.
    std::vector<std::uint32_t> slotReads;
    std::list<handler_rec_t>* handlers = nullptr;  // owned
    Variant* owner = nullptr;                      // uncounted back link
    std::uint32_t privilegedUser = 0;              // 0: runs as its caller

private:
    mutable std::atomic<KeptSteps*> kept{nullptr};
    mutable std::atomic<SlotNames*> slotNames{nullptr};
    // What a call needs to know to run the byte code without a variable scope (FrameFacts): worked
    // out on the first call, dropped with the kept steps and when a parameter is declared.
    mutable std::atomic<std::uint64_t> frameFacts{0};
    // Runs holding the payload, plus kFreed once its value let go of it.
    mutable std::atomic<int> holds{0};
    static constexpr int kFreed = 1 << 30;

    int RunByteCode(OPExecState* state, int options) const;
    std::uint64_t FrameFacts() const;
    // `arguments` null: the state's stack arguments (OPStackArguments).
    int RunScopeless(OPExecState* state, std::uint64_t facts, var_list_t_* arguments) const;
    bool BeginScopeless(OPExecState* state, std::uint64_t facts, var_list_t_* arguments) const;
    // The facts of a run without a scope that hold for any arguments, or 0 (DirectFacts).
    std::uint64_t ScopelessFacts(OPExecState* caller) const;
    int RunConstructor(OPExecState* state, Variant* instance, UChar const* name) const;
    int StartAsync(OPExecState* state, SessionInfo* callerSession) const;
    void FreePayload();
    void CopyFrom(var_code_t_ const& other);
};

}  // namespace orvik
