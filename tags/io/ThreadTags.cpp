// Locks and events are records counted by every value that holds them: a copy of the value (a
// variable assigned from it, a value queued on a pipe) takes the source's record in its "onassign"
// member, so the threads that receive copies share one lock or event, freed with its last holder.
#include "tags/io/ThreadTags.h"

#include <strings.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capi/NativeRecords.h"
#include "capi/orvik_internal.h"
#include "capi/orvik_semaphores.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "runtime/PrivateVar.h"
#include "runtime/SessionInfo.h"
#include "tags/io/ThreadRecords.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char const* kModule = "Thread Tools";
constexpr int kInitializerFlags = ORVIK_TAG_TYPE_INITIALIZER | 0x2;
constexpr int kFunctionFlags = 0x2;

// The token passed to a tag is the execution state itself, so no lookup is needed.
OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

icu::UnicodeString const& PrivateName() {
    // Made on first use and never deleted, so the name stays valid for values that are freed while
    // the process is ending.
    static icu::UnicodeString const* name = new icu::UnicodeString(u"_private");
    return *name;
}

// Null when the call has no value it belongs to; RecordOf and Detach accept that null.
Variant* Self(void* token) {
    Variant* self = nullptr;
    return orvik_getTagSelf(token, &self) == 0 ? self : nullptr;
}

int ParamCount(void* token) {
    int count = 0;
    orvik_getTagParamCount(token, &count);
    return count;
}

// The integer of parameter `index`, or `fallback` when there is none.
long IntParam(void* token, int index, long fallback) {
    // An index at or past the count gives the fallback, as does a value that does not convert to
    // an integer. The wait tags pass -1 as fallback, so leaving the parameter out means waiting
    // without limit.
    if (ParamCount(token) <= index) return fallback;
    Variant* v = nullptr;
    std::int64_t n = 0;
    if (orvik_getTagParam2(token, static_cast<unsigned>(index), &v) != 0 || !v ||
        orvik_typeGetInteger(token, v, &n) != 0)
        return fallback;
    // -1 passes through as "no limit", while -5 becomes -2 and the wait ends at once. Large
    // numbers are cut to 2147483647, which is nearly 25 days in milliseconds.
    if (n < -1) return -2;  // any negative other than -1 gives up at once
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<long>(n);
}

// The first parameter's text; false when the call has none.
bool NameParam(void* token, std::string& name) {
    if (ParamCount(token) < 1) return false;
    orvik_value_t record{};
    // The text of a parameter without a keyword is in the record's name, not in its data.
    if (orvik_getTagParam(token, 0, &record) != 0) return false;
    name.assign(record.name ? record.name : "", record.name ? record.nameSize : 0);
    return true;
}

// ---- Counted records kept in the value's "_private" member.

template <typename Record>
using Holder = std::shared_ptr<Record>;

// Handed to SetNativeMember as the function that frees the member's holder. It deletes one shared
// pointer and so drops one count; the record itself goes with the last one. `Record` must be the
// type the holder was made with, since the pointer arrives untyped.
template <typename Record>
void FreeHolder(void* holder) {
    delete static_cast<Holder<Record>*>(holder);
}

template <typename Record>
Holder<Record> Find(Variant* value, NativeKind kind) {
    // The cast relies on the kind: kThreadLock is used only with ThreadLockRecord and kThreadEvent
    // only with ThreadEventRecord. A new record type needs a kind of its own.
    auto* held = static_cast<Holder<Record>*>(FindNativeMember(value, PrivateName(), true, kind));
    // Returns a counted copy, so the record outlives the caller's use of it even if the value is
    // destroyed during a long wait.
    return held ? *held : Holder<Record>();
}

template <typename Record>
Holder<Record> Attach(void* token, Variant* value, NativeKind kind, Holder<Record> record) {
    auto* held = new Holder<Record>(std::move(record));
    // Copied before the holder is handed over, because on success it belongs to the member and
    // must not be touched here again.
    Holder<Record> result = *held;
    if (SetNativeMember(StateOf(token), value, PrivateName(), true, kind, held, &FreeHolder<Record>) != 0) {
        delete held;
        return result;  // the value takes no members: the record lives for this call only
    }
    return result;
}

// The value's record, made when it has none yet.
template <typename Record>
Holder<Record> RecordOf(void* token, Variant* value, NativeKind kind) {
    if (!value) return Holder<Record>();
    // A value whose "onCreate" has not run still works, as its first use makes the record. A null
    // value gives an empty holder, which the callers test for.
    if (Holder<Record> found = Find<Record>(value, kind)) return found;
    return Attach<Record>(token, value, kind, std::make_shared<Record>());
}

// Gives up this value's share only; copies of the value keep the record alive.
template <typename Record>
void Detach(Variant* value) {
    if (!value) return;
    Variant* member = value->GetReferenceDeep()->FindDataMemberShallow(PrivateName());
    // The flag tells a native record from an ordinary value stored under the same member name,
    // whose integer is no record handle.
    if (member && (member->flags.load() & kVarNativeRecord)) {
        NativeRecordRelease(member->value.integer, member);
        // Cleared so that the member no longer names the record it has just released.
        member->value.integer = 0;
    }
}

// The copy takes the source's record; the source keeps it too.
template <typename Record>
int AssignRecord(void* token, NativeKind kind) {
    Variant* self = Self(token);
    Variant* source = nullptr;
    if (!self || orvik_getTagParam2(token, 0, &source) != 0 || !source)
        return orvik_returnTagValueBoolean(token, 0);
    // RecordOf rather than Find: a source without a record gets one now, so both sides share it
    // from here on instead of each making its own later.
    Holder<Record> shared = RecordOf<Record>(token, source, kind);
    if (!shared) return orvik_returnTagValueBoolean(token, 0);
    Attach<Record>(token, self, kind, std::move(shared));
    return orvik_returnTagValueBoolean(token, 1);
}

// Wraps each function in a tag of its own and adds it under the given name. Stops at the first
// failure and returns its code, leaving the members added so far in place.
int AddMembers(void* token, Variant* value,
               std::initializer_list<std::pair<char const*, orvik_tag_func_t>> members) {
    for (auto const& m : members) {
        Variant* tag = nullptr;
        if (int const rc = orvik_typeAllocTag(token, &tag, m.second); rc != 0) return rc;
        if (int const rc = orvik_typeAddMember(token, value, m.first, tag); rc != 0) return rc;
    }
    return 0;
}

// ---- thread_lock

int LockCreate(void* token, int) {
    // The result is dropped on purpose: making and attaching the record is the whole effect.
    RecordOf<ThreadLockRecord>(token, Self(token), NativeKind::kThreadLock);
    return 0;
}

int LockDestroy(void* token, int) {
    Detach<ThreadLockRecord>(Self(token));
    return 0;
}

int LockAssign(void* token, int) {
    return AssignRecord<ThreadLockRecord>(token, NativeKind::kThreadLock);
}

int LockLock(void* token, int) {
    // The local holder keeps the lock alive for the length of the wait, even if the value gives up
    // its record meanwhile.
    auto record = RecordOf<ThreadLockRecord>(token, Self(token), NativeKind::kThreadLock);
    if (!record) return ORVIK_ERR_INVALID_PARAM;
    // Without a parameter the wait has no limit. The script gets true when the lock was entered
    // and false otherwise, so a call with a time-out must look at the answer before relying on the
    // lock.
    return orvik_returnTagValueBoolean(token, record->section.Enter(IntParam(token, 0, -1)) ? 1 : 0);
}

int LockUnlock(void* token, int) {
    // Find rather than RecordOf: a value without a record was never locked, and making a lock just
    // to leave it would serve nothing.
    if (auto record = Find<ThreadLockRecord>(Self(token), NativeKind::kThreadLock)) record->section.Leave();
    return 0;
}

// Runs when a script calls thread_lock: allocates the custom type, adds its members and returns
// the value. A failure on the way returns its code and no value.
int LockInitializer(void* token, int) {
    Variant* value = nullptr;
    if (int const rc = orvik_typeAllocCustom(token, &value, "thread_lock"); rc != 0) return rc;
    if (int const rc = AddMembers(token, value,
                                  {{"ondestroy", &LockDestroy},
                                   {"lock", &LockLock},
                                   {"unlock", &LockUnlock},
                                   {"onCreate", &LockCreate},
                                   {"onassign", &LockAssign}});
        rc != 0)
        return rc;
    return orvik_returnTagValue(token, value);
}

// ---- thread_event

int EventCreate(void* token, int) {
    RecordOf<ThreadEventRecord>(token, Self(token), NativeKind::kThreadEvent);
    return 0;
}

int EventDestroy(void* token, int) {
    Detach<ThreadEventRecord>(Self(token));
    return 0;
}

int EventAssign(void* token, int) {
    return AssignRecord<ThreadEventRecord>(token, NativeKind::kThreadEvent);
}

int EventWait(void* token, int) {
    auto record = RecordOf<ThreadEventRecord>(token, Self(token), NativeKind::kThreadEvent);
    if (!record) return ORVIK_ERR_INVALID_PARAM;
    // The callback may hold the bare token because Wait returns before this function does. A
    // time-out and a stopped request both answer false, so the script cannot tell them apart.
    bool const woken = record->Wait(IntParam(token, 0, -1), [token] { return StateOf(token)->WasHalted(); });
    return orvik_returnTagValueBoolean(token, woken ? 1 : 0);
}

int EventSignal(void* token, int) {
    // On a value that had no record this makes one nobody waits on, so the signal is lost like any
    // other given without a waiter.
    if (auto record = RecordOf<ThreadEventRecord>(token, Self(token), NativeKind::kThreadEvent))
        record->Signal();
    return 0;
}

int EventSignalAll(void* token, int) {
    if (auto record = RecordOf<ThreadEventRecord>(token, Self(token), NativeKind::kThreadEvent))
        record->SignalAll();
    return 0;
}

// Built like thread_lock, with the event's members.
int EventInitializer(void* token, int) {
    Variant* value = nullptr;
    if (int const rc = orvik_typeAllocCustom(token, &value, "thread_event"); rc != 0) return rc;
    if (int const rc = AddMembers(token, value,
                                  {{"ondestroy", &EventDestroy},
                                   {"wait", &EventWait},
                                   {"signal", &EventSignal},
                                   {"signalAll", &EventSignalAll},
                                   {"onCreate", &EventCreate},
                                   {"onassign", &EventAssign}});
        rc != 0)
        return rc;
    return orvik_returnTagValue(token, value);
}

// ---- Named semaphores

using NamedLock = std::shared_ptr<osCriticalSection>;

// sem_lock, sem_unlock and the semaphore container all get their lock here, so the same name makes
// them exclude one another.
NamedLock SemaphoreOf(std::string const& name) {
    return GetCAPICritical(CharBuffer(name.data(), static_cast<int>(name.size())));
}

// The semaphores a request took with sem_lock and has not left: left, with a warning, when the
// request ends (its root session goes on the request's thread), so a failing page cannot keep a
// name locked for good.
class HeldSemaphores : public PrivateVar {
public:
    ~HeldSemaphores() override {
        // Left in reverse order of taking. A semaphore taken twice has two entries and is left
        // twice, as the lock counts its entries.
        for (auto it = fHeld.rbegin(); it != fHeld.rend(); ++it) {
            orvik_log(1, "sem_lock: the request ended holding the semaphore \"%s\"; it was released.",
                      it->first.c_str());
            it->second->Leave();
        }
    }
    // Called once for each lock taken, with repeated names kept as separate entries. The lock must
    // already be entered by this thread, because Leave and the destructor leave it without asking.
    void Add(std::string name, NamedLock lock) { fHeld.emplace_back(std::move(name), std::move(lock)); }
    // Leaves the latest entry of the name; false when the request holds none.
    bool Leave(std::string const& name) {
        for (auto it = fHeld.rbegin(); it != fHeld.rend(); ++it) {
            // Names match without case, so "Jobs" taken by sem_lock is left by "jobs".
            if (strcasecmp(it->first.c_str(), name.c_str()) != 0) continue;
            // Moved out first so that the lock is still held by a pointer once its entry is
            // erased.
            NamedLock lock = std::move(it->second);
            // erase needs a forward iterator, and a reverse iterator's base lies one element
            // further on. For the last of three entries, index 2, next(it) refers to index 1 and
            // its base is index 2, the entry meant.
            fHeld.erase(std::next(it).base());
            lock->Leave();
            return true;
        }
        return false;
    }

private:
    // Oldest first; both searches run from the back.
    std::vector<std::pair<std::string, NamedLock>> fHeld;
};

constexpr char const* kHeldName = "__thread_tools_semaphores__";

// Kept in the root session, so nested sessions of a request share one list. Only sem_lock asks for
// it to be made; sem_unlock has nothing to look up in a new one. Null when there is no session, or
// no list and `make` is false.
HeldSemaphores* HeldOf(void* token, bool make) {
    SessionInfo* session = nullptr;
    if (orvik_getSessionInfo(token, &session) != 0 || !session) return nullptr;
    SessionInfo* root = SessionInfo::GetRootSession(session);
    if (!root) root = session;
    auto* held = dynamic_cast<HeldSemaphores*>(root->GetPrivateVar(kHeldName, false));
    if (!held && make) {
        held = new HeldSemaphores;
        root->AddPrivateVar(kHeldName, held);
    }
    return held;
}

int SemLock(void* token, int action) {
    if (action != 1) return 0;
    std::string name;
    if (!NameParam(token, name)) return ORVIK_ERR_INVALID_PARAM;
    NamedLock lock = SemaphoreOf(name);
    // Fetched before the lock is entered, so a failure while making the list cannot leave the
    // semaphore locked without an entry.
    HeldSemaphores* held = HeldOf(token, true);
    lock->Enter(-1);
    // Recorded only after entering, since an entry stands for a lock that is held. Without a
    // session nothing is recorded, and sem_unlock then leaves the lock directly.
    if (held) held->Add(name, std::move(lock));
    return 0;
}

int SemUnlock(void* token, int action) {
    if (action != 1) return 0;
    std::string name;
    if (!NameParam(token, name)) return ORVIK_ERR_INVALID_PARAM;
    HeldSemaphores* held = HeldOf(token, false);
    // The list is tried first so that its entry disappears with the lock; otherwise the end of the
    // request would leave it a second time.
    if (!held || !held->Leave(name)) SemaphoreOf(name)->Leave();  // ignored unless this thread holds it
    return 0;
}

int Semaphore(void* token, int action) {
    if (action != 1) return 0;
    std::string name;
    if (!NameParam(token, name)) return ORVIK_ERR_INVALID_PARAM;
    NamedLock lock = SemaphoreOf(name);
    lock->Enter(-1);
    // Leaves the semaphore on every way out of the function, an exception from the body included.
    // It refers to `lock`, which is declared earlier and therefore destroyed later. No entry in
    // HeldSemaphores is needed, as the hold ends with this call.
    struct Leave {
        NamedLock const& lock;
        ~Leave() { lock->Leave(); }
    } leave{lock};
    Variant* output = nullptr;
    int const rc = orvik_childrenRun(token, &output);
    if (rc == ORVIK_ERR_INVALID_PARAM) return rc;  // no body to run
    Variant* result = nullptr;
    // The body's output becomes the tag's value; a body without output leaves the return value as
    // it was.
    if (output && orvik_getTagReturnValue(token, &result) == 0 && result)
        orvik_typeAssign(token, result, output);
    // How the body ended (a failure, an abort, a loop exit) has reached the calling code through the
    // body's own state, a failure handled by a [protect] around the call included: a code answered
    // here would be a second failure of its own.
    return 0;
}

// ---- Named pipes

int PipeSet(void* token, int action) {
    if (action != 1) return 0;
    std::string name;
    if (!NameParam(token, name)) return ORVIK_ERR_INVALID_PARAM;
    std::shared_ptr<ThreadPipe> pipe = FindThreadPipe(name);
    Variant* copy = nullptr;
    Variant* given = nullptr;
    // Without a second parameter `copy` stays null and Put only wakes a reader, whose pipe_wait
    // then returns no value.
    if (ParamCount(token) >= 2 && orvik_getTagParam2(token, 1, &given) == 0 && given) {
        OPExecState* state = StateOf(token);
        copy = NewVariant(state);
        // This is the count that Put hands on to the pipe and Take to the reader.
        copy->Retain();
        try {
            // The reader gets a value of its own, so the sender may go on changing the variable it
            // passed.
            copy->OpAssign(state, *given->GetReferenceDeep());
        } catch (...) {
            // The pipe has not taken the value yet, so its count must be dropped here before the
            // exception goes on.
            copy->Release(state);
            throw;
        }
    }
    // The copy must not be used after this line: a reader on another thread may already have taken
    // and released it.
    pipe->Put(copy);
    return 0;
}

int PipeWait(void* token, int action) {
    if (action != 1) return 0;
    std::string name;
    if (!NameParam(token, name)) return ORVIK_ERR_INVALID_PARAM;
    // Returns at once, so no pipe is looked up or waited on for an empty name.
    if (name.empty()) return 0;
    long const timeout = IntParam(token, 1, -1);
    std::shared_ptr<ThreadPipe> pipe = FindThreadPipe(name);
    Variant* taken = pipe->Take(timeout, [token] { return StateOf(token)->WasHalted(); });
    // Covers a time-out, a stopped request, a bare wake-up and a value taken first by another
    // reader. All of them leave the tag without a value and without an error.
    if (!taken) return 0;
    OPExecState* state = StateOf(token);
    Variant* result = nullptr;
    int rc = orvik_getTagReturnValue(token, &result);
    if (rc == 0 && result) rc = orvik_typeStealValue(token, result, taken);
    // Done whether or not the value could be passed on, because Take handed its count to this
    // function.
    taken->Release(state);
    return rc;
}

}  // namespace

// thread_lock and thread_event are registered as type initializers, semaphore as a container with
// a body to run, and the others as plain functions.
void ThreadTags::Register(TagRegistry*) {
    orvik_registerTagModule(kModule, "thread_lock", &LockInitializer, kInitializerFlags,
                            "Initializes a thread lock");
    orvik_registerTagModule(kModule, "thread_event", &EventInitializer, kInitializerFlags,
                            "Initializes a thread event");
    orvik_registerTagModule(kModule, "semaphore", &Semaphore, ORVIK_TAG_CONTAINER,
                            "Container tag that insures a semaphore is locked and unlocked properly.");
    orvik_registerTagModule(kModule, "sem_lock", &SemLock, kFunctionFlags, "Locks the named semaphore.");
    orvik_registerTagModule(kModule, "sem_unlock", &SemUnlock, kFunctionFlags,
                            "Unlocks the named semaphore.");
    orvik_registerTagModule(kModule, "pipe_set", &PipeSet, kFunctionFlags, "Sets data on the named pipe.");
    orvik_registerTagModule(kModule, "pipe_wait", &PipeWait, kFunctionFlags,
                            "Gets data from the named pipe.");
}

}  // namespace orvik
