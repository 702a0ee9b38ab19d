/*
 * Publishes the plug-in object to the Audio Server host and keeps its device list in step with the
 * services IOKit reports. _StartDeviceListNotifications registers for services,
 * IOServiceMatchingHandler turns each into a mapped, listed and activated device, and
 * IOServiceInterestHandler routes termination, property and sleep messages to it. Callbacks carry
 * IDs instead of pointers and look the objects up in the registry, so a late one finds nothing.
 * mMutex guards the device list and is taken before the registry's mutex where both are needed;
 * _AddDevice, _RemoveDevice and _CopyDeviceByIOObject expect it to be held.
 */
#include "QsASPlugInPlugIn.h"

#include "QsASPlugInDevice.h"
#include "QsASPlugInIOKitObject.h"

#include <CAException.h>
#include <KVIOTrace.h>
#include <QS_StateChange.h>

#include <IOKit/pwr_mgt/IOPMLib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <syslog.h>

// Atomic because several threads read them. Neither owns anything: the plug-in is kept alive by
// the registry's reference.
std::atomic<QsASPlugInPlugIn*> QsASPlugInPlugIn::sInstance{nullptr};
std::atomic<AudioServerPlugInHostRef> QsASPlugInPlugIn::sHost{nullptr};

namespace {

[[noreturn]] void fail(UInt32 status) {
    throw CAException(OSStatus(status));
}

// Fails with a size error, logged at notice priority, when the caller's space
// is short of what the value needs.
void requireSpace(UInt32 dataSize, size_t needed, const char* message) {
    // A larger buffer passes; the caller then reports the size really written.
    if (dataSize >= needed) return;
    syslog(LOG_NOTICE, "%s", message);
    fail(kAudioHardwareBadPropertySizeError);
}

// Both selectors read the same device list, so one host call announces a change for both. Callers
// pass the count of 2 by hand, which must follow this array.
constexpr AudioObjectPropertyAddress kDeviceListChanged[2] = {
    {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
};

// Owned objects are in this set although the base class answers them too: here they are the
// devices, there an empty list. The switches in GetPropertyDataSize and GetPropertyData cover the
// same selectors and must agree with this one.
bool isPlugInSelector(AudioObjectPropertySelector selector) {
    switch (selector) {
        case kAudioObjectPropertyManufacturer:
        case kAudioPlugInPropertyResourceBundle:
        case kAudioPlugInPropertyTranslateUIDToDevice:
        case kAudioPlugInPropertyDeviceList:
        case kAudioObjectPropertyOwnedObjects:
            return true;
        default:
            return false;
    }
}

bool inGlobalMain(const AudioObjectPropertyAddress& address) {
    return address.mScope == kAudioObjectPropertyScopeGlobal &&
           address.mElement == kAudioObjectPropertyElementMain;
}

// The power reference constant: the plug-in's ID above, the service below.
uintptr_t powerReference(AudioObjectID plugInID, io_object_t service) {
    // With plug-in ID 1 and service 0x1A03 the sum is 0x100001A03. The service is a 32-bit handle
    // and cannot carry into the upper half, so IOServiceInterestHandler can split the two again.
    return (uintptr_t(plugInID) << 32) + uintptr_t(service);
}

}  // namespace

// --- creation and host

QsASPlugInPlugIn::QsASPlugInPlugIn()
    : QsASPlugInObject(kAudioObjectPlugInObject, kAudioPlugInClassID, kAudioObjectClassID,
                       kAudioObjectUnknown),
      mNotificationPort(nullptr),
      mFirstPublishIterator(IO_OBJECT_NULL),
      mQueue("QsASPlugInPlugIn"),
      mMutex("QsASPlugInPlugIn"),
      mMode(0) {}

QsASPlugInPlugIn::~QsASPlugInPlugIn() {
    // An entry may have been through _RemoveAllDevices already; its handles are null then and this
    // pass does nothing for it.
    for (DeviceInfo& info : mDeviceInfoList) ReleaseNotifications(info);
    if (mFirstPublishIterator) IOObjectRelease(mFirstPublishIterator);
    if (mNotificationPort) IONotificationPortDestroy(mNotificationPort);
}

// Mapping comes before activation and publishing, because callbacks reach the plug-in by its ID
// through the registry. A failed first attempt is not repeated: later calls return null as well.
QsASPlugInPlugIn* QsASPlugInPlugIn::GetInstance() {
    static std::once_flag once;
    std::call_once(once, [] {
        QsASPlugInPlugIn* plugIn = new (std::nothrow) QsASPlugInPlugIn;
        if (plugIn && QsASPlugInObjectMap::MapObject(plugIn->GetObjectID(), plugIn)) {
            plugIn->Activate();
            sInstance = plugIn;
            return;
        }
        syslog(LOG_NOTICE, "QsASPlugInPlugIn::StaticInitializer: failed to create the plug-in");
        // Either null after a failed allocation, which delete accepts, or an object the registry
        // refused and so does not own.
        delete plugIn;
    });
    return sInstance.load();
}

void QsASPlugInPlugIn::SetHost(AudioServerPlugInHostRef host) {
    sHost = host;
}

// Forgets the two pointers only. The object belongs to the registry and is deleted by the
// registry's own ProcessEnded. Once the instance has been made, GetInstance returns null from here
// on, as its once flag is spent.
void QsASPlugInPlugIn::ProcessEnded() {
    sInstance = nullptr;
    sHost = nullptr;
}

void QsASPlugInPlugIn::Host_PropertiesChanged(AudioObjectID objectID, UInt32 numberAddresses,
                                              const AudioObjectPropertyAddress* addresses) {
    // One load serves both the test and the call, so a host cleared meanwhile cannot turn up as
    // null between them. Without a host the news is dropped.
    if (AudioServerPlugInHostRef host = sHost.load())
        host->PropertiesChanged(host, objectID, numberAddresses, addresses);
}

void QsASPlugInPlugIn::Host_RequestDeviceConfigurationChange(AudioObjectID deviceObjectID,
                                                             UInt64 changeAction, void* changeInfo) {
    // This only asks. The host picks the moment and hands changeAction and changeInfo back through
    // PerformDeviceConfigurationChange.
    if (AudioServerPlugInHostRef host = sHost.load())
        host->RequestDeviceConfigurationChange(host, deviceObjectID, changeAction, changeInfo);
}

OSStatus QsASPlugInPlugIn::CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) {
    AudioServerPlugInHostRef host = sHost.load();
    // The -1 leaves outValue unwritten, so callers must look at the status before they use the
    // value.
    if (!host) {
        syslog(LOG_ERR, "CopyFromStorage: Can't get host.(%p, %p)", static_cast<const void*>(host),
               static_cast<const void*>(key));
        return -1;
    }
    return host->CopyFromStorage(host, key, outValue);
}

OSStatus QsASPlugInPlugIn::WriteToStorage(CFStringRef key, CFPropertyListRef value) {
    AudioServerPlugInHostRef host = sHost.load();
    // The same -1 without a host, but with no log entry.
    return host ? host->WriteToStorage(host, key, value) : -1;
}

// Only marks the object active; discovery begins with _StartDeviceListNotifications, which is not
// called from here.
void QsASPlugInPlugIn::Activate() {
    QsASPlugInObject::Activate();
}

void QsASPlugInPlugIn::Deactivate() {
    CAMutex::Locker locker(mMutex);
    QsASPlugInObject::Deactivate();
    // Stopped before the devices are taken down, so that IOKit announces no further services
    // meanwhile.
    _StopDeviceListNotifications();
    _RemoveAllDevices();
}

// --- properties

bool QsASPlugInPlugIn::HasProperty(AudioObjectID objectID, pid_t clientPID,
                                   const AudioObjectPropertyAddress& address) const {
    // These selectors never reach the base class, so a wrong scope or element is turned down here.
    if (isPlugInSelector(address.mSelector)) return inGlobalMain(address);
    return QsASPlugInObject::HasProperty(objectID, clientPID, address);
}

bool QsASPlugInPlugIn::IsPropertySettable(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress& address) const {
    // None of the plug-in's own properties can be set. Other selectors go on to the base class,
    // which throws for those it does not know.
    if (isPlugInSelector(address.mSelector)) return false;
    return QsASPlugInObject::IsPropertySettable(objectID, clientPID, address);
}

UInt32 QsASPlugInPlugIn::GetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                             const AudioObjectPropertyAddress& address,
                                             UInt32 qualifierDataSize, const void* qualifierData) const {
    switch (address.mSelector) {
        case kAudioObjectPropertyManufacturer:
        case kAudioPlugInPropertyResourceBundle:
            // The size of the reference, not of the text.
            return sizeof(CFStringRef);
        case kAudioPlugInPropertyTranslateUIDToDevice:
            return sizeof(AudioObjectID);
        case kAudioPlugInPropertyDeviceList:
        case kAudioObjectPropertyOwnedObjects: {
            CAMutex::Locker locker(mMutex);
            // Three devices give 12 bytes. The lock ends with this call, so the list may have
            // changed by the time GetPropertyData is asked.
            return UInt32(mDeviceInfoList.size() * sizeof(AudioObjectID));
        }
        default:
            return QsASPlugInObject::GetPropertyDataSize(objectID, clientPID, address, qualifierDataSize,
                                                         qualifierData);
    }
}

// What comes back is a plain ID with no reference to give back. The first listed device whose UID
// matches exactly wins, and 0 means none.
UInt32 QsASPlugInPlugIn::CopyDeviceIDForUID(CFStringRef uid) const {
    CAMutex::Locker locker(mMutex);
    for (const DeviceInfo& info : mDeviceInfoList) {
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(
            QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInDevice>(info.mDeviceObjectID));
        // An entry whose device has left the registry, or whose ID was cleared to 0, gives null
        // here.
        if (!device.IsValid()) continue;
        CFStringRef own = device->CopyDeviceUID();
        const bool same = own && CFStringCompare(own, uid, 0) == kCFCompareEqualTo;
        // CopyDeviceUID hands over a reference, which is given back whether or not the UID
        // matched. A null UID matches nothing.
        if (own) CFRelease(own);
        if (same) return device->GetObjectID();
    }
    return kAudioObjectUnknown;
}

void QsASPlugInPlugIn::GetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                       const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                       const void* qualifierData, UInt32 dataSize, UInt32& outDataSize,
                                       void* outData) const {
    switch (address.mSelector) {
        case kAudioObjectPropertyManufacturer:
            // Both string properties go out with a reference that the receiver releases, hence the
            // retain even on a constant string.
            requireSpace(dataSize, sizeof(CFStringRef),
                         "QsASPlugInPlugIn::GetPropertyData: not enough space for the return value of "
                         "kAudioObjectPropertyManufacturer");
            *static_cast<CFStringRef*>(outData) = static_cast<CFStringRef>(CFRetain(CFSTR("Apple Inc.")));
            outDataSize = sizeof(CFStringRef);
            return;
        case kAudioPlugInPropertyResourceBundle:
            requireSpace(dataSize, sizeof(CFStringRef),
                         "QsASPlugInGetPlugInPropertyData: not enough space for the return value of "
                         "kAudioPlugInPropertyResourceBundle");
            *static_cast<CFStringRef*>(outData) = static_cast<CFStringRef>(CFRetain(CFSTR("")));
            outDataSize = sizeof(CFStringRef);
            return;
        case kAudioPlugInPropertyTranslateUIDToDevice: {
            // The qualifier holds one string reference; without one there is
            // nothing to translate.
            if (qualifierDataSize < sizeof(CFStringRef) || !qualifierData) {
                syslog(LOG_NOTICE,
                       "QsASPlugInPlugIn::GetPropertyData: the qualifier size is too small for "
                       "kAudioPlugInPropertyTranslateUIDToDevice");
                fail(kAudioHardwareBadPropertySizeError);
            }
            requireSpace(dataSize, sizeof(AudioObjectID),
                         "QsASPlugInPlugIn::GetPropertyData: not enough space for the return value of "
                         "kAudioPlugInPropertyTranslateUIDToDevice");
            CFStringRef uid;
            // Copying makes no demand on how the caller's buffer is aligned.
            std::memcpy(&uid, qualifierData, sizeof uid);
            // CFStringCompare may only be given strings, so the type is checked first. Null or
            // another type is no error: the answer is 0, as for an unknown UID.
            const bool isString = uid && CFGetTypeID(uid) == CFStringGetTypeID();
            const AudioObjectID found = isString ? CopyDeviceIDForUID(uid) : kAudioObjectUnknown;
            std::memcpy(outData, &found, sizeof found);
            outDataSize = sizeof(AudioObjectID);
            return;
        }
        case kAudioPlugInPropertyDeviceList:
        case kAudioObjectPropertyOwnedObjects: {
            CAMutex::Locker locker(mMutex);
            // Only whole IDs are written, and short space is no error: 10 bytes and three devices
            // give a fit of 2 and an outDataSize of 8. This also covers a list that has grown
            // since its size was asked.
            const size_t fit = std::min<size_t>(dataSize / sizeof(AudioObjectID), mDeviceInfoList.size());
            auto* ids = static_cast<AudioObjectID*>(outData);
            for (size_t i = 0; i < fit; ++i) ids[i] = mDeviceInfoList[i].mDeviceObjectID;
            outDataSize = UInt32(fit * sizeof(AudioObjectID));
            return;
        }
        default:
            QsASPlugInObject::GetPropertyData(objectID, clientPID, address, qualifierDataSize, qualifierData,
                                              dataSize, outDataSize, outData);
    }
}

void QsASPlugInPlugIn::SetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                       const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                       const void* qualifierData, UInt32 dataSize, const void* data) {
    KVIOTrace trace("QsASPlugInPlugIn::SetPropertyData", int(address.mSelector));
    // The base class throws for every address, so no set call on the plug-in succeeds.
    QsASPlugInObject::SetPropertyData(objectID, clientPID, address, qualifierDataSize, qualifierData,
                                      dataSize, data);
}

// --- the device list

void QsASPlugInPlugIn::AddDevice(QsASPlugInDevice* device) {
    // Held through the IOKit registrations too, so a callback on another thread that searches the
    // list waits until the entry is complete.
    CAMutex::Locker locker(mMutex);
    _AddDevice(device);
}

// True only for the caller that found the device listed and took it out. The registry's reference
// is not given back here; that falls to this caller, and IOServiceMatchingHandler uses the result
// to avoid releasing it twice.
bool QsASPlugInPlugIn::RemoveDevice(QsASPlugInDevice* device) {
    CAMutex::Locker locker(mMutex);
    return _RemoveDevice(device);
}

// The reference that comes back outlives the lock, so the device stays usable afterwards even if
// it is taken off the list. The caller gives it back.
QsASPlugInDevice* QsASPlugInPlugIn::CopyDeviceByIOObject(io_object_t service) {
    CAMutex::Locker locker(mMutex);
    return _CopyDeviceByIOObject(service);
}

// Each handle is tested, so a half-filled entry from a failed _AddDevice works as well as a full
// one. The port goes last, after the notifier that delivers through it.
void QsASPlugInPlugIn::ReleaseNotifications(DeviceInfo& info) {
    if (info.mInterestNotification) IOObjectRelease(info.mInterestNotification);
    if (info.mPowerStateNotification) IOObjectRelease(info.mPowerStateNotification);
    if (info.mSystemPowerNotifier) IODeregisterForSystemPower(&info.mSystemPowerNotifier);
    if (info.mRootDomainConnection) IOServiceClose(info.mRootDomainConnection);
    if (info.mSystemPowerPort) IONotificationPortDestroy(info.mSystemPowerPort);
    // Nulled so that a second call does nothing, which the destructor relies on after
    // _RemoveAllDevices. A reference of 0 also stops the entry from matching in
    // RootDomainConnectionFor.
    info.mInterestNotification = IO_OBJECT_NULL;
    info.mPowerStateNotification = IO_OBJECT_NULL;
    info.mSystemPowerNotifier = IO_OBJECT_NULL;
    info.mRootDomainConnection = IO_OBJECT_NULL;
    info.mSystemPowerPort = nullptr;
    info.mPowerReference = 0;
}

// Needs mNotificationPort, so _StartDeviceListNotifications must have created it first. The device
// gets three registrations: general interest, system power and the service's own power state.
void QsASPlugInPlugIn::_AddDevice(QsASPlugInDevice* device) {
    if (!device) return;
    const io_object_t service = device->GetIOKitObject().GetObject();
    DeviceInfo info;
    info.mDeviceObjectID = device->GetObjectID();
    // What is registered before a failure is given back before it is reported.
    auto failWith = [&info](OSStatus status) {
        ReleaseNotifications(info);
        throw CAException(status);
    };

    // The plug-in's ID is enough as the reference constant here, because the callback receives the
    // service as an argument and finds the device by it.
    kern_return_t error = IOServiceAddInterestNotification(mNotificationPort, service, kIOGeneralInterest,
                                                           IOServiceInterestHandler, GetObjectIDAsPtr(),
                                                           &info.mInterestNotification);
    if (error != KERN_SUCCESS) {
        syslog(LOG_NOTICE, "QsASPlugInPlugIn::_AddDevice: Cannot add an interest callback., Error: 0x%X",
               unsigned(error));
        failWith(OSStatus(error));
    }

    // System power messages come from the power management root domain, so their service argument
    // does not identify the device. Its service therefore travels in the reference constant,
    // beside the plug-in's ID.
    info.mPowerReference = powerReference(GetObjectID(), service);
    info.mRootDomainConnection =
        IORegisterForSystemPower(reinterpret_cast<void*>(info.mPowerReference), &info.mSystemPowerPort,
                                 IOServiceInterestHandler, &info.mSystemPowerNotifier);
    // IORegisterForSystemPower reports failure by a null connection and gives no error code, so a
    // general one is thrown.
    if (info.mRootDomainConnection == IO_OBJECT_NULL) {
        syslog(LOG_NOTICE, "QsASPlugInPlugIn::_AddDevice: Cannot add power interest callback.");
        failWith(OSStatus(kAudioHardwareUnspecifiedError));
    }

    error = IOServiceAddInterestNotification(mNotificationPort, service, kIOPriorityPowerStateInterest,
                                             IOServiceInterestHandler, GetObjectIDAsPtr(),
                                             &info.mPowerStateNotification);
    // By now two registrations stand, and failWith takes both back.
    if (error != KERN_SUCCESS) {
        syslog(LOG_NOTICE, "QsASPlugInPlugIn::_AddDevice: Cannot add an interest callback., Error: 0x%X",
               unsigned(error));
        failWith(OSStatus(error));
    }

    // Every callback of the plug-in runs on its queue.
    IONotificationPortSetDispatchQueue(info.mSystemPowerPort, mQueue.GetDispatchQueue());
    // Listed last, so a failure above leaves the list as it was and every entry starts out with
    // its registrations in place.
    mDeviceInfoList.push_back(info);
}

bool QsASPlugInPlugIn::_RemoveDevice(QsASPlugInDevice* device) {
    if (!device) return false;
    auto it = std::find_if(mDeviceInfoList.begin(), mDeviceInfoList.end(), [device](const DeviceInfo& info) {
        return info.mDeviceObjectID == device->GetObjectID();
    });
    if (it == mDeviceInfoList.end()) return false;
    // Closes the handles while the entry still holds them; erasing comes after.
    ReleaseNotifications(*it);
    mDeviceInfoList.erase(it);
    return true;
}

QsASPlugInDevice* QsASPlugInPlugIn::_CopyDeviceByIOObject(io_object_t service) {
    // By the service object itself: its "deviceUID" is five random digits,
    // which two services can share.
    for (const DeviceInfo& info : mDeviceInfoList) {
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(
            QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInDevice>(info.mDeviceObjectID));
        if (!device.IsValid() || !device->GetIOKitObject().IsEqualTo(service)) continue;
        // The releaser gives back the look-up's reference on return, so the caller needs one of
        // its own. With no other holder the count is 1 from the registry, 2 after the look-up, 3
        // here and 2 once the caller has the device.
        QsASPlugInObjectMap::RetainObject(device);
        return device;
    }
    return nullptr;
}

// A sleep message must be answered over the connection of the registration that delivered it. Each
// device has its own, so the whole reference is compared, plug-in ID and service together.
io_connect_t QsASPlugInPlugIn::RootDomainConnectionFor(uintptr_t reference) {
    CAMutex::Locker locker(mMutex);
    for (const DeviceInfo& info : mDeviceInfoList)
        if (info.mPowerReference == reference) return info.mRootDomainConnection;
    return IO_OBJECT_NULL;
}

// --- discovery

void QsASPlugInPlugIn::_StartDeviceListNotifications() {
    KVIOTrace trace("QsASPlugInPlugIn::_StartDeviceListNotifications", 0);
    // A second call while discovery runs does nothing. _StopDeviceListNotifications clears both
    // members, which allows a new start.
    if (mNotificationPort || mFirstPublishIterator) return;

    mach_port_t master = MACH_PORT_NULL;
    const kern_return_t masterError = IOMasterPort(bootstrap_port, &master);
    if (masterError != KERN_SUCCESS) {
        syslog(LOG_NOTICE,
               "QsASPlugInPlugIn::_StartDeviceListNotifications: IOMasterPort failed, Error: 0x%X",
               unsigned(masterError));
        throw CAException(OSStatus(masterError));
    }

    mNotificationPort = IONotificationPortCreate(master);
    if (!mNotificationPort) {
        syslog(LOG_NOTICE,
               "QsASPlugInPlugIn::_StartDeviceListNotifications: IONotificationPortCreate failed");
        fail(kAudioHardwareUnspecifiedError);
    }
    // Set before anything is registered on the port, so notifications have a queue to arrive on
    // from the start.
    IONotificationPortSetDispatchQueue(mNotificationPort, mQueue.GetDispatchQueue());

    CFMutableDictionaryRef matching = IOServiceMatching(kServiceClassName);
    if (!matching) {
        syslog(LOG_NOTICE, "QsASPlugInPlugIn::_StartDeviceListNotifications: IOServiceMatching failed");
        fail(kAudioHardwareUnspecifiedError);
    }

    // Consumes the reference to the matching dictionary, which is why it is not released here.
    const kern_return_t error = IOServiceAddMatchingNotification(
        mNotificationPort, kIOFirstPublishNotification, matching, IOServiceMatchingHandler,
        GetObjectIDAsPtr(), &mFirstPublishIterator);
    if (error != KERN_SUCCESS) {
        syslog(LOG_NOTICE,
               "QsASPlugInPlugIn::_StartDeviceListNotifications: IOServiceAddMatchingNotification failed, "
               "Error: "
               "0x%X",
               unsigned(error));
        throw CAException(OSStatus(error));
    }

    // The services present now, on this thread; this also arms the
    // notification for later ones, which arrive on the queue.
    IOServiceMatchingHandler(GetObjectIDAsPtr(), mFirstPublishIterator);
}

void QsASPlugInPlugIn::_StopDeviceListNotifications() {
    // Releasing the iterator ends the matching notification, and it goes before the port it was
    // made on. Both members are nulled because the destructor and the next start test them.
    if (mFirstPublishIterator) IOObjectRelease(mFirstPublishIterator);
    mFirstPublishIterator = IO_OBJECT_NULL;
    if (mNotificationPort) IONotificationPortDestroy(mNotificationPort);
    mNotificationPort = nullptr;
}

// Only the notifications end at once. Each device is deactivated and released later on the global
// serial queue, outside the mMutex that Deactivate holds around this call.
void QsASPlugInPlugIn::_RemoveAllDevices() {
    for (DeviceInfo& info : mDeviceInfoList) {
        ReleaseNotifications(info);
        // Copied before the entry's ID is cleared, because the block runs later and must not reach
        // into the list.
        const AudioObjectID deviceID = info.mDeviceObjectID;
        info.mDeviceObjectID = kAudioObjectUnknown;
        CADispatchQueue::GetGlobalSerialQueue().Dispatch(false, [deviceID] {
            QsASPlugInObjectReleaser<QsASPlugInDevice> device(
                QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInDevice>(deviceID));
            if (!device.IsValid()) return;
            device->Deactivate();
            // Gives back the reference that MapObject created. The releaser then gives back the
            // look-up's, so with no other holder the count goes from 2 through 1 to 0 and the
            // device is destroyed.
            QsASPlugInObjectMap::ReleaseObject(device);
        });
    }
}

// IOKit announces later services only after the iterator has been read to its end. A service that
// cannot be set up is therefore cleaned up inside its own turn and the loop goes on to the next.
void QsASPlugInPlugIn::IOServiceMatchingHandler(void* refCon, io_iterator_t iterator) {
    KVIOTrace trace("QsASPlugInPlugIn::IOServiceMatchingHandler", refCon);
    QsASPlugInObjectReleaser<QsASPlugInPlugIn> plugIn(
        QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInPlugIn>(
            AudioObjectID(reinterpret_cast<uintptr_t>(refCon))));
    if (!plugIn.IsValid()) {
        syslog(LOG_NOTICE, "QsASPlugInPlugIn::IOServiceMatchingHandler: no plug-in object");
        return;
    }
    bool added = false;
    QsASPlugInIOKitIterator services(iterator, false);  // the iterator stays with its notification
    while (io_object_t next = services.Next()) {
        // Takes over the reference from Next and gives it back at the end of each turn, also on
        // continue.
        QsASPlugInIOKitObject service(next);
        if (!service.ConformsTo(kServiceClassName)) continue;
        QsASPlugInDevice* device = nullptr;
        // These record how far the set-up got, because the cleanup differs: an unmapped device is
        // deleted directly, a mapped one goes through the registry, and a listed one is released
        // only by whoever takes it off the list.
        bool mapped = false, listed = false;
        try {
            const AudioObjectID deviceID = QsASPlugInObjectMap::GetNextObjectID();
            // CopyObject adds a reference for the device, since the local holder drops its own
            // when this turn ends.
            device = new QsASPlugInDevice(deviceID, service.CopyObject());
            mapped = QsASPlugInObjectMap::MapObject(deviceID, device);
            if (!mapped) fail(kAudioHardwareUnspecifiedError);
            // The activation holds the device: a removal meanwhile (on the
            // queue) lets go of the registry's reference, not of this one.
            QsASPlugInObjectMap::RetainObject(device);
            QsASPlugInObjectReleaser<QsASPlugInDevice> activating(device);
            // From here on callbacks can find the device, even before Activate has run. The flag
            // is set afterwards because a failed AddDevice leaves nothing in the list.
            plugIn->AddDevice(device);
            listed = true;
            device->Activate();
            added = true;
        } catch (...) {
            // The registry's reference goes with the listing: a removal that
            // came first has given it back already.
            if (device && !mapped)
                delete device;
            else if (device && (!listed || plugIn->RemoveDevice(device)))
                QsASPlugInObjectMap::ReleaseObject(device);
        }
    }
    // One message for the whole batch, and none when no device came up.
    if (added) Host_PropertiesChanged(plugIn->GetObjectID(), 2, kDeviceListChanged);
}

// Serves the service notifications and the system power messages alike; the message type decides
// how the reference constant is read. Each device has its own power registration, so with two
// devices a sleep message arrives twice, each time with a different reference.
void QsASPlugInPlugIn::IOServiceInterestHandler(void* refCon, io_service_t service, uint32_t messageType,
                                                void* argument) {
    if (service == IO_OBJECT_NULL || service == 0xFFFFFFFF) return;
    const uint64_t reference = reinterpret_cast<uintptr_t>(refCon);
    // A plain plug-in ID of 1 gives a lower half of 1 and an upper half of 0. The packed
    // 0x100001A03 gives 0x1A03, the service, below and 1, the plug-in's ID, above.
    const AudioObjectID lowerHalf = AudioObjectID(reference & 0xFFFFFFFFu);
    const AudioObjectID upperHalf = AudioObjectID(reference >> 32);
    try {
        switch (messageType) {
            case kIOMessageServiceIsTerminated: {
                QsASPlugInObjectReleaser<QsASPlugInPlugIn> plugIn(
                    QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInPlugIn>(lowerHalf));
                if (!plugIn.IsValid()) {
                    syslog(LOG_NOTICE, "QsASPlugInPlugIn::IOServiceInterestHandler: no plug-in object");
                    return;
                }
                // This reference keeps the device alive to the end of the case, after the
                // registry's own has been given back.
                QsASPlugInObjectReleaser<QsASPlugInDevice> device(plugIn->CopyDeviceByIOObject(service));
                if (!device.IsValid()) return;
                // Taken off the list first, so a host that reads the list on the message below no
                // longer sees the device. Deactivate then runs without the plug-in's mutex.
                plugIn->RemoveDevice(device);
                device->Deactivate();
                QsASPlugInObjectMap::ReleaseObject(device);  // the registry's own reference
                Host_PropertiesChanged(plugIn->GetObjectID(), 2, kDeviceListChanged);
                return;
            }
            case kIOMessageServicePropertyChange: {
                if (!argument) return;
                uint32_t size;
                // Only the first 4 bytes are read until the size is known to match; a message of
                // another layout is turned away before the full copy.
                std::memcpy(&size, argument, sizeof size);
                if (size != sizeof(QS_StateChange)) {
                    syslog(LOG_WARNING, "AudioServer: %s %d %d\n",
                           "pQS_StateChange->size != sizeof(QS_StateChange) ", int(size),
                           int(sizeof(QS_StateChange)));
                    return;
                }
                QS_StateChange change;
                // The device gets a pointer to this local copy, valid only during the call, so its
                // handler must not keep it.
                std::memcpy(&change, argument, sizeof change);
                QsASPlugInObjectReleaser<QsASPlugInPlugIn> plugIn(
                    QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInPlugIn>(lowerHalf));
                if (!plugIn.IsValid()) {
                    syslog(LOG_NOTICE, "QsASPlugInPlugIn::IOServiceInterestHandler: no plug-in object");
                    return;
                }
                QsASPlugInObjectReleaser<QsASPlugInDevice> device(plugIn->CopyDeviceByIOObject(service));
                if (!device.IsValid()) {
                    syslog(
                        LOG_ERR,
                        "IOServiceInterestHandler, Device NULL, returning. Message was PropertyChange:%03X\n",
                        change.type);
                    return;
                }
                device->PropertyNotificationHandler(messageType, &change);
                return;
            }
            case kIOMessageCanSystemSleep:
            case kIOMessageSystemWillSleep:
            case kIOMessageSystemWillNotSleep:
            case kIOMessageSystemHasPoweredOn:
            case kIOMessageSystemWillPowerOn: {
                syslog(LOG_WARNING, "IOServiceInterestHandler theObject=%d, theService=%d\n", int(upperHalf),
                       int(lowerHalf));
                // The halves swap roles for power messages: the plug-in comes from the upper one,
                // and the device is searched by the service in the lower one instead of by the
                // service argument.
                QsASPlugInObjectReleaser<QsASPlugInPlugIn> plugIn(
                    QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInPlugIn>(upperHalf));
                if (!plugIn.IsValid()) {
                    syslog(LOG_ERR,
                           "QsASPlugInPlugIn::IOServiceInterestHandler: no plugin object, receiving %08X",
                           messageType);
                    return;
                }
                QsASPlugInObjectReleaser<QsASPlugInDevice> device(
                    plugIn->CopyDeviceByIOObject(io_object_t(lowerHalf)));
                if (!device.IsValid()) {
                    syslog(LOG_ERR,
                           "QsASPlugInPlugIn::IOServiceInterestHandler: no device object, receiving %08X",
                           messageType);
                    return;
                }
                // Called before the answer goes out, so whatever the device does inside this call
                // is finished before its consent lets the system go on to sleep. Null means that
                // no state change data comes with the message.
                device->PropertyNotificationHandler(messageType, nullptr);
                // The power manager waits for an answer to these two.
                if (messageType == kIOMessageCanSystemSleep || messageType == kIOMessageSystemWillSleep)
                    if (io_connect_t root = plugIn->RootDomainConnectionFor(uintptr_t(reference)))
                        IOAllowPowerChange(root, reinterpret_cast<intptr_t>(argument));
                return;
            }
            default:
                return;
        }
    } catch (...) {
        // Nothing may escape into IOKit's delivery.
    }
}
