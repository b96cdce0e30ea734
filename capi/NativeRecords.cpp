#include "capi/NativeRecords.h"

#include <mutex>
#include <vector>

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

std::int64_t NativeRecordAdd(NativeKind kind, void* record, Variant const* owner) {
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

// A pointer member's value is reset or destroyed: its entry goes with it.
void ReleaseNativeRecord(Variant* value) {
    if (value->type == kIntegerType)
        NativeRecordTake(value->value.integer, NativeKind::kModulePointer, value);
}

}  // namespace orvik
