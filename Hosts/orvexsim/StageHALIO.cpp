// Stage: hal-io. The Orvex plays back on its input what it plays. A
// "SystemUIServer" process loads the HAL plug-in, which configures the
// device; the process's client registers an IOProc by ID that plays a
// two-tone sine (440 Hz left, 660 Hz right, -6 dBFS, one second) and
// records what comes in, both as 32-bit integers, and starts it. The plug-in's IO
// thread calls it once per buffer, writes its output into the kernel's
// output ring ahead of the stream and hands it the input ring's buffers.
// The stage checks that the recording holds the whole tone, every 24-bit
// sample exact, after one constant delay, and writes both as WAV files
// (into $ORVEXSIM_WAV_DIR, default the current directory) for a person to
// hear.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <DriverSM.h>
#include <KVDevice.h>
#include <sim/Clock.h>
#include <sim/CoreAudioClient.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/PlugIns.h>
#include <sim/ToneIO.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

// One number serves as the stream's rate, the tone's rate and the tone's length in frames, which
// makes the tone one second long.
constexpr uint32_t kRate = 44100;
// Twice the tone's length, so that its end has time to pass through the buffers and the loopback
// and be recorded before the IOProc is stopped.
constexpr uint64_t kRunMs = 2000;

// An unset and an empty variable both mean the current directory, giving for example
// ./hal-tone-played-high-speed.wav. With the speed in the name, a run at one speed does not
// overwrite the files of the other.
std::string wavPath(const char* what, bool fullSpeed) {
    const char* dir = std::getenv("ORVEXSIM_WAV_DIR");
    std::string path = dir && *dir ? dir : ".";
    return path + "/hal-tone-" + what + (fullSpeed ? "-full-speed" : "-high-speed") + ".wav";
}

// The sizes have to agree: 2 channels of 32 bits are 2 * 4 = 8 bytes a frame, and a packet of
// linear PCM is one frame.
AudioStreamBasicDescription integerFormat() {
    AudioStreamBasicDescription f{};
    f.mSampleRate = kRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger;
    f.mBytesPerPacket = f.mBytesPerFrame = 8;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    return f;
}

}  // namespace

bool runHALIOStage(const orvexsim::StageOptions& options, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    const long cfBefore = sim::liveCFObjects();
    const size_t namesBefore = sim::liveIOKitHandles();
    bool ok = true;
    auto check = [&](bool good, const char* what) {
        if (!good) orvexsim::say("   !! %s\n", what);
        ok = ok && good;
        return good;
    };

    // These live outside the block because the report is written after it. A delay of -1 means the
    // tone was not found.
    long delay = -1;
    uint64_t cycles = 0, compared = 0;
    {
        sim::OrvexOptions orvexOptions;
        // Set before the plug is made, because the plug takes the options when it is constructed.
        orvexOptions.audio.input = sim::InputSignal::Loopback;
        orvexsim::PluggedOrvex plug(options, orvexOptions,
                                    "== plugging in the Tembra Orvex, its input playing back its output\n");
        if (!plug.loaded()) return false;
        if (!check(plug.device() != nullptr, "the service did not start")) return false;
        const std::string bundle = sim::installBundle(ORVEX_PLUGINS_DIR "/TembraOrvexAudioHAL.plugin",
                                                      "/Library/Audio/Plug-Ins/HAL");
        if (!check(!bundle.empty(), "the HAL plug-in could not be installed")) return false;

        sim::CoreAudioClient client(512, "SystemUIServer");
        if (!check(client.start(bundle), "the plug-in did not load")) {
            orvexsim::say("   %s\n", client.error().c_str());
            return false;
        }
        const auto devices = client.devices();
        // Leaves at once on failure, since devices[0] below needs an entry.
        if (!check(devices.size() == 1, "no device was announced")) return false;
        const AudioDeviceID id = devices[0];
        const auto streams = client.streams(id);
        const DriverSM* block = plug.device()->mpDriverSM;
        orvexsim::say(
            "   process 512 \"SystemUIServer\" configured the device: %u Hz, %u x %u bits in, %u x %u out\n",
            block->mCurrentSettings.iFrequency, block->mCurrentSettings.iInChannels,
            block->mCurrentSettings.iInResolution, block->mCurrentSettings.iOutChannels,
            block->mCurrentSettings.iOutResolution);

        // The client's formats: 32-bit integers both ways.
        const AudioStreamBasicDescription format = integerFormat();
        // Each stream is asked even after one refuses; status keeps the last refusal and stays 0
        // only when none did.
        OSStatus status = 0;
        for (AudioStreamID s : streams)
            if (const OSStatus r =
                    client.streamSetProperty(s, 0, kAudioDevicePropertyStreamFormat, sizeof format, &format))
                status = r;
        // The second argument picks the direction: true for the input, false for the output.
        UInt32 frames = 0, inLatency = 0, outLatency = 0;
        client.get(id, false, kAudioDevicePropertyBufferFrameSize, frames);
        client.get(id, true, kAudioDevicePropertyLatency, inLatency);
        client.get(id, false, kAudioDevicePropertyLatency, outLatency);
        orvexsim::say(
            "   virtual formats 32-bit integer: %d; buffer %u frames, latency in %u, out %u frames\n",
            int(status), frames, inLatency, outLatency);
        check(status == 0, "the formats were refused");

        // An amplitude of 0.5 is the -6 dBFS: 20 * log10(0.5) is about -6.02.
        sim::ToneIO tone(kRate, {440.0, 660.0}, 0.5, kRate);
        tone.setFormats(false, false);
        AudioDeviceIOProcID procID = nullptr;
        // The IOProc gets the address of tone as its client data, so tone has to live until
        // destroyIOProcID() below.
        status = client.createIOProcID(id, sim::ToneIO::ioProc, &tone, procID);
        if (status == 0) status = client.startDevice(id, procID);
        check(status == 0, "the IOProc did not start");
        const uint64_t started = sim::Clock::now();
        sim::sleepFor(kRunMs * sim::kNsPerMs);
        UInt32 running = 0;
        // The running flag and the device time are asked for before stopDevice(), since they are
        // meant to describe the device in motion.
        client.get(id, false, kAudioDevicePropertyDeviceIsRunning, running);
        AudioTimeStamp now{};
        const OSStatus clock = client.currentTime(id, now);
        client.stopDevice(id, procID);
        client.destroyIOProcID(id, procID);
        // Read once the IOProc is stopped and destroyed, so that the count is final.
        cycles = tone.cycles();
        orvexsim::say(
            "   the IOProc ran %llu cycles in %.1f s of machine time (running %u); device time %.0f frames "
            "(%d)\n",
            static_cast<unsigned long long>(cycles), double(sim::Clock::now() - started) / 1e9, running,
            now.mSampleTime, int(clock));
        // Half the ideal number is enough, which leaves room for a slow start. The run is 2000 *
        // 44100 / 1000 = 88200 frames; with buffers of 256 that makes 344 cycles, halved 172, so
        // 173 cycles pass.
        check(cycles > kRunMs * kRate / 1000 / frames / 2, "the IO thread did not call the IOProc");

        // A delay of 0 or more means the tone was found that many frames late; 441 frames would
        // print as 441 * 1000 / 44100 = 10.00 ms. A negative one fails the stage.
        delay = tone.loopbackDelay();
        compared = uint64_t(kRate) * tone.channels();
        const auto recorded = tone.recorded();
        if (delay >= 0) {
            orvexsim::say(
                "   the loopback returned the whole tone (%llu samples) 24-bit exact after %ld frames (%.2f "
                "ms)\n",
                static_cast<unsigned long long>(compared), delay, double(delay) * 1000.0 / kRate);
        } else {
            orvexsim::say("   !! the recording (%zu samples) does not hold the tone exactly\n",
                          recorded.size());
        }
        check(delay >= 0, "the tone did not come back exactly");
        // Both files are written whether or not the tone matched, so a bad recording can still be
        // listened to. A file that cannot be written fails the stage.
        for (const auto& [what, samples] :
             {std::make_pair("played", tone.played()), std::make_pair("recorded", recorded)}) {
            const std::string path = wavPath(what, options.fullSpeed);
            std::string why;
            // The samples of the two channels share one list, so 88200 samples are 44100 frames.
            if (sim::ToneIO::writeWav(path, samples, tone.channels(), kRate, &why))
                orvexsim::say("   %s: %s (%zu frames, 24-bit PCM)\n", what, path.c_str(), samples.size() / 2);
            else
                check(false, ("could not write " + path + ": " + why).c_str());
        }

        // The IOProc is already gone here, but the client still lives, so it can hear that the
        // device ended.
        plug.unplug();
        sim::sleepFor(500 * sim::kNsPerMs);
        check(client.devices().empty(), "the device's end was not announced");
        const long references = client.stop();
        check(references == 0, "the plug-in object is still referenced");
        client.end();
    }
    sim::Clock::settle();
    const long cfLeft = sim::liveCFObjects() - cfBefore;
    const long namesLeft = long(sim::liveIOKitHandles()) - long(namesBefore);
    check(sim::loadedBundleCopies() == 0 && cfLeft == 0 && namesLeft == 0, "something was left behind");
    char figures[200];
    // Without a match the sample figure is 0, not the number that would have been compared, and
    // the delay shows as -1.
    std::snprintf(
        figures, sizeof figures, "%llu IO cycles, %llu samples 24-bit exact, loopback %ld frames (%.1f ms)",
        static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(delay >= 0 ? compared : 0),
        delay, double(delay) * 1000.0 / kRate);
    report.add(figures);
    return census.check("hal-io", report) && ok;
}
