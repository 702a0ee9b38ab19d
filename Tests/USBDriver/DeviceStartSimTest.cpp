// Device start on the simulated Orvex, plugged into the simulated bus as
// IOKit would see it: the driver block, the device's identity and firmware
// version, the synthetic formats and the capability block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <DriverSM.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <USBFirmwareReply.h>
#include <sim/Clock.h>
#include <sim/Task.h>

#include "ServiceFixture.h"

namespace {

using sim::RequestMatch;
using sim::ScriptedReply;
using Speed = sim::usb::Speed;

// Request types from the USB standard: 0x80 is a standard request to the device that reads data,
// 0xC0 the vendor-defined one. The scripts below match on them.
constexpr uint8_t kGetDescriptorIn = 0x80;
constexpr uint8_t kVendorIn = 0xC0;

// Runs the whole start path: start() loads the extension, plugs the simulated device and hands
// back the KVDevice of the service found on its nub. Scripts have to be on the device before
// start(), because the driver sends its requests while the plug is under way.
class DeviceStart : public ServiceFixture {
  protected:
    // Plugs a device made beforehand, so that its scripts are in place when
    // the service starts.
    IOUSBDevice* plugPrepared(std::shared_ptr<sim::OrvexDevice> device) {
        m_orvex = std::move(device);
        // Starts as an error, so a plug that leaves the status unset fails the check.
        IOReturn status = kIOReturnError;
        IOUSBDevice* nub = m_bus->plug(m_orvex, {1}, &status);
        // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
        // The status covers the plug only: a driver whose own start fails still passes here.
        EXPECT_EQ(status, kIOReturnSuccess);
        return nub;
    }
    KVDevice* start(std::shared_ptr<sim::OrvexDevice> device) {
        // The extension comes before the device, so that a driver is there to take the nub when it
        // appears.
        loadExtension();
        m_nub = plugPrepared(std::move(device));
        KVKernelDeviceTEMBRAORVEX* service = serviceOn(m_nub);
        // Null when no service sits on the nub, which is how a test sees that the start failed.
        return service ? service->m_pDevice : nullptr;
    }
    // Counts are in stereo pairs: outputPairs = 2 is reported by the driver as 4 outputs.
    static std::shared_ptr<sim::OrvexDevice> orvex(Speed speed = Speed::High, uint8_t outputPairs = 1,
                                                   uint8_t inputPairs = 1) {
        sim::OrvexOptions o;
        o.maxSpeed = speed;
        o.outputPairs = outputPairs;
        o.inputPairs = inputPairs;
        return std::make_shared<sim::OrvexDevice>(o);
    }
    void TearDown() override {
        // Unplugs while the bus and the base fixture are still up. A test that unplugs by itself
        // must set m_nub to null, or the nub would be unplugged twice.
        if (m_nub) m_bus->unplug(m_nub);
        ServiceFixture::TearDown();
    }
    IOUSBDevice* m_nub = nullptr;
};

TEST_F(DeviceStart, HighSpeedProductFillsTheDriverBlock) {
    KVDevice* device = start(orvex(Speed::High, 2, 1));
    ASSERT_NE(device, nullptr);
    const DriverSM& sm = *device->mpDriverSM;
    EXPECT_EQ(sm.mMagic, DriverSM::kMagic);
    EXPECT_EQ(sm.devDesc.m_uSpeed, 2);
    EXPECT_EQ(sm.devDesc.m_uMaxPacketSize0, 64);
    EXPECT_EQ(sm.devDesc.m_uVendorID, 0x6B39);
    EXPECT_EQ(sm.devDesc.m_uProductID, 0x0026);
    EXPECT_EQ(sm.devDesc.m_uRelease, 0x0100);
    EXPECT_EQ(sm.devDesc.m_uManufacturerIndex, 1);
    EXPECT_EQ(sm.devDesc.m_uProductIndex, 2);
    EXPECT_EQ(sm.devDesc.m_uNumConfigurations, 1);
    EXPECT_NE(sm.mUniqueLocationID, 0u);
    EXPECT_EQ(sm.mIsUSB2Device, 1u);
    EXPECT_STREQ(sm.mVendorText, "Tembra");
    EXPECT_STREQ(sm.mProductText, "Orvex");
    EXPECT_STREQ(sm.mDeviceName, "Orvex");
    char uid[64];
    // The UID ends in the location as eight upper-case hex digits, so a location of 0x1410000A
    // would give BUS_1410000A.
    std::snprintf(uid, sizeof uid, "VID_6B39_PID_0026_BUS_%08X", unsigned(sm.mUniqueLocationID));
    EXPECT_STREQ(sm.mDeviceUID, uid);
    EXPECT_EQ(sm.cDriverConfigData.bIsConfigured, 0u);
    EXPECT_EQ(sm.cDriverConfigData.bIsConfiguring, 0u);
    const QsChannelSettings& s = sm.mCurrentSettings;
    EXPECT_EQ(s.iFrequency, 44100u);
    EXPECT_EQ(s.iInChannels, 2u);
    EXPECT_EQ(s.iInResolution, 24u);
    EXPECT_EQ(s.iOutChannels, 2u);
    EXPECT_EQ(s.iOutResolution, 24u);
    EXPECT_EQ(s.iConfiguration, 0u);
    EXPECT_EQ(sm.mWqExtData.mRoutingIn2, 2u);

    // The device descriptor went through the driver block.
    EXPECT_TRUE(device->mDevDesc.isDevice(0x6B39, 0x0026, 0x0100));
    EXPECT_TRUE(device->isKorvaneBulkInIsocOutDevice());
    EXPECT_EQ(device->m_bDeviceHardwareFailure, 0);
    EXPECT_NE(device->m_pDriverData, nullptr);
    EXPECT_EQ(device->mcAudioSM_In.getSize(), 536572u);

    // Firmware 1.1.2 build 3; 2 output pairs; the product always has 2 inputs.
    EXPECT_EQ(device->mFirmwareVersion, 0x01010203u);
    EXPECT_EQ(device->mDeviceSpecific.mReadNumOutputs, 4);
    EXPECT_EQ(device->mDeviceSpecific.mReadNumInputs, 2);
    EXPECT_EQ(device->mFirmwareText[0], 0);

    // The synthetic formats reached the capability block.
    const APIDeviceInfo& info = *device->getAPIDeviceInfoPtr();
    // The last argument picks the direction, true for outputs. Two output pairs must be found as a
    // 4-channel format, although the current settings above start with 2 channels.
    APIDeviceInfoScanResult out = scanAPIDeviceInfo(info, 0, 44100, 24, 4, false, true);
    APIDeviceInfoScanResult in = scanAPIDeviceInfo(info, 0, 44100, 24, 2, false, false);
    EXPECT_EQ(out.m_bFound, 1);
    EXPECT_EQ(in.m_bFound, 1);
    // Bytes per millisecond without the fraction: 44100 x 3 bytes x 4 channels is 529.2 per ms,
    // and with 2 channels 264.6.
    EXPECT_EQ(usbCalculateBandwidth(out, in), 529u + 264u);
    EXPECT_TRUE(logged("USB: product tembra/trundel..."));

    // A client's view of the block: the same bytes at the offsets user space reads.
    task_t client = sim::createTask(501, "coreaudiod");
    IOMemoryMap* map = device->mcDriverSharedMemory.map(client, kIOMapAnywhere, 0);
    ASSERT_NE(map, nullptr);
    const auto* view = reinterpret_cast<const uint8_t*>(map->getAddress());
    // The client must get an address of its own; with the kernel's pointer the checks below would
    // prove nothing about the mapping.
    ASSERT_NE(view, reinterpret_cast<const uint8_t*>(&sm));
    uint32_t magic = 0;
    std::memcpy(&magic, view, 4);
    EXPECT_EQ(magic, 4426u);
    // The offsets are plain numbers instead of offsetof, so a field that moves in DriverSM fails
    // here. The vendor ID is put together low byte first.
    EXPECT_EQ(view[8] | view[9] << 8, 0x6B39);
    EXPECT_EQ(view[24], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(view + 28), "Tembra");
    EXPECT_STREQ(reinterpret_cast<const char*>(view + 796), uid);
    uint32_t rate = 0;
    std::memcpy(&rate, view + 5164, 4);
    EXPECT_EQ(rate, 44100u);
    // The mapping lies in the client's address space, so it is released before the task.
    map->release();
    sim::releaseTask(client);
}

TEST_F(DeviceStart, FullSpeedProductIsNoUSB2Device) {
    KVDevice* device = start(orvex(Speed::Full, 3, 1));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->mpDriverSM->devDesc.m_uSpeed, 1);
    EXPECT_EQ(device->mpDriverSM->mIsUSB2Device, 0u);
    EXPECT_EQ(device->mbIsUSB2Device, 0);
    EXPECT_FALSE(device->isKorvaneBulkInIsocOutDevice());
    EXPECT_EQ(device->m_bDeviceHardwareFailure, 0);
    EXPECT_TRUE(logged("NO USB2"));
    // 6 outputs reported; the synthetic formats cut them to 2 at full speed.
    EXPECT_EQ(device->mDeviceSpecific.mReadNumOutputs, 2);
    const APIDeviceInfo& info = *device->getAPIDeviceInfoPtr();
    EXPECT_EQ(scanAPIDeviceInfo(info, 0, 44100, 24, 2, false, true).m_bFound, 1);
    EXPECT_EQ(scanAPIDeviceInfo(info, 0, 44100, 24, 6, false, true).m_bFound, 0);
}

TEST_F(DeviceStart, HighSpeedBehindALowBandwidthControllerIsStillUSB2) {
    sim::USBBusOptions options;
    options.controller.periodicBandwidth = 512;
    // The bus is replaced before start(), so the device is plugged into the controller with the
    // small bandwidth. Only the log mentions it; the speed still decides the USB2 flags.
    m_bus = std::make_unique<sim::USBBus>(options);
    KVDevice* device = start(orvex());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(logged("USB2 Controller found with Bandwidth < 1024"));
    EXPECT_EQ(device->mbIsUSB2Device, 1);
    EXPECT_EQ(device->mpDriverSM->mIsUSB2Device, 1u);
}

TEST_F(DeviceStart, DescriptorReadFailingFourTimesThenSucceeding) {
    auto device = orvex();
    // Request 6 is GET_DESCRIPTOR; value 0x0100 means type 1 (device), index 0. After the four
    // scripted errors the device answers normally.
    device->scriptRequest(RequestMatch(kGetDescriptorIn, 6, 0x0100),
                          sim::repeat(ScriptedReply::error(sim::usb::Status::DeviceError), 4));
    const uint64_t before = sim::Clock::now();
    KVDevice* started = start(device);
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(logged("start KVKernelDeviceTEMBRAORVEX v3.2.0 success"));
    EXPECT_EQ(loggedCount("USB: wait a little"), 4u);
    // Four waits add up to at least 200 ms on the simulated clock, 50 ms each on average.
    EXPECT_GE(sim::Clock::now() - before, 200 * sim::kNsPerMs);
    EXPECT_TRUE(started->mDevDesc.isDevice(0x6B39, 0x0026, 0x0100));
}

TEST_F(DeviceStart, DescriptorNeverReadFailsTheStart) {
    auto device = orvex();
    // One error more than in the test above: the fifth try is the last, and its failure ends the
    // start.
    device->scriptRequest(RequestMatch(kGetDescriptorIn, 6, 0x0100),
                          sim::repeat(ScriptedReply::error(sim::usb::Status::DeviceError), 5));
    EXPECT_EQ(start(device), nullptr);
    EXPECT_TRUE(logged("USB: Load DeviceDescriptor failed"));
    EXPECT_TRUE(logged("reason:m_pDevice->onServiceStart() failed"));
}

// One device and what the driver should make of it. An empty reply list leaves the device's normal
// answers in place. The build number comes first in the initialisers, before major and minor.
struct FirmwareCase {
    const char* name;
    std::vector<ScriptedReply> version;   // replies to the 8-byte request
    std::vector<ScriptedReply> extended;  // replies to the 5-byte request
    uint8_t build, major, minor, outputPairs, inputPairs;
    // One byte each for major, minor / 10, minor % 10 and build: 1, 23 and build 7 give
    // 0x01020307, while minor 123 gives 0x0C and 0x03.
    uint32_t word;
    // Channels, not pairs: 9 output pairs would be 18 and are cut to 16, and inputs are 2 even for
    // 0 pairs.
    int32_t outputs, inputs;
};

TEST_F(DeviceStart, FirmwareReplies) {
    // A single error is enough: the version word stays 0, and the next read, of the extended data,
    // is answered normally.
    const auto stalls = sim::repeat(ScriptedReply::error(sim::usb::Status::DeviceError), 1);
    const FirmwareCase cases[] = {
        {"1.2.3 build 7, 2 output pairs", {}, {}, 7, 1, 23, 2, 1, 0x01020307, 4, 2},
        {"9 output pairs cut to 16, 0 input pairs", {}, {}, 1, 2, 7, 9, 0, 0x02000701, 16, 2},
        {"minor 123", {}, {}, 0, 1, 123, 1, 1, 0x010C0300, 2, 2},
        {"version request fails", stalls, {}, 7, 1, 23, 2, 1, 0, 4, 2},
        {"extended data fails: counts stay 0", {}, stalls, 7, 1, 23, 2, 1, 0x01020307, 0, 0},
        {"extended data short", {}, {ScriptedReply::shortReply(3)}, 7, 1, 23, 2, 1, 0x01020307, 0, 0},
    };
    for (const FirmwareCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::OrvexOptions o;
        o.firmwareBuild = c.build, o.firmwareMajor = c.major, o.firmwareMinor = c.minor;
        o.outputPairs = c.outputPairs, o.inputPairs = c.inputPairs;
        auto device = std::make_shared<sim::OrvexDevice>(o);
        if (!c.version.empty())
            device->scriptRequest(RequestMatch(kVendorIn, USB::kRequestFirmwareVersion, 0, 0), c.version);
        if (!c.extended.empty()) {
            // The first 0x56 is the version read; the script answers the second.
            std::vector<ScriptedReply> replies{ScriptedReply::normal()};
            // The normal reply in front lets the version read through, so these cases still expect
            // the full version word and lose only the channel counts.
            replies.insert(replies.end(), c.extended.begin(), c.extended.end());
            device->scriptRequest(RequestMatch(kVendorIn, USB::kRequestFirmwareVersion, 0, 0), replies);
        }
        KVDevice* started = start(device);
        ASSERT_NE(started, nullptr);
        EXPECT_EQ(started->mFirmwareVersion, c.word);
        EXPECT_EQ(started->mDeviceSpecific.mReadNumOutputs, c.outputs);
        EXPECT_EQ(started->mDeviceSpecific.mReadNumInputs, c.inputs);
        // Holds only for the cases whose extended data fails or is short. The log is cleared after
        // each case, so an earlier message can't satisfy this.
        if (c.outputs == 0) {
            EXPECT_TRUE(logged("read extended data failed"));
        }
        // Each case needs a fresh start, so device, catalogue and log are all put back here. The
        // started pointer must not be used after the unplug.
        m_bus->unplug(m_nub);
        m_nub = nullptr;
        sim::KextCatalogue::reset();
        sim::KernelLog::clear();
    }
}

TEST_F(DeviceStart, UnpluggingGivesBackTheSharedMemories) {
    // Counted before start() loads the extension, so the catalogue has to be reset as well before
    // the count can match again.
    const size_t before = sim::KernelAlloc::liveBlocks();
    KVDevice* device = start(orvex());
    ASSERT_NE(device, nullptr);
    // Guards the last check: had the start allocated nothing, equal counts would say nothing about
    // freeing.
    EXPECT_GT(sim::KernelAlloc::liveBlocks(), before);
    m_bus->unplug(m_nub);
    m_nub = nullptr;
    sim::KextCatalogue::reset();
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before);
}

}  // namespace
