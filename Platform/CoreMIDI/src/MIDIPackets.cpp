/*
 * Builds a MIDIPacketList in the caller's buffer: start with MIDIPacketListInit, then pass each
 * returned packet as current to the next add. A refused add returns null and leaves the list as it
 * was.
 */
#include <CoreMIDI/MIDIServices.h>

#include <cstring>

MIDIPacket* MIDIPacketListInit(MIDIPacketList* list) {
    if (!list) return nullptr;
    list->numPackets = 0;
    return &list->packet[0];
}

MIDIPacket* MIDIPacketListAdd(MIDIPacketList* list, ByteCount listSize, MIDIPacket* current,
                              MIDITimeStamp time, ByteCount nData, const Byte* data) {
    if (!list || !current || (nData && !data) || nData > 0xFFFF) return nullptr;
    Byte* const begin = reinterpret_cast<Byte*>(list);
    // An empty list takes its first slot whatever current points to. After that current must be
    // the last packet added, or later ones get overwritten.
    Byte* at = list->numPackets == 0 ? reinterpret_cast<Byte*>(&list->packet[0])
                                     : reinterpret_cast<Byte*>(MIDIPacketNext(current));
    // The packet must lie inside the list, header and data.
    if (at < begin + offsetof(MIDIPacketList, packet) || at > begin + listSize) return nullptr;
    const size_t room = size_t(begin + listSize - at);
    if (room < offsetof(MIDIPacket, data) + size_t(nData)) return nullptr;
    auto* packet = reinterpret_cast<MIDIPacket*>(at);
    packet->timeStamp = time;
    packet->length = UInt16(nData);
    if (nData) std::memcpy(at + offsetof(MIDIPacket, data), data, nData);
    ++list->numPackets;
    return packet;
}
