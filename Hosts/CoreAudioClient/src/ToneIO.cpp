/*
 * Generates a sine per channel from the running frame position and, in the same IO cycle, turns
 * the input back into 24-bit samples. Each cycle appends to the played and recorded lists under
 * m_lock, and the getters copy them out under it. loopbackDelay() then looks for the computed tone
 * in such a copy, so it depends on toneSample() giving the same value each time. Set the formats
 * before IO starts, since they decide how the buffers are read.
 */
#include <sim/ToneIO.h>

#include <sim/Wav.h>

#include <cmath>
#include <cstring>

namespace sim {

namespace {

constexpr double kFullScale24 = 8388607.0;
// What the input ring's full scale maps to in a float stream.
constexpr double kInputScale = 2147483520.0;

}  // namespace

ToneIO::ToneIO(uint32_t rate, std::vector<double> frequencies, double amplitude, uint32_t frames)
    : m_rate(rate), m_frequencies(std::move(frequencies)), m_amplitude(amplitude), m_toneFrames(frames) {}

// Taking the cycle's lock makes both flags change between two cycles, not within one.
void ToneIO::setFormats(bool floatInput, bool floatOutput) {
    std::lock_guard<std::mutex> g(m_lock);
    m_floatInput = floatInput;
    m_floatOutput = floatOutput;
}

// Computed from the frame number alone, with no running phase. At 48000 Hz, a 1000 Hz tone of
// amplitude 0.25 peaks at frame 12: the phase is pi/2, and 2097151.75 rounds to 2097152. It reads
// const members and takes no lock, so cycle() can call it while holding m_lock.
int32_t ToneIO::toneSample(uint64_t frame, uint32_t channel) const {
    if (frame >= m_toneFrames || channel >= m_frequencies.size()) return 0;
    const double phase = 2.0 * M_PI * m_frequencies[channel] * double(frame) / double(m_rate);
    return int32_t(std::lround(m_amplitude * kFullScale24 * std::sin(phase)));
}

OSStatus ToneIO::ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                        const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp*,
                        void* clientData) {
    return static_cast<ToneIO*>(clientData)->cycle(input, output, inputTime);
}

OSStatus ToneIO::cycle(const AudioBufferList* input, AudioBufferList* output,
                       const AudioTimeStamp* inputTime) {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_cycles;
    if (inputTime) m_inputTimes.push_back(*inputTime);
    const uint32_t channels = this->channels();
    if (output && output->mNumberBuffers && output->mBuffers[0].mData &&
        output->mBuffers[0].mNumberChannels) {
        AudioBuffer& b = output->mBuffers[0];
        const uint32_t width = b.mNumberChannels;
        // Both formats use 4 bytes a sample: 4096 bytes with 2 channels are 512 frames.
        const uint32_t frames = b.mDataByteSize / (4 * width);
        for (uint32_t f = 0; f < frames; ++f) {
            for (uint32_t c = 0; c < width; ++c) {
                // Stream channels beyond the tone's get silence and are left out of m_played.
                const int32_t s = c < channels ? toneSample(m_position + f, c) : 0;
                if (c < channels) m_played.push_back(s);
                if (m_floatOutput)
                    static_cast<Float32*>(b.mData)[f * width + c] = Float32(double(s) / 8388608.0);
                else
                    static_cast<int32_t*>(b.mData)[f * width + c] = int32_t(uint32_t(s) << 8);
            }
        }
        // Moves on after the whole buffer, so the next cycle continues the sine without a jump.
        m_position += frames;
    }
    if (input && input->mNumberBuffers && input->mBuffers[0].mData && input->mBuffers[0].mNumberChannels) {
        const AudioBuffer& b = input->mBuffers[0];
        const uint32_t width = b.mNumberChannels;
        const uint32_t frames = b.mDataByteSize / (4 * width);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < width && c < channels; ++c) {
                int32_t s;
                if (m_floatInput) {
                    // Back from the ring's full scale to 24 bits: the float
                    // holds the word to within half a 24-bit step.
                    const double v = double(static_cast<const Float32*>(b.mData)[f * width + c]);
                    // The factor is 8388607.5: an input of 0.5 gives 4194303.75, which rounds to
                    // 4194304, the sample that played as 0.5.
                    s = int32_t(std::lround(v * kInputScale / 256.0));
                } else {
                    // The shift keeps the sign and undoes the output's shift by 8.
                    s = static_cast<const int32_t*>(b.mData)[f * width + c] >> 8;
                }
                m_recorded.push_back(s);
            }
    }
    return 0;
}

uint64_t ToneIO::cycles() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_cycles;
}

uint64_t ToneIO::framesPlayed() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_position;
}

std::vector<int32_t> ToneIO::played() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_played;
}

std::vector<int32_t> ToneIO::recorded() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_recorded;
}

std::vector<AudioTimeStamp> ToneIO::inputTimes() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_inputTimes;
}

long ToneIO::loopbackDelay() const {
    // Works on a copy, so the long comparison does not hold up the IO thread. Frames are split by
    // the tone's channel count, so the input needs at least that many channels.
    const std::vector<int32_t> in = recorded();
    const uint32_t channels = this->channels();
    if (!channels || m_toneFrames == 0) return -1;
    const uint64_t inFrames = in.size() / channels;
    // The tone starts where the recording first leaves silence.
    uint64_t start = 0;
    while (start < inFrames) {
        bool silent = true;
        for (uint32_t c = 0; c < channels; ++c) silent = silent && in[start * channels + c] == 0;
        if (!silent) break;
        ++start;
    }
    // The first samples of a sine are 0 on the channels: go back to where the
    // whole tone fits, then check every sample.
    for (uint64_t d = start > 2 ? start - 2 : 0; d <= start && d + m_toneFrames <= inFrames; ++d) {
        // If sound first appears at frame 513, frames 511 to 513 are tried. Since frame 0 of a
        // sine is 0, the match is normally at 512.
        bool same = true;
        for (uint64_t f = 0; f < m_toneFrames && same; ++f)
            for (uint32_t c = 0; c < channels && same; ++c)
                same = in[(d + f) * channels + c] == toneSample(f, c);
        if (same) return long(d);
    }
    return -1;
}

bool ToneIO::writeWav(const std::string& path, const std::vector<int32_t>& samples, uint32_t channels,
                      uint32_t rate, std::string* error) {
    // The file takes full-scale words: the 24 bits at the top.
    std::vector<int32_t> words(samples.size());
    // Shifting as unsigned keeps negative samples well defined: -1 becomes -256.
    for (size_t i = 0; i < samples.size(); ++i) words[i] = int32_t(uint32_t(samples[i]) << 8);
    // The qualified name picks the free function; a plain writeWav would find this member.
    return sim::writeWav(path, words, channels, rate, error, 24);
}

}  // namespace sim
