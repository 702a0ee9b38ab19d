// Device start on the device object: the device descriptor scan and its
// first-start settings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <DriverSM.h>
#include <USBByteBuffer.h>
#include <sim/KernelLog.h>

#include "DescriptorBytes.h"
#include "DeviceFixture.h"

namespace {

class DeviceDescriptorScan : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        std::memset(sm.get(), 0, sizeof(DriverSM));
        device().mpDriverSM = sm.get();
        settings() = {44100, 2, 24, 2, 24, 0};
    }
    void TearDown() override {
        device().mpDriverSM = nullptr;
        DeviceFixture::TearDown();
    }
    QsChannelSettings& settings() { return sm->mCurrentSettings; }
    void scan(desc::Bytes bytes) {
        USBByteBuffer buffer(bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(device().scanDeviceDescriptor(buffer), 1);
    }
    std::unique_ptr<DriverSM> sm = std::make_unique<DriverSM>();
};

TEST_F(DeviceDescriptorScan, ProductKeepsItsSettingsAndTheFlag) {
    scan(desc::device(0x6B39, 0x0026, 0x0100, 0xFF));
    EXPECT_EQ(device().mDevDesc.idVendor, 0x6B39);
    EXPECT_EQ(device().mDevDesc.idProduct, 0x0026);
    EXPECT_EQ(device().mDevDesc.bcdDevice, 0x0100);
    EXPECT_EQ(device().mDevDesc.bNumConfigurations, 1);
    EXPECT_EQ(device().mbFirstDescriptorScan, 1);
    EXPECT_EQ(settings().iInChannels, 2u);
    EXPECT_EQ(settings().iOutResolution, 24u);
    EXPECT_TRUE(sim::KernelLog::contains("USB: INIT DEVICE SPECIFIC DATA"));
}

TEST_F(DeviceDescriptorScan, FirstScanOnlySetsTheDevicesDefaults) {
    scan(desc::device(0x5C17, 0xAFFE, 0x0100));
    EXPECT_EQ(device().mbFirstDescriptorScan, 0);
    EXPECT_EQ(settings().iInChannels, 6u);
    EXPECT_EQ(settings().iOutChannels, 6u);
    settings().iInChannels = 4;
    scan(desc::device(0x5C17, 0xAFFE, 0x0100));
    EXPECT_EQ(settings().iInChannels, 4u);
}

TEST_F(DeviceDescriptorScan, SixteenBitDeviceDropsHighRates) {
    settings().iFrequency = 96000;
    scan(desc::device(0x3D58, 0x2003, 0x0100));
    EXPECT_EQ(settings().iFrequency, 44100u);
    EXPECT_EQ(settings().iInResolution, 16u);
    EXPECT_EQ(settings().iOutResolution, 16u);
}

TEST_F(DeviceDescriptorScan, NotADeviceDescriptorLeavesAZeroRecord) {
    scan(desc::device(0x6B39, 0x0026, 0x0100));
    desc::Bytes config = desc::config(0, 1, {});
    config.resize(18);
    scan(config);
    EXPECT_EQ(device().mDevDesc.idVendor, 0);
    EXPECT_EQ(device().mDevDesc.bNumConfigurations, 0);
}

}  // namespace
