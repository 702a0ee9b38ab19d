// The IO cycle of the Audio Server device: start and stop, the zero time
// stamps, and one read of the shared input ring and one write into the
// connection's own output ring per host cycle. All positions are 32-bit
// frame counters; a ring slot is the position modulo the ring's frames.
//
// The host calls StartIO and StopIO on its control threads, the rest on its
// real-time IO thread. The IO path allocates nothing; its only waits are
// the bounded sleeps of an input shortfall. The ring words the kernel
// writes are read without a lock; the zero time stamp is read twice until
// it agrees.
#include "QsASPlugInDevice.h"

#include "QsAudioServerDTrace.h"

#include <CAException.h>
#include <CoreAudio/HostTime.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

enum : UInt32 {
    // Takes the buffer size in frames and gives back the client slot.
    kMethodStartHardware = 2,
    kMethodStopHardware = 3,
};
// Asks whether streaming has started; the answer is one 32-bit word.
constexpr int32_t kReqGetStreamingStarted = 42;
// Returned when the driver accepts the start but names a slot outside the client table.
constexpr OSStatus kStartRefused = OSStatus(0xE00002BC);  // kIOReturnError

[[noreturn]] void fail(OSStatus status) {
    throw CAException(status);
}

long long nowMs() {
    return static_cast<long long>(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()) / 1000000);
}

// Raw host clock ticks, not nanoseconds; nowMs gives converted time.
long long nowHostTime() {
    return static_cast<long long>(AudioGetCurrentHostTime());
}

// A host sample time as a ring position: whole frames toward zero, NaN and
// the infinities as 0, clamped into 64 bits, then modulo 2^32.
uint32_t framesOf(Float64 sampleTime) {
    // Each range test comes before the cast, because converting a double that does not fit int64_t
    // is undefined. Going through 64 bits gives the modulo: 4294967301.0 becomes 5, and -1.5
    // becomes -1 and then 0xFFFFFFFF.
    if (!std::isfinite(sampleTime)) return 0;
    const double t = std::trunc(sampleTime);
    if (t >= 9223372036854775808.0) return uint32_t(uint64_t(INT64_MAX));
    if (t < -9223372036854775808.0) return uint32_t(uint64_t(INT64_MIN));
    return uint32_t(uint64_t(int64_t(t)));
}

// The same as a whole number for the logs and probes.
int64_t wholeOf(Float64 sampleTime) {
    if (!std::isfinite(sampleTime)) return 0;
    const double t = std::trunc(sampleTime);
    if (t >= 9223372036854775808.0) return INT64_MAX;
    if (t < -9223372036854775808.0) return INT64_MIN;
    return int64_t(t);
}

// The acquire order keeps later reads of the ring from being moved ahead of this one.
uint32_t load(const uint32_t& word) {
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
// The ring's 64-bit words sit on 4-byte boundaries (the layout is packed):
// read as bytes, by their offset.
uint64_t load64(const AudioSM& ring, size_t offset) {
    // The fences hold back the compiler and add no processor barrier, and the copy may be split
    // into smaller reads. A caller that needs matching words has to compare two readings, as
    // zeroTimeStampPair does.
    uint64_t value;
    std::atomic_signal_fence(std::memory_order_acquire);
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&ring) + offset, sizeof value);
    std::atomic_signal_fence(std::memory_order_acquire);
    return value;
}

// The host time the plug-in last reported with a zero time stamp.
std::atomic<uint64_t> gLastZeroHostTime{0};

}  // namespace

// Callers index with the shape returned here and do not read the header again, so a header that
// changes later cannot move an index outside the range that was checked.
bool QsASPlugInDevice::usableShape(const AudioSM* ring, AudioSMShape& shape) {
    if (!ring) return false;
    // The header is another process's memory; only a shape init could have
    // made is used.
    shape = AudioSMShape{load(ring->mChannels), load(ring->mFrames)};
    return shape.channels >= 1 && shape.valid();
}

// --- start and stop

void QsASPlugInDevice::StartIO() {
    if (mPerformConfigChange) syslog(LOG_WARNING, "QsASPlugInDevice::StartIO mPerformConfigChange true!\n");
    // Lock order is state first, then IO, here and in StopIO. Taking them the other way round
    // elsewhere could deadlock.
    CAMutex::Locker state(mStateMutex);
    syslog(LOG_WARNING, "AudioServer: %s %d %d\n", "QsASPlugInDevice::StartIO _HW_ in", int(nowMs()),
           int(mIORefCount));
    // One more start would wrap the count to 0, and the call after that would set up a running
    // device again.
    if (mIORefCount == 0xFFFFFFFFu) {
        syslog(
            LOG_NOTICE,
            "QsASPlugInDevice::StartIO: _HW_ failed to start because the ref count was maxxed out already");
        fail(OSStatus(kAudioHardwareIllegalOperationError));
    }
    if (mIORefCount == 0) {
        // The IO thread is not reading while the rings change under it.
        CAMutex::Locker io(mIOMutex);
        // Zeroed cycle counts also tell the IO path that the next read and write have no
        // predecessor to be compared with.
        mStats = IOStatistics{};
        // State 0 means stopped and 2 means attached. Buffers are created and the hardware
        // prepared only from the stopped state.
        if (m_uHardwareState == 0) {
            createIOBuffers();
            if (!prepareHardware()) fail(OSStatus(kAudioHardwareNotRunningError));
        }
        // _HW_StartIO polls a word in the output ring, so the mapping has to be there before it is
        // called.
        if (!mpAudioSM_In || !mpAudioSM_Out) fail(OSStatus(kAudioHardwareNotRunningError));
        // Clears the output ring before the kernel attaches, so that nothing from an earlier run
        // is left in it.
        std::memset(mpAudioSM_Out->mSamples, 0, sizeof mpAudioSM_Out->mSamples);
        const OSStatus status = _HW_StartIO();
        if (status != 0) {
            syslog(LOG_NOTICE,
                   "QsASPlugInDevice::StartIO: failed to start because _HW_StartIO returned an error, Error: "
                   "0x%X",
                   unsigned(status));
            fail(status);
        }
        // One reading serves as the origin for both directions, so host sample time 0 means this
        // ring position. With P = 1000, sample time 512 is position 1512. Reading the position
        // again for each field could give origins that differ.
        const uint32_t P = mpAudioSM_In->getFramePos();
        mpAudioSM_Out->mClientFramePos = P;
        mAnchorFramePos = P;
        mInitialOutputPos = mInitialOutputPos2 = P;
        mpAudioSM_Out->setFramePos(P);
        // Can come back without a usable time when the ring's history is still too short;
        // GetZeroTimeStamp then tries again.
        mAnchorHostTime = mpAudioSM_In->setZeroSampleTime(P);
        AudioSMShape shape;
        // The host's time stamps are one full ring apart. A shape that cannot be used gives a
        // period of 0.
        mZeroTimeStampPeriod = usableShape(mpAudioSM_In, shape) ? shape.frames : 0;
        syslog(LOG_WARNING,
               "QsASPlugInDevice::StartIO AnchorTimeStamp %llu initInFP %d initial_margin %d "
               "mZeroTimeStampPeriod "
               "%d\n",
               static_cast<unsigned long long>(mAnchorHostTime), int(mAnchorFramePos),
               int(mpAudioSM_In->getFramePos() - mpAudioSM_Out->mClientFramePos), int(mZeroTimeStampPeriod));
        mFirstCycle = true;
        mInStreamingSuspended = false;
    }
    ++mIORefCount;
    syslog(LOG_WARNING,
           "QsASPlugInDevice::StartIO starting OUT %llu initialInFramePos %d inFramePos %d avail %d\n",
           static_cast<unsigned long long>(nowMs()), int(mAnchorFramePos),
           int(mpAudioSM_In ? mpAudioSM_In->getFramePos() : 0),
           int(mpAudioSM_In ? int32_t(mpAudioSM_In->getAvailableFrames(mAnchorFramePos)) : 0));
}

// Attaches this connection and waits until the kernel runs it. On success the slot is set and the
// state is 2; on each failure the state is 0 and the slot -1, which makes the next StartIO build
// the buffers again.
OSStatus QsASPlugInDevice::_HW_StartIO() {
    syslog(LOG_WARNING, "AudioServer: %s %d\n", "_HW_StartIO In\n", int(nowMs()));
    const UInt64 frames = m_cBufferSize.getUInt32();
    // The largest value is no valid slot, so a call that succeeds without filling it in is refused
    // by the range test below.
    UInt64 slot = UInt64(-1);
    UInt32 outCount = 1;
    OSStatus status = mIOKitObject.CallMethod(kMethodStartHardware, &frames, 1, nullptr, 0, &slot, &outCount,
                                              nullptr, nullptr);
    if (status == 0 && slot >= kDriverSMClientSlots) {
        // No slot this device could use: undo the attach.
        mIOKitObject.CallMethod(kMethodStopHardware, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                nullptr);
        status = kStartRefused;
    }
    if (status != 0) {
        syslog(LOG_WARNING, "AudioServer: %s\n", "...attach failed");
        m_uHardwareState = 0;
        m_iClientSlot = -1;
    } else {
        m_iClientSlot = int32_t(slot);
        m_uHardwareState = 2;
        // The kernel's real-time pass starts the client at its next round.
        for (int i = 0; i < kAttachWaits && load(mpAudioSM_Out->mClientState) != kAudioSMClientRunning; ++i) {
            syslog(LOG_WARNING, "Start: client not attached yet, waiting 5ms (state %d)\n", 1);
            usleep(kAttachWaitUs);
        }
        // The word is read once more because the loop ends after its last sleep without looking; a
        // client that started during that sleep still counts.
        if (load(mpAudioSM_Out->mClientState) != kAudioSMClientRunning) {
            syslog(LOG_ERR, "Start: client not attached yet, PANIC\n");
            unmapSharedMemory();
            mIOKitObject.CallMethod(kMethodStopHardware, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                    nullptr);
            m_uHardwareState = 0;
            m_iClientSlot = -1;
            status = -1;
        }
    }
    syslog(LOG_WARNING, "AudioServer: %s %d\n", "_HW_StartIO Out\n", int(nowMs()));
    return status;
}

// The counterpart of StartIO: the last stop detaches the hardware, earlier ones lower the count,
// and a stop at count 0 changes nothing.
void QsASPlugInDevice::StopIO() {
    CAMutex::Locker state(mStateMutex);
    syslog(LOG_WARNING, "AudioServer: %s %d %d\n", "QsASPlugInDevice::StopIO initialInFramePos in",
           int(nowMs()), int(mIORefCount));
    if (mIORefCount == 1) {
        // DoIOOperation holds this lock for a whole operation, so the rings are not unmapped while
        // samples are being copied.
        CAMutex::Locker io(mIOMutex);
        _HW_StopIO();
        mIORefCount = 0;
    } else if (mIORefCount > 1) {
        --mIORefCount;
    }
    syslog(LOG_WARNING, "AudioServer: %s %d\n", "QsASPlugInDevice::StopIO _HW_ Out", int(mIORefCount));
}

// Called with both mutexes held. The result of the stop call is not looked at: the device counts
// as stopped either way.
void QsASPlugInDevice::_HW_StopIO() {
    syslog(LOG_WARNING, "AudioServer: %s %d\n", "_HW_StopIO In\n", int(nowMs()));
    unmapSharedMemory();
    mIOKitObject.CallMethod(kMethodStopHardware, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    m_iClientSlot = -1;
    // Makes the next first StartIO create the buffers and prepare the hardware anew.
    m_uHardwareState = 0;
    syslog(LOG_WARNING, "AudioServer: %s %d\n", "_HW_StopIO Out\n", int(nowMs()));
}

// Creates the buffers again and attaches to them, while the reference count, the anchors and the
// cycle statistics are not reset here as StartIO does. An error from the driver is thrown to the
// caller.
void QsASPlugInDevice::RestartIO() {
    CAMutex::Locker state(mStateMutex);
    syslog(LOG_WARNING, "AudioServer: %s\n", "..attaching");
    createIOBuffers();
    const OSStatus status = _HW_Reattach();
    if (status != 0) {
        syslog(LOG_NOTICE,
               "QsASPlugInDevice::StartIO: failed to start because of an error calling down to the driver, "
               "Error: 0x%X",
               unsigned(status));
        fail(status);
    }
}

// Makes the same start call as _HW_StartIO, but does not wait for the client to run and leaves
// m_uHardwareState alone.
OSStatus QsASPlugInDevice::_HW_Reattach() {
    const UInt64 frames = m_cBufferSize.getUInt32();
    UInt64 slot = UInt64(-1);
    UInt32 outCount = 1;
    const OSStatus status = mIOKitObject.CallMethod(kMethodStartHardware, &frames, 1, nullptr, 0, &slot,
                                                    &outCount, nullptr, nullptr);
    if (status != 0) return status;
    if (slot >= kDriverSMClientSlots) return kStartRefused;
    m_iClientSlot = int32_t(slot);
    // The slot may differ from the previous one, so the word is cleared in the entry just
    // assigned. The driver's shared memory may be unmapped, hence the test.
    if (m_pDriverSM) m_pDriverSM->mClients[slot].mClientWord36 = 0;
    return 0;
}

bool QsASPlugInDevice::_HW_StreamingStarted() {
    uint32_t started = 0;
    // Both the request and its answer must be positive; a request that fails reads as not started.
    return plainRequest(kReqGetStreamingStarted, nullptr, 0, &started, sizeof started) && started != 0;
}

// --- zero time stamps

void QsASPlugInDevice::zeroTimeStampPair(uint64_t& hostTime, uint64_t& sampleTime, uint64_t& seed) const {
    const AudioSM& ring = *mpAudioSM_In;
    // The kernel moves the pair on without a lock: read it until two
    // readings agree, and take the last one after a few rounds.
    for (int round = 0; round < kZeroTimeStampRounds; ++round) {
        const uint64_t h1 = load64(ring, offsetof(AudioSM, mZeroHostTime));
        const uint64_t s1 = load64(ring, offsetof(AudioSM, mZeroSampleTime));
        hostTime = load64(ring, offsetof(AudioSM, mZeroHostTime));
        sampleTime = load64(ring, offsetof(AudioSM, mZeroSampleTime));
        seed = load64(ring, offsetof(AudioSM, mZeroSeed));
        // The seed is not part of the comparison; the caller gets the one read in the last round.
        if (h1 == hostTime && s1 == sampleTime) return;
    }
}

// Reports the latest zero time stamp relative to the anchor. With no ring or no time stamp yet,
// all three results stay 0.
void QsASPlugInDevice::GetZeroTimeStamp(Float64& outSampleTime, UInt64& outHostTime, UInt64& outSeed) {
    CAMutex::Locker io(mIOMutex);
    outSampleTime = 0;
    outHostTime = 0;
    // Not set again below: the host sees a constant seed, and the ring's own seed goes to the
    // probe.
    outSeed = 0;
    if (!mpAudioSM_In) {
        syslog(LOG_WARNING, "GetZeroTimeStamp No shared memory, returning");
        return;
    }
    uint64_t hostTime = 0, sampleTime = 0, seed = 0;
    zeroTimeStampPair(hostTime, sampleTime, seed);
    if ((sampleTime == 0 || hostTime == 0) && m_uHardwareState == 2) {
        // The start found too short a history (or anchored at 0, which the
        // ring reads as no time stamp): set it now, once the history knows
        // the anchor's host time.
        const uint32_t target = mAnchorFramePos ? mAnchorFramePos : mAnchorFramePos + mZeroTimeStampPeriod;
        if (target != 0 && mpAudioSM_In->mTimeStamps.GetTimeStamp(target) != 0) {
            const uint64_t h = mpAudioSM_In->setZeroSampleTime(target);
            // A target one period later has a host time that is not the anchor's, so the anchor's
            // time is kept in that case.
            if (mAnchorFramePos == target) mAnchorHostTime = h;
            zeroTimeStampPair(hostTime, sampleTime, seed);
        }
    }
    if (sampleTime == 0 || hostTime == 0) return;
    // Makes the time stamp relative to the anchor: ring position 17384 with anchor 1000 is
    // reported as 16384. ReadInputData adds the anchor back to find the ring position.
    outSampleTime = Float64(sampleTime - uint64_t(mAnchorFramePos));
    outHostTime = hostTime;
    // The exchange stands first so that it runs whether or not the probe is on. The probe then
    // fires when the host time differs from the last one reported, a value shared by the whole
    // process.
    if (hostTime != gLastZeroHostTime.exchange(hostTime) && QSAUDIOSERVER_ZEROTIMESTAMPMONITOR_ENABLED())
        QSAUDIOSERVER_ZEROTIMESTAMPMONITOR(uint64_t(sampleTime - uint64_t(mAnchorFramePos)), hostTime,
                                           uint64_t(0), seed);
}

// --- IO operations

void QsASPlugInDevice::WillDoIOOperation(UInt32 operationID, bool& outWillDo, bool& outWillDoInPlace) const {
    // Must name the same two operations that DoIOOperation handles. Both work on the main buffer,
    // so the secondary one is not used.
    outWillDo = operationID == kAudioServerPlugInIOOperationReadInput ||
                operationID == kAudioServerPlugInIOOperationWriteMix;
    outWillDoInPlace = true;
}

void QsASPlugInDevice::BeginIOOperation(UInt32, UInt32, const AudioServerPlugInIOCycleInfo&) {}

void QsASPlugInDevice::EndIOOperation(UInt32, UInt32, const AudioServerPlugInIOCycleInfo&) {}

// Runs one read or write and compares its sample time with the end of the previous one in the same
// direction. A gap or a jump back is counted as an overload and logged, but does not change the
// returned status.
OSStatus QsASPlugInDevice::DoIOOperation(AudioObjectID, UInt32 operationID, UInt32 frames,
                                         const AudioServerPlugInIOCycleInfo& cycle, void* mainBuffer, void*) {
    KVIOTrace trace(nullptr, 0);
    // The rings go only under "Device IO": held for the whole operation.
    CAMutex::Locker io(mIOMutex);
    if (!m_pDriverSM || !mpAudioSM_In || !mpAudioSM_Out) return OSStatus(kAudioHardwareNotRunningError);
    if (load(mpAudioSM_Out->mNotification) != 0) mpAudioSM_Out->mNotification = 0;
    OSStatus status = 0;
    const auto elapsedUs = [](UInt64 start) {
        return double(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime() - start)) / 1000.0;
    };
    if (operationID == kAudioServerPlugInIOOperationWriteMix) {
        const Float64 t = cycle.mOutputTime.mSampleTime;
        // Worked out before the statistics are overwritten. A previous write at 1024 with 512
        // frames makes 1536 the expected time, so one at 2048 counts as an overload.
        const int64_t expected = wholeOf(mStats.mLastOutputSampleTime + mStats.mLastOutputFrames);
        const UInt64 start = AudioGetCurrentHostTime();
        status = WriteOutputData(frames, t, mainBuffer);
        const double elapsed = elapsedUs(start);
        // NaN and the infinities are kept as 0, or the next expected time would not be a number
        // either.
        mStats.mLastOutputSampleTime = std::isfinite(t) ? t : 0.0;
        mStats.mLastOutputFrames = frames;
        // The first cycle after a start has no predecessor, so it is not judged.
        if (wholeOf(t) != expected && mStats.mWriteCycles != 0) {
            ++mStats.mOutputOverloads;
            syslog(LOG_ERR,
                   "%llu IO Operation Output overload: %d at %.0f cycle %llu, drop %.0f frames, elapsed %.2f "
                   "us (%d)\n",
                   static_cast<unsigned long long>(nowMs()), int(frames), double(wholeOf(t)),
                   static_cast<unsigned long long>(mStats.mWriteCycles),
                   double(wholeOf(t)) - double(expected) - double(frames), elapsed,
                   int(mStats.mOutputOverloads));
        }
        // Raised after WriteOutputData, which also reads this count to recognise the first write.
        ++mStats.mWriteCycles;
    } else if (operationID == kAudioServerPlugInIOOperationReadInput) {
        const Float64 t = cycle.mInputTime.mSampleTime;
        // The same check as for output, with the input's own time, frame and cycle counts, so the
        // two directions do not disturb each other.
        const int64_t expected = wholeOf(mStats.mLastInputSampleTime + mStats.mLastInputFrames);
        const UInt64 start = AudioGetCurrentHostTime();
        status = ReadInputData(frames, t, mainBuffer);
        const double elapsed = elapsedUs(start);
        mStats.mLastInputSampleTime = std::isfinite(t) ? t : 0.0;
        mStats.mLastInputFrames = frames;
        if (wholeOf(t) != expected && mStats.mReadCycles != 0) {
            ++mStats.mInputOverloads;
            syslog(LOG_ERR,
                   "%llu IO Operation Input overload: request %u at %.0f cycle %llu,drop %.0f frames, "
                   "elapsed %.2f us (%d)\n",
                   static_cast<unsigned long long>(nowMs()), unsigned(frames), double(wholeOf(t)),
                   static_cast<unsigned long long>(mStats.mReadCycles),
                   double(wholeOf(t)) - double(expected) - double(frames), elapsed,
                   int(mStats.mInputOverloads));
            if (QSAUDIOSERVER_INPUTOVERLOADMONITOR_ENABLED())
                QSAUDIOSERVER_INPUTOVERLOADMONITOR(uint64_t(frames), uint64_t(wholeOf(t)), uint64_t(expected),
                                                   uint64_t(0), uint64_t(wholeOf(t)) - uint64_t(expected));
        }
        ++mStats.mReadCycles;
    }
    mFirstCycle = false;
    return status;
}

// Fills the whole buffer whenever the ring is mapped: frames that do not arrive within the allowed
// attempts become silence and count as an underrun, and the host still gets 0 as the status.
OSStatus QsASPlugInDevice::ReadInputData(UInt32 frames, Float64 sampleTime, void* buffer) {
    CAMutex::Locker io(mIOMutex);
    AudioSM* ring = mpAudioSM_In;
    if (!ring) return OSStatus(kAudioHardwareNotRunningError);
    // Channels per frame in the host's interleaved 32-bit buffer. The ring may have a different
    // count, which copyFrames evens out.
    const uint32_t width = m_cReportedChannels.iInChannels;
    auto* out = static_cast<int32_t*>(buffer);
    if (!out || width == 0 || frames == 0) return 0;
    AudioSMShape shape;
    if (!usableShape(ring, shape)) {
        // A ring no one could have made: silence, counted as missed input.
        std::memset(out, 0, size_t(frames) * width * sizeof(int32_t));
        ++mStats.mInputUnderruns;
        syslog(LOG_ERR, "DoIO In %lld: UNDERRUN Attempt to read %u frames at %u missed %u (%d)\n",
               nowHostTime(), unsigned(frames), unsigned(mAnchorFramePos + framesOf(sampleTime)),
               unsigned(frames), int(mStats.mInputUnderruns));
        return 0;
    }
    // The addition wraps as the ring's counters do: anchor 0xFFFFFF00 plus 512 frames gives
    // position 0x100.
    uint32_t R = mAnchorFramePos + framesOf(sampleTime);
    const uint32_t W = ring->getFramePos();
    if (mStats.mReadCycles == 0)
        syslog(LOG_ALERT, "DoIO in: Time %lld framePos %d sampleTime %u avail %d requested %d\n",
               nowHostTime(), int(W), unsigned(R), int(W - R), int(frames));
    if (QSAUDIOSERVER_INPUTMONITOR_ENABLED())
        QSAUDIOSERVER_INPUTMONITOR(int64_t(int32_t(mAnchorFramePos)), int64_t(frames), int64_t(int32_t(W)),
                                   wholeOf(sampleTime), int64_t(int32_t(ring->mClientFramePos)),
                                   int64_t(mInputSafetyOffset));

    // Frames of the ring into the host's buffer; a ring of another channel
    // count gives each frame its common channels and silence for the rest.
    const auto copyFrames = [&](uint32_t n) {
        if (shape.channels == width) {
            uint64_t hostTime = 0;
            ring->read(shape, R, out, n, hostTime, audioInt32CopySet);
            // In this branch the output pointer is moved by hand. The loop below relies on it
            // standing at the first frame not yet filled.
            out += size_t(n) * width;
            return;
        }
        // A ring of 2 channels and a host of 4 gives two copied samples and two zeros per frame; a
        // ring of 8 and a host of 2 gives the first two.
        const uint32_t common = shape.channels < width ? shape.channels : width;
        for (uint32_t f = 0; f < n; ++f, ++R, out += width) {
            // The mask equals a modulo when the frame count is a power of two. With 16384 frames
            // and 2 channels, position 16390 is slot 6 and starts at sample 12.
            const int32_t* frame = &ring->mSamples[size_t(R & (shape.frames - 1)) * shape.channels];
            std::memcpy(out, frame, common * sizeof(int32_t));
            std::memset(out + common, 0, (width - common) * sizeof(int32_t));
        }
    };

    uint32_t remaining = frames;
    int attempts = 0;
    do {
        // The signed difference survives the wrap: a ring at 5 and a read position of 0xFFFFFFFE
        // leave 7 frames. A negative result means the host asks for frames ahead of the ring.
        const int32_t available = int32_t(ring->getFramePos() - R);
        const uint32_t n =
            available > 0 ? (remaining < uint32_t(available) ? remaining : uint32_t(available)) : 0;
        if (n) copyFrames(n);
        remaining -= n;
        if (remaining) {
            // A partial read uses up an attempt too, but goes round again without sleeping. If 512
            // frames are wanted and 300 are there, 212 remain after the first attempt.
            ++attempts;
            // No sleep after the last attempt: the zeros come at once.
            if (available <= 0 && attempts < kInputAttempts) usleep(kInputRetryUs);
            syslog(LOG_ALERT, "DoIO in: attempt %d to read %d initial %d read %d avail %d\n", attempts,
                   int(remaining), int(frames), int(n), int(available));
        }
    } while (remaining && attempts < kInputAttempts);

    if (remaining) {
        ++mStats.mInputUnderruns;
        syslog(LOG_ERR, "DoIO In %lld: UNDERRUN Attempt to read %u frames at %u missed %u (%d)\n",
               nowHostTime(), unsigned(frames), unsigned(mAnchorFramePos + framesOf(sampleTime)),
               unsigned(remaining), int(mStats.mInputUnderruns));
        // The pointer has moved past the frames already copied, so just the missing tail is
        // silenced.
        std::memset(out, 0, size_t(remaining) * width * sizeof(int32_t));
    }
    return 0;
}

// Places the host's frames mWriteAheadFrames beyond their own position in the output ring. A late
// write is counted and logged but still carried out.
OSStatus QsASPlugInDevice::WriteOutputData(UInt32 frames, Float64 sampleTime, void* buffer) {
    CAMutex::Locker io(mIOMutex);
    AudioSM* ring = mpAudioSM_Out;
    if (!ring) {
        syslog(LOG_WARNING, "WriteOutputData No shared memory, returning");
        return OSStatus(kAudioHardwareNotRunningError);
    }
    const uint32_t width = m_cReportedChannels.iOutChannels;
    auto* source = static_cast<int32_t*>(buffer);
    if (!source || width == 0 || frames == 0) return 0;
    if (mInStreamingSuspended) {
        // Silences the host's buffer itself and then writes it as usual, so the ring's positions
        // keep moving while streaming is suspended.
        std::memset(source, 0, size_t(frames) * width * sizeof(int32_t));
        syslog(LOG_WARNING, "@%lld WriteOutputData streaming suspended!\n", nowMs());
    }
    AudioSMShape shape;
    if (!usableShape(ring, shape)) {
        // The block is dropped and counted, and the host is told that the write succeeded.
        ++mStats.mOutputUnderruns;
        syslog(LOG_ERR, "DoIO Out %lld: UNDERRUN serving %d frames, the system needs %d frames (%d)\n",
               nowHostTime(), int(frames), int(frames), int(mStats.mOutputUnderruns));
        return 0;
    }
    const uint32_t K = load(ring->mOutputPosition);
    const uint32_t S = framesOf(sampleTime);
    // The same mapping as for input, from the origin that StartIO took. The write-ahead is added
    // later, to the slot and not to the position.
    const uint32_t position = S + mInitialOutputPos;
    // How far the previous writes reach beyond the output position, so it must be taken before
    // this write moves the frame position. Position 1000 with 256 frames ahead against K = 1100
    // leaves 156; against K = 1300 it is -44.
    const int32_t margin = int32_t(ring->getFramePos() + mWriteAheadFrames - K);
    if (QSAUDIOSERVER_OUTPUTMONITOR_ENABLED())
        QSAUDIOSERVER_OUTPUTMONITOR(int64_t(int32_t(mInitialOutputPos)), int64_t(margin),
                                    int64_t(shape.frames), int64_t(frames), int64_t(int32_t(K)),
                                    wholeOf(sampleTime), uint64_t(ring->getFramePos()),
                                    int64_t(mOutputSafetyOffset));
    // The first write has no earlier one to be measured by. With a margin of -44 and 512 frames,
    // the log says that the system needs 556.
    if (margin < 0 && mStats.mWriteCycles != 0) {
        ++mStats.mOutputUnderruns;
        syslog(LOG_ERR, "DoIO Out %lld: UNDERRUN serving %d frames, the system needs %d frames (%d)\n",
               nowHostTime(), int(frames), int(int64_t(frames) - margin), int(mStats.mOutputUnderruns));
    }
    if (shape.channels == width) {
        ring->writeFramesAtPos(shape, source, frames, position, mWriteAheadFrames, audioInt32CopyShift);
        return 0;
    }
    // Another channel count: each frame's common channels, the rest silent.
    const uint32_t common = shape.channels < width ? shape.channels : width;
    // This branch does by hand what the ring's own write call is used for above: the offset and
    // the start position are set before the samples.
    ring->mWriteOffset = mWriteAheadFrames;
    ring->setFramePos(position);
    for (uint32_t f = 0; f < frames; ++f) {
        // The write-ahead is added before the mask, so the block may wrap inside the ring:
        // position 16380 plus 10 ahead lands in slot 6 of 16384.
        int32_t* slot =
            &ring->mSamples[size_t((position + mWriteAheadFrames + f) & (shape.frames - 1)) * shape.channels];
        audioInt32CopyShift(slot, source + size_t(f) * width, common);
        // When the host has more channels than the ring, the length is 0 and the host's extra
        // channels are dropped.
        std::memset(slot + common, 0, (shape.channels - common) * sizeof(int32_t));
    }
    // The position moves past the block after its samples are stored. Moved earlier, it would
    // cover frames that still hold old data.
    ring->setFramePos(position + frames);
    return 0;
}
