// The USB 2.0 controller: what a driver casts its bus to before it asks for
// high-speed figures.
#pragma once

#include <IOKit/usb/IOUSBController.h>

class IOUSBControllerV2 : public IOUSBController {
    OSDeclareDefaultStructors(IOUSBControllerV2);
    typedef IOUSBController super;

  public:
    // The microframe (0 to 7) of the current frame on a high-speed bus.
    virtual UInt8 GetMicroFrameNumber();
};
