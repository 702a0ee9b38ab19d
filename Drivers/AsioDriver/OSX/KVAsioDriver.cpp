/*
 * Answers the host's audio plug-in calls for a changing set of devices. onInitialize creates the
 * device manager, whose reports arrive in deviceAdded and deviceRemoved; these claim IDs, keep
 * m_cDevices and tell the host. Device entries find their device by ID under m_devicesLock and
 * hold a reference during the call, so a removal on another thread cannot end it midway. Stream
 * and object entries translate their ID and address into a device, channel, direction and selector
 * and then use the device property entries. Change reports run the other way, from a device to the
 * host as property notifications.
 */
#include "KVAsioDriver.h"

#include <syslog.h>
#include <unistd.h>

#include "DbgPrint.h"
#include "KVIOTrace.h"
#include "KVOSXDevice.h"
#include "OSXDeviceManager.h"

// The table of entry points through which the host calls the plug-in; the constructor stores its
// address in m_cRef.
extern AudioHardwarePlugInInterface AudioHardwarePlugInInterfaceFtbl;

KVAsioDriver* ptrAsioPluginID = nullptr;
// Set at the end of construction and cleared at the start of destruction, so getplugin gives null
// outside that span.
AudioHardwarePlugInRef theAudioHardwarePlugInRef = nullptr;

AudioHardwarePlugInRef getplugin() {
    return theAudioHardwarePlugInRef;
}

namespace {

// The plug-in's listener on the host's default devices: it does nothing.
OSStatus MyAudioHardwarePropertyListenerProc(AudioHardwarePropertyID, void*) {
    return 0;
}

constexpr AudioHardwarePropertyID kListenedProperties[] = {
    kAudioHardwarePropertyDefaultInputDevice,
    kAudioHardwarePropertyDefaultOutputDevice,
    kAudioHardwarePropertyDefaultSystemOutputDevice,
};

// kNoDevice means that no listed device has the given ID. kError means that the device refused the
// call or that the entry does not support the operation.
constexpr OSStatus kNoDevice = OSStatus(0xE00002C0);
constexpr OSStatus kError = OSStatus(0xE00002BC);
constexpr OSStatus kBadArgument = OSStatus(0xE00002C2);
constexpr OSStatus kUnspecified = OSStatus(kAudioHardwareUnspecifiedError);
constexpr OSStatus kBadObject = OSStatus(kAudioHardwareBadObjectError);

// The channels of a direction's current stream format.
UInt32 currentChannels(KVOSXDevice* device, bool input) {
    AudioStreamBasicDescription format{};
    // When the format cannot be read the count is 0. The loops that use it run from element 0 up
    // to and including the count, so they still report element 0.
    if (device->getStreamFormat(input, format, false, 128) != 0) return 0;
    return format.mChannelsPerFrame;
}

}  // namespace

void tracerequest(const char* text, UInt32 selector) {
    // A selector is four characters packed with the first in the highest byte: 0x6D757465 prints
    // as "mute".
    const char code[5] = {char(selector >> 24), char(selector >> 16), char(selector >> 8), char(selector), 0};
    syslog(LOG_WARNING, "%p %s %s\n", static_cast<void*>(ptrAsioPluginID), text, code);
}

// --- life

KVAsioDriver::KVAsioDriver(CFUUIDRef factoryID)
    : m_cRef{nullptr, this}, m_uRefCount(0), m_pFactoryID(nullptr), m_pDeviceManager(nullptr) {
    KVIOTrace trace("KVAsioDriver::KVAsioDriver()", this);
    m_cRef.m_pInterface = &AudioHardwarePlugInInterfaceFtbl;
    // The creator owns this first reference and gives it back through release.
    m_uRefCount = 1;
    if (factoryID) {
        m_pFactoryID = static_cast<CFUUIDRef>(CFRetain(factoryID));
        // Registers a live instance, so CoreFoundation does not unload the plug-in's code while
        // the object exists. The destructor must undo it with the same factory ID, which is why
        // the ID is retained.
        CFPlugInAddInstanceForFactory(m_pFactoryID);
    }
    theAudioHardwarePlugInRef = plugin();
}

KVAsioDriver::~KVAsioDriver() {
    KVIOTrace trace("KVAsioDriver::~KVAsioDriver()", this);
    trace.trace("refcount is", int(m_uRefCount.load()));
    theAudioHardwarePlugInRef = nullptr;
    if (m_pFactoryID) {
        CFPlugInRemoveInstanceForFactory(m_pFactoryID);
        CFRelease(m_pFactoryID);
        m_pFactoryID = nullptr;
    }
    // The host may have torn the plug-in down already. In that case m_pDeviceManager is null and
    // deleting it does nothing, but the one-second wait happens again.
    onTeardown();
}

ULONG KVAsioDriver::retain() {
    KVIOTrace trace("KVAsioDriver::retain", this);
    const UInt32 count = ++m_uRefCount;
    trace.trace("new refcounter is", int(count));
    return count;
}

ULONG KVAsioDriver::release() {
    KVIOTrace trace("KVAsioDriver::release", this);
    // The result of the decrement itself is tested. Reading the counter again could let two
    // threads both see zero and delete the object twice.
    const UInt32 count = --m_uRefCount;
    if (count == 0) {
        // No member may be used after this, so the count is returned as a constant.
        delete this;
        return 0;
    }
    trace.trace("new refcounter is ", int(count));
    return count;
}

OSStatus KVAsioDriver::onInitialize(AudioObjectID) {
    KVIOTrace trace("KVAsioDriver::onInitialize()", this);
    // A repeated call keeps the existing manager and its devices. The object ID the host passes is
    // not used.
    if (!m_pDeviceManager) {
        // The devices present now are made first and announced together.
        m_pDeviceManager = new OSXDeviceManager(plugin(), *this, true);
        // Callbacks start only after the manager is fully built and its pointer is stored.
        m_pDeviceManager->enableCallbacks();
    }
    for (AudioHardwarePropertyID property : kListenedProperties)
        AudioHardwareAddPropertyListener(property, MyAudioHardwarePropertyListenerProc, this);
    return 0;
}

OSStatus KVAsioDriver::onInitializeWithObjectID(AudioObjectID objectID) {
    KVIOTrace trace("KVAsioDriver::onInitializeWithObjectID", this);
    return onInitialize(objectID);
}

OSStatus KVAsioDriver::onTeardown() {
    KVIOTrace trace("KVAsioDriver::onTeardown()", this);
    // The order matters: listeners go first, then the wait, then the list's devices, and the
    // manager last. The manager was given this object as its client, so it must be gone before the
    // object is.
    for (AudioHardwarePropertyID property : kListenedProperties)
        AudioHardwareRemovePropertyListener(property, MyAudioHardwarePropertyListenerProc);
    // Blocks the calling thread for a full second (1,000,000 microseconds), also when the call
    // comes from the destructor.
    usleep(1000000);
    dropAllDevices();
    trace.traceptr1("delete m_pDeviceManager", m_pDeviceManager);
    delete m_pDeviceManager;
    m_pDeviceManager = nullptr;
    return 0;
}

// --- the devices list

void KVAsioDriver::addDevice(KVOSXDevice* device) {
    std::lock_guard<std::mutex> g(m_devicesLock);
    m_cDevices.add(device);
}

// Takes the device off the list; one that is not listed is left alone, so removing twice does no
// harm.
void KVAsioDriver::removeDeviceFromList(KVOSXDevice* device) {
    bool found;
    {
        std::lock_guard<std::mutex> g(m_devicesLock);
        found = m_cDevices.findSameIndex(device) >= 0;
        if (found) {
            // An extra reference keeps the device alive through the removal. If the list held the
            // last other one, the device ends at the decReferences below, after the lock is
            // released.
            device->incReferences();
            m_cDevices.remove(device);
        }
    }
    // A last reference ends the device: never under the lock.
    if (found) device->decReferences();
}

void KVAsioDriver::dropAllDevices() {
    releaseAllDevices(m_cDevices, m_devicesLock);
}

// Finds a device by its ID and returns it with a reference that the caller must give back, or
// null. The callers in this class hand it to a KVOSXDeviceHeld.
KVOSXDevice* KVAsioDriver::getDeviceAndRetain(AudioDeviceID deviceID) {
    if (deviceID == kAudioObjectUnknown) return nullptr;  // the ID of a device that has ended
    std::lock_guard<std::mutex> g(m_devicesLock);
    for (int i = 0; i < m_cDevices.count(); ++i) {
        auto* device = static_cast<KVOSXDevice*>(m_cDevices.atPos(i));
        if (device->getAudioDeviceID() == deviceID) {
            // Taken while the lock is still held; otherwise a removal could end the device between
            // finding and retaining it.
            device->incReferences();
            return device;
        }
    }
    return nullptr;
}

KVOSXDevice* KVAsioDriver::getDeviceAndRetainFromStreamID(AudioStreamID streamID) {
    // Stream IDs are zeroed together with the device ID on removal, so a search for 0 could match
    // a device that is on its way out.
    if (streamID == kAudioObjectUnknown) return nullptr;
    std::lock_guard<std::mutex> g(m_devicesLock);
    for (int i = 0; i < m_cDevices.count(); ++i) {
        auto* device = static_cast<KVOSXDevice*>(m_cDevices.atPos(i));
        // Either direction matches, and the result does not say which; callers compare with the
        // input stream ID again to learn it.
        if (device->getInAudioStreamID() == streamID || device->getOutAudioStreamID() == streamID) {
            device->incReferences();
            return device;
        }
    }
    return nullptr;
}

UInt32 KVAsioDriver::getTimerThreadHandle() {
    KVIOTrace trace("KVAsioDriver::getTimerThreadHandle", this);
    return 0;
}

// --- device entries

OSStatus KVAsioDriver::onDeviceAddIOProc(AudioDeviceID deviceID, AudioDeviceIOProc proc, void* clientData) {
    KVIOTrace trace("KVAsioDriver::onDeviceAddIOProc", this);
    trace.traceptr1("IOPROC is", reinterpret_cast<const void*>(proc));
    // Holds the reference from the lookup until the function returns, on whichever path.
    KVOSXDeviceHeld device(getDeviceAndRetain(deviceID));
    if (!device) return kNoDevice;
    return device->addIOProc(proc, clientData) ? 0 : kError;
}

OSStatus KVAsioDriver::onDeviceRemoveIOProc(AudioDeviceID deviceID, AudioDeviceIOProc proc) {
    KVIOTrace trace(nullptr, this);
    KVOSXDeviceHeld device(getDeviceAndRetain(deviceID));
    if (!device) return kNoDevice;
    return device->removeIOProc(proc) ? 0 : kError;
}

OSStatus KVAsioDriver::onDeviceCreateIOProcID(AudioDeviceID deviceID, AudioDeviceIOProc proc,
                                              void* clientData, AudioDeviceIOProcID* outID) {
    KVIOTrace trace("KVAsioDriver::onDeviceCreateIOProcID", this);
    trace.traceptr1("IOPROC is", reinterpret_cast<const void*>(proc));
    // Bad arguments leave the caller's variable untouched. Once past this check it is cleared, so
    // an unknown device or a failed registration leaves a null ID instead of an old value.
    if (!outID || deviceID == 0 || !proc) return kBadArgument;
    *outID = nullptr;
    KVOSXDeviceHeld device(getDeviceAndRetain(deviceID));
    if (!device) return kNoDevice;
    *outID = device->addIOProcID(proc, clientData);
    return *outID ? 0 : kError;
}

OSStatus KVAsioDriver::onDeviceDestroyIOProcID(AudioDeviceID deviceID, AudioDeviceIOProcID procID) {
    KVIOTrace trace(nullptr, this);
    KVOSXDeviceHeld device(getDeviceAndRetain(deviceID));
    if (!device) return kNoDevice;
    // Ends the registration behind the ID. IDs of this form are entry addresses, so the client
    // must not use this one afterwards.
    return device->removeIOProcID(procID) ? 0 : kError;
}

OSStatus KVAsioDriver::onDeviceStartProcOrID(AudioDeviceID deviceID, AudioDeviceIOProcID procOrID) {
    KVIOTrace trace(nullptr, this);
    KVOSXDeviceHeld device(getDeviceAndRetain(deviceID));
    if (!device) return kNoDevice;
    // Marks the device as starting for the length of the call. The result is kept in a local so
    // that the mark is cleared after failure as well as success.
    device->setStartingStream(true);
    const bool started = device->onDeviceStartProcOrID(procOrID);
    device->setStartingStream(false);
    return started ? 0 : kError;
}

OSStatus KVAsioDriver::onDeviceStopProcOrID(AudioDeviceID deviceID, AudioDeviceIOProcID procOrID) {
    KVIOTrace trace(nullptr, this);
    KVOSXDeviceHeld device(getDeviceAndRetain(deviceID));
    if (!device) return kNoDevice;
    // Accepts a plain proc or an ID from onDeviceCreateIOProcID, as the start entry does; the
    // device works out which it was given.
    return device->onDeviceStopProcOrID(procOrID) ? 0 : kError;
}

// Not supported, like translating a time, starting at a given time and asking for the nearest
// start time. These entries look up no device, so an unknown ID also gets kError and not
// kNoDevice.
OSStatus KVAsioDriver::onDeviceRead(AudioDeviceID, const AudioTimeStamp*, AudioBufferList*) {
    KVIOTrace trace("KVAsioDriver::onDeviceRead", this);
    return kError;
}

OSStatus KVAsioDriver::onDeviceGetCurrentTime(AudioDeviceID deviceID, AudioTimeStamp* outTime) {
    KVIOTrace trace(nullptr, this);
    if (!outTime) return kBadArgument;
    KVOSXDeviceHeld device(getDeviceAndRetain(deviceID));
    if (!device) return kNoDevice;
    // The device's own status goes back unchanged, unlike the start and stop entries, which turn a
    // bool into 0 or kError.
    return device->onDeviceGetCurrentTime(outTime);
}

OSStatus KVAsioDriver::onDeviceTranslateTime(AudioDeviceID, const AudioTimeStamp*, AudioTimeStamp*) {
    KVIOTrace trace(nullptr, this);
    return kError;
}

OSStatus KVAsioDriver::onDeviceStartAtTimeProcOrID(AudioDeviceID, AudioDeviceIOProcID, AudioTimeStamp*,
                                                   UInt32) {
    KVIOTrace trace("KVAsioDriver::onDeviceStartAtTime", this);
    return kError;
}

OSStatus KVAsioDriver::onDeviceGetNearestStartTime(AudioDeviceID, AudioTimeStamp*, UInt32) {
    KVIOTrace trace("KVAsioDriver::onDeviceGetNearestStartTime", this);
    return kError;
}

// --- stream entries

OSStatus KVAsioDriver::onStreamGetPropertyInfo(AudioStreamID streamID, UInt32 channel,
                                               AudioDevicePropertyID selector, UInt32* outSize,
                                               Boolean* outWritable) {
    KVIOTrace trace("KVAsioDriver::onStreamGetPropertyInfo", this);
    KVOSXDeviceHeld device(getDeviceAndRetainFromStreamID(streamID));
    if (!device) {
        trace.trace("KVAsioDriver::onStreamGetProperty no device with stream id", int(streamID));
        return kNoDevice;
    }
    // The lookup matched one of the device's two streams, so one that is not the input stream is
    // taken as the output.
    const bool isInput = streamID == device->getInAudioStreamID();
    const OSStatus r =
        onDeviceGetPropertyInfo(device->getAudioDeviceID(), channel, isInput, selector, outSize, outWritable);
    // The log line carries the selector as text, which tells which property the host asked for in
    // vain.
    if (r != 0) tracerequest("******************** onStreamGetPropertyInfo REQUEST FAILED", selector);
    return r;
}

OSStatus KVAsioDriver::onStreamGetProperty(AudioStreamID streamID, UInt32 channel,
                                           AudioDevicePropertyID selector, UInt32* ioSize, void* outData) {
    KVIOTrace trace("KVAsioDriver::onStreamGetProperty", this);
    KVOSXDeviceHeld device(getDeviceAndRetainFromStreamID(streamID));
    if (!device) {
        trace.trace("KVAsioDriver::onStreamGetProperty no device with stream id", int(streamID));
        return kNoDevice;
    }
    // The host named only a stream, while the device entry wants a direction; it is derived here
    // by comparing IDs.
    const bool isInput = streamID == device->getInAudioStreamID();
    const OSStatus r =
        onDeviceGetProperty(device->getAudioDeviceID(), channel, isInput, selector, ioSize, outData);
    if (r != 0) tracerequest("******************** onStreamGetProperty REQUEST FAILED", selector);
    return r;
}

OSStatus KVAsioDriver::onStreamSetProperty(AudioStreamID streamID, const AudioTimeStamp* when, UInt32 channel,
                                           AudioDevicePropertyID selector, UInt32 size, const void* data) {
    KVIOTrace trace("KVAsioDriver::onStreamSetProperty", this);
    KVOSXDeviceHeld device(getDeviceAndRetainFromStreamID(streamID));
    if (!device) return kNoDevice;
    const bool isInput = streamID == device->getInAudioStreamID();
    // The time stamp is passed along here, whereas onObjectSetPropertyData has none to give and
    // passes null.
    const OSStatus r =
        onDeviceSetProperty(device->getAudioDeviceID(), when, channel, isInput, selector, size, data);
    if (r != 0) tracerequest("******************** onStreamSetProperty REQUEST FAILED", selector);
    return r;
}

// --- object entries

namespace {

// The messages of one object call. A null text silences its message, and a null qualifier text
// also switches off the qualifier check, so the calls that take no qualifier skip it. findObject
// picks the row by the number of the ObjectCall, so the table's rows must stay in the enum's
// order.
struct ObjectTexts {
    const char* qualifier;
    const char* address;
    const char* noObject;
    const char* scope;
    const char* failure;
};

// By KVAsioDriver::ObjectCall.
constexpr ObjectTexts kObjectTexts[] = {
    {nullptr, nullptr, nullptr, "error in KVAsioDriver::onObjectHasProperty- unknown scope", nullptr},
    {nullptr, "error in KVAsioDriver::onObjectIsPropertySettable",
     "KVAsioDriver::onObjectIsPropertySettable - no object with id",
     "error in KVAsioDriver::onObjectIsPropertySettable- unknown scope",
     "******************** KVAsioDriver::onObjectIsPropertySettable REQUEST FAILED"},
    {"error in KVAsioDriver::onObjectGetPropertyDataSize -  qualifier datat is not NULL",
     "error in KVAsioDriver::onObjectGetPropertyDataSize",
     "KVAsioDriver::onObjectGetPropertyDataSize - no object with id",
     "error in KVAsioDriver::onObjectGetPropertyDataSize- unknown scope",
     "******************** KVAsioDriver::onObjectGetPropertyDataSize REQUEST FAILED"},
    {"error in KVAsioDriver::onObjectGetPropertyData -  qualifier datat is not NULL",
     "error in KVAsioDriver::onObjectGetPropertyData",
     "KVAsioDriver::onObjectGetPropertyData - no object with id",
     "error in KVAsioDriver::onObjectGetPropertyData- unknown scope",
     "******************** KVAsioDriver::onObjectGetPropertyData REQUEST FAILED"},
    {"error in KVAsioDriver::onObjectSetPropertyData -  qualifier datat is not NULL",
     "error in KVAsioDriver::onObjectSetPropertyData",
     "KVAsioDriver::onObjectSetPropertyData - no object with id",
     "error in KVAsioDriver::onObjectSetPropertyData- unknown scope",
     "******************** KVAsioDriver::onObjectSetPropertyData REQUEST FAILED"},
};

}  // namespace

// Checks an object call's arguments and resolves the object to a device and a direction. On
// success `device` carries a reference that the caller must give back. On failure it is null and
// no reference is left over, so callers may return at once.
OSStatus KVAsioDriver::findObject(ObjectCall call, AudioObjectID object,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                  const void* qualifier, KVOSXDevice*& device, bool& isInput) {
    const ObjectTexts& texts = kObjectTexts[int(call)];
    device = nullptr;
    // No property here takes a qualifier: a nonzero size or a non-null pointer is enough to refuse
    // the call.
    if (texts.qualifier && (qualifierSize != 0 || qualifier)) {
        DbgPrint("HAL: %s\n", texts.qualifier);
        DbgPrint("HAL: %s %d\n", "inQualifierDataSize", int(qualifierSize));
        DbgPrint("HAL: %s 0x%X\n", "inQualifierData", unsigned(reinterpret_cast<uintptr_t>(qualifier)));
        return kUnspecified;
    }
    if (!address) {
        if (texts.address) DbgPrint("HAL: %s\n", texts.address);
        return kUnspecified;
    }
    KVOSXDevice* found = getDeviceAndRetain(object);
    // The object may be a device or one of its streams, and the ID alone does not tell; streams
    // are tried only when no device matches.
    if (!found) found = getDeviceAndRetainFromStreamID(object);
    if (!found) {
        if (texts.noObject) DbgPrint("HAL: %s 0x%X\n", texts.noObject, unsigned(object));
        return kBadObject;
    }
    // The default direction, used for global and wildcard scope: input for an input stream's ID,
    // output for an output stream or the device itself. An explicit input or output scope
    // overrides it, so an output stream asked with input scope is answered for input.
    isInput = object == found->getInAudioStreamID();
    switch (address->mScope) {
        case kAudioObjectPropertyScopeInput:
            isInput = true;
            break;
        case kAudioObjectPropertyScopeOutput:
            isInput = false;
            break;
        case kAudioObjectPropertyScopeGlobal:
        case kAudioObjectPropertyScopeWildcard:
            break;
        default: {
            const UInt32 s = address->mScope;
            const char code[5] = {char(s), char(s >> 8), char(s >> 16), char(s >> 24), 0};
            DbgPrint("HAL: %s\n", texts.scope);
            DbgPrint("HAL: %s %s\n", "mScope is ", code);
            // The caller receives no device on this path, so the reference from the lookup must be
            // dropped here.
            found->decReferences();
            return kUnspecified;
        }
    }
    device = found;
    return 0;
}

// Only writes the object ID to the trace.
void KVAsioDriver::onObjectShow(AudioObjectID object) {
    KVIOTrace trace("KVAsioDriver::onObjectShow", this);
    trace.trace("object", int(object));
}

Boolean KVAsioDriver::onObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    KVIOTrace trace(nullptr, this);
    KVOSXDevice* found;
    bool isInput = false;
    // The host expects a yes or no here, so a bad address, an unknown object and an unknown scope
    // all become "no".
    if (findObject(ObjectCall::HasProperty, object, address, 0, nullptr, found, isInput) != 0) return false;
    KVOSXDeviceHeld device(found);
    UInt32 size = 0;
    Boolean writable = false;
    // A property exists when its info can be read; the size and writability are thrown away. The
    // address's element serves as the device entry's channel.
    return onDeviceGetPropertyInfo(device->getAudioDeviceID(), address->mElement, isInput, address->mSelector,
                                   &size, &writable) == 0;
}

// The settable and data-size entries: the answers are cleared once the
// object is found and set when the property answers.
OSStatus KVAsioDriver::objectPropertyInfo(ObjectCall call, AudioObjectID object,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32* outSize, Boolean* outSettable) {
    KVOSXDevice* found;
    bool isInput = false;
    OSStatus r = findObject(call, object, address, qualifierSize, qualifier, found, isInput);
    // Safe to leave without a release, since findObject keeps no reference when it fails.
    if (r != 0) return r;
    KVOSXDeviceHeld device(found);
    if (outSize) *outSize = 0;
    if (outSettable) *outSettable = false;
    // The answers are collected in locals, so a property that fails leaves the caller with size 0
    // and not settable. Either output pointer may be null; each of the two callers asks for only
    // one of them.
    UInt32 size = 0;
    Boolean writable = false;
    r = onDeviceGetPropertyInfo(device->getAudioDeviceID(), address->mElement, isInput, address->mSelector,
                                &size, &writable);
    if (r != 0) {
        tracerequest(kObjectTexts[int(call)].failure, address->mSelector);
        return r;
    }
    if (outSize) *outSize = size;
    if (outSettable) *outSettable = writable;
    return 0;
}

OSStatus KVAsioDriver::onObjectIsPropertySettable(AudioObjectID object,
                                                  const AudioObjectPropertyAddress* address,
                                                  Boolean* outSettable) {
    KVIOTrace trace(nullptr, this);
    // Size 0 and a null pointer stand for the qualifier this call does not have.
    return objectPropertyInfo(ObjectCall::IsPropertySettable, object, address, 0, nullptr, nullptr,
                              outSettable);
}

OSStatus KVAsioDriver::onObjectGetPropertyDataSize(AudioObjectID object,
                                                   const AudioObjectPropertyAddress* address,
                                                   UInt32 qualifierSize, const void* qualifier,
                                                   UInt32* outSize) {
    KVIOTrace trace(nullptr, this);
    return objectPropertyInfo(ObjectCall::GetPropertyDataSize, object, address, qualifierSize, qualifier,
                              outSize, nullptr);
}

OSStatus KVAsioDriver::onObjectGetPropertyData(AudioObjectID object,
                                               const AudioObjectPropertyAddress* address,
                                               UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                               void* outData) {
    KVIOTrace trace(nullptr, this);
    KVOSXDevice* found;
    bool isInput = false;
    OSStatus r =
        findObject(ObjectCall::GetPropertyData, object, address, qualifierSize, qualifier, found, isInput);
    if (r != 0) return r;
    // Takes over the reference from findObject, which must last until the property has been read.
    KVOSXDeviceHeld device(found);
    r = onDeviceGetProperty(device->getAudioDeviceID(), address->mElement, isInput, address->mSelector,
                            ioSize, outData);
    if (r != 0) tracerequest(kObjectTexts[int(ObjectCall::GetPropertyData)].failure, address->mSelector);
    return r;
}

OSStatus KVAsioDriver::onObjectSetPropertyData(AudioObjectID object,
                                               const AudioObjectPropertyAddress* address,
                                               UInt32 qualifierSize, const void* qualifier, UInt32 size,
                                               const void* data) {
    KVIOTrace trace(nullptr, this);
    KVOSXDevice* found;
    bool isInput = false;
    OSStatus r =
        findObject(ObjectCall::SetPropertyData, object, address, qualifierSize, qualifier, found, isInput);
    if (r != 0) return r;
    KVOSXDeviceHeld device(found);
    // The object call has no time stamp, so the device entry gets null for it.
    r = onDeviceSetProperty(device->getAudioDeviceID(), nullptr, address->mElement, isInput,
                            address->mSelector, size, data);
    if (r != 0) tracerequest(kObjectTexts[int(ObjectCall::SetPropertyData)].failure, address->mSelector);
    return r;
}

// --- devices that come and go

bool KVAsioDriver::deviceAdded(KVOSXDevice* device) {
    KVIOTrace trace("KVAsioDriver::deviceAdded", this);
    if (!device) return false;
    AudioDeviceID deviceID = 0;
    AudioStreamID streams[2] = {0, 0};
    // IDs are claimed before anything else changes. If this claim or a stream claim fails, the
    // device is neither listed nor given IDs, and the host has heard nothing of it.
    if (AudioHardwareClaimAudioDeviceID(plugin(), &deviceID) != 0) {
        trace.trace("AudioHardwareClaimAudioDeviceID failed");
        return false;
    }
    // The stream claims need the device ID from the step above. Position 0 and 1 go to setAudioIDs
    // in the order in which deviceRemoved later builds its array, input before output.
    for (AudioStreamID& stream : streams) {
        if (AudioHardwareClaimAudioStreamID(plugin(), deviceID, &stream) != 0) {
            trace.trace("AudioHardwareClaimAudioStreamID failed");
            return false;
        }
    }
    // The IDs must be set and the device listed before it is announced. The host can ask for
    // properties as soon as it hears of the device, and the lookup finds only listed devices with
    // a matching ID.
    device->setAudioIDs(deviceID, streams[0], streams[1]);
    addDevice(device);
    OSStatus r = AudioHardwareDevicesCreated(plugin(), 1, &deviceID);
    trace.trace("AudioHardwareDevicesCreated returned", int(r));
    if (r != 0) {
        // The host did not take the device, so it must not stay reachable through the list.
        // Streams are announced only for a device that was accepted.
        removeDeviceFromList(device);
    } else {
        r = AudioHardwareStreamsCreated(plugin(), deviceID, 2, streams);
        trace.trace("AudioHardwareStreamsCreated returned", int(r));
    }
    return true;
}

void KVAsioDriver::deviceRemoved(KVOSXDevice* device) {
    KVIOTrace trace("KVAsioDriver::deviceRemoved", this);
    if (!device) return;
    // Copied first, because the next step wipes the IDs that the host has to be told about.
    AudioDeviceID deviceID = device->getAudioDeviceID();
    AudioStreamID streams[2] = {device->getInAudioStreamID(), device->getOutAudioStreamID()};
    // Cleared before the host is told, so calls that arrive meanwhile no longer find the device.
    // Calls already running keep their own reference.
    device->setAudioIDs(0, 0, 0);
    // A device whose ID claim failed was never announced.
    if (deviceID != 0) {
        // The reverse of the arrival: the streams are reported gone before the device that owns
        // them.
        OSStatus r = AudioHardwareStreamsDied(plugin(), deviceID, 2, streams);
        trace.trace("AudioHardwareStreamsDied returned", int(r));
        r = AudioHardwareDevicesDied(plugin(), 1, &deviceID);
        trace.trace("AudioHardwareDevicesDied returned", int(r));
    }
    // Done for unannounced devices too. The list's reference may be the last one, so the device
    // must not be touched after this unless the caller holds its own.
    removeDeviceFromList(device);
}

// --- change reports

void KVAsioDriver::onFramesizeChanged(KVOSXDevice*) {}

void KVAsioDriver::onLatencyChanged(KVOSXDevice*) {}

void KVAsioDriver::onFormatChanged(KVOSXDevice*) {}

void KVAsioDriver::onFrequencyChanged(KVOSXDevice* device) {
    // The sample rate is part of the stream format, so a new rate is handled as a format change.
    onFormatChanged(device);
}

// Reports every volume the host might be showing, since the caller does not say which one changed.
// A null device is ignored, as in the other reports that notify the host.
void KVAsioDriver::onVolumeChanged(KVOSXDevice* device) {
    if (!device) return;
    const AudioDeviceID id = device->getAudioDeviceID();
    for (bool input : {true, false}) {
        const UInt32 channels = currentChannels(device, input);
        // Element 0 is the master and 1 up to the count are the channels, hence the inclusive
        // bound. A stereo direction has 3 elements with 2 properties each; stereo in and out make
        // 12 notices.
        for (UInt32 element = 0; element <= channels; ++element) {
            AudioHardwareDevicePropertyChanged(plugin(), id, element, input,
                                               kAudioDevicePropertyVolumeScalar);
            AudioHardwareDevicePropertyChanged(plugin(), id, element, input,
                                               kAudioDevicePropertyVolumeDecibels);
        }
    }
}

void KVAsioDriver::onMuteChanged(KVOSXDevice* device) {
    if (!device) return;
    const AudioDeviceID id = device->getAudioDeviceID();
    // Mute is reported for the master element only, once per direction, so no channel count is
    // needed.
    AudioHardwareDevicePropertyChanged(plugin(), id, 0, true, kAudioDevicePropertyMute);
    AudioHardwareDevicePropertyChanged(plugin(), id, 0, false, kAudioDevicePropertyMute);
}

void KVAsioDriver::onMonitorChanged(KVOSXDevice* device) {
    if (!device) return;
    const AudioDeviceID id = device->getAudioDeviceID();
    // Play-through belongs to the input side, so only input elements are reported: 2 input
    // channels give 3 notices, for elements 0, 1 and 2.
    const UInt32 channels = currentChannels(device, true);
    for (UInt32 element = 0; element <= channels; ++element)
        AudioHardwareDevicePropertyChanged(plugin(), id, element, true, kAudioDevicePropertyPlayThru);
}

void KVAsioDriver::onDataSourceChanged(KVOSXDevice* device) {
    if (!device) return;
    const AudioDeviceID id = device->getAudioDeviceID();
    // The data source can be asked of a stream or of the device, and listeners on one do not hear
    // notices for the other. It is therefore reported on both streams and then on both directions
    // of the device.
    AudioHardwareStreamPropertyChanged(plugin(), id, device->getInAudioStreamID(), 0,
                                       kAudioDevicePropertyDataSource);
    AudioHardwareStreamPropertyChanged(plugin(), id, device->getOutAudioStreamID(), 0,
                                       kAudioDevicePropertyDataSource);
    AudioHardwareDevicePropertyChanged(plugin(), id, 0, true, kAudioDevicePropertyDataSource);
    AudioHardwareDevicePropertyChanged(plugin(), id, 0, false, kAudioDevicePropertyDataSource);
}

void KVAsioDriver::onDeviceStopped(KVOSXDevice* device) {
    if (!device) return;
    const AudioDeviceID id = device->getAudioDeviceID();
    // Tells the host to read the running state again; the notice carries no value. Both directions
    // are reported, as the whole device has stopped.
    AudioHardwareDevicePropertyChanged(plugin(), id, 0, true, kAudioDevicePropertyDeviceIsRunning);
    AudioHardwareDevicePropertyChanged(plugin(), id, 0, false, kAudioDevicePropertyDeviceIsRunning);
}

void KVAsioDriver::onOtherClientAttached(KVOSXDevice*, int, int) {}

void KVAsioDriver::onOtherClientDetached(KVOSXDevice*, int) {}

void KVAsioDriver::onQS_StateChange(KVOSXDevice*, QS_StateChange*) {}
