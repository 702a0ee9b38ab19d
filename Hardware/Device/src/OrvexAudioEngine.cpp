/*
 * Models the audio side of a simulated USB device: it takes the samples the host sends, plays them
 * against a simulated sample clock and produces the samples the host reads. Nothing runs in the
 * background; play catches up to the time of the bus call that runs it. Output goes from streamOut
 * or bulkOut through takeFrames into the FIFO, and play moves it on into the history, which
 * loopback input reads back. Entry points take m_lock, while helpers without a guard rely on their
 * caller holding it, since a std::mutex must not be locked twice by one thread.
 */
#include "sim/device/OrvexAudioEngine.h"

#include <algorithm>
#include <cstring>

#include <sim/Clock.h>
#include <sim/device/OrvexBitPlane.h>

namespace sim {

namespace {

constexpr uint64_t kMicroframeNs = 125000;

// Moves bit 23 up to the sign bit and back down arithmetically, which also discards the top byte:
// 0xFFFFFF becomes -1 and 0x800000 becomes -8388608.
int32_t signExtend24(uint32_t v) {
    return int32_t(v << 8) >> 8;
}

}  // namespace

// ---- SampleClock

void SampleClock::set(uint32_t rate, int32_t ppm, uint64_t atNs) {
    // A change cannot lie before the current segment's start, so an earlier time is moved up to it
    // and positions never run backwards.
    if (atNs < m_baseNs) atNs = m_baseNs;
    // Taken at the old rate, before any field changes, so the count carries on from the same
    // position when the rate switches.
    const uint64_t position = this->position(atNs);
    // A second change at the same instant leaves the previous segment alone: the rate it replaces
    // was in force for no time at all.
    if (atNs > m_baseNs) {
        m_prevNs = m_baseNs;
        m_prevPosition = m_basePosition;
        m_prevRate = m_rate;
        m_prevPpm = m_ppm;
    }
    m_basePosition = position;
    m_baseNs = atNs;
    m_rate = rate;
    // Keeps 1000000 + ppm at 1 or more, so the conversion to unsigned in periodsIn and timeOf
    // cannot wrap.
    m_ppm = std::max(ppm, -999999);
}

// Whole periods, rounded down: 125000 ns at 44100 Hz and 0 ppm is 5.5125, so 5. The divisor joins
// 10^9 ns per second with the 10^6 of the ppm scale. The product needs 128 bits, as one second at
// 48000 Hz already gives 4.8e19, more than 64 bits hold.
uint64_t SampleClock::periodsIn(uint64_t elapsedNs, uint32_t rate, int32_t ppm) {
    const unsigned __int128 periods =
        (unsigned __int128)elapsedNs * rate * uint64_t(1000000 + int64_t(ppm)) / 1000000000000000ull;
    return uint64_t(periods);
}

uint64_t SampleClock::position(uint64_t timeNs) const {
    // Times shortly before a rate change are still asked for, as when feedback looks one period
    // back, so the previous segment answers them at its own rate. The min keeps the result from
    // passing the position where the current segment starts.
    if (timeNs < m_baseNs && m_prevRate && timeNs > m_prevNs)
        return std::min(m_basePosition, m_prevPosition + periodsIn(timeNs - m_prevNs, m_prevRate, m_prevPpm));
    // Only one earlier segment is remembered; times before it get its starting position.
    if (timeNs <= m_baseNs) return timeNs < m_baseNs && m_prevRate ? m_prevPosition : m_basePosition;
    return m_basePosition + periodsIn(timeNs - m_baseNs, m_rate, m_ppm);
}

// The inverse of position, rounded up to the first nanosecond at which the count is reached. At
// 44100 Hz one period takes 22675.7 ns, so the answer is 22676 past the base; at 22675 position
// would still say 0. Rounding down would make a host told to retry then come too early.
uint64_t SampleClock::timeOf(uint64_t position) const {
    if (position <= m_basePosition) return m_baseNs;
    using u128 = unsigned __int128;
    const u128 periodsPerSecond = u128(m_rate) * uint64_t(1000000 + int64_t(m_ppm));
    // A clock with rate 0 never gets there; this also avoids dividing by zero.
    if (periodsPerSecond == 0) return UINT64_MAX;
    const u128 scaled = u128(position - m_basePosition) * 1000000000000000ull;
    return m_baseNs + uint64_t((scaled + periodsPerSecond - 1) / periodsPerSecond);
}

// ---- OrvexAudioEngine

OrvexAudioEngine::OrvexAudioEngine(const OrvexAudioOptions& options) : m_options(options) {
    // The FIFO length is a divisor in the ring arithmetic, so it must not be 0. A start level
    // above the length could never be reached, and playback would never begin.
    if (m_options.fifoFrames == 0) m_options.fifoFrames = 1;
    if (m_options.startFrames > m_options.fifoFrames) m_options.startFrames = m_options.fifoFrames;
    setClock(44100, m_options.clockPpm, 0);
    if (m_options.outputChannels) m_outChannels = m_options.outputChannels;
    if (m_options.inputChannels) m_inChannels = m_options.inputChannels;
    m_packets.setCapacity(m_options.packetRecordCapacity);
    m_lost.setCapacity(kLostRecordCapacity);
    // Counted in samples, not frames, so this has to follow the choice of channel count above.
    m_frames.setCapacity(m_options.frameRecordCapacity * m_outChannels);
}

void OrvexAudioEngine::setClockPpm(int32_t ppm) {
    std::lock_guard<std::mutex> g(m_lock);
    m_options.clockPpm = ppm;
    // Starts a new clock segment now, so time already passed keeps the old deviation.
    setClock(m_clock.rate(), ppm, Clock::now());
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
    std::vector<OrvexOutputPacket> out;
    m_packets.copyFrom(0, out);
    return out;
}

OrvexReceivedFrames OrvexAudioEngine::receivedFrames() const {
    std::lock_guard<std::mutex> g(m_lock);
    OrvexReceivedFrames r;
    r.first = m_firstKept;
    r.channels = m_outChannels;
    m_frames.copyFrom(0, r.samples);
    return r;
}

// Cuts the wanted range, end exclusive, to what is still kept. With stereo frames 1000 to 1199
// kept, asking for 900 to 1100 gives first = 1000 and samples 0 to 199 of the store. If nothing
// overlaps, the result has no samples.
OrvexReceivedFrames OrvexAudioEngine::receivedFramesFrom(uint64_t first, uint64_t end) const {
    std::lock_guard<std::mutex> g(m_lock);
    OrvexReceivedFrames r;
    r.channels = m_outChannels;
    r.first = std::max(first, m_firstKept);
    end = std::min(end, m_firstKept + m_frames.size() / std::max<uint32_t>(m_outChannels, 1));
    if (r.first < end)
        m_frames.copyFrom(size_t(r.first - m_firstKept) * m_outChannels, r.samples,
                          size_t(end - m_firstKept) * m_outChannels);
    return r;
}

std::vector<OrvexOutputPacket> OrvexAudioEngine::outputPacketsFrom(uint64_t firstFrame,
                                                                   uint64_t upToNs) const {
    // Selects packets that start at or after firstFrame and came no later than upToNs. A packet
    // that starts earlier but contains firstFrame is left out.
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<OrvexOutputPacket> out;
    // Packets are kept in the order of their frames and their times.
    m_packets.copyFrom(
        m_packets.partitionPoint([&](const OrvexOutputPacket& p) { return p.firstFrame < firstFrame; }), out,
        m_packets.partitionPoint([&](const OrvexOutputPacket& p) { return p.timeNs <= upToNs; }));
    return out;
}

std::vector<OrvexLostPacket> OrvexAudioEngine::lostPackets() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<OrvexLostPacket> out;
    m_lost.copyFrom(0, out);
    return out;
}

void OrvexAudioEngine::clearRecords() {
    std::lock_guard<std::mutex> g(m_lock);
    m_packets.clear();
    m_lost.clear();
    m_frames.clear();
    // Frame numbers count from the first frame ever received, so the emptied store continues at
    // the next one to arrive. The statistics are not reset.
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

// The test ramp: the frame number plus 65536 per channel, cut to 24 bits and read as signed.
// Channel 1 at frame 5 gives 65541; channel 0 at frame 0x800000 wraps to -8388608.
int32_t OrvexAudioEngine::rampSample(uint32_t channel, uint64_t frame) {
    return signExtend24(uint32_t(frame + uint64_t(channel) * 0x10000u) & 0xFFFFFFu);
}

void OrvexAudioEngine::setChannels(uint32_t outputs, uint32_t inputs) {
    std::lock_guard<std::mutex> g(m_lock);
    // A channel count fixed in the options wins over the one asked for.
    uint32_t out = m_options.outputChannels ? m_options.outputChannels : outputs;
    uint32_t in = m_options.inputChannels ? m_options.inputChannels : inputs;
    if (out != m_outChannels) {
        // A new layout: what was kept in the old one means nothing now.
        m_outActive = false;
        // With the stream also marked inactive, the next output call runs beginOutput, which
        // allocates FIFO and history for the new layout before anything indexes them.
        m_out.playing = false;
        m_fifo.clear();
        m_history.clear();
        m_frames.setCapacity(m_options.frameRecordCapacity * std::max<uint32_t>(out, 1));
        m_firstKept = m_out.framesReceived;
    }
    m_outChannels = std::max<uint32_t>(out, 1);
    m_inChannels = std::max<uint32_t>(in, 1);
}

void OrvexAudioEngine::followRate(uint32_t rate, uint64_t timeNs) {
    // Skipping an unchanged rate matters: each new segment drops the fraction of a period under
    // way, and setClock also empties the memos. A rate of 0 leaves the clock as it was.
    if (rate && rate != m_clock.rate()) setClock(rate, m_options.clockPpm, timeNs);
}

void OrvexAudioEngine::setClock(uint32_t rate, int32_t ppm, uint64_t atNs) {
    m_clock.set(rate, ppm, atNs);
    // Remembered results belong to the old clock segment and would be wrong under the new one.
    m_positions = {};
    m_timeOf = {};
}

uint64_t OrvexAudioEngine::positionAt(uint64_t timeNs) {
    // Calls in one microframe tend to ask for the same time, so a slot is picked by microframe
    // number. The exact time is the key, so two times sharing a slot only replace each other and
    // never give a wrong answer.
    Memo& m = m_positions[(timeNs / kMicroframeNs) % m_positions.size()];
    if (!m.valid || m.key != timeNs) m = {true, timeNs, m_clock.position(timeNs)};
    return m.value;
}

uint64_t OrvexAudioEngine::timeAt(uint64_t position) {
    if (!m_timeOf.valid || m_timeOf.key != position) m_timeOf = {true, position, m_clock.timeOf(position)};
    return m_timeOf.value;
}

// Empties the FIFO and waits for takeFrames to reach the start level again. Totals such as
// framesReceived run on across streams. The history may keep older samples, which inputFrames
// excludes by means of m_playStart.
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

// Consumes one frame for each clock period since the last call. It has to run before new frames
// are added, or they would fill periods that had already passed in silence.
void OrvexAudioEngine::play(uint64_t timeNs) {
    if (!m_out.playing) return;
    const uint64_t target = positionAt(timeNs);
    if (target <= m_playPosition) {
        m_out.minLevel = std::min(m_out.minLevel, m_out.level);
        return;
    }
    const uint32_t ch = m_outChannels;
    const size_t frameBytes = size_t(ch) * sizeof(int32_t);
    const uint64_t periods = target - m_playPosition;
    // The FIFO's frames first, then silence for what it lacks. Of positions
    // more than the history's length back only their later namesakes stay,
    // so those are not written.
    const uint64_t fromFifo = std::min<uint64_t>(periods, m_out.level);
    // The oldest position worth writing. If the history held 8 frames and target were 20, this
    // would be 12, since positions below 12 share slots with later ones.
    const uint64_t kept = target > kHistoryFrames ? target - kHistoryFrames : 0;
    uint64_t position = m_playPosition;
    uint64_t left = fromFifo;
    while (left > 0) {
        // A run stops at the end of the FIFO ring or of the history ring, whichever comes first,
        // so each copy is contiguous on both sides.
        const uint64_t run = std::min<uint64_t>(
            {left, m_options.fifoFrames - m_fifoHead, kHistoryFrames - position % kHistoryFrames});
        if (position + run > kept) {
            // A run may straddle the oldest kept position; only its older part goes uncopied. The
            // FIFO head below still moves by the whole run, because those frames were played.
            const uint64_t skip = position >= kept ? 0 : kept - position;
            std::memcpy(&m_history[((position + skip) % kHistoryFrames) * ch],
                        &m_fifo[(m_fifoHead + skip) * ch], size_t(run - skip) * frameBytes);
        }
        m_fifoHead = size_t((m_fifoHead + run) % m_options.fifoFrames);
        position += run;
        left -= run;
    }
    m_out.level -= uint32_t(fromFifo);
    // Silence in successive calls counts as one underrun until a real frame is played. With 4
    // frames queued and 10 periods due, 6 silent frames and one underrun are added; a further 6
    // empty periods add only frames.
    if (fromFifo) m_inUnderrun = false;
    const uint64_t silent = periods - fromFifo;
    if (silent) {
        for (uint64_t p = std::max(position, kept); p < target;) {
            const uint64_t run = std::min<uint64_t>(target - p, kHistoryFrames - p % kHistoryFrames);
            std::memset(&m_history[(p % kHistoryFrames) * ch], 0, size_t(run) * frameBytes);
            p += run;
        }
        m_out.underrunFrames += silent;
        if (!m_inUnderrun) ++m_out.underruns;
        m_inUnderrun = true;
    }
    // Includes the silent periods, so this follows the clock and not the data received.
    m_out.framesPlayed += periods;
    m_playPosition = target;
    m_out.minLevel = std::min(m_out.minLevel, m_out.level);
}

void OrvexAudioEngine::followStream(const usb::BusTime& when, uint32_t rate, bool first) {
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    // A new stream is begun before play runs, so the idle gap is not played out and counted as an
    // underrun.
    if (first || !m_outActive || t - m_lastOutNs > m_options.idleNs) beginOutput();
    m_lastOutNs = t;
    play(t);
}

void OrvexAudioEngine::streamLost(const usb::BusTime& when, uint32_t rate, bool first, size_t length) {
    std::lock_guard<std::mutex> g(m_lock);
    // Time still passes for a lost packet: the FIFO drains although nothing is added.
    followStream(when, rate, first);
    OrvexLostPacket record;
    record.frame = when.frame;
    record.microframe = when.microframe;
    record.timeNs = when.timeNs;
    record.frames = uint32_t(length / (size_t(m_outChannels) * kBytesPerSample));
    // The number the next frame to arrive will get, which places the loss among the received
    // frames. Lost frames take no numbers themselves.
    record.beforeFrame = m_out.framesReceived;
    record.stream = m_out.streams;
    m_lost.push(record);
    ++m_out.lostPackets;
    m_out.lostFrames += record.frames;
}

void OrvexAudioEngine::streamOut(const usb::BusTime& when, uint32_t rate, bool first, const uint8_t* data,
                                 size_t length) {
    std::lock_guard<std::mutex> g(m_lock);
    followStream(when, rate, first);

    const uint32_t ch = m_outChannels;
    const size_t frameBytes = size_t(ch) * kBytesPerSample;
    // Without data the packet counts as empty but is still recorded by takeFrames. Trailing bytes
    // short of a whole frame are ignored.
    const size_t frames = data ? length / frameBytes : 0;
    if (length % frameBytes) ++m_out.partialPackets;
    m_scratch.resize(frames * ch);
    const uint8_t* p = data;
    int32_t* to = m_scratch.data();
    for (size_t i = 0, n = frames * ch; i < n; ++i, p += kBytesPerSample)
        to[i] = signExtend24(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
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
    m_packets.push(record);

    // What the FIFO has room for goes in; the rest is dropped.
    const size_t taken = std::min<size_t>(frames, m_options.fifoFrames - m_out.level);
    for (size_t f = 0; f < taken;) {
        // Example with a FIFO of 8, head 6, level 1 and 3 frames to store: one goes to slot 7,
        // then the tail wraps and two go to slots 0 and 1.
        const size_t tail = (m_fifoHead + m_out.level) % m_options.fifoFrames;
        const size_t run = std::min(taken - f, m_options.fifoFrames - tail);
        std::memcpy(&m_fifo[tail * ch], samples + f * ch, run * ch * sizeof(int32_t));
        m_out.level += uint32_t(run);
        f += run;
    }
    if (taken < frames) {
        m_out.overrunFrames += frames - taken;
        ++m_out.overruns;
    }
    // Frames dropped by a full FIFO are recorded here too, since this store holds what arrived and
    // not what was played.
    m_firstKept += m_frames.push(samples, frames * ch) / ch;
    m_out.framesReceived += frames;
    if (!m_options.frameRecordCapacity) m_firstKept = m_out.framesReceived;

    // Play starts at the current clock position, so time spent filling the FIFO uses up no frames.
    // A start level of 0 starts with the first packet, even an empty one.
    if (!m_out.playing && m_out.level >= startLevel) {
        m_out.playing = true;
        m_playPosition = m_playStart = positionAt(t);
        m_out.startLevel = m_out.minLevel = m_out.maxLevel = m_out.level;
    }
    if (m_out.playing) m_out.maxLevel = std::max(m_out.maxLevel, m_out.level);
    // Positive when the host sends faster than the clock plays, negative when it sends slower.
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
    // A block is accepted only if it fits whole. If the limit is 40 frames above a block's size
    // and the level is 45, needed is 5, and the host is told the time at which the clock has
    // played 5 more frames.
    if (m_out.level + kBulkOutFrames > limit) {
        // Room again once the clock has played what is too much.
        const uint64_t needed = m_out.level + kBulkOutFrames - limit;
        return usb::PacketResult::nak(m_out.playing ? timeAt(m_playPosition + needed) : t + 125000);
    }
    // Refused blocks return above, so only accepted ones put off the idle timeout.
    m_lastOutNs = t;
    // A block too short to hold all its sample bytes is acknowledged, but adds no frames.
    if (!data || length < kBulkOutMidiByte) {
        ++m_out.partialPackets;
        return usb::PacketResult::data(length);
    }
    m_scratch.resize(size_t(kBulkOutFrames) * m_outChannels);
    readBulkOutBlock(data, m_scratch.data(), m_outChannels);
    // The start level is the fullest level at which another block still fits, so a bulk stream is
    // already playing when it first lacks room.
    takeFrames(when, m_scratch.data(), kBulkOutFrames, limit - kBulkOutFrames);
    return usb::PacketResult::data(length);
}

size_t OrvexAudioEngine::feedback(const usb::BusTime& when, uint32_t rate, uint32_t periodMicroframes,
                                  uint8_t* buffer, size_t capacity) {
    std::lock_guard<std::mutex> g(m_lock);
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    const uint64_t period = uint64_t(std::max<uint32_t>(periodMicroframes, 1)) * kMicroframeNs;
    // Subtracting two rounded-down positions spreads the fraction without losing any: at 44100 Hz
    // and 8 microframes, ten calls in a row report nine 44s and one 45.
    const uint64_t frames = positionAt(t) - positionAt(t > period ? t - period : 0);
    const size_t n = std::min<size_t>(m_options.feedbackBytes, capacity);
    if (buffer && n) {
        std::memset(buffer, 0, n);
        buffer[0] = uint8_t(frames);
    }
    return n;
}

// Fills a block for frames starting at clock position `position`; `start` is where the stream
// began, so its test ramp begins at 0 and lost frames show as a jump. For loopback the caller must
// run play first, or the newest frames are not in the history yet.
void OrvexAudioEngine::inputFrames(uint64_t position, uint64_t start, uint32_t frames, int32_t* out) const {
    const uint32_t ch = m_inChannels;
    std::fill(out, out + size_t(frames) * ch, 0);
    if (m_options.input == InputSignal::TestSignal) {
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < ch; ++c) out[size_t(f) * ch + c] = rampSample(c, position + f - start);
        return;
    }
    if (m_options.input != InputSignal::Loopback || !m_out.playing) return;
    // What the device played `loopbackLatency` periods earlier, where it
    // played and still keeps it; silence elsewhere.
    const uint64_t latency = m_options.loopbackLatency;
    const uint64_t oldest =
        std::max(m_playStart, m_playPosition > kHistoryFrames ? m_playPosition - kHistoryFrames : 0);
    // Input channels beyond the output's count stay silent from the fill above.
    const uint32_t shared = std::min(ch, m_outChannels);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint64_t p = position + f;
        // With latency 10, play begun at 100 and now at 200, input positions 110 to 209 carry
        // sound. The first test keeps the subtraction from wrapping.
        if (p < latency || p - latency < oldest || p - latency >= m_playPosition) continue;
        std::memcpy(out + size_t(f) * ch, &m_history[((p - latency) % kHistoryFrames) * m_outChannels],
                    shared * sizeof(int32_t));
    }
}

usb::PacketResult OrvexAudioEngine::bulkIn(const usb::BusTime& when, uint32_t rate, unsigned slots,
                                           uint64_t streamId, uint8_t* buffer, size_t capacity) {
    std::lock_guard<std::mutex> g(m_lock);
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    const uint64_t now = positionAt(t);
    if (streamId != m_bulkInStream || !m_bulkInActive || t - m_bulkInLastNs > m_options.bulkInIdleNs) {
        m_bulkInStream = streamId;
        m_bulkInActive = true;
        ++m_in.streams;
        m_in.streamStart = m_bulkInStart = m_bulkInNext = now;
    }
    m_bulkInLastNs = t;
    // Drops the oldest frames so that exactly the permitted backlog remains: with a backlog of 100
    // and 130 waiting, 30 are lost.
    if (now - m_bulkInNext > m_options.bulkInBacklogFrames) {
        const uint64_t lost = now - m_bulkInNext - m_options.bulkInBacklogFrames;
        m_in.framesLost += lost;
        m_bulkInNext += lost;
    }
    const uint32_t frames = bulkInFrames(slots);
    // Only full blocks are sent; the host is told when the last frame of this one will exist.
    if (now - m_bulkInNext < frames) return usb::PacketResult::nak(timeAt(m_bulkInNext + frames));
    if (capacity < kBulkBlockBytes) {
        // The host asks for less than a block: nothing it could take.
        m_in.framesTruncated += frames;
        // m_bulkInNext stays put, so these frames remain available to a later request with enough
        // room.
        return usb::PacketResult::data(0);
    }
    if (m_options.input == InputSignal::Loopback) play(t);
    const uint32_t ch = m_inChannels;
    if (buffer) {
        m_scratch.resize(size_t(frames) * ch);
        inputFrames(m_bulkInNext, m_bulkInStart, frames, m_scratch.data());
        writeBulkInBlock(buffer, slots, m_scratch.data(), ch);
    }
    m_bulkInNext += frames;
    ++m_in.packets;
    m_in.framesSent += frames;
    usb::PacketResult r = usb::PacketResult::data(kBulkBlockBytes);
    // The next block is not there yet: the next ask in this microframe would be told when.
    if (now - m_bulkInNext < frames) r.retryAtNs = timeAt(m_bulkInNext + frames);
    return r;
}

size_t OrvexAudioEngine::streamIn(const usb::BusTime& when, uint32_t rate, uint32_t periodMicroframes,
                                  bool first, uint8_t* buffer, size_t capacity) {
    std::lock_guard<std::mutex> g(m_lock);
    const uint64_t t = when.timeNs;
    followRate(rate, t);
    const uint64_t period = uint64_t(std::max<uint32_t>(periodMicroframes, 1)) * kMicroframeNs;
    uint64_t from = positionAt(t > period ? t - period : 0);
    const uint64_t to = positionAt(t);
    if (first || !m_inActive || t - m_lastInNs > m_options.idleNs) {
        m_inActive = true;
        ++m_in.streams;
        m_in.streamStart = m_inStart = m_inNext = from;
    }
    m_lastInNs = t;
    // Polls came too far apart. At 48000 Hz with a 1 ms period, polls at 2 ms and then 4 ms give
    // m_inNext = 96 and from = 144, so 48 frames are lost.
    if (from > m_inNext) m_in.framesLost += from - m_inNext;
    // After an early poll, continues where the last packet ended so that no frame is sent twice.
    from = std::max(from, m_inNext);

    const uint32_t ch = m_inChannels;
    const size_t frameBytes = size_t(ch) * kBytesPerSample;
    uint64_t frames = to > from ? to - from : 0;
    const uint64_t room = capacity / frameBytes;
    if (frames > room) {
        m_in.framesTruncated += frames - room;
        frames = room;
    }
    // Brings the history up to now even if no output packet has come since, so inputFrames finds
    // what was played in the meantime.
    if (m_options.input == InputSignal::Loopback) play(t);
    if (buffer && frames) {
        m_scratch.resize(size_t(frames) * ch);
        inputFrames(from, m_inStart, uint32_t(frames), m_scratch.data());
        uint8_t* p = buffer;
        for (const int32_t v : m_scratch) {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v >> 16);
            p += kBytesPerSample;
        }
    }
    // Moves to the present even when the buffer was too small, so truncated frames are not sent
    // later.
    m_inNext = to;
    ++m_in.packets;
    m_in.framesSent += frames;
    return size_t(frames * frameBytes);
}

}  // namespace sim
