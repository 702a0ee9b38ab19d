// The device figures the logic computes from the kernel's two blocks.
#include <QsDeviceLogicSummary.h>

#include <gtest/gtest.h>

#include "APIDeviceInfoBuilder.h"

namespace {

TEST(DeviceFigures, FamilyRatesFormatsAndFrameRange) {
    APIDeviceInfoBuilder orvex;
    // The outputs add up to 2 + 1 + 1 = 4 formats, listed in the order described, so index 2 is
    // the 8-channel one. The inputs lack that one and come to 3.
    orvex.configuration().duplex(24, 2, {44100, 48000}).format(true, 24, 8, {48000}).duplex(16, 2, {96000});
    auto block = std::make_unique<DriverSM>();
    std::memset(block.get(), 0, sizeof(DriverSM));
    block->mIsUSB2Device = 1;
    block->mCurrentSettings = {48000, 2, 24, 2, 24, 0};

    const QsDeviceFigures f = QsDescribeDevice(orvex.info(), block.get());
    EXPECT_EQ(f.family, "Zentrope-compatible, bulk-in/isoc-out");
    EXPECT_EQ(f.rates, (std::vector<uint32_t>{44100, 48000, 96000}));
    ASSERT_EQ(f.outputFormats.size(), 4u);
    EXPECT_EQ(f.outputFormats[2].mChannelsPerFrame, 8u);
    EXPECT_EQ(f.outputFormats[3].mSampleRate, 96000.0);
    EXPECT_EQ(f.inputFormats.size(), 3u);
    EXPECT_EQ(f.physicalOutputFormats, 4u);
    EXPECT_EQ(f.minFrames, 64u);
    EXPECT_EQ(f.maxFrames, 1024u);

    // Full speed takes the bulk-in/isoc-out part out of the family text. The lock at 48000 leaves
    // two output formats, 2 x 24 and 8 x 24.
    block->mIsUSB2Device = 0;
    block->mWqExtData.mDigitalLock = 1;
    const QsDeviceFigures locked = QsDescribeDevice(orvex.info(), block.get());
    EXPECT_EQ(locked.family, "Zentrope-compatible");
    EXPECT_EQ(locked.rates, (std::vector<uint32_t>{48000}));
    EXPECT_EQ(locked.outputFormats.size(), 2u);

    // With neither a driver block nor a configuration the figures come back empty and zero, so a
    // caller may ask before the driver is connected.
    const QsDeviceFigures alone = QsDescribeDevice(APIDeviceInfoBuilder(0x1111, 0x2222).info(), nullptr);
    EXPECT_EQ(alone.family, "no family");
    EXPECT_TRUE(alone.rates.empty());
    EXPECT_TRUE(alone.outputFormats.empty());
    EXPECT_EQ(alone.maxFrames, 0u);
}

}  // namespace
