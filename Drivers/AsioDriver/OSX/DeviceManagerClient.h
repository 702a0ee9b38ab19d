// What the device manager and the devices report to the plug-in object:
// devices that come and go, and the changes of a device that the host hears
// of as property changes.
//
// Threads: arrivals, removals and the kernel's state changes come on the
// process's main run loop; a removal can also come from a device's IO thread
// as it ends.
#pragma once

struct QS_StateChange;
class KVOSXDevice;

class DeviceManagerClient {
  public:
    virtual ~DeviceManagerClient() {}
    virtual void deviceRemoved(KVOSXDevice* device) = 0;
    // False when the device could not be announced to the host.
    virtual bool deviceAdded(KVOSXDevice* device) = 0;
    virtual void onFramesizeChanged(KVOSXDevice* device) = 0;
    virtual void onLatencyChanged(KVOSXDevice* device) = 0;
    virtual void onFormatChanged(KVOSXDevice* device) = 0;
    virtual void onFrequencyChanged(KVOSXDevice* device) = 0;
    virtual void onVolumeChanged(KVOSXDevice* device) = 0;
    virtual void onMuteChanged(KVOSXDevice* device) = 0;
    virtual void onMonitorChanged(KVOSXDevice* device) = 0;
    virtual void onDataSourceChanged(KVOSXDevice* device) = 0;
    virtual void onDeviceStopped(KVOSXDevice* device) = 0;
    virtual void onOtherClientAttached(KVOSXDevice* device, int clients, int slot) = 0;
    virtual void onOtherClientDetached(KVOSXDevice* device, int clients) = 0;
    virtual void onQS_StateChange(KVOSXDevice* device, QS_StateChange* change) = 0;
};
