// The simulated Orvex's audio on the simulated bus, stepped clock: the output
// FIFO against the device's own sample clock, the feedback it reports, its
// full-speed isochronous input (test signal and loopback), the input-select
// register's bulk slot count, the high-speed bulk input blocks, and the bulk
// family's bulk output.
#include <algorithm>
#include <cstring>
#include <string>

#include <sim/device/OrvexAudioEngine.h>
#include <sim/device/OrvexBitPlane.h>

#include "../USB/BusRig.h"

namespace simtest {
namespace {

// Clock times and positions in these tests are in nanoseconds, so `1000 * kMs` is one second.
constexpr uint64_t kMs = 1000000;

int32_t signExtend24(uint32_t v) {
    // The shift left moves bit 23 into the sign position and drops whatever stood above bit 23;
    // the shift right copies the sign back down. 0x800000 becomes 0x80000000 and then -0x800000,
    // while 0x7FFFFF stays positive.
    return int32_t(v << 8) >> 8;
}

// What the host plays: a value per frame and channel that a test can recompute.
int32_t hostSample(uint64_t frame, uint32_t channel) {
    // Setting the lowest bit keeps the value from ever being zero. The loopback tests depend on
    // that: they take the first non-zero sample as the start of playback, and silence can't be
    // mistaken for a played frame. Neighbouring frames get different values, so a dropped or
    // doubled frame shows up as a mismatch.
    return signExtend24((uint32_t(frame * 2654435761u) ^ (channel * 0x9E3779u)) | 1u);
}

// Least significant byte first, three bytes per sample; the top byte is dropped and get24 rebuilds
// it from the sign. -2 is stored as FE FF FF.
void put24(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
}

int32_t get24(const uint8_t* p) {
    // Without the sign extension FE FF FF would read back as 0xFFFFFE, not as the -2 that put24
    // stored.
    return signExtend24(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
}

// A transfer's memory, kept until the test ends.
struct Transfer {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> counts;
    // The returned transfer points into `bytes`, so `bytes` must not be resized and this object
    // must not be destroyed while the bus may still use it. A `std::vector<Transfer>` may grow
    // meanwhile: its elements are moved, and a moved vector keeps its heap buffer at the same
    // address.
    IsocTransfer at(uint64_t frame) {
        IsocTransfer t;
        t.data = bytes.data();
        t.length = bytes.size();
        t.frameStart = frame;
        t.reqCounts = counts;
        return t;
    }
};

// The speed fixes the length of one isochronous entry: a 125 µs microframe at high speed, a 1 ms
// frame at full speed. The helpers below take times in milliseconds, which are also bus frames,
// and turn them into entries, so one test body can run at either speed.
class AudioRig : public ::testing::Test {
  protected:
    explicit AudioRig(Speed speed = Speed::High) : m_speed(speed) {}
    bool high() const { return m_speed == Speed::High; }
    uint64_t entryNs() const { return high() ? kMicroframeNs : kFrameNs; }
    uint32_t entriesPerMs() const { return high() ? 8 : 1; }

    // Tests that loop over cases build a new rig per case, and so a device with fresh counters.
    // The recorder belongs to the fixture and isn't reset here, which is why such tests note
    // `rec.size()` before they submit reads.
    std::unique_ptr<Rig> makeRig(OrvexOptions device = {}) {
        RigOptions o;
        o.speed = m_speed;
        o.device = device;
        auto rig = std::make_unique<Rig>(o);
        rig->configure();
        return rig;
    }

    // `ms` milliseconds of output from bus frame `start` on, in transfers of
    // at most a second, each entry carrying what a host clock of `hostPpm`
    // counts in it. Returns the frames sent.
    uint64_t playOut(Rig& rig, uint64_t start, uint64_t ms, int32_t hostPpm, std::vector<Transfer>& keep) {
        // The host clock starts counting at machine time 0, not at `start`, so where the longer
        // packets fall depends on the bus frame the stream begins at. cycleStart exists to pin
        // that down.
        SampleClock host;
        host.set(44100, hostPpm, 0);
        PipeId out = rig.open(0x01);
        const uint32_t channels = rig.device->audio().outputChannels();
        uint64_t frame = 0;
        const uint64_t t0 = rig.bus->frameTimeNs(start);
        for (uint64_t done = 0; done < ms; done += 1000) {
            Transfer t;
            // The last transfer takes what remains: 1500 ms at high speed makes one transfer of
            // 8000 entries and one of 4000.
            const uint64_t entries = std::min<uint64_t>(1000, ms - done) * entriesPerMs();
            // Entries are numbered across the whole stream, not within a transfer, so the host
            // clock runs on without a seam from one transfer to the next.
            const uint64_t first = done * entriesPerMs();
            for (uint64_t i = first; i < first + entries; ++i) {
                const uint64_t n =
                    host.position(t0 + (i + 1) * entryNs()) - host.position(t0 + i * entryNs());
                // An entry's frame count is the difference of two clock positions, so fractions
                // carry over instead of being lost: at 44100 Hz ten full-speed entries hold nine
                // times 44 frames and once 45, together 441. With two channels of three bytes, 45
                // frames make 270 bytes.
                t.counts.push_back(uint16_t(n * channels * 3));
                for (uint64_t f = 0; f < n; ++f, ++frame)
                    for (uint32_t c = 0; c < channels; ++c) {
                        t.bytes.resize(t.bytes.size() + 3);
                        // `frame` counts on over entries and transfers, so frame f of the stream
                        // always holds hostSample(f, c), whichever packet carries it. The tests
                        // recompute the expected samples from that index alone.
                        put24(&t.bytes[t.bytes.size() - 3], hostSample(frame, c));
                    }
            }
            keep.push_back(std::move(t));
            // `start + done` counts bus frames of a millisecond at both speeds. The entry index,
            // which runs eight times as fast at high speed, would be wrong here.
            EXPECT_EQ(rig.bus->submitIsoc(out, keep.back().at(start + done), rec.isoc()), Status::Ok);
        }
        return frame;
    }

    // Reads of `ms` milliseconds of `perMs` entries of `reqCount` bytes from
    // bus frame `start` on, in transfers of a second.
    void readIn(Rig& rig, uint8_t address, uint64_t start, uint64_t ms, uint32_t perMs, uint16_t reqCount,
                std::vector<Transfer>& keep) {
        PipeId in = rig.open(address);
        for (uint64_t done = 0; done < ms; done += 1000) {
            Transfer t;
            // Each entry gets a slot of `reqCount` bytes, and the tests find entry i of a transfer
            // at byte i * reqCount even when the device sent less. `reqCount` must therefore be at
            // least the longest packet expected.
            t.counts.assign(std::min<uint64_t>(1000, ms - done) * perMs, reqCount);
            t.bytes.assign(t.counts.size() * reqCount, 0xEE);
            keep.push_back(std::move(t));
            // Tag 1 marks these completions as reads; readFrames picks them out by it, since
            // output completions go to the same recorder.
            EXPECT_EQ(rig.bus->submitIsoc(in, keep.back().at(start + done), rec.isoc(1)), Status::Ok);
        }
    }

    // The entries of the reads completed since event `mark`, in order.
    std::vector<IsocFrame> readFrames(size_t mark) const {
        // The frames of all matching completions are joined in the order of the events, so index i
        // in the result is entry i of the whole read, across transfer borders. Events before
        // `mark` belong to earlier cases of the same test.
        std::vector<IsocFrame> out;
        std::vector<Event> events = rec.events();
        for (size_t i = mark; i < events.size(); ++i)
            if (events[i].tag == 1) out.insert(out.end(), events[i].frames.begin(), events[i].frames.end());
        return out;
    }

    // A bus frame from `frame` on where the 44.1-kHz clock's millisecond counts start their cycle.
    static uint64_t cycleStart(uint64_t frame) { return (frame / 10 + 1) * 10; }

    // A member of the fixture, so it outlives the rigs that the tests create locally and whose
    // completions it records.
    Recorder rec;
    Speed m_speed;
};

// Tests on this fixture run once per speed, with the speed handed to AudioRig as the parameter.
// They must take packet sizes and entry counts from high() and entriesPerMs() rather than fix
// them.
class OrvexAudio : public AudioRig, public ::testing::WithParamInterface<Speed> {
  protected:
    OrvexAudio() : AudioRig(GetParam()) {}
};

class HighSpeedAudio : public AudioRig {};

class FullSpeedAudio : public AudioRig {
  protected:
    FullSpeedAudio() : AudioRig(Speed::Full) {}
};

TEST(SampleClock, CountsPeriodsAtItsRateAndGoesOnAcrossChanges) {
    SampleClock c;
    c.set(44100, 0, 0);
    EXPECT_EQ(c.position(1000 * kMs), 44100u);
    // Positions are whole periods rounded down: 44.1 periods have passed after one millisecond,
    // and 44 are counted.
    EXPECT_EQ(c.position(kMs), 44u);
    c.set(44100, 100, 0);
    EXPECT_EQ(c.position(1000 * kMs), 44104u);  // 44104.41 periods
    EXPECT_EQ(c.position(100000 * kMs), 4410441u);
    // Setting the clock again from moment 0 replaces the earlier rate for the whole span. 100 ppm
    // slow gives 44095.59 periods in a second, counted as 44095.
    c.set(44100, -100, 0);
    EXPECT_EQ(c.position(1000 * kMs), 44095u);
    // A change takes effect from its moment; what passed before stays counted.
    c.set(48000, 0, 0);
    c.set(44100, 0, 500 * kMs);
    // Half a second at 48000 Hz gives 24000 periods. The rate set at 500 ms adds to that count and
    // doesn't recompute it, so one second later the position is 24000 + 44100.
    EXPECT_EQ(c.position(500 * kMs), 24000u);
    EXPECT_EQ(c.position(1500 * kMs), 24000u + 44100u);
    // Hours of machine time do not overflow.
    EXPECT_EQ(c.position(24ull * 3600 * 1000 * kMs), 24000u + 44100ull * 24 * 3600 - 22050);
    // A look back across the last change counts the time before it as it ran.
    SampleClock d;
    d.set(44100, 0, 0);
    // The faster rate holds from one second on. At 999 ms the old rate gives 44055.9, counted as
    // 44055; the second after the change adds 44108.82, counted as 44108.
    d.set(44100, 200, 1000 * kMs);
    EXPECT_EQ(d.position(999 * kMs), 44055u);
    EXPECT_EQ(d.position(1000 * kMs), 44100u);
    EXPECT_EQ(d.position(2000 * kMs), 44100u + 44108u);
}

// The host sends what its own clock counts and the device plays what its clock counts, so the FIFO
// level moves by the difference of the two. Small differences must appear as drift alone; large
// ones must reach an end of the FIFO and be counted as overruns or underruns.
TEST_P(OrvexAudio, TheOutputFifoFollowsTheDeviceClock) {
    struct Case {
        const char* name;
        int32_t devicePpm, hostPpm;
        uint64_t ms;            // at full speed; a third of it at high speed
        double driftPerSecond;  // frames
        bool underruns, overruns;
    };
    // 100 ppm of 44100 Hz is 4.41 frames a second, negative when the device plays faster than the
    // host sends. Ten percent makes a surplus or a shortage of 2646 frames in 600 ms, or of 882 in
    // the 200 ms used at high speed, enough in both cases to hit the limit of the FIFO.
    const Case cases[] = {
        {"both at the nominal rate", 0, 0, 1500, 0, false, false},
        {"host follows a fast device", 100, 100, 1500, 0, false, false},
        {"device 100 ppm fast", 100, 0, 3000, -4.41, false, false},
        {"device 100 ppm slow", -100, 0, 3000, 4.41, false, false},
        {"host 10 % fast", 0, 100000, 600, 0, false, true},
        {"host 10 % slow", 0, -100000, 600, 0, true, false},
    };
    // A packet carries 44 or 45 frames at full speed, 5 or 6 at high speed.
    const double jitter = high() ? 1.5 : 2.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t ms = high() ? c.ms / 3 : c.ms;
        OrvexOptions o;
        o.audio.clockPpm = c.devicePpm;
        auto rig = makeRig(o);
        std::vector<Transfer> keep;
        // Starting ten bus frames ahead leaves time to queue every transfer before its first frame
        // is due.
        const uint64_t start = rig->frame() + 10;
        const uint64_t sent = playOut(*rig, start, ms, c.hostPpm, keep);
        rig->toFrame(start + ms + 1);

        OrvexOutputStats s = rig->device->audio().outputStats();
        EXPECT_EQ(s.streams, 1u);
        EXPECT_EQ(s.packets, ms * entriesPerMs());
        EXPECT_EQ(s.framesReceived, sent);
        EXPECT_EQ(s.partialPackets, 0u);
        EXPECT_TRUE(s.playing);
        // Comparing the two truth values checks both directions: the cases that should run dry
        // must do so, and all others must not lose a single frame.
        EXPECT_EQ(s.underrunFrames > 0, c.underruns) << s.underrunFrames;
        EXPECT_EQ(s.overrunFrames > 0, c.overruns) << s.overrunFrames;
        // Drift is checked only when nothing was lost or filled in with silence. For a device 100
        // ppm fast the expected value is -13.23 frames after 3000 ms at full speed and -4.41 after
        // 1000 ms at high speed, give or take the size of a packet's unevenness.
        if (!c.underruns && !c.overruns) {
            EXPECT_NEAR(double(s.drift), c.driftPerSecond * double(ms) / 1000, jitter);
        }
        if (c.overruns) {
            EXPECT_GT(s.overruns, 0u);
            EXPECT_EQ(s.maxLevel, 1024u);
        }
        if (c.underruns) {
            EXPECT_GT(s.underruns, 0u);
            EXPECT_EQ(s.minLevel, 0u);
        }
    }
}

// Follows the played samples into the device's frame record and then checks that the packet
// records cover the same frames without a gap or an overlap.
TEST_P(OrvexAudio, EveryFrameReceivedIsRecordedAsItsSamples) {
    OrvexOptions o;
    o.outputPairs = high() ? 3 : 1;  // six channels at high speed, stereo at full speed
    auto rig = makeRig(o);
    const uint32_t channels = high() ? 6 : 2;
    ASSERT_EQ(rig->device->audio().outputChannels(), channels);
    std::vector<Transfer> keep;
    const uint64_t start = rig->frame() + 10;
    const uint64_t sent = playOut(*rig, start, 200, 0, keep);
    rig->toFrame(start + 201);

    OrvexReceivedFrames r = rig->device->audio().receivedFrames();
    ASSERT_EQ(r.channels, channels);
    ASSERT_EQ(r.first, 0u);
    ASSERT_EQ(r.frames(), sent);
    // The record begins at frame 0, as asserted above, so the index in the record is also the
    // host's frame number.
    for (size_t f = 0; f < r.frames(); ++f)
        for (uint32_t c = 0; c < channels; ++c) ASSERT_EQ(r.at(f, c), hostSample(f, c)) << f << "/" << c;

    // One record per packet, with its place on the bus and its frames.
    std::vector<OrvexOutputPacket> packets = rig->device->audio().outputPackets();
    ASSERT_EQ(packets.size(), 200u * entriesPerMs());
    uint64_t next = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        // At high speed eight packets share a bus frame: packet 17 belongs to frame start + 2,
        // microframe 1. At full speed the same packet belongs to frame start + 17, and its
        // microframe is 0.
        EXPECT_EQ(packets[i].frame, start + i / entriesPerMs());
        EXPECT_EQ(packets[i].microframe, high() ? i % 8 : 0);
        EXPECT_EQ(packets[i].firstFrame, next);
        // Each packet must begin where the one before ended. The sum at the end then has to equal
        // what the host sent.
        next += packets[i].frames;
    }
    EXPECT_EQ(next, sent);
}

// Records that are full keep the most recent frames, packets and OUT packets,
// also for a reader that follows them from a frame on.
TEST_P(OrvexAudio, FullRecordsKeepTheMostRecent) {
    OrvexOptions o;
    // Three separate records with three different limits. The 300 ms stream of some 13230 frames
    // overruns all of them, in 2400 packets at high speed and 300 at full speed.
    o.audio.frameRecordCapacity = 100;
    o.audio.packetRecordCapacity = 7;
    o.recordCapacity = 5;
    auto rig = makeRig(o);
    const uint32_t channels = rig->device->audio().outputChannels();
    std::vector<Transfer> keep;
    const uint64_t start = rig->frame() + 10;
    const uint64_t sent = playOut(*rig, start, 300, 0, keep);
    rig->toFrame(start + 301);

    OrvexReceivedFrames r = rig->device->audio().receivedFrames();
    ASSERT_EQ(r.first, sent - 100);
    ASSERT_EQ(r.frames(), 100u);
    for (size_t f = 0; f < r.frames(); ++f)
        for (uint32_t c = 0; c < channels; ++c) ASSERT_EQ(r.at(f, c), hostSample(r.first + f, c)) << f;
    // The starting points cover the edges: 0 lies before the oldest frame kept and is moved up to
    // sent - 100, sent - 37 gives 37 frames, and sent and sent + 5 give none but still report the
    // requested start as `first`.
    for (uint64_t from : {uint64_t(0), sent - 100, sent - 37, sent - 1, sent, sent + 5}) {
        OrvexReceivedFrames tail = rig->device->audio().receivedFramesFrom(from);
        const uint64_t first = std::max(from, sent - 100);
        EXPECT_EQ(tail.first, first) << from;
        // The condition comes before the subtraction because both values are unsigned: for sent +
        // 5 the difference would wrap to a huge count.
        ASSERT_EQ(tail.frames(), first < sent ? sent - first : 0) << from;
        for (size_t f = 0; f < tail.frames(); ++f) ASSERT_EQ(tail.at(f, 0), hostSample(first + f, 0)) << from;
    }

    const std::vector<OrvexOutputPacket> packets = rig->device->audio().outputPackets();
    const size_t entries = 300 * entriesPerMs();
    ASSERT_EQ(packets.size(), 7u);
    for (size_t i = 0; i < packets.size(); ++i) {
        // Index of the packet in the whole stream. At full speed the seven records are entries 293
        // to 299; at high speed they are 2393 to 2399, which all fall in bus frame start + 299.
        const size_t entry = entries - 7 + i;
        EXPECT_EQ(packets[i].frame, start + entry / entriesPerMs());
        if (i > 0) {
            EXPECT_EQ(packets[i].firstFrame, packets[i - 1].firstFrame + packets[i - 1].frames);
        }
    }
    EXPECT_EQ(packets.back().firstFrame + packets.back().frames, sent);
    const std::vector<OrvexOutputPacket> from = rig->device->audio().outputPacketsFrom(packets[4].firstFrame);
    // Asked from the first frame of packet 4, the record returns packets 4, 5 and 6.
    ASSERT_EQ(from.size(), 3u);
    EXPECT_EQ(from[0].firstFrame, packets[4].firstFrame);
    // ... and only what came up to a time, and only frames before an end.
    const std::vector<OrvexOutputPacket> early =
        rig->device->audio().outputPacketsFrom(packets[2].firstFrame, packets[5].timeNs);
    // Packets 2 to 5: the time limit includes the packet that arrived exactly at it. A start later
    // than that limit, as in the check after this one, gives an empty list.
    ASSERT_EQ(early.size(), 4u);
    EXPECT_EQ(early.back().firstFrame, packets[5].firstFrame);
    EXPECT_TRUE(rig->device->audio().outputPacketsFrom(packets[6].firstFrame, packets[5].timeNs).empty());
    const OrvexReceivedFrames part = rig->device->audio().receivedFramesFrom(sent - 37, sent - 7);
    // The end is exclusive: from sent - 37 up to sent - 7 makes 30 frames, the last of them sent -
    // 8. With the two bounds swapped the result must be empty and not a wrapped count.
    EXPECT_EQ(part.first, sent - 37);
    ASSERT_EQ(part.frames(), 30u);
    for (size_t f = 0; f < part.frames(); ++f) ASSERT_EQ(part.at(f, 0), hostSample(sent - 37 + f, 0));
    EXPECT_EQ(rig->device->audio().receivedFramesFrom(sent - 7, sent - 37).frames(), 0u);

    // The OUT endpoint's own record: the last five packets, byte for byte.
    const std::vector<PacketRecord> received = rig->device->received(0x01);
    ASSERT_EQ(received.size(), 5u);
    // Rebuilds the packets as they were sent. playOut packs its entries back to back, so the
    // running sum of the counts gives each packet's place; a fixed stride, as for reads, would be
    // wrong here.
    std::vector<std::vector<uint8_t>> wire;
    for (const Transfer& t : keep) {
        size_t at = 0;
        for (uint16_t n : t.counts) {
            wire.emplace_back(t.bytes.begin() + std::ptrdiff_t(at), t.bytes.begin() + std::ptrdiff_t(at + n));
            at += n;
        }
    }
    for (size_t i = 0; i < received.size(); ++i) {
        const size_t entry = wire.size() - 5 + i;
        EXPECT_EQ(received[i].frame, start + entry / entriesPerMs()) << i;
        EXPECT_EQ(received[i].bytes, wire[entry]) << i;
    }
    rig->device->clearReceived(0x01);
    EXPECT_TRUE(rig->device->received(0x01).empty());
}

TEST_P(OrvexAudio, APartialFrameAndASilentGapAreCounted) {
    auto rig = makeRig();
    PipeId out = rig->open(0x01);
    // Both sizes lie above the device's 44.1 frames a millisecond, 45 at full speed and 8 * 6 = 48
    // at high speed, so the FIFO fills slowly and doesn't run dry during the first transfer.
    const uint32_t perEntry = high() ? 6 : 45;
    // A frame is six bytes, two channels of three. `extra` lengthens only the first packet, so its
    // length is no longer a multiple of six and the packet ends in an incomplete frame.
    auto transfer = [&](uint64_t entries, size_t extra) {
        Transfer t;
        t.counts.assign(entries, uint16_t(perEntry * 6));
        t.counts[0] = uint16_t(t.counts[0] + extra);
        size_t total = 0;
        for (uint16_t n : t.counts) total += n;
        t.bytes.assign(total, 0x10);
        return t;
    };
    // 20 ms at more than the clock's rate: the FIFO starts playing.
    std::vector<Transfer> keep;
    keep.push_back(transfer(20 * entriesPerMs(), 2));  // the first packet ends in two stray bytes
    const uint64_t start = rig->frame() + 10;
    ASSERT_EQ(rig->bus->submitIsoc(out, keep.back().at(start), rec.isoc()), Status::Ok);
    rig->toFrame(start + 20);
    OrvexOutputStats before = rig->device->audio().outputStats();
    EXPECT_EQ(before.partialPackets, 1u);
    EXPECT_TRUE(before.playing);
    EXPECT_EQ(before.underrunFrames, 0u);
    // 10 ms later the stream goes on: the FIFO played the gap from what it held, then silence.
    keep.push_back(transfer(entriesPerMs(), 0));
    // Bus frames start + 20 to start + 29 carry no output, yet the device treats this as the same
    // stream: `streams` must still be 1 afterwards.
    ASSERT_EQ(rig->bus->submitIsoc(out, keep.back().at(start + 30), rec.isoc()), Status::Ok);
    rig->toFrame(start + 32);
    OrvexOutputStats after = rig->device->audio().outputStats();
    EXPECT_EQ(after.streams, 1u);
    // The last packet of the first transfer, where the gap begins. Its time and that of the next
    // packet are turned into positions of the device's clock, which gives the number of frames
    // played in between.
    const uint64_t lastNs = rig->device->audio().outputPackets()[20 * entriesPerMs() - 1].timeNs;
    const uint64_t gap = rig->device->audio().clockPosition(rig->bus->frameTimeNs(start + 30)) -
                         rig->device->audio().clockPosition(lastNs);
    // The frames still in the FIFO cover the first part of the gap and only the rest counts as
    // underrun: if 485 frames were due and 100 were held, 385 would be missing. The whole gap
    // counts as a single underrun, however many frames it lacks.
    EXPECT_EQ(after.underrunFrames, gap - before.level) << "gap " << gap;
    EXPECT_EQ(after.underruns, 1u);
    // After a longer silence the next packet begins a new stream with an empty FIFO.
    keep.push_back(transfer(entriesPerMs(), 0));
    ASSERT_EQ(rig->bus->submitIsoc(out, keep.back().at(start + 120), rec.isoc()), Status::Ok);
    rig->toFrame(start + 122);
    OrvexOutputStats later = rig->device->audio().outputStats();
    // After about 88 ms of silence the stream counts as new. One millisecond of packets, 45 or 48
    // frames, is not enough to start playing, so all of them are still in the FIFO. The long
    // silence itself adds nothing to the underrun count.
    EXPECT_EQ(later.streams, 2u);
    EXPECT_FALSE(later.playing);
    EXPECT_EQ(later.level, perEntry * entriesPerMs());
    EXPECT_EQ(later.underrunFrames, after.underrunFrames);
}

TEST_F(HighSpeedAudio, FeedbackCountsTheFramesTheDeviceConsumed) {
    struct Case {
        const char* name;
        uint8_t interval;
        int32_t ppm;
        uint8_t entryBytes;
    };
    const Case cases[] = {
        {"per millisecond", 4, 0, 3},
        {"per millisecond, device fast", 4, 100, 3},
        {"per millisecond, device slow", 4, -100, 3},
        {"per microframe", 1, 0, 3},
        {"per microframe, device fast", 1, 100, 3},
        {"a faulty 4-byte entry", 4, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexOptions o;
        o.feedbackInterval = c.interval;
        o.audio.clockPpm = c.ppm;
        o.audio.feedbackBytes = c.entryBytes;
        auto rig = makeRig(o);
        // The interval is an exponent in USB's high-speed descriptors: 1 means every microframe, 4
        // means every 2^3 = 8 microframes, which is one entry a millisecond.
        const uint32_t perMs = c.interval == 1 ? 8 : 1;
        const uint64_t start = rig->frame() + 10;
        const uint64_t ms = 1000;
        const size_t mark = rec.size();
        std::vector<Transfer> keep;
        readIn(*rig, 0x85, start, ms, perMs, 64, keep);
        rig->toFrame(start + ms + 1);

        std::vector<IsocFrame> frames = readFrames(mark);
        ASSERT_EQ(frames.size(), ms * perMs);
        uint64_t total = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i].actCount, c.entryBytes) << i;
            // Entries lie 64 bytes apart, the size requested, although the device sends only three
            // or four. The first byte alone holds the count, since 45 is the largest value
            // expected.
            const uint8_t value = keep[i / (1000 * perMs)].bytes[(i % (1000 * perMs)) * 64];
            if (perMs == 1) {
                EXPECT_TRUE(value == 44 || value == 45) << int(value);
            } else {
                EXPECT_TRUE(value == 5 || value == 6) << int(value);
            }
            total += value;
        }
        // Each entry tells the interval before it was sent: together, the clock's count.
        const OrvexAudioEngine& a = rig->device->audio();
        const uint64_t t0 = rig->bus->frameTimeNs(start), period = kFrameNs / perMs;
        // The entries' intervals join end to end, so their sum is one difference of clock
        // positions. It begins one period before the first entry and ends at the last one, because
        // an entry can only report frames already consumed.
        EXPECT_EQ(total, a.clockPosition(t0 + (ms * perMs - 1) * period) - a.clockPosition(t0 - period));
        // A difference of two rounded-down positions is less than one frame away from the exact
        // value, hence the tolerance. At 100 ppm fast the exact value is 44104.41.
        EXPECT_NEAR(double(total), 44100.0 * (1 + c.ppm * 1e-6) * ms / 1000, 1.0);
    }
}

// The length of each input packet is how the device shows its clock, and the ramp in it shows that
// no frame is missing: the frame number n runs on over all packets, so one lost frame would make
// every later sample wrong.
TEST_F(FullSpeedAudio, InputCarriesTheClocksFramesOfTheTestSignal) {
    for (int32_t ppm : {0, 100, -100}) {
        SCOPED_TRACE(ppm);
        OrvexOptions o;
        o.audio.clockPpm = ppm;
        o.audio.input = InputSignal::TestSignal;
        auto rig = makeRig(o);
        const uint64_t start = rig->frame() + 10;
        const uint64_t ms = 2000;
        const size_t mark = rec.size();
        std::vector<Transfer> keep;
        // 294 bytes have room for 49 frames of six bytes, more than the 45 a packet may carry, so
        // no packet is cut short.
        readIn(*rig, 0x84, start, ms, 1, 294, keep);
        rig->toFrame(start + ms + 1);

        std::vector<IsocFrame> frames = readFrames(mark);
        ASSERT_EQ(frames.size(), ms);
        uint64_t n = 0, longer = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const uint16_t got = frames[i].actCount;
            ASSERT_EQ(got % 6, 0) << i;
            ASSERT_TRUE(got == 44 * 6 || got == 45 * 6) << i << ": " << got;
            longer += got == 45 * 6;
            const uint8_t* p = &keep[i / 1000].bytes[(i % 1000) * 294];
            for (uint16_t f = 0; f < got / 6; ++f, ++n)
                for (uint32_t c = 0; c < 2; ++c, p += 3)
                    ASSERT_EQ(get24(p), OrvexAudioEngine::rampSample(c, n))
                        << "frame " << n << " channel " << c;
        }
        const OrvexAudioEngine& a = rig->device->audio();
        const uint64_t t0 = rig->bus->frameTimeNs(start);
        // As with feedback, a packet carries the frames of the interval before it, so the counted
        // span begins one bus frame before `start`.
        EXPECT_EQ(n, a.clockPosition(t0 + (ms - 1) * kFrameNs) - a.clockPosition(t0 - kFrameNs));
        if (ppm == 0) {
            // 2000 ms hold 88200 frames: 44 in every packet make 88000, and the other 200 need one
            // longer packet in ten. A clock off by 100 ppm moves the total by about 8.8 frames, so
            // the exact number holds only at 0 ppm.
            EXPECT_EQ(longer, ms / 10);  // 44.1 frames a millisecond
        }
        OrvexInputStats s = a.inputStats();
        EXPECT_EQ(s.framesSent, n);
        EXPECT_EQ(s.framesLost, 0u);
        EXPECT_EQ(s.framesTruncated, 0u);
    }
}

// The new rate must continue the clock's count from where it stood. If the position jumped at the
// change, the ramp would skip or repeat frames from the next packet on.
TEST_F(FullSpeedAudio, InputLosesNoFrameWhenTheDeviceClockChanges) {
    for (int32_t ppm : {145, -200}) {
        SCOPED_TRACE(ppm);
        OrvexOptions o;
        o.audio.input = InputSignal::TestSignal;
        auto rig = makeRig(o);
        const uint64_t start = rig->frame() + 10;
        const uint64_t ms = 200;
        const size_t mark = rec.size();
        std::vector<Transfer> keep;
        readIn(*rig, 0x84, start, ms, 1, 294, keep);
        // The change comes between two packets, in the middle of a frame.
        rig->toFrame(start + ms / 2);
        Clock::advance(kFrameNs / 2);
        rig->device->audio().setClockPpm(ppm);
        rig->toFrame(start + ms + 1);
        std::vector<IsocFrame> frames = readFrames(mark);
        ASSERT_EQ(frames.size(), ms);
        uint64_t n = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            // The 200 ms of reads fit in one transfer, so only the first buffer is used.
            const uint8_t* p = &keep[0].bytes[i * 294];
            for (uint16_t f = 0; f < frames[i].actCount / 6; ++f, ++n)
                for (uint32_t c = 0; c < 2; ++c, p += 3)
                    ASSERT_EQ(get24(p), OrvexAudioEngine::rampSample(c, n))
                        << "frame " << n << " channel " << c;
        }
        EXPECT_EQ(rig->device->audio().inputStats().framesLost, 0u);
    }
}

TEST_F(FullSpeedAudio, LoopbackReturnsWhatTheDevicePlayedAfterItsLatency) {
    size_t firstHeard[2] = {};
    const uint32_t latencies[2] = {0, 100};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(latencies[k]);
        OrvexOptions o;
        o.audio.input = InputSignal::Loopback;
        o.audio.loopbackLatency = latencies[k];
        auto rig = makeRig(o);
        // Both runs begin at a multiple of ten bus frames, because 44.1 frames a millisecond
        // repeat their pattern of 44 and 45 every 10 ms. Otherwise the FIFO could fill at a
        // different pace in each run, and the two start points would differ by more than the
        // latency.
        const uint64_t start = cycleStart(rig->frame() + 10);
        const size_t mark = rec.size();
        std::vector<Transfer> out, in;
        playOut(*rig, start, 500, 0, out);
        readIn(*rig, 0x84, start, 500, 1, 294, in);
        rig->toFrame(start + 501);

        std::vector<int32_t> heard;  // channel 0, channel 1, ...
        std::vector<IsocFrame> frames = readFrames(mark);
        ASSERT_EQ(frames.size(), 500u);
        for (size_t i = 0; i < frames.size(); ++i) {
            const uint8_t* p = &in[0].bytes[i * 294];
            for (uint16_t b = 0; b < frames[i].actCount; b += 3) heard.push_back(get24(p + b));
        }
        // Silence until the FIFO starts playing, then the host's frames in order.
        auto it = std::find_if(heard.begin(), heard.end(), [](int32_t v) { return v != 0; });
        ASSERT_NE(it, heard.end());
        // `heard` interleaves two channels, so half the index is the frame number. hostSample is
        // never zero, so the first non-zero value is frame 0 of what the host played.
        const size_t first = size_t(it - heard.begin()) / 2;
        firstHeard[k] = first;
        const size_t heardFrames = heard.size() / 2;
        // About 22050 frames are read in 500 ms. Demanding more than 10000 after the start keeps
        // the comparison below from passing on a handful of samples.
        ASSERT_GT(heardFrames, first + 10000);
        for (size_t f = first; f < heardFrames; ++f)
            for (uint32_t c = 0; c < 2; ++c)
                ASSERT_EQ(heard[f * 2 + c], hostSample(f - first, c)) << "frame " << f << " channel " << c;
        EXPECT_EQ(rig->device->audio().outputStats().underrunFrames, 0u);
    }
    // The time the FIFO needs before it plays is the same in both runs and cancels out; what
    // remains is the 100 frames of configured latency.
    EXPECT_EQ(firstHeard[1] - firstHeard[0], latencies[1]);
}

TEST_P(OrvexAudio, TheInputSelectRegisterChoosesSixteenOrThirtyTwoBulkSlots) {
    auto rig = makeRig();
    EXPECT_EQ(rig->device->state().bulkInputSlots(), 32u);  // register 0x02 at power-on
    ASSERT_EQ(rig->request({0x40, 0x49, 0x32, 0, 0}).status, Status::Ok);
    // The two values written here, 0x32 and 0x12, differ only in bit 0x20, yet give 16 and 32
    // slots. The register must return the written byte unchanged, and only the low byte of 0xFF12
    // is kept.
    EXPECT_EQ(rig->device->state().inputSelect, 0x32);
    EXPECT_EQ(rig->device->state().bulkInputSlots(), 16u);
    ASSERT_EQ(rig->request({0x40, 0x49, 0xFF12, 0, 0}).status,
              Status::Ok);  // sign-extended as the driver sends it
    EXPECT_EQ(rig->device->state().inputSelect, 0x12);
    EXPECT_EQ(rig->device->state().bulkInputSlots(), 32u);
}

// ---- bit-plane blocks

// Where the worked mapping puts single bits: (slots, slot, 24-bit value, block byte, its value).
TEST(OrvexBitPlane, InputBlocksPutEachSlotsBitsWhereTheLayoutSays) {
    struct Case {
        unsigned slots;
        uint32_t slot;
        int32_t value;
        size_t byte;
        uint8_t expected;
    };
    // Within a frame the even slots come first and the odd ones in the second half, most
    // significant bit first; slot / 2 picks the bit position. Slot 15 of 16, lowest bit: 32 + 23 =
    // byte 55, bit 7. With 32 slots each bit takes two bytes, so slot 31 lands at 64 + 46 + 1 =
    // byte 111, bit 7.
    const Case cases[] = {
        {16, 0, -0x800000, 0, 0x01},  // the sign bit of slot 0: frame byte 0 bit 0
        {16, 1, -0x800000, 32, 0x01}, {16, 14, 1, 23, 0x80},
        {16, 15, 1, 55, 0x80},        {16, 6, 0x400000, 1, 0x08},    // bit 22 of slot 6: frame byte 1 bit 3
        {32, 0, -0x800000, 0, 0x01},  {32, 16, -0x800000, 1, 0x01},  // word 0 bit 8
        {32, 31, 1, 111, 0x80},       {32, 1, 1, 64 + 46, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slots) + " slots, slot " + std::to_string(c.slot));
        std::vector<int32_t> samples(size_t(bulkInFrames(c.slots)) * c.slots, 0);
        samples[c.slot] = c.value;  // frame 0
        uint8_t block[kBulkBlockBytes];
        // The block starts out filled with 0xEE so that bytes the writer fails to clear are
        // noticed: apart from the one expected bit, everything must read zero.
        std::memset(block, 0xEE, sizeof block);
        writeBulkInBlock(block, c.slots, samples.data(), c.slots);
        for (size_t i = 0; i < sizeof block; ++i) ASSERT_EQ(block[i], i == c.byte ? c.expected : 0) << i;
    }
}

TEST(OrvexBitPlane, BlocksCarryEverySampleBothWays) {
    uint32_t seed = 7;
    auto next = [&seed] {
        // A simple generator with a fixed start, so every run tests the same samples. The unsigned
        // arithmetic wraps by definition, and the shift below drops the lowest four bits, which
        // repeat after at most 16 steps in a generator of this kind.
        seed = seed * 1103515245u + 12345u;
        return signExtend24(seed >> 4);
    };
    for (unsigned slots : {16u, 32u})
        for (uint32_t channels : {2u, 16u, slots}) {
            SCOPED_TRACE(std::to_string(slots) + "/" + std::to_string(channels));
            std::vector<int32_t> in(size_t(bulkInFrames(slots)) * channels), out(in.size());
            for (int32_t& v : in) v = next();
            uint8_t block[kBulkBlockBytes];
            writeBulkInBlock(block, slots, in.data(), channels);
            readBulkInBlock(block, slots, out.data(), channels);
            EXPECT_EQ(out, in);
            // The last 8 bytes are never audio: never the driver's sentinels.
            for (size_t i = kBulkBlockBytes - 8; i < kBulkBlockBytes; ++i) EXPECT_EQ(block[i], 0);
        }
    for (uint32_t channels : {2u, 8u, 16u}) {
        std::vector<int32_t> in(size_t(kBulkOutFrames) * channels), out(in.size());
        for (int32_t& v : in) v = next();
        uint8_t block[kBulkBlockBytes];
        writeBulkOutBlock(block, in.data(), channels);
        readBulkOutBlock(block, out.data(), channels);
        EXPECT_EQ(out, in);
    }
    // Slot 15's least significant bit of frame 9 is the output block's byte 479 bit 7.
    std::vector<int32_t> one(size_t(kBulkOutFrames) * 16, 0);
    // An output frame takes 48 bytes, with the odd slots 24 bytes in: 9 * 48 + 24 + 23 = 479, and
    // slot 15 is the eighth odd slot, so bit 7.
    one[9 * 16 + 15] = 1;
    uint8_t block[kBulkBlockBytes] = {};
    writeBulkOutBlock(block, one.data(), 16);
    for (size_t i = 0; i < kBulkOutMidiByte; ++i) ASSERT_EQ(block[i], i == 479 ? 0x80 : 0) << i;
}

// Every bit where the layout says, bit by bit: input blocks of both slot
// counts and output blocks, for channel counts below, at and above the slots.
TEST(OrvexBitPlane, EveryBitOfEverySlotLandsWhereTheLayoutSays) {
    uint32_t seed = 11;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return signExtend24(seed >> 4);
    };
    // The layout is written out here as plain numbers and applied bit by bit, apart from the
    // functions under test, so a mistake made the same way in writer and reader can't cancel out.
    struct Layout {
        bool input;
        unsigned slots;
        uint32_t frames;
        size_t frameBytes;
        size_t oddOffset;  // where the odd slots' units begin in a frame
        unsigned unitBytes;
    };
    const Layout layouts[] = {
        {true, 16, bulkInFrames(16), 64, 32, 1},
        {true, 32, bulkInFrames(32), 128, 64, 2},
        {false, 16, kBulkOutFrames, 48, 24, 1},
    };
    for (const Layout& l : layouts)
        for (uint32_t channels : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 40u}) {
            // Output is tried with at most 16 channels, the number of its slots; counts above the
            // slots are tried on input only.
            if (!l.input && channels > 16) continue;
            SCOPED_TRACE(std::string(l.input ? "input " : "output ") + std::to_string(l.slots) + " slots, " +
                         std::to_string(channels) + " channels");
            std::vector<int32_t> in(size_t(l.frames) * channels);
            for (int32_t& v : in) v = next();
            uint8_t block[kBulkBlockBytes];
            std::memset(block, 0xEE, sizeof block);
            if (l.input)
                writeBulkInBlock(block, l.slots, in.data(), channels);
            else
                writeBulkOutBlock(block, in.data(), channels);
            // An output block is compared only up to its MIDI byte, as that byte and what follows
            // it are not audio.
            std::vector<uint8_t> expected(l.input ? kBulkBlockBytes : kBulkOutMidiByte, 0);
            for (uint32_t f = 0; f < l.frames; ++f)
                for (uint32_t slot = 0; slot < std::min(channels, l.slots); ++slot)
                    for (unsigned bit = 0; bit < 24; ++bit) {
                        if (!((uint32_t(in[size_t(f) * channels + slot]) >> (23 - bit)) & 1u)) continue;
                        const unsigned lane = slot / 2;
                        // Worked example with 32 slots: slot 19 is odd and its lane is 9, so bit 2
                        // from the top has its unit at 64 + 2 * 2 = 68. Lane 9 lies in the unit's
                        // second byte, so the bit is byte 69, value 0x02.
                        const size_t unit =
                            f * l.frameBytes + (slot % 2 ? l.oddOffset : 0) + size_t(bit) * l.unitBytes;
                        expected[unit + lane / 8] |= uint8_t(1u << (lane % 8));
                    }
            ASSERT_EQ(std::vector<uint8_t>(block, block + expected.size()), expected);
            // The filler shows that the reader writes every channel: channels beyond the slots
            // have no bits in the block and must come back as 0, not as 0x7777.
            std::vector<int32_t> out(in.size(), 0x7777);
            if (l.input)
                readBulkInBlock(block, l.slots, out.data(), channels);
            else
                readBulkOutBlock(block, out.data(), channels);
            for (uint32_t f = 0; f < l.frames; ++f)
                for (uint32_t c = 0; c < channels; ++c)
                    ASSERT_EQ(out[size_t(f) * channels + c], c < l.slots ? in[size_t(f) * channels + c] : 0)
                        << "frame " << f << " channel " << c;
        }
}

// ---- bulk input (high speed)

class BulkAudio : public AudioRig {
  protected:
    // Sets the input-select register for `slots` as the driver does.
    static void selectSlots(Rig& rig, unsigned slots) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on with the old slot count. The check of bulkInputSlots below makes the cause visible in
        // the log.
        ASSERT_EQ(rig.request({0x40, 0x49, uint16_t(slots == 16 ? 0x32 : 0x12), 0, 0}).status, Status::Ok);
        ASSERT_EQ(rig.device->state().bulkInputSlots(), slots);
    }
    // The frames of `blocks` blocks of `data`, `channels` per frame.
    static std::vector<int32_t> decode(const std::vector<uint8_t>& data, size_t blocks, unsigned slots,
                                       uint32_t channels) {
        const uint32_t frames = bulkInFrames(slots);
        // The result has `channels` values per frame even when the block has fewer or more slots,
        // so callers index it as frame * channels + channel.
        std::vector<int32_t> out(blocks * frames * channels);
        for (size_t b = 0; b < blocks; ++b)
            readBulkInBlock(&data[b * kBulkBlockBytes], slots, &out[b * frames * channels], channels);
        return out;
    }
};

TEST_F(BulkAudio, InputBlocksCarryTheTestSignalOnTheDeviceClock) {
    struct Case {
        unsigned slots;
        uint8_t pairs;
        int32_t ppm;
    };
    for (const Case& c : {Case{16, 1, 0}, Case{16, 8, 50}, Case{32, 1, 0}, Case{32, 16, -50}}) {
        SCOPED_TRACE(std::to_string(c.slots) + " slots, " + std::to_string(c.pairs * 2) + " channels, " +
                     std::to_string(c.ppm) + " ppm");
        OrvexOptions o;
        o.inputPairs = c.pairs;
        o.audio.clockPpm = c.ppm;
        o.audio.input = InputSignal::TestSignal;
        auto rig = makeRig(o);
        selectSlots(*rig, c.slots);
        const uint32_t channels = 2u * c.pairs;
        PipeId in = rig->open(0x84);
        const size_t mark = rec.size();
        // Each read takes 64 blocks of 512 bytes. All three are submitted before time advances, so
        // the device has a read to fill throughout.
        std::vector<std::vector<uint8_t>> reads(3, std::vector<uint8_t>(32768, 0xAA));
        const uint64_t t0 = Clock::now();
        for (auto& r : reads)
            ASSERT_EQ(rig->bus->submitData(in, DataTransfer{r.data(), 32768, 0, 0}, rec.data()), Status::Ok);
        // With 16 slots the three reads need 3 * 512 = 1536 frames, about 34.8 ms at 44.1 kHz;
        // with 32 slots a block holds fewer frames. 60 ms is enough for both.
        rig->frames(60);
        const std::vector<Event> events = rec.events();
        std::vector<Event> done(events.begin() + std::ptrdiff_t(mark), events.end());
        ASSERT_EQ(done.size(), 3u);
        const OrvexAudioEngine& a = rig->device->audio();
        const uint64_t start = a.inputStats().streamStart;
        const uint32_t perTransfer = 64 * bulkInFrames(c.slots);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(done[k].actual, 32768u);
            // Each transfer ends when the clock has counted its last frame (at the next microframe).
            const uint64_t lastFrameAt = [&] {
                uint64_t lo = t0, hi = t0 + 100 * kMs;
                // Bisects machine time for the first nanosecond at which the clock has counted the
                // transfer's last frame; this works because the position never goes back. With 16
                // slots the first transfer needs 512 frames, about 11.6 ms after the stream began.
                while (lo < hi) {
                    const uint64_t mid = (lo + hi) / 2;
                    if (a.clockPosition(mid) >= start + (k + 1) * perTransfer)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                return lo;
            }();
            EXPECT_GE(done[k].atNs, lastFrameAt);
            // Two microframes, 250 µs, are allowed for the bus to fetch the last block once its
            // frames exist. Finishing before that moment would mean the device sent frames its
            // clock had not yet produced.
            EXPECT_LT(done[k].atNs, lastFrameAt + 2 * kMicroframeNs);
            std::vector<int32_t> frames = decode(reads[k], 64, c.slots, channels);
            for (uint32_t f = 0; f < perTransfer; ++f)
                for (uint32_t ch = 0; ch < std::min(channels, c.slots); ++ch)
                    ASSERT_EQ(frames[f * channels + ch],
                              OrvexAudioEngine::rampSample(ch, k * perTransfer + f))
                        << "transfer " << k << " frame " << f << " channel " << ch;
        }
        // The clock ran on after the third transfer, but only frames that a read took count as
        // sent, and those still waiting must not count as lost.
        EXPECT_EQ(a.inputStats().framesSent, 3u * perTransfer);
        EXPECT_EQ(a.inputStats().framesLost, 0u);
    }
}

// A host that stops asking finds the frames waiting, up to what the device keeps.
TEST_F(BulkAudio, InputWaitsForTheHostUpToItsBacklog) {
    OrvexOptions o;
    o.audio.input = InputSignal::TestSignal;
    // Enough for the 30 ms pause below, about 1323 frames, and too little for the 100 ms one,
    // about 4410. So one test sees both a pause without loss and one with loss.
    o.audio.bulkInBacklogFrames = 2048;
    auto rig = makeRig(o);
    selectSlots(*rig, 16);
    PipeId in = rig->open(0x84);
    std::vector<uint8_t> a(32768), b(32768), c(32768);
    ASSERT_EQ(rig->bus->submitData(in, DataTransfer{a.data(), 32768, 0, 0}, rec.data(1)), Status::Ok);
    rig->frames(20);
    ASSERT_EQ(rec.size(), 1u);
    // 30 ms without a read: 1323 frames wait; the next read takes them at once.
    rig->frames(30);
    const uint64_t asked = Clock::now();
    ASSERT_EQ(rig->bus->submitData(in, DataTransfer{b.data(), 32768, 0, 0}, rec.data(2)), Status::Ok);
    rig->frames(3);
    ASSERT_EQ(rec.size(), 2u);
    // At the device's clock 512 frames take about 11.6 ms. Finishing within a millisecond shows
    // that they came from the backlog.
    EXPECT_LT(rec.events()[1].atNs - asked, 1 * kMs);
    std::vector<int32_t> frames = decode(b, 64, 16, 2);
    // The first read took ramp frames 0 to 511, so this one must go on at 512.
    for (uint32_t f = 0; f < 512; ++f)
        ASSERT_EQ(frames[f * 2], OrvexAudioEngine::rampSample(0, 512 + f)) << f;
    EXPECT_EQ(rig->device->audio().inputStats().framesLost, 0u);
    // 100 ms without one: beyond the backlog the oldest frames are gone.
    rig->frames(100);
    const uint64_t before = rig->device->audio().clockPosition(Clock::now());
    ASSERT_EQ(rig->bus->submitData(in, DataTransfer{c.data(), 32768, 0, 0}, rec.data(3)), Status::Ok);
    rig->frames(3);
    ASSERT_EQ(rec.size(), 3u);
    const OrvexInputStats s = rig->device->audio().inputStats();
    EXPECT_GT(s.framesLost, 0u);
    frames = decode(c, 64, 16, 2);
    // The first two reads took 1024 frames, and the lost ones come right after them. `streamStart`
    // cancels out in the comparison, so the third read must begin at ramp frame 1024 + framesLost:
    // the oldest waiting frames are dropped, not the newest.
    const uint64_t first = s.streamStart + 1024 + s.framesLost;
    EXPECT_GE(before - s.streamStart - 1024, 2048u);
    for (uint32_t f = 0; f < 512; ++f)
        ASSERT_EQ(frames[f * 2], OrvexAudioEngine::rampSample(0, first - s.streamStart + f)) << f;
}

TEST_F(BulkAudio, LoopbackBringsThePlayedFramesBackInBlocks) {
    OrvexOptions o;
    o.audio.input = InputSignal::Loopback;
    o.audio.loopbackLatency = 40;
    auto rig = makeRig(o);
    selectSlots(*rig, 16);
    const uint64_t start = cycleStart(rig->frame() + 10);
    std::vector<Transfer> out;
    playOut(*rig, start, 200, 0, out);
    // The bulk reads are submitted only when output begins, so the input stream starts together
    // with it and its first frames are the silence before the FIFO plays.
    rig->toFrame(start);
    PipeId in = rig->open(0x84);
    // Twelve reads of 512 frames make 6144 frames, about 139 ms, so all of them end well inside
    // the 200 ms of output and none meets the silence after it.
    std::vector<std::vector<uint8_t>> reads(12, std::vector<uint8_t>(32768));
    const size_t mark = rec.size();
    for (auto& r : reads)
        ASSERT_EQ(rig->bus->submitData(in, DataTransfer{r.data(), 32768, 0, 0}, rec.data(1)), Status::Ok);
    rig->toFrame(start + 200);
    const std::vector<Event> events = rec.events();
    // Output completions land in the same recorder, so only events with the reads' tag are
    // counted.
    ASSERT_EQ(std::count_if(events.begin() + std::ptrdiff_t(mark), events.end(),
                            [](const Event& e) { return e.tag == 1; }),
              12);
    std::vector<int32_t> heard;
    for (auto& r : reads) {
        std::vector<int32_t> f = decode(r, 64, 16, 2);
        heard.insert(heard.end(), f.begin(), f.end());
    }
    auto it = std::find_if(heard.begin(), heard.end(), [](int32_t v) { return v != 0; });
    ASSERT_NE(it, heard.end());
    const size_t first = size_t(it - heard.begin()) / 2;
    for (size_t f = first; f < heard.size() / 2; ++f)
        for (uint32_t c = 0; c < 2; ++c)
            ASSERT_EQ(heard[f * 2 + c], hostSample(f - first, c)) << "frame " << f << " channel " << c;
}

// ---- bulk output (the bulk family, high speed)

TEST_F(BulkAudio, TheBulkFamilyPlaysBulkBlocksAtItsClockAndTakesTheirMidiBytes) {
    OrvexOptions o = OrvexOptions::bulkFamily();
    o.audio.clockPpm = 50;
    auto rig = makeRig(o);
    EXPECT_EQ(OrvexDevice::roleOf(0x05, Speed::High, true), EndpointRole::AudioOutBulk);
    ASSERT_EQ(rig->config.anyEndpoint(0x01), nullptr);  // no isochronous output
    PipeId out = rig->open(0x05);
    const uint32_t channels = 2;
    std::vector<std::vector<uint8_t>> writes(4, std::vector<uint8_t>(32768));
    uint64_t frame = 0;
    for (size_t k = 0; k < writes.size(); ++k)
        for (size_t b = 0; b < 64; ++b, frame += kBulkOutFrames) {
            std::vector<int32_t> samples(kBulkOutFrames * channels);
            for (uint32_t f = 0; f < kBulkOutFrames; ++f)
                for (uint32_t c = 0; c < channels; ++c) samples[f * channels + c] = hostSample(frame + f, c);
            uint8_t* block = &writes[k][b * kBulkBlockBytes];
            writeBulkOutBlock(block, samples.data(), channels);
            // Only block 5 of the first write carries a real MIDI byte. The 0xFD in all other
            // blocks must count as no data: the device's MIDI side is expected to hold the single
            // byte 0x90 at the end.
            block[kBulkOutMidiByte] = b == 5 && k == 0 ? 0x90 : 0xFD;
            block[kBulkOutControlPortByte] = 0xFF;
        }
    const uint64_t t0 = Clock::now();
    for (auto& w : writes)
        ASSERT_EQ(rig->bus->submitData(out, DataTransfer{w.data(), 32768, 0, 0}, rec.data()), Status::Ok);
    rig->frames(80);
    ASSERT_EQ(rec.size(), 4u);
    // The device takes the blocks as its clock plays them, a FIFO ahead.
    const OrvexAudioEngine& a = rig->device->audio();
    const uint64_t last = rec.events()[3].atNs;
    const uint64_t played = a.clockPosition(last) - a.clockPosition(t0);
    // A bulk pipe has no schedule of its own, so the pace must come from the device taking blocks
    // only as it has room. When the last write completes, up to a FIFO's worth of its frames plus
    // one block may still be unplayed, which is the tolerance here.
    EXPECT_NEAR(double(played), double(frame), double(o.audio.bulkOutFifoFrames + kBulkOutFrames));
    OrvexReceivedFrames r = a.receivedFrames();
    ASSERT_EQ(r.frames(), frame);
    for (size_t f = 0; f < frame; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            ASSERT_EQ(r.at(f, c), hostSample(f, c)) << "frame " << f << " channel " << c;
    // All frames arrived in order, and none was pushed out of a full FIFO: the device holds the
    // host back instead of dropping data.
    EXPECT_EQ(a.outputStats().overrunFrames, 0u);
    EXPECT_EQ(rig->device->midi().receivedBytes(), std::vector<uint8_t>{0x90});
}

// Only the parameterized fixture needs this; every TEST_P on OrvexAudio runs once at high and once
// at full speed, with speedLabel supplying the name of each variant.
INSTANTIATE_TEST_SUITE_P(Speeds, OrvexAudio, ::testing::Values(Speed::High, Speed::Full), speedLabel);

}  // namespace
}  // namespace simtest
