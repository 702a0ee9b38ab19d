// The MIDI server's object model as its drivers see it: devices hold
// entities, entities hold source and destination endpoints; every object has
// integer and string properties, and an endpoint reads a property it lacks
// from its entity and then its device. Packet lists carry time-stamped MIDI
// messages; MIDIReceived hands one from a driver to the server for a source.
//
// Any thread; the calls lock the setup only for their own duration.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <MacTypes.h>

#include <cstddef>

typedef UInt32 MIDIObjectRef;
typedef MIDIObjectRef MIDIDeviceRef;
typedef MIDIObjectRef MIDIEntityRef;
typedef MIDIObjectRef MIDIEndpointRef;
typedef UInt64 MIDITimeStamp;
typedef SInt32 MIDIUniqueID;

enum : OSStatus {
    kMIDIInvalidClient = -10830,
    kMIDIInvalidPort = -10831,
    kMIDIWrongEndpointType = -10832,
    kMIDINoConnection = -10833,
    kMIDIUnknownEndpoint = -10834,
    kMIDIUnknownProperty = -10835,
    kMIDIWrongPropertyType = -10836,
    kMIDINoCurrentSetup = -10837,
    kMIDIMessageSendErr = -10838,
    kMIDIServerStartErr = -10839,
    kMIDISetupFormatErr = -10840,
    kMIDIWrongThread = -10841,
    kMIDIObjectNotFound = -10842,
    kMIDIIDNotUnique = -10843,
};

// Packet lists: packed to 4 bytes, so the first packet starts at byte 4 and a
// packet's data at its byte 10. MIDIPacketNext puts the next packet right
// behind the previous one's data, at any address: a packet has byte
// alignment, so its fields may be read wherever it lies. A packet in a list
// may hold more than the 256 bytes its type names: read `length` bytes from
// MIDIPacketData rather than indexing `data`.
#pragma pack(push, 4)
struct __attribute__((packed)) MIDIPacket {
    MIDITimeStamp timeStamp;
    UInt16 length;
    Byte data[256];
};
struct MIDIPacketList {
    UInt32 numPackets;
    MIDIPacket packet[1];
};
#pragma pack(pop)
typedef struct MIDIPacket MIDIPacket;
typedef struct MIDIPacketList MIDIPacketList;

static_assert(offsetof(MIDIPacket, length) == 8);
static_assert(offsetof(MIDIPacket, data) == 10);
static_assert(offsetof(MIDIPacketList, packet) == 4);
static_assert(sizeof(MIDIPacketList) == 272);

inline const Byte* MIDIPacketData(const MIDIPacket* packet) {
    return reinterpret_cast<const Byte*>(packet) + offsetof(MIDIPacket, data);
}

inline MIDIPacket* MIDIPacketNext(const MIDIPacket* packet) {
    return reinterpret_cast<MIDIPacket*>(const_cast<Byte*>(MIDIPacketData(packet) + packet->length));
}

// An empty list; returns its first packet (the place of the first add).
MIDIPacket* MIDIPacketListInit(MIDIPacketList* list);
// Appends one packet of nData bytes behind `current` (or as the first packet
// of an empty list) and returns it. Packets are never merged. Null, and the
// list unchanged, when 10 + nData bytes do not fit in listSize or nData is
// more than a packet's length can say.
MIDIPacket* MIDIPacketListAdd(MIDIPacketList* list, ByteCount listSize, MIDIPacket* current,
                              MIDITimeStamp time, ByteCount nData, const Byte* data);

extern const CFStringRef kMIDIPropertyName;
extern const CFStringRef kMIDIPropertyManufacturer;
extern const CFStringRef kMIDIPropertyModel;
extern const CFStringRef kMIDIPropertyUniqueID;
extern const CFStringRef kMIDIPropertyOffline;
extern const CFStringRef kMIDIPropertyMaxSysExSpeed;

// kMIDIObjectNotFound for an unknown object; kMIDIUnknownProperty when
// neither the object nor (for endpoints and entities) its parents have it;
// kMIDIWrongPropertyType when it has the other type.
OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef obj, CFStringRef propertyID, SInt32* outValue);
OSStatus MIDIObjectSetIntegerProperty(MIDIObjectRef obj, CFStringRef propertyID, SInt32 value);
// *str is a new string the caller releases.
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str);
OSStatus MIDIObjectSetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef str);
OSStatus MIDIObjectRemoveProperty(MIDIObjectRef obj, CFStringRef propertyID);

// Devices of the current setup, in the order they were added.
ItemCount MIDIGetNumberOfDevices(void);
MIDIDeviceRef MIDIGetDevice(ItemCount deviceIndex0);
// Sources and destinations of the setup's devices, in device order.
ItemCount MIDIGetNumberOfSources(void);
MIDIEndpointRef MIDIGetSource(ItemCount sourceIndex0);
ItemCount MIDIGetNumberOfDestinations(void);
MIDIEndpointRef MIDIGetDestination(ItemCount destIndex0);

// Navigation; 0 (or a count of 0) for an object of another kind or an index
// out of range.
ItemCount MIDIDeviceGetNumberOfEntities(MIDIDeviceRef device);
MIDIEntityRef MIDIDeviceGetEntity(MIDIDeviceRef device, ItemCount entityIndex0);
ItemCount MIDIEntityGetNumberOfSources(MIDIEntityRef entity);
MIDIEndpointRef MIDIEntityGetSource(MIDIEntityRef entity, ItemCount sourceIndex0);
ItemCount MIDIEntityGetNumberOfDestinations(MIDIEntityRef entity);
MIDIEndpointRef MIDIEntityGetDestination(MIDIEntityRef entity, ItemCount destIndex0);
OSStatus MIDIEntityGetDevice(MIDIEntityRef inEntity, MIDIDeviceRef* outDevice);
OSStatus MIDIEndpointGetEntity(MIDIEndpointRef inEndpoint, MIDIEntityRef* outEntity);
