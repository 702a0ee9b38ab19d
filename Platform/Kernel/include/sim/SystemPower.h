// Test and host control of system sleep and wake. Each transition runs on
// the power thread: applications registered for system power hear their
// messages first (sleep) or around the drivers (wake), then every interested
// driver of the root domain hears powerStateWillChangeTo and
// powerStateDidChangeTo. The calls return when the transition is complete.
#pragma once

#include <IOKit/pwr_mgt/IOPM.h>

#include <cstdint>

namespace sim {

// Capabilities of the root domain's states.
constexpr IOPMPowerFlags kRootDomainSleepFlags = kIOPMSleepCapability;
constexpr IOPMPowerFlags kRootDomainOnFlags = kIOPMPowerOn | kIOPMSleepCapability | kIOPMRestartCapability;

class SystemPower {
  public:
    // Idle sleep asks the applications first (kIOMessageCanSystemSleep) and
    // any of them may refuse with IOCancelPowerChange: then they hear
    // kIOMessageSystemWillNotSleep and sleep returns false. A forced sleep
    // only tells them (kIOMessageSystemWillSleep) and waits for their
    // answers or the response time-out.
    static bool sleep(bool idleSleep = false);
    // Wakes with the given capabilities of the on state (a test can leave
    // out kIOPMRestartCapability, as older systems did).
    static void wake(IOPMPowerFlags onFlags = kRootDomainOnFlags);
    static bool isAsleep();
    // How long the power thread waits for the applications' answers
    // (machine time; default 30 s).
    static void setResponseTimeout(uint64_t ns);
    // A machine without a root domain (getPMRootDomain answers null).
    static void setRootDomainPresent(bool present);
    // Number of drivers registered as interested in power changes.
    static unsigned interestedDriverCount();
};

}  // namespace sim
