// Device start: the device descriptor and its first-start settings, the
// firmware version with the device's own channel counts, and the per-device
// default settings. Runs on the thread of the service's start, under its
// device lock, before any user client can connect.
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <KVIOTrace.h>

#include <cstring>

#include <IOKit/usb/IOUSBControllerV2.h>

#include <cstdio>

#include "APIDeviceInfo.h"
#include "DriverData.h"
#include "KVDefaultSettings.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "USBByteBuffer.h"
#include "USBFirmwareReply.h"

namespace {

constexpr uint16_t kLanguageEnglishUS = 0x0409;
constexpr int kStringLength = 255;
constexpr int kDescriptorAttempts = 5;
constexpr int kRequestTries = 5;
constexpr uint32_t kDeviceDescriptorLength = 18;
constexpr UInt32 kBandwidthUSB2 = 1024;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint16_t kDeviceDescriptorValue = 0x0100;
constexpr uint16_t kSpeedFull = 1;

using Service = KVKernelDeviceTEMBRAORVEX;

// A text of the driver block: empty without a string index; a failed read
// leaves what the read wrote.
void readString(IOUSBDevice* device, uint8_t index, char* text) {
    std::memset(text, 0, kDriverSMTextSize);
    if (index) device->GetStringDescriptor(index, text, kStringLength, kLanguageEnglishUS);
    text[kDriverSMTextSize - 1] = 0;
}

void setSettings(QsChannelSettings& s, uint32_t rate, uint32_t inputs, uint32_t outputs, uint32_t bits) {
    s.iFrequency = rate;
    s.iInChannels = inputs;
    s.iInResolution = bits;
    s.iOutChannels = outputs;
    s.iOutResolution = bits;
    s.iConfiguration = 0;
}

}  // namespace

uint32_t KVDevice::getLocationID(IOUSBDevice* device) {
    if (!device) return 0;
    if (OSNumber* number = OSDynamicCast(OSNumber, device->getProperty("locationID"))) {
        uint32_t location = number->unsigned32BitValue();
        IOLog("locationID is %08X\n", location);
        return location;
    }
    return device->GetAddress();
}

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
            if (settings->iFrequency > 48000) settings->iFrequency = 44100;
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

bool KVDevice::onServiceStart(IOUSBDevice* device) {
    KVIOTrace trace("KVDevice::onServiceStart", device);
    if (!device) return false;

    // The driver block, the input ring and the driver data; what is made
    // stays with the object when a later step fails.
    if (!mcDriverSharedMemory.init(kDriverSMSize)) return false;
    mpDriverSM = static_cast<DriverSM*>(mcDriverSharedMemory.getBuffer());
    if (!mcAudioSM_In.init(kAudioSMSize)) return false;
    mInputRing.bind(static_cast<AudioSM*>(mcAudioSM_In.getBuffer()));
    m_pDriverData = DriverData::create(mpDriverSM);
    if (!m_pDriverData) return false;

    // The device record. Everything start learns is kept in the device
    // object; the block gets its copies at the end.
    DriverDeviceRecord& record = mDeviceRecord;
    record.m_uVendorID = device->GetVendorID();
    record.m_uProductID = device->GetProductID();
    trace.tracex2("Vendor - Product", record.m_uVendorID, record.m_uProductID);
    record.m_uMaxPacketSize0 = device->GetMaxPacketSize();
    record.m_uSpeed = device->GetSpeed();
    record.m_uManufacturerIndex = device->GetManufacturerStringIndex();
    record.m_uProductIndex = device->GetProductStringIndex();
    record.m_uSerialNumberIndex = device->GetSerialNumberStringIndex();
    record.m_uNumConfigurations = device->GetNumConfigurations();
    record.m_uRelease = device->GetDeviceRelease();
    mUniqueLocationID = getLocationID(device);
    trace.tracex("uniqueLocationID", int(mUniqueLocationID));
    if (!mUniqueLocationID) {
        trace.trace("mpDriverSM->mUniqueLocationID is 0");
        return false;
    }

    // Speed. Every high-speed connection is driven as USB 2; the controller's
    // bandwidth is only logged.
    IOLog("mpDriverSM->devDesc.m_uSpeed is :%d\n", int(record.m_uSpeed));
    if (record.m_uSpeed <= kSpeedFull) {
        IOLog("NO USB2\n");
    } else {
        IOUSBControllerV2* bus = OSDynamicCast(IOUSBControllerV2, m_cKernelDevice.mpUSBController);
        IOLog("pBusV2 is :%p\n", static_cast<void*>(bus));
        if (bus) {
            const UInt32 bandwidth = bus->GetBandwidthAvailable();
            IOLog("BUSV2 FOUND, GetBandwidthAvailable returned:%d\n", int(bandwidth));
            if (bandwidth >= kBandwidthUSB2)
                setIsUSB2Device();
            else
                IOLog("USB2 Controller found with Bandwidth < 1024\n");
        } else {
            IOLog("NO USB2 Controller with USB2 Device\n");
        }
    }
    if (record.m_uSpeed > kSpeedFull) setIsUSB2Device();

    getWqExtData()->setDefaults();

    readString(device, record.m_uManufacturerIndex, mVendorText);
    readString(device, record.m_uProductIndex, mProductText);
    driverOverwriteProductVendorStrings(mVendorText, mProductText, record.m_uVendorID, record.m_uProductID);
    trace.traces("vendor", mVendorText);
    trace.traces("product", mProductText);

    mWQ.initializeSM();

    // The device descriptor, up to five attempts 50 ms apart; read into kernel
    // memory and shown in the block's scratch area.
    uint8_t deviceDescriptor[kDeviceDescriptorLength] = {};
    uint32_t length = 0;
    IOReturn status = kIOReturnError;
    for (int attempt = 1; attempt <= kDescriptorAttempts; ++attempt) {
        if (attempt > 1) {
            IOLog("USB: %s\n", "wait a little");
            IOSleep(50);
        }
        length = kDeviceDescriptorLength;
        status = m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kStandard, Service::kDevice,
                                               kGetDescriptor, kDeviceDescriptorValue, 0, deviceDescriptor,
                                               length, false, kRequestTries);
        IOLog("USB: %s %d %d\n", "Load DeviceDescriptor returned status/length", int(status), int(length));
        if (status == kIOReturnSuccess) break;
    }
    if (status != kIOReturnSuccess) {
        IOLog("USB: %s\n", "Load DeviceDescriptor failed");
        return false;
    }

    if (length > kDeviceDescriptorLength) length = kDeviceDescriptorLength;
    std::memcpy(mpDriverSM->mDescriptorScratch, deviceDescriptor, length);

    setConfigured(false);
    clearConfiguringWord();
    setSettings(mCurrentSettings, 44100, 2, 2, 24);
    mWqExtData.setDefaults();

    IOLog("USB: %s 0x%X 0x%X\n", "VID/PID is", unsigned(mDevDesc.idVendor), unsigned(mDevDesc.idProduct));
    USBByteBuffer descriptor(deviceDescriptor, length);
    scanDeviceDescriptor(descriptor);
    IOLog("USB: %s 0x%X 0x%X\n", "VID/PID is", unsigned(mDevDesc.idVendor), unsigned(mDevDesc.idProduct));

    if (!mbIsUSB2Device && mDeviceSpecific.mNeedsHighSpeed) m_bDeviceHardwareFailure = 1;

    scanFirmwareVersion();

    if (isZentropeCompatible()) {
        if (isZentropeCompatibleWithRawMidi() && !createMidiDevice()) return false;
        setSettings(mCurrentSettings, 44100, 2, 2, 24);
    }
    applyDefaultStartSettings(getVIDPID(), mbIsUSB2Device != 0, mCurrentSettings);

    std::snprintf(mDeviceUID, kDriverSMTextSize, "VID_%04X_PID_%04X_BUS_%08X", unsigned(record.m_uVendorID),
                  unsigned(record.m_uProductID), unsigned(mUniqueLocationID));
    trace.traces("device name", mProductText);
    trace.traces("device UID", mDeviceUID);
    publishDriverBlock();
    publishDigitalLock();
    // The MIDI block took the identity before the UID existed; a MIDI client
    // that connects before any configuration must find it whole.
    mWQ.copyIdentity();

    // The real-time thread is the last thing start makes.
    return mRTThread.create(this);
}

void KVDevice::scanFirmwareVersion() {
    KVIOTrace trace("KVDevice::scanFirmwareVersion", this);
    mFirmwareVersion = 0;
    const VIDPID d = getVIDPID();
    const bool asks = isZentropeCompatible() ||
                      (d.mVendorID == 0x5C17 && (d.mProductID == 0x6A02 || d.mProductID == 0xF1A0));
    if (!asks) return;

    uint8_t version[USB::kFirmwareVersionLength] = {};
    uint32_t length = sizeof version;
    m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                  USB::kRequestFirmwareVersion, 0, 0, version, length, false, kRequestTries);
    // A failed request leaves the buffer zero and so the word 0.
    mFirmwareVersion = USB::firmwareVersionWord(version[0], version[1], version[2]);
    trace.tracex("Scanned Firmware Version is", int(mFirmwareVersion));

    if (USB::readsExtendedChannelData(d.mVendorID, d.mProductID)) {
        uint8_t ext[USB::kExtendedDataLength] = {};
        length = sizeof ext;
        const IOReturn status = m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kVendor,
                                                              Service::kDevice, USB::kRequestFirmwareVersion,
                                                              0, 0, ext, length, false, kRequestTries);
        // A failed or short reply leaves the counts as they are (0): the
        // device's synthetic formats then carry no channels.
        if (status != kIOReturnSuccess || length < sizeof ext) {
            trace.trace("read extended data failed");
        } else {
            trace.trace("EXT DATA", ext[3], ext[4]);
            USB::channelCountsFromReply(d.mVendorID, d.mProductID, ext[3], ext[4],
                                        mDeviceSpecific.mReadNumInputs, mDeviceSpecific.mReadNumOutputs);
            trace.trace("read extended data mReadNumInputs /mReadNumOutputs", mDeviceSpecific.mReadNumInputs,
                        mDeviceSpecific.mReadNumOutputs);
        }
    }

    if (USB::readsFirmwareText(d.mVendorID, d.mProductID)) {
        std::memset(mFirmwareText, 0, sizeof mFirmwareText);
        length = USB::kFirmwareTextLength;
        m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                      USB::kRequestFirmwareVersion, 0, 0, mFirmwareText, length, false,
                                      kRequestTries);
        mFirmwareText[sizeof mFirmwareText - 1] = 0;
        IOLog("USB: %s %s\n", "READ Firmware Version String is", mFirmwareText + 4);
    }
}
