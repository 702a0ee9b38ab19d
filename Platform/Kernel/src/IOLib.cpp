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
#include <sim/KernelLog.h>

#include "SharedPages.h"

// --- log

namespace {

struct LogBook {
    std::mutex m;
    std::deque<std::string> lines;
    size_t capacity = 20000;
    unsigned long long total = 0;
    bool echo = false;
    void (*sink)(const std::string&) = nullptr;
};
LogBook& logBook() {
    static LogBook* b = new LogBook;
    return *b;
}

// The line a thread is writing: pieces from separate IOLog calls of one thread
// join into one line, so concurrent writers never split each other's lines.
sim::ThreadLocal<std::string> tPartial;

void commitLine(std::string&& line) {
    LogBook& b = logBook();
    void (*sink)(const std::string&);
    bool echo;
    {
        std::lock_guard<std::mutex> g(b.m);
        ++b.total;
        sink = b.sink;
        echo = b.echo;
        if (b.capacity == 0) return;
        if (b.lines.size() >= b.capacity) b.lines.pop_front();
        b.lines.push_back(line);
    }
    if (echo) std::fprintf(stdout, "%s\n", line.c_str());
    if (sink) sink(line);
}

}  // namespace

void IOLogv(const char* format, va_list args) {
    if (!format) return;
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        tPartial->append(small, size_t(n));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, args);
        big.resize(size_t(n));
        *tPartial += big;
    }
    size_t pos;
    std::string& partial = *tPartial;
    while ((pos = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, pos);
        partial.erase(0, pos + 1);
        commitLine(std::move(line));
    }
}

void IOLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    IOLogv(format, args);
    va_end(args);
}

namespace sim {

std::vector<std::string> KernelLog::lines() {
    std::lock_guard<std::mutex> g(logBook().m);
    return {logBook().lines.begin(), logBook().lines.end()};
}

std::vector<std::string> KernelLog::linesContaining(const std::string& text) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(logBook().m);
    for (auto& l : logBook().lines)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

bool KernelLog::contains(const std::string& text) {
    std::lock_guard<std::mutex> g(logBook().m);
    for (auto& l : logBook().lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

size_t KernelLog::count() {
    std::lock_guard<std::mutex> g(logBook().m);
    return logBook().lines.size();
}

unsigned long long KernelLog::totalLines() {
    std::lock_guard<std::mutex> g(logBook().m);
    return logBook().total;
}

void KernelLog::clear() {
    std::lock_guard<std::mutex> g(logBook().m);
    logBook().lines.clear();
}

size_t KernelLog::capacity() {
    std::lock_guard<std::mutex> g(logBook().m);
    return logBook().capacity;
}

void KernelLog::setCapacity(size_t lines) {
    std::lock_guard<std::mutex> g(logBook().m);
    logBook().capacity = lines;
    while (logBook().lines.size() > lines) logBook().lines.pop_front();
}

void KernelLog::setEcho(bool echo) {
    std::lock_guard<std::mutex> g(logBook().m);
    logBook().echo = echo;
}

void KernelLog::setSink(void (*sink)(const std::string&)) {
    std::lock_guard<std::mutex> g(logBook().m);
    logBook().sink = sink;
}

}  // namespace sim

// --- memory

namespace {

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
    static AllocBook* b = new AllocBook;
    return *b;
}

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
    allocBook().failSizeAlways = count == 0;
    allocBook().failSizeCount = count;
}

void KernelAlloc::failLockAlloc(unsigned count) {
    std::lock_guard<std::mutex> g(allocBook().m);
    allocBook().failLocks = count;
}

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
IOInterruptState IOSimpleLockLockDisableInterrupt(IOSimpleLock* lock) {
    IOSimpleLockLock(lock);
    return 0;
}
void IOSimpleLockUnlockEnableInterrupt(IOSimpleLock* lock, IOInterruptState) {
    IOSimpleLockUnlock(lock);
}
