// The bandwidth an isochronous pipe asks for before streaming: bytes per
// sample of its format, frames per packet of the rate, channels, capped at
// the endpoint's packet size, and the whole packet on a high-speed bus. The
// requests that reach the bus are in the stream tests.
#include <gtest/gtest.h>

#include <string>

#include "ConfigFixture.h"

namespace {

using cfg::Stream;
using cfg::TestDevice;

TEST(Bandwidth, ARequestPerRateAndFormat) {
    struct Case {
        bool highSpeed;
        uint32_t rate;
        uint8_t channels, bits;
        uint16_t expected;
    };
    const Case cases[] = {
        {false, 44100, 2, 24, 276},  // 3 x 46 x 2
        {false, 48000, 2, 16, 200},  {false, 32000, 2, 24, 204},
        {false, 64000, 1, 16, 132},  {false, 88200, 2, 20, 540},
        {false, 96000, 2, 24, 588},  {false, 128000, 1, 24, 396},
        {false, 176400, 1, 24, 540}, {false, 192000, 1, 16, 392},
        {false, 96000, 4, 24, 600},  // 1176 asked: the packet size
        {false, 44100, 6, 32, 600},  // 1104 asked
        {false, 22050, 2, 24, 0},    // a rate without a packet size
        {true, 44100, 2, 24, 600},   // high speed: always the packet size
        {true, 22050, 2, 16, 600},
    };
    for (const Case& k : cases) {
        for (bool output : {false, true}) {
            SCOPED_TRACE(std::to_string(k.rate) + " Hz " + std::to_string(k.channels) + "x" +
                         std::to_string(k.bits) + (k.highSpeed ? " HS" : " FS") + (output ? " out" : " in"));
            TestDevice d(0x1234, 0x5678, k.highSpeed);
            const Stream s{k.channels, k.bits, {k.rate}};
            ASSERT_TRUE(d.scan(cfg::classCompliantConfiguration({s}, {s})));
            KVPipeDescriptor* pipe =
                output ? d.alternate(2, 1)->getIsocOutPipe() : d.alternate(1, 1)->getIsocInPipe();
            ASSERT_NE(pipe, nullptr);
            sim::KernelLog::clear();
            // Without a bound pipe the bus is not asked.
            EXPECT_FALSE(d.device->checkBandwidthForPipe(pipe, k.rate));
            EXPECT_EQ(pipe->mRequestedPacketSize, k.expected);
            EXPECT_TRUE(sim::KernelLog::contains("checkBandwidthForPipe: Freq / Request  / max / chan  " +
                                                 std::to_string(k.rate) + " " + std::to_string(k.expected) +
                                                 " 600 " + std::to_string(k.channels)));
            const bool adjusted = !k.highSpeed && k.expected == 600;
            EXPECT_EQ(sim::KernelLog::contains("Adjusting bandwidth to pcPipe->m_uMaxPacketSize"), adjusted);
        }
    }
}

TEST(Bandwidth, RateZeroIsTheCurrentOneAndHIDPipesAskNothing) {
    using namespace desc;
    TestDevice d(0x1234, 0x5678, false);
    const Stream s{2, 24, {48000}};
    Bytes bytes = cfg::classCompliantConfiguration({s}, {s});
    ASSERT_TRUE(d.scan(bytes));
    d.request(48000, 2, 24, 2, 24);
    KVPipeDescriptor* pipe = d.alternate(2, 1)->getIsocOutPipe();
    d.device->checkBandwidthForPipe(pipe, 0);
    EXPECT_EQ(pipe->mRequestedPacketSize, 300);
    EXPECT_TRUE(d.device->checkBandwidthForPipe(nullptr, 0));

    TestDevice h(0x1234, 0x5679, false);
    ASSERT_TRUE(h.scan(config(1, 1, interface(0, 0, 1, 3, 0) + endpoint(0x81, kIso | kAsync, 64, 1))));
    KVInterfaceDescriptor* hid = h.device->getConfigurationDescriptor(0)->getInterface(0);
    ASSERT_NE(hid, nullptr);
    KVPipeDescriptor* hidPipe = hid->getPipeByIndex(0);
    ASSERT_NE(hidPipe, nullptr);
    sim::KernelLog::clear();
    EXPECT_TRUE(h.device->checkBandwidthForPipe(hidPipe, 44100));
    EXPECT_EQ(hidPipe->mRequestedPacketSize, 64);
    EXPECT_FALSE(sim::KernelLog::contains("checkBandwidthForPipe"));
}

}  // namespace
