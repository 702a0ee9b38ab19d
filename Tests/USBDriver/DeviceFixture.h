// A device object of its own for tests of KVDevice, on a service that is not
// started, with the journal of the operations still to come cleared, and a
// check that nothing stays allocated.
#pragma once

#include <gtest/gtest.h>

#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>

class DeviceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::bootIOKit();
        m_service = new KVKernelDeviceTEMBRAORVEX;
        ASSERT_TRUE(m_service->init(nullptr));
        sim::KernelLog::clear();
        m_blocks = sim::KernelAlloc::liveBlocks();
        m_objects = sim::liveOSObjects();
        makeDevice();
    }
    void TearDown() override {
        destroyDevice();
        sim::KernelAlloc::reset();
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocks) << "kernel memory leaked";
        EXPECT_EQ(sim::liveOSObjects(), m_objects) << "kernel objects leaked";
        m_service->release();
    }

    void makeDevice() {
        m_device = new KVDevice(service());
        ASSERT_NE(m_device, nullptr);
    }
    void destroyDevice() {
        delete m_device;
        m_device = nullptr;
    }
    KVDevice& device() { return *m_device; }
    int m_objects = 0;

    // A service of its own (not started), that the device object refers to.
    KVKernelDeviceTEMBRAORVEX& service() { return *m_service; }

  private:
    KVDevice* m_device = nullptr;
    size_t m_blocks = 0;
    KVKernelDeviceTEMBRAORVEX* m_service = nullptr;
};
