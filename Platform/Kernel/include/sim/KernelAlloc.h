// Kernel allocation books and failure injection.
#pragma once

#include <cstddef>

namespace sim {

class KernelAlloc {
  public:
    // Blocks from IOMalloc/IOMallocAligned not yet freed, and their bytes.
    static size_t liveBlocks();
    static size_t liveBytes();
    // The next `count` allocations after `skip` more succeed fail.
    static void failAfter(unsigned skip, unsigned count = 1);
    // Allocations of exactly `size` bytes fail (`count` times; 0 = always).
    static void failSize(size_t size, unsigned count = 0);
    // IOLockAlloc fails its next `count` calls.
    static void failLockAlloc(unsigned count = 1);
    static void reset();
    // A free whose size or address does not match what was allocated.
    static unsigned long mismatchedFrees();
};

// The kernel's major version that version_major answers (default 10).
void setKernelMajorVersion(int major);

// Live OSObjects of every class.
int liveOSObjects();

// Views of kernel memory mapped into a task (a memory map's pages) and not unmapped yet.
size_t liveMemoryViews();

}  // namespace sim
