// Stage: sound through the Audio Server plug-in. The audio server process
// "coreaudiod" loads the plug-in, which activates the Orvex (configuring it
// when nobody has); an application of the server then plays a tone into the
// device through the server's IO thread, the plug-in's output ring, the
// kernel extension's mixer and the USB output, while the Orvex loops what it
// plays back into its input, which returns through the kernel extension's
// input ring and the plug-in into the application's recording. The tone
// must come back bit for bit after a constant delay; the stage shows that
// delay beside the latencies and safety offsets the device reports.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libkern/version.h>
#include <sim/AudioServer.h>
#include <sim/AudioServerIO.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/PlugIns.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

constexpr double kSeconds = 3.0;
constexpr int64_t kWriteAhead = 500;  // the plug-in's M after activation

// Clock periods between the first frame the device sent and the first it
// played: the kernel counts both ring positions from its stream's start, so
// this goes into the delay the server sees.
int64_t headStart(const sim::OrvexDevice& orvex) {
    const std::vector<sim::OrvexOutputPacket> packets = orvex.audio().outputPackets();
    if (packets.empty()) return 0;
    return int64_t(orvex.audio().clockPosition(packets.front().timeNs)) -
           int64_t(orvex.audio().inputStats().streamStart);
}

// The server's IO thread runs the device while an application plays a tone
// and records; the figures go to the console and the report.
template <class Check>
void playTone(sim::AudioServer& server, AudioObjectID device, const sim::OrvexDevice& orvex, Check& check,
              orvexsim::StageReport& report) {
    sim::ToneClient tone;
    const sim::IOReport started = server.startIOThread(device, tone);
    orvexsim::say("   device %u at %.0f Hz, %u in / %u out, buffer %u frames: StartIO %d\n", unsigned(device),
                  started.rate, unsigned(started.inputChannels), unsigned(started.outputChannels),
                  unsigned(started.bufferFrames), int(started.startStatus));
    if (!check(started.startStatus == 0, "the device did not start")) return;
    orvexsim::say("   an application plays a %.0f Hz tone for %.0f s while it records\n",
                  tone.options().frequency, kSeconds);
    sim::sleepFor(uint64_t(kSeconds * 1e9));
    const sim::IOReport r = server.stopIOThread(device);
    const UInt32 sum = r.inputLatency + r.outputLatency + r.inputSafetyOffset + r.outputSafetyOffset;
    const sim::ToneClient::Analysis a = tone.analyse();
    orvexsim::say("   %llu IO cycles, %llu zero time stamps, measured rate %.2f Hz\n",
                  static_cast<unsigned long long>(r.cycles),
                  static_cast<unsigned long long>(r.zeroTimeStamps), r.measuredRate);
    orvexsim::say("   reported: latency in %u + out %u, safety in %u + out %u = %u frames\n",
                  unsigned(r.inputLatency), unsigned(r.outputLatency), unsigned(r.inputSafetyOffset),
                  unsigned(r.outputSafetyOffset), unsigned(sum));
    if (!check(a.heard, "the tone did not come back")) return;
    const int64_t head = headStart(orvex);
    const int64_t expected = int64_t(sum) + head;
    orvexsim::say("   the tone came back after %lld frames, %s over %llu frames\n",
                  static_cast<long long>(a.delay), a.bitExact() ? "bit-exact" : "NOT bit-exact",
                  static_cast<unsigned long long>(a.compared));
    orvexsim::say(
        "   the device's input ran %lld frames ahead of its output: reported %u + %lld = %lld, %+lld from "
        "the "
        "delay (within the write-ahead of %lld: %s)\n",
        static_cast<long long>(head), unsigned(sum), static_cast<long long>(head),
        static_cast<long long>(expected), static_cast<long long>(a.delay - expected),
        static_cast<long long>(kWriteAhead), std::llabs(a.delay - expected) <= kWriteAhead ? "yes" : "NO");
    check(a.bitExact(), "the tone did not come back bit for bit");
    check(std::llabs(a.delay - expected) <= kWriteAhead,
          "the delay is not the reported figures plus the head start");
    report.add("tone back after " + std::to_string(a.delay) + " frames (reported " + std::to_string(sum) +
               " + head start " + std::to_string(head) + ")" +
               (a.bitExact() ? ", bit-exact" : ", NOT bit-exact"));
}

}  // namespace

bool runAudioIOStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    const int darwin = version_major;
    if (darwin < 13) sim::setKernelMajorVersion(13);
    bool ok = true;
    auto check = [&](bool good, const char* what) {
        if (!good) orvexsim::say("   !! %s\n", what);
        ok = good && ok;
        return good;
    };
    const std::string bundle =
        sim::installBundle(ORVEX_PLUGINS_DIR "/Tembra_Orvex.driver", sim::AudioServer::kPlugInFolder);
    if (bundle.empty()) {
        orvexsim::say("== not ready: the plug-in is not installed\n");
        sim::setKernelMajorVersion(darwin);
        return false;
    }
    {
        orvexsim::PluggedOrvex plugged(
            stage, {},
            stage.fullSpeed
                ? "== the Tembra Orvex is plugged in (full speed) and plays its output back into its input\n"
                : "== the Tembra Orvex is plugged in (high speed) and plays its output back into its "
                  "input\n");
        if (check(plugged.loaded() && plugged.service(), "no service started")) {
            plugged.orvex().audio().setInputSignal(sim::InputSignal::Loopback);
            sim::AudioServer server;
            if (check(server.load(bundle), "the plug-in did not load")) {
                check(server.initialize() == 0, "Initialize failed");
                check(server.settle(), "the queues did not run dry");
                const std::vector<AudioObjectID> devices = server.deviceList();
                check(devices.size() == 1, "the plug-in has no device");
                if (!devices.empty()) playTone(server, devices[0], plugged.orvex(), check, report);
                server.end();
            }
        }
    }
    sim::setKernelMajorVersion(darwin);
    return census.check("audio-io", report) && ok;
}
