#include "sim/device/OrvexAudioEngine.h"

#include <algorithm>
#include <cstring>

#include <sim/Clock.h>
#include <sim/device/OrvexBitPlane.h>

namespace sim {

namespace {

constexpr uint64_t kMicroframeNs = 125000;

int32_t signExtend24(uint32_t v) {
    return int32_t(v << 8) >> 8;
}

}  // namespace

// ---- SampleClock

void SampleClock::set(uint32_t rate, int32_t ppm, uint64_t atNs) {
    if (atNs < m_baseNs) atNs = m_baseNs;
    const uint64_t position = this->position(atNs);
    if (atNs > m_baseNs) {
        m_prevNs = m_baseNs;
        m_prevPosition = m_basePosition;
        m_prevRate = m_rate;
        m_prevPpm = m_ppm;
    }
    m_basePosition = position;
    m_baseNs = atNs;
    m_rate = rate;
    m_ppm = std::max(ppm, -999999);
}

uint64_t SampleClock::periodsIn(uint64_t elapsedNs, uint32_t rate, int32_t ppm) {
    const unsigned __int128 periods =
        (unsigned __int128)elapsedNs * rate * uint64_t(1000000 + int64_t(ppm)) / 1000000000000000ull;
    return uint64_t(periods);
}

uint64_t SampleClock::position(uint64_t timeNs) const {
    if (timeNs < m_baseNs && m_prevRate && timeNs > m_prevNs)
        return std::min(m_basePosition, m_prevPosition + periodsIn(timeNs - m_prevNs, m_prevRate, m_prevPpm));
    if (timeNs <= m_baseNs) return timeNs < m_baseNs && m_prevRate ? m_prevPosition : m_basePosition;
    return m_basePosition + periodsIn(timeNs - m_baseNs, m_rate, m_ppm);
}

uint64_t SampleClock::timeOf(uint64_t position) const {
    if (position <= m_basePosition) return m_baseNs;
    using u128 = unsigned __int128;
    const u128 periodsPerSecond = u128(m_rate) * uint64_t(1000000 + int64_t(m_ppm));
    if (periodsPerSecond == 0) return UINT64_MAX;
    const u128 scaled = u128(position - m_basePosition) * 1000000000000000ull;
    return m_baseNs + uint64_t((scaled + periodsPerSecond - 1) / periodsPerSecond);
}

// ---- OrvexAudioEngine

OrvexAudioEngine::OrvexAudioEngine(const OrvexAudioOptions& options) : m_options(options) {
    if (m_options.fifoFrames == 0) m_options.fifoFrames = 1;
    if (m_options.startFrames > m_options.fifoFrames) m_options.startFrames = m_options.fifoFrames;
    m_clock.set(44100, m_options.clockPpm, 0);
    if (m_options.outputChannels) m_outChannels = m_options.outputChannels;
    if (m_options.inputChannels) m_inChannels = m_options.inputChannels;
}

void OrvexAudioEngine::setClockPpm(int32_t ppm) {
    std::lock_guard<std::mutex> g(m_lock);
    m_options.clockPpm = ppm;
    m_clock.set(m_clock.rate(), ppm, Clock::now());
}

void OrvexAudioEngine::setInputSignal(InputSignal signal, uint32_t loopbackLatency) {
    std::lock_guard<std::mutex> g(m_lock);
    m_options.input = signal;
    m_options.loopbackLatency = loopbackLatency;
}

void OrvexAudioEngine::setFeedbackBytes(uint8_t bytes) {
    std::lock_guard<std::mutex> g(m_lock);
    m_options.feedbackBytes = bytes;
}

OrvexOutputStats OrvexAudioEngine::outputStats() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_out;
}

OrvexInputStats OrvexAudioEngine::inputStats() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_in;
}

std::vector<OrvexOutputPacket> OrvexAudioEngine::outputPackets() const {
    std::lock_guard<std::mutex> g(m_lock);
    return {m_packets.begin(), m_packets.end()};
}

OrvexReceivedFrames OrvexAudioEngine::receivedFrames() const {
    std::lock_guard<std::mutex> g(m_lock);
    OrvexReceivedFrames r;
    r.first = m_firstKept;
    r.channels = m_outChannels;
    r.samples.assign(m_frames.begin(), m_frames.end());
    return r;
}

OrvexReceivedFrames OrvexAudioEngine::receivedFramesFrom(uint64_t first) const {
    std::lock_guard<std::mutex> g(m_lock);
    OrvexReceivedFrames r;
    r.channels = m_outChannels;
    r.first = std::max(first, m_firstKept);
    const uint64_t end = m_firstKept + m_frames.size() / std::max<uint32_t>(m_outChannels, 1);
    if (r.first < end)
        r.samples.assign(m_frames.begin() + std::ptrdiff_t((r.first - m_firstKept) * m_outChannels),
                         m_frames.end());
    return r;
}

std::vector<OrvexOutputPacket> OrvexAudioEngine::outputPacketsFrom(uint64_t firstFrame) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto from = std::partition_point(m_packets.begin(), m_packets.end(),
                                     [&](const OrvexOutputPacket& p) { return p.firstFrame < firstFrame; });
    return {from, m_packets.end()};
}

std::vector<OrvexLostPacket> OrvexAudioEngine::lostPackets() const {
    std::lock_guard<std::mutex> g(m_lock);
    return {m_lost.begin(), m_lost.end()};
}

void OrvexAudioEngine::clearRecords() {
    std::lock_guard<std::mutex> g(m_lock);
    m_packets.clear();
    m_lost.clear();
    m_frames.clear();
    m_firstKept = m_out.framesReceived;
}

uint32_t OrvexAudioEngine::outputChannels() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_outChannels;
}

uint32_t OrvexAudioEngine::inputChannels() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_inChannels;
}

uint64_t OrvexAudioEngine::clockPosition(uint64_t timeNs) const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_clock.position(timeNs);
}

int32_t OrvexAudioEngine::rampSample(uint32_t channel, uint64_t frame) {
    return signExtend24(uint32_t(frame + uint64_t(channel) * 0x10000u) & 0xFFFFFFu);
}

void OrvexAudioEngine::setChannels(uint32_t outputs, uint32_t inputs) {
    std::lock_guard<std::mutex> g(m_lock);
    uint32_t out = m_options.outputChannels ? m_options.outputChannels : outputs;
    uint32_t in = m_options.inputChannels ? m_options.inputChannels : inputs;
    if (out != m_outChannels) {
        // A new layout: what was kept in the old one means nothing now.
        m_outActive = false;
        m_out.playing = false;
        m_fifo.clear();
        m_history.clear();
        m_frames.clear();
        m_firstKept = m_out.framesReceived;
    }
    m_outChannels = std::max<uint32_t>(out, 1);
    m_inChannels = std::max<uint32_t>(in, 1);
}

void OrvexAudioEngine::followRate(uint32_t rate, uint64_t timeNs) {
    if (rate && rate != m_clock.rate()) m_clock.set(rate, m_options.clockPpm, timeNs);
}

void OrvexAudioEngine::beginOutput() {
    m_outActive = true;
    ++m_out.streams;
    m_out.playing = false;
    m_out.level = m_out.startLevel = m_out.minLevel = m_out.maxLevel = 0;
    m_out.drift = 0;
    m_fifo.assign(size_t(m_options.fifoFrames) * m_outChannels, 0);
    m_fifoHead = 0;
    m_inUnderrun = false;
    if (m_history.size() != kHistoryFrames * m_outChannels)
        m_history.assign(kHistoryFrames * m_outChannels, 0);
}

void OrvexAudioEngine::play(uint64_t timeNs) {
    if (!m_out.playing) return;
    const uint64_t target = m_clock.position(timeNs);
    const uint32_t ch = m_outChannels;
    for (; m_playPosition < target; ++m_playPosition) {
        int32_t* slot = &m_history[(m_playPosition % kHistoryFrames) * ch];
        if (m_out.level > 0) {
            std::memcpy(slot, &m_fifo[m_fifoHead * ch], ch * sizeof(int32_t));
            m_fifoHead = (m_fifoHead + 1) % m_options.fifoFrames;
            --m_out.level;
            m_inUnderrun = false;
        } else {
            std::fill(slot, slot + ch, 0);
            ++m_out.underrunFrames;
            if (!m_inUnderrun) ++m_out.underruns;
            m_inUnderrun = true;
        }
        ++m_out.framesPlayed;
    }
    m_out.minLevel = std::min(m_out.minLevel, m_out.level);
}

void OrvexAudioEngine::followStream(const usb::BusTime& when, uint32_t rate, bool first) {
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    if (first || !m_outActive || t - m_lastOutNs > m_options.idleNs) beginOutput();
    m_lastOutNs = t;
    play(t);
}

void OrvexAudioEngine::streamLost(const usb::BusTime& when, uint32_t rate, bool first, size_t length) {
    std::lock_guard<std::mutex> g(m_lock);
    followStream(when, rate, first);
    OrvexLostPacket record;
    record.frame = when.frame;
    record.microframe = when.microframe;
    record.timeNs = when.timeNs;
    record.frames = uint32_t(length / (size_t(m_outChannels) * kBytesPerSample));
    record.beforeFrame = m_out.framesReceived;
    record.stream = m_out.streams;
    m_lost.push_back(record);
    while (m_lost.size() > kLostRecordCapacity) m_lost.pop_front();
    ++m_out.lostPackets;
    m_out.lostFrames += record.frames;
}

void OrvexAudioEngine::streamOut(const usb::BusTime& when, uint32_t rate, bool first, const uint8_t* data,
                                 size_t length) {
    std::lock_guard<std::mutex> g(m_lock);
    followStream(when, rate, first);

    const uint32_t ch = m_outChannels;
    const size_t frameBytes = size_t(ch) * kBytesPerSample;
    const size_t frames = data ? length / frameBytes : 0;
    if (length % frameBytes) ++m_out.partialPackets;
    m_scratch.resize(frames * ch);
    const uint8_t* p = data;
    for (size_t i = 0; i < frames * ch; ++i, p += kBytesPerSample)
        m_scratch[i] = signExtend24(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
    takeFrames(when, m_scratch.data(), frames, m_options.startFrames);
}

void OrvexAudioEngine::takeFrames(const usb::BusTime& when, const int32_t* samples, size_t frames,
                                  uint32_t startLevel) {
    const uint64_t t = when.timeNs;
    const uint32_t ch = m_outChannels;
    ++m_out.packets;

    OrvexOutputPacket record;
    record.frame = when.frame;
    record.microframe = when.microframe;
    record.timeNs = t;
    record.frames = uint32_t(frames);
    record.firstFrame = m_out.framesReceived;
    record.stream = m_out.streams;
    if (m_options.packetRecordCapacity) {
        m_packets.push_back(record);
        while (m_packets.size() > m_options.packetRecordCapacity) m_packets.pop_front();
    }

    bool overrun = false;
    for (size_t f = 0; f < frames; ++f) {
        const int32_t* frame = samples + f * ch;
        const bool room = m_out.level < m_options.fifoFrames;
        if (room) {
            std::memcpy(&m_fifo[((m_fifoHead + m_out.level) % m_options.fifoFrames) * ch], frame,
                        ch * sizeof(int32_t));
            ++m_out.level;
        } else {
            ++m_out.overrunFrames;
            overrun = true;
        }
        if (m_options.frameRecordCapacity) m_frames.insert(m_frames.end(), frame, frame + ch);
    }
    if (overrun) ++m_out.overruns;
    m_out.framesReceived += frames;
    const size_t keep = m_options.frameRecordCapacity * ch;
    if (m_frames.size() > keep) {
        const size_t drop = (m_frames.size() - keep) / ch;
        m_frames.erase(m_frames.begin(), m_frames.begin() + std::ptrdiff_t(drop * ch));
        m_firstKept += drop;
    }
    if (!m_options.frameRecordCapacity) m_firstKept = m_out.framesReceived;

    if (!m_out.playing && m_out.level >= startLevel) {
        m_out.playing = true;
        m_playPosition = m_playStart = m_clock.position(t);
        m_out.startLevel = m_out.minLevel = m_out.maxLevel = m_out.level;
    }
    if (m_out.playing) m_out.maxLevel = std::max(m_out.maxLevel, m_out.level);
    m_out.drift = m_out.playing ? int64_t(m_out.level) - int64_t(m_out.startLevel) : 0;
}

usb::PacketResult OrvexAudioEngine::bulkOut(const usb::BusTime& when, uint32_t rate, uint64_t streamId,
                                            const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> g(m_lock);
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    if (streamId != m_bulkOutStream || !m_outActive || t - m_lastOutNs > m_options.idleNs) {
        m_bulkOutStream = streamId;
        beginOutput();
    }
    play(t);
    const uint32_t limit =
        std::max(std::min(m_options.bulkOutFifoFrames, m_options.fifoFrames), kBulkOutFrames);
    if (m_out.level + kBulkOutFrames > limit) {
        // Room again once the clock has played what is too much.
        const uint64_t needed = m_out.level + kBulkOutFrames - limit;
        return usb::PacketResult::nak(m_out.playing ? m_clock.timeOf(m_playPosition + needed) : t + 125000);
    }
    m_lastOutNs = t;
    if (!data || length < kBulkOutMidiByte) {
        ++m_out.partialPackets;
        return usb::PacketResult::data(length);
    }
    m_scratch.resize(size_t(kBulkOutFrames) * m_outChannels);
    readBulkOutBlock(data, m_scratch.data(), m_outChannels);
    takeFrames(when, m_scratch.data(), kBulkOutFrames, limit - kBulkOutFrames);
    return usb::PacketResult::data(length);
}

size_t OrvexAudioEngine::feedback(const usb::BusTime& when, uint32_t rate, uint32_t periodMicroframes,
                                  uint8_t* buffer, size_t capacity) {
    std::lock_guard<std::mutex> g(m_lock);
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    const uint64_t period = uint64_t(std::max<uint32_t>(periodMicroframes, 1)) * kMicroframeNs;
    const uint64_t frames = m_clock.position(t) - m_clock.position(t > period ? t - period : 0);
    const size_t n = std::min<size_t>(m_options.feedbackBytes, capacity);
    if (buffer && n) {
        std::memset(buffer, 0, n);
        buffer[0] = uint8_t(frames);
    }
    return n;
}

int32_t OrvexAudioEngine::played(uint64_t position, uint32_t channel) const {
    if (!m_out.playing || channel >= m_outChannels) return 0;
    if (position < m_playStart || position >= m_playPosition || m_playPosition - position > kHistoryFrames)
        return 0;
    return m_history[(position % kHistoryFrames) * m_outChannels + channel];
}

int32_t OrvexAudioEngine::inputSample(uint64_t position, uint64_t start, uint32_t channel) const {
    if (m_options.input == InputSignal::TestSignal) return rampSample(channel, position - start);
    if (m_options.input == InputSignal::Loopback && position >= m_options.loopbackLatency)
        return played(position - m_options.loopbackLatency, channel);
    return 0;
}

usb::PacketResult OrvexAudioEngine::bulkIn(const usb::BusTime& when, uint32_t rate, unsigned slots,
                                           uint64_t streamId, uint8_t* buffer, size_t capacity) {
    std::lock_guard<std::mutex> g(m_lock);
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    const uint64_t now = m_clock.position(t);
    if (streamId != m_bulkInStream || !m_bulkInActive || t - m_bulkInLastNs > m_options.bulkInIdleNs) {
        m_bulkInStream = streamId;
        m_bulkInActive = true;
        ++m_in.streams;
        m_in.streamStart = m_bulkInStart = m_bulkInNext = now;
    }
    m_bulkInLastNs = t;
    if (now - m_bulkInNext > m_options.bulkInBacklogFrames) {
        const uint64_t lost = now - m_bulkInNext - m_options.bulkInBacklogFrames;
        m_in.framesLost += lost;
        m_bulkInNext += lost;
    }
    const uint32_t frames = bulkInFrames(slots);
    if (now - m_bulkInNext < frames) return usb::PacketResult::nak(m_clock.timeOf(m_bulkInNext + frames));
    if (capacity < kBulkBlockBytes) {
        // The host asks for less than a block: nothing it could take.
        m_in.framesTruncated += frames;
        return usb::PacketResult::data(0);
    }
    if (m_options.input == InputSignal::Loopback) play(t);
    const uint32_t ch = m_inChannels;
    m_scratch.resize(size_t(frames) * ch);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < ch; ++c)
            m_scratch[size_t(f) * ch + c] = inputSample(m_bulkInNext + f, m_bulkInStart, c);
    if (buffer) writeBulkInBlock(buffer, slots, m_scratch.data(), ch);
    m_bulkInNext += frames;
    ++m_in.packets;
    m_in.framesSent += frames;
    return usb::PacketResult::data(kBulkBlockBytes);
}

size_t OrvexAudioEngine::streamIn(const usb::BusTime& when, uint32_t rate, uint32_t periodMicroframes,
                                  bool first, uint8_t* buffer, size_t capacity) {
    std::lock_guard<std::mutex> g(m_lock);
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    const uint64_t period = uint64_t(std::max<uint32_t>(periodMicroframes, 1)) * kMicroframeNs;
    uint64_t from = m_clock.position(t > period ? t - period : 0);
    const uint64_t to = m_clock.position(t);
    if (first || !m_inActive || t - m_lastInNs > m_options.idleNs) {
        m_inActive = true;
        ++m_in.streams;
        m_in.streamStart = m_inStart = m_inNext = from;
    }
    m_lastInNs = t;
    if (from > m_inNext) m_in.framesLost += from - m_inNext;
    from = std::max(from, m_inNext);

    const uint32_t ch = m_inChannels;
    const size_t frameBytes = size_t(ch) * kBytesPerSample;
    uint64_t frames = to > from ? to - from : 0;
    const uint64_t room = capacity / frameBytes;
    if (frames > room) {
        m_in.framesTruncated += frames - room;
        frames = room;
    }
    if (m_options.input == InputSignal::Loopback) play(t);
    if (buffer) {
        uint8_t* p = buffer;
        for (uint64_t f = 0; f < frames; ++f) {
            const uint64_t position = from + f;
            for (uint32_t c = 0; c < ch; ++c, p += kBytesPerSample) {
                const int32_t v = inputSample(position, m_inStart, c);
                p[0] = uint8_t(v);
                p[1] = uint8_t(v >> 8);
                p[2] = uint8_t(v >> 16);
            }
        }
    }
    m_inNext = to;
    ++m_in.packets;
    m_in.framesSent += frames;
    return size_t(frames * frameBytes);
}

}  // namespace sim
