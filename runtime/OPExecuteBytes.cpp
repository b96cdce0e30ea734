// The fetch-dispatch loop of the interpreter and the instructions that move values between the
// operand stack, constants, variables and local slots, build containers, jump, return, fail and
// write output. Calls and the member shortcuts are in OPExecCalls.cpp, operators in OPOperators.cpp.
//
// Byte code may come from outside the compiler (serialised tag values, packaged applications), so
// every operand that indexes something is checked: constant indexes, local slots, jump targets and
// instructions that would reach past the end of the range are illegal instructions.
#include <pthread.h>
#include <unicode/numfmt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/osMemoryAccount.h"
#include "runtime/OPControl.h"
#include "runtime/OPExecute.h"
#include "runtime/OPInterp.h"
#include "runtime/OPInvoke.h"
#include "runtime/OPPrintBytes.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "text/OPEncoding.h"
#include "text/opEncodingType.h"
#include "value/SharedMap.h"
#include "value/TextAppend.h"
#include "value/VariantAssign.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

[[noreturn]] void Illegal(OPExecState* s) {
    OPThrow(s, u"illegal instruction", kErrIllegalInstruction);
}

// Code is entered once per tag call, container body and handler, so a tag that calls itself (or a
// handler that covers its own code) nests without end. Below this much stack left on the thread no
// more code is entered: what runs the failure still fits.
constexpr std::size_t kStackReserve = 256 * 1024;

// The lowest frame address at which code may still be entered; 0 when the thread's stack is unknown.
std::uintptr_t StackFloor() {
    thread_local std::uintptr_t const floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
        void* low = nullptr;
        std::size_t size = 0;
        int const rc = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        if (rc != 0 || !low || size <= 2 * kStackReserve) return std::uintptr_t{0};
        return reinterpret_cast<std::uintptr_t>(low) + kStackReserve;
    }();
    return floor;
}

// What code refused at the stack's floor answers: the bound it met, as the levels of running code
// that fill the stack.
icu::UnicodeString NestingLimitMessage(OPExecState const* s) {
    unsigned long levels = 0;
    for (OPExecState const* p = s; p; p = p->parent) ++levels;
    icu::UnicodeString message(
        u"Out of stack space: tag calls were nested too deeply, past the nesting limit of ");
    message.append(icu::UnicodeString::fromUTF8(std::to_string(levels)));
    message.append(u" levels of running code that the thread's stack holds.");
    return message;
}

// Operand bytes of an instruction of `length` bytes at pc, after checking that it fits the range.
inline unsigned char const* Operand(OPExecState* s, unsigned int pc, unsigned int length) {
    if (static_cast<unsigned long long>(pc) + length > s->end) Illegal(s);
    return s->code + pc + 1;
}

inline Variant* Deep(Variant* v) {
    while (v->type == kReferenceType) {
        Variant* next = static_cast<Variant*>(v->value.payload);
        if (!next) break;
        v = next;
    }
    return v;
}

// The text of 1 and 1.0 in the default locale's number format, made once.
icu::UnicodeString const& FormattedOne(bool decimal) {
    static icu::UnicodeString const* const texts = [] {
        auto* t = new icu::UnicodeString[2];
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
        if (U_SUCCESS(status) && format) {
            format->format(static_cast<int64_t>(1), t[0]);
            format->format(1.0, t[1]);
        } else {
            t[0] = u"1";
            t[1] = u"1";
        }
        return t;
    }();
    return texts[decimal ? 1 : 0];
}

// ---- Variables.

SessionInfo* TopSession(SessionInfo* session) {
    while (session && session->GetParent()) session = session->GetParent();
    return session;
}

SessionInfo* PageSession(SessionInfo* session) {
    SessionInfo* root = SessionInfo::GetRootSession(session);
    return root ? root : session;
}

// A request reading a site variable gets a copy of its own, taken from the value counted under the
// site's lock: other requests replace the site's values meanwhile (value/SharedMap.h). A frozen value
// changes for nobody: it is pushed itself, and refuses what the page would change.
bool PushSiteCopy(OPExecState* s, SessionInfo* site, Variant* map, icu::UnicodeString const& key) {
    var_ref_t_ held;
    {
        StSessionReadLock hold(site);
        var_ref_t_* entry = MapFind(map, key);
        if (!entry) return false;
        held = *entry;
    }
    OPHeldRef r(s);
    if (held.Get() && (held->flags.load(std::memory_order_relaxed) & kVarFrozenValue)) {
        r.r->Assign(held, s);
    } else {
        r.r->Set(NewVariant(s), s);
        if (held.Get()) (*r.r)->OpAssign(s, *held);
    }
    r.Push();
    return true;
}

// Pushes the variable `key` of `owner`; with `create` a missing one is made. False when missing.
// `found`, when given, receives the entry pushed from a map of the request (not a site's copy).
bool PushVariable(OPExecState* s, SessionInfo* owner, icu::UnicodeString const& key, bool create,
                  var_ref_t_** found = nullptr) {
    if (!owner) return false;
    if (var_ref_t_* bound = owner->FindLazyBinding(key)) {
        OPHeldRef r(s);
        r.r->Assign(*bound, s);
        r.Push();
        return true;
    }
    Variant* map = owner->GetVariables();
    if (!map) return false;
    if (!create && owner->IsSiteSession() && !SessionInfo::IsSiteStartup(s->session))
        return PushSiteCopy(s, owner, map, key);
    OPHeldRef r(s);
    {
        StSessionReadLock hold(owner);
        var_ref_t_* entry = MapFind(map, key);
        if (entry && entry->Get()) {
            r.r->Assign(*entry, s);
            r.Push();
            if (found) *found = entry;
            return true;
        }
        if (!create && !entry) return false;
    }
    StSessionWriteLock hold(owner);
    var_ref_t_* entry = create ? MapFindOrInsert(map, key) : MapFind(map, key);
    if (!entry) return false;
    entry->AssureVar(s);
    r.r->Assign(*entry, s);
    r.Push();
    if (found) *found = entry;
    return true;
}

// Variables of the request named by constants, each with the map entry it was found in while that
// map has not changed since: a removal, growth or rebuild of a map gives it a new version, and an
// entry of an unchanged map stays where it was (what it holds is read at each use).
class VariableSites {
public:
    // Pushes the variable through a remembered entry; false when there is none for it.
    bool Push(OPExecState* s, Variant const* name, SessionInfo* owner) {
        Variant* v = Find(name, owner);
        if (!v) return false;
        OPPushShared(s, v);
        return true;
    }
    // The variable a remembered entry holds; null when there is none for it.
    Variant* Find(Variant const* name, SessionInfo* owner) const {
        Site const* site = Place(name);
        if (!site || site->owner != owner || !owner) return nullptr;
        var_hash_map_t_ const* map = MapOf(owner->GetVariables());
        if (!map || map != site->map || map->Version() != site->version) return nullptr;
        return site->entry->Get();
    }
    // Remembers the entry a look-up of the owner's own map found.
    void Remember(Variant const* name, SessionInfo* owner, var_ref_t_* entry) {
        var_hash_map_t_ const* map = MapOf(owner->GetVariables());
        // A name takes the first free place from its own on, so that a loop's few names all stay
        // however their addresses mix; with every place held by other names it takes its own. A
        // place once named stays named (a map that cannot be remembered leaves no map), so that a
        // search may stop at the first free place.
        std::size_t const i = Index(name);
        Site* site = &sites_[i];
        for (std::size_t k = 0; k < kSites; ++k) {
            Site* probe = &sites_[(i + k) % kSites];
            if (probe->name == name || !probe->name) {
                site = probe;
                break;
            }
        }
        if (!map || map->Version() == 0) map = nullptr;
        *site = Site{name, owner, map, map ? map->Version() : 0, entry};
    }

private:
    // Only the name starts set: the rest is read after the name matched, and Remember sets it all
    // (every run of code makes a table, most never use it).
    struct Site {
        Variant const* name = nullptr;
        SessionInfo* owner;
        var_hash_map_t_ const* map;  // null: nothing to find through the place
        std::uint64_t version;
        var_ref_t_* entry;
    };
    static constexpr std::size_t kSites = 8;
    // The names are values a few cache lines apart: their addresses are mixed before they pick a place.
    static std::size_t Index(Variant const* name) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >>
                                        61);
    }
    // The place that holds the name; null when there is none.
    Site const* Place(Variant const* name) const {
        std::size_t const i = Index(name);
        for (std::size_t k = 0; k < kSites; ++k) {
            Site const* site = &sites_[(i + k) % kSites];
            if (site->name == name) return site;
            if (!site->name) return nullptr;
        }
        return nullptr;
    }
    Site sites_[kSites];
};

void NotFound(OPExecState* s, UChar const* scope, Variant* name) {
    icu::UnicodeString message(scope);
    message += u" variable \"";
    message += name->GetString(s);
    message += u"\" not found";
    OPRaiseFailure(s, kErrVariableNotFound, message, true);
}

inline bool IsVariablePush(unsigned char op) {
    return op == bc_pushglobalvar || op == bc_pushpagevar || op == bc_pushlocalvar || op == bc_pushpagevarc ||
           op == bc_pushlocalvarc;
}

// The variable instructions with their name at hand: pushes the variable (made when missing by the
// creating forms) or reports it missing. With `sites`, the name is a constant of the code, and a
// variable of the request found in the first map looked at is remembered for the next run of the
// instruction. A site session's variables are copies for the request and never remembered: true when
// the page's name found the site's variable, whose copy no slot may keep (the site's value may change).
bool PushNamedVariable(OPExecState* s, unsigned char op, Variant* name, VariableSites* sites = nullptr) {
    if (op == bc_pushglobalvar) {
        if (!PushVariable(s, TopSession(s->session), *name->GetStringT(s), false))
            OPThrow(s, u"global variable not found", -1);
        return false;
    }
    bool const page = op == bc_pushpagevar || op == bc_pushpagevarc;
    bool const create = op == bc_pushpagevarc || op == bc_pushlocalvarc;
    SessionInfo* owner = page ? PageSession(s->session) : s->session;
    bool const remembers = sites && owner && !owner->IsSiteSession();
    if (remembers && sites->Push(s, name, owner)) return false;
    icu::UnicodeString const& key = *name->GetStringT(s);
    var_ref_t_* entry = nullptr;
    if (PushVariable(s, owner, key, create, remembers ? &entry : nullptr)) {
        if (entry) sites->Remember(name, owner, entry);
        return false;
    }
    if (create) return false;
    if (page) {
        SessionInfo* top = TopSession(s->session);
        if (top != owner && PushVariable(s, top, key, false)) return true;
        NotFound(s, u"Page", name);
    } else {
        NotFound(s, u"Local", name);
    }
    return false;
}

// After a push at s->pc that found a site's variable: the slot the next instruction would keep it in
// is left empty instead, so that each read looks the name up again.
void KeepNoSiteCopy(OPExecState* s) {
    unsigned int const at = s->pc + 1;
    if (at + 2ull >= s->end || s->code[at] != bc_lsave2) return;
    unsigned int const slot = opReadBE(s->code + at + 1, 2);
    var_list_t_* const locals = s->locals;
    while (locals->size() <= slot) locals->push_back(s, var_ref_t_());
    (*locals)[slot].Remove(s);
    s->pc = at + 2;
}

// ---- Variable slots after a removal.
//
// Compiled code looks a variable up by name once and keeps it in a slot. Code the compiler cannot
// see (a type's member run by an operator, a conversion or an assignment, a call later in a loop's
// body that ran on an earlier pass) may remove the variable meanwhile; the slot would then still hold
// a value that is no longer among the variables. A state notes the thread's count of removals when
// its slots were last known good; when the count moved, its named slots are looked up again before
// one is used: a slot whose name now finds another variable takes it, one whose name finds none is
// emptied, and an empty named slot is filled by name at its next use, as an assignment makes a
// missing variable.

// Lists the slots of `code` (`end` bytes) that "pushconst N; push...var...; lsave2 S" fills. A
// branch that ends at the push or at the save ("a || $b" as an iterate's collection) saves a value
// the pushed name may not find: such a slot is no variable's.
void ListSlotNames(unsigned char const* code, unsigned int end, SlotNames& names) {
    std::vector<bool> target(end + 1, false);
    for (unsigned int at = 0; at < end;) {
        unsigned char const op = code[at];
        unsigned int const length = opBCNames[op].length;
        if (at + length > end) break;
        if (opBCNames[op].jump) {
            long long const to = static_cast<long long>(at) + kJumpLength + opReadJump(code + at + 1);
            if (to >= 0 && to <= end) target[static_cast<std::size_t>(to)] = true;
        }
        at += length;
    }
    unsigned int at = 0;
    unsigned int constant = 0;  // the constant index pushed by the instruction before, plus 1
    while (at < end) {
        unsigned char const op = code[at];
        unsigned int const length = opBCNames[op].length;
        if (at + length > end) break;
        unsigned int index = 0;
        if (op == bc_pushconst1 || op == bc_pushconst2 || op == bc_pushconst4) {
            index = opReadBE(code + at + 1, static_cast<int>(length - 1)) + 1;
        } else if (constant && op != bc_pushglobalvar && IsVariablePush(op) && at + 4 <= end &&
                   code[at + 1] == bc_lsave2 && !target[at] && !target[at + 1]) {
            unsigned int const slot = opReadBE(code + at + 2, 2);
            if (names.bySlot.size() <= slot) names.bySlot.resize(slot + 1, 0);
            bool const local = op == bc_pushlocalvar || op == bc_pushlocalvarc;
            names.bySlot[slot] = constant * 2 + (local ? 1 : 0);
        }
        constant = index;
        at += length;
    }
}

// The named slots of the code the state runs: kept with its code object, else listed into `own`.
SlotNames const* SlotNamesOf(OPExecState* s, SlotNames& own) {
    if (Variant const* v = s->codeValue ? s->codeValue : s->slotCodeValue;
        v && v->type == kCodeType && v->value.payload) {
        auto const* code = static_cast<var_code_t_ const*>(v->value.payload);
        CharBuffer const* bytes = code->GetByteCode();
        if (bytes && reinterpret_cast<unsigned char const*>(bytes->Data()) == s->code &&
            code->constants == s->constants && bytes->Length() >= 0) {
            if (SlotNames const* names = code->Names()) return names;
            auto made = std::make_unique<SlotNames>();
            ListSlotNames(s->code, static_cast<unsigned int>(bytes->Length()), *made);
            made->reads = code->slotReads;
            if (code->Name(made.get())) return made.release();
            return code->Names();
        }
    }
    if (SlotNames* kept = s->runSlotNames; kept && s->runSlotNamesOf == s->code && s->end > 0) {
        // Listed over all the code, also when a handler runs it with a shorter end.
        unsigned int const whole = s->codeLimitOf == s->code && s->codeLimit > s->end ? s->codeLimit : s->end;
        if (!kept->listedEnd) {
            ListSlotNames(s->code, whole, *kept);
            kept->listedEnd = whole;
        }
        if (kept->listedEnd == whole) return kept;
    }
    ListSlotNames(s->code, s->end, own);
    return &own;
}

// The variable a look-up of `key` finds now, as PushVariable would find it (without making one);
// false when the slot is to be left as it is (a site's variable, read as a copy).
bool VariableNow(OPExecState* s, SessionInfo* owner, icu::UnicodeString const& key, Variant*& now) {
    now = nullptr;
    if (!owner) return true;
    if (var_ref_t_* bound = owner->FindLazyBinding(key)) {
        now = bound->Get();
        return true;
    }
    Variant* map = owner->GetVariables();
    if (!map) return true;
    StSessionReadLock hold(owner);
    var_ref_t_* entry = MapFind(map, key);
    if (entry && owner->IsSiteSession() && !SessionInfo::IsSiteStartup(s->session)) return false;
    if (entry) now = entry->Get();
    return true;
}

[[gnu::noinline]] void RenewSlots(OPExecState* s) {
    s->slotsSeen = MapRemovals();
    SlotNames own;
    SlotNames const* names = SlotNamesOf(s, own);
    var_list_t_* const locals = s->locals;
    std::size_t const count = std::min<std::size_t>(names->bySlot.size(), locals->size());
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t const named = names->bySlot[i];
        if (!named) continue;
        Variant* const held = (*locals)[static_cast<unsigned int>(i)].Get();
        std::uint32_t const index = named / 2 - 1;
        if (!held || index >= s->constants->size()) continue;
        Variant* const name = (*s->constants)[index].Get();
        if (!name) continue;
        bool const local = named & 1;
        // A call run without a scope of its own binds its parameters in the slots alone, and has no
        // locals to remove.
        if (local && s->scopeless) continue;
        icu::UnicodeString const& key = *name->GetStringT(s);
        SessionInfo* const owner = local ? s->session : PageSession(s->session);
        Variant* now;
        if (!VariableNow(s, owner, key, now)) continue;
        if (!now && !local) {
            SessionInfo* const top = TopSession(s->session);
            // The name now finds the site's variable, read as a copy: the slot is filled by name
            // again, whether it held a copy or a page variable that shadowed the site's and is gone.
            if (top != owner && !VariableNow(s, top, key, now)) now = nullptr;
        }
        if (now == held) continue;
        // Releasing the value may run its destroy member, which may remove variables again: the
        // count moves on, and the slots are looked at again before the next use.
        if (now)
            (*locals)[static_cast<unsigned int>(i)].Set(now, s);
        else
            (*locals)[static_cast<unsigned int>(i)].Remove(s);
    }
}

// Before the slot's use by the lpush at `at` (s->pc), when a removal may have left it behind: true
// when the instruction is done here, false for the slot to be used as it is now. An empty named slot
// is filled by name as the code without the slot would fill it: a read reports a missing variable
// (s->pc is then where the failure goes on), anything else makes it.
[[gnu::noinline]] bool RenewSlotBeforeUse(OPExecState* s, unsigned int slot, unsigned int at) {
    if (s->slotsSeen != MapRemovals()) RenewSlots(s);
    if (slot >= s->locals->size() || (*s->locals)[slot].Get()) return false;
    SlotNames own;
    SlotNames const* names = SlotNamesOf(s, own);
    std::uint32_t const named = slot < names->bySlot.size() ? names->bySlot[slot] : 0;
    if (!named || named / 2 - 1 >= s->constants->size() || ((named & 1) && s->scopeless)) return false;
    Variant* const name = (*s->constants)[named / 2 - 1].Get();
    if (!name) return false;
    bool const reads = std::binary_search(names->reads.begin(), names->reads.end(), at);
    bool const local = named & 1;
    unsigned char const push =
        reads ? (local ? bc_pushlocalvar : bc_pushpagevar) : (local ? bc_pushlocalvarc : bc_pushpagevarc);
    bool const siteCopy = PushNamedVariable(s, push, name);
    if (s->pc != at) return true;  // not found: the failure's handling moved on
    if (!siteCopy && slot < s->locals->size()) (*s->locals)[slot].Assign(*OPTop(s), s);
    s->pc = at + 2;
    return true;
}

// ---- Containers under construction.

// The top entry's value after references, or its first ancestor of the type.
Variant* ContainerTarget(OPExecState* s, unsigned int type) {
    Variant* v = Deep(OPValueOf(s, OPTop(s)));
    for (Variant* p = v; p; p = p->ParentLink())
        if (p->type == type) return p;
    OPThrow(s, u"type mismatch", -1);
}

void AppendCopy(OPExecState* s, var_list_t_* list, Variant* v) {
    // A literal's first element gets a block of one slot, not fifty: an array of a copied array
    // (`(: $a)`) shares its block with every later copy of it, however deep it ends up.
    if (list->capacity() == 0) list->reserve(s, 1);
    var_ref_t_ element;
    element.Set(NewVariant(s), s);
    element->OpAssign(s, *v);
    list->push_back(s, element);
    element.Remove(s);
}

// ---- Nested bodies.

// Whether continuing at `next` leaves the body `s` runs (s is a nested body state).
bool LeavesBody(OPExecState* s, unsigned long long next) {
    unsigned int from = 0, to = 0;
    if (OPBodyRange(s, from, to)) return next < from || next >= to;
    OPExecState* outer = s->parent ? s->parent->parent : nullptr;
    return outer && next > static_cast<unsigned long long>(outer->pc) + 1;
}

// A jump whose target (continuing at target + 1) leaves container bodies: each body and its tag
// unwind, and the state that contains the outermost body left makes the jump, without the position
// its container call left on its stack.
void LeaveBodiesAndJump(OPExecState* s, unsigned int target) {
    OPExecState* at = s;
    while ((at->flags.load() & kExecNestedBody) && at->parent && at->parent->parent &&
           LeavesBody(at, static_cast<unsigned long long>(target) + 1)) {
        at->flags.fetch_or(kExecUnwinding | kExecLoopAborted);
        at->parent->flags.fetch_or(kExecUnwinding);
        at->pc = at->end - 1;
        at = at->parent->parent;
        if (!(at->flags.load() & kExecNestedBody) ||
            !LeavesBody(at, static_cast<unsigned long long>(target) + 1)) {
            if (!at->stack.empty()) {
                var_ref_t_* mark = at->stack.back();
                at->stack.pop_back();
                ReleaseVariantRef(at, &mark);
            }
            break;
        }
    }
    OPHandleCtrl(at, static_cast<int>(target - at->pc));
}

// ---- Returns and loop aborts.

// The return of `v`, which the caller holds for the instruction as its popped operand would be.
void ReturnValue(OPExecState* s, Variant* v) {
    // A container body returns from the code it belongs to: its tag's call is no boundary for it.
    OPExecState* boundary = s;
    while (boundary && !(boundary->flags.load() & kExecCallBoundary)) {
        if ((boundary->flags.load() & kExecNestedBody) && boundary->parent)
            boundary = boundary->parent->parent;
        else
            boundary = boundary->parent;
    }
    if (!boundary) {
        OPRaiseFailure(s, kErrIllegalInstruction, u"A return value was not permitted at this location.",
                       false);
        return;
    }
    Variant* target = boundary->returnValue;
    if (!target && v->type != kNullType) target = boundary->output;
    // A value only this operand holds is moved into the target now, as its drop would move it; a
    // bare number is copied into a fresh result, also an argument that goes with the call.
    if (target && target->type == kNullType && OPIsBareScalar(*v) && OPIsBareScalar(*target) &&
        (OPUnreferred(v) || !v->HasReferrers()) &&
        (v->GetRefCount() == 1 || (boundary == s && OPReturnsDroppedArgument(s, v)))) {
        target->type = v->type;
        target->value = v->value;
    } else if (target && (v->type == kReferenceType || !HandOverDropped(*target, *v))) {
        target->SetReference(Deep(v));
        if (v->type == kReferenceType && (v->flags.load() & kVarMakeReference))
            target->flags.fetch_or(kVarMakeReference);
    }
    // Without handlers, the return's end of the range is the code's end.
    if ((!s->handlers || s->handlers->empty()) &&
        !(s->flags.load(std::memory_order_relaxed) & kExecReturning))
        s->pc = s->end - 1;
    else
        OPHandleReturn(s);
    s->flags.fetch_or(kExecReturning);
    if (boundary == s) return;
    for (OPExecState* up = s->parent; up && up != boundary; up = up->parent) {
        up->flags.fetch_or(kExecReturning);
        up->pc = up->end - 1;
    }
    boundary->pc = boundary->end - 1;
}

void Return(OPExecState* s, OPTemps& t) {
    ReturnValue(s, OPPopValue(s, t));
}

bool IsLoopingContainer(OPExecState* s) {
    Variant* cv = s->codeValue ? Deep(s->codeValue) : nullptr;
    var_code_t_* code = cv && cv->type == kCodeType ? static_cast<var_code_t_*>(cv->value.payload) : nullptr;
    return code && (code->flags & var_code_t_::kCodeLooping);
}

void LoopAbort(OPExecState* s) {
    for (OPExecState* at = s; at;) {
        at->flags.fetch_or(kExecLoopAborted);
        OPHandleReturn(at);
        OPExecState* parent = at->parent;
        if (!parent || !parent->codeValue || IsLoopingContainer(parent)) return;
        at->flags.fetch_or(kExecUnwinding);
        parent->flags.fetch_or(kExecUnwinding);
        at = parent->parent;
    }
}

// ---- Output.

inline Variant* LoadedLink(Variant* const& link) {
    return std::atomic_ref<Variant*>(const_cast<Variant*&>(link)).load(std::memory_order_acquire);
}

void Encode(OPExecState* s, unsigned char kind, OPTemps& t) {
    Variant* top = OPValueOf(s, OPTop(s));
    if (top->flags.load() & kVarMakeReference) return;
    Variant* target = Deep(top);
    if (target->type != kStringType && target->type != kCustomType) return;
    // A plain string the encoding leaves as it is is written itself.
    if (target->type == kStringType && !(target->flags.load() & kVarKeyword) && !target->ParentLink() &&
        !LoadedLink(target->dataMembers) && !LoadedLink(target->tagMembers) &&
        OPEncodingKeeps(static_cast<opEncodingType>(kind), *target->GetStringT(s)))
        return;
    OPPop(s, t);
    Variant* encoded = OPPushNew(s);
    encoded->SetType(kStringType, s);
    OPHandleEncoding(static_cast<opEncodingType>(kind), *target->GetStringT(s), *encoded->GetStringTNC(s));
}

// Whether the bytes of `code` at `at` .. `at` + 7 match `want` where `mask` has ones (byte i of
// the word is code[at + i]); the caller has checked that the eight bytes lie inside the code.
inline bool Matches(unsigned char const* code, unsigned int at, std::uint64_t mask, std::uint64_t want) {
    std::uint64_t w;
    std::memcpy(&w, code + at, sizeof w);
    return (w & mask) == want;
}
constexpr std::uint64_t ByteAt(int i, unsigned char b) {
    return static_cast<std::uint64_t>(b) << (8 * i);
}
constexpr std::uint64_t MaskAt(int i) {
    return ByteAt(i, 0xFF);
}

// A jump to `target` + 1. Backward jumps look at the halt flags, so that a loop that makes no call
// still stops when the request is aborted.
[[gnu::always_inline]] inline void Jump(OPExecState* s, unsigned int pc, std::int32_t offset) {
    long long const next = static_cast<long long>(pc) + kJumpLength + offset;
    if (next < 0 || next > static_cast<long long>(s->codeLimit)) Illegal(s);
    s->pc = static_cast<unsigned int>(next - 1);
    if (offset < 0 && OPHalted(s)) OPHandleHalt(s, nullptr);
}

// ---- Fused forms of the commonest sequences. Each does exactly what its instructions do one by
// one, without the handles in between; anything out of the ordinary takes the plain path.

inline std::uint32_t Read16(unsigned char const* p) {
    return (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
}

// What a binary operator leaves on the stack: a new value, the shared null, or a truth value.
enum BinaryKind : unsigned char { kNotBinary, kValueResult, kNullResult, kTestResult };

constexpr std::array<unsigned char, 256> MakeBinaryKinds() {
    std::array<unsigned char, 256> kinds{};
    for (unsigned char op : {bc_add, bc_sub, bc_div, bc_mul, bc_mod, bc_assignprod}) kinds[op] = kValueResult;
    for (unsigned char op : {bc_addasn, bc_subasn, bc_divasn, bc_mulasn, bc_modasn, bc_assign})
        kinds[op] = kNullResult;
    for (unsigned char op : {bc_tsteq, bc_tstlt, bc_tstgt, bc_tstlteq, bc_tstgteq, bc_tstneq, bc_tstct,
                             bc_tstnotct, bc_tststricteq, bc_tstnotstricteq})
        kinds[op] = kTestResult;
    return kinds;
}
constexpr std::array<unsigned char, 256> kBinaryKinds = MakeBinaryKinds();

// Operators on these run no code of the page (no hooks), so operands that are not on the stack
// cannot be released while the operator runs.
[[gnu::always_inline]] inline bool IsPlainScalar(Variant* v) {
    return OPIsScalarType(Deep(v)->type);
}

// The values that a run of operand pushes (lpush, pushconst1) joined by `joiner` after every `group`
// of them pushes, from `at` on, at most `most`: how many, with `at` left after the run; 0 when the run
// holds anything else, an empty slot or more than `most`.
unsigned int PlainOperands(OPExecState* s, unsigned long long& at, unsigned char joiner, unsigned int group,
                           Variant** values, unsigned int most) {
    unsigned char const* code = s->code;
    unsigned long long const end = s->end;
    unsigned int count = 0;
    while (at < end && (code[at] == bc_lpush || code[at] == bc_pushconst1)) {
        Variant* v = nullptr;
        if (code[at] == bc_lpush) {
            if (at + 3 >= end) return 0;
            unsigned int const slot = Read16(code + at + 1);
            if (slot >= s->locals->size()) return 0;
            v = s->locals->PeekBegin()[slot].Get();
            at += 3;
        } else {
            if (at + 2 >= end) return 0;
            unsigned int const index = code[at + 1];
            if (index >= s->constants->size()) return 0;
            v = (*s->constants)[index].Get();
            at += 2;
        }
        if (count == most || !v) return 0;
        values[count++] = v;
        if (count % group == 0) {
            if (code[at] != joiner) return 0;
            ++at;
        }
    }
    return count % group == 0 ? count : 0;
}

// Whether the instruction at `at` assigns and the one after drops its null result (output, pop),
// with the state running: what the fused assignments below stand in for.
inline bool DroppedAssignAt(OPExecState* s, unsigned long long at) {
    return at + 1 < s->end && s->code[at] == bc_assign &&
           (s->code[at + 1] == bc_output || s->code[at + 1] == bc_pop) && !OPHalted(s);
}

// The assignment's target as ExecBinaryOp finds it from the left operand's value.
inline Variant* AssignTarget(Variant* left) {
    return left->type == kReferenceType && left->GetReference() ? left->GetReference() : left;
}

// Past a fused run that ends with the assignment at `at` and its dropped result.
inline void LeaveAssignment(OPExecState* s, unsigned long long at) {
    s->pc = static_cast<unsigned int>(at + 1);
    s->currentInstruction = s->pc;
}

// pusharray, then (lpush or pushconst1, appendarray) per element, assign, output or pop: a literal of
// plain scalars stored into a plain array of as many elements, each held by its slot alone. The
// assignment would move the literal's fresh copies in and release the old elements; the elements are
// given the new values in place instead, which leaves the same array without making and releasing a
// list and a value per element.
// The array literal's values given in place to the array `target` (see FusedArrayAssign); false,
// with nothing changed, when it is not such an array or a value is not plain. `valueAt(i)` answers
// the literal's value i, or null when there is none (then nothing is changed either); a decoded
// step reads them from its terms as it checks them.
constexpr unsigned int kArrayRefilled = 8;  // the most elements of a literal refilled so
template <class ValueAt>
[[gnu::always_inline]] inline bool RefillArrayFrom(OPExecState* s, Variant* target, unsigned int count,
                                                   ValueAt const& valueAt) {
    auto* list = static_cast<var_list_t_*>(target->value.payload);
    if (target->type != kArrayType || !list || !OPPlainContainer(target) || list->size() != count ||
        count > kArrayRefilled || list->Pinned() || list->SharesBlock())
        return false;
    var_ref_t_ const* slots = list->PeekBegin();
    Variant* values[kArrayRefilled];
    for (unsigned int i = 0; i < count; ++i) {
        Variant* const v = valueAt(i);
        if (!v || !OPCopiesPlainly(v) || !OPRewritableScalar(slots[i].Get())) return false;
        values[i] = v;
    }
    // The text kept of the array's last rendering goes, as it does when the array is replaced.
    if (target->text) [[unlikely]]
        OPDropRendering(target);
    var_ref_t_* elements = list->begin();
    for (unsigned int i = 0; i < count; ++i) OPAssignPlainScalar(s, elements[i].Get(), values[i]);
    return true;
}

bool RefillArray(OPExecState* s, Variant* target, Variant* const* values, unsigned int count) {
    return RefillArrayFrom(s, target, count, [values](unsigned int i) { return values[i]; });
}

// The shape the fused literal assignments below start with after pusharray at pc: kArrayLiteral for
// an operand and appendarray, kMapLiteral for two operands and appendentry, 0 for anything else (a
// call's arguments), found without reading the operands.
enum LiteralShape : unsigned char { kNoLiteral, kArrayLiteral, kMapLiteral };
inline unsigned char LiteralAt(OPExecState* s, unsigned int pc) {
    unsigned char const* code = s->code;
    unsigned long long const end = s->end;
    auto const operand = [code, end](unsigned long long at) -> unsigned long long {
        if (at >= end) return 0;
        if (code[at] == bc_lpush) return at + 3;
        if (code[at] == bc_pushconst1) return at + 2;
        return 0;
    };
    unsigned long long const second = operand(pc + 1ull);
    if (second == 0 || second >= end) return kNoLiteral;
    if (code[second] == bc_appendarray) return kArrayLiteral;
    unsigned long long const third = operand(second);
    return third != 0 && third < end && code[third] == bc_appendentry ? kMapLiteral : kNoLiteral;
}

bool FusedArrayAssign(OPExecState* s, unsigned int pc, OPTemps& t) {
    Variant* values[kArrayRefilled];
    unsigned long long at = pc + 1ull;
    unsigned int const count = PlainOperands(s, at, bc_appendarray, 1, values, kArrayRefilled);
    if (count == 0 || !DroppedAssignAt(s, at) || s->stack.empty()) return false;
    Variant* left = s->stack.back()->Get();
    if (!left || !RefillArray(s, AssignTarget(left), values, count)) return false;
    OPPop(s, t);
    LeaveAssignment(s, at);
    return true;
}

// The name of a map constructor, then pusharray, (name, value, appendentry) per entry, execmap,
// assign, output or pop, names and values read from slots or constants: when the constructor is the
// built-in map and the target a map holding those names alone, in the order a new map of them lists
// them, with plain values each held by its entry alone, the values are given in place (OPRefillMap).
bool FusedMapAssign(OPExecState* s, unsigned int pc, OPTemps& t) {
    Variant* entries[16];
    unsigned long long at = pc + 1ull;
    unsigned int const count = PlainOperands(s, at, bc_appendentry, 2, entries, 16);
    if (count == 0 || at >= s->end || s->code[at] != bc_execmap || !DroppedAssignAt(s, at + 1) ||
        s->stack.size() < 2)
        return false;
    Variant* name = s->stack.back()->Get();
    Variant* left = s->stack[s->stack.size() - 2]->Get();
    if (!name || !left || !OPRefillMap(s, name, AssignTarget(left), entries, count / 2)) return false;
    OPPop(s, t);
    OPPop(s, t);
    LeaveAssignment(s, at + 1);
    return true;
}

// After OPHandleFailure: a protect handled the failure, and the state goes on behind it (at pc + 1).
inline bool Handled(OPExecState* s) {
    return !(s->flags.load() & (kExecFailed | kExecAborted | kExecUnwinding));
}

void HandleHalt(OPExecState* s) {
    unsigned int const f = s->flags.load();
    if (f & kExecAborted)
        OPHandleAbort(s, nullptr);
    else if (f & kExecFailed)
        OPHandleFailure(s, nullptr);
}

// The arithmetic operators on two integers, as the value model computes them (wrapping around);
// false where the general way must run (division and remainder by zero fail).
[[gnu::always_inline]] inline bool IntegerArithmetic(unsigned char op, long long a, long long b,
                                                     long long& n) {
    auto const ua = static_cast<unsigned long long>(a);
    auto const ub = static_cast<unsigned long long>(b);
    switch (op) {
        case bc_add:
            n = static_cast<long long>(ua + ub);
            return true;
        case bc_sub:
            n = static_cast<long long>(ua - ub);
            return true;
        case bc_mul:
            n = static_cast<long long>(ua * ub);
            return true;
        case bc_div:
            if (b == 0) return false;
            n = b == -1 ? static_cast<long long>(0ull - ua) : a / b;
            return true;
        case bc_mod:
            if (b == 0) return false;
            n = b == -1 ? 0 : a % b;
            return true;
        default:
            return false;
    }
}

// ---- Output collected across a run of output instructions.

// Appends collected output to the output string. Up to kOutputDoubling units an output grows to twice
// its room, beyond that as every string grows (by a quarter): a page's output is appended to
// piece by piece, and growing by a quarter from the start copied a 50 KB page some twenty times
// over, while a large output keeps the smaller peak of the slower growth.
constexpr int32_t kOutputDoubling = int32_t{1} << 19;
int32_t OutputGrowth(int32_t old, int32_t n, int32_t room) {
    int32_t const needed = old + n;
    int32_t const doubled = std::min(std::max(needed, 2 * room), kOutputDoubling);
    if (n < kOutputDoubling && old < kOutputDoubling && doubled >= needed) return doubled;
    return needed + needed / 4 + 128;  // as a string grows
}

inline void AppendOutput(icu::UnicodeString& out, UChar const* from, int32_t n) {
    int32_t const old = out.length();
    int32_t const room = out.getCapacity();
    if (n > room - old && n < kOutputDoubling && old < kOutputDoubling && !out.isBogus()) {
        if (out.getBuffer(OutputGrowth(old, n, room))) out.releaseBuffer(old);
    }
    AppendUChars(out, from, n);
}

// Text that consecutive output instructions write into a plain writable output string, appended to
// it at once before anything else runs (any other instruction, a failure, the end of the run), so
// that nothing can see the output without it. Only plain strings and integers are collected: what
// they append is their text, exactly as the value model's += appends it.
struct PendingOutput {
    static constexpr int kRoom = 256;
    Variant* target = nullptr;  // valid while length > 0
    int length = 0;
    UChar text[kRoom];

    // Inline where nothing waits (most calls), the append out of line.
    [[gnu::always_inline]] void Flush() {
        if (length != 0) [[unlikely]]
            Append();
    }
    [[gnu::noinline]] void Append() {
        int const n = length;
        length = 0;
        if (!target->text) target->text = NewTextObject();
        AppendOutput(*target->text, text, n);
    }
    // For the failure paths, which must not throw.
    void FlushQuietly() noexcept {
        try {
            Flush();
        } catch (...) {
        }
    }
};

// "pushconst T; pusharray; pushconst A; appendarrayref; execp; [encode K;] output" at pc (one- or
// two-byte constant indexes): the call of the tag named T with the one constant argument A, whose
// result is only written out. Answers the output instruction's position and fills in the indexes
// and the encoding (encodeNone without encode), or 0 for any other sequence.
struct TextCall {
    std::uint32_t tag;
    std::uint32_t argument;
    opEncodingType kind;
};
inline unsigned int TextCallOutput(OPExecState* s, unsigned int pc, TextCall& call) {
    unsigned char const* code = s->code;
    unsigned long long const end = s->end;
    auto constant = [&](unsigned long long at, std::uint32_t& index) -> unsigned long long {
        if (at + 2 > end) return 0;
        if (code[at] == bc_pushconst1) {
            index = code[at + 1];
            return at + 2;
        }
        if (code[at] != bc_pushconst2 || at + 3 > end) return 0;
        index = Read16(code + at + 1);
        return at + 3;
    };
    unsigned long long at = constant(pc, call.tag);
    if (at == 0 || at + 1 > end || code[at] != bc_pusharray) return 0;
    at = constant(at + 1, call.argument);
    if (at == 0 || at + 3 > end || code[at] != bc_appendarrayref || code[at + 1] != bc_execp) return 0;
    at += 2;
    call.kind = encodeNone;
    if (code[at] == bc_encode) {
        if (at + 3 > end) return 0;
        call.kind = static_cast<opEncodingType>(code[at + 1]);
        at += 2;
    }
    return code[at] == bc_output ? static_cast<unsigned int>(at) : 0;
}

// Whether the instruction at pc leaves collected output waiting: an output, a forward jump (which
// runs no halt check), a push of a constant or local slot that an output takes at once, or the
// start of a fused sequence that writes nothing (it flushes what waits when it takes the general
// way or hands the state to halt handling).
inline bool KeepsPendingOutput(OPExecState* s, unsigned int pc, unsigned char op) {
    unsigned int next;
    switch (op) {
        case bc_output:
            return true;
        case bc_dup:  // FusedIterateStep
            return static_cast<unsigned long long>(pc) + 11 <= s->end && s->code[pc + 1] == bc_lpush &&
                   s->code[pc + 4] == bc_addpre && s->code[pc + 5] == bc_tstgteq;
        case bc_addpre:  // FusedLoopTest
            return static_cast<unsigned long long>(pc) + 11 <= s->end && s->code[pc + 1] == bc_dup &&
                   s->code[pc + 2] == bc_lpush && s->code[pc + 5] == bc_tstlteq;
        case bc_ctrl:
            return static_cast<unsigned long long>(pc) + kJumpLength <= s->end &&
                   ReadOffset(s->code + pc + 1) >= 0;
        case bc_pushconst1:
        case bc_pushconst2: {
            // Also where the call of a tag whose text is only written out may begin (FusedTextCall):
            // the push itself flushes what waits when the call is none or takes the general way, so
            // the sequence is read once, there.
            next = pc + (op == bc_pushconst1 ? 2 : 3);
            if (next + 1 < s->end && s->code[next] == bc_pusharray)
                return s->code[next + 1] == bc_pushconst1 || s->code[next + 1] == bc_pushconst2;
            break;
        }
        case bc_lpush: {
            // Also "lpush; push operand; arithmetic; output", whose integer result is collected, an
            // integer test or result tested that branches ("lpush; push operand; test; ctrlif",
            // "lpush; push operand; arithmetic; pushconst1; test; ctrlif"), and the binding of an
            // iteration's variable: they write nothing, and they flush when they take the general way.
            unsigned char const* code = s->code;
            next = pc + 3;
            if (next >= s->end) return false;
            unsigned char const operand = code[next];
            if (operand == bc_output) return true;
            if (operand == bc_lpush && pc + 11ull <= s->end && code[pc + 6] == bc_lpush &&
                code[pc + 9] == bc_execget && code[pc + 10] == bc_ref)
                return true;
            unsigned int const at = operand == bc_pushconst1                          ? pc + 5
                                    : operand == bc_lpush || operand == bc_pushconst2 ? pc + 6
                                                                                      : 0;
            if (at == 0 || at + 1 >= s->end) return false;
            unsigned char const kind = kBinaryKinds[code[at]];
            if (kind == kTestResult) return code[at + 1] == bc_ctrlif || code[at + 1] == bc_ctrlifnot;
            if (kind != kValueResult) return false;
            next = at + 1;
            if (code[next] == bc_pushconst1 && next + 3ull < s->end &&
                kBinaryKinds[code[next + 2]] == kTestResult)
                return code[next + 3] == bc_ctrlif || code[next + 3] == bc_ctrlifnot;
            break;
        }
        case bc_pushconst4:
            next = pc + 5;
            break;
        default:
            return false;
    }
    return next < s->end && s->code[next] == bc_output;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of characters of n's decimal text, sign included: at most kLongestInteger.
constexpr int kLongestInteger = 20;
inline int IntegerLength(bool negative, unsigned long long u) {
    int count = negative ? 1 : 0;
    if (u < 10) return count + 1;
    if (u < 100) return count + 2;
    if (u < 1000) return count + 3;
    count += 4;
    for (u /= 10000; u; u /= 10) ++count;
    return count;
}

// Writes the decimal text of the integer (its sign and magnitude) to end just before `end`: from the
// last digit back, two at a time.
inline void WriteInteger(UChar* end, bool negative, unsigned long long u) {
    UChar* at = end;
    while (u >= 100) {
        unsigned const pair = static_cast<unsigned>(u % 100) * 2;
        u /= 100;
        *--at = static_cast<UChar>(kDigitPairs[pair + 1]);
        *--at = static_cast<UChar>(kDigitPairs[pair]);
    }
    if (u >= 10) {
        unsigned const pair = static_cast<unsigned>(u) * 2;
        *--at = static_cast<UChar>(kDigitPairs[pair + 1]);
        *--at = static_cast<UChar>(kDigitPairs[pair]);
    } else {
        *--at = static_cast<UChar>(u'0' + u);
    }
    if (negative) *--at = u'-';
}

inline unsigned long long Magnitude(long long n) {
    return n < 0 ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
}

// CollectInteger where collecting starts or the text may not fit.
[[gnu::noinline]] bool CollectIntegerSlow(OPExecState* s, PendingOutput& p, long long n) {
    if (p.length == 0) {
        Variant* const t = Deep(s->output);
        if (t->type != kStringType ||
            (t->flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached)))
            return false;
        p.target = t;
    }
    unsigned long long const u = Magnitude(n);
    int const count = IntegerLength(n < 0, u);
    if (count > PendingOutput::kRoom - p.length) p.Flush();
    WriteInteger(p.text + p.length + count, n < 0, u);
    p.length += count;
    return true;
}

// Collects the text of an integer result for the output; false, with what was collected flushed,
// when the output is no plain writable string.
[[gnu::always_inline]] inline bool CollectInteger(OPExecState* s, PendingOutput& p, long long n) {
    if (p.length == 0 || p.length > PendingOutput::kRoom - kLongestInteger) [[unlikely]]
        return CollectIntegerSlow(s, p, n);
    unsigned long long const u = Magnitude(n);
    int const count = IntegerLength(n < 0, u);
    WriteInteger(p.text + p.length + count, n < 0, u);
    p.length += count;
    return true;
}

// The plain writable output string that collected output goes into (set when collecting starts);
// null when the output is no such string.
inline Variant* CollectTarget(OPExecState* s, PendingOutput& p) {
    if (p.length) return p.target;
    Variant* const t = Deep(s->output);
    if (t->type != kStringType ||
        (t->flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached)))
        return nullptr;
    p.target = t;
    return t;
}

// Copies n units of text. From 4 to 32 units it takes two copies of a fixed size, the second ending
// where the text ends (they overlap unless n is twice the size), so nothing outside the n units is
// read or written and no call is made.
inline void CopyUnits(UChar* to, UChar const* from, int32_t n) {
    auto const two = [&](std::size_t units) {
        std::size_t const bytes = units * sizeof(UChar);
        std::size_t const last = static_cast<std::size_t>(n) - units;
        UChar head[16];
        UChar tail[16];
        std::memcpy(head, from, bytes);
        std::memcpy(tail, from + last, bytes);
        std::memcpy(to, head, bytes);
        std::memcpy(to + last, tail, bytes);
    };
    if (n < 4) {
        for (int32_t i = 0; i < n; ++i) to[i] = from[i];
    } else if (n <= 8) {
        two(4);
    } else if (n <= 16) {
        two(8);
    } else if (n <= 32) {
        two(16);
    } else {
        std::memcpy(to, from, static_cast<std::size_t>(n) * sizeof(UChar));
    }
}

// CollectText where the text does not fit beside what was collected.
[[gnu::noinline]] void CollectTextSlow(PendingOutput& p, Variant* t, UChar const* from, int32_t n) {
    p.Flush();
    if (n > PendingOutput::kRoom) {
        if (!t->text) t->text = NewTextObject();
        AppendOutput(*t->text, from, n);
        return;
    }
    CopyUnits(p.text, from, n);
    p.length = n;
}

// Collects n units of text for the output string t; what does not fit is appended at once.
[[gnu::always_inline]] inline void CollectText(PendingOutput& p, Variant* t, UChar const* from, int32_t n) {
    if (n > PendingOutput::kRoom - p.length) [[unlikely]]
        return CollectTextSlow(p, t, from, n);
    CopyUnits(p.text + p.length, from, n);
    p.length += n;
}

// Collects the value's text for the output when both are plain; otherwise flushes what was
// collected and answers false, and the value model appends the value.
bool CollectOutput(OPExecState* s, PendingOutput& p, Variant* v) {
    Variant* const r = Deep(v);
    Variant* const t = CollectTarget(s, p);
    if (!t) return false;
    unsigned int const rf = r->flags.load(std::memory_order_acquire);
    // Without parent or members, releasing the value after its output runs no code that could
    // write output of its own before the collected text.
    if (r != t && !(rf & kVarKeyword) && !r->ParentLink() && !LoadedLink(r->dataMembers) &&
        !LoadedLink(r->tagMembers)) {
        if (r->type == kStringType && (!(rf & kVarFrozenValue) || (rf & kVarTextCached))) {
            icu::UnicodeString* text = r->text;
            if (!text) return true;
            int32_t const n = text->length();
            // A long result written into an output that holds nothing yet (a container's body written
            // out by the tag around it) hands its text over when nothing else holds it: the operand
            // stack's hold on it ends with this output.
            if (n > PendingOutput::kRoom && p.length == 0 && !(rf & (kVarFrozenValue | kVarTextCached)) &&
                r == v && r->GetRefCount() == 1 && (!t->text || t->text->isEmpty()) && !text->isBogus()) {
                if (!t->text) t->text = NewTextObject();
                t->text->swap(*text);
                return true;
            }
            UChar const* from = text->getBuffer();
            if (from || n == 0) {
                CollectText(p, t, from, n);
                return true;
            }
        } else if (r->type == kIntegerType && !(rf & kVarTextCached)) {
            return CollectInteger(s, p, r->value.integer);
        }
    }
    p.Flush();
    return false;
}

// An output instruction's append.
inline void Output(OPExecState* s, PendingOutput& p, Variant* v) {
    if (!s->output || Deep(v)->type == kNullType) return;
    if (!CollectOutput(s, p, v)) s->output->OpPlusEq(s, *v);
}

// Writes the n units encoded as `kind` says for the output string t, collected while they fit.
void CollectEncoded(PendingOutput& p, Variant* t, opEncodingType kind, UChar const* from, int32_t n) {
    int32_t written = OPEncodeUnits(kind, from, n, p.text + p.length, PendingOutput::kRoom - p.length);
    if (written < 0 && p.length > 0) {
        p.Flush();
        written = OPEncodeUnits(kind, from, n, p.text, PendingOutput::kRoom);
    }
    if (written >= 0) {
        p.length += written;
        return;
    }
    // Longer than the collected output holds: measured, then written into the string at once, which
    // grows as collected output grows it.
    if (!t->text) t->text = NewTextObject();
    OPAppendEncoded(kind, from, n, *t->text, &OutputGrowth);
}

// The call of TextCallOutput's sequence at pc when the tag tells the text its result would be
// (SubstitutionTag::AnswerText) and the output is a plain writable string: the text, encoded, goes
// into the collected output without the parameter array, the result or an encoded copy, as the
// instructions one by one would write it. False, with nothing done, when the call is to run the
// general way (any other tag, callee, output or encoding, a halted state).
bool FusedTextCall(OPExecState* s, PendingOutput& p, unsigned int pc) {
    TextCall call;
    unsigned int const output = TextCallOutput(s, pc, call);
    if (output == 0 || !s->output) return false;
    if (call.tag >= s->constants->size() || call.argument >= s->constants->size()) return false;
    Variant* name = (*s->constants)[call.tag].Get();
    Variant* argument = (*s->constants)[call.argument].Get();
    if (!name || !argument || name->type != kStringType || argument->type != kStringType ||
        (argument->flags.load() & kVarKeyword))
        return false;
    if (!OPWritesUnits(call.kind)) return false;
    Variant* const t = CollectTarget(s, p);
    if (!t) return false;
    SubstitutionTag* tag = OPArgumentsTag(s, name);
    UChar const* text = nullptr;
    int32_t length = -1;
    // A halted state takes the general way, whose call ends in the halt test: the answer changed
    // nothing.
    if (!tag || !tag->AnswerText(argument, s, &text, &length) || OPHaltedInContext(s)) return false;
    s->pc = output;
    s->currentInstruction = output;
    if (text && length > 0) CollectEncoded(p, t, call.kind, text, length);
    return true;
}

// The conditional jump at `branch` after a test, taken or not: pc is left on its last byte, or on the
// byte before its target. `fits`: the caller has seen that the jump's operand lies within the code.
[[gnu::always_inline]] inline void BranchOn(OPExecState* s, PendingOutput& pending, unsigned int branch,
                                            bool taken, bool fits) {
    s->pc = branch;
    s->currentInstruction = branch;
    std::int32_t const offset = ReadOffset(fits ? s->code + branch + 1 : Operand(s, branch, kJumpLength));
    s->pc = branch + 4;
    if (taken) {
        // A jump back may hand the state to halt handling, which may write output.
        if (offset < 0) pending.Flush();
        Jump(s, branch, offset);
    }
}

// "pushconst1 C; <ordering test>; ctrlif|ctrlifnot" after an integer result `n`, with an integer
// constant: the test branches on the result without pushing it, as the test's fused form does
// once the result is on the stack. False, with nothing done, for any other sequence.
bool IntegerResultTested(OPExecState* s, PendingOutput& pending, unsigned int at, long long n) {
    unsigned char const* code = s->code;
    if (static_cast<unsigned long long>(at) + 4 + kJumpLength > s->end) return false;
    unsigned char const test = code[at + 2];
    unsigned char const jump = code[at + 3];
    if (kBinaryKinds[test] != kTestResult || (jump != bc_ctrlif && jump != bc_ctrlifnot) ||
        code[at + 1] >= s->constants->size())
        return false;
    Variant const* c = (*s->constants)[code[at + 1]].Get();
    bool truth;
    if (!c || Deep(const_cast<Variant*>(c))->type != kIntegerType ||
        !IntegerTest(test, n, Deep(const_cast<Variant*>(c))->value.integer, truth))
        return false;
    BranchOn(s, pending, at + 3, truth == (jump == bc_ctrlif), true);
    return true;
}

// "pushconst C; <ordering test>; ctrlif|ctrlifnot" at the test `at`, with an integer on the stack
// and an integer constant `c` (a parameter held against a literal): the operand is popped and the
// test branches as RunFusedBinary's integer test does, without its call. False, with nothing done,
// for any other sequence or operand.
[[gnu::always_inline]] inline bool ConstantTestBranch(OPExecState* s, PendingOutput& pending, unsigned int at,
                                                      Variant const* c, OPTemps& t) {
    unsigned char const* code = s->code;
    unsigned int const branch = at + 1;
    if (kBinaryKinds[code[at]] != kTestResult || branch >= s->end ||
        (code[branch] != bc_ctrlif && code[branch] != bc_ctrlifnot) || c->type != kIntegerType ||
        s->stack.empty())
        return false;
    Variant const* const left = s->stack.back()->Get();
    bool truth;
    if (!left || left->type != kIntegerType ||
        !IntegerTest(code[at], left->value.integer, c->value.integer, truth))
        return false;
    OPPop(s, t);
    BranchOn(s, pending, branch, truth == (code[branch] == bc_ctrlif), false);
    return true;
}

// Integer arithmetic at `at` on the two values on top of the stack, the left one held by its stack
// entry alone with nothing attached (a call's result, as in a sum of two calls): the result goes
// into that value in place of a new one, and the right operand alone is popped. A result written
// out or tested right away, and anything else, is RunFusedBinary's.
inline bool StackArithmetic(OPExecState* s, unsigned int at, OPTemps& t) {
    unsigned int const next = at + 1;
    if (kBinaryKinds[s->code[at]] != kValueResult || next >= s->end || s->code[next] == bc_output ||
        s->code[next] == bc_pushconst1)
        return false;
    std::size_t const depth = s->stack.size();
    Variant* const left = s->stack[depth - 2]->Get();
    Variant const* const right = s->stack[depth - 1]->Get();
    long long n;
    if (!left || !right || left->type != kIntegerType || right->type != kIntegerType ||
        left->GetRefCount() != 1 || !OPIsBareScalar(*left) || !OPUnreferred(left) ||
        !IntegerArithmetic(s->code[at], left->value.integer, right->value.integer, n))
        return false;
    OPPop(s, t);
    left->value.integer = n;
    return true;
}

// The binary operator at `at`, with operands that were not pushed. A test followed by a conditional
// jump jumps without pushing its truth; a null result that is dropped right away (output or pop) is
// not made; an integer result that is output right away is written without a value. pc is left on
// the last instruction done, as the main loop expects.
void RunFusedBinary(OPExecState* s, PendingOutput& pending, unsigned int at, var_ref_t_* leftRef,
                    Variant* left, Variant* right) {
    unsigned char const* code = s->code;
    auto const op = static_cast<opByteCode_t>(code[at]);
    unsigned int const next = at + 1;
    unsigned char const following = next < s->end ? code[next] : static_cast<unsigned char>(bc_invalid);
    s->pc = at;
    s->currentInstruction = at;
    Variant* const a = Deep(left);
    Variant const* const b = Deep(right);
    bool const integers = a->type == kIntegerType && b->type == kIntegerType;
    // Integer tests and arithmetic run no code of the page, so collected output waits beside them;
    // anything that may run code or fail flushes it first.
    if (pending.length && !integers) pending.Flush();
    switch (kBinaryKinds[op]) {
        case kTestResult: {
            bool const branch = following == bc_ctrlif || following == bc_ctrlifnot;
            bool truth;
            // Integer tests cannot fail; a halt from outside is noticed at the next check.
            if (!(integers && IntegerTest(op, a->value.integer, b->value.integer, truth))) {
                pending.Flush();
                if (!branch) {
                    OPBinaryOp(s, op, leftRef, left, right, true);
                    return;
                }
                truth = OPTestOp(s, op, left, right);
                if (OPHalted(s)) {
                    HandleHalt(s);
                    return;
                }
            }
            if (!branch) {
                OPPushShared(s, truth ? gGlobalTrue : gGlobalFalse);
                return;
            }
            BranchOn(s, pending, next, truth == (following == bc_ctrlif), false);
            return;
        }
        case kValueResult: {
            long long n;
            if (!integers || !IntegerArithmetic(op, a->value.integer, b->value.integer, n)) {
                pending.Flush();
                break;
            }
            if (following == bc_output && s->output &&
                (CollectInteger(s, pending, n) || (pending.Flush(), s->output->AppendInteger(n)))) {
                s->pc = next;
                s->currentInstruction = next;
                return;
            }
            if (following == bc_pushconst1 && IntegerResultTested(s, pending, next, n)) return;
            Variant* result = OPPushNew(s);
            result->type = kIntegerType;
            result->value.integer = n;
            return;
        }
        case kNullResult: {
            if (following != bc_output && following != bc_pop) break;
            // An integer slot changed in place by an integer, as the value model's += does it.
            if (integers && (op == bc_addasn || op == bc_subasn) &&
                !(a->flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached))) {
                auto const ua = static_cast<unsigned long long>(a->value.integer);
                auto const ub = static_cast<unsigned long long>(b->value.integer);
                a->value.integer = static_cast<long long>(op == bc_addasn ? ua + ub : ua - ub);
                s->pc = next;
                return;
            }
            pending.Flush();
            switch (op) {
                case bc_addasn:
                    left->OpPlusEq(s, *right);
                    break;
                case bc_subasn:
                    left->OpSubEq(s, *right);
                    break;
                case bc_mulasn:
                    left->OpMulEq(s, *right);
                    break;
                case bc_divasn:
                    left->OpDivEq(s, *right);
                    break;
                case bc_modasn:
                    left->OpModEq(s, *right);
                    break;
                default: {
                    Variant* target =
                        left->type == kReferenceType && left->GetReference() ? left->GetReference() : left;
                    target->OpAssign(s, *right);
                    break;
                }
            }
            if (OPHalted(s)) {
                HandleHalt(s);
                return;
            }
            s->pc = next;
            return;
        }
        default:
            break;
    }
    pending.Flush();
    OPBinaryOp(s, op, leftRef, left, right, true);
}

// "lpush S; pushconst1 C; addasn; pop|output" on a plain writable string and a string constant:
// the constant's text is appended, as the value model's += appends it.
[[gnu::noinline]] bool FusedAppendConstant(OPExecState* s, unsigned int pc, Variant* left) {
    unsigned char const* code = s->code;
    if ((code[pc + 6] != bc_output && code[pc + 6] != bc_pop) || code[pc + 4] >= s->constants->size())
        return false;
    Variant* const t = Deep(left);
    Variant const* const r = (*s->constants)[code[pc + 4]].Get();
    if (!r || t == r || r->type != kStringType ||
        (t->flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached)))
        return false;
    unsigned int const rf = r->flags.load(std::memory_order_acquire);
    if ((rf & kVarKeyword) || ((rf & kVarFrozenValue) && !(rf & kVarTextCached))) return false;
    if (r->text && !r->text->isEmpty()) {
        if (!t->text) t->text = NewTextObject();
        AppendUChars(*t->text, *r->text);
    }
    s->pc = pc + 6;
    s->currentInstruction = pc + 6;
    return true;
}

// An integer slot raised or lowered by an integer (wrapping, as the operators do), the run going on at
// `next` with the null result dropped.
[[gnu::always_inline]] inline void StepIntegerSlot(OPExecState* s, Variant* left, unsigned char op,
                                                   long long by, unsigned int next) {
    auto const ua = static_cast<unsigned long long>(left->value.integer);
    auto const ub = static_cast<unsigned long long>(by);
    left->value.integer = static_cast<long long>(op == bc_addasn ? ua + ub : ua - ub);
    s->pc = next;
    s->currentInstruction = next;
}

// "lpush S" followed by a push of a constant or another slot and a binary operator: the operator
// runs on the slots' values directly.
[[gnu::always_inline]] inline bool FusedSlotOperator(OPExecState* s, PendingOutput& pending, unsigned int pc,
                                                     var_ref_t_& local) {
    Variant* left = local.Get();
    if (!left) return false;
    unsigned char const* code = s->code;
    unsigned long long const end = s->end;
    // The commonest loop body first, "lpush S; pushconst1 C; addasn|subasn; pop|output": an integer
    // slot changed by an integer constant with the null result dropped. Integer arithmetic cannot
    // fail; a halt from outside is noticed at the loop's jump.
    if (left->type == kIntegerType && pc + 7ull <= end && code[pc + 3] == bc_pushconst1) {
        unsigned char const op = code[pc + 5];
        unsigned char const drop = code[pc + 6];
        std::uint32_t const index = code[pc + 4];
        if ((op == bc_addasn || op == bc_subasn) && (drop == bc_output || drop == bc_pop) &&
            index < s->constants->size() &&
            !(left->flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached))) {
            Variant const* right = (*s->constants)[index].Get();
            if (right && right->type == kIntegerType) {
                StepIntegerSlot(s, left, op, right->value.integer, pc + 6);
                return true;
            }
        }
    }
    if (pc + 7ull <= end && code[pc + 3] == bc_pushconst1 && code[pc + 5] == bc_addasn &&
        Deep(left)->type == kStringType && FusedAppendConstant(s, pc, left))
        return true;
    if (!IsPlainScalar(left)) return false;
    unsigned int at = pc + 3;
    Variant* right;
    switch (code[at]) {
        case bc_pushconst1: {
            if (at + 3ull > end) return false;
            std::uint32_t const index = code[at + 1];
            if (index >= s->constants->size()) return false;
            right = (*s->constants)[index].Get();
            at += 2;
            break;
        }
        case bc_pushconst2: {
            if (at + 4ull > end) return false;
            std::uint32_t const index = Read16(code + at + 1);
            if (index >= s->constants->size()) return false;
            right = (*s->constants)[index].Get();
            at += 3;
            break;
        }
        case bc_lpush: {
            if (at + 4ull > end) return false;
            std::uint32_t const slot = Read16(code + at + 1);
            if (slot >= s->locals->size()) return false;
            right = (*s->locals)[slot].Get();
            at += 3;
            break;
        }
        default:
            return false;
    }
    if (!right) return false;
    // The commonest loop body, an integer slot changed by an integer with the null result dropped, is
    // done here. Integer arithmetic cannot fail; a halt from outside is noticed at the loop's jump.
    unsigned char const op = code[at];
    if ((op == bc_addasn || op == bc_subasn) && left->type == kIntegerType && right->type == kIntegerType &&
        at + 1ull < end && (code[at + 1] == bc_output || code[at + 1] == bc_pop) &&
        !(left->flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached))) {
        StepIntegerSlot(s, left, op, right->value.integer, at + 1);
        return true;
    }
    if (!kBinaryKinds[op] || !IsPlainScalar(right)) return false;
    // Integer arithmetic whose result is pushed (as a call's argument is) is done here; a result
    // written out or tested right away, and all else, is RunFusedBinary's.
    long long n;
    if (left->type == kIntegerType && right->type == kIntegerType && at + 1ull < end &&
        code[at + 1] != bc_output && code[at + 1] != bc_pushconst1 &&
        IntegerArithmetic(op, left->value.integer, right->value.integer, n)) {
        s->pc = at;
        s->currentInstruction = at;
        Variant* const result = OPPushNew(s);
        result->type = kIntegerType;
        result->value.integer = n;
        return true;
    }
    RunFusedBinary(s, pending, at, &local, left, right);
    return true;
}

// "lpush S" as the right operand of a binary operator whose left operand is on the stack, both plain
// scalars: the slot's value is handed to the operator without a push. The slot keeps it alive, and
// the operator runs no code that could change the slot.
inline bool FusedSlotOperand(OPExecState* s, PendingOutput& pending, unsigned int pc, Variant* right,
                             OPTemps& t) {
    unsigned int const at = pc + 3;
    if (!right || at >= s->end || !kBinaryKinds[s->code[at]] || s->stack.empty() || !IsPlainScalar(right) ||
        (right->flags.load(std::memory_order_relaxed) & (kVarMakeReference | kVarMovable)))
        return false;
    Variant* left = s->stack.back()->Get();
    if (!left || !IsPlainScalar(left)) return false;
    var_ref_t_* leftRef = OPPop(s, t);
    RunFusedBinary(s, pending, at, leftRef, left, right);
    return true;
}

// Whether clearing the value (as making it a reference does) runs no code of the page: a scalar or
// reference without parent, members, type name or referrers to hand its content to.
inline bool ClearsQuietly(Variant const* v) {
    unsigned int const type = v->type;
    return (type == kNullType || type == kBoolType || type == kIntegerType || type == kDecimalType ||
            type == kStringType || type == kReferenceType) &&
           !v->ParentLink() && !v->dataMembers && !v->tagMembers && !v->typeName &&
           !(v->flags.load(std::memory_order_relaxed) & kVarShared);
}

// The end of the binding at pc: a halt raised by the assignment is handled there, as the general way
// would, else the pop is done as well.
inline bool EndBinding(OPExecState* s, unsigned int pc) {
    if (OPHalted(s)) {
        HandleHalt(s);
        return true;
    }
    s->pc = pc + 2;
    s->currentInstruction = pc + 2;
    return true;
}

// "ref; assign; pop", the binding of a loop variable to an element: the reference value is made and
// assigned as the three instructions do, without pushing it or the null result. Only where nothing
// on the way runs code of the page (the variable is cleared quietly, no hook takes part).
bool FusedBindReference(OPExecState* s, unsigned int pc, OPTemps& t) {
    unsigned char const* code = s->code;
    if (static_cast<unsigned long long>(pc) + 3 > s->end || code[pc + 1] != bc_assign ||
        code[pc + 2] != bc_pop || s->stack.size() < 2 || OPHalted(s))
        return false;
    Variant* const operand = s->stack.back()->Get();
    Variant* const left = s->stack[s->stack.size() - 2]->Get();
    if (!operand || !left) return false;
    Variant* const target =
        left->type == kReferenceType && left->GetReference() ? left->GetReference() : left;
    if (!ClearsQuietly(target)) return false;
    if (operand->GetRefCount() > 1 &&
        !(target->flags.load(std::memory_order_relaxed) & (kVarFrozenType | kVarFrozenValue))) {
        // The operand outlives its handle, so the reference "ref" would make in between changes
        // nothing: the variable becomes a reference to the operand's final target at once.
        Variant* const referent = Deep(operand);
        OPPop(s, t);
        t.Release(s);
        s->pc = pc + 1;
        s->currentInstruction = pc + 1;
        OPPop(s, t);
        target->SetReference(referent);
        return EndBinding(s, pc);
    }
    // The reference, as "ref" makes it; its operand's handle goes at that instruction's end.
    OPPop(s, t);
    var_ref_t_* const result = OPNewResult(s);
    struct Drop {
        OPExecState* s;
        var_ref_t_* r;
        ~Drop() { OPReleaseRef(s, r); }
    } drop{s, result};
    Variant* const v = result->Get();
    v->SetReference(Deep(operand));
    v->flags.fetch_or(kVarMakeReference);
    t.Release(s);
    // The assignment.
    s->pc = pc + 1;
    s->currentInstruction = pc + 1;
    var_ref_t_* const leftRef = OPPop(s, t);
    (void)leftRef;
    target->OpAssign(s, *v);
    return EndBinding(s, pc);
}

// What "lpush V; lpush C; lpush I; execget; ref; assign; pop" binds, when the binding runs no code
// of the page: the variable (V's value, or the value it refers to) and the element's final target.
// False, with nothing done, where the general way must run.
bool BindingOf(OPExecState* s, std::uint32_t variableSlot, std::uint32_t arraySlot,
               std::uint32_t positionSlot, Variant*& target, Variant*& referent) {
    var_list_t_* const locals = s->locals;
    unsigned int const size = locals->size();
    if (variableSlot >= size || arraySlot >= size || positionSlot >= size) return false;
    var_ref_t_ const* const slots = locals->begin();
    Variant* const left = slots[variableSlot].Get();
    Variant* const container = slots[arraySlot].Get();
    Variant* const position = slots[positionSlot].Get();
    if (!left || !container || !position) return false;
    Variant* const array = Deep(container);
    Variant* const at = Deep(position);
    if (array->type != kArrayType || at->type != kIntegerType) return false;
    auto* list = static_cast<var_list_t_*>(array->value.payload);
    long long const n = at->value.integer;
    if (!list || n < 1 || static_cast<unsigned long long>(n) > list->size()) return false;
    target = left->type == kReferenceType && left->GetReference() ? left->GetReference() : left;
    if (!ClearsQuietly(target) ||
        (target->flags.load(std::memory_order_relaxed) &
         (kVarFrozenType | kVarFrozenValue | kVarNativeRecord)) ||
        OPHalted(s))
        return false;
    referent = Deep((*list)[static_cast<unsigned int>(n - 1)].AssureVar(s));
    return true;
}

// "lpush V; lpush C; lpush I; execget; ref; assign; pop", an iteration binding its variable to the
// element at a position of an array: the variable becomes a reference to the element, as the
// instructions leave it, without a handle or a reference in between. Only where the element (held
// by the array) outlives the handles and nothing on the way runs code of the page. Collected output
// waits beside it (see KeepsPendingOutput) and is flushed when the general way runs.
bool FusedBindElement(OPExecState* s, PendingOutput& pending, unsigned int pc) {
    unsigned char const* code = s->code;
    constexpr std::uint64_t kMask = MaskAt(0) | MaskAt(3) | MaskAt(4) | MaskAt(5) | MaskAt(6);
    constexpr std::uint64_t kWant = ByteAt(0, bc_lpush) | ByteAt(3, bc_execget) | ByteAt(4, bc_ref) |
                                    ByteAt(5, bc_assign) | ByteAt(6, bc_pop);
    if (static_cast<unsigned long long>(pc) + 14 > s->end || code[pc + 3] != bc_lpush ||
        !Matches(code, pc + 6, kMask, kWant))
        return false;
    Variant* target;
    Variant* referent;
    if (!BindingOf(s, Read16(code + pc + 1), Read16(code + pc + 4), Read16(code + pc + 7), target,
                   referent)) {
        pending.Flush();
        return false;
    }
    s->pc = pc + 11;
    s->currentInstruction = pc + 11;
    target->SetReference(referent);
    if (OPHalted(s)) {
        pending.Flush();
        HandleHalt(s);
        return true;
    }
    s->pc = pc + 12;
    s->currentInstruction = pc + 12;
    return true;
}

// The list that "lpush A; pusharray; lpush X; appendarrayref; execinsert; output|pop" inserts a copy
// of X's value into, when the insert runs no code of the page: A's array, writable, and a plain
// value of a slot; null otherwise. The insert then needs neither the parameter array nor its result.
var_list_t_* PlainInsertList(OPExecState* s, Variant* container, Variant* value) {
    if (!container || !value) return nullptr;
    Variant* const array = Deep(container);
    if (array->type != kArrayType || (array->flags.load(std::memory_order_relaxed) & kVarFrozenValue))
        return nullptr;
    auto* list = static_cast<var_list_t_*>(array->value.payload);
    if (!list || list == s->locals ||
        (value->flags.load(std::memory_order_relaxed) & (kVarConstant | kVarMovable | kVarMakeReference)) ||
        !IsPlainScalar(value))
        return nullptr;
    return list;
}

inline bool IsInsertAt(unsigned char const* code, unsigned long long end, unsigned int pc) {
    return pc + 10ull <= end && code[pc + 3] == bc_pusharray && code[pc + 4] == bc_lpush &&
           code[pc + 7] == bc_appendarrayref && code[pc + 8] == bc_execinsert &&
           (code[pc + 9] == bc_output || code[pc + 9] == bc_pop);
}

bool FusedInsert(OPExecState* s, unsigned int pc, var_ref_t_& local) {
    unsigned char const* code = s->code;
    if (!IsInsertAt(code, s->end, pc)) return false;
    std::uint32_t const valueSlot = Read16(code + pc + 5);
    if (valueSlot >= s->locals->size()) return false;
    Variant* const value = (*s->locals)[valueSlot].Get();
    var_list_t_* const list = PlainInsertList(s, local.Get(), value);
    if (!list) return false;
    s->pc = pc + 8;
    s->currentInstruction = pc + 8;
    OPInsertCopy(s, list, list->size(), *value);
    s->pc = pc + 9;
    s->currentInstruction = pc + 9;
    return true;
}

// Pushes the element at 1-based position n of the array `container` refers to, the instruction
// having ended at `last` (the execget or execget2); false, pushing nothing, when it is no array or n
// lies outside it.
bool PushElementAt(OPExecState* s, unsigned int last, Variant* container, long long n) {
    Variant* array = Deep(container);
    if (array->type != kArrayType) return false;
    auto* list = static_cast<var_list_t_*>(array->value.payload);
    if (!list || n < 1 || static_cast<unsigned long long>(n) > list->size()) return false;
    s->pc = last;
    s->currentInstruction = last;
    OPPushShared(s, (*list)[static_cast<unsigned int>(n - 1)].AssureVar(s));
    return true;
}

// "lpush C; lpush I; execget" on an array and a position inside it: the element is pushed without
// the two handles.
bool FusedGet(OPExecState* s, unsigned int pc, var_ref_t_& local) {
    unsigned char const* code = s->code;
    if (static_cast<unsigned long long>(pc) + 7 > s->end || code[pc + 3] != bc_lpush ||
        code[pc + 6] != bc_execget)
        return false;
    Variant* container = local.Get();
    std::uint32_t const slot = Read16(code + pc + 4);
    if (!container || slot >= s->locals->size()) return false;
    Variant* position = (*s->locals)[slot].Get();
    if (!position) return false;
    Variant const* at = Deep(position);
    return at->type == kIntegerType && PushElementAt(s, pc + 6, container, at->value.integer);
}

// "lpush C; pusharray; pushconst1 K; appendarrayref; execget2", an element of an array at an integer
// constant position inside it: the element is pushed without the parameter array.
bool FusedConstantGet(OPExecState* s, unsigned int pc, var_ref_t_& local) {
    unsigned char const* code = s->code;
    if (static_cast<unsigned long long>(pc) + 8 > s->end || code[pc + 3] != bc_pusharray ||
        code[pc + 4] != bc_pushconst1 || code[pc + 6] != bc_appendarrayref || code[pc + 7] != bc_execget2 ||
        code[pc + 5] >= s->constants->size())
        return false;
    Variant* container = local.Get();
    Variant const* position = (*s->constants)[code[pc + 5]].Get();
    if (!container || !position || position->type != kIntegerType) return false;
    return PushElementAt(s, pc + 7, container, position->value.integer);
}

// The size "execsize" gives of an array or a map of the request; false for anything else.
inline bool SizeOf(Variant* container, long long& n) {
    if (!container) return false;
    Variant const* v = Deep(container);
    if (v->type == kArrayType) {
        var_list_t_ const* list = v->GetArray();
        n = list ? list->size() : 0;
    } else if (v->type == kMapType) {
        // A site's shared map (SharedMapOf) is sized under its lock, the plain way.
        auto const* map = static_cast<var_hash_map_t_ const*>(v->value.payload);
        if (map && map->SharedGuard()) return false;
        n = map ? static_cast<long long>(map->size()) : 0;
    } else {
        return false;
    }
    return true;
}

// "lpush C; execsize" on an array or a map of the request: the size is pushed without the handle.
bool FusedSize(OPExecState* s, unsigned int pc, var_ref_t_& local) {
    if (static_cast<unsigned long long>(pc) + 4 > s->end || s->code[pc + 3] != bc_execsize) return false;
    long long n;
    if (!SizeOf(local.Get(), n)) return false;
    s->pc = pc + 3;
    s->currentInstruction = pc + 3;
    OPPushNew(s)->SetInt64(n);
    return true;
}

// Jump with collected output left waiting: it is flushed before halt handling, which may write.
void JumpBack(OPExecState* s, PendingOutput& pending, unsigned int pc, std::int32_t offset) {
    long long const next = static_cast<long long>(pc) + kJumpLength + offset;
    if (next < 0 || next > static_cast<long long>(s->codeLimit)) Illegal(s);
    s->pc = static_cast<unsigned int>(next - 1);
    if (offset < 0 && OPHalted(s)) {
        pending.Flush();
        OPHandleHalt(s, nullptr);
    }
}

// The step at the end of an iteration, "dup; lpush I; addpre; tstgteq; ctrlif T": the integer
// position in slot I moves on in place and the loop goes on while the count on the stack is not
// below it. Collected output waits beside it (it is flushed before halt handling).
bool FusedIterateStep(OPExecState* s, PendingOutput& pending, unsigned int pc) {
    unsigned char const* code = s->code;
    if (static_cast<unsigned long long>(pc) + 11 > s->end) return false;
    constexpr std::uint64_t kMask = MaskAt(1) | MaskAt(4) | MaskAt(5) | MaskAt(6);
    constexpr std::uint64_t kWant =
        ByteAt(1, bc_lpush) | ByteAt(4, bc_addpre) | ByteAt(5, bc_tstgteq) | ByteAt(6, bc_ctrlif);
    if (!Matches(code, pc, kMask, kWant) || s->stack.empty()) return false;
    Variant* count = s->stack.back()->Get();
    std::uint32_t const slot = Read16(code + pc + 2);
    if (!count || count->type != kIntegerType || slot >= s->locals->size()) return false;
    Variant* position = (*s->locals)[slot].Get();
    if (!position || position->type != kIntegerType ||
        (position->flags.load(std::memory_order_relaxed) &
         (kVarFrozenType | kVarFrozenValue | kVarTextCached)))
        return false;
    long long const n = static_cast<long long>(static_cast<unsigned long long>(position->value.integer) + 1);
    position->value.integer = n;
    unsigned int const jump = pc + 6;
    s->currentInstruction = jump;
    s->pc = jump + 4;
    if (count->value.integer >= n) JumpBack(s, pending, jump, ReadOffset(code + jump + 1));
    return true;
}

// A push of a constant or local slot followed by "output": the value is appended directly.
inline bool FusedOutput(OPExecState* s, PendingOutput& p, unsigned int next, Variant* v) {
    if (next >= s->end || s->code[next] != bc_output || !v) return false;
    s->pc = next;
    s->currentInstruction = next;
    Output(s, p, v);
    return true;
}

// "lpush S; return": the slot's value is returned without a handle pushed for it, counted as the
// handle would count it until the return is done (also when the return throws).
bool FusedReturnSlot(OPExecState* s, PendingOutput& pending, unsigned int pc, Variant* v) {
    if (!v) return false;
    pending.Flush();
    s->pc = pc + 3;
    s->currentInstruction = pc + 3;
    v->Retain();
    try {
        ReturnValue(s, v);
    } catch (...) {
        OPReleaseValue(s, v);
        throw;
    }
    OPReleaseValue(s, v);
    return true;
}

// The test at the end of a counted loop, "addpre; dup; lpush L; tstlteq; ctrlif T", on a plain
// integer counter and limit.
bool FusedLoopTest(OPExecState* s, PendingOutput& pending, unsigned int pc) {
    unsigned char const* code = s->code;
    if (static_cast<unsigned long long>(pc) + 11 > s->end) return false;
    constexpr std::uint64_t kMask = MaskAt(1) | MaskAt(2) | MaskAt(5) | MaskAt(6);
    constexpr std::uint64_t kWant =
        ByteAt(1, bc_dup) | ByteAt(2, bc_lpush) | ByteAt(5, bc_tstlteq) | ByteAt(6, bc_ctrlif);
    if (!Matches(code, pc, kMask, kWant) || s->stack.empty()) return false;
    Variant* counter = s->stack.back()->Get();
    unsigned int const slot = Read16(code + pc + 3);
    if (!counter || counter->type != kIntegerType || slot >= s->locals->size()) return false;
    Variant* limit = (*s->locals)[slot].Get();
    if (!limit || limit->type != kIntegerType ||
        (counter->flags.load(std::memory_order_relaxed) &
         (kVarFrozenType | kVarFrozenValue | kVarTextCached)))
        return false;
    long long const n = static_cast<long long>(static_cast<unsigned long long>(counter->value.integer) + 1);
    counter->value.integer = n;
    unsigned int const jump = pc + 6;
    s->currentInstruction = jump;
    s->pc = jump + 4;
    if (n <= limit->value.integer) JumpBack(s, pending, jump, ReadOffset(code + jump + 1));
    return true;
}

// ---- Loops decoded once.

// The fused sequences of a loop's code, recognised once when the loop has jumped back a few times,
// instead of at every pass: each position holds what its sequence needs, its operands read and checked.
// What depends on the values (types, flags, the stack) is still checked at every pass, and a step
// that does not apply leaves the instruction to the plain way. Only the bytes of the code and its
// constants (frozen, so their integers cannot change) are taken as they were.
enum DecodedKind : unsigned char {
    kPlainStep,       // nothing decoded
    kStepSlot,        // "lpush S; pushconst C; addasn|subasn; pop|output" with an integer constant
    kLoopTest,        // "addpre; dup; lpush L; tstlteq; ctrlif T" jumping back
    kIterateStep,     // "dup; lpush I; addpre; tstgteq; ctrlif T" jumping back
    kOutputConstant,  // "pushconst C; output"
    kOutputText,      // "pushconst C; output" with a string constant whose text is final
    kOutputSlot,      // "lpush S; output"
    kArithOutput,     // "lpush S; lpush R|pushconst C; add|sub|mul|div|mod; output"
    kArithTest,       // "lpush S; pushconst C; <arithmetic>; pushconst1 D; <ordering test>; ctrlif|ctrlifnot"
    kSlotTest,        // "lpush S; lpush R|pushconst C; <ordering test>; ctrlif|ctrlifnot" jumping ahead
    kJumpAhead,       // "ctrl T" jumping ahead
    kBindElement,     // "lpush S; lpush R; lpush P; execget; ref; assign; pop"
    kInsert,          // "lpush S; pusharray; lpush R; appendarrayref; execinsert; output|pop"
    kAppendText,      // "lpush S; pushconst C; addasn; pop|output" with a string constant
    kAssign,          // a statement's assignment of terms to a slot or a named variable (DecodeAssign)
    kLeave,           // no instruction: the way out of a range to `next`
};
constexpr unsigned int kStepKinds = kLeave + 1;

// An operand of a decoded assignment, with the operator that joins it to the terms before it.
enum TermForm : unsigned char {
    kTermSlot,      // "lpush S"
    kTermConstant,  // "pushconst C"
    kTermElement,   // "lpush S; pusharray; pushconst1 C; appendarrayref; execget2": S's element at C
    kTermSize,      // "lpush S; execsize"
};
struct Term {
    unsigned char form = kTermSlot;
    unsigned char op = 0;  // the arithmetic after this term (none after the first)
    std::uint16_t slot = 0;
    std::uint32_t index = 0;  // the constant
};

// What a kAssign step assigns: a slot's or constant's value, the integer a chain of arithmetic on
// terms gives, or the values of an array or a map literal.
enum AssignedForm : unsigned char { kAssignValue, kAssignSum, kAssignArray, kAssignMap };

// A step fills a cache line, so that finding one takes a shift.
struct alignas(64) DecodedStep {
    unsigned char kind = kPlainStep;
    unsigned char op = 0;     // kStepSlot: bc_addasn or bc_subasn; the arithmetic or test;
                              // kAssign: the named variable's push (none for a slot)
    unsigned char test = 0;   // kArithTest: the test; kAssign: the AssignedForm
    bool onTrue = false;      // kArithTest, kSlotTest: the jump is taken when the test holds
    bool constant = false;    // kArithOutput, kSlotTest: the right operand is constant `index`
    std::uint16_t slot = 0;   // the stepped slot, the limit, the position, the (left) operand;
                              // kAssign: the target slot, or the one the variable is saved in
    std::uint16_t slot2 = 0;  // the right operand; kBindElement: the array; kInsert: the value
    std::uint16_t slot3 = 0;  // kBindElement: the position; kAssign: the map constructor's name
    std::uint32_t index = 0;  // the constant; kAssign: the variable's name
    unsigned int next = 0;    // the instruction after the sequence (relative once in DecodedLoops)
    unsigned int target = 0;  // where a jump goes on (likewise); kAssign: the assign instruction
    long long by = 0;         // kArithTest: the constant; kStepSlot: what is added (negated for subasn)
    long long against = 0;    // kArithTest: the tested constant
    std::int32_t length = 0;  // kAppendText: the constant's length; kAssign: the terms
    std::uint32_t go = 0;     // the byte offset in the range's steps of the step at next
    std::uint32_t jump = 0;   // and of the step at target
    union {
        UChar const* chars = nullptr;  // kAppendText: the constant's text, final (see FrozenText)
        Term const* terms;             // kAssign: its `length` terms
    };
};
static_assert(sizeof(DecodedStep) == 64);

// What decoding took of a constant: an integer, or a text that the steps hold a copy of.
struct TakenConstant {
    std::uint32_t index = 0;
    bool text = false;
    long long integer = 0;
    std::uint32_t at = 0;     // a text: where its copy starts in the range's texts
    std::int32_t length = 0;  // a text: its length
};

// The steps of the positions [from, from + count) of a code, with what decoding them read: the
// code's length, its bytes from `from` on (no sequence looks further ahead than kLookAhead bytes) and
// the constants taken. A run's own range dies with the run; a range kept with the code object is
// shared by the runs of every thread and never changed, and a run uses it only after checking it
// against the code and constants it runs.
struct DecodedRange final : KeptSteps {
    static constexpr unsigned int kLookAhead = 48;
    unsigned int from = 0;
    unsigned int count = 0;
    unsigned int end = 0;
    bool appends = false;  // a kAppendText step is among the steps
    // One past the highest slot and constant the steps read (StepReads): a run with fewer checks each.
    unsigned int slotsRead = 0;
    unsigned int constantsRead = 0;
    // Of a kept range: the ranges kept for the code from this one on (this one first), their positions.
    unsigned int depth = 1;
    unsigned int keptPositions = 0;
    std::unique_ptr<DecodedStep[]> steps;
    std::vector<unsigned char> bytes;
    std::vector<TakenConstant> taken;
    std::vector<UChar> texts;  // where the text steps' chars point
    std::vector<Term> terms;   // where the assignments' terms point
    std::unique_ptr<KeptSteps> older;

    bool Covers(unsigned int pc) const { return pc - from < count; }
    DecodedRange const* Older() const { return static_cast<DecodedRange const*>(older.get()); }
};

struct DecodedLoops {
    // A loop longer than this is left undecoded, so that a loop that runs a few times over much code
    // does not pay for decoding it; after kMostBuilds ranges a run decodes no more.
    static constexpr unsigned int kLongest = 8192;
    static constexpr int kMostBuilds = 8;
    // A code object keeps at most kMostKept ranges, of kMostKeptPositions positions together (a
    // position's step takes 64 bytes).
    static constexpr unsigned int kMostKept = 4;
    static constexpr unsigned int kMostKeptPositions = 4096;
    unsigned char const* code = nullptr;
    var_list_t_ const* constants = nullptr;
    unsigned int end = 0;
    unsigned int from = 0;
    unsigned int count = 0;  // positions decoded, from `from` on
    int builds = 0;
    bool appends = false;  // a kAppendText step is among the steps
    unsigned int slotsRead = 0;
    unsigned int constantsRead = 0;
    // The session's halt conditions are looked at on every kHaltEvery-th jump back; the state's
    // own flags (where the watchdog's abort lands) on every one.
    static constexpr unsigned int kHaltEvery = 64;
    unsigned int untilHaltCheck = 0;
    DecodedStep const* steps = nullptr;  // of `own` or of a range kept with `keeper`
    std::unique_ptr<DecodedRange> own;
    // The code object that keeps ranges of the code the run started with (null: none), and the
    // kept ranges that were checked for this run, by depth: bit n for depth n + 1.
    var_code_t_ const* keeper = nullptr;
    unsigned int fits = 0;
    unsigned int misfits = 0;

    bool Covers(unsigned int pc) const { return pc - from < count; }
    bool HasStep(unsigned int pc) const { return Covers(pc) && steps[pc - from].kind != kPlainStep; }

    // Runs the range's steps from now on.
    void Use(OPExecState* s, DecodedRange const& range) {
        steps = range.steps.get();
        code = s->code;
        constants = s->constants;
        end = s->end;
        from = range.from;
        count = range.count;
        appends = range.appends;
        slotsRead = range.slotsRead;
        constantsRead = range.constantsRead;
    }

    // A loop is decoded at its kDecodeAfter-th jump back, so that one that makes a pass or two does
    // not pay for it (decoding costs less than a plain pass); the jumps are counted for the last few
    // loop starts seen.
    static constexpr unsigned int kDecodeAfter = 4;
    static constexpr unsigned int kStartsSeen = 4;
    unsigned int starts[kStartsSeen] = {};
    unsigned int jumps[kStartsSeen] = {};
    unsigned int nextStart = 0;
    bool Due(unsigned int start) {
        for (unsigned int i = 0; i < kStartsSeen; ++i)
            if (jumps[i] && starts[i] == start) return ++jumps[i] >= kDecodeAfter;
        starts[nextStart] = start;
        jumps[nextStart] = 1;
        nextStart = (nextStart + 1) % kStartsSeen;
        return false;
    }
};

// The integer of a frozen integer constant at `index`; false for any other constant.
bool FrozenInteger(OPExecState* s, std::uint32_t index, long long& n) {
    if (index >= s->constants->size()) return false;
    Variant const* c = (*s->constants)[index].Get();
    if (!c || c->type != kIntegerType) return false;
    unsigned int const f = c->flags.load(std::memory_order_relaxed);
    if ((f & (kVarFrozenType | kVarFrozenValue)) != (kVarFrozenType | kVarFrozenValue)) return false;
    n = c->value.integer;
    return true;
}

// The text of a string constant at `index` that is frozen and marked final (terminated when it was
// made, written by nobody since), so that its buffer can be held; false for any other constant and
// for a keyword name, whose append also marks the target.
bool FrozenText(OPExecState* s, std::uint32_t index, UChar const*& chars, std::int32_t& length) {
    if (index >= s->constants->size()) return false;
    Variant const* c = (*s->constants)[index].Get();
    if (!c || c->type != kStringType) return false;
    unsigned int const f = c->flags.load(std::memory_order_acquire);
    if ((f & (kVarFrozenValue | kVarTextCached)) != (kVarFrozenValue | kVarTextCached) || (f & kVarKeyword))
        return false;
    length = c->text ? c->text->length() : 0;
    chars = length ? c->text->getBuffer() : nullptr;
    return length == 0 || chars != nullptr;
}

// The target of the conditional jump at `jump` when it is a backward jump inside the code.
bool BackwardTarget(OPExecState* s, unsigned int jump, unsigned int& target) {
    std::int32_t const offset = ReadOffset(s->code + jump + 1);
    long long const next = static_cast<long long>(jump) + kJumpLength + offset;
    if (offset >= 0 || next < 0) return false;
    target = static_cast<unsigned int>(next);
    return true;
}

// The target of the jump at `jump` when it jumps ahead, to an instruction inside the code.
bool AheadTarget(OPExecState* s, unsigned int jump, unsigned int& target) {
    std::int32_t const offset = ReadOffset(s->code + jump + 1);
    long long const next = static_cast<long long>(jump) + kJumpLength + offset;
    if (offset < 0 || next > static_cast<long long>(s->end)) return false;
    target = static_cast<unsigned int>(next);
    return true;
}

inline bool IsOrderingTest(unsigned char op) {
    bool truth;
    return IntegerTest(op, 0, 0, truth);
}
inline bool IsIntegerArithmetic(unsigned char op) {
    return op == bc_add || op == bc_sub || op == bc_mul || op == bc_div || op == bc_mod;
}

// The term at `at` (moved past it), reading no further than `end`; the element and size forms only
// with `integers`.
bool DecodeTerm(unsigned char const* code, unsigned long long end, unsigned long long& at, bool integers,
                Term& term) {
    term = Term();
    switch (code[at]) {
        case bc_lpush:
            if (at + 3 > end) return false;
            term.slot = static_cast<std::uint16_t>(Read16(code + at + 1));
            at += 3;
            if (!integers || at >= end) return true;
            if (code[at] == bc_execsize) {
                term.form = kTermSize;
                ++at;
            } else if (at + 5 <= end && code[at] == bc_pusharray && code[at + 1] == bc_pushconst1 &&
                       code[at + 3] == bc_appendarrayref && code[at + 4] == bc_execget2) {
                term.form = kTermElement;
                term.index = code[at + 2];
                at += 5;
            }
            return true;
        case bc_pushconst1:
            if (at + 2 > end) return false;
            term.form = kTermConstant;
            term.index = code[at + 1];
            at += 2;
            return true;
        case bc_pushconst2:
            if (at + 3 > end) return false;
            term.form = kTermConstant;
            term.index = Read16(code + at + 1);
            at += 3;
            return true;
        default:
            return false;
    }
}

// A statement's assignment at pc whose result is dropped, "<target> <value> assign; output|pop":
// the target a slot ("lpush T") or a variable named by a constant, made when missing and saved in a
// slot ("pushconst N; pushlocalvarc|pushpagevarc; lsave2 L"); the value a slot or a constant, a
// chain of integer arithmetic on terms ("t1 t2 op2 t3 op3 ..."), an array literal of slots and
// constants ("pusharray; (t appendarray)...") or a map literal of them ("pushconst M; pusharray;
// (name value appendentry)...; execmap"). The terms go to `terms`; the step's `by` holds where its
// own start until the range is made.
DecodedStep DecodeAssign(OPExecState* s, unsigned int pc, unsigned long long end, std::vector<Term>& terms) {
    unsigned char const* code = s->code;
    DecodedStep d;
    unsigned long long at = pc;
    if (code[at] == bc_lpush) {
        if (at + 4 > end) return DecodedStep();
        d.slot = static_cast<std::uint16_t>(Read16(code + at + 1));
        at += 3;
    } else {
        Term name;
        if (!DecodeTerm(code, end, at, false, name) || at + 5 > end ||
            (code[at] != bc_pushlocalvarc && code[at] != bc_pushpagevarc) || code[at + 1] != bc_lsave2)
            return DecodedStep();
        d.op = code[at];
        d.index = name.index;
        d.slot = static_cast<std::uint16_t>(Read16(code + at + 2));
        at += 4;
    }
    std::size_t const first = terms.size();
    auto const fail = [&] {
        terms.resize(first);
        return DecodedStep();
    };
    Term term;
    if (at < end && code[at] == bc_pusharray) {
        // An array literal.
        d.test = kAssignArray;
        ++at;
        while (at < end && code[at] != bc_assign) {
            if (!DecodeTerm(code, end, at, false, term) || at >= end || code[at] != bc_appendarray)
                return fail();
            ++at;
            terms.push_back(term);
        }
    } else {
        unsigned long long probe = at;
        if (DecodeTerm(code, end, probe, false, term) && term.form == kTermConstant && probe < end &&
            code[probe] == bc_pusharray) {
            // A map literal: the constructor's name, then names and values by turns.
            d.test = kAssignMap;
            if (term.index > 0xffff) return fail();
            d.slot3 = static_cast<std::uint16_t>(term.index);
            at = probe + 1;
            while (at < end && code[at] != bc_execmap) {
                Term value;
                if (!DecodeTerm(code, end, at, false, term) || !DecodeTerm(code, end, at, false, value) ||
                    at >= end || code[at] != bc_appendentry)
                    return fail();
                ++at;
                terms.push_back(term);
                terms.push_back(value);
            }
            ++at;
        } else {
            // A value, or a chain of arithmetic.
            if (!DecodeTerm(code, end, at, true, term)) return fail();
            terms.push_back(term);
            while (at < end && code[at] != bc_assign) {
                if (!DecodeTerm(code, end, at, true, term) || at >= end || !IsIntegerArithmetic(code[at]))
                    return fail();
                term.op = code[at++];
                terms.push_back(term);
            }
            std::size_t const n = terms.size() - first;
            if (n == 1 && terms[first].form != kTermSlot && terms[first].form != kTermConstant) return fail();
            d.test = n == 1 ? kAssignValue : kAssignSum;
        }
    }
    std::size_t const n = terms.size() - first;
    if (n == 0 || n > (d.test == kAssignMap ? 2u * var_hash_map_t_::kCompact : kArrayRefilled) ||
        at + 2 > end || code[at] != bc_assign || (code[at + 1] != bc_output && code[at + 1] != bc_pop))
        return fail();
    d.kind = kAssign;
    d.target = static_cast<unsigned int>(at);
    d.next = static_cast<unsigned int>(at + 2);
    d.length = static_cast<std::int32_t>(n);
    d.by = static_cast<long long>(first);
    return d;
}

// What the sequence at pc is decoded as; each kind applies at a pass only where the plain path
// would do the same through its fused forms (RunDecoded checks the values).
// Every read of the code is bounded by `end`, which stops kLookAhead bytes after pc, so that what a
// range's steps depend on is its bytes and the lookahead after them. The integer constants taken go
// to `taken` (at most two per step); the texts are in the step.
DecodedStep DecodeAt(OPExecState* s, unsigned int pc, std::vector<TakenConstant>& taken,
                     std::vector<Term>& terms) {
    unsigned char const* code = s->code;
    unsigned long long const end = std::min<unsigned long long>(s->end, pc + DecodedRange::kLookAhead);
    if (code[pc] == bc_lpush || code[pc] == bc_pushconst1 || code[pc] == bc_pushconst2) {
        DecodedStep d = DecodeAssign(s, pc, end, terms);
        if (d.kind == kAssign) return d;
    }
    std::size_t const takenBefore = taken.size();
    auto const frozenInteger = [&](std::uint32_t index, long long& n) {
        if (!FrozenInteger(s, index, n)) return false;
        TakenConstant c;
        c.index = index;
        c.integer = n;
        taken.push_back(c);
        return true;
    };
    DecodedStep d;
    switch (code[pc]) {
        case bc_lpush: {
            if (pc + 4ull > end) break;
            d.slot = static_cast<std::uint16_t>(Read16(code + pc + 1));
            constexpr std::uint64_t kBindMask = MaskAt(0) | MaskAt(3) | MaskAt(4) | MaskAt(5) | MaskAt(6);
            constexpr std::uint64_t kBindWant = ByteAt(0, bc_lpush) | ByteAt(3, bc_execget) |
                                                ByteAt(4, bc_ref) | ByteAt(5, bc_assign) | ByteAt(6, bc_pop);
            if (pc + 14ull <= end && code[pc + 3] == bc_lpush &&
                Matches(code, pc + 6, kBindMask, kBindWant)) {
                d.kind = kBindElement;
                d.slot2 = static_cast<std::uint16_t>(Read16(code + pc + 4));
                d.slot3 = static_cast<std::uint16_t>(Read16(code + pc + 7));
                d.next = pc + 13;
                break;
            }
            if (IsInsertAt(code, end, pc)) {
                d.kind = kInsert;
                d.slot2 = static_cast<std::uint16_t>(Read16(code + pc + 5));
                d.next = pc + 10;
                break;
            }
            if (code[pc + 3] == bc_output) {
                d.kind = kOutputSlot;
                d.next = pc + 4;
                break;
            }
            // The right operand: a slot or a constant.
            unsigned int at = pc + 3;
            bool frozen = false;
            if (code[at] == bc_pushconst1) {
                if (pc + 6ull > end) break;
                d.constant = true;
                d.index = code[at + 1];
                frozen = frozenInteger(d.index, d.by);
                at += 2;
            } else if (code[at] == bc_pushconst2) {
                if (pc + 7ull > end) break;
                d.constant = true;
                d.index = Read16(code + at + 1);
                frozen = frozenInteger(d.index, d.by);
                at += 3;
            } else if (code[at] == bc_lpush) {
                if (pc + 7ull > end) break;
                d.slot2 = static_cast<std::uint16_t>(Read16(code + at + 1));
                at += 3;
            } else {
                break;
            }
            if (at + 2ull > end) break;
            unsigned char const op = code[at];
            unsigned char const following = code[at + 1];
            d.op = op;
            if ((op == bc_addasn || op == bc_subasn) && frozen &&
                (following == bc_pop || following == bc_output)) {
                d.kind = kStepSlot;
                if (op == bc_subasn)
                    d.by = static_cast<long long>(0ull - static_cast<unsigned long long>(d.by));
                d.next = at + 2;
            } else if (op == bc_addasn && d.constant && (following == bc_pop || following == bc_output) &&
                       FrozenText(s, d.index, d.chars, d.length)) {
                d.kind = kAppendText;
                d.next = at + 2;
            } else if (IsIntegerArithmetic(op) && following == bc_output) {
                d.kind = kArithOutput;
                d.next = at + 2;
            } else if (IsIntegerArithmetic(op) && frozen && following == bc_pushconst1 && at + 10ull <= end &&
                       IsOrderingTest(code[at + 3]) &&
                       (code[at + 4] == bc_ctrlif || code[at + 4] == bc_ctrlifnot) &&
                       frozenInteger(code[at + 2], d.against) && AheadTarget(s, at + 4, d.target)) {
                d.kind = kArithTest;
                d.test = code[at + 3];
                d.onTrue = code[at + 4] == bc_ctrlif;
                d.next = at + 9;
            } else if (IsOrderingTest(op) && (!d.constant || frozen) &&
                       (following == bc_ctrlif || following == bc_ctrlifnot) && at + 6ull <= end &&
                       AheadTarget(s, at + 1, d.target)) {
                d.kind = kSlotTest;
                d.onTrue = following == bc_ctrlif;
                d.next = at + 6;
            }
            break;
        }
        case bc_pushconst1:
        case bc_pushconst2: {
            unsigned int const length = code[pc] == bc_pushconst1 ? 2 : 3;
            if (pc + length + 1ull > end || code[pc + length] != bc_output) break;
            d.index = length == 2 ? code[pc + 1] : Read16(code + pc + 1);
            d.kind = FrozenText(s, d.index, d.chars, d.length) ? kOutputText : kOutputConstant;
            d.next = pc + length + 1;
            break;
        }
        case bc_ctrl:
            if (pc + 5ull > end || !AheadTarget(s, pc, d.target)) break;
            d.kind = kJumpAhead;
            break;
        case bc_addpre:
        case bc_dup: {
            if (pc + 11ull > end) break;
            constexpr std::uint64_t kTestMask = MaskAt(1) | MaskAt(2) | MaskAt(5) | MaskAt(6);
            constexpr std::uint64_t kTestWant =
                ByteAt(1, bc_dup) | ByteAt(2, bc_lpush) | ByteAt(5, bc_tstlteq) | ByteAt(6, bc_ctrlif);
            constexpr std::uint64_t kStepMask = MaskAt(1) | MaskAt(4) | MaskAt(5) | MaskAt(6);
            constexpr std::uint64_t kStepWant =
                ByteAt(1, bc_lpush) | ByteAt(4, bc_addpre) | ByteAt(5, bc_tstgteq) | ByteAt(6, bc_ctrlif);
            bool const test = code[pc] == bc_addpre;
            if (test ? !Matches(code, pc, kTestMask, kTestWant) : !Matches(code, pc, kStepMask, kStepWant))
                break;
            if (!BackwardTarget(s, pc + 6, d.target)) break;
            d.kind = test ? kLoopTest : kIterateStep;
            d.slot = static_cast<std::uint16_t>(Read16(code + pc + (test ? 3 : 2)));
            d.next = pc + 11;
            break;
        }
        default:
            break;
    }
    if (d.kind == kPlainStep) {
        d = DecodedStep();
        taken.resize(takenBefore);
    }
    return d;
}

// Whether decoding the state's code now would give the range's steps: the code's length and the
// bytes read are the same, and each constant taken still gives what it gave.
bool Fits(OPExecState* s, DecodedRange const& range) {
    if (s->end != range.end || !range.steps ||
        std::memcmp(s->code + range.from, range.bytes.data(), range.bytes.size()) != 0)
        return false;
    for (TakenConstant const& c : range.taken) {
        if (c.text) {
            UChar const* chars = nullptr;
            std::int32_t length = 0;
            if (!FrozenText(s, c.index, chars, length) || length != c.length ||
                (length && std::memcmp(chars, range.texts.data() + c.at,
                                       static_cast<std::size_t>(length) * sizeof(UChar)) != 0))
                return false;
        } else {
            long long n = 0;
            if (!FrozenInteger(s, c.index, n) || n != c.integer) return false;
        }
    }
    return true;
}

// The code object of the state's code value when the state runs its byte code and constants, whole.
var_code_t_ const* KeeperOf(OPExecState* s) {
    Variant const* v = s->codeValue;
    if (!v) return nullptr;
    v = Deep(const_cast<Variant*>(v));
    if (v->type != kCodeType) return nullptr;
    auto const* code = static_cast<var_code_t_ const*>(v->value.payload);
    CharBuffer const* bytes = code ? code->GetByteCode() : nullptr;
    if (!bytes || reinterpret_cast<unsigned char const*>(bytes->Data()) != s->code ||
        static_cast<unsigned int>(bytes->Length()) != s->end || code->constants != s->constants)
        return nullptr;
    return code;
}

// Runs, from now on, the newest range kept for the code that covers [from, to] (any with `any`) and
// fits the state. False when there is none.
bool UseKept(OPExecState* s, DecodedLoops& d, unsigned int from, unsigned int to, bool any) {
    if (!d.keeper) return false;
    bool running = false;  // the state runs the keeper's code
    for (auto const* r = static_cast<DecodedRange const*>(d.keeper->Kept()); r; r = r->Older()) {
        unsigned int const bit = 1u << (r->depth - 1);
        if ((!any && (!r->Covers(from) || !r->Covers(to))) || (d.misfits & bit)) continue;
        if (!running) {
            if (KeeperOf(s) != d.keeper) return false;
            running = true;
        }
        if (!(d.fits & bit)) {
            if (!Fits(s, *r)) {
                d.misfits |= bit;
                continue;
            }
            d.fits |= bit;
        }
        d.Use(s, *r);
        d.own.reset();
        return true;
    }
    return false;
}

// Keeps the range with the code object; false, keeping nothing, when it has its fill.
bool Keep(var_code_t_ const* keeper, std::unique_ptr<DecodedRange>& range) {
    KeptSteps* head = keeper->Kept();
    for (;;) {
        auto const* older = static_cast<DecodedRange const*>(head);
        unsigned int const depth = older ? older->depth + 1 : 1;
        unsigned int const positions = (older ? older->keptPositions : 0) + range->count;
        if (depth > DecodedLoops::kMostKept || positions > DecodedLoops::kMostKeptPositions) return false;
        range->depth = depth;
        range->keptPositions = positions;
        range->older.reset(head);
        if (keeper->Keep(head, range.get())) {
            range.release();
            return true;
        }
        // Another run kept one first: the older ranges stay the code object's.
        range->older.release();
        head = keeper->Kept();
    }
}

// Raises `slots` and `constants` to one past the highest slot and constant RunDecodedSteps reads for
// the step (its terms in place), so that a run checks the counts once instead of at every read.
// kBindElement's slots are checked where they are read.
void StepReads(DecodedStep const& step, unsigned int& slots, unsigned int& constants) {
    auto const slot = [&](unsigned int n) { slots = std::max(slots, n + 1); };
    auto const constant = [&](unsigned int n) { constants = std::max(constants, n + 1); };
    switch (step.kind) {
        case kStepSlot:
        case kLoopTest:
        case kIterateStep:
        case kOutputSlot:
        case kArithTest:
        case kAppendText:
            slot(step.slot);
            break;
        case kOutputConstant:
        case kOutputText:
            constant(step.index);
            break;
        case kArithOutput:
        case kSlotTest:
            slot(step.slot);
            if (step.constant) {
                if (step.kind == kArithOutput) constant(step.index);
            } else {
                slot(step.slot2);
            }
            break;
        case kInsert:
            slot(step.slot);
            slot(step.slot2);
            break;
        case kAssign:
            slot(step.slot);
            if (step.op) constant(step.index);
            if (step.test == kAssignMap) constant(step.slot3);
            for (std::int32_t k = 0; k < step.length; ++k) {
                Term const& term = step.terms[k];
                if (term.form != kTermConstant) slot(term.slot);
                if (term.form == kTermConstant || term.form == kTermElement) constant(term.index);
            }
            break;
        default:
            break;
    }
}

// Decodes the loop [from, to] (to: the instruction that jumped back), with the range decoded so
// far when both fit.
void DecodeLoop(OPExecState* s, DecodedLoops& d, unsigned int from, unsigned int to) {
    if (d.builds >= DecodedLoops::kMostBuilds || to >= s->end) return;
    if (d.count && d.code == s->code && d.end == s->end && d.constants == s->constants) {
        unsigned int const lo = std::min(from, d.from);
        unsigned int const hi = std::max(to, d.from + d.count - 1);
        if (hi - lo < DecodedLoops::kLongest) {
            from = lo;
            to = hi;
        }
    }
    if (to - from >= DecodedLoops::kLongest) return;
    ++d.builds;
    unsigned int const count = to - from + 1;
    d.count = 0;
    d.steps = nullptr;
    d.own.reset();
    auto range = std::make_unique<DecodedRange>();
    range->steps.reset(new (std::nothrow) DecodedStep[count]);
    if (!range->steps) return;
    range->from = from;
    range->count = count;
    range->end = s->end;
    // Instruction by instruction: positions inside an instruction stay plain.
    std::vector<std::pair<std::uint32_t, unsigned int>> texts;  // constant, step
    for (unsigned int i = 0; i < count;) {
        DecodedStep& step = range->steps[i];
        step = DecodeAt(s, from + i, range->taken, range->terms);
        if (step.kind == kAppendText) range->appends = true;
        if (step.kind == kAppendText || step.kind == kOutputText) texts.emplace_back(step.index, i);
        // The steps run by index: where they go on is made relative to the range's start (a jump out
        // of the range lands outside [0, count) either way).
        if (step.kind != kPlainStep) {
            step.next -= from;
            step.target -= from;
        }
        int const length = opBCNames[s->code[from + i]].length;
        i += length > 0 ? static_cast<unsigned int>(length) : 1u;
    }
    // Ways out of the range go to exit steps after it, one for each place outside it.
    auto const usesNext = [](DecodedStep const& step) {
        return step.kind != kPlainStep && step.kind != kJumpAhead;
    };
    auto const usesTarget = [](DecodedStep const& step) {
        return step.kind == kLoopTest || step.kind == kIterateStep || step.kind == kArithTest ||
               step.kind == kSlotTest || step.kind == kJumpAhead;
    };
    std::vector<unsigned int> outside;
    for (unsigned int i = 0; i < count; ++i) {
        DecodedStep const& step = range->steps[i];
        if (usesNext(step) && step.next >= count) outside.push_back(step.next);
        if (usesTarget(step) && step.target >= count) outside.push_back(step.target);
    }
    std::sort(outside.begin(), outside.end());
    outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
    if (!outside.empty()) {
        std::unique_ptr<DecodedStep[]> steps(new (std::nothrow) DecodedStep[count + outside.size()]);
        if (!steps) return;
        std::copy(range->steps.get(), range->steps.get() + count, steps.get());
        for (std::size_t k = 0; k < outside.size(); ++k) {
            steps[count + k].kind = kLeave;
            steps[count + k].next = outside[k];
        }
        range->steps = std::move(steps);
    }
    auto const offset = [&](unsigned int position) {
        std::size_t const index =
            position < count
                ? position
                : count + static_cast<std::size_t>(
                              std::lower_bound(outside.begin(), outside.end(), position) - outside.begin());
        return static_cast<std::uint32_t>(index * sizeof(DecodedStep));
    };
    for (unsigned int i = 0; i < count; ++i) {
        DecodedStep& step = range->steps[i];
        if (usesNext(step)) step.go = offset(step.next);
        if (usesTarget(step)) step.jump = offset(step.target);
    }
    for (unsigned int i = 0; i < count; ++i) {
        DecodedStep& step = range->steps[i];
        if (step.kind == kAssign) step.terms = range->terms.data() + step.by;
        StepReads(step, range->slotsRead, range->constantsRead);
    }
    unsigned int const read = std::min(s->end, from + count - 1 + DecodedRange::kLookAhead);
    range->bytes.assign(s->code + from, s->code + read);
    // One copy of each constant text, which the steps that take it point at.
    std::sort(texts.begin(), texts.end());
    std::size_t units = 0;
    for (std::size_t k = 0; k < texts.size(); ++k)
        if (k == 0 || texts[k].first != texts[k - 1].first)
            units += static_cast<std::size_t>(range->steps[texts[k].second].length);
    range->texts.resize(units);
    std::uint32_t at = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        DecodedStep& step = range->steps[texts[k].second];
        if (k == 0 || texts[k].first != texts[k - 1].first) {
            TakenConstant c;
            c.index = step.index;
            c.text = true;
            c.at = at;
            c.length = step.length;
            range->taken.push_back(c);
            if (step.length)
                std::memcpy(range->texts.data() + at, step.chars,
                            static_cast<std::size_t>(step.length) * sizeof(UChar));
            at += static_cast<std::uint32_t>(step.length);
        }
        step.chars = step.length ? range->texts.data() + range->taken.back().at : nullptr;
    }
    // Integers taken more than once are checked once.
    std::sort(range->taken.begin(), range->taken.end(), [](TakenConstant const& a, TakenConstant const& b) {
        return a.index != b.index ? a.index < b.index : a.text < b.text;
    });
    range->taken.erase(std::unique(range->taken.begin(), range->taken.end(),
                                   [](TakenConstant const& a, TakenConstant const& b) {
                                       return a.index == b.index && a.text == b.text;
                                   }),
                       range->taken.end());
    DecodedRange const* used = range.get();
    var_code_t_ const* const keeper = KeeperOf(s);
    if (!d.keeper) d.keeper = keeper;
    if (keeper && keeper == d.keeper && Keep(keeper, range))
        d.fits |= 1u << (used->depth - 1);
    else
        d.own = std::move(range);
    d.Use(s, *used);
}

// Whether no other thread can reach the string `t` held by a slot: the slot holds it itself (a
// reference could come from anywhere), nothing refers to it, and it is none of the variables of a
// site session up the chain, which every request of the site reads (a page variable that is missing
// is looked up there). A site holding many variables is not searched: its strings count as reached.
bool PrivateText(OPExecState* s, Variant const* local, Variant const* t) {
    constexpr std::size_t kMostSearched = 256;
    if (local != t || (t->flags.load(std::memory_order_relaxed) & kVarShared) || t->HasReferrers())
        return false;
    for (SessionInfo const* session = s->session; session; session = session->GetParent()) {
        if (!session->IsSiteSession()) continue;
        StSessionReadLock hold(session);
        Variant const* variables = session->GetVariables();
        if (!variables || variables->type != kMapType) continue;
        auto const* map = static_cast<var_hash_map_t_ const*>(variables->value.payload);
        if (!map) continue;
        if (map->size() > kMostSearched) return false;
        for (auto const& entry : *map)
            if (entry.second.Get() == t) return false;
    }
    return true;
}

// The buffer of a string that a run of decoded appends keeps open for writing: the appends write
// into it, and it is released with its length before any step that could read or change a string
// runs (only integer steps run while it is open), at a halt and at the end of the decoded run.
// While open, ICU reports the string as empty, so only a string no other thread can reach and that
// is not the output is held open.
struct OpenText {
    Variant const* appended = nullptr;  // the string the last append went to
    Variant* owner = nullptr;
    icu::UnicodeString* text = nullptr;
    UChar* buffer = nullptr;
    std::int32_t length = 0;
    std::int32_t capacity = 0;

    OpenText() = default;
    OpenText(OpenText const&) = delete;
    OpenText& operator=(OpenText const&) = delete;
    ~OpenText() { Close(); }

    // Opens the text of `t` with room for `more` units, growing as AppendUChars grows; false, with
    // nothing open and the string as it was or bogus (as a failed append leaves it), when it cannot.
    bool Open(Variant* t, std::int32_t more) {
        icu::UnicodeString& string = *t->text;
        std::int32_t const old = string.length();
        if (string.isBogus() || more > INT32_MAX / 2 - old) return false;
        std::int32_t const needed = old + more;
        std::int32_t const room = string.getCapacity();
        UChar* const opened = string.getBuffer(needed <= room ? room : needed + (needed >> 2) + 128);
        if (!opened) return false;
        owner = t;
        text = &string;
        buffer = opened;
        length = old;
        capacity = string.getCapacity();
        return true;
    }
    // Before a step that may read a string: closed, and the next append is a first one again.
    void Settle() {
        Close();
        appended = nullptr;
    }
    void Close() {
        if (!text) return;
        text->releaseBuffer(length);
        text = nullptr;
        owner = nullptr;
    }
    // Appends `n` units; false, with the string released, when it cannot grow.
    [[gnu::always_inline]] bool Append(UChar const* chars, std::int32_t n) {
        if (n > capacity - length && !Grow(n)) [[unlikely]]
            return false;
        // The buffer is this string's alone (getBuffer made it so), so no constant's text lies in it.
        UChar* const to = buffer + length;
        if (n == 1)
            *to = *chars;
        else
            std::memcpy(to, chars, static_cast<std::size_t>(n) * sizeof(UChar));
        length += n;
        return true;
    }
    [[gnu::noinline]] bool Grow(std::int32_t n) {
        Variant* const t = owner;
        Close();
        return Open(t, n);
    }
};

// A kAppendText step on the value `v` of its slot, as the value model's += appends a string to a
// plain writable string; false, with nothing changed, when it does not apply. Appends to one string
// in a row (no other append between) keep its buffer open from the second on, so that a loop of
// them writes straight into it.
[[gnu::noinline]] bool AppendStep(OPExecState* s, PendingOutput& pending, OpenText& open,
                                  DecodedStep const& step, Variant* v) {
    Variant* const t = Deep(v);
    if (t == open.owner && open.Append(step.chars, step.length)) return true;
    if (t->type != kStringType || !t->text ||
        (t->flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached)))
        return false;
    // The output itself: what was collected goes first.
    if (pending.length && t == pending.target) pending.Flush();
    if (step.length) {
        if (t != open.appended || open.owner || (s->output && t == Deep(s->output)) ||
            !PrivateText(s, v, t) || !open.Open(t, step.length) || !open.Append(step.chars, step.length))
            AppendUChars(*t->text, step.chars, step.length);
        open.appended = t;
    }
    return true;
}

#ifndef NDEBUG
// The variable a look-up of the name by the creating push `op` finds in its owner's map now; null
// when there is none. What a remembered variable must still be.
Variant* FoundNow(OPExecState* s, unsigned char op, Variant* name) {
    SessionInfo* const owner = op == bc_pushpagevarc ? PageSession(s->session) : s->session;
    Variant* const map = owner && name ? owner->GetVariables() : nullptr;
    if (!map) return nullptr;
    StSessionReadLock hold(owner);
    var_ref_t_* const entry = MapFind(map, *name->GetStringT(s));
    return entry ? entry->Get() : nullptr;
}
#endif

// A scalar that an assignment of a plain scalar writes in place, running nothing of the page.
inline bool PlainScalarTarget(Variant const* t) {
    return OPIsScalarType(t->type) &&
           !(t->flags.load(std::memory_order_relaxed) & (kVarFrozenType | kVarFrozenValue | kVarShared)) &&
           (reinterpret_cast<std::uintptr_t>(t->parent) | reinterpret_cast<std::uintptr_t>(t->dataMembers) |
            reinterpret_cast<std::uintptr_t>(t->tagMembers) |
            reinterpret_cast<std::uintptr_t>(t->typeName)) == 0;
}

// What assigning a fresh integer (an operator's result) leaves in a PlainScalarTarget.
inline void AssignInteger(Variant* t, long long n) {
    unsigned int const kept = t->flags.load(std::memory_order_relaxed) & kVarMakeReference;
    if (t->text) t->text->remove();
    t->type = kIntegerType;
    t->value.integer = n;
    t->flags.store(kept, std::memory_order_relaxed);
}

// Runs decoded steps from s->pc on while they apply. True when one ran and the run stopped elsewhere:
// s->pc is then the next instruction to run. False, with nothing changed but collected output
// flushed, when the step at s->pc does not apply now (also when it stopped applying on a later pass).
// The steps run no code of the page and never change the stack or the slots' list, so what they
// read of those is read once; collected output waits beside them until halt handling. Where a step
// may throw, s->pc is the instruction the plain path would be at.
// Each step goes on to the next through the table of its kind's places (no test of the range: a
// way out of it goes to an exit step). Made four times: the loops without appends keep the tighter form,
// and where the slots and constants the steps read are there, they are read without a check each.
template <bool Appends, bool Checked>
[[gnu::noinline]] bool RunDecodedSteps(OPExecState* s, PendingOutput& pending, DecodedLoops& d,
                                       VariableSites const& sites) {
    DecodedStep const* const steps = d.steps;
    unsigned int const from = d.from;
    // The steps' next and target are relative to from; go and jump are the byte offsets of the steps
    // there.
    unsigned int const first = s->pc - from;
    DecodedStep const* step = steps + first;
    if (step->kind == kPlainStep) return false;
    var_list_t_* const locals = s->locals;
    unsigned int const slots = locals->size();
    // The code's constants do not change while it runs either. Unless Checked, what the steps read is
    // there (RunDecoded saw it): the readers take it unchecked.
    unsigned int const constantCount = s->constants->size();
    var_ref_t_ const* const slot = slots ? &(*locals)[0] : nullptr;
    var_ref_t_ const* const constantSlot = constantCount ? s->constants->begin() : nullptr;
    auto const local = [slot, slots](std::uint32_t n) -> Variant* {
        if constexpr (Checked) {
            if (n >= slots) return nullptr;
        }
        return slot[n].Get();
    };
    auto const constant = [constantSlot, constantCount](std::uint32_t n) -> Variant* {
        if constexpr (Checked) {
            if (n >= constantCount) return nullptr;
        }
        return const_cast<Variant*>(constantSlot[n].Get());
    };
    // An output instruction's append when the value and the output are plain; false where the
    // plain path must append (the value model appends, or the value is missing).
    auto const output = [&](Variant* v, unsigned int at) {
        if (!v) return false;
        if (!s->output || Deep(v)->type == kNullType) return true;
        s->pc = at;
        s->currentInstruction = at;
        return CollectOutput(s, pending, v);
    };
    Variant* const top = s->stack.empty() ? nullptr : s->stack.back()->Get();
    unsigned int untilHaltCheck = d.untilHaltCheck;
    // The map constructors the map literals found, for this run's passes (OPMapConstructor).
    constexpr unsigned int kConstructors = 4;
    OPMapConstructor constructors[kConstructors];
    // The variables the named assignments found, by the step, for this run's later passes: no step
    // runs code of the page, so the variables' maps stay as they were and a name still stands for the
    // variable it found. Debug builds look the name up again at each use to hold the steps to that.
    constexpr unsigned int kKnownVariables = 8;
    struct KnownVariable {
        DecodedStep const* step = nullptr;
        Variant* var;
    } known[kKnownVariables];
    OpenText open;
    // Steps that may read a string or run the value model see it closed: the outputs, bindings,
    // inserts and plain steps; integer steps, tests, jumps and appends leave it open.
    auto const settle = [&] {
        if constexpr (Appends) {
            if (open.appended) open.Settle();
        }
    };
    auto const at = [steps](std::uint32_t offset) {
        return reinterpret_cast<DecodedStep const*>(reinterpret_cast<unsigned char const*>(steps) + offset);
    };
    // Where each kind runs, in the order of DecodedKind.
    static void* const kRun[] = {&&plain,          &&stepSlot,   &&loopTest,   &&loopTest,
                                 &&outputConstant, &&outputText, &&outputSlot, &&arithOutput,
                                 &&arithTest,      &&slotTest,   &&jumpAhead,  &&bindElement,
                                 &&insert,         &&appendText, &&assign,     &&leave};
    static_assert(sizeof kRun / sizeof kRun[0] == kStepKinds);
    unsigned int i;  // where the run stopped
#define ORVIK_GO_ON(offset)     \
    do {                        \
        step = at(offset);      \
        goto* kRun[step->kind]; \
    } while (false)
    goto* kRun[step->kind];

stepSlot : {
    Variant* const v = local(step->slot);
    if (!v || v->type != kIntegerType ||
        (v->flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached)))
        goto stop;
    // The step was decoded as an addition (of the negated constant for a subtraction).
    v->value.integer = static_cast<long long>(static_cast<unsigned long long>(v->value.integer) +
                                              static_cast<unsigned long long>(step->by));
    ORVIK_GO_ON(step->go);
}
loopTest : {
    // kLoopTest: the counter on the stack moves on and is held against the limit in the slot;
    // kIterateStep: the position in the slot moves on and is held against the count on the stack.
    Variant* const v = local(step->slot);
    if (!v || v->type != kIntegerType || !top || top->type != kIntegerType) goto stop;
    constexpr unsigned int kKept = kVarFrozenType | kVarFrozenValue | kVarTextCached;
    bool over;
    if (step->kind == kLoopTest) {
        if (top->flags.load(std::memory_order_relaxed) & kKept) goto stop;
        long long const n = static_cast<long long>(static_cast<unsigned long long>(top->value.integer) + 1);
        top->value.integer = n;
        over = n > v->value.integer;
    } else {
        if (v->flags.load(std::memory_order_relaxed) & kKept) goto stop;
        long long const n = static_cast<long long>(static_cast<unsigned long long>(v->value.integer) + 1);
        v->value.integer = n;
        over = top->value.integer < n;
    }
    if (over) ORVIK_GO_ON(step->go);
    // The state's flags (where the watchdog's abort lands) on every jump back, the session's
    // conditions (the request shut down) on every kHaltEvery-th.
    unsigned int const f = s->flags.load(std::memory_order_relaxed);
    if (!(f & (kExecAborted | kExecUnwinding | kExecFailed)) && untilHaltCheck) [[likely]] {
        --untilHaltCheck;
        ORVIK_GO_ON(step->jump);
    }
    untilHaltCheck = DecodedLoops::kHaltEvery - 1;
    if (OPHalted(s)) [[unlikely]] {
        if constexpr (Appends) open.Close();
        pending.Flush();
        d.untilHaltCheck = untilHaltCheck;
        // As the plain jump leaves it: on the instruction before the target, at the jump.
        s->currentInstruction = from + step->next - kJumpLength;
        s->pc = from + step->target - 1;
        OPHandleHalt(s, nullptr);
        ++s->pc;
        return true;
    }
    ORVIK_GO_ON(step->jump);
}
appendText : {
    if constexpr (!Appends) {
        goto stop;
    } else {
        // Only integer steps ran since the string was opened: it is still the plain writable string it
        // was.
        Variant* const v = local(step->slot);
        if (!v || !((v == open.owner && open.Append(step->chars, step->length)) ||
                    AppendStep(s, pending, open, *step, v)))
            goto stop;
        ORVIK_GO_ON(step->go);
    }
}
outputText : {
    settle();
    // As CollectOutput collects the constant, with its text taken when it was decoded.
    if (s->output) {
        Variant* const c = constant(step->index);
        Variant* const t = CollectTarget(s, pending);
        if (!c || !t || c == t) goto stop;
        // No parent and no members: one test of the three links.
        if (reinterpret_cast<std::uintptr_t>(c->ParentLink()) |
            reinterpret_cast<std::uintptr_t>(LoadedLink(c->dataMembers)) |
            reinterpret_cast<std::uintptr_t>(LoadedLink(c->tagMembers)))
            goto stop;
        s->pc = from + step->next - 1;
        s->currentInstruction = from + step->next - 1;
        CollectText(pending, t, step->chars, step->length);
    }
    ORVIK_GO_ON(step->go);
}
outputConstant:
    settle();
    if (!output(constant(step->index), from + step->next - 1)) goto stop;
    ORVIK_GO_ON(step->go);
outputSlot:
    settle();
    if (!output(local(step->slot), from + step->next - 1)) goto stop;
    ORVIK_GO_ON(step->go);
arithOutput : {
    settle();
    Variant* const l = local(step->slot);
    Variant* const r = step->constant ? constant(step->index) : local(step->slot2);
    if (!l || !r || !s->output) goto stop;
    Variant const* const a = Deep(l);
    Variant const* const b = Deep(r);
    long long n;
    if (a->type != kIntegerType || b->type != kIntegerType ||
        !IntegerArithmetic(step->op, a->value.integer, b->value.integer, n))
        goto stop;
    s->pc = from + step->next - 1;
    s->currentInstruction = from + step->next - 1;
    if (!CollectInteger(s, pending, n)) goto stop;
    ORVIK_GO_ON(step->go);
}
arithTest : {
    Variant* const l = local(step->slot);
    if (!l) goto stop;
    Variant const* const a = Deep(l);
    long long n;
    bool truth = false;
    if (a->type != kIntegerType || !IntegerArithmetic(step->op, a->value.integer, step->by, n)) goto stop;
    IntegerTest(step->test, n, step->against, truth);
    ORVIK_GO_ON(truth == step->onTrue ? step->jump : step->go);
}
slotTest : {
    Variant* const l = local(step->slot);
    Variant* const r = step->constant ? nullptr : local(step->slot2);
    if (!l || (!step->constant && !r)) goto stop;
    Variant const* const a = Deep(l);
    Variant const* const b = r ? Deep(r) : nullptr;
    if (a->type != kIntegerType || (b && b->type != kIntegerType)) goto stop;
    bool truth = false;
    IntegerTest(step->op, a->value.integer, b ? b->value.integer : step->by, truth);
    ORVIK_GO_ON(truth == step->onTrue ? step->jump : step->go);
}
jumpAhead:
    ORVIK_GO_ON(step->jump);
bindElement : {
    settle();
    Variant* target;
    Variant* referent;
    if (!BindingOf(s, step->slot, step->slot2, step->slot3, target, referent)) goto stop;
    unsigned int const position = static_cast<unsigned int>(step - steps);
    s->pc = from + position + 11;
    s->currentInstruction = from + position + 11;
    target->SetReference(referent);
    if (OPHalted(s)) [[unlikely]] {
        pending.Flush();
        d.untilHaltCheck = untilHaltCheck;
        HandleHalt(s);
        ++s->pc;
        return true;
    }
    ORVIK_GO_ON(step->go);
}
insert : {
    settle();
    Variant* const value = local(step->slot2);
    var_list_t_* const list = PlainInsertList(s, local(step->slot), value);
    if (!list) goto stop;
    unsigned int const position = static_cast<unsigned int>(step - steps);
    s->pc = from + position + 8;
    s->currentInstruction = from + position + 8;
    OPInsertCopy(s, list, list->size(), *value);
    ORVIK_GO_ON(step->go);
}
assign : {
    settle();
    auto const position = [steps, &step] { return static_cast<unsigned int>(step - steps); };
    if (pending.length) {
        s->pc = from + position();
        s->currentInstruction = from + position();
        pending.Flush();
    }
    Variant* var;
    if (step->op) {
        // The variable through the entry its look-up found before, saved in its slot then.
        // Remembered only once found in its slot: no step changes a slot's handle, so the variable
        // stays there for the run's later passes.
        KnownVariable& k = known[step->slot % kKnownVariables];
        if (k.step == step) {
            var = k.var;
#ifndef NDEBUG
            if (FoundNow(s, step->op, constant(step->index)) != var || local(step->slot) != var) std::abort();
#endif
        } else {
            SessionInfo* const owner = step->op == bc_pushpagevarc ? PageSession(s->session) : s->session;
            Variant const* const name = constant(step->index);
            var = name ? sites.Find(name, owner) : nullptr;
            if (!var || local(step->slot) != var) goto stop;
            k = KnownVariable{step, var};
        }
    } else {
        var = local(step->slot);
        if (!var) goto stop;
    }
    Variant* const target = AssignTarget(var);
    Term const* const terms = step->terms;
    unsigned int const n = static_cast<unsigned int>(step->length);
    Variant* values[2 * var_hash_map_t_::kCompact];
    auto const value = [local, constant](Term const& term) -> Variant* {
        return term.form == kTermSlot ? local(term.slot) : constant(term.index);
    };
    // What RunFusedBinary takes as an integer operand.
    auto const integer = [local, constant, value](Term const& term, long long& out) {
        Variant* v = nullptr;
        switch (term.form) {
            case kTermSlot:
            case kTermConstant:
                v = value(term);
                break;
            case kTermElement: {
                Variant* const container = local(term.slot);
                Variant const* const at = constant(term.index);
                if (!container || !at || at->type != kIntegerType) return false;
                Variant const* const array = Deep(container);
                auto const* list = static_cast<var_list_t_ const*>(array->value.payload);
                long long const k = at->value.integer;
                if (array->type != kArrayType || !list || k < 1 ||
                    static_cast<unsigned long long>(k) > list->size())
                    return false;
                v = list->PeekBegin()[k - 1].Get();
                break;
            }
            case kTermSize:
                return SizeOf(local(term.slot), out);
        }
        if (!v) return false;
        Variant const* const d = Deep(v);
        if (d->type != kIntegerType) return false;
        out = d->value.integer;
        return true;
    };
    s->pc = from + step->target;
    s->currentInstruction = from + step->target;
    switch (step->test) {
        case kAssignValue: {
            Variant* const v = value(terms[0]);
            if (!v || !OPCopiesPlainly(v) || !PlainScalarTarget(target)) goto stop;
            OPAssignPlainScalar(s, target, v);
            break;
        }
        case kAssignSum: {
            long long sum, term;
            if (!integer(terms[0], sum)) goto stop;
            for (unsigned int k = 1; k < n; ++k) {
                if (!integer(terms[k], term)) goto stop;
                // Most chains add: that without the table of the operators.
                if (terms[k].op == bc_add) [[likely]]
                    sum = static_cast<long long>(static_cast<unsigned long long>(sum) +
                                                 static_cast<unsigned long long>(term));
                else if (!IntegerArithmetic(terms[k].op, sum, term, sum))
                    goto stop;
            }
            if (!PlainScalarTarget(target)) goto stop;
            AssignInteger(target, sum);
            break;
        }
        case kAssignArray:
            if (!RefillArrayFrom(s, target, n, [value, terms](unsigned int k) { return value(terms[k]); }))
                goto stop;
            break;
        case kAssignMap: {
            for (unsigned int k = 0; k < n; ++k)
                if (!(values[k] = value(terms[k]))) goto stop;
            Variant* const name = constant(step->slot3);
            if (!name ||
                !OPRefillMap(s, name, target, values, n / 2, &constructors[position() % kConstructors]))
                goto stop;
            break;
        }
    }
    ORVIK_GO_ON(step->go);
}
#undef ORVIK_GO_ON
leave:
    // Out of the range: where to is the exit's next.
    i = step->next;
    goto done;
plain:
    settle();
stop:
    i = static_cast<unsigned int>(step - steps);
done:
    d.untilHaltCheck = untilHaltCheck;
    s->pc = from + i;
    s->currentInstruction = from + i;
    return i != first;
}

inline bool RunDecoded(OPExecState* s, PendingOutput& pending, DecodedLoops& d, VariableSites const& sites) {
    if (s->code != d.code || s->end != d.end || s->constants != d.constants) return false;
    // The steps read slots unchecked: a slot a removal left behind is put right first (one emptied
    // stops the step that reads it).
    if (s->slotsSeen != MapRemovals()) RenewSlots(s);
    // The slots a code uses are made as it first saves them: a loop's range may read slots that a
    // later loop makes, and runs checked until they are there.
    if (s->locals->size() < d.slotsRead || s->constants->size() < d.constantsRead)
        return d.appends ? RunDecodedSteps<true, true>(s, pending, d, sites)
                         : RunDecodedSteps<false, true>(s, pending, d, sites);
    return d.appends ? RunDecodedSteps<true, false>(s, pending, d, sites)
                     : RunDecodedSteps<false, false>(s, pending, d, sites);
}

// A direct call whose body runs in its caller's loop (OPEnterArgs): the call, the loops of the
// caller's code, which the body's run leaves aside, and the body's own.
struct LoopFrame {
    LoopFrame* below = nullptr;
    DecodedLoops* callerLoops = nullptr;
    unsigned int depth = 0;
    OPDirectCall call;
    DecodedLoops loops;
};

// The frames a thread keeps for its next calls, freed with its root (OPFreeSpareFrames).
thread_local LoopFrame* tSpareFrames = nullptr;
thread_local unsigned int tSpareFrameCount = 0;
constexpr unsigned int kSpareFrameCap = 256;

LoopFrame* TakeFrame() {
    LoopFrame* f = tSpareFrames;
    if (!f) return new LoopFrame;
    tSpareFrames = f->below;
    --tSpareFrameCount;
    return f;
}

// A frame whose call has ended (OPLeaveDirect, OPDropDirect).
void GiveBackFrame(LoopFrame* f) noexcept {
    if (tSpareFrameCount >= kSpareFrameCap) {
        delete f;
        return;
    }
    DecodedLoops const& d = f->loops;
    // Most bodies decode no loop and find none kept: their loops are still as new.
    // One test of all the fields together: a branch for each costs more than the loads.
    std::uintptr_t const any =
        reinterpret_cast<std::uintptr_t>(d.steps) | reinterpret_cast<std::uintptr_t>(d.own.get()) |
        reinterpret_cast<std::uintptr_t>(d.keeper) | static_cast<unsigned int>(d.builds) | d.fits |
        d.misfits | d.nextStart | d.jumps[0];
    if (any) f->loops = DecodedLoops{};
    f->below = tSpareFrames;
    tSpareFrames = f;
    ++tSpareFrameCount;
}

// On the way out of an exception: every call whose body runs in the loop is let go, innermost first.
void DropFrames(LoopFrame*& frames) noexcept {
    while (LoopFrame* f = frames) {
        frames = f->below;
        OPDropDirect(f->call);
        GiveBackFrame(f);
    }
}

// The innermost direct call ends (its body stopped): its caller, answered, goes on after the call
// instruction, with its own loops.
// `s` is the caller from the start: an exception of the call's end is the caller's.
void LeaveFrame(LoopFrame*& frames, DecodedLoops*& decoded, OPExecState*& s) {
    LoopFrame* const f = frames;
    frames = f->below;
    decoded = f->callerLoops;
    s = f->call.caller;
    struct Back {
        LoopFrame* f;
        ~Back() { GiveBackFrame(f); }
    } const back{f};
    OPLeaveDirect(f->call);
    ++s->pc;
}

// Where the call by position is whose name a constant pushed just before `at` would be, when each of
// its one or two arguments between is a slot or a constant, alone or with a constant added or
// subtracted: those push only their own operands, touch nothing below them on the stack and hold no
// jump, so the call can take its name from the code instead of the stack. 0 for any other code.
inline unsigned int CallNameAt(unsigned char const* code, unsigned int at, unsigned int end) {
    for (unsigned int argument = 0; argument < 2; ++argument) {
        if (at + 3ull <= end && code[at] == bc_lpush)
            at += 3;
        else if (at + 2ull <= end && code[at] == bc_pushconst1)
            at += 2;
        else
            return 0;
        if (at + 3ull <= end && code[at] == bc_pushconst1 &&
            (code[at + 2] == bc_add || code[at + 2] == bc_sub))
            at += 3;
        if (at >= end) return 0;
        if (code[at] == (argument == 0 ? bc_execp1 : bc_execp2)) return at;
    }
    return 0;
}

// Whether each left operand of an added or subtracted constant among the arguments from `at` up to
// the call at `call` (as CallNameAt found them) holds a scalar: an operator on anything else may run
// a type's own member, whose failure a protect can handle, the run going on behind the protect with
// what was pushed before the failure left on the stack, and the call not begun.
[[gnu::noinline]] bool ScalarOperands(OPExecState* s, unsigned int at, unsigned int call) {
    unsigned char const* code = s->code;
    while (at < call) {
        unsigned int const operand = at;
        at += code[at] == bc_lpush ? 3 : 2;
        if (at < call && code[at] == bc_pushconst1 && (code[at + 2] == bc_add || code[at + 2] == bc_sub)) {
            Variant* v = nullptr;
            if (code[operand] == bc_lpush) {
                std::uint32_t const slot = Read16(code + operand + 1);
                if (slot < s->locals->size()) v = (*s->locals)[slot].Get();
            } else if (code[operand + 1] < s->constants->size()) {
                v = (*s->constants)[code[operand + 1]].Get();
            }
            if (!v || !IsPlainScalar(v)) return false;
            at += 3;
        }
    }
    return true;
}

// "lpush S; pushconst1 C; add|sub" at `at` with an integer in the slot and an integer constant: the
// result pushed as FusedSlotOperator pushes it, with pc on the operator. False, nothing done, for
// anything else.
[[gnu::noinline]] bool PushSlotSum(OPExecState* s, unsigned int at) {
    unsigned char const* code = s->code;
    std::uint32_t const slot = Read16(code + at + 1);
    std::uint32_t const index = code[at + 4];
    // A slot a removal may have left behind is put right by its own instruction.
    if (slot >= s->locals->size() || index >= s->constants->size() || s->slotsSeen != MapRemovals())
        return false;
    Variant const* const left = (*s->locals)[slot].Get();
    Variant const* const right = (*s->constants)[index].Get();
    long long n;
    if (!left || !right || left->type != kIntegerType || right->type != kIntegerType ||
        !IntegerArithmetic(code[at + 5], left->value.integer, right->value.integer, n))
        return false;
    s->pc = at + 5;
    s->currentInstruction = at + 5;
    Variant* const result = OPPushNew(s);
    result->type = kIntegerType;
    result->value.integer = n;
    return true;
}

// A body run in its caller's loop takes no stack of its own: each is charged what a nested run of
// the dispatch loop takes, so that recursion meets the stack's bound at the depth it always did.
constexpr std::uintptr_t kDirectCallStack = 2450;

}  // namespace

void OPFreeSpareFrames() noexcept {
    while (LoopFrame* f = tSpareFrames) {
        tSpareFrames = f->below;
        delete f;
    }
    tSpareFrameCount = 0;
}

bool OPBodyRange(OPExecState* body, unsigned int& from, unsigned int& to) {
    OPExecState* tag = body->parent;
    OPExecState* outer = tag ? tag->parent : nullptr;
    if (!outer || outer->stack.empty() || outer->code != body->code) return false;
    Variant* mark = outer->stack.back()->Get();
    if (!mark || mark->type != kIntegerType) return false;
    long long const last = mark->value.integer;
    if (last < 4 || static_cast<unsigned long long>(last) >= body->end) return false;
    unsigned char const* at = body->code + last - 4;
    if (*at != bc_ctrlpc) return false;
    long long const stop = last + 1 + ReadOffset(at + 1);
    if (stop < last + 1) return false;
    from = static_cast<unsigned int>(last + 1);
    to = static_cast<unsigned int>(stop);
    return true;
}

void OPRaiseFailure(OPExecState* s, int code, icu::UnicodeString const& message, bool codeFirst) {
    OPNeedCallScope(s);
    if (SessionInfo* session = s->session) {
        icu::UnicodeString text(message);
        if (codeFirst) session->SetResultCode(code);
        session->SetResultMessage(text.getTerminatedBuffer());
        if (!codeFirst) session->SetResultCode(code);
    }
    s->flags.fetch_or(kExecFailed);
    OPHandleFailure(s, nullptr);
}

void OPDropRendering(Variant* v) {
    EmptyText(*v->text);
}

void OPPushSharedRest(OPExecState* s, Variant* v) {
    OPHeldRef held(s);
    if (v) v->Retain();
    held.r->Adopt(v);
    held.Push();
}

Variant* OPPushNewRest(OPExecState* s) {
    OPHeldRef held(s);
    Variant* v = OPNewValue(s);
    v->Retain();
    held.r->Adopt(v);
    held.Push();
    return v;
}

void OPReleaseRefRest(OPExecState* s, var_ref_t_* r, Variant* v) {
    // Without a value the inline release just found the pool full; a destroy hook of the value may
    // have made room.
    if (v) {
        ReleaseVariant(s, &v);
        std::vector<var_ref_t_*>* pool = s->referencePool;
        if (pool && OPPoolHasRoom(*pool, kReferencePoolCap)) {
            pool->push_back(r);
            return;
        }
    }
    ReleaseVariantRef(s, &r);
}

bool OPHaltTest(OPExecState* s, OPExecState* inner) {
    if (!OPHalted(s)) return false;
    unsigned int const f = s->flags.load();
    if (f & kExecAborted)
        OPHandleAbort(s, inner);
    else if (f & kExecFailed)
        OPHandleFailure(s, inner);
    return true;
}

void OPExecuteBytes(OPExecState* s) {
    if (!s || !s->code || !s->constants || !s->session || s->pc > s->end) {
        if (!s) throw OPRuntimeException("state was not valid", -1);
        OPThrow(s, u"state was not valid", -1);
    }
    OPMakeSharedValues();
    std::uintptr_t const here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t const floor = StackFloor();
    if (here < floor) {
        OPRaiseFailure(s, kErrOutOfStack, NestingLimitMessage(s), true);
        return;
    }
    // What the direct calls whose bodies run in this loop may take of the stack.
    std::uintptr_t const stackRoom = floor ? here - floor : UINTPTR_MAX;
    s->InsureLocals();
    if (s->codeLimitOf != s->code) {
        s->codeLimitOf = s->code;
        s->codeLimit = s->end;
    } else if (s->end > s->codeLimit) {
        s->codeLimit = s->end;
    }
    OPTemps t;
    if (s->pc >= s->end) return;
    PendingOutput pending;
    DecodedLoops first;
    // The loops of the code that runs now: a direct call's body has its own (LoopFrame).
    DecodedLoops* decoded = &first;
    VariableSites sites;
    // Loops decoded by earlier runs of the code, when its code object keeps them.
    if (Variant const* v = s->codeValue; v && v->type == kCodeType && v->value.payload) {
        auto const* code = static_cast<var_code_t_ const*>(v->value.payload);
        if (code->Kept()) {
            decoded->keeper = code;
            UseKept(s, *decoded, 0, 0, true);
        }
    }

    // The direct calls whose bodies run in this loop, innermost first; `leaving`: the innermost
    // body's run was stopped by a failure it took, as a nested run of the loop would have returned.
    LoopFrame* frames = nullptr;
    bool leaving = false;
    // A call by position whose name was not pushed (CallNameAt): where its instruction is, the state
    // running it and the name constant. Forgotten whenever the running state changes.
    unsigned int namedCallAt = 0;
    OPExecState* namedCallState = nullptr;
    Variant* namedCallName = nullptr;
    // The call by position about to begin: its count of arguments and its name when not pushed.
    unsigned int callCount = 0;
    Variant* callName = nullptr;
resume:
    namedCallAt = 0;
    try {
        if (leaving) {
            leaving = false;
            LeaveFrame(frames, decoded, s);
        }
    next:
        while (s->pc < s->end) {
            unsigned int const pc = s->pc;
            s->currentInstruction = pc;
            unsigned char const op = s->code[pc];
            // Decoded steps start at lpush, pushconst, ctrl, addpre or dup and are looked for there only.
            if (pending.length && !KeepsPendingOutput(s, pc, op) && !decoded->HasStep(pc)) pending.Flush();
            switch (op) {
                case bc_noop:
                    std::printf("bc_noop\n");
                    break;
                case bc_output:
                    Output(s, pending, OPPopValue(s, t));
                    break;

                // ---- Variables.
                case bc_pushglobalvar:
                case bc_pushpagevar:
                case bc_pushlocalvar:
                case bc_pushpagevarc:
                case bc_pushlocalvarc:
                    if (PushNamedVariable(s, op, OPPopValue(s, t))) KeepNoSiteCopy(s);
                    break;

                // ---- Constants and literals.
                case bc_pushconst1:
                case bc_pushconst2:
                case bc_pushconst4: {
                    if (decoded->HasStep(pc)) {
                        if (RunDecoded(s, pending, *decoded, sites)) continue;
                        pending.Flush();
                    }
                    int const bytes = op == bc_pushconst1 ? 1 : op == bc_pushconst2 ? 2 : 4;
                    unsigned char const* operand = Operand(s, pc, 1 + bytes);
                    std::uint32_t const index = op == bc_pushconst1   ? operand[0]
                                                : op == bc_pushconst2 ? Read16(operand)
                                                                      : opReadBE(operand, 4);
                    if (index >= s->constants->size()) Illegal(s);
                    Variant* constant = (*s->constants)[index].Get();
                    unsigned int const next = pc + 1 + bytes;
                    // The fused forms each begin with their own instruction after the constant.
                    unsigned char const following = next < s->end ? s->code[next] : std::uint8_t{bc_noop};
                    if (kBinaryKinds[following]) {
                        if (constant && ConstantTestBranch(s, pending, next, constant, t)) break;
                        // A constant right operand is handed to its operator without a push.
                        if (constant && !s->stack.empty() && IsPlainScalar(constant)) {
                            var_ref_t_* leftRef = OPPop(s, t);
                            RunFusedBinary(s, pending, next, leftRef, OPValueOf(s, leftRef), constant);
                            break;
                        }
                    } else if (following == bc_output) {
                        if (FusedOutput(s, pending, next, constant)) break;
                    } else if (following == bc_pusharray) {
                        // The text call's argument is a constant (TextCallOutput).
                        if (next + 1 < s->end &&
                            (s->code[next + 1] == bc_pushconst1 || s->code[next + 1] == bc_pushconst2)) {
                            if (FusedTextCall(s, pending, pc)) break;
                            pending.Flush();
                        }
                    } else if (constant && IsVariablePush(following)) {
                        // A variable named by a constant is looked up without pushing the name.
                        s->pc = next;
                        s->currentInstruction = next;
                        if (PushNamedVariable(s, following, constant, &sites)) KeepNoSiteCopy(s);
                        break;
                    } else if ((following == bc_lpush || following == bc_pushconst1) && constant &&
                               constant->type == kStringType && !decoded->Covers(pc)) {
                        // The name of a call by position with plain arguments: the call takes it here.
                        if (unsigned int const call = CallNameAt(s->code, next, s->end)) {
                            // The commonest argument, a slot's integer and a constant added or
                            // subtracted, is made here and the call begun without going round the
                            // loop for either.
                            if (call == next + 6 && following == bc_lpush && !pending.length &&
                                !decoded->Covers(next) && PushSlotSum(s, next)) {
                                s->pc = call;
                                s->currentInstruction = call;
                                callCount = 1;
                                callName = constant;
                                goto call_by_position;
                            }
                            // The others run instruction by instruction, so only where none can
                            // fail: a failure handled goes on behind its protect, the call not made.
                            if (ScalarOperands(s, next, call)) {
                                namedCallAt = call;
                                namedCallState = s;
                                namedCallName = constant;
                                s->pc = pc + bytes;
                                break;
                            }
                        }
                    }
                    OPPushShared(s, constant);
                    s->pc = pc + bytes;
                    break;
                }
                case bc_pushnull:
                    OPPushNew(s);
                    break;
                case bc_pushtrue:
                    OPPushNew(s)->SetBool(true);
                    break;
                case bc_pushfalse:
                    OPPushNew(s)->SetBool(false);
                    break;
                case bc_pushinteger:
                    OPPushNew(s)->SetInt64(0);
                    break;

                // ---- Operators.
                case bc_add:
                case bc_addasn:
                case bc_sub:
                case bc_subasn:
                case bc_div:
                case bc_divasn:
                case bc_mul:
                case bc_mulasn:
                case bc_mod:
                case bc_modasn:
                case bc_tsteq:
                case bc_tstlt:
                case bc_tstgt:
                case bc_tstlteq:
                case bc_tstgteq:
                case bc_tstneq:
                case bc_tstct:
                case bc_assign:
                case bc_assignprod:
                case bc_tststricteq:
                case bc_tstnotstricteq:
                case bc_tstnotct: {
                    // An assignment may move what only its popped operand holds (ExecBinaryOp); the
                    // other operators take the fused forms with their operands popped.
                    if (op == bc_assign || s->stack.size() < 2) {
                        ExecBinaryOp(s, static_cast<opByteCode_t>(op));
                        break;
                    }
                    if (StackArithmetic(s, pc, t)) break;
                    Variant* right = OPPopValue(s, t);
                    var_ref_t_* leftRef = OPPop(s, t);
                    RunFusedBinary(s, pending, pc, leftRef, OPValueOf(s, leftRef), right);
                    break;
                }
                case bc_ref:
                    if (FusedBindReference(s, pc, t)) break;
                    ExecUnaryRHSOp(s, static_cast<opByteCode_t>(op));
                    break;
                case bc_not:
                case bc_pos:
                case bc_neg:
                    ExecUnaryRHSOp(s, static_cast<opByteCode_t>(op));
                    break;
                case bc_addpst:
                case bc_subpst:
                    ExecUnaryLHSOp(s, static_cast<opByteCode_t>(op));
                    break;
                case bc_addpre: {
                    if (decoded->HasStep(pc)) {
                        if (RunDecoded(s, pending, *decoded, sites)) continue;
                        pending.Flush();
                    }
                    if (FusedLoopTest(s, pending, pc)) break;
                    pending.Flush();
                    Variant* v = OPValueOf(s, OPTop(s));
                    Variant* target = Deep(v);
                    if (v->type == kDecimalType) {
                        if (target->type == kStringType)
                            OPAppendText(s, target, FormattedOne(true));
                        else
                            target->SetDouble(target->GetDouble() + 1.0, 0);
                    } else if (target->type == kStringType) {
                        OPAppendText(s, target, FormattedOne(false));
                    } else {
                        target->SetInt64(target->GetInt64() + 1);
                    }
                    break;
                }
                case bc_subpre: {
                    Variant* v = OPValueOf(s, OPTop(s));
                    if (v->type == kDecimalType)
                        v->SetDouble(v->GetDouble() - 1.0, 0);
                    else
                        v->SetInt64(v->GetInt64() - 1);
                    break;
                }

                // ---- Calls.
                case bc_exec:
                case bc_execp:
                case bc_execl:
                case bc_execlp:
                    OPExecTag(s, static_cast<opByteCode_t>(op), t);
                    break;
                case bc_execmap:
                    OPExecMap(s, t);
                    break;
                case bc_execp1:
                case bc_execp2: {
                    callCount = op == bc_execp1 ? 1 : 2;
                    callName = namedCallAt == pc && namedCallState == s ? namedCallName : nullptr;
                call_by_position:
                    namedCallAt = 0;
                    LoopFrame* f = TakeFrame();
                    OPExecState* callee;
                    try {
                        callee = OPEnterArgs(s, callCount, t, f->call, callName);
                    } catch (...) {
                        // A call made in OPEnterArgs that threw leaves its argument array here.
                        f->call.given.array.Remove(s);
                        GiveBackFrame(f);
                        throw;
                    }
                    if (!callee) {
                        GiveBackFrame(f);
                        break;
                    }
                    // The body runs here until it stops; its call ends below the loop.
                    f->below = frames;
                    f->depth = frames ? frames->depth + 1 : 1;
                    f->callerLoops = decoded;
                    frames = f;
                    decoded = &f->loops;
                    s = callee;
                    // A call that runs nothing (halted at its start) is refused nothing either.
                    auto const* code = static_cast<var_code_t_ const*>(s->codeValue->value.payload);
                    if (s->pc >= s->end) {
                    } else if (f->depth * kDirectCallStack >= stackRoom) {
                        OPRaiseFailure(s, kErrOutOfStack, NestingLimitMessage(s), true);
                        s->pc = s->end;
                    } else if (code->Kept()) {
                        decoded->keeper = code;
                        UseKept(s, *decoded, 0, 0, true);
                    }
                    continue;
                }
                case bc_execmember:
                case bc_execmemberp:
                    OPExecMember(s, static_cast<opByteCode_t>(op), t);
                    break;
                case bc_execchildren:
                    OPExecChildren(s);
                    break;
                case bc_pushtag:
                    OPPushTagValue(s, t);
                    break;
                case bc_pushmember:
                    OPPushMemberValue(s, t);
                    break;
                case bc_execsize:
                case bc_execget:
                case bc_execget2:
                case bc_execfirst:
                case bc_execsecond:
                case bc_execinsert:
                    OPExecShortcut(s, static_cast<opByteCode_t>(op), t);
                    break;

                // ---- Containers under construction.
                case bc_pusharray: {
                    if (unsigned char const shape = LiteralAt(s, pc);
                        shape != kNoLiteral &&
                        (shape == kArrayLiteral ? FusedArrayAssign(s, pc, t) : FusedMapAssign(s, pc, t)))
                        break;
                    OPHeldRef r(s);
                    r.r->Set(NewParamArray(s), s);
                    r.Push();
                    break;
                }
                case bc_appendarray: {
                    Variant* v = OPPopValue(s, t);
                    Variant* array = ContainerTarget(s, kArrayType);
                    AppendCopy(s, static_cast<var_list_t_*>(array->value.payload), v);
                    break;
                }
                case bc_appendarrayref: {
                    var_ref_t_* r = OPPop(s, t);
                    Variant* v = OPValueOf(s, r);
                    Variant* array = ContainerTarget(s, kArrayType);
                    auto* list = static_cast<var_list_t_*>(array->value.payload);
                    if (v->flags.load() & kVarConstant)
                        AppendCopy(s, list, v);
                    else
                        list->push_back(s, *r);
                    break;
                }
                case bc_pushpair: {
                    Variant* y = OPPopValue(s, t);
                    Variant* x = OPPopValue(s, t);
                    Variant* side[2] = {x, y};
                    var_ref_t_ parts[2];
                    for (int i = 0; i < 2; ++i) {
                        if (side[i]->flags.load() & kVarMakeReference) {
                            parts[i].Set(Deep(side[i]), s);
                            side[i]->flags.fetch_and(~kVarMakeReference);
                        } else {
                            parts[i].Set(NewVariant(s), s);
                            parts[i]->OpAssign(s, *side[i]);
                        }
                    }
                    OPPushNew(s)->SetPair(s, parts[0].Get(), parts[1].Get());
                    parts[0].Remove(s);
                    parts[1].Remove(s);
                    break;
                }
                case bc_appendentry: {
                    // A name and its value, shared as bc_pushpairref shares them, without the pair.
                    var_ref_t_* y = OPPop(s, t);
                    var_ref_t_* x = OPPop(s, t);
                    OPValueOf(s, y);
                    OPValueOf(s, x);
                    auto* list = static_cast<var_list_t_*>(ContainerTarget(s, kArrayType)->value.payload);
                    list->push_back(s, *x);
                    list->push_back(s, *y);
                    break;
                }
                case bc_pushpairref: {
                    var_ref_t_* y = OPPop(s, t);
                    var_ref_t_* x = OPPop(s, t);
                    OPValueOf(s, y);
                    OPValueOf(s, x);
                    Variant* pair = OPPushNew(s);
                    pair->SetPair(s, *x, *y);
                    break;
                }
                case bc_pushmap:
                    OPPushNew(s)->SetType(kMapType, s);
                    break;
                case bc_insertmap: {
                    Variant* p = Deep(OPPopValue(s, t));
                    Variant* mapValue = ContainerTarget(s, kMapType);
                    if (p->type != kPairType) OPThrow(s, u"type mismatch", -1);
                    auto* pair = static_cast<var_pair_t_*>(p->value.payload);
                    auto* map = static_cast<var_hash_map_t_*>(mapValue->value.payload);
                    if (!pair || !map) OPThrow(s, u"type mismatch", -1);
                    Variant* value = pair->second.AssureVar(s);
                    icu::UnicodeString const key(*pair->first.AssureVar(s)->GetStringT(s));
                    var_ref_t_& entry = map->insert(key).first->second;
                    entry.AssureVar(s)->OpAssign(s, *value);
                    break;
                }

                // ---- Jumps, returns, failures.
                case bc_return:
                    Return(s, t);
                    break;
                case bc_ctrlif:
                case bc_ctrlifnot: {
                    std::int32_t const offset = ReadOffset(Operand(s, pc, kJumpLength));
                    bool const cond = OPPopValue(s, t)->GetBool();
                    s->pc = pc + 4;
                    if (cond == (op == bc_ctrlif)) Jump(s, pc, offset);
                    break;
                }
                case bc_ctrl:
                    if (decoded->HasStep(pc)) {
                        if (RunDecoded(s, pending, *decoded, sites)) continue;
                        pending.Flush();
                    }
                    Jump(s, pc, ReadOffset(Operand(s, pc, kJumpLength)));
                    break;
                case bc_ctrl2: {
                    std::int32_t const offset = ReadOffset(Operand(s, pc, kJumpLength));
                    long long const next = static_cast<long long>(pc) + kJumpLength + offset;
                    if (next < 0 || next > static_cast<long long>(s->codeLimit)) Illegal(s);
                    s->pc = pc + 4;
                    unsigned int const target = static_cast<unsigned int>(next - 1);
                    // A loop continue inside a container body leaves the body like a loop abort.
                    if ((s->flags.load() & kExecNestedBody) &&
                        LeavesBody(s, static_cast<unsigned long long>(next)))
                        LeaveBodiesAndJump(s, target);
                    else
                        OPHandleCtrl(s, offset);
                    if (offset < 0 && s->WasHalted()) OPHandleHalt(s, nullptr);
                    break;
                }
                case bc_ctrlpc: {
                    std::int32_t const offset = ReadOffset(Operand(s, pc, kJumpLength));
                    OPPushNew(s)->SetInt64(pc + 4);
                    s->pc = pc + 4;
                    Jump(s, pc, offset);
                    break;
                }
                case bc_loopabort2: {
                    std::int32_t const offset = ReadOffset(Operand(s, pc, kJumpLength));
                    long long const next = static_cast<long long>(pc) + kJumpLength + offset;
                    if (next < 0 || next > static_cast<long long>(s->codeLimit)) Illegal(s);
                    s->pc = pc + 4;
                    LeaveBodiesAndJump(s, static_cast<unsigned int>(next - 1));
                    break;
                }
                case bc_loopabort:
                    LoopAbort(s);
                    break;
                case bc_returncontainer:
                    s->pc = s->end - 1;
                    break;
                case bc_fail: {
                    Variant* message = OPPopValue(s, t);
                    Variant* code = OPPopValue(s, t);
                    OPRaiseFailure(s, static_cast<int>(code->GetInt64()),
                                   icu::UnicodeString(message->GetString(s)), true);
                    break;
                }
                case bc_failclear:
                    s->flags.fetch_and(~kExecFailed);
                    if (s->session) {
                        s->session->SetResultCode(0);
                        s->session->SetResultMessage(u"");
                    }
                    break;
                case bc_abort:
                    OPHandleAbort(s, nullptr);
                    break;
                case bc_encode:
                    Encode(s, *Operand(s, pc, 2), t);
                    s->pc = pc + 1;
                    break;
                case bc_dumpcode:
                    DumpCode(s);
                    break;

                // ---- Stack and call context.
                case bc_pushparms:
                    OPPushShared(s, s->params);
                    break;
                case bc_pushself: {
                    OPExecState* at = s;
                    while (at && !at->self) at = at->parent;
                    OPPushShared(s, at ? at->self : nullptr);
                    break;
                }
                case bc_dup:
                    if (decoded->HasStep(pc)) {
                        if (RunDecoded(s, pending, *decoded, sites)) continue;
                        pending.Flush();
                    }
                    if (FusedIterateStep(s, pending, pc)) break;
                    pending.Flush();
                    OPPushShared(s, OPTop(s)->Get());
                    break;
                case bc_dup2: {
                    if (s->stack.size() < 2) OPThrow(s, u"not enough operands on the stack", -1);
                    var_ref_t_* a = s->stack[s->stack.size() - 2];
                    var_ref_t_* b = s->stack[s->stack.size() - 1];
                    a->AssureVar(s);
                    b->AssureVar(s);
                    OPPushShared(s, a->Get());
                    OPPushShared(s, b->Get());
                    break;
                }
                case bc_pop:
                    OPPopValue(s, t);
                    break;
                case bc_pop2:
                    OPPopValue(s, t);
                    OPPopValue(s, t);
                    break;
                case bc_swap: {
                    if (s->stack.size() < 2) OPThrow(s, u"not enough operands on the stack", -1);
                    var_ref_t_*& a = s->stack[s->stack.size() - 1];
                    var_ref_t_*& b = s->stack[s->stack.size() - 2];
                    OPValueOf(s, a);
                    OPValueOf(s, b);
                    std::swap(a, b);
                    break;
                }

                // ---- Local slots.
                case bc_lsave: {
                    unsigned int const slot = opReadBE(Operand(s, pc, 3), 2);
                    var_ref_t_* r = OPPop(s, t);
                    Variant* v = OPValueOf(s, r);
                    var_list_t_* locals = s->locals;
                    while (locals->size() <= slot) locals->push_back(s, var_ref_t_());
                    (*locals)[slot].AssureVar(s)->OpAssign(s, *v);
                    s->pc = pc + 2;
                    break;
                }
                case bc_lsave2: {
                    unsigned int const slot = opReadBE(Operand(s, pc, 3), 2);
                    var_ref_t_* top = OPTop(s);
                    var_list_t_* locals = s->locals;
                    while (locals->size() <= slot) locals->push_back(s, var_ref_t_());
                    (*locals)[slot].Assign(*top, s);
                    s->pc = pc + 2;
                    break;
                }
                case bc_lpush: {
                    unsigned int const slot = Read16(Operand(s, pc, 3));
                    if (slot >= s->locals->size()) OPThrow(s, u"invalid lpush index", kErrVariableNotFound);
                    if (s->slotsSeen != MapRemovals() || !(*s->locals)[slot].Get()) {
                        // A read of a variable found missing fails here: the output before it goes first.
                        pending.Flush();
                        if (RenewSlotBeforeUse(s, slot, pc)) break;
                    }
                    if (decoded->HasStep(pc)) {
                        if (RunDecoded(s, pending, *decoded, sites)) continue;
                        pending.Flush();
                    }
                    var_ref_t_& local = (*s->locals)[slot];
                    // The fused forms each begin with their own instruction after the slot's.
                    unsigned char const following =
                        pc + 3ull < s->end ? s->code[pc + 3] : std::uint8_t{bc_noop};
                    bool fused;
                    switch (following) {
                        case bc_lpush:
                        case bc_pushconst1:
                        case bc_pushconst2:
                            fused = (following == bc_lpush && FusedBindElement(s, pending, pc)) ||
                                    FusedSlotOperator(s, pending, pc, local) ||
                                    (following == bc_lpush && FusedGet(s, pc, local));
                            break;
                        case bc_pusharray:
                            fused = FusedInsert(s, pc, local) || FusedConstantGet(s, pc, local);
                            break;
                        case bc_execsize:
                            fused = FusedSize(s, pc, local);
                            break;
                        case bc_output:
                            fused = FusedOutput(s, pending, pc + 3, local.Get());
                            break;
                        case bc_return:
                            fused = FusedReturnSlot(s, pending, pc, local.Get());
                            break;
                        default:
                            fused =
                                kBinaryKinds[following] && FusedSlotOperand(s, pending, pc, local.Get(), t);
                    }
                    if (fused) break;
                    OPPushShared(s, local.Get());
                    s->pc = pc + 2;
                    break;
                }

                // ---- Types and references.
                case bc_pushtypename: {
                    Variant* v = OPPopValue(s, t);
                    UChar const* name = v->GetTypeName();
                    OPPushNew(s)->SetString(name ? name : u"", -1);
                    break;
                }
                case bc_init:
                    OPPopValue(s, t)->Init();
                    break;
                case bc_detachref: {
                    Variant* v = OPPopValue(s, t);
                    while (v->type == kReferenceType) {
                        Variant* next = v->GetReference();
                        v->Init();
                        if (!next) break;
                        v = next;
                    }
                    break;
                }
                case bc_followref: {
                    var_ref_t_* top = OPTop(s);
                    if (Variant* next = OPValueOf(s, top)->GetReference()) top->Set(next, s);
                    break;
                }
                case bc_integerize: {
                    Variant* v = OPValueOf(s, OPTop(s));
                    if (Deep(v)->type == kIntegerType) break;
                    long long const n = v->GetInt64();
                    OPPop(s, t);
                    OPPushNew(s)->SetInt64(n);
                    break;
                }

                case bc_reserved1:
                    break;
                default:
                    // bc_pushconst8 is never written; the placeholders bc_resla and bc_reslc must
                    // have been replaced before the code runs; 95 to 250 and bc_invalid are no
                    // instructions.
                    Illegal(s);
            }
            // A jump back: a loop that goes on is decoded for its next passes.
            if (++s->pc <= pc && !decoded->Covers(s->pc)) [[unlikely]]
                if (!UseKept(s, *decoded, s->pc, pc, false) && decoded->Due(s->pc))
                    DecodeLoop(s, *decoded, s->pc, pc);
            // Most instructions that pop leave one handle: it goes back without a call.
            if (t.count == 1) {
                var_ref_t_* const r = t.ref[0];
                t.ref[0] = nullptr;
                t.count = 0;
                if (r) OPReleaseRef(s, r);
            } else if (t.count) {
                t.Release(s);
            }
        }
        pending.Flush();
        if (frames) {
            namedCallAt = 0;
            LeaveFrame(frames, decoded, s);
            goto next;
        }
    } catch (OPWhatShouldReallyBeAnOCAPIReturnCode const& e) {
        pending.FlushQuietly();
        t.Release(s);
        OPNeedCallScope(s);
        if (s->session) {
            icu::UnicodeString message(e.Message(), -1, nullptr);
            s->session->SetResultMessage(message.getTerminatedBuffer());
            s->session->SetResultCode(e.Code());
        }
        s->flags.fetch_or(kExecFailed);
        OPHandleFailure(s, nullptr);
        if (Handled(s)) {
            ++s->pc;
            goto resume;
        }
        if (frames) {
            leaving = true;
            goto resume;
        }
    } catch (OPRuntimeException const& e) {
        pending.FlushQuietly();
        t.Release(s);
        DropFrames(frames);
        throw OPRuntimeException(e.Message(), e.Code());
    } catch (std::bad_alloc const&) {
        pending.FlushQuietly();
        t.Release(s);
        // A block refused past the request's memory limit: the page is aborted already, and its end
        // reports the limit. Any other refusal is the heap's: the page is aborted as well, since
        // going on would meet the same heap (the setters throw nothing).
        if (!osMemoryTripped()) {
            osMemoryShortage();
            OPNeedCallScope(s);
            if (s->session) {
                s->session->SetResultMessage(u"Could not allocate the requested memory.");
                s->session->SetResultCode(kErrOutOfMemory);
            }
        }
        s->flags.fetch_or(kExecFailed);
        OPHandleFailure(s, nullptr);
        if (Handled(s)) {
            ++s->pc;
            goto resume;
        }
        if (frames) {
            leaving = true;
            goto resume;
        }
    } catch (osException const& e) {
        pending.FlushQuietly();
        t.Release(s);
        DropFrames(frames);
        throw osException(e.Message(), e.Code());
    } catch (...) {
        pending.FlushQuietly();
        t.Release(s);
        DropFrames(frames);
        throw osException("Unknown exception in OPExecuteBytes", -1);
    }
}

}  // namespace orvik
