// The loopback milestone's rig: the started product on the stepped clock
// with its input playing back what it played; an Audio Server client that
// configures the device and plays a ramp into its own output ring, and a
// second client process that reads the device's input ring. Run, it checks
// every sample that comes back, the round-trip latency, and the input ring's
// time stamps against the device's clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QS_StateChange.h>
#include <mach/mach_time.h>
#include <sim/OrvexAudioClient.h>
#include <sim/Task.h>

#include "ClientFixture.h"
#include "StateChanges.h"

struct LoopbackCase {
    const char* name;
    bool fullSpeed;
    uint32_t rate;
    int32_t ppm;
    uint32_t seconds;
    // Long uptime: a frame number the bus passes (2^31, 2^32), and how many
    // bus frames after the stream's start it comes (negative: before it).
    // Without one the bus counts from machine time 0.
    uint64_t wrap = 0;
    int64_t toWrap = 0;
};

inline std::string loopbackName(const ::testing::TestParamInfo<LoopbackCase>& info) {
    return info.param.name;
}

class LoopbackFixture : public ClientFixture, public ::testing::WithParamInterface<LoopbackCase> {
  protected:
    static constexpr uint32_t kLead = 2048;          // frames the player writes ahead
    static constexpr uint32_t kDeviceLatency = 100;  // clock periods from playing to hearing

    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        if (GetParam().fullSpeed) o.maxSpeed = sim::usb::Speed::Full;
        o.rates = {44100, 96000};
        o.audio.input = sim::InputSignal::Loopback;
        o.audio.loopbackLatency = kDeviceLatency;
        o.audio.clockPpm = GetParam().ppm;
        // What the device played, kept long enough for the latency.
        o.audio.frameRecordCapacity = 0;
        o.audio.packetRecordCapacity = 0;
        return o;
    }

    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        changes = std::make_unique<StateChanges>(service);
        // The Audio Server's configuration (request 6) starts the stream at
        // the product's own format; another rate is the kernel's own setting
        // then, taken by the stream when it resumes.
        player = sim::OrvexRampPlayer::start(orvex->service());
        ASSERT_NE(player, nullptr);
        beforeStreamStart();
        OSXDispatch request = configureRequest(6, 44100, 2, 24);
        ASSERT_EQ(player->connection().request(request), kIOReturnSuccess);
        ASSERT_TRUE(device->isConfigured());
        ASSERT_TRUE(device->m_bStreamingStarted);
        const uint32_t rate = GetParam().rate;
        if (rate != 44100) {
            ASSERT_TRUE(device->suspendStreaming());
            device->mCurrentSettings.iFrequency = rate;
            run(200);
            device->resumeStreaming();
            ASSERT_TRUE(device->m_bStreamingStarted);
        }
        recorder = sim::createTask(4343, "Recorder");
        {
            sim::TaskScope in(recorder);
            auto found = sim::OrvexService::find();
            ASSERT_NE(found, nullptr);
            reader = sim::OrvexInputReader::open(found->service());
        }
        ASSERT_NE(reader, nullptr);
    }

    void TearDown() override {
        if (device && device->m_bStreamingStarted) device->stopStreaming(true);
        reader.reset();
        if (recorder) {
            sim::killTask(recorder);
            sim::releaseTask(recorder);
        }
        player.reset();
        changes.reset();
        ClientFixture::TearDown();
    }

    static void run(uint64_t ms) {
        sim::Clock::advance(ms * sim::kNsPerMs + 1);
        sim::Clock::settle();
    }
    // The bus frame the stream starts at (its first transfers 50 later).
    uint64_t plannedStartFrame() const { return uint64_t(int64_t(GetParam().wrap) - GetParam().toWrap); }
    // Bus frames the fixture's plug and service start take, with room to
    // spare, and those from the configuration request to the stream's start
    // (measured: its requests to the device and their pauses).
    static constexpr uint64_t kSetUpFrames = 5000;
    uint64_t configureFrames() const { return GetParam().fullSpeed ? 13 : 69; }

    sim::USBBusOptions busOptions() override {
        sim::USBBusOptions o;
        if (GetParam().wrap)
            o.controller.frameOffset = plannedStartFrame() - kSetUpFrames - sim::Clock::now() / sim::kNsPerMs;
        return o;
    }
    // Just before the configuration that starts the stream.
    void beforeStreamStart() {
        if (!GetParam().wrap) return;
        const uint64_t start = plannedStartFrame();
        ASSERT_LT(m_bus->controller().frameNumber() + configureFrames(), start) << "the set-up took longer";
        m_bus->runToFrame(start - configureFrames());
    }

    // Host time less the device's clock time of a frame, over every input
    // stamp: the smallest and largest seen.
    struct Stamps {
        uint32_t checked = 0;
        int64_t minNs = INT64_MAX, maxNs = INT64_MIN;
    };

    // The machine time at which the device's clock had counted position `p`.
    uint64_t deviceTimeOf(uint64_t p) const {
        uint64_t lo = 0, hi = sim::Clock::now() + 1000 * sim::kNsPerMs;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (m_orvex->audio().clockPosition(mid) >= p)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }

    // Stamps of the input ring not checked yet, as the reader sees them.
    void checkStamps() {
        const TimeStampsBuffer& h = reader->ring()->mTimeStamps;
        const uint32_t count = __atomic_load_n(&h.mCount, __ATOMIC_ACQUIRE);
        const uint64_t start = m_orvex->audio().inputStats().streamStart;
        // Entry 0 is the ring's anchor (frame 0 extrapolated back).
        for (uint32_t i = std::max(m_stampsSeen, 1u); i < count; ++i) {
            if (count - i >= kTimeStampsCount) continue;  // overwritten meanwhile
            const uint32_t slot = i % kTimeStampsCount;
            const uint64_t hostTime = h.mHostTime[slot];
            const uint32_t position = h.mFramePos[slot];
            uint64_t ns = 0;
            absolutetime_to_nanoseconds(hostTime, &ns);
            const int64_t d = int64_t(ns) - int64_t(deviceTimeOf(start + position + m_positionBase));
            stamps.minNs = std::min(stamps.minNs, d);
            stamps.maxNs = std::max(stamps.maxNs, d);
            ++stamps.checked;
        }
        m_stampsSeen = count;
    }

    // Runs the loopback for `ms` simulated milliseconds: the player writes
    // every millisecond, the reader reads and the check compares.
    void loop(uint64_t ms) {
        std::vector<int32_t> frames;
        for (uint64_t t = 0; t < ms; ++t) {
            player->pump(kLead);
            run(1);
            frames.clear();
            uint32_t position = 0;
            if (!reader->read(frames, &position)) ++overruns;
            const uint32_t channels = reader->channels();
            if (channels) check.take(frames.data(), frames.size() / channels, channels, position);
            if (t % 64 == 0) checkStamps();
        }
        checkStamps();
    }

    // The one-line result, as orvexsim prints it.
    std::string summary() const {
        char line[256];
        const double rate = double(device ? device->getCurrentSettings()->iFrequency : 44100);
        const int64_t latency = check.latencyFrames(*player);
        std::snprintf(line, sizeof line,
                      "%llu samples compared, %llu errors, round trip %lld frames (%.2f ms), stamps %u "
                      "within [%lld, %lld] us of the device clock",
                      static_cast<unsigned long long>(check.compared()),
                      static_cast<unsigned long long>(check.errors()), static_cast<long long>(latency),
                      double(latency) * 1000.0 / rate, stamps.checked,
                      static_cast<long long>(stamps.minNs / 1000),
                      static_cast<long long>(stamps.maxNs / 1000));
        return line;
    }

    std::unique_ptr<StateChanges> changes;
    std::unique_ptr<sim::OrvexRampPlayer> player;
    std::unique_ptr<sim::OrvexInputReader> reader;
    task_t recorder = nullptr;
    sim::OrvexLoopbackCheck check;
    Stamps stamps;
    uint64_t overruns = 0;
    uint64_t m_positionBase = 0;
    uint32_t m_stampsSeen = 0;
};
