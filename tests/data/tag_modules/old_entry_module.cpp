// A module with only the older entry, which registers through the module interface; here it only
// writes a console line so the test sees that it ran.
#include "foundation/osLogHook.h"

extern "C" void registerOrvikModule() {
    orvik::osLogMessage(3, "old entry ran");
}
