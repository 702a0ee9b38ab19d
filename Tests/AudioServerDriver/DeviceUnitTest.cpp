// The Audio Server device as a class, with a driver block and rings the test
// owns: which of the three writers of the write-ahead distance wins, the
// notices a recomputation sends, and the silence of a suspended stream.
#include <gmock/gmock.h>

#include <QsASPlugInDevice.h>
#include <QsASPlugInPlugIn.h>

#include <ProcessFixture.h>

#include "APIDeviceInfoBuilder.h"

#include <memory>

namespace {

// The host's property notices, by selector.
std::vector<AudioObjectPropertySelector> gNotices;

OSStatus recordNotice(AudioServerPlugInHostRef, AudioObjectID, UInt32 n,
                      const AudioObjectPropertyAddress* a) {
    for (UInt32 i = 0; i < n; ++i) gNotices.push_back(a[i].mSelector);
    return 0;
}

const AudioServerPlugInHostInterface kHost = {recordNotice, nullptr, nullptr, nullptr, nullptr};

class DeviceUnit : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        gNotices.clear();
        QsASPlugInPlugIn::SetHost(&kHost);
        block = std::make_unique<DriverSM>();
        std::memset(block.get(), 0, sizeof(DriverSM));
        block->mIsUSB2Device = 1;
        block->mCurrentSettings = {44100, 2, 16, 2, 16, 0};
        device = std::make_unique<QsASPlugInDevice>(QsASPlugInObjectMap::GetNextObjectID(), IO_OBJECT_NULL);
        APIDeviceInfoBuilder b(0x6B39, 0x0026, 0x0112);
        b.configuration().duplex(16, 2, {44100, 48000});
        device->m_cDeviceInfo = b.info();
        device->m_pDriverSM = block.get();
        device->m_cTrueChannels = device->m_cReportedChannels = block->mCurrentSettings;
    }
    void TearDown() override {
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

TEST_F(DeviceUnit, TheLastOfTheThreeWritersOfTheWriteAheadWins) {
    device->InitComplete();
    EXPECT_EQ(device->getWriteAheadFrames(), 500u) << "InitComplete's 880, then setFrameSize's tables";
    device->setFrameSize(256, false, true);
    EXPECT_EQ(device->getWriteAheadFrames(), 500u);
    // setSettings recomputes the latencies last: the formula's value.
    ASSERT_EQ(device->setSettings(block->mCurrentSettings, false, false, true), 0);
    EXPECT_EQ(device->getWriteAheadFrames(), 864u) << "(4 + 256/64) x 44.1 + 2 x 256";
    device->m_cBufferSize.set(512, false);
    ASSERT_EQ(device->setSettings(block->mCurrentSettings, false, false, true), 0);
    EXPECT_EQ(device->getWriteAheadFrames(), 1553u) << "(4 + 512/64) x 44.1 + 2 x 512";
    device->setFrameSize(512, false, true);
    EXPECT_EQ(device->getWriteAheadFrames(), 500u);
}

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

TEST_F(DeviceUnit, ASuspendedStreamWritesSilenceAndKeepsItsPositionsMoving) {
    auto ring = std::make_unique<AudioSM>();
    std::memset(ring.get(), 0, sizeof(AudioSM));
    ring->mChannels = 2;
    ring->mFrames = 65536;
    std::fill(std::begin(ring->mSamples), std::end(ring->mSamples), 7);
    device->mpAudioSM_Out = ring.get();
    device->mWriteAheadFrames = 500;
    device->mInitialOutputPos = 1000;
    device->mInStreamingSuspended = true;
    int32_t frames[8] = {0x100, 0x200, 0x300, 0x400, 0x500, 0x600, 0x700, 0x800};
    EXPECT_EQ(device->WriteOutputData(4, 0.0, frames), 0);
    EXPECT_THAT(frames, ::testing::Each(0)) << "the host's buffer is silence too";
    for (int s = 0; s < 8; ++s) EXPECT_EQ(ring->mSamples[2 * 1500 + s], 0);
    EXPECT_EQ(ring->mSamples[2 * 1504], 7);
    EXPECT_EQ(ring->getFramePos(), 1004u);
    int32_t more[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(device->WriteOutputData(4, 4.0, more), 0);
    EXPECT_EQ(ring->getFramePos(), 1008u);
    EXPECT_EQ(ring->mSamples[2 * 1504], 0);
    EXPECT_THAT(lines(), ::testing::Contains(::testing::HasSubstr("WriteOutputData streaming suspended!")));
    device->mpAudioSM_Out = nullptr;
}

}  // namespace
