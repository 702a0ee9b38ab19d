/*
 * Runs the life of services on top of the registry: boot, publication and matching, exclusive
 * opening, messages and termination. bootIOKit builds the planes, the root service and the power
 * root domain once. registerService lists a service and announces it; terminate marks it inactive,
 * takes it off the list and brings down the clients left without an active provider, in two
 * phases. Messages go to retained copies of the client and interest lists, so the list locks are
 * free while callbacks run. Many base methods are plain defaults meant to be overridden.
 */
#include <algorithm>

#include "IOKitPrivate.h"
#include <IOKit/IOLib.h>
#include <sim/Explore.h>
#include <sim/IOKitKernel.h>

OSDefineMetaClassAndStructors(IOService, IORegistryEntry)
    OSDefineMetaClassAndAbstractStructors(IONotifier, OSObject)
        OSDefineMetaClassAndAbstractStructors(IOKitNotifier, IONotifier)
            OSDefineMetaClassAndStructors(IOServiceInterestNotifier, IOKitNotifier)

                namespace {
    // Notifiers whose handler runs on this thread: remove() from inside a
    // handler must not wait for itself.
    sim::ThreadLocal<std::vector<const IOKitNotifier*>> tDelivering;

    // Interest lists and the notifiers' owner pointers.
    std::mutex& interestLock() {
        static std::mutex* m = new std::mutex;
        return *m;
    }

    // One symbol object per name, so symbols obtained here can be compared by pointer, as
    // copyInterests does with interest types.
    struct SymbolTable {
        std::mutex m;
        std::map<std::string, const OSSymbol*> symbols;  // permanent
    };
    SymbolTable& symbolTable() {
        static SymbolTable* t = new SymbolTable;
        return *t;
    }

    // Services that are published and not yet terminated; each has one reference from this list.
    struct RegisteredList {
        std::mutex m;
        std::vector<IOService*> services;  // retained
    };
    RegisteredList& registered() {
        static RegisteredList* r = new RegisteredList;
        return *r;
    }

    IOService* gServiceRoot = nullptr;

    // One termination: the outermost terminate collects every victim, then runs
    // the second phase for all of them, clients first.
    struct TerminationBatch {
        std::vector<IOService*> victims;  // retained
    };
    // Null when this thread is not terminating anything. Otherwise it points to the batch on the
    // stack of the outermost terminate, which nested calls add to.
    sim::ThreadLocal<TerminationBatch*> tBatch;

}  // namespace

// The table keeps its reference for good, so callers may store the result without retaining it.
const OSSymbol* IOServiceSymbol(const char* name) {
    if (!name) return nullptr;
    SymbolTable& t = symbolTable();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.symbols.find(name);
    if (it != t.symbols.end()) return it->second;
    const OSSymbol* s = OSSymbol::withCString(name);
    t.symbols[name] = s;
    return s;
}

// --- boot

namespace sim {

IOPMrootDomain* makeRootDomain();  // IOPMrootDomain.cpp

IOService* serviceRoot() {
    return gServiceRoot;
}

void bootIOKit() {
    static std::atomic<bool> done{false};
    static std::mutex m;
    // Marks the thread that is doing the boot. makeRootDomain calls registerService, which calls
    // bootIOKit again; without this flag the thread would lock m twice and hang.
    static sim::ThreadLocal<bool> booting;
    if (done.load(std::memory_order_acquire) || *booting) return;
    std::lock_guard<std::mutex> g(m);
    // A thread that waited on m while another one booted finds the work finished here.
    if (done.load()) return;
    *booting = true;
    IORegistryEntry::makePlane(kIOServicePlane);
    IORegistryEntry::makePlane(kIOPowerPlane);
    IORegistryEntry::makePlane(kIOUSBPlane);
    for (const char* name :
         {kIOGeneralInterest, kIOBusyInterest, kIOAppPowerStateInterest, kIOPriorityPowerStateInterest,
          kIOPublishNotification, kIOFirstPublishNotification, kIOMatchedNotification,
          kIOFirstMatchNotification, kIOTerminatedNotification, kIODefaultMatchCategoryKey})
        IOServiceSymbol(name);
    IOService* root = new IOService;
    root->init(nullptr);
    root->setName("Root");
    // Must be set before makeRootDomain, which attaches the domain to serviceRoot().
    gServiceRoot = root;
    makeRootDomain();
    *booting = false;
    // Stored last with release order, so a thread that passes the quick test above sees everything
    // that boot has built.
    done.store(true, std::memory_order_release);
}

unsigned registeredServiceCount() {
    std::lock_guard<std::mutex> g(registered().m);
    return unsigned(registered().services.size());
}

void addRegisteredService(IOService* service) {
    std::lock_guard<std::mutex> g(registered().m);
    auto& v = registered().services;
    // A service is listed, and retained, only once.
    if (std::find(v.begin(), v.end(), service) != v.end()) return;
    service->retain();
    v.push_back(service);
}

void removeRegisteredService(IOService* service) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(registered().m);
        auto& v = registered().services;
        auto it = std::find(v.begin(), v.end(), service);
        if (it != v.end()) {
            v.erase(it);
            found = true;
        }
    }
    // Must come after unlocking: if this is the last reference, IOService::free calls this
    // function again and would block on the same lock.
    if (found) service->release();
}

OSArray* copyRegisteredServices() {
    PlatformAllocations books;
    OSArray* out = OSArray::withCapacity(8);
    std::lock_guard<std::mutex> g(registered().m);
    for (IOService* s : registered().services) out->setObject(s);
    return out;
}

// A null type selects every notifier. Each one returned is retained, and the caller must release
// it after use.
std::vector<IOServiceInterestNotifier*> copyInterests(IOService* service, const OSSymbol* type) {
    std::vector<IOServiceInterestNotifier*> out;
    IORegistryEntryState* st = IOKitAccess::state(service);
    std::lock_guard<std::mutex> g(interestLock());
    for (IOServiceInterestNotifier* n : st->interests) {
        if (type && n->type != type) continue;
        n->retain();
        out.push_back(n);
    }
    return out;
}

}  // namespace sim

// --- notifiers

bool IOKitNotifier::beginDelivery() {
    std::lock_guard<std::mutex> g(m_lock);
    // A removed or disabled notifier gets no call. When this returns true, endDelivery must follow
    // on the same thread, or remove() would wait for ever.
    if (m_removed || !m_enabled) return false;
    ++m_inFlight;
    tDelivering->push_back(this);
    return true;
}

void IOKitNotifier::endDelivery() {
    std::lock_guard<std::mutex> g(m_lock);
    // Searches from the back so that nested deliveries of one notifier end innermost first. For
    // [A, B, A] the reverse search stops at the last A, and next(it).base() is the forward
    // iterator to that same element.
    auto it = std::find(tDelivering->rbegin(), tDelivering->rend(), this);
    if (it != tDelivering->rend()) tDelivering->erase(std::next(it).base());
    if (--m_inFlight == 0) m_idle.notifyAll();
}

bool IOKitNotifier::isRemoved() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_removed;
}

void IOKitNotifier::remove() {
    bool first = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Only the first caller continues, so the registrant's reference is dropped once. From
        // here beginDelivery refuses, and the count in flight can only fall.
        if (!m_removed) first = m_removed = true;
    }
    if (!first) return;
    unlink();
    // The handler's own call is part of m_inFlight, so waiting for zero from inside it would never
    // end.
    bool fromOwnHandler = std::find(tDelivering->begin(), tDelivering->end(), this) != tDelivering->end();
    if (!fromOwnHandler) {
        // After this wait no handler is running, and the registrant may free its target and ref.
        // That does not hold for a remove() made inside the handler, which is still on the stack.
        std::unique_lock<std::mutex> g(m_lock);
        while (m_inFlight > 0) m_idle.wait(&g);
    }
    release();  // the registrant's reference
}

// Returns the previous setting for enable(), which lets pairs nest: the outer disable gives true,
// the inner false, and handing each value back leaves the notifier enabled only after the outer
// enable.
bool IOKitNotifier::disable() {
    std::lock_guard<std::mutex> g(m_lock);
    bool was = m_enabled;
    m_enabled = false;
    return was;
}

void IOKitNotifier::enable(bool was) {
    std::lock_guard<std::mutex> g(m_lock);
    m_enabled = was;
}

IOReturn IOServiceInterestNotifier::call(UInt32 messageType, IOService* provider, void* argument,
                                         vm_size_t argSize) {
    // The caller must hold its own reference, because the handler may remove the notifier and
    // endDelivery still uses it afterwards. No notifier lock is held during the call.
    if (!handler || !beginDelivery()) return kIOReturnNotReady;
    IOReturn r = handler(target, ref, messageType, provider, argument, argSize);
    endDelivery();
    return r;
}

void IOServiceInterestNotifier::unlink() {
    bool listed = false;
    {
        std::lock_guard<std::mutex> g(interestLock());
        // Null once the service has been freed. In that case IOService::free has already dropped
        // the list's reference, so it is not released twice.
        if (owner) {
            auto& v = sim::IOKitAccess::state(owner)->interests;
            auto it = std::find(v.begin(), v.end(), this);
            if (it != v.end()) {
                v.erase(it);
                listed = true;
            }
            owner = nullptr;
        }
    }
    if (listed) release();
}

void IOServiceInterestNotifier::free() {
    if (type) type->release();
    type = nullptr;
    super::free();
}

// --- life cycle

bool IOService::init(OSDictionary* dictionary) {
    return super::init(dictionary);
}

void IOService::free() {
    sim::removeRegisteredService(this);
    std::vector<IOServiceInterestNotifier*> orphans;
    if (IORegistryEntryState* st = m_state) {
        std::lock_guard<std::mutex> g(interestLock());
        // Emptying the list and clearing the owners under one lock means that a later remove()
        // never touches the dead service. The registrants still hold their own references and must
        // still call remove().
        orphans.swap(st->interests);
        for (IOServiceInterestNotifier* n : orphans) n->owner = nullptr;
    }
    for (IOServiceInterestNotifier* n : orphans) n->release();
    super::free();
}

IOService* IOService::probe(IOService*, SInt32*) {
    return this;
}

bool IOService::start(IOService*) {
    // terminate() calls stop() only if this flag is set, so an overriding start() needs to call
    // the base version to get its stop().
    state()->started = true;
    return true;
}

void IOService::stop(IOService*) {}

// An inactive provider is refused, so nothing new is hung below a service that is going away.
bool IOService::attach(IOService* provider) {
    if (!provider || provider->isInactive()) return false;
    return attachToParent(provider, gIOServicePlane);
}

void IOService::detach(IOService* provider) {
    detachFromParent(provider, gIOServicePlane);
}

bool IOService::isInactive() const {
    return state()->inactive.load();
}

IOService* IOService::getServiceRoot() {
    sim::bootIOKit();
    return gServiceRoot;
}

// Borrowed, and null if the first parent is not an IOService.
IOService* IOService::getProvider() const {
    return OSDynamicCast(IOService, getParentEntry(gIOServicePlane));
}
IOService* IOService::getClient() const {
    return OSDynamicCast(IOService, getChildEntry(gIOServicePlane));
}
OSIterator* IOService::getProviderIterator() const {
    return getParentIterator(gIOServicePlane);
}
OSIterator* IOService::getClientIterator() const {
    return getChildIterator(gIOServicePlane);
}

bool IOService::matchPropertyTable(OSDictionary*, SInt32*) {
    return true;
}

void IOService::registerService(IOOptionBits) {
    sim::bootIOKit();
    IORegistryEntryState* st = state();
    if (st->inactive) return;
    // Keeps the service alive through the callbacks below, which may terminate it and drop other
    // references.
    retain();
    // exchange returns the old value, so the two "first" notices go out once in the service's
    // life; a repeated call runs matching and sends only the other two.
    bool first = !st->firstPublished.exchange(true);
    if (!st->registered.exchange(true)) sim::addRegisteredService(this);
    if (first) {
        sim::deliverMatchingNotifications(gIOFirstPublishNotification, this);
        sim::deliverMatchingNotifications(gIOFirstMatchNotification, this);
    }
    sim::runDriverMatching(this);
    // Matching may have started a driver that terminated this service, so the state is tested
    // again.
    if (!isInactive()) {
        sim::deliverMatchingNotifications(gIOPublishNotification, this);
        sim::deliverMatchingNotifications(gIOMatchedNotification, this);
    }
    release();
}

bool IOService::terminate(IOOptionBits options) {
    IORegistryEntryState* st = state();
    // Of several callers only one sees the old value false and does the work; the others return
    // false.
    if (st->inactive.exchange(true)) return false;
    retain();
    TerminationBatch batch;
    bool outermost = *tBatch == nullptr;
    if (outermost) *tBatch = &batch;
    // The batch's own reference, dropped after the whole second phase, so victims stay valid while
    // the others are processed.
    retain();
    (*tBatch)->victims.push_back(this);

    // Off the list before anyone is told, so that a handler which looks through the registered
    // services no longer finds it.
    sim::removeRegisteredService(this);
    sim::deliverMatchingNotifications(gIOTerminatedNotification, this);
    messageClients(kIOMessageServiceIsTerminated, reinterpret_cast<void*>(uintptr_t(options)));

    // Clients go with their last provider.
    OSArray* clients = copyChildEntries(gIOServicePlane);
    for (unsigned i = 0; i < clients->getCount(); ++i) {
        IOService* client = OSDynamicCast(IOService, clients->getObject(i));
        if (!client || client->isInactive()) continue;
        OSArray* providers = client->copyParentEntries(gIOServicePlane);
        // A client below A and B survives the end of A while B is active, and goes when B is
        // terminated. This service already counts as inactive here.
        bool orphaned = true;
        for (unsigned j = 0; j < providers->getCount(); ++j) {
            IOService* p = OSDynamicCast(IOService, providers->getObject(j));
            if (p && !p->isInactive()) orphaned = false;
        }
        providers->release();
        // The nested terminate finds tBatch set, so it only joins the batch and leaves the second
        // phase to the outermost call.
        if (orphaned) terminateClient(client, options | kIOServiceRecursing);
    }
    clients->release();

    // The batch pointer is cleared first, so a terminate made by one of the callbacks below opens
    // its own batch and does not grow the vector being walked. A client joins only after all its
    // providers are inactive, so the reverse order is right: victims [provider, driver, client]
    // are handled as client, driver, provider.
    if (outermost) {
        *tBatch = nullptr;
        // Second phase, clients before their providers.
        for (auto it = batch.victims.rbegin(); it != batch.victims.rend(); ++it) {
            IOService* victim = *it;
            // Copied once for all steps, because finalize detaches the victim from these
            // providers.
            OSArray* providers = victim->copyParentEntries(gIOServicePlane);
            for (unsigned j = 0; j < providers->getCount(); ++j)
                if (IOService* p = OSDynamicCast(IOService, providers->getObject(j)))
                    victim->willTerminate(p, options);
            for (unsigned j = 0; j < providers->getCount(); ++j) {
                if (IOService* p = OSDynamicCast(IOService, providers->getObject(j))) {
                    bool defer = false;
                    victim->didTerminate(p, options, &defer);
                }
            }
            // Only a service that was started is stopped, and the exchange prevents a second round
            // of stops.
            if (sim::IOKitAccess::state(victim)->started.exchange(false)) {
                for (unsigned j = 0; j < providers->getCount(); ++j)
                    if (IOService* p = OSDynamicCast(IOService, providers->getObject(j))) victim->stop(p);
            }
            providers->release();
            victim->finalize(options);
            sim::forgetInterestedDriver(victim);
        }
        for (auto it = batch.victims.rbegin(); it != batch.victims.rend(); ++it) (*it)->release();
    }
    release();
    return true;
}

bool IOService::terminateClient(IOService* client, IOOptionBits options) {
    return client ? client->terminate(options) : false;
}

bool IOService::willTerminate(IOService*, IOOptionBits) {
    return true;
}

bool IOService::didTerminate(IOService*, IOOptionBits, bool* defer) {
    if (defer) *defer = false;
    return true;
}

// Drops the links to the providers and the references that go with them. An override should call
// this version, or the service stays attached.
bool IOService::finalize(IOOptionBits) {
    state()->finalized = true;
    OSArray* providers = copyParentEntries(gIOServicePlane);
    for (unsigned i = 0; i < providers->getCount(); ++i)
        if (IOService* p = OSDynamicCast(IOService, providers->getObject(i))) detach(p);
    providers->release();
    return true;
}

// --- open and close

bool IOService::open(IOService* forClient, IOOptionBits options, void* arg) {
    if (!forClient || isInactive()) return false;
    IORegistryEntryState* st = state();
    IOService* owner = nullptr;
    bool ok;
    {
        std::lock_guard<std::mutex> g(st->serviceLock);
        ok = handleOpen(forClient, options, arg);
        if (!ok) {
            owner = st->openOwner;
            // The messages below are sent after unlocking, when the owner could already have
            // closed and gone.
            if (owner) owner->retain();
        }
    }
    if (ok) return true;
    // With seize the owner is asked to close and the open is tried once more. The lock must be
    // free meanwhile, since the owner's close() takes it. Without seize the owner is only informed
    // and the open fails.
    if (owner && (options & kIOServiceSeize)) {
        messageClient(kIOMessageServiceIsRequestingClose, owner, reinterpret_cast<void*>(uintptr_t(options)));
        std::lock_guard<std::mutex> g(st->serviceLock);
        ok = handleOpen(forClient, options, arg);
    } else if (owner) {
        messageClient(kIOMessageServiceIsAttemptingOpen, owner, forClient);
    }
    if (!ok) {
        std::lock_guard<std::mutex> g(st->serviceLock);
        // Remembered so that close() tells the clients that a new attempt may now succeed.
        st->openAttempted = true;
    }
    if (owner) owner->release();
    return ok;
}

void IOService::close(IOService* forClient, IOOptionBits options) {
    IORegistryEntryState* st = state();
    bool wasClosed = false, attempted = false;
    {
        std::lock_guard<std::mutex> g(st->serviceLock);
        // A caller that does not hold the service open changes nothing.
        if (forClient && handleIsOpen(forClient)) {
            handleClose(forClient, options);
            wasClosed = true;
            attempted = st->openAttempted;
            st->openAttempted = false;
        }
    }
    // Sent only if some open failed since the last close, and after unlocking, so a client can
    // call open() from its message handler.
    if (wasClosed && attempted) messageClients(kIOMessageServiceWasClosed, forClient);
}

bool IOService::isOpen(const IOService* forClient) const {
    IORegistryEntryState* st = state();
    std::lock_guard<std::mutex> g(st->serviceLock);
    return handleIsOpen(forClient);
}

// Called with the service lock held.
bool IOService::handleOpen(IOService* forClient, IOOptionBits, void*) {
    IORegistryEntryState* st = state();
    if (!st->openOwner) {
        st->openOwner = forClient;
        return true;
    }
    return st->openOwner == forClient;
}

void IOService::handleClose(IOService* forClient, IOOptionBits) {
    IORegistryEntryState* st = state();
    if (st->openOwner == forClient) st->openOwner = nullptr;
}

// A null client asks whether anyone has the service open.
bool IOService::handleIsOpen(const IOService* forClient) const {
    IORegistryEntryState* st = state();
    return forClient ? st->openOwner == forClient : st->openOwner != nullptr;
}

// --- messages and interest

IOReturn IOService::message(UInt32, IOService*, void*) {
    return kIOReturnUnsupported;
}

IOReturn IOService::messageClient(UInt32 messageType, OSObject* client, void* messageArgument,
                                  vm_size_t argSize) {
    if (IOService* service = OSDynamicCast(IOService, client)) {
        // An opener that has gone from the registry hears nothing.
        if (!isChild(service, gIOServicePlane)) return kIOReturnNotAttached;
        return service->message(messageType, this, messageArgument);
    }
    if (auto* n = OSDynamicCast(IOServiceInterestNotifier, client))
        return n->call(messageType, this, messageArgument, argSize);
    return kIOReturnBadArgument;
}

// Service clients hear the message first, then the general-interest handlers. Their results are
// ignored and success is returned in each case.
IOReturn IOService::messageClients(UInt32 type, void* argument, vm_size_t argSize) {
    // A receiver may drop what would be the last reference to this service.
    retain();
    OSArray* clients = copyChildEntries(gIOServicePlane);
    for (unsigned i = 0; i < clients->getCount(); ++i)
        if (IOService* c = OSDynamicCast(IOService, clients->getObject(i))) c->message(type, this, argument);
    clients->release();
    for (IOServiceInterestNotifier* n : sim::copyInterests(this, gIOGeneralInterest)) {
        n->call(type, this, argument, argSize);
        n->release();
    }
    release();
    return kIOReturnSuccess;
}

IONotifier* IOService::registerInterest(const OSSymbol* typeOfInterest, IOServiceInterestHandler handler,
                                        void* target, void* ref) {
    sim::bootIOKit();
    if (!typeOfInterest || !handler || isInactive()) return nullptr;
    IOServiceInterestNotifier* n = new IOServiceInterestNotifier;
    if (!n) return nullptr;
    if (!n->init()) {
        n->release();
        return nullptr;
    }
    n->type = typeOfInterest;
    typeOfInterest->retain();
    n->handler = handler;
    n->target = target;
    n->ref = ref;
    // Not retained, so an interest does not keep the service alive; IOService::free clears it.
    n->owner = this;
    n->retain();  // the list's reference
    {
        std::lock_guard<std::mutex> g(interestLock());
        state()->interests.push_back(n);
    }
    // The caller owns the creation reference and gives it up through remove(), not release().
    return n;
}

// --- user clients (the base refuses; IOUserClient.cpp extends the
// five-argument form)

IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                  IOUserClient** handler) {
    if (!handler) return kIOReturnBadArgument;
    // The class to create is named by a property of this service. Without a string there, the
    // four-argument form decides.
    OSObject* named = copyProperty(kIOUserClientClassKey);
    OSString* cls = OSDynamicCast(OSString, named);
    if (!cls) {
        OSSafeReleaseNULL(named);
        return newUserClient(owningTask, securityID, type, handler);
    }
    OSObject* made = OSMetaClass::allocClassWithName(cls->getCStringNoCopy());
    named->release();
    // A class that exists but is not a user client is released and reported as unsupported, just
    // like an unknown name.
    IOUserClient* client = OSDynamicCast(IOUserClient, made);
    if (!client) {
        OSSafeReleaseNULL(made);
        return kIOReturnUnsupported;
    }
    if (!client->initWithTask(owningTask, securityID, type, properties)) {
        client->release();
        return kIOReturnBadArgument;
    }
    if (!client->attach(this)) {
        client->release();
        return kIOReturnUnsupported;
    }
    if (!client->start(this)) {
        // The base start() may have set the flag before the derived one failed; clearing it avoids
        // a stop() for a start that did not succeed. Detaching then drops the link's references
        // and the release drops the creation reference, which on success goes to the caller.
        sim::IOKitAccess::state(client)->started = false;
        client->detach(this);
        client->release();
        return kIOReturnUnsupported;
    }
    *handler = client;
    return kIOReturnSuccess;
}

IOReturn IOService::newUserClient(task_t, void*, UInt32, IOUserClient**) {
    return kIOReturnUnsupported;
}

// --- power (root domain overrides)

IOPMPowerFlags IOService::registerInterestedDriver(IOService*) {
    return 0;
}
IOReturn IOService::deRegisterInterestedDriver(IOService*) {
    return kIOReturnUnsupported;
}
IOReturn IOService::acknowledgePowerChange(IOService*) {
    return IOPMNoErr;
}
// The answer counts as given at once, so the root domain does not wait for a service that leaves
// this method alone.
IOReturn IOService::powerStateWillChangeTo(IOPMPowerFlags, unsigned long, IOService*) {
    return kIOPMAckImplied;
}
IOReturn IOService::powerStateDidChangeTo(IOPMPowerFlags, unsigned long, IOService*) {
    return kIOPMAckImplied;
}
