// The HAL plug-in made by its factory in a CoreAudio client process (linked
// in, without a kernel extension): the tests call its interface table as the
// host does and look at what the host was told and the process's log. A
// device can be put in by hand, announced through the plug-in object as the
// device manager does.
#pragma once

#include <gtest/gtest.h>

#include <KVAsioDriver.h>
#include <KVOSXDevice.h>
#include <sim/Clock.h>
#include <sim/CoreAudioClient.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/Users.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

class PlugInFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        static int nextPid = 27000;
        pid = ++nextPid;
        root = std::filesystem::temp_directory_path() /
               ("orvex-hal-" + std::to_string(::getpid()) + "-" + std::to_string(pid));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        m_cf = sim::liveCFObjects();
        m_names = sim::liveIOKitHandles();
        client = std::make_unique<sim::CoreAudioClient>(pid, processName());
        ASSERT_TRUE(client->startWith(CreateAudio)) << client->error();
        client->clearCalls();
    }
    void TearDown() override {
        client.reset();
        EXPECT_TRUE(sim::waitForThreadsToEnd(5000 * sim::kNsPerMs));
        EXPECT_EQ(sim::liveCFObjects(), m_cf) << "CF objects left behind";
        EXPECT_EQ(sim::liveIOKitHandles(), m_names) << "IOKit names left behind";
        std::filesystem::remove_all(root);
    }
    virtual const char* processName() const { return "Twitch"; }

    AudioHardwarePlugInInterface& table() { return client->table(); }
    AudioHardwarePlugInRef ref() { return client->plugIn(); }
    KVAsioDriver& driver() { return *KVAsioDriver::fromRef(ref()); }

    // A device without a kernel connection, announced as the device manager
    // announces one; the plug-in object's list holds it. Null when the
    // announcement failed (then nothing holds it any more).
    KVOSXDevice* addDevice(bool* announced = nullptr) {
        return client->onMainThread([&]() -> KVOSXDevice* {
            auto* device = new KVOSXDevice(ref(), &driver(), 0, nullptr);
            device->incReferences();
            const bool ok = driver().deviceAdded(device);
            if (announced) *announced = ok;
            KVOSXDevice* held = driver().getDeviceAndRetain(device->getAudioDeviceID());
            device->decReferences();
            if (held) held->decReferences();
            return held;
        });
    }

    // Lines of the process's system log (or standard output).
    std::vector<std::string> lines(bool output = false) const {
        std::vector<std::string> out;
        for (const sim::LogLine& l : client->process().log())
            if ((l.priority == sim::kStandardOutputPriority) == output) out.push_back(l.text);
        return out;
    }
    bool logged(const std::string& text) const {
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void clearLog() const { sim::clearProcessLog(pid); }

    std::vector<sim::HALHostCall> hostCalls(sim::HALHostCall::Kind kind) const {
        std::vector<sim::HALHostCall> out;
        for (const sim::HALHostCall& c : client->calls())
            if (c.kind == kind) out.push_back(c);
        return out;
    }

    static std::string pointer(const void* p) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", p);
        return text;
    }

    int pid = 0;
    std::filesystem::path root;
    std::unique_ptr<sim::CoreAudioClient> client;

  private:
    long m_cf = 0;
    size_t m_names = 0;
};
