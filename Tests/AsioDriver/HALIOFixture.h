// The HAL plug-in in a CoreAudio client process against the stand-in kernel
// (FakeOrvexKernel), with its device configured: the tests call the
// plug-in's table as a client does, play the kernel's part on the rings, and
// look at what the host was told in order.
#pragma once

#include <gtest/gtest.h>

#include <KVAsioDriver.h>
#include <KVOSXDevice.h>
#include <sim/Clock.h>
#include <sim/CoreAudioClient.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/ProcessLog.h>
#include <sim/Users.h>
#include <unistd.h>

#include <APIDeviceInfoBuilder.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeOrvexKernel.h"

// One client process with one device per test. SetUp brings the fake kernel up first, then the
// plug-in, and keeps a reference on the device; the tests then use the client, the rings and the
// process log. TearDown takes it down in the reverse order, since the leak checks hold only once
// the device and the client are gone.
class HALIOFixture : public ::testing::Test {
  protected:
    using Kind = sim::HALHostCall::Kind;
    using Change = sim::CoreAudioClient::Change;

    void SetUp() override {
        static int nextPid = 31000;
        pid = ++nextPid;
        root = std::filesystem::temp_directory_path() /
               ("orvex-halio-" + std::to_string(::getpid()) + "-" + std::to_string(pid));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        sim::captureStandardOutput();
        sim::captureStandardError();
        m_cf = sim::liveCFObjects();
        m_names = sim::liveIOKitHandles();
        fake::clear();
        fake::install();
        fake::script().info = description();
        fake::plug();
        DriverSM& b = fake::block();
        // The block must say configured before the client starts. Otherwise the device's init
        // would wait for a configuration that a process of this name doesn't make itself, which
        // takes 50 s of simulated time.
        b.cDriverConfigData.bIsConfigured = 1;
        b.mCurrentSettings = settings();
        b.mIsUSB2Device = highSpeed() ? 1 : 0;
        client = std::make_unique<sim::CoreAudioClient>(pid, processName());
        ASSERT_TRUE(client->startWith(CreateAudio)) << client->error();
        ASSERT_EQ(client->devices().size(), 1u);
        id = client->devices()[0];
        const auto streams = client->streams(id);
        ASSERT_EQ(streams.size(), 2u);
        in = streams[0];
        out = streams[1];
        device = driver().getDeviceAndRetain(id);
        ASSERT_NE(device, nullptr);
        client->clearCalls();
    }
    void TearDown() override {
        // Comes first, because the feeding thread writes through the fake kernel's ring and reads
        // this fixture's members.
        stopFeed();
        if (device) device->decReferences();
        device = nullptr;
        client.reset();
        fake::unplug();
        fake::uninstall();
        EXPECT_TRUE(sim::waitForThreadsToEnd(5000 * sim::kNsPerMs)) << "threads left behind";
        EXPECT_EQ(sim::liveCFObjects(), m_cf) << "CF objects left behind";
        EXPECT_EQ(sim::liveIOKitHandles(), m_names) << "IOKit names left behind";
        std::filesystem::remove_all(root);
    }

    // These four are read in SetUp, not in a constructor, so a derived fixture's overrides take
    // effect. Keep the rate in settings() among those that description() offers.
    virtual const char* processName() const { return "Logic Pro"; }
    virtual bool highSpeed() const { return true; }
    virtual APIDeviceInfo description() const {
        return APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100, 48000}).info();
    }
    virtual QsChannelSettings settings() const { return {44100, 2, 24, 2, 24, 0}; }

    KVAsioDriver& driver() { return *KVAsioDriver::fromRef(client->plugIn()); }

    // Runs f on a host thread of the process (the device's calls that send
    // notifications must come from one).
    template <class F>
    auto onHost(F&& f) {
        return client->onHostThread(std::forward<F>(f));
    }

    // The kernel's part: every millisecond, the frames the rate gives into
    // the input ring, with their host times; sample(frame, channel).
    void startFeed(std::function<int32_t(uint64_t, uint32_t)> sample, uint32_t rate = 44100) {
        // Ends a running feed first, so that one thread at a time writes the ring. Frame numbers
        // and host times start afresh with each feed.
        stopFeed();
        m_feeding = true;
        m_feedEnded = false;
        const uint64_t start = AudioGetCurrentHostTime();
        sim::startThread(
            [this, sample, rate, start] {
                uint64_t frames = 0;
                std::vector<int32_t> block;
                for (uint64_t ms = 1; m_feeding.load(); ++ms) {
                    sim::sleepFor(sim::kNsPerMs);
                    if (!fake::plugged()) continue;  // unplugged: the kernel feeds nothing
                    // The total due is worked out from the start each time, so rounding doesn't
                    // add up. At 44100 the first millisecond gives 44 frames and the tenth reaches
                    // 441, so nine blocks have 44 frames and the tenth has 45.
                    const uint64_t due = ms * rate / 1000;
                    const uint32_t channels = fake::inputRing().mChannels;
                    block.clear();
                    for (uint64_t f = frames; f < due; ++f)
                        for (uint32_t c = 0; c < channels; ++c) block.push_back(sample(f, c));
                    fake::writeInput(block.data(), uint32_t(due - frames), rate, start);
                    frames = due;
                }
                // The thread's last use of the fixture: once this is set, stopFeed() returns and
                // the fixture may be destroyed.
                m_feedEnded = true;
            },
            "kernel feed");
    }
    void stopFeed() {
        // exchange() makes a second stop, or one without a feed, return at once. Otherwise the
        // clock is stepped until the thread has ended, because it sleeps on that clock and would
        // not see the cleared flag if time stood still.
        if (!m_feeding.exchange(false)) return;
        while (!m_feedEnded.load()) sim::Clock::advance(sim::kNsPerMs);
    }

    std::vector<Change> changes() const { return client->changes(); }
    // The device changes of one selector, as (selector, isInput).
    std::vector<std::pair<UInt32, bool>> deviceChanges(UInt32 selector = 0) const {
        std::vector<std::pair<UInt32, bool>> out;
        for (const Change& c : changes())
            if (c.kind == Kind::DevicePropertyChanged && (!selector || c.selector == selector))
                out.push_back({c.selector, c.isInput});
        return out;
    }
    std::vector<std::string> lines(int priority) const {
        std::vector<std::string> out;
        // Priority 0 asks for the lines with a priority of 0 or more. A line below 0 comes back
        // only when its own number is asked for.
        for (const sim::LogLine& l : sim::processLog(pid))
            if ((priority == 0 && l.priority >= 0) || l.priority == priority) out.push_back(l.text);
        return out;
    }
    bool logged(const std::string& text, int priority = 0) const {
        for (const std::string& l : lines(priority))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int loggedCount(const std::string& text, int priority = 0) const {
        int n = 0;
        for (const std::string& l : lines(priority)) n += l.find(text) != std::string::npos;
        return n;
    }
    void clearLog() const { sim::clearProcessLog(pid); }

    int pid = 0;
    std::filesystem::path root;
    std::unique_ptr<sim::CoreAudioClient> client;
    AudioDeviceID id = 0;
    AudioStreamID in = 0, out = 0;
    KVOSXDevice* device = nullptr;  // one reference held

  private:
    long m_cf = 0;
    size_t m_names = 0;
    std::atomic<bool> m_feeding{false};
    std::atomic<bool> m_feedEnded{true};
};
