/*
 * Runs the life of a bulk audio buffer: allocating it, claiming it for a transfer, marking its
 * blocks beforehand and judging afterwards which of them arrived. useIn and useOut both claim it
 * through take, then write the blocks and publish the transfer number last. The completion's byte
 * count feeds completedBlocks, while sentinelsIntact can test a single block before the transfer
 * has ended.
 */
#include "AudioBulkIRP.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>

#include <cstring>

#include <KVIOTrace.h>

namespace {

constexpr vm_offset_t kAlignment = 4096;

// Stores the lowest byte first on any host: 0xDEADBEEF becomes EF BE AD DE.
void putU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The device's DMA lands the tail of a block after its head: the words are
// read with acquire ordering, so a block seen landed is seen whole.
uint32_t loadU32(const uint8_t* p) {
    const uint32_t v = __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}

}  // namespace

// Clears the fields without releasing a buffer, so it belongs before allocData or after term.
void AudioBulkIRP::init(KVDevice* device) {
    mPipe = nullptr;
    mDevice = device;
    mUseCounter = 0;
    mUseNumber = 0;
    mBlocksDone = 0;
    mbCompleted = 0;
    mIRP = nullptr;
    mData = nullptr;
    mTransferedBytes = 0;
    mStatus = kIOReturnSuccess;
}

bool AudioBulkIRP::allocData(KVPipeDescriptor* pipe) {
    KVIOTrace trace("AudioBulkIRP::allocData", this);
    if (!pipe) {
        trace.trace("allocData no pipe");
        return false;
    }
    if (mIRP) {
        trace.trace("already allocated");
        return false;
    }
    mPipe = pipe;
    mIRP = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIOMemoryPhysicallyContiguous,
                                                            kTransferBytes, 0xFFFFFFFFull);
    if (!mIRP) {
        IOLog("AudioBulkIRP::allocData buffer allocation inTaskWithPhysicalMask failed, try withOptions.\n");
        mIRP =
            IOBufferMemoryDescriptor::withOptions(kIOMemoryPhysicallyContiguous, kTransferBytes, kAlignment);
    }
    if (!mIRP) return false;
    mData = static_cast<uint8_t*>(mIRP->getBytesNoCopy());
    IOLog("AudioBulkIRP::allocData mData:%p\n", static_cast<void*>(mData));
    return mData != nullptr;
}

void AudioBulkIRP::prepare(const AuIrpInit& init) {
    if (useCounter() > 0) {
        IOLog("USB: %s\n", "FATAL AudioBulkIRP::prepare - IRP is used !!");
        return;
    }
    mInit = init;
    // Frees a block whose landed data was not processed before the last stream ended; take would
    // refuse it otherwise.
    __atomic_store_n(&mUseNumber, 0u, __ATOMIC_RELEASE);
}

bool AudioBulkIRP::take() {
    // The value before the increment comes back, so of two callers arriving together one sees 0
    // and may go on. The other sees 1 and takes its own increment back below.
    const SInt32 before = OSIncrementAtomic(&mUseCounter);
    if (before == 0 && mData && useNumber() == 0) {
        mTransferedBytes = 0;
        mStatus = kIOReturnSuccess;
        // The old result and flag are reset here, before useIn or useOut publishes the new number
        // with a release store.
        __atomic_store_n(&mbCompleted, uint8_t(0), __ATOMIC_RELAXED);
        mBlocksDone = 0;
        return true;
    }
    OSDecrementAtomic(&mUseCounter);
    return false;
}

bool AudioBulkIRP::useIn(uint32_t number) {
    if (!take()) return false;
    for (uint32_t i = 0; i < kBlocks; ++i) {
        uint8_t* tail = block(i) + kSentinelOffset;
        putU32(tail, kSentinelHead);
        putU32(tail + 4, kSentinelTail);
    }
    // The real-time side finds the block by its number: the buffer is ready first.
    __atomic_store_n(&mUseNumber, number, __ATOMIC_RELEASE);
    return true;
}

bool AudioBulkIRP::useOut(uint32_t number, bool log) {
    if (!take()) {
        if (log)
            IOLog("AudioBulkIRP::useOut error nUC:%d pData:%p number:%d\n", int(useCounter()),
                  static_cast<void*>(mData), int(number));
        return false;
    }
    for (uint32_t i = 0; i < kBlocks; ++i) {
        uint8_t* b = block(i);
        // Silence where the real-time side does not fill the block in time,
        // not the audio of the block's previous transfer.
        std::memset(b, 0, kMidiByte);
        // The memset covers bytes 0 to 479. These two follow at 480 and 481, and bytes 482 to 511
        // stay as they are.
        b[kMidiByte] = kNoMidi;
        b[kControlPortByte] = kNoControlPort;
    }
    __atomic_store_n(&mUseNumber, number, __ATOMIC_RELEASE);
    return true;
}

void AudioBulkIRP::unuse() {
    // Never below 0: a second release of one use only logs.
    SInt32 v = __atomic_load_n(&mUseCounter, __ATOMIC_ACQUIRE);
    // A failed exchange reloads v, so each round tests the current counter before lowering it.
    while (v > 0)
        if (__atomic_compare_exchange_n(&mUseCounter, &v, v - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
    IOLog("USB: %s\n", "AudioBulkIRP::unuse() - mUseCounter <= 0");
}

void AudioBulkIRP::cancel() {
    KVIOTrace trace("AudioBulkIRP::cancel", this);
}

void AudioBulkIRP::term() {
    KVIOTrace trace("AudioBulkIRP::term", this);
    if (mIRP) mIRP->release();
    mIRP = nullptr;
    mData = nullptr;
    mPipe = nullptr;
}

void AudioBulkIRP::setResult(IOReturn status, uint32_t transferred) {
    mStatus = status;
    mTransferedBytes = transferred;
}

bool AudioBulkIRP::sentinelsIntact(uint32_t i) const {
    const uint8_t* tail = block(i) + kSentinelOffset;
    // Both words must match, so a change in either one counts the block as landed.
    return loadU32(tail) == kSentinelHead && loadU32(tail + 4) == kSentinelTail;
}

uint32_t AudioBulkIRP::completedBlocks() const {
    // A partial block does not count: 1300 bytes give 2 blocks. The cap keeps a larger count from
    // passing 64.
    const uint32_t blocks = mTransferedBytes / kBlockBytes;
    return blocks < kBlocks ? blocks : kBlocks;
}
