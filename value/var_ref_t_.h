// The counted handle through which values hold other values, and the two-handle block of a pair.
#pragma once

namespace orvik {

class OPExecState;
class Variant;

// One slot that counts the value it points at. Storing a value adds one to its reference count;
// dropping it subtracts one and hands the value to ReleaseVariant at zero. Every operation that may
// release takes the execution state to release into (null: the thread's state). A handle is one
// pointer wide and holds nothing else, so lists may move handles bit for bit. Not locked: a handle
// belongs to one thread at a time; the counts themselves are atomic.
class var_ref_t_ {
public:
    var_ref_t_() = default;
    // Counts `v` (may be null).
    explicit var_ref_t_(Variant* v);
    // Shares the other handle's value: counts it once more.
    var_ref_t_(var_ref_t_ const& other);
    // Assign() with the thread's state.
    var_ref_t_& operator=(var_ref_t_ const& other);
    // Releases the value with the thread's state.
    ~var_ref_t_();

    // Releases the previous value and stores and counts `v`. Storing the value already held keeps it
    // intact and counted once.
    void Set(Variant* v, OPExecState* state);
    // Empties the slot, releasing its value; an empty slot stays empty.
    void Remove(OPExecState* state);
    // Set() with the other handle's value: both then share one value.
    void Assign(var_ref_t_ const& other, OPExecState* state);
    // The slot's value; an empty slot first receives a new null value from NewVariant(state).
    Variant* AssureVar(OPExecState* state);

    Variant* Get() const { return fVar; }
    // Empties the slot without releasing: the caller takes over the slot's count of the value.
    Variant* Take() {
        Variant* v = fVar;
        fVar = nullptr;
        return v;
    }
    // Stores a value whose count the caller already added for this slot; the slot must be empty.
    void Adopt(Variant* v) { fVar = v; }
    Variant* operator->() const { return fVar; }
    Variant& operator*() const { return *fVar; }
    bool IsEmpty() const { return fVar == nullptr; }

private:
    Variant* fVar = nullptr;
};

// Payload of a pair value: the first part, then the second. Either may be empty until first needed.
struct var_pair_t_ {
    var_ref_t_ first;
    var_ref_t_ second;
};

}  // namespace orvik
