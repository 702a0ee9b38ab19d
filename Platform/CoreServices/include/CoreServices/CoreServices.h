// The parts of CoreServices that user-space code of the package uses: the
// 32-bit atomic counters. Each returns the value before the change.
#pragma once

#include <MacTypes.h>

SInt32 IncrementAtomic(SInt32* address);
SInt32 DecrementAtomic(SInt32* address);
