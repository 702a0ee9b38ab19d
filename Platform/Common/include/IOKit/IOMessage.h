// Message types that a service sends its clients and interested parties
// (kernel `message`/`messageClients`, user-space interest notifications).
#pragma once

#include <cstdint>

// Forms each message number by setting a small code into the fixed high bits 0xE0000000, so 0x010
// becomes 0xE0000010; the values need the enum's unsigned 32-bit type, as they do not fit a signed
// one.
#define iokit_common_msg(message) ((uint32_t)(0xE0000000u | (message)))
enum : uint32_t {
    kIOMessageServiceIsTerminated = iokit_common_msg(0x010),
    kIOMessageServiceIsSuspended = iokit_common_msg(0x020),
    kIOMessageServiceIsResumed = iokit_common_msg(0x030),
    kIOMessageServiceIsRequestingClose = iokit_common_msg(0x100),
    kIOMessageServiceIsAttemptingOpen = iokit_common_msg(0x101),
    kIOMessageServiceWasClosed = iokit_common_msg(0x110),
    kIOMessageServiceBusyStateChange = iokit_common_msg(0x120),
    kIOMessageServicePropertyChange = iokit_common_msg(0x130),
    // The "Can" messages ask, and a client may refuse; the "Will" messages announce a change that
    // goes ahead.
    kIOMessageCanDevicePowerOff = iokit_common_msg(0x200),
    kIOMessageDeviceWillPowerOff = iokit_common_msg(0x210),
    kIOMessageDeviceHasPoweredOn = iokit_common_msg(0x230),
    kIOMessageCanSystemSleep = iokit_common_msg(0x270),
    kIOMessageSystemWillSleep = iokit_common_msg(0x280),
    // Tells clients that had agreed to sleep that the request was refused, so they can undo their
    // preparations.
    kIOMessageSystemWillNotSleep = iokit_common_msg(0x290),
    kIOMessageSystemHasPoweredOn = iokit_common_msg(0x300),
    kIOMessageSystemWillRestart = iokit_common_msg(0x310),
    kIOMessageSystemWillPowerOn = iokit_common_msg(0x320),
};
