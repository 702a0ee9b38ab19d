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
    bool m_started = false;
    uint32_t m_first = 0;
    uint32_t m_next = 0;
    uint64_t m_written = 0;
};

class OrvexInputReader {
  public:
    // A HAL connection with the device's input ring mapped.
    static std::unique_ptr<OrvexInputReader> open(io_service_t service, IOReturn* status = nullptr);

    // The frames written since the last read (all the ring still has at the
    // first), appended to `out` with `channels` samples each; `position`
    // (may be null) gets the ring position of the first. False when the
    // kernel wrote more than the ring holds in between (frames were
    // overwritten unread: the reader goes on from the oldest still there).
    bool read(std::vector<int32_t>& out, uint32_t* position = nullptr);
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

// What a reader hears against what a player plays, frame by frame as it
// comes: silence until the ramp's first frame arrives, then every sample of
// the ramp in order (bits 31..8 of the input ring, the player's 24-bit
// value). Counts the samples compared and those that differ, and tells the
// round-trip latency: the input position of the ramp's first frame less the
// output position it was written at.
class OrvexLoopbackCheck {
  public:
    // `frames` interleaved with `channels` samples each; the first at input
    // position `position`.
    void take(const int32_t* frames, size_t count, uint32_t channels, uint32_t position);
    bool heard() const { return m_heard; }
    uint32_t firstPosition() const { return m_first; }
    int64_t latencyFrames(const OrvexRampPlayer& player) const {
        return int64_t(int32_t(m_first - player.firstPosition()));
    }
    uint64_t compared() const { return m_compared; }
    uint64_t errors() const { return m_errors; }
    // Frames before the ramp that were not silence.
    uint64_t noise() const { return m_noise; }
    // The input position of the first sample that differed (0: none).
    uint32_t firstError() const { return m_firstError; }

  private:
    bool m_heard = false;
    uint32_t m_first = 0;
    uint64_t m_next = 0;  // ramp frame expected next
    uint64_t m_compared = 0, m_errors = 0, m_noise = 0;
    uint32_t m_firstError = 0;
};

}  // namespace sim
