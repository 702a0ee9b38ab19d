// The audio side of a user-space client, as the CoreAudio plug-ins use their
// rings: a player that writes a ramp into its connection's own output ring
// ahead of the device's output position, and a reader that copies what the
// kernel writes into the device's input ring. Both work on their mappings
// only (the rings' header words and samples), in the calling thread's task;
// a caller pumps them about once a millisecond.
#pragma once

#include <IOKit/IOKitLib.h>

#include <AudioSM.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <sim/OrvexClient.h>

namespace sim {

class OrvexRampPlayer {
  public:
    // An Audio Server connection (open, its output ring, start hardware);
    // null with `status` set when one step is refused.
    static std::unique_ptr<OrvexRampPlayer> start(io_service_t service, IOReturn* status = nullptr);

    // The ramp's sample n of a channel: a 24-bit value as the ring holds it,
    // never 0, different per channel, repeating after 2^20 frames.
    static int32_t sample(uint32_t channel, uint64_t n);

    // Once the kernel runs the client: writes the ramp on to `lead` frames
    // past the ring's output position. Returns the frames written.
    uint32_t pump(uint32_t lead);
    bool running() const;
    // The output position of ramp frame 0; valid once framesWritten() > 0.
    uint32_t firstPosition() const { return m_first; }
    uint64_t framesWritten() const { return m_written; }
    AudioSM* ring() const { return m_ring; }
    OrvexConnection& connection() { return *m_connection; }

  private:
    std::unique_ptr<OrvexConnection> m_connection;
    AudioSM* m_ring = nullptr;
    uint32_t m_first = 0;
    uint32_t m_next = 0;
    uint64_t m_written = 0;
};

class OrvexInputReader {
  public:
    // A HAL connection with the device's input ring mapped.
    static std::unique_ptr<OrvexInputReader> open(io_service_t service, IOReturn* status = nullptr);

    // The frames written since the last read (all of them at the first),
    // appended to `out` with `channels` samples each; false when the kernel
    // wrote more than the ring holds in between (frames were overwritten
    // unread: the reader then goes on from the oldest frame still there).
    bool read(std::vector<int32_t>& out);
    // Ring position of the first frame read.
    uint32_t firstPosition() const { return m_first; }
    uint32_t channels() const;
    AudioSM* ring() const { return m_ring; }

  private:
    std::unique_ptr<OrvexConnection> m_connection;
    AudioSM* m_ring = nullptr;
    bool m_started = false;
    uint32_t m_first = 0;
    uint32_t m_next = 0;
};

}  // namespace sim
