#include "value/WalkGuard.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvik {

namespace {

using WalkKey = std::pair<void const*, void const*>;

// Pointers are aligned, so their low bits alone would crowd a few slots: they are mixed first.
std::size_t Mix(WalkKey const& k) {
    std::uint64_t x = reinterpret_cast<std::uintptr_t>(k.first) ^
                      (reinterpret_cast<std::uintptr_t>(k.second) * 0x9E3779B97F4A7C15ull);
    x *= 0xFF51AFD7ED558CCDull;
    return static_cast<std::size_t>(x ^ (x >> 32));
}

// Walks are usually shallow, and a linear search over a few keys is the fastest. Values nested deeper
// than this (a page can nest arrays thousands deep) also get an index of the keys, so that entering
// a level costs the same however deep the walk already is.
constexpr std::size_t kLinearDepth = 16;

// The index: open addressing with linear probing in a power-of-two table kept at most half full; an
// empty slot has a null first pointer (a walk's first pointer never is). It holds the first keys of
// the walk stack, and keys leave it in the reverse order they came (guards live on the stack), so a
// key is removed by emptying its slot: every key whose probe passed that slot came later and has left
// already. A table that grows is refilled in the order the keys came, which keeps that true. Nothing
// is allocated per level.
class WalkIndex {
public:
    bool Contains(WalkKey const& key) const {
        for (std::size_t i = Home(key);; i = (i + 1) & fMask) {
            if (fSlots[i] == key) return true;
            if (!fSlots[i].first) return false;
        }
    }
    // Adds the keys of `walks` past those it holds; throws (holding what it held) when it cannot grow.
    void Take(std::vector<WalkKey> const& walks) {
        if (walks.size() * 2 > fSlots.size()) {
            std::vector<WalkKey> grown(std::max<std::size_t>(64, fSlots.size() * 2));
            fSlots.swap(grown);
            fMask = fSlots.size() - 1;
            for (std::size_t k = 0; k < fCount; ++k) Place(walks[k]);
        }
        for (; fCount < walks.size(); ++fCount) Place(walks[fCount]);
    }
    // Removes the newest key.
    void Drop(WalkKey const& key) {
        std::size_t i = Home(key);
        while (fSlots[i] != key) i = (i + 1) & fMask;
        fSlots[i] = WalkKey();
        --fCount;
    }

private:
    std::size_t Home(WalkKey const& key) const { return Mix(key) & fMask; }
    void Place(WalkKey const& key) {
        std::size_t i = Home(key);
        while (fSlots[i].first) i = (i + 1) & fMask;
        fSlots[i] = key;
    }

    std::vector<WalkKey> fSlots;
    std::size_t fMask = 0;
    std::size_t fCount = 0;
};

thread_local std::vector<WalkKey> tWalks;
thread_local WalkIndex tIndex;  // the keys of tWalks while there are more than kLinearDepth
thread_local unsigned long tRevisits = 0;

bool Walking(WalkKey const& key) {
    if (tWalks.size() > kLinearDepth) return tIndex.Contains(key);
    for (WalkKey const& k : tWalks)
        if (k == key) return true;
    return false;
}

}  // namespace

VariantWalkGuard::VariantWalkGuard(void const* first, void const* second) : fRevisit(false) {
    WalkKey const key(first, second);
    if (Walking(key)) {
        fRevisit = true;
        ++tRevisits;
        return;
    }
    tWalks.push_back(key);
    if (tWalks.size() > kLinearDepth) {
        try {
            tIndex.Take(tWalks);
        } catch (...) {
            tWalks.pop_back();
            throw;
        }
    }
}

unsigned long VariantWalkGuard::Revisits() {
    return tRevisits;
}

VariantWalkGuard::~VariantWalkGuard() {
    if (fRevisit) return;
    if (tWalks.size() > kLinearDepth + 1) {
        tIndex.Drop(tWalks.back());
    } else if (tWalks.size() == kLinearDepth + 1) {
        for (auto k = tWalks.rbegin(); k != tWalks.rend(); ++k) tIndex.Drop(*k);
    }
    tWalks.pop_back();
}

}  // namespace orvik
