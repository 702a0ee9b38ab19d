#include "QsASPlugInDevice.h"

#include <CAException.h>
#include <FWUpdaterDetection.h>
#include <KVIOTrace.h>

#include <cstdio>

namespace {

[[noreturn]] void fail(UInt32 status) {
    throw CAException(OSStatus(status));
}

}  // namespace

QsASPlugInDevice::QsASPlugInDevice(AudioObjectID objectID, io_object_t service)
    : QsASPlugInObject(objectID, kAudioDeviceClassID, kAudioObjectClassID, kAudioObjectPlugInObject),
      mIOKitObject(service),
      mDeviceUID(HW_CopyDeviceUID(service)),
      mSubObjectIDs{},
      mHardwareState(0) {
    // Input stream, output stream, input and output volume, input and output
    // data source, input and output mute.
    for (AudioObjectID& id : mSubObjectIDs) id = QsASPlugInObjectMap::GetNextObjectID();
}

QsASPlugInDevice::~QsASPlugInDevice() {
    if (mDeviceUID) CFRelease(mDeviceUID);
}

void QsASPlugInDevice::Activate() {
    KVIOTrace trace("QsASPlugInDevice::Activate", int(mObjectID));
    if (fwUpdaterActive()) {
        std::printf("firmware updater is active - exit\n");
        return;
    }
    for (AudioObjectID id : mSubObjectIDs) QsASPlugInObjectMap::MapObject(id, this);
    QsASPlugInObject::Activate();
}

void QsASPlugInDevice::Deactivate() {
    KVIOTrace trace("QsASPlugInDevice::Deactivate", int(mObjectID));
    QsASPlugInObject::Deactivate();
    for (AudioObjectID id : mSubObjectIDs) QsASPlugInObjectMap::UnmapObject(id, this);
    mHardwareState = 0;
}

bool QsASPlugInDevice::HasProperty(AudioObjectID objectID, pid_t clientPID,
                                   const AudioObjectPropertyAddress& address) const {
    if (objectID != mObjectID) return false;
    if (address.mSelector == kAudioDevicePropertyDeviceUID)
        return address.mScope == kAudioObjectPropertyScopeGlobal &&
               address.mElement == kAudioObjectPropertyElementMain;
    return QsASPlugInObject::HasProperty(objectID, clientPID, address);
}

bool QsASPlugInDevice::IsPropertySettable(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress& address) const {
    if (objectID != mObjectID) fail(kAudioHardwareBadObjectError);
    if (address.mSelector == kAudioDevicePropertyDeviceUID) return false;
    return QsASPlugInObject::IsPropertySettable(objectID, clientPID, address);
}

UInt32 QsASPlugInDevice::GetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                             const AudioObjectPropertyAddress& address,
                                             UInt32 qualifierDataSize, const void* qualifierData) const {
    if (objectID != mObjectID) fail(kAudioHardwareBadObjectError);
    if (address.mSelector == kAudioDevicePropertyDeviceUID) return sizeof(CFStringRef);
    return QsASPlugInObject::GetPropertyDataSize(objectID, clientPID, address, qualifierDataSize,
                                                 qualifierData);
}

void QsASPlugInDevice::GetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                       const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                       const void* qualifierData, UInt32 dataSize, UInt32& outDataSize,
                                       void* outData) const {
    if (objectID != mObjectID) fail(kAudioHardwareBadObjectError);
    if (address.mSelector == kAudioDevicePropertyDeviceUID) {
        if (dataSize < sizeof(CFStringRef)) fail(kAudioHardwareBadPropertySizeError);
        CFStringRef uid = CopyDeviceUID();
        *static_cast<CFStringRef*>(outData) =
            uid ? uid : CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
        outDataSize = sizeof(CFStringRef);
        return;
    }
    QsASPlugInObject::GetPropertyData(objectID, clientPID, address, qualifierDataSize, qualifierData,
                                      dataSize, outDataSize, outData);
}

void QsASPlugInDevice::PropertyNotificationHandler(UInt32 messageType, const QS_StateChange* change) {
    KVIOTrace trace("QsASPlugInDevice::PropertyNotificationHandler", int(messageType));
    if (change) trace.trace("state change", int(change->type), int(change->param1));
}

CFStringRef QsASPlugInDevice::CopyDeviceUID() const {
    return mDeviceUID ? static_cast<CFStringRef>(CFRetain(mDeviceUID)) : nullptr;
}

CFStringRef QsASPlugInDevice::HW_CopyDeviceUID(io_object_t service) {
    CFStringRef uid = nullptr;
    return QsASPlugInIOKitObject::CopyProperty_CFString(service, CFSTR("deviceUID"), uid) ? uid : nullptr;
}

void QsASPlugInDevice::StartIO() {
    fail(kAudioHardwareNotRunningError);
}

void QsASPlugInDevice::StopIO() {}

void QsASPlugInDevice::GetZeroTimeStamp(Float64& outSampleTime, UInt64& outHostTime, UInt64& outSeed) {
    outSampleTime = 0;
    outHostTime = 0;
    outSeed = 0;
    fail(kAudioHardwareNotRunningError);
}

void QsASPlugInDevice::WillDoIOOperation(UInt32, bool& outWillDo, bool& outWillDoInPlace) const {
    outWillDo = false;
    outWillDoInPlace = true;
}

void QsASPlugInDevice::BeginIOOperation(UInt32, UInt32, const AudioServerPlugInIOCycleInfo&) {}

void QsASPlugInDevice::DoIOOperation(AudioObjectID, UInt32, UInt32, const AudioServerPlugInIOCycleInfo&,
                                     void*, void*) {}

void QsASPlugInDevice::EndIOOperation(UInt32, UInt32, const AudioServerPlugInIOCycleInfo&) {}

void QsASPlugInDevice::PerformConfigChange(UInt64, void*) {}

void QsASPlugInDevice::AbortConfigChange(UInt64, void*) {}
