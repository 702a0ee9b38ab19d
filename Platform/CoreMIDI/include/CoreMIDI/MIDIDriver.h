// MIDI driver plug-ins: the COM-style table the MIDI server calls, the
// plug-in type and interface UUIDs, device lists, and the calls with which a
// driver makes its devices and binds its endpoints.
#pragma once

#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreMIDI/CoreMIDI.h>

// ECDE9574-0FE4-11D4-BB1A-0050E4CEA526: the plug-in type of a MIDI driver's factory.
#define kMIDIDriverTypeID                                                                               \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEC, 0xDE, 0x95, 0x74, 0x0F, 0xE4, 0x11, 0xD4, 0xBB, 0x1A, \
                                   0x00, 0x50, 0xE4, 0xCE, 0xA5, 0x26)
// 2C1D6F4A-7B3E-4E8A-9D05-61F2A8C4B7E3: the first driver interface (the
// server asks for the second).
#define kMIDIDriverInterfaceID                                                                          \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x2C, 0x1D, 0x6F, 0x4A, 0x7B, 0x3E, 0x4E, 0x8A, 0x9D, 0x05, \
                                   0x61, 0xF2, 0xA8, 0xC4, 0xB7, 0xE3)
// 43C98C3C-306C-11D5-AF73-003065A8301E: the second driver interface.
#define kMIDIDriverInterface2ID                                                                         \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x43, 0xC9, 0x8C, 0x3C, 0x30, 0x6C, 0x11, 0xD5, 0xAF, 0x73, \
                                   0x00, 0x30, 0x65, 0xA8, 0x30, 0x1E)

typedef MIDIObjectRef MIDIDeviceListRef;

struct MIDIDriverInterface;
typedef MIDIDriverInterface** MIDIDriverRef;

struct MIDIDriverInterface {
    IUNKNOWN_C_GUTS;
    OSStatus (*FindDevices)(MIDIDriverRef self, MIDIDeviceListRef devList);
    OSStatus (*Start)(MIDIDriverRef self, MIDIDeviceListRef devList);
    OSStatus (*Stop)(MIDIDriverRef self);
    OSStatus (*Configure)(MIDIDriverRef self, MIDIDeviceRef device);
    OSStatus (*Send)(MIDIDriverRef self, const MIDIPacketList* pktlist, void* destRefCon1, void* destRefCon2);
    OSStatus (*EnableSource)(MIDIDriverRef self, MIDIEndpointRef src, Boolean enabled);
    OSStatus (*Flush)(MIDIDriverRef self, MIDIEndpointRef dest, void* destRefCon1, void* destRefCon2);
    OSStatus (*Monitor)(MIDIDriverRef self, MIDIEndpointRef dest, const MIDIPacketList* pktlist);
};

// A new device owned by the driver, not yet in the setup; name,
// manufacturer and model become its properties.
OSStatus MIDIDeviceCreate(MIDIDriverRef owner, CFStringRef name, CFStringRef manufacturer, CFStringRef model,
                          MIDIDeviceRef* outDevice);
// A new entity of the device with that many sources and destinations.
OSStatus MIDIDeviceAddEntity(MIDIDeviceRef device, CFStringRef name, Boolean embedded,
                             ItemCount numSourceEndpoints, ItemCount numDestinationEndpoints,
                             MIDIEntityRef* newEntity);

// Device lists: a driver disposes of the lists it is given by
// MIDIGetDriverDeviceList.
ItemCount MIDIDeviceListGetNumberOfDevices(MIDIDeviceListRef devList);
MIDIDeviceRef MIDIDeviceListGetDevice(MIDIDeviceListRef devList, ItemCount index0);
OSStatus MIDIDeviceListAddDevice(MIDIDeviceListRef devList, MIDIDeviceRef dev);
OSStatus MIDIDeviceListDispose(MIDIDeviceListRef devList);
// The setup's devices that the driver owns (kept ones included), as a new list.
MIDIDeviceListRef MIDIGetDriverDeviceList(MIDIDriverRef driver);

// The two values the server hands the driver's Send for this destination.
// Setting them waits for a send to the endpoint that is under way.
OSStatus MIDIEndpointSetRefCons(MIDIEndpointRef endpt, void* ref1, void* ref2);
OSStatus MIDIEndpointGetRefCons(MIDIEndpointRef endpt, void** ref1, void** ref2);

// A driver hands the server the packets that arrived at one of its sources.
OSStatus MIDIReceived(MIDIEndpointRef src, const MIDIPacketList* pktlist);
