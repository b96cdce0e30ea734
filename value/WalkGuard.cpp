#include "value/WalkGuard.h"

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvik {

namespace {

using WalkKey = std::pair<void const*, void const*>;

struct WalkKeyHash {
    std::size_t operator()(WalkKey const& k) const noexcept {
        auto const a = reinterpret_cast<std::uintptr_t>(k.first);
        auto const b = reinterpret_cast<std::uintptr_t>(k.second);
        return std::hash<std::uintptr_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

// Walks are usually shallow, and a linear search over a few keys is the fastest. Values nested deeper
// than this (a page can nest arrays thousands deep) also get an index of the keys, so that entering
// a level costs the same however deep the walk already is.
constexpr std::size_t kLinearDepth = 16;

thread_local std::vector<WalkKey> tWalks;
thread_local std::unordered_set<WalkKey, WalkKeyHash> tIndex;  // the keys of tWalks beyond kLinearDepth
thread_local unsigned long tRevisits = 0;

bool Walking(WalkKey const& key) {
    if (tWalks.size() > kLinearDepth) return tIndex.count(key) != 0;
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
    try {
        if (tWalks.size() == kLinearDepth + 1)
            tIndex.insert(tWalks.begin(), tWalks.end());
        else if (tWalks.size() > kLinearDepth + 1)
            tIndex.insert(key);
    } catch (...) {
        if (tWalks.size() == kLinearDepth + 1) tIndex.clear();  // the index was being made
        tWalks.pop_back();
        throw;
    }
}

unsigned long VariantWalkGuard::Revisits() {
    return tRevisits;
}

VariantWalkGuard::~VariantWalkGuard() {
    if (fRevisit) return;
    if (tWalks.size() > kLinearDepth + 1)
        tIndex.erase(tWalks.back());
    else if (tWalks.size() == kLinearDepth + 1)
        tIndex.clear();
    tWalks.pop_back();
}

}  // namespace orvik
