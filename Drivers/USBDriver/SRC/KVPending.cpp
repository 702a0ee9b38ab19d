/*
 * Keeps a ring of the latest calls and a failure flag per operation in one journal, built on first
 * use. Functions that touch it hold its lock for their whole body through a Held object, so they
 * must not call one another: the spin lock is not recursive and would deadlock.
 */
#include "KVPending.h"

#include <IOKit/IOLocks.h>

namespace KVPending {
namespace {

constexpr uint32_t kOps = uint32_t(Op::Count);

struct Journal {
    Entry entries[kCapacity] = {};
    uint32_t total = 0;  // calls since clear; the last kCapacity are kept
    bool failing[kOps] = {};
};

Journal& journal() {
    static Journal j;
    return j;
}

// A spin lock: holders only copy a few words and never block.
IOSimpleLock* journalLock() {
    static IOSimpleLock* lock = IOSimpleLockAlloc();
    return lock;
}

class Held {
  public:
    Held() : m_lock(journalLock()) { IOSimpleLockLock(m_lock); }
    ~Held() { IOSimpleLockUnlock(m_lock); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    IOSimpleLock* m_lock;
};

const char* const kNames[] = {
    "QualdoPowerOn",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kOps, "one name per operation");

}  // namespace

bool call(Op op, const void* object, int32_t argument) {
    Held held;
    Journal& j = journal();
    // The running total picks the slot: call 257 finds total at 256 and overwrites slot 0, the
    // oldest.
    j.entries[j.total % kCapacity] = Entry{op, object, argument};
    ++j.total;
    return uint32_t(op) < kOps ? !j.failing[uint32_t(op)] : false;
}

void setResult(Op op, bool result) {
    Held held;
    if (uint32_t(op) < kOps) journal().failing[uint32_t(op)] = !result;
}

void resetResults() {
    Held held;
    for (bool& f : journal().failing) f = false;
}

uint32_t count() {
    Held held;
    const Journal& j = journal();
    return j.total < kCapacity ? j.total : kCapacity;
}

bool entry(uint32_t i, Entry& out) {
    Held held;
    const Journal& j = journal();
    uint32_t kept = j.total < kCapacity ? j.total : kCapacity;
    if (i >= kept) return false;
    // With total at 300, kept is 256, so i = 0 reads slot 44, the oldest, and i = 255 reads 299 %
    // 256 = 43, the newest.
    out = j.entries[(j.total - kept + i) % kCapacity];
    return true;
}

uint32_t countOf(Op op, const void* object) {
    Held held;
    const Journal& j = journal();
    uint32_t kept = j.total < kCapacity ? j.total : kCapacity, n = 0;
    for (uint32_t i = 0; i < kept; ++i) {
        const Entry& e = j.entries[(j.total - kept + i) % kCapacity];
        if (e.op == op && (!object || e.object == object)) ++n;
    }
    return n;
}

void clear() {
    Held held;
    // The entries stay in the array but are out of reach; results set for operations are
    // untouched.
    journal().total = 0;
}

const char* name(Op op) {
    return uint32_t(op) < kOps ? kNames[uint32_t(op)] : "?";
}

}  // namespace KVPending
