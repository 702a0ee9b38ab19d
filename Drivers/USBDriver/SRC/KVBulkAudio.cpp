// The bulk audio transport of the device object, its USB side: the request
// blocks' buffers, starting and stopping the bulk streams, queueing reads and
// writes and their completions, and the bulk guard that measures how far a
// bulk output runs ahead of the input.
//
// Threads: bulkAudioInitIRPS on the configuration thread (user-dispatch lock
// held); bulkAudioRun and
// bulkAudioGo on the stream control's thread with the input ring locked;
// bulkAudioStop on a request thread; the completions on USB completion
// threads. The real-time side is KVBulkAudioRealtime.cpp.
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <libkern/OSAtomic.h>
#include <mach/mach_time.h>

#include <KVIOTrace.h>

#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "KVPipeDescriptor.h"
#include "Kernel.h"
#include "QS_StateChange.h"

namespace {

// These index the per-direction arrays (locks, in-flight counts, owed counts, stopped flags).
// bulkAudioRun loops from kIn to kOut, so they must stay 0 and 1 in this order.
constexpr int kIn = 0;
constexpr int kOut = 1;
constexpr int kTransfersQueued = 3;  // per pipe; the fourth block is the real-time side's
constexpr UInt32 kTimeoutMs = 50;    // no-data and completion time-outs of every transfer
// Output completions averaged before the guard compares output with input, so one late or early
// completion does not trip it.
constexpr uint32_t kGuardCompletions = 750;
// Counted in turns of Kernel::sleep(1) by bulkAudioStop.
constexpr uint32_t kStopWaitMs = 1000;
// The bulk guard's thresholds per rate.
constexpr uint32_t kGuardCriticalDivisor = 700;
constexpr uint32_t kGuardCriticalLowDivisor = 1370;

// The maker's 32-slot device: its frames per block follow the rate, from
// the first row whose rate it reaches.
constexpr KVDeviceRow kPravelRow = {0x5C17, kAnyRelease, {0xD064}};
// One row of the table: the lowest rate it covers and the frames per block in each direction from
// that rate up.
struct BlockFrames {
    uint32_t fromRate;
    uint32_t output, input;
};
// Rows must run from the highest rate down, with a 0 row last so that some row matches whatever
// the rate. 96000 misses 176400, reaches 88200 and gets 10 out and 8 in; 48000 falls to the last
// row, 5 and 4.
constexpr BlockFrames kPravelBlockFrames[] = {{176400, 20, 16}, {88200, 10, 8}, {0, 5, 4}};

}  // namespace

// ---- configuration

bool KVDevice::bulkAudioInitIRPS(char) {
    KVIOTrace trace("KVDevice::bulkAudioInitIRPS", this);
    // A failed allocation does not end the work: the other blocks are still set up, and a later
    // call retries just those without a buffer.
    bool ok = true;
    // A block that has its buffer from an earlier configuration keeps it and
    // serves the new pipe; only blocks without one are allocated.
    auto setUp = [&ok](AudioBulkIRP* irps, KVPipeDescriptor* pipe) {
        for (int i = 0; i < kBulkIRPs; ++i) {
            if (irps[i].hasBuffer())
                irps[i].setPipe(pipe);
            else if (!irps[i].allocData(pipe))
                ok = false;
        }
    };
    if (m_pcBulkInPipe) setUp(mBulkInIRP, m_pcBulkInPipe);
    if (m_pcBulkOutPipe) setUp(mBulkOutIRP, m_pcBulkOutPipe);
    // Allocated and zeroed once, then kept across configurations. bulkAudioRun refuses to start
    // without it.
    if (!mDmaOutBufer) {
        mDmaOutBufer = static_cast<int32_t*>(IOMalloc(kDmaOutBuferSize));
        if (mDmaOutBufer)
            bzero(mDmaOutBufer, kDmaOutBuferSize);
        else
            ok = false;
    }
    if (!ok) trace.trace("FATAL: KVKernelDevice::bulkAudioInitIRPS failed");
    return ok;
}

// ---- starting

bool KVDevice::bulkAudioRun() {
    KVIOTrace trace("KVDevice::bulkAudioRun", this);
    // A copy, so the rate and the input count stay the same for the rest of the start even if the
    // current settings change.
    const QsChannelSettings settings = *getCurrentSettings();
    const uint32_t rate = settings.iFrequency;

    m_cKernelDevice.setFrequency(nullptr, m_pcBulkInPipe, int(rate));
    IOLog("USB: %s %d\n", "getFrequency returned",
          int(m_cKernelDevice.getFrequency(nullptr, m_pcBulkInPipe)));
    mDMACarry = 0;
    if (!m_pcBulkInPipe && !m_pcBulkOutPipe) {
        IOLog("USB: %s\n", "KVDevice::bulkAudioRun() - NO PIPES");
        return false;
    }
    mSyncFlags[0] = mSyncFlags[1] = 0;
    Kernel::sleep(50);

    const uint32_t inputs = settings.iInChannels;
    IOLog("USB: %s %d\n", "NUM INPUTS is", int(inputs));
    mSelectedDMAInputChannels = setWQDMAInputChannels(inputs);

    // Defaults for both directions; a matching device row below replaces the two together.
    mBulkInFramesPerBlock = mSelectedDMAInputChannels == 16 ? 8 : 4;
    mBulkOutFramesPerBlock = 10;
    if (kPravelRow.matches(getVIDPID()))
        for (const BlockFrames& row : kPravelBlockFrames)
            if (rate >= row.fromRate) {
                mBulkOutFramesPerBlock = row.output;
                mBulkInFramesPerBlock = row.input;
                // Without this the later rows would match too, and the 0 row would overwrite the
                // result with 5 and 4.
                break;
            }
    // Three milliseconds of frames: 144 at 48000.
    mBulkWriteAheadFrames = rate * 3 / 1000;
    // Eight milliseconds of frames in whole blocks, rounded down: 384 / 10 gives 38 at 48000. It
    // divides by the output block size, so it has to come after the device row is applied.
    mBulkBlocksPerCycle = (rate * 8 / 1000) / mBulkOutFramesPerBlock;

    // queueBulkTransfer refuses to queue while this is 0, so it must be set before bulkAudioGo.
    // Each failure exit below has to clear it again.
    m_bStreamingStarted = 1;
    const bool decoder = chooseDMADecoder();
    const bool encoder = decoder && chooseDMAEncoder();
    // A stream that cannot decode its input or encode its output does not
    // run (its caller tells the clients) instead of running with no input.
    if (!decoder || !encoder || (m_pcBulkInPipe && !mDMADecoder) || (m_pcBulkOutPipe && !mDMAEncoder)) {
        IOLog("USB: %s\n", "KVDevice::bulkAudioRun() - no converter");
        m_bStreamingStarted = 0;
        return false;
    }
    // Called with null, the encoder converts nothing here and its return value is taken as the
    // byte count per block; without an encoder the count is 0.
    mBytesPerBulkFromClient = mDMAEncoder ? mDMAEncoder(nullptr) : 0;

    const AuIrpInit input{1, mSelectedDMAInputChannels};
    const AuIrpInit output{0, 16};
    for (int i = 0; i < kBulkIRPs; ++i) {
        mBulkInIRP[i].prepare(input);
        mBulkOutIRP[i].prepare(output);
    }
    IOLog("USB: %s %d\n", "mBytesPerBulkFromClient is", int(mBytesPerBulkFromClient));
    if (!mDmaOutBufer) {
        IOLog("USB: %s\n", "mDmaOutBufer is NULL");
        m_bStreamingStarted = 0;
        return false;
    }
    // Leftovers of an earlier run would do harm: an old debt would queue extra transfers, and an
    // old stopped flag would make bulkTransferLost swallow the next report.
    for (int d = kIn; d <= kOut; ++d) {
        __atomic_store_n(&mBulkOwed[d], 0, __ATOMIC_RELEASE);
        mbBulkStopped[d] = 0;
    }
    // Must precede bulkAudioGo, which draws the first numbers: three queued reads take 1, 2 and 3
    // and leave 4 for the next.
    mBulkInUseNumber = 1;
    mBulkOutUseNumber = 1;
    bulkAudioGo();
    return true;
}

void KVDevice::bulkAudioGo() {
    KVIOTrace trace("KVDevice::bulkAudioGo", this);
    // A halted endpoint would fail the transfers queued below, so stalls are cleared first.
    if (m_pcBulkInPipe) m_pcBulkInPipe->clearStall();
    if (m_pcBulkOutPipe) m_pcBulkOutPipe->clearStall();
    const uint32_t bytesPerBlock = mBytesPerBulkFromClient;
    // Reads as 0 while the first transfers are queued and is put back at the end. An early return
    // added between the two would leave it at 0.
    mBytesPerBulkFromClient = 0;
    if (m_pcBulkInPipe)
        for (int i = 0; i < kTransfersQueued; ++i) bulkAudioIn();
    if (m_pcBulkOutPipe)
        for (int i = 0; i < kTransfersQueued; ++i) bulkAudioOut();
    mBytesPerBulkFromClient = bytesPerBlock;
}

// Sets the guard's thresholds for the rate and starts its counts afresh. At 48000 the critical
// point is 68 frames and the low one 35. Clearing the reset request matters as well: while it is
// set, bulkOutEvent treats even a good completion as a broken stream.
void KVDevice::bulkGuardReset(uint32_t rate) {
    mBulkIOGuard_CiticalPoint = rate / kGuardCriticalDivisor;
    mBulkIOGuard_CiticalPointLow = rate / kGuardCriticalLowDivisor;
    mBulkIOGuard_CiticalPointDiff = 0;
    mBulkSentOutputFrames = 0;
    mBulkInputPositionSum = 0;
    mBulkSentFramesSum = 0;
    mBulkGuardCompletions = 0;
    mbBulkResetRequested = 0;
}

// ---- queueing

KVDevice::BulkQueuesHeld::BulkQueuesHeld(KVDevice& device) : m_device(device) {
    // Holds off queueing in both directions, so the pipes can be changed meanwhile. These are spin
    // locks: the holder must not sleep or allocate. queueBulkTransfer takes just one of them, so
    // the order here cannot deadlock with it.
    for (IOSimpleLock* lock : m_device.mBulkQueueLock)
        if (lock) IOSimpleLockLock(lock);
}

KVDevice::BulkQueuesHeld::~BulkQueuesHeld() {
    // Reverse order of taking. The lock pointers must not change while the object lives, or a lock
    // would stay held.
    for (int i = 1; i >= 0; --i)
        if (IOSimpleLock* lock = m_device.mBulkQueueLock[i]) IOSimpleLockUnlock(lock);
}

KVDevice::BulkQueue KVDevice::bulkAudioIn() {
    return queueBulkTransfer(kIn, false, false);
}

KVDevice::BulkQueue KVDevice::bulkAudioOut() {
    return queueBulkTransfer(kOut, false, false);
}

// A snapshot. The count rises before the transfer is issued, so it may briefly include one that
// then fails to start.
int32_t KVDevice::bulkTransfersInFlight(bool input) const {
    return __atomic_load_n(&mBulkInFlight[input ? kIn : kOut], __ATOMIC_ACQUIRE);
}

// Claims a free block, gives it the direction's next number and issues the transfer, all under
// that direction's lock, so numbers are handed out one at a time. A real-time caller gets Busy
// instead of spinning on the lock. With quiet set, finding no free block is not logged, since
// serveOwedTransfers expects that outcome.
KVDevice::BulkQueue KVDevice::queueBulkTransfer(int direction, bool fromRealtime, bool quiet) {
    const bool input = direction == kIn;
    if (!m_bStreamingStarted || m_bStreamingSuspended || m_bDeviceHardwareFailure)
        return BulkQueue::NotRunning;
    IOSimpleLock* lock = mBulkQueueLock[direction];
    if (lock) {
        if (fromRealtime) {
            if (!IOSimpleLockTryLock(lock)) return BulkQueue::Busy;
        } else {
            IOSimpleLockLock(lock);
        }
    }
    // Releases the lock on every return below, including the failure path that gives the block
    // back.
    struct Unlock {
        IOSimpleLock* lock;
        ~Unlock() {
            if (lock) IOSimpleLockUnlock(lock);
        }
    } unlock{lock};
    // Read under the lock: an unconfigure closes and forgets the pipes under it.
    KVPipeDescriptor* pipe = input ? m_pcBulkInPipe : m_pcBulkOutPipe;
    if (!pipe || !pipe->mUSBPipe) return BulkQueue::NotRunning;

    if (input) mInputRing.setBulkStartHostTime(mach_absolute_time());
    AudioBulkIRP* irps = input ? mBulkInIRP : mBulkOutIRP;
    uint32_t& number = input ? mBulkInUseNumber : mBulkOutUseNumber;
    AudioBulkIRP* irp = nullptr;
    // The first block to accept the number is claimed, and the loop ends there so that no second
    // one is. If none accepts, the number is not advanced and the next attempt uses it again.
    for (int i = 0; i < kBulkIRPs && !irp; ++i)
        if (input ? irps[i].useIn(number) : irps[i].useOut(number, false)) irp = &irps[i];
    if (!irp) {
        if (!quiet)
            IOLog("USB: %s %d\n",
                  input ? "KVDevice::bulkAudioIn() no free irp found"
                        : "KVDevice::bulkAudioOut() no free irp found",
                  kBulkIRPs);
        return BulkQueue::NoFreeBlock;
    }
    // 0 means "nothing to process": the numbers skip it when they wrap.
    if (++number == 0) number = 1;

    // Counted before the call, because the completion may run, and count down, before Read or
    // Write returns.
    OSIncrementAtomic(&mBulkInFlight[direction]);
    IOReturn status;
    if (input) {
        IOUSBCompletionWithTimeStamp completion{this, &KVDevice::bulkAudioInCompletion, irp};
        status = pipe->mUSBPipe->Read(irp->mIRP, kTimeoutMs, kTimeoutMs, AudioBulkIRP::kTransferBytes,
                                      &completion);
    } else {
        IOUSBCompletion completion{this, &KVDevice::bulkAudioOutCompletion, irp};
        status = pipe->mUSBPipe->Write(irp->mIRP, kTimeoutMs, kTimeoutMs, AudioBulkIRP::kTransferBytes,
                                       &completion);
    }
    // From here the block belongs to its completion, which drops the hold with unuse.
    if (status == kIOReturnSuccess) return BulkQueue::Queued;

    IOLog("USB: %s 0x%X\n",
          input ? "KVDevice::bulkAudioIn Read returned" : "KVDevice::bulkAudioOut Write returned",
          unsigned(status));
    // No completion will come for a transfer that did not start, so its count is taken back here.
    OSDecrementAtomic(&mBulkInFlight[direction]);
    // The block holds no transfer: it is free again, not one the real-time
    // side waits for forever.
    irp->release();
    irp->unuse();
    return BulkQueue::Failed;
}

// For a completion that found no free block for its successor. Without the debt, each such miss
// would leave one transfer fewer in flight for the rest of the run.
void KVDevice::oweTransfer(int direction) {
    OSIncrementAtomic(&mBulkOwed[direction]);
    // The real-time side may have freed a block since the search: whoever
    // comes last serves what is owed.
    serveOwedTransfers(direction, false);
}

// Turns debts into transfers, one at a time. With 2 owed, the exchange takes 2 to 1 and queues,
// then 1 to 0 and queues, then returns.
void KVDevice::serveOwedTransfers(int direction, bool fromRealtime) {
    for (;;) {
        SInt32 owed = __atomic_load_n(&mBulkOwed[direction], __ATOMIC_ACQUIRE);
        if (owed <= 0) return;
        // Claiming the debt before queueing keeps two threads from serving the same one. A failed
        // exchange means the count moved, so it is read again.
        if (!__atomic_compare_exchange_n(&mBulkOwed[direction], &owed, owed - 1, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        switch (queueBulkTransfer(direction, fromRealtime, true)) {
            case BulkQueue::Queued:
                IOLog("USB: %s %d\n", direction == kIn ? "bulk read queued late" : "bulk write queued late",
                      int(owed - 1));
                continue;
            case BulkQueue::NoFreeBlock:
            case BulkQueue::Busy:
                // The debt goes back and the loop ends rather than spinning; a later call serves
                // it.
                OSIncrementAtomic(&mBulkOwed[direction]);
                return;
            case BulkQueue::NotRunning:
                // Debts of a stream that is not running are dropped, not carried over.
                __atomic_store_n(&mBulkOwed[direction], 0, __ATOMIC_RELEASE);
                return;
            case BulkQueue::Failed:
                // This debt is already off the count, so bulkTransferLost sees only what is still
                // left.
                bulkTransferLost(direction, fromRealtime);
                continue;
        }
    }
}

// One lost transfer does not break the stream: with three queued and one lost, two are still in
// flight and this returns. Only when nothing is in flight or owed is the direction reported as
// stopped.
void KVDevice::bulkTransferLost(int direction, bool fromRealtime) {
    if (__atomic_load_n(&mBulkInFlight[direction], __ATOMIC_ACQUIRE) > 0 ||
        __atomic_load_n(&mBulkOwed[direction], __ATOMIC_ACQUIRE) > 0)
        return;
    // Nothing queued and nothing to queue: this direction has stopped.
    if (!streamRunsUnsuspended() ||
        __atomic_exchange_n(&mbBulkStopped[direction], uint8_t(1), __ATOMIC_ACQ_REL))
        return;
    IOLog("USB: %s\n", direction == kIn ? "KVDevice::bulkAudioIn: input stopped"
                                        : "KVDevice::bulkAudioOut: output stopped");
    bulkStreamBroken(fromRealtime);
}

void KVDevice::bulkStreamBroken(bool fromRealtime) {
    // The real-time thread holds the service lock that stopping waits for;
    // the clients' recovery stops the stream there.
    if (!fromRealtime) stopStreaming(false);
    stcNotifyStreaming(STC_STREAM_BROKEN, 0);
}

// ---- completions

void KVDevice::bulkAudioInCompletion(void* target, void* parameter, IOReturn status, UInt32 remaining,
                                     AbsoluteTime) {
    auto* device = static_cast<KVDevice*>(target);
    auto* irp = static_cast<AudioBulkIRP*>(parameter);
    if (!device || !irp) return;
    // A remainder above the request means nothing arrived.
    const uint32_t transferred =
        remaining > AudioBulkIRP::kTransferBytes ? 0 : AudioBulkIRP::kTransferBytes - remaining;
    // Must come before bulkInpEvent, which reads the status from the block.
    irp->setResult(status, transferred);
    // Must also precede bulkInpEvent: if the next read fails to start, bulkTransferLost has to
    // find this finished transfer no longer counted, or the last one would go unreported.
    OSDecrementAtomic(&device->mBulkInFlight[kIn]);
    // An aborted read queues no successor and tells no client, but still falls through to
    // setCompleted and unuse, which bulkAudioStop waits for.
    if (status == kIOReturnAborted) {
        IOLog("KVDevice::bulkAudioInCompletion Transfer aborted, giving up\n");
    } else {
        if (status != kIOReturnSuccess) {
            IOLog("USB: %s 0x%X 0x%X 0x%X\n",
                  "...KVDevice::bulkAudioInCompletion IRP/status/mTransferedBytes", unsigned(uintptr_t(irp)),
                  unsigned(status), unsigned(transferred));
            IOLog("KVDevice::bulkAudioInCompletion status:%08X mTransferedBytes:%08X\n", unsigned(status),
                  unsigned(transferred));
        }
        // Only the frames that landed count.
        const uint32_t frames = irp->completedBlocks() * device->mBulkInFramesPerBlock;
        if (!device->mInputRing.shared())
            IOLog("USB: %s\n", "bulkAudioInCompletion NO pAudioSM_In!");
        else if (frames)
            device->mInputRing.AddTimeStamp(mach_absolute_time(), frames, true);
        device->bulkInpEvent(irp);
    }
    irp->setCompleted();
    // The last touch of the device: once no block is held it may go.
    irp->unuse();
}

// Each good completion queues one new read, which keeps the number in flight constant. Any other
// status ends the stream.
void KVDevice::bulkInpEvent(AudioBulkIRP* irp) {
    const IOReturn status = irp->mStatus;
    if (status == kIOReturnSuccess) {
        switch (bulkAudioIn()) {
            case BulkQueue::NoFreeBlock:
                oweTransfer(kIn);
                break;
            case BulkQueue::Failed:
                bulkTransferLost(kIn, false);
                break;
            // Queued needs nothing more, NotRunning means the stream is ending, and Busy is
            // returned to real-time callers only.
            default:
                break;
        }
        return;
    }
    IOLog("USB: %s 0x%X\n", "KVDevice::bulkInpEvent pAuIrp->mStatus is", unsigned(status));
    if (streamRunsUnsuspended()) {
        stopStreaming(false);
        if (status != kIOReturnAborted) {
            IOLog("KVDevice::bulkInpEvent: STC_STREAM_BROKEN\n");
            stcNotifyStreaming(STC_STREAM_BROKEN, 0);
        }
    }
}

void KVDevice::bulkAudioOutCompletion(void* target, void* parameter, IOReturn status, UInt32 remaining) {
    auto* device = static_cast<KVDevice*>(target);
    auto* irp = static_cast<AudioBulkIRP*>(parameter);
    if (!device || !irp) return;
    if (status != kIOReturnSuccess)
        IOLog("USB: %s 0x%X 0x%X\n", "...KVDevice::bulkAudioOutCompletion IRP completed",
              unsigned(uintptr_t(irp)), unsigned(status));
    // Both values are unsigned: without the check, a remainder above the request would wrap to a
    // huge count.
    const uint32_t transferred =
        remaining > AudioBulkIRP::kTransferBytes ? 0 : AudioBulkIRP::kTransferBytes - remaining;
    irp->setResult(status, transferred);
    OSDecrementAtomic(&device->mBulkInFlight[kOut]);
    // Unlike on the input side, an abort is not singled out: bulkOutEvent gets it like any other
    // failure and stays quiet towards the clients only if the stream no longer runs.
    device->bulkOutEvent(irp);
    irp->setCompleted();
    irp->unuse();
}

void KVDevice::bulkOutEvent(AudioBulkIRP* irp) {
    const IOReturn status = irp->mStatus;
    // A requested reset takes the same path as a failure: no new write is queued, the stream stops
    // and the clients are told.
    if (status != kIOReturnSuccess || mbBulkResetRequested) {
        IOLog("USB: %s 0x%X\n", "KVDevice::bulkOutEvent statIrp is", unsigned(status));
        if (streamRunsUnsuspended()) {
            stopStreaming(false);
            IOLog("KVDevice::bulkOutEvent: STC_STREAM_BROKEN\n");
            stcNotifyStreaming(STC_STREAM_BROKEN, 0);
        }
        return;
    }
    switch (bulkAudioOut()) {
        case BulkQueue::NoFreeBlock:
            oweTransfer(kOut);
            break;
        case BulkQueue::Failed:
            bulkTransferLost(kOut, false);
            break;
        default:
            break;
    }
    // A running position since bulkGuardReset, so it is not cleared with the sums at the end of a
    // measuring window.
    mBulkSentOutputFrames += uint64_t(mBulkOutFramesPerBlock) * AudioBulkIRP::kBlocks;
    if (AudioSM* ring = mInputRing.shared()) {
        mBulkInputPositionSum += ring->getFramePos();
        mBulkSentFramesSum += mBulkSentOutputFrames;
        // Counted only together with both sums, so the averages below divide by the right number,
        // which is at least 750.
        ++mBulkGuardCompletions;
    }
    if (mBulkGuardCompletions >= kGuardCompletions) {
        const uint64_t sent = mBulkSentFramesSum / mBulkGuardCompletions;
        const uint64_t input = mBulkInputPositionSum / mBulkGuardCompletions;
        // Subtracting as 32-bit values and reading the result as signed survives a wrap: sent 5
        // against input 0xFFFFFFFB gives 10. Output behind the input gives a negative value, which
        // never reaches the critical point.
        const int32_t difference = int32_t(uint32_t(sent) - uint32_t(input));
        if (difference >= int32_t(mBulkIOGuard_CiticalPoint)) {
            IOLog("1: iDiff(%d) >= mBulkIOGuard_CiticalPoint(%d)   mBulkIOGuard_CiticalPointLow:%d\n",
                  int(difference), int(mBulkIOGuard_CiticalPoint), int(mBulkIOGuard_CiticalPointLow));
            // Stores the excess over the low point, not over the critical one: at 48000, a
            // difference of 80 passes 68 and stores 80 - 35 = 45. A window below the critical
            // point leaves an earlier value in place.
            __atomic_store_n(&mBulkIOGuard_CiticalPointDiff,
                             difference - int32_t(mBulkIOGuard_CiticalPointLow), __ATOMIC_RELEASE);
        }
        mBulkSentFramesSum = 0;
        mBulkInputPositionSum = 0;
        mBulkGuardCompletions = 0;
    }
}

// ---- stopping

void KVDevice::bulkAudioStop(bool wait) {
    KVIOTrace trace("KVDevice::bulkAudioStop", this);
    for (int i = 0; i < kBulkIRPs; ++i) {
        mBulkInIRP[i].cancel();
        mBulkOutIRP[i].cancel();
    }
    if (m_pcBulkInPipe) m_pcBulkInPipe->abort();
    if (m_pcBulkOutPipe) m_pcBulkOutPipe->abort();
    // A completion must not ask to wait: it holds its own block until it returns, so the wait
    // would run to its full limit.
    if (!wait) return;
    // Looks at the holds, not at mBulkInFlight: a completion lowers that count early and goes on
    // using the device until its unuse.
    auto held = [this] {
        for (int i = 0; i < kBulkIRPs; ++i)
            if (mBulkInIRP[i].useCounter() > 0 || mBulkOutIRP[i].useCounter() > 0) return true;
        return false;
    };
    // Bounded: a completion that never comes must not hold the caller for good.
    for (uint32_t waited = 0; held() && waited < kStopWaitMs; ++waited) Kernel::sleep(1);
    // The function returns even so; after this message, blocks may still be in use.
    if (held()) IOLog("USB: %s\n", "KVDevice::bulkAudioStop transfers still in flight");
}
