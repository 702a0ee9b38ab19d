/*
 * Turns IOKit's publish and terminate notifications into MidiDevice objects. The constructor puts
 * a notification port on the current run loop, registers both notifications and drains their
 * iterators once, which picks up services already present and arms later callbacks. A published
 * service becomes a listed device once its init succeeds; a terminated one is looked up by service
 * and goes through removeDevice, which a device's interest callback can also call. The destructor
 * empties the list and waits for left workers before it takes down the port.
 */
#include "MidiDevMgr.h"

#include <unistd.h>

#include <cstdio>

#include "DebugMidi.h"
#include "MidiDevMgrClient.h"
#include "MidiDevice.h"

namespace {
constexpr unsigned kPublishWaitUs = 100000;  // a new service settles before it is opened
}

// A failed step returns early and leaves the later members at their null defaults. The destructor
// tests the handles before releasing them, so a half-built manager can still be destroyed.
MidiDevMgr::MidiDevMgr(MidiDevMgrClient* client)
    : mClient(client),
      mRunLoop(CFRunLoopGetCurrent()),
      mMatching(IOServiceMatching("KVKernelDeviceTEMBRAORVEX")) {
    KVIOTrace trace(nullptr, this);
    mLeftWorkers.create();
    if (IOMasterPort(bootstrap_port, &mMasterPort) != KERN_SUCCESS) return;
    mNotifyPort = IONotificationPortCreate(mMasterPort);
    if (!mNotifyPort) return;
    mRunLoopSource = IONotificationPortGetRunLoopSource(mNotifyPort);
    if (!mRunLoopSource) return;
    CFRunLoopAddSource(mRunLoop, mRunLoopSource, kCFRunLoopDefaultMode);
    if (!mMatching) return;
    // Each call consumes one reference of the dictionary, which stays ours.
    CFRetain(mMatching);
    if (IOServiceAddMatchingNotification(mNotifyPort, kIOPublishNotification, mMatching,
                                         ServicePublishCallback, this, &mPublishIterator) != KERN_SUCCESS)
        return;
    CFRetain(mMatching);
    if (IOServiceAddMatchingNotification(mNotifyPort, kIOTerminatedNotification, mMatching,
                                         ServiceTerminateCallback, this, &mTerminateIterator) != KERN_SUCCESS)
        return;
    mFirstScan = true;
    ScanServices();
}

MidiDevMgr::~MidiDevMgr() {
    KVIOTrace trace(nullptr, this);
    mDevices.removeAll();
    // A left worker signals once as it ends, so two of them take two completed waits. A timeout
    // prints a line and waits again without advancing the count.
    for (int i = 0; i < mLeftCount && mLeftWorkers.isValid(); ++i)
        while (!mLeftWorkers.waitTimeout(MidiDevice::kTermWaitSeconds))
            std::printf("MidiDevMgr: a removed device's worker still running, waiting on\n");
    mLeftWorkers.close();
    if (mRunLoopSource) CFRunLoopRemoveSource(mRunLoop, mRunLoopSource, kCFRunLoopDefaultMode);
    if (mNotifyPort) IONotificationPortDestroy(mNotifyPort);
    if (mPublishIterator) IOObjectRelease(mPublishIterator);
    if (mTerminateIterator) IOObjectRelease(mTerminateIterator);
    if (mMasterPort) mach_port_deallocate(mach_task_self(), mMasterPort);
    if (mMatching) CFRelease(mMatching);
}

void MidiDevMgr::ServicePublishCallback(void* refCon, io_iterator_t iterator) {
    if (refCon) static_cast<MidiDevMgr*>(refCon)->ServicesPublished(iterator);
}

void MidiDevMgr::ServiceTerminateCallback(void* refCon, io_iterator_t iterator) {
    if (refCon) static_cast<MidiDevMgr*>(refCon)->ServicesTerminated(iterator);
}

void MidiDevMgr::ScanServices() {
    mFirstScan = false;
    ServicesPublished(mPublishIterator);
    ServicesTerminated(mTerminateIterator);
}

void MidiDevMgr::ServicesPublished(io_iterator_t iterator) {
    KVIOTrace trace(nullptr, this);
    // One pause of 100 ms per call, not per service. It blocks the run-loop thread, on the first
    // scan and for an empty iterator too.
    usleep(kPublishWaitUs);
    // The iterator must be read to its end: IOKit delivers the next notification only after it has
    // been emptied.
    while (io_service_t service = IOIteratorNext(iterator)) {
        notifyNewDevice(service);
        // The device took its own reference on the service in its constructor, so the iterator's
        // can go.
        IOObjectRelease(service);
    }
}

void MidiDevMgr::ServicesTerminated(io_iterator_t iterator) {
    KVIOTrace trace(nullptr, this);
    while (io_service_t service = IOIteratorNext(iterator)) {
        notifyDeviceRemoved(service);
        IOObjectRelease(service);
    }
}

void MidiDevMgr::notifyNewDevice(io_service_t service) {
    KVIOTrace trace(nullptr, this);
    auto* device = new MidiDevice(mClient, service, this);
    if (!device->init()) {
        delete device;  // ends its worker
        return;
    }
    mDevices.add(device);
    // The device is passed as a bare pointer. Its destructor releases the notification handle
    // stored here, which ends the callbacks.
    IOServiceAddInterestNotification(mNotifyPort, service, kIOGeneralInterest,
                                     MidiDevice::ServiceInterestCallback, device,
                                     device->interestNotification());
    if (mClient) mClient->MidiDeviceAdded(device);
}

void MidiDevMgr::notifyDeviceRemoved(io_service_t service) {
    // A service whose init failed, or whose device was removed earlier, has no entry and is passed
    // over.
    if (MidiDevice* device = getDeviceFromInstance(service)) removeDevice(device);
}

void MidiDevMgr::removeDevice(MidiDevice* device) {
    KVIOTrace trace(nullptr, this);
    if (!device || mDevices.findSameIndex(device) < 0) return;
    device->term();
    if (device->workerLeft()) ++mLeftCount;
    // Keeps the device valid for the client's call after the list has let go of it.
    device->incReferences();
    mDevices.remove(device);
    if (mClient) mClient->MidiDeviceRemoved(device);
    device->decReferences();
}

MidiDevice* MidiDevMgr::getDeviceFromInstance(io_service_t service) {
    for (int i = 0; i < mDevices.count(); ++i) {
        auto* device = static_cast<MidiDevice*>(mDevices.atPos(i));
        // Handles are compared through IOKit, not by value, because two of them may stand for the
        // same kernel object.
        if (device && IOObjectIsEqualTo(device->getService(), service)) return device;
    }
    return nullptr;
}

MidiDevice* MidiDevMgr::getDevice(int index) const {
    return static_cast<MidiDevice*>(mDevices.atPos(index));
}

int MidiDevMgr::getDeviceIndex(MidiDevice* device) const {
    return mDevices.findSameIndex(device);
}
