// The power-management root domain: the one service that tells drivers and
// applications about system sleep and wake. Drivers register as interested
// drivers and hear powerStateWillChangeTo/powerStateDidChangeTo on the power
// thread; applications register for system power from user space and
// answer sleep messages with IOAllowPowerChange. The simulated machine's
// tests drive sleep and wake with sim::SystemPower.
#pragma once

#include <IOKit/IOService.h>

struct IOPMrootDomainState;

class IOPMrootDomain : public IOService {
    OSDeclareDefaultStructors(IOPMrootDomain);
    typedef IOService super;

  public:
    using IOService::init;
    bool init(OSDictionary* dictionary) override;

    // Returns the domain's current capability flags.
    IOPMPowerFlags registerInterestedDriver(IOService* theDriver) override;
    IOReturn deRegisterInterestedDriver(IOService* theDriver) override;
    IOReturn acknowledgePowerChange(IOService* whichDriver) override;

    // An application's (or kernel interest handler's) answer to a sleep
    // message that carried `notificationID`.
    IOReturn allowPowerChange(uintptr_t notificationID);
    IOReturn cancelPowerChange(uintptr_t notificationID);

    unsigned long getPowerState() const;
    IOPMPowerFlags getCapabilities() const;

  protected:
    void free() override;

  private:
    friend struct sim::IOKitAccess;
    IOPMrootDomainState* m_pm;
};
