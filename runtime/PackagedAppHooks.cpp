/*
 * Holds one process-wide hook table pointer; the release store pairs with the acquire load, so
 * readers see filled-in hooks.
 */
#include "runtime/PackagedAppHooks.h"

#include <atomic>

namespace orvik {

namespace {

std::atomic<PackagedAppHooks const*> gHooks{nullptr};

}  // namespace

void SetPackagedAppHooks(PackagedAppHooks const* hooks) {
    gHooks.store(hooks, std::memory_order_release);
}

PackagedAppHooks const* GetPackagedAppHooks() {
    return gHooks.load(std::memory_order_acquire);
}

}  // namespace orvik
