// Internals shared by the kernel side of the IOKit stand-in.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <IOKit/pwr_mgt/RootDomain.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sim/Clock.h>

class IOServiceInterestNotifier;

// What IOKit keeps of a connection besides the client's own state.
struct IOUserClientState {
    std::mutex m;
    task_t owningTask = nullptr;     // retained
    bool opened = false;             // opened through IOServiceOpen
    bool closed = false;             // clientClose or clientDied has run
    std::vector<IOMemoryMap*> maps;  // made by IOConnectMapMemory, retained
};

struct RegistryLinks {
    std::vector<IORegistryEntry*> parents;
    std::vector<IORegistryEntry*> children;
};

struct IORegistryEntryState {
    mutable std::mutex propLock;
    OSDictionary* properties = nullptr;
    std::map<const IORegistryPlane*, std::string> names;  // null plane: the default name
    std::map<const IORegistryPlane*, std::string> locations;
    std::map<const IORegistryPlane*, RegistryLinks> links;  // under sim::registryLock()

    // IOService
    std::atomic<bool> registered{false};
    std::atomic<bool> firstPublished{false};
    std::atomic<bool> inactive{false};
    std::atomic<bool> started{false};
    std::atomic<bool> finalized{false};
    mutable std::mutex serviceLock;  // open state, interests, categories
    IOService* openOwner = nullptr;
    bool openAttempted = false;
    std::vector<IOServiceInterestNotifier*> interests;  // retained
    std::vector<std::string> satisfiedCategories;
};

// Base of the stand-in's notifiers: delivery bookkeeping so that remove()
// returns only when no handler of it runs on another thread.
class IOKitNotifier : public IONotifier {
    OSDeclareAbstractStructors(IOKitNotifier);
    typedef IONotifier super;

  public:
    void remove() override;
    bool disable() override;
    void enable(bool was) override;
    // False when removed or disabled; otherwise the caller must endDelivery.
    bool beginDelivery();
    void endDelivery();
    bool isRemoved() const;

  protected:
    // Takes the notifier out of its owner's list and drops the list's
    // reference. Called once, without locks held.
    virtual void unlink() = 0;

  private:
    mutable std::mutex m_lock;
    bool m_removed = false;
    bool m_enabled = true;
    int m_inFlight = 0;
    sim::WaitQueue m_idle;
};

class IOServiceInterestNotifier : public IOKitNotifier {
    OSDeclareDefaultStructors(IOServiceInterestNotifier);
    typedef IOKitNotifier super;

  public:
    IOService* owner = nullptr;  // not retained; cleared when the owner goes
    const OSSymbol* type = nullptr;
    IOServiceInterestHandler handler = nullptr;
    void* target = nullptr;
    void* ref = nullptr;

    IOReturn call(UInt32 messageType, IOService* provider, void* argument, vm_size_t argSize);

  protected:
    void unlink() override;
    void free() override;
};

namespace sim {

std::mutex& registryLock();

struct IOKitAccess {
    static IORegistryEntryState* state(const IORegistryEntry* e) { return e ? e->state() : nullptr; }
    static IOPMrootDomainState* pm(IOPMrootDomain* r) { return r->m_pm; }
    static IOUserClientState* uc(const IOUserClient* c) { return c->ucState(); }
};

// Registered services in registration order (weakly held: a service leaves
// the list when it is terminated or freed).
void addRegisteredService(IOService* service);
void removeRegisteredService(IOService* service);
OSArray* copyRegisteredServices();

// Catalogue and matching.
void runDriverMatching(IOService* provider);
// Adds a copy of a personality without running matching.
bool catalogueAdd(OSDictionary* personality);
void catalogueRecordBundle(const std::string& bundleIdentifier);
void rematchRegisteredServices();
void deliverMatchingNotifications(const OSSymbol* type, IOService* service);
// Class, name, property-match and per-key comparisons of a matching table.
bool passiveMatch(IOService* service, OSDictionary* table, SInt32* score);

// Snapshot of a service's interest notifiers of one type, retained.
std::vector<IOServiceInterestNotifier*> copyInterests(IOService* service, const OSSymbol* type);

// Permanent objects.
IOService* serviceRoot();
void forgetInterestedDriver(IOService* service);

}  // namespace sim
