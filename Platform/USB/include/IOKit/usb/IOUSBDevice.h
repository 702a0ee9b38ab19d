// A device on the bus, published in the registry (service plane and the
// "IOUSB" plane: device -> hub ... -> root hub -> controller) with its
// "idVendor", "idProduct", "bcdDevice" and "locationID" properties.
//
// Threads: every operation may be called from any thread. Synchronous
// requests block the caller on the machine's clock; asynchronous ones
// complete on a USB completion thread.
#pragma once

#include <IOKit/usb/IOUSBNub.h>

class IOUSBController;
class IOUSBInterface;
class IOUSBPipe;
struct IOUSBDeviceState;

class IOUSBDevice : public IOUSBNub {
    OSDeclareDefaultStructors(IOUSBDevice);
    typedef IOUSBNub super;

  public:
    // The device descriptor as read when the device was enumerated.
    const IOUSBDeviceDescriptor* GetDeviceDescriptor() const;
    UInt16 GetbcdUSB() const;
    UInt8 GetDeviceClass() const;
    UInt8 GetDeviceSubClass() const;
    UInt8 GetDeviceProtocol() const;
    UInt8 GetMaxPacketSize() const;
    UInt16 GetVendorID() const;
    UInt16 GetProductID() const;
    UInt16 GetDeviceRelease() const;
    UInt8 GetManufacturerStringIndex() const;
    UInt8 GetProductStringIndex() const;
    UInt8 GetSerialNumberStringIndex() const;
    UInt8 GetNumConfigurations() const;
    // kUSBDeviceSpeedLow, Full or High.
    UInt8 GetSpeed() const;
    USBDeviceAddress GetAddress() const;
    UInt32 GetLocationID() const;
    IOUSBController* GetBus() const;
    // Power the port gives the device, in 2-mA units.
    UInt32 GetBusPowerAvailable() const;

    IOUSBPipe* GetPipeZero() const;

    // A control request on pipe zero. Without a completion it is synchronous;
    // with one it completes asynchronously (bufferSizeRemaining = wLength -
    // wLenDone). A time-out of 0 is none.
    IOReturn DeviceRequest(IOUSBDevRequest* request, UInt32 noDataTimeout, UInt32 completionTimeout,
                           IOUSBCompletion* completion = nullptr);
    IOReturn DeviceRequest(IOUSBDevRequest* request, IOUSBCompletion* completion = nullptr);

    // String `index` in `language`, as a NUL-terminated ASCII text of at most maxLen - 1 characters.
    IOReturn GetStringDescriptor(UInt8 index, char* buf, int maxLen, UInt16 language = 0x0409);
    // Reads the configuration descriptor with that bConfigurationValue from
    // the device: at most `length` bytes into `data`.
    IOReturn GetConfigurationDescriptor(UInt8 configValue, void* data, UInt32 length);
    // The whole configuration descriptor of index `configIndex` as read at enumeration.
    const IOUSBConfigurationDescriptor* GetFullConfigurationDescriptor(UInt8 configIndex);

    // Selects a configuration (0: none). The caller must hold the device
    // open; interfaces of the old configuration must be closed. The
    // configuration's interfaces become nubs of this device, registered for
    // matching when startInterfaceMatching is set.
    IOReturn SetConfiguration(IOService* forClient, UInt8 configValue, bool startInterfaceMatching = true);
    // Asks the device.
    IOReturn GetConfiguration(UInt8* configNumber);
    // Port reset: the device forgets its configuration; the interfaces go,
    // pending transfers end with kIOReturnAborted and the clients hear
    // kIOUSBMessagePortHasBeenReset.
    IOReturn ResetDevice();
    // The device leaves the bus and comes back as a new IOUSBDevice (asynchronously).
    IOReturn ReEnumerateDevice(UInt32 options);

    // The next interface after `current` (null: the first) of the current
    // configuration that matches the request; no reference is taken.
    IOUSBInterface* FindNextInterface(IOUSBInterface* current, IOUSBFindInterfaceRequest* request);

    bool finalize(IOOptionBits options) override;

  protected:
    void free() override;

  private:
    friend struct USBFamilyAccess;
    IOUSBDeviceState* m_state = nullptr;
};
