/*
 * A driver for the tests that opens its USB device when it starts and closes it when it stops.
 * Both steps, and the messages it receives, go as short strings to an optional static callback. A
 * start that fails reports nothing and leaves current unchanged.
 */
#include "TestDriver.h"

#include <IOKit/IOMessage.h>

OSDefineMetaClassAndStructors(USBTestDriver, IOService);

void (*USBTestDriver::onEvent)(const char*) = nullptr;
USBTestDriver* USBTestDriver::current = nullptr;

namespace {
void report(const char* e) {
    if (USBTestDriver::onEvent) USBTestDriver::onEvent(e);
}
}  // namespace

bool USBTestDriver::start(IOService* provider) {
    if (!super::start(provider)) return false;
    device = OSDynamicCast(IOUSBDevice, provider);
    if (!device || !device->open(this, kIOServiceSeize)) return false;
    current = this;
    report("start");
    return true;
}

void USBTestDriver::stop(IOService* provider) {
    if (device) device->close(this);
    // Another instance may have started since, and its entry must stay.
    if (current == this) current = nullptr;
    report("stop");
    super::stop(provider);
}

IOReturn USBTestDriver::message(UInt32 type, IOService*, void*) {
    report(type == kIOUSBMessagePortHasBeenReset   ? "port reset"
           : type == kIOMessageServiceIsTerminated ? "terminated"
                                                   : "message");
    return kIOReturnSuccess;
}
