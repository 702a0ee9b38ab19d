// Stage: MIDI round the device. An Audio Server process configures the
// product, a MIDI driver process connects to the MIDI block and attaches, the
// transport starts the way stream control starts it once the audio
// transfers are queued, and with the Orvex playing its MIDI input back, the
// MIDI driver's bytes (notes, running status with clock bytes, a long SysEx)
// go out in the vendor packets and come back as time-stamped input. The stage
// prints the packets the device saw, what came back and how long it took.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <mach/mach_time.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/OrvexClient.h>
#include <sim/OrvexMidiClient.h>
#include <sim/Task.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

std::string hex(const std::vector<uint8_t>& bytes, size_t max = 12) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, "%02X ", bytes[i]);
        s += b;
    }
    if (bytes.size() > max) s += "...";
    return s;
}

std::vector<uint8_t> message() {
    std::vector<uint8_t> m = {0x90, 0x3C, 0x40, 0xF8, 0x40, 0x40, 0xF8, 0x43, 0x40,  // running status, clock
                              0x80, 0x3C, 0x00, 0xF0};  // and a SysEx of 100 bytes
    for (int i = 0; i < 98; ++i) m.push_back(uint8_t((i * 5) & 0x7F));
    m.push_back(0xF7);
    return m;
}

struct RoundTrip {
    bool ok = false;
    size_t sent = 0, received = 0, elements = 0, packets = 0;
    double firstMs = 0, lastMs = 0;
};

// The MIDI driver's part: it polls its input ring every millisecond.
RoundTrip roundTrip(sim::OrvexMidiClient& midi, sim::OrvexDevice& orvex) {
    RoundTrip r;
    const std::vector<uint8_t> bytes = message();
    orvex.clearReceived(0x02);
    const uint64_t sentAt = mach_absolute_time();
    r.sent = midi.send(bytes);
    std::vector<MidiIOElement> got;
    for (int ms = 0; ms < 1000; ++ms) {
        for (const MidiIOElement& e : midi.receive()) got.push_back(e);
        if (sim::OrvexMidiClient::bytesOf(got).size() >= bytes.size()) break;
        sim::sleepFor(sim::kNsPerMs);
    }
    const std::vector<uint8_t> back = sim::OrvexMidiClient::bytesOf(got);
    r.received = back.size();
    r.elements = got.size();
    r.packets = orvex.received(0x02).size();
    r.ok = back == bytes;
    if (!got.empty()) {
        r.firstMs = double(sim::Clock::nsFromTicks(got.front().mHostTime - sentAt)) / 1e6;
        r.lastMs = double(sim::Clock::nsFromTicks(got.back().mHostTime - sentAt)) / 1e6;
    }
    orvexsim::say("   sent %zu bytes: %s\n", r.sent, hex(bytes).c_str());
    for (const sim::PacketRecord& p : orvex.received(0x02))
        orvexsim::say("     OUT packet %2zu bytes: %s\n", p.bytes.size(), hex(p.bytes, 16).c_str());
    orvexsim::say("   received %zu bytes in %zu elements, %s: %s\n", r.received, r.elements,
                  r.ok ? "unchanged and in order" : "NOT as sent", hex(back).c_str());
    orvexsim::say("   from send to receive: first element %.3f ms, last %.3f ms\n", r.firstMs, r.lastMs);
    return r;
}

}  // namespace

bool runMidiStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    bool ok = false;
    {
        sim::OrvexOptions options;
        orvexsim::PluggedOrvex plug(
            stage, options, "== plugging in the Tembra Orvex, its MIDI input playing back its MIDI output\n");
        if (!plug.loaded()) return false;
        sim::OrvexDevice* orvex = &plug.orvex();
        orvex->midi().setLoopback(true);
        KVDevice* device = plug.device();
        task_t audio = sim::createTask(88, "coreaudiod");
        task_t midiServer = sim::createTask(97, "MIDIServer");
        if (device) {
            {
                sim::TaskScope in(audio);
                auto found = sim::OrvexService::find();
                auto as = found ? sim::OrvexConnection::open(found->service(), sim::kOrvexAudioServerClient)
                                : nullptr;
                if (as) {
                    as->call(0, {}, nullptr, 0);
                    OSXDispatch configure = sim::orvexRequest(6);
                    const QsChannelSettings wanted{44100, 2, 24, 2, 24, 0};
                    std::memcpy(configure.payload, &wanted, sizeof wanted);
                    as->request(configure);
                    found->waitForStateChange(STC_NewConfig);
                    as->call(1, {}, nullptr, 0);
                }
            }
            orvexsim::say("   \"coreaudiod\" configured the device: %s\n",
                          device->mpDriverSM->cDriverConfigData.bIsConfigured ? "yes" : "NO");
            sim::TaskScope in(midiServer);
            auto found = sim::OrvexService::find();
            IOReturn status = kIOReturnError;
            auto midi = found ? sim::OrvexMidiClient::open(found->service(), &status) : nullptr;
            if (midi) status = midi->attach();
            orvexsim::say(
                "   \"MIDIServer\" connected and attached: 0x%08X; the block names %04X:%04X \"%s\"\n",
                unsigned(status), midi ? midi->block()->mVendorID : 0, midi ? midi->block()->mProductID : 0,
                midi ? midi->block()->mProductText : "");
            if (midi && status == kIOReturnSuccess) {
                // What stream control does once the audio transfers are queued.
                device->onStreamingStarted();
                orvexsim::say("   the transport runs: %d reads in flight, %d-byte packets\n",
                              device->mWQ.readsInFlight(), int(device->mWQ.packetLength()));
                const RoundTrip r = roundTrip(*midi, *orvex);
                device->onStreamingStopped();
                sim::sleepFor(5 * sim::kNsPerMs);
                ok = r.ok;
                char figures[160];
                std::snprintf(figures, sizeof figures,
                              "MIDI %zu bytes sent, %zu back %s in %zu packets, %.1f ms send to receive",
                              r.sent, r.received, r.ok ? "intact" : "WRONG", r.packets, r.lastMs);
                report.add(figures);
                midi->detach();
            }
        }
        sim::killTask(midiServer);
        sim::releaseTask(midiServer);
        sim::killTask(audio);
        sim::releaseTask(audio);
        plug.unplug();
    }
    return census.check("midi", report) && ok;
}
