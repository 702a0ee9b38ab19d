// Long uptime without a player: the Audio Server has configured the device
// and nobody plays, so the kernel passes each output slot only when it is
// due, and the order in which it takes the queued writes shows. The bus
// frame number passes 2^31 (some 25 days of uptime) or 2^32 (some 50 days)
// while the stream runs, between the stream's start and its first
// transfers, or before the stream starts: the device gets a packet on every
// (micro)frame, none is lost and the stream never breaks. (The loopback's
// long-uptime cases play and record through the same wraps.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ClientFixture.h"
#include "StateChanges.h"

namespace {

struct WrapCase {
    const char* name;
    bool fullSpeed;
    uint64_t wrap;   // the frame number the stream meets
    int64_t toWrap;  // bus frames from the stream's start to it (negative: before the start)
};

class SilentStreamWrap : public ClientFixture, public ::testing::WithParamInterface<WrapCase> {
  protected:
    static constexpr uint64_t kSetUpFrames = 5000;  // the plug and the service's start, with room
    static constexpr uint32_t kSeconds = 3;

    uint64_t startFrame() const { return uint64_t(int64_t(GetParam().wrap) - GetParam().toWrap); }
    // Bus frames from the configuration request to the stream start's frame query.
    uint64_t configureFrames() const { return GetParam().fullSpeed ? 13 : 69; }

    sim::USBBusOptions busOptions() override {
        sim::USBBusOptions o;
        o.controller.frameOffset = startFrame() - kSetUpFrames - sim::Clock::now() / sim::kNsPerMs;
        return o;
    }
    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        if (GetParam().fullSpeed) o.maxSpeed = sim::usb::Speed::Full;
        return o;
    }
    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        changes = std::make_unique<StateChanges>(service);
        as = open(sim::kOrvexAudioServerClient);
        ASSERT_NE(as, nullptr);
        ASSERT_EQ(as->call(0, {}, nullptr, 0), kIOReturnSuccess);
        ASSERT_LT(m_bus->controller().frameNumber() + configureFrames(), startFrame());
        m_bus->runToFrame(startFrame() - configureFrames());
        OSXDispatch request = configureRequest(6);
        ASSERT_EQ(as->request(request), kIOReturnSuccess);
        ASSERT_TRUE(device->m_bStreamingStarted);
    }
    void TearDown() override {
        if (device && device->m_bStreamingStarted) device->stopStreaming(true);
        as.reset();
        changes.reset();
        ClientFixture::TearDown();
    }

    std::unique_ptr<StateChanges> changes;
    std::unique_ptr<sim::OrvexConnection> as;
};

TEST_P(SilentStreamWrap, EveryFrameGetsItsPacketAndNothingBreaks) {
    const WrapCase& c = GetParam();
    // Where the stream started: the low word of its first transfers' frame.
    const auto lines = sim::KernelLog::linesContaining("uNextFrame=");
    ASSERT_EQ(lines.size(), 1u);
    const uint32_t first = uint32_t(std::stol(lines[0].substr(lines[0].find('=') + 1)));
    EXPECT_NEAR(int32_t(uint32_t(c.wrap) - (first - 50)), int32_t(c.toWrap), 3) << lines[0];

    m_bus->runFrames(1000);  // the stream settles
    const sim::OrvexOutputStats before = m_orvex->audio().outputStats();
    m_bus->runFrames(uint64_t(kSeconds) * 1000);
    const sim::OrvexOutputStats after = m_orvex->audio().outputStats();

    EXPECT_EQ(changes->countOf(STC_STREAM_BROKEN), 0u);
    EXPECT_FALSE(logged("NO FREE IsocRB"));
    // No write is judged late (nor a count of lost samples made of a
    // negative difference).
    for (const std::string& line : sim::KernelLog::linesContaining("to late")) ADD_FAILURE() << line;
    for (const std::string& line : sim::KernelLog::linesContaining("NOTIFY lost frames"))
        ADD_FAILURE() << line;
    EXPECT_EQ(after.streams, 1u);
    const uint64_t perSecond = c.fullSpeed ? 1000 : 8000;  // packets: one per (micro)frame
    EXPECT_EQ(after.packets - before.packets, perSecond * kSeconds);
    EXPECT_EQ(after.lostPackets, 0u);
    EXPECT_EQ(after.underruns, 0u);
    EXPECT_NEAR(double(after.framesReceived - before.framesReceived), 44100.0 * kSeconds, 45);
}

INSTANTIATE_TEST_SUITE_P(
    LongUptime, SilentStreamWrap,
    ::testing::Values(WrapCase{"HighSpeedCrosses2p31", false, 1ull << 31, 2000},
                      WrapCase{"HighSpeedFirstTransfersAcross2p31", false, 1ull << 31, 25},
                      WrapCase{"HighSpeedStartsAfter2p31", false, 1ull << 31, -1000},
                      WrapCase{"HighSpeedCrosses2p32", false, 1ull << 32, 2000},
                      WrapCase{"HighSpeedFirstTransfersAcross2p32", false, 1ull << 32, 25},
                      WrapCase{"HighSpeedStartsAfter2p32", false, 1ull << 32, -1000},
                      WrapCase{"FullSpeedCrosses2p31", true, 1ull << 31, 2000},
                      WrapCase{"FullSpeedFirstTransfersAcross2p31", true, 1ull << 31, 25},
                      WrapCase{"FullSpeedStartsAfter2p31", true, 1ull << 31, -1000},
                      WrapCase{"FullSpeedCrosses2p32", true, 1ull << 32, 2000},
                      WrapCase{"FullSpeedFirstTransfersAcross2p32", true, 1ull << 32, 25},
                      WrapCase{"FullSpeedStartsAfter2p32", true, 1ull << 32, -1000}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

}  // namespace
