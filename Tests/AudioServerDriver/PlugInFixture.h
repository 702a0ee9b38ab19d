// The Audio Server plug-in as the audio server meets it: a machine that runs
// Darwin 13 with the kernel extension in its catalogue, the bundle installed
// in "/Library/Audio/Plug-Ins/HAL", Orvexes to plug in, and an audio server
// process that loads the bundle through CFPlugIn. Checks that the machine
// keeps no kernel object, kernel memory or IOKit name of the test.
#pragma once

#include <gtest/gtest.h>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/AudioServer.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/IOKitUser.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>
#include <sim/PlugIns.h>
#include <sim/SharedMemory.h>
#include <sim/USBBus.h>
#include <sim/Users.h>
#include <sim/device/OrvexDevice.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// SetUp leaves an empty bus, an installed bundle and no process. `server` stays null until
// start(), and lines(), count(), ref() and driver() dereference it without a check, so they may be
// called only after start().
class PlugInFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Counts up within the test program, first to 30001, so each test has its own pid; with
        // the program's own process ID in the folder name, two programs running at once do not
        // share a root.
        static int nextPid = 30000;
        pid = ++nextPid;
        root = std::filesystem::temp_directory_path() /
               ("orvex-asplugin-" + std::to_string(::getpid()) + "-" + std::to_string(pid));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        sim::bootIOKit();
        sim::KextCatalogue::reset();
        sim::removeAllSharedMemorySegments();
        sim::setKernelMajorVersion(13);
        // The baselines come after the resets and the IOKit boot and before the catalogue and the
        // bus are filled, so TearDown expects everything made from here on to be gone.
        m_objects = sim::liveOSObjects();
        m_blocks = sim::KernelAlloc::liveBlocks();
        m_names = sim::liveIOKitHandles();
        std::string error;
        ASSERT_TRUE(sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error,
                                                   sim::KextCatalogue::Load::Never))
            << error;
        bundle =
            sim::installBundle(ORVEX_PLUGINS_DIR "/Tembra_Orvex.driver", sim::AudioServer::kPlugInFolder);
        ASSERT_FALSE(bundle.empty());
        bus = std::make_unique<sim::USBBus>();
    }

    void TearDown() override {
        // The server goes before the devices and the devices before the bus. A test may end
        // without a server, hence the check. The counts further down are read only after
        // Clock::settle().
        if (server) server->end();
        server.reset();
        for (IOUSBDevice* nub : nubs) bus->unplug(nub);
        bus.reset();
        sim::KextCatalogue::reset();
        sim::Clock::settle();
        sim::setKernelMajorVersion(10);
        sim::removeAllSharedMemorySegments();
        EXPECT_EQ(sim::liveIOKitHandles(), m_names) << "IOKit names left behind";
        EXPECT_EQ(sim::liveOSObjects(), m_objects) << "kernel objects left behind";
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocks) << "kernel memory left behind";
        std::filesystem::remove_all(root);
    }

    // An Orvex on its own port; its service.
    KVKernelDeviceTEMBRAORVEX* plug() { return plug(std::make_shared<sim::OrvexDevice>()); }
    KVKernelDeviceTEMBRAORVEX* plug(std::shared_ptr<sim::OrvexDevice> orvex) {
        // Starts as an error, so a plug call that never sets the status fails the check.
        IOReturn status = kIOReturnError;
        IOUSBDevice* nub = bus->plug(std::move(orvex), {uint8_t(nubs.size() + 1)}, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        if (!nub) return nullptr;
        nubs.push_back(nub);
        return OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient());
    }
    void unplug(size_t index) {
        bus->unplug(nubs[index]);
        // Later devices move down by one index. Removing the entry also keeps TearDown from
        // unplugging the device a second time.
        nubs.erase(nubs.begin() + long(index));
    }

    // A server of its own pid, with the plug-in loaded.
    sim::AudioServer& start(bool load = true) {
        sim::AudioServerOptions options;
        options.pid = pid;
        // The new server is built before the assignment destroys an old one, and both would have
        // this pid, so a test that starts again ends and resets the old one first.
        server = std::make_unique<sim::AudioServer>(options);
        if (load) {
            EXPECT_TRUE(server->load(bundle)) << server->error();
        }
        return *server;
    }
    sim::AudioServer& startAndInitialize() {
        start();
        EXPECT_EQ(server->initialize(), 0);
        EXPECT_TRUE(server->settle());
        return *server;
    }

    AudioServerPlugInDriverRef ref() const { return server->driver(); }
    // The driver reference points to a pointer to the function table, so two dereferences reach
    // it.
    AudioServerPlugInDriverInterface& driver() const { return **server->driver(); }

    // The server's system-log lines (or its standard output).
    std::vector<std::string> lines(bool output = false) const {
        // A line is kept if its being standard output agrees with `output`: lines(true) gives
        // standard output, lines() the rest.
        std::vector<std::string> out;
        for (const sim::LogLine& l : server->process().log())
            if ((l.priority == sim::kStandardOutputPriority) == output) out.push_back(l.text);
        return out;
    }
    size_t count(const std::string& text) const {
        // Counts lines, not occurrences: a line with the text twice adds one.
        const std::vector<std::string> all = lines();
        return size_t(std::count_if(all.begin(), all.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    void clearLines() const { sim::clearProcessLog(pid); }

    static AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
        return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    }

    int pid = 0;
    std::filesystem::path root;
    std::string bundle;
    std::unique_ptr<sim::USBBus> bus;
    std::vector<IOUSBDevice*> nubs;
    std::unique_ptr<sim::AudioServer> server;

  private:
    int m_objects = 0;
    size_t m_blocks = 0;
    size_t m_names = 0;
};
