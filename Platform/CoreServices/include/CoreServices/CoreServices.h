// The parts of CoreServices that user-space code of the package uses: the
// 32-bit atomic counters. Each returns the value before the change.
#pragma once

#include <MacTypes.h>

inline SInt32 IncrementAtomic(SInt32* address) {
    return __atomic_fetch_add(address, 1, __ATOMIC_SEQ_CST);
}
inline SInt32 DecrementAtomic(SInt32* address) {
    return __atomic_fetch_sub(address, 1, __ATOMIC_SEQ_CST);
}
