/*
 * Generates a cosine tone that can be computed for any sample time, and measures how that tone
 * comes back. The first play() cycle fixes the tone's origin, later ones fill output from
 * signal(), and both play() and record() keep their frames through keep(). analyse() finds the
 * first sounding recorded frame, takes the delay from it and recomputes the expected samples, so
 * it does not need the played record. The mutex guards the shared state; signal() takes no lock
 * itself, and play() and analyse() call it while holding theirs.
 */
#include <sim/AudioServerIO.h>

#include <cmath>

namespace sim {

ToneClient::ToneClient() : ToneClient(Options{}) {}

ToneClient::ToneClient(const Options& options) : m_options(options) {}

int32_t ToneClient::signal(int64_t sampleTime, UInt32 channel) const {
    if (!m_begun) return 0;
    const int64_t n = sampleTime - m_origin;
    if (n < 0) return 0;
    // Channel 0 carries the base frequency, channel 1 twice that, so swapped channels show as
    // mismatches. The cosine starts at its peak, so frame 0 is already non-zero and marks the
    // onset.
    const double phase = 2.0 * M_PI * m_options.frequency * double(channel + 1) * double(n) / m_options.rate;
    // A 24-bit value in the upper bits: what the device's 24 bits carry.
    const double v = std::round(m_options.amplitude * 8388607.0 * std::cos(phase));
    return int32_t(v) * 256;
}

namespace {

// Appends a cycle's frames to a record kept by sample time; a cycle that
// does not continue the last one is a gap (the record restarts there).
void keep(std::vector<int32_t>& record, int64_t& from, uint64_t& gaps, UInt32& channels, Float64 t,
          const int32_t* samples, UInt32 frames, UInt32 n) {
    const int64_t start = int64_t(std::floor(t));
    if (channels == 0) channels = n;
    // A cycle with another channel count is dropped and not counted as a gap.
    if (n != channels) return;
    if (record.empty()) {
        from = start;
    } else if (start != from + int64_t(record.size() / channels)) {
        // With from 1000 and 512 frames kept, the next cycle must start at 1512.
        ++gaps;
        record.clear();
        from = start;
    }
    record.insert(record.end(), samples, samples + size_t(frames) * n);
}

}  // namespace

void ToneClient::record(Float64 sampleTime, const int32_t* samples, UInt32 frames, UInt32 channels) {
    std::lock_guard<std::mutex> g(m_lock);
    keep(m_recorded, m_recordedFrom, m_recordGaps, m_channels, sampleTime, samples, frames, channels);
}

void ToneClient::play(Float64 sampleTime, int32_t* samples, UInt32 frames, UInt32 channels) {
    std::lock_guard<std::mutex> g(m_lock);
    const int64_t start = int64_t(std::floor(sampleTime));
    if (!m_begun) {
        m_begun = true;
        m_origin = start + int64_t(m_options.leadIn);
    }
    for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 c = 0; c < channels; ++c) samples[size_t(f) * channels + c] = signal(start + f, c);
    keep(m_played, m_playedFrom, m_playGaps, m_playedChannels, sampleTime, samples, frames, channels);
}

void ToneClient::restart() {
    std::lock_guard<std::mutex> g(m_lock);
    m_begun = false;
    m_origin = 0;
    m_channels = m_playedChannels = 0;
    m_recorded.clear();
    m_played.clear();
    m_recordedFrom = m_playedFrom = 0;
    // The gap counters are left as they are.
    ++m_restarts;
}

ToneClient::Analysis ToneClient::analyse() const {
    std::lock_guard<std::mutex> g(m_lock);
    Analysis a;
    if (m_channels == 0 || !m_begun) return a;
    const size_t frames = m_recorded.size() / m_channels;
    size_t onset = frames;
    // Nothing of this tone comes back before it began.
    const size_t first = m_origin > m_recordedFrom ? size_t(m_origin - m_recordedFrom) : 0;
    for (size_t f = first; f < frames && onset == frames; ++f)
        for (UInt32 c = 0; c < m_channels; ++c)
            if (m_recorded[f * m_channels + c] != 0) {
                onset = f;
                break;
            }
    if (onset == frames) return a;
    a.heard = true;
    // A record from 1000 with onset 450 and origin 1200 gives a delay of 250 frames.
    a.delay = m_recordedFrom + int64_t(onset) - m_origin;
    for (size_t f = onset; f < frames; ++f) {
        const int64_t t = m_recordedFrom + int64_t(f);
        ++a.compared;
        for (UInt32 c = 0; c < m_channels; ++c)
            if (m_recorded[f * m_channels + c] != signal(t - a.delay, c)) {
                if (a.mismatches == 0) a.firstMismatch = t;
                // The break counts a frame once, however many channels differ.
                ++a.mismatches;
                break;
            }
    }
    return a;
}

}  // namespace sim
