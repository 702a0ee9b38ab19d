#include "KVIsocRB.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>

#include <cstring>

#include <KVIOTrace.h>

#include "KVFramePatternObserver.h"
#include "KVPipeDescriptor.h"

namespace {

constexpr uint8_t kReadFill = 0xAA;  // what an entry holds where the device wrote nothing
constexpr uint32_t kBusFramesPerTransfer = 4;
constexpr unsigned kCancelWaitMs = 50;

}  // namespace

void* KVIsocRB::operator new(size_t size) noexcept {
    return IOMalloc(size);
}
void KVIsocRB::operator delete(void* block, size_t size) noexcept {
    IOFree(block, size);
}

KVIsocRB::KVIsocRB(bool highSpeed, KVPipeDescriptor* pipe) {
    std::memset(mFrames, 0, sizeof mFrames);
    std::memset(mFrameInfo, 0, sizeof mFrameInfo);
    mbHighSpeed = highSpeed ? 1 : 0;
    setSizes(pipe);
    allocateBuffer();
    m_bCancel = 0;
    mbAutoDelete = 0;
    checkInit();
}

KVIsocRB::~KVIsocRB() {
    releaseBuffer();
}

void KVIsocRB::setSizes(KVPipeDescriptor* pipe) {
    mPipe = pipe;
    mbMicroFrames = 0;
    mUsableSize = kBufferSize;
    mMaxPacketSize = kMaxPacket;
    mNumEntries = kFrames;
    if (!pipe) return;
    mMaxPacketSize = pipe->m_uMaxPacketSize;
    if (mbHighSpeed && pipe->m_uInterval == 1) {
        mbMicroFrames = 1;
        mUsableSize = kMicroFrameBufferSize;
        mNumEntries = kMicroFrames;
    }
}

void KVIsocRB::allocateBuffer() {
    const uint32_t size = mUsableSize;
    mBuffer = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIOMemoryPhysicallyContiguous,
                                                               size, 0xFFFFFFFFull);
    if (!mBuffer) {
        IOLog("KVIsocRB::KVIsocRB buffer allocation inTaskWithPhysicalMask failed, try withOptions.\n");
        mBuffer = IOBufferMemoryDescriptor::withOptions(kIOMemoryPhysicallyContiguous, size, 4096);
    }
    if (!mBuffer) IOLog("KVIsocRB::KVIsocRB buffer allocation failed. requested bytes:%d\n", int(size));
    mpBytes = mBuffer ? static_cast<uint8_t*>(mBuffer->getBytesNoCopy()) : nullptr;
    mAllocatedSize = mpBytes ? size : 0;
    if (mUsableSize > mAllocatedSize) mUsableSize = mAllocatedSize;
}

void KVIsocRB::releaseBuffer() {
    if (mBuffer) mBuffer->release();
    mBuffer = nullptr;
    mpBytes = nullptr;
    mAllocatedSize = 0;
}

void KVIsocRB::checkInit() {
    mbInit = (mBuffer && mpBytes && mPipe && mPipe->mUSBPipe) ? 1 : 0;
}

bool KVIsocRB::reinit(KVPipeDescriptor* pipe) {
    if (isInUse()) {
        IOLog("KVIsocRB::reinit while in use\n");
        mUseCounter = 0;
    }
    mbProcessed = 1;
    mbCallbackDone = 1;
    mFirstFrame = 0;
    setSizes(pipe);
    // A block made for 4-ms frames cannot serve microframes in its old buffer.
    if (mUsableSize > mAllocatedSize) {
        releaseBuffer();
        allocateBuffer();
    }
    m_bCancel = 0;
    mbAutoDelete = 0;
    checkInit();
    return mbInit != 0;
}

void KVIsocRB::initRead() {
    uint32_t packet = kMaxFullSpeedPacket;
    if (mPipe && mbHighSpeed) {
        packet = mPipe->m_uMaxPacketSize;
        if (packet > kMaxPacket) {
            IOLog("USB: %s\n", "KVIsocRB::initRead iMaxPacket > 1024");
            packet = kMaxPacket;
        }
    } else if (mPipe) {
        packet = mPipe->mRequestedPacketSize;
        if (packet > kMaxFullSpeedPacket) {
            IOLog("USB: %s\n", "KVIsocRB::initRead iMaxPacket > 1023");
            packet = kMaxFullSpeedPacket;
        }
    }
    for (int32_t i = 0; i < mNumEntries; ++i) {
        const uint32_t offset = uint32_t(i) * packet;
        mFrameInfo[i] = {0, offset};
        mFrames[i].frStatus = 0;
        mFrames[i].frReqCount = UInt16(packet);
        mFrames[i].frActCount = 0;
        mFrames[i].frTimeStamp = 0;
        if (mpBytes && offset + packet <= mUsableSize) std::memset(mpBytes + offset, kReadFill, packet);
    }
}

bool KVIsocRB::initWrite(KVFramePatternObserver& observer) {
    mOutChannels = observer.getOutChannels();
    mOutBytesPerSample = observer.getOutBytesPerSample();
    mOutBytesPerFrame = observer.getOutBytesPerFrame();
    bool fits = true;
    uint32_t offset = 0;
    for (int32_t i = 0; i < mNumEntries; ++i) {
        // Every entry takes its count, so the pattern stays in step with the bus.
        uint32_t frames = observer.nextPatternValue();
        uint64_t bytes = uint64_t(frames) * mOutBytesPerFrame;
        if (!fits || offset + bytes > mUsableSize) {
            fits = false;
            frames = 0;
            bytes = 0;
        }
        mFrameInfo[i] = {frames, offset};
        mFrames[i].frStatus = 0;
        mFrames[i].frReqCount = UInt16(bytes);
        mFrames[i].frActCount = 0;
        mFrames[i].frTimeStamp = 0;
        offset += uint32_t(bytes);
    }
    return fits;
}

void KVIsocRB::initWriteKeepAlive() {
    for (int32_t i = 0; i < mNumEntries; ++i) {
        mFrameInfo[i] = {1, uint32_t(i)};
        mFrames[i].frStatus = 0;
        mFrames[i].frReqCount = 1;
        mFrames[i].frActCount = 0;
        mFrames[i].frTimeStamp = 0;
    }
}

void KVIsocRB::clearBuffer() {
    if (mpBytes) std::memset(mpBytes, 0, mUsableSize);
}

bool KVIsocRB::canHoldWrites(const KVFramePatternObserver& observer) const {
    return uint64_t(mNumEntries) * observer.getMaxEntry() * observer.getOutBytesPerFrame() <= mUsableSize;
}

uint32_t KVIsocRB::entryBytes(int32_t i) const {
    if (i < 0 || i >= mNumEntries) return 0;
    uint32_t n = mFrames[i].frActCount;
    if (n > mFrames[i].frReqCount) n = mFrames[i].frReqCount;
    const uint32_t offset = mFrameInfo[i].mOffset;
    const uint32_t left = offset < mUsableSize ? mUsableSize - offset : 0;
    return n < left ? n : left;
}

void KVIsocRB::use() {
    OSIncrementAtomic(&mUseCounter);
}

void KVIsocRB::unuse(const char* message) {
    // A release without a use (a counter forced to 0 while a transfer was
    // still out) is dropped: a negative counter would keep the block busy.
    // Acquire: the uses given back before ours are over before we reset.
    SInt32 value = __atomic_load_n(&mUseCounter, __ATOMIC_ACQUIRE);
    do {
        if (value <= 0) {
            IOLog("KVIsocRB::unuse(from:%s) without a use\n", message ? message : "");
            return;
        }
        // The last use: reset while the block is still ours.
        if (value == 1) resetWords();
    } while (!__atomic_compare_exchange_n(&mUseCounter, &value, value - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    if (value == 1) released(message);
}

void KVIsocRB::resetWords() {
    __atomic_store_n(&mbProcessed, uint8_t(1), __ATOMIC_RELAXED);
    setCallbackDone(true);
    mFirstFrame = 0;
    setCancelled(false);
}

// The block is free, and may already be another owner's: only a ring's end,
// which no owner can come after, lets it go.
void KVIsocRB::released(const char* message) {
    if (message) IOLog("KVIsocRB::unuse(from:%s) mUseCounter = 0\n", message);
    if (mbAutoDelete) {
        IOLog("AUTODELETE KVIsocRB %p\n", static_cast<void*>(this));
        delete this;
    }
}

void KVIsocRB::setCallbackDone() {
    setCallbackDone(true);
    unuse();
}

void KVIsocRB::beginProcessing() {
    holdForProcessing();
    showForProcessing();
}

void KVIsocRB::holdForProcessing() {
    use();
    mProcessedIndex = 0;
}

void KVIsocRB::showForProcessing() {
    __atomic_store_n(&mbProcessed, uint8_t(0), __ATOMIC_RELEASE);  // the frame list goes with it
}

void KVIsocRB::endProcessing() {
    // Once only: the processing, a cancel and the ring's end may all try to
    // give the processing's use back, and only the first one may.
    if (__atomic_exchange_n(&mbProcessed, uint8_t(1), __ATOMIC_ACQ_REL) == 0) unuse();
}

void KVIsocRB::setAutoDeleteOnCompletion(bool flag) {
    // The use comes first: a release running meanwhile cannot end the last
    // use and delete the block under our hands.
    use();
    mbAutoDelete = flag ? 1 : 0;
    unuse("KVIsocRB::setAutoDeleteOnCompletion");
}

void KVIsocRB::retire() {
    if (OSIncrementAtomic(&mUseCounter) == 0) {
        delete this;  // it was free: nobody else holds it
        return;
    }
    mbAutoDelete = 1;
    unuse("KVIsocRB::setAutoDeleteOnCompletion");
}

void KVIsocRB::resetForStream() {
    mUseCounter = 0;
    mbProcessed = 1;
    mbCallbackDone = 1;
    mFirstFrame = 0;
    clearBuffer();
}

// ---- IsocData

bool IsocData::allocateDecodeBuffer() {
    mDecodeBuffer =
        IOBufferMemoryDescriptor::withOptions(kIOMemoryPhysicallyContiguous, kDecodeBufferSize, 4096);
    mpUSBFrameInDataBuffer = mDecodeBuffer ? static_cast<uint8_t*>(mDecodeBuffer->getBytesNoCopy()) : nullptr;
    return mpUSBFrameInDataBuffer != nullptr;
}

void IsocData::init() {
    for (KVIsocRB*& rb : mRBs) rb = nullptr;
    mNext = 0;
    mErrorCounter = 0;
    mLostTransfers = 0;
    mNextTransferFrame = 0;
    mDecoder = nullptr;
    if (!allocateDecodeBuffer())
        IOLog("IsocData::init buffer allocation failed. requested bytes:%d\n", int(kDecodeBufferSize));
}

bool IsocData::alloc(bool highSpeed, KVPipeDescriptor* pipe, PCM_FORMAT_CONVERTER_USB_TO_HOST decoder) {
    mDecoder = decoder;
    bool ok = true;
    for (KVIsocRB*& rb : mRBs) {
        if (rb) {
            ok = rb->reinit(pipe) && ok;
        } else {
            rb = new KVIsocRB(highSpeed, pipe);
            ok = rb && rb->mbInit && ok;
        }
    }
    if (!mpUSBFrameInDataBuffer) {
        if (mDecodeBuffer) mDecodeBuffer->release();
        mDecodeBuffer = nullptr;
        if (!allocateDecodeBuffer()) IOLog("IsocData::alloc buffer allocation failed.\n");
    }
    return ok;
}

void IsocData::initForStream(uint64_t busFrame) {
    mNext = 0;
    mErrorCounter = 0;
    mLostTransfers = 0;
    mLastRefusal = kIOReturnSuccess;
    for (KVIsocRB* rb : mRBs)
        if (rb) rb->resetForStream();
    mNextTransferFrame = busFrame;
}

KVIsocRB* IsocData::next() {
    KVIsocRB* rb = mRBs[mNext];
    if (rb && !rb->isInUse() && rb->mbInit) {
        rb->use();
        rb->setCallbackDone(false);
        rb->mFirstFrame = mNextTransferFrame;
        mNextTransferFrame += kBusFramesPerTransfer;
        mNext = (mNext + 1) % kRBs;
        return rb;
    }
    if (!rb)
        IOLog("IsocData::next() - mRBs[mNext] is NULL\n");
    else if (rb->isInUse())
        IOLog("IsocData::next() - mRBs[mNext]->isInUse()\n");
    else if (!rb->mbInit)
        IOLog("IsocData::next() - !mRBs[mNext]->mbInit\n");
    else
        IOLog("IsocData::next() - unknown error\n");
    return nullptr;
}

KVIsocRB* IsocData::getEarliestUnprocessed() {
    KVIsocRB* earliest = nullptr;
    for (KVIsocRB* rb : mRBs) {
        if (!rb || !rb->mbInit || rb->processed()) continue;
        // By the distance, so that frames on both sides of a wrap compare in order.
        if (!earliest || int64_t(rb->mFirstFrame - earliest->mFirstFrame) < 0) earliest = rb;
    }
    return earliest;
}

void IsocData::cancel(bool noWait) {
    KVIOTrace trace("IsocData::cancel()", int(noWait));
    for (int32_t i = 0; i < kRBs; ++i) {
        KVIsocRB* rb = mRBs[i];
        if (!rb || !rb->isInUse() || !rb->mbInit || rb->callbackDone()) continue;
        trace.trace("...found pending KVIsocRB");
        // Marked before the processing's use goes: if that was the last use,
        // the release clears the mark again rather than leaving it on a free block.
        rb->setCancelled(true);
        rb->endProcessing();
        if (noWait) continue;
        trace.trace("wait for IsocRB");
        IOSleep(kCancelWaitMs);
        rb = mRBs[i];
        if (!rb) {
            IOLog("IsocData::cancel mRBs[i] is NULL after wait\n");
        } else if (rb->isInUse()) {
            trace.trace("ERROR isocRB is still used !!");
            IOLog("IsocData::cancel() isocRB is still used !\n");
        } else {
            rb->setCancelled(false);
        }
    }
}

void IsocData::term() {
    KVIOTrace trace("IsocData::term()", this);
    for (KVIsocRB*& slot : mRBs) {
        KVIsocRB* rb = slot;
        slot = nullptr;
        if (!rb) continue;
        // Out of the ring nothing will process the block: only its
        // completion, if one is still to come, keeps it.
        rb->endProcessing();
        rb->retire();
    }
    if (mDecodeBuffer) mDecodeBuffer->release();
    mDecodeBuffer = nullptr;
    mpUSBFrameInDataBuffer = nullptr;
}
