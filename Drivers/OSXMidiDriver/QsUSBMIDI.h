// The driver object: it makes the device manager at Start and, for every
// device the manager reports, finds or creates the CoreMIDI device (one
// entity, one source, one destination), marks it online and attaches the
// device. Devices that go away stay in the setup, marked offline, and are
// used again when the same device comes back.
//
// Threads: Start, Stop and the manager's reports run on the MIDI server's
// thread that called Start; Send comes from the server's sending thread.
#pragma once

#include "MIDIDriverBase.h"
#include "MidiDevMgrClient.h"

class MidiDevMgr;
class MidiDevice;

// 8C2D4E71-3A5F-4B90-A6E2-5F17D93C0B48: the factory in the bundle's Info.plist.
#define kQsUSBMIDIDriverFactoryID                                                                       \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x8C, 0x2D, 0x4E, 0x71, 0x3A, 0x5F, 0x4B, 0x90, 0xA6, 0xE2, \
                                   0x5F, 0x17, 0xD9, 0x3C, 0x0B, 0x48)

class QsUSBMIDIDriver : public MIDIDriverBase, public MidiDevMgrClient {
  public:
    QsUSBMIDIDriver();
    ~QsUSBMIDIDriver() override;

    OSStatus Start(MIDIDeviceListRef devList) override;
    OSStatus Stop() override;
    OSStatus Send(const MIDIPacketList* pktlist, void* refCon1, void* refCon2) override;

    virtual void MidiDeviceRemoved(MidiDevice* device) override;
    virtual void MidiDeviceAdded(MidiDevice* device) override;

    // An offline device of this driver with the device's VID and PID (and,
    // strict, its UID), or 0.
    MIDIDeviceRef findDeviceByVIDPID(MidiDevice* device, bool strict);
    MIDIDeviceRef CreateDevice(MidiDevice* device);

    MidiDevMgr* manager() const { return mManager; }

  private:
    MidiDevMgr* mManager = nullptr;
};

extern "C" void* NewMIDIDriver(CFAllocatorRef allocator, CFUUIDRef typeID);
