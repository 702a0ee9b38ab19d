// Power-management flags and results of the kernel.
#pragma once

#include <IOKit/IOTypes.h>

typedef unsigned long IOPMPowerFlags;

enum : IOPMPowerFlags {
    kIOPMPowerOn = 0x00000002,
    kIOPMDeviceUsable = 0x00008000,
    kIOPMLowPower = 0x00010000,
    kIOPMPreventIdleSleep = 0x00000040,
    kIOPMSleepCapability = 0x00000004,
    kIOPMRestartCapability = 0x00000080,
    kIOPMSleep = 0x00000001,
    kIOPMRestart = 0x00000080,
};

// A power callback that is done at once answers kIOPMAckImplied; any other
// value is the number of microseconds until it calls acknowledgePowerChange.
enum : IOReturn {
    kIOPMAckImplied = 0,
    kIOPMWillAckLater = 1,
    IOPMNoErr = 0,
};

// The root domain's power states.
enum : unsigned long {
    kIOPMRootDomainOffState = 0,
    kIOPMRootDomainRestartState = 1,
    kIOPMRootDomainSleepState = 2,
    kIOPMRootDomainOnState = 3,
};
