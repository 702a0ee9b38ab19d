/*
 * Implements the C interface of user-space IOKit over the functions of sim::iokit, mostly by
 * converting arguments and passing results back. Notification ports carry the most logic: a port's
 * wakeup signals a run loop source or puts a job on a dispatch queue, and either one drains the
 * port and calls the client's callbacks. Matching dictionaries and properties are converted to
 * kernel objects and back on the way. Method calls on connections share one path, which can record
 * them for tests. State is shared between threads, so ports, queue workers and the recorder each
 * have a lock, and callbacks run with none of these held.
 */
#include <IOKit/IOKitLib.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "CFConversion.h"
#include <sim/Clock.h>
#include <sim/CoreFoundationSim.h>
#include <sim/Explore.h>
#include <sim/IOKitServer.h>
#include <sim/IOKitUser.h>
#include <sim/Task.h>

namespace iok = sim::iokit;

// The functions here that take a master port do not look at its value, so null serves as well as
// the name from IOMasterPort.
const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;
namespace {
constexpr mach_port_t kMasterPortName = 0x0B03;
// Atomic, so that ports created on several threads get different names: 0x7003, then 0x7007, then
// 0x700B.
std::atomic<mach_port_t> gNextPortName{0x7003};
}  // namespace
mach_port_t bootstrap_port = 0x0A03;

kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort) {
    if (!masterPort) return KERN_INVALID_ARGUMENT;
    *masterPort = kMasterPortName;
    return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(task_t, mach_port_t name) {
    // These names are answered without asking the object table, so giving them back has no effect.
    // Any other name is released just like an IOKit object.
    if (name == MACH_PORT_NULL || name == kMasterPortName || name == bootstrap_port) return KERN_SUCCESS;
    return iok::objectRelease(name);
}

// --- notification ports

namespace {

// What a notification port consists of, apart from the handle the client holds. The handle, the
// run loop source and waiting queue jobs share ownership, so a delivery under way keeps it alive
// after the port is destroyed. The mutex guards source and queue; port and machPort are set once,
// before the handle is given out.
struct PortState {
    std::shared_ptr<iok::Port> port;
    mach_port_t machPort = 0;
    std::mutex m;
    // Created on first request; this field owns one reference, which IONotificationPortDestroy
    // drops.
    CFRunLoopSourceRef source = nullptr;
    dispatch_queue_t queue = nullptr;
    // True while a drain job waits on the queue, so that a burst of messages adds only one job.
    std::atomic<bool> queued{false};
};

// Calls the client's callback for one message, on the thread that drains the port.
void deliver(const iok::Message& msg) {
    // On its way: exploring, a message may come late (never before an earlier one of its port).
    if (const uint64_t late = sim::handoffDelayNs(sim::Handoff::Message)) sim::sleepFor(late);
    sim::yieldPoint();
    // Checked after the delay and the yield, so that a notification released during either of them
    // no longer calls back. A message without a flag is delivered in any case.
    if (msg.live && !msg.live->load()) return;  // released since it was sent
    if (msg.kind == iok::Message::Kind::Matching) {
        auto cb = reinterpret_cast<IOServiceMatchingCallback>(msg.callback);
        if (cb) cb(msg.refcon, msg.object);
        return;
    }
    auto cb = reinterpret_cast<IOServiceInterestCallback>(msg.callback);
    // A copied argument points into the message itself, so the callback may use it only until it
    // returns. Otherwise the value travels in the pointer: a value of 5 arrives as the address 5
    // and must not be followed.
    void* argument = msg.argumentCopied ? const_cast<uint8_t*>(msg.argument.data())
                                        : reinterpret_cast<void*>(msg.argumentValue);
    if (cb) cb(msg.refcon, msg.object, msg.messageType, argument);
}

// Empties the port, including messages that arrive while a callback is running. A wakeup that
// finds nothing left simply ends here.
void drain(const std::shared_ptr<PortState>& state) {
    iok::Message msg;
    while (state->port->take(msg)) deliver(msg);
}

// Deliveries on queues that no dispatch stand-in serves: one simulated thread
// per queue runs them in order.
struct QueueWorker {
    // Guards jobs and users; the worker gives it up while it waits and while it runs a job.
    std::mutex m;
    sim::WaitQueue wake;
    std::deque<std::function<void()>> jobs;
    // Number of ports now set to this queue. At zero the thread finishes the remaining jobs and
    // ends.
    int users = 0;
};
// Guards gWorkers. Where this lock and a worker's own are held together, this one is taken first;
// keep that order to avoid a deadlock.
std::mutex gWorkersLock;
std::map<dispatch_queue_t, std::shared_ptr<QueueWorker>> gWorkers;
std::atomic<sim::DispatchAsyncFunction> gDispatchAsync{nullptr};

// Takes its shared pointer by value, because detachQueue removes the map's reference while the
// thread may still have jobs to do.
void runWorker(std::shared_ptr<QueueWorker> w) {
    std::unique_lock<std::mutex> g(w->m);
    for (;;) {
        while (w->jobs.empty() && w->users > 0) w->wake.wait(&g);
        // The wait also ends when the last user has gone, so an empty list here means there is
        // neither work nor a port left.
        if (w->jobs.empty()) return;
        std::function<void()> job = std::move(w->jobs.front());
        w->jobs.pop_front();
        // The job runs client callbacks, which may add jobs or detach the queue and need this lock
        // for it.
        g.unlock();
        job();
        g.lock();
    }
}

// Counts one more port on the queue and starts its worker with the first one. With a dispatch
// function installed no worker is needed.
void attachQueue(dispatch_queue_t q) {
    if (gDispatchAsync.load()) return;
    std::lock_guard<std::mutex> g(gWorkersLock);
    auto& w = gWorkers[q];
    if (!w) w = std::make_shared<QueueWorker>();
    std::lock_guard<std::mutex> wg(w->m);
    // The count is zero only in a new entry, since detachQueue erases an entry when it reaches
    // zero. The new thread waits for the worker's lock until this function returns.
    if (w->users++ == 0) sim::startThread([w] { runWorker(w); }, "iokit-queue");
}

void detachQueue(dispatch_queue_t q) {
    std::lock_guard<std::mutex> g(gWorkersLock);
    auto it = gWorkers.find(q);
    // A queue that was attached while a dispatch function was installed has no entry.
    if (it == gWorkers.end()) return;
    // This copy keeps the worker, and with it the mutex locked next, alive past the erase below.
    std::shared_ptr<QueueWorker> w = it->second;
    std::lock_guard<std::mutex> wg(w->m);
    if (--w->users == 0) {
        w->wake.notifyAll();  // the worker ends once its jobs are done
        gWorkers.erase(it);
    }
}

void onQueue(dispatch_queue_t q, std::function<void()> job) {
    if (sim::DispatchAsyncFunction async = gDispatchAsync.load()) {
        // The dispatch function takes only a plain function and a context pointer, so the job
        // moves to the heap and the callback deletes it after running it.
        auto* box = new std::function<void()>(std::move(job));
        async(q, box, [](void* context) {
            auto* f = static_cast<std::function<void()>*>(context);
            (*f)();
            delete f;
        });
        return;
    }
    std::shared_ptr<QueueWorker> w;
    {
        std::lock_guard<std::mutex> g(gWorkersLock);
        auto it = gWorkers.find(q);
        if (it == gWorkers.end()) return;
        w = it->second;
    }
    // The map's lock is already released here; the shared pointer keeps the worker valid without
    // it.
    std::lock_guard<std::mutex> g(w->m);
    w->jobs.push_back(std::move(job));
    w->wake.notifyAll();
}

// A message arrived: wake whoever delivers for the port.
void wakePort(const std::weak_ptr<PortState>& weak) {
    std::shared_ptr<PortState> state = weak.lock();
    // The port's state has already gone, so nobody is left to wake.
    if (!state) return;
    CFRunLoopSourceRef source = nullptr;
    dispatch_queue_t queue = nullptr;
    {
        std::lock_guard<std::mutex> g(state->m);
        if (state->source) {
            // Retained under the lock, because IONotificationPortDestroy may drop the port's own
            // reference as soon as the lock is free.
            CFRetain(state->source);
            source = state->source;
        }
        queue = state->queue;
    }
    // Signalling happens outside the lock. A port that has both a source and a queue wakes both,
    // and whichever drains first gets the messages.
    if (source) {
        sim::signalRunLoopSource(source);
        CFRelease(source);
    }
    // Only the wakeup that turns the flag from false to true adds a job: three messages before the
    // job runs give one job and three deliveries.
    if (queue && !state->queued.exchange(true)) {
        onQueue(queue, [state] {
            // Cleared before draining. If it were cleared afterwards, a message arriving between
            // the last take and the clearing would get no job; this way the worst case is an extra
            // job that finds the port empty.
            state->queued = false;
            drain(state);
        });
    }
}

}  // namespace

// The client's handle. It holds just a reference, so deleting it does not pull the state from
// under a running drain.
struct IONotificationPort {
    std::shared_ptr<PortState> state;
};

size_t sim::liveIOKitHandles() {
    return iok::liveNames();
}

void sim::setDispatchAsyncFunction(DispatchAsyncFunction function) {
    // Install the function before setting ports to queues: it is read both when a queue is
    // attached and for each job, and a queue attached while it is set gets no worker thread.
    gDispatchAsync = function;
}

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
    auto state = std::make_shared<PortState>();
    state->port = std::make_shared<iok::Port>(mach_task_self());
    state->machPort = gNextPortName.fetch_add(4);
    // The state owns the port and the port holds the wakeup, so a strong pointer in the wakeup
    // would be a cycle that keeps both alive for good.
    std::weak_ptr<PortState> weak = state;
    state->port->setWakeup([weak] { wakePort(weak); });
    return new IONotificationPort{state};
}

// Shuts the port down from the sending side first: it is closed and loses its wakeup before the
// source and the queue are let go.
void IONotificationPortDestroy(IONotificationPortRef notify) {
    if (!notify) return;
    std::shared_ptr<PortState> state = notify->state;
    state->port->close();
    state->port->setWakeup(nullptr);
    CFRunLoopSourceRef source;
    dispatch_queue_t queue;
    {
        // Both fields are emptied under the lock and released after it, so a concurrent wakePort
        // sees either a source it can still retain or none.
        std::lock_guard<std::mutex> g(state->m);
        source = state->source;
        state->source = nullptr;
        queue = state->queue;
        state->queue = nullptr;
    }
    if (source) {
        // Invalidating takes the source off its run loops even if someone else still holds a
        // reference to it.
        CFRunLoopSourceInvalidate(source);
        CFRelease(source);
    }
    // Gives up this port's share of the queue's worker; other ports on the same queue keep it
    // running.
    if (queue) detachQueue(queue);
    delete notify;
}

// Returns the port's one source, making it on the first call. The port keeps ownership: the caller
// must not release it, and must retain it to use it beyond the port's life.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
    if (!notify) return nullptr;
    std::shared_ptr<PortState> state = notify->state;
    std::lock_guard<std::mutex> g(state->m);
    if (!state->source) {
        CFRunLoopSourceContext ctx = {};
        // The source holds its own shared pointer on the heap, which the release callback deletes
        // when the source is freed. State and source thus refer to each other until
        // IONotificationPortDestroy releases the source.
        ctx.info = new std::shared_ptr<PortState>(state);
        ctx.release = [](const void* info) { delete static_cast<const std::shared_ptr<PortState>*>(info); };
        ctx.perform = [](void* info) { drain(*static_cast<std::shared_ptr<PortState>*>(info)); };
        state->source = CFRunLoopSourceCreate(nullptr, 0, &ctx);
    }
    return state->source;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify) {
    return notify ? notify->state->machPort : MACH_PORT_NULL;
}

// Moves the port to another queue, or off its queue when given null.
void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch_queue_t queue) {
    if (!notify) return;
    std::shared_ptr<PortState> state = notify->state;
    dispatch_queue_t old;
    {
        std::lock_guard<std::mutex> g(state->m);
        old = state->queue;
        state->queue = queue;
    }
    // Setting the same queue again must leave the user count alone, as one port counts once.
    if (old == queue) return;
    // The worker has to exist before wakePort below puts a job on the queue.
    if (queue) attachQueue(queue);
    if (old) detachQueue(old);
    if (queue) wakePort(state);  // messages that came before
}

// --- objects and iterators

kern_return_t IOObjectRelease(io_object_t object) {
    return iok::objectRelease(object);
}
kern_return_t IOObjectRetain(io_object_t object) {
    return iok::objectRetain(object);
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
    std::string name;
    kern_return_t r = iok::objectGetClass(object, &name);
    if (r == kIOReturnSuccess && className) {
        // strncpy writes no terminator when the name fills the space, so at most 127 characters
        // are copied and the last byte is set to zero. The size comes from the type io_name_t,
        // because className itself is only a pointer.
        std::strncpy(className, name.c_str(), sizeof(io_name_t) - 1);
        className[sizeof(io_name_t) - 1] = 0;
    }
    return r;
}

// The caller owns the returned string; null means the class could not be read.
CFStringRef IOObjectCopyClass(io_object_t object) {
    std::string name;
    if (iok::objectGetClass(object, &name) != kIOReturnSuccess) return nullptr;
    return CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
}

boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className) {
    return iok::objectConformsTo(object, className);
}

boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject) {
    return iok::objectIsEqualTo(object, anObject);
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    return iok::iteratorNext(iterator);
}
void IOIteratorReset(io_iterator_t iterator) {
    iok::iteratorReset(iterator);
}
boolean_t IOIteratorIsValid(io_iterator_t iterator) {
    return iok::iteratorIsValid(iterator);
}

// --- matching

namespace {

// Builds a dictionary with a single entry. A null value gives a null dictionary, which the
// matching calls then turn down as a bad argument, so a client may nest the calls without a check.
CFMutableDictionaryRef matchingFor(const char* key, const char* value) {
    if (!value) return nullptr;
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 1, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithCString(nullptr, value, kCFStringEncodingUTF8);
    CFDictionarySetValue(d, k, v);
    CFRelease(k);
    CFRelease(v);
    return d;
}

// The kernel form of a matching dictionary; consumes the caller's reference.
OSDictionary* takeMatching(CFDictionaryRef matching) {
    if (!matching) return nullptr;
    OSObject* o = iok::osFromCF(matching);
    // Released whether or not the conversion worked, since the matching calls take over the
    // caller's reference in either case.
    CFRelease(matching);
    OSDictionary* d = OSDynamicCast(OSDictionary, o);
    // The converted value was not a dictionary; the cast gives null and the object made for it
    // must still be freed.
    if (!d) OSSafeReleaseNULL(o);
    return d;
}

}  // namespace

CFMutableDictionaryRef IOServiceMatching(const char* name) {
    return matchingFor(kIOProviderClassKey, name);
}
CFMutableDictionaryRef IOServiceNameMatching(const char* name) {
    return matchingFor(kIONameMatchKey, name);
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing) {
    if (!existing) {
        // The reference is used up on this early exit as well, so the caller never has to ask
        // whether to release the dictionary.
        if (matching) CFRelease(matching);
        return kIOReturnBadArgument;
    }
    *existing = 0;
    OSDictionary* d = takeMatching(matching);
    if (!d) return kIOReturnBadArgument;
    kern_return_t r = iok::getMatchingServices(mach_task_self(), d, existing);
    d->release();
    return r;
}

// Takes the first match and drops the iterator. The service is a name of its own that outlives the
// iterator, and the caller releases it; 0 means no match or an error.
io_service_t IOServiceGetMatchingService(mach_port_t master, CFDictionaryRef matching) {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(master, matching, &it) != kIOReturnSuccess) return 0;
    io_service_t first = IOIteratorNext(it);
    IOObjectRelease(it);
    return first;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const io_name_t notificationType, CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification) {
    // Comes before the argument check, so that the dictionary is consumed even when the port or
    // the result pointer is null.
    OSDictionary* d = takeMatching(matching);
    if (!d || !notifyPort || !notification) {
        OSSafeReleaseNULL(d);
        return kIOReturnBadArgument;
    }
    *notification = 0;
    kern_return_t r = iok::addMatchingNotification(notifyPort->state->port, notificationType, d,
                                                   reinterpret_cast<void*>(callback), refCon, notification);
    d->release();
    return r;
}

kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const io_name_t interestType,
                                               IOServiceInterestCallback callback, void* refCon,
                                               io_object_t* notification) {
    if (!notifyPort || !notification) return kIOReturnBadArgument;
    *notification = 0;
    return iok::addInterestNotification(notifyPort->state->port, service, interestType,
                                        reinterpret_cast<void*>(callback), refCon, notification);
}

// --- connections

namespace {

// The log behind sim::connectionCalls, shared by all simulated processes. The mutex guards calls
// and types; on is atomic, so that a method call can test it without locking.
struct CallRecorder {
    std::mutex m;
    std::atomic<bool> on{false};
    std::vector<sim::ConnectionCall> calls;
    // The type each connection was opened with, by task and name, because a name has meaning only
    // within its task.
    std::map<std::pair<task_t, io_connect_t>, uint32_t> types;
};
CallRecorder& recorder() {
    static CallRecorder* r = new CallRecorder;  // never destroyed: threads may outlive main
    return *r;
}

// A method call, recorded when recording is on.
kern_return_t connectMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                            uint32_t inputCnt, const void* inputStruct, size_t inputStructCnt,
                            uint64_t* output, uint32_t* outputCnt, void* outputStruct,
                            size_t* outputStructCnt) {
    CallRecorder& r = recorder();
    // With recording off the call goes straight through and nothing is copied.
    if (!r.on) {
        return iok::connectMethod(connection, selector, input, inputCnt, inputStruct, inputStructCnt, output,
                                  outputCnt, outputStruct, outputStructCnt);
    }
    sim::ConnectionCall call;
    call.task = mach_task_self();
    call.connection = connection;
    call.selector = selector;
    // Inputs are copied before the call, because the caller may use the same buffer for the
    // output.
    if (input) call.scalarsIn.assign(input, input + inputCnt);
    if (inputStruct) {
        auto* bytes = static_cast<const uint8_t*>(inputStruct);
        call.structIn.assign(bytes, bytes + inputStructCnt);
    }
    call.result = iok::connectMethod(connection, selector, input, inputCnt, inputStruct, inputStructCnt,
                                     output, outputCnt, outputStruct, outputStructCnt);
    if (call.result == kIOReturnSuccess) {
        // On entry the count is the room in the buffer, after success the number returned: with
        // room for 4 scalars and 1 returned, one is recorded.
        if (output && outputCnt) call.scalarsOut.assign(output, output + *outputCnt);
        if (outputStruct && outputStructCnt) {
            auto* bytes = static_cast<const uint8_t*>(outputStruct);
            call.structOut.assign(bytes, bytes + *outputStructCnt);
        }
    }
    call.returnedAt = sim::Clock::now();
    // Locked only once the call is back, so a call that blocks does not hold up those of other
    // threads.
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.types.find({call.task, connection});
    // A connection opened while recording was off, or before the last clearing, has no entry and
    // gets ~0u.
    call.type = it == r.types.end() ? ~0u : it->second;
    r.calls.push_back(std::move(call));
    // The local record has been moved from, so the result is read from the stored one, still under
    // the lock.
    return r.calls.back().result;
}

}  // namespace

void sim::recordConnectionCalls(bool on) {
    // Switching leaves earlier calls in place; clearConnectionCalls empties the log.
    recorder().on = on;
}

void sim::clearConnectionCalls() {
    CallRecorder& r = recorder();
    std::lock_guard<std::mutex> g(r.m);
    r.calls.clear();
    // The types go too, so a connection that stays open across a clearing is recorded with type
    // ~0u from then on.
    r.types.clear();
}

std::vector<sim::ConnectionCall> sim::connectionCalls() {
    CallRecorder& r = recorder();
    std::lock_guard<std::mutex> g(r.m);
    return r.calls;
}

std::vector<sim::ConnectionCall> sim::connectionCalls(task_t task, io_connect_t connection) {
    CallRecorder& r = recorder();
    std::lock_guard<std::mutex> g(r.m);
    std::vector<ConnectionCall> out;
    for (const ConnectionCall& c : r.calls)
        if (c.task == task && (connection == 0 || c.connection == connection)) out.push_back(c);
    return out;
}

kern_return_t IOServiceOpen(io_service_t service, task_t owningTask, uint32_t type, io_connect_t* connect) {
    kern_return_t r = iok::serviceOpen(mach_task_self(), service, owningTask, type, connect);
    CallRecorder& rec = recorder();
    if (r == kIOReturnSuccess && connect && rec.on) {
        std::lock_guard<std::mutex> g(rec.m);
        // The key is the calling task, not owningTask, as connectMethod looks the type up by its
        // caller.
        rec.types[{mach_task_self(), *connect}] = type;
    }
    return r;
}

kern_return_t IOServiceClose(io_connect_t connect) {
    return iok::serviceClose(connect);
}

kern_return_t IOConnectGetService(io_connect_t connect, io_service_t* service) {
    return iok::connectGetService(mach_task_self(), connect, service);
}

kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port,
                                           uintptr_t reference) {
    return iok::connectSetNotificationPort(connect, type, port, reference);
}

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                  uint32_t inputCnt, const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt, void* outputStruct,
                                  size_t* outputStructCnt) {
    return connectMethod(connection, selector, input, inputCnt, inputStruct, inputStructCnt, output,
                         outputCnt, outputStruct, outputStructCnt);
}

kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                        uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt) {
    return connectMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr,
                         nullptr);
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt) {
    return connectMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                         outputStruct, outputStructCnt);
}

kern_return_t IOConnectMethodStructureIStructureO(io_connect_t connect, uint32_t index,
                                                  IOItemCount structureInputSize,
                                                  IOByteCount* structureOutputSize, void* inputStructure,
                                                  void* ouputStructure) {
    // The size goes through a local size_t, since IOByteCount may have another width. A null
    // pointer counts as no room for output.
    size_t out = structureOutputSize ? size_t(*structureOutputSize) : 0;
    kern_return_t r = connectMethod(connect, index, nullptr, 0, inputStructure, structureInputSize, nullptr,
                                    nullptr, ouputStructure, &out);
    // After a failure the caller's size keeps the value it came with.
    if (r == kIOReturnSuccess && structureOutputSize) *structureOutputSize = out;
    return r;
}

kern_return_t IOConnectTrap0(io_connect_t connect, uint32_t index) {
    // The server takes six arguments for any trap; those not given are zero. IOConnectTrap1 with 5
    // passes 5 and five zeros.
    const uintptr_t args[6] = {};
    return iok::connectTrap(connect, index, args);
}

kern_return_t IOConnectTrap1(io_connect_t connect, uint32_t index, uintptr_t p1) {
    const uintptr_t args[6] = {p1};
    return iok::connectTrap(connect, index, args);
}

kern_return_t IOConnectTrap2(io_connect_t connect, uint32_t index, uintptr_t p1, uintptr_t p2) {
    const uintptr_t args[6] = {p1, p2};
    return iok::connectTrap(connect, index, args);
}

kern_return_t IOConnectMapMemory64(io_connect_t connect, uint32_t memoryType, task_t intoTask,
                                   mach_vm_address_t* atAddress, mach_vm_size_t* ofSize,
                                   IOOptionBits options) {
    return iok::connectMapMemory(connect, memoryType, intoTask, atAddress, ofSize, options);
}

// The variant with vm_address_t works on 64-bit locals and converts the results back.
kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_t intoTask,
                                 vm_address_t* atAddress, vm_size_t* ofSize, IOOptionBits options) {
    if (!atAddress || !ofSize) return kIOReturnBadArgument;
    // The address is passed in as well as out, whereas the size is only a result: it starts at
    // zero and the caller's value is not read.
    mach_vm_address_t address = *atAddress;
    mach_vm_size_t size = 0;
    kern_return_t r = iok::connectMapMemory(connect, memoryType, intoTask, &address, &size, options);
    // On failure both of the caller's variables stay as they were.
    if (r == kIOReturnSuccess) {
        *atAddress = vm_address_t(address);
        *ofSize = vm_size_t(size);
    }
    return r;
}

kern_return_t IOConnectUnmapMemory64(io_connect_t connect, uint32_t memoryType, task_t fromTask,
                                     mach_vm_address_t atAddress) {
    return iok::connectUnmapMemory(connect, memoryType, fromTask, atAddress);
}

kern_return_t IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, task_t fromTask,
                                   vm_address_t atAddress) {
    return iok::connectUnmapMemory(connect, memoryType, fromTask, atAddress);
}

// --- registry

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef,
                                          IOOptionBits) {
    const char* k = key ? CFStringGetCStringPtr(key, kCFStringEncodingUTF8) : nullptr;
    // Covers a missing key as well as one without a direct UTF-8 pointer.
    if (!k) return nullptr;
    OSObject* value = nullptr;
    if (iok::copyProperty(entry, k, &value) != kIOReturnSuccess) return nullptr;
    CFTypeRef cf = iok::cfFromOS(value);
    // The CF value is a copy, so the kernel object can go at once. The caller releases the copy,
    // and gets null if the property has no CF form.
    value->release();
    return cf;
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef, IOOptionBits) {
    if (!properties) return kIOReturnBadArgument;
    *properties = nullptr;
    OSDictionary* d = nullptr;
    // For a dictionary cfFromOS builds a mutable CF dictionary, so the casts below only restore a
    // type that its return value hides.
    kern_return_t r = iok::copyProperties(entry, &d);
    if (r != kIOReturnSuccess) return r;
    *properties = const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(iok::cfFromOS(d)));
    d->release();
    return *properties ? kIOReturnSuccess : kIOReturnNoMemory;
}

kern_return_t IORegistryEntrySetCFProperties(io_registry_entry_t entry, CFTypeRef properties) {
    // A single part without a kernel form makes this null, and then none of the properties is
    // sent.
    OSObject* o = iok::osFromCF(properties);
    if (!o) return kIOReturnBadArgument;
    kern_return_t r = iok::setProperties(entry, o);
    o->release();
    return r;
}

// Wraps the one property in a dictionary with one entry, so that it takes the same path and checks
// as a whole set.
kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef propertyName,
                                           CFTypeRef property) {
    if (!propertyName || !property) return kIOReturnBadArgument;
    const void* keys[] = {propertyName};
    const void* values[] = {property};
    CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
    kern_return_t r = IORegistryEntrySetCFProperties(entry, d);
    CFRelease(d);
    return r;
}

kern_return_t IORegistryEntryGetNameInPlane(io_registry_entry_t entry, const io_name_t plane,
                                            io_name_t name) {
    std::string n;
    kern_return_t r = iok::getName(entry, plane, &n);
    if (r == kIOReturnSuccess && name) {
        std::strncpy(name, n.c_str(), sizeof(io_name_t) - 1);
        name[sizeof(io_name_t) - 1] = 0;
    }
    return r;
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
    // Without a plane the server is asked for the entry's name as such.
    return IORegistryEntryGetNameInPlane(entry, nullptr, name);
}

kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const io_name_t plane,
                                               io_iterator_t* iterator) {
    // The calling task is passed because the iterator becomes a name in that task; the three
    // functions that follow do so for the same reason.
    return iok::getParentIterator(mach_task_self(), entry, plane, iterator);
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const io_name_t plane,
                                              io_iterator_t* iterator) {
    return iok::getChildIterator(mach_task_self(), entry, plane, iterator);
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane,
                                            io_registry_entry_t* parent) {
    return iok::getParentEntry(mach_task_self(), entry, plane, parent);
}

kern_return_t IORegistryEntryGetChildEntry(io_registry_entry_t entry, const io_name_t plane,
                                           io_registry_entry_t* child) {
    return iok::getChildEntry(mach_task_self(), entry, plane, child);
}

io_registry_entry_t IORegistryGetRootEntry(mach_port_t) {
    // Stays 0 if the server gives no root.
    io_registry_entry_t root = 0;
    iok::getRootEntry(mach_task_self(), &root);
    return root;
}

// --- system power

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
    if (!thePortRef || !notifier || !callback) return 0;
    // The port is made here on the client's behalf. After success it belongs to the client, which
    // has to destroy it.
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    io_connect_t root = 0;
    if (iok::registerForSystemPower(port->state->port, reinterpret_cast<void*>(callback), refcon, notifier,
                                    &root) != kIOReturnSuccess) {
        // A failed registration leaves nothing behind: the port is destroyed and both results are
        // cleared.
        IONotificationPortDestroy(port);
        *thePortRef = nullptr;
        *notifier = 0;
        return 0;
    }
    *thePortRef = port;
    // This connection is what IOAllowPowerChange and IOCancelPowerChange expect as kernelPort.
    return root;
}

// Ends only the notification. The port and the connection from IORegisterForSystemPower stay with
// the client to give back.
IOReturn IODeregisterForSystemPower(io_object_t* notifier) {
    if (!notifier || !*notifier) return kIOReturnBadArgument;
    // The caller's name is cleared whatever the result, so a second call with the same variable
    // returns kIOReturnBadArgument instead of releasing twice.
    IOReturn r = iok::objectRelease(*notifier);
    *notifier = 0;
    return r;
}

IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
    // The ID is the argument the power message brought to the callback; the cast changes its sign
    // type but not its bits.
    return iok::allowPowerChange(kernelPort, uintptr_t(notificationID));
}

IOReturn IOCancelPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
    return iok::cancelPowerChange(kernelPort, uintptr_t(notificationID));
}
