/*
 * Keeps the list of devices that match one IOKit service class and tells a DeviceManagerClient
 * when they come and go. The constructor classifies the host process by name, registers for
 * publish and terminate notifications and drains both iterators once, which creates the devices
 * already present and arms the notifications. Later changes arrive through the main run loop and
 * take the same paths, notifyNewDevice and removeDevice. The list and the deferral flag share
 * m_listLock, while the client is called outside it; references keep a device alive across those
 * gaps. While callbacks are deferred, devices are collected but not reported until enableCallbacks
 * runs.
 */
#include "OSXDeviceManager.h"

#include <mach/mach.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DbgPrint.h"
#include "DeviceManagerClient.h"
#include "KVIOTrace.h"
#include "KVOSXDevice.h"
#include "KVString.h"

namespace {

constexpr const char* kServiceClass = "KVKernelDeviceTEMBRAORVEX";

// The kernel's process table; false when it cannot be read. The table can
// grow between the size query and the read: then it is read again.
bool readProcessTable(kinfo_proc*& records, size_t& count) {
    int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    records = nullptr;
    count = 0;
    for (;;) {
        size_t size = 0;
        if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return false;
        // malloc(0) may return null, which would look like a lack of memory.
        auto* buffer = static_cast<kinfo_proc*>(std::malloc(size ? size : 1));
        if (!buffer) return false;
        if (sysctl(mib, 3, buffer, &size, nullptr, 0) == 0) {
            records = buffer;
            // The second call has replaced size with the bytes it really wrote, which can be fewer
            // than were allocated. On success the caller must free the records.
            count = size / sizeof(kinfo_proc);
            return true;
        }
        // Saved before free, which may change errno. ENOMEM means that the table outgrew the
        // buffer, so the loop measures again; another error ends the attempt.
        const int error = errno;
        std::free(buffer);
        if (error != ENOMEM) return false;
    }
}

// What the upper-cased process name tells of the host, in the order tested:
// the last match wins.
struct HostRule {
    // Must be in upper case, since it is searched for in the upper-cased name. The kernel keeps at
    // most MAXCOMLEN (16) characters of a process name, so a longer text could never match; the
    // longest ones here have exactly 16.
    const char* text;
    SInt32 type;
    const char* line;  // written when it matches, or none
};
constexpr HostRule kHostRules[] = {
    {"DIGITAL PERFORME", OSXDeviceManager::kClientDigitalPerformer, nullptr},
    {"ITUNES", OSXDeviceManager::kClientITunes, "ITUNES DETECTED"},
    {"COREAUDIOD", OSXDeviceManager::kClientCoreAudiod, "COREAUDIOD DETECTED"},
    {"ICHAT", OSXDeviceManager::kClientIChat, "ICHAT DETECTED"},
    {"BREVAK KT-580 CO", OSXDeviceManager::kClientKT580ControlPanel, "KT-580 CONTROL PANEL DETECTED"},
    {"BREVAK KH-2300 M", OSXDeviceManager::kClientKH2300ControlPanel, "KH-2300 CONTROL PANEL DETECTED"},
    {"BREVAK KT-1450 M", OSXDeviceManager::kClientKT1450ControlPanel, "KT-1450 CONTROL PANEL DETECTED"},
    {"AUDACITY", OSXDeviceManager::kClientAudacity, "AUDACITY DETECTED"},
    {"SYSTEMUISERVER", OSXDeviceManager::kClientSystemUIServer, "SystemUIServer DETECTED"},
    {"LOGINWINDOW", OSXDeviceManager::kClientLoginWindow, "LoginWindow DETECTED"},
    {"SERATO DJ", OSXDeviceManager::kClientSeratoDJ, "Serato DJ DETECTED"},
    {"ITCH", OSXDeviceManager::kClientSeratoItch, "Serato ITCH DETECTED"},
};

}  // namespace

// The buffer must hold MAXCOMLEN + 1 bytes. It is cleared first, so the name is terminated even at
// full length, and it is an empty string when the process is not found.
bool GetProcessNameFromPID(int pid, char* name) {
    if (!name) return false;
    std::memset(name, 0, MAXCOMLEN + 1);
    kinfo_proc* records;
    size_t count;
    if (!readProcessTable(records, count)) return false;
    bool found = false;
    for (size_t i = 0; i < count && !found; ++i) {
        if (records[i].kp_proc.p_pid != pid) continue;
        std::memcpy(name, records[i].kp_proc.p_comm, MAXCOMLEN);
        found = true;
    }
    std::free(records);
    return found;
}

// The process table holds names cut to MAXCOMLEN characters, so a longer name has to be passed in
// its cut form.
bool ProcessIsRunning(const char* name) {
    if (!name) return false;
    kinfo_proc* records;
    size_t count;
    if (!readProcessTable(records, count)) return false;
    bool found = false;
    for (size_t i = 0; i < count && !found; ++i) {
        // The zeroed extra byte terminates a name that fills all of p_comm.
        char command[MAXCOMLEN + 1] = {};
        std::memcpy(command, records[i].kp_proc.p_comm, MAXCOMLEN);
        found = cfStricmp(command, name) == 0;
    }
    std::free(records);
    return found;
}

OSXDeviceManager::OSXDeviceManager(AudioHardwarePlugInRef plugIn, DeviceManagerClient& client,
                                   bool deferCallbacks)
    : m_bCallbacksDeferred(deferCallbacks),
      m_pPlugIn(plugIn),
      m_rClient(client),
      m_pRunLoop(nullptr),
      mRunLoopSource(nullptr),
      mMasterDevicePort(0),
      m_pNotificationPort(nullptr),
      mServicePublishIterator(0),
      mServiceTerminateIterator(0),
      m_bIteratorsArmed(false),
      mMatchingDict(nullptr),
      m_iClientAppType(kClientOther) {
    KVIOTrace trace("OSXDeviceManager::OSXDeviceManager", this);
    // The notifications must be set up before the scan, which drains their iterators. Their result
    // needs no check here because ScanServices tests the port and the armed flag itself. Unless
    // callbacks are deferred, the client can receive deviceAdded before this constructor returns.
    detectClientAppType();
    setUpNotifications();
    ScanServices();
}

void OSXDeviceManager::detectClientAppType() {
    m_iClientAppType = kClientOther;
    char name[MAXCOMLEN + 1];
    const bool found = GetProcessNameFromPID(getpid(), name);
    DbgPrint("HAL: %s %s\n", "CurrentprocessName is", name);
    if (!found) return;
    KVString upper(name);
    upper.uppercase();
    // This host must match with its whole name, while the rules below accept their text anywhere
    // in it. A rule that matches later replaces the type set here.
    if (upper.stricmp("AUDIO MIDI SETUP") == 0) m_iClientAppType = kClientAudioMidiSetup;
    for (const HostRule& rule : kHostRules) {
        if (upper.match(rule.text) < 0) continue;
        m_iClientAppType = rule.type;
        if (rule.line) DbgPrint("HAL: %s\n", rule.line);
    }
}

// On failure this returns at once and leaves what it has made in the members; the destructor
// releases whichever of them are set.
bool OSXDeviceManager::setUpNotifications() {
    m_pRunLoop = CFRunLoopGetMain();
    // CFRunLoopGetMain gives no ownership, so a reference is taken here for the destructor to
    // release.
    if (m_pRunLoop) CFRetain(m_pRunLoop);
    mMatchingDict = IOServiceMatching(kServiceClass);
    if (IOMasterPort(bootstrap_port, &mMasterDevicePort) != KERN_SUCCESS) {
        // Zero tells ScanServices and the destructor that there is no port.
        mMasterDevicePort = 0;
        return false;
    }
    m_pNotificationPort = IONotificationPortCreate(mMasterDevicePort);
    if (!m_pNotificationPort) return false;
    // The source belongs to the notification port and is not released on its own.
    mRunLoopSource = IONotificationPortGetRunLoopSource(m_pNotificationPort);
    if (!mRunLoopSource || !m_pRunLoop || !mMatchingDict) return false;
    CFRunLoopAddSource(m_pRunLoop, mRunLoopSource, kCFRunLoopDefaultMode);
    // Each registration consumes one reference of the dictionary.
    CFRetain(mMatchingDict);
    if (IOServiceAddMatchingNotification(m_pNotificationPort, kIOPublishNotification, mMatchingDict,
                                         ServicePublishCallback, this,
                                         &mServicePublishIterator) != KERN_SUCCESS)
        return false;
    CFRetain(mMatchingDict);
    if (IOServiceAddMatchingNotification(m_pNotificationPort, kIOTerminatedNotification, mMatchingDict,
                                         ServiceTerminateCallback, this,
                                         &mServiceTerminateIterator) != KERN_SUCCESS)
        return false;
    // Set once both iterators exist. IOKit sends nothing further for an iterator until it has been
    // emptied, which is left to ScanServices.
    m_bIteratorsArmed = true;
    return true;
}

OSXDeviceManager::~OSXDeviceManager() {
    KVIOTrace trace("OSXDeviceManager::~OSXDeviceManager", this);
    // The devices go first, while the port that their interest notifications were registered with
    // still exists.
    releaseAllDevices(m_cDevices, m_listLock);

    if (mRunLoopSource && m_pRunLoop) {
        // The callbacks carry a pointer to this object, so the source leaves the run loop before
        // the iterators and the port go.
        CFRunLoopRemoveSource(m_pRunLoop, mRunLoopSource, kCFRunLoopDefaultMode);
        trace.trace("CFRunLoopRemoveSource");
    }
    if (mServicePublishIterator) {
        IOObjectRelease(mServicePublishIterator);
        trace.trace("IOObjectRelease(mServicePublishIterator)");
    }
    if (mServiceTerminateIterator) {
        IOObjectRelease(mServiceTerminateIterator);
        trace.trace("IOObjectRelease(mServiceTerminateIterator)");
    }
    if (mMasterDevicePort) {
        mach_port_deallocate(mach_task_self(), mMasterDevicePort);
        trace.trace("mach_port_deallocate(mach_task_self(), mMasterDevicePort);");
    }
    if (mMatchingDict) {
        CFRelease(mMatchingDict);
        trace.trace("CFRelease(mMatchingDict);");
    }
    if (m_pNotificationPort) IONotificationPortDestroy(m_pNotificationPort);  // with its source
    if (m_pRunLoop) CFRelease(m_pRunLoop);
}

// Takes no lock: the caller must hold m_listLock, as removeDevice and doRemoveDevice do.
// std::mutex is not recursive, so locking here would hang them.
bool OSXDeviceManager::contains(KVOSXDevice* device) const {
    return device && m_cDevices.findSameIndex(device) >= 0;
}

void OSXDeviceManager::enableCallbacks() {
    std::vector<KVOSXDevice*> devices;
    {
        // Under the lock with the arrivals, so that each device is reported
        // exactly once.
        std::lock_guard<std::mutex> g(m_listLock);
        // The deferral ends once; a further call reports nothing.
        if (!m_bCallbacksDeferred) return;
        m_bCallbacksDeferred = false;
        for (int i = 0; i < m_cDevices.count(); ++i) {
            auto* device = static_cast<KVOSXDevice*>(m_cDevices.atPos(i));
            // The list may drop a device as soon as the lock is free, so each one gets a reference
            // that lasts until the client has been told.
            device->incReferences();
            devices.push_back(device);
        }
    }
    // Runs without the lock so that the client can call getDevice or getCountDevices, which take
    // it. With two devices collected, getCountDevices gave 0 before and gives 2 during these
    // calls.
    for (KVOSXDevice* device : devices) {
        m_rClient.deviceAdded(device);
        device->decReferences();
    }
}

bool OSXDeviceManager::IsControlPanelOrAudioSetup() const {
    return m_iClientAppType == kClientUnknownControlPanel || m_iClientAppType == kClientAudioMidiSetup;
}

bool OSXDeviceManager::allowCurrentSROnly() const {
    return m_iClientAppType == kClientDigitalPerformer;
}

KVOSXDevice* OSXDeviceManager::getDevice(int index) {
    std::lock_guard<std::mutex> g(m_listLock);
    // While callbacks are deferred the list looks empty from outside, in line with the 0 of
    // getCountDevices. The returned pointer carries no reference for the caller.
    if (m_bCallbacksDeferred) return nullptr;
    return static_cast<KVOSXDevice*>(m_cDevices.atPos(index));
}

// Unlike getDevice, this looks in the list even while callbacks are deferred.
int OSXDeviceManager::getDeviceIndex(KVOSXDevice* device) {
    std::lock_guard<std::mutex> g(m_listLock);
    return m_cDevices.findSameIndex(device);
}

int OSXDeviceManager::getCountDevices() {
    std::lock_guard<std::mutex> g(m_listLock);
    return m_bCallbacksDeferred ? 0 : m_cDevices.count();
}

// Ignores the deferral, so the termination of a device that was never reported still finds it. No
// reference is added; removeDevice checks the list again.
KVOSXDevice* OSXDeviceManager::getDeviceFromService(io_service_t service) {
    std::lock_guard<std::mutex> g(m_listLock);
    for (int i = 0; i < m_cDevices.count(); ++i) {
        auto* device = static_cast<KVOSXDevice*>(m_cDevices.atPos(i));
        if (device->ioGetService() == service) return device;
    }
    return nullptr;
}

void OSXDeviceManager::ServicePublishCallback(void* refCon, io_iterator_t iterator) {
    static_cast<OSXDeviceManager*>(refCon)->ServicesPublished(iterator);
}

void OSXDeviceManager::ServiceTerminateCallback(void* refCon, io_iterator_t iterator) {
    static_cast<OSXDeviceManager*>(refCon)->ServicesTerminated(iterator);
}

// Handles the services that were there at registration and thereby arms both notifications. The
// flag makes a second call do nothing, since later events come through the callbacks.
void OSXDeviceManager::ScanServices() {
    KVIOTrace trace("OSXDeviceManager::ScanServices", this);
    if (!mMasterDevicePort) {
        trace.trace("mMasterDevicePort is null");
        return;
    }
    if (!m_bIteratorsArmed) return;
    m_bIteratorsArmed = false;
    ServicesPublished(mServicePublishIterator);
    // Drained even if nothing has terminated, because an untouched iterator would never deliver a
    // termination.
    ServicesTerminated(mServiceTerminateIterator);
}

void OSXDeviceManager::ServicesPublished(io_iterator_t iterator) {
    // The service's user clients are ready a moment after it is published.
    usleep(100000);
    // The wait above happens once per batch, not per service, and blocks the calling thread. The
    // loop must reach the end of the iterator to arm it again; each service it returns carries a
    // reference that is released here.
    while (io_service_t service = IOIteratorNext(iterator)) {
        ServicePublished(service);
        IOObjectRelease(service);
    }
}

void OSXDeviceManager::ServicePublished(io_service_t service) {
    KVIOTrace trace("OSXDeviceManager::ServicePublished", this);
    trace.tracex("Service", int(service));
    notifyNewDevice(service);
}

void OSXDeviceManager::notifyNewDevice(io_service_t service) {
    auto* device = new KVOSXDevice(m_pPlugIn, &m_rClient, service, this);
    // Held during the set-up, so that the matching decReferences disposes of a device whose init
    // fails or that the list refuses.
    device->incReferences();
    if (!device->init()) {
        device->decReferences();
        return;
    }
    bool added, report;
    {
        // Adding the device and reading the flag under one lock leaves two cases: the deferral is
        // still on and enableCallbacks will report the device, or it is over and this call does.
        std::lock_guard<std::mutex> g(m_listLock);
        added = m_cDevices.add(device);
        report = !m_bCallbacksDeferred;
    }
    device->decReferences();  // the list holds it now, if it took it
    if (!added) return;
    io_object_t notification = 0;
    // The device itself is the callback's context. If the registration fails, the device stays in
    // the list and is still reported, just without interest messages.
    if (IOServiceAddInterestNotification(m_pNotificationPort, service, kIOGeneralInterest,
                                         KVOSXDevice::ServiceInterestCallback, device,
                                         &notification) == KERN_SUCCESS)
        device->setInterestNotification(notification);
    if (report) m_rClient.deviceAdded(device);
}

void OSXDeviceManager::ServicesTerminated(io_iterator_t iterator) {
    while (io_service_t service = IOIteratorNext(iterator)) {
        ServiceTerminated(service);
        IOObjectRelease(service);
    }
}

void OSXDeviceManager::ServiceTerminated(io_service_t service) {
    KVIOTrace trace("OSXDeviceManager::ServiceTerminated", this);
    trace.tracex("Service", int(service));
    // A service whose device failed to initialise has no entry in the list and is passed over.
    if (KVOSXDevice* device = getDeviceFromService(service)) removeDevice(device);
}

// Passes the event to the device but leaves the list alone; doRemoveDevice takes the entry out.
// The list is checked again because the lock was released after the search by service.
void OSXDeviceManager::removeDevice(KVOSXDevice* device) {
    {
        std::lock_guard<std::mutex> g(m_listLock);
        if (!contains(device)) return;
        // Keeps the device alive through onRemoveEvent, which runs without the lock.
        device->incReferences();
    }
    DbgPrint("HAL: %s\n", "removeDevice - device found");
    device->onRemoveEvent();
    device->decReferences();
}

void OSXDeviceManager::doRemoveDevice(KVOSXDevice* device) {
    bool report;
    {
        // Decided here whether this call ends the device: a second one finds
        // it gone.
        std::lock_guard<std::mutex> g(m_listLock);
        if (!contains(device)) return;
        // Taken before remove, since the list gives up its own reference there and the device is
        // still needed for closing and reporting.
        device->incReferences();
        m_cDevices.remove(device);
        // A device that leaves while callbacks are deferred was never announced, so its removal is
        // not reported either.
        report = !m_bCallbacksDeferred;
    }
    // The device is closed before the client hears of the removal, and the last use of the pointer
    // comes before decReferences, which may destroy it.
    device->closeDevice(false);
    if (report) m_rClient.deviceRemoved(device);
    device->decReferences();
}
