/*
 * Walks one simulated device through plug-in, a vendor control read, configuration and an
 * isochronous OUT stream on a HostController. Simulated time moves with the control transfer and
 * with the explicit advanceTo calls. The last part shows that the stream reads the caller's buffer
 * as each packet goes out, not at submission.
 */
#include <gtest/gtest.h>
#include <sim/device/OrvexDevice.h>
#include <sim/usb/HostController.h>
#include <atomic>
using namespace sim;
using namespace sim::usb;

TEST(Smoke, PlugAndAsk) {
    HostController hc;
    auto dev = std::make_shared<OrvexDevice>();
    Status st;
    DeviceId id = hc.attach(dev, {1}, &st);
    ASSERT_NE(id, kNoDeviceId) << statusName(st);
    auto info = hc.info(id);
    EXPECT_EQ(info.locationID, 0x14100000u);
    EXPECT_EQ(info.descriptor.idVendor, 0x6B39);
    PipeId p0 = hc.pipeZero(id);
    uint8_t buf[8] = {};
    ControlTransfer t;
    t.setup = {0xC0, 0x56, 0, 0, 8};
    t.data = buf;
    uint64_t t0 = sim::Clock::now();
    auto r = hc.control(p0, t);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.actual, 8u);
    EXPECT_GT(sim::Clock::now(), t0);
    EXPECT_EQ(buf[1], 1);
    printf("%s", dev->requests().back().describe().c_str());
    printf("\n%s", describeConfiguration([&]{ConfigurationDescriptor c; parseConfiguration(info.configurations[0].data(), info.configurations[0].size(), c); return c;}(), Speed::High).c_str());

    // configure and stream isoc OUT
    t.setup = {0x00, 9, 1, 0, 0}; t.data = nullptr;
    EXPECT_EQ(hc.control(p0, t).status, Status::Ok);
    // Standard SET_INTERFACE: selects alternate setting 1 of interface 0, after SET_CONFIGURATION
    // has chosen configuration 1.
    t.setup = {0x01, 11, 1, 0, 0};
    EXPECT_EQ(hc.control(p0, t).status, Status::Ok);
    EndpointDescriptor e; e.bEndpointAddress = 1; e.bmAttributes = 5; e.wMaxPacketSize = 288; e.bInterval = 1;
    PipeId po;
    ASSERT_EQ(hc.openPipe(id, e, &po), Status::Ok);
    std::vector<uint8_t> data(32 * 36, 0);
    IsocTransfer it;
    it.data = data.data(); it.length = data.size(); it.frameStart = hc.frameNumber() + 5;
    // 32 packets of 36 bytes, one per 125 us microframe, fill 1152 bytes and span 32 / 8 = 4
    // frames.
    it.reqCounts.assign(32, 36);
    std::atomic<int> done{0};
    ASSERT_EQ(hc.submitIsoc(po, it, [&](Status s, const IsocFrame* f, uint32_t n) { EXPECT_EQ(s, Status::Ok); EXPECT_EQ(n, 32u); (void)f; ++done; }), Status::Ok);
    // fill late: after 6 frames the first two frames have gone out as zeros
    sim::Clock::advanceTo(hc.frameTimeNs(it.frameStart + 2));
    // The buffer still belongs to the pending transfer, so this rewrite reaches only packets not
    // yet sent.
    std::fill(data.begin(), data.end(), 0x55);
    sim::Clock::advanceTo(hc.frameTimeNs(it.frameStart + 5));
    EXPECT_EQ(done.load(), 1);
    auto rec = dev->received(1);
    ASSERT_EQ(rec.size(), 32u);
    EXPECT_EQ(rec[0].bytes[0], 0);
    EXPECT_EQ(rec[15].bytes[0], 0);
    // Two frames of 8 microframes make packets 0 to 15 zero; packet 16 opens frameStart + 2.
    EXPECT_EQ(rec[16].bytes[0], 0x55);
    EXPECT_EQ(rec[16].frame, it.frameStart + 2);
}
