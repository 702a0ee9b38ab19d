// The loopback milestone: a client's ramp goes out on isochronous OUT,
// through the device's loopback, back on bulk IN as bit-plane blocks (high
// speed) or on isochronous IN (full speed), through the decoder into the
// input ring, and a second client reads it back, every sample, after the
// round-trip latency; the input ring's time stamps follow the device's
// clock. At high speed at 44100 and 96000 Hz, at full speed at 44100 Hz,
// and with the device's clock 50 ppm off. Ten minutes of it are the soak.
#include "LoopbackFixture.h"

namespace {

class Loopback : public LoopbackFixture {};

TEST_P(Loopback, TheRampComesBackBitExactAfterTheLatency) {
    const LoopbackCase& c = GetParam();
    if (c.wrap) {
        // The stream started where the case says: its start's log line
        // gives the low word of its first transfers' frame.
        const auto lines = sim::KernelLog::linesContaining("uNextFrame=");
        ASSERT_EQ(lines.size(), 1u);
        const uint32_t first = uint32_t(std::stol(lines[0].substr(lines[0].find('=') + 1)));
        EXPECT_NEAR(int32_t(uint32_t(c.wrap) - (first - 50)), int32_t(c.toWrap), 3) << lines[0];
    }
    loop(uint64_t(c.seconds) * 1000);
    std::printf("[ loopback  ] %s: %s\n", c.name, summary().c_str());

    ASSERT_TRUE(check.heard());
    EXPECT_EQ(check.errors(), 0u) << "first at input position " << check.firstError();
    EXPECT_EQ(check.noise(), 0u);
    EXPECT_EQ(overruns, 0u);
    // Nearly all the time's frames were compared: only the latency is missing.
    const double expected = double(c.rate) * (1 + c.ppm * 1e-6) * c.seconds * 2;
    EXPECT_GT(double(check.compared()), expected - 2.0 * c.rate * 0.2);
    // The round trip: the write-ahead is not in it; the device's FIFO and
    // its loopback latency are, with the transfers on both sides (at high
    // speed also the 50 bus frames the first write starts ahead of the
    // bulk reads, which start at once).
    const int64_t latency = check.latencyFrames(*player);
    EXPECT_GT(latency, int64_t(kDeviceLatency));
    EXPECT_LT(latency, int64_t(c.rate / 10));  // under 100 ms
    // Sample time against host time: within one block (a microframe at the
    // least, the bus's own step) of the device's clock, always after it.
    ASSERT_GT(stamps.checked, 10u);
    const uint32_t framesPerBlock = c.fullSpeed ? c.rate / 1000 + 1 : 8;
    const int64_t blockNs = std::max<int64_t>(int64_t(framesPerBlock) * 1000000000 / c.rate, 125000);
    EXPECT_GE(stamps.minNs, 0);
    EXPECT_LT(stamps.maxNs - stamps.minNs, blockNs);
    EXPECT_EQ(changes->countOf(STC_STREAM_BROKEN), 0u);
    const sim::OrvexOutputStats out = m_orvex->audio().outputStats();
    EXPECT_EQ(out.underruns, 0u);
    EXPECT_EQ(out.overruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Milestone, Loopback,
                         ::testing::Values(LoopbackCase{"HighSpeed44100", false, 44100, 0, 4},
                                           LoopbackCase{"HighSpeed96000", false, 96000, 0, 3},
                                           LoopbackCase{"FullSpeed44100", true, 44100, 0, 4},
                                           LoopbackCase{"HighSpeedClock50ppmFast", false, 44100, 50, 6},
                                           LoopbackCase{"HighSpeedClock50ppmSlow", false, 44100, -50, 6}),
                         loopbackName);

// Long uptime: the bus frame number passes 2^31 (some 25 days after the
// controller started) and 2^32 (some 50 days) while the stream runs, between
// the stream's start and its first transfers, or before the stream starts.
INSTANTIATE_TEST_SUITE_P(
    LongUptime, Loopback,
    ::testing::Values(LoopbackCase{"HighSpeedCrosses2p31", false, 44100, 0, 3, 1ull << 31, 1000},
                      LoopbackCase{"HighSpeedFirstTransfersAcross2p31", false, 44100, 0, 3, 1ull << 31, 25},
                      LoopbackCase{"HighSpeedStartsAfter2p31", false, 44100, 0, 3, 1ull << 31, -1000},
                      LoopbackCase{"HighSpeedCrosses2p32", false, 44100, 0, 3, 1ull << 32, 1000},
                      LoopbackCase{"HighSpeedFirstTransfersAcross2p32", false, 44100, 0, 3, 1ull << 32, 25},
                      LoopbackCase{"HighSpeedStartsAfter2p32", false, 44100, 0, 3, 1ull << 32, -1000},
                      LoopbackCase{"FullSpeedCrosses2p31", true, 44100, 0, 3, 1ull << 31, 1000},
                      LoopbackCase{"FullSpeedFirstTransfersAcross2p31", true, 44100, 0, 3, 1ull << 31, 25},
                      LoopbackCase{"FullSpeedStartsAfter2p31", true, 44100, 0, 3, 1ull << 31, -1000},
                      LoopbackCase{"FullSpeedCrosses2p32", true, 44100, 0, 3, 1ull << 32, 1000},
                      LoopbackCase{"FullSpeedFirstTransfersAcross2p32", true, 44100, 0, 3, 1ull << 32, 25},
                      LoopbackCase{"FullSpeedStartsAfter2p32", true, 44100, 0, 3, 1ull << 32, -1000}),
    loopbackName);

}  // namespace
