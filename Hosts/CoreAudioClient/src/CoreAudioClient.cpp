/*
 * Acts as the host of a Core Audio HAL plug-in: it starts the plug-in, calls its function table as
 * an audio client would, and answers and logs the calls it makes back. One thread runs the main
 * run loop and takes queued jobs, whose callers wait for them; startAsync leaves that wait to
 * finishStart. The plug-in's callbacks update the device, stream and listener lists and append to
 * m_calls under m_lock, while the job queue has its own lock in Main. A table call needs a started
 * plug-in, and end() takes down plug-in, main thread and process in that order.
 */
#include <sim/CoreAudioClient.h>

#include <algorithm>
#include <deque>

#include <mach/mach_types.h>
#include <sim/Clock.h>
#include <sim/CoreFoundationSim.h>
#include <sim/Task.h>

namespace sim {

// Gives the HAL function name behind each kind of logged call. A kind without a case here comes
// out as "?".
const char* kindName(HALHostCall::Kind kind) {
    switch (kind) {
        case HALHostCall::Kind::ClaimDeviceID:
            return "AudioHardwareClaimAudioDeviceID";
        case HALHostCall::Kind::ClaimStreamID:
            return "AudioHardwareClaimAudioStreamID";
        case HALHostCall::Kind::DevicesCreated:
            return "AudioHardwareDevicesCreated";
        case HALHostCall::Kind::DevicesDied:
            return "AudioHardwareDevicesDied";
        case HALHostCall::Kind::StreamsCreated:
            return "AudioHardwareStreamsCreated";
        case HALHostCall::Kind::StreamsDied:
            return "AudioHardwareStreamsDied";
        case HALHostCall::Kind::DevicePropertyChanged:
            return "AudioHardwareDevicePropertyChanged";
        case HALHostCall::Kind::StreamPropertyChanged:
            return "AudioHardwareStreamPropertyChanged";
        case HALHostCall::Kind::ObjectPropertiesChanged:
            return "AudioObjectPropertiesChanged";
        case HALHostCall::Kind::ListenerAdded:
            return "AudioHardwareAddPropertyListener";
        case HALHostCall::Kind::ListenerRemoved:
            return "AudioHardwareRemovePropertyListener";
    }
    return "?";
}

// What the main thread shares with the threads that give it work; m guards the queue and the
// flags. One wait queue serves several conditions, so each waiter tests its own flag again after a
// wake-up.
struct CoreAudioClient::Main {
    struct Job {
        // Not owned: the function and the Job itself belong to whoever posted them and must stay
        // alive until done is set.
        const std::function<void()>* work;
        bool done = false;
    };
    std::mutex m;
    WaitQueue changed;  // a job done, the loop ready, the thread ended
    std::deque<Job*> jobs;
    bool ready = false;
    // Set by end() to ask the thread to leave its loop; ended is the thread's answer, after which
    // post() refuses jobs.
    bool stopping = false;
    bool ended = false;
    CFRunLoopRef loop = nullptr;
    CFRunLoopSourceRef source = nullptr;
    thread_t thread = nullptr;

    // Hands a job to the main thread (false once it ended); wait() until done.
    bool post(Job* job) {
        // The loop and source are copied under the lock and used after it is released, so the main
        // thread can take the lock as soon as it wakes.
        CFRunLoopRef l;
        CFRunLoopSourceRef s;
        {
            std::lock_guard<std::mutex> g(m);
            if (ended) return false;
            jobs.push_back(job);
            l = loop;
            s = source;
        }
        // Signalling just marks the source as pending. A sleeping run loop would not notice it
        // without the wake-up that follows.
        CFRunLoopSourceSignal(s);
        CFRunLoopWakeUp(l);
        return true;
    }
    void wait(Job* job) {
        std::unique_lock<std::mutex> g(m);
        while (!job->done) changed.wait(&g);
    }

    // A start that runs while its caller goes on.
    std::function<void()> startWork;
    // Starts out as done, so that finishStart(), which end() calls in any case, returns at once
    // when startAsync() was never used.
    Job startJob{nullptr, true};
    bool startResult = false;
};

// Returns once the main thread has published its run loop, so a job can be posted right after
// construction. The host is set before that thread exists and taken away in end() after it has
// finished, which covers whatever the plug-in calls from there.
CoreAudioClient::CoreAudioClient(int pid, const std::string& name, int uid)
    : m_process(pid, name, uid), m_main(new Main) {
    setHALHost(m_process.task(), this);
    startThread([this] { mainThreadBody(); }, name + " main");
    std::unique_lock<std::mutex> g(m_main->m);
    while (!m_main->ready) m_main->changed.wait(&g);
}

// The main thread uses Main until it sets ended, so Main is freed after end() has waited for that.
CoreAudioClient::~CoreAudioClient() {
    end();
    delete m_main;
}

// Life of the main thread: enter the process's task, become its main thread, publish the run loop,
// run it until asked to stop, then clean up. The main role comes before CFRunLoopGetMain() because
// CFRunLoopRunInMode() below runs the calling thread's own loop, and the two must be the same one.
void CoreAudioClient::mainThreadBody() {
    TaskScope in(m_process.task());
    becomeMainThread();
    CFRunLoopRef loop = CFRunLoopGetMain();
    CFRunLoopSourceContext context = {};
    context.info = this;
    context.perform = performJobs;
    CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    {
        // Loop, source, thread and ready change in one locked step, so whoever sees ready also
        // sees the other three.
        std::lock_guard<std::mutex> g(m_main->m);
        m_main->loop = loop;
        m_main->source = source;
        m_main->thread = current_thread();
        m_main->ready = true;
        m_main->changed.notifyAll();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_main->m);
            // Both conditions count: with jobs still queued the loop runs once more, so that their
            // callers are not left waiting.
            if (m_main->stopping && m_main->jobs.empty()) break;
        }
        // The limit is in seconds, more than 300 years, so what ends a run in practice is
        // CFRunLoopStop(). The installed source also matters: a run loop mode with nothing in it
        // returns immediately.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false);
    }
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    CFRelease(source);
    std::lock_guard<std::mutex> g(m_main->m);
    m_main->source = nullptr;
    m_main->ended = true;
    m_main->changed.notifyAll();
}

// The source's callback on the main thread. Several posts may merge into one signal, so it empties
// the queue instead of taking a single job.
void CoreAudioClient::performJobs(void* info) {
    auto* self = static_cast<CoreAudioClient*>(info);
    Main& main = *self->m_main;
    for (;;) {
        Main::Job* job;
        {
            // The lock covers just the removal from the queue. The work runs without it, since a
            // job may call onMain() or post(), which take the same lock.
            std::lock_guard<std::mutex> g(main.m);
            if (main.jobs.empty()) return;
            job = main.jobs.front();
            main.jobs.pop_front();
        }
        (*job->work)();
        // Once this lock is released the waiting caller may return and destroy the Job, so nothing
        // touches it after this block.
        std::lock_guard<std::mutex> g(main.m);
        job->done = true;
        main.changed.notifyAll();
    }
}

bool CoreAudioClient::onMain() const {
    std::lock_guard<std::mutex> g(m_main->m);
    return m_main->thread && m_main->thread == current_thread();
}

// Runs the work on the main thread or on a fresh thread inside the process's task, and returns
// when it is done. The job lives on this stack frame and is reached by pointer or reference, which
// is sound because of the wait at the end.
void CoreAudioClient::run(bool main, const std::function<void()>& work) {
    // Already on the main thread, the work is called directly: queueing it and waiting would block
    // the one thread that could run it.
    if (main && onMain()) {
        work();
        return;
    }
    Main::Job job{&work};
    if (main) {
        // After the main loop has ended the job is refused and the work does not run; waiting for
        // it would last forever.
        if (!m_main->post(&job)) return;
    } else {
        task_t task = m_process.task();
        Main* m = m_main;
        startThread(
            [task, m, &job] {
                TaskScope in(task);
                (*job.work)();
                std::lock_guard<std::mutex> g(m->m);
                job.done = true;
                m->changed.notifyAll();
            },
            "host");
    }
    m_main->wait(&job);
}

// Common path of start() and startWith(): `make` produces the plug-in object, and one client holds
// one plug-in at a time. stop() clears m_plugIn and so allows another start.
bool CoreAudioClient::startOnMain(const std::function<void*()>& make) {
    if (m_plugIn) {
        m_error = "a plug-in is loaded already";
        return false;
    }
    return onMainThread([&] { return startBody(make); });
}

// Turns the object from `make` into the HAL interface and initializes it. Success means that the
// interface was obtained; the result of Initialize is kept in m_initializeStatus and does not
// change the return value.
bool CoreAudioClient::startBody(const std::function<void*()>& make) {
    void* unknown = make();
    if (!unknown) {
        // A reason already given by `make`, such as a load error, is kept. This relies on the
        // public start methods clearing m_error first.
        if (m_error.empty()) m_error = "the factory made nothing";
        return false;
    }
    // A COM-style object is a pointer to a pointer to its function table, hence the double
    // indirection here and in the later calls on m_plugIn.
    auto** iunknown = static_cast<IUnknownVTbl**>(unknown);
    void* interface = nullptr;
    const HRESULT r = (*iunknown)->QueryInterface(
        unknown, CFUUIDGetUUIDBytes(kAudioHardwarePlugInInterface4ID), &interface);
    // The host keeps the interface it asked for, not the first reference.
    (*iunknown)->Release(unknown);
    // A successful QueryInterface brought a reference of its own, which stop() gives back. On
    // failure the Release above has already dropped the one reference held.
    if (r != S_OK || !interface) {
        m_error = "the plug-in has no HAL plug-in interface";
        return false;
    }
    m_plugIn = static_cast<AudioHardwarePlugInRef>(interface);
    // m_plugIn is in place before this call, so it is valid while the plug-in calls back during
    // Initialize.
    m_initializeStatus = (*m_plugIn)->Initialize(m_plugIn);
    return true;
}

// Queues the start and returns without waiting. Function and job are kept in Main and the path is
// captured by value, because this call's locals are gone by the time the job runs. Call
// finishStart() before another startAsync(), which overwrites both.
void CoreAudioClient::startAsync(const std::string& bundleMachinePath) {
    m_error.clear();
    Main& main = *m_main;
    main.startResult = false;
    main.startWork = [this, bundleMachinePath] {
        // The inner lambda may capture by reference, since startBody() calls it before this outer
        // function returns.
        m_main->startResult = !m_plugIn && startBody([&]() -> void* {
            void* made = m_process.loadPlugIn(bundleMachinePath, kAudioHardwarePlugInTypeID);
            if (!made) m_error = m_process.error();
            return made;
        });
    };
    main.startJob = Main::Job{&main.startWork, false};
    // A refused job would never be marked done by the main thread; marking it here keeps
    // finishStart() from hanging, and the result stays false.
    if (!main.post(&main.startJob)) main.startJob.done = true;
}

// Waits for the start queued by startAsync(). The result is written before the job is marked done
// under the lock, so it can be read here without one. With no start queued it returns at once.
bool CoreAudioClient::finishStart() {
    m_main->wait(&m_main->startJob);
    return m_main->startResult;
}

bool CoreAudioClient::start(const std::string& bundleMachinePath) {
    m_error.clear();
    return startOnMain([&]() -> void* {
        void* made = m_process.loadPlugIn(bundleMachinePath, kAudioHardwarePlugInTypeID);
        if (!made) m_error = m_process.error();
        return made;
    });
}

// Starts a plug-in from a factory function in this program, with no bundle to load. The null
// allocator is Core Foundation's way of asking for the default one.
bool CoreAudioClient::startWith(CFPlugInFactoryFunction factory) {
    m_error.clear();
    if (!factory) {
        m_error = "no factory";
        return false;
    }
    return startOnMain([&] { return factory(nullptr, kAudioHardwarePlugInTypeID); });
}

// Tears the plug-in down, gives back the host's reference and returns the count that Release
// reports: 0 when that was the last reference, more when others remain. It is -1 when no plug-in
// is held.
long CoreAudioClient::stop() {
    if (!m_plugIn) return -1;
    return onMainThread([&] {
        (*m_plugIn)->Teardown(m_plugIn);
        const long count = long((*m_plugIn)->Release(m_plugIn));
        m_plugIn = nullptr;
        return count;
    });
}

// Shuts everything down; a call after the process has ended does nothing.
void CoreAudioClient::end() {
    if (m_process.ended()) return;
    // A queued start may still set m_plugIn, so it has to finish before the check below. stop() in
    // turn needs the main loop, which is why it comes before `stopping` is set.
    finishStart();
    if (m_plugIn) stop();
    CFRunLoopRef loop = nullptr;
    {
        std::lock_guard<std::mutex> g(m_main->m);
        // Set before the loop is stopped: the main thread tests this flag when its run returns,
        // and would otherwise go back to running.
        m_main->stopping = true;
        loop = m_main->loop;
    }
    if (loop) {
        CFRunLoopStop(loop);
        CFRunLoopWakeUp(loop);
    }
    {
        std::unique_lock<std::mutex> g(m_main->m);
        while (!m_main->ended) m_main->changed.wait(&g);
    }
    setHALHost(m_process.task(), nullptr);
    m_process.end();
}

// Returns a copy, as the plug-in may log further calls from its own threads while the caller looks
// at this one.
std::vector<HALHostCall> CoreAudioClient::calls() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

std::vector<HALHostCall> CoreAudioClient::calls(HALHostCall::Kind kind) const {
    std::vector<HALHostCall> out;
    std::lock_guard<std::mutex> g(m_lock);
    for (const HALHostCall& c : m_calls)
        if (c.kind == kind) out.push_back(c);
    return out;
}

// Flattens the three kinds of change notice into one list, in the order they came. A notice with
// three addresses becomes three entries, one with none becomes no entry, and other calls are
// skipped.
std::vector<CoreAudioClient::Change> CoreAudioClient::changes() const {
    std::vector<Change> out;
    std::lock_guard<std::mutex> g(m_lock);
    for (const HALHostCall& c : m_calls) {
        switch (c.kind) {
            case HALHostCall::Kind::DevicePropertyChanged:
                out.push_back({c.kind, c.device, c.selector, c.isInput});
                break;
            case HALHostCall::Kind::StreamPropertyChanged:
                // For a stream notice `device` holds the owner, so the stream's own ID comes from
                // `objects`.
                out.push_back({c.kind, c.objects.empty() ? 0 : c.objects[0], c.selector, false});
                break;
            case HALHostCall::Kind::ObjectPropertiesChanged:
                for (const AudioObjectPropertyAddress& a : c.addresses)
                    out.push_back({c.kind, c.device, a.mSelector, false});
                break;
            default:
                break;
        }
    }
    return out;
}

// --- the table, as a client of the audio hardware layer calls it

OSStatus CoreAudioClient::deviceGetProperty(AudioDeviceID device, UInt32 channel, bool isInput,
                                            AudioDevicePropertyID selector, UInt32& size, void* data) {
    // This and the table calls below pass m_plugIn on as it is, so a plug-in must have been
    // started. By HAL convention `size` holds the buffer's capacity on entry and the bytes written
    // on return.
    return onHostThread(
        [&] { return table().DeviceGetProperty(m_plugIn, device, channel, isInput, selector, &size, data); });
}

OSStatus CoreAudioClient::deviceGetPropertyInfo(AudioDeviceID device, UInt32 channel, bool isInput,
                                                AudioDevicePropertyID selector, UInt32* size,
                                                Boolean* writable) {
    return onHostThread([&] {
        return table().DeviceGetPropertyInfo(m_plugIn, device, channel, isInput, selector, size, writable);
    });
}

OSStatus CoreAudioClient::deviceSetProperty(AudioDeviceID device, UInt32 channel, bool isInput,
                                            AudioDevicePropertyID selector, UInt32 size, const void* data) {
    // The null after the device is the time stamp for the change; in the HAL a null one asks for
    // it to happen right away.
    return onHostThread([&] {
        return table().DeviceSetProperty(m_plugIn, device, nullptr, channel, isInput, selector, size, data);
    });
}

OSStatus CoreAudioClient::streamGetProperty(AudioStreamID stream, UInt32 channel,
                                            AudioDevicePropertyID selector, UInt32& size, void* data) {
    return onHostThread(
        [&] { return table().StreamGetProperty(m_plugIn, stream, channel, selector, &size, data); });
}

OSStatus CoreAudioClient::streamSetProperty(AudioStreamID stream, UInt32 channel,
                                            AudioDevicePropertyID selector, UInt32 size, const void* data) {
    return onHostThread(
        [&] { return table().StreamSetProperty(m_plugIn, stream, nullptr, channel, selector, size, data); });
}

OSStatus CoreAudioClient::objectGetPropertyData(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address, UInt32& size,
                                                void* data) {
    // The 0 and null pair stands for "no qualifier", here and in the other object calls.
    return onHostThread(
        [&] { return table().ObjectGetPropertyData(m_plugIn, object, &address, 0, nullptr, &size, data); });
}

OSStatus CoreAudioClient::objectGetPropertyDataSize(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address, UInt32& size) {
    return onHostThread(
        [&] { return table().ObjectGetPropertyDataSize(m_plugIn, object, &address, 0, nullptr, &size); });
}

OSStatus CoreAudioClient::objectSetPropertyData(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address, UInt32 size,
                                                const void* data) {
    return onHostThread(
        [&] { return table().ObjectSetPropertyData(m_plugIn, object, &address, 0, nullptr, size, data); });
}

bool CoreAudioClient::objectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    return onHostThread([&] { return bool(table().ObjectHasProperty(m_plugIn, object, &address)); });
}

OSStatus CoreAudioClient::addIOProc(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData) {
    return onHostThread([&] { return table().DeviceAddIOProc(m_plugIn, device, proc, clientData); });
}

OSStatus CoreAudioClient::removeIOProc(AudioDeviceID device, AudioDeviceIOProc proc) {
    return onHostThread([&] { return table().DeviceRemoveIOProc(m_plugIn, device, proc); });
}

// Unlike addIOProc(), this yields an ID for the registration, so one proc can be registered more
// than once with different client data.
OSStatus CoreAudioClient::createIOProcID(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData,
                                         AudioDeviceIOProcID& id) {
    return onHostThread(
        [&] { return table().DeviceCreateIOProcID(m_plugIn, device, proc, clientData, &id); });
}

OSStatus CoreAudioClient::destroyIOProcID(AudioDeviceID device, AudioDeviceIOProcID id) {
    return onHostThread([&] { return table().DeviceDestroyIOProcID(m_plugIn, device, id); });
}

// The HAL defines an IOProc ID as the same type as an IOProc, so this takes either a proc from
// addIOProc() or an ID from createIOProcID().
OSStatus CoreAudioClient::startDevice(AudioDeviceID device, AudioDeviceIOProcID procOrID) {
    return onHostThread([&] { return table().DeviceStart(m_plugIn, device, procOrID); });
}

OSStatus CoreAudioClient::stopDevice(AudioDeviceID device, AudioDeviceIOProcID procOrID) {
    return onHostThread([&] { return table().DeviceStop(m_plugIn, device, procOrID); });
}

OSStatus CoreAudioClient::currentTime(AudioDeviceID device, AudioTimeStamp& time) {
    return onHostThread([&] { return table().DeviceGetCurrentTime(m_plugIn, device, &time); });
}

// Empties the log alone; devices, streams, listeners and pending failures stay.
void CoreAudioClient::clearCalls() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.clear();
}

std::vector<AudioDeviceID> CoreAudioClient::devices() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_devices;
}

// A device without an entry gives an empty list, the same as a device whose streams have all died.
std::vector<AudioStreamID> CoreAudioClient::streams(AudioDeviceID device) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_streams.find(device);
    return it == m_streams.end() ? std::vector<AudioStreamID>() : it->second;
}

int CoreAudioClient::listenerCount(AudioHardwarePropertyID property) const {
    std::lock_guard<std::mutex> g(m_lock);
    return int(std::count_if(m_listeners.begin(), m_listeners.end(),
                             [&](const Listener& l) { return l.property == property; }));
}

// Calls the listeners of one property. They are copied first and called without m_lock, because a
// listener may add or remove listeners or make other host calls that take this lock. One removed
// after the copy is still called this time.
void CoreAudioClient::changeHardwareProperty(AudioHardwarePropertyID property) {
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const Listener& l : m_listeners)
            if (l.property == property) listeners.push_back(l);
    }
    onHostThread([&] {
        for (const Listener& l : listeners) l.proc(property, l.clientData);
    });
}

// Lets a number of claims succeed and then fails one. Device and stream claims share the count:
// with 2, two claims bring it to 1 and 0, the third returns `status` and sets it to -1, and the
// fourth succeeds. A negative count means no failure is planned.
void CoreAudioClient::failClaim(int successes, OSStatus status) {
    std::lock_guard<std::mutex> g(m_lock);
    m_claimsBeforeFailure = successes;
    m_claimFailure = status;
}

// Applies to the next devicesCreated() call and is then used up.
void CoreAudioClient::failDevicesCreated(OSStatus status) {
    std::lock_guard<std::mutex> g(m_lock);
    m_devicesCreatedFailure = status;
}

// Caller holds m_lock.
void CoreAudioClient::record(HALHostCall call) {
    // The thread is compared without Main's lock: it is set before the constructor returns and not
    // changed afterwards.
    call.hostTime = AudioGetCurrentHostTime();
    call.onMainThread = m_main->thread && m_main->thread == current_thread();
    m_calls.push_back(std::move(call));
}

namespace {

constexpr OSStatus kIllegal = OSStatus(kAudioHardwareIllegalOperationError);
constexpr OSStatus kBadDevice = OSStatus(kAudioHardwareBadDeviceError);

// Callbacks that meet no error leave `status` as HALHostCall initializes it and return that.
HALHostCall newCall(HALHostCall::Kind kind) {
    HALHostCall c;
    c.kind = kind;
    return c;
}

}  // namespace

// Hands out the next ID and logs the call. Devices and streams draw from the same counter, so
// their IDs never coincide. A claimed device joins the list later, through devicesCreated(). A
// null pointer or a planned failure consumes no ID.
OSStatus CoreAudioClient::claimAudioDeviceID(AudioHardwarePlugInRef, AudioDeviceID* outDevice) {
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::ClaimDeviceID);
    if (!outDevice) {
        c.status = kIllegal;
    } else if (m_claimsBeforeFailure == 0) {
        c.status = m_claimFailure;
        m_claimsBeforeFailure = -1;
    } else {
        if (m_claimsBeforeFailure > 0) --m_claimsBeforeFailure;
        *outDevice = m_nextID++;
        c.device = *outDevice;
    }
    record(c);
    return c.status;
}

OSStatus CoreAudioClient::claimAudioStreamID(AudioHardwarePlugInRef, AudioDeviceID owner,
                                             AudioStreamID* outStream) {
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::ClaimStreamID);
    c.device = owner;
    if (!outStream) {
        c.status = kIllegal;
    } else if (m_claimsBeforeFailure == 0) {
        c.status = m_claimFailure;
        m_claimsBeforeFailure = -1;
    } else {
        if (m_claimsBeforeFailure > 0) --m_claimsBeforeFailure;
        *outStream = m_nextID++;
        c.objects = {*outStream};
    }
    record(c);
    return c.status;
}

OSStatus CoreAudioClient::devicesCreated(AudioHardwarePlugInRef, UInt32 count, const AudioDeviceID* devices) {
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::DevicesCreated);
    // The IDs are logged even when the call is then refused.
    if (devices) c.objects.assign(devices, devices + count);
    if (m_devicesCreatedFailure) {
        c.status = *m_devicesCreatedFailure;
        m_devicesCreatedFailure.reset();
    } else if (!devices && count) {
        c.status = kIllegal;
    } else {
        // A device announced twice is listed once.
        for (AudioDeviceID d : c.objects)
            if (std::find(m_devices.begin(), m_devices.end(), d) == m_devices.end()) m_devices.push_back(d);
    }
    record(c);
    return c.status;
}

// An unknown ID sets the error status but does not stop the loop, so the remaining devices are
// still removed. A device's stream list goes with it.
OSStatus CoreAudioClient::devicesDied(AudioHardwarePlugInRef, UInt32 count, const AudioDeviceID* devices) {
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::DevicesDied);
    if (devices) c.objects.assign(devices, devices + count);
    for (AudioDeviceID d : c.objects) {
        auto it = std::find(m_devices.begin(), m_devices.end(), d);
        if (it == m_devices.end()) {
            c.status = kBadDevice;
            continue;
        }
        m_devices.erase(it);
        m_streams.erase(d);
    }
    record(c);
    return c.status;
}

// The owner must already have been announced through devicesCreated(). The given list replaces the
// one held: after {5, 6}, a call with {7} leaves {7}.
OSStatus CoreAudioClient::streamsCreated(AudioHardwarePlugInRef, AudioDeviceID owner, UInt32 count,
                                         const AudioStreamID* streams) {
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::StreamsCreated);
    c.device = owner;
    if (streams) c.objects.assign(streams, streams + count);
    if (std::find(m_devices.begin(), m_devices.end(), owner) == m_devices.end())
        c.status = kBadDevice;
    else
        m_streams[owner] = c.objects;
    record(c);
    return c.status;
}

// Stream IDs that the owner does not have are ignored. The owner's entry stays when its list
// becomes empty, so a later call for it is no error.
OSStatus CoreAudioClient::streamsDied(AudioHardwarePlugInRef, AudioDeviceID owner, UInt32 count,
                                      const AudioStreamID* streams) {
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::StreamsDied);
    c.device = owner;
    if (streams) c.objects.assign(streams, streams + count);
    auto it = m_streams.find(owner);
    if (it == m_streams.end()) {
        c.status = kBadDevice;
    } else {
        for (AudioStreamID s : c.objects)
            it->second.erase(std::remove(it->second.begin(), it->second.end(), s), it->second.end());
    }
    record(c);
    return c.status;
}

void CoreAudioClient::setChangeDelay(uint64_t nanoseconds) {
    m_changeDelay = nanoseconds;
}

OSStatus CoreAudioClient::devicePropertyChanged(AudioHardwarePlugInRef, AudioDeviceID device, UInt32 channel,
                                                Boolean isInput, AudioDevicePropertyID property) {
    // The sleep comes before the lock, so a slow notice holds up its own caller and not the other
    // threads that call the host.
    if (const uint64_t delay = m_changeDelay.load()) sleepFor(delay);
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::DevicePropertyChanged);
    c.device = device;
    c.channel = channel;
    c.isInput = isInput;
    c.selector = property;
    record(c);
    return c.status;
}

OSStatus CoreAudioClient::streamPropertyChanged(AudioHardwarePlugInRef, AudioDeviceID owner,
                                                AudioStreamID stream, UInt32 channel,
                                                AudioDevicePropertyID property) {
    if (const uint64_t delay = m_changeDelay.load()) sleepFor(delay);
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::StreamPropertyChanged);
    c.device = owner;
    // changes() reads the stream's ID from here.
    c.objects = {stream};
    c.channel = channel;
    c.selector = property;
    record(c);
    return c.status;
}

OSStatus CoreAudioClient::objectPropertiesChanged(AudioHardwarePlugInRef, AudioObjectID object, UInt32 count,
                                                  const AudioObjectPropertyAddress* addresses) {
    if (const uint64_t delay = m_changeDelay.load()) sleepFor(delay);
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::ObjectPropertiesChanged);
    c.device = object;
    if (addresses && count) {
        // The first selector is copied out for a quick look; `addresses` holds them all, and
        // `channel` carries the count for this kind of call.
        c.selector = addresses[0].mSelector;
        c.addresses.assign(addresses, addresses + count);
    }
    c.channel = count;
    record(c);
    return c.status;
}

OSStatus CoreAudioClient::addPropertyListener(AudioHardwarePropertyID property,
                                              AudioHardwarePropertyListenerProc listener, void* clientData) {
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::ListenerAdded);
    c.selector = property;
    // The same listener may be added twice and is then called twice per change.
    if (listener)
        m_listeners.push_back({property, listener, clientData});
    else
        c.status = kIllegal;
    record(c);
    return c.status;
}

OSStatus CoreAudioClient::removePropertyListener(AudioHardwarePropertyID property,
                                                 AudioHardwarePropertyListenerProc listener) {
    std::lock_guard<std::mutex> g(m_lock);
    HALHostCall c = newCall(HALHostCall::Kind::ListenerRemoved);
    c.selector = property;
    // Removes every entry with this property and proc, whatever its client data. Finding none is
    // not an error.
    m_listeners.erase(
        std::remove_if(m_listeners.begin(), m_listeners.end(),
                       [&](const Listener& l) { return l.property == property && l.proc == listener; }),
        m_listeners.end());
    record(c);
    return c.status;
}

}  // namespace sim
