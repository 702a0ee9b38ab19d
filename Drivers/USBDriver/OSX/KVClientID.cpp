#include "KVClientID.h"

#include <mach/mach_time.h>

#include <cstdint>

namespace {

// A bijection of 64-bit values (splitmix64's finaliser): distinct clients get
// distinct IDs, and an ID does not show the address it came from.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t bootKey() {
    static const uint64_t key = mix(mach_absolute_time() ^ reinterpret_cast<uintptr_t>(&key)) | 1;
    return key;
}

}  // namespace

UInt64 kernelClientIDOf(const void* client) {
    if (!client) return 0;
    UInt64 id = mix(reinterpret_cast<uintptr_t>(client) ^ bootKey());
    // 0 means "no client" in the driver block; the one address that maps to
    // it gets the value no other address can have.
    return id ? id : mix(bootKey());
}
