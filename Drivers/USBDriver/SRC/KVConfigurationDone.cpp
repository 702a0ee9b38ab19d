// The device object's part of a new configuration once the service has set
// the configuration and opened the interfaces and pipes: converters, request
// rings and lists, controls, the transport, and streaming again when it was
// suspended. Runs on the thread of the configuration request, under the
// service's user-dispatch lock.
#include <IOKit/IOLib.h>

#include <cstring>

#include <KVIOTrace.h>

#include "KVDevice.h"
#include "USBMidiDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"

namespace {

constexpr int32_t kMaxPostConfigDelay = 1000;  // ms

bool is(const VIDPID& id, uint16_t vendor, uint16_t product) {
    return id.mVendorID == vendor && id.mProductID == product;
}

}  // namespace

void KVDevice::configurationDone(char bulkFlag, PCM_FORMAT_CONVERTER_USB_TO_HOST decoder) {
    KVIOTrace trace("KVDevice::configurationDone", this);
    IOLog("KVDevice::configurationDone()\n");
    const VIDPID id = getVIDPID();
    const int32_t flag = bulkFlag ? 1 : 0;

    if (!wqHasNoDigital()) {
        unsigned reg = 0;
        updateWqInputSelector(&reg);
    }

    getWqExtData()->mDigitalLockFrequency = 0;
    if (mDeviceSpecific.mPostConfigDelay > 0) {
        if (mDeviceSpecific.mPostConfigDelay > kMaxPostConfigDelay)
            mDeviceSpecific.mPostConfigDelay = kMaxPostConfigDelay;
        IOSleep(uint32_t(mDeviceSpecific.mPostConfigDelay));
    }

    chooseInputPostprocessor();
    getWqExtData()->mDigitalLock = 0;
    publishSettings();
    publishDigitalLock();
    chooseISOOutEncoder();
    updateWqInputSelector(nullptr);
    IOLog("configurationDone After updateWqInputSelector\n");
    // The product has no mixer mode: its mix reaches the encoder unmixed.
    if (mOutMixerMode) chooseOutMixer();
    writeDigitalOutSelector();

    // Isochronous rings.
    const int32_t highSpeed = mbIsUSB2Device ? 1 : 0;
    if (m_pcInPipeIsoc) {
        IOLog("USB: %s\n", "found isoc in pipe");
        IOLog("Isoc in Endpoint is 0x%02X, Interface %d \n", m_pcInPipeIsoc->m_uAddressByte,
              m_pcInPipeIsoc->m_pOwner ? m_pcInPipeIsoc->m_pOwner->bInterfaceNumber : 0);
        mIsocIn.alloc(highSpeed != 0, m_pcInPipeIsoc, decoder);
        IOLog("mIsocIn.mpUSBFrameInDataBuffer=%p\n", static_cast<void*>(mIsocIn.mpUSBFrameInDataBuffer));
    }
    if (m_pcOutPipeIsoc) {
        IOLog("USB: %s\n", "found isoc out pipe");
        mIsocOut.alloc(highSpeed != 0, m_pcOutPipeIsoc, decoder);
    }
    if (m_pcOutPipeIsocKeepAlive) {
        IOLog("found m_pcOutPipeIsocKeepAlive\n");
        mIsocOutKeepAlive.alloc(highSpeed != 0, m_pcOutPipeIsocKeepAlive, decoder);
    }

    // Bulk request blocks and the bulk output buffer.
    if (m_pcBulkInPipe || m_pcBulkOutPipe) {
        IOLog("USB: %s\n", "INIT IN BULK RBs");
        bulkAudioInitIRPS(char(flag));
    }

    // Feedback: polled every microframe means the high-speed layout.
    if (m_pcInPipeFeedback)
        mIsocInFeedback.alloc(m_pcInPipeFeedback->m_uInterval == 1, m_pcInPipeFeedback, nullptr);

    if (m_pcBulkInPipe) initBulkRqBs(bulkFlag, mBulkInRequests);
    if (m_pcBulkOutPipe) initBulkRqBs(bulkFlag, mBulkOutRequests);

    if (mpMidiDevice) mpMidiDevice->configurationDone();

    // Other devices' set-up requests.
    using Service = KVKernelDeviceTEMBRAORVEX;
    if (is(id, 0x76B2, 0x3020) && m_pcControlInterface) {
        uint8_t zero = 0;
        uint32_t length = 1;
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kClass, Service::kInterface, 1, 0x0100,
                                      0x1200, &zero, length, false, 1);
    }
    if (is(id, 0x57D6, 0x1030) && m_pcOutInterface) {
        IOLog("USB: %s %d\n", "Set interface to 0", m_pcOutInterface->bInterfaceNumber);
        uint32_t length = 0;
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kStandard, Service::kInterface, 11, 0,
                                      m_pcOutInterface->bInterfaceNumber, nullptr, length, false, 1);
    }

    // Controls: the work copy starts from the current set (the kernel's own;
    // the block shows it), takes the kept values and is applied against it.
    loadAndApplyControls();

    if (m_pcHIDInterface) {
        IOLog("USB: %s\n", "Check for HID Input");
        m_pcHIDInPipe = m_pcHIDInterface->getInterruptInPipe();
        if (m_pcHIDInPipe) IOLog("USB: %s\n", "...HID Input pipe found");
    }

    mWQ.configurationDone(highSpeed != 0);

    // The CPLD byte is sent after every configuration.
    const uint8_t cpld = mPomekCpldByte;
    mPomekCpldByte = 0;
    setPomekCpldByte(cpld);

    if (m_bStreamingSuspended) {
        m_bStreamingSuspended = 0;
        startStreaming();
    }
}
