// The MIDI driver's main road on the simulated machine: the kernel extension
// and the MIDI driver installed, the Orvex plugged in with its MIDI input
// playing back its MIDI output, the device configured and streaming (MIDI
// moves only then), the MIDI server started; a MIDI application sends notes,
// a running-status pair and a 300-byte SysEx to the device's destination
// and reads what comes back from its source. Then the server restarts and
// finds its kept device again. The `midi-server` command and orvexsim's
// stage run it.
#pragma once

#include <sim/MIDIServer.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sim {

struct MIDIRoundTripOptions {
    bool fullSpeed = false;
    FILE* out = stdout;  // what a person would look at; null: silent
};

struct MIDIRoundTripResult {
    bool ok = false;
    std::string error;
    std::vector<MIDIPacketRecord> sent;      // what the application sent, packet by packet
    std::vector<MIDIPacketRecord> expected;  // the messages that should come back, whole (times 0)
    std::vector<MIDIPacketRecord> received;  // what the application read
    bool wellFormed = false;                 // notes of 3 bytes, SysEx as 0xF0 then chunks ending in 0xF7
    bool byteExact = false;                  // the messages' bytes as expected
    bool timesNonDecreasing = false;
    size_t devicePackets = 0;       // MIDI OUT packets the device took
    double lastMs = 0;              // from the send to the last packet's time
    bool keptAfterRestart = false;  // the restarted server used its kept device again
};

MIDIRoundTripResult runMIDIRoundTrip(const MIDIRoundTripOptions& options);

// The whole messages in the bytes of `sent`, running status written out
// (times 0).
std::vector<MIDIPacketRecord> expectedMessages(const std::vector<MIDIPacketRecord>& sent);
// Received packets as whole messages: a SysEx's 0xF0 packet and its chunks
// joined into one (with the time of its last chunk).
std::vector<MIDIPacketRecord> wholeMessages(const std::vector<MIDIPacketRecord>& received);
// Notes and other channel messages one to a packet with their data bytes,
// a SysEx as a packet 0xF0 and then chunks of at most 8 data bytes, the last
// ending in 0xF7.
bool wellFormedMessages(const std::vector<MIDIPacketRecord>& received);

}  // namespace sim
