// The kernel extension started on the simulated Orvex, and a user-space
// process that uses it the way the plug-ins do: it finds the service by
// class name, listens for its state changes on its run loop and opens
// connections. Checks that no name, CF object, kernel object or kernel
// memory is left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <DriverSM.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/OrvexClient.h>
#include <sim/Task.h>

#include "ServiceFixture.h"

class ClientFixture : public ServiceFixture {
  protected:
    static constexpr int kPid = 4242;

    void SetUp() override {
        ServiceFixture::SetUp();
        m_handles = sim::liveIOKitHandles();
        m_cf = sim::liveCFObjects();
        loadExtension();
        m_nub = plug(options());
        if (startedByHand()) {
            // A device the extension's personality does not match, started as
            // IOKit would start it.
            m_handStarted = newService();
            ASSERT_TRUE(m_handStarted->attach(m_nub));
            ASSERT_TRUE(m_handStarted->start(m_nub));
        }
        service = serviceOn(m_nub);
        ASSERT_NE(service, nullptr);
        device = service->m_pDevice;
        ASSERT_NE(device, nullptr);
        task = sim::createTask(kPid, "coreaudiod");
        scope = std::make_unique<sim::TaskScope>(task);
        orvex = sim::OrvexService::find();
        ASSERT_NE(orvex, nullptr);
        sim::KernelLog::clear();
    }

    void TearDown() override {
        orvex.reset();
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        scope.reset();
        if (task) {
            sim::killTask(task);
            sim::releaseTask(task);
        }
        sim::Clock::settle();
        if (m_handStarted) {
            m_handStarted->terminate(0);
            m_handStarted->release();
            m_handStarted = nullptr;
        }
        EXPECT_EQ(sim::liveIOKitHandles(), m_handles) << "IOKit names left behind";
        EXPECT_EQ(sim::liveCFObjects(), m_cf) << "CF objects left behind";
        ServiceFixture::TearDown();
    }

    virtual sim::OrvexOptions options() { return {}; }
    // For devices of other vendors.
    virtual bool startedByHand() { return false; }

    std::unique_ptr<sim::OrvexConnection> open(uint32_t type, IOReturn* status = nullptr) {
        return sim::OrvexConnection::open(orvex->service(), type, status);
    }

    // The driver block as the user process sees it through `c`.
    static DriverSM* mapDriverBlock(sim::OrvexConnection& c) {
        void* p = nullptr;
        EXPECT_EQ(c.map(sim::kOrvexDriverBlock, &p), kIOReturnSuccess);
        return static_cast<DriverSM*>(p);
    }

    // The product's own format: 44100 Hz, 2 in and 2 out at 24 bits.
    static OSXDispatch configureRequest(int32_t number = 6, uint32_t rate = 44100, uint32_t channels = 2,
                                        uint32_t bits = 24) {
        OSXDispatch block = sim::orvexRequest(number);
        const QsChannelSettings settings{rate, channels, bits, channels, bits, 0};
        std::memcpy(block.payload, &settings, sizeof settings);
        return block;
    }

    static uint32_t payloadU32(const OSXDispatch& block, size_t at = 0) {
        uint32_t v;
        std::memcpy(&v, block.payload + at, sizeof v);
        return v;
    }
    static uint64_t payloadU64(const OSXDispatch& block, size_t at = 0) {
        uint64_t v;
        std::memcpy(&v, block.payload + at, sizeof v);
        return v;
    }
    static void setPayloadU32(OSXDispatch& block, uint32_t v, size_t at = 0) {
        std::memcpy(block.payload + at, &v, sizeof v);
    }

    // A request on `c` with its number and first payload word.
    static IOReturn send(sim::OrvexConnection& c, int32_t number, uint32_t word = 0,
                         OSXDispatch* reply = nullptr, int32_t param = 0) {
        OSXDispatch block = sim::orvexRequest(number, param);
        setPayloadU32(block, word);
        IOReturn r = c.request(block);
        if (reply) *reply = block;
        return r;
    }

    // The connection's identity as the kernel gives it out (request 27).
    static uint64_t identityOf(sim::OrvexConnection& c) {
        OSXDispatch reply{};
        EXPECT_EQ(send(c, 27, 0, &reply), kIOReturnSuccess);
        return payloadU64(reply);
    }

    // Attach through request 2 (HAL) with the process ID; the slot.
    static int32_t attachHAL(sim::OrvexConnection& c, IOReturn* status, int32_t frameSize = 512) {
        OSXDispatch reply{};
        *status = send(c, 2, kPid, &reply, frameSize);
        return int32_t(payloadU32(reply));
    }

    // Start hardware (Audio Server method 2): the slot.
    static int64_t startHardware(sim::OrvexConnection& c, IOReturn* status, uint64_t frameSize = 512) {
        std::vector<uint64_t> out;
        *status = c.call(2, {frameSize}, &out, 1);
        return out.empty() ? -99 : int64_t(out[0]);
    }

    IOUSBDevice* m_nub = nullptr;
    KVKernelDeviceTEMBRAORVEX* service = nullptr;
    KVDevice* device = nullptr;
    task_t task = nullptr;
    std::unique_ptr<sim::TaskScope> scope;
    std::unique_ptr<sim::OrvexService> orvex;

  private:
    KVKernelDeviceTEMBRAORVEX* m_handStarted = nullptr;
    size_t m_handles = 0;
    long m_cf = 0;
};
