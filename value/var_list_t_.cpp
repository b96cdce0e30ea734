#include "value/var_list_t_.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/osMemoryAccount.h"
#include "value/Variant.h"
#include "value/VariantAssign.h"

namespace orvik {

namespace {

using SlotBlock = var_list_t_::SlotBlock;
static_assert(sizeof(SlotBlock) % alignof(var_ref_t_) == 0);

SlotBlock* BlockOf(var_ref_t_ const* slots) {
    return var_list_t_::BlockOf(slots);
}

std::size_t BlockBytes(unsigned int capacity) {
    return sizeof(SlotBlock) + static_cast<std::size_t>(capacity) * sizeof(var_ref_t_);
}

// A block of `n` empty handles used by one list, counted in the thread's memory account. Handles
// are one pointer wide with no other state, so zeroed storage is a run of empty handles and handles
// may be moved bit for bit.
var_ref_t_* AllocateSlots(unsigned int n) {
    void* block = osCountedAlloc(BlockBytes(n), true);
    auto* head = new (block) SlotBlock();
    head->lists.store(1, std::memory_order_relaxed);
    var_ref_t_* slots = reinterpret_cast<var_ref_t_*>(head + 1);
    for (unsigned int i = 0; i < n; ++i) new (slots + i) var_ref_t_();
    return slots;
}

void FreeSlots(var_ref_t_* slots, unsigned int capacity) {
    if (!slots) return;
    SlotBlock* head = BlockOf(slots);
    head->~SlotBlock();
    osCountedFree(head, BlockBytes(capacity));
}

// Releases the handles from `end` back to `begin`, then frees the block.
void ReleaseBlock(OPExecState* state, var_ref_t_* begin, var_ref_t_* end, unsigned int capacity) {
    while (end != begin) {
        --end;
        end->Remove(state);
    }
    FreeSlots(begin, capacity);
}

void MoveSlots(var_ref_t_* to, var_ref_t_ const* from, std::size_t n) {
    if (n) std::memmove(static_cast<void*>(to), static_cast<void const*>(from), n * sizeof(var_ref_t_));
}

// Forgets a slot whose handle was moved elsewhere, without touching any count.
void ForgetSlot(var_ref_t_* slot) {
    std::memset(static_cast<void*>(slot), 0, sizeof(var_ref_t_));
}

// A value copy of a slot's value into a new value: an empty slot copies as null. The source slot is
// only read, since it may be in a block other lists share.
void CopySlot(OPExecState* state, var_ref_t_& to, var_ref_t_ const& from) {
    to.Set(NewVariant(state), state);
    if (Variant const* value = from.Get()) to->OpAssign(state, *value);
}

}  // namespace

var_list_t_::var_list_t_(var_list_t_ const& other) {
    if (other.empty()) return;
    unsigned int const n = other.size();
    fBegin = AllocateSlots(n);
    fEnd = fBegin;
    fCapacity = n;
    CopyElementsFrom(GetInnermostExecState(), other);
}

var_list_t_& var_list_t_::operator=(var_list_t_ const& other) {
    // A list sharing the other's block holds its values already.
    if (this == &other || (fBegin && fBegin == other.fBegin)) return *this;
    DropMark();
    OPExecState* state = GetInnermostExecState();
    ReleaseAll(state);
    if (other.empty()) {
        fEnd = fBegin;
        return *this;
    }
    unsigned int const n = other.size();
    if (fCapacity < n) {
        var_ref_t_* slots = AllocateSlots(n);
        FreeSlots(fBegin, fCapacity);
        fBegin = slots;
        fEnd = slots;
        fCapacity = n;
    }
    CopyElementsFrom(state, other);
    return *this;
}

var_list_t_::~var_list_t_() {
    ReleaseAll(GetInnermostExecState());
    FreeSlots(fBegin, fCapacity);
}

bool var_list_t_::SharesBlockNow() const {
    if (fBegin && BlockShared()) return true;
    // Every other list left the block, and only this list could share it again.
    ClearMayShare();
    return false;
}

void var_list_t_::TouchMarked() const {
    DropMark();
    if (SharesBlock()) const_cast<var_list_t_*>(this)->Unshare(nullptr);
}

bool var_list_t_::LeaveSharedBlock(OPExecState* state) {
    if (!SharesBlock()) return false;
    LeaveBlock(state);
    return true;
}

void var_list_t_::LeaveBlock(OPExecState* state) {
    var_ref_t_* const begin = fBegin;
    var_ref_t_* const end = fEnd;
    unsigned int const capacity = fCapacity;
    fBegin = fEnd = nullptr;
    fCapacity = 0;
    ClearMayShare();
    // The last list to leave (the others may have left meanwhile) releases what the block holds.
    if (BlockOf(begin)->lists.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ReleaseBlock(state ? state : GetInnermostExecState(), begin, end, capacity);
}

void var_list_t_::Unshare(OPExecState* state) {
    if (!state) state = GetInnermostExecState();
    var_ref_t_* const shared = fBegin;
    unsigned int const n = size();
    var_ref_t_* slots = n ? AllocateSlots(n) : nullptr;
    try {
        for (unsigned int i = 0; i < n; ++i) CopySlot(state, slots[i], shared[i]);
    } catch (...) {
        // The list keeps sharing the block it had.
        ReleaseBlock(state, slots, slots + n, n);
        throw;
    }
    // Left whether or not the others have gone meanwhile: the copies replace the block either way.
    LeaveBlock(state);
    fBegin = slots;
    fEnd = slots + n;
    fCapacity = n;
}

bool var_list_t_::ShareFrom(var_list_t_ const& other) {
    if (&other == this || other.fPinned || fPinned || !empty()) return false;
    if (fBegin) {
        ReleaseAll(nullptr);
        FreeSlots(fBegin, fCapacity);
        fBegin = fEnd = nullptr;
        fCapacity = 0;
    }
    if (other.fBegin) {
        BlockOf(other.fBegin)->lists.fetch_add(1, std::memory_order_relaxed);
        other.SetMayShare();
        SetMayShare();
        fBegin = other.fBegin;
        fEnd = other.fEnd;
        fCapacity = other.fCapacity;
    }
    MarkHeldAlone();
    return true;
}

void var_list_t_::Pin() {
    if (SharesBlock()) Unshare(nullptr);
    fPinned = true;
}

void var_list_t_::ReleaseAll(OPExecState* state) {
    if (LeaveSharedBlock(state)) return;
    // Release from the back so that a release that touches this list sees a consistent end.
    while (fEnd != fBegin) {
        --fEnd;
        fEnd->Remove(state);
    }
}

// Fills the empty list with value copies of the elements of `other`.
void var_list_t_::CopyElementsFrom(OPExecState* state, var_list_t_ const& other) {
    fEnd = fBegin;
    unsigned int const n = other.size();
    for (unsigned int i = 0; i < n; ++i) {
        CopySlot(state, *fEnd, other.fBegin[i]);
        ++fEnd;
    }
    // The copies are new and held by their slots alone: when each copies as itself (its own list
    // marked so), the mark saves a later move the walk down.
    for (var_ref_t_ const* slot = fBegin; slot != fEnd; ++slot)
        if (!HeldAloneValue(*slot->Get())) return;
    MarkHeldAlone();
}

void var_list_t_::grow(OPExecState* state, unsigned int n, unsigned int gap, unsigned int index) {
    Touch();
    unsigned int const count = size();
    if (fCapacity - count >= n) {
        if (gap) shift(state, index, gap);
        return;
    }
    constexpr unsigned long long kMax = std::numeric_limits<unsigned int>::max() / sizeof(var_ref_t_);
    unsigned long long wanted = static_cast<unsigned long long>(count) + n + gap;
    unsigned long long capacity = fBegin ? 2ull * (static_cast<unsigned long long>(n) + fCapacity)
                                         : (n < 50 ? 50ull : static_cast<unsigned long long>(n));
    while (capacity < wanted) capacity *= 2;
    if (capacity > kMax) throw std::bad_alloc();
    var_ref_t_* slots = AllocateSlots(static_cast<unsigned int>(capacity));
    if (index > count) index = count;
    if (gap) {
        MoveSlots(slots, fBegin, index);
        MoveSlots(slots + index + gap, fBegin + index, count - index);
    } else {
        MoveSlots(slots, fBegin, count);
    }
    FreeSlots(fBegin, fCapacity);
    fBegin = slots;
    fEnd = slots + count;
    fCapacity = static_cast<unsigned int>(capacity);
}

void var_list_t_::shift(OPExecState* state, unsigned int index, unsigned int count) {
    Touch();
    unsigned int const n = size();
    if (index > n || count == 0) return;
    for (unsigned int i = n; i > index; --i) fBegin[i - 1 + count].Assign(fBegin[i - 1], state);
    fBegin[index].Remove(state);
}

void var_list_t_::push_back(OPExecState* state, var_ref_t_ const& ref) {
    Touch();
    if (fCapacity == size()) [[unlikely]] {
        var_ref_t_ held(ref);  // `ref` may be a slot of this list, moved by the growth
        AppendTaken(state, held);
        return;
    }
    // The slot past the end is empty: the value only gains a count.
    Variant* const v = ref.Get();
    if (v) v->Retain();
    fEnd->Adopt(v);
    ++fEnd;
}

void var_list_t_::AppendTaken(OPExecState* state, var_ref_t_& ref) {
    Touch();
    if (fCapacity == size()) {
        // `ref` may be a slot of this list, moved by the growth.
        Variant* const v = ref.Take();
        try {
            grow(state, 1, 0, 0);
        } catch (...) {
            ref.Adopt(v);
            throw;
        }
        fEnd->Adopt(v);
    } else {
        fEnd->Adopt(ref.Take());
    }
    ++fEnd;
}

void var_list_t_::push_front(OPExecState* state, var_ref_t_ const& ref) {
    Touch();
    // `ref` may be a slot of this list: hold its value across the moves.
    var_ref_t_ held(ref);
    if (fCapacity == size()) {
        grow(state, 1, 1, 0);
    } else {
        for (unsigned int i = size(); i > 0; --i) fBegin[i].Assign(fBegin[i - 1], state);
    }
    fBegin[0].Assign(held, state);
    ++fEnd;
}

void var_list_t_::insert(OPExecState* state, unsigned int index, var_ref_t_ const& ref) {
    Touch();
    if (index > size()) index = size();
    var_ref_t_ held(ref);
    grow(state, 1, 1, index);
    fBegin[index].Assign(held, state);
    ++fEnd;
}

void var_list_t_::erase(OPExecState* state, unsigned int index) {
    Touch();
    unsigned int const n = size();
    if (index >= n) return;
    fBegin[index].Remove(state);
    MoveSlots(fBegin + index, fBegin + index + 1, n - index - 1);
    --fEnd;
    ForgetSlot(fEnd);
}

void var_list_t_::pop_back(OPExecState* state) {
    Touch();
    if (empty()) return;
    fEnd[-1].Remove(state);
    --fEnd;
}

void var_list_t_::pop_front(OPExecState* state) {
    erase(state, 0);
}

void var_list_t_::clear(OPExecState* state) {
    if (fState.load(std::memory_order_relaxed)) [[unlikely]] {
        DropMark();
        ReleaseAll(state);
        return;
    }
    // Neither marked nor sharing (a call's locals, most often): ReleaseAll's loop without its calls.
    while (fEnd != fBegin) {
        --fEnd;
        if (Variant* v = fEnd->Take()) v->Release(state);
    }
}

void var_list_t_::reserve(OPExecState* state, unsigned int n) {
    Touch();
    // A list without storage gets exactly that room: result cells hold one value, not fifty.
    if (!fBegin && n > 0) {
        fBegin = AllocateSlots(n);
        fEnd = fBegin;
        fCapacity = n;
        return;
    }
    grow(state, n, 0, 0);
}

void var_list_t_::merge(OPExecState* state, var_list_t_ const& other) {
    merge(state, other, size(), 0, other.size());
}

void var_list_t_::merge(OPExecState* state, var_list_t_ const& other, unsigned int position) {
    merge(state, other, position, 0, other.size());
}

void var_list_t_::merge(OPExecState* state, var_list_t_ const& other, unsigned int position,
                        unsigned int start) {
    merge(state, other, position, start, other.size());
}

void var_list_t_::merge(OPExecState* state, var_list_t_ const& other, unsigned int position,
                        unsigned int start, unsigned int count) {
    Touch();
    if (&other == this) {
        // Merging a list into itself: copy from a snapshot that shares the elements, so that the
        // growth and shifting below cannot move the source under the copy.
        var_list_t_ snapshot;
        for (var_ref_t_ const& slot : *this) snapshot.push_back(state, slot);
        merge(state, snapshot, position, start, count);
        snapshot.clear(state);
        return;
    }
    unsigned int const otherSize = other.size();
    if (position > size()) position = size();
    if (start >= otherSize || count == 0) return;
    if (count > otherSize - start) count = otherSize - start;
    grow(state, count, 0, 0);
    if (position != size()) shift(state, position, count);
    for (unsigned int i = 0; i < count; ++i) CopySlot(state, fBegin[position + i], other.fBegin[start + i]);
    fEnd += count;
}

bool var_list_t_::operator==(var_list_t_ const& other) const {
    if (size() != other.size()) return false;
    OPExecState* state = GetInnermostExecState();
    // Both lists get blocks of their own: empty slots are given values.
    Touch();
    other.Touch();
    unsigned int const n = size();
    for (unsigned int i = 0; i < n; ++i) {
        Variant* mine = const_cast<var_ref_t_&>(fBegin[i]).AssureVar(state);
        Variant* theirs = const_cast<var_ref_t_&>(other.fBegin[i]).AssureVar(state);
        if (!mine->OpEquals(state, *theirs)) return false;
    }
    return true;
}

}  // namespace orvik
