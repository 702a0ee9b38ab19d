// IOService: a registry entry with a life cycle. IOKit matches a registered
// provider against the catalogue's personalities and drives each candidate
// driver through init(dictionary) -> attach -> probe -> start; termination
// runs terminate -> (clients first) -> stop -> finalize/detach -> free.
// A start that fails is not followed by stop.
//
// Threads: matching runs on the thread that calls registerService (or adds
// personalities); termination on the thread that calls terminate. Messages
// to kernel clients and kernel interest handlers are delivered on the
// sender's thread; power callbacks come on the power thread.
#pragma once

#include <IOKit/IOMessage.h>
#include <IOKit/IORegistryEntry.h>
#include <IOKit/pwr_mgt/IOPM.h>

class IOService;
class IOUserClient;
class IOPMrootDomain;

// Open, terminate and registration options.
enum : IOOptionBits {
    kIOServiceRequired = 0x00000001,
    kIOServiceSynchronous = 0x00000002,
    kIOServiceTerminate = 0x00000004,
    kIOServiceAsynchronous = 0x00000008,
    kIOServiceRecursing = 0x00100000,
    kIOServiceSeize = 0x00000001,
    kIOServiceFamilyOpenOptions = 0xff000000,
    kIOServiceFamilyCloseOptions = 0xff000000,
};

typedef IOReturn (*IOServiceInterestHandler)(void* target, void* refCon, UInt32 messageType,
                                             IOService* provider, void* messageArgument, vm_size_t argSize);

class IONotifier;
typedef bool (*IOServiceMatchingNotificationHandler)(void* target, void* refCon, IOService* newService,
                                                     IONotifier* notifier);

// A registration for notifications. remove() ends it and gives up the
// caller's reference; a handler running on another thread has returned when
// remove() returns.
class IONotifier : public OSObject {
    OSDeclareAbstractStructors(IONotifier);
    typedef OSObject super;

  public:
    virtual void remove() = 0;
    // Holds deliveries back; returns whether they were enabled.
    virtual bool disable() = 0;
    virtual void enable(bool was) = 0;
};

class IOService : public IORegistryEntry {
    OSDeclareDefaultStructors(IOService);
    typedef IORegistryEntry super;

  public:
    using IORegistryEntry::init;
    bool init(OSDictionary* dictionary) override;

    // --- life cycle
    virtual IOService* probe(IOService* provider, SInt32* score);
    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);
    // Attach to a provider in the service plane (retains both sides).
    virtual bool attach(IOService* provider);
    virtual void detach(IOService* provider);
    // Publishes the service and runs matching for it (on this thread).
    virtual void registerService(IOOptionBits options = 0);
    // Marks this service and every client whose providers are all gone
    // inactive, tells the interested parties, then stops and detaches them,
    // clients first. False when the service was inactive already.
    virtual bool terminate(IOOptionBits options = 0);
    virtual bool terminateClient(IOService* client, IOOptionBits options);
    virtual bool willTerminate(IOService* provider, IOOptionBits options);
    virtual bool didTerminate(IOService* provider, IOOptionBits options, bool* defer);
    // Last step of termination: detaches from every provider.
    virtual bool finalize(IOOptionBits options);
    // Family matching beyond class, name and the property keys the
    // catalogue compares itself; the base accepts.
    virtual bool matchPropertyTable(OSDictionary* table, SInt32* score);
    bool isInactive() const;

    // The root of the service plane: families attach their top nubs to it.
    static IOService* getServiceRoot();
    IOService* getProvider() const;
    IOService* getClient() const;
    OSIterator* getProviderIterator() const;
    OSIterator* getClientIterator() const;

    // --- exclusive open: one client holds the service open at a time.
    virtual bool open(IOService* forClient, IOOptionBits options = 0, void* arg = nullptr);
    virtual void close(IOService* forClient, IOOptionBits options = 0);
    virtual bool isOpen(const IOService* forClient = nullptr) const;
    virtual bool handleOpen(IOService* forClient, IOOptionBits options, void* arg);
    virtual void handleClose(IOService* forClient, IOOptionBits options);
    virtual bool handleIsOpen(const IOService* forClient) const;

    // --- messages
    // From a provider; the base answers kIOReturnUnsupported.
    virtual IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr);
    virtual IOReturn messageClient(UInt32 messageType, OSObject* client, void* messageArgument = nullptr,
                                   vm_size_t argSize = 0);
    // To every client in the service plane and every general-interest
    // notifier (kernel handlers at once, user space queued to its port).
    virtual IOReturn messageClients(UInt32 type, void* argument = nullptr, vm_size_t argSize = 0);
    virtual IONotifier* registerInterest(const OSSymbol* typeOfInterest, IOServiceInterestHandler handler,
                                         void* target, void* ref = nullptr);
    // Services published now and later that match `matching`; existing ones
    // are handed to the handler before this returns (publish and match
    // types). The matching dictionary is retained, not consumed.
    static IONotifier* addMatchingNotification(const OSSymbol* type, OSDictionary* matching,
                                               IOServiceMatchingNotificationHandler handler, void* target,
                                               void* ref = nullptr, SInt32 priority = 0);
    static OSDictionary* serviceMatching(const char* className, OSDictionary* table = nullptr);
    static OSDictionary* nameMatching(const char* name, OSDictionary* table = nullptr);
    // Registered, active services that match, in registration order.
    static OSIterator* getMatchingServices(OSDictionary* matching);
    // Whether `service` matches the dictionary as a user-space or kernel
    // matching request sees it.
    static bool serviceMatches(IOService* service, OSDictionary* matching);

    // --- user clients
    // The base makes the class named by the "IOUserClientClass" property,
    // or hands over to the four-argument form, which refuses.
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                   IOUserClient** handler);
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler);

    // --- power
    // The power-management root domain, or null when the machine has none.
    static IOPMrootDomain* getPMRootDomain();
    virtual IOPMPowerFlags registerInterestedDriver(IOService* theDriver);
    virtual IOReturn deRegisterInterestedDriver(IOService* theDriver);
    virtual IOReturn acknowledgePowerChange(IOService* whichDriver);
    // Told to interested drivers around each change of the domain's state.
    virtual IOReturn powerStateWillChangeTo(IOPMPowerFlags capabilities, unsigned long stateNumber,
                                            IOService* whatDevice);
    virtual IOReturn powerStateDidChangeTo(IOPMPowerFlags capabilities, unsigned long stateNumber,
                                           IOService* whatDevice);

  protected:
    void free() override;

  private:
    friend struct sim::IOKitAccess;
};

// The interest and notification type names as permanent symbols (no
// reference for the caller).
const OSSymbol* IOServiceSymbol(const char* name);

#define gIOGeneralInterest (IOServiceSymbol(kIOGeneralInterest))
#define gIOBusyInterest (IOServiceSymbol(kIOBusyInterest))
#define gIOAppPowerStateInterest (IOServiceSymbol(kIOAppPowerStateInterest))
#define gIOPriorityPowerStateInterest (IOServiceSymbol(kIOPriorityPowerStateInterest))
#define gIOPublishNotification (IOServiceSymbol(kIOPublishNotification))
#define gIOFirstPublishNotification (IOServiceSymbol(kIOFirstPublishNotification))
#define gIOMatchedNotification (IOServiceSymbol(kIOMatchedNotification))
#define gIOFirstMatchNotification (IOServiceSymbol(kIOFirstMatchNotification))
#define gIOTerminatedNotification (IOServiceSymbol(kIOTerminatedNotification))
