// The kernel service on the simulated machine: the extension's bundle in the
// driver catalogue, a USB bus, the simulated Orvex on it. Checks that nothing
// stays behind when the bus is gone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>
#include <sim/KextCatalogue.h>
#include <sim/SystemPower.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

class ServiceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::bootIOKit();
        sim::KextCatalogue::reset();
        sim::KernelLog::clear();
        m_objects = sim::liveOSObjects();
        m_blocks = sim::KernelAlloc::liveBlocks();
        m_bus = std::make_unique<sim::USBBus>(busOptions());
    }

    void TearDown() override {
        freeBandwidth();
        m_bus.reset();
        sim::KextCatalogue::reset();
        sim::Clock::settle();
        sim::KernelAlloc::reset();
        sim::setKernelMajorVersion(10);
        EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 0u) << "still registered for power changes";
        EXPECT_EQ(sim::liveOSObjects(), m_objects) << "kernel objects left behind";
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocks) << "kernel memory left behind";
    }

    // The bus the fixture makes (a test may start its frame count elsewhere).
    virtual sim::USBBusOptions busOptions() { return {}; }

    void loadExtension() {
        std::string error;
        ASSERT_TRUE(sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error,
                                                   sim::KextCatalogue::Load::Never))
            << error;
    }

    IOUSBDevice* plug(sim::OrvexOptions options = {}, const std::vector<uint8_t>& path = {1}) {
        m_orvex = std::make_shared<sim::OrvexDevice>(options);
        IOReturn status = kIOReturnError;
        IOUSBDevice* nub = m_bus->plug(m_orvex, path, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        return nub;
    }

    // The service running on `nub`, or null.
    static KVKernelDeviceTEMBRAORVEX* serviceOn(IOUSBDevice* nub) {
        return nub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient()) : nullptr;
    }

    // A service made by hand, as IOKit would make it for `nub`; the caller
    // releases it.
    static KVKernelDeviceTEMBRAORVEX* newService() {
        auto* service = new KVKernelDeviceTEMBRAORVEX;
        EXPECT_TRUE(service->init(nullptr));
        return service;
    }

    static bool logged(const std::string& text) { return sim::KernelLog::contains(text); }
    static size_t loggedCount(const std::string& text) {
        return sim::KernelLog::linesContaining(text).size();
    }

    // Other streams on the bus: leaves `left` bytes per (micro)frame of the
    // periodic bandwidth free, with pipes of the root hub that ask for the rest.
    void hogBandwidth(uint32_t left) {
        sim::usb::HostController& bus = m_bus->controller();
        const sim::usb::DeviceId root = bus.deviceAt({});
        while (bus.bandwidthAvailable() > left) {
            const uint32_t take = std::min<uint32_t>(bus.bandwidthAvailable() - left, 1024);
            sim::usb::EndpointDescriptor e;
            e.bEndpointAddress = 0x8F;
            e.bmAttributes = 1;  // isochronous
            e.wMaxPacketSize = uint16_t(take);
            e.bInterval = 1;
            sim::usb::PipeId pipe = sim::usb::kNoPipe;
            if (bus.openPipe(root, e, &pipe) != sim::usb::Status::Ok) break;
            m_hogs.push_back(pipe);
        }
    }
    void freeBandwidth() {
        for (sim::usb::PipeId pipe : m_hogs) m_bus->controller().closePipe(pipe);
        m_hogs.clear();
    }

    std::unique_ptr<sim::USBBus> m_bus;
    std::vector<sim::usb::PipeId> m_hogs;
    std::shared_ptr<sim::OrvexDevice> m_orvex;
    int m_objects = 0;
    size_t m_blocks = 0;
};
