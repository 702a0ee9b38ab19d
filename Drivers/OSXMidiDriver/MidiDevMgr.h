// Watches IOKit for the kernel extension's services, keeps one MidiDevice for
// each service it could initialise and tells its client of every device that
// comes and goes. Made by the driver object's Start, deleted by its Stop.
//
// Threads: everything, every device's interest callback included, runs on
// the thread whose run loop was current at construction; the list needs no
// lock.
#pragma once

#include <IOKit/IOKitLib.h>

#include "KVCollection.h"
#include "Semaphore.h"

class MidiDevice;
class MidiDevMgrClient;

class MidiDevMgr {
  public:
    explicit MidiDevMgr(MidiDevMgrClient* client);
    virtual ~MidiDevMgr();
    MidiDevMgr(const MidiDevMgr&) = delete;
    MidiDevMgr& operator=(const MidiDevMgr&) = delete;

    static void ServicePublishCallback(void* refCon, io_iterator_t iterator);
    static void ServiceTerminateCallback(void* refCon, io_iterator_t iterator);

    void ScanServices();
    void ServicesPublished(io_iterator_t iterator);
    void ServicesTerminated(io_iterator_t iterator);
    void notifyNewDevice(io_service_t service);
    void notifyDeviceRemoved(io_service_t service);
    // Terminates, unlists and reports the device; nothing when it is not listed.
    void removeDevice(MidiDevice* device);
    MidiDevice* getDeviceFromInstance(io_service_t service);
    // A worker that a removal had to leave running has ended (on that
    // worker's thread, as its last act).
    void leftWorkerEnded() { mLeftWorkers.signal(); }

    int getCountDevices() const { return mDevices.count(); }
    MidiDevice* getDevice(int index) const;
    int getDeviceIndex(MidiDevice* device) const;

  private:
    KVCollection mDevices;
    // Workers removals left running: the manager's end (the driver's Stop)
    // waits for them, since the driver's code must not go while they run.
    Semaphore mLeftWorkers;
    int mLeftCount = 0;
    MidiDevMgrClient* mClient;
    CFRunLoopRef mRunLoop;
    CFRunLoopSourceRef mRunLoopSource = nullptr;
    mach_port_t mMasterPort = MACH_PORT_NULL;
    IONotificationPortRef mNotifyPort = nullptr;
    io_iterator_t mPublishIterator = IO_OBJECT_NULL;
    io_iterator_t mTerminateIterator = IO_OBJECT_NULL;
    bool mFirstScan = false;
    CFMutableDictionaryRef mMatching;
};
