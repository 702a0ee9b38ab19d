/*
 * Runs an Audio Server plug-in as its server would: it loads the driver, hands it a table of host
 * callbacks and calls it inside a simulated process. A driver must come from load or adoptDriver
 * before initialize; both also read the storage that the storage callbacks work on. Callbacks
 * record what the plug-in says under m_lock and push work that calls the plug-in again onto one
 * serial queue, where device lists are read and configuration changes performed. The driver is
 * called with m_lock free, because it may call back into the host functions, which take that same
 * non-recursive lock. Results come out as copies made under the lock, and end() takes everything
 * down in order.
 */
#include <sim/AudioServer.h>

#include "IOThread.h"

#include <CoreFoundation/CFBundle.h>
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>
#include <sim/Users.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace sim {

// The callbacks get only the address of `interface`. As the first member it shares its address
// with the whole struct, which is how of() finds the server again; a member placed before it would
// break that cast.
struct AudioServer::Host {
    AudioServerPlugInHostInterface interface;  // first: the plug-in holds its address
    AudioServer* server;
};

namespace {

// Gives an empty string for null and also for text that does not fit: the buffer takes 511 bytes
// of UTF-8 and the terminator.
std::string text(CFStringRef s) {
    char buffer[512];
    return s && CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "";
}

// The caller owns the returned string and must release it.
CFStringRef string(const std::string& s) {
    return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

constexpr OSStatus kIllegal = OSStatus(kAudioHardwareIllegalOperationError);

}  // namespace

AudioServer::AudioServer(const AudioServerOptions& options)
    : m_options(options), m_process(options.pid, options.name, options.uid), m_host(new Host) {
    // The order must be that of the fields in AudioServerPlugInHostInterface, since the entries
    // are matched by position.
    m_host->interface = {hostPropertiesChanged, hostCopyFromStorage, hostWriteToStorage,
                         hostDeleteFromStorage, hostRequestDeviceConfigurationChange};
    m_host->server = this;
    // The queue is serial, so list reads and configuration changes run one at a time, in the order
    // they were queued. It is created through run() so that it belongs to the simulated process
    // rather than to the owner.
    m_queue = run([] {
        return dispatch_queue_create("com.apple.audio.coreaudiod.configuration", DISPATCH_QUEUE_SERIAL);
    });
}

// end() comes first because the plug-in can still call the storage functions while the queues run
// dry; m_storage has to outlive that. After an explicit end() the second call returns at once.
AudioServer::~AudioServer() {
    end();
    if (m_storage) CFRelease(m_storage);
}

AudioServer& AudioServer::of(AudioServerPlugInHostRef host) {
    return *reinterpret_cast<const Host*>(host)->server;
}

bool AudioServer::load(const std::string& bundlePath) {
    void* instance = m_process.loadPlugIn(bundlePath, kAudioServerPlugInTypeUUID);
    if (!instance) {
        m_error = m_process.error();
        return false;
    }
    // CoreFoundation and the plug-in's own table are used within the server process, so the whole
    // exchange is one run() call.
    run([&] {
        CFStringRef path = string(bundlePath);
        CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
        CFRelease(path);
        if (CFBundleRef bundle = url ? CFBundleCreate(nullptr, url) : nullptr) {
            // A bundle without an identifier leaves this empty. The identifier is the key under
            // which the plug-in's storage is kept.
            m_bundleID = text(CFBundleGetIdentifier(bundle));
            CFRelease(bundle);
        }
        if (url) CFRelease(url);

        auto unknown = static_cast<IUnknownVTbl**>(instance);
        LPVOID driver = nullptr;
        // A successful query adds a reference of its own for the driver interface, so the
        // instance's first reference can be dropped straight after. The driver's reference is held
        // until end().
        const HRESULT r = (*unknown)->QueryInterface(
            instance, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
        (*unknown)->Release(instance);
        if (r == S_OK && driver)
            m_driver = static_cast<AudioServerPlugInDriverRef>(driver);
        else
            m_error = bundlePath + ": no Audio Server driver interface";
    });
    if (!m_driver) return false;
    readStorageFile();
    return true;
}

// end() releases this driver just as it does a loaded one, so the caller gives up one reference to
// it.
void AudioServer::adoptDriver(AudioServerPlugInDriverRef driver, const std::string& bundleIdentifier) {
    m_driver = driver;
    m_bundleID = bundleIdentifier;
    readStorageFile();
}

AudioServerPlugInHostRef AudioServer::hostInterface() const {
    return &m_host->interface;
}

OSStatus AudioServer::initialize() {
    if (!m_driver) return kIllegal;
    {
        // Notices that arrive while the flag is set are marked duringInitialize. The lock covers
        // only the flag and is let go before Initialize, which may call PropertiesChanged on this
        // very thread.
        std::lock_guard<std::mutex> g(m_lock);
        m_initializing = true;
    }
    const OSStatus status = run([&] { return (*m_driver)->Initialize(m_driver, &m_host->interface); });
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_initializing = false;
    }
    // The server reads the device list once it has the plug-in.
    run([&] { dispatch_async(m_queue, [this] { deviceListChanged(); }); });
    return status;
}

std::vector<WalkedObject> AudioServer::walk() {
    if (!m_driver) return {};
    return run([&] { return walker().walk(); });
}

WalkedObject AudioServer::readObject(AudioObjectID objectID) {
    if (!m_driver) return {};
    return run([&] { return walker().readObject(objectID); });
}

std::vector<AudioObjectID> AudioServer::deviceList() {
    if (!m_driver) return {};
    return run([&] { return walker().readIDs(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList); });
}

bool AudioServer::settle() {
    // A wake keeps each device's notification handler 5 s on the plug-in's
    // queue: give several devices their time.
    return m_process.runQueues(60'000'000'000ull);
}

std::vector<PropertyNotice> AudioServer::notices() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_notices;
}

void AudioServer::clearNotices() {
    std::lock_guard<std::mutex> g(m_lock);
    m_notices.clear();
}

std::vector<std::string> AudioServer::events() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
}

// --- the device list, read on the server's queue

void AudioServer::deviceListChanged() {
    if (!m_driver) return;
    // Read before the lock is taken, since the plug-in may call the host while it answers.
    const std::vector<AudioObjectID> now =
        walker().readIDs(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList);
    std::lock_guard<std::mutex> g(m_lock);
    // Compares the old list with the new one, removals first. With 32 and 40 known and 40 and 48
    // read, the events are "device 32 removed" and "device 48 added". A device that goes and
    // returns under the same ID between two reads leaves no event.
    for (AudioObjectID id : m_knownDevices)
        if (std::find(now.begin(), now.end(), id) == now.end())
            m_events.push_back("device " + std::to_string(id) + " removed");
    for (AudioObjectID id : now)
        if (std::find(m_knownDevices.begin(), m_knownDevices.end(), id) == m_knownDevices.end())
            m_events.push_back("device " + std::to_string(id) + " added");
    m_knownDevices = now;
}

OSStatus AudioServer::hostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                            UInt32 numberAddresses,
                                            const AudioObjectPropertyAddress* addresses) {
    // A count of zero with a null pointer is accepted and recorded as a notice without addresses.
    if (numberAddresses && !addresses) return kIllegal;
    AudioServer& server = of(host);
    bool deviceList = false;
    {
        std::lock_guard<std::mutex> g(server.m_lock);
        PropertyNotice notice{objectID, {}, server.m_initializing};
        notice.addresses.assign(addresses, addresses + numberAddresses);
        // Only the object and the selector decide, not scope or element. However many addresses
        // match, one notice queues one read.
        for (const AudioObjectPropertyAddress& a : notice.addresses)
            deviceList = deviceList || (objectID == kAudioObjectPlugInObject &&
                                        a.mSelector == kAudioPlugInPropertyDeviceList);
        server.m_notices.push_back(std::move(notice));
    }
    // Asynchronous, because the plug-in is still inside its own call here and the read would enter
    // it again.
    if (deviceList) dispatch_async(server.m_queue, [&server] { server.deviceListChanged(); });
    return 0;
}

// --- storage

void AudioServer::readStorageFile() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_storage) CFRelease(m_storage);
    m_storage = nullptr;
    std::ifstream in(hostPath(m_options.storagePath), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) {
        CFDataRef data =
            CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
        // Mutable containers are needed because hostWriteToStorage and hostDeleteFromStorage
        // change the inner dictionaries in place. The copy below makes only the outer level anew
        // and retains the inner ones, so they outlive the release of `plist`.
        CFPropertyListRef plist =
            CFPropertyListCreateWithData(nullptr, data, kCFPropertyListMutableContainers, nullptr, nullptr);
        CFRelease(data);
        if (plist && CFGetTypeID(plist) == CFDictionaryGetTypeID())
            m_storage = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(plist));
        if (plist) CFRelease(plist);
    }
    // A missing, empty or unreadable file, or one whose root is no dictionary, gives an empty
    // store. The storage callbacks rely on m_storage not being null.
    if (!m_storage)
        m_storage = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
}

bool AudioServer::writeStorageFile() {
    // The whole store is written, with the entries of all plug-ins, not just the loaded one's.
    CFDataRef data = CFPropertyListCreateData(nullptr, m_storage, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!data) return false;
    const std::filesystem::path path = hostPath(m_options.storagePath);
    std::error_code ec;
    // The error code is not looked at: without the folder the file cannot be opened, and the
    // stream's state then makes the result false.
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), std::streamsize(CFDataGetLength(data)));
    CFRelease(data);
    return bool(out);
}

CFDictionaryRef AudioServer::copyStorage() const {
    std::lock_guard<std::mutex> g(m_lock);
    CFStringRef bundle = string(m_bundleID);
    // m_storage is null until a driver was loaded or adopted. The dictionary found is only
    // borrowed from the store, so it is copied before the lock goes.
    auto mine = m_storage ? static_cast<CFDictionaryRef>(CFDictionaryGetValue(m_storage, bundle)) : nullptr;
    CFRelease(bundle);
    return mine ? static_cast<CFDictionaryRef>(
                      CFPropertyListCreateDeepCopy(nullptr, mine, kCFPropertyListImmutable))
                : nullptr;
}

// A key that holds nothing is no error: the status is 0 and *data is null. Otherwise the plug-in
// owns the copy and has to release it.
OSStatus AudioServer::hostCopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                          CFPropertyListRef* data) {
    if (!key || !data) return kIllegal;
    AudioServer& server = of(host);
    std::lock_guard<std::mutex> g(server.m_lock);
    *data = nullptr;  // nothing stored under the key
    CFStringRef bundle = string(server.m_bundleID);
    auto mine = static_cast<CFDictionaryRef>(CFDictionaryGetValue(server.m_storage, bundle));
    CFRelease(bundle);
    CFPropertyListRef value = mine ? CFDictionaryGetValue(mine, key) : nullptr;
    if (value) *data = CFPropertyListCreateDeepCopy(nullptr, value, kCFPropertyListImmutable);
    return 0;
}

OSStatus AudioServer::hostWriteToStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                         CFPropertyListRef data) {
    if (!key || !data) return kIllegal;
    // A deep, immutable copy keeps later changes to the plug-in's own object out of the store. It
    // is made before the lock, as it needs nothing of the server.
    CFPropertyListRef copy = CFPropertyListCreateDeepCopy(nullptr, data, kCFPropertyListImmutable);
    if (!copy) return kIllegal;  // no property list
    AudioServer& server = of(host);
    std::lock_guard<std::mutex> g(server.m_lock);
    CFStringRef bundle = string(server.m_bundleID);
    auto mine = static_cast<CFMutableDictionaryRef>(
        const_cast<void*>(CFDictionaryGetValue(server.m_storage, bundle)));
    if (!mine) {
        mine = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
        CFDictionarySetValue(server.m_storage, bundle, mine);
        // The store retains the new dictionary, so `mine` stays valid after this release.
        CFRelease(mine);
    }
    CFDictionarySetValue(mine, key, copy);
    CFRelease(copy);
    CFRelease(bundle);
    // The value stays in memory even when the file could not be written; only the status tells the
    // plug-in.
    return server.writeStorageFile() ? 0 : OSStatus(kAudioHardwareUnspecifiedError);
}

OSStatus AudioServer::hostDeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
    if (!key) return kIllegal;
    AudioServer& server = of(host);
    std::lock_guard<std::mutex> g(server.m_lock);
    CFStringRef bundle = string(server.m_bundleID);
    auto mine = static_cast<CFMutableDictionaryRef>(
        const_cast<void*>(CFDictionaryGetValue(server.m_storage, bundle)));
    CFRelease(bundle);
    // Removing an absent key does nothing and still succeeds. Once the last key is gone the
    // plug-in's empty dictionary remains, so copyStorage returns an empty dictionary then, not
    // null.
    if (mine) CFDictionaryRemoveValue(mine, key);
    return server.writeStorageFile() ? 0 : OSStatus(kAudioHardwareUnspecifiedError);
}

// --- IO and configuration changes

OSStatus AudioServer::startIO(AudioObjectID deviceID) {
    if (!m_driver) return kIllegal;
    const OSStatus status = run([&] { return (*m_driver)->StartIO(m_driver, deviceID, 0); });
    // Only successful starts count, because performChange issues one StopIO and one StartIO for
    // each.
    if (status == 0) {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_io[deviceID];
    }
    return status;
}

OSStatus AudioServer::stopIO(AudioObjectID deviceID) {
    if (!m_driver) return kIllegal;
    const OSStatus status = run([&] { return (*m_driver)->StopIO(m_driver, deviceID, 0); });
    std::lock_guard<std::mutex> g(m_lock);
    // The count stays at zero when a stop succeeds without a counted start.
    if (status == 0 && m_io[deviceID] > 0) --m_io[deviceID];
    return status;
}

int AudioServer::ioCount(AudioObjectID deviceID) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_io.find(deviceID);
    return it == m_io.end() ? 0 : it->second;
}

OSStatus AudioServer::hostRequestDeviceConfigurationChange(AudioServerPlugInHostRef host,
                                                           AudioObjectID deviceID, UInt64 changeAction,
                                                           void* changeInfo) {
    AudioServer& server = of(host);
    size_t index;
    {
        std::lock_guard<std::mutex> g(server.m_lock);
        // The queued block gets an index, not a pointer, because later requests can make the
        // vector reallocate. Entries are only appended, so the index stays right.
        index = server.m_changes.size();
        ConfigurationChange change{deviceID, changeAction, changeInfo};
        change.requestedAt = mach_absolute_time();
        server.m_changes.push_back(change);
    }
    dispatch_async(server.m_queue, [&server, index] { server.performChange(index); });
    return 0;
}

// On the server's queue: no IO runs while the plug-in changes the device.
void AudioServer::performChange(size_t index) {
    ConfigurationChange change;
    std::shared_ptr<IOThread> thread;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Works on a copy, so that the lock is free while the plug-in runs. The shared pointer
        // keeps the thread object alive until the change is done, even if it leaves the map
        // meanwhile.
        change = m_changes[index];
        auto it = m_ioThreads.find(change.deviceID);
        if (it != m_ioThreads.end()) thread = it->second;
    }
    auto& d = **m_driver;
    // Held before the first StopIO, so that no cycle meets a device whose IO is stopped or half
    // changed.
    if (thread) thread->hold();
    const int running = m_options.stopIOForChanges ? ioCount(change.deviceID) : 0;
    for (int i = 0; i < running; ++i) d.StopIO(m_driver, change.deviceID, 0);
    change.status =
        d.PerformDeviceConfigurationChange(m_driver, change.deviceID, change.action, change.changeInfo);
    int resumed = 0;
    // Counts the starts that succeed. With two running starts there are two StopIO calls, the
    // change, then two StartIO calls; if one of these fails, m_io ends at 1.
    for (int i = 0; i < running; ++i) resumed += d.StartIO(m_driver, change.deviceID, 0) == 0;
    // With stopIOForChanges false `running` is 0, so a held IO thread is what shows that IO was
    // going on; ioStopped stays false then.
    change.ioWasRunning = running > 0 || (thread && !m_options.stopIOForChanges);
    change.ioStopped = running > 0;
    change.performed = true;
    // Read while the IO thread is still held and before the lock is taken, since this calls the
    // plug-in many times.
    WalkedObject after = walker().readObject(change.deviceID);
    if (thread) thread->resume();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_options.stopIOForChanges) m_io[change.deviceID] = resumed;
    // Written back whole under one lock together with the reread properties: whoever sees
    // `performed` set also sees the final status and finds the new properties.
    m_changes[index] = change;
    m_afterChange[change.deviceID] = std::move(after);
}

OSStatus AudioServer::setNominalSampleRate(AudioObjectID deviceID, Float64 rate) {
    if (!m_driver) return kIllegal;
    const AudioObjectPropertyAddress a = {kAudioDevicePropertyNominalSampleRate,
                                          kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    // The status is only that of the write. If the plug-in answers it by requesting a
    // configuration change, that runs later on the server's queue, so call settle() before reading
    // the new rate.
    return run([&] {
        return (*m_driver)->SetPropertyData(m_driver, deviceID, m_process.pid(), &a, 0, nullptr, sizeof rate,
                                            &rate);
    });
}

OSStatus AudioServer::setPhysicalFormat(AudioObjectID streamID, const AudioStreamBasicDescription& format) {
    if (!m_driver) return kIllegal;
    const AudioObjectPropertyAddress a = {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    // Addressed to the stream object, not to its device; as with the rate, a change it sets off is
    // performed later.
    return run([&] {
        return (*m_driver)->SetPropertyData(m_driver, streamID, m_process.pid(), &a, 0, nullptr,
                                            sizeof format, &format);
    });
}

AudioStreamBasicDescription AudioServer::physicalFormat(AudioObjectID streamID) {
    AudioStreamBasicDescription format{};
    if (!m_driver) return format;
    const AudioObjectPropertyAddress a = {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    UInt32 written = 0;
    const OSStatus status = run([&] {
        return (*m_driver)->GetPropertyData(m_driver, streamID, m_process.pid(), &a, 0, nullptr,
                                            sizeof format, &written, &format);
    });
    // An answer of another size counts as a failure too, so the caller gets a full format or
    // zeros, never a partly filled one.
    if (status != 0 || written != sizeof format) format = AudioStreamBasicDescription{};
    return format;
}

std::vector<ConfigurationChange> AudioServer::configurationChanges() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_changes;
}

WalkedObject AudioServer::rereadAfterChange(AudioObjectID deviceID) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_afterChange.find(deviceID);
    return it == m_afterChange.end() ? WalkedObject{} : it->second;
}

void AudioServer::end() {
    if (m_process.ended()) return;
    std::vector<AudioObjectID> running;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The IDs are gathered first and the threads stopped without the lock, because stopping a
        // device's IO calls into the plug-in.
        for (const auto& [id, thread] : m_ioThreads) running.push_back(id);
    }
    for (AudioObjectID id : running) stopIOThread(id);
    // Queued blocks use m_driver and this object, so they must have run before the driver is
    // released and the queue let go.
    m_process.runQueues();
    if (m_driver) run([&] { (*m_driver)->Release(m_driver); });
    // From here on the calls that need a driver return an error or an empty result instead of
    // reaching the released one.
    m_driver = nullptr;
    if (m_queue) dispatch_release(m_queue);
    m_queue = nullptr;
    // Last, because the release of the driver above still has to run inside the process.
    m_process.end();
}

}  // namespace sim
