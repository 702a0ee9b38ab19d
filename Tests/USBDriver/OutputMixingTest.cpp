// The output mixing of the driver data against client rings directly: sums
// saturated to 24 bits and encoded, the exclusive owner, clients not yet
// running, the pass limits, peaks, the frames ready, the ring-shape check,
// the output mixer, the bulk pass and the table setters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <DriverData.h>
#include <DriverSM.h>
#include <KVClientID.h>
#include <OutputMixers.h>
#include <PCMConverters.h>
#include <libkern/c++/OSString.h>
#include <sim/KernelLog.h>

namespace {

using Samples = std::vector<int32_t>;
using Bytes = std::vector<uint8_t>;

class OutputMixing : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::KernelLog::clear();
        sm = std::make_unique<DriverSM>();
        std::memset(sm.get(), 0, sizeof(DriverSM));
        data = DriverData::create(sm.get());
        ASSERT_NE(data, nullptr);
        data->setConverters(pcmTo24LSB);
        for (auto& c : clients) c = OSString::withCString("client");
    }
    void TearDown() override {
        data->detachAllClients();
        data->release();
        for (auto* c : clients) c->release();
    }

    // Client c attached with a ring of `channels`; running after `start`.
    int attach(int c, uint32_t channels = 2) {
        rings.push_back(std::make_unique<AudioSM>());
        std::memset(rings.back().get(), 0, sizeof(AudioSM));
        handles.push_back(std::make_unique<KVAudioRing>());
        handles.back()->bind(rings.back().get());
        handles.back()->init(channels, 44100);
        int index = -1;
        EXPECT_TRUE(data->attachClient(clients[c], handles.back().get(), 100 + c, index, 512));
        return index;
    }
    KVAudioRing& ring(int c) { return *handles[size_t(c)]; }
    void start(uint32_t inPos = 0) { data->rtsCheckAttachClients(inPos, 0, 1000); }
    int running(int c, uint32_t channels = 2) {
        const int slot = attach(c, channels);
        start();
        return slot;
    }
    // Frames (24-bit values) written by client c at ring position `at`.
    void write(int c, const Samples& frames, uint32_t at = 0) {
        const uint32_t n = uint32_t(frames.size() / ring(c).channels());
        ring(c).writeFramesAtPos(frames.data(), n, at, 0);
    }
    // One isochronous slot of `frames` stereo frames; the USB bytes after it.
    Bytes pass(uint32_t frames, uint32_t outPos = 0, uint32_t channels = 2, uint8_t fill = 0xAA) {
        Bytes usb(frames * channels * 3, fill);
        data->rtsIsocOutput(usb.data(), uint32_t(usb.size()), outPos, frames);
        return usb;
    }
    Samples mixed(uint32_t samples) const { return Samples(data->mixBuffer(), data->mixBuffer() + samples); }
    static Bytes le24(std::initializer_list<uint32_t> values) {
        Bytes b;
        for (uint32_t v : values) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
        return b;
    }
    static bool logged(const std::string& text) { return sim::KernelLog::contains(text); }

    std::unique_ptr<DriverSM> sm;
    DriverData* data = nullptr;
    OSString* clients[8] = {};
    std::vector<std::unique_ptr<AudioSM>> rings;
    std::vector<std::unique_ptr<KVAudioRing>> handles;
};

TEST_F(OutputMixing, TwoClientsAddUpAndSaturateTo24Bits) {
    struct Case {
        int32_t a, b;
        int32_t host;  // the sum as the encoder takes it, bits 31..8
        uint32_t wire;
    };
    const Case cases[] = {
        {0x400000, 0x500000, 0x7FFFFF00, 0x7FFFFF},
        {-0x400000, -0x500000, int32_t(0x80000000), 0x800000},
        {0x100, -0x80, 0x8000, 0x000080},
        {0x7FFFFF, 0, 0x7FFFFF00, 0x7FFFFF},
        {-0x800000, 0, int32_t(0x80000000), 0x800000},
        {0x3FFFFF, 0x400000, 0x7FFFFF00, 0x7FFFFF},  // one below the top: still in range
        {0x400000, 0x400000, 0x7FFFFF00, 0x7FFFFF},  // the top itself: saturated
    };
    running(0);
    running(1);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.a) + " + " + std::to_string(k.b));
        write(0, {k.a, 0, k.a, 1});
        write(1, {k.b, 0, k.b, -1});
        const Bytes usb = pass(2);
        EXPECT_EQ(mixed(4), (Samples{k.host, 0, k.host, 0}));
        EXPECT_EQ(usb, le24({k.wire, 0, k.wire, 0}));
    }
    // The clients' own positions stay where they were.
    EXPECT_EQ(rings[0]->mWritePos, 2u);
}

// A pass reads every client at the output position, modulo its ring.
TEST_F(OutputMixing, ClientsAreReadAtTheOutputPosition) {
    running(0);
    running(1);
    const uint32_t frames = ring(0).frames();
    write(0, {1, 2, 3, 4}, frames - 1);  // across the ring's end
    write(1, {10, 20, 30, 40}, 2 * frames - 1);
    pass(2, frames - 1);
    EXPECT_EQ(mixed(4), (Samples{11 << 8, 22 << 8, 33 << 8, 44 << 8}));
}

TEST_F(OutputMixing, TheExclusiveOwnerAloneIsHeardInWhateverSlot) {
    for (int c = 0; c < 6; ++c) running(c);
    for (int c : {1, 2, 4}) data->detachClient(clients[c]);
    for (int c : {0, 3, 5}) write(c, {0x100 * (c + 1), -(c + 1)});
    const Samples all{(0x100 + 0x400 + 0x600) << 8, -(1 + 4 + 6) * 256};

    pass(1);
    EXPECT_EQ(mixed(2), all);
    data->setOutputsExclusiveOwner(kernelClientIDOf(clients[3]));
    pass(1);
    EXPECT_EQ(mixed(2), (Samples{0x400 << 8, -4 * 256}));
    // An owner who is not attached: nobody is heard.
    data->setOutputsExclusiveOwner(kernelClientIDOf(clients[1]));
    EXPECT_EQ(pass(1), le24({0, 0}));
    data->setOutputsExclusiveOwner(0);
    pass(1);
    EXPECT_EQ(mixed(2), all);
}

TEST_F(OutputMixing, NoRunningClientSendsSilenceAndRaisesNoPeak) {
    attach(0);  // pending: counted, not yet mixed
    write(0, {0x1000, 0x1000});
    EXPECT_EQ(pass(1), le24({0, 0}));
    for (int c = 0; c < 32; ++c) EXPECT_EQ(data->peaks()[c], 0);

    data->detachAllClients();
    EXPECT_EQ(pass(1), Bytes(6, 0));
    EXPECT_TRUE(logged("USB: rtsIsocOutput numClients NULL!!"));
}

TEST_F(OutputMixing, APassThatCannotBeDoneLeavesTheBufferAsItWas) {
    running(0);
    write(0, {0x1234, 0x5678});
    struct Encoders {
        static uint32_t big(uint8_t*, const int32_t*, uint32_t) { return ISOC_TEMP_SAMPLES + 1; }
        static uint32_t few(uint8_t*, const int32_t*, uint32_t) { return 4; }
    };
    data->setConverters(Encoders::big);
    EXPECT_EQ(pass(1), Bytes(6, 0xAA));
    EXPECT_TRUE(logged("cCDInfo.uSamples:00002001 > ISOC_TEMP_SAMPLES"));

    data->setConverters(Encoders::few);
    Bytes usb(kIsocMixMaxBytes + 1, 0xAA);
    data->rtsIsocOutput(usb.data(), uint32_t(usb.size()), 0, 2);
    EXPECT_EQ(usb, Bytes(kIsocMixMaxBytes + 1, 0xAA));
    EXPECT_TRUE(logged("uBytes:24577 > ISOC_TEMP_SAMPLES*3"));

    data->setConverters(nullptr);
    EXPECT_EQ(pass(1), Bytes(6, 0xAA));
    EXPECT_TRUE(logged("USB: mPCM_FORMAT_CONVERTER_HOST_TO_USB is NULL"));

    // The largest pass there is goes through.
    data->setConverters(pcmTo24LSB);
    const Bytes full = pass(ISOC_TEMP_SAMPLES / 2);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 6), le24({0x1234, 0x5678}));

    data->sharedMemoryDestroyed();
    EXPECT_EQ(pass(1), Bytes(6, 0xAA));
    EXPECT_TRUE(logged("USB: rtsIsocOutput m_pDriverSM NULL!!"));
}

TEST_F(OutputMixing, PeaksAreKeptPerChannelForAtMost32) {
    running(0);
    write(0, {0x10, -0x7FFFFF, 0x30, 0x20, -0x10, 0x40});
    pass(3);
    EXPECT_EQ(data->peaks()[0], 0x30 << 8);
    EXPECT_EQ(data->peaks()[1], 0x40 << 8);
    // A negative sample never raises a peak, and peaks only grow until read.
    write(0, {-0x7FFFFF, 0x1, -1, -1});
    pass(2);
    EXPECT_EQ(data->peaks()[0], 0x30 << 8);
    EXPECT_EQ(data->peaks()[1], 0x40 << 8);
    data->detachAllClients();

    // A stream of 34 channels: the peaks of the first 32 only.
    std::memset(data->peaks(), 0, 32 * sizeof(int32_t));
    running(1, 34);
    Samples frame(34);
    for (int c = 0; c < 34; ++c) frame[size_t(c)] = c + 1;
    write(1, frame);
    pass(1, 0, 34);
    for (int c = 0; c < 32; ++c) EXPECT_EQ(data->peaks()[c], (c + 1) << 8) << c;
}

TEST_F(OutputMixing, FramesReadyCountEveryClientWithARing) {
    int minFrames = -7, count = -7;
    EXPECT_EQ(data->rtsGetMinAvailableFrames(minFrames, count, 100), 0);
    EXPECT_EQ(minFrames, 0);
    EXPECT_EQ(count, 0);

    running(0);
    write(0, Samples(2 * 300), 0);  // written up to 300
    attach(1);                      // pending, freshly initialised: offset 0, position 0
    rings[1]->mWriteOffset = 160;
    EXPECT_EQ(data->rtsGetMinAvailableFrames(minFrames, count, 100), 2);
    EXPECT_EQ(minFrames, 60);  // 0 + 160 - 100
    EXPECT_EQ(count, 2);
    // Behind the output position counts as negative.
    EXPECT_EQ(data->rtsGetMinAvailableFrames(minFrames, count, 400), 2);
    EXPECT_EQ(minFrames, -240);
    // Past the 32-bit wrap it is still the distance.
    rings[0]->mWritePos = 5;
    EXPECT_EQ(data->rtsGetMinAvailableFrames(minFrames, count, 0xFFFFFFF0u), 2);
    EXPECT_EQ(minFrames, 21);

    data->sharedMemoryDestroyed();
    EXPECT_EQ(data->rtsGetMinAvailableFrames(minFrames, count, 0), 0);
    EXPECT_TRUE(logged("rtsGetMinAvailableFrames pDriverSM NULL!!!"));
}

// A ring that does not hold the stream's shape is not mixed: it would be
// read with the wrong stride, or past the pass's samples.
TEST_F(OutputMixing, ARingOfAnotherShapeIsSkippedAndLoggedOnce) {
    running(0, 4);
    running(1, 2);
    write(0, {0x111, 0x222, 0x333, 0x444, 0x555, 0x666, 0x777, 0x888});
    write(1, {0x10, 0x20, 0x30, 0x40});
    pass(2);
    EXPECT_EQ(mixed(4), (Samples{0x10 << 8, 0x20 << 8, 0x30 << 8, 0x40 << 8}));
    pass(2);
    EXPECT_EQ(sim::KernelLog::linesContaining("slot 0 has 4 channels, the stream 2: not mixed").size(), 1u);
    // Alone it is silence, never what an earlier pass left.
    data->detachClient(clients[1]);
    EXPECT_EQ(pass(2), le24({0, 0, 0, 0}));
}

TEST_F(OutputMixing, TheOutputMixerRunsOnItsOwnChannelCount) {
    running(0);
    write(0, {0x3, -0x3});
    data->setOutMixer(outMixer2CH);
    pass(1);
    EXPECT_EQ(mixed(2), (Samples{0x200, int32_t(0xFFFFFE00)}));  // odd values a step toward zero
    // A mixer of four channels on a stereo stream is left out.
    data->setOutMixer(outMixer4CH);
    pass(1);
    EXPECT_EQ(mixed(2), (Samples{0x300, int32_t(0xFFFFFD00)}));
    data->setOutMixer(nullptr);
    pass(1);
    EXPECT_EQ(mixed(2), (Samples{0x300, int32_t(0xFFFFFD00)}));
}

TEST_F(OutputMixing, TheBulkPassOnlyMixes) {
    Samples dst(4, 77);
    data->rtsBulkOutput(dst.data(), 4, 0, 2);
    EXPECT_EQ(dst, Samples(4, 0));  // no client
    running(0);
    running(1);
    write(0, {0x400000, 1, 2, 3});
    write(1, {0x500000, 1, 2, 3});
    data->setOutMixer(outMixer2CH);
    data->rtsBulkOutput(dst.data(), 4, 0, 2);
    EXPECT_EQ(dst, (Samples{0x7FFFFF00, 2 << 8, 4 << 8, 6 << 8}));
    for (int c = 0; c < 2; ++c) EXPECT_EQ(data->peaks()[c], 0);
    data->sharedMemoryDestroyed();
    dst.assign(4, 77);
    data->rtsBulkOutput(dst.data(), 4, 0, 2);
    EXPECT_EQ(dst, Samples(4, 77));
}

TEST_F(OutputMixing, FractionsAndRoutingSetters) {
    for (int32_t index : {-1, 32}) {
        QS_MixerFraction f{index, 5, 0, 7, 0};
        data->setMixerFraction(f);
        EXPECT_EQ(f.denominatorA, 1u);
        EXPECT_EQ(f.denominatorB, 1u);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(data->fractionTableA()[i].numerator, i % 2 ? 0 : 1);
            EXPECT_EQ(data->fractionTableB()[i].numerator, i % 2 ? 1 : 0);
            EXPECT_EQ(data->fractionTableA()[i].denominator, 1);
        }
    }
    QS_MixerFraction f{31, 3, 0, 2, 9};
    data->setMixerFraction(f);
    EXPECT_EQ(data->fractionTableA()[31].numerator, 3);
    EXPECT_EQ(data->fractionTableA()[31].denominator, 1);
    EXPECT_EQ(data->fractionTableB()[31].numerator, 2);
    EXPECT_EQ(data->fractionTableB()[31].denominator, 9);

    data->setRoutingMatrix(nullptr);
    EXPECT_EQ(data->routingTable()[5], 5);
    uint8_t table[32];
    for (int i = 0; i < 32; ++i) table[i] = uint8_t(31 - i);
    sim::KernelLog::clear();
    data->setRoutingMatrix(table);
    EXPECT_EQ(data->routingTable()[0], 31);
    EXPECT_EQ(data->routingTable()[31], 0);
    EXPECT_TRUE(logged("USB: setRoutingMatrix"));
    EXPECT_TRUE(logged("Routing 0->31 1->30 2->29 3->28 4->27 5->26"));

    data->doVirtualOutput(100);
    int word = 5;
    EXPECT_EQ(memSetNoFunction(&word, 0, sizeof word), &word);
    EXPECT_EQ(word, 5);
}

}  // namespace
