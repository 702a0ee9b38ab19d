// The loopback milestone's soak: ten simulated minutes at high speed with
// the device's clock 50 ppm fast and slow, every sample compared. Labelled
// `soak` (scripts/test.sh leaves it out; `ctest -L soak` runs it).
#include <chrono>

#include "LoopbackFixture.h"

namespace {

class LoopbackSoak : public LoopbackFixture {};

TEST_P(LoopbackSoak, TenMinutesWithoutALostOrRepeatedSample) {
    const LoopbackCase& c = GetParam();
    const auto wallStart = std::chrono::steady_clock::now();
    for (uint32_t minute = 0; minute < c.seconds / 60; ++minute) {
        loop(60000);
        ASSERT_EQ(check.errors(), 0u)
            << "minute " << minute << ", first at input position " << check.firstError();
        ASSERT_EQ(changes->countOf(STC_STREAM_BROKEN), 0u) << "minute " << minute;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("[ soak      ] %s: %s; %.1f s wall for %u s simulated\n", c.name, summary().c_str(), wall,
                c.seconds);
    EXPECT_TRUE(check.heard());
    EXPECT_EQ(overruns, 0u);
    EXPECT_GT(double(check.compared()), double(c.rate) * (c.seconds - 1) * 2);
    const sim::OrvexOutputStats out = m_orvex->audio().outputStats();
    EXPECT_EQ(out.underruns + out.overruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Milestone, LoopbackSoak,
                         ::testing::Values(LoopbackCase{"Clock50ppmFast", false, 44100, 50, 600},
                                           LoopbackCase{"Clock50ppmSlow", false, 44100, -50, 600}),
                         loopbackName);

}  // namespace
