/*
 * Provides a small simulated kernel driver for IOKit tests, with the functions in namespace dummy
 * to operate it. install() registers the personality that matches DummyService to the nub
 * published by plug(); a connection then goes through newUserClient() to a DummyUserClient, which
 * offers calls and memory. Callbacks leave their traces in an event log and a pid list under one
 * lock, and the tests read copies of these. unplug() takes the nub and its hub away again, after
 * which the functions that need the service find none.
 */
#include "DummyDriver.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/IOUserClient.h>
#include <IOKit/pwr_mgt/RootDomain.h>
#include <kern/thread.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/SystemPower.h>
#include <sim/Task.h>

#include <cstring>
#include <functional>
#include <mutex>

#include <sim/KernelAlloc.h>

namespace {

// Guards both gEvents and gPids, which are written from driver callbacks and read by the tests,
// possibly on different threads.
std::mutex gLock;
std::vector<std::string> gEvents;
std::vector<int> gPids;

void event(const std::string& e) {
    std::lock_guard<std::mutex> g(gLock);
    gEvents.push_back(e);
}

}  // namespace

// Adds no behaviour. It is a class of its own so that the personality can name it as the provider
// and match nothing else.
class DummyNub : public IOService {
    OSDeclareDefaultStructors(DummyNub);
};
OSDefineMetaClassAndStructors(DummyNub, IOService)

    class DummyService : public IOService {
    OSDeclareDefaultStructors(DummyService);
    typedef IOService super;

  public:
    IOBufferMemoryDescriptor* shared = nullptr;

    // Registration comes last: from then on clients may find the service, so the shared buffer and
    // the properties have to be in place. Containers retain what is put into them, so the local
    // references to the number and the dictionary are released.
    bool start(IOService* provider) override {
        if (!super::start(provider)) return false;
        shared = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, dummy::kSharedSize);
        if (!shared) return false;
        getPMRootDomain()->registerInterestedDriver(this);
        setProperty("deviceUID", "CH -4711");
        setProperty("ConfigStatus", 0xE0000001ull, 32);
        OSDictionary* settings = OSDictionary::withCapacity(2);
        OSNumber* rate = OSNumber::withNumber(48000, 32);
        settings->setObject("Frequency", rate);
        rate->release();
        setProperty("ChannelSettings", settings);
        settings->release();
        registerService();
        return true;
    }
    void stop(IOService* provider) override {
        // Undoes the registration made in start(), so that the root domain no longer calls a
        // service that has stopped.
        getPMRootDomain()->deRegisterInterestedDriver(this);
        super::stop(provider);
    }
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                           IOUserClient** handler) override;
    using IOService::newUserClient;

    // Accepts a dictionary with the key "Settable" and stores its value whatever the type; other
    // keys beside it are ignored. Anything that is not a dictionary, or lacks the key, is reported
    // as unsupported.
    IOReturn setProperties(OSObject* properties) override {
        OSDictionary* d = OSDynamicCast(OSDictionary, properties);
        OSObject* v = d ? d->getObject("Settable") : nullptr;
        if (!v) return kIOReturnUnsupported;
        setProperty("Settable", v);
        return kIOReturnSuccess;
    }

    // Logs the flags, the state and the kind of thread, then leaves the answer to the base class.
    // Flags 2 and state 1 on a simulated thread give "power will 2 1 power-thread".
    IOReturn powerStateWillChangeTo(IOPMPowerFlags flags, unsigned long state, IOService* root) override {
        event("power will " + std::to_string(flags) + " " + std::to_string(state) + " " +
              (sim::isSimulatedThread() ? "power-thread" : "caller"));
        return super::powerStateWillChangeTo(flags, state, root);
    }
    IOReturn powerStateDidChangeTo(IOPMPowerFlags flags, unsigned long state, IOService* root) override {
        event("power did " + std::to_string(flags) + " " + std::to_string(state) + " " +
              (sim::isSimulatedThread() ? "power-thread" : "caller"));
        return super::powerStateDidChangeTo(flags, state, root);
    }

  protected:
    // The buffer is dropped here and not in stop(), because a client that still retains the
    // service may ask for it after the stop.
    void free() override {
        OSSafeReleaseNULL(shared);
        super::free();
    }
};
OSDefineMetaClassAndStructors(DummyService, IOService)

    class DummyUserClient : public IOUserClient {
    OSDeclareDefaultStructors(DummyUserClient);
    typedef IOUserClient super;

  public:
    using IOUserClient::initWithTask;
    // A missing task is refused. The pid is recorded after the checks, so connectionPids() lists
    // accepted tasks in the order of their connections.
    bool initWithTask(task_t task, void* security, UInt32 type) override {
        if (!super::initWithTask(task, security, type) || !task) return false;
        std::lock_guard<std::mutex> g(gLock);
        gPids.push_back(sim::taskPid(task));
        return true;
    }
    // Works with a DummyService alone as provider and retains it, because clientMemoryForType()
    // reads its buffer later. If the private buffer cannot be made, free() gives that reference
    // back.
    bool start(IOService* provider) override {
        if (!super::start(provider)) return false;
        service = OSDynamicCast(DummyService, provider);
        if (!service) return false;
        service->retain();
        privateMemory = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, dummy::kPrivateSize);
        return privateMemory != nullptr;
    }

    // The older table: one structure-in/structure-out method.
    IOReturn userDispatch(void* in, void* out, IOByteCount inSize, IOByteCount* outSize) {
        // Both sizes must match exactly; outSize holds the room offered by the caller on entry.
        if (!in || !out || !outSize || inSize != dummy::kRecordSize || *outSize != dummy::kRecordSize)
            return kIOReturnBadArgument;
        // The record is echoed except for its first four bytes, which come back raised by 1000: a
        // request of 7 returns as 1007. Copying through memcpy puts no demand on the alignment of
        // the buffers.
        std::memcpy(out, in, dummy::kRecordSize);
        uint32_t request;
        std::memcpy(&request, in, 4);
        request += 1000;
        std::memcpy(out, &request, 4);
        return kIOReturnSuccess;
    }
    IOExternalMethod* getTargetAndMethodForIndex(IOService** target, UInt32 index) override {
        // Static because the caller receives a pointer to it. The object field stays null, since
        // the receiver is handed over through target.
        static IOExternalMethod method = {nullptr, (IOMethod)&DummyUserClient::userDispatch,
                                          kIOUCStructIStructO, dummy::kRecordSize, dummy::kRecordSize};
        if (index != 0) return nullptr;
        *target = this;
        return &method;
    }

    // The dispatch table: selectors 1 to 3.
    static IOReturn addOne(OSObject* target, void*, IOExternalMethodArguments* a) {
        if (!OSDynamicCast(DummyUserClient, target)) return kIOReturnBadArgument;
        // The array is read without a check of its own, because IOUserClient::externalMethod
        // compares the argument counts with the table entry before it calls.
        a->scalarOutput[0] = a->scalarInput[0] + 1;
        return kIOReturnSuccess;
    }
    static IOReturn echo(OSObject* target, void*, IOExternalMethodArguments* a) {
        if (!OSDynamicCast(DummyUserClient, target)) return kIOReturnBadArgument;
        std::memcpy(a->structureOutput, a->structureInput, dummy::kRecordSize);
        return kIOReturnSuccess;
    }
    static IOReturn identity(OSObject* target, void*, IOExternalMethodArguments* a) {
        // Returns the address of the receiving object, by which a test can tell connections apart.
        a->scalarOutput[0] = reinterpret_cast<uintptr_t>(target);
        return kIOReturnSuccess;
    }
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* a,
                            IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) override {
        static IOExternalMethodDispatch table[] = {
            {&DummyUserClient::addOne, 1, 0, 1, 0},
            {&DummyUserClient::echo, 0, dummy::kRecordSize, 0, dummy::kRecordSize},
            {&DummyUserClient::identity, 0, 0, 1, 0},
        };
        // Selectors count from 1 and the table from 0, so selector 3 uses table[2]. Selector 0 is
        // passed on without an entry, and the base class then turns to
        // getTargetAndMethodForIndex().
        if (selector >= 1 && selector <= 3) {
            dispatch = &table[selector - 1];
            // A target chosen by the caller is kept; otherwise the call goes to this connection.
            if (!target) target = this;
        }
        return super::externalMethod(selector, a, dispatch, target, reference);
    }

    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override {
        *memory = nullptr;
        // The shared type gives the service's one buffer to all its clients, the private type a
        // buffer for this connection. Once clientClose() has dropped the service, the shared type
        // finds nothing.
        IOBufferMemoryDescriptor* md = type == dummy::kSharedType    ? (service ? service->shared : nullptr)
                                       : type == dummy::kPrivateType ? privateMemory
                                                                     : nullptr;
        if (!md) return kIOReturnNoMemory;
        // The caller takes over a reference, so one is added here and the client keeps its own.
        md->retain();
        *memory = md;
        *options = 0;
        return kIOReturnSuccess;
    }

    IOReturn clientClose() override {
        event("clientClose");
        // The macro also clears the pointer, so free() does not release the service a second time.
        OSSafeReleaseNULL(service);
        terminate();
        return kIOReturnSuccess;
    }
    IOReturn clientDied() override {
        // Logged before the base class runs, so this entry precedes those of the cleanup it sets
        // off.
        event("clientDied");
        return super::clientDied();
    }

  protected:
    void free() override {
        OSSafeReleaseNULL(service);
        OSSafeReleaseNULL(privateMemory);
        super::free();
    }

  private:
    DummyService* service = nullptr;
    IOBufferMemoryDescriptor* privateMemory = nullptr;
};
OSDefineMetaClassAndStructors(DummyUserClient, IOUserClient)

    IOReturn DummyService::newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary*,
                                         IOUserClient** handler) {
    // Logged ahead of the type check, so a refused attempt leaves an entry too: type 2 gives
    // "newUserClient 2" and then an error.
    event("newUserClient " + std::to_string(type));
    if (type > 1) return kIOReturnBadArgument;
    DummyUserClient* client = new DummyUserClient;
    if (!client->initWithTask(owningTask, securityID, type)) {
        client->release();
        return kIOReturnBadArgument;
    }
    client->start(this);
    *handler = client;
    return kIOReturnSuccess;
}

namespace {

// Both hold the reference from their creation in plug() until unplug(); a null gNub means that
// nothing is plugged in.
DummyNub* gNub = nullptr;
IOService* gHub = nullptr;

// Finds the service as the client of the nub, and gives null when nothing is plugged in or no
// DummyService is attached. The pointer is borrowed: a caller that keeps it has to retain it.
DummyService* theService() {
    return gNub ? OSDynamicCast(DummyService, gNub->getClient()) : nullptr;
}

}  // namespace

namespace dummy {

void install() {
    OSDictionary* p = OSDictionary::withCapacity(4);
    // Takes over the reference of a newly made value: the dictionary retains it, so the local one
    // is released at once.
    auto set = [&](const char* k, OSObject* v) {
        p->setObject(k, v);
        v->release();
    };
    set("IOClass", OSString::withCString("DummyService"));
    set("IOProviderClass", OSString::withCString("DummyNub"));
    set("idVendor", OSNumber::withNumber(kVendor, 32));
    set("idProduct", OSNumber::withNumber(kProduct, 32));
    set("CFBundleIdentifier", OSString::withCString("com.example.dummy"));
    sim::KextCatalogue::addPersonality(p);
    p->release();
}

void uninstall() {
    sim::KextCatalogue::reset();
}

void plug() {
    gHub = new IOService;
    gHub->init();
    gHub->setName("hub");
    gHub->attachToParent(IOService::getServiceRoot(), IORegistryEntry::makePlane(kIOUSBPlane));
    gNub = new DummyNub;
    gNub->init();
    gNub->setName("Orvex");
    gNub->setProperty("idVendor", (unsigned long long)kVendor, 16);
    gNub->setProperty("idProduct", (unsigned long long)kProduct, 16);
    gNub->attachToParent(gHub, IORegistryEntry::makePlane(kIOUSBPlane));
    gNub->attach(IOService::getServiceRoot());
    // Registration starts the matching, so the class, the two ids and the places in the registry
    // have to be set before it.
    gNub->registerService();
}

void unplug() {
    if (!gNub) return;
    // Terminates the nub before it is taken out of the USB plane, and removes the child before its
    // parent. The cleared pointers make a second call do nothing.
    gNub->terminate();
    gNub->detachAll(IORegistryEntry::makePlane(kIOUSBPlane));
    gNub->release();
    gNub = nullptr;
    gHub->detachAll(IORegistryEntry::makePlane(kIOUSBPlane));
    gHub->release();
    gHub = nullptr;
}

void sendStateChange(uint32_t type, uint32_t value, bool fromKernelThread) {
    DummyService* s = theService();
    if (!s) return;
    // The sending may happen on another thread after this function has returned, so it carries its
    // own reference. The lambda runs once on either path and releases it.
    s->retain();
    auto send = [s, type, value] {
        // The record is 36 bytes: its own size at offset 0, the type at 4, the value at 8, and
        // zeros for the rest.
        uint8_t record[36] = {};
        uint32_t size = 36;
        std::memcpy(record, &size, 4);
        std::memcpy(record + 4, &type, 4);
        std::memcpy(record + 8, &value, 4);
        s->messageClients(kIOMessageServicePropertyChange, record, sizeof record);
        s->release();
    };
    if (!fromKernelThread) {
        send();
        return;
    }
    // A kernel thread takes a plain function and one pointer, so the closure travels in a box on
    // the heap, which the thread deletes after the call.
    struct Box {
        std::function<void()> fn;
    };
    thread_t t = nullptr;
    kernel_thread_start(
        [](void* p, int) {
            auto* box = static_cast<Box*>(p);
            box->fn();
            delete box;
        },
        new Box{send}, &t);
    // Gives back the reference received from the start; the thread itself runs on.
    thread_deallocate(t);
}

// The address lies in the service's own buffer, so it must not be used once the service is gone.
// Null without a service.
uint8_t* kernelSharedMemory() {
    DummyService* s = theService();
    return s ? static_cast<uint8_t*>(s->shared->getBytesNoCopy()) : nullptr;
}

// Returns a copy made under the lock, so later events do not change what the caller holds.
std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(gLock);
    return gEvents;
}

void clearEvents() {
    std::lock_guard<std::mutex> g(gLock);
    gEvents.clear();
    gPids.clear();
}

std::vector<int> connectionPids() {
    std::lock_guard<std::mutex> g(gLock);
    return gPids;
}

int liveKernelObjects() {
    // Booting comes first, so a count taken as a baseline and one taken later both include the
    // objects that the boot creates.
    sim::bootIOKit();
    return sim::liveOSObjects();
}
bool sleep() {
    return sim::SystemPower::sleep();
}
void wake() {
    sim::SystemPower::wake();
}
void setPowerResponseTimeoutMs(uint64_t ms) {
    // The simulation counts in nanoseconds, so the milliseconds are converted here.
    sim::SystemPower::setResponseTimeout(ms * sim::kNsPerMs);
}

}  // namespace dummy
