// Atomic counter: USB completions and the calling thread count outstanding
// transfers with it.
#pragma once

#include <libkern/OSAtomic.h>

class KeLockedCounter {
  public:
    KeLockedCounter() = default;
    virtual ~KeLockedCounter() = default;
    // Each returns the new value.
    SInt32 inc() { return OSAddAtomic(1, &mCount) + 1; }
    SInt32 dec() { return OSAddAtomic(-1, &mCount) - 1; }
    SInt32 get() const { return __atomic_load_n(&mCount, __ATOMIC_SEQ_CST); }

  private:
    volatile SInt32 mCount = 0;
};
