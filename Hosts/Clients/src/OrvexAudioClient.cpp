/*
 * Passes samples through shared rings and compares what comes back with what was sent. pump()
 * writes the ramp into the output ring, read() copies new frames out of the input ring, and take()
 * checks them against the same sample() formula. Ring positions are running 32-bit frame counts,
 * masked only to index samples; once started, both sides compare them by subtraction, which holds
 * across a wrap.
 */
#include "sim/OrvexAudioClient.h"

namespace sim {

namespace {

constexpr uint32_t kMargin = 64;  // frames

// The header's shape as a client checks it: a power-of-two frame count
// that fits the samples.
bool shapeOf(const AudioSM* ring, uint32_t& channels, uint32_t& frames) {
    // Callers index with these copies and do not load the header again, so the values checked are
    // the values used.
    channels = __atomic_load_n(&ring->mChannels, __ATOMIC_ACQUIRE);
    frames = __atomic_load_n(&ring->mFrames, __ATOMIC_ACQUIRE);
    return channels && frames && (frames & (frames - 1)) == 0 &&
           uint64_t(channels) * frames <= kAudioSMMaxSamples;
}

}  // namespace

// ---- OrvexRampPlayer

std::unique_ptr<OrvexRampPlayer> OrvexRampPlayer::start(io_service_t service, IOReturn* status) {
    IOReturn r = kIOReturnSuccess;
    std::unique_ptr<OrvexRampPlayer> p(new OrvexRampPlayer);
    // r keeps the first failure, and later steps run only while it reads success. On a refusal the
    // unique_ptr drops the connection, which closes it.
    p->m_connection = OrvexConnection::open(service, kOrvexAudioServerClient, &r);
    if (p->m_connection) r = p->m_connection->call(0, {}, nullptr, 0);
    void* ring = nullptr;
    if (r == kIOReturnSuccess) r = p->m_connection->map(kOrvexASOutputRing, &ring);
    std::vector<uint64_t> out;
    if (r == kIOReturnSuccess) r = p->m_connection->call(2, {512}, &out, 1);
    if (status) *status = r;
    if (r != kIOReturnSuccess) return nullptr;
    p->m_ring = static_cast<AudioSM*>(ring);
    return p;
}

int32_t OrvexRampPlayer::sample(uint32_t channel, uint64_t n) {
    // The low 20 bits count from 1 and the channel sits in bits 20 to 22: frame 0 is 0x000001 on
    // channel 0 and 0x100001 on channel 1.
    return int32_t(((n + 1) & 0xFFFFF) | (uint32_t(channel & 7) << 20));
}

bool OrvexRampPlayer::running() const {
    return __atomic_load_n(&m_ring->mClientState, __ATOMIC_ACQUIRE) == kAudioSMClientRunning;
}

uint32_t OrvexRampPlayer::pump(uint32_t lead) {
    uint32_t channels = 0, frames = 0;
    if (!running() || !shapeOf(m_ring, channels, frames)) return 0;
    const uint32_t outPos = __atomic_load_n(&m_ring->mOutputPosition, __ATOMIC_ACQUIRE);
    if (!m_started) {
        // The ramp begins a little past what the mixer may be reading now.
        m_started = true;
        m_first = m_next = outPos + kMargin;
    }
    const uint32_t end = outPos + lead;
    // Zero or negative means the ramp is already far enough ahead. In a ring of 512 frames, a
    // first call with a lead of 256 writes 256 - 64 = 192 frames; a lead of 64 writes none.
    if (int32_t(end - m_next) <= 0) return 0;
    uint32_t n = end - m_next;
    if (n > frames / 2) n = frames / 2;
    for (uint32_t f = 0; f < n; ++f) {
        int32_t* slot = &m_ring->mSamples[((m_next + f) & (frames - 1)) * channels];
        for (uint32_t c = 0; c < channels; ++c) slot[c] = sample(c, m_written + f);
    }
    // The mixer reads up to the write position plus the offset: the samples first.
    m_ring->mWriteOffset = 0;
    __atomic_store_n(&m_ring->mWritePos, m_next + n, __ATOMIC_RELEASE);
    m_next += n;
    m_written += n;
    return n;
}

// ---- OrvexInputReader

std::unique_ptr<OrvexInputReader> OrvexInputReader::open(io_service_t service, IOReturn* status) {
    IOReturn r = kIOReturnSuccess;
    std::unique_ptr<OrvexInputReader> p(new OrvexInputReader);
    p->m_connection = OrvexConnection::open(service, kOrvexAudioClient, &r);
    void* ring = nullptr;
    if (p->m_connection) r = p->m_connection->map(kOrvexHALInputRing, &ring);
    if (status) *status = r;
    if (r != kIOReturnSuccess) return nullptr;
    p->m_ring = static_cast<AudioSM*>(ring);
    return p;
}

uint32_t OrvexInputReader::channels() const {
    uint32_t channels = 0, frames = 0;
    return shapeOf(m_ring, channels, frames) ? channels : 0;
}

bool OrvexInputReader::read(std::vector<int32_t>& out, uint32_t* position) {
    uint32_t channels = 0, frames = 0;
    if (position) *position = m_next;
    if (!shapeOf(m_ring, channels, frames)) return true;
    const uint32_t written = __atomic_load_n(&m_ring->mWritePos, __ATOMIC_ACQUIRE);
    if (!m_started) {
        m_started = true;
        // With 4096 frames, a write position of 5000 starts the reader at 904, the oldest frame
        // still held; 1000 starts it at 0.
        m_first = m_next = written >= frames ? written - frames : 0;
    }
    bool complete = true;
    // Going on from 904, a write position of 10000 is 9096 frames ahead, more than 4096, so
    // reading resumes at 5904.
    if (written - m_next > frames) {
        m_next = written - frames;
        complete = false;
    }
    if (position) *position = m_next;
    for (; m_next != written; ++m_next) {
        const int32_t* slot = &m_ring->mSamples[(m_next & (frames - 1)) * channels];
        out.insert(out.end(), slot, slot + channels);
    }
    return complete;
}

// ---- OrvexLoopbackCheck

void OrvexLoopbackCheck::take(const int32_t* frames, size_t count, uint32_t channels, uint32_t position) {
    if (!channels) return;
    for (size_t f = 0; f < count; ++f, ++position) {
        const int32_t* frame = frames + f * channels;
        if (!m_heard) {
            bool silent = true, first = true;
            for (uint32_t c = 0; c < channels; ++c) {
                silent = silent && frame[c] == 0;
                // Frame 0 arrives as 0x100 on channel 0 and 0x10000100 on channel 1; all channels
                // must match to start the ramp.
                first = first && frame[c] == int32_t(uint32_t(OrvexRampPlayer::sample(c, 0)) << 8);
            }
            if (!first) {
                m_noise += !silent;
                continue;
            }
            m_heard = true;
            m_first = position;
            m_next = 0;
        }
        for (uint32_t c = 0; c < channels; ++c) {
            const int32_t expected = int32_t(uint32_t(OrvexRampPlayer::sample(c, m_next)) << 8);
            ++m_compared;
            if (frame[c] != expected) {
                if (!m_errors) m_firstError = position;
                ++m_errors;
            }
        }
        // Advances after a mismatch too: a wrong sample costs one error, while a lost frame makes
        // the following ones differ.
        ++m_next;
    }
}

}  // namespace sim
