// The real-time thread's side of the streaming engine: the per-bus-frame
// preparation every service pass begins with, the three services, and the
// table by which the stream start picks a service for the opened pipes.
//
// Everything here but chooseRealtimeService runs on the real-time thread,
// never allocates and never waits.
#include "KVDevice.h"

#include "DriverData.h"
#include "KVKernelDeviceTEMBRAORVEX.h"

bool KVDevice::rtsPrepareService(KVAudioRing** inputRing) {
    if (!m_bStreamingStarted || !inputRing) return false;
    m_uCurrentBusFrame = m_cKernelDevice.getCurrentFrame();
    if (m_uCurrentBusFrame == m_uLastServicedBusFrame) return false;
    // The frame counts as serviced even when the ring is busy.
    m_uLastServicedBusFrame = m_uCurrentBusFrame;
    if (!mcAudioSM_In.lock(SharedMemory::kLockService)) return false;
    *inputRing = &mInputRing;
    uint64_t hostTime = 0;
    uint32_t position = 0;
    mInputRing.GetLastTimeStamp(hostTime, position);
    if (m_pDriverData) m_pDriverData->rtsCheckAttachClients(position, m_uOutputPosition, hostTime);
    return true;
}

void KVDevice::rtsIsocOutBulkIn(void* argument) {
    auto* device = static_cast<KVDevice*>(argument);
    KVAudioRing* ring = nullptr;
    if (!device || !device->rtsPrepareService(&ring)) return;
    device->rtsProcessIsocOut(*ring);
    device->rtsProcessBulkIn(ring);
    device->mcAudioSM_In.unlock();
}

void KVDevice::rtsIsocOutIsocIn(void* argument) {
    auto* device = static_cast<KVDevice*>(argument);
    KVAudioRing* ring = nullptr;
    if (!device || !device->rtsPrepareService(&ring)) return;
    // Isochronous input goes into the ring in its completions.
    device->rtsProcessIsocOut(*ring);
    device->mcAudioSM_In.unlock();
}

void KVDevice::rtsBulkOutBulkIn(void* argument) {
    auto* device = static_cast<KVDevice*>(argument);
    KVAudioRing* ring = nullptr;
    if (!device || !device->rtsPrepareService(&ring)) return;
    device->rtsProcessBulkIn(ring);
    device->rtsProcessBulkOut(ring);
    device->mcAudioSM_In.unlock();
}

namespace {

using Row = KVRealtimeServiceRow;

struct Pipes {
    bool isocIn, isocOut, bulkIn, bulkOut;
};

struct ServiceChoice {
    bool (*matches)(const Pipes&);
    Row row;
};

// Tested in order; the first match applies. The first row starts both
// transports and installs no service: which one such a device needs is open.
const ServiceChoice kServiceTable[] = {
    {[](const Pipes& p) { return p.isocIn && p.bulkOut; }, {"MIXED PROCESSING", Row::kBulkThenIsoc, nullptr}},
    {[](const Pipes& p) { return p.isocOut && p.bulkIn; },
     {"MIXED PROCESSING ISOC OUT and BULK IN", Row::kBulkThenIsoc, KVDevice::rtsIsocOutBulkIn}},
    {[](const Pipes& p) { return p.isocIn || p.isocOut; },
     {"PROCESSING ISOC IN AND OUT", Row::kIsoc, KVDevice::rtsIsocOutIsocIn}},
    {[](const Pipes& p) { return p.bulkIn || p.bulkOut; },
     {"PROCESSING BULK IN AND OUT", Row::kBulkThenKeepAlive, KVDevice::rtsBulkOutBulkIn}},
};

}  // namespace

const KVRealtimeServiceRow* KVDevice::chooseRealtimeService() const {
    const Pipes pipes{m_pcInPipeIsoc != nullptr, m_pcOutPipeIsoc != nullptr, m_pcBulkInPipe != nullptr,
                      m_pcBulkOutPipe != nullptr};
    for (const ServiceChoice& choice : kServiceTable)
        if (choice.matches(pipes)) return &choice.row;
    return nullptr;
}
