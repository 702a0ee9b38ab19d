// The bulk audio transport on the started product at high speed, stepped
// clock: the device's bit-plane input blocks on bulk IN 0x84, decoded as they
// land into the input ring with their time stamps; the request blocks' rules
// under a late real-time side, short and failed transfers, stops and an
// unplug. The stream is started the way stream control starts it: the ring
// locked and initialised, then bulkAudioRun and the real-time service.
#include <gtest/gtest.h>

#include <mach/mach_time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <AudioBulkIRP.h>
#include <DMAConverter.h>
#include <DriverData.h>
#include <IOKit/IOBufferMemoryDescriptor.h>
#include <QS_StateChange.h>
#include <sim/OrvexAudioClient.h>
#include <sim/device/OrvexBitPlane.h>

#include "ClientFixture.h"
#include "DeviceFixture.h"

namespace {

constexpr uint64_t kMs = sim::kNsPerMs;

uint64_t toNs(uint64_t absolute) {
    uint64_t ns = 0;
    absolutetime_to_nanoseconds(absolute, &ns);
    return ns;
}

// What the device records for frame n of channel c, as the ring holds it.
int32_t ramp(uint32_t channel, uint64_t frame) {
    return int32_t(uint32_t(sim::OrvexAudioEngine::rampSample(channel, frame)) << 8);
}

struct Layout {
    const char* name;
    uint32_t channels;
    uint8_t inputSelect;  // the register the bulk start leaves
};

class BulkAudio : public ClientFixture {
  protected:
    Layout layout{"2 channels", 2, 0x32};

    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        o.inputPairs = uint8_t(layout.channels / 2);
        o.audio.input = sim::InputSignal::TestSignal;
        return o;
    }
    // Configured by a client (request 6), which starts the stream; the
    // tests start it again themselves, at a moment they know.
    void SetUp() override {
        ClientFixture::SetUp();
        connection = open(0);
        ASSERT_TRUE(connection);
        OSXDispatch configure = configureRequest(6, 44100, 2, 24);
        ASSERT_EQ(connection->request(configure), kIOReturnSuccess);
        ASSERT_TRUE(device->isConfigured());
        ASSERT_NE(device->m_pcBulkInPipe, nullptr);
        ASSERT_TRUE(device->m_bStreamingStarted);
        device->stopStreaming(true);
        sim::KernelLog::clear();
        orvex->waitForStateChange(STC_CONFIGURATIONDONE);
        orvex->clearStateChanges();
    }
    void TearDown() override {
        if (device && device->m_bStreamingStarted) device->stopStreaming(true);
        connection.reset();
        ClientFixture::TearDown();
    }

    // Stream control's start, with the layout's input channels (a stream
    // start after the device's silence: it sends a stream of its own).
    bool start() {
        device->mCurrentSettings.iInChannels = layout.channels;
        sim::Clock::advance(200 * kMs);
        device->resumeStreaming();
        return device->m_bStreamingStarted && m_orvex->state().inputSelect == layout.inputSelect;
    }
    static void run(uint64_t ms) {
        sim::Clock::advance(ms * kMs + 1);
        sim::Clock::settle();
    }
    AudioSM& ring() const { return *device->mInputRing.shared(); }
    uint32_t written() const { return ring().getFramePos(); }
    int32_t sample(uint32_t frame, uint32_t channel) const {
        const AudioSMShape s = device->mInputRing.shape();
        return ring().mSamples[(frame & (s.frames - 1)) * s.channels + channel];
    }
    // Every frame the ring has from `from` on is the test signal from frame
    // from + shift on; the first wrong frame, or the write position.
    uint32_t firstWrongFrame(uint32_t from = 0, int64_t shift = 0) const {
        const uint32_t end = written();
        const uint32_t kept = device->mInputRing.frames();  // older frames are overwritten
        if (end > kept && from < end - kept) from = end - kept;
        for (uint32_t f = from; f < end; ++f)
            for (uint32_t c = 0; c < layout.channels; ++c)
                if (sample(f, c) != ramp(c, uint64_t(int64_t(f) + shift))) return f;
        return end;
    }
    const sim::OrvexAudioEngine& audio() const { return m_orvex->audio(); }
    // Whether a broken stream was announced to the client (its run loop runs 10 ms).
    bool broken() { return orvex->waitForStateChange(STC_STREAM_BROKEN, 0.01); }
    // The machine time at which the device's clock had counted stream frame n.
    uint64_t deviceTimeOf(uint64_t frame) const {
        const uint64_t target = audio().inputStats().streamStart + frame;
        uint64_t lo = 0, hi = sim::Clock::now() + 1000 * kMs;
        while (lo < hi) {
            const uint64_t mid = (lo + hi) / 2;
            if (audio().clockPosition(mid) >= target)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }

    std::unique_ptr<sim::OrvexConnection> connection;
};

class BulkLayouts : public BulkAudio, public ::testing::WithParamInterface<Layout> {
  protected:
    BulkLayouts() { layout = GetParam(); }
};

// The device's blocks reach the ring bit-exact in every layout, the time
// stamps follow the device's clock within one block, three reads stay queued.
TEST_P(BulkLayouts, TheTestSignalReachesTheInputRing) {
    ASSERT_TRUE(start());
    const uint32_t framesPerBlock = layout.inputSelect & 0x20 ? 8 : 4;
    EXPECT_EQ(device->mBulkInFramesPerBlock, framesPerBlock);
    EXPECT_EQ(device->mSelectedDMAInputChannels, layout.channels <= 16 ? 16u : 32u);
    EXPECT_EQ(device->bulkTransfersInFlight(true), 3);
    const uint64_t bulkStart = ring().mBulkStartHostTime;  // a packed field: read by value
    EXPECT_NE(bulkStart, 0u);
    run(500);

    EXPECT_EQ(device->bulkTransfersInFlight(true), 3);
    const uint64_t sent = audio().inputStats().framesSent;
    EXPECT_GT(written(), 20000u);
    // Everything the device sent has landed and is in the ring but the
    // blocks of the transfer still running.
    EXPECT_LE(sent - written(), 3u * 64 * framesPerBlock);
    EXPECT_EQ(written() % framesPerBlock, 0u);
    EXPECT_EQ(firstWrongFrame(), written());

    // The history: one stamp per completed transfer (and the anchor), each
    // a transfer's frames on, at the host time the device had counted them.
    const TimeStampsBuffer& h = ring().mTimeStamps;
    ASSERT_GT(h.mCount, 10u);
    // The bus polls once a microframe: a block shorter than that is late by up to one.
    const uint64_t blockNs = std::max<uint64_t>(framesPerBlock * 1000000000ull / 44100, 125000);
    for (uint32_t i = 1; i < h.mCount; ++i) {
        EXPECT_EQ(h.mFramePos[i], i * 64 * framesPerBlock);
        const uint64_t at = toNs(h.mHostTime[i]);
        const uint64_t counted = deviceTimeOf(h.mFramePos[i]);
        EXPECT_GE(at, counted) << i;
        EXPECT_LT(at - counted, blockNs) << i;
    }
    EXPECT_FALSE(logged("no free irp found"));
}

INSTANTIATE_TEST_SUITE_P(Bulk, BulkLayouts,
                         ::testing::Values(Layout{"2 channels", 2, 0x32}, Layout{"16 channels", 16, 0x32},
                                           Layout{"32 channels", 32, 0x12}),
                         [](const auto& info) { return std::to_string(info.param.channels) + "Channels"; });

// A read in flight: the blocks that have landed are in the ring before the
// transfer completes, in groups, and the rest follow as they land.
TEST_F(BulkAudio, BlocksAreDecodedAsTheyLandBeforeTheTransferCompletes) {
    ASSERT_TRUE(start());
    run(5);  // about 220 frames: some 27 of the first transfer's 64 blocks
    const AudioBulkIRP& first = device->mBulkInIRP[0];
    EXPECT_FALSE(first.completed());
    EXPECT_EQ(ring().mTimeStamps.mCount, 0u);  // no transfer has completed
    EXPECT_GT(first.mBlocksDone, 10u);
    EXPECT_LT(first.mBlocksDone, 64u);
    EXPECT_EQ(written(), first.mBlocksDone * 8);
    EXPECT_EQ(firstWrongFrame(), written());
    run(10);
    EXPECT_TRUE(first.completed() || first.useNumber() == 0);
    EXPECT_EQ(firstWrongFrame(), written());
    EXPECT_GE(written(), 512u);
}

// Every request block busy when reads complete (the real-time side's bulk
// input late by three transfers, its isochronous output on time): the reads
// are queued again as it frees its blocks, and not one frame is lost or
// repeated.
TEST_F(BulkAudio, ALateRealtimePassMakesEveryBlockBusyAndNothingIsLost) {
    ASSERT_TRUE(start());
    run(20);
    const DMA_DECODER decoder = device->mDMADecoder;
    device->mDMADecoder = nullptr;  // the passes do no bulk input
    run(45);
    EXPECT_TRUE(logged("KVDevice::bulkAudioIn() no free irp found"));
    EXPECT_EQ(device->bulkTransfersInFlight(true), 0);
    device->mDMADecoder = decoder;
    run(1);
    EXPECT_TRUE(logged("bulk read queued late"));
    run(200);
    EXPECT_EQ(device->bulkTransfersInFlight(true), 3);
    EXPECT_EQ(audio().inputStats().framesLost, 0u);
    EXPECT_GT(written(), 8000u);
    EXPECT_EQ(firstWrongFrame(), written());
    EXPECT_FALSE(broken());
}

// The reads owed cannot be queued when the real-time side frees a block
// (here: the pipe refuses every buffer): input has stopped for good, and
// the clients hear the stream is broken.
TEST_F(BulkAudio, InputThatStopsAnywayIsAnnouncedBroken) {
    ASSERT_TRUE(start());
    run(20);
    const DMA_DECODER decoder = device->mDMADecoder;
    device->mDMADecoder = nullptr;
    run(45);
    ASSERT_EQ(device->bulkTransfersInFlight(true), 0);
    for (AudioBulkIRP& irp : device->mBulkInIRP) irp.mIRP->setLength(100);  // too short for a read
    device->mDMADecoder = decoder;
    run(2);
    EXPECT_TRUE(logged("KVDevice::bulkAudioIn Read returned"));
    EXPECT_TRUE(logged("KVDevice::bulkAudioIn: input stopped"));
    EXPECT_EQ(device->bulkTransfersInFlight(true), 0);
    EXPECT_TRUE(broken());
    for (AudioBulkIRP& irp : device->mBulkInIRP) {
        EXPECT_EQ(irp.useCounter(), 0);  // a failed submission holds no block
        irp.mIRP->setLength(AudioBulkIRP::kTransferBytes);
    }
}

// A transfer cut short: only the blocks that came are decoded and stamped;
// the next transfer goes on.
TEST_F(BulkAudio, AShortTransferLandsOnlyItsBlocks) {
    // The device's own blocks, but the 11th packet of the second transfer is short.
    uint64_t frame = 0;
    int packets = 0;
    m_orvex->setInProducer(0x84, [&](const sim::StreamContext& c, uint8_t* buffer, size_t) {
        // A block once the clock has its 8 frames.
        const uint64_t due = (c.when.timeNs - c.activeSinceNs) * 44100 / (8 * 1000000000ull);
        if (uint64_t(packets) >= due)
            return sim::usb::PacketResult::nak(c.activeSinceNs +
                                               (uint64_t(packets) + 1) * 8 * 1000000000ull / 44100 + 1);
        ++packets;
        int32_t samples[8 * 2];
        for (uint32_t f = 0; f < 8; ++f)
            for (uint32_t c = 0; c < 2; ++c)
                samples[f * 2 + c] = sim::OrvexAudioEngine::rampSample(c, frame + f);
        if (buffer) sim::writeBulkInBlock(buffer, 16, samples, 2);
        frame += 8;
        return sim::usb::PacketResult::data(packets == 64 + 11 ? 100 : 512);
    });
    ASSERT_TRUE(start());
    run(100);
    const TimeStampsBuffer& h = ring().mTimeStamps;
    ASSERT_GE(h.mCount, 4u);
    EXPECT_EQ(h.mFramePos[1], 512u);
    EXPECT_EQ(h.mFramePos[2], 512u + 80);  // ten whole blocks
    EXPECT_EQ(h.mFramePos[3], 1024u + 80);
    // The ring has the first transfer, ten blocks, then the next transfer's
    // frames (the short block's frames never arrived whole).
    EXPECT_EQ(firstWrongFrame(0, 0), 592u);
    EXPECT_EQ(firstWrongFrame(592, 8), written());
    EXPECT_FALSE(broken());
}

// A read that fails on the bus: the stream is stopped and announced broken.
TEST_F(BulkAudio, AnErrorCompletionBreaksTheStream) {
    ASSERT_TRUE(start());
    run(20);
    m_orvex->scriptEndpoint(0x84, sim::EndpointFault::failWith(sim::usb::Status::CrcError));
    run(30);
    EXPECT_TRUE(logged("KVDevice::bulkInpEvent pAuIrp->mStatus is"));
    EXPECT_TRUE(logged("KVDevice::bulkInpEvent: STC_STREAM_BROKEN"));
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(device->bulkTransfersInFlight(true), 0);
    EXPECT_EQ(loggedCount("KVDevice::bulkInpEvent: STC_STREAM_BROKEN"), 1u);  // once
    EXPECT_TRUE(broken());
}

// The bulk transport stopped under a running stream (as the CPLD write
// does): without waiting the call returns while the aborted reads complete;
// with waiting no block is held when it returns. Aborted reads end quietly
// and nothing queues them again.
TEST_F(BulkAudio, StopWithAndWithoutWaiting) {
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "waiting" : "not waiting");
        ASSERT_TRUE(start());
        run(5);
        sim::KernelLog::clear();
        device->bulkAudioStop(wait);
        int held = 0;
        for (const AudioBulkIRP& irp : device->mBulkInIRP) held += irp.useCounter();
        EXPECT_EQ(held, wait ? 0 : 3);
        run(5);
        for (const AudioBulkIRP& irp : device->mBulkInIRP) {
            EXPECT_EQ(irp.useCounter(), 0);
            // What landed before the stop was still handed back by the real-time side.
            EXPECT_EQ(irp.useNumber(), 0u);
        }
        EXPECT_EQ(loggedCount("Transfer aborted, giving up"), 3u);
        EXPECT_EQ(device->bulkTransfersInFlight(true), 0);
        EXPECT_FALSE(logged("STC_STREAM_BROKEN"));
        EXPECT_TRUE(device->m_bStreamingStarted);
        device->stopStreaming(true);
    }
    EXPECT_FALSE(broken());
}

// A stream whose decoder cannot be chosen does not run: nothing is queued
// and the clients hear it is broken; the next good start streams.
TEST_F(BulkAudio, AFailedDecoderChoiceFailsTheStart) {
    layout.channels = 3;  // no decoder for an odd count
    EXPECT_FALSE(start());
    EXPECT_TRUE(logged("DMA INPUT invalid channel number"));
    EXPECT_TRUE(logged("KVDevice::bulkAudioRun() - no converter"));
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_EQ(device->bulkTransfersInFlight(true), 0);
    EXPECT_TRUE(broken());
    layout.channels = 2;
    ASSERT_TRUE(start());
    EXPECT_EQ(device->bulkTransfersInFlight(true), 3);
}

// With the guard's difference set, the next groups each begin with their
// first frame twice.
TEST_F(BulkAudio, TheGuardInsertsAFrameAtTheStartOfAGroup) {
    ASSERT_TRUE(start());
    run(20);
    device->mRTThread.setService(nullptr);
    sim::Clock::settle();
    const uint32_t before = written();
    __atomic_store_n(&device->mBulkIOGuard_CiticalPointDiff, 3, __ATOMIC_RELEASE);
    device->mRTThread.setService(KVDevice::rtsIsocOutBulkIn);
    run(30);
    EXPECT_EQ(loggedCount("insert frame mBulkIOGuard_CiticalPointDiff:"), 3u);
    EXPECT_TRUE(logged("insert frame mBulkIOGuard_CiticalPointDiff:0"));
    EXPECT_EQ(device->mBulkIOGuard_CiticalPointDiff, 0);
    // Three repeated frames in the ring, each the first of its group again.
    uint32_t repeats = 0;
    for (uint32_t f = before + 1; f < written(); ++f) {
        bool same = true;
        for (uint32_t c = 0; c < 2; ++c) same = same && sample(f, c) == sample(f - 1, c);
        repeats += same;
    }
    EXPECT_EQ(repeats, 3u);
}

// Unplugged while reads are queued: the completions that still come find a
// device they may touch, and nothing is left behind (the fixture checks).
TEST_F(BulkAudio, UnplugMidStreamLeavesNothing) {
    ASSERT_TRUE(start());
    run(30);
    connection.reset();
    m_bus->unplug(m_nub);
    m_nub = nullptr;
    device = nullptr;
    service = nullptr;
    sim::Clock::settle();
    run(10);
    EXPECT_FALSE(logged("AudioBulkIRP::unuse() - mUseCounter <= 0"));
}

// ---- the bulk family: bulk output beside the bulk input

class BulkFamily : public BulkAudio {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o = sim::OrvexOptions::bulkFamily();
        o.inputSelect = 0x32;
        o.audio.input = sim::InputSignal::TestSignal;
        return o;
    }
    bool startedByHand() override { return true; }
};

// Both bulk streams run on the device's clock: a client's ramp is mixed and
// encoded into the output blocks ahead of the bus by the write-ahead, the
// blocks carry the MIDI queue's bytes, and the device plays every frame of
// the ramp without a gap; the input goes on as for the product.
TEST_F(BulkFamily, AClientsRampIsPlayedOverBulkOnTheDeviceClock) {
    ASSERT_TRUE(device->isKorvaneBulkDevice());
    ASSERT_NE(device->m_pcBulkOutPipe, nullptr);
    EXPECT_EQ(device->m_pcBulkOutPipe->m_uAddressByte, 0x05);
    auto player = sim::OrvexRampPlayer::start(orvex->service());
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(start());
    EXPECT_EQ(device->mRTThread.getService(), &KVDevice::rtsBulkOutBulkIn);
    EXPECT_EQ(device->mDMAEncoder, dmaEncode02);
    EXPECT_EQ(device->mBytesPerBulkFromClient, 80u);
    EXPECT_EQ(device->mBulkWriteAheadFrames, 132u);
    EXPECT_EQ(device->mBulkBlocksPerCycle, 35u);
    EXPECT_EQ(device->bulkTransfersInFlight(false), 3);
    const uint8_t midi[] = {0x90, 0x3C, 0x7F};
    device->mWQ.midiOut0(midi, sizeof midi);
    for (int ms = 0; ms < 400; ++ms) {
        player->pump(1024);
        run(1);
    }

    EXPECT_EQ(device->bulkTransfersInFlight(false), 3);
    EXPECT_EQ(device->bulkTransfersInFlight(true), 3);
    const sim::OrvexOutputStats out = audio().outputStats();
    EXPECT_TRUE(out.playing);
    EXPECT_EQ(out.overrunFrames, 0u);
    // The output position stays about the write-ahead in front of the input.
    const int32_t lead = int32_t(device->m_uOutputPosition - written());
    EXPECT_GE(lead, 0);
    EXPECT_LE(lead, int32_t(132 + 35 * 10));
    // Silence until the client's first frame, then its ramp, every frame.
    const sim::OrvexReceivedFrames heard = audio().receivedFrames();
    ASSERT_GT(player->framesWritten(), 10000u);
    size_t first = 0;
    while (first < heard.frames() && heard.at(first, 0) == 0) ++first;
    ASSERT_LT(first + 10000, heard.frames());
    EXPECT_EQ(first, player->firstPosition());  // frame n of the stream is output position n
    for (size_t f = first; f < heard.frames(); ++f)
        for (uint32_t c = 0; c < 2; ++c)
            ASSERT_EQ(heard.at(f, c), sim::OrvexRampPlayer::sample(c, f - first)) << "frame " << f;
    EXPECT_EQ(m_orvex->midi().receivedBytes(), std::vector<uint8_t>(midi, midi + sizeof midi));
    EXPECT_EQ(firstWrongFrame(), written());
    EXPECT_FALSE(broken());
}

// ---- the request block itself

class BulkRequestBlock : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        pipe = new KVPipeDescriptor(nullptr);
        ASSERT_TRUE(irp().allocData(pipe));
    }
    void TearDown() override {
        irp().term();
        delete pipe;
        DeviceFixture::TearDown();
    }
    AudioBulkIRP& irp() { return device().mBulkInIRP[0]; }
    static bool logged(const std::string& text) { return sim::KernelLog::contains(text); }
    // Block i as the device writes it: audio, then a tail that is not the sentinels.
    void land(uint32_t i, uint8_t value = 0x11) {
        std::memset(irp().block(i), value, AudioBulkIRP::kBlockBytes);
    }
    KVPipeDescriptor* pipe = nullptr;
};

TEST_F(BulkRequestBlock, TakingPreparesTheBufferAndOnlyAFreeBlockIsTaken) {
    AudioBulkIRP& b = irp();
    EXPECT_FALSE(b.allocData(pipe));  // one buffer per block
    ASSERT_TRUE(b.useIn(7));
    EXPECT_EQ(b.useNumber(), 7u);
    for (uint32_t i = 0; i < AudioBulkIRP::kBlocks; ++i) {
        const uint8_t* tail = b.block(i) + 504;
        ASSERT_EQ(std::vector<uint8_t>(tail, tail + 8),
                  (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE, 0x0D, 0xF0, 0xAD, 0xBA}))
            << i;
        ASSERT_TRUE(b.sentinelsIntact(i));
    }
    EXPECT_FALSE(b.useIn(8));  // queued
    b.unuse();
    EXPECT_FALSE(b.useIn(8));  // completed, but not processed
    b.prepare({1, 16});        // a stream start forgets what it held
    ASSERT_TRUE(b.useOut(9, true));
    for (uint32_t i = 0; i < AudioBulkIRP::kBlocks; ++i) {
        EXPECT_EQ(b.block(i)[480], 0xFD);
        EXPECT_EQ(b.block(i)[481], 0xFF);
        EXPECT_EQ(b.block(i)[0], 0);
    }
    sim::KernelLog::clear();
    EXPECT_FALSE(b.useOut(10, true));
    EXPECT_TRUE(logged("AudioBulkIRP::useOut error nUC:1"));
    b.prepare({0, 16});
    EXPECT_TRUE(logged("FATAL AudioBulkIRP::prepare - IRP is used !!"));
    EXPECT_EQ(b.useNumber(), 9u);
    b.unuse();
    b.unuse();
    EXPECT_TRUE(logged("AudioBulkIRP::unuse() - mUseCounter <= 0"));
    EXPECT_EQ(b.useCounter(), 0);
}

// The landed count of a transfer in flight is the last block whose tail is
// no longer the sentinels; a completed transfer lands its whole blocks.
TEST_F(BulkRequestBlock, LandedBlocksAreFoundByTheirSentinelsOrTheByteCount) {
    KVDevice& d = device();
    ASSERT_TRUE(irp().useIn(1));
    d.mDMADecoder = dmaDecode16To02At32Bit;
    d.mBulkInFramesPerBlock = 8;
    KVAudioRing& ring = d.mInputRing;
    std::vector<uint8_t> memory(sizeof(AudioSM) + 64);
    ring.bind(reinterpret_cast<AudioSM*>(memory.data()));
    ring.init(2, 44100);
    auto process = [&] {
        d.rtsProcessBulkIn(&ring);
        return ring.shared()->getFramePos();
    };

    EXPECT_EQ(process(), 0u);  // nothing landed
    land(0);
    land(1);
    // Block 2 holds data whose tail happens to be the sentinels: not landed
    // until a later block lands.
    land(2);
    std::memcpy(irp().block(2) + 504, irp().block(3) + 504, 8);
    EXPECT_EQ(process(), 16u);
    EXPECT_EQ(irp().mBlocksDone, 2u);
    land(3);
    EXPECT_EQ(process(), 32u);
    EXPECT_EQ(irp().mBlocksDone, 4u);

    // Completed with 10 whole blocks and part of one: 10 are landed, the
    // block is done and free again.
    irp().setResult(kIOReturnSuccess, 10 * 512 + 100);
    irp().setCompleted();
    irp().unuse();
    EXPECT_EQ(irp().completedBlocks(), 10u);
    EXPECT_EQ(process(), 80u);
    EXPECT_EQ(irp().useNumber(), 0u);
    EXPECT_TRUE(irp().useIn(2));

    // A remainder larger than the request counts as nothing moved.
    irp().prepare({1, 16});
    KVDevice::bulkAudioInCompletion(&d, &irp(), kIOReturnSuccess, 40000, 0);
    EXPECT_EQ(irp().mTransferedBytes, 0u);
    EXPECT_EQ(irp().completedBlocks(), 0u);
    EXPECT_TRUE(irp().completed());
    EXPECT_EQ(ring.shared()->mTimeStamps.mCount, 0u);  // no frames, no stamp
    ring.bind(nullptr);
}

}  // namespace
