// The simulated Orvex's MIDI port behind its vendor transport, driven
// straight from the host controller: what it takes from the MIDI OUT
// endpoint, and the packets it sends on the MIDI IN endpoint (its loopback,
// a scripted source, raw packets a test queues).
#include <sim/device/OrvexMidi.h>

#include "BusRig.h"

namespace simtest {
namespace {

// Runs at both speeds with one OUT and one IN pipe open. Reads are left in flight and report to
// the recorder under the index of their buffer.
class OrvexMidiPort : public ::testing::TestWithParam<Speed> {
  protected:
    void SetUp() override {
        RigOptions o;
        o.speed = GetParam();
        rig = std::make_unique<Rig>(o);
        rig->configure();
        out = rig->open(0x02);
        in = rig->open(0x83);
        // Packet length in bytes. The last one is the control port byte, so a packet carries up to
        // 41 MIDI bytes at high speed and 8 at full speed.
        L = GetParam() == Speed::High ? 42 : 9;
    }
    // Reads may still be in flight with pointers into buffers and rec. Members are destroyed last
    // to first, which would free the buffers before the rig, so the rig is taken down here.
    void TearDown() override { rig.reset(); }

    // One host packet in the transport's layout.
    std::vector<uint8_t> packet(std::vector<uint8_t> midi, uint8_t cport) const {
        // 0xFD fills the space behind the MIDI bytes. Give at most L - 1 of them: anything longer
        // is cut, and the last place is overwritten below.
        midi.resize(L, 0xFD);
        midi[L - 1] = cport;
        return midi;
    }
    void write(std::vector<uint8_t> bytes) {
        ASSERT_EQ(rig->bus->data(out, DataTransfer{bytes.data(), uint32_t(bytes.size()), 500, 500}).status,
                  Status::Ok);
    }
    // One read of L bytes, left in flight; its buffer stays with the test.
    size_t read() {
        // Each buffer is allocated separately, so its address stays valid for the bus while the
        // list grows.
        buffers.push_back(std::make_unique<std::vector<uint8_t>>(L, 0));
        // Both time-outs are 0, so the read waits until the device has something to send.
        EXPECT_EQ(rig->bus->submitData(in, DataTransfer{buffers.back()->data(), uint32_t(L), 0, 0},
                                       rec.data(int(buffers.size() - 1))),
                  Status::Ok);
        return buffers.size() - 1;
    }
    std::vector<uint8_t> got(size_t i) const {
        for (const Event& e : rec.events())
            if (e.tag == int(i)) return {buffers[i]->begin(), buffers[i]->begin() + e.actual};
        // Empty means the read has not completed yet, or completed without data.
        return {};
    }

    Recorder rec;
    std::unique_ptr<Rig> rig;
    PipeId out = kNoPipe, in = kNoPipe;
    size_t L = 42;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
};

INSTANTIATE_TEST_SUITE_P(Speeds, OrvexMidiPort, testing::Values(Speed::High, Speed::Full), speedLabel);

TEST_P(OrvexMidiPort, OutPacketsGiveTheirMidiAndControlPortBytes) {
    write(packet({0x90, 0x3C, 0x40}, 0xE0));
    // A packet of nothing but filling adds no MIDI bytes, yet its control port byte is still
    // recorded.
    write(packet({}, 0x10));
    write(packet({0xF8}, 0x11));
    OrvexMidi& midi = rig->device->midi();
    EXPECT_EQ(midi.receivedBytes(), (std::vector<uint8_t>{0x90, 0x3C, 0x40, 0xF8}));
    EXPECT_EQ(midi.controlPortBytes(), (std::vector<uint8_t>{0xE0, 0x10, 0x11}));
    EXPECT_EQ(rig->device->received(0x02).size(), 3u) << "the raw packets are kept too";
    EXPECT_EQ(midi.pendingInput(), 0u) << "no loopback unless asked";
}

TEST_P(OrvexMidiPort, TheLoopbackSendsWhatCameInPacketsOfTheSameLayout) {
    OrvexMidi& midi = rig->device->midi();
    midi.setLoopback(true);
    midi.setControlPortByte(0x42);
    const size_t first = read();
    rig->frames(5);
    EXPECT_TRUE(rec.events().empty()) << "nothing to send: the read waits";
    // More than one packet holds.
    std::vector<uint8_t> bytes(L + 3);
    // Keeps the data below 0x80 so that none of it can equal the 0xFD filling.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i & 0x7F);
    for (size_t at = 0; at < bytes.size(); at += L - 1) {
        std::vector<uint8_t> part(bytes.begin() + std::ptrdiff_t(at),
                                  bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), at + L - 1)));
        write(packet(part, 0xE0));
    }
    const size_t second = read();
    rig->frames(5);
    const auto a = got(first), b = got(second);
    ASSERT_EQ(a.size(), L);
    ASSERT_EQ(b.size(), L);
    EXPECT_EQ(a.back(), 0x42);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end() - 1),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(L - 1)));
    // Three bytes more than a packet's length leaves four for the second one: at high speed 45 =
    // 41 + 4. They fill b[0] to b[3], and the filling starts at b[4].
    EXPECT_EQ(b[0], bytes[L - 1]);
    EXPECT_EQ(b[4], 0xFD);
    EXPECT_EQ(midi.sentBytes(), bytes);
}

TEST_P(OrvexMidiPort, AScriptedSourcePlaysAtItsTimeAfterQueuedRawPackets) {
    const uint64_t due = Clock::now() + 10 * kNsPerMs;
    rig->device->playMidi({0xB0, 0x07, 0x64}, due);
    // Queued after the MIDI but sent first, since the MIDI is not due yet. It arrives as its bare
    // two bytes, without filling or control port byte.
    rig->device->queueInPacket(0x83, {0x01, 0x02});
    const size_t raw = read(), played = read();
    rig->frames(3);
    EXPECT_EQ(got(raw), (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_TRUE(got(played).empty()) << "not due yet";
    // With the 3 frames above this makes 15 ms, past the 10 ms at which the source is due.
    rig->frames(12);
    const auto p = got(played);
    ASSERT_EQ(p.size(), L);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 3), (std::vector<uint8_t>{0xB0, 0x07, 0x64}));
    // Counts MIDI bytes, not packets; the two raw bytes are not among them.
    ASSERT_EQ(rig->device->midi().sent().size(), 3u);
    EXPECT_GE(rig->device->midi().sent()[0].timeNs, due);
}

}  // namespace
}  // namespace simtest
