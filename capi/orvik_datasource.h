// What the server reads of the data-source calls of modules (declared for modules in capi/orvik.h).
#pragma once

#include "capi/orvik.h"

namespace orvik {

// The main loop a module installed with orvik_setMainLoop, or null.
using orvik_main_loop_t = void (*)();
orvik_main_loop_t orvik_getMainLoop();

}  // namespace orvik
