// The MIDI driver's side of the MIDI connection (type 1), as the MIDI driver
// uses it: connect (request 22) and map the MIDI block, attach as the
// device's MIDI client (request 23), put output bytes into the block's queue
// and ask the kernel to send them (request 21) when its busy word reads 0,
// and poll the input rings.
//
// One thread, in the calling thread's task (sim::TaskScope).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <MidiSM.h>
#include <sim/OrvexClient.h>

namespace sim {

class OrvexMidiClient {
  public:
    // Opens the connection, connects and maps the block; null with `status`
    // set when any step fails.
    static std::unique_ptr<OrvexMidiClient> open(io_service_t service, IOReturn* status = nullptr);

    IOReturn attach() { return request(23, 1); }
    IOReturn detach() { return request(23, 0); }
    IOReturn processMidi() { return request(21); }
    IOReturn connect() { return request(22); }
    // Request 27: the connection's identity.
    uint64_t identity();
    IOReturn request(int32_t number, uint32_t word = 0);

    // Queues the bytes on output port 0 or 1 and, when the kernel's chain is
    // not running, asks it to send them; the bytes queued.
    uint32_t send(const std::vector<uint8_t>& bytes, int port = 0);
    // Queues without asking.
    uint32_t queue(const std::vector<uint8_t>& bytes, int port = 0);
    // Every element waiting on input port 0 or 1, oldest first.
    std::vector<MidiIOElement> receive(int port = 0);
    // Their bytes, in order.
    static std::vector<uint8_t> bytesOf(const std::vector<MidiIOElement>& elements);

    MidiSM* block() const { return m_block; }
    OrvexConnection& connection() { return *m_connection; }

  private:
    OrvexMidiClient() = default;
    std::unique_ptr<OrvexConnection> m_connection;
    MidiSM* m_block = nullptr;
};

}  // namespace sim
