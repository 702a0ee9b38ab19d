// The controller's reads of host memory that the driver may be writing at
// the same moment. An isochronous OUT packet's bytes are taken at their
// (micro)frame whether the driver has filled them yet or not, as a real
// controller's DMA takes them: a late fill is the driver's underrun, not a
// fault of the bus. This is the one place that reads such memory, and it
// says so to ThreadSanitizer; every other access of shared memory is ordered.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::usb {

void readHostMemory(uint8_t* to, const uint8_t* from, size_t bytes);

}  // namespace sim::usb
