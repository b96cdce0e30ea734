// The operand stack of an execution state: the handles the state owns, pushed and popped at the top.
// A push checks its room inline and grows the stack out of line, so the interpreter's loop makes no
// call for it; a vector's push was left out of line in the loop's larger handlers.
#pragma once

#include <cstddef>

namespace orvik {

class var_ref_t_;

class OPOperandStack {
public:
    OPOperandStack() = default;
    // A moved-from stack is empty and has no room, as a moved-from vector.
    OPOperandStack(OPOperandStack&& other) noexcept
        : fBegin(other.fBegin), fEnd(other.fEnd), fCap(other.fCap) {
        other.fBegin = other.fEnd = other.fCap = nullptr;
    }
    OPOperandStack& operator=(OPOperandStack&& other) noexcept {
        OPOperandStack(static_cast<OPOperandStack&&>(other)).swap(*this);
        return *this;
    }
    OPOperandStack(OPOperandStack const&) = delete;
    OPOperandStack& operator=(OPOperandStack const&) = delete;
    // Frees the room only: the entries are released by the owning state (ReleaseStack).
    ~OPOperandStack() { delete[] fBegin; }

    // Throws std::bad_alloc, leaving the stack as it was, when it must grow and cannot.
    [[gnu::always_inline]] void push_back(var_ref_t_* r) {
        if (fEnd == fCap) [[unlikely]]
            Grow();
        *fEnd++ = r;
    }
    // Preconditions: not empty.
    void pop_back() { --fEnd; }
    var_ref_t_*& back() { return fEnd[-1]; }
    var_ref_t_* back() const { return fEnd[-1]; }
    var_ref_t_*& operator[](std::size_t i) { return fBegin[i]; }
    var_ref_t_* operator[](std::size_t i) const { return fBegin[i]; }

    bool empty() const { return fEnd == fBegin; }
    std::size_t size() const { return static_cast<std::size_t>(fEnd - fBegin); }
    std::size_t capacity() const { return static_cast<std::size_t>(fCap - fBegin); }
    // Whether a push needs no growth (and so cannot throw).
    bool HasRoom() const { return fEnd != fCap; }

    var_ref_t_** begin() { return fBegin; }
    var_ref_t_** end() { return fEnd; }
    var_ref_t_* const* begin() const { return fBegin; }
    var_ref_t_* const* end() const { return fEnd; }

    void swap(OPOperandStack& other) noexcept {
        var_ref_t_** const b = fBegin;
        var_ref_t_** const e = fEnd;
        var_ref_t_** const c = fCap;
        fBegin = other.fBegin;
        fEnd = other.fEnd;
        fCap = other.fCap;
        other.fBegin = b;
        other.fEnd = e;
        other.fCap = c;
    }

private:
    // Doubles the room (at least kFirstRoom entries), keeping the entries.
    [[gnu::noinline]] void Grow();
    static constexpr std::size_t kFirstRoom = 8;

    var_ref_t_** fBegin = nullptr;
    var_ref_t_** fEnd = nullptr;
    var_ref_t_** fCap = nullptr;
};

}  // namespace orvik
