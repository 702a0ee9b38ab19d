// What the device manager tells its client (the driver object): a device
// that came (after its init succeeded) and one that went (after its term).
// Both on the thread whose run loop the manager uses.
#pragma once

class MidiDevice;

class MidiDevMgrClient {
  public:
    virtual void MidiDeviceRemoved(MidiDevice* device) = 0;
    virtual void MidiDeviceAdded(MidiDevice* device) = 0;

  protected:
    ~MidiDevMgrClient() = default;
};
