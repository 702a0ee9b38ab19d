// The family's nubs (devices and interfaces) are IOServices that drivers
// match on.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/usb/USB.h>

class IOUSBNub : public IOService {
    OSDeclareDefaultStructors(IOUSBNub);
    typedef IOService super;
};
