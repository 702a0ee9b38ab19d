// The bus a device hangs on: frame numbers on the machine's clock (one per
// millisecond; a high-speed bus divides each into eight microframes) and the
// bandwidth left for periodic (isochronous and interrupt) pipes.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/usb/USB.h>

struct IOUSBControllerState;

class IOUSBController : public IOService {
    OSDeclareDefaultStructors(IOUSBController);
    typedef IOService super;

  public:
    // The current frame number; any thread, no lock.
    virtual UInt64 GetFrameNumber();
    virtual UInt32 GetFrameNumber32();
    // Bytes per (micro)frame still free for periodic pipes.
    virtual UInt32 GetBandwidthAvailable();

  protected:
    void free() override;

  private:
    friend struct USBFamilyAccess;
    IOUSBControllerState* m_state = nullptr;
};
