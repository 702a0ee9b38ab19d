// The MIDI driver as the MIDI server runs it: the kernel extension started
// on the simulated Orvex (its MIDI input playing back its output), the
// driver's bundle installed under a fresh machine root, the device configured
// and streaming, and the MIDI server process that loads the bundle. Checks
// that nothing of the kernel, of IOKit's names or of the server's threads is
// left when the test is done.
#pragma once

#include <gtest/gtest.h>

#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <WQ.h>
#include <sim/CoreMIDI.h>
#include <sim/IOKitUser.h>
#include <sim/MIDIServer.h>
#include <sim/OrvexClient.h>
#include <sim/PlugIns.h>
#include <sim/ProcessLog.h>
#include <sim/Users.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServiceFixture.h"

// Carries the state for tests that run the whole chain from device to application. SetUp notes the
// counts of live threads and IOKit handles before the extension is loaded, and TearDown compares
// against them once everything has been taken down. A test calls plugStreaming and startServer in
// the order it wants to examine, then startApplication, which needs the server. Results are read
// from the server's log through serverCount and from CoreMIDI's properties. As most of the
// driver's work happens in simulated time, a test waits with waitFor for something to happen and
// does not check at once.
class MidiServerFixture : public ServiceFixture {
  protected:
    // The process whose log serverLines reads and SetUp clears.
    static constexpr int kServerPid = 97;

    void SetUp() override {
        ServiceFixture::SetUp();
        static int run = 0;
        // The process id keeps test programs running side by side apart, the counter the tests
        // within one program.
        m_root = std::filesystem::temp_directory_path() /
                 ("orvex-midi-" + std::to_string(::getpid()) + "-" + std::to_string(++run));
        // A directory left by an earlier process with the same id would bring its kept MIDI setup
        // into this test.
        std::filesystem::remove_all(m_root);
        sim::setFileRoot(m_root.string());
        sim::resetMIDISetup();
        sim::clearProcessLog(kServerPid);
        // Both counts are taken before loadExtension, so whatever the extension, the server or a
        // device starts later shows up as left behind.
        m_threads = sim::liveThreads();
        m_handles = sim::liveIOKitHandles();
        loadExtension();
        ASSERT_FALSE(
            sim::installBundle(ORVEX_PLUGINS_DIR "/Tembra Orvex MIDI Driver.plugin", sim::kMIDIDriversFolder)
                .empty());
    }

    void TearDown() override {
        // The application refers to the server and has to go first. The server then gives up its
        // connections while the devices are still on the bus.
        app.reset();
        server.reset();
        for (KVDevice* d : m_streaming)
            if (d) d->onStreamingStopped();
        m_streaming.clear();
        sim::Clock::advance(10 * sim::kNsPerMs);
        m_bus.reset();
        // Lets work that is still pending finish, since handles given up there would otherwise be
        // counted as left behind.
        sim::Clock::settle();
        EXPECT_EQ(sim::liveIOKitHandles(), m_handles) << "IOKit names left behind";
        // Threads that were already running before the test are allowed, so it is enough if the
        // count is back at its starting value.
        EXPECT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs * 100) || sim::liveThreads() <= m_threads)
            << "threads left behind";
        sim::resetMIDISetup();
        sim::clearProcessLog(kServerPid);
        ServiceFixture::TearDown();
        std::filesystem::remove_all(m_root);
    }

    // A device plugged in at `port`, configured by an Audio Server process
    // and streaming; the device object, or null.
    KVDevice* plugStreaming(uint8_t port = 1, sim::OrvexOptions options = {}) {
        m_orvex = std::make_shared<sim::OrvexDevice>(options);
        m_orvex->midi().setLoopback(true);
        m_devices.push_back(m_orvex);
        IOReturn status = kIOReturnError;
        IOUSBDevice* nub = m_bus->plug(m_orvex, {port}, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        m_nubs.push_back(nub);
        KVKernelDeviceTEMBRAORVEX* service = serviceOn(nub);
        KVDevice* device = service ? service->m_pDevice : nullptr;
        if (!device) return nullptr;
        sim::HostProcess audio(88, "coreaudiod");
        audio.run([&] {
            io_service_t user = unconfiguredService();
            auto as = user ? sim::OrvexConnection::open(user, sim::kOrvexAudioServerClient) : nullptr;
            // The connection is open by now, and the name from unconfiguredService is owned here.
            if (user) IOObjectRelease(user);
            if (!as) return;
            as->call(0, {}, nullptr, 0);
            OSXDispatch request = sim::orvexRequest(6);
            const QsChannelSettings wanted{44100, 2, 24, 2, 24, 0};
            std::memcpy(request.payload, &wanted, sizeof wanted);
            as->request(request);
            as->call(1, {}, nullptr, 0);
        });
        audio.end();
        // If the service or the connection was missing, the block above returned early, and this
        // wait is what reports it.
        EXPECT_TRUE(waitFor([device] { return device->mpDriverSM->cDriverConfigData.bIsConfigured != 0; }));
        // What stream control does once the audio transfers are queued.
        device->onStreamingStarted();
        m_streaming.push_back(device);
        return device;
    }

    // The calling task's name of a service that was never configured (the
    // device plugged in last): configuration status 0xE0000001.
    static io_service_t unconfiguredService() {
        io_iterator_t it = 0;
        // A result other than 0 is an error, and there is no iterator to release then.
        if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("KVKernelDeviceTEMBRAORVEX"),
                                         &it))
            return 0;
        io_service_t found = 0;
        while (io_service_t s = IOIteratorNext(it)) {
            // Stays 0 when the connection or the request fails, so such a service is not mistaken
            // for an unconfigured one.
            uint32_t status = 0;
            if (!found) {
                auto c = sim::OrvexConnection::open(s, sim::kOrvexAudioServerClient);
                OSXDispatch request = sim::orvexRequest(29);
                if (c && c->request(request) == kIOReturnSuccess) std::memcpy(&status, request.payload, 4);
            }
            // Each name from the iterator is owned here. The one found is passed on for the caller
            // to release, the others are released at once, which is why the loop runs on after a
            // match.
            if (!found && status == 0xE0000001)
                found = s;
            else
                IOObjectRelease(s);
        }
        IOObjectRelease(it);
        return found;
    }

    // `index` counts the plugStreaming calls of the test from 0. Setting the entry to null keeps
    // TearDown from calling a device that is gone.
    void unplug(size_t index = 0) {
        if (index < m_streaming.size() && m_streaming[index]) {
            m_streaming[index]->onStreamingStopped();
            m_streaming[index] = nullptr;
        }
        m_bus->unplug(m_nubs[index]);
    }

    bool startServer() {
        // The new server is made before the old one is destroyed, so a test that restarts the
        // server resets the old one first.
        server = std::make_unique<sim::MIDIServer>();
        return server->start();
    }

    void startApplication() { app = std::make_unique<sim::MIDIApplication>(*server, 700, "MIDI Monitor"); }

    // The server process's lines: system log, or standard output.
    static std::vector<std::string> serverLines(bool output = false) {
        std::vector<std::string> out;
        // The comparison of the two conditions picks standard output when `output` is true and the
        // lines of all other priorities when it is false.
        for (const sim::LogLine& l : sim::processLog(kServerPid))
            if ((l.priority == sim::kStandardOutputPriority) == output) out.push_back(l.text);
        return out;
    }
    static size_t serverCount(const std::string& text, bool output = false) {
        size_t n = 0;
        for (const std::string& l : serverLines(output))
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    static std::vector<std::string> trimmed(const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (std::string l : lines) {
            // For a line of blanks the search gives npos, and erasing that many characters leaves
            // an empty string.
            l.erase(0, l.find_first_not_of(' '));
            out.push_back(l);
        }
        return out;
    }
    // Finds the first line at or after `from` that starts with `prefix`. With no match it returns
    // lines.size(), which is greater than any real index.
    static size_t indexOf(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return i;
        return lines.size();
    }

    // Moves time on in 1-ms steps until `done` holds or `ms` have passed.
    static bool waitFor(const std::function<bool()>& done, int ms = 1000) {
        for (int i = 0; i < ms; ++i) {
            // Checked before sleeping, so a condition that already holds costs no time.
            if (done()) return true;
            sim::sleepFor(sim::kNsPerMs);
        }
        return done();
    }

    // The default of -99 tells a missing property from a real 0, such as offline being false.
    static SInt32 intProperty(MIDIObjectRef o, CFStringRef key, SInt32 absent = -99) {
        SInt32 v = absent;
        return MIDIObjectGetIntegerProperty(o, key, &v) == noErr ? v : absent;
    }
    static std::string stringProperty(MIDIObjectRef o, CFStringRef key) {
        CFStringRef s = nullptr;
        if (MIDIObjectGetStringProperty(o, key, &s) != noErr || !s) return "(none)";
        char text[512] = "";
        CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
        // CoreMIDI hands the string over with a reference that the caller must release.
        CFRelease(s);
        return text;
    }
    static MIDIEntityRef entityOf(MIDIDeviceRef d) { return MIDIDeviceGetEntity(d, 0); }

    std::unique_ptr<sim::MIDIServer> server;
    // Declared after the server it refers to, so it is also destroyed before it.
    std::unique_ptr<sim::MIDIApplication> app;
    std::vector<std::shared_ptr<sim::OrvexDevice>> m_devices;
    std::vector<IOUSBDevice*> m_nubs;

  private:
    std::filesystem::path m_root;
    std::vector<KVDevice*> m_streaming;
    int m_threads = 0;
    size_t m_handles = 0;
};
