// What the device object does for its user-client connections: state changes
// on the device's behalf, the driver data they bind to, the ownership a
// closing connection gives up, and the configuration path of a new stream
// format.
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <libkern/OSAtomic.h>

#include <cstring>

#include "DriverData.h"
#include "KVClientID.h"
#include "KVDevice.h"
#include "KVDeviceFamily.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "QS_StateChange.h"

namespace {

// Besides the product's family, the devices whose new configuration asks for
// a device reset at the unconfigure.
constexpr KVDeviceRow kResetOnNewConfigRows[] = {
    {0x5C17, kAnyRelease, {0x6A02}},
    {0x57D6, kAnyRelease, {0x1007, 0x1008}},
};

bool resetsOnNewConfig(const VIDPID& id) {
    for (const KVDeviceRow& row : kResetOnNewConfigRows)
        if (row.matches(id)) return true;
    return false;
}

bool sameFormat(const QsChannelSettings& a, const QsChannelSettings& b) {
    return a.iFrequency == b.iFrequency && a.iInChannels == b.iInChannels &&
           a.iOutChannels == b.iOutChannels && a.iInResolution == b.iInResolution &&
           a.iOutResolution == b.iOutResolution;
}

}  // namespace

void KVDevice::stcNotify(uint32_t type, int32_t value) {
    KVIOTrace trace(nullptr, 0);
    m_cKernelDevice.messageToClients(type, 0, uint32_t(value), 0);
}

void KVDevice::stcNotifyStreaming(uint32_t type, int32_t value) {
    KVIOTrace trace("KVDevice::stcNotifyStreaming()", int(type));
    // A broken stream arms the latch once; the first client that starts the
    // recovery takes it.
    if (type == STC_STREAM_BROKEN || type == STC_STREAM_AT_POWER_ON)
        OSCompareAndSwap(0, 1, reinterpret_cast<volatile UInt32*>(&mStateChangeLatch));
    m_cKernelDevice.messageToClients(type, 0, uint32_t(value), 0);
}

DriverData* KVDevice::getAndRetainDriverData() {
    if (m_pDriverData) m_pDriverData->retain();
    return m_pDriverData;
}

void KVDevice::onClientClosed(const void* client) {
    if (!mpDriverSM || !client) return;
    // The owners are the kernel's records of the connections' opaque IDs;
    // the block's owner words are their copies.
    const uint64_t id = kernelClientIDOf(client);
    if (mInputsExclusiveOwner == id) mInputsExclusiveOwner = 0;
    if (mOutputsExclusiveOwner == id) mOutputsExclusiveOwner = 0;
    publishExclusiveOwners();
}

void KVDevice::startStreamAfterConfig() {
    if (m_pDriverData) m_pDriverData->reinitClientsForStreaming(*getCurrentSettings());
    startStreaming();
}

bool KVDevice::onPrepareNewConfig(const QsChannelSettings& requested, const void* issuer, bool force) {
    KVIOTrace trace("KVDevice::onPrepareNewConfig", issuer);
    if (!mpDriverSM) {
        IOLog("SM NULL\n");
        return false;
    }
    // The kernel's own settings and configured flag, never the block's copies.
    QsChannelSettings& current = mCurrentSettings;
    IOLog(".onPrepareNewConfig Frequency Current: %d, Requested: %d\n", int(current.iFrequency),
          int(requested.iFrequency));
    IOLog(".Config            InChannels Current: %d, Requested: %d\n", int(current.iInChannels),
          int(requested.iInChannels));
    IOLog(".Config           OutChannels Current: %d, Requested: %d\n", int(current.iOutChannels),
          int(requested.iOutChannels));
    IOLog(".Config          InResolution Current: %d, Requested: %d\n", int(current.iInResolution),
          int(requested.iInResolution));
    IOLog(".Config         OutResolution Current: %d, Requested: %d\n", int(current.iOutResolution),
          int(requested.iOutResolution));
    if (isConfigured() && sameFormat(current, requested) && !force) {
        IOLog("already configured\n");
        // The asking client reads the configuration from the block: show it
        // the kernel's, whatever was written over it.
        publishDriverBlock();
        return false;
    }
    IOLog("configure fr:%d in:%d/%d out %d/%d\n", int(requested.iFrequency), int(requested.iInChannels),
          int(requested.iInResolution), int(requested.iOutChannels), int(requested.iOutResolution));
    const QsChannelSettings previous = current;
    const bool wasConfigured = isConfigured();
    IOLog("onPrepareNewConfig bWasConfigured: %d\n", int(wasConfigured));

    if (m_bStreamingStarted) stopStreaming(true);
    const bool reset = (isZentropeCompatible() || resetsOnNewConfig(getVIDPID())) && !isZTR192Compatible();
    m_cKernelDevice.unconfigureDevice(reset);

    clearConfiguringWord();
    current = requested;
    publishSettings();
    IOLog("onPrepareNewConfig: cQsChannelSettings.ifrequency=%d, iChan=%d, oChan=%d\n",
          int(current.iFrequency), int(current.iInChannels), int(current.iOutChannels));

    IOReturn status = m_cKernelDevice.reqConfigureDevice();
    if (status == kIOReturnSuccess) {
        setConfigured(true);
    } else {
        IOLog("onPrepareNewConfig: reqConfigureDevice returns %d\n", int(status));
        if (wasConfigured) {
            setConfigured(false);
            clearConfiguringWord();
            current = previous;
            publishSettings();
            const uint32_t failure = m_cKernelDevice.m_uConfigStatus;
            IOLog("Requesting status: 0x%08x\n", unsigned(failure));
            status = m_cKernelDevice.reqConfigureDevice();
            IOLog("onPrepareNewConfig bWasConfigured: cQsChannelSettingsLastConfigured.ifrequency=%d\n",
                  int(current.iFrequency));
            IOLog("onPrepareNewConfig: reqConfigureDevice (2) returns %d\n", int(status));
            if (status == kIOReturnSuccess) {
                // The device runs with the previous settings, but the
                // clients still learn that their request failed.
                IOLog("Setting status: 0x%08x\n", unsigned(failure));
                m_cKernelDevice.m_uConfigStatus = failure;
                setConfigured(true);
            }
        }
    }
    publishSettings();
    m_cKernelDevice.setChannelSettingsProperty();
    m_cKernelDevice.setWqExtDataProperty();
    m_cKernelDevice.messageToClients(STC_NewConfig, kernelClientIDOf(issuer), 0, 0);
    return isConfigured();
}
