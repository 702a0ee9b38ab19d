// A client's IOProc that plays a tone and records what comes in: one sine
// per channel at 24-bit resolution, written in the stream's virtual format
// (float or 32-bit integer, as the client chose it), and the input taken back
// to 24-bit samples. What was played and what was recorded can be written as
// WAV files (24-bit PCM) for a person to hear, and compared for the constant
// delay of a loopback.
//
// Threads: the device's IO thread calls the proc; the host reads the
// recordings from its own thread. A lock keeps the two apart.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class ToneIO {
  public:
    // A sine of frequencies[c] hertz on channel c, at `amplitude` of full
    // scale, for `frames` frames; silence afterwards.
    ToneIO(uint32_t rate, std::vector<double> frequencies, double amplitude, uint32_t frames);

    // The client's stream formats: 32-bit float (true) or 32-bit integer.
    void setFormats(bool floatInput, bool floatOutput);

    // The IOProc; its client data is the ToneIO.
    static OSStatus ioProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                           const AudioTimeStamp* inputTime, AudioBufferList* output,
                           const AudioTimeStamp* outputTime, void* clientData);

    uint32_t channels() const { return uint32_t(m_frequencies.size()); }
    uint32_t rate() const { return m_rate; }
    uint64_t cycles() const;
    // Frames played (the tone, then silence) and recorded so far.
    uint64_t framesPlayed() const;
    // Interleaved 24-bit samples.
    std::vector<int32_t> played() const;
    std::vector<int32_t> recorded() const;
    // The first input time stamp's sample time and each cycle's input
    // sample time step, for a look at the clock.
    std::vector<AudioTimeStamp> inputTimes() const;

    // The delay in frames at which the recording repeats the whole tone
    // exactly (every sample of every channel); -1 when it does not.
    long loopbackDelay() const;

    // 24-bit PCM WAV; false (and a reason in `error`) when it cannot be written.
    static bool writeWav(const std::string& path, const std::vector<int32_t>& samples, uint32_t channels,
                         uint32_t rate, std::string* error = nullptr);

    // The tone's sample of frame f on channel c.
    int32_t toneSample(uint64_t frame, uint32_t channel) const;

  private:
    OSStatus cycle(const AudioBufferList* input, AudioBufferList* output, const AudioTimeStamp* inputTime);

    const uint32_t m_rate;
    const std::vector<double> m_frequencies;
    const double m_amplitude;
    const uint32_t m_toneFrames;
    bool m_floatInput = true;
    bool m_floatOutput = true;

    mutable std::mutex m_lock;
    uint64_t m_cycles = 0;
    uint64_t m_position = 0;
    std::vector<int32_t> m_played;
    std::vector<int32_t> m_recorded;
    std::vector<AudioTimeStamp> m_inputTimes;
};

}  // namespace sim
