// A device object of its own for tests of KVDevice, with the journal of the
// operations still to come cleared, and a check that nothing stays allocated.
#pragma once

#include <gtest/gtest.h>

#include <KVDevice.h>
#include <KVPending.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>

class KVKernelDeviceTEMBRAORVEX;

class DeviceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sim::KernelLog::clear();
        KVPending::clear();
        KVPending::resetResults();
        sim::bootIOKit();
        m_blocks = sim::KernelAlloc::liveBlocks();
        m_objects = sim::liveOSObjects();
        makeDevice();
    }
    void TearDown() override {
        destroyDevice();
        sim::KernelAlloc::reset();
        KVPending::resetResults();
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocks) << "kernel memory leaked";
        EXPECT_EQ(sim::liveOSObjects(), m_objects) << "kernel objects leaked";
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

    // The device object only keeps the reference; these tests never use it.
    KVKernelDeviceTEMBRAORVEX& service() { return *reinterpret_cast<KVKernelDeviceTEMBRAORVEX*>(&m_serviceStandIn); }

private:
    KVDevice* m_device = nullptr;
    size_t m_blocks = 0;
    alignas(16) unsigned char m_serviceStandIn[16] = {};
};
