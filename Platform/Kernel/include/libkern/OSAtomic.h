// Atomic operations of the kernel. Each returns the value before the change.
#pragma once
#include <libkern/OSTypes.h>

// Overflow wraps: adding 1 to 0x7fffffff stores the lowest SInt32 and returns 0x7fffffff.
inline SInt32 OSAddAtomic(SInt32 amount, volatile SInt32* address) {
    return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}
inline SInt64 OSAddAtomic64(SInt64 amount, volatile SInt64* address) {
    return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}
inline SInt32 OSIncrementAtomic(volatile SInt32* address) {
    return OSAddAtomic(1, address);
}
// The caller that takes a count from 1 to 0 gets 1, so test for 1 to detect the last release.
inline SInt32 OSDecrementAtomic(volatile SInt32* address) {
    return OSAddAtomic(-1, address);
}
// The amount is cut to 16 bits before the add, so 65537 adds 1.
inline SInt16 OSAddAtomic16(SInt32 amount, volatile SInt16* address) {
    return __atomic_fetch_add(address, SInt16(amount), __ATOMIC_SEQ_CST);
}
inline SInt8 OSAddAtomic8(SInt32 amount, volatile SInt8* address) {
    return __atomic_fetch_add(address, SInt8(amount), __ATOMIC_SEQ_CST);
}
inline UInt32 OSBitOrAtomic(UInt32 mask, volatile UInt32* address) {
    return __atomic_fetch_or(address, mask, __ATOMIC_SEQ_CST);
}
// Clears the bits that are zero in the mask: ~4u turns 7 into 3 and returns 7.
inline UInt32 OSBitAndAtomic(UInt32 mask, volatile UInt32* address) {
    return __atomic_fetch_and(address, mask, __ATOMIC_SEQ_CST);
}
inline UInt32 OSBitXorAtomic(UInt32 mask, volatile UInt32* address) {
    return __atomic_fetch_xor(address, mask, __ATOMIC_SEQ_CST);
}
// Returns whether the swap happened, not the earlier value. On a mismatch the builtin stores the
// current value in the by-value oldValue, so a retrying caller must reread the address itself. The
// false argument selects the strong form, which does not fail spuriously.
inline bool OSCompareAndSwap(UInt32 oldValue, UInt32 newValue, volatile UInt32* address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
inline bool OSCompareAndSwap64(UInt64 oldValue, UInt64 newValue, volatile UInt64* address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
// Compares only the pointer value, so a change from A to B and back to A goes unnoticed.
inline bool OSCompareAndSwapPtr(void* oldValue, void* newValue, void* volatile* address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
inline void OSMemoryBarrier() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
