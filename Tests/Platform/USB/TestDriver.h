// A driver matched on the Orvex's IOUSBDevice, built as kernel code is: it
// opens its provider and reports its life cycle and messages.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/usb/IOUSBDevice.h>

class USBTestDriver : public IOService {
    OSDeclareDefaultStructors(USBTestDriver);
    typedef IOService super;

  public:
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;

    // "start", "stop", "terminated", "port reset", "message".
    static void (*onEvent)(const char* event);
    static USBTestDriver* current;  // the one started last, while it runs
    IOUSBDevice* device = nullptr;
};
