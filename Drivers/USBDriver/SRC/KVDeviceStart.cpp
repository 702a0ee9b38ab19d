// Device start: the device descriptor and its first-start settings, the
// firmware version with the device's own channel counts, and the per-device
// default settings. Runs on the thread of the service's start, under its
// device lock, before any user client can connect.
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include <cstring>

#include "DriverData.h"
#include "KVDevice.h"
#include "USBByteBuffer.h"

namespace {

void setSettings(QsChannelSettings& s, uint32_t rate, uint32_t inputs, uint32_t outputs, uint32_t bits) {
    s.iFrequency = rate;
    s.iInChannels = inputs;
    s.iInResolution = bits;
    s.iOutChannels = outputs;
    s.iOutResolution = bits;
    s.iConfiguration = 0;
}

}  // namespace

long KVDevice::scanDeviceDescriptor(USBByteBuffer& buffer) {
    mDevDesc.scan(buffer);
    QsChannelSettings* settings = getCurrentSettings();
    if (mbFirstDescriptorScan) {
        if (mDevDesc.isDevice(0x3D58, 0x2003, QS_DeviceDescriptor::kAnyRelease)) {
            mbFirstDescriptorScan = 0;
            settings->iInChannels = 2;
            settings->iOutChannels = 2;
            settings->iInResolution = 16;
            settings->iOutResolution = 16;
            if (settings->iFrequency > 48000)
                settings->iFrequency = 44100;
            settings->iConfiguration = 0;
        } else if (mDevDesc.isDevice(0x5C17, 0xAFFE, QS_DeviceDescriptor::kAnyRelease)) {
            mbFirstDescriptorScan = 0;
            setSettings(*settings, 44100, 6, 6, 24);
        }
    }
    IOLog("USB: %s\n", "INIT DEVICE SPECIFIC DATA");
    initDeviceSpecificData();
    return 1;
}

void KVDevice::releaseStartResources() {
    if (m_pDriverData) {
        m_pDriverData->detachAllClients();
        m_pDriverData->sharedMemoryDestroyed();
        m_pDriverData->release();
        m_pDriverData = nullptr;
    }
    mpDriverSM = nullptr;
    mcAudioSM_In.term(true);
    mcDriverSharedMemory.term(true);
}
