// The Orvex's MIDI port behind its vendor transport. The host's packets on
// the MIDI OUT endpoint carry MIDI bytes padded with the filler 0xFD and, in
// their last byte, the host's control-port byte; the device's packets on the
// MIDI IN endpoint have the same layout (42 bytes at high speed, 9 at full
// speed). The device keeps a record of every MIDI and control-port byte it
// took, can play back what it takes (loopback), and plays what a test
// scripts as if it came in on its MIDI cable.
//
// Thread safety: every operation may be called from any thread; the bus side
// is called by OrvexDevice from the bus thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <sim/usb/Function.h>

namespace sim {

// One MIDI byte and the machine time it moved at.
struct MidiByteRecord {
    uint64_t timeNs = 0;
    uint8_t byte = 0;
};

class OrvexMidi {
  public:
    static constexpr uint8_t kFiller = 0xFD;
    // The length of the device's packets at a speed.
    static size_t packetLength(usb::Speed speed);

    // ---- what a test sets and sees
    // MIDI taken from the host comes back as input.
    void setLoopback(bool on);
    bool loopback() const;
    // Bytes that reach the device's MIDI input at machine time `atNs`
    // (at once when that has passed). OrvexDevice::playMidi also wakes the
    // endpoint; call that one.
    void play(const std::vector<uint8_t>& bytes, uint64_t atNs);
    // The byte the device's packets end in (its control-port status).
    void setControlPortByte(uint8_t byte);
    // MIDI bytes taken from the host's packets, oldest first.
    std::vector<MidiByteRecord> received() const;
    std::vector<uint8_t> receivedBytes() const;
    // Those from the `first`-th on (for a reader that follows the record).
    std::vector<MidiByteRecord> receivedFrom(size_t first) const;
    // The control-port byte of every packet taken, in order.
    std::vector<uint8_t> controlPortBytes() const;
    // MIDI bytes sent to the host.
    std::vector<MidiByteRecord> sent() const;
    std::vector<uint8_t> sentBytes() const;
    // Input not sent yet.
    size_t pendingInput() const;
    void clear();

    // ---- the bus side
    // A packet of the host; true when it gave the device input to send.
    bool takeOut(const usb::BusTime& when, const uint8_t* data, size_t length);
    // The device's next packet, or a NAK until input is due.
    usb::PacketResult nextIn(usb::Speed speed, const usb::BusTime& when, uint8_t* buffer, size_t capacity);

  private:
    struct Pending {
        uint64_t dueNs;
        uint8_t byte;
    };
    mutable std::mutex m_lock;
    bool m_loopback = false;
    uint8_t m_controlPortByte = 0;
    std::deque<Pending> m_input;
    std::vector<MidiByteRecord> m_received, m_sent;
    std::vector<uint8_t> m_controlPort;
};

}  // namespace sim
