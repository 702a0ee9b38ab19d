// The device object's start: what the service's start asks of it before the
// configurations are read.
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <cstring>

#include <KVDevice.h>
#include <KVIOTrace.h>
#include <KVPending.h>
#include <USBByteBuffer.h>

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
    if (mbFirstDescriptorScan && mDevDesc.isDevice(0x3D58, 0x2003, kAnyRelease)) {
        mbFirstDescriptorScan = 0;
        settings->iInChannels = settings->iOutChannels = 2;
        settings->iInResolution = settings->iOutResolution = 16;
        if (settings->iFrequency > 48000) settings->iFrequency = 44100;
        settings->iConfiguration = 0;
    } else if (mbFirstDescriptorScan && mDevDesc.isDevice(0x5C17, 0xAFFE, kAnyRelease)) {
        mbFirstDescriptorScan = 0;
        settings->iInChannels = settings->iOutChannels = 6;
        settings->iInResolution = settings->iOutResolution = 24;
        settings->iFrequency = 44100;
        settings->iConfiguration = 0;
    }
    IOLog("USB: %s\n", "INIT DEVICE SPECIFIC DATA");
    initDeviceSpecificData();
    return 1;
}

// Until the whole device start is written (shared memories, driver block,
// firmware version, MIDI object, real-time thread), this reads only what the
// rest of the service's start builds on: the device descriptor and the speed.
bool KVDevice::onServiceStart(IOUSBDevice* device) {
    KVIOTrace trace("KVDevice::onServiceStart", device);
    if (!KVPending::call(KVPending::Op::ServiceStart, this)) return false;
    if (!device) return false;
    const IOUSBDeviceDescriptor* descriptor = device->GetDeviceDescriptor();
    if (!descriptor) return false;
    static_assert(sizeof(IOUSBDeviceDescriptor) == 18);
    uint8_t bytes[sizeof(IOUSBDeviceDescriptor)];
    std::memcpy(bytes, descriptor, sizeof bytes);
    USBByteBuffer buffer(bytes, sizeof bytes);
    IOLog("USB: %s 0x%X 0x%X\n", "VID/PID is", mDevDesc.idVendor, mDevDesc.idProduct);
    scanDeviceDescriptor(buffer);
    IOLog("USB: %s 0x%X 0x%X\n", "VID/PID is", mDevDesc.idVendor, mDevDesc.idProduct);
    if (device->GetSpeed() > 1) setIsUSB2Device();
    return true;
}
