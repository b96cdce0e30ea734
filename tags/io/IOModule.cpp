#include "tags/io/IOModule.h"

#include "tags/io/BytesType.h"

namespace orvik {

void io_registerOrvikModule() {
    bytes_registerOrvikModule();
}

}  // namespace orvik
