// A scoped owner for a value made by a _New factory that nobody counts yet. The maker holds it here
// until it hands the value over (release()); a value still held when the owner goes, on an error path
// for one, is released into the thread's state.
#pragma once

#include <memory>

#include "value/ValueServices.h"

namespace orvik {

struct ValueReleaser {
    void operator()(Variant* value) const { ReleaseVariant(nullptr, &value); }
};

using OwnedValue = std::unique_ptr<Variant, ValueReleaser>;

}  // namespace orvik
