#include "capi/NativeRecords.h"

#include <mutex>
#include <vector>

#include "foundation/osError.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

struct Slot {
    std::uint32_t generation = 0;
    NativeKind kind{};
    bool used = false;
    void* record = nullptr;
    Variant const* owner = nullptr;
    NativeRecordFree free = nullptr;
};

struct Registry {
    std::mutex lock;
    std::vector<Slot> slots;          // guarded by lock
    std::vector<std::uint32_t> free;  // guarded by lock: unused slot numbers
    std::size_t used = 0;             // guarded by lock
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // lives until the process ends: values die late
    return *registry;
}

// The slot of a live entry matching the id, kind and owner; caller holds the lock.
Slot* Match(Registry& r, std::int64_t id, NativeKind kind, Variant const* owner) {
    auto const raw = static_cast<std::uint64_t>(id);
    std::uint32_t const number = static_cast<std::uint32_t>(raw & 0xFFFFFFFFu);
    std::uint32_t const generation = static_cast<std::uint32_t>(raw >> 32);
    if (number == 0 || number > r.slots.size()) return nullptr;
    Slot& slot = r.slots[number - 1];
    if (!slot.used || slot.generation != generation || slot.kind != kind || slot.owner != owner)
        return nullptr;
    return &slot;
}

}  // namespace

std::int64_t NativeRecordAdd(NativeKind kind, void* record, Variant const* owner, NativeRecordFree free) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::uint32_t number;
    if (!r.free.empty()) {
        number = r.free.back();
        r.free.pop_back();
    } else {
        r.slots.emplace_back();
        number = static_cast<std::uint32_t>(r.slots.size());
    }
    Slot& slot = r.slots[number - 1];
    slot.used = true;
    slot.kind = kind;
    slot.record = record;
    slot.owner = owner;
    slot.free = free;
    ++r.used;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(slot.generation) << 32) | number);
}

void* NativeRecordFind(std::int64_t id, NativeKind kind, Variant const* owner) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Slot* slot = Match(r, id, kind, owner);
    return slot ? slot->record : nullptr;
}

void* NativeRecordTake(std::int64_t id, NativeKind kind, Variant const* owner) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Slot* slot = Match(r, id, kind, owner);
    if (!slot) return nullptr;
    void* record = slot->record;
    *slot = Slot{slot->generation + 1};
    --r.used;
    try {
        r.free.push_back(static_cast<std::uint32_t>(slot - r.slots.data()) + 1);
    } catch (...) {
        // The slot is lost to reuse; its entry is gone all the same.
    }
    return record;
}

std::size_t NativeRecordCount() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.used;
}

void NativeRecordRelease(std::int64_t id, Variant const* owner) {
    void* record = nullptr;
    NativeRecordFree free = nullptr;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        auto const raw = static_cast<std::uint64_t>(id);
        std::uint32_t const number = static_cast<std::uint32_t>(raw & 0xFFFFFFFFu);
        if (number == 0 || number > r.slots.size()) return;
        Slot& slot = r.slots[number - 1];
        if (!slot.used || slot.generation != static_cast<std::uint32_t>(raw >> 32) || slot.owner != owner)
            return;
        record = slot.record;
        free = slot.free;
        slot = Slot{slot.generation + 1};
        --r.used;
        try {
            r.free.push_back(number);
        } catch (...) {
            // The slot is lost to reuse; its entry is gone all the same.
        }
    }
    if (free) free(record);
}

int SetNativeMember(OPExecState* state, Variant* value, icu::UnicodeString const& name, bool own,
                    NativeKind kind, void* record, NativeRecordFree free) {
    constexpr unsigned int kMemberFlags = kVarNativeRecord | kVarFrozenType | kVarFrozenValue;
    Variant* owner = value->GetReferenceDeep();
    Variant* member = own ? owner->FindDataMemberShallow(name) : owner->FindDataMemberDeep(name);
    if (member) {
        if (member->flags.load() & kVarNativeRecord) {
            NativeRecordRelease(member->value.integer, member);
        } else {
            // A member frozen by a script keeps its value: refused, and reported, by the value model.
            member->SetInt64(0);
            if (member->flags.load() & (kVarFrozenType | kVarFrozenValue)) return kErrFrozen;
        }
        member->value.integer = NativeRecordAdd(kind, record, member, free);
        member->flags.fetch_and(~static_cast<unsigned int>(kVarTextCached));
        member->flags.fetch_or(kMemberFlags);
        return 0;
    }
    var_ref_t_ made(NewVariant(state));
    made->SetInt64(NativeRecordAdd(kind, record, made.Get(), free));
    made->flags.fetch_or(kMemberFlags);
    owner->AddDataMember(name, made.Get());
    // A value that takes no members lets `made` go, and the entry with it.
    return owner->FindDataMemberShallow(name) == made.Get() ? 0 : kErrInvalidParam;
}

void* FindNativeMember(Variant* value, icu::UnicodeString const& name, bool own, NativeKind kind) {
    Variant* owner = value->GetReferenceDeep();
    Variant* member = own ? owner->FindDataMemberShallow(name) : owner->FindDataMemberDeep(name);
    if (!member || member->type != kIntegerType || !(member->flags.load() & kVarNativeRecord)) return nullptr;
    return NativeRecordFind(member->value.integer, kind, member);
}

// A native member's value is reset or destroyed: its entry goes with it.
void ReleaseNativeRecord(Variant* value) {
    if (value->type == kIntegerType) NativeRecordRelease(value->value.integer, value);
}

}  // namespace orvik
