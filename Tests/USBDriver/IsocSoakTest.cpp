// The high-speed milestone, a simulated minute: isochronous output with its
// feedback, no late completion, every packet what the frame lists said, and
// the device's FIFO where it started, with the device's clock on time, 100
// ppm fast and 100 ppm slow. Labelled `soak`: scripts/test.sh leaves it out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "IsocStreamFixture.h"

namespace {

class Milestone : public IsocStreamFixture, public ::testing::WithParamInterface<int32_t> {};

TEST_P(Milestone, AMinuteOfHighSpeedOutputWithFeedback) {
    const int32_t ppm = GetParam();
    const auto wallStart = std::chrono::steady_clock::now();
    configure();
    m_orvex->audio().setClockPpm(ppm);
    startStream();
    ASSERT_TRUE(device->m_bStreamingStarted);
    size_t checked = 0;
    uint64_t frames = 0;
    for (int second = 0; second < 60; ++second) {
        runPolling(1000);
        std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
        m_orvex->audio().clearRecords();
        ASSERT_EQ(writes.check(packets, true), packets.size()) << "second " << second;
        checked += packets.size();
        for (const sim::OrvexOutputPacket& p : packets) frames += p.frames;
        if (!packets.empty()) writes.forgetBefore(uint32_t(packets.back().frame) - 16);
        ASSERT_FALSE(logged("to late")) << "second " << second;
        ASSERT_EQ(brokenStreams(), 0u);
    }
    const sim::OrvexOutputStats st = m_orvex->audio().outputStats();
    EXPECT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(st.streams, 1u);
    EXPECT_EQ(st.underruns + st.overruns, 0u);
    EXPECT_EQ(st.partialPackets, 0u);
    EXPECT_GT(st.minLevel, 0u);
    EXPECT_LT(st.maxLevel, 1024u);
    EXPECT_LE(std::abs(st.drift), 8) << "without feedback the FIFO would have moved by 265 frames";
    EXPECT_EQ(frames, st.framesReceived);
    EXPECT_GE(checked, 59u * 8000u);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf(
        "[ milestone ] %+d ppm: %zu packets, %llu frames, FIFO start %u min %u max %u drift %lld, "
        "%.1f s wall for 60 s simulated\n",
        ppm, checked, static_cast<unsigned long long>(frames), st.startLevel, st.minLevel, st.maxLevel,
        static_cast<long long>(st.drift), wall);
}

INSTANTIATE_TEST_SUITE_P(DeviceClock, Milestone, ::testing::Values(0, 100, -100));

}  // namespace
