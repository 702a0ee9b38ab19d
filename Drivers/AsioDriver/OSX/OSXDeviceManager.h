// Finds the kernel extension's services and keeps one device object per
// service: publish and terminate notifications on the process's main run
// loop, each device's general-interest notification on the same port, and
// the reports of devices that come and go to the plug-in object. It also
// decides once which known application hosts the plug-in.
//
// Threads: the notifications, the scans and removeDevice run on the main run
// loop, one at a time; doRemoveDevice also runs on a device's IO thread as it
// ends. The devices list takes its lock for each search and each change; the
// client hears of a removal outside it.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <mutex>

#include "KVCollection.h"

class DeviceManagerClient;
class KVOSXDevice;

class OSXDeviceManager {
  public:
    // The application types the plug-in knows its hosts by.
    enum : SInt32 {
        kClientUnknownControlPanel = 1,
        kClientAudioMidiSetup = 2,
        kClientITunes = 3,
        kClientDigitalPerformer = 4,
        kClientCoreAudiod = 5,
        kClientIChat = 6,
        kClientKT580ControlPanel = 7,
        kClientKH2300ControlPanel = 8,
        kClientKT1450ControlPanel = 9,
        kClientSystemUIServer = 10,
        kClientAudacity = 11,
        kClientLoginWindow = 12,
        kClientSeratoItch = 13,
        kClientSeratoDJ = 14,
        kClientOther = 17,
    };

    OSXDeviceManager(AudioHardwarePlugInRef plugIn, DeviceManagerClient& client, bool deferCallbacks);
    virtual ~OSXDeviceManager();
    OSXDeviceManager(const OSXDeviceManager&) = delete;
    OSXDeviceManager& operator=(const OSXDeviceManager&) = delete;

    // Reports the devices found so far, in list order, once.
    void enableCallbacks();
    SInt32 getClientAppType() const { return m_iClientAppType; }
    bool IsControlPanelOrAudioSetup() const;
    bool allowCurrentSROnly() const;

    // No reference is taken; nothing while callbacks are deferred.
    KVOSXDevice* getDevice(int index);
    int getDeviceIndex(KVOSXDevice* device);
    int getCountDevices();
    KVOSXDevice* getDeviceFromService(io_service_t service);

    // The service went (or the device left for a firmware update): the device
    // ends, at once or when its IO thread does.
    void removeDevice(KVOSXDevice* device);
    // Called back by the device; a second call for one device does nothing.
    void doRemoveDevice(KVOSXDevice* device);

    static void ServicePublishCallback(void* refCon, io_iterator_t iterator);
    static void ServiceTerminateCallback(void* refCon, io_iterator_t iterator);
    void ServicesPublished(io_iterator_t iterator);
    void ServicePublished(io_service_t service);
    void notifyNewDevice(io_service_t service);
    void ServicesTerminated(io_iterator_t iterator);
    void ServiceTerminated(io_service_t service);
    void ScanServices();

  private:
    void detectClientAppType();
    bool setUpNotifications();
    // Under m_listLock.
    bool contains(KVOSXDevice* device) const;

    bool m_bCallbacksDeferred;
    AudioHardwarePlugInRef m_pPlugIn;
    KVCollection m_cDevices;
    DeviceManagerClient& m_rClient;
    CFRunLoopRef m_pRunLoop;
    CFRunLoopSourceRef mRunLoopSource;
    mach_port_t mMasterDevicePort;
    IONotificationPortRef m_pNotificationPort;
    io_iterator_t mServicePublishIterator;
    io_iterator_t mServiceTerminateIterator;
    bool m_bIteratorsArmed;
    CFMutableDictionaryRef mMatchingDict;
    SInt32 m_iClientAppType;
    mutable std::mutex m_listLock;
};

// The command name (at most 16 characters) of a process into `name`, which
// holds at least 17 bytes; false when there is no such process or no table.
bool GetProcessNameFromPID(int pid, char* name);
// Whether a process of that name runs (case ignored).
bool ProcessIsRunning(const char* name);
