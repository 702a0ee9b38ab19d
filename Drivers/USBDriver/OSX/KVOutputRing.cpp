#include "KVOutputRing.h"

#include "KVDevice.h"

KVOutputRing::KVOutputRing() : mLock(IOLockAlloc()) {}

KVOutputRing::~KVOutputRing() {
    release();
    if (mLock) IOLockFree(mLock);
}

KVAudioRing* KVOutputRing::ensure() {
    if (mLock) IOLockLock(mLock);
    if (!mRing.shared() && mSharedMemory.init(sizeof(AudioSM)))
        mRing.bind(static_cast<AudioSM*>(mSharedMemory.getBuffer()));
    KVAudioRing* made = ring();
    if (mLock) IOLockUnlock(mLock);
    return made;
}

IOReturn KVOutputRing::getMemory(IOMemoryDescriptor** memory) {
    if (!ensure()) return kIOReturnNoMemory;
    return mSharedMemory.getMemory(memory);
}

IOMemoryMap* KVOutputRing::map(task_t task, IOOptionBits options, mach_vm_address_t address) {
    if (!ensure()) return nullptr;
    return mSharedMemory.map(task, options, address);
}

void KVOutputRing::release() {
    if (mLock) IOLockLock(mLock);
    mRing.bind(nullptr);
    mSharedMemory.term(true);
    if (mLock) IOLockUnlock(mLock);
}

namespace {

constexpr UInt32 kDriverBlockType = 1;

// The device's own block of a type, or null for the output ring and for
// unsupported types.
SharedMemory* deviceBlock(KVDevice& device, const KVAudioMemoryTypes& types, UInt32 type) {
    if (type == kDriverBlockType) {
        // A new mapping shows the device as the kernel knows it, whatever an
        // earlier client wrote over it (these copies never change after start).
        device.publishIdentity();
        return &device.mcDriverSharedMemory;
    }
    if (type == types.inputType) return &device.mcAudioSM_In;
    return nullptr;
}

}  // namespace

IOReturn KVAudioClientMemory(KVDevice& device, KVOutputRing& ring, const KVAudioMemoryTypes& types,
                             UInt32 type, IOMemoryDescriptor** memory) {
    if (type == types.outputType) return ring.getMemory(memory);
    if (SharedMemory* block = deviceBlock(device, types, type)) return block->getMemory(memory);
    return kIOReturnNoMemory;
}

IOMemoryMap* KVAudioClientMap(KVDevice& device, KVOutputRing& ring, const KVAudioMemoryTypes& types,
                              UInt32 type, task_t task, IOOptionBits options, mach_vm_address_t address) {
    if (type == types.outputType) return ring.map(task, options, address);
    if (SharedMemory* block = deviceBlock(device, types, type)) return block->map(task, options, address);
    return nullptr;
}
