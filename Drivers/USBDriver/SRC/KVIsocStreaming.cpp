// The isochronous transport: stream start and stop, the requests that keep
// transfers queued on each isochronous pipe, and their completions, which
// queue the next transfer and find what breaks a stream.
//
// Threads: starts and stop on stream control's thread; completions on the
// USB completion threads, one ring's completions one after another. Every
// transfer holds a reference on the kernel service from its submission to
// the end of its completion, so neither the service nor this object can go
// while a completion is still to come (an unplug aborts them all).
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <kern/thread.h>
#include <libkern/OSAtomic.h>

#include <KVIOTrace.h>

#include "DriverData.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "KVPipeDescriptor.h"
#include "QS_StateChange.h"

namespace {

constexpr uint64_t kNoFrame = KVKernelDeviceTEMBRAORVEX::kNoBusFrame;
constexpr uint32_t kFirstFrameAhead = 50;  // bus frames: the chain is set up before the bus gets there
constexpr int kReadsInFlight = 3;
constexpr int kWritesInFlight = 3;
constexpr int kFeedbackReadsInFlight = 2;
constexpr int kKeepAliveWritesInFlight = 3;
constexpr uint32_t kFramesPerTransfer = 4;
constexpr uint32_t kLateWriteRestart = 5;  // a late write's ring goes on at current + 5
constexpr uint32_t kMaxStreamErrors = 40;
// How often the controller brings a frame list up to date (frames).
constexpr UInt32 kUpdateHighSpeed = 4;
constexpr UInt32 kUpdateFullSpeed = 1;

// Devices besides the product's family whose stream breaks on too many input
// frames out of range.
constexpr KVDeviceRow kInputErrorsBreakRows[] = {{0x5C17, kAnyRelease, {0x6A02, 0xF1A0}}};

bool inputErrorsBreak(const KVDevice& d) {
    if (d.isZentropeCompatible()) return true;
    for (const KVDeviceRow& row : kInputErrorsBreakRows)
        if (row.matches(d.getVIDPID())) return true;
    return false;
}

// The logs give a block by the low word of its address.
unsigned addressWord(const void* p) {
    return unsigned(uintptr_t(p));
}

// ... and a bus frame by its low 32 bits, as they always have.
int frameWord(uint64_t frame) {
    return int(uint32_t(frame));
}

// Bus frames are compared by their distance, never by their values.
bool before(uint64_t a, uint64_t b) {
    return int64_t(a - b) < 0;
}

// A transfer that ended so, or a submission refused so, says the device has
// left the bus: its service's termination tells the clients, not a break.
bool deviceGone(IOReturn status) {
    return status == kIOReturnNotResponding || status == kIOReturnNoDevice;
}

int clampToInt(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int(v);
}

// The samples a late write cost the input, for the log.
int64_t lostSamples(int64_t lostFrames, const QsChannelSettings& s) {
    return lostFrames * int64_t(s.iFrequency) * int64_t(s.iInChannels) / 1000;
}

}  // namespace

// ---- stream start and stop

bool KVDevice::rtsIsocAudioRun() {
    const uint64_t current = m_cKernelDevice.getCurrentFrame();
    if (current == kNoFrame) {
        IOLog("USB: %s\n", "void KVDevice::rtsIsocAudioRun() failed - uCurrentFrame = 0xFFFFFFFF");
        return true;
    }
    const uint64_t first = current + kFirstFrameAhead;
    IOLog("USB: %s %d\n", "uNextFrame=", frameWord(first));
    IOLog("USB: %s\n", "mIsocIn.initForStream...");
    mIsocIn.initForStream(first);
    IOLog("USB: %s\n", "mIsocInFeedback.initForStream...");
    mIsocInFeedback.initForStream(first);
    IOLog("USB: %s\n", "mIsocOut.initForStream...");
    mIsocOut.initForStream(first);
    mFeedbackCleanEntries = 0;
    if (!m_pcInPipeIsoc && !m_pcOutPipeIsoc) {
        IOLog("KVDevice::rtsIsocAudioRun() - NO PIPES \n");
        return true;
    }
    // Writes of this format that would not fit a block are never made: the
    // stream does not start and the clients hear it is broken.
    if (m_pcOutPipeIsoc && (!mIsocOut.mRBs[0] || !mIsocOut.mRBs[0]->canHoldWrites(mFramePatternObserver))) {
        IOLog("KVDevice::rtsIsocAudioRun() - output frames do not fit a request block (%u bytes)\n",
              mIsocOut.mRBs[0] ? unsigned(mIsocOut.mRBs[0]->mUsableSize) : 0u);
        if (m_bStreamingStarted) stopStreaming(false);  // the bulk side that started before
        reportFailedStart();
        return false;
    }
    m_bStreamingStarted = 1;
    mbSyncToOutput = 0;
    if (m_pcInPipeFeedback)
        for (int i = 0; i < kFeedbackReadsInFlight; ++i) requestIOFeedback();
    if (m_pcInPipeIsoc)
        for (int i = 0; i < kReadsInFlight; ++i) rtsRequestIn();
    if (m_pcOutPipeIsoc) {
        if (!m_pcBulkInPipe && !m_pcInPipeIsoc) {
            IOLog("SYNC_TO_OUTPUT\n");
            mbSyncToOutput = 1;
        }
        for (int i = 0; i < kWritesInFlight; ++i) rtsRequestOut();
    }
    // A ring that could queue nothing would have no completion to try again.
    const bool dead = ringIsDead(mIsocInFeedback) || ringIsDead(mIsocIn) || ringIsDead(mIsocOut);
    if (!dead) return true;
    IOLog("KVDevice::rtsIsocAudioRun() - no transfer could be queued -> STC_STREAM_BROKEN\n");
    stopStreaming(false);
    reportFailedStart();
    return false;
}

bool KVDevice::rtsIsocAudioRunKeepAlive() {
    KVIOTrace trace("KVDevice::rtsIsocAudioRunKeepAlive", this);
    IOLog("starting keep alive stream...\n");
    const uint64_t current = m_cKernelDevice.getCurrentFrame();
    if (current == kNoFrame) {
        IOLog("void KVDevice::rtsIsocAudioRunKeepAlive() failed - uCurrentFrame = 0xFFFFFFFF\n");
        return true;
    }
    mIsocOutKeepAlive.initForStream(current + kFirstFrameAhead);
    if (!m_pcOutPipeIsocKeepAlive) {
        IOLog("KVDevice::rtsIsocAudioRunKeepAlive() - NO PIPES \n");
        return true;
    }
    m_bStreamingStarted = 1;
    for (int i = 0; i < kKeepAliveWritesInFlight; ++i) rtsRequestOutKeepAlive();
    if (!ringIsDead(mIsocOutKeepAlive)) return true;
    IOLog("KVDevice::rtsIsocAudioRunKeepAlive() - no transfer could be queued -> STC_STREAM_BROKEN\n");
    stopStreaming(false);
    reportFailedStart();
    return false;
}

void KVDevice::rtsIsocAudioStop(bool wait) {
    KVIOTrace trace("KVDevice::rtsIsocAudioStop", int(wait));
    m_bStreamingStarted = 0;
    // Once the service is gone and its lock was free, no pass is filling a
    // block that the cancel below gives back.
    mRTThread.setService(nullptr);
    while (!mRTThread.serviceLock(KeThread::kLockStopStreaming)) {
        IOLog("mRTThread.serviceLock() failed\n");
        IOSleep(1);
    }
    mRTThread.serviceUnlock();
    mIsocIn.cancel(true);
    mIsocOut.cancel(true);
    mIsocOutKeepAlive.cancel(true);
    // The feedback reads are not cancelled: the abort ends them.
    for (KVPipeDescriptor* pipe :
         {m_pcInPipeFeedback, m_pcInPipeIsoc, m_pcOutPipeIsoc, m_pcOutPipeIsocKeepAlive})
        if (pipe) pipe->abort();
    if (!wait) return;
    mIsocIn.cancel(false);
    mIsocOut.cancel(false);
    mIsocOutKeepAlive.cancel(false);
}

void KVDevice::stopStreamingWaitingLater() {
    stopStreaming(false);
    m_cKernelDevice.retain();  // the thread's
    thread_t thread = nullptr;
    if (kernel_thread_start(stopStreamingWaitingThread, this, &thread) != KERN_SUCCESS) {
        // Stopped all the same, only not waited for.
        IOLog("KVDevice::stopStreamingWaitingLater - no thread for the wait\n");
        stcNotifyStreaming(STC_STREAM_BROKEN, 0);
        m_cKernelDevice.release();
        return;
    }
    thread_deallocate(thread);
}

void KVDevice::stopStreamingWaitingThread(void* parameter, int) {
    auto* device = static_cast<KVDevice*>(parameter);
    KVKernelDeviceTEMBRAORVEX& service = device->m_cKernelDevice;
    device->mIsocIn.cancel(false);
    device->mIsocOut.cancel(false);
    device->mIsocOutKeepAlive.cancel(false);
    device->stcNotifyStreaming(STC_STREAM_BROKEN, 0);
    service.release();
    thread_terminate(current_thread());
}

// ---- requests

bool KVDevice::submitIsoc(KVPipeDescriptor* pipe, KVIsocRB* rb, bool write,
                          IOUSBLowLatencyIsocCompletionAction action, void* target, UInt32 updateFrequency,
                          IOReturn& status) {
    IOUSBPipe* usb = pipe ? pipe->mUSBPipe : nullptr;
    if (!usb) {
        status = kIOReturnNotOpen;
        return false;
    }
    IOUSBLowLatencyIsocCompletion completion{target, action, rb};
    m_cKernelDevice.retain();  // given back at the end of the completion
    const UInt64 first = rb->mFirstFrame;
    const UInt32 entries = UInt32(rb->mNumEntries);
    status = write ? usb->Write(rb->mBuffer, first, entries, rb->mFrames, &completion, updateFrequency)
                   : usb->Read(rb->mBuffer, first, entries, rb->mFrames, &completion, updateFrequency);
    if (status == kIOReturnSuccess) return true;
    m_cKernelDevice.release();
    return false;
}

void KVDevice::regainTransfers(IsocData& ring, bool (KVDevice::*request)()) {
    if (!m_bStreamingStarted || ring.mLostTransfers <= 0) return;
    // Each is tried once; one that fails again counts itself again. A
    // refused submission has moved the ring on, so the next try may go.
    for (SInt32 lost = __atomic_exchange_n(&ring.mLostTransfers, 0, __ATOMIC_SEQ_CST); lost > 0; --lost)
        (this->*request)();
}

bool KVDevice::ringIsDead(const IsocData& ring) const {
    if (!m_bStreamingStarted || mbUSBBusLost || deviceGone(ring.mLastRefusal)) return false;
    if (__atomic_load_n(&ring.mLostTransfers, __ATOMIC_ACQUIRE) <= 0) return false;
    // A block handed out and not completed yet is a transfer still to come
    // (or one being submitted, whose failure counts itself).
    for (const KVIsocRB* rb : ring.mRBs)
        if (rb && rb->isInUse() && !rb->callbackDone()) return false;
    return true;
}

void KVDevice::breakIfRingDead(IsocData& ring, const char* name, IOReturn status) {
    if (deviceGone(status) || !ringIsDead(ring)) return;
    // Of two completions that find it so, the one that takes the lost
    // count breaks the stream.
    if (__atomic_exchange_n(&ring.mLostTransfers, 0, __ATOMIC_ACQ_REL) <= 0) return;
    IOLog("KVDevice: no %s transfer left in flight -> STC_STREAM_BROKEN\n", name);
    stopStreaming(false);
    stcNotifyStreaming(STC_STREAM_BROKEN, 0);
}

bool KVDevice::rtsRequestIn() {
    if (!m_bStreamingStarted) {
        IOLog("KVDevice::rtsRequestIn - !m_bStreamingStarted\n");
        return false;
    }
    if (!m_pcInPipeIsoc) {
        IOLog("KVDevice::rtsRequestIn - !m_pcInPipeIsoc\n");
        return false;
    }
    KVIsocRB* rb = mIsocIn.next();
    if (!rb) {
        IOLog("KVDevice::rtsRequestIn - NO FREE IsocRB found\n");
        OSIncrementAtomic(&mIsocIn.mLostTransfers);
        return false;
    }
    rb->initRead();
    rb->beginProcessing();
    IOReturn status = kIOReturnSuccess;
    if (submitIsoc(m_pcInPipeIsoc, rb, false, rtsIsoReadCompleteStatic, this,
                   mbIsUSB2Device ? kUpdateHighSpeed : kUpdateFullSpeed, status))
        return true;
    IOLog("USB: %s 0x%X\n", "KVDevice::rtsRequestIn isoc read failed with status", unsigned(status));
    mIsocIn.mLastRefusal = status;
    IOLog("KVDevice::rtsRequestIn isoc read failed with status %08X\n", unsigned(status));
    rb->endProcessing();
    rb->unuse("KVDevice::rtsRequestIn error");
    OSIncrementAtomic(&mIsocIn.mLostTransfers);
    return false;
}

bool KVDevice::rtsRequestOut() {
    if (!m_bStreamingStarted) {
        KVIOTrace trace("KVDevice::rtsRequestOut", this);
        trace.trace("rtsRequestOut m_bStreamingStarted FALSE");
        return false;
    }
    if (!m_pcOutPipeIsoc || !m_pDriverData) return false;
    KVIsocRB* rb = mIsocOut.next();
    if (!rb) {
        IOLog("USB: %s\n", "OUTPUT: NO FREE IsocRB found !!!!!!!!!!");
        OSIncrementAtomic(&mIsocOut.mLostTransfers);
        return false;
    }
    // Submitted all zero (cleared at its last completion or the stream
    // start); the real-time service fills the slots in place before the bus
    // reaches them. A write whose counts do not fit never goes out.
    IOReturn status = kIOReturnBadArgument;
    if (rb->initWrite(mFramePatternObserver)) {
        rb->holdForProcessing();
        if (submitIsoc(m_pcOutPipeIsoc, rb, true, rtsIsoWriteCompleteStatic, this,
                       mbIsUSB2Device ? kUpdateHighSpeed : kUpdateFullSpeed, status)) {
            rb->showForProcessing();
            // A stop that came meanwhile may have passed the block by.
            if (!m_bStreamingStarted) rb->endProcessing();
            return true;
        }
        rb->unuse();  // the processing's, never shown
    }
    IOLog("USB: %s 0x%X\n", "KVDevice::rtsRequestOut isoc write failed with status", unsigned(status));
    mIsocOut.mLastRefusal = status;
    IOLog("KVDevice::rtsRequestOut isoc write failed with status %08X\n", unsigned(status));
    rb->unuse("KVDevice::rtsRequestOut error");
    OSIncrementAtomic(&mIsocOut.mLostTransfers);
    return false;
}

bool KVDevice::rtsRequestOutKeepAlive() {
    if (!m_bStreamingStarted || !m_pcOutPipeIsocKeepAlive) return false;
    KVIsocRB* rb = mIsocOutKeepAlive.next();
    if (!rb) {
        IOLog("rtsRequestOutKeepAlive: NO FREE IsocRB found\n");
        OSIncrementAtomic(&mIsocOutKeepAlive.mLostTransfers);
        return false;
    }
    rb->initWriteKeepAlive();
    IOReturn status = kIOReturnSuccess;
    if (submitIsoc(m_pcOutPipeIsocKeepAlive, rb, true, rtsIsoWriteKeepAliveCompleteStatic, this,
                   mbIsUSB2Device ? kUpdateHighSpeed : kUpdateFullSpeed, status))
        return true;
    IOLog("USB: %s 0x%X\n", "KVDevice::rtsRequestOutKeepAlive isoc write failed with status",
          unsigned(status));
    mIsocOutKeepAlive.mLastRefusal = status;
    IOLog("KVDevice::rtsRequestOutKeepAlive isoc write failed with status %08X\n", unsigned(status));
    rb->unuse("KVDevice::rtsRequestOutKeepAlive error");
    OSIncrementAtomic(&mIsocOutKeepAlive.mLostTransfers);
    return false;
}

bool KVDevice::requestIOFeedback() {
    if (m_bStreamingSuspended || !m_bStreamingStarted) {
        IOLog("USB: %s\n", "KVDevice::requestIOFeedback - m_bStreamingSuspended || !m_bStreamingStarted");
        return false;
    }
    if (!m_pcInPipeFeedback) return false;
    KVIsocRB* rb = mIsocInFeedback.next();
    if (!rb) {
        OSIncrementAtomic(&mIsocInFeedback.mLostTransfers);
        return false;
    }
    if (m_cKernelDevice.isocReadFeedback(rb, m_pcInPipeFeedback)) return true;
    rb->unuse("!m_cKernelDevice.isocReadFeedback()");
    OSIncrementAtomic(&mIsocInFeedback.mLostTransfers);
    return false;
}

// ---- completions

void KVDevice::rtsIsoReadCompleteStatic(void* engine, void* block, IOReturn status,
                                        IOUSBLowLatencyIsocFrame*) {
    auto* device = static_cast<KVDevice*>(engine);
    auto* rb = static_cast<KVIsocRB*>(block);
    if (!device || !rb) return;
    KVKernelDeviceTEMBRAORVEX& service = device->m_cKernelDevice;
    if (status == kIOReturnAborted) {
        IOLog(
            "rtsIsoReadCompleteStatic called with status kIOReturnAborted m_bCancel:%d "
            "m_bStreamingStarted:%d\n",
            int(rb->cancelled()), int(device->m_bStreamingStarted));
    } else if (status != kIOReturnSuccess && status != kIOReturnUnderrun) {
        IOLog("USB: %s 0x%X\n", "rtsIsoReadCompleteStatic called with status", unsigned(status));
        IOLog("rtsIsoReadCompleteStatic called with status:%08X\n", unsigned(status));
    }
    if (rb->cancelled())
        IOLog("USB: %s 0x%X\n",
              "rtsIsoReadCompleteStatic - ignore ISOC-RB - reconfiguration or stop streaming pcRB is ",
              addressWord(rb));
    else
        device->rtsIsoReadComplete(rb);
    // Input is processed here or not at all: a block left undecoded gives
    // its processing use back with the completion's.
    rb->endProcessing();
    rb->setCallbackDone();
    device->regainTransfers(device->mIsocIn, &KVDevice::rtsRequestIn);
    device->breakIfRingDead(device->mIsocIn, "input", status);
    service.release();
}

void KVDevice::rtsIsoReadComplete(KVIsocRB* rb) {
    if (!m_pcInPipeIsoc || !m_pDriverData || !m_bStreamingStarted) return;
    rtsProcessIsocIn(mInputRing, rb);
    if (mIsocIn.mErrorCounter > kMaxStreamErrors && inputErrorsBreak(*this)) {
        IOLog("USB: %s %d\n", "REGULAR ISOC mIsocInNumErrors > ", int(kMaxStreamErrors));
        stopStreaming(false);
        IOLog("KVDevice::rtsIsoReadComplete: STC_STREAM_BROKEN\n");
        stcNotifyStreaming(STC_STREAM_BROKEN, 0);
        return;
    }
    if (mbReadChannelsChanged) {
        mbReadChannelsChanged = 0;
        stopStreaming(false);
        IOLog("KVDevice::rtsIsoReadComplete: Channels config changed -> STC_STREAM_BROKEN\n");
        stcNotifyStreaming(STC_STREAM_BROKEN, 0);
        return;
    }
    rtsRequestIn();
}

void KVDevice::rtsIsoWriteCompleteStatic(void* engine, void* block, IOReturn status,
                                         IOUSBLowLatencyIsocFrame*) {
    auto* device = static_cast<KVDevice*>(engine);
    auto* rb = static_cast<KVIsocRB*>(block);
    if (!device || !rb) return;
    KVKernelDeviceTEMBRAORVEX& service = device->m_cKernelDevice;
    if (status != kIOReturnSuccess && status != kIOReturnAborted) {
        IOLog("USB: %s 0x%X\n", "rtsIsoWriteCompleteStatic called with status", unsigned(status));
        IOLog("rtsIsoWriteCompleteStatic called with status:%08X\n", unsigned(status));
    }
    if (rb->cancelled())
        IOLog("USB: %s 0x%X\n",
              "rtsIsoWriteCompleteStatic - ignore ISOC-RB - reconfiguration or stop streaming pcRB is ",
              addressWord(rb));
    else
        device->rtsIsoWriteComplete(rb);
    rb->clearBuffer();  // all zero for its next submission
    rb->setCallbackDone();
    device->regainTransfers(device->mIsocOut, &KVDevice::rtsRequestOut);
    device->breakIfRingDead(device->mIsocOut, "output", status);
    service.release();
}

void KVDevice::rtsIsoWriteComplete(KVIsocRB* rb) {
    const uint64_t current = m_cKernelDevice.getCurrentFrame();
    if (rb->mbAutoDelete || !m_bStreamingStarted || mbUSBBusLost) {
        IOLog("USB: %s\n", "\rtsIsoWriteComplete - ignore ISOC-RB - reconfiguration or stop streaming");
        return;
    }
    if (current == kNoFrame) {
        IOLog("void KVDevice::rtsIsoWriteComplete() failed - uCurrentFrame = 0xFFFFFFFF\n");
        return;
    }
    if (!m_pcOutPipeIsoc) return;
    const uint64_t next = mIsocOut.mNextTransferFrame;
    if (before(current, next)) {
        rtsRequestOut();
        return;
    }
    // Too late: the next write would start in the past, the device has had
    // frames without data.
    const int64_t diff = int64_t(current - next);
    const int64_t lostFrames = diff + int64_t(kFramesPerTransfer);
    IOLog("USB: %s %d %d %d %d\n", "rtsIsoWriteComplete to late current/diff/NTF/lostFrames",
          frameWord(current), clampToInt(diff), frameWord(next), clampToInt(lostFrames));
    IOLog("rtsIsoWriteComplete to late current:%d diff:%d NTF:%d lostFrames:%d", frameWord(current),
          clampToInt(diff), frameWord(next), clampToInt(lostFrames));
    mIsocOut.mNextTransferFrame = current + kLateWriteRestart;
    const QsChannelSettings& s = *getCurrentSettings();
    IOLog("USB: %s %d\n", "NOTIFY lost frames", clampToInt(lostSamples(lostFrames, s)));
    stopStreaming(false);
    IOLog("KVDevice::rtsIsoWriteComplete: STC_STREAM_BROKEN\n");
    stcNotifyStreaming(STC_STREAM_BROKEN, 0);
}

void KVDevice::rtsIsoWriteKeepAliveCompleteStatic(void* engine, void* block, IOReturn status,
                                                  IOUSBLowLatencyIsocFrame*) {
    auto* device = static_cast<KVDevice*>(engine);
    auto* rb = static_cast<KVIsocRB*>(block);
    if (!device || !rb) return;
    KVKernelDeviceTEMBRAORVEX& service = device->m_cKernelDevice;
    if (status != kIOReturnSuccess && status != kIOReturnAborted) {
        IOLog("USB: %s 0x%X\n", "rtsIsoWriteKeepAliveCompleteStatic called with status", unsigned(status));
        IOLog("rtsIsoWriteCompleteStaticKeepAlive called with status:%08X\n", unsigned(status));
    }
    if (rb->cancelled())
        IOLog("USB: %s 0x%X\n",
              "rtsIsoWriteKeepAliveCompleteStatic - ignore ISOC-RB - reconfiguration or stop streaming pcRB "
              "is ",
              addressWord(rb));
    else
        device->rtsIsoWriteKeepAliveComplete(rb);
    rb->clearBuffer();
    rb->setCallbackDone();
    device->regainTransfers(device->mIsocOutKeepAlive, &KVDevice::rtsRequestOutKeepAlive);
    device->breakIfRingDead(device->mIsocOutKeepAlive, "keep-alive", status);
    service.release();
}

void KVDevice::rtsIsoWriteKeepAliveComplete(KVIsocRB* rb) {
    const uint64_t current = m_cKernelDevice.getCurrentFrame();
    if (rb->mbAutoDelete || !m_bStreamingStarted || mbUSBBusLost) {
        IOLog("USB: %s\n",
              "\rtsIsoWriteKeepAliveComplete - ignore ISOC-RB - reconfiguration or stop streaming ");
        return;
    }
    if (current == kNoFrame) {
        IOLog("void KVDevice::rtsIsoWriteKeepAliveComplete() failed - uCurrentFrame = 0xFFFFFFFF\n");
        return;
    }
    if (!m_pcOutPipeIsocKeepAlive) return;
    const uint64_t next = mIsocOutKeepAlive.mNextTransferFrame;
    if (!before(current, next)) {
        // Keep-alive packets carry nothing: a late one only moves the ring on.
        IOLog("rtsIsoWriteComplete to late current:%d diff:%d NTF:%d\n", frameWord(current),
              clampToInt(int64_t(current - next)), frameWord(next));
        mIsocOutKeepAlive.mNextTransferFrame = current + kLateWriteRestart;
    }
    rtsRequestOutKeepAlive();
}

// ---- feedback (the kernel service's completion hands the values on)

void KVDevice::isocReadCompleteFeedback(KVIsocRB* rb, FeedbackStreamingStruct& values) {
    if (rb->mbAutoDelete || !m_bStreamingStarted || mbUSBBusLost) {
        IOLog("USB: %s 0x%X\n",
              "isocReadCompleteFeedback - ignore ISOC-RB - reconfiguration or stop streaming",
              addressWord(rb));
        return;
    }
    if (m_pcInPipeFeedback) {
        const bool fullFrame = m_pcInPipeFeedback->m_uInterval == 4;
        const bool locked = fullFrame ? mFramePatternObserver.isocFeedbackReadCompleteFullFrame(values)
                                      : mFramePatternObserver.isocFeedbackReadComplete(values);
        if (locked) {
            IOLog("USB: %s\n",
                  fullFrame ? "reset feedback error counter (full frame)" : "reset feedback error counter");
            mIsocInFeedback.mErrorCounter = 0;
        }
        // Length errors spread over hours must not add up to a break: a whole
        // cycle of the pattern evaluated locked and without one clears the
        // count. Errors inside one cycle still count together.
        bool clean = mFramePatternObserver.isLocked();
        for (int32_t i = 0; i < values.mCount && i < rb->mNumEntries; ++i)
            clean = clean && rb->mFrames[i].frActCount == 3;
        if (!clean) {
            mFeedbackCleanEntries = 0;
        } else {
            mFeedbackCleanEntries +=
                uint32_t(values.mCount) * (fullFrame ? KVFramePatternObserver::kMicroFramesPerMs : 1);
            if (mFeedbackCleanEntries >= mFramePatternObserver.getPatternSize()) {
                mFeedbackCleanEntries = 0;
                mIsocInFeedback.mErrorCounter = 0;
            }
        }
    }
    if (mIsocInFeedback.mErrorCounter > kMaxStreamErrors) {
        IOLog("USB: %s %d\n", "mIsocInFeedback.mErrorCounter > ", int(kMaxStreamErrors));
        IOLog("mIsocInFeedback.mErrorCounter > %d\n", int(kMaxStreamErrors));
        // A completion must not wait: the stop is made here, its waiting part
        // and the state change follow on a thread of their own.
        stopStreamingWaitingLater();
        return;
    }
    initNextTransactionFeedback();
}

void KVDevice::initNextTransactionFeedback() {
    if (!m_bStreamingStarted || m_bStreamingSuspended) return;
    const uint64_t current = m_cKernelDevice.getCurrentFrame();
    if (current == kNoFrame) {
        IOLog("USB: %s 0x%X\n", "KVDevice::initNextTransactionFeedback() failed - uCurrentFrame = 0xFFFFFFFF",
              unsigned(uint32_t(current)));
        return;
    }
    const uint64_t next = mIsocInFeedback.mNextTransferFrame;
    if (!before(current, next)) {
        // A late feedback read only resynchronises the feedback stream.
        IOLog("USB: %s %d %d %d %d\n", "ISOC FEEDBACK CALLBACK to late current/diff/NTF/lostFrames",
              frameWord(current), clampToInt(int64_t(current - next)), frameWord(next),
              clampToInt(int64_t(current + 2 - next)));
        mIsocInFeedback.mNextTransferFrame = current + kFramesPerTransfer;
    }
    requestIOFeedback();
    // Two reads in flight leave a free slot: a lost read comes back here.
    regainTransfers(mIsocInFeedback, &KVDevice::requestIOFeedback);
}
