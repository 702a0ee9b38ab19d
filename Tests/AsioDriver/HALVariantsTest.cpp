// The HAL plug-in's variants of the shared device logic, on a device started
// against the stand-in kernel: its format lists, the host that is offered
// only the current rate, format changes while the hardware is prepared, a
// settings change that finds no configuration, the data-source fallback
// names and the IO buffers' frame-size word.
#include <gtest/gtest.h>

#include <vector>

#include "HALDeviceFixture.h"

namespace {

using HALVariants = HALDeviceFixture;

constexpr OSStatus kBadArgument = OSStatus(0xE00002C2);
constexpr OSStatus kBusy = OSStatus(0xE00002D5);
constexpr bool kInput = true, kOutput = false, kPhysical = true, kVirtual = false;

struct Format {
    Float64 rate;
    UInt32 flags, channels, bits, bytesPerFrame;
};

std::vector<Format> formatsOf(KVOSXDevice& d, bool input, bool physical, OSStatus* status = nullptr) {
    const uint32_t count = d.getStreamFormatNum(input, physical);
    std::vector<AudioStreamBasicDescription> list(count);
    const OSStatus r = d.getStreamFormats(input, list.data(), count, physical, 128);
    if (status) *status = r;
    std::vector<Format> out;
    for (const AudioStreamBasicDescription& f : list) {
        EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(f.mBytesPerPacket, f.mBytesPerFrame);
        EXPECT_EQ(f.mFramesPerPacket, 1u);
        out.push_back(
            {f.mSampleRate, f.mFormatFlags, f.mChannelsPerFrame, f.mBitsPerChannel, f.mBytesPerFrame});
    }
    return out;
}

bool operator==(const Format& a, const Format& b) {
    return a.rate == b.rate && a.flags == b.flags && a.channels == b.channels && a.bits == b.bits &&
           a.bytesPerFrame == b.bytesPerFrame;
}

}  // namespace

// The lists come from the device description; the driver block only
// filters them to the current rate while the input is locked. A device
// whose connection mapped no block still answers the list it counted.
TEST_F(HALVariants, TheFormatListsNeedNoDriverBlock) {
    fake::script().blockSize = 4096;  // the mapping is refused: no block
    plug(false);
    HALProcessUnderTest& p = process("Logic Pro");
    p.run([&] {
        KVOSXDevice* d = new KVOSXDevice(nullptr, nullptr, service, nullptr);
        d->incReferences();
        ASSERT_EQ(d->m_pDriverSM, nullptr);
        d->m_cDeviceInfo = APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100, 48000}).info();
        const std::vector<Format> physical = {{44100, 4, 2, 24, 6}, {48000, 4, 2, 24, 6}};
        const std::vector<Format> virtuals = {
            {44100, 1, 2, 32, 8}, {44100, 4, 2, 32, 8}, {48000, 1, 2, 32, 8}, {48000, 4, 2, 32, 8}};
        for (bool input : {kInput, kOutput}) {
            OSStatus status = -1;
            EXPECT_EQ(formatsOf(*d, input, kPhysical, &status), physical);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(formatsOf(*d, input, kVirtual, &status), virtuals);
            EXPECT_EQ(status, 0);
        }
        d->decReferences();
    });
}

TEST_F(HALVariants, VirtualFormatsComeAsFloatAndIntegerPerChannelCount) {
    fake::script().info = APIDeviceInfoBuilder()
                              .configuration()
                              .format(true, 24, 2, {44100})
                              .format(true, 24, 4, {44100})
                              .format(false, 24, 2, {44100})
                              .info();
    KVOSXDevice& d = started("Logic Pro");
    processes.back()->run([&] {
        const std::vector<Format> expected = {
            {44100, 1, 2, 32, 8}, {44100, 4, 2, 32, 8}, {44100, 1, 4, 32, 16}, {44100, 4, 4, 32, 16}};
        OSStatus status = -1;
        EXPECT_EQ(formatsOf(d, kOutput, kVirtual, &status), expected);
        EXPECT_EQ(status, 0);
        const std::vector<Format> physical = {{44100, 4, 2, 24, 6}, {44100, 4, 4, 24, 12}};
        EXPECT_EQ(formatsOf(d, kOutput, kPhysical), physical);
        // The current physical format reports the real depth as an integer.
        AudioStreamBasicDescription current{};
        ASSERT_EQ(d.getStreamFormat(kInput, current, kPhysical, 128), 0);
        EXPECT_EQ(current.mFormatFlags, 4u);
        EXPECT_EQ(current.mBitsPerChannel, 24u);
        ASSERT_EQ(d.getStreamFormat(kInput, current, kVirtual, 128), 0);
        EXPECT_EQ(current.mFormatFlags, 1u);  // float, as the IOProcs see it
        EXPECT_EQ(current.mBitsPerChannel, 32u);
    });
}

TEST_F(HALVariants, PhysicalFormatsComeOnePerDepthAndTheirRangesAreTheirRates) {
    fake::script().info = APIDeviceInfoBuilder()
                              .configuration()
                              .format(true, 16, 2, {48000})
                              .format(true, 24, 2, {48000})
                              .format(false, 24, 2, {48000})
                              .info();
    KVOSXDevice& d = started("Logic Pro");
    HALProcessUnderTest& p = *processes.back();
    p.run([&] {
        const std::vector<Format> expected = {{48000, 4, 2, 16, 4}, {48000, 4, 2, 24, 6}};
        EXPECT_EQ(formatsOf(d, kOutput, kPhysical), expected);
        AudioStreamRangedDescription ranged[2] = {};
        ASSERT_EQ(d.getAvailableFormats(kOutput, ranged, 2, kPhysical, 128), 0);
        EXPECT_EQ(ranged[1].mSampleRateRange.mMinimum, 48000.0);
        EXPECT_EQ(ranged[1].mSampleRateRange.mMaximum, 48000.0);
        AudioStreamBasicDescription three[3] = {};
        EXPECT_EQ(d.getStreamFormats(kOutput, three, 3, kPhysical, 128), kBadArgument);
    });
    EXPECT_TRUE(p.logged("HAL: numDescriptors does not match 3"));
}

// Digital Performer is offered the current format and rate only; any other
// host asking for one format gets the count refused.
TEST_F(HALVariants, ACurrentRateOnlyHostSeesOneFormatAndOneRate) {
    KVOSXDevice& dp = started("Digital Performer");
    processes.back()->run([&] {
        EXPECT_EQ(dp.getStreamFormatNum(kInput, kVirtual), 1u);
        AudioStreamBasicDescription one[2] = {};
        ASSERT_EQ(dp.getStreamFormats(kInput, one, 1, kVirtual, 128), 0);
        EXPECT_EQ(one[0].mSampleRate, 44100.0);
        EXPECT_EQ(one[0].mChannelsPerFrame, 2u);
        EXPECT_EQ(dp.getStreamFormats(kInput, one, 2, kVirtual, 128), kBadArgument);
        AudioValueRange ranges[4] = {};
        EXPECT_EQ(dp.getSampleRates(ranges, 4), 1u);
        EXPECT_EQ(ranges[0].mMinimum, 44100.0);
        EXPECT_EQ(ranges[0].mMaximum, 44100.0);
        EXPECT_TRUE(dp.canSampleRate(44100));
        EXPECT_FALSE(dp.canSampleRate(48000));
    });
    KVOSXDevice& other = started("Logic Pro");
    processes.back()->run([&] {
        EXPECT_EQ(other.getStreamFormatNum(kInput, kVirtual), 4u);  // two rates, float and integer
        AudioStreamBasicDescription one[1] = {};
        EXPECT_EQ(other.getStreamFormats(kInput, one, 1, kVirtual, 128), kBadArgument);
        AudioValueRange ranges[4] = {};
        EXPECT_EQ(other.getSampleRates(ranges, 4), 2u);
        EXPECT_TRUE(other.canSampleRate(48000));
    });
}

// While the hardware is prepared a format that changes more than the rate is
// refused; a new rate alone goes to the kernel.
TEST_F(HALVariants, APreparedDeviceRefusesChannelChangesButNotRateChanges) {
    fake::script().info = APIDeviceInfoBuilder()
                              .configuration()
                              .duplex(24, 2, {44100, 48000})
                              .format(true, 24, 4, {44100, 48000})
                              .info();
    KVOSXDevice& d = started("Logic Pro");
    HALProcessUnderTest& p = *processes.back();
    fake::clear();
    fake::script().info = d.m_cDeviceInfo;
    p.run([&] {
        d.m_uHardwareState = 1;
        AudioStreamBasicDescription four{};
        ASSERT_EQ(d.getStreamFormat(kOutput, four, kVirtual, 128), 0);
        four.mChannelsPerFrame = 4;
        four.mBytesPerFrame = four.mBytesPerPacket = 16;
        EXPECT_EQ(d.setStreamFormat(kOutput, four, kVirtual), kBusy);
        EXPECT_EQ(fake::count(6), 0);
        EXPECT_EQ(d.m_iFormatReentrancy, 0);  // taken back on the refusal too

        AudioStreamBasicDescription faster{};
        ASSERT_EQ(d.getStreamFormat(kOutput, faster, kVirtual, 128), 0);
        faster.mSampleRate = 48000;
        EXPECT_EQ(d.setStreamFormat(kOutput, faster, kVirtual), 0);
        EXPECT_EQ(fake::count(6), 1);
        EXPECT_EQ(d.m_cTrueChannels.iFrequency, 48000u);
        d.m_uHardwareState = 0;
    });
    EXPECT_TRUE(p.logged("HAL: ERROR QsASPlugInDevice::setStreamFormat while streaming", true));
}

TEST_F(HALVariants, SettingsWithoutAConfigurationTellTheClientFirst) {
    KVOSXDevice& d = started("Logic Pro");
    HALProcessUnderTest& p = *processes.back();
    const int before = p.client.count("onFormatChanged");
    p.run([&] {
        const QsChannelSettings impossible{44100, 8, 24, 2, 24, 0};  // eight inputs: none of its formats
        EXPECT_EQ(d.setSettings(impossible, true, false, false), kBadArgument);
    });
    EXPECT_EQ(p.client.count("onFormatChanged"), before + 1);
    EXPECT_EQ(fake::count(6), 0);
}

// Audio MIDI Setup's changes go to the kernel while the stream runs; any
// other host's wait as the requested settings.
TEST_F(HALVariants, OnlyTheSetupApplicationChangesSettingsWhileRunning) {
    const QsChannelSettings faster{48000, 2, 24, 2, 24, 0};
    KVOSXDevice& setup = started("Audio MIDI Setup");
    processes.back()->run([&] {
        fake::clear();
        fake::script().info = setup.m_cDeviceInfo;
        EXPECT_EQ(setup.setSettings(faster, false, true, false), 0);
        EXPECT_EQ(fake::count(6), 1);
        EXPECT_EQ(setup.m_uPendingChangeDirection, 0u);
    });
    fake::block().mCurrentSettings = {44100, 2, 24, 2, 24, 0};
    KVOSXDevice& other = started("Logic Pro");
    processes.back()->run([&] {
        fake::clear();
        fake::script().info = other.m_cDeviceInfo;
        EXPECT_EQ(other.setSettings(faster, false, true, false), 0);
        EXPECT_EQ(fake::count(6), 0);
        EXPECT_EQ(other.m_uPendingChangeDirection, 2u);
        EXPECT_EQ(other.m_cRequestedChannels.iFrequency, 48000u);
    });
}

TEST_F(HALVariants, DataSourceNamesBeyondTheGroupAreThePlainDirection) {
    KVOSXDevice& d = started("Logic Pro");
    processes.back()->run([&] {
        KVString name;
        d.getDataSourcesName(kInput, 1, name);
        EXPECT_STREQ(name, "Input");  // the group named at open (Darwin 10)
        d.getDataSourcesName(kInput, 5, name);
        EXPECT_STREQ(name, "Input");
        d.getDataSourcesName(kOutput, 5, name);
        EXPECT_STREQ(name, "Output");
    });
}

TEST_F(HALVariants, OnlyAnAttachedSlotTakesTheFrameSize) {
    KVOSXDevice& d = started("Logic Pro");
    processes.back()->run([&] {
        DriverSM& block = fake::block();
        for (ClientData& slot : block.mClients) slot.mBufferFrameSize = 7;
        d.m_iClientSlot = -1;
        EXPECT_TRUE(d.createIOBuffers());
        for (const ClientData& slot : block.mClients) EXPECT_EQ(slot.mBufferFrameSize, 7u);
        d.m_iClientSlot = 3;
        d.createIOBuffers();
        EXPECT_EQ(block.mClients[3].mBufferFrameSize, 256u);
        EXPECT_EQ(block.mClients[2].mBufferFrameSize, 7u);
        d.m_iClientSlot = -1;
    });
}
