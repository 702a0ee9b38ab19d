// The real-time service on the started product: passes at most once per bus
// frame as the simulated controller counts them, the input ring's lock, the
// start of attach-pending clients seen through their own mappings, the
// service the configured pipes choose, and the time-stamp copy request.
#include <gtest/gtest.h>

#include <DriverData.h>
#include <mach/mach_time.h>

#include "ClientFixture.h"

namespace {

using sim::OrvexConnection;

class RealtimeService : public ClientFixture {
  protected:
    void TearDown() override {
        if (device) {
            device->mRTThread.setService(nullptr);
            sim::Clock::settle();
            device->m_bStreamingStarted = 0;
        }
        probe.reset();
        ClientFixture::TearDown();
    }
    // Runs the clock on `ms` milliseconds, and a nanosecond more so that a
    // pass due at the very end has run too (the test's own wait would come
    // first in a tie).
    static void run(uint64_t ms) {
        sim::Clock::advance(ms * sim::kNsPerMs + 1);
        sim::Clock::settle();
    }
    // Whether a pass of rtsIsocOutBulkIn now gets past its preparation: the
    // preparation shows every attached client's ring the output position,
    // which the probe changes before the pass.
    bool passRuns() {
        if (!probe) probe = attached(0, &probeRing);
        device->m_uOutputPosition = ++marker;
        KVDevice::rtsIsocOutBulkIn(device);
        return probeRing->mOutputPosition == marker;
    }
    std::unique_ptr<OrvexConnection> probe;
    AudioSM* probeRing = nullptr;
    uint32_t marker = 1000;
    // An audio connection of `type` with its output ring mapped (in `ring`) and its slot attached.
    std::unique_ptr<OrvexConnection> attached(uint32_t type, AudioSM** ring) {
        auto c = open(type);
        void* p = nullptr;
        EXPECT_EQ(c->map(type == 0 ? sim::kOrvexHALOutputRing : sim::kOrvexASOutputRing, &p),
                  kIOReturnSuccess);
        *ring = static_cast<AudioSM*>(p);
        IOReturn status = kIOReturnError;
        if (type == 0)
            attachHAL(*c, &status);
        else
            startHardware(*c, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        return c;
    }
};

// Two passes in one bus frame: the second returns before it tries the
// input ring. A pass that finds the ring locked still uses up its frame.
TEST_F(RealtimeService, OnePassPerBusFrameAndTheInputRingsLock) {
    device->m_bStreamingStarted = 1;
    passRuns();  // the probe attaches; its frame is used
    run(1);
    EXPECT_TRUE(passRuns());
    EXPECT_EQ(device->m_uLastServicedBusFrame, service->getCurrentFrame());
    EXPECT_EQ(device->mcAudioSM_In.lock(SharedMemory::kLockStreamStart), device->mcAudioSM_In.getBuffer());

    EXPECT_FALSE(passRuns());  // same frame
    EXPECT_FALSE(logged("KeSimpleLock::lock(5)"));

    run(1);
    const uint32_t frame = service->getCurrentFrame();
    EXPECT_FALSE(passRuns());  // the next frame, ring busy
    EXPECT_TRUE(logged("KeSimpleLock::lock(5) OSAtomicAdd32 returned 2"));
    EXPECT_EQ(device->m_uLastServicedBusFrame, frame);
    device->mcAudioSM_In.unlock();
    EXPECT_FALSE(passRuns());  // that frame counts as serviced

    run(1);
    EXPECT_TRUE(passRuns());
    EXPECT_EQ(device->mcAudioSM_In.lock(SharedMemory::kLockStreamStart), device->mcAudioSM_In.getBuffer());
    device->mcAudioSM_In.unlock();  // every pass let the ring go

    device->m_bStreamingStarted = 0;
    run(1);
    EXPECT_FALSE(passRuns());  // no stream: nothing, not even the frame
    EXPECT_NE(device->m_uLastServicedBusFrame, service->getCurrentFrame());
}

// The product's thread, as the stream start leaves it at high speed: one
// pass per simulated millisecond on the frame the controller counts.
TEST_F(RealtimeService, TheThreadServesEachBusFrame) {
    ASSERT_TRUE(device->isKorvaneBulkInIsocOutDevice());
    device->m_bStreamingStarted = 1;
    device->mRTThread.setService(KVDevice::rtsIsocOutBulkIn);
    sim::Clock::settle();
    run(1);
    const uint32_t first = device->m_uLastServicedBusFrame;
    for (uint32_t ms = 1; ms < 20; ++ms) {
        run(1);
        // The pass wakes within the millisecond just run, on the frame of its waking.
        ASSERT_EQ(device->m_uLastServicedBusFrame, first + ms);
        ASSERT_EQ(device->m_uCurrentBusFrame, first + ms);
        ASSERT_LE(service->getCurrentFrame() - device->m_uCurrentBusFrame, 1u);
    }
    EXPECT_FALSE(logged("KeThread::run - delay"));
}

// Clients attached since the last pass start at the newest input time
// stamp; every ring is told the device's output position each pass.
TEST_F(RealtimeService, APassStartsPendingClientsAtTheNewestInputStamp) {
    AudioSM* asRing = nullptr;
    AudioSM* halRing = nullptr;
    auto as = attached(3, &asRing);
    auto hal = attached(0, &halRing);
    ASSERT_EQ(asRing->mClientState, kAudioSMClientAttachPendingAS);
    ASSERT_EQ(halRing->mClientState, kAudioSMClientAttachPending);

    device->mInputRing.init(2, 44100);
    uint64_t newest = 0;
    for (int i = 0; i < 3; ++i) {
        run(4);
        newest = mach_absolute_time();
        device->mInputRing.AddTimeStamp(newest, 512, true);
    }
    device->m_uOutputPosition = 777;
    device->m_bStreamingStarted = 1;
    KVDevice::rtsIsocOutBulkIn(device);
    for (AudioSM* ring : {asRing, halRing}) {
        EXPECT_EQ(ring->mClientState, kAudioSMClientRunning);
        EXPECT_EQ(ring->mWritePos, 1536u);
        EXPECT_EQ(ring->mClientFramePos, 1536u);
        EXPECT_EQ(uint64_t(ring->mStartHostTime), newest);
        EXPECT_EQ(uint64_t(ring->mStartInputPos), 1536u);
        EXPECT_EQ(uint64_t(ring->mStartOutputPos), 777u);
        EXPECT_EQ(ring->mOutputPosition, 777u);
    }
    EXPECT_TRUE(logged("DriverData::rtsCheckAttachClients, client 0 framePos 1536 timestamp " +
                       std::to_string(newest)));
    EXPECT_TRUE(logged("DriverData::rtsCheckAttachClients, client 1 framePos 1536"));

    // Running clients keep their positions; the output position moves on.
    asRing->mWritePos = 2000;
    device->m_uOutputPosition = 800;
    run(1);
    sim::KernelLog::clear();
    KVDevice::rtsIsocOutBulkIn(device);
    EXPECT_EQ(asRing->mWritePos, 2000u);
    EXPECT_EQ(asRing->mOutputPosition, 800u);
    EXPECT_EQ(halRing->mOutputPosition, 800u);
    EXPECT_FALSE(logged("rtsCheckAttachClients"));
}

TEST_F(RealtimeService, TheConfiguredProductChoosesItsService) {
    auto c = open(3);
    ASSERT_EQ(c->call(0, {}, nullptr, 0), kIOReturnSuccess);
    OSXDispatch configure = configureRequest(6, 44100, 2, 24);
    ASSERT_EQ(c->request(configure), kIOReturnSuccess);
    const KVRealtimeServiceRow* row = device->chooseRealtimeService();
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, "MIXED PROCESSING ISOC OUT and BULK IN");
    EXPECT_EQ(row->service, KVDevice::rtsIsocOutBulkIn);
    EXPECT_EQ(row->transports, KVRealtimeServiceRow::kBulkThenIsoc);
}

class RealtimeServiceFullSpeed : public RealtimeService {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        o.maxSpeed = sim::usb::Speed::Full;
        return o;
    }
};

TEST_F(RealtimeServiceFullSpeed, TheConfiguredProductChoosesItsService) {
    auto c = open(3);
    ASSERT_EQ(c->call(0, {}, nullptr, 0), kIOReturnSuccess);
    OSXDispatch configure = configureRequest(6, 44100, 2, 24);
    ASSERT_EQ(c->request(configure), kIOReturnSuccess);
    const KVRealtimeServiceRow* row = device->chooseRealtimeService();
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, "PROCESSING ISOC IN AND OUT");
    EXPECT_EQ(row->service, KVDevice::rtsIsocOutIsocIn);
}

// Audio request 41 copies the input ring's history into the driver block,
// only what is new each time.
TEST_F(RealtimeService, TheAudioServerConnectionCopiesTheInputHistory) {
    auto c = open(3);
    DriverSM* block = mapDriverBlock(*c);
    device->mInputRing.init(2, 44100);
    for (int i = 0; i < 3; ++i) {
        run(1);
        device->mInputRing.AddTimeStamp(mach_absolute_time(), 512, true);
    }
    ASSERT_EQ(send(*c, 41), kIOReturnSuccess);
    const AudioSM* input = device->mInputRing.shared();
    EXPECT_EQ(block->mTimeStamps.mCount, 4u);  // the anchor and three
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(uint64_t(block->mTimeStamps.mHostTime[i]), uint64_t(input->mTimeStamps.mHostTime[i]));
        EXPECT_EQ(block->mTimeStamps.mFramePosition[i], input->mTimeStamps.mFramePos[i]);
    }
    EXPECT_EQ(block->mTimeStamps.mFramePosition[3], 1536u);
    block->mTimeStamps.mHostTime[0] = 1;  // the client's copy is its own
    run(1);
    device->mInputRing.AddTimeStamp(mach_absolute_time(), 512, true);
    ASSERT_EQ(send(*c, 41), kIOReturnSuccess);
    EXPECT_EQ(block->mTimeStamps.mCount, 5u);
    EXPECT_EQ(uint64_t(block->mTimeStamps.mHostTime[0]), 1u);
    EXPECT_EQ(block->mTimeStamps.mFramePosition[4], 2048u);
}

}  // namespace
