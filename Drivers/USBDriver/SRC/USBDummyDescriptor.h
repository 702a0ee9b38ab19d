// Synthetic audio-streaming formats for devices whose streams sit on
// vendor-specific interfaces. Runs on the start thread after each
// configuration descriptor is parsed; always edits configuration 0.
#pragma once

#include <KVDeviceFamily.h>
#include <KVSimpleObject.h>

struct DeviceSpecificData;

namespace USB {

// At full speed the device's own channel counts above 2 are cut to 2 (stored
// back into `specific`) before the formats are made.
void buildDummyDescriptor(const VIDPID& device, KVSimpleArray& configurations, bool highSpeed,
                          DeviceSpecificData& specific);

}  // namespace USB
