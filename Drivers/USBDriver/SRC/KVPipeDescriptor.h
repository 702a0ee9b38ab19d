// One USB endpoint of an interface (or alternate setting), as read from its
// standard endpoint descriptor and the audio-class endpoint descriptor that
// may follow it. Built and bound on the thread that starts or configures the
// device (under the service's device lock); the real-time thread and USB
// completions only read it.
#pragma once

#include <cstdint>

#include <APIDeviceInfo.h>
#include <IOKit/IOReturn.h>
#include <KVSimpleObject.h>
#include <USBByteBuffer.h>

class KVInterfaceDescriptor;
class IOUSBPipe;

class KVPipeDescriptor : public KVSimpleObject {
  public:
    enum : uint8_t {
        kTransferControl = 0,
        kTransferIsochronous = 1,
        kTransferBulk = 2,
        kTransferInterrupt = 3
    };
    // Isochronous endpoints of this size or smaller carry feedback, not audio.
    static constexpr uint16_t kMaxFeedbackPacket = 32;

    explicit KVPipeDescriptor(KVInterfaceDescriptor* owner) : m_pOwner(owner) {}
    ~KVPipeDescriptor() override;
    KVPipeDescriptor(const KVPipeDescriptor&) = delete;
    KVPipeDescriptor& operator=(const KVPipeDescriptor&) = delete;

    // Reads one endpoint descriptor (7 or 9 bytes) and the class-specific
    // endpoint descriptor behind it, if any. An isochronous audio endpoint
    // polled at another interval than 1 or 4 is refused after it was read.
    virtual bool scan(USBByteBuffer& buffer);

    bool isIn() const { return (m_uAddressByte & 0x80) != 0; }
    uint8_t getTransferType() const { return m_uAttributes & 3; }

    // Isochronous audio pipes: feedback-sized endpoints do not count. Both log.
    bool isIsocInPipe() const;
    bool isIsocOutPipe() const;
    bool isIsocInPipeInRange(uint32_t min, uint32_t max) const;
    bool isIsocOutPipeInRange(uint32_t min, uint32_t max) const;
    bool isBulkInPipe() const { return isIn() && getTransferType() == kTransferBulk; }
    bool isBulkOutPipe() const { return !isIn() && getTransferType() == kTransferBulk; }
    bool isInterruptInPipe() const { return isIn() && getTransferType() == kTransferInterrupt; }
    bool isInterruptOutPipe() const { return !isIn() && getTransferType() == kTransferInterrupt; }

    void getAPIEndpointInfo(APIEndpointInfo& info) const;

    // Binding to the IOKit pipe of the owner's bound interface (configuration
    // thread); abort and clearStall act on the bound pipe, from any thread.
    bool initPipe();
    void closePipe();
    IOReturn abort();
    IOReturn clearStall();
    void clear();

    KVInterfaceDescriptor* m_pOwner;
    uint8_t m_uAddressByte = 0;  // bit 7 set = IN
    uint8_t m_uEndpointID = 0;   // address & 0x0F
    uint8_t m_uAttributes = 0;
    uint32_t m_uSyncType = 0;           // bits 3..2 of the attributes
    uint16_t wMaxPacketSize = 0;        // as declared
    uint32_t mMaxPerMF = 0;             // transactions per microframe, 1 to 3
    uint16_t m_uMaxPacketSize = 0;      // bytes per transaction
    uint16_t mRequestedPacketSize = 0;  // what the bandwidth set-up asks for
    uint8_t m_uInterval = 0;
    uint8_t m_uRefresh = 0;
    uint8_t m_uSyncAddress = 0;
    uint8_t m_eControlType = 0;  // class-specific bmAttributes & 3
    uint8_t m_bMaxPacketsOnly = 0;
    uint8_t m_uLockDelayUnits = 0;
    uint16_t m_uLockDelay = 0;
    IOUSBPipe* mUSBPipe = nullptr;  // bound when the device is configured
    uint32_t mBandwidth = 0;        // bytes per (micro)frame its pipe policy holds

  private:
    void scanClassEndpoint(USBByteBuffer& buffer);
};
