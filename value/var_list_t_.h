// The array payload and parameter list: a growable run of counted handles.
#pragma once

#include <atomic>

#include "value/var_ref_t_.h"

namespace orvik {

// Storage is one zero-filled block from malloc; every slot from the end up to the capacity is an
// empty handle. Storage is made at the first growth (at least 50 slots), replaced only by a larger
// block and never shrunk. Copies are deep: each element of a copy is a new value assigned from the
// source element. Operations that make or release values take the execution state to use (null: the
// thread's state). Not locked: a list is used by one thread at a time.
//
// A list may carry a mark saying that a walk found every value under it held by it alone (see
// MarkHeldAlone); every access to its slots, reading or writing, drops the mark, because whoever
// takes a slot may keep its value.
//
// Lists may share one block of slots (ShareFrom): a copy of an array whose values are all held by it
// alone then costs one count instead of a copy of everything under it. The block counts its lists
// atomically, and a shared block is never changed: every access to the slots (the same accesses that
// drop the mark, reading ones included, since a slot handed out may be written through) first gives
// the list a block of its own, whose values are copies of the shared ones (which share their own
// blocks the same way). A pinned list (Pin) is read in place by several threads, which must never
// have to replace its block: it never shares one.
class var_list_t_ {
public:
    var_list_t_() = default;
    // Deep copies, made with the innermost state.
    var_list_t_(var_list_t_ const& other);
    var_list_t_& operator=(var_list_t_ const& other);
    // Releases every element with the innermost state, then frees the storage.
    ~var_list_t_();

    unsigned int size() const { return static_cast<unsigned int>(fEnd - fBegin); }
    bool empty() const { return fEnd == fBegin; }
    unsigned int capacity() const { return fCapacity; }
    var_ref_t_* begin() {
        Touch();
        return fBegin;
    }
    var_ref_t_* end() {
        Touch();
        return fEnd;
    }
    var_ref_t_ const* begin() const {
        Touch();
        return fBegin;
    }
    var_ref_t_ const* end() const {
        Touch();
        return fEnd;
    }
    // No bounds check: callers keep the index below size().
    var_ref_t_& operator[](unsigned int index) {
        Touch();
        return fBegin[index];
    }
    var_ref_t_ const& operator[](unsigned int index) const {
        Touch();
        return fBegin[index];
    }
    // Only on a non-empty list.
    var_ref_t_& front() {
        Touch();
        return *fBegin;
    }
    var_ref_t_ const& front() const {
        Touch();
        return *fBegin;
    }
    var_ref_t_& back() {
        Touch();
        return fEnd[-1];
    }
    var_ref_t_ const& back() const {
        Touch();
        return fEnd[-1];
    }

    // The held-alone mark. A walk that finds every value under the list held by nothing but its
    // slot (and the lists under them so) marks it; a later walk may take the mark for that finding
    // without going down again. The slots as they stand, for such a walk only: it keeps no value
    // and hands none out, so it leaves the mark as it is.
    bool HeldAloneMark() const { return fState.load(std::memory_order_relaxed) & kMarked; }
    void MarkHeldAlone() const {
        if (!HeldAloneMark()) fState.fetch_or(kMarked, std::memory_order_relaxed);
    }
    var_ref_t_ const* PeekBegin() const { return fBegin; }
    var_ref_t_ const* PeekEnd() const { return fEnd; }

    // Makes this list, empty and unpinned, a copy of `other` that shares its block, and marks it
    // held alone: only for a list whose every value is held by it alone and copies as itself (see
    // HeldAloneValue), which is not pinned. False, changing nothing, when `other` cannot be shared.
    bool ShareFrom(var_list_t_ const& other);
    // Whether the list shares its block with another list just now.
    [[gnu::always_inline]] bool SharesBlock() const { return MayShare() && SharesBlockNow(); }
    // Gives the list a block of its own if it shares one, and from now on never shares it: for a
    // list that several threads will read in place. Not for a list others already read.
    void Pin();
    bool Pinned() const { return fPinned; }

    // Appends a handle sharing ref's value (an empty ref appends an empty slot).
    void push_back(OPExecState* state, var_ref_t_ const& ref);
    // Whether push_back would only fill the next slot: room is left, and there is neither a mark to
    // drop nor a shared block to leave.
    bool HasPlainRoom() const { return !fState.load(std::memory_order_relaxed) && size() != fCapacity; }
    // push_back's common case, inline, for a value whose count the caller added for the slot; only
    // when HasPlainRoom.
    void AdoptBack(Variant* v) {
        fEnd->Adopt(v);
        ++fEnd;
    }
    // Appends ref's value with the count ref held, leaving ref empty (as it was if the growth fails).
    void AppendTaken(OPExecState* state, var_ref_t_& ref);
    // Inserts a handle sharing ref's value at position 0.
    void push_front(OPExecState* state, var_ref_t_ const& ref);
    // Inserts at the index (0 to size(); a larger index appends).
    void insert(OPExecState* state, unsigned int index, var_ref_t_ const& ref);
    // Releases the element at the index and closes the gap; an index not below size() does nothing.
    void erase(OPExecState* state, unsigned int index);
    void pop_back(OPExecState* state);
    void pop_front(OPExecState* state);
    // Releases every element; the storage stays.
    void clear(OPExecState* state);
    // Makes room for n more elements; a list without storage gets exactly that room.
    void reserve(OPExecState* state, unsigned int n);

    // Insert value copies of elements of `other`: all of it at the end; all of it at `position`;
    // from `start` to its end at `position`; up to `count` from `start` at `position`. A position past
    // the end appends.
    void merge(OPExecState* state, var_list_t_ const& other);
    void merge(OPExecState* state, var_list_t_ const& other, unsigned int position);
    void merge(OPExecState* state, var_list_t_ const& other, unsigned int position, unsigned int start);
    void merge(OPExecState* state, var_list_t_ const& other, unsigned int position, unsigned int start,
               unsigned int count);

    // Same size and every pair of elements at the same position equal by value (innermost state);
    // empty slots are first given new null values.
    bool operator==(var_list_t_ const& other) const;

    // Internal steps of growth, public for the array members that manage room themselves.
    // grow: room for n more elements and, with a gap, `gap` free slots opened at `index`.
    void grow(OPExecState* state, unsigned int n, unsigned int gap, unsigned int index);
    // With room present: elements from `index` move up by `count` (sharing their values) and the slot
    // at `index` is emptied. The other gap slots still share values until the caller overwrites them.
    void shift(OPExecState* state, unsigned int index, unsigned int count);
    // Internal too: the head of a block of slots: how many lists use the block. The slots follow it.
    struct SlotBlock {
        std::atomic<int> lists;
        unsigned int unused;
    };
    static SlotBlock* BlockOf(var_ref_t_ const* slots) {
        return reinterpret_cast<SlotBlock*>(reinterpret_cast<char*>(const_cast<var_ref_t_*>(slots)) -
                                            sizeof(SlotBlock));
    }

private:
    // Bits of fState. Each access to the slots tests the byte once: a list with neither bit set (the
    // usual case) has nothing to do.
    static constexpr unsigned char kMarked = 1;
    // The block may be shared: set on both lists by ShareFrom, cleared once the list is found
    // alone in its block or gets one of its own. Only a list's own thread sets it (a pinned list,
    // which several threads read, never shares), so a clear bit means the block is the list's own.
    static constexpr unsigned char kMayShare = 2;

    // Drops the held-alone mark and gives the list a block of its own when it shares one.
    [[gnu::always_inline]] void Touch() const {
        if (fState.load(std::memory_order_relaxed)) [[unlikely]]
            TouchMarked();
    }
    void TouchMarked() const;
    // SharesBlock for a list that may share its block.
    bool SharesBlockNow() const;
    // What Touch does for a change that lets go of every slot: a shared block is left, not copied.
    // The store only when the mark is set: constants are read by many threads.
    void DropMark() const {
        if (HeldAloneMark())
            fState.fetch_and(static_cast<unsigned char>(~kMarked), std::memory_order_relaxed);
    }
    [[gnu::always_inline]] bool MayShare() const {
        return fState.load(std::memory_order_relaxed) & kMayShare;
    }
    void SetMayShare() const { fState.fetch_or(kMayShare, std::memory_order_relaxed); }
    void ClearMayShare() const {
        if (MayShare()) fState.fetch_and(static_cast<unsigned char>(~kMayShare), std::memory_order_relaxed);
    }
    // Acquire: a list that another just left sees everything that one did to the block first.
    bool BlockShared() const { return BlockOf(fBegin)->lists.load(std::memory_order_acquire) != 1; }
    void Unshare(OPExecState* state);
    // Lets go of a shared block (releasing its values when this list was its last), leaving the list
    // without storage; true when the block was shared. Nothing for a block of its own.
    bool LeaveSharedBlock(OPExecState* state);
    // Lets go of the block, shared or not, as LeaveSharedBlock does.
    void LeaveBlock(OPExecState* state);
    void ReleaseAll(OPExecState* state);
    void CopyElementsFrom(OPExecState* state, var_list_t_ const& other);

    var_ref_t_* fBegin = nullptr;
    var_ref_t_* fEnd = nullptr;
    unsigned int fCapacity = 0;
    mutable std::atomic<unsigned char> fState{0};
    bool fPinned = false;
};

}  // namespace orvik
