// The simulated Orvex's audio: its own sample clock, the output FIFO that
// the isochronous OUT stream fills and the converter empties at the clock's
// rate, the feedback it reports, and the samples it sends on its
// isochronous input.
//
// The clock runs at the nominal rate times (1 + ppm / 10^6) from machine
// time 0; a test sets the ppm. Its position at a time is the number of
// sample periods that have passed, so every count the device reports or
// consumes follows from it:
// - the output FIFO takes the whole frames of each OUT packet (packed 24-bit
//   little-endian, the device's channels in order) and starts playing once
//   it holds `startFrames`; from then on it loses one frame per clock period.
//   An empty FIFO plays silence (underrun); a full one drops what arrives
//   (overrun). An OUT stream silent for `idleNs` has ended: the next packet
//   starts a new one with an empty FIFO.
// - a feedback entry tells the frames the clock counted in the interval
//   before it (3 bytes, byte 0 the count).
// - an input packet carries the frames the clock counted in the interval
//   before it: silence, a ramp per channel (test signal), or what the device
//   played `loopbackLatency` clock periods earlier (loopback).
//
// Thread safety: every operation may be called from any thread. The device
// calls the stream operations from the bus thread with its own lock held
// (lock order: controller, device, engine); none of them blocks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <sim/usb/Function.h>

namespace sim {

namespace detail {

// The most recent `capacity` items of a record, oldest first, in one block
// that grows as items come and then wraps: no allocation per item, and a
// reader's copy is two block copies at most. Items are plain data, copied as
// bytes.
template <typename T>
class RecordRing {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    void setCapacity(size_t capacity) {
        clear();
        m_capacity = capacity;
    }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    void clear() { m_size = m_head = 0; }
    // Index 0 is the oldest.
    const T& operator[](size_t i) const {
        const size_t at = m_head + i;
        return m_items[at < m_size ? at : at - m_size];
    }
    // Appends `n` items; returns how many of the oldest went to make room.
    size_t push(const T* items, size_t n) {
        if (m_capacity == 0) return n;
        if (n >= m_capacity) {
            const size_t dropped = m_size + n - m_capacity;
            reserve(m_capacity);
            std::memcpy(m_items.get(), items + (n - m_capacity), m_capacity * sizeof(T));
            m_size = m_capacity;
            m_head = 0;
            return dropped;
        }
        const size_t grow = std::min(n, m_capacity - m_size);
        if (grow) {  // not full yet: the oldest is at 0
            reserve(m_size + grow);
            std::memcpy(m_items.get() + m_size, items, grow * sizeof(T));
            m_size += grow;
            items += grow;
            n -= grow;
        }
        size_t dropped = 0;
        while (n > 0) {  // full: the newest overwrite the oldest
            const size_t run = std::min(n, m_capacity - m_head);
            std::memcpy(m_items.get() + m_head, items, run * sizeof(T));
            m_head = (m_head + run) % m_capacity;
            items += run;
            n -= run;
            dropped += run;
        }
        return dropped;
    }
    size_t push(const T& item) { return push(&item, 1); }
    // Items [from, to) (to at most size()) onto the end of `out`.
    void copyFrom(size_t from, std::vector<T>& out, size_t to = SIZE_MAX) const {
        to = std::min(to, m_size);
        if (from >= to) return;
        const size_t start = (m_head + from) % m_size;
        const size_t count = to - from;
        const size_t first = std::min(count, m_size - start);
        const size_t at = out.size();
        out.resize(at + count);
        std::memcpy(out.data() + at, m_items.get() + start, first * sizeof(T));
        std::memcpy(out.data() + at + first, m_items.get(), (count - first) * sizeof(T));
    }
    // The first index whose item is not `before` (items ordered by it).
    template <typename Pred>
    size_t partitionPoint(Pred before) const {
        size_t lo = 0, hi = m_size;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (before((*this)[mid]))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

  private:
    // Room for `n` items: the block doubles (up to the capacity) while the
    // record fills, its pages coming as they are written.
    void reserve(size_t n) {
        if (n <= m_allocated) return;
        const size_t want = std::min(m_capacity, std::max({n, 2 * m_allocated, size_t(64)}));
        auto items = std::make_unique_for_overwrite<T[]>(want);
        if (m_size) std::memcpy(items.get(), m_items.get(), m_size * sizeof(T));
        m_items = std::move(items);
        m_allocated = want;
    }
    std::unique_ptr<T[]> m_items;
    size_t m_allocated = 0;
    size_t m_size = 0;
    size_t m_head = 0;  // the oldest, once full
    size_t m_capacity = 0;
};

}  // namespace detail

// Frames of a free-running sample clock.
class SampleClock {
  public:
    // From `atNs` on the clock runs at rate x (1 + ppm / 10^6); its position
    // goes on from where it stood then. The stretch before it is kept, so a
    // packet that looks back across the change counts it as it ran.
    void set(uint32_t rate, int32_t ppm, uint64_t atNs);
    // Sample periods between machine time 0 and `timeNs`.
    uint64_t position(uint64_t timeNs) const;
    // The first machine time at which the position has reached `position`.
    uint64_t timeOf(uint64_t position) const;
    uint32_t rate() const { return m_rate; }
    int32_t ppm() const { return m_ppm; }

  private:
    static uint64_t periodsIn(uint64_t elapsedNs, uint32_t rate, int32_t ppm);
    uint64_t m_baseNs = 0;
    uint64_t m_basePosition = 0;
    uint32_t m_rate = 44100;
    int32_t m_ppm = 0;
    // The stretch before the last change.
    uint64_t m_prevNs = 0;
    uint64_t m_prevPosition = 0;
    uint32_t m_prevRate = 0;  // 0: none
    int32_t m_prevPpm = 0;
};

enum class InputSignal : uint8_t { Silence, TestSignal, Loopback };

struct OrvexAudioOptions {
    int32_t clockPpm = 0;
    uint32_t fifoFrames = 1024;                     // what the output FIFO holds
    uint32_t startFrames = 256;                     // it starts playing when it holds this many
    uint64_t idleNs = 20000000;                     // an OUT stream without packets this long has ended
    size_t frameRecordCapacity = size_t(1) << 16;   // received frames kept (the most recent)
    size_t packetRecordCapacity = size_t(1) << 16;  // OUT packets kept
    InputSignal input = InputSignal::Silence;
    uint32_t loopbackLatency = 0;  // clock periods between playing a frame and hearing it
    uint8_t feedbackBytes = 3;     // bytes of a feedback entry (a faulty device sends others)
    // Channels of the device's PCM layout; 0: the device's own at its speed.
    uint32_t outputChannels = 0;
    uint32_t inputChannels = 0;
    // Bulk endpoints. IN: input frames the device keeps for a host that does
    // not ask for them (older ones are lost), and how long a silent host may
    // wait before the next read starts a new stream. OUT: the frames the
    // device takes ahead of its clock before it NAKs.
    uint32_t bulkInBacklogFrames = 8192;
    uint64_t bulkInIdleNs = 1000000000;
    uint32_t bulkOutFifoFrames = 80;
};

// The output side, since the device was made.
struct OrvexOutputStats {
    uint64_t streams = 0;  // OUT streams begun
    uint64_t packets = 0;
    uint64_t partialPackets = 0;  // a length that is not whole frames
    uint64_t framesReceived = 0;  // whole frames of every packet
    uint64_t framesPlayed = 0;    // clock periods while playing (underruns included)
    uint64_t underrunFrames = 0;  // periods that found the FIFO empty
    uint64_t underruns = 0;       // times the FIFO ran empty
    uint64_t overrunFrames = 0;   // frames dropped on a full FIFO
    uint64_t overruns = 0;
    uint64_t lostPackets = 0;  // packets that never arrived (dropped or failed on the wire)
    uint64_t lostFrames = 0;   // ... and the frames they carried
    // The current stream.
    bool playing = false;
    uint32_t level = 0;       // frames in the FIFO after the last packet
    uint32_t startLevel = 0;  // ... when it started playing
    uint32_t minLevel = 0;    // the least it held before a packet came, since it started playing
    uint32_t maxLevel = 0;    // the most it held after a packet came
    int64_t drift = 0;        // level - startLevel: frames the host sent more than the device played
};

struct OrvexInputStats {
    uint64_t streams = 0;
    uint64_t streamStart = 0;  // clock position of the current stream's first frame
    uint64_t packets = 0;
    uint64_t framesSent = 0;
    uint64_t framesLost = 0;       // clock periods that no packet asked for
    uint64_t framesTruncated = 0;  // frames a packet had no room for
};

// One OUT packet as the device took it.
struct OrvexOutputPacket {
    uint64_t frame = 0;
    uint8_t microframe = 0;
    uint64_t timeNs = 0;
    uint32_t frames = 0;
    uint64_t firstFrame = 0;  // index of its first frame among all frames received
    uint64_t stream = 0;      // the OUT stream it belongs to (the first is 1)
};

// An OUT packet that never arrived: the frames it carried are missing
// between received frames `beforeFrame` - 1 and `beforeFrame`.
struct OrvexLostPacket {
    uint64_t frame = 0;
    uint8_t microframe = 0;
    uint64_t timeNs = 0;
    uint32_t frames = 0;
    uint64_t beforeFrame = 0;
    uint64_t stream = 0;
};

// Received frames, decoded: `channels` signed 24-bit values per frame.
struct OrvexReceivedFrames {
    uint64_t first = 0;  // index of the first frame kept
    uint32_t channels = 0;
    std::vector<int32_t> samples;
    size_t frames() const { return channels ? samples.size() / channels : 0; }
    int32_t at(size_t frame, uint32_t channel) const { return samples[frame * channels + channel]; }
};

class OrvexAudioEngine {
  public:
    static constexpr uint32_t kBytesPerSample = 3;
    static constexpr size_t kHistoryFrames = size_t(1) << 16;  // played frames kept for loopback

    explicit OrvexAudioEngine(const OrvexAudioOptions& options = {});

    // ---- what a test sets and sees
    void setClockPpm(int32_t ppm);
    void setInputSignal(InputSignal signal, uint32_t loopbackLatency = 0);
    void setFeedbackBytes(uint8_t bytes);
    OrvexOutputStats outputStats() const;
    OrvexInputStats inputStats() const;
    std::vector<OrvexOutputPacket> outputPackets() const;
    OrvexReceivedFrames receivedFrames() const;
    // The frames kept from index `first` on (all kept ones when that is gone
    // already) and before `end`, for a reader that follows the record.
    OrvexReceivedFrames receivedFramesFrom(uint64_t first, uint64_t end = UINT64_MAX) const;
    // Packets kept whose first frame is at `firstFrame` or later, up to the
    // first that came after `upToNs`.
    std::vector<OrvexOutputPacket> outputPacketsFrom(uint64_t firstFrame, uint64_t upToNs = UINT64_MAX) const;
    // The lost packets since the device was made (at most `kLostRecordCapacity`, the most recent).
    std::vector<OrvexLostPacket> lostPackets() const;
    static constexpr size_t kLostRecordCapacity = 4096;
    void clearRecords();
    uint32_t outputChannels() const;
    uint32_t inputChannels() const;
    // The device's clock position at `timeNs`.
    uint64_t clockPosition(uint64_t timeNs) const;
    // Sample `frame` of the test signal's channel, a signed 24-bit value.
    static int32_t rampSample(uint32_t channel, uint64_t frame);

    // ---- the device's side (bus thread)
    void setChannels(uint32_t outputs, uint32_t inputs);  // 0 keeps the options' choice
    // An OUT packet at `when`; `first`: the endpoint's first since it became active.
    void streamOut(const usb::BusTime& when, uint32_t rate, bool first, const uint8_t* data, size_t length);
    // An OUT packet of `length` bytes that the wire lost (dropped or failed).
    void streamLost(const usb::BusTime& when, uint32_t rate, bool first, size_t length);
    // A feedback entry for the interval of `periodMicroframes` before `when`.
    size_t feedback(const usb::BusTime& when, uint32_t rate, uint32_t periodMicroframes, uint8_t* buffer,
                    size_t capacity);
    // An input packet for the interval before `when`: the bytes written.
    size_t streamIn(const usb::BusTime& when, uint32_t rate, uint32_t periodMicroframes, bool first,
                    uint8_t* buffer, size_t capacity);
    // The next bulk input block (bit-plane, `slots` 16 or 32) once the clock
    // has counted its frames, else a NAK until then. `streamId` names the
    // endpoint's activation: a new one starts a new stream.
    usb::PacketResult bulkIn(const usb::BusTime& when, uint32_t rate, unsigned slots, uint64_t streamId,
                             uint8_t* buffer, size_t capacity);
    // A bulk output block (10 frames, 16 slots): taken while the FIFO has
    // room for it, else a NAK until the clock has played enough.
    usb::PacketResult bulkOut(const usb::BusTime& when, uint32_t rate, uint64_t streamId, const uint8_t* data,
                              size_t length);

  private:
    void followRate(uint32_t rate, uint64_t timeNs);
    // The clock's position at a time and the time of a position, as the
    // clock says; the bus asks for the same ones many times a microframe.
    void setClock(uint32_t rate, int32_t ppm, uint64_t atNs);
    uint64_t positionAt(uint64_t timeNs);
    uint64_t timeAt(uint64_t position);
    void beginOutput();
    void followStream(const usb::BusTime& when, uint32_t rate, bool first);
    void play(uint64_t timeNs);  // the converter takes its frames up to `timeNs`
    // `frames` input frames of m_inChannels from clock position `position`
    // on, in a stream that began at `start`.
    void inputFrames(uint64_t position, uint64_t start, uint32_t frames, int32_t* out) const;
    // Frames arriving from the host: into the FIFO and the records; playing
    // starts once the FIFO holds `startLevel`.
    void takeFrames(const usb::BusTime& when, const int32_t* samples, size_t frames, uint32_t startLevel);

    mutable std::mutex m_lock;
    OrvexAudioOptions m_options;
    SampleClock m_clock;
    struct Memo {
        bool valid = false;
        uint64_t key = 0, value = 0;
    };
    std::array<Memo, 8> m_positions{};  // by microframe: a feedback interval back is still there
    Memo m_timeOf;
    uint32_t m_outChannels = 2;
    uint32_t m_inChannels = 2;

    // Output.
    OrvexOutputStats m_out;
    bool m_outActive = false;
    uint64_t m_lastOutNs = 0;
    uint64_t m_playPosition = 0;  // clock position up to which the converter has played
    uint64_t m_playStart = 0;     // ... where it started
    std::vector<int32_t> m_fifo;  // ring of fifoFrames frames
    size_t m_fifoHead = 0;        // oldest frame
    bool m_inUnderrun = false;
    std::vector<int32_t> m_history;  // played frames by clock position, kHistoryFrames of them
    detail::RecordRing<OrvexOutputPacket> m_packets;
    detail::RecordRing<OrvexLostPacket> m_lost;
    detail::RecordRing<int32_t> m_frames;  // whole frames of m_outChannels
    uint64_t m_firstKept = 0;

    // Input.
    OrvexInputStats m_in;
    bool m_inActive = false;
    uint64_t m_lastInNs = 0;
    uint64_t m_inStart = 0;  // clock position of the stream's first frame
    uint64_t m_inNext = 0;   // ... of the next frame to send
    std::vector<int32_t> m_scratch;

    // Bulk streams.
    bool m_bulkInActive = false;
    uint64_t m_bulkInStream = 0;
    uint64_t m_bulkInLastNs = 0;
    uint64_t m_bulkInStart = 0;
    uint64_t m_bulkInNext = 0;
    uint64_t m_bulkOutStream = 0;
};

}  // namespace sim
