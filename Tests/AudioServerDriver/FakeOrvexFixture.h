// The Audio Server plug-in loaded by the simulated audio server, against the
// scripted Orvex service of FakeOrvex.h instead of the kernel extension: the
// test sets what the kernel answers and sees every request and method call.
#pragma once

#include <gtest/gtest.h>

#include <CoreAudio/HostTime.h>
#include <sim/AudioServer.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/IOKitUser.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>
#include <sim/PlugIns.h>
#include <sim/ProcessLog.h>
#include <sim/SharedMemory.h>
#include <sim/Users.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FakeOrvex.h"

// Runs each test in its own simulated machine and drives the plug-in through its function table.
// SetUp picks a fresh pid and file root, boots IOKit, resets the global script and records, and
// installs the bundle; TearDown undoes this in reverse and fails the test if IOKit handles are
// left. Between them a test may change device, serverOptions or the script, but must do so before
// activate(), which plugs the device, loads the plug-in and initialises it. The call helpers go
// through server->run and dereference server, so they need start() first.
class FakeOrvexFixture : public ::testing::Test {
  protected:
    static constexpr AudioObjectID kDevice = 32;
    static constexpr AudioObjectID kInputStream = 33, kOutputStream = 34;
    static constexpr AudioObjectID kInputVolume = 35, kOutputVolume = 36;
    static constexpr AudioObjectID kInputDataSource = 37, kOutputDataSource = 38;
    static constexpr AudioObjectID kInputMute = 39, kOutputMute = 40;

    void SetUp() override {
        // The counter separates the tests of one process and getpid() separates processes running
        // at once, so no two share a root folder or a log.
        static int nextPid = 40000;
        pid = ++nextPid;
        root = std::filesystem::temp_directory_path() /
               ("orvex-asdevice-" + std::to_string(::getpid()) + "-" + std::to_string(pid));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        sim::bootIOKit();
        sim::KextCatalogue::reset();
        sim::removeAllSharedMemorySegments();
        sim::setKernelMajorVersion(13);
        // The baseline is taken after the boot and before the service is installed, so whatever
        // install, plug and the plug-in create must be gone again when TearDown compares.
        m_names = sim::liveIOKitHandles();
        // Script and records are global to the process and would otherwise carry over from the
        // test before.
        fake::script() = fake::Script{};
        fake::clearRecords();
        fake::install();
        bundle =
            sim::installBundle(ORVEX_PLUGINS_DIR "/Tembra_Orvex.driver", sim::AudioServer::kPlugInFolder);
        ASSERT_FALSE(bundle.empty());
        device.info = fake::orvexInfo();
    }

    // The order matters: the streaming thread stops before the rings it uses go away, and the
    // server ends before its service is unplugged. The handles are counted only after all of that
    // and the clock's settling, or ones still due for release would count as leaks.
    void TearDown() override {
        fake::stopStreaming();
        if (server) server->end();
        server.reset();
        if (plugged) fake::unplug();
        fake::uninstall();
        sim::Clock::settle();
        sim::setKernelMajorVersion(10);
        sim::removeAllSharedMemorySegments();
        EXPECT_EQ(sim::liveIOKitHandles(), m_names) << "IOKit names left behind";
        std::filesystem::remove_all(root);
    }

    void plug() {
        fake::plug(device);
        plugged = true;
    }

    // A server of its own pid with the plug-in loaded.
    sim::AudioServer& start() {
        // A copy, so that a test's own options are kept while the pid is always the fixture's;
        // clearLines() depends on that pid.
        sim::AudioServerOptions options = serverOptions;
        options.pid = pid;
        server = std::make_unique<sim::AudioServer>(options);
        // A function that returns a value cannot use ASSERT, so a failed load is reported but the
        // test runs on.
        EXPECT_TRUE(server->load(bundle)) << server->error();
        return *server;
    }
    sim::AudioServer& startAndInitialize() {
        start();
        EXPECT_EQ(server->initialize(), 0);
        EXPECT_TRUE(server->settle());
        return *server;
    }
    // Plugged, loaded and initialised; the device is 32.
    sim::AudioServer& activate() {
        plug();
        return startAndInitialize();
    }

    AudioServerPlugInDriverRef ref() const { return server->driver(); }
    // The driver reference is a pointer to a pointer to the function table, hence the two
    // dereferences after server->driver().
    AudioServerPlugInDriverInterface& driver() const { return **server->driver(); }

    std::vector<std::string> lines(bool output = false) const {
        std::vector<std::string> out;
        // Each line belongs to exactly one side: output picks those with the standard output
        // priority, and the default picks all others.
        for (const sim::LogLine& l : server->process().log())
            if ((l.priority == sim::kStandardOutputPriority) == output) out.push_back(l.text);
        return out;
    }
    // Counts lines that contain the text, so two hits within one line count once.
    size_t count(const std::string& text, bool output = false) const {
        const std::vector<std::string> all = lines(output);
        return size_t(std::count_if(all.begin(), all.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    bool logged(const std::string& text, bool output = false) const { return count(text, output) > 0; }
    void clearLines() const { sim::clearProcessLog(pid); }

    static AudioObjectPropertyAddress address(
        AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
        AudioObjectPropertyElement element = 0) {
        return {selector, scope, element};
    }

    // One read through the table; the status.
    OSStatus read(AudioObjectID id, AudioObjectPropertyAddress a, UInt32 size, void* out, UInt32& written,
                  UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
        return server->run([&] {
            return driver().GetPropertyData(ref(), id, pid, &a, qualifierSize, qualifier, size, &written,
                                            out);
        });
    }
    UInt32 readUInt32(AudioObjectID id, AudioObjectPropertyAddress a) {
        UInt32 value = 0xDEADBEEF, written = 0;
        EXPECT_EQ(read(id, a, 4, &value, written), 0);
        return value;
    }

    OSStatus startIO() {
        return server->run([&] { return driver().StartIO(ref(), kDevice, 0); });
    }
    OSStatus stopIO() {
        return server->run([&] { return driver().StopIO(ref(), kDevice, 0); });
    }
    // One IO operation with the cycle's sample times.
    OSStatus io(UInt32 operation, UInt32 frames, double inputTime, double outputTime, void* buffer) {
        AudioServerPlugInIOCycleInfo cycle{};
        cycle.mInputTime.mSampleTime = inputTime;
        cycle.mOutputTime.mSampleTime = outputTime;
        // Any operation other than ReadInput is sent to the output stream.
        const AudioObjectID stream =
            operation == kAudioServerPlugInIOOperationReadInput ? kInputStream : kOutputStream;
        return server->run([&] {
            return driver().DoIOOperation(ref(), kDevice, stream, 0, operation, frames, &cycle, buffer,
                                          nullptr);
        });
    }

    int pid = 0;
    std::filesystem::path root;
    std::string bundle;
    fake::Device device;
    bool plugged = false;
    sim::AudioServerOptions serverOptions;  // the pid is the fixture's
    std::unique_ptr<sim::AudioServer> server;

  private:
    size_t m_names = 0;
};
