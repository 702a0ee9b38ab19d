// The Audio Server device as a class, with a driver block and rings the test
// owns: which of the three writers of the write-ahead distance wins, the
// notices a recomputation sends, and the silence of a suspended stream.
#include <gmock/gmock.h>

#include <QsASPlugInDevice.h>
#include <QsASPlugInPlugIn.h>

#include <ProcessFixture.h>

#include "APIDeviceInfoBuilder.h"

#include <memory>

using ::testing::ElementsAre;

namespace {

// The host's property notices, by selector, and what its storage holds.
std::vector<AudioObjectPropertySelector> gNotices;
CFPropertyListRef gStored = nullptr;

// One call can carry several addresses, so each selector is pushed on its own and notices() counts
// addresses, not calls.
OSStatus recordNotice(AudioServerPlugInHostRef, AudioObjectID, UInt32 n,
                      const AudioObjectPropertyAddress* a) {
    for (UInt32 i = 0; i < n; ++i) gNotices.push_back(a[i].mSelector);
    return 0;
}

// The caller receives its own reference, as the host's storage call promises, and releases it.
// CFRetain must not be given null, so empty storage answers null with success.
OSStatus copyStored(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
    *out = gStored ? CFRetain(gStored) : nullptr;
    return 0;
}

// Filled by position: property notices, then reading from storage. The entries for writing,
// deleting and requesting a configuration change are null, so a test that makes the device reach
// one of them has to supply a function first.
const AudioServerPlugInHostInterface kHost = {recordNotice, copyStored, nullptr, nullptr, nullptr};

// Builds a device with no kernel service behind it (IO_OBJECT_NULL) and sets by hand the fields
// that the tests depend on. The device keeps a plain pointer to the driver block, so the block
// must live at least as long as the device.
class DeviceUnit : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        gNotices.clear();
        QsASPlugInPlugIn::SetHost(&kHost);
        block = std::make_unique<DriverSM>();
        // Fields of the block that are not set below start from zero instead of whatever the
        // allocation held.
        std::memset(block.get(), 0, sizeof(DriverSM));
        block->mIsUSB2Device = 1;
        block->mCurrentSettings = {44100, 2, 16, 2, 16, 0};
        device = std::make_unique<QsASPlugInDevice>(QsASPlugInObjectMap::GetNextObjectID(), IO_OBJECT_NULL);
        APIDeviceInfoBuilder b(0x6B39, 0x0026, 0x0112);
        b.configuration().duplex(16, 2, {44100, 48000});
        device->m_cDeviceInfo = b.info();
        device->m_pDriverSM = block.get();
        // True and reported settings start out equal to the block's, so a test that changes one of
        // them knows what it departs from.
        device->m_cTrueChannels = device->m_cReportedChannels = block->mCurrentSettings;
        device->mActivated = true;  // as an activation that went through leaves it
    }
    void TearDown() override {
        // The device goes first, while the host table and the driver block it points to are still
        // there.
        device.reset();
        QsASPlugInPlugIn::SetHost(nullptr);
        ProcessFixture::TearDown();
    }
    int notices(AudioObjectPropertySelector selector) const {
        return int(std::count(gNotices.begin(), gNotices.end(), selector));
    }

    std::unique_ptr<DriverSM> block;
    std::unique_ptr<QsASPlugInDevice> device;
};

// The same 500 is expected from the tables at 256 and at 512 frames, while the formula gives a
// different value for each size. That is how the expectations tell which writer ran last.
TEST_F(DeviceUnit, TheLastOfTheThreeWritersOfTheWriteAheadWins) {
    device->InitComplete();
    EXPECT_EQ(device->getWriteAheadFrames(), 500u) << "InitComplete's 880, then setFrameSize's tables";
    device->setFrameSize(256, false, true);
    EXPECT_EQ(device->getWriteAheadFrames(), 500u);
    // setSettings recomputes the latencies last: the formula's value.
    ASSERT_EQ(device->setSettings(block->mCurrentSettings, false, false, true), 0);
    // 8 x 44.1 + 512 = 864.8, and the fraction is cut off, not rounded.
    EXPECT_EQ(device->getWriteAheadFrames(), 864u) << "(4 + 256/64) x 44.1 + 2 x 256";
    // Sets the size directly, without setFrameSize, so its tables do not run and the next value
    // comes from setSettings alone.
    device->m_cBufferSize.set(512, false);
    ASSERT_EQ(device->setSettings(block->mCurrentSettings, false, false, true), 0);
    EXPECT_EQ(device->getWriteAheadFrames(), 1553u) << "(4 + 512/64) x 44.1 + 2 x 512";
    device->setFrameSize(512, false, true);
    EXPECT_EQ(device->getWriteAheadFrames(), 500u);
}

// The first pair of calls changes the values of a new device and sends one notice each. The second
// pair computes the same values again, so the counts must stay at 1.
TEST_F(DeviceUnit, ARecomputationThatChangesNothingTellsTheHostNothing) {
    device->updateLatencies();
    device->updateSafetyOffsets();
    EXPECT_EQ(notices(kAudioDevicePropertyLatency), 1);
    EXPECT_EQ(notices(kAudioDevicePropertySafetyOffset), 1);
    device->updateLatencies();
    device->updateSafetyOffsets();
    EXPECT_EQ(notices(kAudioDevicePropertyLatency), 1);
    EXPECT_EQ(notices(kAudioDevicePropertySafetyOffset), 1);
    // A new rate changes both.
    device->m_cTrueChannels.iFrequency = 48000;
    device->updateLatencies();
    device->updateSafetyOffsets();
    EXPECT_EQ(notices(kAudioDevicePropertyLatency), 2);
    EXPECT_EQ(notices(kAudioDevicePropertySafetyOffset), 2);
    EXPECT_EQ(device->getLatency(false), 427u);
}

// The write lands at start position + sample time + write-ahead: 1000 + 0 + 500 = frame 1500. With
// two channels that is sample 3000, and four frames fill samples 3000 to 3007.
TEST_F(DeviceUnit, ASuspendedStreamWritesSilenceAndKeepsItsPositionsMoving) {
    auto ring = std::make_unique<AudioSM>();
    std::memset(ring.get(), 0, sizeof(AudioSM));
    ring->mChannels = 2;
    ring->mFrames = 65536;
    // A value other than zero, so that written silence can be told from samples nobody touched.
    std::fill(std::begin(ring->mSamples), std::end(ring->mSamples), 7);
    device->mpAudioSM_Out = ring.get();
    device->mWriteAheadFrames = 500;
    device->mInitialOutputPos = 1000;
    device->mInStreamingSuspended = true;
    int32_t frames[8] = {0x100, 0x200, 0x300, 0x400, 0x500, 0x600, 0x700, 0x800};
    EXPECT_EQ(device->WriteOutputData(4, 0.0, frames), 0);
    EXPECT_THAT(frames, ::testing::Each(0)) << "the host's buffer is silence too";
    for (int s = 0; s < 8; ++s) EXPECT_EQ(ring->mSamples[2 * 1500 + s], 0);
    // Sample 3008 is the first one after the four frames and must still hold the fill value.
    EXPECT_EQ(ring->mSamples[2 * 1504], 7);
    // The position counts without the write-ahead: 1000 + 0 + 4 frames.
    EXPECT_EQ(ring->getFramePos(), 1004u);
    int32_t more[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(device->WriteOutputData(4, 4.0, more), 0);
    EXPECT_EQ(ring->getFramePos(), 1008u);
    // The second call starts at sample time 4, so it continues at frame 1504 without a gap.
    EXPECT_EQ(ring->mSamples[2 * 1504], 0);
    EXPECT_THAT(lines(), ::testing::Contains(::testing::HasSubstr("WriteOutputData streaming suspended!")));
    // The ring is freed when the test body ends, but the device lives until TearDown and must not
    // keep the pointer.
    device->mpAudioSM_Out = nullptr;
}

TEST_F(DeviceUnit, TheCopiedTimeStampsComeOldestFirst) {
    // 1003 stored: the oldest of the last 1000 lives at entry 3.
    device->mTimeStamps.mCount = 1003;
    for (uint32_t i = 0; i < kTimeStampsCount; ++i) {
        // Stamps 1000, 1001 and 1002 have overwritten entries 0 to 2; entry 3 still holds stamp 3.
        const uint32_t n = i < 3 ? 1000 + i : i;  // the stamp's number
        device->mTimeStamps.mFramePosition[i] = 10 * n;
        device->mTimeStamps.mHostTime[i] = 1000 * uint64_t(n);
    }
    uint32_t positions[1000];
    uint64_t hosts[1000];
    ASSERT_EQ(device->copyTimeStampPairs(positions, hosts, 1000), 1000u);
    EXPECT_EQ(positions[0], 30u);
    EXPECT_EQ(hosts[0], 3000u);
    // The newest stamp is number 1002, hence 10 x 1002.
    EXPECT_EQ(positions[999], 10020u);
    ASSERT_EQ(device->copyTimeStampPairs(positions, hosts, 2), 2u) << "the newest two";
    EXPECT_EQ(positions[0], 10010u);
    device->mTimeStamps.mCount = 1;
    // With one stamp stored the result is 1, not the capacity asked for.
    EXPECT_EQ(device->copyTimeStampPairs(positions, hosts, 1000), 1u);
}

TEST_F(DeviceUnit, AStoredBlockIsCopiedUpToTheCallersCapacity) {
    const UInt8 bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CFDataRef data = CFDataCreate(nullptr, bytes, sizeof bytes);
    CFMutableDictionaryRef stored = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(stored, CFSTR("ReverbBuffers"), data);
    CFDictionarySetValue(stored, CFSTR("MixerBuffer"), CFSTR("not data"));
    // The dictionary's value callbacks retained the data, so this reference is no longer needed.
    CFRelease(data);
    gStored = stored;
    unsigned char buffer[16];
    // The filler shows where copying stopped: byte 4 after a capacity of 4, byte 10 after all ten
    // stored bytes.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_TRUE(device->getStoredReverbBuffers(buffer, 4));
    EXPECT_THAT(std::vector<unsigned char>(buffer, buffer + 5), ElementsAre(1, 2, 3, 4, 0xEE));
    EXPECT_TRUE(device->getStoredReverbBuffers(buffer, sizeof buffer));
    EXPECT_EQ(buffer[9], 10);
    EXPECT_EQ(buffer[10], 0xEE) << "no more than was stored";
    EXPECT_FALSE(device->getStoredMixerBuffer(buffer, sizeof buffer)) << "another kind of value";
    // Cleared before the release, so that copyStored cannot retain a dictionary that is gone.
    gStored = nullptr;
    CFRelease(stored);
}

TEST_F(DeviceUnit, VolumeWordsAsFractions) {
    EXPECT_EQ(QsASPlugInDevice::volFromUInt(0xFFFFFFFF), 1.0f);
    EXPECT_EQ(QsASPlugInDevice::volFromUInt(0), 0.0f);
    // The exact comparison works because a float cannot hold the difference: 0x80000000 /
    // 0xFFFFFFFF is about 0.5000000001, which rounds to 0.5.
    EXPECT_EQ(QsASPlugInDevice::volFromUInt(0x80000000), 0.5f);
}

}  // namespace
