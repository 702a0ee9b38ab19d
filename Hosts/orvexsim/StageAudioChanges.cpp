// Stage: configuration changes while the Audio Server plug-in streams. The
// audio server plays a tone through the Orvex (looped back into its input)
// and keeps playing while, one after another, a client writes the current
// sample rate again, a client writes the physical format, the machine
// sleeps and wakes (while a process runs the HAL plug-in, which recovers the
// stream), and a HAL plug-in's process configures the device. Each change
// goes from the plug-in to the host as a request; the host holds its IO
// thread, stops IO, lets the plug-in perform the change, starts IO again and
// reads the device's formats, rate, latencies and safety offsets afresh. The
// stage shows each step and checks that the tone flows again bit for bit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <KVDevice.h>
#include <libkern/version.h>
#include <sim/AudioServer.h>
#include <sim/AudioServerIO.h>
#include <sim/AudioServerSteps.h>
#include <sim/Clock.h>
#include <sim/PlugIns.h>
#include <sim/ProcessLog.h>
#include <sim/SystemPower.h>

#include "Stage.h"

namespace {

constexpr double kPlaySeconds = 1.5;

// What the kernel runs now.
std::string kernelSettings(orvexsim::PluggedOrvex& plugged) {
    KVDevice* device = plugged.device();
    const QsChannelSettings* s = device ? device->getCurrentSettings() : nullptr;
    if (!s) return "no settings";
    char line[120];
    std::snprintf(line, sizeof line, "%u Hz, %u in at %u bits, %u out at %u bits", unsigned(s->iFrequency),
                  unsigned(s->iInChannels), unsigned(s->iInResolution), unsigned(s->iOutChannels),
                  unsigned(s->iOutResolution));
    return line;
}

// The streams of the device, input first.
std::vector<AudioObjectID> streamsOf(sim::AudioServer& server, AudioObjectID device) {
    return server.run([&] { return server.walker().readIDs(device, kAudioDevicePropertyStreams); });
}

}  // namespace

bool runAudioChangesStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    // The server's reads of the device icon show it on standard error.
    sim::captureStandardError();
    const int darwin = version_major;
    if (darwin < 13) sim::setKernelMajorVersion(13);
    bool ok = true;
    auto check = [&](bool good, const char* what) {
        if (!good) orvexsim::say("   !! %s\n", what);
        ok = good && ok;
        return good;
    };
    const auto say = [](const std::string& line) { orvexsim::sayText(line + "\n"); };
    const std::string bundle =
        sim::installBundle(ORVEX_PLUGINS_DIR "/Tembra_Orvex.driver", sim::AudioServer::kPlugInFolder);
    if (bundle.empty()) {
        orvexsim::say("== not ready: the plug-in is not installed\n");
        sim::setKernelMajorVersion(darwin);
        return false;
    }
    int steps = 0, flowing = 0;
    {
        orvexsim::PluggedOrvex plugged(
            stage, {}, "== the Tembra Orvex is plugged in and plays its output back into its input\n");
        if (check(plugged.loaded() && plugged.service(), "no service started")) {
            plugged.orvex().audio().setInputSignal(sim::InputSignal::Loopback);
            sim::SystemPower::setResponseTimeout(30'000'000'000ull);
            sim::AudioServer server;
            if (check(server.load(bundle), "the plug-in did not load")) {
                check(server.initialize() == 0, "Initialize failed");
                server.settle();
                const std::vector<AudioObjectID> devices = server.deviceList();
                const std::vector<AudioObjectID> streams =
                    devices.empty() ? std::vector<AudioObjectID>{} : streamsOf(server, devices[0]);
                if (check(devices.size() == 1 && streams.size() == 2,
                          "the plug-in has no device with streams")) {
                    const AudioObjectID device = devices[0], output = streams[1];
                    sim::ToneClient tone;
                    const sim::IOReport started = server.startIOThread(device, tone);
                    orvexsim::say("   device %u streams: %s\n", unsigned(device),
                                  sim::describeFigures(started).c_str());
                    if (check(started.startStatus == 0, "the device did not start")) {
                        sim::sleepFor(uint64_t(kPlaySeconds * 1e9));
                        orvexsim::say("   an application plays a tone: %s\n",
                                      sim::describeTone(tone.analyse()).c_str());
                        const auto step = [&](const char* title, bool wantChange,
                                              const std::function<void()>& ask) {
                            orvexsim::say("-- %s\n", title);
                            const sim::StepOutcome o =
                                sim::runChangeStep(server, device, tone, kPlaySeconds, ask, say);
                            ++steps;
                            const bool asExpected = (o.changes > 0) == wantChange && o.allPerformed;
                            check(asExpected,
                                  wantChange ? "no change was performed" : "a change was asked for");
                            orvexsim::say("   the kernel runs: %s\n", kernelSettings(plugged).c_str());
                            if (check(o.tone.bitExact(), "the tone does not flow again bit for bit"))
                                ++flowing;
                        };
                        step("a client writes the current sample rate again", false, [&] {
                            orvexsim::say("   'nsrt' %.0f Hz: status %d\n", started.rate,
                                          int(server.setNominalSampleRate(device, started.rate)));
                        });
                        step(
                            "a client writes the output stream's physical format (24 bits, the product's "
                            "one)",
                            true, [&] {
                                AudioStreamBasicDescription f = server.physicalFormat(output);
                                // The USB side's 24 bits: the one format the product has.
                                f.mBitsPerChannel = 24;
                                orvexsim::say(
                                    "   the kernel runs %s; 'pft ' %u channels of %u bits: status %d\n",
                                    kernelSettings(plugged).c_str(), unsigned(f.mChannelsPerFrame),
                                    unsigned(f.mBitsPerChannel), int(server.setPhysicalFormat(output, f)));
                            });
                        const sim::KernelState kernel = [&] { return kernelSettings(plugged); };
                        const std::string hal = sim::installBundle(
                            ORVEX_PLUGINS_DIR "/TembraOrvexAudioHAL.plugin", sim::AudioServer::kPlugInFolder);
                        step("the machine sleeps and wakes while a HAL plug-in's process runs", true, [&] {
                            check(sim::sleepAndWake(hal, 4712, say, kernel), "the HAL plug-in did not load");
                        });
                        step("another process (a HAL plug-in's) configures the device", true, [&] {
                            sim::configureAsHALProcess(4711, QsChannelSettings{44100, 2, 24, 2, 24, 0}, say,
                                                       kernel);
                        });
                        const sim::IOReport r = server.stopIOThread(device);
                        orvexsim::say("   %llu IO cycles, %llu new timelines\n",
                                      static_cast<unsigned long long>(r.cycles),
                                      static_cast<unsigned long long>(r.resyncs));
                    }
                }
                server.end();
            }
        }
    }
    report.add(std::to_string(steps) + " changes while streaming, the tone back bit-exact after " +
               std::to_string(flowing));
    sim::setKernelMajorVersion(darwin);
    return census.check("audio-config", report) && ok;
}
