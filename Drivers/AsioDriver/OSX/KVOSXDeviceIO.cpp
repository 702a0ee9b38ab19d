// The HAL device's IO thread: it attaches the kernel client when the IOProcs
// ask for the stream, takes complete buffers from the device's input ring,
// stamps them, calls the IOProcs, writes their mix ahead of the stream into
// this connection's output ring, and sleeps until the next buffer is due.
//
// The rings are memory any process can write: their headers are checked on
// every pass and positions compare as 32-bit differences, so a ring that is
// not what the kernel made is not read, and a counter that wraps keeps its
// order.
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "DbgPrint.h"
#include "IOProcEntry.h"
#include "IntSpinLock.h"
#include "KVOSXDevice.h"
#include "OSXDeviceManager.h"

namespace {

constexpr uint32_t kNotReadyNanos = 5000000;
constexpr uint32_t kNothingNewNanos = 1000000;
// The timing records the kernel publishes from: three at 0x82F6C.
constexpr uint32_t kTimingRecords = 3;

template <class T>
T loadWord(const T& word) {
    return std::atomic_ref<const T>(word).load(std::memory_order_acquire);
}

// The ring's shape when its header is one the kernel makes; false for any
// other, which is not read.
bool ringReady(const AudioSM* ring, AudioSMShape& shape) {
    if (!ring) return false;
    shape = ring->shape();
    return shape.valid() && loadWord(ring->mPublished) < kTimingRecords;
}

void clearSamples(int32_t* samples, uint32_t count) {
    if (samples && count) std::memset(samples, 0, size_t(count) * sizeof(int32_t));
}

}  // namespace

void* KVOSXDevice::threadRun() {
    KVIOTrace trace("KVOSXDevice::threadRun", this);
    m_uIOThread = current_thread();
    // Running before init goes on, so that a removal asked for from then on
    // waits for this thread.
    m_uThreadState = 2;
    m_cTreadStartStopSemaphore.signal();
    { IntSpinLock lock(&m_iStateLock); }
    while (!m_bStop.load()) {
        // Between passes: what was replaced while a pass could use it goes.
        releaseRetired();
        const bool ready =
            std::atomic_ref<AudioSM*>(mpAudioSM_In).load() && std::atomic_ref<AudioSM*>(mpAudioSM_Out).load();
        if (!ready) {
            usleep(10000);
            continue;
        }
        switch (hardwareState()) {
            case 0:
                usleep(10000);
                break;
            case 1:
                attachStream();
                usleep(10000);
                break;
            case 2: {
                if (!std::atomic_ref<AudioSM*>(mpAudioSM_In).load() || m_bStop.load()) {
                    usleep(1000);
                    break;
                }
                const uint32_t ns = onUSBProc(m_iStartedIOProcs.load() > 0);
                timespec t{time_t(ns / 1000000000u), long(ns % 1000000000u)};
                nanosleep(&t, nullptr);
                break;
            }
            default:
                break;
        }
    }
    DbgPrint("HAL: %s %p", " EXIT KVOSXDevice::threadRun", static_cast<void*>(this));
    const uint64_t ended = mach_absolute_time();
    do {
        usleep(10000);
        if (mach_absolute_time() - ended > 100000000) {
            DbgPrint("HAL: %s\n", " EXIT KVOSXDevice::threadRun No detach!");
            break;
        }
        DbgPrint("HAL: %s\n", " EXIT KVOSXDevice::threadRun waiting...");
    } while (hardwareState() == 2);
    DbgPrint("HAL: %s\n", "EXIT KVOSXDevice::threadRun after timeout");
    releaseRetired();

    const bool remove = m_uThreadState.exchange(0) == 1;
    OSXDeviceManager* manager = m_pDeviceManager;
    if (remove && manager) {
        // Held across the removal, so that its last reference goes only after
        // this thread has let go of the device; a destructor that runs here
        // finds the thread gone.
        incReferences();
        removeAllIOProcs();
        manager->doRemoveDevice(this);
        m_bThreadAlive = false;
        m_cTreadStartStopSemaphore.signal();
        decReferences();  // the last touch of the device
        return nullptr;
    }
    m_bThreadAlive = false;
    m_cTreadStartStopSemaphore.signal();  // the last touch of the device
    return nullptr;
}

void KVOSXDevice::attachStream() {
    IntSpinLock lock(&m_iStateLock);
    // A stop that came before the lock leaves nothing to attach.
    if (hardwareState() != 1) return;
    DbgPrint("HAL: %s", "..attaching");
    createIOBuffers();
    const uint32_t frames = m_cBufferSize.getUInt32();
    syslog(LOG_WARNING, "ThreadRun, attach with framesize %d", int(frames));
    bool attached;
    {
        RequestLock request(*this);
        int pid = 0;
        pid_for_task(mach_task_self(), &pid);
        setPayloadWord(0, UInt32(pid));
        attached = callAttach(frames);
    }
    if (!attached) {
        DbgPrint("HAL: %s", "...attach failed");
        setHardwareState(0);
    } else {
        setHardwareState(2);
        // A stream that attaches again starts its clock afresh.
        m_cTiming.restart();
    }
    const SInt32 slot = getClientSlot();
    if (m_pDriverSM && slot >= 0 && slot < SInt32(kDriverSMClientSlots))
        m_pDriverSM->mClients[slot].mClientWord36 = 0;
}

uint32_t KVOSXDevice::onUSBProc(bool ioProcsRun) {
    DriverSM* block = m_pDriverSM;
    AudioSM* in = std::atomic_ref<AudioSM*>(mpAudioSM_In).load();
    AudioSM* out = std::atomic_ref<AudioSM*>(mpAudioSM_Out).load();
    AudioSMShape inShape{}, outShape{};
    if (!block || !ringReady(in, inShape) || !ringReady(out, outShape) ||
        loadWord(out->mClientState) != kAudioSMClientRunning)
        return kNotReadyNanos;

    uint32_t position = loadWord(out->mClientFramePos);
    if (int32_t(in->getFramePos() - position) <= 0) return kNothingNewNanos;
    if (loadWord(out->mNotification) != 0) std::atomic_ref<uint32_t>(out->mNotification).store(0);

    AudioIOBuffer bufferIn, bufferOut;
    int32_t* inputTarget = nullptr;
    int32_t* outputSource = nullptr;
    // The buffers as they stand, checked against the rings' channels.
    const auto takeBuffers = [&]() -> bool {
        {
            std::lock_guard<std::mutex> g(m_cBufferLock);
            bufferIn = mAudioBufferIn;
            bufferOut = mAudioBufferOut;
        }
        inputTarget = bufferIn.mHardwareData;
        outputSource = bufferOut.mHardwareData;
        if (bufferIn.mBufferChannels != inShape.channels) {
            if (bufferIn.mBufferChannels != 0 || bufferOut.mBufferChannels == 0) {
                printf("mAudioBufferIn.mBufferChannels:%d != mpAudioSM_In->mChannelsPerFrame:%d\n",
                       int(bufferIn.mBufferChannels), int(inShape.channels));
                return false;
            }
            inputTarget = nullptr;  // no input: skipped
        }
        if (bufferOut.mBufferChannels != outShape.channels) {
            if (bufferOut.mBufferChannels != 0 || bufferIn.mBufferChannels == 0) {
                printf("mAudioBufferOut.mBufferChannels != mpAudioSM_Out->mChannelsPerFrame\n");
                return false;
            }
            outputSource = nullptr;
        }
        return true;
    };
    if (!takeBuffers()) return kNothingNewNanos;

    std::atomic_ref<uint32_t> pendingCell(m_uPendingBufferSize);
    uint32_t pending = pendingCell.load();
    if (pending) {
        const uint32_t current = m_cBufferSize.getUInt32();
        if (pending != current) {
            m_cBufferSize.set(pending, true);
            syslog(LOG_WARNING, "On USB Proc, change framesize from %d to %d", int(current), int(pending));
            createIOBuffers();
            updateLatencies();
            if (!takeBuffers()) return kNothingNewNanos;
        }
        // A size asked for meanwhile waits for the next pass.
        pendingCell.compare_exchange_strong(pending, 0);
    }

    // The word sits 4-byte aligned in the block: copied, not loaded as one.
    uint64_t owner;
    std::memcpy(&owner, &block->mInputsExclusiveOwner, sizeof owner);
    const SInt32 slot = getClientSlot();
    const uint64_t ownID =
        slot >= 0 && slot < SInt32(kDriverSMClientSlots) ? block->mClients[slot].mClientID : 0;

    const uint32_t frames = m_cBufferSize.getUInt32();
    if (frames == 0 || frames > AudioIOBuffer::kMaxFrames) return kNotReadyNanos;
    const auto available = [&] {
        const int32_t a = int32_t(in->getAvailableFrames(position));
        return a < 0 ? 0u : uint32_t(a);
    };
    // The clock takes a new size before it is asked how long to wait for it:
    // with the old one it would find a buffer complete and never sleep.
    m_cTiming.prepare(m_cTrueChannels.iFrequency, frames, m_cInputLatency.getUInt32(),
                      m_cOutputLatency.getUInt32());
    uint32_t ahead = available();
    if (ahead < frames) return uint32_t(m_cTiming.calcSleepNanos(ahead, false));
    for (int buffers = 0; buffers < 2 && ahead >= frames; ++buffers) {
        const uint32_t p = position;
        uint64_t hostTime = 0;
        if (owner == 0 || owner == ownID) {
            in->read(inShape, position, inputTarget, frames, hostTime, audioInt32CopySet);
        } else {
            // Another client holds the inputs: consumed unheard.
            in->read(inShape, position, nullptr, frames, hostTime, nullptr);
            clearSamples(inputTarget, frames * inShape.channels);
        }
        std::atomic_ref<uint32_t>(out->mClientFramePos).store(position);
        {
            IntSpinLock timing(&m_iTimingLock);  // a host thread may be reading the current time
            m_cTiming.updateTimestamps(hostTime, p, in->getFramePos());
        }
        if (ioProcsRun)
            callIOProcs(bufferIn, bufferOut, frames);
        else
            clearSamples(outputSource, frames * outShape.channels);
        out->writeFrames(outShape, outputSource, frames, m_uOutputWriteAhead, audioInt32CopySet);
        ahead = available();
    }
    return uint32_t(m_cTiming.calcSleepNanos(ahead, true));
}

void KVOSXDevice::callIOProcs(uint64_t, uint32_t frames) {
    AudioIOBuffer in, out;
    {
        std::lock_guard<std::mutex> g(m_cBufferLock);
        in = mAudioBufferIn;
        out = mAudioBufferOut;
    }
    callIOProcs(in, out, frames > AudioIOBuffer::kMaxFrames ? AudioIOBuffer::kMaxFrames : frames);
}

void KVOSXDevice::callIOProcs(const AudioIOBuffer& in, const AudioIOBuffer& out, uint32_t frames) {
    const bool codec = m_bCodecInput[0] || m_bCodecInput[1];
    const uint32_t inChannels = in.clientChannels();
    const uint32_t outChannels = out.clientChannels();
    if (in.clientData() && in.mHardwareData) {
        if (codec || m_uFormatFlags[0] == kAudioFormatFlagIsFloat)
            convertIntToFloat(in.mHardwareData, in.mBufferChannels, static_cast<Float32*>(in.clientData()),
                              inChannels, frames);
        else
            audioMapChannelsSet(in.mHardwareData, in.mBufferChannels, static_cast<int32_t*>(in.clientData()),
                                inChannels, frames);
        if (codec && m_uFormatFlags[0] == kAudioFormatFlagIsSignedInteger)
            audioConvertFloatToSInt32(in.clientData(), frames, inChannels);
    }
    clearSamples(out.mHardwareData, frames * out.mBufferChannels);

    {
        std::lock_guard<std::mutex> g(m_cIOProcListLock);
        const size_t count = size_t(m_cIOProcs.count());
        if (m_aIOProcSnapshot.capacity() < count) m_aIOProcSnapshot.reserve(count + 4);
        m_aIOProcSnapshot.clear();
        for (size_t i = 0; i < count; ++i) {
            auto* e = static_cast<IOProcEntry*>(m_cIOProcs.atPos(int(i)));
            e->incReferences();
            m_aIOProcSnapshot.push_back(e);
        }
    }
    const AudioDeviceID deviceID = getAudioDeviceID();
    AudioBufferList inputList;
    inputList.mNumberBuffers = 1;
    inputList.mBuffers[0] = AudioBuffer{inChannels, frames * inChannels * 4, in.clientData()};
    bool first = true;
    for (IOProcEntry* e : m_aIOProcSnapshot) {
        // What a proc did to the lists lasts only for its own call.
        AudioBufferList outputList;
        outputList.mNumberBuffers = 1;
        outputList.mBuffers[0] = AudioBuffer{outChannels, frames * outChannels * 4, out.clientData()};
        const AudioBufferList inputCopy = inputList;
        if (out.clientData() && outputList.mBuffers[0].mDataByteSize)
            std::memset(out.clientData(), 0, outputList.mBuffers[0].mDataByteSize);
        const bool mixed =
            e->callIOProc(deviceID, &m_cTiming.mNow, &inputCopy, &m_cTiming.mInputTime, &outputList,
                          &m_cTiming.mOutputTime, m_cIOProcSettingsA, m_cIOProcSettingsB);
        if (!mixed || !out.mHardwareData) continue;
        if (m_uFormatFlags[1] == kAudioFormatFlagIsFloat)
            audioConvertFloatToSInt32LowAligned(out.clientData(), frames, outChannels);
        else
            audioConvertSint32ToSInt32LowAligned(out.clientData(), frames, outChannels);
        const auto* mix = static_cast<const int32_t*>(out.clientData());
        if (first) {
            audioMapChannelsSet(mix, outChannels, out.mHardwareData, out.mBufferChannels, frames);
            first = false;
        } else {
            audioMapChannelsAdd(mix, outChannels, out.mHardwareData, out.mBufferChannels, frames);
        }
    }
    for (IOProcEntry* e : m_aIOProcSnapshot) e->decReferences();
    m_aIOProcSnapshot.clear();

    const SInt32 slot = getClientSlot();
    if (m_pDriverSM && slot >= 0 && slot < SInt32(kDriverSMClientSlots)) {
        uint32_t& cycles = m_pDriverSM->mClients[slot].mClientWord40;
        cycles = cycles + 1;
    }
}

OSStatus KVOSXDevice::onDeviceGetCurrentTime(AudioTimeStamp* out) {
    if (!m_bRunningStream.load()) return kAudioHardwareNotRunningError;
    uint64_t lastUpdate, perFrame;
    {
        IntSpinLock timing(&m_iTimingLock);  // one update's values, not parts of two
        *out = m_cTiming.mNow;
        lastUpdate = m_cTiming.mLastUpdate;
        perFrame = m_cTiming.mTicksPerFrame;
    }
    const uint64_t elapsed = AudioGetCurrentHostTime() - lastUpdate;
    if (elapsed && perFrame) {
        out->mHostTime += elapsed;
        out->mSampleTime += Float64(elapsed / perFrame);
    }
    return 0;
}
