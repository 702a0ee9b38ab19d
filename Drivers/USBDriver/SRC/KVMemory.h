// Counted kernel allocation. The counters are diagnostic: plain additions,
// not exact under concurrency.
#pragma once

#include <cstddef>
#include <cstdint>

struct KVMemoryState {
    uint32_t allocations;
    uint32_t frees;
    uint32_t bytesAllocated;
    uint32_t bytesFreed;
};

extern KVMemoryState globalMemoryState;

void* memAlloc(size_t size);
void* memAllocZero(size_t size);
void memFree(void* block, size_t size);

// Debugging interface.
void memSnapshot(KVMemoryState* record);
void memCheck(const KVMemoryState* snapshot, const char* text);
void checkMemory();
