// The COM-style shell that CoreMIDI sees of the driver: one static
// MIDIDriverInterface table whose entries turn the MIDIDriverRef back into
// the driver object and call its virtual operations. The base operations
// trace their name and do nothing.
//
// Threads: the MIDI server's (the reference count is a plain integer: the
// server adds and drops references on one thread).
#pragma once

#include <CoreMIDI/MIDIDriver.h>

class MIDIDriverBase {
  public:
    explicit MIDIDriverBase(CFUUIDRef factoryID);
    virtual ~MIDIDriverBase();
    MIDIDriverBase(const MIDIDriverBase&) = delete;
    MIDIDriverBase& operator=(const MIDIDriverBase&) = delete;

    virtual OSStatus FindDevices(MIDIDeviceListRef devList);
    virtual OSStatus Start(MIDIDeviceListRef devList);
    virtual OSStatus Stop();
    virtual OSStatus Configure(MIDIDeviceRef device);
    virtual OSStatus Send(const MIDIPacketList* pktlist, void* refCon1, void* refCon2);
    virtual OSStatus EnableSource(MIDIEndpointRef src, Boolean enabled);
    virtual OSStatus Flush(MIDIEndpointRef dest, void* refCon1, void* refCon2);
    virtual OSStatus Monitor(MIDIEndpointRef dest, const MIDIPacketList* pktlist);

    // The reference CoreMIDI holds: the address of the interface pointer.
    MIDIDriverRef Self() { return &mInterface.table; }

    // The interface pointer, followed by its owner so that a reference leads
    // back to the object without address arithmetic.
    struct Interface {
        MIDIDriverInterface* table;
        MIDIDriverBase* owner;
    };
    Interface mInterface;
    CFUUIDRef mFactoryID;
    SInt32 mRefCount;
    SInt32 mVersion;  // 2 once the server asked for the second interface
};

MIDIDriverBase* GetMIDIDriver(MIDIDriverRef ref);
