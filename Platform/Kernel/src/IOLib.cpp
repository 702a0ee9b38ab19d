/*
 * Provides kernel memory, sleep and lock calls on top of the host runtime and the sim layer.
 * Allocations pass through allocate and release, which keep one mutex-guarded book of live blocks,
 * and sim::KernelAlloc reads that book and sets up failures in it. Delays become sleeps in sim,
 * and contended locks wait or yield through it. A block must be freed with the size it was
 * requested with.
 */
#include <IOKit/IOLib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sim/Clock.h>
#include <sim/Explore.h>
#include <sim/KernelAlloc.h>

#include "SharedPages.h"

// --- memory

namespace {

// The mutex guards every field. live maps an address to the requested size, and liveBytes is the
// sum of those sizes.
struct AllocBook {
    std::mutex m;
    std::unordered_map<void*, size_t> live;
    size_t liveBytes = 0;
    unsigned skip = 0, failCount = 0;
    size_t failSize = 0;
    unsigned failSizeCount = 0;
    bool failSizeAlways = false;
    bool failSizeArmed = false;
    unsigned failLocks = 0;
    unsigned long mismatched = 0;
};
AllocBook& allocBook() {
    // Never deleted, so static destructors that free memory at exit still find the book.
    static AllocBook* b = new AllocBook;
    return *b;
}

// The caller holds the book's mutex. A request failed by the size rule returns before skip and
// failCount are touched. With skip 2 and failCount 1, two requests pass, the third fails and later
// ones pass.
bool shouldFail(size_t size) {
    AllocBook& b = allocBook();
    if (b.failSizeArmed && size == b.failSize) {
        if (b.failSizeAlways) return true;
        if (b.failSizeCount > 0) {
            if (--b.failSizeCount == 0) b.failSizeArmed = false;
            return true;
        }
    }
    if (b.failCount > 0) {
        if (b.skip > 0) {
            --b.skip;
            return false;
        }
        --b.failCount;
        return true;
    }
    return false;
}

void* allocate(size_t size, size_t alignment) {
    AllocBook& b = allocBook();
    if (size && sim::allocationFails(sim::AllocationSite::Kernel)) return nullptr;
    {
        std::lock_guard<std::mutex> g(b.m);
        if (shouldFail(size)) return nullptr;
    }
    if (size == 0) return nullptr;
    void* p;
    if (alignment >= sim::kKernelPageSize) {
        // Page-aligned blocks are what the kernel shares with tasks.
        p = sim::sharedPagesAllocate(size, alignment);
    } else if (alignment > alignof(std::max_align_t)) {
        // aligned_alloc expects a multiple of the alignment: 100 bytes at 64 become 128, while the
        // book still records 100.
        size_t rounded = (size + alignment - 1) / alignment * alignment;
        p = std::aligned_alloc(alignment, rounded);
    } else {
        p = std::malloc(size);
    }
    if (!p) return nullptr;
    std::lock_guard<std::mutex> g(b.m);
    b.live[p] = size;
    b.liveBytes += size;
    return p;
}

// Null is ignored and an unknown address, such as a second free, aborts. A wrong size is only
// counted and logged, and the block is still freed.
void release(void* p, size_t size) {
    if (!p) return;
    AllocBook& b = allocBook();
    {
        std::lock_guard<std::mutex> g(b.m);
        auto it = b.live.find(p);
        if (it == b.live.end()) {
            ++b.mismatched;
            std::fprintf(stderr, "IOFree: %p was not allocated\n", p);
            std::abort();
        }
        if (it->second != size) {
            ++b.mismatched;
            std::fprintf(stderr, "IOFree: %p freed with size %zu, allocated with %zu\n", p, size, it->second);
        }
        b.liveBytes -= it->second;
        // The entry goes before the memory does; otherwise another thread could be given the same
        // address and lose its new entry here.
        b.live.erase(it);
    }
    if (!sim::sharedPagesFree(p)) std::free(p);
}

}  // namespace

void* IOMalloc(size_t size) {
    return allocate(size, 0);
}
void IOFree(void* address, size_t size) {
    release(address, size);
}
void* IOMallocAligned(size_t size, size_t alignment) {
    // A power of two shares no bit with itself minus one: 64 & 63 is 0, but 48 & 47 is 32 and is
    // refused. Zero passes and is raised to pointer size.
    if (alignment & (alignment - 1)) return nullptr;
    return allocate(size, alignment < sizeof(void*) ? sizeof(void*) : alignment);
}
void IOFreeAligned(void* address, size_t size) {
    release(address, size);
}

namespace sim {

size_t KernelAlloc::liveBlocks() {
    std::lock_guard<std::mutex> g(allocBook().m);
    return allocBook().live.size();
}

size_t KernelAlloc::liveBytes() {
    std::lock_guard<std::mutex> g(allocBook().m);
    return allocBook().liveBytes;
}

void KernelAlloc::failAfter(unsigned skip, unsigned count) {
    std::lock_guard<std::mutex> g(allocBook().m);
    allocBook().skip = skip;
    allocBook().failCount = count;
}

void KernelAlloc::failSize(size_t size, unsigned count) {
    std::lock_guard<std::mutex> g(allocBook().m);
    allocBook().failSize = size;
    allocBook().failSizeArmed = true;
    // A count of zero makes requests of this size fail until reset or another failSize call.
    allocBook().failSizeAlways = count == 0;
    allocBook().failSizeCount = count;
}

void KernelAlloc::failLockAlloc(unsigned count) {
    std::lock_guard<std::mutex> g(allocBook().m);
    allocBook().failLocks = count;
}

// Clears pending failures only; live blocks and the mismatch count stay.
void KernelAlloc::reset() {
    std::lock_guard<std::mutex> g(allocBook().m);
    AllocBook& b = allocBook();
    b.skip = b.failCount = 0;
    b.failSizeArmed = b.failSizeAlways = false;
    b.failSizeCount = 0;
    b.failLocks = 0;
}

unsigned long KernelAlloc::mismatchedFrees() {
    std::lock_guard<std::mutex> g(allocBook().m);
    return allocBook().mismatched;
}

}  // namespace sim

// --- sleep

void IOSleep(unsigned milliseconds) {
    // Widened first, since 5000 ms is already more nanoseconds than 32 bits hold.
    sim::sleepFor(uint64_t(milliseconds) * sim::kNsPerMs);
}
void IODelay(unsigned microseconds) {
    sim::sleepFor(uint64_t(microseconds) * sim::kNsPerUs);
}
void IOPause(unsigned nanoseconds) {
    sim::sleepFor(nanoseconds);
}

// --- locks

struct IOLock {
    std::mutex m;
    // This flag is the lock itself. The mutex is held just long enough to inspect or change it, so
    // an owner can sleep without keeping the mutex.
    bool held = false;
    sim::WaitQueue waiters{sim::WaitKind::Lock};
};

struct IOSimpleLock {
    std::atomic<bool> held{false};
};

IOLock* IOLockAlloc(void) {
    if (sim::allocationFails(sim::AllocationSite::Kernel)) return nullptr;
    {
        std::lock_guard<std::mutex> g(allocBook().m);
        if (allocBook().failLocks > 0) {
            --allocBook().failLocks;
            return nullptr;
        }
    }
    return new IOLock;
}

void IOLockFree(IOLock* lock) {
    delete lock;
}

void IOLockLock(IOLock* lock) {
    sim::yieldPoint();
    // Unlocking hands nothing over, so a woken waiter checks held again in case another caller
    // took the lock first.
    std::unique_lock<std::mutex> g(lock->m);
    while (lock->held) lock->waiters.wait(&g);
    lock->held = true;
}

bool IOLockTryLock(IOLock* lock) {
    std::lock_guard<std::mutex> g(lock->m);
    if (lock->held) return false;
    lock->held = true;
    return true;
}

void IOLockUnlock(IOLock* lock) {
    {
        std::lock_guard<std::mutex> g(lock->m);
        lock->held = false;
        lock->waiters.notifyOne();
    }
    sim::yieldPoint();
}

IOSimpleLock* IOSimpleLockAlloc(void) {
    return new IOSimpleLock;
}
void IOSimpleLockFree(IOSimpleLock* lock) {
    delete lock;
}
void IOSimpleLockInit(IOSimpleLock* lock) {
    lock->held.store(false);
}
// exchange returns the old value, so false means this caller took the lock. Acquire pairs with the
// release store in IOSimpleLockUnlock, making the previous holder's writes visible.
void IOSimpleLockLock(IOSimpleLock* lock) {
    // A spin lock: holders never block. Spinning yields, so that a holder
    // that is another fiber on the stepped clock gets to run and let go.
    sim::yieldPoint();
    while (lock->held.exchange(true, std::memory_order_acquire)) sim::yield();
}
bool IOSimpleLockTryLock(IOSimpleLock* lock) {
    return !lock->held.exchange(true, std::memory_order_acquire);
}
void IOSimpleLockUnlock(IOSimpleLock* lock) {
    lock->held.store(false, std::memory_order_release);
    sim::yieldPoint();
}
// No interrupt state is changed; the zero is a placeholder that the unlock call ignores.
IOInterruptState IOSimpleLockLockDisableInterrupt(IOSimpleLock* lock) {
    IOSimpleLockLock(lock);
    return 0;
}
void IOSimpleLockUnlockEnableInterrupt(IOSimpleLock* lock, IOInterruptState) {
    IOSimpleLockUnlock(lock);
}
