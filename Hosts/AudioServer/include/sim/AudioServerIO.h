// The audio server's IO: an application that plays into a device and keeps
// what it records (IOClient), a tone player of that kind (ToneClient), and
// what the server's IO thread reports (IOReport).
//
// The IO thread runs the device's IO cycle as the real server does, on the
// device's zero time stamps: each cycle of N frames it wakes when the
// device's timeline reaches "now", reads the input for sample time
// now - N - input safety offset, hands it to the client, asks the client
// for the output and writes it for now + output safety offset; both times
// move on by exactly N each cycle. The host time of a sample time comes
// from the latest zero time stamp and the rate measured between the last
// two (the nominal rate until there are two).
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// An application of the audio server. Both calls come on the IO thread.
class IOClient {
  public:
    virtual ~IOClient() = default;
    // What the device recorded for `frames` frames from sample time t
    // (interleaved 32-bit samples).
    virtual void record(Float64 sampleTime, const int32_t* samples, UInt32 frames, UInt32 channels) = 0;
    // What to play for `frames` frames from sample time t.
    virtual void play(Float64 sampleTime, int32_t* samples, UInt32 frames, UInt32 channels) = 0;
    // The device's timeline begins again (after a configuration change):
    // sample times and channel counts may differ from here on.
    virtual void restart() {}
};

// Plays a cosine tone on every channel (channel c at frequency x (c + 1))
// after `leadIn` frames of silence from its first cycle, in 24-bit steps (every sample a multiple
// of 256, so that the device's 24 bits carry it unchanged); keeps every
// frame it played and recorded, by sample time. A restart begins all of it
// again (lead-in, records). The owner may analyse while the IO thread plays.
class ToneClient : public IOClient {
  public:
    struct Options {
        double rate = 44100;
        double frequency = 441;  // Hz of channel 1
        double amplitude = 0.5;  // of full scale
        uint32_t leadIn = 2048;  // frames of silence before the tone, from the first cycle
    };
    ToneClient();
    explicit ToneClient(const Options& options);

    void record(Float64 sampleTime, const int32_t* samples, UInt32 frames, UInt32 channels) override;
    void play(Float64 sampleTime, int32_t* samples, UInt32 frames, UInt32 channels) override;
    void restart() override;
    uint64_t restarts() const { return m_restarts; }

    // The sample of a channel the tone has at a sample time (0 before the
    // tone begins).
    int32_t signal(int64_t sampleTime, UInt32 channel) const;
    // The sample time the tone begins at (once the first cycle asked).
    int64_t origin() const { return m_origin; }

    // What came back since the latest restart: the first recorded frame
    // from where the tone began that is not silence (what came back earlier
    // was played before), the delay from where the tone began, and whether
    // every recorded frame from there on is the tone, that delay later, bit
    // for bit.
    struct Analysis {
        bool heard = false;
        int64_t delay = 0;           // frames
        uint64_t compared = 0;       // frames checked after the onset
        uint64_t mismatches = 0;     // frames that differ from the delayed tone
        int64_t firstMismatch = -1;  // its recorded sample time
        bool bitExact() const { return heard && compared > 0 && mismatches == 0; }
    };
    Analysis analyse() const;

    const std::vector<int32_t>& recorded() const { return m_recorded; }
    const std::vector<int32_t>& played() const { return m_played; }
    int64_t recordedFrom() const { return m_recordedFrom; }
    int64_t playedFrom() const { return m_playedFrom; }
    UInt32 channels() const { return m_channels; }  // of what was recorded
    const Options& options() const { return m_options; }
    // Gaps: cycles whose sample time did not continue the previous one.
    uint64_t recordGaps() const { return m_recordGaps; }
    uint64_t playGaps() const { return m_playGaps; }

  private:
    Options m_options;
    bool m_begun = false;
    int64_t m_origin = 0;
    UInt32 m_channels = 0, m_playedChannels = 0;  // recorded, played
    std::vector<int32_t> m_recorded, m_played;
    int64_t m_recordedFrom = 0, m_playedFrom = 0;
    uint64_t m_recordGaps = 0, m_playGaps = 0;
    uint64_t m_restarts = 0;
    mutable std::mutex m_lock;  // the records, between the IO thread and the owner
};

struct IOThreadOptions {
    UInt32 bufferFrames = 256;                         // N
    uint64_t firstTimeStampTimeoutNs = 3'000'000'000;  // waiting for the device's first zero time stamp
};

struct IOReport {
    OSStatus startStatus = 0;  // of StartIO
    bool started = false;      // a zero time stamp came and cycles ran
    uint64_t resyncs = 0;      // times it took up a new timeline after a change
    uint64_t cycles = 0;
    uint64_t zeroTimeStamps = 0;  // distinct ones seen
    uint64_t lateWakeups = 0;     // cycles that woke more than a cycle late
    OSStatus lastStatus = 0;      // the last non-zero status of an IO call
    // What the device reported when the IO began, or after the latest change.
    Float64 rate = 0;
    UInt32 bufferFrames = 0;
    UInt32 inputChannels = 0, outputChannels = 0;
    UInt32 inputLatency = 0, outputLatency = 0;
    UInt32 inputSafetyOffset = 0, outputSafetyOffset = 0;
    Float64 measuredRate = 0;  // from the last two zero time stamps
};

}  // namespace sim
