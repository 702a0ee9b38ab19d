// Configuration descriptors through the device object: synthetic formats for
// the product (and its siblings), the capability block built from them, and
// the block's figures as the plug-ins read them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <APIDeviceInfo.h>
#include <KVDevice.h>
#include <USBByteBuffer.h>

#include "DescriptorBytes.h"

namespace {

using desc::Bytes;

// The product's configuration as the device sends it: two vendor interfaces,
// each with an empty alternate 0 and an alternate 1 with the streaming pipes.
Bytes productConfiguration(bool highSpeed, uint8_t value = 1) {
    using namespace desc;
    // Both interfaces carry the vendor class 0xFF and no format descriptors, so the formats the
    // tests find can only come from the driver.
    Bytes body = interface(0, 0, 0, 0xFF, 0);
    if (highSpeed) {
        // At high speed interface 1 has a bulk pipe at 0x84 and an isochronous one at 0x85. At
        // full speed 0x84 is itself isochronous and 0x85 does not exist.
        body += interface(0, 1, 3, 0xFF, 0) + endpoint(0x01, kIso | kAsync, 296, 1) +
                endpoint(0x02, kBulk, 512, 0) + endpoint(0x83, kInterrupt, 64, 4);
        body += interface(1, 0, 0, 0xFF, 0);
        body += interface(1, 1, 2, 0xFF, 0) + endpoint(0x84, kBulk, 512, 0) +
                endpoint(0x85, kIso | kAsync, 64, 4);
    } else {
        body += interface(0, 1, 3, 0xFF, 0) + endpoint(0x01, kIso | kAsync, 294, 1) +
                endpoint(0x02, kBulk, 64, 0) + endpoint(0x83, kInterrupt, 16, 4);
        body += interface(1, 0, 0, 0xFF, 0);
        body += interface(1, 1, 1, 0xFF, 0) + endpoint(0x84, kIso | kAsync, 294, 1);
    }
    // The configuration value is a parameter so that a test can scan several configurations that
    // differ in nothing else.
    return config(2, value, body);
}

// The device object without a running service: only the descriptor path is
// used here, which never reaches the service.
struct Device {
    // Declared before the device, so it outlives the device that was constructed with a reference
    // to it.
    alignas(8) unsigned char serviceStandIn[64] = {};
    std::unique_ptr<KVDevice> device;

    // Sets what a started service would have read from the device. All of it has to be in place
    // before scan, because the formats depend on the product, the speed and the channel counts.
    Device(uint16_t product, bool highSpeed, int32_t inputs, int32_t outputs, uint8_t configurations = 1) {
        device.reset(new KVDevice(*reinterpret_cast<KVKernelDeviceTEMBRAORVEX*>(serviceStandIn)));
        device->mDevDesc.idVendor = 0x6B39;
        device->mDevDesc.idProduct = product;
        device->mDevDesc.bcdDevice = 0x0100;
        device->mDevDesc.bNumConfigurations = configurations;
        device->mbIsUSB2Device = highSpeed;
        device->mDeviceSpecific.mReadNumInputs = inputs;
        device->mDeviceSpecific.mReadNumOutputs = outputs;
    }
    // The buffer works directly on this call's own copy of the bytes, which is gone when the call
    // returns. The result is 1 for an accepted configuration and 0 for a refused one.
    long scan(Bytes bytes) {
        USBByteBuffer buffer(bytes.data(), uint32_t(bytes.size()));
        return device->scanConfigurationDescriptors(buffer);
    }
    // Looks in the first configuration at alternate 1, the one with the pipes. A missing level on
    // the way gives null instead of a crash, so tests can also use it to show that a format is
    // absent.
    KVInterfaceDescriptorSpecificAS* format(uint8_t interface, int index = 0) {
        KVConfigurationDescriptor* c = device->getConfigurationDescriptor(0);
        KVInterfaceDescriptor* i = c ? c->getInterface(interface) : nullptr;
        KVInterfaceDescriptor* a = i ? i->getAlternateSetting(1) : nullptr;
        return a ? a->getAudioStreamingSpecific(index) : nullptr;
    }
    Bytes formatBytes(uint8_t interface) {
        KVInterfaceDescriptorSpecificAS* as = format(interface);
        return as ? Bytes(as->mImage, as->mImage + as->getLength()) : Bytes{};
    }
};

TEST(SyntheticFormats, ProductAtHighSpeedGetsReportedCountsAt44100Only) {
    Device d(0x0026, true, 2, 6);
    ASSERT_EQ(d.scan(productConfiguration(true)), 1);
    // The two images differ only in byte 4, the channel count: interface 0 gets the 6 reported
    // outputs, interface 1 the 2 inputs.
    EXPECT_EQ(d.formatBytes(0), (Bytes{0x0B, 0x24, 0x02, 0x01, 0x06, 0x03, 0x18, 0x01, 0x44, 0xAC, 0x00}));
    EXPECT_EQ(d.formatBytes(1), (Bytes{0x0B, 0x24, 0x02, 0x01, 0x02, 0x03, 0x18, 0x01, 0x44, 0xAC, 0x00}));

    KVConfigurationDescriptor* c = d.device->getConfigurationDescriptor(0);
    for (uint8_t n : {0, 1}) {
        // The descriptors say 0xFF for the class, yet both the interface and its alternate must
        // count as audio streaming once they have a format.
        EXPECT_TRUE(c->getInterface(n)->isAudioStreaming()) << int(n);
        EXPECT_TRUE(c->getInterface(n)->getAlternateSetting(1)->isAudioStreaming()) << int(n);
    }

    // Scanning the configuration again leaves the same two formats.
    d.device->buildDummyDescriptor();
    // A second format at index 1 would mean the repeated build had appended instead of leaving the
    // first one alone.
    EXPECT_EQ(d.format(0, 1), nullptr);
    EXPECT_EQ(d.formatBytes(0)[4], 6);
}

TEST(SyntheticFormats, FullSpeedCutsTheCountsToTwo) {
    Device d(0x0026, false, 2, 6);
    ASSERT_EQ(d.scan(productConfiguration(false)), 1);
    // The cut is stored in the device's own counts and not just in the format, so later readers of
    // the counts also see 2 outputs instead of 6.
    EXPECT_EQ(d.device->mDeviceSpecific.mReadNumOutputs, 2);
    EXPECT_EQ(d.device->mDeviceSpecific.mReadNumInputs, 2);
    EXPECT_EQ(d.formatBytes(0)[4], 2);
    EXPECT_EQ(d.formatBytes(0)[7], 1);  // 44100 Hz only at full speed too
}

TEST(SyntheticFormats, NoReportedCountsGiveFormatsOfZeroChannels) {
    Device d(0x0026, true, 0, 0);
    ASSERT_EQ(d.scan(productConfiguration(true)), 1);
    EXPECT_EQ(d.formatBytes(0)[4], 0);
    EXPECT_EQ(d.formatBytes(1)[4], 0);
    ASSERT_TRUE(d.device->buildInternalAPIDeviceInfo());
    const APIDeviceInfo& info = *d.device->getAPIDeviceInfoPtr();
    // The formats exist but describe zero channels, so a search for two output channels finds
    // nothing.
    EXPECT_EQ(scanAPIDeviceInfo(info, 0, 44100, 24, 2, false, true).m_bFound, 0);
}

// One product at one speed, with the rates expected in the order the format lists them.
struct SiblingCase {
    uint16_t product;
    bool highSpeed;
    std::vector<uint32_t> rates;
};

TEST(SyntheticFormats, SiblingRates) {
    const SiblingCase cases[] = {
        {0x0070, true, {44100, 88200}},
        {0x0070, false, {44100}},
        {0x0074, true, {44100, 48000, 88200, 96000}},
        {0x0074, false, {44100, 48000}},
        {0x0040, false, {44100, 88200}},
        {0x0079, true, {44100}},
    };
    // Both directions must offer the same list. Speed alone does not decide it: 0x0070 loses 88200
    // at full speed, while 0x0040 has it there.
    for (const SiblingCase& c : cases) {
        Device d(c.product, c.highSpeed, 2, 2);
        ASSERT_EQ(d.scan(productConfiguration(c.highSpeed)), 1);
        for (uint8_t n : {0, 1}) {
            KVInterfaceDescriptorSpecificAS* as = d.format(n);
            ASSERT_NE(as, nullptr);
            std::vector<uint32_t> rates;
            for (uint32_t i = 0; i < as->getCountFrequencies(); ++i) rates.push_back(as->getFrequency(i));
            EXPECT_EQ(rates, c.rates) << std::hex << c.product << " interface " << int(n);
        }
    }
}

TEST(SyntheticFormats, MissingInterfaceOneStopsAfterTheOutput) {
    using namespace desc;
    Device d(0x0026, true, 2, 4);
    Bytes onlyOutput = config(
        1, 1,
        interface(0, 0, 0, 0xFF, 0) + interface(0, 1, 1, 0xFF, 0) + endpoint(0x01, kIso | kAsync, 296, 1));
    // The scan still succeeds without interface 1: the output gets its 4 channels and no input
    // interface is made up.
    ASSERT_EQ(d.scan(onlyOutput), 1);
    EXPECT_EQ(d.formatBytes(0)[4], 4);
    EXPECT_EQ(d.device->getConfigurationDescriptor(0)->getInterface(1), nullptr);
}

TEST(CapabilityBlock, ProductBlockAndItsFigures) {
    Device d(0x0026, true, 2, 4);
    ASSERT_EQ(d.scan(productConfiguration(true)), 1);
    ASSERT_TRUE(d.device->buildInternalAPIDeviceInfo());
    const APIDeviceInfo& info = *d.device->getAPIDeviceInfoPtr();
    EXPECT_EQ(info.m_uVendorID, 0x6B39);
    EXPECT_EQ(info.m_uProductID, 0x0026);
    EXPECT_EQ(info.m_uNumConfigurations, 1);
    EXPECT_EQ(info.m_cConfigurations[0].m_uConfigurationValue, 1);
    EXPECT_EQ(info.m_cConfigurations[0].m_uNumInterfaces, 2);

    // The last argument picks the direction: true finds the output at interface position 0, false
    // the input at position 1.
    APIDeviceInfoScanResult out = scanAPIDeviceInfo(info, 0, 44100, 24, 4, false, true);
    APIDeviceInfoScanResult in = scanAPIDeviceInfo(info, 0, 44100, 24, 2, false, false);
    ASSERT_EQ(out.m_bFound, 1);
    ASSERT_EQ(in.m_bFound, 1);
    EXPECT_EQ(out.m_uInterfacePos, 0);
    EXPECT_EQ(in.m_uInterfacePos, 1);
    // Matches rate times channels times 3 bytes for each millisecond, rounded down: 44100 * 4 * 3
    // / 1000 = 529 and 44100 * 2 * 3 / 1000 = 264.
    EXPECT_EQ(usbCalculateBandwidth(out, in), 529u + 264u);
    EXPECT_EQ(scanAPIDeviceInfo(info, 0, 48000, 24, 4, false, true).m_bFound, 0);
}

TEST(CapabilityBlock, AtMostFourConfigurationsAreDescribed) {
    Device d(0x0026, true, 2, 2, 5);
    // Each scan adds one configuration to the same device. The block keeps the first four, so its
    // last entry has value 4 and a search at index 4 finds nothing.
    for (uint8_t v = 1; v <= 5; ++v) ASSERT_EQ(d.scan(productConfiguration(true, v)), 1);
    ASSERT_TRUE(d.device->buildInternalAPIDeviceInfo());
    const APIDeviceInfo& info = *d.device->getAPIDeviceInfoPtr();
    EXPECT_EQ(info.m_uNumConfigurations, 4);
    EXPECT_EQ(info.m_cConfigurations[3].m_uConfigurationValue, 4);
    EXPECT_EQ(scanAPIDeviceInfo(info, 4, 44100, 24, 2, false, true).m_bFound, 0);
}

TEST(CapabilityBlock, ScanRefusesAnEmptyBufferAndABadHeader) {
    Device d(0x0026, true, 2, 2);
    USBByteBuffer empty;
    EXPECT_EQ(d.device->scanConfigurationDescriptors(empty), 0);
    // A device descriptor where a configuration descriptor belongs is refused, and neither refusal
    // leaves an entry behind.
    EXPECT_EQ(d.scan(desc::device(0x6B39, 0x0026, 0x0100)), 0);
    EXPECT_EQ(d.device->getCountConfigurationDescriptors(), 0);
}

TEST(FormatRemoval, DiscreteLosesTheFirstMatchingRateOnly) {
    using namespace desc;
    Device d(0x1234, true, 0, 0);
    // Has to change before the scan. With this vendor and product the test works on the format
    // that the descriptor bytes themselves carry.
    d.device->mDevDesc.idVendor = 0x1111;
    Bytes body = interface(0, 0, 0, 1, 2) + streamingAlternate(0, 1, 0x01, 200, 2, 24, {44100, 96000, 96000});
    ASSERT_EQ(d.scan(config(1, 1, body)), 1);
    d.device->disableAllByFrequency(96000);
    KVInterfaceDescriptorSpecificAS* as = d.format(0, 1);  // behind the general descriptor
    ASSERT_NE(as, nullptr);
    // The removed rate becomes 0 in its place and the list does not close up, so the second 96000
    // stays at index 2.
    EXPECT_EQ(as->getFrequency(0), 44100u);
    EXPECT_EQ(as->getFrequency(1), 0u);
    EXPECT_EQ(as->getFrequency(2), 96000u);
}

}  // namespace
