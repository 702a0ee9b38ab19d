// Pacing of the MIDI transports: how many MIDI bytes each vendor OUT packet
// may carry (one entry per packet, 256 packets round), and on bulk-output
// devices which bulk audio blocks carry a MIDI byte at the sample rate.
// Used by one output chain at a time, or by the real-time thread: no lock.
#pragma once

#include <cstdint>

class USBMidiPattern {
  public:
    static constexpr uint32_t kPackets = 256;
    static constexpr uint32_t kBulkEntries = 882;

    USBMidiPattern();

    // The packet table for the speed (the same table at both) from index 0.
    void init(bool isUSB2);
    void initDV9();
    // The bulk pattern for a sample rate; rates below 25000 Hz carry no MIDI.
    void initForBulk(uint32_t rate);
    // Leaves the bulk position at the end, so that the next use starts at 0.
    void checkBulkRate1K();

    // The entry at the packet index; the index moves on by one (255 wraps to 0).
    int32_t nextPacketBytes();
    // The entry at the bulk position (wrapping at the pattern's length); the
    // position moves on by one. 0 for an empty pattern.
    uint32_t nextBulkEntry();

    int32_t mPacketTable[kPackets];
    uint8_t mPacketIndex;
    uint32_t mBulkPattern[kBulkEntries];
    uint32_t mBulkPosition;
    uint32_t mBulkLength;
};

// 3 or 4 bytes a packet, 799 in 256 packets (a millisecond each at full
// speed: the pace of a MIDI cable).
extern const int32_t (&USBMidiPattern_USB1)[USBMidiPattern::kPackets];
// 39 bytes a packet, every packet.
extern const int32_t (&USBMidiPattern_DV9)[USBMidiPattern::kPackets];
