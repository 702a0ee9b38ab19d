// Interface and stream-format selection on parsed configurations: the
// product at both speeds, the search's relaxation order, the device rules,
// the fallbacks, and the device object's configuration steps.
#include <gtest/gtest.h>

#include <vector>

#include <IOKit/IOLib.h>

#include "ConfigFixture.h"

namespace {

using cfg::Stream;
using cfg::TestDevice;
using cfg::Tried;

constexpr uint16_t kTembra = 0x6B39, kOrvex = 0x0026;

class InterfaceSelection : public ::testing::Test {
  protected:
    void SetUp() override { sim::KernelLog::clear(); }
};

struct ProductCase {
    const char* name;
    bool highSpeed;
    int32_t reportedInputs, reportedOutputs;
    uint32_t requestedRate;
    QsChannelSettings expected;  // configuration index left at 0
};

TEST_F(InterfaceSelection, ProductSettlesOnItsOnlyFormat) {
    const ProductCase cases[] = {
        {"high speed, 4 output pairs", true, 2, 8, 44100, {44100, 2, 24, 8, 24, 0}},
        {"high speed, 48000 Hz asked", true, 2, 4, 48000, {44100, 2, 24, 4, 24, 0}},
        // The synthetic formats cut the reported counts to 2 at full speed.
        {"full speed", false, 2, 8, 44100, {44100, 2, 24, 2, 24, 0}},
    };
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice d(kTembra, kOrvex, c.highSpeed, c.reportedInputs, c.reportedOutputs);
        ASSERT_TRUE(d.scan(cfg::productConfiguration(c.highSpeed)));
        d.request(c.requestedRate, 2, 24, 2, 24);
        ASSERT_TRUE(d.device->findInterfacesInConfig());

        const QsChannelSettings& s = d.sm->mCurrentSettings;
        EXPECT_EQ(s.iFrequency, c.expected.iFrequency);
        EXPECT_EQ(s.iInChannels, c.expected.iInChannels);
        EXPECT_EQ(s.iInResolution, c.expected.iInResolution);
        EXPECT_EQ(s.iOutChannels, c.expected.iOutChannels);
        EXPECT_EQ(s.iOutResolution, c.expected.iOutResolution);
        EXPECT_TRUE(d.device->formatMatched());
        EXPECT_EQ(d.device->m_pcInInterface, d.alternate(1, 1));
        EXPECT_EQ(d.device->m_pcOutInterface, d.alternate(0, 1));
        EXPECT_EQ(d.device->m_pcMidiInterface, d.alternate(0, 1));
        EXPECT_EQ(d.device->m_pcControlInterface, nullptr);
        EXPECT_EQ(d.device->m_pcHIDInterface, nullptr);
        // The transport takes the output interface's bulk OUT and interrupt IN pipes.
        EXPECT_EQ(d.device->mWQ.outPipe(), d.alternate(0, 1)->getBulkOutPipe());
        EXPECT_EQ(d.device->mWQ.inPipe(), d.alternate(0, 1)->getInterruptInPipe());
        ASSERT_NE(d.device->mWQ.outPipe(), nullptr);
        EXPECT_EQ(d.device->mWQ.outPipe()->m_uAddressByte, 0x02);
        EXPECT_EQ(d.device->mWQ.inPipe()->m_uAddressByte, 0x83);
    }
}

TEST_F(InterfaceSelection, ProductAt48000TriesTheRequestThenRelaxes) {
    TestDevice d(kTembra, kOrvex, true, 2, 4);
    ASSERT_TRUE(d.scan(cfg::productConfiguration(true)));
    d.request(48000, 2, 24, 2, 24);
    sim::KernelLog::clear();
    ASSERT_TRUE(d.device->findInterfacesInConfig());
    const std::vector<Tried> expected = {
        {48000, 2, 4, 24, 24}, {44100, 2, 2, 16, 16}, {44100, 2, 4, 16, 16},
        {44100, 2, 4, 20, 20}, {44100, 2, 4, 24, 24},
    };
    EXPECT_EQ(cfg::triedFormats(), expected);
}

// The whole relaxation: the request, stereo at 16 bits, then every rate with
// the requested counts at every resolution. The device offers only the last.
TEST_F(InterfaceSelection, UnsupportedRequestTriesTheFixedSequence) {
    TestDevice d(0x1234, 0x5678, true);
    ASSERT_TRUE(d.scan(cfg::classCompliantConfiguration({{6, 32, {96000}}}, {{6, 32, {96000}}})));
    d.request(192000, 6, 24, 6, 24);
    sim::KernelLog::clear();
    ASSERT_TRUE(d.device->findInterfacesInConfig());

    std::vector<Tried> expected = {{192000, 6, 6, 24, 24}, {44100, 2, 2, 16, 16}};
    for (uint32_t rate : {44100u, 48000u, 32000u, 88200u, 96000u})
        for (int bits : {16, 20, 24, 32}) expected.push_back({rate, 6, 6, bits, bits});
    EXPECT_EQ(cfg::triedFormats(), expected);

    const QsChannelSettings& s = d.sm->mCurrentSettings;
    EXPECT_EQ(s.iFrequency, 96000u);
    EXPECT_EQ(s.iInChannels, 6u);
    EXPECT_EQ(s.iOutResolution, 32u);
    EXPECT_EQ(d.device->m_pcInInterface, d.alternate(1, 1));
    EXPECT_EQ(d.device->m_pcOutInterface, d.alternate(2, 1));
    EXPECT_TRUE(d.device->formatMatched());
}

// Nothing in the request's sequence: the fallback grid walks down from 8 / 8
// at 16 bits; an output-only device then matches with its inputs dropped.
TEST_F(InterfaceSelection, FallbackGridFindsAnOutputOnlyFormat) {
    TestDevice d(0x1234, 0x5678, true);
    ASSERT_TRUE(d.scan(cfg::classCompliantConfiguration({}, {{2, 24, {96000}}})));
    d.request(192000, 6, 24, 6, 24);
    sim::KernelLog::clear();
    ASSERT_TRUE(d.device->findInterfacesInConfig());

    std::vector<Tried> tried = cfg::triedFormats();
    // The request's 22 passes, then (8, 8), (8, 6), (8, 4) at 22 passes each,
    // then (8, 2) up to 96000 Hz at 24 bits.
    ASSERT_EQ(tried.size(), 22u * 4 + 21);
    EXPECT_EQ(tried[22], (Tried{44100, 8, 8, 16, 16}));
    EXPECT_EQ(tried[88], (Tried{44100, 8, 2, 16, 16}));
    EXPECT_EQ(tried.back(), (Tried{96000, 8, 2, 24, 24}));

    const QsChannelSettings& s = d.sm->mCurrentSettings;
    EXPECT_EQ(s.iFrequency, 96000u);
    EXPECT_EQ(s.iInChannels, 0u);
    EXPECT_EQ(s.iInResolution, 0u);
    EXPECT_EQ(s.iOutChannels, 2u);
    EXPECT_EQ(s.iOutResolution, 24u);
    EXPECT_EQ(d.device->m_pcInInterface, nullptr);
    EXPECT_EQ(d.device->m_pcOutInterface, d.alternate(2, 1));
    EXPECT_TRUE(sim::KernelLog::contains("NO IN"));
}

// The request comes from memory user space writes: a count beyond what a
// format can hold matches nothing rather than its low byte.
TEST_F(InterfaceSelection, CountBeyondAByteMatchesNothing) {
    TestDevice d(0x1234, 0x5678, true);
    ASSERT_TRUE(d.scan(cfg::classCompliantConfiguration({{2, 24, {44100}}}, {{2, 24, {44100}}})));
    d.request(44100, 0x102, 24, 2, 24);
    sim::KernelLog::clear();
    ASSERT_TRUE(d.device->findInterfacesInConfig());
    std::vector<Tried> tried = cfg::triedFormats();
    ASSERT_GT(tried.size(), 1u);
    EXPECT_EQ(tried[0], (Tried{44100, 0x102, 2, 24, 24}));
    EXPECT_EQ(d.sm->mCurrentSettings.iInChannels, 2u);
    EXPECT_EQ(d.sm->mCurrentSettings.iInResolution, 24u);
}

// When the device did not report its channel counts the synthetic formats
// carry none: nothing matches, the settings keep the fallback's last try and
// only the forced input alternate results.
TEST_F(InterfaceSelection, ProductWithoutReportedCountsMatchesNothing) {
    for (bool highSpeed : {true, false}) {
        SCOPED_TRACE(highSpeed ? "high speed" : "full speed");
        TestDevice d(kTembra, kOrvex, highSpeed);
        ASSERT_TRUE(d.scan(cfg::productConfiguration(highSpeed)));
        d.request(44100, 2, 24, 2, 24);
        ASSERT_TRUE(d.device->findInterfacesInConfig());
        EXPECT_FALSE(d.device->formatMatched());
        const QsChannelSettings& s = d.sm->mCurrentSettings;
        EXPECT_EQ(s.iFrequency, 96000u);
        EXPECT_EQ(s.iInChannels, 0u);
        EXPECT_EQ(s.iOutChannels, 2u);
        EXPECT_EQ(s.iOutResolution, 32u);
        EXPECT_EQ(d.device->m_pcInInterface, d.alternate(1, 1));
        EXPECT_EQ(d.device->m_pcOutInterface, nullptr);
    }
}

TEST_F(InterfaceSelection, ConfigurationIndexBeyondTheListFallsBackToTheFirst) {
    TestDevice d(kTembra, kOrvex, true, 2, 4);
    ASSERT_TRUE(d.scan(cfg::productConfiguration(true)));
    d.request(44100, 2, 24, 4, 24, 3);
    ASSERT_TRUE(d.device->findInterfacesInConfig());
    EXPECT_EQ(d.sm->mCurrentSettings.iConfiguration, 0u);
    EXPECT_EQ(d.device->m_pcInInterface, d.alternate(1, 1));

    TestDevice empty(kTembra, kOrvex, true, 2, 4);
    empty.request(44100, 2, 24, 4, 24, 1);
    EXPECT_FALSE(empty.device->findInterfacesInConfig());
    EXPECT_EQ(empty.sm->mCurrentSettings.iConfiguration, 0u);
}

// The request after the device's own rules, as the first search pass sees
// it. The configuration has no interfaces, so that pass ends it.
struct RuleCase {
    uint16_t vendor, product;
    bool highSpeed;
    uint32_t rate;
    uint32_t inputs, outputs, bits;
    Tried firstPass;
};

TEST_F(InterfaceSelection, RequestRulesPerDevice) {
    const RuleCase cases[] = {
        {kTembra, kOrvex, true, 44100, 8, 8, 16, {44100, 2, 4, 24, 24}},
        {kTembra, kOrvex, false, 44100, 8, 8, 16, {44100, 2, 2, 24, 24}},
        {kTembra, 0x002C, true, 48000, 2, 2, 16, {48000, 12, 4, 24, 24}},
        {kTembra, 0x0040, false, 44100, 2, 2, 16, {44100, 0, 4, 24, 24}},
        // Only counts of 0 are replaced, only at high speed, and the bits stay.
        {0x57D6, 0x100A, true, 44100, 0, 6, 16, {44100, 2, 6, 16, 16}},
        {0x57D6, 0x100A, false, 44100, 0, 0, 16, {44100, 0, 0, 16, 16}},
        {0x5C17, 0xC150, true, 96000, 2, 2, 16, {96000, 6, 6, 24, 24}},
        {0x5C17, 0xC150, true, 176400, 2, 2, 16, {176400, 6, 4, 24, 24}},
        {0x4E82, 0x801E, true, 44100, 2, 8, 16, {44100, 16, 8, 24, 24}},
        // Reported counts win over the rules; these four are stereo anyway.
        {0x4E82, 0x8040, true, 44100, 8, 8, 16, {44100, 2, 2, 24, 24}},
        {0x1234, 0x5678, true, 44100, 8, 6, 20, {44100, 8, 6, 20, 20}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.vendor << ":" << c.product << std::dec << " "
                                          << (c.highSpeed ? "HS " : "FS ") << c.rate);
        TestDevice d(c.vendor, c.product, c.highSpeed);
        d.device->initDeviceSpecificData();
        ASSERT_TRUE(d.scan(desc::config(0, 1, {})));
        d.request(c.rate, c.inputs, c.bits, c.outputs, c.bits);
        sim::KernelLog::clear();
        ASSERT_TRUE(d.device->findInterfacesInConfig());
        std::vector<Tried> tried = cfg::triedFormats();
        ASSERT_EQ(tried.size(), 1u);
        EXPECT_EQ(tried[0], c.firstPass);
    }
}

// A device with a retry row searches once more with its fixed format (here
// at the request's own rate) before the fallback grid.
TEST_F(InterfaceSelection, RetryRowSearchesItsFixedFormat) {
    TestDevice d(0x3A6E, 0x0081, true);
    ASSERT_TRUE(d.scan(cfg::classCompliantConfiguration({{2, 16, {22050}}}, {{4, 16, {22050}}})));
    d.request(22050, 8, 24, 8, 24);
    sim::KernelLog::clear();
    ASSERT_TRUE(d.device->findInterfacesInConfig());
    std::vector<Tried> tried = cfg::triedFormats();
    ASSERT_EQ(tried.size(), 23u);
    EXPECT_EQ(tried.back(), (Tried{22050, 2, 4, 16, 16}));
    const QsChannelSettings& s = d.sm->mCurrentSettings;
    EXPECT_EQ(s.iFrequency, 22050u);
    EXPECT_EQ(s.iInChannels, 2u);
    EXPECT_EQ(s.iOutChannels, 4u);
    EXPECT_EQ(s.iInResolution, 16u);
}

// ---- the device object's steps after the configuration is set

class ConfigurationSteps : public InterfaceSelection {};

TEST_F(ConfigurationSteps, ProductAtHighSpeedRunsItsStepsInOrder) {
    TestDevice d(kTembra, kOrvex, true, 2, 4);
    ASSERT_TRUE(d.scan(cfg::productConfiguration(true, 1)));
    d.request(44100, 2, 24, 4, 24);
    ASSERT_TRUE(d.device->findInterfacesInConfig());
    KVDevice& dev = *d.device;
    dev.m_pcOutPipeIsoc = dev.m_pcOutInterface->getIsocOutPipe();
    dev.m_pcInPipeFeedback = dev.m_pcInInterface->getIsocInPipe();
    dev.m_pcBulkInPipe = dev.m_pcInInterface->getBulkInPipe();
    ASSERT_TRUE(dev.m_pcOutPipeIsoc && dev.m_pcInPipeFeedback && dev.m_pcBulkInPipe);
    dev.mPomekCpldByte = 0x18;
    dev.m_bStreamingSuspended = 1;
    dev.mWqExtData.mDigitalLockFrequency = 48000;
    dev.mWqExtData.mDigitalLock = 1;
    d.sm->mWqExtData.mDigitalLock = 1;

    dev.configurationDone(1, nullptr);

    // The pool of the bulk input pipe; the product has no bulk output.
    EXPECT_EQ(dev.mBulkInRequests.getCount(), 64);
    EXPECT_EQ(dev.mBulkOutRequests.getCount(), 0);
    // The suspended stream starts again.
    EXPECT_TRUE(sim::KernelLog::contains("+KVDevice::startStreaming"));
    // The output ring and the feedback ring (polled every microframe) are
    // made for microframes; no input ring without an isochronous input pipe.
    for (IsocData* ring : {&dev.mIsocOut, &dev.mIsocInFeedback})
        for (KVIsocRB* rb : ring->mRBs) {
            ASSERT_NE(rb, nullptr);
            EXPECT_EQ(rb->mNumEntries, 32);
            EXPECT_EQ(rb->mUsableSize, 32768u);
        }
    EXPECT_EQ(dev.mIsocOut.mRBs[0]->mPipe, dev.m_pcOutPipeIsoc);
    EXPECT_EQ(dev.mIsocIn.mRBs[0], nullptr);
    EXPECT_EQ(dev.mIsocOutKeepAlive.mRBs[0], nullptr);
    // The bulk input's request blocks, its pool and the output mix buffer;
    // no output blocks without a bulk output pipe.
    for (const AudioBulkIRP& irp : dev.mBulkInIRP) {
        EXPECT_TRUE(irp.hasBuffer());
        EXPECT_EQ(irp.mPipe, dev.m_pcBulkInPipe);
    }
    for (const AudioBulkIRP& irp : dev.mBulkOutIRP) EXPECT_FALSE(irp.hasBuffer());
    EXPECT_NE(dev.mDmaOutBufer, nullptr);
    // The transport's high-speed packet format and its request blocks.
    EXPECT_EQ(dev.mWQ.packetLength(), 42);
    EXPECT_EQ(dev.mWQ.port2Offset(), 0);
    EXPECT_NE(dev.mWQ.outRB(1), nullptr);
    EXPECT_NE(dev.mWQ.inRB(15), nullptr);
    EXPECT_EQ(dev.mPomekCpldByte, 0);  // taken and written again: nothing on this device
    EXPECT_EQ(dev.m_bStreamingSuspended, 0);
    EXPECT_EQ(dev.mWqExtData.mDigitalLockFrequency, 0u);
    EXPECT_EQ(dev.mWqExtData.mDigitalLock, 0);
    EXPECT_EQ(d.sm->mWqExtData.mDigitalLockFrequency, 0u);  // and the block shows it
    EXPECT_EQ(d.sm->mWqExtData.mDigitalLock, 0);
}

TEST_F(ConfigurationSteps, FeedbackPolledEveryFourMicroframesAndDelayCapped) {
    TestDevice d(kTembra, kOrvex, true, 2, 4);
    ASSERT_TRUE(d.scan(cfg::productConfiguration(true, 4)));
    d.request(44100, 2, 24, 4, 24);
    ASSERT_TRUE(d.device->findInterfacesInConfig());
    KVDevice& dev = *d.device;
    dev.m_pcInPipeFeedback = dev.m_pcInInterface->getIsocInPipe();
    dev.mDeviceSpecific.mPostConfigDelay = 5000;
    dev.configurationDone(0, nullptr);
    EXPECT_EQ(dev.mDeviceSpecific.mPostConfigDelay, 1000);
    // Polled once a frame: the feedback blocks are 4 frames of 4096 bytes.
    for (KVIsocRB* rb : dev.mIsocInFeedback.mRBs) {
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(rb->mNumEntries, 4);
        EXPECT_EQ(rb->mbMicroFrames, 0);
        EXPECT_EQ(rb->mUsableSize, 4096u);
    }
    EXPECT_FALSE(sim::KernelLog::contains("+KVDevice::startStreaming"));
    EXPECT_EQ(dev.mDmaOutBufer, nullptr);  // no bulk pipe
}

TEST_F(ConfigurationSteps, UnconfigureForgetsInterfacesAndPipes) {
    TestDevice d(kTembra, kOrvex, true, 2, 4);
    ASSERT_TRUE(d.scan(cfg::productConfiguration(true)));
    d.request(44100, 2, 24, 4, 24);
    ASSERT_TRUE(d.device->findInterfacesInConfig());
    KVDevice& dev = *d.device;
    dev.m_pcConfiguration = dev.getConfigurationDescriptor(0);
    dev.m_pcOutPipeIsoc = dev.m_pcOutInterface->getIsocOutPipe();
    dev.m_pcBulkInPipe = dev.m_pcInInterface->getBulkInPipe();
    dev.m_pcHIDInPipe = dev.m_pcBulkInPipe;
    dev.onUnconfigure();
    EXPECT_EQ(dev.mWQ.outPipe(), nullptr);
    EXPECT_EQ(dev.mWQ.inPipe(), nullptr);
    for (const void* p :
         {static_cast<const void*>(dev.m_pcConfiguration), static_cast<const void*>(dev.m_pcInInterface),
          static_cast<const void*>(dev.m_pcOutInterface), static_cast<const void*>(dev.m_pcMidiInterface),
          static_cast<const void*>(dev.m_pcOutPipeIsoc), static_cast<const void*>(dev.m_pcBulkInPipe),
          static_cast<const void*>(dev.m_pcHIDInPipe)})
        EXPECT_EQ(p, nullptr);
}

// The bulk start's frames per block: 8 or 4 input frames by the bulk input
// mode, 10 output frames; the maker's 32-slot device by its rate. The
// write-ahead and the blocks per service cycle follow.
TEST_F(ConfigurationSteps, TheBulkStartCountsFramesPerBlockByModeAndDevice) {
    struct Case {
        uint16_t product;
        uint32_t rate, inputs;
        uint32_t input, output, writeAhead, perCycle;
    };
    const Case cases[] = {
        {kOrvex, 44100, 2, 8, 10, 132, 35},    {kOrvex, 44100, 32, 4, 10, 132, 35},
        {0xD064, 44100, 16, 4, 5, 132, 70},    {0xD064, 96000, 16, 8, 10, 288, 76},
        {0xD064, 176400, 16, 16, 20, 529, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.product) + " at " + std::to_string(c.rate));
        TestDevice d(c.product == kOrvex ? kTembra : 0x5C17, c.product, true);
        d.request(c.rate, c.inputs, 24, 2, 24);
        KVDevice& dev = *d.device;
        KVPipeDescriptor pipe(nullptr);  // bound to no USB pipe: nothing is queued
        dev.m_pcBulkInPipe = &pipe;
        dev.bulkAudioRun();
        EXPECT_EQ(dev.mBulkInFramesPerBlock, c.input);
        EXPECT_EQ(dev.mBulkOutFramesPerBlock, c.output);
        EXPECT_EQ(dev.mBulkWriteAheadFrames, c.writeAhead);
        EXPECT_EQ(dev.mBulkBlocksPerCycle, c.perCycle);
        dev.m_pcBulkInPipe = nullptr;
    }
}

}  // namespace
