// The driver API in a process of the control panel, on the simulated
// machine with the kernel extension and the Orvex: the callback's events are
// kept, the run loop is the test thread's, and the process's conversation
// with its connections can be recorded. Nothing of IOKit or the kernel may
// be left behind.
#pragma once

#include <gtest/gtest.h>

#include <KorvaneDriverAPI.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/IOKitUser.h>
#include <sim/KernelAlloc.h>
#include <sim/OrvexStation.h>
#include <sim/ProcessLog.h>
#include <sim/Task.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct Event {
    USBDevice* device;
    QSAPI_CBEvent event;
    bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << static_cast<const void*>(e.device) << ", " << int(e.event) << "}";
}

class DriverAPIFixture : public ::testing::Test {
  protected:
    static constexpr int kPid = 301;

    void SetUp() override {
        sim::bootIOKit();
        m_objects = sim::liveOSObjects();
        m_blocks = sim::KernelAlloc::liveBlocks();
        station = std::make_unique<sim::OrvexStation>();
        ASSERT_TRUE(station->ready()) << station->error();
        sim::captureStandardOutput();
        task = sim::createTask(kPid, "Tembra Orvex USB Audio Panel");
        scope = std::make_unique<sim::TaskScope>(task);
        m_handles = sim::liveIOKitHandles();
        current = this;
    }

    void TearDown() override {
        qsapiTerm();
        run(0.01);
        sim::recordConnectionCalls(false);
        sim::clearConnectionCalls();
        EXPECT_EQ(sim::liveIOKitHandles(), m_handles) << "IOKit names left behind";
        current = nullptr;
        scope.reset();
        sim::clearProcessLog(kPid);
        sim::killTask(task);
        sim::releaseTask(task);
        station.reset();
        sim::Clock::settle();
        EXPECT_EQ(sim::liveOSObjects(), m_objects) << "kernel objects left behind";
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocks) << "kernel memory left behind";
    }

    static void callback(void* context, USBDevice* device, QSAPI_CBEvent event) {
        auto* self = static_cast<DriverAPIFixture*>(context);
        self->events.push_back({device, event});
        if (self->keepArrivals && event == QSAPI_DeviceArrived) {
            device->retain();
            self->kept.push_back(device);
        }
    }

    void init() {
        GUID name = {};
        std::strncpy(name, "KVKernelDeviceTEMBRAORVEX", sizeof name - 1);
        qsapiInit(callback, this, name);
    }

    // The run loop of this thread, for `seconds` of machine time.
    static void run(double seconds) { CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false); }

    int plug(const sim::OrvexOptions& options = {}) {
        const int number = station->plug(options);
        EXPECT_GE(number, 0);
        return number;
    }
    void unplug(int number) {
        sim::TaskScope kernel(sim::kernelTask());
        station->unplug(number);
    }

    // Sends a state change from the kernel extension to every client.
    void stateChange(int number, uint32_t type) {
        sim::TaskScope kernel(sim::kernelTask());
        station->service(number)->messageToClients(type, 0, 0, 0);
    }

    std::vector<std::string> outputLines() const {
        std::vector<std::string> out;
        for (const sim::LogLine& l : sim::processLog(kPid))
            if (l.priority == sim::kStandardOutputPriority) out.push_back(l.text);
        return out;
    }

    // The control blocks this process sent, as they went in.
    static std::vector<QS_Dispatch> sentBlocks() {
        std::vector<QS_Dispatch> out;
        for (const sim::ConnectionCall& c : sim::connectionCalls())
            if (c.structIn.size() == sizeof(QS_Dispatch)) {
                QS_Dispatch b;
                std::memcpy(&b, c.structIn.data(), sizeof b);
                out.push_back(b);
            }
        return out;
    }

    // Releases the devices the callback kept.
    void releaseKept() {
        for (USBDevice* d : kept) d->release();
        kept.clear();
    }

    std::unique_ptr<sim::OrvexStation> station;
    task_t task = nullptr;
    std::unique_ptr<sim::TaskScope> scope;
    std::vector<Event> events;
    bool keepArrivals = false;
    std::vector<USBDevice*> kept;
    static inline DriverAPIFixture* current = nullptr;

  private:
    size_t m_handles = 0;
    int m_objects = 0;
    size_t m_blocks = 0;
};

// The device table's first device, opened.
class OpenDeviceFixture : public DriverAPIFixture {
  protected:
    void SetUp() override {
        DriverAPIFixture::SetUp();
        if (HasFatalFailure()) return;
        number = plug(options());
        init();
        ASSERT_EQ(events.size(), 1u);
        device = events[0].device;
        ASSERT_TRUE(device->open(false));
        events.clear();
    }
    virtual sim::OrvexOptions options() { return {}; }

    int number = -1;
    USBDevice* device = nullptr;
};
