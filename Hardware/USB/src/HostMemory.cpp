#include "sim/usb/HostMemory.h"

namespace sim::usb {

// Not instrumented, and no memcpy (whose interceptor would check the bytes):
// the driver's writes to these bytes are not ordered with this read, by design.
__attribute__((no_sanitize("thread"))) void readHostMemory(uint8_t* to, const uint8_t* from, size_t bytes) {
    const volatile uint8_t* source = from;
    for (size_t i = 0; i < bytes; ++i) to[i] = source[i];
}

}  // namespace sim::usb
