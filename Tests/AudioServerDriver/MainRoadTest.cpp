// The main road of the Audio Server plug-in: an application of the audio
// server plays a tone through the plug-in, the kernel extension and the
// simulated Orvex, which plays its output back into its input; the tone
// comes back through the kernel extension's input ring and the plug-in into
// the application's recording, bit for bit, after a constant delay.
//
// The delay is the plug-in's write-ahead distance M (500 frames) plus what
// the kernel extension and the device add; the device reports latencies
// and safety offsets from fixed tables. The test pins the delay to a frame:
// the kernel counts its output and input positions in USB packets of 44 or
// 45 frames at 44.1 kHz, and where in that pattern the stream and the client
// start moves the kernel's and the device's part by at most one frame from
// one run to another (never within a run: the tone comes back bit-exact).
// It checks the delay against the reported sum within M, once the device's
// head start is added: M is the part of the delay no table reports (the
// plug-in places output M frames ahead of the ring position its input is
// read from), and the head start is how long the device's input stream ran
// before its output began to play (the kernel counts both ring positions
// from its stream's start, so that time goes into every loopback frame's
// delay; the test reads it from the device's own record). The tables'
// figures are the device's estimate of the rest.
#include <gmock/gmock.h>

#include <sim/AudioServerIO.h>

#include <cstdlib>

#include "PlugInFixture.h"

namespace {

struct Road {
    sim::usb::Speed speed;
    int64_t delay;  // frames, pinned
    UInt32 sum;     // reported latencies and safety offsets
};

std::ostream& operator<<(std::ostream& out, const Road& r) {
    return out << (r.speed == sim::usb::Speed::Full ? "full speed" : "high speed");
}

constexpr int64_t kWriteAhead = 500;

// Clock periods between the first frame the device sent and the first it
// played.
int64_t headStart(const sim::OrvexDevice& orvex) {
    const std::vector<sim::OrvexOutputPacket> packets = orvex.audio().outputPackets();
    if (packets.empty()) return 0;
    return int64_t(orvex.audio().clockPosition(packets.front().timeNs)) -
           int64_t(orvex.audio().inputStats().streamStart);
}

class MainRoad : public PlugInFixture, public ::testing::WithParamInterface<Road> {
  protected:
    // Plugs a looped-back Orvex in, lets the audio server play the tone for
    // a while and returns what came back.
    sim::ToneClient::Analysis play(uint32_t loopbackLatency, sim::IOReport& report) {
        sim::OrvexOptions options;
        options.maxSpeed = GetParam().speed;
        orvex = std::make_shared<sim::OrvexDevice>(options);
        orvex->audio().setInputSignal(sim::InputSignal::Loopback, loopbackLatency);
        plug(orvex);
        startAndInitialize();
        const std::vector<AudioObjectID> devices = server->deviceList();
        EXPECT_EQ(devices.size(), 1u);
        if (devices.empty()) return {};
        sim::ToneClient tone;
        const sim::IOReport started = server->startIOThread(devices[0], tone);
        EXPECT_EQ(started.startStatus, 0);
        sim::sleepFor(2000 * sim::kNsPerMs);
        report = server->stopIOThread(devices[0]);
        EXPECT_EQ(tone.recordGaps(), 0u);
        EXPECT_EQ(tone.playGaps(), 0u);
        return tone.analyse();
    }

    std::shared_ptr<sim::OrvexDevice> orvex;
};

TEST_P(MainRoad, TheToneComesBackBitExactAfterAConstantDelay) {
    const Road& road = GetParam();
    sim::IOReport report;
    const sim::ToneClient::Analysis a = play(0, report);
    EXPECT_TRUE(report.started);
    EXPECT_EQ(report.lastStatus, 0);
    // Measured over one ring (1.49 s) from time stamps that mark where input
    // landed: within 100 ppm.
    EXPECT_NEAR(report.measuredRate, 44100.0, 4.41);
    ASSERT_TRUE(a.heard);
    EXPECT_TRUE(a.bitExact()) << a.mismatches << " frames differ, the first at " << a.firstMismatch;
    EXPECT_GT(a.compared, 44100u) << "a second of tone compared";
    const UInt32 sum =
        report.inputLatency + report.outputLatency + report.inputSafetyOffset + report.outputSafetyOffset;
    EXPECT_EQ(sum, road.sum);
    EXPECT_NEAR(double(a.delay), double(road.delay), 1.0);
    const int64_t head = headStart(*orvex);
    EXPECT_LE(std::llabs(a.delay - (int64_t(sum) + head)), kWriteAhead) << "head start " << head;
    EXPECT_EQ(count("UNDERRUN"), 0u);
    EXPECT_EQ(count("overload"), 0u);
}

TEST_P(MainRoad, TheDevicesOwnLoopbackDelayAddsToTheDelayFrameForFrame) {
    int64_t delays[2] = {};
    const uint32_t latencies[2] = {100, 300};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(latencies[i]);
        sim::IOReport report;
        const sim::ToneClient::Analysis a = play(latencies[i], report);
        ASSERT_TRUE(a.heard);
        EXPECT_TRUE(a.bitExact());
        delays[i] = a.delay;
        server->end();
        server.reset();
        unplug(0);
    }
    EXPECT_NEAR(double(delays[1] - delays[0]), 200.0, 1.0) << "up to a frame of the packet pattern";
}

INSTANTIATE_TEST_SUITE_P(Speeds, MainRoad,
                         ::testing::Values(Road{sim::usb::Speed::High, 2953, 519},
                                           Road{sim::usb::Speed::Full, 764, 894}));

}  // namespace
