// Stream control on the simulated product, driven the way the plug-ins drive
// it: configuration requests, the control codes that suspend and resume, and
// the two recovery requests after a broken stream.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <DriverData.h>

#include "ClientFixture.h"
#include "StateChanges.h"

namespace {

using sim::OrvexConnection;

class StreamControl : public ClientFixture {
  protected:
    // The product configured by request 6 of an Audio Server connection.
    std::unique_ptr<OrvexConnection> configured() {
        auto c = open(sim::kOrvexAudioServerClient);
        OSXDispatch block = configureRequest(6);
        EXPECT_EQ(c->request(block), kIOReturnSuccess);
        EXPECT_TRUE(device->isConfigured());
        m_orvex->clearRequests();
        sim::KernelLog::clear();
        return c;
    }
    // The SET_INTERFACE requests the device saw (recipient, alternate, interface).
    std::vector<std::vector<uint16_t>> setInterfaces() const {
        std::vector<std::vector<uint16_t>> out;
        for (const sim::RequestRecord& r : m_orvex->requests())
            if (r.setup.bRequest == 11 && r.attempt == 1)
                out.push_back({r.setup.bmRequestType, r.setup.wValue, r.setup.wIndex});
        return out;
    }
};

TEST_F(StreamControl, SuspendAndStartRefuseWhatTheStateDoesNotAllow) {
    EXPECT_FALSE(device->suspendStreaming());
    EXPECT_TRUE(logged("suspendStreaming: Streaming not started"));
    device->m_bStreamingStarted = 1;  // as a transport's start leaves it
    EXPECT_TRUE(device->suspendStreaming());
    EXPECT_EQ(device->m_bStreamingStarted, 0);
    EXPECT_EQ(device->m_bStreamingSuspended, 1);
    EXPECT_TRUE(logged("END KVDevice::stopStreaming()"));
    device->m_bStreamingStarted = 1;
    EXPECT_FALSE(device->suspendStreaming());
    EXPECT_TRUE(logged("suspendStreaming: Streaming already suspended"));
    device->m_bStreamingStarted = 0;

    // A suspended stream is not started; it must be resumed.
    sim::KernelLog::clear();
    device->startStreaming();
    EXPECT_TRUE(logged("USB:    streaming already started or suspended 0 1"));
    EXPECT_FALSE(logged("SETFREQUENCY"));
    device->m_bStreamingSuspended = 0;
}

// The current format without the force flag leaves the device alone; with it
// the device is configured again.
TEST_F(StreamControl, TheSameFormatReconfiguresOnlyWhenForced) {
    auto c = configured();
    const QsChannelSettings current = *device->getCurrentSettings();
    EXPECT_FALSE(device->onPrepareNewConfig(current, nullptr, false));
    EXPECT_TRUE(logged("already configured"));
    EXPECT_TRUE(m_orvex->requests().empty()) << sim::describeRequests(m_orvex->requests());
    EXPECT_TRUE(device->onPrepareNewConfig(current, nullptr, true));
    EXPECT_TRUE(logged("configure fr:44100"));
    EXPECT_FALSE(m_orvex->requests().empty());
}

// The first stage on a request thread while a bulk completion, on a thread
// of its own, asks for the next input transfer: the completion reads the
// stream's pipes as the stage's unconfigure takes them away.
TEST_F(StreamControl, TheFirstStageMeetsABulkCompletionOnItsOwnThread) {
    auto as = configured();
    sim::Clock::advance(20 * sim::kNsPerMs);
    ASSERT_TRUE(device->m_bStreamingStarted);
    std::atomic<bool> stop{false};
    std::thread completion([&] {
        while (!stop) device->bulkAudioIn();
    });
    device->stcNotifyStreaming(STC_STREAM_BROKEN, 0);
    ASSERT_EQ(send(*as, 31), kIOReturnSuccess);
    stop = true;
    completion.join();
}

// Two clients answer one break: exactly one runs stage 1; a later break
// arms the latch again.
TEST_F(StreamControl, OneClientPerBreakTakesTheFirstStage) {
    auto as = configured();
    auto hal = open(sim::kOrvexAudioClient);
    device->stcNotifyStreaming(STC_STREAM_BROKEN, 0);
    device->stcNotifyStreaming(STC_STREAM_BROKEN, 0);  // armed already: still one
    EXPECT_EQ(device->mStateChangeLatch, 1u);
    EXPECT_EQ(send(*hal, 31), kIOReturnSuccess);
    EXPECT_EQ(send(*as, 31), kIOReturnNotPrivileged);
    EXPECT_EQ(loggedCount("done by someone else"), 1u);
    EXPECT_FALSE(device->isConfigured());  // stage 1 unconfigured it
    EXPECT_EQ(device->mStateChangeLatch, 0u);
    device->stcNotifyStreaming(STC_STREAM_BROKEN, 0);
    EXPECT_EQ(device->mStateChangeLatch, 1u);
    EXPECT_EQ(send(*as, 31), kIOReturnSuccess);
}

// Stage 2 configures the current format again by force, with no issuer, and
// tells the clients twice; after a power-down it also says so.
TEST_F(StreamControl, TheSecondStageConfiguresAgainAndTellsTheClients) {
    auto as = configured();
    StateChanges heard(service);
    device->stcNotifyStreaming(STC_STREAM_BROKEN, 0);
    ASSERT_EQ(send(*as, 31), kIOReturnSuccess);
    heard.clear();
    const uint64_t t0 = sim::Clock::now();
    ASSERT_EQ(send(*as, 32), kIOReturnSuccess);
    EXPECT_GE(sim::Clock::now() - t0, 100 * sim::kNsPerMs);
    EXPECT_TRUE(device->isConfigured());
    EXPECT_EQ(heard.countOf(STC_NewConfig), 2u);
    for (const QS_StateChange& r : heard.records()) EXPECT_EQ(uint64_t(r.issuer), 0u);
    EXPECT_EQ(heard.countOf(STC_WAS_POWER_DOWN), 0u);
    EXPECT_TRUE(logged("KVDevice::handleStreamBroken stage 2"));
    EXPECT_TRUE(logged("+KVDevice::startStreaming"));

    // After a power-down: the interface is selected again before the
    // unconfigure (an interface request, 0 then 1), and stage 2 tells of the
    // power-down once.
    device->mbWasPowerDownMode = 1;
    device->stcNotifyStreaming(STC_STREAM_AT_POWER_ON, 0);
    m_orvex->clearRequests();
    heard.clear();
    ASSERT_EQ(send(*as, 31), kIOReturnSuccess);
    EXPECT_EQ(setInterfaces(), (std::vector<std::vector<uint16_t>>{{0x01, 0, 1}, {0x01, 1, 1}}))
        << sim::describeRequests(m_orvex->requests());
    ASSERT_EQ(send(*as, 32), kIOReturnSuccess);
    EXPECT_EQ(heard.countOf(STC_WAS_POWER_DOWN), 1u);
    EXPECT_EQ(device->mbWasPowerDownMode, 0);
    ASSERT_EQ(send(*as, 32), kIOReturnSuccess);  // no latch: every stage 2 reconfigures
    EXPECT_EQ(heard.countOf(STC_WAS_POWER_DOWN), 1u);
}

// When the configuration fails, stage 2 does not start a stream.
TEST_F(StreamControl, ASecondStageWhoseConfigurationFailsStartsNothing) {
    auto as = configured();
    device->stcNotifyStreaming(STC_STREAM_BROKEN, 0);
    ASSERT_EQ(send(*as, 31), kIOReturnSuccess);
    hogBandwidth(100);  // the pipes find too little of the bus
    sim::KernelLog::clear();
    ASSERT_EQ(send(*as, 32), kIOReturnSuccess);
    EXPECT_FALSE(device->isConfigured());
    EXPECT_TRUE(logged("configureDevice failed"));
    EXPECT_FALSE(logged("+KVDevice::startStreaming"));
    freeBandwidth();
}

// A stream whose converter is missing is not reported as running: it
// stops at once and the clients hear it is broken. Once the converter is
// back, the recovery starts it.
TEST_F(StreamControl, AStreamWithoutItsConverterIsBrokenNotRunning) {
    auto as = configured();
    ASSERT_TRUE(device->m_bStreamingStarted);
    StateChanges heard(service);
    struct Case {
        const char* name;
        void (*spoil)(KVDevice&);
    };
    const Case cases[] = {
        {"no isochronous encoder", [](KVDevice& d) { d.m_pDriverData->setConverters(nullptr); }},
        {"the bulk start finds no decoder", [](KVDevice& d) { d.mCurrentSettings.iInChannels = 3; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(device->suspendStreaming());
        k.spoil(*device);
        heard.clear();
        device->resumeStreaming();
        EXPECT_FALSE(device->m_bStreamingStarted);
        EXPECT_EQ(device->mRTThread.getService(), nullptr);
        EXPECT_EQ(heard.countOf(STC_STREAM_BROKEN), 1u);
        EXPECT_EQ(device->mStateChangeLatch, 1u);
        EXPECT_TRUE(logged("no converter for the stream -> STC_STREAM_BROKEN"));
        // The clients' recovery configures again, which chooses the encoder anew.
        ASSERT_EQ(send(*as, 31), kIOReturnSuccess);
        ASSERT_EQ(send(*as, 32), kIOReturnSuccess);
        EXPECT_TRUE(device->m_bStreamingStarted);
        sim::KernelLog::clear();
    }
}

// A start refused for want of memory for the bulk output's mix: the clients
// hear of it once. Their recovery configures the same settings again, the
// start is refused again and is not reported again, so the recovery does
// not go round without end.
TEST_F(StreamControl, AStartRefusedAgainInTheRecoveryIsReportedOnce) {
    sim::KernelAlloc::failSize(KVDevice::kDmaOutBuferSize);  // every time
    StateChanges heard(service);
    auto as = configured();
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(heard.countOf(STC_STREAM_BROKEN), 1u);
    // As the plug-ins answer a broken stream: stage 1, a pause, stage 2.
    size_t answered = 0;
    while (answered < heard.countOf(STC_STREAM_BROKEN) && answered < 10) {
        ++answered;
        ASSERT_EQ(send(*as, 31), kIOReturnSuccess);
        sim::Clock::advance(100 * sim::kNsPerMs);
        ASSERT_EQ(send(*as, 32), kIOReturnSuccess);
        sim::Clock::settle();
    }
    EXPECT_EQ(answered, 1u);
    EXPECT_EQ(heard.countOf(STC_STREAM_BROKEN), 1u);
    EXPECT_TRUE(logged("the same start failed again, not reported again"));
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_TRUE(device->isConfigured());
}

}  // namespace
