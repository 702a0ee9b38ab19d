// Stream formats, new settings and the buffer size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestHost.h"

namespace {

// Builds an LPCM description. The byte sizes take 4 bytes per channel whatever `bits` says, so a
// 16-bit and a 24-bit request differ in `mBitsPerChannel` alone: two channels give 8 bytes a frame
// either way.
AudioStreamBasicDescription lpcm(double rate, uint32_t channels, uint32_t bits, uint32_t flags = 12) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kQsFormatLPCM;
    d.mFormatFlags = flags;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bits;
    // One packet holds one frame, so both sizes must agree.
    d.mBytesPerFrame = d.mBytesPerPacket = 4 * channels;
    return d;
}

// Gives each test a connected host running at 44100 with 2 channels of 24 bits each way. The
// settings braces read rate, input channels, input bits, output channels, output bits, then a last
// field that stays 0 here. googletest builds a new fixture per test, so a test may null the driver
// memory or change host fields without disturbing the next.
class Formats : public ::testing::Test {
  protected:
    void SetUp() override {
        // The `true` in the builder's `format` adds an output format, while `true` as first
        // argument of the host's stream calls means input. Four channels therefore exist on the
        // output side alone, at 48000 and 24 bits.
        host->describe(std::move(APIDeviceInfoBuilder()
                                     .configuration()
                                     .duplex(24, 2, {44100, 48000})
                                     .duplex(16, 2, {44100, 48000})
                                     .format(true, 24, 4, {48000})));
        host->connect();
        host->runWith({44100, 2, 24, 2, 24, 0});
        host->acceptNewConfigurations();
    }
    std::unique_ptr<TestHost> host = std::make_unique<TestHost>();
};

TEST_F(Formats, CurrentFormatVirtualAndPhysical) {
    // Index 0 holds the input flags and index 1 the output flags. The value 4 differs from the 12
    // that untouched flags report, which shows that the answer is read from this store.
    host->m_uFormatFlags[1] = 4;
    AudioStreamBasicDescription d;
    ASSERT_EQ(host->getStreamFormat(false, d, false, kQsNoChannelCap), 0);
    EXPECT_EQ(d.mSampleRate, 44100.0);
    EXPECT_EQ(d.mFormatID, kQsFormatLPCM);
    EXPECT_EQ(d.mFormatFlags, 4u);
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    // The virtual format carries samples in 32 bits, so 2 channels take 8 bytes; the physical one
    // below is packed at its real depth, 2 channels of 3 bytes making 6.
    EXPECT_EQ(d.mBitsPerChannel, 32u);
    EXPECT_EQ(d.mBytesPerFrame, 8u);
    EXPECT_EQ(d.mBytesPerPacket, 8u);
    EXPECT_EQ(d.mFramesPerPacket, 1u);

    ASSERT_EQ(host->getStreamFormat(false, d, true, kQsNoChannelCap), 0);
    EXPECT_EQ(d.mBitsPerChannel, 24u);
    EXPECT_EQ(d.mBytesPerFrame, 6u);
    EXPECT_EQ(d.mFormatFlags, 4u);
    EXPECT_EQ(d.mFormatID, kQsFormatLPCM);

    // The last argument caps the channel count, and the frame size follows the capped count: 1
    // channel of 4 bytes.
    ASSERT_EQ(host->getStreamFormat(false, d, false, 1), 0);
    EXPECT_EQ(d.mChannelsPerFrame, 1u);
    EXPECT_EQ(d.mBytesPerFrame, 4u);

    host->m_pDriverSM = nullptr;
    EXPECT_EQ(host->getStreamFormat(false, d, false, kQsNoChannelCap), kQsNoDevice);
}

TEST_F(Formats, FullSpeedHighRateReportsTheAskedChannels) {
    host->m_pDriverSM->mIsUSB2Device = 0;
    host->runWith({96000, 0, 24, 2, 24, 0});
    // The running settings have 0 input channels and the request has 2, so the result tells which
    // of them was read. With `mIsUSB2Device` at 0 the request answers; once it is 1 the running
    // count does.
    host->m_cRequestedChannels.iInChannels = 2;
    AudioStreamBasicDescription d;
    ASSERT_EQ(host->getStreamFormat(true, d, false, kQsNoChannelCap), 0);
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    host->m_pDriverSM->mIsUSB2Device = 1;
    ASSERT_EQ(host->getStreamFormat(true, d, false, kQsNoChannelCap), 0);
    EXPECT_EQ(d.mChannelsPerFrame, 0u);
}

TEST_F(Formats, FormatListsCountOneEntryPerChannelCount) {
    // Output: 2 channels (24 and 16 bits) at 44100 and 48000, 4 channels at 48000.
    EXPECT_EQ(host->getStreamFormatNum(false, false), 3u);
    // The second argument selects physical formats, which count each depth separately: 2 depths at
    // 2 rates make 4, plus the 4-channel entry makes 5. The virtual count merges the depths and
    // gives 3.
    EXPECT_EQ(host->getStreamFormatNum(false, true), 5u);
    EXPECT_EQ(host->getStreamFormatNum(true, false), 2u);
    EXPECT_TRUE(host->logged("AudioServer: getStreamFormatNum\n"));

    AudioStreamBasicDescription list[3];
    // The array length must equal the count reported for the same direction and kind. Capping
    // happens per entry and removes no duplicates, so the list still has 3 entries although the
    // last two become alike.
    ASSERT_EQ(host->getStreamFormats(false, list, 3, false, 2), 0);
    const struct {
        double rate;
        uint32_t channels;
    } expected[] = {{44100, 2}, {48000, 2}, {48000, 2}};  // the 4-channel entry capped at 2
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].mSampleRate, expected[i].rate);
        EXPECT_EQ(list[i].mChannelsPerFrame, expected[i].channels);
        EXPECT_EQ(list[i].mFormatFlags, 12u);
        EXPECT_EQ(list[i].mBitsPerChannel, 32u);
        EXPECT_EQ(list[i].mBytesPerFrame, 4 * expected[i].channels);
    }

    AudioStreamBasicDescription one;
    // A length of 1 is accepted although the list has 3 entries, and yields the current format. A
    // length of 2, tried next, is refused.
    ASSERT_EQ(host->getStreamFormats(false, &one, 1, false, 2), 0);
    EXPECT_EQ(one.mChannelsPerFrame, 2u);  // the current format, uncapped

    // Clears earlier messages so that the one checked below must come from the refused call.
    host->log.clear();
    EXPECT_EQ(host->getStreamFormats(false, list, 2, false, kQsNoChannelCap), kQsBadArgument);
    EXPECT_TRUE(host->logged("AudioServer: numDescriptors does not match 2\n"));

    AudioStreamRangedDescription ranged[3];
    ASSERT_EQ(host->getAvailableFormats(false, ranged, 3, false, kQsNoChannelCap), 0);
    EXPECT_EQ(ranged[2].mFormat.mChannelsPerFrame, 4u);
    // Each ranged entry describes a single rate, so minimum and maximum are equal.
    EXPECT_EQ(ranged[2].mSampleRateRange.mMinimum, 48000.0);
    EXPECT_EQ(ranged[2].mSampleRateRange.mMaximum, 48000.0);
    EXPECT_EQ(host->getAvailableFormats(false, ranged, 2, false, kQsNoChannelCap), kQsBadArgument);
}

TEST_F(Formats, DigitalLockListsOnlyTheCurrentRate) {
    host->m_pDriverSM->mWqExtData.mDigitalLock = 1;
    // At 44100 the output has the 2-channel entry alone. At 48000 it has 2 and 4 channels, so the
    // count rises to 2.
    EXPECT_EQ(host->getStreamFormatNum(false, false), 1u);
    host->runWith({48000, 2, 24, 2, 24, 0});
    EXPECT_EQ(host->getStreamFormatNum(false, false), 2u);
}

TEST_F(Formats, RefusedFlagsLeaveTheGuardAsItWas) {
    EXPECT_EQ(host->setStreamFormat(false, lpcm(48000, 2, 24, 8), false), kQsUnsupportedFormat);
    // A guard left raised on the refusal path would make every later call return 0 without doing
    // anything, as a nested call does.
    EXPECT_EQ(host->m_iFormatReentrancy, 0);
    // The next valid request is carried out.
    EXPECT_EQ(host->setStreamFormat(false, lpcm(48000, 2, 24, 1), false), 0);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 1);
    EXPECT_EQ(host->m_cTrueChannels.iFrequency, 48000u);
    EXPECT_EQ(host->m_uFormatFlags[1], 1u);
    EXPECT_EQ(host->m_iFormatReentrancy, 0);
}

TEST_F(Formats, RatesThatAreNoRateAreRefused) {
    // 4294967296 is the first whole number past `uint32_t`. Converting such a value, a negative
    // rate or NaN to an unsigned integer is undefined in C++, so the refusal has to come before
    // any conversion.
    for (double rate : {std::numeric_limits<double>::quiet_NaN(), -44100.0, 4294967296.0, 1e300})
        EXPECT_EQ(host->setStreamFormat(false, lpcm(rate, 2, 24), false), kQsUnsupportedFormat) << rate;
    EXPECT_TRUE(host->sent.empty());
    EXPECT_EQ(host->m_iFormatReentrancy, 0);
}

TEST_F(Formats, PhysicalFormatsOfOtherKindsAreRefused) {
    // Rate, channels and depth match the running format, so the first refusal can rest on the
    // format ID alone.
    AudioStreamBasicDescription d = lpcm(44100, 2, 24);
    d.mFormatID = 0x61616320;  // 'aac '
    EXPECT_EQ(host->setStreamFormat(false, d, true), kQsUnsupportedFormat);
    d.mFormatID = kQsFormatAC3;
    d.mFormatFlags = 1;
    EXPECT_EQ(host->setStreamFormat(false, d, true), kQsUnsupportedFormat);
}

TEST_F(Formats, ANestedCallDoesNothing) {
    // Raising the guard by hand stands for a call made from inside another. The nested call
    // reports success, sends nothing and leaves the guard at 1, because lowering it belongs to the
    // outer call.
    host->m_iFormatReentrancy = 1;
    EXPECT_EQ(host->setStreamFormat(false, lpcm(48000, 2, 24), false), 0);
    EXPECT_EQ(host->m_iFormatReentrancy, 1);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 0);
}

TEST_F(Formats, UnchangedFormatStoresFlagsWithoutARequest) {
    // Rate, channels and depth equal the running ones; the flags alone differ, and storing them
    // needs no new configuration.
    EXPECT_EQ(host->setStreamFormat(false, lpcm(44100, 2, 24, 4), false), 0);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 0);
    EXPECT_EQ(host->m_uFormatFlags[1], 4u);
    EXPECT_TRUE(host->logged("AudioServer: QsASPlugInDevice::setStreamFormat OUTPUT Phys 0\n"));

    // A physical format of the same layout keeps the stored flags.
    EXPECT_EQ(host->setStreamFormat(true, lpcm(44100, 2, 24, 1), true), 0);
    EXPECT_EQ(host->m_uFormatFlags[0], 12u);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 0);
}

TEST_F(Formats, RateZeroKeepsTheCurrentRateOrFindsOne) {
    EXPECT_EQ(host->setStreamFormat(false, lpcm(0, 2, 16), false), 0);
    ASSERT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 1);
    // Rate 0 keeps 44100 because 2 channels at 16 bits are offered there. The input half is
    // untouched by an output request.
    EXPECT_EQ(host->m_cTrueChannels, (QsChannelSettings{44100, 2, 24, 2, 16, 0}));

    // Four output channels run at 48000 only.
    EXPECT_EQ(host->setStreamFormat(false, lpcm(0, 4, 24), false), 0);
    EXPECT_EQ(host->m_cTrueChannels.iFrequency, 48000u);
    EXPECT_EQ(host->m_cTrueChannels.iOutChannels, 4u);
}

TEST_F(Formats, VirtualFormatsFallBackToShallowerDepths) {
    // 32 bits is not offered: 24 is.
    EXPECT_EQ(host->setStreamFormat(false, lpcm(48000, 2, 32), false), 0);
    EXPECT_EQ(host->m_cTrueChannels, (QsChannelSettings{48000, 2, 24, 2, 24, 0}));
    // Eight channels at no depth at all.
    EXPECT_EQ(host->setStreamFormat(false, lpcm(48000, 8, 24), false), kQsUnsupportedFormat);
}

TEST_F(Formats, SetSettingsLetsTheOtherDirectionGiveWay) {
    // Input side asks for 2 in and 6 out: the output comes down to the 4
    // channels it has at 48000, at the asked depth.
    EXPECT_EQ(host->setSettings({48000, 2, 24, 6, 24, 0}, true, false, false), 0);
    ASSERT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 1);
    QsChannelSettings sent;
    // The request's payload begins with the settings as raw bytes, so they are copied out before
    // being compared.
    std::memcpy(&sent, host->sent.back().block.payload, sizeof sent);
    EXPECT_EQ(sent, (QsChannelSettings{48000, 2, 24, 4, 24, 0}));
    EXPECT_TRUE(host->logged("SetSettings framesize 0"));
    EXPECT_EQ(host->m_uPendingChangeDirection, 0u);
    EXPECT_EQ(host->m_cReportedChannels, host->m_cTrueChannels);

    // Output side asks for 6 in at 16 bits: the input comes down to 2
    // channels, tried first at the depth the last try left (the output's).
    host->sent.clear();
    EXPECT_EQ(host->setSettings({44100, 6, 16, 2, 24, 0}, false, false, false), 0);
    std::memcpy(&sent, host->sent.back().block.payload, sizeof sent);
    EXPECT_EQ(sent, (QsChannelSettings{44100, 2, 24, 2, 24, 0}));

    // Nothing fits at all.
    host->sent.clear();
    // Neither direction offers 32000, so giving way on channels or depth cannot help and no
    // request goes out.
    EXPECT_EQ(host->setSettings({32000, 2, 24, 2, 24, 0}, false, false, false), kQsBadArgument);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 0);

    host->m_pDriverSM = nullptr;
    EXPECT_EQ(host->setSettings({44100, 2, 24, 2, 24, 0}, false, false, true), kQsNoDevice);
}

TEST_F(Formats, SettingsWaitWhileTheStreamRuns) {
    host->m_cBufferSize.set(512, false);
    EXPECT_EQ(host->setSettings({44100, 2, 24, 2, 16, 0}, false, true, false), 0);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 0);
    // The wish is parked: the requested settings hold it and the pending mark records an
    // output-side change, while the true settings still mirror the driver's.
    EXPECT_EQ(host->m_uPendingChangeDirection, 2u);
    EXPECT_EQ(host->m_cRequestedChannels, (QsChannelSettings{44100, 2, 24, 2, 16, 0}));
    EXPECT_EQ(host->m_cTrueChannels, host->m_pDriverSM->mCurrentSettings);
    AudioStreamBasicDescription d;
    // While a change is pending, the physical format already shows the requested one: 2 channels
    // of 2 bytes make a 4-byte frame.
    host->getStreamFormat(false, d, true, kQsNoChannelCap);
    EXPECT_EQ(d.mBitsPerChannel, 16u);
    EXPECT_EQ(d.mBytesPerFrame, 4u);

    // A forced send while running still goes out and clears the pending change.
    EXPECT_EQ(host->setSettings({44100, 2, 24, 2, 16, 0}, false, true, true), 0);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 1);
    EXPECT_EQ(host->m_uPendingChangeDirection, 0u);
    EXPECT_EQ(host->m_cTrueChannels.iOutResolution, 16u);
    EXPECT_TRUE(host->logged("SetSettings framesize 512"));
}

TEST_F(Formats, FrameSizeIsClampedAndWaitsWhilePrepared) {
    host->m_cBufferSize.set(256, false);
    const struct {
        uint32_t asked, stored;
    } cases[] = {{2000, 1024}, {10, 64}, {300, 300}, {64, 64}, {1024, 1024}};
    for (const auto& c : cases) {
        host->setFrameSize(c.asked, false, false);
        EXPECT_EQ(host->m_cBufferSize.getUInt32(), c.stored) << c.asked;
        EXPECT_EQ(host->getFrameSize(), c.stored);
    }
    const int updates = host->latencyUpdates;
    // The loop's last case left the size at 1024, so this repeats the stored value.
    host->setFrameSize(1024, false, false);  // no change: nothing rebuilt
    EXPECT_EQ(host->latencyUpdates, updates);

    host->m_uHardwareState = 1;
    // With the hardware prepared, the new size is parked and the size in use stays at 1024.
    // `getFrameSize` and the byte size already answer with the parked 128, giving 128 * 4 * 2 =
    // 1024 bytes.
    host->setFrameSize(128, false, false);
    EXPECT_EQ(host->m_cBufferSize.getUInt32(), 1024u);
    EXPECT_EQ(host->m_uPendingBufferSize, 128u);
    EXPECT_EQ(host->getFrameSize(), 128u);
    EXPECT_EQ(host->getFrameSizeBytes(false), 128u * 4 * 2);
    Float64 lo, hi;
    host->getFrameSizeRangeBytes(true, lo, hi);
    EXPECT_EQ(lo, 64.0 * 8);
    EXPECT_EQ(hi, 1024.0 * 8);

    host->m_uHardwareState = 0;
    host->m_pDriverSM = nullptr;
    // Without driver memory the asked size is dropped, and both the stored and the pending size
    // fall to 0.
    host->setFrameSize(512, false, false);
    EXPECT_EQ(host->m_cBufferSize.getUInt32(), 0u);
    EXPECT_EQ(host->m_uPendingBufferSize, 0u);
    host->getFrameSizeRange(lo, hi);
    EXPECT_EQ(hi, 0.0);
}

TEST_F(Formats, CreateIOBuffersTellsTheKernelOnlyThroughAnAttachedSlot) {
    host->m_cBufferSize.set(512, false);
    // Changes the driver's settings directly, so the 48000 found in the reported settings below
    // must have been copied from there by `createIOBuffers`, even with no slot attached.
    host->m_pDriverSM->mCurrentSettings = {48000, 2, 24, 2, 24, 0};
    host->m_iClientSlot = -1;
    EXPECT_TRUE(host->createIOBuffers());
    EXPECT_EQ(host->m_cReportedChannels.iFrequency, 48000u);
    for (const ClientData& slot : host->m_pDriverSM->mClients) EXPECT_EQ(slot.mBufferFrameSize, 0u);
    // Slot 8 is treated like -1: nothing is written to the shared client entries.
    host->m_iClientSlot = 8;
    host->createIOBuffers();
    for (const ClientData& slot : host->m_pDriverSM->mClients) EXPECT_EQ(slot.mBufferFrameSize, 0u);
    host->m_iClientSlot = 3;
    host->createIOBuffers();
    EXPECT_EQ(host->m_pDriverSM->mClients[3].mBufferFrameSize, 512u);
    // The safety update runs on each of the three calls, attached or not.
    EXPECT_EQ(host->safetyUpdates, 3);
}

TEST_F(Formats, PrepareHardwareMapsBothRings) {
    EXPECT_TRUE(host->prepareHardware());
    EXPECT_EQ(host->maps, (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(host->m_uHardwareState, 1u);
    // No size was set in this test, so 256 is what preparing falls back to.
    EXPECT_EQ(host->m_cBufferSize.getUInt32(), 256u);
    ASSERT_EQ(host->changedCells.size(), 1u);
    EXPECT_EQ(host->runningChecks, 1);

    auto failing = std::make_unique<TestHost>();
    // The first mapping succeeds and the second fails. Both pointers must end up null and both
    // rings be unmapped, leaving the hardware state at 0 and the running check uncalled.
    failing->failMaps = {7};
    EXPECT_FALSE(failing->prepareHardware());
    EXPECT_EQ(failing->mpAudioSM_In, nullptr);
    EXPECT_EQ(failing->mpAudioSM_Out, nullptr);
    EXPECT_EQ(failing->unmaps, 2);
    EXPECT_EQ(failing->m_uHardwareState, 0u);
    EXPECT_EQ(failing->runningChecks, 0);
}

// A host with its own buffers and a refusal while streaming, as the HAL
// device has: the shared callers reach its versions.
class OwnBuffersHost : public TestHostBase<OwnBuffersHost> {
  public:
    // The counter lets the test tell that this version ran.
    bool createIOBuffers() {
        ++ownBuffers;
        return false;
    }
    // Refuses when the hardware state is nonzero and more than the rate changes; a change of rate
    // alone yields 0.
    OSStatus formatChangeRefusal(bool moreThanRate) { return moreThanRate && m_uHardwareState ? kQsBusy : 0; }
    bool settingsWaitForStream() const { return false; }
    // The three hooks append to one string, so a test can check their order as well as their
    // number.
    void setSettingsBegins() { steps += "begin "; }
    void setSettingsFailed() { steps += "failed "; }
    void setSettingsDone() { steps += "done "; }
    int ownBuffers = 0;
    std::string steps;
};

TEST(FormatPolicy, TheHostsOwnOperationsTakeEffect) {
    auto host = std::make_unique<OwnBuffersHost>();
    host->describe(std::move(APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100, 48000})));
    host->connect();
    host->runWith({44100, 2, 24, 2, 24, 0});
    host->acceptNewConfigurations();

    host->setFrameSize(512, false, false);
    EXPECT_EQ(host->ownBuffers, 1);

    host->m_uHardwareState = 1;
    AudioStreamBasicDescription d = lpcm(44100, 2, 16);
    // The fallback comes before the comparison with the running format. Since 24 bits is what
    // already runs, the refusal does not apply and nothing is sent.
    EXPECT_EQ(host->setStreamFormat(false, d, false), 0);  // 16 bits: falls back to 24, the same layout
    d = lpcm(44100, 0, 24);
    EXPECT_EQ(host->setStreamFormat(false, d, false), kQsBusy);
    EXPECT_EQ(host->m_iFormatReentrancy, 0);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 0);
    // The rate alone goes through in any state.
    EXPECT_EQ(host->setStreamFormat(false, lpcm(48000, 2, 24), false), 0);
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 1);
    // One pair of steps for three calls: the unchanged format and the refused one ended before the
    // settings were begun.
    EXPECT_EQ(host->steps, "begin done ");

    // Running, but this host sends at once.
    host->steps.clear();
    EXPECT_EQ(host->setSettings({44100, 2, 24, 2, 24, 0}, false, true, false), 0);
    // The list of sent requests was not cleared, so 2 includes the earlier rate change.
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 2);
    EXPECT_EQ(host->steps, "begin done ");
    host->steps.clear();
    EXPECT_EQ(host->setSettings({32000, 2, 24, 2, 24, 0}, false, false, false), kQsBadArgument);
    // A failure after the start ends with the failed hook in place of the done hook.
    EXPECT_EQ(host->steps, "begin failed ");
}

}  // namespace
