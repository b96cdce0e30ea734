/*
 * Moves a full operand stack's handles into a larger block: room for 8 at first, then 16, 32 and
 * so on.
 */
#include "runtime/OPOperandStack.h"

#include <algorithm>
#include <new>

namespace orvik {

void OPOperandStack::Grow() {
    std::size_t const count = size();
    std::size_t const room = count ? count * 2 : kFirstRoom;
    if (room > static_cast<std::size_t>(-1) / (2 * sizeof(var_ref_t_*))) throw std::bad_alloc();
    // Allocated before any member changes, so a throw leaves the stack intact.
    auto** const grown = new var_ref_t_*[room];
    std::copy(fBegin, fEnd, grown);
    delete[] fBegin;
    fBegin = grown;
    fEnd = grown + count;
    fCap = grown + room;
}

}  // namespace orvik
