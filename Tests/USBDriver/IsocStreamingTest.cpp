// The isochronous transport on the configured product, on the stepped clock:
// what the start queues, how the real-time service fills queued writes,
// what the device receives against the frame lists, the late write, the
// feedback and its errors, lost transfers made again, stop and restart,
// and an unplug in the middle of a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>

#include "IsocStreamFixture.h"

namespace {

using sim::EndpointFault;

constexpr uint8_t kOut = 0x01;       // isochronous audio OUT
constexpr uint8_t kIn = 0x84;        // isochronous audio IN (full speed)
constexpr uint8_t kFeedback = 0x85;  // feedback IN (high speed)

using Stream = IsocStreamFixture;

std::string n(uint64_t v) {
    return std::to_string(v);
}

TEST_F(Stream, TheStartQueuesWritesAndFeedbackReadsFiftyFramesAhead) {
    configure();
    startStream();
    ASSERT_TRUE(device->m_bStreamingStarted);
    const uint32_t F = startFrame;  // 50 after the frame of the start
    EXPECT_TRUE(logged("USB: uNextFrame= " + n(F)));
    for (const char* text : {"USB: mIsocIn.initForStream...", "USB: mIsocInFeedback.initForStream...",
                             "USB: mIsocOut.initForStream..."})
        EXPECT_TRUE(logged(text)) << text;
    EXPECT_FALSE(logged("SYNC_TO_OUTPUT")) << "the input comes over bulk";
    EXPECT_EQ(device->mRTThread.getService(), KVDevice::rtsIsocOutBulkIn);

    // Three writes of 32 microframes, all zero, each waiting for the service.
    IsocData& out = device->mIsocOut;
    EXPECT_EQ(uint32_t(out.mNextTransferFrame), F + 12);
    for (int i = 0; i < 3; ++i) {
        const KVIsocRB& rb = *out.mRBs[i];
        EXPECT_EQ(uint32_t(rb.mFirstFrame), F + 4 * uint32_t(i));
        EXPECT_EQ(rb.useCount(), 2);
        EXPECT_FALSE(rb.mbProcessed);
        EXPECT_EQ(rb.mProcessedIndex, 0);
        EXPECT_EQ(rb.mNumEntries, 32);
        EXPECT_TRUE(allZero(rb));
    }
    EXPECT_TRUE(out.mRBs[3]->isFree());
    // Two feedback reads of 4 frames with one use each.
    IsocData& feedback = device->mIsocInFeedback;
    EXPECT_EQ(uint32_t(feedback.mNextTransferFrame), F + 8);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(uint32_t(feedback.mRBs[i]->mFirstFrame), F + 4 * uint32_t(i));
        EXPECT_EQ(feedback.mRBs[i]->useCount(), 1);
        EXPECT_EQ(feedback.mRBs[i]->mNumEntries, 4);
    }
    EXPECT_EQ(inFlight(device->mIsocIn), 0);
}

// No client: a slot is filled only once it is due (its frame within 3 of
// the current one), one per pass, and keeps its zeros; the output position
// still moves on by its frames.
TEST_F(Stream, WithoutClientsEachSlotIsFilledWhenDueAndStaysSilent) {
    configure();
    startStream();
    const uint32_t F = startFrame;
    KVIsocRB& rb = *device->mIsocOut.mRBs[0];
    throughFrame(F - 3);
    EXPECT_EQ(rb.mProcessedIndex, 0);
    EXPECT_EQ(device->m_uOutputPosition, 0u);
    uint32_t position = 0;
    for (int slot = 0; slot < 4; ++slot) {
        throughFrame(F - 2 + uint32_t(slot));
        position += slotFrames(rb, slot);
        EXPECT_EQ(device->m_uOutputPosition, position) << "slot " << slot;
        EXPECT_EQ(rb.mProcessedIndex, 8 * (slot + 1));
    }
    EXPECT_TRUE(rb.mbProcessed);
    EXPECT_EQ(rb.useCount(), 1) << "only the completion's use is left";
    EXPECT_EQ(device->mIsocOut.mRBs[1]->mProcessedIndex, 0);
    EXPECT_TRUE(allZero(rb));
}

// A client with frames ready: up to 5 slots a pass are filled ahead of
// time, as far as the client's frames go.
TEST_F(Stream, AClientWithFramesReadyHasSlotsFilledAhead) {
    configure();
    AudioSM* ring = attachClient();
    ASSERT_NE(ring, nullptr);
    startStream();
    const uint32_t S = service->getCurrentFrame();
    throughFrame(S);  // the first pass starts the client at input position 0
    ASSERT_EQ(ring->mClientState, kAudioSMClientRunning);
    EXPECT_EQ(device->m_uOutputPosition, 0u);
    KVIsocRB* rb[3] = {device->mIsocOut.mRBs[0], device->mIsocOut.mRBs[1], device->mIsocOut.mRBs[2]};

    // Two slots written: two slots filled, then the third waits.
    const uint32_t two = slotFrames(*rb[0], 0) + slotFrames(*rb[0], 1);
    ring->mWritePos = two;
    throughFrame(S + 1);
    EXPECT_EQ(device->m_uOutputPosition, two);
    EXPECT_EQ(rb[0]->mProcessedIndex, 16);

    // Plenty written: five slots a pass across blocks, until the queued writes are full.
    ring->mWritePos = 1000000;
    throughFrame(S + 2);
    EXPECT_TRUE(rb[0]->mbProcessed);
    EXPECT_EQ(rb[1]->mProcessedIndex, 24);
    const uint32_t atS3 = device->m_uOutputPosition;
    throughFrame(S + 3);
    EXPECT_TRUE(rb[1]->mbProcessed && rb[2]->mbProcessed);
    uint32_t all = 0;
    for (KVIsocRB* b : rb)
        for (int slot = 0; slot < 4; ++slot) all += slotFrames(*b, slot);
    EXPECT_EQ(device->m_uOutputPosition, all);
    EXPECT_EQ(ring->mOutputPosition, atS3) << "the ring hears the position at the start of each pass";
    throughFrame(S + 4);
    EXPECT_EQ(device->m_uOutputPosition, all) << "nothing more is queued";
}

// The device gets, microframe by microframe, the counts the queued frame
// lists hold: the rate's nominal cycle first, then what the feedback says.
TEST_F(Stream, TheDeviceReceivesWhatTheFrameListsSay) {
    struct Case {
        uint32_t rate;
        uint32_t cycle;  // frames of the nominal 16-ms cycle
    };
    const Case cases[] = {{44100, 706}, {48000, 768}, {88200, 1412}, {96000, 1536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        configure(c.rate);
        m_orvex->audio().clearRecords();
        writes = QueuedWrites();
        startStream();
        ASSERT_TRUE(device->m_bStreamingStarted);
        const KVFramePatternObserver& o = device->mFramePatternObserver;
        runPolling(200);
        std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
        ASSERT_GE(packets.size(), 1100u);
        EXPECT_EQ(packets.front().frame, startFrame);
        uint32_t cycle = 0;
        for (uint32_t i = 0; i < 128; ++i) {
            EXPECT_EQ(packets[i].frames, o.getNominal(i)) << i;
            cycle += packets[i].frames;
        }
        EXPECT_EQ(cycle, c.cycle);
        EXPECT_EQ(writes.check(packets, true), packets.size());
        const sim::OrvexOutputStats st = m_orvex->audio().outputStats();
        EXPECT_EQ(st.partialPackets, 0u);
        EXPECT_EQ(st.underruns + st.overruns, 0u);
        EXPECT_FALSE(logged("to late"));
        EXPECT_EQ(brokenStreams(), 0u);
        device->rtsIsocAudioStop(true);
        run(20);
    }
}

// A write that completes at the next transfer frame (the bus has reached
// the frame the next write would start at) is late and breaks the stream;
// one frame earlier it queues the next write.
class LateWrite : public IsocStreamFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LateWrite, AtTwelveFramesItBreaksTheStreamAtElevenItDoesNot) {
    const uint32_t delay = GetParam();  // ms after its last frame: completes at F + 4 + delay
    m_orvex->scriptEndpoint(kOut, EndpointFault::late(delay).times(0));
    configure();
    startStream();
    const uint32_t F = startFrame;
    runPolling(300);
    if (delay == 7) {
        EXPECT_FALSE(logged("to late"));
        EXPECT_EQ(brokenStreams(), 0u);
        EXPECT_TRUE(device->m_bStreamingStarted);
        std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
        EXPECT_GE(packets.size(), 2000u);
        EXPECT_EQ(writes.check(packets, true), packets.size());
        EXPECT_EQ(m_orvex->audio().outputStats().underruns, 0u);
        return;
    }
    const uint32_t late = F + 12;
    EXPECT_TRUE(logged("USB: rtsIsoWriteComplete to late current/diff/NTF/lostFrames " + n(late) + " 0 " +
                       n(late) + " 4"));
    EXPECT_TRUE(logged("rtsIsoWriteComplete to late current:" + n(late) + " diff:0 NTF:" + n(late) +
                       " lostFrames:4"));
    EXPECT_TRUE(logged("USB: NOTIFY lost frames 352"));  // 4 ms x 44100 Hz x 2 channels
    EXPECT_TRUE(logged("KVDevice::rtsIsoWriteComplete: STC_STREAM_BROKEN"));
    EXPECT_EQ(uint32_t(device->mIsocOut.mNextTransferFrame), F + 17);
    EXPECT_EQ(brokenStreams(), 1u);
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(device->mRTThread.getService(), nullptr);
    // The writes still out were cancelled: their completions are ignored
    // and queue nothing; the device hears nothing after the break.
    EXPECT_EQ(loggedCount(
                  "rtsIsoWriteCompleteStatic - ignore ISOC-RB - reconfiguration or stop streaming pcRB is "),
              2u);
    EXPECT_LE(m_orvex->audio().outputPackets().back().frame, late);
    for (const IsocData* ring : {&device->mIsocOut, &device->mIsocInFeedback})
        for (const KVIsocRB* rb : ring->mRBs) EXPECT_TRUE(rb->isFree());
    EXPECT_TRUE(logged("USB: Set Read IrpCancel")) << "the feedback reads ended with the abort";
}

INSTANTIATE_TEST_SUITE_P(CompletionDelay, LateWrite, ::testing::Values(7u, 8u));

// A slot that is still busy when its turn comes costs the ring a write; the
// next completion makes it again, so three stay in flight.
TEST_F(Stream, AWriteLostToABusySlotIsMadeAgain) {
    configure();
    startStream();
    const uint32_t F = startFrame;
    KVIsocRB* fourth = device->mIsocOut.mRBs[3];
    fourth->use();  // held by someone else when write 0 completes
    toFrame(F + 4);
    EXPECT_TRUE(logged("USB: OUTPUT: NO FREE IsocRB found !!!!!!!!!!"));
    EXPECT_EQ(inFlight(device->mIsocOut), 2);
    EXPECT_EQ(device->mIsocOut.mLostTransfers, 1);
    fourth->unuse();
    toFrame(F + 8);
    EXPECT_EQ(inFlight(device->mIsocOut), 3);
    EXPECT_EQ(device->mIsocOut.mLostTransfers, 0);
    runPolling(100);
    EXPECT_EQ(inFlight(device->mIsocOut), 3);
    // Nothing was skipped: the bus got a packet in every microframe.
    std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
    EXPECT_EQ((packets.back().frame - packets.front().frame) * 8 + packets.back().microframe + 1,
              packets.size());
    EXPECT_EQ(writes.check(packets, true), packets.size());
    EXPECT_EQ(brokenStreams(), 0u);
}

// ---- feedback

// The feedback of `period`-th entries: a producer on the feedback pipe that
// gives the device's own values and lets a test change single entries.
struct FeedbackScript {
    std::function<bool(uint64_t index)> fourBytes = [](uint64_t) { return false; };
    std::function<int(uint64_t index)> value = [](uint64_t) { return -1; };  // -1: the device's own
};

void installFeedback(sim::OrvexDevice& orvex, std::shared_ptr<FeedbackScript> script) {
    orvex.setInProducer(
        kFeedback, [&orvex, script](const sim::StreamContext& c, uint8_t* buffer, size_t capacity) {
            size_t bytes = orvex.audio().feedback(c.when, c.rate, c.periodMicroframes, buffer, capacity);
            const int v = script->value(c.packetIndex);
            if (v >= 0 && buffer) buffer[0] = uint8_t(v);
            if (script->fourBytes(c.packetIndex) && capacity >= 4) {
                if (buffer) buffer[3] = 0;
                bytes = 4;
            }
            return sim::usb::PacketResult::data(bytes);
        });
}

// An entry of 4 bytes counts one error and still gives its first byte: a
// millisecond the device reports as 46 frames is sent as 46 frames.
TEST_F(Stream, AFourByteFeedbackEntryCountsOneErrorAndItsFirstByteIsUsed) {
    auto script = std::make_shared<FeedbackScript>();
    static constexpr uint64_t kMarked = 100;  // the feedback entry of frame startFrame + 100
    script->fourBytes = [](uint64_t i) { return i == kMarked; };
    script->value = [](uint64_t i) { return i == kMarked ? 46 : -1; };
    installFeedback(*m_orvex, script);
    configure();
    startStream();
    const uint32_t F = startFrame;
    toFrame(F + 96);
    ASSERT_TRUE(device->mFramePatternObserver.isLocked());
    EXPECT_EQ(device->mIsocInFeedback.mErrorCounter, 0u);
    toFrame(F + 104);  // the read with the marked entry has completed
    EXPECT_EQ(device->mIsocInFeedback.mErrorCounter, 1u);
    EXPECT_TRUE(device->mFramePatternObserver.isLocked()) << "46 is in range at 44.1 frames per ms";
    runPolling(100);
    // A whole clean cycle later the count is gone.
    EXPECT_EQ(device->mIsocInFeedback.mErrorCounter, 0u);
    std::map<uint64_t, uint32_t> perMs;
    std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
    for (const sim::OrvexOutputPacket& p : packets) perMs[p.frame] += p.frames;
    size_t fortySix = 0;
    for (auto& [frame, frames] : perMs) {
        if (frame == perMs.rbegin()->first) continue;  // may be partly served
        EXPECT_TRUE(frames == 44 || frames == 45 || frames == 46) << frame << ": " << frames;
        fortySix += frames == 46;
    }
    EXPECT_EQ(fortySix, 1u);
    EXPECT_EQ(writes.check(packets, true), packets.size());
    EXPECT_EQ(brokenStreams(), 0u);
}

// Length errors add up only while no clean cycle of the pattern (16 ms)
// comes between them: one every 20 ms never breaks the stream, one every
// 10 ms breaks it at the 41st. The break stops the stream in the
// completion and tells the clients after its waiting part, elsewhere.
class FeedbackErrors : public IsocStreamFixture, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(FeedbackErrors, SporadicOnesAreForgivenDenseOnesBreakTheStream) {
    const uint64_t period = GetParam();
    auto script = std::make_shared<FeedbackScript>();
    static constexpr uint64_t from = 64;  // after the pattern has locked
    script->fourBytes = [period](uint64_t i) { return i >= from && (i - from) % period == 0; };
    installFeedback(*m_orvex, script);
    configure();
    startStream();
    const uint32_t F = startFrame;
    if (period == 20) {
        runPolling(1300);  // 60 errors
        EXPECT_LE(device->mIsocInFeedback.mErrorCounter, 1u);
        EXPECT_TRUE(device->m_bStreamingStarted);
        EXPECT_EQ(brokenStreams(), 0u);
        EXPECT_FALSE(logged("mIsocInFeedback.mErrorCounter >"));
        return;
    }
    // The 41st error is in the entry of frame F + 64 + 400.
    const uint64_t breakRead = F + from + 40 * period;
    toFrame(breakRead - 8);
    EXPECT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(device->mIsocInFeedback.mErrorCounter, 40u);
    toFrame(breakRead + 5);  // its read has completed
    EXPECT_TRUE(logged("USB: mIsocInFeedback.mErrorCounter >  40"));
    EXPECT_TRUE(logged("mIsocInFeedback.mErrorCounter > 40"));
    EXPECT_FALSE(device->m_bStreamingStarted) << "stopped in the completion";
    run(500);
    EXPECT_EQ(brokenStreams(), 1u);
    EXPECT_EQ(changes->countFromCompletions(STC_STREAM_BROKEN), 0u)
        << "sent after the wait, off the completions";
    for (const KVIsocRB* rb : device->mIsocOut.mRBs) EXPECT_TRUE(rb->isFree());
    for (const KVIsocRB* rb : device->mIsocInFeedback.mRBs) EXPECT_TRUE(rb->isFree());
}

INSTANTIATE_TEST_SUITE_P(EveryNthEntry, FeedbackErrors, ::testing::Values(uint64_t(20), uint64_t(10)));

// A late feedback completion moves the feedback ring on and never breaks
// the stream; a feedback read lost to a busy slot comes back.
TEST_F(Stream, LateOrLostFeedbackReadsOnlyResynchronise) {
    m_orvex->scriptEndpoint(kFeedback, EndpointFault::late(10).skip(20));
    configure();
    startStream();
    const uint32_t F = startFrame;
    toFrame(F + 200);
    EXPECT_TRUE(logged("USB: ISOC FEEDBACK CALLBACK to late current/diff/NTF/lostFrames"));
    EXPECT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(inFlight(device->mIsocInFeedback), 2);

    IsocData& ring = device->mIsocInFeedback;
    KVIsocRB* next = ring.mRBs[ring.mNext];
    next->use();
    run(4);
    EXPECT_EQ(ring.mLostTransfers, 1);
    EXPECT_EQ(inFlight(ring), 1);
    next->unuse();
    run(8);
    EXPECT_EQ(ring.mLostTransfers, 0);
    EXPECT_EQ(inFlight(ring), 2);
    runPolling(100);
    EXPECT_EQ(brokenStreams(), 0u);
    EXPECT_EQ(m_orvex->audio().outputStats().underruns, 0u);
}

// ---- stop, restart, unplug

// A service pass on a real thread of its own, as on the machine, while the
// stream stops: the pass reads the stream's flags as the stop writes them.
TEST_F(Stream, AServicePassOnItsOwnThreadMeetsAStop) {
    configure();
    AudioSM* ring = attachClient();
    ASSERT_NE(ring, nullptr);
    startStream();
    runPolling(20);
    device->mRTThread.setService(nullptr);  // the thread below stands in for the real-time thread
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread realtime([&] {
        while (!stop) {
            KVAudioRing* input = nullptr;
            if (device->rtsPrepareService(&input)) device->mcAudioSM_In.unlock();
            ++passes;
        }
    });
    while (passes < 100) std::this_thread::yield();
    device->rtsIsocAudioStop(true);
    stop = true;
    realtime.join();
    EXPECT_FALSE(device->m_bStreamingStarted);
}

// The output service on a real thread of its own while writes are refused
// (a frame pattern whose packets pass the endpoint's size): a refused write
// is given back on the requesting thread, and the service must not be
// filling it then.
TEST_F(Stream, ARefusedWriteIsNotFilledWhileItIsGivenBack) {
    configure();
    AudioSM* ring = attachClient();
    ASSERT_NE(ring, nullptr);
    startStream();
    runPolling(20);
    device->mRTThread.setService(nullptr);  // the thread below stands in for the real-time thread
    device->mCurrentSettings.iFrequency = 768000;
    device->initFramePattern();
    run(20);  // the writes in flight are refused as they come back
    std::atomic<bool> stop{false};
    std::thread realtime([&] {
        while (!stop) device->rtsProcessIsocOut(device->mInputRing);
    });
    for (int i = 0; i < 2000; ++i) device->rtsRequestOut();
    stop = true;
    realtime.join();
    EXPECT_TRUE(logged("KVDevice::rtsRequestOut isoc write failed with status"));
}

TEST_F(Stream, AStoppedStreamEndsItsChainsAndStartsAgain) {
    configure();
    startStream();
    runPolling(100);
    const uint64_t before = m_orvex->audio().outputStats().packets;
    sim::KernelLog::clear();
    device->rtsIsocAudioStop(true);
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(device->mRTThread.getService(), nullptr);
    run(20);
    for (const IsocData* ring : {&device->mIsocOut, &device->mIsocInFeedback})
        for (const KVIsocRB* rb : ring->mRBs) EXPECT_TRUE(rb->isFree());
    EXPECT_TRUE(
        logged("rtsIsoWriteCompleteStatic - ignore ISOC-RB - reconfiguration or stop streaming pcRB is "));
    EXPECT_FALSE(logged("rtsRequestOut m_bStreamingStarted FALSE")) << "no completion tried to go on";
    const uint64_t stopped = m_orvex->audio().outputStats().packets;
    run(50);
    EXPECT_EQ(m_orvex->audio().outputStats().packets, stopped);
    EXPECT_GT(before, 400u);

    writes = QueuedWrites();
    m_orvex->audio().clearRecords();
    startStream();
    ASSERT_TRUE(device->m_bStreamingStarted);
    runPolling(200);
    std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
    EXPECT_EQ(packets.front().frame, startFrame);
    EXPECT_EQ(writes.check(packets, true), packets.size());
    const sim::OrvexOutputStats st = m_orvex->audio().outputStats();
    EXPECT_EQ(st.streams, 2u);
    EXPECT_EQ(st.underruns, 0u);
    EXPECT_EQ(brokenStreams(), 0u);
}

TEST_F(Stream, UnpluggedMidStreamEveryBlockGoes) {
    configure();
    startStream();
    runPolling(50);
    ASSERT_EQ(inFlight(device->mIsocOut), 3);
    changes.reset();
    m_bus->unplug(m_nub);
    m_nub = nullptr;
    device = nullptr;
    sim::Clock::settle();
    run(100);
    EXPECT_TRUE(logged("KVDevice::terminateIsocRBs()"));
    // The fixture's tear-down finds no kernel memory or object left once the
    // connection has closed.
}

// ---- the device's clock a little off

class ClockOff : public IsocStreamFixture, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ClockOff, TheFeedbackKeepsTheFifoWhereItStarted) {
    configure();
    m_orvex->audio().setClockPpm(GetParam());
    startStream();
    runPolling(3000);
    const sim::OrvexOutputStats st = m_orvex->audio().outputStats();
    EXPECT_EQ(st.underruns + st.overruns, 0u);
    // Without feedback the FIFO would have moved by 13 frames.
    EXPECT_LE(std::abs(st.drift), 6);
    EXPECT_EQ(writes.check(m_orvex->audio().outputPackets(), true), m_orvex->audio().outputPackets().size());
    EXPECT_FALSE(logged("to late"));
}

INSTANTIATE_TEST_SUITE_P(Ppm, ClockOff, ::testing::Values(100, -100));

// ---- other feedback and output intervals

// A feedback pipe polled every microframe: per-microframe values, 32 a read.
class StreamFeedbackEveryMicroframe : public IsocStreamFixture {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o = IsocStreamFixture::options();
        o.feedbackInterval = 1;
        return o;
    }
};

TEST_F(StreamFeedbackEveryMicroframe, TheValuesAreEvaluatedPerMicroframe) {
    configure();
    startStream();
    EXPECT_EQ(device->mIsocInFeedback.mRBs[0]->mNumEntries, 32);
    runPolling(300);
    EXPECT_TRUE(logged("USB: reset feedback error counter"));
    EXPECT_FALSE(logged("(full frame)"));
    EXPECT_TRUE(device->mFramePatternObserver.isLocked());
    std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
    EXPECT_EQ(writes.check(packets, true), packets.size());
    const sim::OrvexOutputStats st = m_orvex->audio().outputStats();
    EXPECT_EQ(st.underruns + st.overruns, 0u);
    EXPECT_LE(std::abs(st.drift), 6);
}

// An output pipe polled once a frame at high speed: the blocks have 4
// entries, and each takes one entry of the high-speed pattern, a
// microframe's count. So the device gets an eighth of the frames it plays:
// this is what the transport does with such a pipe, not a working stream.
class StreamOutputOncePerFrame : public IsocStreamFixture {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o = IsocStreamFixture::options();
        o.customize = [](sim::usb::Speed speed, sim::DeviceModel& m) {
            if (speed != sim::usb::Speed::High) return;
            for (auto& i : m.configurations[0].interfaces)
                for (auto& e : i.endpoints)
                    if (e.bEndpointAddress == kOut) e.bInterval = 4;
        };
        return o;
    }
};

TEST_F(StreamOutputOncePerFrame, EachMillisecondCarriesAMicroframesCount) {
    configure();
    ASSERT_EQ(device->m_pcOutPipeIsoc->m_uInterval, 4);
    startStream();
    ASSERT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(device->mIsocOut.mRBs[0]->mNumEntries, 4);
    EXPECT_FALSE(device->mIsocOut.mRBs[0]->mbMicroFrames);
    runPolling(200);
    std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
    ASSERT_GE(packets.size(), 100u);
    for (const sim::OrvexOutputPacket& p : packets) EXPECT_TRUE(p.frames == 5 || p.frames == 6) << p.frames;
    EXPECT_EQ(writes.check(packets, false), packets.size());
    EXPECT_GT(m_orvex->audio().outputStats().underrunFrames, 0u);
}

// ---- full speed: output and input together

using FullSpeed = IsocStreamFullSpeed;

TEST_F(FullSpeed, OutputAndInputStreamTogetherAndTheRingGetsTheRampWithItsTimeStamps) {
    m_orvex->audio().setInputSignal(sim::InputSignal::TestSignal);
    configure();
    startStream();
    ASSERT_TRUE(device->m_bStreamingStarted);
    EXPECT_EQ(device->mRTThread.getService(), KVDevice::rtsIsocOutIsocIn);
    EXPECT_EQ(inFlight(device->mIsocIn), 3);
    EXPECT_EQ(inFlight(device->mIsocOut), 3);
    EXPECT_FALSE(logged("SYNC_TO_OUTPUT"));
    const uint32_t F = startFrame;
    runPolling(1000);

    // Every input frame the device sent, in order, bit for bit (24 bits in 31..8).
    const AudioSM* ring = device->mInputRing.shared();
    const uint32_t frames = ring->mWritePos;
    const uint64_t inStart =
        m_orvex->audio().clockPosition(m_bus->controller().frameTimeNs(F) - sim::kNsPerMs);
    ASSERT_GT(frames, 41000u);
    ASSERT_LT(frames, device->mInputRing.frames());
    size_t wrong = 0;
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < 2; ++c)
            wrong +=
                ring->mSamples[f * 2 + c] != int32_t(uint32_t(sim::OrvexAudioEngine::rampSample(c, f)) << 8);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(m_orvex->audio().inputStats().framesLost, 0u);

    // Each read stamped the time of its last frame with the frames up to it:
    // the device's clock stood there at that time.
    const TimeStampsBuffer& h = ring->mTimeStamps;
    ASSERT_GT(h.mCount, 200u);
    for (uint32_t i = 1; i < h.mCount; ++i) {
        const uint64_t ns = sim::Clock::nsFromTicks(h.mHostTime[i]);
        EXPECT_EQ(ns % sim::kNsPerMs, 0u);
        EXPECT_EQ((ns / sim::kNsPerMs - (F + 3)) % 4, 0u) << i;
        EXPECT_EQ(uint64_t(h.mFramePos[i]), m_orvex->audio().clockPosition(ns) - inStart) << i;
    }

    // The output meanwhile: the frame lists, which the input lengths shaped.
    std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
    EXPECT_EQ(writes.check(packets, false), packets.size());
    const sim::OrvexOutputStats st = m_orvex->audio().outputStats();
    EXPECT_EQ(st.underruns + st.overruns, 0u);
    EXPECT_LE(std::abs(st.drift), 6);
    EXPECT_TRUE(device->mFramePatternObserver.isLocked());
    EXPECT_EQ(brokenStreams(), 0u);
}

// A format whose writes cannot fit a block (16 channels of 32 bits at full
// speed: 4 x 46 x 64 bytes > 4096) is refused at the start, as a broken
// stream, and nothing is written past a buffer.
TEST_F(FullSpeed, AFormatWhoseWritesDoNotFitIsRefusedAtTheStart) {
    configure();
    device->mCurrentSettings.iOutChannels = 16;
    device->mCurrentSettings.iOutResolution = 32;
    startStream();
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_TRUE(logged("output frames do not fit a request block (4096 bytes)"));
    EXPECT_EQ(brokenStreams(), 1u);
    EXPECT_EQ(inFlight(device->mIsocOut) + inFlight(device->mIsocIn), 0);
    run(100);
    EXPECT_EQ(m_orvex->audio().outputStats().packets, 0u);
}

// Input frames out of range count against the stream until the pattern
// locks again: 40 keep it, the 41st breaks it. The ring takes the nominal
// count for such a frame, with silence where the device sent nothing.
class InputErrors : public IsocStreamFullSpeed, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InputErrors, FortyKeepTheStreamTheFortyFirstBreaksIt) {
    const uint32_t bad = GetParam();
    static constexpr uint64_t from = 100;  // input packets from the 100th on are short
    auto sizes = std::make_shared<std::vector<size_t>>();
    m_orvex->audio().setInputSignal(sim::InputSignal::TestSignal);
    m_orvex->setInProducer(kIn, [this, bad, sizes](const sim::StreamContext& c, uint8_t* buffer, size_t cap) {
        size_t bytes =
            m_orvex->audio().streamIn(c.when, c.rate, c.periodMicroframes, c.packetIndex == 0, buffer, cap);
        if (c.packetIndex >= from && c.packetIndex < from + bad) bytes = 10 * 6;  // 10 frames of 44
        sizes->push_back(bytes);
        return sim::usb::PacketResult::data(bytes);
    });
    configure();
    startStream();
    const uint32_t F = startFrame;
    toFrame(F + from + 40 + 8);
    if (bad == 40) {
        runPolling(200);
        EXPECT_TRUE(device->m_bStreamingStarted);
        EXPECT_EQ(brokenStreams(), 0u);
        EXPECT_EQ(device->mIsocIn.mErrorCounter, 0u) << "the pattern locked again";
    } else {
        EXPECT_TRUE(logged("USB: REGULAR ISOC mIsocInNumErrors >  40"));
        EXPECT_TRUE(logged("KVDevice::rtsIsoReadComplete: STC_STREAM_BROKEN"));
        EXPECT_FALSE(device->m_bStreamingStarted);
        EXPECT_EQ(brokenStreams(), 1u);
        EXPECT_EQ(changes->countFromCompletions(STC_STREAM_BROKEN), 1u);
        return;
    }
    // The first short frame: its 10 frames, then silence up to the nominal count.
    uint32_t at = 0;
    for (uint64_t i = 0; i < from; ++i) at += uint32_t((*sizes)[i] / 6);
    const AudioSM* ring = device->mInputRing.shared();
    const uint32_t nominal = device->mFramePatternObserver.getNominal(uint32_t(from % 16));
    for (uint32_t f = 0; f < 10; ++f)
        EXPECT_EQ(ring->mSamples[(at + f) * 2],
                  int32_t(uint32_t(sim::OrvexAudioEngine::rampSample(0, at + f)) << 8));
    for (uint32_t f = 10; f < nominal; ++f) EXPECT_EQ(ring->mSamples[(at + f) * 2], 0) << f;
}

INSTANTIATE_TEST_SUITE_P(ShortFrames, InputErrors, ::testing::Values(40u, 41u));

// A device that says it sent more than was asked: the frame list never
// shows more than the request, and the decoder reads no more.
TEST_F(FullSpeed, AnEntryNeverReportsMoreThanItsRequest) {
    m_orvex->setInProducer(kIn, [](const sim::StreamContext&, uint8_t* buffer, size_t capacity) {
        if (buffer) std::memset(buffer, 0x11, capacity);
        return sim::usb::PacketResult::data(capacity + 60);
    });
    configure();
    startStream();
    toFrame(startFrame + 5);
    const KVIsocRB& rb = *device->mIsocIn.mRBs[0];
    for (int32_t i = 0; i < rb.mNumEntries; ++i) {
        EXPECT_EQ(rb.mFrames[i].frActCount, rb.mFrames[i].frReqCount);
        EXPECT_EQ(rb.entryBytes(i), rb.mFrames[i].frReqCount);
    }
    // The reads ask for the bandwidth of 44100 Hz: 276 bytes, 46 frames,
    // in range: the ring got them.
    EXPECT_EQ(rb.mFrames[0].frReqCount, 276);
    EXPECT_EQ(device->mInputRing.shared()->mWritePos, 4u * 46);
    EXPECT_EQ(device->mIsocIn.mErrorCounter, 0u);
}

TEST_F(FullSpeed, ChangedReadChannelsBreakTheStream) {
    configure();
    startStream();
    toFrame(startFrame + 20);
    device->mbReadChannelsChanged = 1;
    run(8);
    EXPECT_TRUE(logged("KVDevice::rtsIsoReadComplete: Channels config changed -> STC_STREAM_BROKEN"));
    EXPECT_EQ(device->mbReadChannelsChanged, 0);
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(brokenStreams(), 1u);
}

// A read completion so late that the next read's slot is still busy, or
// that the next read would start in the past: the ring loses those reads
// and its next completions make them again, so three stay in flight.
class LateRead : public IsocStreamFullSpeed, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LateRead, LostReadsAreMadeAgain) {
    const uint32_t delay = GetParam();
    m_orvex->scriptEndpoint(kIn, EndpointFault::late(delay).skip(10));  // the 11th read
    configure();
    startStream();
    runPolling(200);
    EXPECT_TRUE(logged("KVDevice::rtsRequestIn - NO FREE IsocRB found"));
    EXPECT_EQ(inFlight(device->mIsocIn), 3);
    EXPECT_EQ(device->mIsocIn.mLostTransfers, 0);
    EXPECT_TRUE(device->m_bStreamingStarted);
    const uint64_t lost = m_orvex->audio().inputStats().framesLost;
    if (delay == 9) {
        EXPECT_EQ(lost, 0u) << "every frame had its read";
        EXPECT_FALSE(logged("isoc read failed"));
    } else {
        // One read was refused (too old): its four frames' input is gone, no more.
        EXPECT_TRUE(logged("USB: KVDevice::rtsRequestIn isoc read failed with status 0xE00002EE"));
        EXPECT_GT(lost, 170u);
        EXPECT_LT(lost, 180u);
    }
    const uint32_t written = device->mInputRing.shared()->mWritePos;
    run(100);
    EXPECT_GT(device->mInputRing.shared()->mWritePos - written, 4400u);
}

INSTANTIATE_TEST_SUITE_P(CompletionDelay, LateRead, ::testing::Values(9u, 13u));

// All three reads in flight complete 50 ms late: every read made again, and
// every one made to catch up, would start in the past and is refused. With
// nothing left in flight no completion would ever queue another: the stream
// is reported broken instead of going on without input, and the clients'
// recovery starts it again.
TEST_F(FullSpeed, AnInputRingLeftWithoutATransferBreaksTheStream) {
    configure();
    startStream();
    runPolling(20);
    m_orvex->scriptEndpoint(kIn, EndpointFault::late(50).times(3));
    runPolling(150);
    EXPECT_TRUE(logged("USB: KVDevice::rtsRequestIn isoc read failed with status 0xE00002EE"));
    EXPECT_EQ(inFlight(device->mIsocIn), 0);
    EXPECT_TRUE(logged("KVDevice: no input transfer left in flight -> STC_STREAM_BROKEN"));
    EXPECT_EQ(brokenStreams(), 1u);
    EXPECT_FALSE(device->m_bStreamingStarted);

    ASSERT_EQ(send(*connection, 31), kIOReturnSuccess);
    ASSERT_EQ(send(*connection, 32), kIOReturnSuccess);
    ASSERT_TRUE(device->m_bStreamingStarted);
    const uint32_t written = device->mInputRing.shared()->mWritePos;
    run(200);  // the first reads start 50 frames ahead
    EXPECT_GT(device->mInputRing.shared()->mWritePos - written, 6000u);
    EXPECT_EQ(brokenStreams(), 1u);
}

TEST_F(FullSpeed, UnpluggedMidStreamEveryBlockGoes) {
    configure();
    startStream();
    runPolling(50);
    ASSERT_EQ(inFlight(device->mIsocIn), 3);
    changes.reset();
    m_bus->unplug(m_nub);
    m_nub = nullptr;
    device = nullptr;
    sim::Clock::settle();
    run(100);
    EXPECT_TRUE(logged("KVDevice::terminateIsocRBs()"));
}

// A device with isochronous output and no input pipe at all: the input
// ring follows the output, frame for frame, while a client is attached.
class FullSpeedOutputOnly : public IsocStreamFullSpeed {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o = IsocStreamFullSpeed::options();
        o.customize = [](sim::usb::Speed, sim::DeviceModel& m) {
            for (auto& i : m.configurations[0].interfaces)
                for (auto e = i.endpoints.begin(); e != i.endpoints.end();)
                    e = e->bEndpointAddress == kIn ? i.endpoints.erase(e) : e + 1;
        };
        return o;
    }
};

TEST_F(FullSpeedOutputOnly, TheInputRingAdvancesWithTheOutput) {
    configure();
    ASSERT_EQ(device->m_pcInPipeIsoc, nullptr);
    ASSERT_EQ(device->m_pcBulkInPipe, nullptr);
    AudioSM* client = attachClient();
    ASSERT_NE(client, nullptr);
    startStream();
    ASSERT_TRUE(device->m_bStreamingStarted);
    EXPECT_TRUE(logged("SYNC_TO_OUTPUT"));
    EXPECT_EQ(device->mbSyncToOutput, 1);
    const AudioSM* input = device->mInputRing.shared();
    for (int i = 0; i < 5; ++i) {
        runPolling(20);
        EXPECT_EQ(input->mWritePos, device->m_uOutputPosition);
    }
    EXPECT_GT(input->mWritePos, 2000u);
    EXPECT_EQ(writes.check(m_orvex->audio().outputPackets(), false), m_orvex->audio().outputPackets().size());
}

// The keep-alive stream of bulk-only devices, here on the product's output
// pipe: one byte a frame, and a late completion only moves it on.
TEST_F(FullSpeed, TheKeepAliveStreamSendsOneByteAFrameAndNeverBreaks) {
    configure();
    device->rtsIsocAudioRunKeepAlive();  // the product itself has no keep-alive pipe
    EXPECT_TRUE(logged("KVDevice::rtsIsocAudioRunKeepAlive() - NO PIPES"));
    EXPECT_FALSE(device->m_bStreamingStarted);
    KVPipeDescriptor* pipe = device->m_pcOutPipeIsoc;
    device->m_pcOutPipeIsocKeepAlive = pipe;
    ASSERT_TRUE(device->mIsocOutKeepAlive.alloc(false, pipe, nullptr));
    m_orvex->scriptEndpoint(kOut, EndpointFault::late(12).skip(5));
    const uint32_t now = service->getCurrentFrame();
    device->rtsIsocAudioRunKeepAlive();
    ASSERT_TRUE(device->m_bStreamingStarted);
    EXPECT_TRUE(logged("starting keep alive stream..."));
    EXPECT_EQ(inFlight(device->mIsocOutKeepAlive), 3);
    toFrame(now + 50 + 200);
    EXPECT_TRUE(logged("rtsIsoWriteComplete to late current:"));
    EXPECT_EQ(inFlight(device->mIsocOutKeepAlive), 3);
    EXPECT_EQ(brokenStreams(), 0u);
    std::vector<sim::PacketRecord> received = m_orvex->received(kOut);
    ASSERT_GT(received.size(), 150u);
    for (const sim::PacketRecord& r : received) EXPECT_EQ(r.bytes.size(), 1u);
    device->rtsIsocAudioStop(true);
    run(20);
    for (const KVIsocRB* rb : device->mIsocOutKeepAlive.mRBs) EXPECT_TRUE(rb->isFree());
    device->m_pcOutPipeIsocKeepAlive = nullptr;
}

}  // namespace
