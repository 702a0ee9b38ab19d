// Stage: a test tone played through the device. An Audio Server process
// configures the product (which starts the stream), attaches its output
// ring and, like a client's IO cycle, keeps writing a 1 kHz tone at -6 dBFS
// ahead of the output position the kernel shows it, for one second. The
// stage prints what the device received: frames, their peak level and
// frequency, underruns, and the peak the driver's meter kept.
#include <algorithm>
#include <cmath>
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
#include <sim/OrvexClient.h>
#include <sim/Task.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

constexpr double kToneHz = 1000.0;
// 20 * log10(0.5) is -6.02, the figure that the pass condition at the end expects.
constexpr double kToneLevel = 0.5;  // of full scale: -6 dBFS
// About 23 ms at 44100 Hz, against a writer that wakes once a millisecond.
constexpr uint32_t kAheadFrames = 1024;
constexpr int kPlayMs = 1000;

// The phase comes from the absolute frame position, not from a running counter, so blocks written
// in different passes join without a jump. 8388607 is the largest 24-bit sample, which puts the
// tone's peak near 4194304. One cycle at 44100 Hz is 44.1 frames.
int32_t tone(uint32_t position, uint32_t rate) {
    const double phase = 2.0 * M_PI * kToneHz * double(position) / double(rate);
    return int32_t(std::lround(std::sin(phase) * kToneLevel * 8388607.0));
}

// Takes a 24-bit peak: 4194304 gives -6.02. Silence has no logarithm, so zero and below give -999
// as a marker.
double dBFS(int64_t peak) {
    return peak > 0 ? 20.0 * std::log10(double(peak) / 8388607.0) : -999.0;
}

// The zeros are results too: hz stays 0 when fewer than two rising crossings were found, and that
// fails the frequency test.
struct Heard {
    uint64_t frames = 0;
    int64_t peak = 0;
    double hz = 0;
};

// The device's record of the frames it received, channel 0: peak and the
// frequency from its rising zero crossings.
Heard listen(const sim::OrvexDevice& orvex, uint32_t rate) {
    Heard h;
    const sim::OrvexReceivedFrames got = orvex.audio().receivedFrames();
    // The frame count is taken from the device's statistics, while peak and frequency come from
    // the recorded frames; the two need not cover the same number.
    h.frames = orvex.audio().outputStats().framesReceived;
    size_t crossings = 0, firstCrossing = 0, lastCrossing = 0;
    for (size_t f = 0; f < got.frames(); ++f) {
        const int32_t v = got.at(f, 0);
        // Widened to 64 bits before abs, because the absolute value of the smallest 32-bit integer
        // does not fit in 32 bits.
        h.peak = std::max<int64_t>(h.peak, std::abs(int64_t(v)));
        // A rising crossing is a step from below zero to zero or above. The test f > 0 comes first
        // so that f - 1 cannot wrap on the first frame.
        if (f > 0 && got.at(f - 1, 0) < 0 && v >= 0) {
            if (crossings++ == 0) firstCrossing = f;
            lastCrossing = f;
        }
    }
    // Crossings enclose one period fewer than their number: 11 crossings from frame 0 to frame 441
    // at 44100 Hz give 10 * 44100 / 441 = 1000 Hz. Using the whole span spreads the one-frame
    // error of each end over many periods.
    if (crossings > 1) h.hz = double(crossings - 1) * rate / double(lastCrossing - firstCrossing);
    return h;
}

}  // namespace

bool runPlaybackStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    bool ok = false;
    {
        sim::OrvexOptions options;
        orvexsim::PluggedOrvex plug(stage, options, "== plugging in the Tembra Orvex\n");
        if (!plug.loaded()) return false;
        sim::OrvexDevice* orvex = &plug.orvex();
        KVDevice* device = plug.device();
        task_t audio = sim::createTask(88, "coreaudiod");
        // The client's calls run in its process; what the stage prints, outside it.
        auto inClient = [audio](auto&& body) {
            sim::TaskScope in(audio);
            body();
        };
        // Service and connection are kept out here because several inClient calls use them; the
        // last of those calls closes them.
        std::unique_ptr<sim::OrvexService> found;
        std::unique_ptr<sim::OrvexConnection> as;
        void* view = nullptr;
        IOReturn status = kIOReturnNoDevice;
        // Remains empty if the attach call is not reached, which the message below prints as slot
        // -1.
        std::vector<uint64_t> slot;
        if (device) {
            inClient([&] {
                found = sim::OrvexService::find();
                as = found ? sim::OrvexConnection::open(found->service(), sim::kOrvexAudioServerClient)
                           : nullptr;
                status = as ? as->call(0, {}, nullptr, 0) : kIOReturnNoDevice;
                // From here each step runs only if the one before succeeded, so status ends up
                // holding the first failure.
                if (status == kIOReturnSuccess) status = as->map(sim::kOrvexASOutputRing, &view);
                if (status == kIOReturnSuccess) {
                    OSXDispatch configure = sim::orvexRequest(6);
                    const QsChannelSettings wanted{44100, 2, 24, 2, 24, 0};
                    std::memcpy(configure.payload, &wanted, sizeof wanted);
                    status = as->request(configure);
                }
                if (status == kIOReturnSuccess) status = as->call(2, {512}, &slot, 1);
            });
            // A copy of the settings in force after the request; the tone's rate and the pass
            // limits are derived from it.
            const QsChannelSettings s = *device->getCurrentSettings();
            orvexsim::say(
                "   \"coreaudiod\" configured %u Hz, %u outputs at %u bits and attached slot %lld: 0x%08X\n",
                unsigned(s.iFrequency), unsigned(s.iOutChannels), unsigned(s.iOutResolution),
                slot.empty() ? -1ll : static_cast<long long>(slot[0]), unsigned(status));
            auto* ring = static_cast<AudioSM*>(view);
            // A good status alone is not enough: the ring must be mapped and the device must have
            // started streaming.
            if (status == kIOReturnSuccess && ring && device->m_bStreamingStarted) {
                const uint32_t rate = s.iFrequency;
                orvexsim::say(
                    "   playing a %.0f Hz tone at %.1f dBFS for %d ms, %u frames ahead of the device\n",
                    kToneHz, dBFS(int64_t(kToneLevel * 8388607.0)), kPlayMs, kAheadFrames);
                int32_t meter = 0;
                inClient([&] {
                    // The client's IO cycle: once a millisecond, the frames up
                    // to the output position plus its lead.
                    const AudioSMShape shape = ring->shape();
                    std::vector<int32_t> frames;
                    uint32_t written = 0;
                    bool started = false;
                    for (int ms = 0; ms < kPlayMs; ++ms) {
                        // Nothing is written until the ring shows the client as running. Writing
                        // then begins at the output position of that moment, not at frame 0.
                        if (!started && ring->mClientState == kAudioSMClientRunning) {
                            started = true;
                            written = ring->mOutputPosition;
                        }
                        if (started) {
                            // Tops the lead up to 1024 frames: with the output at 10000 and 10980
                            // frames written, n is 44. Unsigned arithmetic keeps this right when
                            // the position wraps.
                            const uint32_t n = ring->mOutputPosition + kAheadFrames - written;
                            // If the writer is already beyond its lead, the subtraction wraps to a
                            // huge n, and the upper bound rejects it. The same bound skips a gap
                            // of more than half the ring.
                            if (n > 0 && n <= shape.frames / 2) {
                                frames.assign(size_t(n) * shape.channels, 0);
                                // Every channel gets the same tone, interleaved by frame; listen()
                                // measures channel 0.
                                for (uint32_t f = 0; f < n; ++f)
                                    for (uint32_t ch = 0; ch < shape.channels; ++ch)
                                        frames[size_t(f) * shape.channels + ch] = tone(written + f, rate);
                                ring->writeFramesAtPos(frames.data(), n, written, 0, audioInt32CopySet);
                                // Advances only after a write, so a skipped pass leaves its frames
                                // to be covered by a later one.
                                written += n;
                            }
                        }
                        sim::sleepFor(sim::kNsPerMs);
                    }
                    // What the driver's meter kept: control code 49's peaks.
                    auto ctrl = sim::OrvexConnection::open(found->service(), sim::kOrvexControlClient);
                    QS_Dispatch peaks = sim::orvexControl(49);
                    // The shift brings a 32-bit peak to the 24-bit scale of dBFS: 0x40000000
                    // becomes 4194304, or -6.02 dBFS. If the request fails, meter stays 0 and
                    // prints as -999.
                    if (ctrl && ctrl->control(peaks) == kIOReturnSuccess)
                        meter = int32_t(sim::controlWord(peaks, 4)) >> 8;
                    // Closed here so that the control connection goes away inside the client's
                    // process, like the others.
                    ctrl.reset();
                    as->call(3, {}, nullptr, 0);  // stop hardware: detach
                    // Lets the transfers settle after the detach, before the device's record and
                    // statistics are read.
                    sim::sleepFor(30 * sim::kNsPerMs);
                });
                const Heard heard = listen(*orvex, rate);
                const sim::OrvexOutputStats stats = orvex->audio().outputStats();
                orvexsim::say("   the device received %llu frames in %llu packets and played %llu\n",
                              static_cast<unsigned long long>(heard.frames),
                              static_cast<unsigned long long>(stats.packets),
                              static_cast<unsigned long long>(stats.framesPlayed));
                orvexsim::say("   received peak %.2f dBFS, tone %.1f Hz; the driver's meter says %.2f dBFS\n",
                              dBFS(heard.peak), heard.hz, dBFS(meter));
                orvexsim::say("   underruns %llu (%llu frames), overruns %llu, broken packets %llu\n",
                              static_cast<unsigned long long>(stats.underruns),
                              static_cast<unsigned long long>(stats.underrunFrames),
                              static_cast<unsigned long long>(stats.overruns),
                              static_cast<unsigned long long>(stats.partialPackets));
                // Passes with more than half a second of frames (over 22050 at 44100 Hz), a peak
                // within 0.1 dB of -6.02, a tone within 5 Hz of 1000 and no partial packets.
                // Underruns, overruns and the driver's meter are shown but do not count.
                ok = heard.frames > uint64_t(rate) / 2 && std::abs(dBFS(heard.peak) + 6.02) < 0.1 &&
                     std::abs(heard.hz - kToneHz) < 5.0 && stats.partialPackets == 0;
                char figures[200];
                std::snprintf(figures, sizeof figures,
                              "%llu frames received, peak %.1f dBFS, %.0f Hz, %llu underruns",
                              static_cast<unsigned long long>(heard.frames), dBFS(heard.peak), heard.hz,
                              static_cast<unsigned long long>(stats.underruns));
                report.add(figures);
            } else {
                orvexsim::say("== the stream did not start\n");
            }
            // Runs whether or not the stream started, so the connection may be null. It is closed
            // before the service it was opened on, and both before the task is killed.
            inClient([&] {
                if (as) as->call(1, {}, nullptr, 0);
                as.reset();
                found.reset();
            });
        }
        sim::killTask(audio);
        sim::releaseTask(audio);
        plug.unplug();
    }
    // Checked outside the block, once the plug, the connections and the task have been given up.
    return census.check("playback", report) && ok;
}
