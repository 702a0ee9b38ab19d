// Stage: loopback. The Orvex plays back on its input what it plays; an
// Audio Server client configures the product and writes a ramp into its
// output ring, a second process reads the device's input ring. The ramp goes
// out on isochronous OUT and comes back on bulk IN in bit-plane blocks at
// high speed (on isochronous IN at full speed). The stage compares every
// sample that comes back and measures the round trip.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/OrvexAudioClient.h>
#include <sim/OrvexClient.h>
#include <sim/Task.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

// Also the number of passes of the loop below, as each pass sleeps one millisecond.
constexpr int kRunMs = 3000;
// At 44100 Hz, 2048 frames are about 46 ms, so the player's one-millisecond rhythm leaves ample
// margin.
constexpr uint32_t kLead = 2048;  // frames the player writes ahead of the output position

}  // namespace

bool runLoopbackStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    bool ok = false;
    {
        sim::OrvexOptions options;
        options.audio.input = sim::InputSignal::Loopback;
        orvexsim::PluggedOrvex plug(stage, options,
                                    "== plugging in the Tembra Orvex, its input playing back its output\n");
        // Leaves before the tasks are created, so there is nothing to kill or release on this
        // path.
        if (!plug.loaded()) return false;
        sim::OrvexDevice* orvex = &plug.orvex();
        KVDevice* device = plug.device();
        task_t audio = sim::createTask(88, "coreaudiod");
        task_t recorder = sim::createTask(91, "Recorder");
        // Player and reader are declared outside the task scopes because they outlive them; each
        // is reset further down inside the scope of the task that opened it.
        std::unique_ptr<sim::OrvexRampPlayer> player;
        std::unique_ptr<sim::OrvexInputReader> reader;
        // This value stays, and is printed, when no device came up.
        IOReturn status = kIOReturnNoDevice;
        if (device) {
            {
                sim::TaskScope in(audio);
                auto found = sim::OrvexService::find();
                // The player has to exist before the configuration is sent, because the request
                // travels over the player's own connection.
                player = found ? sim::OrvexRampPlayer::start(found->service(), &status) : nullptr;
                if (player) {
                    OSXDispatch configure = sim::orvexRequest(6);
                    const QsChannelSettings wanted{44100, 2, 24, 2, 24, 0};
                    // The settings go into the request as raw bytes, so the field order and layout
                    // of QsChannelSettings are part of the interface.
                    std::memcpy(configure.payload, &wanted, sizeof wanted);
                    status = player->connection().request(configure);
                }
            }
            {
                sim::TaskScope in(recorder);
                auto found = sim::OrvexService::find();
                // The reader gets its own status so that opening it well cannot hide an earlier
                // failure of the player or the request; the first error is the one kept.
                IOReturn readerStatus = kIOReturnNoDevice;
                reader = found ? sim::OrvexInputReader::open(found->service(), &readerStatus) : nullptr;
                if (status == kIOReturnSuccess) status = readerStatus;
            }
        }
        // Read after the configure request, which is expected to have started the stream; without
        // a running stream the ramp is not attempted.
        const bool streaming = device && device->m_bStreamingStarted;
        orvexsim::say(
            "   \"coreaudiod\" configured and attached, \"Recorder\" mapped the input ring: 0x%08X\n",
            unsigned(status));
        if (status == kIOReturnSuccess && player && reader && streaming) {
            // The rate comes from the device's settings rather than from the request, so the
            // latency and the pass limit follow what is in force.
            const uint32_t rate = device->getCurrentSettings()->iFrequency;
            orvexsim::say("   output: isochronous; input: %s; %u Hz, a ramp %u frames ahead for %d ms\n",
                          device->m_pcBulkInPipe ? "bulk IN, bit-plane blocks" : "isochronous",
                          unsigned(rate), kLead, kRunMs);
            sim::OrvexLoopbackCheck check;
            uint64_t overruns = 0;
            std::vector<int32_t> frames;
            for (int ms = 0; ms < kRunMs; ++ms) {
                {
                    sim::TaskScope in(audio);
                    player->pump(kLead);
                }
                sim::sleepFor(sim::kNsPerMs);
                // The buffer is reused, and clearing it keeps frames of the previous millisecond
                // from being compared twice.
                frames.clear();
                uint32_t position = 0;
                // A failed read is counted as an overrun and reported, but does not by itself fail
                // the stage.
                if (!reader->read(frames, &position)) ++overruns;
                const uint32_t channels = reader->channels();
                // Frames are interleaved, so the sample count is divided by the channels: 88
                // samples of 2 channels are 44 frames. The test avoids a division by zero.
                if (channels) check.take(frames.data(), frames.size() / channels, channels, position);
            }
            const int64_t latency = check.latencyFrames(*player);
            // Frames to milliseconds: 441 frames at 44100 Hz give 10 ms.
            const double latencyMs = double(latency) * 1000.0 / double(rate);
            // Taken before streaming is stopped, so the underruns and overruns shown belong to the
            // run itself.
            const sim::OrvexOutputStats out = orvex->audio().outputStats();
            orvexsim::say(
                "   the player wrote %llu frames from output position %u; the ramp came back at "
                "input position %u\n",
                static_cast<unsigned long long>(player->framesWritten()), player->firstPosition(),
                check.firstPosition());
            orvexsim::say(
                "   samples compared %llu, errors %llu, noise before the ramp %llu, reader overruns %llu\n",
                static_cast<unsigned long long>(check.compared()),
                static_cast<unsigned long long>(check.errors()),
                static_cast<unsigned long long>(check.noise()), static_cast<unsigned long long>(overruns));
            orvexsim::say(
                "   round-trip latency %lld frames (%.2f ms); device underruns %llu, overruns %llu\n",
                static_cast<long long>(latency), latencyMs, static_cast<unsigned long long>(out.underruns),
                static_cast<unsigned long long>(out.overruns));
            // Zero errors would also hold if nothing had been compared, hence the other two
            // conditions: the ramp must have been heard, and at 44100 Hz at least 44101 samples
            // compared. Latency, underruns and overruns are reported without being judged.
            ok = check.heard() && check.errors() == 0 && check.compared() > uint64_t(rate);
            char figures[200];
            std::snprintf(figures, sizeof figures,
                          "%llu samples compared, %llu errors, round trip %lld frames (%.1f ms)",
                          static_cast<unsigned long long>(check.compared()),
                          static_cast<unsigned long long>(check.errors()), static_cast<long long>(latency),
                          latencyMs);
            report.add(figures);
            // The stream is stopped while both clients are still attached; they are released after
            // it.
            device->stopStreaming(true);
        } else {
            orvexsim::say("== the loopback did not start\n");
        }
        {
            // Dropped in the recorder's own task, before that task is killed; the player below
            // follows the same order.
            sim::TaskScope in(recorder);
            reader.reset();
        }
        {
            sim::TaskScope in(audio);
            player.reset();
        }
        sim::killTask(recorder);
        sim::releaseTask(recorder);
        sim::killTask(audio);
        sim::releaseTask(audio);
        // Comes after both tasks are gone and before the census is checked outside the block.
        plug.unplug();
    }
    return census.check("loopback", report) && ok;
}
