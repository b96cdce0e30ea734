// Guards the walks over values that can reach themselves. A container may hold a reference to itself,
// or to a container that holds it; rendering, comparing or copying such a value would then never end.
// Each thread keeps the keys of the walks now in progress on its stack; a walker that enters a key
// already there learns that it is revisiting and treats the value as its rules treat an unreadable
// one instead of descending again.
#pragma once

namespace orvik {

// Lives on the walker's stack for the duration of one step of the walk. Thread-local, no locks.
class VariantWalkGuard {
public:
    // The key is one value, or an ordered pair of values (a comparison of two containers).
    explicit VariantWalkGuard(void const* first, void const* second = nullptr);
    ~VariantWalkGuard();
    VariantWalkGuard(VariantWalkGuard const&) = delete;
    VariantWalkGuard& operator=(VariantWalkGuard const&) = delete;

    // True when the same key was already being walked on this thread; nothing was recorded then.
    bool Revisit() const { return fRevisit; }

    // How many revisits this thread has met so far: a walker that derives its answer from nested
    // walks can tell whether one of them was cut short.
    static unsigned long Revisits();

private:
    bool fRevisit;
};

}  // namespace orvik
