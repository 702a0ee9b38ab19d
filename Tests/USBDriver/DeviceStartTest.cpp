// Device start on the device object: the device descriptor scan and its
// first-start settings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <DriverSM.h>
#include <KVDefaultSettings.h>
#include <USBByteBuffer.h>
#include <sim/KernelLog.h>

#include "DescriptorBytes.h"
#include "DeviceFixture.h"

namespace {

// Each test feeds raw descriptor bytes to the device's scan and then reads back the parsed record,
// the first-scan flag and the current settings. A zeroed driver block owned by the test is
// attached first, and every test starts from the same 44100 Hz, 2-in, 2-out, 24-bit settings, so a
// changed field can only come from the scan or the test itself.
class DeviceDescriptorScan : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        std::memset(sm.get(), 0, sizeof(DriverSM));
        device().mpDriverSM = sm.get();
        settings() = {44100, 2, 24, 2, 24, 0};
    }
    void TearDown() override {
        // The block belongs to this test, so the device lets go of it before the base fixture
        // tears the device down.
        device().mpDriverSM = nullptr;
        DeviceFixture::TearDown();
    }
    QsChannelSettings& settings() { return *device().getCurrentSettings(); }
    void scan(desc::Bytes bytes) {
        USBByteBuffer buffer(bytes.data(), uint32_t(bytes.size()));
        // The result is 1 even for bytes that are not a device descriptor, so callers must look at
        // the record to tell the cases apart.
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
    // The flag stays set because no defaults were applied; the settings below are still those from
    // SetUp.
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
    // 4 differs from both the starting 2 and the device's default 6, so a second application of
    // the defaults would show.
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
    // Fills the record first, so the zeros checked below prove that the second scan cleared it.
    scan(desc::device(0x6B39, 0x0026, 0x0100));
    desc::Bytes config = desc::config(0, 1, {});
    // Padded to the 18 bytes of a device descriptor, so the length alone does not give it away.
    config.resize(18);
    scan(config);
    EXPECT_EQ(device().mDevDesc.idVendor, 0);
    EXPECT_EQ(device().mDevDesc.bNumConfigurations, 0);
}

}  // namespace

namespace {

struct DefaultCase {
    uint16_t vendor, product;
    bool highSpeed;
    // The expected return value: whether the device has default settings at all.
    bool listed;
    QsChannelSettings expected;
};

TEST(DefaultStartSettings, PerDeviceAndSpeed) {
    // Bus speed can change the result for one device: 5C17:D064 gets 96000 Hz with 16 channels
    // each way at high speed, but 44100 Hz with 2 each way at full speed.
    const DefaultCase cases[] = {
        {0x6B39, 0x0026, true, false, {1, 1, 1, 1, 1, 1}},  // the product: untouched
        {0x5C17, 0x0003, true, true, {44100, 16, 24, 8, 24, 0}},
        {0x5C17, 0x0003, false, true, {44100, 2, 24, 2, 24, 0}},
        {0x5C17, 0xD064, true, true, {96000, 16, 24, 16, 24, 0}},
        {0x5C17, 0xD064, false, true, {44100, 2, 24, 2, 24, 0}},
        {0x3A6E, 0x0111, false, true, {44100, 0, 24, 4, 24, 0}},
        {0x4E82, 0x8035, false, true, {44100, 6, 24, 4, 24, 0}},
        {0x5C17, 0xFFAD, true, true, {48000, 16, 24, 2, 24, 0}},
        {0x7B3D, 0x4308, false, true, {96000, 2, 24, 2, 24, 0}},
        {0x47B9, 0x4040, true, true, {44100, 2, 16, 2, 16, 0}},
    };
    for (const DefaultCase& c : cases) {
        // No listed device expects a 1 in any field, so a field left unwritten fails the
        // comparison, while an unlisted device must leave all six ones.
        QsChannelSettings s{1, 1, 1, 1, 1, 1};
        EXPECT_EQ(applyDefaultStartSettings({c.vendor, c.product, 0x0100}, c.highSpeed, s), c.listed);
        EXPECT_EQ(std::memcmp(&s, &c.expected, sizeof s), 0)
            << std::hex << c.vendor << ":" << c.product << (c.highSpeed ? " high" : " full") << std::dec
            << " got " << s.iFrequency << " " << s.iInChannels << "/" << s.iInResolution << " "
            << s.iOutChannels << "/" << s.iOutResolution;
    }
}

}  // namespace
