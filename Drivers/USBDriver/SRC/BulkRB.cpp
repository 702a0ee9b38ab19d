/*
 * Holds one transfer buffer and settles through a single atomic word who may use the block and who
 * deletes it. use moves the word from 0 to 1 and unuse lowers it again. release and
 * setAutoDeleteOnCompletion add the delete mark; they delete at once if the word was 0, otherwise
 * the last unuse does.
 */
#include "BulkRB.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <libkern/OSAtomic.h>

namespace {
constexpr vm_offset_t kAlignment = 4096;
}

BulkRB::BulkRB(void* owner, uint16_t size) : mpOwner(owner), mLength(size) {
    mpMemory = IOBufferMemoryDescriptor::withOptions(kIOMemoryPhysicallyContiguous, size, kAlignment);
    // After a failed allocation both pointers stay null and isInitialized returns false.
    if (mpMemory) mpBuffer = static_cast<uint8_t*>(mpMemory->getBytesNoCopy());
}

BulkRB::~BulkRB() {
    if (mpMemory) mpMemory->release();
    mpMemory = nullptr;
    mpBuffer = nullptr;
}

bool BulkRB::isDeletable() {
    return !isUsed() && KVSimpleObject::isDeletable();
}

bool BulkRB::isUsed() const {
    return (__atomic_load_n(&mUseCount, __ATOMIC_ACQUIRE) & ~kDeleteMark) != 0;
}

bool BulkRB::isAutoDelete() const {
    return (__atomic_load_n(&mUseCount, __ATOMIC_ACQUIRE) & kDeleteMark) != 0;
}

uint32_t BulkRB::getCapacity() const {
    return mpMemory ? uint32_t(mpMemory->getLength()) : 0;
}

bool BulkRB::use() {
    SInt32 free = 0;
    // A marked word is not 0 either, so a block due for deletion cannot be taken.
    return __atomic_compare_exchange_n(&mUseCount, &free, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void BulkRB::unuse() {
    SInt32 v = __atomic_load_n(&mUseCount, __ATOMIC_ACQUIRE);
    while ((v & ~kDeleteMark) > 0)
        if (__atomic_compare_exchange_n(&mUseCount, &v, v - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            break;
    // A successful exchange leaves the old value in v: 0x40000001 means this call ended the last
    // use of a marked block.
    if (v == (kDeleteMark | 1)) {
        IOLog("USB: %s 0x%p\n", "AUTODELETE BulkRB ", static_cast<void*>(this));
        delete this;
    }
}

bool BulkRB::markForDelete() {
    const SInt32 before = OSBitOrAtomic(UInt32(kDeleteMark), reinterpret_cast<volatile UInt32*>(&mUseCount));
    // A second marking sees the mark in the old value and returns false.
    return before == 0;
}

void BulkRB::setAutoDeleteOnCompletion(bool autoDelete) {
    if (!autoDelete) return;  // the mark is never taken back
    if (markForDelete()) {
        IOLog("USB: %s 0x%p\n", "AUTODELETE BulkRB (setAutoDeleteOnCompletion)", static_cast<void*>(this));
        delete this;
    }
}

void BulkRB::release() {
    KVIOTrace trace("BulkRB::release()", this);
    // A block marked already is deleted by the unuse that frees it.
    if (isAutoDelete()) return;
    if (markForDelete()) {
        trace.trace("delete");
        delete this;
    } else {
        trace.trace("set auto delete");
    }
}
