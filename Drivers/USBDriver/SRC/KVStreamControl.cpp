// Stream control of the device engine: start, resume, suspend and stop,
// the two-stage recovery of a broken stream, the bandwidth a pipe asks for,
// the bulk request-block pools and the engine's end.
//
// Threads: the callers' (user-client requests under the service's
// user-dispatch lock, the configuration, power and termination paths) and
// USB completions that stop a broken stream. The stream flags are the
// kernel's own; the transports set m_bStreamingStarted once their first
// transfers are queued. stopStreaming waits for a running service pass
// through the thread's service lock, 1 ms at a time, never in a host lock.
#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <libkern/OSAtomic.h>

#include <cstring>

#include "BulkRB.h"
#include "DriverData.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "QS_StateChange.h"
#include "USBMidiDevice.h"

namespace {

using Service = KVKernelDeviceTEMBRAORVEX;

constexpr uint32_t kBulkRqBs = 64;
constexpr uint16_t kBulkRqBSize = 512;
constexpr uint32_t kStopSettleMs = 100;
constexpr uint32_t kRecoveryPauseMs = 100;
constexpr uint32_t kPowerDownPauseMs = 50;
constexpr uint8_t kSetInterface = 11;
constexpr uint16_t kStreamingInterface = 1;
constexpr int kSetInterfaceAttempts = 3;

// Audio frames a packet carries at a rate; 0 for rates not listed.
struct FramesPerPacket {
    uint32_t rate;
    uint32_t frames;
};
constexpr FramesPerPacket kFramesPerPacket[] = {
    {32000, 34}, {44100, 46},   {48000, 50},   {64000, 66},   {88200, 90},
    {96000, 98}, {128000, 132}, {176400, 180}, {192000, 196},
};

uint32_t framesPerPacket(uint32_t rate) {
    for (const FramesPerPacket& row : kFramesPerPacket)
        if (row.rate == rate) return row.frames;
    return 0;
}

// Endpoints of an HID interface carry no audio and ask for no bandwidth.
bool isHIDPipe(const KVPipeDescriptor& pipe) {
    const KVInterfaceDescriptor* owner = pipe.m_pOwner;
    if (!owner) return false;
    if (owner->isHIDInterface()) return true;
    return owner->m_pParent && owner->m_pParent->isHIDInterface();
}

void abortPipe(KVPipeDescriptor* pipe) {
    if (pipe) pipe->abort();
}

}  // namespace

// ---- start, resume, suspend, stop

void KVDevice::startStreaming() {
    KVIOTrace trace("KVDevice::startStreaming", this);
    if (m_bStreamingStarted || m_bStreamingSuspended) {
        IOLog("USB: %s %d %d\n", "   streaming already started or suspended", int(m_bStreamingStarted),
              int(m_bStreamingSuspended));
        return;
    }
    const QsChannelSettings s = *getCurrentSettings();
    const int rate = int(s.iFrequency);
    IOLog("USB: %s %d\n", "SETFREQUENCY in KVDevice::startStreaming()", rate);
    checkBandwidthForPipe(m_pcInPipeIsoc, 0);
    checkBandwidthForPipe(m_pcOutPipeIsoc, 0);
    IOLog("USB: %s\n", "*******************************************");
    m_cKernelDevice.setFrequency(m_pcInPipeIsoc, m_pcBulkInPipe, rate);
    IOLog("USB: %s\n", "*******************************************");
    if (!m_pcInPipeIsoc || s.iInChannels == 0 || setFreqOnOutPipe())
        m_cKernelDevice.setFrequency(m_pcOutPipeIsoc, m_pcBulkOutPipe, rate);
    // The meters start from silence; the families that report levels get theirs.
    mWQ.levelInfo() = QS_LevelInfo{};
    mLevelProcessors = levelProcessorsFor(getVIDPID(), mbIsUSB2Device != 0, int(s.iInChannels));
    writeDigitalOutMode();
    resumeStreaming();
}

void KVDevice::resumeStreaming() {
    KVIOTrace trace("KVDevice::resumeStreaming", this);
    IOLog("KVDevice::resumeStreaming %d\n", int(m_bStreamingSuspended));
    initFramePattern();
    const QsChannelSettings s = *getCurrentSettings();
    m_bStreamingSuspended = 0;
    if (!mDMAAudioInBuffer) {
        IOLog("mDMAAudioInBuffer is NULL\n");
        return;
    }
    if (!mcAudioSM_In.lock(SharedMemory::kLockStreamStart)) {
        IOLog("pAudioSM_In is NULL\n");
        return;
    }
    __atomic_store_n(&mStateChangeLatch, 0u, __ATOMIC_RELEASE);

    const uint32_t inputs = s.iInChannels, outputs = s.iOutChannels;
    const uint32_t channels = inputs ? inputs : outputs;
    IOLog("channels in=%d, out=%d\n", int(inputs ? inputs : outputs), int(outputs ? outputs : inputs));

    m_uLastServicedBusFrame = 0;
    m_uOutputPosition = 0;
    // The guard's thresholds for the rate, its counters and the bulk
    // output's reset request start again.
    bulkGuardReset(s.iFrequency);
    IOLog("mBulkIOGuard_CiticalPoint:%d mBulkIOGuard_CiticalPointLow:%d\n", int(mBulkIOGuard_CiticalPoint),
          int(mBulkIOGuard_CiticalPointLow));

    m_cKernelDevice.setChannelSettingsProperty();
    m_cKernelDevice.setWqExtDataProperty();
    mInputRing.init(channels, s.iFrequency);

    if (isZentropeCompatible()) {
        m_cKernelDevice.setFrequency(m_pcInPipeIsoc, m_pcBulkInPipe, int(s.iFrequency));
        m_cKernelDevice.setFrequency(m_pcOutPipeIsoc, m_pcBulkOutPipe, int(s.iFrequency));
    }

    const StreamStart started = startTransports();
    mcAudioSM_In.unlock();
    if (started == StreamStart::NoPipes || started == StreamStart::Reported) return;
    if (started == StreamStart::Refused) {
        // A stream without its converters would send nothing the device can
        // play: the clients learn it is broken, as after any failed stream.
        IOLog("KVDevice::resumeStreaming: no converter for the stream -> STC_STREAM_BROKEN\n");
        stopStreaming(false);
        reportFailedStart();
        return;
    }
    mbFailedStartReported = false;
    onStreamingStarted();
}

void KVDevice::reportFailedStart() {
    const QsChannelSettings settings = *getCurrentSettings();
    if (mbFailedStartReported && std::memcmp(&settings, &mFailedStartSettings, sizeof settings) == 0) {
        IOLog("KVDevice::reportFailedStart: the same start failed again, not reported again\n");
        return;
    }
    mbFailedStartReported = true;
    mFailedStartSettings = settings;
    stcNotifyStreaming(STC_STREAM_BROKEN, 0);
}

KVDevice::StreamStart KVDevice::startTransports() {
    const KVRealtimeServiceRow* row = chooseRealtimeService();
    if (!row) return StreamStart::NoPipes;
    if (row->service == rtsIsocOutIsocIn && m_pcInPipeIsoc)
        IOLog("Start Isoc in Endpoint is 0x%02X, Interface %d \n", m_pcInPipeIsoc->m_uAddressByte,
              m_pcInPipeIsoc->m_pOwner ? m_pcInPipeIsoc->m_pOwner->bInterfaceNumber : 0);
    IOLog("USB: %s\n", row->name);
    // The isochronous output is encoded with the encoder of the
    // configuration; without one no stream is started.
    if (m_pcOutPipeIsoc && (!m_pDriverData || !m_pDriverData->getEncoder())) return StreamStart::Refused;
    bool ok = true;
    switch (row->transports) {
        case KVRealtimeServiceRow::kBulkThenIsoc:
            ok = bulkAudioRun();
            if (ok && !rtsIsocAudioRun()) return StreamStart::Reported;
            if (row->service) IOLog("Before rtsIsocOutBulkIn\n");
            break;
        case KVRealtimeServiceRow::kIsoc:
            if (!rtsIsocAudioRun()) return StreamStart::Reported;
            break;
        case KVRealtimeServiceRow::kBulkThenKeepAlive:
            ok = bulkAudioRun();
            if (ok && !rtsIsocAudioRunKeepAlive()) return StreamStart::Reported;
            break;
    }
    if (!ok) return StreamStart::Refused;
    mRTThread.setService(row->service);
    if (row->service == rtsIsocOutBulkIn) IOLog("onStreamingStarted\n");
    return StreamStart::Started;
}

bool KVDevice::suspendStreaming() {
    if (!m_bStreamingStarted) {
        IOLog("USB: %s\n", "suspendStreaming: Streaming not started");
        return false;
    }
    if (m_bStreamingSuspended) {
        IOLog("USB: %s\n", "suspendStreaming: Streaming already suspended");
        return false;
    }
    m_bStreamingSuspended = 1;
    stopStreaming(true);
    if (m_pDriverData) m_pDriverData->reinitClientsForStreaming(*getCurrentSettings());
    return true;
}

void KVDevice::stopStreaming(bool wait) {
    KVIOTrace trace("KVDevice::stopStreaming", int(wait));
    if (mpMidiDevice) mpMidiDevice->stop();
    // The flag, the real-time service (and a pass still running), the rings
    // and the isochronous pipes; then the other pipes.
    rtsIsocAudioStop(false);
    for (KVPipeDescriptor* pipe : {m_pcHIDInPipe, m_pcBulkInPipe, m_pcBulkOutPipe}) abortPipe(pipe);
    if (wait) {
        mIsocIn.cancel(false);
        mIsocOut.cancel(false);
        mIsocOutKeepAlive.cancel(false);
        mWQ.streamingStopped();
        IOSleep(kStopSettleMs);
    } else {
        mWQ.streamingStopped();
    }
    onStreamingStopped();
    IOLog("USB: %s\n", "END KVDevice::stopStreaming()");
}

// ---- the recovery of a broken stream

bool KVDevice::handleStreamBroken(int stage) {
    KVIOTrace trace("KVDevice::handleStreamBroken", stage);
    if (stage == 1) {
        // One client per break takes the latch; the others are told it is done.
        auto* latch = reinterpret_cast<volatile SInt32*>(&mStateChangeLatch);
        if (OSAddAtomic(-1, latch) != 1) {
            OSAddAtomic(1, latch);
            trace.trace("done by someone else");
            return false;
        }
        if (m_bStreamingStarted) stopStreaming(false);
        if (mbWasPowerDownMode && isZentropeCompatible() && !isZTR192Compatible()) {
            IOLog("KVDevice::handleStreamBroken stage mbWasPowerDownMode && isZentropeCompatible()\n");
            IOSleep(kPowerDownPauseMs);
            // The streaming interface is selected anew after the power-down;
            // SET_INTERFACE is an interface request.
            for (uint16_t alternate : {uint16_t(0), uint16_t(1)}) {
                uint32_t length = 0;
                m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kStandard, Service::kInterface,
                                              kSetInterface, alternate, kStreamingInterface, nullptr, length,
                                              false, kSetInterfaceAttempts);
            }
        }
        m_cKernelDevice.unconfigureDevice(true);
        return true;
    }

    IOLog("KVDevice::handleStreamBroken stage 2\n");
    if (!m_pDriverData) return true;
    IOLog("handleStreamBroken: mDigitalLock=%d\n", int(getWqExtData()->mDigitalLock));
    IOSleep(kRecoveryPauseMs);
    const QsChannelSettings settings = *getCurrentSettings();
    onPrepareNewConfig(settings, nullptr, true);
    if (!isConfigured()) {
        trace.trace("configureDevice failed");
    } else {
        m_pDriverData->reinitClientsForStreaming(*getCurrentSettings());
        startStreaming();
        stcNotifyStreaming(STC_NewConfig, 0);
        trace.trace("done");
    }
    if (mbWasPowerDownMode) {
        mbWasPowerDownMode = 0;
        stcNotify(STC_WAS_POWER_DOWN, 0);
    }
    return true;
}

// ---- bandwidth

bool KVDevice::checkBandwidthForPipe(KVPipeDescriptor* pipe, uint32_t rate) {
    if (!pipe || isHIDPipe(*pipe)) return true;
    if (rate == 0) rate = getCurrentSettings()->iFrequency;
    APIInterfaceAlternateInfo info{};
    if (pipe->m_pOwner) pipe->m_pOwner->getAPIInterfaceAlternateInfo(info, getVIDPID(), 0);
    const uint32_t channels = info.m_cStreaming.m_uNumChannels;
    uint32_t request = uint32_t(KVAudio__bytesFromBits(info.m_cStreaming.m_uBitResolution)) *
                       framesPerPacket(rate) * channels;
    if (request > pipe->m_uMaxPacketSize) {
        IOLog("USB: %s %d\n", "Adjusting bandwidth to pcPipe->m_uMaxPacketSize ", int(request));
        request = pipe->m_uMaxPacketSize;
    }
    if (mbIsUSB2Device) request = pipe->m_uMaxPacketSize;
    IOLog("USB: %s %d %d %d %d\n", "checkBandwidthForPipe: Freq / Request  / max / chan ", int(rate),
          int(request), int(pipe->m_uMaxPacketSize), int(channels));
    pipe->mRequestedPacketSize = uint16_t(request);
    m_cKernelDevice.getBandwidth(pipe->mUSBPipe);
    const bool result = m_cKernelDevice.setBandwidth(pipe, request);
    m_cKernelDevice.getBandwidth(pipe->mUSBPipe);
    return result;
}

// ---- bulk request-block pools

void KVDevice::initBulkRqBs(char, KVSimpleArray& pool) {
    if (pool.getCount() == 0) {
        for (uint32_t i = 0; i < kBulkRqBs; ++i) {
            BulkRB* rb = new BulkRB(this, kBulkRqBSize);
            if (!rb) break;
            if (!pool.add(rb)) {
                rb->release();
                break;
            }
        }
    }
    bool initialised = pool.getCount() == int32_t(kBulkRqBs);
    for (int32_t i = 0; i < pool.getCount(); ++i)
        if (!static_cast<BulkRB*>(pool.atPos(i))->isInitialized()) initialised = false;
    if (!initialised) {
        KVIOTrace trace("KVDevice::initBulkRqBs", &pool);
        trace.trace("FATAL: KVKernelDevice::initBulkRqBs failed");
    }
}

void KVDevice::terminateBulkRqBs(KVSimpleArray& pool) {
    IOLog("USB: %s\n", "xxxxxxxxx\nKVDevice::terminateBulkRqBs()\nxxxxxxxxxxxxxx");
    // A block still held deletes itself when its holder lets go.
    while (pool.getCount() > 0) {
        auto* rb = static_cast<BulkRB*>(pool.atPos(pool.getCount() - 1));
        pool.remove(rb);
        rb->release();
    }
}

BulkRB* KVDevice::findFreeBulkRqB(KVSimpleArray& pool) {
    for (int32_t i = 0; i < pool.getCount(); ++i) {
        auto* rb = static_cast<BulkRB*>(pool.atPos(i));
        if (rb && rb->use()) return rb;
    }
    IOLog("KVDevice::findFreeBulkRqB - no free request block\n");
    return nullptr;
}

int KVDevice::inCompletionRoutine() {
    return 3;
}

// ---- the engine's end

void KVDevice::detachAllClients() {
    if (!m_pDriverData) {
        IOLog("USB: %s\n", "theDriverData IS NULL");
        return;
    }
    m_pDriverData->detachAllClients();
}

void KVDevice::terminate() {
    IOLog("USB: %s\n", "xxxxxxxxx\nvoid KVDevice::terminate()\nxxxxxxxxxxxxxx");
    mRTThread.term();
    if (m_pDriverData) {
        // Slots still attached give their client references back.
        m_pDriverData->detachAllClients();
        m_pDriverData->sharedMemoryDestroyed();
        m_pDriverData->release();
        m_pDriverData = nullptr;
    }
    mpDriverSM = nullptr;
    IOLog("Terminate mcDriverSharedMemory\n");
    mcDriverSharedMemory.term(true);
    IOLog("Terminate mcAudioSM_In\n");
    mInputRing.bind(nullptr);
    mcAudioSM_In.term(true);
    terminateMidiDevice();
    if (mAPIDeviceInfo) IOFree(mAPIDeviceInfo, kAPIDeviceInfoSize);
    mAPIDeviceInfo = nullptr;
    mIsocIn.term();
    mIsocOut.term();
    mIsocOutKeepAlive.term();
}
