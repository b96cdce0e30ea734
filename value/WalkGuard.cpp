#include "value/WalkGuard.h"

#include <utility>
#include <vector>

namespace orvik {

namespace {

using WalkKey = std::pair<void const*, void const*>;

// Walks nest as deep as the values do, which is shallow in practice: a linear search is enough.
thread_local std::vector<WalkKey> tWalks;
thread_local unsigned long tRevisits = 0;

}  // namespace

VariantWalkGuard::VariantWalkGuard(void const* first, void const* second) : fRevisit(false) {
    WalkKey const key(first, second);
    for (WalkKey const& k : tWalks) {
        if (k == key) {
            fRevisit = true;
            ++tRevisits;
            return;
        }
    }
    tWalks.push_back(key);
}

unsigned long VariantWalkGuard::Revisits() {
    return tRevisits;
}

VariantWalkGuard::~VariantWalkGuard() {
    if (!fRevisit) tWalks.pop_back();
}

}  // namespace orvik
