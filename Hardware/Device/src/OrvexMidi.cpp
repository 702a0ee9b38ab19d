/*
 * Plays the MIDI side of a USB device as two byte streams. Bytes the host sends come in through
 * takeOut, which records them with their bus time; bytes queued by play, or echoed by takeOut
 * under loopback, wait in m_input until nextIn packs the due ones into a packet. In both
 * directions the last byte of a packet belongs to the control port and the bytes before it are
 * MIDI data or filler. Methods that touch this state hold m_lock throughout, and the getters
 * return copies.
 */
#include "sim/device/OrvexMidi.h"

#include <algorithm>

#include <sim/Clock.h>

namespace sim {

size_t OrvexMidi::packetLength(usb::Speed speed) {
    return speed == usb::Speed::High ? 42 : 9;
}

void OrvexMidi::setLoopback(bool on) {
    std::lock_guard<std::mutex> g(m_lock);
    m_loopback = on;
}

bool OrvexMidi::loopback() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_loopback;
}

void OrvexMidi::play(const std::vector<uint8_t>& bytes, uint64_t atNs) {
    std::lock_guard<std::mutex> g(m_lock);
    // Input comes in order: a byte is never due before the one ahead of it.
    uint64_t due = atNs;
    // nextIn looks only at the front of the queue, so an early byte behind a late one would be
    // held up anyway. If the last byte is due at 500, bytes played for 300 become due at 500.
    if (!m_input.empty()) due = std::max(due, m_input.back().dueNs);
    for (uint8_t b : bytes) m_input.push_back({due, b});
}

void OrvexMidi::setControlPortByte(uint8_t byte) {
    std::lock_guard<std::mutex> g(m_lock);
    m_controlPortByte = byte;
}

std::vector<MidiByteRecord> OrvexMidi::received() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received;
}

std::vector<MidiByteRecord> OrvexMidi::receivedFrom(size_t first) const {
    std::lock_guard<std::mutex> g(m_lock);
    if (first >= m_received.size()) return {};
    return {m_received.begin() + std::ptrdiff_t(first), m_received.end()};
}

std::vector<uint8_t> OrvexMidi::receivedBytes() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<uint8_t> bytes;
    for (const MidiByteRecord& r : m_received) bytes.push_back(r.byte);
    return bytes;
}

std::vector<uint8_t> OrvexMidi::controlPortBytes() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_controlPort;
}

std::vector<MidiByteRecord> OrvexMidi::sent() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sent;
}

std::vector<uint8_t> OrvexMidi::sentBytes() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<uint8_t> bytes;
    for (const MidiByteRecord& r : m_sent) bytes.push_back(r.byte);
    return bytes;
}

size_t OrvexMidi::pendingInput() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_input.size();
}

// Empties the queue and the records, but keeps the loopback setting and the control-port byte.
void OrvexMidi::clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_input.clear();
    m_received.clear();
    m_sent.clear();
    m_controlPort.clear();
}

// Returns true only if loopback queued something for nextIn to send. A packet of one byte holds
// just the control-port byte and adds no MIDI data.
bool OrvexMidi::takeOut(const usb::BusTime& when, const uint8_t* data, size_t length) {
    if (!data || length == 0) return false;
    std::lock_guard<std::mutex> g(m_lock);
    m_controlPort.push_back(data[length - 1]);
    bool input = false;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (data[i] == kFiller) continue;
        m_received.push_back({when.timeNs, data[i]});
        if (m_loopback) {
            m_input.push_back({when.timeNs, data[i]});
            input = true;
        }
    }
    return input;
}

usb::PacketResult OrvexMidi::nextIn(usb::Speed speed, const usb::BusTime& when, uint8_t* buffer,
                                    size_t capacity) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_input.empty()) return usb::PacketResult::nak(kNoDeadline);
    // The due time goes back as the retry time, so the bus knows when asking again is worthwhile.
    if (m_input.front().dueNs > when.timeNs) return usb::PacketResult::nak(m_input.front().dueNs);
    const size_t length = std::min(packetLength(speed), capacity);
    // With no capacity, length - 1 below would wrap around to a huge size.
    if (length == 0) return usb::PacketResult::nak(kNoDeadline);
    size_t n = 0;
    // Stops one short of length to keep room for the control-port byte: 9 bytes carry at most 8 of
    // MIDI.
    while (n + 1 < length && !m_input.empty() && m_input.front().dueNs <= when.timeNs) {
        const uint8_t b = m_input.front().byte;
        m_input.pop_front();
        // Without a buffer the bytes still leave the queue and count as sent.
        if (buffer) buffer[n] = b;
        m_sent.push_back({when.timeNs, b});
        ++n;
    }
    if (buffer) {
        // The packet goes out at full length however few bytes were due. With 3 due and length 9,
        // bytes 0 to 2 are MIDI, 3 to 7 filler and 8 the control port.
        std::fill(buffer + n, buffer + length - 1, kFiller);
        buffer[length - 1] = m_controlPortByte;
    }
    return usb::PacketResult::data(length);
}

}  // namespace sim
