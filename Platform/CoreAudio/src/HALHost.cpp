// The audio hardware layer's calls of the HAL plug-ins, handed to the host of
// the calling thread's process.
#include <sys/types.h>

#include <CoreAudio/CoreAudio.h>
#include <sim/HALHost.h>

#include <map>
#include <mutex>

#include <sim/Task.h>

namespace {

// The mutex guards the map because hosts can be registered and looked up from different threads.
// The map borrows its host pointers: replacing or erasing an entry does not delete the host.
struct Hosts {
    std::mutex m;
    std::map<task_t, sim::HALHost*> byTask;
};
// Built on first use. C++ initialises a function-local static once even when threads race here,
// and callers in other files' static constructors also find a working registry.
Hosts& hosts() {
    static Hosts* h = new Hosts;  // never destroyed: threads may outlive main
    return *h;
}

// Returned by the forwarding functions below when the calling task has no registered host. Nothing
// is forwarded then, so output IDs stay unwritten.
constexpr OSStatus kNoHost = OSStatus(kAudioHardwareNotRunningError);

// Looked up again on every call rather than cached, because the answer depends on the calling
// thread's task and a registration can change between calls.
sim::HALHost* current() {
    return sim::halHost(current_task());
}

}  // namespace

// A null host unregisters the task; repeating that is harmless, since erasing an absent key does
// nothing. A second non-null host for the same task replaces the first.
void sim::setHALHost(task_t task, HALHost* host) {
    Hosts& h = hosts();
    std::lock_guard<std::mutex> g(h.m);
    if (host)
        h.byTask[task] = host;
    else
        h.byTask.erase(task);
}

// The lock ends on return, before the caller uses the pointer, so a registered host must stay
// alive until calls already in progress have finished. It also means a host can call back into
// setHALHost or halHost during a forwarded call without deadlocking on this mutex.
sim::HALHost* sim::halHost(task_t task) {
    Hosts& h = hosts();
    std::lock_guard<std::mutex> g(h.m);
    // Uses find because operator[] would insert a null entry for each unregistered task that asks.
    auto it = h.byTask.find(task);
    return it == h.byTask.end() ? nullptr : it->second;
}

// Calls the host directly on the caller's thread and hands its status back unchanged; the other
// forwarding functions follow the same pattern.
OSStatus AudioHardwareClaimAudioDeviceID(AudioHardwarePlugInRef plugIn, AudioDeviceID* outDeviceID) {
    sim::HALHost* host = current();
    return host ? host->claimAudioDeviceID(plugIn, outDeviceID) : kNoHost;
}

OSStatus AudioHardwareClaimAudioStreamID(AudioHardwarePlugInRef plugIn, AudioDeviceID owningDevice,
                                         AudioStreamID* outStreamID) {
    sim::HALHost* host = current();
    return host ? host->claimAudioStreamID(plugIn, owningDevice, outStreamID) : kNoHost;
}

// The array is passed on by pointer, not copied here, so it must hold numberDevices IDs for the
// whole call.
OSStatus AudioHardwareDevicesCreated(AudioHardwarePlugInRef plugIn, UInt32 numberDevices,
                                     const AudioDeviceID* devices) {
    sim::HALHost* host = current();
    return host ? host->devicesCreated(plugIn, numberDevices, devices) : kNoHost;
}

OSStatus AudioHardwareDevicesDied(AudioHardwarePlugInRef plugIn, UInt32 numberDevices,
                                  const AudioDeviceID* devices) {
    sim::HALHost* host = current();
    return host ? host->devicesDied(plugIn, numberDevices, devices) : kNoHost;
}

OSStatus AudioHardwareStreamsCreated(AudioHardwarePlugInRef plugIn, AudioDeviceID owningDevice,
                                     UInt32 numberStreams, const AudioStreamID* streams) {
    sim::HALHost* host = current();
    return host ? host->streamsCreated(plugIn, owningDevice, numberStreams, streams) : kNoHost;
}

OSStatus AudioHardwareStreamsDied(AudioHardwarePlugInRef plugIn, AudioDeviceID owningDevice,
                                  UInt32 numberStreams, const AudioStreamID* streams) {
    sim::HALHost* host = current();
    return host ? host->streamsDied(plugIn, owningDevice, numberStreams, streams) : kNoHost;
}

OSStatus AudioHardwareDevicePropertyChanged(AudioHardwarePlugInRef plugIn, AudioDeviceID device,
                                            UInt32 channel, Boolean isInput,
                                            AudioDevicePropertyID propertyID) {
    sim::HALHost* host = current();
    return host ? host->devicePropertyChanged(plugIn, device, channel, isInput, propertyID) : kNoHost;
}

OSStatus AudioHardwareStreamPropertyChanged(AudioHardwarePlugInRef plugIn, AudioDeviceID owningDevice,
                                            AudioStreamID stream, UInt32 channel,
                                            AudioDevicePropertyID propertyID) {
    sim::HALHost* host = current();
    return host ? host->streamPropertyChanged(plugIn, owningDevice, stream, channel, propertyID) : kNoHost;
}

OSStatus AudioObjectPropertiesChanged(AudioHardwarePlugInRef plugIn, AudioObjectID objectID,
                                      UInt32 numberAddresses, const AudioObjectPropertyAddress* addresses) {
    sim::HALHost* host = current();
    return host ? host->objectPropertiesChanged(plugIn, objectID, numberAddresses, addresses) : kNoHost;
}

// There is no plug-in reference here: the listener goes to the host of whichever task the calling
// thread belongs to, so its removal must come from a thread of the same task.
OSStatus AudioHardwareAddPropertyListener(AudioHardwarePropertyID propertyID,
                                          AudioHardwarePropertyListenerProc listener, void* clientData) {
    sim::HALHost* host = current();
    return host ? host->addPropertyListener(propertyID, listener, clientData) : kNoHost;
}

// Without clientData, registrations that differ only in that pointer cannot be told apart by this
// call's arguments.
OSStatus AudioHardwareRemovePropertyListener(AudioHardwarePropertyID propertyID,
                                             AudioHardwarePropertyListenerProc listener) {
    sim::HALHost* host = current();
    return host ? host->removePropertyListener(propertyID, listener) : kNoHost;
}
