// The HAL device against the stand-in kernel (FakeOrvexKernel), in one
// simulated process per device whose name a test chooses: the process's
// device manager makes the device for the published service, and the test
// sees what the kernel was asked.
#pragma once

#include <gtest/gtest.h>

#include <KVOSXDevice.h>
#include <OSXDeviceManager.h>
#include <sim/Clock.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/ProcessLog.h>
#include <sim/Task.h>
#include <sim/Users.h>
#include <unistd.h>

#include <APIDeviceInfoBuilder.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FakeOrvexKernel.h"
#include "RecordingClient.h"

// One process; once started, its device manager and the device that the
// manager made for the service (none when the device's init failed).
struct HALProcessUnderTest {
    HALProcessUnderTest(int pid, const std::string& name) : pid(pid) {
        task = sim::createTask(pid, name);
        sim::setTaskUser(task, sim::createUser("hal-" + std::to_string(pid)));
    }
    ~HALProcessUnderTest() {
        {
            sim::TaskScope in(task);
            manager.reset();
        }
        sim::clearProcessLog(pid);
        sim::killTask(task);
        sim::releaseTask(task);
    }
    // The manager finds the published service and makes its device (init
    // included), as the plug-in's first initialisation does; true when the
    // device was made.
    bool start() {
        sim::TaskScope in(task);
        manager = std::make_unique<OSXDeviceManager>(nullptr, client, true);
        manager->enableCallbacks();
        for (const RecordingClient::Report& r : client.reports())
            if (r.what == "deviceAdded") device = r.device;
        return device != nullptr;
    }
    std::vector<std::string> lines(bool output = false) const {
        std::vector<std::string> out;
        for (const sim::LogLine& l : sim::processLog(pid))
            if ((l.priority == sim::kStandardOutputPriority) == output) out.push_back(l.text);
        return out;
    }
    bool logged(const std::string& text, bool output = false) const {
        for (const std::string& l : lines(output))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int loggedCount(const std::string& text) const {
        int n = 0;
        for (const std::string& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    template <class F>
    auto run(F&& f) {
        sim::TaskScope in(task);
        return f();
    }

    int pid;
    task_t task;
    RecordingClient client;
    std::unique_ptr<OSXDeviceManager> manager;
    KVOSXDevice* device = nullptr;  // the manager's
};

class HALDeviceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("orvex-haldev-" + std::to_string(::getpid()) + "-" + std::to_string(++m_run));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        sim::captureStandardOutput();
        m_cf = sim::liveCFObjects();
        m_names = sim::liveIOKitHandles();
        fake::clear();
        fake::install();
        fake::script().info = APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100, 48000}).info();
    }
    void TearDown() override {
        processes.clear();
        if (service) IOObjectRelease(service);
        fake::unplug();
        fake::uninstall();
        EXPECT_TRUE(sim::waitForThreadsToEnd(5000 * sim::kNsPerMs)) << "threads left behind";
        EXPECT_EQ(sim::liveIOKitHandles(), m_names) << "IOKit names left behind";
        EXPECT_EQ(sim::liveCFObjects(), m_cf) << "CF objects left behind";
        std::filesystem::remove_all(root);
    }

    // The service published, configured or not.
    void plug(bool configured) {
        fake::plug();
        if (configured) {
            fake::block().cDriverConfigData.bIsConfigured = 1;
            fake::block().mCurrentSettings = {44100, 2, 24, 2, 24, 0};
        }
        service =
            IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("KVKernelDeviceTEMBRAORVEX"));
        ASSERT_NE(service, 0u);
    }
    HALProcessUnderTest& process(const std::string& name) {
        processes.push_back(std::make_unique<HALProcessUnderTest>(++m_pid, name));
        return *processes.back();
    }
    // A process whose device started on a configured service.
    KVOSXDevice& started(const std::string& name) {
        if (!service) plug(true);
        HALProcessUnderTest& p = process(name);
        EXPECT_TRUE(p.start());
        return *p.device;
    }

    std::filesystem::path root;
    io_service_t service = 0;
    std::vector<std::unique_ptr<HALProcessUnderTest>> processes;

  private:
    long m_cf = 0;
    size_t m_names = 0;
    int m_pid = 29000;
    static inline int m_run = 0;
};
