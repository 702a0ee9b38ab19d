/*
 * Allocates a page-aligned, zeroed kernel block, hands out its descriptor or maps it into a task,
 * and guards its use with a try-lock. init sets the fields only once the allocation has worked, so
 * a null buffer makes lock return null and term do nothing. With wait set, term takes that same
 * lock before it drops its reference.
 */
#include "SharedMemory.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include <cstring>

namespace {
constexpr vm_offset_t kPageSize = 4096;
}

bool SharedMemory::init(UInt64 size) {
    // A repeated call keeps the block and its contents; another size is refused until term has
    // run.
    if (mBuffer) return size == mSize;
    // The descriptor owns the pages: they outlive term() for as long as a
    // client still has them mapped.
    IOBufferMemoryDescriptor* descriptor = IOBufferMemoryDescriptor::inTaskWithOptions(
        kernel_task, IOOptionBits(kIODirectionInOut) | IOOptionBits(kIOMemoryKernelUserShared),
        vm_size_t(size), kPageSize);
    void* buffer = descriptor ? descriptor->getBytesNoCopy() : nullptr;
    if (!buffer) {
        IOLog("IOMallocAligned failed\n");
        if (descriptor) descriptor->release();
        return false;
    }
    std::memset(buffer, 0, size_t(size));
    mSize = size;
    mBuffer = buffer;
    mDescriptor = descriptor;
    mLock.init();
    return true;
}

IOReturn SharedMemory::getMemory(IOMemoryDescriptor** out) {
    if (!mBuffer || !mDescriptor || !out) return kIOReturnNoMemory;
    // This reference belongs to the caller, who must release it.
    mDescriptor->retain();
    *out = mDescriptor;
    return kIOReturnSuccess;
}

IOMemoryMap* SharedMemory::map(task_t task, UInt32 options, mach_vm_address_t address) {
    IOLog("SharedMemory::map using createMappingInTask\n");
    if (!mDescriptor) return nullptr;
    return mDescriptor->createMappingInTask(task, address, options, 0, mSize);
}

void* SharedMemory::lock(int tag) {
    if (!mBuffer) return nullptr;
    return mLock.lock(tag) ? mBuffer : nullptr;
}

void SharedMemory::unlock() {
    mLock.unlock();
}

void SharedMemory::term(bool wait) {
    if (!mBuffer) return;
    if (wait) {
        // mBuffer is set here, so null means a busy lock.
        while (!lock(kLockTerm)) {
            IOLog("SharedMemory::terminate() - wait for lock");
            IOSleep(10);
        }
    }
    // Cleared fields make map and getMemory refuse before the reference goes.
    IOBufferMemoryDescriptor* descriptor = mDescriptor;
    mDescriptor = nullptr;
    mBuffer = nullptr;
    mSize = 0;
    mLock.init();
    descriptor->release();
}
