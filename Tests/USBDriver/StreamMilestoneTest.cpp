// The output road end to end on the simulated product, as the plug-ins use
// it: clients attach and fill their output rings, a configuration starts the
// stream, and the device receives the saturated sum of their 24-bit samples,
// frame for frame. Then what the stream goes through: an exclusive owner, a
// client attaching mid-stream, suspend and resume, a reconfiguration that
// falls back, and the recovery after a break.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <DriverData.h>

#include "ClientFixture.h"
#include "StateChanges.h"

namespace {

using sim::EndpointFault;
using sim::OrvexConnection;

constexpr uint8_t kOut = 0x01;       // isochronous audio OUT
constexpr uint8_t kFeedback = 0x85;  // feedback IN (high speed)

// What a client plays: a 24-bit value for each ring slot and channel.
using Pattern = std::function<int32_t(uint32_t slot, uint32_t channel)>;

int32_t noise(uint32_t slot, uint32_t channel, uint32_t seed) {
    uint32_t x = (slot * 2654435761u) ^ (channel * 40503u) ^ seed;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return int32_t(x % 0x1000000u) - 0x800000;
}

struct Client {
    std::unique_ptr<OrvexConnection> connection;
    AudioSM* ring = nullptr;  // the client's mapping
    Pattern pattern;
};

class StreamMilestone : public ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        changes = std::make_unique<StateChanges>(service);
    }
    void TearDown() override {
        clients.clear();
        run(10);
        changes.reset();
        ClientFixture::TearDown();
    }

    static void run(uint64_t ms) {
        sim::Clock::advance(ms * sim::kNsPerMs + 1);
        sim::Clock::settle();
    }

    // A client of `type` with its output ring mapped and attached.
    Client& attach(uint32_t type, Pattern pattern) {
        clients.push_back({open(type), nullptr, std::move(pattern)});
        Client& c = clients.back();
        void* p = nullptr;
        EXPECT_EQ(
            c.connection->map(
                type == sim::kOrvexAudioClient ? sim::kOrvexHALOutputRing : sim::kOrvexASOutputRing, &p),
            kIOReturnSuccess);
        c.ring = static_cast<AudioSM*>(p);
        IOReturn status = kIOReturnError;
        if (type == sim::kOrvexAudioClient)
            attachHAL(*c.connection, &status);
        else
            startHardware(*c.connection, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        return c;
    }
    // The client writes its whole ring (as far as the ring's header says it
    // goes) and says it has written far ahead.
    static void play(Client& c) {
        const AudioSMShape shape = c.ring->shape();
        for (uint32_t slot = 0; slot < shape.frames; ++slot)
            for (uint32_t ch = 0; ch < shape.channels; ++ch)
                c.ring->mSamples[slot * shape.channels + ch] = c.pattern(slot, ch);
        c.ring->mWriteOffset = 1u << 20;
    }
    void configure() {
        auto& c = clients.empty() ? attach(sim::kOrvexAudioServerClient, nullptr) : clients.front();
        OSXDispatch block = configureRequest(6);
        ASSERT_EQ(c.connection->request(block), kIOReturnSuccess);
        ASSERT_TRUE(device->isConfigured());
        ASSERT_TRUE(device->m_bStreamingStarted);
    }

    // The sum the device should play at output position `position`: the
    // saturated sum of the clients heard, each read at its ring's slot.
    int32_t expected(uint32_t position, uint32_t channel, const std::vector<const Client*>& heard) const {
        int64_t sum = 0;
        for (const Client* c : heard) {
            const AudioSMShape shape = c->ring->shape();
            sum += c->pattern(position & (shape.frames - 1), channel);
        }
        return int32_t(std::clamp<int64_t>(sum, -0x800000, 0x7FFFFF));
    }
    // Checks the frames the device received with stream positions in
    // [from, to) against the clients heard; the count checked.
    size_t check(uint64_t firstOfStream, uint32_t from, uint32_t to,
                 const std::vector<const Client*>& heard) const {
        const sim::OrvexReceivedFrames got = m_orvex->audio().receivedFrames();
        size_t checked = 0;
        for (uint32_t position = from; position < to; ++position) {
            const uint64_t index = firstOfStream + position;
            if (index < got.first || index >= got.first + got.frames()) continue;
            for (uint32_t ch = 0; ch < got.channels; ++ch) {
                const int32_t want = expected(position, ch, heard);
                const int32_t have = got.at(size_t(index - got.first), ch);
                if (have != want) {
                    ADD_FAILURE() << "position " << position << " channel " << ch << ": " << have << " not "
                                  << want;
                    return checked;
                }
            }
            ++checked;
        }
        return checked;
    }
    uint64_t framesReceived() const { return m_orvex->audio().outputStats().framesReceived; }

    std::deque<Client> clients;  // references stay valid as clients come
    std::unique_ptr<StateChanges> changes;
};

// Two clients at high speed: every frame the device receives is the
// saturated sum of both clients' samples at that stream position.
TEST_F(StreamMilestone, TheDeviceReceivesTheSaturatedSumOfTwoClients) {
    Client& a = attach(sim::kOrvexAudioServerClient, [](uint32_t s, uint32_t c) { return noise(s, c, 1); });
    Client& b = attach(sim::kOrvexAudioClient, [](uint32_t s, uint32_t c) { return noise(s, c, 2); });
    const uint64_t first = framesReceived();
    configure();
    play(a);
    play(b);
    run(300);
    const uint32_t sent = device->m_uOutputPosition;
    ASSERT_GT(sent, 10000u);  // the first writes start 50 ms in
    const size_t checked = check(first, 0, sent - 200, {&a, &b});
    EXPECT_GT(checked, 10000u);
    EXPECT_EQ(m_orvex->audio().receivedFrames().channels, device->getCurrentSettings()->iOutChannels);
    EXPECT_EQ(changes->countOf(STC_STREAM_BROKEN), 0u);
    EXPECT_EQ(m_orvex->audio().outputStats().partialPackets, 0u);
    // The peaks the control path reads: the largest sum per channel.
    EXPECT_GT(device->m_pDriverData->peaks()[0], 0x7F000000);
}

// One client holds the outputs: from the next frame mixed on only it is
// heard; given up, everyone is heard again.
TEST_F(StreamMilestone, AnExclusiveOwnerSilencesTheOthers) {
    Client& a = attach(sim::kOrvexAudioServerClient, [](uint32_t s, uint32_t c) { return noise(s, c, 3); });
    Client& b = attach(sim::kOrvexAudioClient, [](uint32_t s, uint32_t c) { return noise(s, c, 4); });
    const uint64_t first = framesReceived();
    configure();
    play(a);
    play(b);
    run(100);
    auto exclusive = [&](Client& c, uint32_t on) {
        OSXDispatch request = sim::orvexRequest(35);
        QS_Dispatch block = sim::orvexControl(32, on);
        std::memcpy(request.payload, &block, sizeof block);
        ASSERT_EQ(c.connection->request(request), kIOReturnSuccess);
        std::memcpy(&block, request.payload, sizeof block);
        EXPECT_EQ(sim::controlWord(block), on);
    };
    exclusive(b, 1);
    const uint32_t owned = device->m_uOutputPosition;  // what was mixed before it
    run(100);
    exclusive(b, 0);
    const uint32_t released = device->m_uOutputPosition;
    run(100);
    const uint32_t sent = device->m_uOutputPosition;
    EXPECT_GT(check(first, 0, owned, {&a, &b}), 2000u);
    EXPECT_GT(check(first, owned, released, {&b}), 4000u);
    EXPECT_GT(check(first, released, sent - 200, {&a, &b}), 3000u);
}

// A client that attaches while the stream runs starts at the next pass and
// is heard from the first frame that pass mixes.
TEST_F(StreamMilestone, AClientAttachingMidStreamIsMixedFromItsFirstFrame) {
    Client& a = attach(sim::kOrvexAudioServerClient, [](uint32_t s, uint32_t c) { return noise(s, c, 5); });
    const uint64_t first = framesReceived();
    configure();
    play(a);
    run(100);
    Client& late = attach(sim::kOrvexAudioClient, [](uint32_t s, uint32_t c) { return noise(s, c, 6); });
    ASSERT_EQ(late.ring->mClientState, kAudioSMClientAttachPending);
    play(late);
    run(2);
    ASSERT_EQ(late.ring->mClientState, kAudioSMClientRunning);
    const uint32_t start = uint32_t(late.ring->mStartOutputPos);
    EXPECT_TRUE(logged("DriverData::rtsCheckAttachClients, client 1 framePos"));
    run(100);
    const uint32_t sent = device->m_uOutputPosition;
    EXPECT_GT(check(first, 0, start, {&a}), 2000u);
    EXPECT_GT(check(first, start, sent - 200, {&a, &late}), 4000u);
}

// Suspended, the device hears nothing and the clients go back to pending;
// resumed, the stream starts from position 0 and both are heard again.
TEST_F(StreamMilestone, SuspendAndResume) {
    Client& a = attach(sim::kOrvexAudioServerClient, [](uint32_t s, uint32_t c) { return noise(s, c, 7); });
    Client& b = attach(sim::kOrvexAudioClient, [](uint32_t s, uint32_t c) { return noise(s, c, 8); });
    configure();
    play(a);
    play(b);
    run(100);
    auto ctrl = open(sim::kOrvexControlClient);
    QS_Dispatch block = sim::orvexControl(38);
    ASSERT_EQ(ctrl->control(block), kIOReturnSuccess);
    EXPECT_EQ(sim::controlWord(block), 1u);
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(device->m_bStreamingSuspended, 1);
    EXPECT_EQ(device->mRTThread.getService(), nullptr);
    EXPECT_EQ(a.ring->mClientState, kAudioSMClientAttachPending);
    EXPECT_EQ(b.ring->mClientState, kAudioSMClientAttachPending);
    run(30);
    const uint64_t stopped = framesReceived();
    run(50);
    EXPECT_EQ(framesReceived(), stopped);
    // A second suspend has nothing to suspend; a start is refused.
    block = sim::orvexControl(38);
    ASSERT_EQ(ctrl->control(block), kIOReturnSuccess);
    EXPECT_EQ(sim::controlWord(block), 0u);

    play(a);  // the rings were made again for the stream
    play(b);
    block = sim::orvexControl(37);
    ASSERT_EQ(ctrl->control(block), kIOReturnSuccess);
    EXPECT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(device->m_bStreamingSuspended, 0);
    run(150);
    EXPECT_GT(check(stopped, 0, device->m_uOutputPosition - 200, {&a, &b}), 4000u);
    EXPECT_EQ(changes->countOf(STC_STREAM_BROKEN), 0u);
}

// A new format the device fails: the previous one is configured again and
// its stream runs, while the status keeps the failure.
TEST_F(StreamMilestone, AReconfigurationThatFailsFallsBackAndStreamsAgain) {
    Client& a = attach(sim::kOrvexAudioServerClient, [](uint32_t s, uint32_t c) { return noise(s, c, 9); });
    configure();
    play(a);
    run(100);
    changes->clear();
    m_orvex->scriptRequest(sim::RequestMatch(0x01, 0x0B, 1, 0), {sim::ScriptedReply::stall()});
    OSXDispatch request = configureRequest(6, 48000);
    ASSERT_EQ(a.connection->request(request), kIOReturnSuccess);
    EXPECT_TRUE(device->isConfigured());
    EXPECT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(device->getCurrentSettings()->iFrequency, 44100u);
    EXPECT_EQ(service->m_uConfigStatus, 0xE00002BCu);
    EXPECT_EQ(changes->countOf(STC_NewConfig), 1u);
    EXPECT_TRUE(logged("onPrepareNewConfig: reqConfigureDevice (2) returns 0"));
    run(30);
    const uint64_t restarted = framesReceived();
    play(a);
    run(150);
    // The stream restarted from position 0; the first packets after the
    // restart may still be those of the old stream's last writes.
    EXPECT_GT(check(restarted, 200, device->m_uOutputPosition - 200, {&a}), 3000u);
}

// The system sleeps: the stream stops and the device is unconfigured; at the
// wake the clients hear the stream is to be started again, and their
// recovery selects the interface again, configures, starts and tells of
// the power-down.
TEST_F(StreamMilestone, ASleepStopsTheStreamAndTheRecoveryAfterTheWakeStartsIt) {
    Client& a = attach(sim::kOrvexAudioServerClient, [](uint32_t s, uint32_t c) { return noise(s, c, 13); });
    configure();
    play(a);
    run(100);
    changes->clear();
    ASSERT_EQ(send(*a.connection, 43), kIOReturnSuccess);  // the system goes to sleep
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_FALSE(device->isConfigured());
    EXPECT_EQ(changes->countOf(STC_SYSTEMSLEEP), 1u);
    run(50);
    const uint64_t asleep = framesReceived();
    run(50);
    EXPECT_EQ(framesReceived(), asleep);

    ASSERT_EQ(send(*a.connection, 44), kIOReturnSuccess);  // and wakes
    EXPECT_EQ(changes->countOf(STC_STREAM_AT_POWER_ON), 1u);
    EXPECT_EQ(device->mStateChangeLatch, 1u);
    m_orvex->clearRequests();
    ASSERT_EQ(send(*a.connection, 31), kIOReturnSuccess);
    size_t selects = 0;
    for (const sim::RequestRecord& r : m_orvex->requests())
        selects += r.setup.bmRequestType == 0x01 && r.setup.bRequest == 11 && r.setup.wIndex == 1;
    EXPECT_GE(selects, 2u) << sim::describeRequests(m_orvex->requests());
    ASSERT_EQ(send(*a.connection, 32), kIOReturnSuccess);
    EXPECT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(changes->countOf(STC_WAS_POWER_DOWN), 1u);
    run(30);
    const uint64_t restarted = framesReceived();
    play(a);
    run(150);
    EXPECT_GT(check(restarted, 200, device->m_uOutputPosition - 200, {&a}), 3000u);
}

// A broken stream and the clients' two-stage recovery: the state change,
// one client's first stage, the second stage that configures and starts
// again, and the stream heard as before.
class Recovery : public StreamMilestone, public ::testing::WithParamInterface<int> {};

TEST_P(Recovery, TheClientsRecoverTheStream) {
    Client& a = attach(sim::kOrvexAudioServerClient, [](uint32_t s, uint32_t c) { return noise(s, c, 10); });
    Client& b = attach(sim::kOrvexAudioClient, [](uint32_t s, uint32_t c) { return noise(s, c, 11); });
    configure();
    play(a);
    play(b);
    run(100);
    changes->clear();
    if (GetParam() == 0)
        m_orvex->scriptEndpoint(kOut, EndpointFault::late(9).times(0));  // completions at F + 13
    else
        m_orvex->scriptEndpoint(kFeedback, EndpointFault::stall());
    run(300);
    ASSERT_EQ(changes->countOf(STC_STREAM_BROKEN), 1u);
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(device->mRTThread.getService(), nullptr);
    EXPECT_EQ(device->mStateChangeLatch, 1u);
    EXPECT_TRUE(logged(GetParam() == 0 ? "KVDevice::rtsIsoWriteComplete: STC_STREAM_BROKEN"
                                       : "mIsocInFeedback.mErrorCounter > 40"));
    m_orvex->clearScripts();

    // Both clients answer; one takes stage 1, both run stage 2.
    changes->clear();
    EXPECT_EQ(send(*b.connection, 31), kIOReturnSuccess);
    EXPECT_EQ(send(*a.connection, 31), kIOReturnNotPrivileged);
    EXPECT_FALSE(device->isConfigured());
    EXPECT_EQ(send(*b.connection, 32), kIOReturnSuccess);
    EXPECT_TRUE(device->isConfigured());
    EXPECT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(changes->countOf(STC_NewConfig), 2u);
    run(30);
    const uint64_t restarted = framesReceived();
    play(a);
    play(b);
    run(150);
    EXPECT_GT(check(restarted, 200, device->m_uOutputPosition - 200, {&a, &b}), 3000u);
    EXPECT_EQ(changes->countOf(STC_STREAM_BROKEN), 0u);
}

INSTANTIATE_TEST_SUITE_P(Breaks, Recovery, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == 0 ? "LateWrite" : "FeedbackStall");
                         });

// The device goes off the bus in the middle of a stream: the service ends
// with the stream, and nothing of it is left (the fixture checks).
TEST_F(StreamMilestone, AnUnplugInTheMiddleOfAStreamLeavesNothing) {
    Client& a = attach(sim::kOrvexAudioServerClient, [](uint32_t s, uint32_t c) { return noise(s, c, 12); });
    configure();
    play(a);
    run(100);
    m_orvex->scriptEndpoint(kOut, EndpointFault::unplug());
    run(200);
    EXPECT_FALSE(m_orvex->state().connected);
    EXPECT_TRUE(logged("ENTER terminate KVKernelDeviceTEMBRAORVEX v3.2.0"));
    EXPECT_TRUE(logged("END KVDevice::stopStreaming()"));
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(device->mRTThread.handle(), nullptr);
    // The connections still hold the service; it goes when they close.
    device = nullptr;
    service = nullptr;
}

}  // namespace
