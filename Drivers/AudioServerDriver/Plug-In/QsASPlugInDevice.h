// The Audio Server device: one object per kernel service of the class
// KVKernelDeviceTEMBRAORVEX. For now it offers what the plug-in object and
// the entry points need of it: its activation (which keeps away from the
// device while the firmware updater runs), its UID (the service's
// "deviceUID"), the state-change and power messages of its service, the
// nine object IDs it answers for (its own, two streams, six controls), and
// an IO state that never reaches "attached" because nothing opens the
// kernel connection yet.
#pragma once

#include "QsASPlugInIOKitObject.h"
#include "QsASPlugInObject.h"

#include <QS_StateChange.h>

class QsASPlugInDevice : public QsASPlugInObject {
  public:
    static constexpr AudioClassID kClassID = kAudioDeviceClassID;
    static constexpr int kNumberSubObjects = 8;

    // Takes over the caller's reference to the service; reads its UID and
    // draws the eight sub-object IDs.
    QsASPlugInDevice(AudioObjectID objectID, io_object_t service);
    ~QsASPlugInDevice() override;

    // Called from the plug-in object's context (host thread or the plug-in's
    // notification queue), without the plug-in mutex.
    void Activate() override;
    void Deactivate() override;

    bool HasProperty(AudioObjectID objectID, pid_t clientPID,
                     const AudioObjectPropertyAddress& address) const override;
    bool IsPropertySettable(AudioObjectID objectID, pid_t clientPID,
                            const AudioObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                               const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                               const void* qualifierData) const override;
    void GetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress& address,
                         UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                         UInt32& outDataSize, void* outData) const override;

    // A message of the service: a state change with its record (36 bytes,
    // checked by the caller), or a system power message with none. Runs on
    // the plug-in's notification queue.
    void PropertyNotificationHandler(UInt32 messageType, const QS_StateChange* change);

    // The device's UID with a reference for the caller (null when the service
    // had none).
    CFStringRef CopyDeviceUID() const;
    // The service's "deviceUID" registry property, for the caller, or null.
    static CFStringRef HW_CopyDeviceUID(io_object_t service);
    const QsASPlugInIOKitObject& GetIOKitObject() const { return mIOKitObject; }

    // 0 rings not prepared, 1 prepared, 2 attached to the kernel stream.
    UInt32 getDeviceState() const { return mHardwareState; }
    AudioObjectID GetSubObjectID(int index) const { return mSubObjectIDs[index]; }

    // The IO and configuration operations of the entry points. Without a
    // kernel connection the device cannot start: StartIO answers 'stop'.
    void StartIO();
    void StopIO();
    void GetZeroTimeStamp(Float64& outSampleTime, UInt64& outHostTime, UInt64& outSeed);
    void WillDoIOOperation(UInt32 operationID, bool& outWillDo, bool& outWillDoInPlace) const;
    void BeginIOOperation(UInt32 operationID, UInt32 bufferFrameSize,
                          const AudioServerPlugInIOCycleInfo& cycle);
    void DoIOOperation(AudioObjectID streamID, UInt32 operationID, UInt32 bufferFrameSize,
                       const AudioServerPlugInIOCycleInfo& cycle, void* mainBuffer, void* secondaryBuffer);
    void EndIOOperation(UInt32 operationID, UInt32 bufferFrameSize,
                        const AudioServerPlugInIOCycleInfo& cycle);
    void PerformConfigChange(UInt64 action, void* changeInfo);
    void AbortConfigChange(UInt64 action, void* changeInfo);

  private:
    QsASPlugInIOKitObject mIOKitObject;
    CFStringRef mDeviceUID;
    AudioObjectID mSubObjectIDs[kNumberSubObjects];
    UInt32 mHardwareState;
};
