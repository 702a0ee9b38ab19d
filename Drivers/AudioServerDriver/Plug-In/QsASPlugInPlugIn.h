// The plug-in object (audio object ID 1): it keeps the host interface and
// offers the host's services to the rest of the plug-in, finds the kernel
// extension's device services, makes one device per service, watches each
// for termination, state changes and system power, and tells the host when
// its device list changes.
//
// Threads: the host's threads (initialisation, property reads), the private
// serial queue "QsASPlugInPlugIn" (every IOKit callback after the first
// discovery pass) and the global serial queue (deferred destruction). The
// mutex "QsASPlugInPlugIn" guards the device list and is taken before the
// registry's; the devices' own operations run without it.
#pragma once

#include "QsASPlugInObject.h"

#include <CADispatchQueue.h>
#include <IOKit/IOKitLib.h>

#include <atomic>
#include <vector>

class QsASPlugInDevice;

class QsASPlugInPlugIn : public QsASPlugInObject {
  public:
    static constexpr AudioClassID kClassID = kAudioPlugInClassID;
    static constexpr const char* kServiceClassName = "KVKernelDeviceTEMBRAORVEX";

    // Made on the first call, once per process; null when that failed.
    static QsASPlugInPlugIn* GetInstance();
    static void SetHost(AudioServerPlugInHostRef host);
    // The process ends: the instance is forgotten (the registry, which owns
    // it, deletes it) and the host goes.
    static void ProcessEnded();
    static AudioServerPlugInHostRef GetHost() { return sHost.load(); }

    // The host's services; without a host, notices and requests are dropped
    // and storage answers -1.
    static void Host_PropertiesChanged(AudioObjectID objectID, UInt32 numberAddresses,
                                       const AudioObjectPropertyAddress* addresses);
    static void Host_RequestDeviceConfigurationChange(AudioObjectID deviceObjectID, UInt64 changeAction,
                                                      void* changeInfo);
    static OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue);
    static OSStatus WriteToStorage(CFStringRef key, CFPropertyListRef value);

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
    void SetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress& address,
                         UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                         const void* data) override;

    // Each takes the plug-in mutex for the underscore twin.
    void AddDevice(QsASPlugInDevice* device);
    // False when the device was not listed (removed already).
    bool RemoveDevice(QsASPlugInDevice* device);
    // The device serving the service, with a reference for the caller, or null.
    QsASPlugInDevice* CopyDeviceByIOObject(io_object_t service);

    // Discovery: once per process, from the host's initialisation thread; the
    // services already present get their devices before it returns.
    void _StartDeviceListNotifications();
    void _StopDeviceListNotifications();
    void _RemoveAllDevices();

    bool allowCurrentSROnly() const { return mMode == 4; }

    // IOKit callbacks; the reference constant carries the plug-in's ID
    // (for system power: the ID in the upper half, the service in the lower).
    static void IOServiceMatchingHandler(void* refCon, io_iterator_t iterator);
    static void IOServiceInterestHandler(void* refCon, io_service_t service, uint32_t messageType,
                                         void* argument);

    ~QsASPlugInPlugIn() override;

  private:
    // One per device: the device's ID and the notifications, the system-power
    // registration (its own port and root-domain connection) made for it.
    struct DeviceInfo {
        AudioObjectID mDeviceObjectID = kAudioObjectUnknown;
        io_object_t mInterestNotification = IO_OBJECT_NULL;
        io_object_t mPowerStateNotification = IO_OBJECT_NULL;
        io_object_t mSystemPowerNotifier = IO_OBJECT_NULL;
        io_connect_t mRootDomainConnection = IO_OBJECT_NULL;
        IONotificationPortRef mSystemPowerPort = nullptr;
        uintptr_t mPowerReference = 0;
    };

    QsASPlugInPlugIn();
    void _AddDevice(QsASPlugInDevice* device);
    bool _RemoveDevice(QsASPlugInDevice* device);
    QsASPlugInDevice* _CopyDeviceByIOObject(io_object_t service);
    static void ReleaseNotifications(DeviceInfo& info);
    // The root-domain connection that answers the power messages of that
    // registration, or 0.
    io_connect_t RootDomainConnectionFor(uintptr_t powerReference);
    UInt32 CopyDeviceIDForUID(CFStringRef uid) const;

    std::vector<DeviceInfo> mDeviceInfoList;
    IONotificationPortRef mNotificationPort;
    io_iterator_t mFirstPublishIterator;
    CADispatchQueue mQueue;
    mutable CAMutex mMutex;
    UInt32 mMode;

    static std::atomic<QsASPlugInPlugIn*> sInstance;
    static std::atomic<AudioServerPlugInHostRef> sHost;
};
