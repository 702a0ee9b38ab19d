// The plug-in's outer shell: the factory the audio server calls through
// CFPlugIn, the one driver interface table it hands out and the 22 entries
// in it. Every entry checks its arguments, resolves the object through the
// registry (holding a reference while it runs) and turns every failure into
// a status for the host; no exception leaves an entry. No entry owns a lock:
// the host calls them from any of its threads, the IO entries from its
// real-time IO thread.
#include "QsASPlugInDevice.h"
#include "QsASPlugInObject.h"
#include "QsASPlugInPlugIn.h"

#include <CAException.h>
#include <CoreAudio/AudioServerPlugIn.h>
#include <KVIOTrace.h>
#include <QsAudioPluginCommons.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

// The entries are declared ahead of their definitions because the table below needs their
// addresses. Each definition must keep the parameter list declared here; a changed one would be a
// separate overload, and the declared function in the table would have no body.
HRESULT QsASPlugInQueryInterface(void* driver, REFIID uuid, LPVOID* outInterface);
ULONG QsASPlugInAddRef(void* driver);
ULONG QsASPlugInRelease(void* driver);
OSStatus QsASPlugInInitialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus QsASPlugInCreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                                const AudioServerPlugInClientInfo* clientInfo,
                                AudioObjectID* outDeviceObjectID);
OSStatus QsASPlugInDestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
OSStatus QsASPlugInAddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo);
OSStatus QsASPlugInRemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                      const AudioServerPlugInClientInfo* clientInfo);
OSStatus QsASPlugInPerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                    AudioObjectID deviceObjectID, UInt64 changeAction,
                                                    void* changeInfo);
OSStatus QsASPlugInAbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                  AudioObjectID deviceObjectID, UInt64 changeAction,
                                                  void* changeInfo);
Boolean QsASPlugInHasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                              pid_t clientProcessID, const AudioObjectPropertyAddress* address);
OSStatus QsASPlugInIsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                      pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                      Boolean* outIsSettable);
OSStatus QsASPlugInGetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                       pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                       UInt32 qualifierDataSize, const void* qualifierData,
                                       UInt32* outDataSize);
OSStatus QsASPlugInGetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                   pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   UInt32* outDataSize, void* outData);
OSStatus QsASPlugInSetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                   pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data);
OSStatus QsASPlugInStartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
OSStatus QsASPlugInStopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
OSStatus QsASPlugInGetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                    UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime,
                                    UInt64* outSeed);
OSStatus QsASPlugInWillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                     UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                     Boolean* outWillDoInPlace);
OSStatus QsASPlugInBeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                    UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                                    const AudioServerPlugInIOCycleInfo* ioCycleInfo);
OSStatus QsASPlugInDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                                 UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                                 void* ioMainBuffer, void* ioSecondaryBuffer);
OSStatus QsASPlugInEndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                  UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                                  const AudioServerPlugInIOCycleInfo* ioCycleInfo);

// The initializer is positional, so the order must be that of the struct in the Core Audio header,
// starting with its reserved slot. Several neighbours have identical types, for example StartIO
// and StopIO or BeginIOOperation and EndIOOperation, so swapping two of them would still compile
// and the host would call the wrong one.
AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    QsASPlugInQueryInterface,
    QsASPlugInAddRef,
    QsASPlugInRelease,
    QsASPlugInInitialize,
    QsASPlugInCreateDevice,
    QsASPlugInDestroyDevice,
    QsASPlugInAddDeviceClient,
    QsASPlugInRemoveDeviceClient,
    QsASPlugInPerformDeviceConfigurationChange,
    QsASPlugInAbortDeviceConfigurationChange,
    QsASPlugInHasProperty,
    QsASPlugInIsPropertySettable,
    QsASPlugInGetPropertyDataSize,
    QsASPlugInGetPropertyData,
    QsASPlugInSetPropertyData,
    QsASPlugInStartIO,
    QsASPlugInStopIO,
    QsASPlugInGetZeroTimeStamp,
    QsASPlugInWillDoIOOperation,
    QsASPlugInBeginIOOperation,
    QsASPlugInDoIOOperation,
    QsASPlugInEndIOOperation,
};
// The host works with a pointer to a pointer to the table, the COM object layout. This variable is
// that middle pointer, and it needs static storage because its own address is what leaves the
// plug-in.
AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;
// The one driver reference there is: the factory and QueryInterface hand it out, and isDriverRef
// accepts nothing else.
const AudioServerPlugInDriverRef gAudioServerPlugInDriverRef = &gAudioServerPlugInDriverInterfacePtr;

// The interface's reference count. The host may count from several threads;
// a count never wraps past its ends.
std::atomic<UInt32> gAudioServerPlugInDriverRefCount{1};

// The highest value the 32-bit count can hold. QueryInterface and AddRef refuse to go past it and
// Release refuses to count down from it, so a count that reaches this value stays there.
constexpr UInt32 kMaxRefCount = 0xFFFFFFFFu;
// Compared with GetMacOSRelease in the factory: a release of 12 is turned down, 13 and later pass.
constexpr int kMinimumDarwinRelease = 13;  // macOS 10.9

// Compares addresses only and never reads through the argument, so a null or foreign pointer is
// simply a mismatch. It takes a void pointer because the IUnknown entries receive one, while the
// other entries pass an AudioServerPlugInDriverRef.
bool isDriverRef(const void* driver) {
    return driver == gAudioServerPlugInDriverRef;
}

// Logs the entry's reason at notice priority and fails with the status.
[[noreturn]] void refuse(const char* entry, const char* reason, UInt32 status) {
    // This runs on the caller's thread, so a refusal in an IO entry writes to the log from the IO
    // thread.
    syslog(LOG_NOTICE, "%s: %s", entry, reason);
    // The status travels as UInt32 so that Core Audio codes and E_NOINTERFACE fit the same
    // parameter; the cast back to the signed type restores the same 32 bits. The throw is meant
    // for the try block of the calling entry, so refuse may be called only inside guarded or an
    // equivalent handler.
    throw CAException(OSStatus(status));
}

// Shared by guarded and startOrStopIO, so a device failure gives the same status whichever of them
// catches it.
OSStatus statusOf(const CAException& e) {
    return e.GetError();
}
// The answer for a failure that carries no status of its own: an exception other than CAException,
// or a plug-in instance that cannot be had in Initialize.
constexpr OSStatus kUnspecified = OSStatus(kAudioHardwareUnspecifiedError);

// Runs an entry's body and turns whatever it throws into the entry's status,
// so no exception leaves an entry.
template <class Body>
OSStatus guarded(Body&& body) noexcept {
    // The function is noexcept, so anything that got past these handlers would end the host
    // process. The catch-all has to stay last, after the handler that keeps the original status.
    try {
        // The body's locals are destroyed before a handler runs, so an object reference held by a
        // releaser in the body is given back on failure just as on success.
        return body();
    } catch (const CAException& e) {
        // A refusal arrives here too, so the status given to refuse is what the host gets.
        return statusOf(e);
    } catch (...) {
        return kUnspecified;
    }
}

// The device named by the ID itself; the IDs of its streams and controls
// name the same object but are no device.
QsASPlugInDevice* copyDevice(AudioObjectID objectID) {
    // The lookup takes a reference that must be released once. If nothing fits the ID, the null
    // result skips the check below and is returned as it is.
    QsASPlugInDevice* device = QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInDevice>(objectID);
    // Say a device has ID 5 and its stream ID 6. Both lead to the same object, whose GetObjectID
    // gives 5, so a request for 5 passes and a request for 6 ends as null. Without this check a
    // device operation would accept a stream or control ID.
    if (device && device->GetObjectID() != objectID) {
        // No releaser holds the object yet, so the reference has to be given back by hand before
        // the pointer is dropped.
        QsASPlugInObjectMap::ReleaseObject(device);
        device = nullptr;
    }
    // The reference now belongs to the caller. The entries put the result straight into a
    // QsASPlugInObjectReleaser and test IsValid before using it.
    return device;
}

// --- IUnknown

HRESULT QsASPlugInQueryInterface(void* driver, REFIID uuid, LPVOID* outInterface) {
    KVIOTrace trace("QsASPlugInQueryInterface", 0);
    constexpr const char* entry = "QsASPlugInQueryInterface";
    std::printf("QsASPlugInQueryInterface\n");
    // HRESULT and OSStatus are both signed 32-bit integers, so the status from guarded,
    // E_NOINTERFACE included, is returned unchanged.
    return guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!outInterface)
            refuse(entry, "no place to store the returned interface", kAudioHardwareIllegalOperationError);
        // The create call returns an object this function owns, which must be released on every
        // path from here on.
        CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
        if (!requested) refuse(entry, "failed to create the CFUUIDRef", kAudioHardwareIllegalOperationError);
        // Both identifiers get the same reference, because the driver table starts with the
        // IUnknown functions and so serves as either interface.
        const bool known =
            CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
        // Released before the result is judged, since refuse throws and would skip a later
        // release.
        CFRelease(requested);
        if (!known) refuse(entry, "requested interface is unsupported", UInt32(E_NOINTERFACE));
        // This is only a first guess. When another thread changes the count in between, the
        // exchange fails and loads the current value into count, and the loop tests the limit
        // again with that value.
        UInt32 count = gAudioServerPlugInDriverRefCount.load();
        do {
            // Tested before adding: 0xFFFFFFFF plus 1 would wrap to 0 and make a heavily
            // referenced interface look unreferenced.
            if (count == kMaxRefCount) refuse(entry, "the ref count is maxxed out", UInt32(E_NOINTERFACE));
        } while (!gAudioServerPlugInDriverRefCount.compare_exchange_weak(count, count + 1));
        *outInterface = gAudioServerPlugInDriverRef;
        // The output pointer is written only once the reference is counted. Every refusal above
        // leaves the caller's variable as it was, so callers must go by the status and not by the
        // pointer.
        return S_OK;
    });
}

ULONG QsASPlugInAddRef(void* driver) {
    KVIOTrace trace("QsASPlugInAddRef", 0);
    // AddRef and Release return a count and have no way to report a status, so they log and return
    // 0 instead of going through refuse.
    if (!isDriverRef(driver)) {
        syslog(LOG_NOTICE, "QsASPlugInAddRef: bad driver reference");
        return 0;
    }
    // Same retry scheme as in QueryInterface: a failed exchange refreshes count, so the limit is
    // always tested against the value about to be replaced.
    UInt32 count = gAudioServerPlugInDriverRefCount.load();
    do {
        if (count == kMaxRefCount) {
            syslog(LOG_NOTICE, "QsASPlugInAddRef: out of references");
            return 0;
        }
    } while (!gAudioServerPlugInDriverRefCount.compare_exchange_weak(count, count + 1));
    // After a successful exchange, count still holds the old value, so the new one is count plus
    // 1. From the starting count of 1, the first AddRef returns 2.
    return count + 1;
}

ULONG QsASPlugInRelease(void* driver) {
    KVIOTrace trace("QsASPlugInRelease", 0);
    if (!isDriverRef(driver)) {
        syslog(LOG_NOTICE, "QsASPlugInRelease: bad driver reference");
        return 0;
    }
    UInt32 count = gAudioServerPlugInDriverRefCount.load();
    do {
        // A count that has reached the limit is not lowered again, so the table's references are
        // treated as uncountable from then on.
        if (count == kMaxRefCount) {
            syslog(LOG_NOTICE, "QsASPlugInRelease: out of references");
            return 0;
        }
        // The count stays at 0: nothing is torn down, and a wrap would refuse
        // every later call.
        if (count == 0) return 0;
    } while (!gAudioServerPlugInDriverRefCount.compare_exchange_weak(count, count - 1));
    // With a count of 2 this returns 1, and the next call returns 0. Nothing is freed at 0: the
    // table is static, and a later AddRef takes the count from 0 back to 1.
    return count - 1;
}

// --- the plug-in

OSStatus QsASPlugInInitialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    KVIOTrace trace("QsASPlugInInitialize", 0);
    return guarded([&]() -> OSStatus {
        if (!isDriverRef(driver))
            refuse("QsASPlugInInitialize", "bad driver reference", kAudioHardwareBadObjectError);
        // The factory has already asked for the same instance, so this normally finds it in place;
        // the null test covers the case where it cannot be had.
        QsASPlugInPlugIn* plugIn = QsASPlugInPlugIn::GetInstance();
        if (!plugIn) return kUnspecified;
        // The host is stored before the notifications are started, so that code run by a device
        // notification already finds it set.
        QsASPlugInPlugIn::SetHost(host);
        plugIn->_StartDeviceListNotifications();
        return 0;
    });
}

// Refused without looking at the arguments, which is why they are unnamed. Even a wrong driver
// reference gets the unsupported-operation status, and no device ID is written.
OSStatus QsASPlugInCreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef,
                                const AudioServerPlugInClientInfo*, AudioObjectID*) {
    KVIOTrace trace("QsASPlugInCreateDevice", 0);
    return OSStatus(kAudioHardwareUnsupportedOperationError);  // devices come only from the hardware
}

// The counterpart of CreateDevice: as the host cannot create a device, it cannot destroy one
// either, whatever ID it names.
OSStatus QsASPlugInDestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
    KVIOTrace trace("QsASPlugInDestroyDevice", 0);
    return OSStatus(kAudioHardwareUnsupportedOperationError);
}

OSStatus QsASPlugInAddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo) {
    // The client is only logged. Neither the driver reference nor the device ID is examined, and
    // the entry reports success whether or not there is a bundle ID to log.
    if (clientInfo && clientInfo->mBundleID) {
        // The buffer holds 255 bytes of UTF-8 and the terminator. CFStringGetCString returns false
        // for a longer identifier, and that client is then accepted without a log line.
        char bundleID[256];
        if (CFStringGetCString(clientInfo->mBundleID, bundleID, sizeof bundleID, kCFStringEncodingUTF8))
            syslog(LOG_WARNING, "QsASPlugInAddDeviceClient Bundle Ref: %s\n", bundleID);
    }
    return 0;
}

OSStatus QsASPlugInRemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                                      const AudioServerPlugInClientInfo*) {
    // Adding a client records nothing, so there is nothing to undo here.
    return 0;
}

OSStatus QsASPlugInPerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                    AudioObjectID deviceObjectID, UInt64 changeAction,
                                                    void* changeInfo) {
    constexpr const char* entry = "QsASPlugInPerformDeviceConfigurationChange";
    KVIOTrace trace(entry, int(deviceObjectID));
    return guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        // copyDevice and not the plain lookup, so the ID of a stream or control is refused as an
        // unknown device. The releaser keeps the device alive until the change is done, even if it
        // is removed meanwhile.
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(copyDevice(deviceObjectID));
        // A device removed since it asked (firmware-update mode) is gone.
        if (!device.IsValid() || !device->IsActive())
            refuse(entry, "unknown device", kAudioHardwareBadObjectError);
        // The action and info values are passed on untouched; their meaning is a matter between
        // the device that asked for the change and its own PerformConfigChange.
        device->PerformConfigChange(changeAction, changeInfo);
        return 0;
    });
}

OSStatus QsASPlugInAbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                  AudioObjectID deviceObjectID, UInt64 changeAction,
                                                  void* changeInfo) {
    constexpr const char* entry = "QsASPlugInAbortDeviceConfigurationChange";
    KVIOTrace trace(entry, int(deviceObjectID));
    return guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(copyDevice(deviceObjectID));
        // Unlike the perform entry, this one does not ask for an active device. A device that has
        // gone inactive but is still found by its ID gets the abort call and can drop its pending
        // change.
        if (!device.IsValid()) refuse(entry, "unknown device", kAudioHardwareBadObjectError);
        device->AbortConfigChange(changeAction, changeInfo);
        return 0;
    });
}

// --- properties

Boolean QsASPlugInHasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                              pid_t clientProcessID, const AudioObjectPropertyAddress* address) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInHasProperty";
    // This entry returns a Boolean, so guarded does not fit. Every failure becomes false: the host
    // cannot tell a bad object from a missing property, and only the log line from refuse shows
    // the difference.
    try {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!address) refuse(entry, "no address", kAudioHardwareIllegalOperationError);
        // The general lookup is used for properties, since the IDs of streams and controls are
        // valid here as well as those of devices.
        QsASPlugInObjectReleaser<QsASPlugInObject> object(
            QsASPlugInObjectMap::CopyObjectByObjectID(objectID));
        if (!object.IsValid()) refuse(entry, "unknown object", kAudioHardwareBadObjectError);
        // The ID goes along with the call because one object can answer for several IDs, and it
        // needs to know which of them is being asked about.
        return object->HasProperty(objectID, clientProcessID, *address);
    } catch (...) {
        return false;
    }
}

OSStatus QsASPlugInIsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                      pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                      Boolean* outIsSettable) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInIsPropertySettable";
    // The property entries share one order of checks: driver, address, output pointers, object,
    // property. Only then is the object asked for the result, so its methods can rely on an
    // address it has said it knows.
    return guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!address) refuse(entry, "no address", kAudioHardwareIllegalOperationError);
        if (!outIsSettable)
            refuse(entry, "no place to put the return value", kAudioHardwareIllegalOperationError);
        QsASPlugInObjectReleaser<QsASPlugInObject> object(
            QsASPlugInObjectMap::CopyObjectByObjectID(objectID));
        if (!object.IsValid()) refuse(entry, "unknown object", kAudioHardwareBadObjectError);
        // Returned and not refused: the host gets the unknown-property status, but no log line is
        // written for it.
        if (!object->HasProperty(objectID, clientProcessID, *address))
            return OSStatus(kAudioHardwareUnknownPropertyError);
        *outIsSettable = object->IsPropertySettable(objectID, clientProcessID, *address);
        return 0;
    });
}

OSStatus QsASPlugInGetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                       pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                       UInt32 qualifierDataSize, const void* qualifierData,
                                       UInt32* outDataSize) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInGetPropertyDataSize";
    return guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!address) refuse(entry, "no address", kAudioHardwareIllegalOperationError);
        if (!outDataSize)
            refuse(entry, "no place to put the return value", kAudioHardwareIllegalOperationError);
        // The releaser holds the object for the HasProperty call and the size call together, so
        // both go to the same object even if it leaves the registry in between.
        QsASPlugInObjectReleaser<QsASPlugInObject> object(
            QsASPlugInObjectMap::CopyObjectByObjectID(objectID));
        if (!object.IsValid()) refuse(entry, "unknown object", kAudioHardwareBadObjectError);
        // Asked afresh in each entry, because the host may call this one without having called
        // HasProperty first.
        if (!object->HasProperty(objectID, clientProcessID, *address))
            return OSStatus(kAudioHardwareUnknownPropertyError);
        *outDataSize = object->GetPropertyDataSize(objectID, clientProcessID, *address, qualifierDataSize,
                                                   qualifierData);
        return 0;
    });
}

OSStatus QsASPlugInGetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                   pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   UInt32* outDataSize, void* outData) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInGetPropertyData";
    return guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!address) refuse(entry, "no address", kAudioHardwareIllegalOperationError);
        // Both output pointers are required: the size is passed on by reference, so a null pointer
        // must be stopped before it is dereferenced in the call below.
        if (!outDataSize)
            refuse(entry, "no place to put the return value size", kAudioHardwareIllegalOperationError);
        if (!outData) refuse(entry, "no place to put the return value", kAudioHardwareIllegalOperationError);
        QsASPlugInObjectReleaser<QsASPlugInObject> object(
            QsASPlugInObjectMap::CopyObjectByObjectID(objectID));
        if (!object.IsValid()) refuse(entry, "unknown object", kAudioHardwareBadObjectError);
        if (!object->HasProperty(objectID, clientProcessID, *address))
            return OSStatus(kAudioHardwareUnknownPropertyError);
        // dataSize is the room at outData and reaches the object as the host gave it. Keeping the
        // write within that room and reporting the size through the reference are both up to the
        // object.
        object->GetPropertyData(objectID, clientProcessID, *address, qualifierDataSize, qualifierData,
                                dataSize, *outDataSize, outData);
        return 0;
    });
}

OSStatus QsASPlugInSetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                   pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInSetPropertyData";
    return guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!address) refuse(entry, "no address", kAudioHardwareIllegalOperationError);
        QsASPlugInObjectReleaser<QsASPlugInObject> object(
            QsASPlugInObjectMap::CopyObjectByObjectID(objectID));
        if (!object.IsValid()) refuse(entry, "unknown object", kAudioHardwareBadObjectError);
        // This test comes before the settable one so that the two cases stay apart: a property the
        // object lacks gives the unknown-property status, one it has but does not let the host
        // change gives the unsupported-operation status.
        if (!object->HasProperty(objectID, clientProcessID, *address))
            return OSStatus(kAudioHardwareUnknownPropertyError);
        if (!object->IsPropertySettable(objectID, clientProcessID, *address))
            return OSStatus(kAudioHardwareUnsupportedOperationError);
        // A failure in the object, such as a rejected value, leaves as an exception, and guarded
        // turns it into the status for the host.
        object->SetPropertyData(objectID, clientProcessID, *address, qualifierDataSize, qualifierData,
                                dataSize, data);
        return 0;
    });
}

// --- IO

// StartIO and StopIO differ only in the device call and the request's trace
// text: the device's own failure is traced and returned, a refusal is not.
OSStatus startOrStopIO(const char* entry, const char* requested, void (QsASPlugInDevice::*call)(),
                       AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID) {
    KVIOTrace trace(entry, int(deviceObjectID));
    return guarded([&]() -> OSStatus {
        // Refusals throw past both trace calls below, so a traced request always means that a
        // device was found.
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(copyDevice(deviceObjectID));
        if (!device.IsValid()) refuse(entry, "unknown device", kAudioHardwareBadObjectError);
        // Traced before the call, so that the request is on record even if the device call takes
        // long or fails.
        trace.trace(requested, int(clientID));
        OSStatus status = 0;
        // This inner handler exists for the trace below: without it a CAException would go
        // straight to guarded and the result would not be traced. Any other exception still takes
        // that way, skips the trace and becomes the unspecified error.
        try {
            (device.GetObject()->*call)();
        } catch (const CAException& e) {
            status = statusOf(e);
        }
        trace.tracex("returns", int(status));
        return status;
    });
}

OSStatus QsASPlugInStartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID) {
    // The client ID serves the trace only. The device method takes no arguments, so the device is
    // not told which client is starting IO.
    return startOrStopIO("QsASPlugInStartIO", "StartIOrequested by", &QsASPlugInDevice::StartIO, driver,
                         deviceObjectID, clientID);
}

OSStatus QsASPlugInStopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID) {
    // The device's state is not tested here, so a stop request reaches StopIO whether or not the
    // device is running.
    return startOrStopIO("QsASPlugInStopIO", "StopIOrequested by", &QsASPlugInDevice::StopIO, driver,
                         deviceObjectID, clientID);
}

// The IO-cycle entries write their result at error priority when it is not 0.
OSStatus reportIO(const char* format, OSStatus status) {
    // The format must hold exactly one %X for the status. Core Audio codes are four characters
    // packed into 32 bits, so kAudioHardwareNotRunningError, which is 'stop', is logged as
    // 73746F70. A refused call leaves two lines: the reason from refuse at notice priority and
    // this one.
    if (status != 0) syslog(LOG_ERR, format, unsigned(status));
    return status;
}

OSStatus QsASPlugInGetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32,
                                    Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInGetZeroTimeStamp";
    // The status is kept in a variable, not returned at once, so that reportIO sees failures of
    // every kind, refusals and device exceptions alike.
    const OSStatus status = guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!outSampleTime)
            refuse(entry, "no place to put the sample time", kAudioHardwareIllegalOperationError);
        if (!outHostTime) refuse(entry, "no place to put the host time", kAudioHardwareIllegalOperationError);
        if (!outSeed) refuse(entry, "no place to put the seed", kAudioHardwareIllegalOperationError);
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(copyDevice(deviceObjectID));
        if (!device.IsValid()) refuse(entry, "unknown device", kAudioHardwareBadObjectError);
        // The device fills the three values through references, which is why each pointer had to
        // be tested before being dereferenced here.
        device->GetZeroTimeStamp(*outSampleTime, *outHostTime, *outSeed);
        return 0;
    });
    return reportIO("QsASPlugInGetZeroTimeStamp returns %X\n", status);
}

OSStatus QsASPlugInWillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32,
                                     UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInWillDoIOOperation";
    const OSStatus status = guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!outWillDo)
            refuse(entry, "no place to put the will-do return value", kAudioHardwareIllegalOperationError);
        if (!outWillDoInPlace)
            refuse(entry, "no place to put the in-place return value", kAudioHardwareIllegalOperationError);
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(copyDevice(deviceObjectID));
        if (!device.IsValid()) refuse(entry, "unknown device", kAudioHardwareBadObjectError);
        // The device needs bool references, which a Boolean cannot bind to, hence the locals. They
        // start as false, so a value the device leaves alone means no, and the host's variables
        // are written only after the call has returned without throwing.
        bool willDo = false, inPlace = false;
        device->WillDoIOOperation(operationID, willDo, inPlace);
        *outWillDo = willDo;
        *outWillDoInPlace = inPlace;
        return 0;
    });
    return reportIO("QsASPlugInWillDoIOOperation returns %X\n", status);
}

OSStatus QsASPlugInBeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32,
                                    UInt32 operationID, UInt32 ioBufferFrameSize,
                                    const AudioServerPlugInIOCycleInfo* ioCycleInfo) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInBeginIOOperation";
    const OSStatus status = guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!ioCycleInfo) refuse(entry, "no cycle info", kAudioHardwareIllegalOperationError);
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(copyDevice(deviceObjectID));
        if (!device.IsValid()) refuse(entry, "unknown device", kAudioHardwareBadObjectError);
        // State 2 is the only one in which an operation may begin. In any other state the host
        // gets the not-running status and the device's BeginIOOperation is not called.
        if (device->getDeviceState() != 2)
            refuse(entry, "the device is not running", kAudioHardwareNotRunningError);
        device->BeginIOOperation(operationID, ioBufferFrameSize, *ioCycleInfo);
        return 0;
    });
    return reportIO("QsASPlugInBeginIOOperation returns %X\n", status);
}

OSStatus QsASPlugInDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 AudioObjectID streamObjectID, UInt32, UInt32 operationID,
                                 UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                                 void* ioMainBuffer, void* ioSecondaryBuffer) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInDoIOOperation";
    const OSStatus status = guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!ioCycleInfo) refuse(entry, "no cycle info", kAudioHardwareIllegalOperationError);
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(copyDevice(deviceObjectID));
        if (!device.IsValid()) refuse(entry, "unknown device", kAudioHardwareBadObjectError);
        // Tested again and not taken over from BeginIOOperation, because the device may have left
        // state 2 between the two calls.
        if (device->getDeviceState() != 2)
            refuse(entry, "the device is not running", kAudioHardwareNotRunningError);
        // From here on, failures are swallowed: an exception from the device still gives the host
        // 0, and the returned value is dropped. The refusals above lie outside this block, so a
        // missing device or one that is not running is still reported as an error.
        try {
            // What the device's operation reports stays with the device.
            (void)device->DoIOOperation(streamObjectID, operationID, ioBufferFrameSize, *ioCycleInfo,
                                        ioMainBuffer, ioSecondaryBuffer);
        } catch (...) {
        }
        return 0;
    });
    return reportIO("QsASPlugInDoIOOperation returns %X\n", status);
}

OSStatus QsASPlugInEndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32,
                                  UInt32 operationID, UInt32 ioBufferFrameSize,
                                  const AudioServerPlugInIOCycleInfo* ioCycleInfo) {
    KVIOTrace trace(nullptr, 0);
    constexpr const char* entry = "QsASPlugInEndIOOperation";
    const OSStatus status = guarded([&]() -> OSStatus {
        if (!isDriverRef(driver)) refuse(entry, "bad driver reference", kAudioHardwareBadObjectError);
        if (!ioCycleInfo) refuse(entry, "no cycle info", kAudioHardwareIllegalOperationError);
        QsASPlugInObjectReleaser<QsASPlugInDevice> device(copyDevice(deviceObjectID));
        // There is no state test here, unlike in the begin and do entries. An operation begun
        // while the device was running can therefore still be ended after the device has left
        // state 2.
        if (!device.IsValid()) refuse(entry, "unknown device", kAudioHardwareBadObjectError);
        device->EndIOOperation(operationID, ioBufferFrameSize, *ioCycleInfo);
        return 0;
    });
    return reportIO("QsASPlugInEndIOOperation returns %X\n", status);
}

// The plug-in lives as long as its process; when the process ends, its copy
// of the bundle is unloaded and what it still holds goes with it.
struct ProcessEnd {
    // Runs with the destructors of static objects, at process exit or when the bundle's image is
    // unloaded. It must not throw, since an exception leaving a destructor ends the process.
    ~ProcessEnd() {
        // The plug-in is told before the registry, so anything it still does with registered
        // objects happens before the registry gets its own notice.
        QsASPlugInPlugIn::ProcessEnded();
        QsASPlugInObjectMap::ProcessEnded();
    }
} gProcessEnd;

}  // namespace

// The bundle's factory for the Audio Server plug-in type.
extern "C" void* QsASPlugInCreate(CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
    // The factory sits outside the anonymous namespace and has C linkage because CFPlugIn finds it
    // by its plain name, so renaming it would break the lookup.
    syslog(LOG_WARNING, "QsASPlugInCreate\n");
    // The null test must come first, as CFEqual does not accept null. A null result tells CFPlugIn
    // that this factory has nothing for the requested type.
    if (!requestedTypeUUID || !CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
    if (GetMacOSRelease() < kMinimumDarwinRelease) return nullptr;
    // Asking for the instance here lets a failure show up as a factory that returns nothing,
    // before the host has any driver reference to call through.
    if (!QsASPlugInPlugIn::GetInstance()) return nullptr;
    // The count is not raised, because its starting value of 1 already stands for the reference
    // returned here. If the host then calls QueryInterface the count becomes 2, and releasing the
    // factory's reference brings it back to 1.
    return gAudioServerPlugInDriverRef;
}
