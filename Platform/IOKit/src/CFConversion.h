// Kernel containers to CoreFoundation and back: properties and matching
// dictionaries cross the kernel/user boundary as copies.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <libkern/c++/OSContainers.h>

namespace sim::iokit {

// A new kernel object (retained) for a CF value, or null when the value has
// no kernel form (dictionary keys must be strings).
OSObject* osFromCF(CFTypeRef value);
// A new CF value (the caller releases it) for a kernel object, or null.
CFTypeRef cfFromOS(const OSObject* object);

}  // namespace sim::iokit
