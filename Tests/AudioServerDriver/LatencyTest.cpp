// What the device reports as latencies and safety offsets for the product,
// by rate and connection speed, read through the plug-in's table from a
// device the scripted kernel runs at that rate.
#include "FakeOrvexFixture.h"

#include "APIDeviceInfoBuilder.h"

namespace {

struct Figures {
    uint32_t rate;
    bool highSpeed;
    UInt32 inLatency, outLatency, inSafety, outSafety;
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
    return out << f.rate << (f.highSpeed ? " high" : " full");
}

class Latency : public FakeOrvexFixture, public ::testing::WithParamInterface<Figures> {};

TEST_P(Latency, TheTablesGiveTheProductsFigures) {
    const Figures& f = GetParam();
    APIDeviceInfoBuilder b(0x6B39, 0x0026, 0x0112);
    b.configuration().duplex(16, 2, {32000, 44100, 48000, 88200, 96000, 176400, 192000});
    device.info = b.info();
    device.configured = true;
    device.highSpeed = f.highSpeed;
    device.current = {f.rate, 2, 16, 2, 16, 0};
    activate();
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput)),
              f.inLatency);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput)),
              f.outLatency);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput)),
              f.inSafety);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput)),
              f.outSafety);
}

INSTANTIATE_TEST_SUITE_P(
    ByRateAndSpeed, Latency,
    ::testing::Values(Figures{44100, true, 4, 405, 66, 44}, Figures{44100, false, 264, 374, 212, 44},
                      Figures{32000, true, 96, 1043, 48, 32}, Figures{32000, false, 192, 1024, 161, 32},
                      Figures{176400, true, 459, 5750, 264, 176},
                      Figures{176400, false, 1146, 5644, 770, 176},
                      Figures{192000, true, 500, 6259, 288, 192},
                      Figures{192000, false, 1248, 6144, 837, 192},
                      // A rate of 0 computes as 44100.
                      Figures{0, true, 4, 405, 66, 44},
                      // The bulk-in rows come out below zero at these rates: none is reported.
                      Figures{48000, true, 0, 427, 72, 48}, Figures{96000, true, 0, 834, 144, 96}));

}  // namespace
