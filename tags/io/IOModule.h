// The input/output module's registration: the custom types its tags make.
#pragma once

namespace orvik {

// Registers the types of the module ("bytes" so far) in the site being started, under the module
// name "IO".
void io_registerOrvikModule();

}  // namespace orvik
