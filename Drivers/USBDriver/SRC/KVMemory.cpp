/*
 * Wraps IOMalloc and IOFree with running totals of calls and bytes, so that an imbalance shows up
 * in the log. The functions share one global record, which memSnapshot copies and memCheck later
 * compares with the current state. No size is stored with a block, so the caller must hand memFree
 * the size it allocated.
 */
#include "KVMemory.h"

#include <IOKit/IOLib.h>
#include <cstring>

KVMemoryState globalMemoryState = {0, 0, 0, 0};

void* memAlloc(size_t size) {
    ++globalMemoryState.allocations;
    globalMemoryState.bytesAllocated += uint32_t(size);
    return IOMalloc(size);
}

void* memAllocZero(size_t size) {
    void* block = memAlloc(size);
    if (block) std::memset(block, 0, size);
    return block;
}

void memFree(void* block, size_t size) {
    if (block) {
        globalMemoryState.bytesFreed += uint32_t(size);
        IOFree(block, size);
    }
    // Null is counted too, which evens out the call count after an allocation that was counted but
    // failed.
    ++globalMemoryState.frees;
}

void memSnapshot(KVMemoryState* record) {
    if (record) *record = globalMemoryState;
}

void memCheck(const KVMemoryState* snapshot, const char* text) {
    if (!snapshot) return;
    // Frees do not lower this figure: 100 bytes allocated and freed since the snapshot still log
    // 100.
    IOLog("USB: %s %s %d\n", " DIFF Allocated memory ", text ? text : "",
          int(globalMemoryState.bytesAllocated - snapshot->bytesAllocated));
}

void checkMemory() {
    const KVMemoryState s = globalMemoryState;
    int countDiff = int(s.allocations - s.frees);
    int bytesDiff = int(s.bytesAllocated - s.bytesFreed);
    IOLog("USB: %s %d\n", " Count memAlloc() ", int(s.allocations));
    IOLog("USB: %s %d\n", " Count memFree()   ", int(s.frees));
    IOLog("USB: %s %d\n", " Difference ", countDiff);
    if (countDiff != 0) IOLog("USB: %s %d\n", " ERROR difference is ", countDiff);
    IOLog("USB: %s %d\n", " Allocated memory ", int(s.bytesAllocated));
    IOLog("USB: %s %d\n", " Freed memory     ", int(s.bytesFreed));
    IOLog("USB: %s %d\n", " Difference ", bytesDiff);
    if (bytesDiff != 0) IOLog("USB: %s %d\n", " ERROR difference is ", bytesDiff);
}
