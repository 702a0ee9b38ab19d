// An interface of the device's current configuration. Opening it (with
// kIOUSBInterfaceOpenAlt and the alternate setting as `arg`, or plainly for
// the current one) makes the pipes of its alternate setting; closing it
// aborts and closes them.
#pragma once

#include <IOKit/usb/IOUSBNub.h>

class IOUSBDevice;
class IOUSBPipe;
struct IOUSBInterfaceState;

class IOUSBInterface : public IOUSBNub {
    OSDeclareDefaultStructors(IOUSBInterface);
    typedef IOUSBNub super;

  public:
    bool open(IOService* forClient, IOOptionBits options = 0, void* arg = nullptr) override;
    void close(IOService* forClient, IOOptionBits options = 0) override;

    // Sends SET_INTERFACE and makes the new setting's pipes; the caller must hold the interface open.
    IOReturn SetAlternateInterface(IOService* forClient, UInt16 alternateSetting);
    // Pipe `index` of the open alternate setting (endpoint order), or null; no reference is taken.
    IOUSBPipe* GetPipeObj(UInt8 index);

    const IOUSBInterfaceDescriptor* GetInterfaceDescriptor() const;  // of the current alternate setting
    UInt8 GetInterfaceNumber() const;
    UInt8 GetAlternateSetting() const;
    UInt8 GetNumEndpoints() const;
    UInt8 GetInterfaceClass() const;
    UInt8 GetInterfaceSubClass() const;
    UInt8 GetInterfaceProtocol() const;
    UInt8 GetInterfaceStringIndex() const;
    UInt8 GetConfigValue() const;
    IOUSBDevice* GetDevice() const;

    bool finalize(IOOptionBits options) override;

  protected:
    void free() override;

  private:
    friend struct USBFamilyAccess;
    IOUSBInterfaceState* m_state = nullptr;
};
