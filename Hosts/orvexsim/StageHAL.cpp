// Stage: the HAL plug-in in a CoreAudio client process. With the Orvex
// plugged in and not configured, a "SystemUIServer" process loads
// TembraOrvexAudioHAL.plugin through CFPlugIn as the audio hardware layer
// does, asks for its newest interface and initializes it: the plug-in tells
// which host it runs in, finds the kernel extension's service, opens its
// connection, wins the configuration election (the system UI server is a
// candidate), configures the device and announces it with the object IDs it
// claimed. Unplugging the Orvex ends the device; Teardown and Release leave
// nothing behind.
#include <cstdlib>
#include <string>

#include <DriverSM.h>
#include <KVDevice.h>
#include <sim/Clock.h>
#include <sim/CoreAudioClient.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/PlugIns.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

// The client type the plug-in chose, as its log names it.
int clientType(const std::vector<sim::LogLine>& log) {
    // The whole line has to match here, unlike logged(), which finds its text anywhere in a line.
    // Without that line the answer is 17, which the stage's check for 10 then rejects.
    for (const sim::LogLine& l : log)
        if (l.text == "HAL: SystemUIServer DETECTED") return 10;
    return 17;
}

bool logged(const std::vector<sim::LogLine>& log, const char* text) {
    for (const sim::LogLine& l : log)
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

// The number after a trace label in the last line that has it, or -1.
long tracedNumber(const std::vector<sim::LogLine>& log, const std::string& label) {
    // Each later match overwrites the value, so the last line with the label counts: "new frame
    // size 512" followed by "new frame size 256" gives 256. A label with no digits after it gives
    // 0, not -1.
    long value = -1;
    for (const sim::LogLine& l : log) {
        const size_t at = l.text.find(label);
        if (at != std::string::npos) value = std::strtol(l.text.c_str() + at + label.size(), nullptr, 10);
    }
    return value;
}

// What follows a text in the first line that begins with it.
std::string after(const std::vector<sim::LogLine>& log, const std::string& text) {
    // rfind with position 0 can match only at the start of a line, so this is a prefix test. No
    // match gives an empty string, the same as a line that ends right after the text.
    for (const sim::LogLine& l : log)
        if (l.text.rfind(text, 0) == 0) return l.text.substr(text.size());
    return "";
}

}  // namespace

bool runHALStage(const orvexsim::StageOptions& options, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    // Both counts are taken before the bundle is loaded and compared after the process has ended,
    // so the difference is what the stage left.
    const long cfBefore = sim::liveCFObjects();
    const size_t namesBefore = sim::liveIOKitHandles();
    bool ok = true;
    // Failures add up: ok never turns true again, and later steps can still run. The result is
    // handed back so that a step the rest depends on can leave the stage at once.
    auto check = [&](bool good, const char* what) {
        if (!good) orvexsim::say("   !! %s\n", what);
        ok = ok && good;
        return good;
    };

    int devices = 0, claimed = 0;
    long references = -1;
    {
        // When this block closes, the client is destroyed and then the plug, in reverse order of
        // their declaration, before the leftovers are counted.
        orvexsim::PluggedOrvex plug(options, sim::OrvexOptions{}, "== plugging in the Tembra Orvex\n");
        if (!plug.loaded()) return false;
        if (!check(plug.device() != nullptr, "the service did not start")) return false;
        const std::string bundle = sim::installBundle(ORVEX_PLUGINS_DIR "/TembraOrvexAudioHAL.plugin",
                                                      "/Library/Audio/Plug-Ins/HAL");
        if (!check(!bundle.empty(), "the HAL plug-in could not be installed")) return false;
        // This points at the driver's own block, so the same pointer shows the new settings once
        // the plug-in has configured the device. It is read only before unplug().
        const DriverSM* block = plug.device()->mpDriverSM;
        orvexsim::say("   the device is %s\n",
                      block && block->cDriverConfigData.bIsConfigured ? "configured" : "not configured");

        sim::CoreAudioClient client(512, "SystemUIServer");
        orvexsim::say("== process 512 \"SystemUIServer\" loads %s\n", bundle.c_str());
        // Recording starts from an empty list and covers start() alone, so the count below holds
        // nothing sent before or after it.
        sim::clearConnectionCalls();
        sim::recordConnectionCalls(true);
        const uint64_t loading = sim::Clock::now();
        const bool started = client.start(bundle);
        sim::recordConnectionCalls(false);
        if (!check(started, "the plug-in did not load")) {
            orvexsim::say("   %s\n", client.error().c_str());
            return false;
        }
        const auto log = client.process().log();
        int configureRequests = 0;
        // The first four input bytes are tested as a little-endian 1: a call starting 01 00 00 00
        // counts as a configuration request, one starting 01 01 00 00 does not. The size test
        // comes first because a shorter input has no four bytes to look at.
        for (const sim::ConnectionCall& c : sim::connectionCalls(client.task()))
            if (c.structIn.size() >= 4 && c.structIn[0] == 1 && c.structIn[1] == 0 && c.structIn[2] == 0 &&
                c.structIn[3] == 0)
                ++configureRequests;
        sim::clearConnectionCalls();
        orvexsim::say("   the plug-in's factory: %s; Initialize answered %d\n",
                      logged(log, "CreateAudio: CurrentprocessName is SystemUIServer")
                          ? "made the plug-in object"
                          : "refused",
                      int(client.initializeStatus()));
        orvexsim::say("   client type %d (\"SystemUIServer DETECTED\")\n", clientType(log));
        check(clientType(log) == 10, "not taken for the system UI server");
        // "claimed" also tells the streams apart. The device ID makes it 1, so the next stream is
        // printed as the input; that makes it 2, and the one after is printed as the output. The
        // labels therefore depend on the claims coming in this order.
        for (const sim::HALHostCall& c : client.calls()) {
            if (c.kind == sim::HALHostCall::Kind::ClaimDeviceID) {
                orvexsim::say("   claimed device ID %u\n", c.device);
                ++claimed;
            } else if (c.kind == sim::HALHostCall::Kind::ClaimStreamID) {
                orvexsim::say("   claimed stream ID %u (%s)\n", c.objects.empty() ? 0 : c.objects[0],
                              claimed == 1 ? "input" : "output");
                ++claimed;
            } else if (c.kind == sim::HALHostCall::Kind::DevicesCreated) {
                orvexsim::say("   AudioHardwareDevicesCreated: %d\n", int(c.status));
            } else if (c.kind == sim::HALHostCall::Kind::StreamsCreated) {
                orvexsim::say("   AudioHardwareStreamsCreated: %d\n", int(c.status));
            }
        }
        devices = int(client.devices().size());
        check(devices == 1 && claimed == 3, "the device was not announced with three IDs");
        // A log without this trace line gives -1 and so counts as not elected.
        const bool elected = tracedNumber(log, "Req_SetMixerMode bSelfConfigure ") == 1;
        orvexsim::say(
            "   elected to configure: %s; configuration requests sent: %d (in %.1f s of machine time)\n",
            elected ? "yes" : "no", configureRequests, double(sim::Clock::now() - loading) / 1e9);
        check(elected && configureRequests == 1, "the process did not configure the device once");
        // A copy, so that the printed line and the check after it judge the same values.
        const QsChannelSettings s = block->mCurrentSettings;
        orvexsim::say(
            "   the kernel's settings: configured %u, %u Hz, in %u x %u bits, out %u x %u bits, "
            "election counter %d\n",
            block->cDriverConfigData.bIsConfigured, s.iFrequency, s.iInChannels, s.iInResolution,
            s.iOutChannels, s.iOutResolution, int(block->cDriverConfigData.bIsConfiguring));
        // Being configured is not enough: the election counter also has to be back at 0.
        check(block->cDriverConfigData.bIsConfigured == 1 && s.iFrequency == 44100 && s.iInResolution == 24 &&
                  s.iOutResolution == 24 && block->cDriverConfigData.bIsConfiguring == 0,
              "not configured at 44100 Hz and 24 bits");
        orvexsim::say("   names: vendor \"%s\", device \"%s\", UID \"%s\"\n", block->mVendorText,
                      block->mDeviceName, after(log, "UID= ").c_str());
        const long frames = tracedNumber(log, "new frame size ");
        orvexsim::say("   frame size %ld\n", frames);
        check(frames == 256, "the frame size is not 256");

        // Emptied so that the loop after the unplugging sees only the calls that followed it.
        client.clearCalls();
        plug.unplug();
        // The kernel stops the stream (about 150 ms), the plug-in recovers the
        // broken stream on its main run loop (100 ms), the IO thread ends.
        sim::Clock::advance(500 * sim::kNsPerMs);
        int died = 0;
        for (const sim::HALHostCall& c : client.calls())
            if (c.kind == sim::HALHostCall::Kind::DevicesDied ||
                c.kind == sim::HALHostCall::Kind::StreamsDied) {
                orvexsim::say("   %s on the %s thread\n", sim::kindName(c.kind),
                              c.onMainThread ? "main" : "other");
                ++died;
            }
        // Two calls are expected, and the client's own device list has to be empty as well.
        check(died == 2 && client.devices().empty(), "the device's end was not announced");

        const uint64_t before = sim::Clock::now();
        // The count of references still held on the plug-in object; anything but 0 fails the
        // stage.
        references = client.stop();
        orvexsim::say("   Teardown and Release: %ld references left, after %.1f s of machine time\n",
                      references, double(sim::Clock::now() - before) / 1e9);
        check(references == 0, "the plug-in object is still referenced");
        client.end();
    }
    sim::Clock::settle();
    const long cfLeft = sim::liveCFObjects() - cfBefore;
    // Both counts are cast before the subtraction: in size_t a count that fell would wrap to a
    // huge number instead of showing as negative.
    const long namesLeft = long(sim::liveIOKitHandles()) - long(namesBefore);
    orvexsim::say("   the process ended: %d bundle copies, %ld CF objects and %ld IOKit names left\n",
                  sim::loadedBundleCopies(), cfLeft, namesLeft);
    check(sim::loadedBundleCopies() == 0 && cfLeft == 0 && namesLeft == 0, "something was left behind");
    report.add(std::to_string(devices) + " device announced with " + std::to_string(claimed) + " IDs");
    report.add("client type 10, elected, configured 44100 Hz / 24 bits, frame size 256");
    report.add("Release " + std::to_string(references));
    return census.check("hal", report) && ok;
}
