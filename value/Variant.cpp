// Lifecycle of values: construction, reinitialisation, destruction, parents and the referrer
// mechanism that keeps the content of a shared value alive in its references.
#include "value/Variant.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

#include "foundation/osCriticalSection.h"
#include "foundation/osMemoryAccount.h"
#include "value/TextDecoder.h"
#include "value/ValueServices.h"
#include "value/WalkGuard.h"
#include "value/var_code_t_.h"

namespace orvik {

Variant::Counter Variant::sVarCount;

namespace {

// One thread's share of the count of live values. Only its thread writes `n`; load() reads it.
struct CountSlot {
    std::atomic<long> n{0};
    CountSlot* next = nullptr;
    CountSlot* prev = nullptr;
};

// The slots of live threads, and what the threads that ended left behind. Both under gSlotsLock, so
// that a slot's count moves into `gRetired` in one step as far as load() can tell.
std::mutex gSlotsLock;
CountSlot* gSlots = nullptr;
long gRetired = 0;
std::atomic<long> gLate{0};  // counted after the thread's slot was retired (thread-exit destructors)

thread_local CountSlot* tSlot = nullptr;
thread_local bool tSlotRetired = false;

struct SlotOwner {
    CountSlot* slot = nullptr;
    ~SlotOwner() {
        if (!slot) return;
        tSlot = nullptr;
        tSlotRetired = true;
        std::lock_guard<std::mutex> hold(gSlotsLock);
        gRetired += slot->n.load(std::memory_order_relaxed);
        if (slot->prev)
            slot->prev->next = slot->next;
        else
            gSlots = slot->next;
        if (slot->next) slot->next->prev = slot->prev;
        delete slot;
    }
};

[[gnu::noinline]] void AddSlow(int delta) {
    if (tSlotRetired) {
        gLate.fetch_add(delta, std::memory_order_relaxed);
        return;
    }
    thread_local SlotOwner owner;
    CountSlot* slot = new CountSlot();
    {
        std::lock_guard<std::mutex> hold(gSlotsLock);
        slot->next = gSlots;
        if (gSlots) gSlots->prev = slot;
        gSlots = slot;
    }
    owner.slot = slot;
    tSlot = slot;
    slot->n.store(delta, std::memory_order_relaxed);
}

// Tells emptiness tests apart from the other guarded walks over the same values.
char const kEmptinessWalk = 0;

}  // namespace

void Variant::Counter::Add(int delta) {
    if (CountSlot* slot = tSlot) [[likely]] {
        slot->n.store(slot->n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
        return;
    }
    AddSlow(delta);
}

int Variant::Counter::load() const {
    std::lock_guard<std::mutex> hold(gSlotsLock);
    long sum = gRetired + gLate.load(std::memory_order_relaxed);
    for (CountSlot* slot = gSlots; slot; slot = slot->next) sum += slot->n.load(std::memory_order_relaxed);
    return static_cast<int>(sum);
}

UChar const* GetBaseName(unsigned int code) {
    switch (code) {
        case kNullType:
            return kNull;
        case kStringType:
            return kString;
        case kBoolType:
            return kBool;
        case kIntegerType:
            return kInteger;
        case kDecimalType:
            return kDecimal;
        case kArrayType:
            return kArray;
        case kMapType:
            return kMap;
        case kPairType:
            return kPair;
        case kReferenceType:
            return kReference;
        case kCodeType:
            return kCode;
        case kDBInputType:
            return kDBInput;
        case kDBOutputType:
            return kDBOutput;
        case kCustomType:
            return kCustom;
        default:
            return kNull;
    }
}

void Variant::Clear() {
    value.integer = 0;
    customDestructor = nullptr;
    type = kNullType;
    typeName = nullptr;
    text = nullptr;
    parent = nullptr;
    child = nullptr;
    dataMembers = nullptr;
    tagMembers = nullptr;
    flags = 0;
    lock = nullptr;
    firstReferrer = nullptr;
    secondReferrer = nullptr;
    moreReferrers = nullptr;
    refCount.store(0, std::memory_order_relaxed);
    sVarCount.Add(1);
    // Only counted: a value is small, and what makes values in bulk also grows counted slots.
    osMemoryCharge(sizeof(Variant));
}

Variant::Variant() {
    Clear();
}

Variant::Variant(Variant* target) {
    // Registered before the value is counted: a registration that cannot get memory throws first.
    if (target) target->AddReferenced(this);
    Clear();
    // A reference without a target would break every reader that follows it: such a value is null.
    if (!target) return;
    type = kReferenceType;
    value.payload = target;
}

Variant::Variant(bool b) {
    Clear();
    type = kBoolType;
    value.boolean = b;
}

Variant::Variant(long long n) {
    Clear();
    type = kIntegerType;
    value.integer = n;
}

Variant::Variant(double d, unsigned int precision) {
    Clear();
    type = kDecimalType;
    value.decimal = d;
    if (precision) RecordPrecision(precision);
}

// The text objects are made before Clear, so that a constructor that cannot get one throws before
// the value is counted.
Variant::Variant(char const* bytes, int length, char const* charset) {
    icu::UnicodeString* made = NewTextObject();
    Clear();
    type = kStringType;
    text = made;
    if (bytes) DecodeText(*text, bytes, length, charset);
    if (text->isBogus()) text->remove();
}

Variant::Variant(UChar const* chars, int length) {
    icu::UnicodeString* made =
        chars ? NewTextObject(chars, length < 0 ? u_strlen(chars) : length) : NewTextObject();
    Clear();
    type = kStringType;
    text = made;
}

Variant::Variant(icu::UnicodeString const& s) {
    icu::UnicodeString* made = NewTextObject(s);
    Clear();
    type = kStringType;
    text = made;
}

Variant::Variant(WebInputParams* params) {
    Clear();
    type = kDBInputType;
    value.payload = params;
    flags = kVarFrozenType;
}

Variant::Variant(WebOutputParams* params) {
    Clear();
    type = kDBOutputType;
    value.payload = params;
    flags = kVarFrozenType;
}

Variant* Variant::_New() {
    return new Variant();
}
Variant* Variant::_NewRef(Variant* target) {
    return new Variant(target);
}
Variant* Variant::_NewBool(bool b) {
    return new Variant(b);
}
Variant* Variant::_NewDouble(double d, unsigned int precision) {
    return new Variant(d, precision);
}
Variant* Variant::_NewInt(long long n) {
    return new Variant(n);
}
Variant* Variant::_NewChars(char const* bytes, int length, char const* charset) {
    return new Variant(bytes, length, charset);
}
Variant* Variant::_NewUChars(UChar const* chars, int length) {
    return new Variant(chars, length);
}
Variant* Variant::_NewUString(icu::UnicodeString const& s) {
    return new Variant(s);
}
Variant* Variant::_NewIParams(WebInputParams* params) {
    return new Variant(params);
}
Variant* Variant::_NewOParams(WebOutputParams* params) {
    return new Variant(params);
}
void Variant::_Delete(Variant* v) {
    delete v;
}

void Variant::Dispose() {
    if (GetRefCount() == 0) delete this;
}

// Recording a precision: appends ("-precision", precision) to the "op_formatting_flags" array of
// the data members, making the table, the entry and the array as needed.
void Variant::RecordPrecision(unsigned int precision) {
    if (!dataMembers) {
        Variant* table = NewVariant(GetThreadState());
        table->Retain();
        dataMembers = table;
        table->SetType(kMapType, nullptr);
    }
    var_hash_map_t_* members = dataMembers->GetMap();
    if (!members) return;
    OPExecState* state = GetInnermostExecState();
    var_ref_t_& entry = (*members)[icu::UnicodeString(kFormattingFlags, -1, US_INV)];
    Variant* options = entry.AssureVar(state);
    options->SetType(kArrayType, state);
    var_list_t_* list = options->GetArray();
    if (!list) return;
    list->push_back(state, var_ref_t_());
    Variant* pair = list->back().AssureVar(state);
    pair->SetType(kPairType, state);
    var_pair_t_* parts = pair->GetPair();
    if (!parts) return;
    icu::UnicodeString const name(kFlagPrecision, -1, US_INV);
    parts->first.AssureVar(state)->SetString(name.getBuffer(), name.length());
    parts->second.AssureVar(state)->SetInt64(precision);
}

void Variant::FreePayload(unsigned int code, Payload payload, void (*)(Variant*)) {
    switch (code) {
        case kArrayType:
            delete static_cast<var_list_t_*>(payload.payload);
            break;
        case kMapType:
            delete static_cast<var_hash_map_t_*>(payload.payload);
            break;
        case kPairType: {
            var_pair_t_* pair = static_cast<var_pair_t_*>(payload.payload);
            if (pair) {
                pair->second.Remove(nullptr);
                pair->first.Remove(nullptr);
                delete pair;
            }
            break;
        }
        case kCodeType: {
            var_code_t_::Free(static_cast<var_code_t_*>(payload.payload));
            break;
        }
        case kDBInputType:
            DeleteDBInput(static_cast<WebInputParams*>(payload.payload));
            break;
        case kDBOutputType:
            DeleteDBOutput(static_cast<WebOutputParams*>(payload.payload));
            break;
        default:
            break;
    }
}

void Variant::Init() {
    // A value whose clearing runs no code: nothing can recycle it meanwhile, so it needs no hold.
    unsigned int const f = flags.load(std::memory_order_relaxed);
    if (f & kVarNativeRecord) ReleaseNativeRecord(this);
    if (ClearsPlainly(f)) {
        ClearPlain(f);
        return;
    }
    // Hold the value for the duration, so that nothing triggered below can recycle it.
    refCount.fetch_add(1, std::memory_order_relaxed);
    struct Unhold {
        Variant* v;
        ~Unhold() { v->refCount.fetch_sub(1, std::memory_order_relaxed); }
    } unhold{this};

    if (flags & kVarShared) {
        SurrenderToReference();
        flags &= ~kVarShared;
    }
    if (type == kCustomType) {
        // A value without member tags of its own, or with a table known to have none, has no
        // "ondestroy" to run.
        if (tagMembers && !(tagMembers->flags.load(std::memory_order_relaxed) & kVarNoLifeHooks))
            RunDestroyHook(this);
        if (customDestructor) customDestructor(this);
    } else if (type == kReferenceType) {
        if (Variant* target = static_cast<Variant*>(value.payload)) target->RemoveReferenced(this);
    }
    if (parent) {
        Variant* p = parent;
        parent = nullptr;
        p->child = nullptr;
        p->Release(nullptr);
    }
    child = nullptr;
    if (Variant* d = dataMembers) {
        dataMembers = nullptr;
        d->Release(nullptr);
    }
    if (Variant* t = tagMembers) {
        tagMembers = nullptr;
        t->Release(nullptr);
    }
    flags = 0;
    if (text) EmptyText(*text);
    if (!IsInternedTypeName(typeName)) delete typeName;
    typeName = nullptr;
    // Detach the payload before freeing it: releasing elements may run code that looks at this value.
    unsigned int const oldType = type;
    Payload const oldValue = value;
    void (*const oldDestructor)(Variant*) = customDestructor;
    type = kNullType;
    value.integer = 0;
    customDestructor = nullptr;
    FreePayload(oldType, oldValue, oldDestructor);
}

Variant::~Variant() {
    sVarCount.Add(-1);
    osMemoryCredit(sizeof(Variant));
    if (HasReferrers()) HandOverContent();
    delete moreReferrers;
    moreReferrers = nullptr;
    try {
        Init();
    } catch (...) {
    }
    delete text;
    text = nullptr;
    if (!IsInternedTypeName(typeName)) delete typeName;
    typeName = nullptr;
    delete lock;
    lock = nullptr;
    if (Variant* t = tagMembers) {
        tagMembers = nullptr;
        t->Release(nullptr);
    }
    if (Variant* d = dataMembers) {
        dataMembers = nullptr;
        d->Release(nullptr);
    }
    if (Variant* p = parent) {
        parent = nullptr;
        p->child = nullptr;
        p->Release(nullptr);
    }
}

bool Variant::HasReferrers() const {
    // Referrers register under the lock, so a value whose lock was never made has none; nor has one
    // whose referrer links are all empty (they are stored atomically for this look without the lock).
    if (!std::atomic_ref<osCriticalSection*>(lock).load(std::memory_order_acquire)) return false;
    if (!LoadLink(firstReferrer) && !LoadLink(secondReferrer) &&
        !std::atomic_ref<std::vector<Variant*>*>(const_cast<std::vector<Variant*>*&>(moreReferrers))
             .load(std::memory_order_acquire))
        return false;
    osCriticalSectionGuard guard(GetLock());
    return firstReferrer || secondReferrer || (moreReferrers && !moreReferrers->empty());
}

void Variant::SurrenderToReference() {
    if (!HasReferrers()) return;
    HandOverContent();
}

// Re-points a referrer that refused SetReference (a frozen reference) without the frozen checks: it
// must not be left pointing at a value that is going away.
void Variant::ForceRepoint(Variant* target) {
    if (type == kReferenceType) {
        if (Variant* old = static_cast<Variant*>(value.payload)) old->RemoveReferenced(this);
    }
    type = kReferenceType;
    value.payload = target;
    flags &= ~kVarTextCached;
    target->AddReferenced(this);
}

void Variant::HandOverContent() {
    Variant* owner = firstReferrer ? firstReferrer : secondReferrer ? secondReferrer : moreReferrers->back();
    // The owner's own reinitialisation inside Steal unregisters it from this value.
    owner->Steal(*this, false);
    auto repoint = [&](Variant* referrer) {
        referrer->SetReference(owner);
        if (referrer->GetReference() != this) return;
        // Refused: a frozen reference is re-pointed without the checks; anything else that cannot
        // refer to the new owner is cut loose as null rather than left pointing here.
        bool loop = false;
        for (Variant const* v = owner; v; v = v->GetReference())
            if (v == referrer) loop = true;
        if ((referrer->flags & kVarFrozenValue) && !loop) {
            referrer->ForceRepoint(owner);
        } else {
            RemoveReferenced(referrer);
            referrer->type = kNullType;
            referrer->value.integer = 0;
        }
    };
    if (Variant* r = firstReferrer) {
        repoint(r);
        if (firstReferrer == r) firstReferrer = nullptr;
    }
    if (Variant* r = secondReferrer) {
        repoint(r);
        if (secondReferrer == r) secondReferrer = nullptr;
    }
    while (moreReferrers && !moreReferrers->empty()) {
        Variant* r = moreReferrers->back();
        repoint(r);
        if (!moreReferrers->empty() && moreReferrers->back() == r) moreReferrers->pop_back();
    }
}

osCriticalSection& Variant::GetLock() const {
    std::atomic_ref<osCriticalSection*> link(lock);
    if (osCriticalSection* made = link.load(std::memory_order_acquire)) return *made;
    // Threads that read a shared constant may ask at once: the first lock published wins.
    osCriticalSection* fresh = new osCriticalSection();
    osCriticalSection* expected = nullptr;
    if (link.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh;
    delete fresh;
    return *expected;
}

void Variant::AddReferenced(Variant* referrer) {
    osCriticalSection& section = GetLock();
    section.Enter(-1, false);
    try {
        if (!firstReferrer)
            PublishLink(firstReferrer, referrer);
        else if (!secondReferrer)
            PublishLink(secondReferrer, referrer);
        else {
            if (!moreReferrers)
                std::atomic_ref<std::vector<Variant*>*>(moreReferrers)
                    .store(new std::vector<Variant*>(), std::memory_order_release);
            moreReferrers->push_back(referrer);
        }
    } catch (...) {
        section.Leave();
        throw;
    }
    section.Leave();
}

void Variant::RemoveReferenced(Variant* referrer) {
    // Registering makes the lock: without one there is nothing to remove, and nothing need be made
    // (this runs while values are released, which must not fail).
    osCriticalSection* section = std::atomic_ref<osCriticalSection*>(lock).load(std::memory_order_acquire);
    if (!section) return;
    osCriticalSectionGuard guard(*section);
    if (firstReferrer == referrer) {
        PublishLink(firstReferrer, nullptr);
    } else if (secondReferrer == referrer) {
        PublishLink(secondReferrer, nullptr);
    } else if (moreReferrers) {
        auto it = std::find(moreReferrers->begin(), moreReferrers->end(), referrer);
        if (it != moreReferrers->end()) moreReferrers->erase(it);
    }
}

Variant* Variant::GetParent() const {
    if (type == kNullType) return nullptr;
    Variant* target = nullptr;
    {
        // Under the lock: frozen constants of cached code are read by several threads at once, and
        // the first of them to ask makes the parent.
        osCriticalSectionGuard guard(GetLock());
        if (parent) return parent;
        if (type != kReferenceType) {
            Variant* p = _New();
            p->Retain();
            p->child = const_cast<Variant*>(this);
            PublishLink(parent, p);
            return p;
        }
        target = GetReference();
    }
    // A reference without a parent of its own answers with its target's, outside this lock.
    return target ? target->GetParent() : nullptr;
}

Variant* Variant::GetParent() {
    return static_cast<Variant const*>(this)->GetParent();
}

bool Variant::IsA(UChar const* name) const {
    if (!name || !*name || u_strcmp(name, kNull) == 0) return true;
    for (Variant const* current = this; current; current = current->GetParent()) {
        Variant const* target = current->GetReferenceDeep();
        if (u_strcmp(name, target->GetTypeName()) == 0) return true;
    }
    return false;
}

bool Variant::IsEmpty() const {
    switch (type) {
        case kNullType:
            return true;
        case kBoolType:
            return !value.boolean;
        case kStringType:
            return !text || text->isEmpty();
        case kArrayType: {
            var_list_t_* list = static_cast<var_list_t_*>(value.payload);
            return !list || list->empty();
        }
        case kMapType: {
            var_hash_map_t_* map = static_cast<var_hash_map_t_*>(value.payload);
            return !map || map->empty();
        }
        case kPairType: {
            var_pair_t_* pair = static_cast<var_pair_t_*>(value.payload);
            if (!pair) return true;
            // A pair met again inside its own test (a part refers back to it) counts as an empty part.
            VariantWalkGuard walk(this, &kEmptinessWalk);
            if (walk.Revisit()) return true;
            OPExecState* state = GetThreadState();
            if (!pair->first.AssureVar(state)->IsEmpty()) return false;
            return pair->second.AssureVar(state)->IsEmpty();
        }
        case kReferenceType: {
            Variant* target = GetReference();
            return target ? target->IsEmpty() : true;
        }
        case kCustomType:
            // A byte string is empty without bytes; every other custom value is not empty.
            if (IsA(kBytesTypeName)) return GetBytesLength(GetThreadState()) == 0;
            return false;
        default:
            return false;
    }
}

UChar const* Variant::GetTypeName() const {
    Variant const* target = GetReferenceDeep();
    if (target->type == kCustomType && target->typeName) return target->typeName->getTerminatedBuffer();
    return GetBaseName(target->type);
}

void Variant::SetTypeName(UChar const* name) {
    if (!name) name = u"";
    if (typeName && !IsInternedTypeName(typeName))
        typeName->setTo(name, u_strlen(name));
    else
        typeName = NewTextObject(name, u_strlen(name));
}

void Variant::SetTypeName(icu::UnicodeString const* interned) {
    if (!IsInternedTypeName(typeName)) delete typeName;
    typeName = const_cast<icu::UnicodeString*>(interned);
}

namespace {

// Interned names: read-only texts over copies never freed, so that reading one from several threads
// writes nothing (a terminated buffer is asked for on every read).
constexpr std::size_t kInternedNames = 256;
alignas(icu::UnicodeString) unsigned char gInterned[kInternedNames * sizeof(icu::UnicodeString)];
std::size_t gInternedCount = 0;  // grows under gInternLock; an entry is never changed once made
std::mutex gInternLock;

icu::UnicodeString* InternedAt(std::size_t i) {
    return std::launder(reinterpret_cast<icu::UnicodeString*>(gInterned) + i);
}

}  // namespace

bool IsInternedTypeName(icu::UnicodeString const* name) {
    auto const at = reinterpret_cast<std::uintptr_t>(name);
    auto const first = reinterpret_cast<std::uintptr_t>(gInterned);
    return at >= first && at < first + sizeof gInterned;
}

icu::UnicodeString const* InternTypeName(UChar const* name) {
    if (!name) name = u"";
    int32_t const length = u_strlen(name);
    std::lock_guard<std::mutex> hold(gInternLock);
    for (std::size_t i = 0; i < gInternedCount; ++i) {
        icu::UnicodeString const* known = InternedAt(i);
        if (known->length() == length && u_strncmp(known->getBuffer(), name, length) == 0) return known;
    }
    if (gInternedCount == kInternedNames) return nullptr;
    auto* copy = new (std::nothrow) UChar[static_cast<std::size_t>(length) + 1];
    if (!copy) return nullptr;
    u_memcpy(copy, name, length + 1);
    return new (InternedAt(gInternedCount++)) icu::UnicodeString(true, copy, length);
}

}  // namespace orvik
