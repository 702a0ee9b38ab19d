// The kernel's end of user-space IOKit: names, ports, user notifications and
// the calls behind IOKitLib.
#include <sim/IOKitServer.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "IOKitPrivate.h"
#include <sim/IOKitKernel.h>
#include <sim/Task.h>

namespace sim::iokit {
namespace {

// The largest message argument copied to user space.
constexpr vm_size_t kMaxMessageArgument = 4096;
// The largest structure one method call carries each way.
constexpr size_t kMaxStructure = 64u << 20;
// Applies to each direction separately. connectMethod sizes its two stack arrays by it, so the
// caller's counts must be checked against it before anything is copied.
constexpr uint32_t kMaxScalars = 16;

}  // namespace
}  // namespace sim::iokit

// --- objects that exist only for user space

// A notification user space holds by name; releasing the last name ends it.
class IOUserNotification : public OSIterator {
    OSDeclareAbstractStructors(IOUserNotification);
    typedef OSIterator super;

  public:
    // A notification hands out what is queued and keeps no list to rewind, so iteratorReset leaves
    // it as it is.
    void reset() override {}
    bool isValid() override { return true; }
    // Default for notifications that queue nothing themselves; iteratorNext then returns 0 for
    // them.
    OSObject* getNextObject() override { return nullptr; }
    // Called by finalRelease after the name has left the table and before the kernel reference is
    // dropped. It must run without the name table locked, because an override may release further
    // names.
    virtual void userReleased() = 0;

    // Shared ownership keeps the port usable for a handler that is still running, whoever else has
    // let go of it.
    std::shared_ptr<sim::iokit::Port> port;
    void* callback = nullptr;
    void* refcon = nullptr;
    // A copy of this pointer travels in each message posted. Setting the flag to false in
    // userReleased thus also marks messages that already sit in the port's queue as belonging to a
    // notification that has ended.
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
    // Null until registration has succeeded and again after userReleased, which therefore tests it
    // first.
    IONotifier* notifier = nullptr;
};

// Services published or terminated: queued in the notification, which is the
// iterator user space drains. A message goes out only when the iterator was
// drained (armed) before.
class IOServiceUserNotification : public IOUserNotification {
    OSDeclareDefaultStructors(IOServiceUserNotification);
    typedef IOUserNotification super;

  public:
    // The target is a bare pointer to the notification. It stays valid because userReleased
    // removes the notifier before finalRelease drops the table's reference.
    static bool handler(void* target, void*, IOService* service, IONotifier*) {
        static_cast<IOServiceUserNotification*>(target)->add(service);
        return true;
    }

    // Queues a service and sends at most one message per drain. With m_armed true, three services
    // arriving in a row give one message: the first clears m_armed, the other two are only queued.
    // User space then takes three objects, and the fourth call finds the queue empty and arms it
    // again.
    void add(IOService* service) {
        bool send;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // A handler can still get here while userReleased is under way; nothing may be queued
            // from then on.
            if (m_released) return;
            // getNextIndexOfObject yields unsigned(-1) when the service is absent, so one that is
            // still waiting to be drained is not queued twice.
            if (m_pending->getNextIndexOfObject(service, 0) == unsigned(-1)) m_pending->setObject(service);
            // Reading and clearing the flag under one lock lets just one of several concurrent
            // calls send the message.
            send = m_armed;
            m_armed = false;
        }
        // The rest runs without m_lock: post() calls the port's wakeup on this thread, and that
        // may come back to drain this iterator.
        if (!send) return;
        sim::iokit::Message msg;
        msg.kind = sim::iokit::Message::Kind::Matching;
        msg.callback = callback;
        msg.refcon = refcon;
        // The receiver gets the iterator's own name and fetches the services through iteratorNext.
        msg.object = self;
        msg.live = live;
        port->post(std::move(msg));
    }

    // Returns a borrowed object, as iterators do. m_last holds the reference that keeps it alive
    // until the next call or free(), so a caller that wants it longer must retain it, as
    // iteratorNext does.
    OSObject* getNextObject() override {
        OSObject* previous;
        OSObject* next = nullptr;
        {
            std::lock_guard<std::mutex> g(m_lock);
            previous = m_last;
            m_last = nullptr;
            if (m_pending->getCount() == 0) {
                m_armed = true;  // drained: the next service sends a message
            } else {
                next = m_pending->getObject(0);
                // Must come before removeObject, which drops the array's reference and could
                // otherwise free the service.
                next->retain();
                m_pending->removeObject(0);
                m_last = next;  // kept until the next call
            }
        }
        // Released after the lock is dropped, since this may be the last reference and would then
        // run the service's own teardown. It is null on the first call.
        OSSafeReleaseNULL(previous);
        return next;
    }

    // First bars add() from queuing, then marks posted messages as dead, then removes the
    // notifier.
    void userReleased() override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_released = true;
        }
        *live = false;
        // Called without m_lock: remove() waits for handlers running on other threads, and those
        // need m_lock in add(), so holding it here would deadlock.
        if (notifier) notifier->remove();
        notifier = nullptr;
    }

    bool init() override {
        if (!super::init()) return false;
        m_pending = OSArray::withCapacity(4);
        return true;
    }

    // Name of this notification in the port's task. It must be set before the notifier is
    // registered, because add() puts it into the message.
    sim::iokit::Name self = 0;

  protected:
    // Also covers an iterator abandoned halfway: services still queued go with the array, and the
    // one handed out last goes with m_last.
    void free() override {
        OSSafeReleaseNULL(m_pending);
        OSSafeReleaseNULL(m_last);
        super::free();
    }

  private:
    std::mutex m_lock;
    OSArray* m_pending = nullptr;
    // Holds one reference to the object returned last, or is null.
    OSObject* m_last = nullptr;
    // Starts false, so services that arrive before user space has drained the iterator once are
    // queued without a message.
    bool m_armed = false;
    // Set once by userReleased and not reset.
    bool m_released = false;
};

// A service's interest messages, copied to the port.
class IOServiceMessageUserNotification : public IOUserNotification {
    OSDeclareDefaultStructors(IOServiceMessageUserNotification);
    typedef IOUserNotification super;

  public:
    // Turns one kernel interest message into one port message. It answers kIOReturnSuccess at
    // once, except for the two sleep messages on a system power registration, where
    // kIOReturnNotReady tells the sender that the answer comes later.
    static IOReturn handler(void* target, void*, UInt32 type, IOService*, void* argument, vm_size_t argSize) {
        auto* self = static_cast<IOServiceMessageUserNotification*>(target);
        if (self->port->isClosed()) return kIOReturnSuccess;  // nobody is left to answer
        sim::iokit::Message msg;
        msg.kind = sim::iokit::Message::Kind::Interest;
        msg.callback = self->callback;
        msg.refcon = self->refcon;
        msg.object = self->serviceName;
        msg.messageType = type;
        msg.live = self->live;
        // The size decides how the argument travels. With a size and a pointer the bytes are
        // copied, cut at kMaxMessageArgument: 5000 bytes arrive as 4096. Otherwise the pointer's
        // value itself is passed as a number and is not dereferenced.
        if (argSize && argument) {
            auto* bytes = static_cast<const uint8_t*>(argument);
            msg.argument.assign(bytes, bytes + std::min(argSize, sim::iokit::kMaxMessageArgument));
            msg.argumentCopied = true;
        } else {
            msg.argumentValue = reinterpret_cast<uintptr_t>(argument);
        }
        // Posted before the return value is chosen, so that an application asked to answer a sleep
        // message has that message in its queue.
        self->port->post(std::move(msg));
        // An application answers sleep questions with IOAllowPowerChange.
        if (self->systemPower && (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep))
            return kIOReturnNotReady;
        return kIOReturnSuccess;
    }

    // The notifier goes first: the handler reads serviceName, and once remove() has returned no
    // other thread is in it.
    void userReleased() override {
        *live = false;
        if (notifier) notifier->remove();
        notifier = nullptr;
        // When the task has died, taskDied has already taken the task's names out of the table.
        // The call then finds nothing and returns KERN_INVALID_NAME, and the service's reference
        // is dropped by taskDied's own loop.
        if (serviceName) sim::iokit::objectRelease(serviceName);
        serviceName = 0;
    }

    sim::iokit::Name serviceName = 0;  // one user reference, in the port's task
    // Set when the registration is for kIOAppPowerStateInterest; only then does the handler leave
    // sleep messages unanswered.
    bool systemPower = false;
};

// The connection that IORegisterForSystemPower hands out for the answers.
class IOPMrootDomainUserClient : public IOUserClient {
    OSDeclareDefaultStructors(IOPMrootDomainUserClient);
    typedef IOUserClient super;

  public:
    // Closing has no other state to undo, so the client just terminates itself.
    IOReturn clientClose() override {
        terminate();
        return kIOReturnSuccess;
    }
};

OSDefineMetaClassAndAbstractStructors(IOUserNotification, OSIterator)
    OSDefineMetaClassAndStructors(IOServiceUserNotification, IOUserNotification)
        OSDefineMetaClassAndStructors(IOServiceMessageUserNotification, IOUserNotification)
            OSDefineMetaClassAndStructors(IOPMrootDomainUserClient, IOUserClient)

                namespace sim::iokit {
    namespace {

    // --- names

    struct Entry {
        OSObject* object;  // one kernel reference
        // Stored for comparison and as half of the byObject key; the table takes no reference to
        // the task.
        task_t task;
        // References user space holds on the name, separate from the kernel's count on the object.
        // The entry leaves the table when this reaches zero.
        int urefs;
    };

    // The two maps mirror each other and must change together under m. byObject makes a task see
    // one name per object, while the same object has a different name in each task that holds it.
    struct NameTable {
        std::mutex m;
        std::map<Name, Entry> byName;
        std::map<std::pair<task_t, OSObject*>, Name> byObject;
        // Names rise by 4 from here (0x1003, 0x1007, 0x100b) and are not recycled on release, so a
        // stale name does not come to mean a newer object. 0 is left free to mean "no object".
        Name next = 0x1003;
    };
    // Allocated on first use and not deleted, so it remains usable while other static objects are
    // destroyed at exit.
    NameTable& names() {
        static NameTable* t = new NameTable;
        return *t;
    }

    // Holds bare pointers. Port's constructor adds itself and its destructor removes itself under
    // m, so a pointer found here while m is held is a live port.
    struct PortList {
        std::mutex m;
        std::vector<Port*> ports;
    };
    PortList& ports() {
        static PortList* p = new PortList;
        return *p;
    }

    void taskDied(task_t task);

    // Called from both places that create per-task state, insert() and Port's constructor, so the
    // observer is in place before there is anything to clean up. call_once keeps it to a single
    // registration.
    void watchTasks() {
        static std::once_flag once;
        std::call_once(once, [] { sim::addTaskDeathObserver(taskDied); });
    }

    // Names `object` in `task`, taking over the caller's reference.
    Name insert(task_t task, OSObject* object) {
        // Null passes through as name 0, which lets callers hand over a result without testing it.
        if (!object) return 0;
        watchTasks();
        NameTable& t = names();
        bool known = false;
        Name name;
        {
            std::lock_guard<std::mutex> g(t.m);
            auto key = std::make_pair(task, object);
            auto it = t.byObject.find(key);
            if (it != t.byObject.end()) {
                name = it->second;
                // The object already has a name in this task, so only the user count rises. Naming
                // an object twice gives the same name with urefs 2, while the table still holds
                // one kernel reference.
                ++t.byName[name].urefs;
                known = true;
            } else {
                name = t.next;
                t.next += 4;
                t.byName[name] = Entry{object, task, 1};
                t.byObject[key] = name;
            }
        }
        // The table keeps one reference per entry, so the second one handed in is surplus. It is
        // dropped after unlocking because a release can run the object's teardown, which may use
        // names itself.
        if (known) object->release();
        return name;
    }

    // The object named, with a reference for the caller.
    OSObject* lookup(Name name) {
        NameTable& t = names();
        std::lock_guard<std::mutex> g(t.m);
        auto it = t.byName.find(name);
        if (it == t.byName.end()) return nullptr;
        // Retained while the table is still locked; otherwise another thread could release the
        // last name and free the object between the find and the retain.
        it->second.object->retain();
        return it->second.object;
    }

    template <class T>
    T* lookupAs(Name name) {
        // On success the caller owns the reference from lookup(). An unknown name and an object of
        // another class both give null, and in the second case the reference is given back here.
        OSObject* o = lookup(name);
        T* t = OSDynamicCast(T, o);
        if (!t) OSSafeReleaseNULL(o);
        return t;
    }

    // Null when the name is unknown. Takes no reference to the task.
    task_t taskOf(Name name) {
        NameTable& t = names();
        std::lock_guard<std::mutex> g(t.m);
        auto it = t.byName.find(name);
        return it == t.byName.end() ? nullptr : it->second.task;
    }

    // A connection that ends without IOServiceClose hears clientDied once.
    void connectionGone(IOUserClient* client) {
        // Shared by the two ways a connection ends unasked: its last name in a task is released,
        // or its owner dies.
        IOUserClientState* uc = IOKitAccess::uc(client);
        std::vector<IOMemoryMap*> maps;
        {
            std::lock_guard<std::mutex> g(uc->m);
            // Skips clients that were not opened for user space and those already closed. Testing
            // and setting closed under one lock means that a racing close and task death lead to
            // either clientClose or clientDied, not both.
            if (!uc->opened || uc->closed) return;
            uc->closed = true;
        }
        // Driver code, so it runs without uc->m. The mappings are still held at this point and are
        // dropped afterwards.
        client->clientDied();
        {
            std::lock_guard<std::mutex> g(uc->m);
            maps.swap(uc->maps);
        }
        for (IOMemoryMap* map : maps) map->release();
    }

    // Ends an object whose entry has already been removed from the table. The caller must not hold
    // the table's lock, since userReleased can come back through objectRelease. The reference is
    // dropped last, so the object outlives both calls before it.
    void finalRelease(OSObject* object) {
        if (auto* n = OSDynamicCast(IOUserNotification, object)) n->userReleased();
        if (auto* c = OSDynamicCast(IOUserClient, object)) connectionGone(c);
        object->release();
    }

    // Works in three steps: close the ports so that handlers stop posting, end the connections and
    // mappings, then drop the names. Closing first also makes the interest handler answer for the
    // dead task at once instead of leaving sleep waiting for it.
    void taskDied(task_t task) {
        {
            // Holding the list's lock throughout keeps each Port alive while it is closed, because
            // ~Port needs the same lock. The order is list lock first, then the port's own.
            std::lock_guard<std::mutex> g(ports().m);
            for (Port* p : ports().ports)
                if (p->task() == task) p->close();
        }
        // Every connection the task owned, wherever it is named.
        std::vector<IOUserClient*> clients;
        {
            NameTable& t = names();
            std::lock_guard<std::mutex> g(t.m);
            // Clients named by any task are gathered, as the owner can differ from the task
            // holding the name. They are retained and handled after unlocking, because clientDied
            // may call into the name table. One named in two tasks appears twice, which does no
            // harm: connectionGone acts once.
            for (auto& [name, e] : t.byName)
                if (auto* c = OSDynamicCast(IOUserClient, e.object)) {
                    c->retain();
                    clients.push_back(c);
                }
        }
        for (IOUserClient* c : clients) {
            IOUserClientState* uc = IOKitAccess::uc(c);
            bool owned;
            {
                std::lock_guard<std::mutex> g(uc->m);
                owned = uc->owningTask == task;
            }
            if (owned) connectionGone(c);
            // Its mappings into the dead task go with it.
            std::vector<IOMemoryMap*> gone;
            {
                std::lock_guard<std::mutex> g(uc->m);
                // Moves the mappings to keep to the front and leaves the dead task's behind them.
                // With A and C in the dead task and B in another, A B C becomes B | A C; A and C
                // are released and B stays with the connection.
                auto keep = std::stable_partition(uc->maps.begin(), uc->maps.end(), [&](IOMemoryMap* m) {
                    return m->getAddressTask() != task;
                });
                gone.assign(keep, uc->maps.end());
                uc->maps.erase(keep, uc->maps.end());
            }
            // Released after uc->m is dropped, as tearing down a mapping can run driver code.
            for (IOMemoryMap* m : gone) m->release();
            c->release();
        }
        std::vector<OSObject*> dropped;
        {
            NameTable& t = names();
            std::lock_guard<std::mutex> g(t.m);
            for (auto it = t.byName.begin(); it != t.byName.end();) {
                if (it->second.task != task) {
                    ++it;
                    continue;
                }
                // The reverse entry must go first, since its key is read from the entry erased two
                // lines below.
                t.byObject.erase(std::make_pair(task, it->second.object));
                dropped.push_back(it->second.object);
                it = t.byName.erase(it);
            }
        }
        // Runs with the table unlocked and the names already gone, however many user references
        // they had. Notifications and connections end here just as if the task had released them.
        for (OSObject* o : dropped) finalRelease(o);
    }

    // Null for 0, an unknown name or an object that is not a registry entry; otherwise the caller
    // must release the result.
    IORegistryEntry* entryNamed(Name name) {
        return lookupAs<IORegistryEntry>(name);
    }

    }  // namespace

    // --- ports

    Port::Port(task_t task) : m_task(task) {
        // Installed before the port enters the list, so that a death after this point finds an
        // observer.
        watchTasks();
        std::lock_guard<std::mutex> g(ports().m);
        ports().ports.push_back(this);
        // A task that is already dead gets no further death call, so its port starts closed. The
        // test comes after joining the list and under the list's lock: a task that dies just after
        // it is handled by taskDied, which then finds the port. The kernel task is exempt from the
        // test.
        if (!sim::taskAlive(task) && task != sim::kernelTask()) m_closed = true;
    }

    Port::~Port() {
        // Waits for a taskDied that is walking the list, so the port is not destroyed under it.
        std::lock_guard<std::mutex> g(ports().m);
        auto& v = ports().ports;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }

    void Port::setWakeup(std::function<void()> wakeup) {
        // post() works on a copy, so the previous callback can still run once after it has been
        // replaced.
        std::lock_guard<std::mutex> g(m_lock);
        m_wakeup = std::move(wakeup);
    }

    void Port::post(Message && message) {
        std::function<void()> wakeup;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Messages to a closed port are dropped without notice to the sender.
            if (m_closed) return;
            m_queue.push_back(std::move(message));
            wakeup = m_wakeup;
        }
        // Called on the posting thread after unlocking, so the callback may call take() or
        // setWakeup() itself. An empty function means nobody asked to be woken.
        if (wakeup) wakeup();
    }

    bool Port::take(Message & out) {
        // Hands out messages in the order they were posted. False means the queue is empty and out
        // is untouched. Closing needs no test here, because close() empties the queue and post()
        // adds nothing afterwards.
        std::lock_guard<std::mutex> g(m_lock);
        if (m_queue.empty()) return false;
        out = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    void Port::close() {
        // Final: no method opens a port again. Messages not yet taken are discarded.
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
        m_queue.clear();
    }

    bool Port::isClosed() const {
        // A snapshot; the port may close right after. post() makes its own test under the lock.
        std::lock_guard<std::mutex> g(m_lock);
        return m_closed;
    }

    // --- objects

    kern_return_t objectRetain(Name name) {
        NameTable& t = names();
        std::lock_guard<std::mutex> g(t.m);
        auto it = t.byName.find(name);
        if (it == t.byName.end()) return KERN_INVALID_NAME;
        // Only the user count rises; the table's single kernel reference covers any number of
        // them.
        ++it->second.urefs;
        return KERN_SUCCESS;
    }

    kern_return_t objectRelease(Name name) {
        OSObject* last = nullptr;
        {
            NameTable& t = names();
            std::lock_guard<std::mutex> g(t.m);
            auto it = t.byName.find(name);
            if (it == t.byName.end()) return KERN_INVALID_NAME;
            // The last user reference takes the entry out of both maps while locked, so no lookup
            // can reach the object once its end has begun.
            if (--it->second.urefs == 0) {
                last = it->second.object;
                t.byObject.erase(std::make_pair(it->second.task, last));
                t.byName.erase(it);
            }
        }
        // Done after unlocking, because ending a notification releases its service's name through
        // this same function.
        if (last) finalRelease(last);
        return KERN_SUCCESS;
    }

    kern_return_t objectGetClass(Name name, std::string * className) {
        OSObject* o = lookup(name);
        if (!o) return kIOReturnBadArgument;
        // A null className is allowed, which makes the call a plain test of whether the name is
        // valid.
        if (className) *className = o->getMetaClass()->getClassName();
        o->release();
        return kIOReturnSuccess;
    }

    bool objectConformsTo(Name name, const char* className) {
        OSObject* o = lookup(name);
        // metaCast by name also accepts superclasses, so a service conforms to IOService as well
        // as to its own class.
        bool yes = o && className && o->metaCast(className);
        OSSafeReleaseNULL(o);
        return yes;
    }

    bool objectIsEqualTo(Name a, Name b) {
        // Equal names are equal without a lookup, even if the name is no longer known, but 0 does
        // not equal 0. Different names are resolved, because one object has a separate name in
        // each task.
        if (a == b) return a != 0;
        OSObject* x = lookup(a);
        OSObject* y = lookup(b);
        bool same = x && x == y;
        OSSafeReleaseNULL(x);
        OSSafeReleaseNULL(y);
        return same;
    }

    // --- iterators

    Name iteratorNext(Name iterator) {
        OSIterator* it = lookupAs<OSIterator>(iterator);
        if (!it) return 0;
        OSObject* next = it->getNextObject();
        Name name = 0;
        if (next) {
            // getNextObject returns a borrowed object while insert() consumes a reference, so one
            // is taken for it.
            next->retain();
            // The object is named in the task that holds the iterator's name, since no task is
            // passed in. 0 comes back both at the end and for a name that is not an iterator.
            name = insert(taskOf(iterator), next);
        }
        it->release();
        return name;
    }

    void iteratorReset(Name iterator) {
        // Names that are not iterators are ignored, as there is no result to report it through.
        if (OSIterator* it = lookupAs<OSIterator>(iterator)) {
            it->reset();
            it->release();
        }
    }

    bool iteratorIsValid(Name iterator) {
        OSIterator* it = lookupAs<OSIterator>(iterator);
        bool valid = it && it->isValid();
        OSSafeReleaseNULL(it);
        return valid;
    }

    // --- matching and notifications

    kern_return_t getMatchingServices(task_t task, OSDictionary * matching, Name * iterator) {
        if (!matching || !iterator) return kIOReturnBadArgument;
        // The iterator arrives with a reference for this caller, and insert() takes that over, so
        // nothing is released here.
        OSIterator* it = IOService::getMatchingServices(matching);
        if (!it) return kIOReturnNoMemory;
        *iterator = insert(task, it);
        return kIOReturnSuccess;
    }

    kern_return_t addMatchingNotification(const std::shared_ptr<Port>& port, const char* type,
                                          OSDictionary* matching, void* callback, void* refcon,
                                          Name* notification) {
        if (!port || !type || !matching || !notification) return kIOReturnBadArgument;
        const OSSymbol* sym = nullptr;
        // Only these five types are accepted. The symbol is made from the known constant that
        // compared equal; any other string leaves sym null and is refused.
        for (const char* known : {kIOPublishNotification, kIOFirstPublishNotification, kIOMatchedNotification,
                                  kIOFirstMatchNotification, kIOTerminatedNotification})
            if (std::strcmp(type, known) == 0) sym = IOServiceSymbol(known);
        if (!sym) return kIOReturnUnsupported;
        IOServiceUserNotification* n = new IOServiceUserNotification;
        if (!n) return kIOReturnNoMemory;
        if (!n->init()) {
            n->release();
            return kIOReturnNoMemory;
        }
        n->port = port;
        n->callback = callback;
        n->refcon = refcon;
        // The creation reference passes to the name table here, so from now on the object is ended
        // through its name. The name is needed before registration, because the handler can run
        // while the notifier is being added; services it reports then are queued for the first
        // drain.
        n->self = insert(port->task(), n);
        n->notifier =
            IOService::addMatchingNotification(sym, matching, IOServiceUserNotification::handler, n);
        if (!n->notifier) {
            // Releasing the only name runs userReleased, which copes with the null notifier, and
            // then frees the notification.
            objectRelease(n->self);
            return kIOReturnNoResources;
        }
        *notification = n->self;
        return kIOReturnSuccess;
    }

    kern_return_t addInterestNotification(const std::shared_ptr<Port>& port, Name serviceName,
                                          const char* type, void* callback, void* refcon,
                                          Name* notification) {
        if (!port || !type || !notification) return kIOReturnBadArgument;
        IOService* service = lookupAs<IOService>(serviceName);
        if (!service) return kIOReturnBadArgument;
        IOServiceMessageUserNotification* n = new IOServiceMessageUserNotification;
        if (!n) {
            service->release();
            return kIOReturnNoMemory;
        }
        if (!n->init()) {
            n->release();
            service->release();
            return kIOReturnNoMemory;
        }
        n->port = port;
        n->callback = callback;
        n->refcon = refcon;
        // Decides how the handler answers sleep messages, so it must be set before
        // registerInterest makes the handler reachable.
        n->systemPower = std::strcmp(type, kIOAppPowerStateInterest) == 0;
        // insert() consumes a reference, and the one from lookupAs is still needed for
        // registerInterest below.
        service->retain();
        // The notification holds its own user reference on the service's name. The name therefore
        // remains valid in messages even if the application releases the one it registered with.
        n->serviceName = insert(port->task(), service);
        Name self = insert(port->task(), n);
        n->notifier =
            service->registerInterest(IOServiceSymbol(type), IOServiceMessageUserNotification::handler, n);
        service->release();
        if (!n->notifier) {
            // Undoes everything through userReleased, including the user reference on the
            // service's name.
            objectRelease(self);
            return kIOReturnNotPermitted;  // the service is gone
        }
        *notification = self;
        return kIOReturnSuccess;
    }

    // --- registry

    kern_return_t copyProperties(Name name, OSDictionary * *properties) {
        // On success the caller owns the dictionary.
        if (!properties) return kIOReturnBadArgument;
        IORegistryEntry* e = entryNamed(name);
        if (!e) return kIOReturnBadArgument;
        *properties = e->dictionaryWithProperties();
        e->release();
        return *properties ? kIOReturnSuccess : kIOReturnNoMemory;
    }

    kern_return_t copyProperty(Name name, const char* key, OSObject** value) {
        // On success the caller owns the value. A missing property is reported as
        // kIOReturnNotFound, separate from a bad name.
        if (!key || !value) return kIOReturnBadArgument;
        IORegistryEntry* e = entryNamed(name);
        if (!e) return kIOReturnBadArgument;
        *value = e->copyProperty(key);
        e->release();
        return *value ? kIOReturnSuccess : kIOReturnNotFound;
    }

    kern_return_t setProperties(Name name, OSObject * properties) {
        IORegistryEntry* e = entryNamed(name);
        if (!e) return kIOReturnBadArgument;
        // The entry decides what to accept; its result is returned unchanged.
        IOReturn r = e->setProperties(properties);
        e->release();
        return r;
    }

    kern_return_t getName(Name name, const char* plane, std::string* out) {
        IORegistryEntry* e = entryNamed(name);
        if (!e) return kIOReturnBadArgument;
        // A null or empty plane selects the default name, and so does a plane that getPlane does
        // not know. The relatives calls below refuse such a plane instead.
        const IORegistryPlane* p = plane && *plane ? IORegistryEntry::getPlane(plane) : nullptr;
        if (out) *out = e->getName(p);
        e->release();
        return kIOReturnSuccess;
    }

    kern_return_t getRootEntry(task_t task, Name * root) {
        if (!root) return kIOReturnBadArgument;
        IORegistryEntry* r = IORegistryEntry::getRegistryRoot();
        // getRegistryRoot lends its object, and insert() needs a reference to take over.
        r->retain();
        *root = insert(task, r);
        return kIOReturnSuccess;
    }

    namespace {

    // Shared by the parent and child iterator calls. The plane is required and must be known.
    kern_return_t relatives(task_t task, Name name, const char* plane, bool parents, Name* iterator) {
        if (!iterator) return kIOReturnBadArgument;
        const IORegistryPlane* p = plane ? IORegistryEntry::getPlane(plane) : nullptr;
        if (!p) return kIOReturnBadArgument;
        IORegistryEntry* e = entryNamed(name);
        if (!e) return kIOReturnBadArgument;
        OSIterator* it = parents ? e->getParentIterator(p) : e->getChildIterator(p);
        e->release();
        if (!it) return kIOReturnNoMemory;
        *iterator = insert(task, it);
        return kIOReturnSuccess;
    }

    // Shared by the single parent and child calls: takes the first entry of the array, and reports
    // kIOReturnNoDevice with name 0 when there is none.
    kern_return_t relative(task_t task, Name name, const char* plane, bool parent, Name* out) {
        if (!out) return kIOReturnBadArgument;
        const IORegistryPlane* p = plane ? IORegistryEntry::getPlane(plane) : nullptr;
        if (!p) return kIOReturnBadArgument;
        IORegistryEntry* e = entryNamed(name);
        if (!e) return kIOReturnBadArgument;
        OSArray* all = parent ? e->copyParentEntries(p) : e->copyChildEntries(p);
        e->release();
        OSObject* first = all->getObject(0);
        *out = 0;
        if (first) {
            // Retained before the array is released, which could otherwise take the entry with it.
            first->retain();
            *out = insert(task, first);
        }
        all->release();
        return first ? kIOReturnSuccess : kIOReturnNoDevice;
    }

    }  // namespace

    kern_return_t getParentIterator(task_t task, Name entry, const char* plane, Name* iterator) {
        return relatives(task, entry, plane, true, iterator);
    }
    kern_return_t getChildIterator(task_t task, Name entry, const char* plane, Name* iterator) {
        return relatives(task, entry, plane, false, iterator);
    }
    kern_return_t getParentEntry(task_t task, Name entry, const char* plane, Name* parent) {
        return relative(task, entry, plane, true, parent);
    }
    kern_return_t getChildEntry(task_t task, Name entry, const char* plane, Name* child) {
        return relative(task, entry, plane, false, child);
    }

    // --- connections

    kern_return_t serviceOpen(task_t task, Name serviceName, task_t owningTask, uint32_t type,
                              Name * connect) {
        if (!connect) return kIOReturnBadArgument;
        *connect = 0;
        // A dead owner is refused because its death has already been announced: taskDied would not
        // run again to end the connection. The kernel task is exempt.
        if (!owningTask || (!sim::taskAlive(owningTask) && owningTask != sim::kernelTask()))
            return kIOReturnBadArgument;
        IOService* service = lookupAs<IOService>(serviceName);
        if (!service) return kIOReturnBadArgument;
        if (service->isInactive()) {
            service->release();
            return kIOReturnNoDevice;
        }
        IOUserClient* client = nullptr;
        IOReturn r = service->newUserClient(owningTask, owningTask, type, nullptr, &client);
        // A driver that reports success without a client counts as a failure too.
        if (r != kIOReturnSuccess || !client) {
            service->release();
            return r != kIOReturnSuccess ? r : kIOReturnError;
        }
        // A family that made its client without attaching it gets it attached, so
        // that the client hears its provider and goes with it.
        if (!client->getProvider()) client->attach(service);
        service->release();
        IOUserClientState* uc = IOKitAccess::uc(client);
        {
            std::lock_guard<std::mutex> g(uc->m);
            // From here the connection can be ended: opened is what lets serviceClose and
            // connectionGone call the client, and owningTask is what taskDied compares. All of it
            // is set before the name exists, so no caller sees a half-opened connection.
            sim::retainTask(owningTask);
            uc->owningTask = owningTask;
            uc->opened = true;
        }
        // Gives text such as "pid 42, name"; snprintf cuts a long task name to fit the buffer.
        char creator[160];
        std::snprintf(creator, sizeof creator, "pid %d, %s", sim::taskPid(owningTask),
                      sim::taskName(owningTask).c_str());
        client->setProperty(kIOUserClientCreatorKey, creator);
        *connect = insert(task, client);
        return kIOReturnSuccess;
    }

    kern_return_t serviceClose(Name connect) {
        IOUserClient* client = lookupAs<IOUserClient>(connect);
        if (!client) return kIOReturnBadArgument;
        IOUserClientState* uc = IOKitAccess::uc(client);
        bool first;
        {
            std::lock_guard<std::mutex> g(uc->m);
            // True for one caller at most. A second close, or one after the owner's death, skips
            // clientClose but still releases a user reference on the name.
            first = uc->opened && !uc->closed;
            uc->closed = true;
        }
        if (first) client->clientClose();
        std::vector<IOMemoryMap*> maps;
        {
            std::lock_guard<std::mutex> g(uc->m);
            // Mappings still held are taken out under the lock and released after clientClose, so
            // the driver's close runs while they exist.
            maps.swap(uc->maps);
        }
        for (IOMemoryMap* m : maps) m->release();
        client->release();
        // If this was the last name, finalRelease calls connectionGone, which sees closed set and
        // does not send clientDied after a regular close.
        objectRelease(connect);  // the connection's name goes with the close
        return kIOReturnSuccess;
    }

    kern_return_t connectGetService(task_t task, Name connect, Name * service) {
        if (!service) return kIOReturnBadArgument;
        IOUserClient* client = lookupAs<IOUserClient>(connect);
        if (!client) return kIOReturnBadArgument;
        IOService* provider = client->getProvider();
        client->release();
        // The client has no provider, for example because it has been detached.
        if (!provider) return kIOReturnNotAttached;
        // The client only lends its provider; this reference is the one insert() takes over.
        provider->retain();
        *service = insert(task, provider);
        return kIOReturnSuccess;
    }

    kern_return_t connectMethod(Name connect, uint32_t selector, const uint64_t* input, uint32_t inputCount,
                                const void* inputStruct, size_t inputStructSize, uint64_t* output,
                                uint32_t* outputCount, void* outputStruct, size_t* outputStructSize) {
        // The counts go both ways: on entry the room the caller has, on return what was delivered.
        // A null count pointer means no room.
        uint32_t scalarsOut = outputCount ? *outputCount : 0;
        size_t structOut = outputStructSize ? *outputStructSize : 0;
        // The bounds come before the copies, which rely on them to stay within the fixed arrays. A
        // count without a buffer is refused as well.
        if (inputCount > kMaxScalars || scalarsOut > kMaxScalars || (inputCount && !input) ||
            (scalarsOut && !output))
            return kIOReturnBadArgument;
        if (inputStructSize > kMaxStructure || structOut > kMaxStructure) return kIOReturnMessageTooLarge;
        if ((inputStructSize && !inputStruct) || (structOut && !outputStruct)) return kIOReturnBadArgument;
        IOUserClient* client = lookupAs<IOUserClient>(connect);
        if (!client) return kIOReturnBadArgument;

        // The method works on kernel copies of the caller's buffers.
        uint64_t scalarIn[kMaxScalars] = {}, scalarOutBuf[kMaxScalars] = {};
        if (inputCount) std::memcpy(scalarIn, input, inputCount * sizeof(uint64_t));
        // A null input adds 0 to the pointer and gives an empty vector.
        std::vector<uint8_t> in(
            static_cast<const uint8_t*>(inputStruct),
            static_cast<const uint8_t*>(inputStruct) + (inputStruct ? inputStructSize : 0));
        // Zero-filled, so bytes the method counts but does not write come back as 0.
        std::vector<uint8_t> out(structOut, 0);
        IOExternalMethodArguments args;
        std::memset(&args, 0, sizeof args);
        args.version = 2;
        args.selector = selector;
        args.scalarInput = scalarIn;
        args.scalarInputCount = inputCount;
        // A method sees a null pointer for an absent structure, whatever data() returns for an
        // empty vector.
        args.structureInput = in.empty() ? nullptr : in.data();
        // Fits in 32 bits, because sizes above kMaxStructure (67,108,864 bytes) were refused
        // earlier.
        args.structureInputSize = uint32_t(inputStructSize);
        args.scalarOutput = scalarOutBuf;
        args.scalarOutputCount = scalarsOut;
        args.structureOutput = out.empty() ? nullptr : out.data();
        args.structureOutputSize = uint32_t(structOut);
        // The null arguments mean no dispatch table, target or reference: the client picks its own
        // method from the selector.
        IOReturn r = client->externalMethod(selector, &args, nullptr, nullptr, nullptr);
        client->release();
        // As a Mach reply: the outputs come back only with success.
        if (r != kIOReturnSuccess) return r;
        // The method may change the count, so it is capped by the caller's room. With room for 2
        // and a count of 5, two values are copied and 2 is reported.
        uint32_t n = std::min(args.scalarOutputCount, scalarsOut);
        if (n) std::memcpy(output, scalarOutBuf, n * sizeof(uint64_t));
        if (outputCount) *outputCount = n;
        // The same cap for the structure: a method may shorten its output but not exceed the
        // caller's buffer.
        size_t bytes = std::min<size_t>(args.structureOutputSize, structOut);
        if (bytes) std::memcpy(outputStruct, out.data(), bytes);
        if (outputStructSize) *outputStructSize = bytes;
        return r;
    }

    kern_return_t connectMapMemory(Name connect, uint32_t type, task_t intoTask, mach_vm_address_t * address,
                                   mach_vm_size_t * size, IOOptionBits options) {
        if (!address || !size || !intoTask) return kIOReturnBadArgument;
        IOUserClient* client = lookupAs<IOUserClient>(connect);
        if (!client) return kIOReturnBadArgument;
        // The caller's address matters only when kIOMapAnywhere is absent; otherwise its old
        // content is ignored.
        mach_vm_address_t at = (options & kIOMapAnywhere) ? 0 : *address;
        IOMemoryMap* map = client->mapClientMemory64(type, intoTask, options, at);
        if (!map) {
            client->release();
            return kIOReturnBadArgument;
        }
        *address = map->getAddress();
        *size = map->getSize();
        IOUserClientState* uc = IOKitAccess::uc(client);
        {
            std::lock_guard<std::mutex> g(uc->m);
            // The connection keeps the reference from mapClientMemory64. The mapping lasts until
            // it is unmapped, the connection ends or the task it lies in dies.
            uc->maps.push_back(map);
        }
        client->release();
        return kIOReturnSuccess;
    }

    kern_return_t connectUnmapMemory(Name connect, uint32_t, task_t fromTask, mach_vm_address_t address) {
        IOUserClient* client = lookupAs<IOUserClient>(connect);
        if (!client) return kIOReturnBadArgument;
        IOUserClientState* uc = IOKitAccess::uc(client);
        IOMemoryMap* found = nullptr;
        {
            std::lock_guard<std::mutex> g(uc->m);
            // Address and task must both match, since two tasks can have mappings at the same
            // address. Only the exact start address is found, not one inside the mapping.
            auto it = std::find_if(uc->maps.begin(), uc->maps.end(), [&](IOMemoryMap* m) {
                return m->getAddress() == address && m->getAddressTask() == fromTask;
            });
            if (it != uc->maps.end()) {
                found = *it;
                // Erased under the lock, so of two concurrent calls one gets the mapping and the
                // other finds nothing.
                uc->maps.erase(it);
            }
        }
        client->release();
        if (!found) return kIOReturnBadArgument;
        found->release();
        return kIOReturnSuccess;
    }

    kern_return_t connectSetNotificationPort(Name connect, uint32_t type, mach_port_t port,
                                             uintptr_t reference) {
        IOUserClient* client = lookupAs<IOUserClient>(connect);
        if (!client) return kIOReturnBadArgument;
        IOReturn r = client->registerNotificationPort(port, type, reference);
        client->release();
        return r;
    }

    kern_return_t connectTrap(Name connect, uint32_t index, const uintptr_t arguments[6]) {
        IOUserClient* client = lookupAs<IOUserClient>(connect);
        if (!client) return kIOReturnBadArgument;
        IOService* target = nullptr;
        // The client may name another service as the target; if it leaves target null, the trap
        // runs on the client itself. An index without a trap or function is refused.
        IOExternalTrap* trap = client->getTargetAndTrapForIndex(&target, index);
        IOReturn r =
            trap && trap->func ? trap->func.call(target ? target : client, arguments) : kIOReturnBadArgument;
        client->release();
        return r;
    }

    // --- system power

    kern_return_t registerForSystemPower(const std::shared_ptr<Port>& port, void* callback, void* refcon,
                                         Name* notifier, Name* rootConnect) {
        if (!port || !notifier || !rootConnect) return kIOReturnBadArgument;
        IOPMrootDomain* root = IOService::getPMRootDomain();
        if (!root) return kIOReturnUnsupported;
        root->retain();
        // A temporary name, needed because addInterestNotification takes a name. If the root had
        // none in this task, urefs goes from 1 to 2 when the notification adds its own, and back
        // to 1 at the release below.
        Name rootName = insert(port->task(), root);
        kern_return_t r =
            addInterestNotification(port, rootName, kIOAppPowerStateInterest, callback, refcon, notifier);
        objectRelease(rootName);
        if (r != kIOReturnSuccess) return r;
        IOPMrootDomainUserClient* client = new IOPMrootDomainUserClient;
        if (!client) return kIOReturnNoMemory;
        task_t task = port->task();
        // The steps run in this order and stop at the first that fails.
        if (!client->initWithTask(task, task, 0, nullptr) || !client->attach(root) || !client->start(root)) {
            client->detach(root);
            client->release();
            // The interest registration already succeeded, so it is withdrawn; the caller gets
            // either both names or neither from this path.
            objectRelease(*notifier);
            *notifier = 0;
            return kIOReturnNoResources;
        }
        IOUserClientState* uc = IOKitAccess::uc(client);
        {
            std::lock_guard<std::mutex> g(uc->m);
            // The same bookkeeping as in serviceOpen, which this client did not pass through.
            // Without opened, neither serviceClose nor the task's death would reach it.
            sim::retainTask(task);
            uc->owningTask = task;
            uc->opened = true;
        }
        *rootConnect = insert(task, client);
        return kIOReturnSuccess;
    }

    kern_return_t allowPowerChange(Name rootConnect, uintptr_t notificationID) {
        // The connection serves only as proof of registration: any other kind of connection is
        // refused. The ID goes to the root domain, which is waiting for it since the handler
        // answered kIOReturnNotReady.
        IOPMrootDomainUserClient* client = lookupAs<IOPMrootDomainUserClient>(rootConnect);
        if (!client) return kIOReturnBadArgument;
        client->release();
        IOPMrootDomain* root = IOService::getPMRootDomain();
        return root ? root->allowPowerChange(notificationID) : kIOReturnUnsupported;
    }

    kern_return_t cancelPowerChange(Name rootConnect, uintptr_t notificationID) {
        // Same check as allowPowerChange, but the root domain is told that the application
        // objects.
        IOPMrootDomainUserClient* client = lookupAs<IOPMrootDomainUserClient>(rootConnect);
        if (!client) return kIOReturnBadArgument;
        client->release();
        IOPMrootDomain* root = IOService::getPMRootDomain();
        return root ? root->cancelPowerChange(notificationID) : kIOReturnUnsupported;
    }

    // Counts table entries, not user references: a name retained three times counts once, and an
    // object named in two tasks counts twice.
    size_t liveNames() {
        NameTable& t = names();
        std::lock_guard<std::mutex> g(t.m);
        return t.byName.size();
    }

}  // namespace sim::iokit
