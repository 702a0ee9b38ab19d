// One USB configuration of the device and its interfaces, parsed from the
// configuration descriptor and everything behind it. Lives as long as the
// device object; no locks (see KVInterfaceDescriptor.h).
#pragma once

#include <cstdint>

#include <APIDeviceInfo.h>
#include <KVDeviceFamily.h>
#include <KVInterfaceDescriptor.h>
#include <KVSimpleObject.h>
#include <USBByteBuffer.h>

class KVConfigurationDescriptor : public KVSimpleObject {
  public:
    KVConfigurationDescriptor() = default;
    ~KVConfigurationDescriptor() override = default;
    KVConfigurationDescriptor(const KVConfigurationDescriptor&) = delete;
    KVConfigurationDescriptor& operator=(const KVConfigurationDescriptor&) = delete;

    // Fails only when the buffer does not start with a configuration
    // descriptor; interfaces that do not parse are left out.
    bool scan(USBByteBuffer& buffer, VIDPID device);

    KVInterfaceDescriptor* getInterface(uint8_t number) const;
    KVInterfaceDescriptor* getInterfaceByIndex(int i) const;
    int getCountInterfaces() const { return mInterfaces.getCount(); }
    KVInterfaceDescriptor* findAudioControlInterface() const;
    KVInterfaceDescriptor* findMidiInterface() const;
    KVInterfaceDescriptor* findHIDInterface() const;
    KVInterfaceDescriptor* findVendorInterface() const;
    KVInterfaceDescriptor* findAudioStreamingOutInterface() const;
    KVInterfaceDescriptor* findAudioStreamingInInterface() const;

    // Fills the slots of the interfaces found; the others stay as they are.
    void getAPIConfigInfo(APIConfigInfo& info, VIDPID device) const;
    void clear();

    KVSimpleArray mInterfaces;  // main interfaces, in descriptor order
    uint8_t bNumInterfaces = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0;
    uint8_t bMaxPower = 0;
};
