// The power-management root domain and the sleep/wake sequences that
// sim::SystemPower drives.
#include <algorithm>
#include <memory>

#include "IOKitPrivate.h"
#include <kern/thread.h>
#include <sim/IOKitKernel.h>
#include <sim/SystemPower.h>
#include <sim/Task.h>

OSDefineMetaClassAndStructors(IOPMrootDomain, IOService)

    struct IOPMrootDomainState {
    // The methods below hold this around their reads and writes of the other fields, and waits on
    // changed are made with it held.
    std::mutex m;
    std::vector<IOService*> interested;  // retained, registration order
    unsigned long state = kIOPMRootDomainOnState;
    IOPMPowerFlags capabilities = sim::kRootDomainOnFlags;
    bool asleep = false;
    // The application round in progress.
    uintptr_t currentID = 0;
    // Can drop below zero for a moment. If a handler answers before tellApps has counted it, the
    // answer takes 0 to -1 and the count then brings it back to 0, so the round does not wait for
    // an answer it already has.
    int pendingAnswers = 0;
    // False in a round that only announces a change: a cancel then still counts as an answer but
    // cannot stop the sequence.
    bool vetoable = false;
    bool vetoed = false;
    // Drivers that asked for time to answer a power change.
    std::vector<IOService*> pendingDrivers;
    // Shared by application rounds and driver notices, so each waiter tests its own condition
    // again after a wake-up.
    sim::WaitQueue changed;
};

namespace {

IOPMrootDomain* gRootDomain = nullptr;
// When false, getPMRootDomain returns null although the domain object still exists, and sleep and
// wake then do nothing.
std::atomic<bool> gRootDomainPresent{true};
// Thirty seconds by default. Each waiting round reads it once, so a change made during a wait
// applies from the next round.
std::atomic<uint64_t> gResponseTimeout{30000 * sim::kNsPerMs};
// Starts at 1 because 0 in currentID means that no round is open.
std::atomic<uintptr_t> gNextNotificationID{1};

// Runs `fn` on a power thread and waits for it to end.
void onPowerThread(const std::function<void()>& fn) {
    // Shared between both threads. The waiter can return as soon as it sees done, while the power
    // thread is still leaving the lock, so a Job on the waiter's stack could vanish under it.
    struct Job {
        std::mutex m;
        bool done = false;
        sim::WaitQueue ended;
    };
    auto job = std::make_shared<Job>();
    sim::startThread(
        [job, fn] {
            {
                // The scope ends before done is set, so the caller resumes only after the work and
                // its task scope are over.
                sim::TaskScope inKernel(sim::kernelTask());
                fn();
            }
            std::lock_guard<std::mutex> g(job->m);
            job->done = true;
            job->ended.notifyAll();
        },
        "power");
    std::unique_lock<std::mutex> g(job->m);
    while (!job->done) job->ended.wait(&g);
}

}  // namespace

namespace sim {

IOPMrootDomain* makeRootDomain() {
    IOPMrootDomain* r = new IOPMrootDomain;
    r->init(nullptr);
    r->attach(serviceRoot());
    // Set before registerService, because driver matching runs from there and a driver started by
    // it may already ask for the root domain.
    gRootDomain = r;
    r->registerService();
    r->release();  // the registry and the registered list keep it
    return r;
}

// Called for each victim of a termination, since the registration's reference would otherwise keep
// it alive. It uses gRootDomain directly, so it also works while the domain is marked absent; a
// service that never registered is simply not found.
void forgetInterestedDriver(IOService* service) {
    if (gRootDomain && service != gRootDomain) gRootDomain->deRegisterInterestedDriver(service);
}

// The sleep and wake sequences, on the power thread.
class SimSystemPowerImpl {
  public:
    // Tells the applications and kernel handlers registered for system power;
    // with `answers`, waits for each of them to allow the change (or for the
    // response time-out). Returns false when one vetoed.
    static bool tellApps(IOPMrootDomain* root, UInt32 type, bool answers, bool vetoable) {
        IOPMrootDomainState* st = IOKitAccess::pm(root);
        uintptr_t id = gNextNotificationID.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(st->m);
            // Opens the round. An answer carrying the number of an earlier round no longer matches
            // and is refused.
            st->currentID = id;
            st->pendingAnswers = 0;
            st->vetoable = vetoable;
            st->vetoed = false;
        }
        // The copies are retained and st->m is free during the calls, so a handler can answer or
        // remove its notifier from inside the call. Ordinary application interest goes first,
        // priority interest after it.
        std::vector<IOServiceInterestNotifier*> list = copyInterests(root, gIOAppPowerStateInterest);
        for (IOServiceInterestNotifier* n : copyInterests(root, gIOPriorityPowerStateInterest))
            list.push_back(n);
        for (IOServiceInterestNotifier* n : list) {
            IOReturn r = n->call(type, root, reinterpret_cast<void*>(id), 0);
            // A handler that answers later says so; it then calls allowPowerChange.
            if (answers && r == kIOReturnNotReady) {
                std::lock_guard<std::mutex> g(st->m);
                ++st->pendingAnswers;
            }
            n->release();
        }
        std::unique_lock<std::mutex> g(st->m);
        if (answers) {
            // One deadline covers all outstanding answers together and starts after the last
            // handler has been called. Running out of time is not a veto, so the change then goes
            // ahead.
            uint64_t deadline = Clock::now() + gResponseTimeout.load();
            while (st->pendingAnswers > 0 && !st->vetoed)
                if (!st->changed.wait(&g, deadline)) break;
        }
        // Closes the round; answers that arrive from here on get kIOReturnBadArgument.
        st->currentID = 0;
        return !st->vetoed;
    }

    // Tells every interested driver; a driver that asks for time gets it
    // until it acknowledges or the time it named has passed.
    static void tellDrivers(IOPMrootDomain* root, bool will, IOPMPowerFlags flags, unsigned long state) {
        IOPMrootDomainState* st = IOKitAccess::pm(root);
        std::vector<IOService*> drivers;
        {
            // Works from a retained copy, so a driver may register or deregister inside its
            // callback without disturbing the loop below.
            std::lock_guard<std::mutex> g(st->m);
            for (IOService* d : st->interested) {
                d->retain();
                drivers.push_back(d);
            }
        }
        for (IOService* d : drivers) {
            {
                std::lock_guard<std::mutex> g(st->m);
                // Listed before the call, so that an acknowledgement made inside the callback, or
                // by another thread before it returns, finds its entry.
                st->pendingDrivers.push_back(d);
            }
            IOReturn r = will ? d->powerStateWillChangeTo(flags, state, root)
                              : d->powerStateDidChangeTo(flags, state, root);
            std::unique_lock<std::mutex> g(st->m);
            // A positive result is a time in microseconds: 2000 allows up to 2 ms. Zero or a
            // negative result means no wait. Drivers are told one at a time, so their waits add
            // up.
            if (r > 0) {
                uint64_t deadline = Clock::now() + uint64_t(r) * kNsPerUs;
                while (std::find(st->pendingDrivers.begin(), st->pendingDrivers.end(), d) !=
                       st->pendingDrivers.end())
                    if (!st->changed.wait(&g, deadline)) break;
            }
            // The entry is still there when no acknowledgement came. It is removed so that a late
            // one cannot be taken for the answer to the next notice.
            auto it = std::find(st->pendingDrivers.begin(), st->pendingDrivers.end(), d);
            if (it != st->pendingDrivers.end()) st->pendingDrivers.erase(it);
        }
        for (IOService* d : drivers) d->release();
    }
};

// Returns true at once if the system already sleeps, and false when there is no root domain or an
// idle sleep was vetoed. Only idle sleep asks for permission; a forced sleep starts with the
// announcement.
bool SystemPower::sleep(bool idleSleep) {
    IOPMrootDomain* root = IOService::getPMRootDomain();
    if (!root) return false;
    IOPMrootDomainState* st = IOKitAccess::pm(root);
    {
        std::lock_guard<std::mutex> g(st->m);
        if (st->asleep) return true;
    }
    bool slept = false;
    onPowerThread([&] {
        if (idleSleep && !SimSystemPowerImpl::tellApps(root, kIOMessageCanSystemSleep, true, true)) {
            SimSystemPowerImpl::tellApps(root, kIOMessageSystemWillNotSleep, false, false);
            return;
        }
        // Waits for answers but cannot be vetoed, so handlers get time to prepare and no more.
        SimSystemPowerImpl::tellApps(root, kIOMessageSystemWillSleep, true, false);
        SimSystemPowerImpl::tellDrivers(root, true, kRootDomainSleepFlags, kIOPMRootDomainSleepState);
        {
            // State and flags change between the two driver notices: a driver reading them in its
            // "will" callback sees the old values, in its "did" callback the new ones. The lock
            // must be free again before the second notice, which takes it.
            std::lock_guard<std::mutex> g(st->m);
            st->state = kIOPMRootDomainSleepState;
            st->capabilities = kRootDomainSleepFlags;
        }
        SimSystemPowerImpl::tellDrivers(root, false, kRootDomainSleepFlags, kIOPMRootDomainSleepState);
        std::lock_guard<std::mutex> g(st->m);
        st->asleep = true;
        // Safe to read in the caller without a lock, because onPowerThread returns only after this
        // function has ended.
        slept = true;
    });
    return slept;
}

// Runs the whole sequence whether or not the system was asleep. onFlags becomes the capability set
// that later registrations are given. No application answers are awaited, but drivers still get
// the time they ask for.
void SystemPower::wake(IOPMPowerFlags onFlags) {
    IOPMrootDomain* root = IOService::getPMRootDomain();
    if (!root) return;
    IOPMrootDomainState* st = IOKitAccess::pm(root);
    onPowerThread([&] {
        SimSystemPowerImpl::tellApps(root, kIOMessageSystemWillPowerOn, false, false);
        SimSystemPowerImpl::tellDrivers(root, true, onFlags, kIOPMRootDomainOnState);
        {
            std::lock_guard<std::mutex> g(st->m);
            st->state = kIOPMRootDomainOnState;
            st->capabilities = onFlags;
            // Cleared before the "did" notices, whereas sleep sets it only after them.
            st->asleep = false;
        }
        SimSystemPowerImpl::tellDrivers(root, false, onFlags, kIOPMRootDomainOnState);
        SimSystemPowerImpl::tellApps(root, kIOMessageSystemHasPoweredOn, false, false);
    });
}

bool SystemPower::isAsleep() {
    IOPMrootDomain* root = IOService::getPMRootDomain();
    if (!root) return false;
    IOPMrootDomainState* st = IOKitAccess::pm(root);
    std::lock_guard<std::mutex> g(st->m);
    return st->asleep;
}

void SystemPower::setResponseTimeout(uint64_t ns) {
    gResponseTimeout = ns;
}
void SystemPower::setRootDomainPresent(bool present) {
    gRootDomainPresent = present;
}

unsigned SystemPower::interestedDriverCount() {
    bootIOKit();
    IOPMrootDomainState* st = IOKitAccess::pm(gRootDomain);
    std::lock_guard<std::mutex> g(st->m);
    return unsigned(st->interested.size());
}

}  // namespace sim

IOPMrootDomain* IOService::getPMRootDomain() {
    sim::bootIOKit();
    return gRootDomainPresent ? gRootDomain : nullptr;
}

// Keeps an existing state block when called again, so registered drivers survive a second init.
bool IOPMrootDomain::init(OSDictionary* dictionary) {
    if (!super::init(dictionary)) return false;
    if (!m_pm) m_pm = new IOPMrootDomainState;
    setName("IOPMrootDomain");
    return true;
}

void IOPMrootDomain::free() {
    if (m_pm) {
        for (IOService* d : m_pm->interested) d->release();
        delete m_pm;
        m_pm = nullptr;
    }
    super::free();
}

// A driver is listed and retained once however often it registers; each call still returns the
// current capabilities. Null gives 0.
IOPMPowerFlags IOPMrootDomain::registerInterestedDriver(IOService* theDriver) {
    if (!theDriver) return 0;
    std::lock_guard<std::mutex> g(m_pm->m);
    if (std::find(m_pm->interested.begin(), m_pm->interested.end(), theDriver) == m_pm->interested.end()) {
        theDriver->retain();
        m_pm->interested.push_back(theDriver);
    }
    return m_pm->capabilities;
}

IOReturn IOPMrootDomain::deRegisterInterestedDriver(IOService* theDriver) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_pm->m);
        auto it = std::find(m_pm->interested.begin(), m_pm->interested.end(), theDriver);
        if (it != m_pm->interested.end()) {
            m_pm->interested.erase(it);
            found = true;
        }
    }
    if (!found) return kIOReturnNotFound;
    // Done after unlocking, as this can be the driver's last reference and its free code should
    // not run under the lock.
    theDriver->release();
    return IOPMNoErr;
}

IOReturn IOPMrootDomain::acknowledgePowerChange(IOService* whichDriver) {
    std::lock_guard<std::mutex> g(m_pm->m);
    auto it = std::find(m_pm->pendingDrivers.begin(), m_pm->pendingDrivers.end(), whichDriver);
    if (it == m_pm->pendingDrivers.end()) return kIOReturnNotFound;
    m_pm->pendingDrivers.erase(it);
    m_pm->changed.notifyAll();
    return IOPMNoErr;
}

// Zero is refused explicitly, since currentID is also 0 between rounds and would otherwise match.
IOReturn IOPMrootDomain::allowPowerChange(uintptr_t notificationID) {
    std::lock_guard<std::mutex> g(m_pm->m);
    if (notificationID == 0 || notificationID != m_pm->currentID) return kIOReturnBadArgument;
    --m_pm->pendingAnswers;
    m_pm->changed.notifyAll();
    return kIOReturnSuccess;
}

IOReturn IOPMrootDomain::cancelPowerChange(uintptr_t notificationID) {
    std::lock_guard<std::mutex> g(m_pm->m);
    if (notificationID == 0 || notificationID != m_pm->currentID) return kIOReturnBadArgument;
    // A veto ends the wait in tellApps at once, even with other answers outstanding.
    if (m_pm->vetoable) m_pm->vetoed = true;
    --m_pm->pendingAnswers;
    m_pm->changed.notifyAll();
    return kIOReturnSuccess;
}

unsigned long IOPMrootDomain::getPowerState() const {
    std::lock_guard<std::mutex> g(m_pm->m);
    return m_pm->state;
}

IOPMPowerFlags IOPMrootDomain::getCapabilities() const {
    std::lock_guard<std::mutex> g(m_pm->m);
    return m_pm->capabilities;
}
