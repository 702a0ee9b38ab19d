// A try-lock on an atomic counter. It has no owner and never waits, so the
// real-time thread and USB completions may take it; the id only names the
// caller in the log line of a failed try.
#pragma once

#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>

class KeSimpleLock {
  public:
    KeSimpleLock() = default;
    void init() { __atomic_store_n(&mCount, 0, __ATOMIC_SEQ_CST); }

    bool lock(int id) {
        const SInt32 before = OSAddAtomic(1, &mCount);
        if (before == 0) return true;
        IOLog("KeSimpleLock::lock(%d) OSAtomicAdd32 returned %d\n", id, int(before + 1));
        OSAddAtomic(-1, &mCount);
        return false;
    }
    void unlock() { OSAddAtomic(-1, &mCount); }

    SInt32 count() const { return __atomic_load_n(&mCount, __ATOMIC_SEQ_CST); }

  private:
    volatile SInt32 mCount = 0;
};
