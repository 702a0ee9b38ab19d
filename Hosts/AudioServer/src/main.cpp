// orvex-audioserver: boots a simulated Mac (Darwin 13, macOS 10.9) with the
// kernel extension and the Orvex plugged in, runs the audio server process
// "coreaudiod", which loads the Audio Server plug-in from the machine's
// "/Library/Audio/Plug-Ins/HAL" through CFPlugIn, initialises it and lists
// every object with its properties as the server reads them. With --play an
// application of the server plays a tone through the device while it
// records the device's loopback, and the command shows the delay it found
// beside the latencies the device reports (and can keep the recording as a
// WAV file); while it plays, clients can write the sample rate and the
// output's format, the machine can sleep and wake and a HAL plug-in's
// process can configure the device, each step shown with what the server
// performed, the figures it read again and whether the tone came back.
// Then the Orvex is unplugged and the server shows what the plug-in
// announced.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <Machine.h>
#include <sim/AudioServer.h>
#include <sim/AudioServerIO.h>
#include <sim/AudioServerSteps.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/PlugIns.h>
#include <sim/ProcessLog.h>
#include <sim/Wav.h>
#include <sim/USBBus.h>
#include <sim/Users.h>
#include <sim/device/OrvexDevice.h>

namespace {

// The stream is the caller's choice: standard output for --help, standard error after a bad
// option.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: orvex-audioserver [options]\n"
                 "\n"
                 "Runs the simulated audio server with the Tembra Orvex plug-in on a simulated\n"
                 "Mac with the Orvex plugged in, and lists the plug-in's objects and properties.\n"
                 "\n"
                 "options:\n"
                 "  --root DIR    the machine's file system lives in DIR (kept between runs, so a\n"
                 "                later run reads the plug-in storage an earlier one wrote);\n"
                 "                default: a fresh temporary folder\n"
                 "  --no-device   run without the Orvex plugged in\n"
                 "  --full-speed  plug the Orvex into a full-speed port\n"
                 "  --stepped     run on the stepped clock instead of real time\n"
                 "  --play SECS   play a tone through the device for SECS seconds while recording\n"
                 "                its loopback, and show the delay it comes back with\n"
                 "  --buffer N    the server's IO buffer in frames (default 256)\n"
                 "  --wav FILE    keep what was recorded as a 32-bit WAV file\n"
                 "  while the tone plays (each step plays on for SECS seconds):\n"
                 "  --set-rate HZ     a client writes the nominal sample rate\n"
                 "  --set-format BITS a client writes the output stream's physical format at BITS bits\n"
                 "  --sleep-wake      the machine sleeps and wakes (a HAL plug-in's process recovers\n"
                 "                    the stream)\n"
                 "  --hal-config      a HAL plug-in's process configures the device\n"
                 "  --hold-io         configuration changes hold the server's IO instead of\n"
                 "                    stopping and starting it\n"
                 "  --log         also print the plug-in's system-log lines\n"
                 "  --help        show this text\n");
}

void printObjects(const std::vector<sim::WalkedObject>& objects) {
    for (const sim::WalkedObject& o : objects)
        for (const std::string& line : sim::PropertyWalker::describe(o)) std::printf("   %s\n", line.c_str());
}

// Plays the tone through the device and shows what came back; true when it
// came back bit for bit.
// The real standard output, as it was before any process kept its own.
FILE* gConsole = stdout;

// A status as CoreAudio shows it: a four-character code when it is one.
std::string statusText(OSStatus status) {
    // The bytes are taken from the highest down, which is the order a four-character code is
    // written in: 0x6E6F7065 gives 'nope'. A value such as -1 has bytes of 0xFF, fails the
    // printable test and is shown as a decimal number.
    const uint32_t v = uint32_t(status);
    const char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    bool printable = status != 0;
    for (char ch : c) printable = printable && ch >= 0x20 && ch < 0x7F;
    char text[32];
    if (printable)
        std::snprintf(text, sizeof text, "status '%c%c%c%c'", c[0], c[1], c[2], c[3]);
    else
        std::snprintf(text, sizeof text, "status %d", int(status));
    return text;
}

// A change asked for while the tone plays.
struct Step {
    enum Kind { Rate, Format, SleepWake, HALConfig } kind;
    // Hertz for Rate and bits for Format; the other two kinds leave it at 0 and do not read it.
    double value = 0;
};

// Starts the server's IO with a fresh tone, lets it run, makes the requested changes one after the
// other, then stops the IO and compares the recording with the reported latencies. The result is
// true only when the final analysis and the outcome of each step are bit-exact. The speed is used
// for the printed text alone, and halBundle only by the sleep and wake step.
bool playTone(sim::AudioServer& server, AudioObjectID device, double seconds, UInt32 buffer,
              const std::string& wav, sim::usb::Speed speed, const sim::OrvexDevice& orvex,
              const std::vector<Step>& steps, const std::string& halBundle) {
    sim::ToneClient tone;
    sim::IOThreadOptions options;
    options.bufferFrames = buffer;
    std::printf(
        "== an application plays a %.0f Hz tone through device %u for %.1f s (%s speed, buffer %u frames)\n",
        tone.options().frequency, unsigned(device), seconds, speed == sim::usb::Speed::Full ? "full" : "high",
        unsigned(buffer));
    const sim::IOReport started = server.startIOThread(device, tone, options);
    if (started.startStatus != 0) {
        std::printf("   StartIO failed: 0x%08X\n", unsigned(started.startStatus));
        return false;
    }
    // sleepFor takes nanoseconds, so 1.5 seconds becomes 1500000000.
    sim::sleepFor(uint64_t(seconds * 1e9));
    bool flowing = true;
    // This is the state before the first change, to compare the steps with. It is only printed and
    // does not count towards the result. The IO is still running here, which analyse() allows for
    // by taking the tone's lock.
    if (!steps.empty()) std::printf("   %s\n", sim::describeTone(tone.analyse()).c_str());
    // Also from inside the helper processes, whose own standard output is kept.
    const auto say = [](const std::string& line) { std::fputs((line + "\n").c_str(), gConsole); };
    for (const Step& step : steps) {
        // The change is handed over as a callable, so runChangeStep decides when it is made
        // relative to its own measurements. The tone stays the same object through all the steps.
        const sim::StepOutcome o = sim::runChangeStep(
            server, device, tone, seconds,
            [&] {
                switch (step.kind) {
                    case Step::Rate:
                        std::printf("-- a client writes the nominal sample rate %.0f Hz: %s\n", step.value,
                                    statusText(server.setNominalSampleRate(device, step.value)).c_str());
                        break;
                    case Step::Format: {
                        // The stream list is read inside server.run(), and the second of exactly
                        // two streams is taken as the output. With any other count the description
                        // stays zeroed, no write is made and the line shows status -1.
                        const std::vector<AudioObjectID> streams = server.run(
                            [&] { return server.walker().readIDs(device, kAudioDevicePropertyStreams); });
                        AudioStreamBasicDescription f = streams.size() == 2
                                                            ? server.physicalFormat(streams[1])
                                                            : AudioStreamBasicDescription{};
                        // Only the bit depth is replaced; the other fields go back as the server
                        // gave them.
                        f.mBitsPerChannel = UInt32(step.value);
                        std::printf(
                            "-- a client writes the output's physical format at %u bits: %s\n",
                            unsigned(f.mBitsPerChannel),
                            statusText(streams.size() == 2 ? server.setPhysicalFormat(streams[1], f) : -1)
                                .c_str());
                        break;
                    }
                    case Step::SleepWake:
                        std::printf("-- the machine sleeps and wakes while a HAL plug-in's process runs\n");
                        sim::sleepAndWake(halBundle, 4712, say);
                        break;

                    case Step::HALConfig:
                        std::printf("-- a HAL plug-in's process configures the device\n");
                        sim::configureAsHALProcess(4711, QsChannelSettings{44100, 2, 24, 2, 24, 0}, say);
                        break;
                }
            },
            say);
        // One step that is not bit-exact keeps flowing false for good, but the steps after it
        // still run and are shown.
        flowing = o.tone.bitExact() && flowing;
    }
    // The IO is stopped before the last analysis, so the figures and the WAV file below describe
    // the same finished recording.
    const sim::IOReport r = server.stopIOThread(device);
    std::printf("   %llu cycles, %llu zero time stamps, measured rate %.3f Hz, %llu late wake-ups\n",
                static_cast<unsigned long long>(r.cycles), static_cast<unsigned long long>(r.zeroTimeStamps),
                r.measuredRate, static_cast<unsigned long long>(r.lateWakeups));
    // The delay the device promises for a full trip out and back. Latencies of 40 and 60 with
    // safety offsets of 20 and 30 make 150 frames, and the measured delay is set against that sum.
    const UInt32 sum = r.inputLatency + r.outputLatency + r.inputSafetyOffset + r.outputSafetyOffset;
    std::printf(
        "   reported: input latency %u + output latency %u + input safety %u + output safety %u = %u "
        "frames\n",
        unsigned(r.inputLatency), unsigned(r.outputLatency), unsigned(r.inputSafetyOffset),
        unsigned(r.outputSafetyOffset), unsigned(sum));
    const sim::ToneClient::Analysis a = tone.analyse();
    if (!a.heard) {
        std::printf("   the tone did not come back\n");
    } else {
        // A delay of 480 frames at 48000 Hz is shown as 10.00 ms. The signed figure is the delay
        // less the reported sum, so with a sum of 150 it reads +330. It is positive when the tone
        // came back later than reported.
        std::printf(
            "   the tone came back after %lld frames (%.2f ms; the reported sum is %u, %+lld): %s over %llu "
            "frames\n",
            static_cast<long long>(a.delay), double(a.delay) * 1000.0 / r.rate, unsigned(sum),
            static_cast<long long>(a.delay - int64_t(sum)), a.bitExact() ? "bit-exact" : "NOT bit-exact",
            static_cast<unsigned long long>(a.compared));
        // The kernel counts both ring positions from its stream's start: the
        // time the device's input ran before its output played is in the delay
        // (of the first stream only: a change begins the timeline again).
        const std::vector<sim::OrvexOutputPacket> packets =
            steps.empty() ? orvex.audio().outputPackets() : std::vector<sim::OrvexOutputPacket>{};
        // The device's clock position when the first output packet arrived, less the position at
        // which its input stream started: 1480 less 1000 gives 480 frames. Both are made signed
        // before the subtraction so that a negative difference stays negative. Without packets the
        // figure is 0.
        const int64_t head = packets.empty() ? 0
                                             : int64_t(orvex.audio().clockPosition(packets.front().timeNs)) -
                                                   int64_t(orvex.audio().inputStats().streamStart);
        // The last number is what remains of the delay once both the reported sum and the head
        // start are taken off. A delay of 630 with a sum of 150 and a head start of 480 leaves +0,
        // which means the delay is fully accounted for.
        if (steps.empty())
            std::printf(
                "   the device's input ran %lld frames ahead of its output: the sum and that are %lld, %+lld "
                "from the delay\n",
                static_cast<long long>(head), static_cast<long long>(int64_t(sum) + head),
                static_cast<long long>(a.delay - int64_t(sum) - head));
        if (!a.bitExact())
            std::printf("   %llu frames differ, the first at sample time %lld\n",
                        static_cast<unsigned long long>(a.mismatches),
                        static_cast<long long>(a.firstMismatch));
    }
    // The recording is kept even when the tone was not heard or was not bit-exact. It holds the
    // frames since the last restart or gap, because the tone's record is cleared at both, so it
    // can be shorter than the time played.
    if (!wav.empty()) {
        std::string error;
        // A channel count of 0 makes writeWav refuse with its own message, which is printed below.
        // A failed write does not change the function's result.
        if (sim::writeWav(wav, tone.recorded(), tone.channels(), r.rate, &error))
            std::printf("   %zu recorded frames written to %s\n",
                        tone.recorded().size() / (tone.channels() ? tone.channels() : 1), wav.c_str());
        else
            std::printf("   the recording could not be written to %s: %s\n", wav.c_str(), error.c_str());
    }
    return a.bitExact() && flowing;
}

}  // namespace

// Reads the options, builds the machine, installs the bundles, then plugs in the device, runs the
// server, plays if asked, unplugs and halts. The exit code is 0 when everything that was tried
// worked, 1 when a part of the run failed and 2 for a bad command line. Some failures end the run
// at once; others only clear ok, so that the remaining output is still shown.
int main(int argc, char** argv) {
    // Line buffering lets the lines appear as they are written even when the output goes to a file
    // or pipe. It has to be set before the first output on the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gConsole = stdout;
    // The server's reads of the device icon show it on standard error.
    sim::captureStandardError();
    sim::MachineOptions machineOptions;
    machineOptions.echoKernelLog = false;
    machineOptions.kernelMajorVersion = 13;
    bool device = true, fullSpeed = false, showLog = false;
    std::string root, wav;
    double play = 0;
    UInt32 buffer = 256;
    std::vector<Step> steps;
    bool holdIO = false;
    // An option that takes a value matches only when another argument follows. A trailing --play
    // therefore falls through to the last branch and ends with exit code 2, like an unknown
    // option.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--root") && i + 1 < argc) {
            root = argv[++i];
        } else if (!std::strcmp(argv[i], "--no-device")) {
            device = false;
        } else if (!std::strcmp(argv[i], "--full-speed")) {
            fullSpeed = true;
        } else if (!std::strcmp(argv[i], "--stepped")) {
            machineOptions.realTime = false;
        } else if (!std::strcmp(argv[i], "--play") && i + 1 < argc) {
            // Zero, which is also what text without a number gives, means no playing. If any step
            // was asked for, a value of 0 or less becomes 1.5 seconds after the loop; that waits
            // for the whole command line because --play may come after the step options.
            play = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--buffer") && i + 1 < argc) {
            buffer = UInt32(std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--wav") && i + 1 < argc) {
            wav = argv[++i];
        } else if (!std::strcmp(argv[i], "--set-rate") && i + 1 < argc) {
            // The steps run in the order they are given, and an option may be repeated: --set-rate
            // 44100 --sleep-wake --set-rate 48000 makes three steps.
            steps.push_back({Step::Rate, std::atof(argv[++i])});
        } else if (!std::strcmp(argv[i], "--set-format") && i + 1 < argc) {
            steps.push_back({Step::Format, std::atof(argv[++i])});
        } else if (!std::strcmp(argv[i], "--sleep-wake")) {
            steps.push_back({Step::SleepWake});
        } else if (!std::strcmp(argv[i], "--hal-config")) {
            steps.push_back({Step::HALConfig});
        } else if (!std::strcmp(argv[i], "--hold-io")) {
            holdIO = true;
        } else if (!std::strcmp(argv[i], "--log")) {
            showLog = true;
        } else {
            std::fprintf(stderr, "orvex-audioserver: unknown option or missing value: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    // The changes are made while a tone plays.
    if (!steps.empty() && play <= 0) play = 1.5;
    if (!root.empty()) sim::setFileRoot(root);
    sim::Machine machine(machineOptions);
    sim::bootIOKit();
    std::printf("== machine: Darwin %d, files in %s\n", machineOptions.kernelMajorVersion,
                sim::fileRoot().c_str());

    std::string error;
    // Comes before the device is plugged in, since the check after plugging expects this
    // extension's class as the client of the USB nub.
    if (!sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error,
                                        sim::KextCatalogue::Load::Never)) {
        std::fprintf(stderr, "orvex-audioserver: kernel extension not loaded: %s\n", error.c_str());
        return 1;
    }
    const std::string bundle =
        sim::installBundle(ORVEX_PLUGINS_DIR "/Tembra_Orvex.driver", sim::AudioServer::kPlugInFolder);
    // The HAL plug-in, for a process that runs it while the machine sleeps and wakes.
    const std::string halBundle =
        sim::installBundle(ORVEX_PLUGINS_DIR "/TembraOrvexAudioHAL.plugin", sim::AudioServer::kPlugInFolder);
    // Only the server's own plug-in is needed to go on. The HAL bundle's path is used by the
    // --sleep-wake step alone.
    if (bundle.empty()) {
        std::fprintf(stderr, "orvex-audioserver: the plug-in could not be installed\n");
        return 1;
    }
    std::printf("== installed %s\n", bundle.c_str());

    bool ok = true;
    {
        // This scope ends the server, the device handle and the bus, in that order, before the
        // catalogue is reset and the machine is halted. Moving the halt inside it would stop the
        // machine under objects that still exist.
        sim::USBBus bus;
        IOUSBDevice* nub = nullptr;
        std::shared_ptr<sim::OrvexDevice> orvex;
        if (device) {
            sim::OrvexOptions options;
            // The limit is set on the device itself, before it is plugged in. The speed passed to
            // playTone later is only the label for the same choice.
            if (fullSpeed) options.maxSpeed = sim::usb::Speed::Full;
            orvex = std::make_shared<sim::OrvexDevice>(options);
            // What the device plays comes back as its input.
            if (play > 0) orvex->audio().setInputSignal(sim::InputSignal::Loopback);
            nub = bus.plug(orvex, {1}, nullptr);
            // True only when plugging gave a nub and its client is the extension's class:
            // OSDynamicCast yields null for a missing client as well as for one of another class.
            const bool started = nub && OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient());
            std::printf("== the Tembra Orvex is plugged in; the kernel extension's service %s\n",
                        started ? "started" : "did NOT start");
            // A service that did not start makes the exit code 1, but the server is still run and
            // its objects are listed. The same pattern, with the new result first and ok last, is
            // used for the later checks.
            ok = started && ok;
        }
        sim::AudioServerOptions serverOptions;
        // The option says hold and the field says stop, hence the negation: without --hold-io a
        // configuration change stops the IO and starts it again.
        serverOptions.stopIOForChanges = !holdIO;
        sim::AudioServer server(serverOptions);
        if (!server.load(bundle)) {
            std::fprintf(stderr, "orvex-audioserver: %s\n", server.error().c_str());
            return 1;
        }
        // Read before initialize(), so the count shows what the storage held before the plug-in
        // was initialised, such as entries an earlier run left under --root. The dictionary is a
        // copy this code owns and releases; a null one is shown as 0 entries.
        CFDictionaryRef stored = server.copyStorage();
        std::printf("== process %d \"coreaudiod\" loaded %s; its storage holds %ld entries\n",
                    server.process().pid(), server.bundleIdentifier().c_str(),
                    stored ? long(CFDictionaryGetCount(stored)) : 0L);
        if (stored) CFRelease(stored);
        const OSStatus status = server.initialize();
        // The server settles before the notices are counted and the objects are listed. The same
        // order is kept after the unplugging.
        server.settle();
        std::printf("== Initialize: %d; %zu notice(s)\n", int(status), server.notices().size());
        ok = status == 0 && ok;
        printObjects(server.walk());
        // events() gives the whole list on each call, so this index remembers how far it was
        // printed. After three events at first and five later, the second call prints only the
        // fourth and fifth.
        size_t shown = 0;
        auto showEvents = [&] {
            const std::vector<std::string> events = server.events();
            for (; shown < events.size(); ++shown)
                std::printf("== the server sees: %s\n", events[shown].c_str());
        };
        showEvents();
        if (nub && play > 0) {
            const std::vector<AudioObjectID> devices = server.deviceList();
            // ok is tested last so that an earlier failure does not skip the tone. An empty device
            // list counts as a failure and keeps devices[0] from being read. Without a plugged-in
            // device this block is passed over, and any steps with it.
            ok = !devices.empty() &&
                 playTone(server, devices[0], play, buffer, wav,
                          fullSpeed ? sim::usb::Speed::Full : sim::usb::Speed::High, *orvex, steps,
                          halBundle) &&
                 ok;
        }
        // The new events are printed before the object list, so the announcements stand above the
        // state they led to.
        if (nub) {
            std::printf("== unplugging the Tembra Orvex\n");
            bus.unplug(nub);
            server.settle();
            showEvents();
            printObjects(server.walk());
        }
        // The log is read while the server's process is still there, before end().
        if (showLog)
            for (const sim::LogLine& l : server.process().log())
                std::printf("   [%d] %s\n", server.process().pid(), l.text.c_str());
        server.end();
    }
    sim::KextCatalogue::reset();
    // A false result means threads were still running, and that alone is enough for exit code 1.
    const bool halted = machine.halt();
    std::printf("== machine %s\n", halted ? "halted" : "halted with threads still running");
    return ok && halted ? 0 : 1;
}
