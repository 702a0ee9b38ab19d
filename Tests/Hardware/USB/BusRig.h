// A host controller with the simulated Orvex plugged into root port 1, on the
// stepped clock, and the small helpers the bus tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include <sim/Clock.h>
#include <sim/device/OrvexDevice.h>
#include <sim/usb/HostController.h>

namespace simtest {

using namespace sim;
using namespace sim::usb;

// What completions reported, with when and whether on a completion thread.
struct Event {
    Status status = Status::Ok;
    uint32_t actual = 0;
    // Recorder::add() overwrites this field and onCompletionThread, whatever the caller put there.
    // The callbacks fill an Event by position, so the order of the fields matters.
    uint64_t atNs = 0;
    bool onCompletionThread = false;
    std::vector<IsocFrame> frames;
    int tag = 0;
};

// Gathers completions under a lock, so a test can read them while others arrive. The callbacks
// from data() and isoc() capture this, so a Recorder must outlive the transfers submitted with
// them.
class Recorder {
  public:
    void add(Event e) {
        e.atNs = Clock::now();
        e.onCompletionThread = HostController::onCompletionThread();
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(std::move(e));
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events.size();
    }
    CompletionFn data(int tag = 0) {
        return [this, tag](const TransferResult& r) { add(Event{r.status, r.actual, 0, {}, {}, tag}); };
    }
    IsocCompletionFn isoc(int tag = 0) {
        return [this, tag](Status s, const IsocFrame* f, uint32_t n) {
            // Copies the n frames, so the event does not depend on the caller's array once the
            // callback returns.
            add(Event{s, 0, 0, {}, std::vector<IsocFrame>(f, f + n), tag});
        };
    }

  private:
    mutable std::mutex m_lock;
    std::vector<Event> m_events;
};

struct RigOptions {
    Speed speed = Speed::High;  // the device's
    OrvexOptions device;
    ControllerOptions controller;
};

class Rig {
  public:
    // The speed in RigOptions replaces any maxSpeed set in its device options. A failed attach is
    // reported without ending the test, and config stays default-constructed when the device lists
    // no configurations.
    explicit Rig(const RigOptions& o = {}) {
        bus = std::make_unique<HostController>(o.controller);
        OrvexOptions d = o.device;
        d.maxSpeed = o.speed;
        device = std::make_shared<OrvexDevice>(d);
        Status s;
        id = bus->attach(device, {1}, &s);
        EXPECT_NE(id, kNoDeviceId) << statusName(s);
        pipe0 = bus->pipeZero(id);
        auto info = bus->info(id);
        if (!info.configurations.empty())
            parseConfiguration(info.configurations[0].data(), info.configurations[0].size(), config);
    }

    TransferResult request(const SetupPacket& setup, uint8_t* data = nullptr, uint32_t noDataMs = 100,
                           uint32_t completionMs = 500) {
        ControlTransfer t;
        t.setup = setup;
        t.data = data;
        t.noDataTimeoutMs = noDataMs;
        t.completionTimeoutMs = completionMs;
        return bus->control(pipe0, t);
    }

    // Configuration 1, alternate 1 on both interfaces.
    void configure() {
        // In these packets the third value picks the configuration or alternate and the fourth the
        // interface. A failed ASSERT returns from configure() only; the calling test goes on.
        ASSERT_EQ(request({0x00, kSetConfiguration, 1, 0, 0}).status, Status::Ok);
        ASSERT_EQ(request({0x01, kSetInterface, 1, 0, 0}).status, Status::Ok);
        ASSERT_EQ(request({0x01, kSetInterface, 1, 1, 0}).status, Status::Ok);
    }

    // Finds the endpoint in the descriptor the constructor parsed. Failures are EXPECTs because
    // ASSERT cannot return from a function with a result, so callers may get kNoPipe.
    PipeId open(uint8_t address) {
        const EndpointDescriptor* e = config.anyEndpoint(address);
        EXPECT_TRUE(e) << "no endpoint " << int(address);
        if (!e) return kNoPipe;
        PipeId p = kNoPipe;
        EXPECT_EQ(bus->openPipe(id, *e, &p), Status::Ok);
        return p;
    }

    uint64_t frame() const { return bus->frameNumber(); }
    // To just past the start of `frame`: the work due at its start has run.
    void toFrame(uint64_t frame) { Clock::advanceTo(bus->frameTimeNs(frame) + 1); }
    // Counts frame starts, not whole milliseconds: called in the middle of frame 5, frames(2)
    // stops 1 ns into frame 7.
    void frames(uint64_t n) { toFrame(frame() + n); }

    std::unique_ptr<HostController> bus;
    std::shared_ptr<OrvexDevice> device;
    DeviceId id = kNoDeviceId;
    PipeId pipe0 = kNoPipe;
    ConfigurationDescriptor config;
};

inline const char* speedLabel(const ::testing::TestParamInfo<Speed>& info) {
    return info.param == Speed::High ? "HighSpeed" : "FullSpeed";
}

}  // namespace simtest
