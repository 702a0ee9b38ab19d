// A pipe to one endpoint. Transfers may be submitted from any thread, also
// from inside a completion; their completions run on USB completion threads,
// never on the submitter's stack and never on the driver's own threads.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/usb/USB.h>
#include <libkern/c++/OSObject.h>

struct IOUSBPipeState;

class IOUSBPipe : public OSObject {
    OSDeclareDefaultStructors(IOUSBPipe);
    typedef OSObject super;

  public:
    const IOUSBEndpointDescriptor* GetEndpointDescriptor() const;
    UInt8 GetDirection() const;  // kUSBOut, kUSBIn, or kUSBAnyDirn for a control pipe
    UInt8 GetType() const;       // kUSBControl, kUSBIsoc, kUSBBulk, kUSBInterrupt
    UInt8 GetEndpointNumber() const;
    UInt8 GetAddress() const;  // the endpoint address (bit 7: IN)
    UInt16 GetMaxPacketSize() const;
    UInt8 GetInterval() const;

    // Pending transfers complete with kIOReturnAborted, asynchronously.
    IOReturn Abort();
    // Abort, then clear the host side of a halt.
    IOReturn Reset();
    IOReturn ClearStall();
    // Clears the host side of a halt and, with withDeviceRequest, the
    // device's too (CLEAR_FEATURE ENDPOINT_HALT; not for pipe zero, whose
    // stall the next request clears).
    IOReturn ClearPipeStall(bool withDeviceRequest);
    // Periodic pipes: the bandwidth (packet size) the pipe holds.
    IOReturn SetPipePolicy(UInt16 maxPacketSize, UInt8 maxInterval);

    // Bulk and interrupt transfers of reqCount bytes of `buffer`. Without a
    // completion they are synchronous and *bytesRead receives the count.
    // A time-out of 0 is none.
    IOReturn Read(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                  IOByteCount reqCount, IOUSBCompletion* completion = nullptr,
                  IOByteCount* bytesRead = nullptr);
    IOReturn Read(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                  IOByteCount reqCount, IOUSBCompletionWithTimeStamp* completion,
                  IOByteCount* bytesRead = nullptr);
    IOReturn Write(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                   IOByteCount reqCount, IOUSBCompletion* completion = nullptr);

    // Low-latency isochronous transfers: numFrames entries from frameStart
    // (frames; at high speed with interval 1 each entry is a microframe).
    // An OUT entry's bytes are read when the bus reaches it, an IN entry's
    // land then; the frame list is brought up to date every updateFrequency
    // frames (0: at completion). A first frame that has begun is refused
    // (kIOReturnIsoTooOld). A completion is required.
    IOReturn Read(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                  IOUSBLowLatencyIsocFrame* frameList, IOUSBLowLatencyIsocCompletion* completion,
                  UInt32 updateFrequency = 0);
    IOReturn Write(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                   IOUSBLowLatencyIsocFrame* frameList, IOUSBLowLatencyIsocCompletion* completion,
                   UInt32 updateFrequency = 0);

  protected:
    void free() override;

  private:
    friend struct USBFamilyAccess;
    IOUSBPipeState* m_state = nullptr;
};
