// orvexsim: boots the simulated machine and runs the driver package's main
// road as far as it is built, stage by stage, printing what a person would
// look at; the kernel's own log goes to a file.
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <Machine.h>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>

#include "Explore.h"
#include "Stage.h"

namespace orvexsim {

// The table that drives the run, the --stage option and the help text. Its order is the order of
// running, and --stage NAME runs everything from the top down to NAME, so where a new entry is
// placed decides which runs include it. It is built at the first call and then stays constant,
// which lets main and Outcome keep pointers to its entries.
const std::vector<Stage>& stages() {
    static const std::vector<Stage> all = {
        {"boot", "the machine's kernel runs a thread that traces", runBootStage},
        {"usb", "the Orvex is plugged in and describes itself", runUSBStage},
        {"kext", "IOKit loads the kernel extension and starts its service", runKextStage},
        {"start", "the service reads the device: identity, firmware, capabilities", runStartStage},
        {"config", "two configuration requests configure the device", runConfigStage},
        {"clients", "an Audio Server and a HAL client use their connections", runClientsStage},
        {"hosts", "two processes load a plug-in bundle, each its own copy, and share preferences",
         runHostsStage},
        {"controls", "the control panel reads the device over its control connection", runControlsStage},
        {"midi", "a MIDI driver's bytes go round the device and come back", runMidiStage},
        {"playback", "a client plays a test tone; the device shows what it received", runPlaybackStage},
        {"loopback", "a client's ramp goes round the device's loopback and a second client reads it back",
         runLoopbackStage},
        {"audio-server", "the audio server loads the Audio Server plug-in and reads its objects",
         runAudioServerStage},
        {"device-logic", "the CoreAudio plug-ins' device logic shows the device's rates and formats",
         runDeviceLogicStage},
        {"audio-io", "an application plays a tone through the Audio Server plug-in and records it back",
         runAudioIOStage},
        {"audio-config", "configuration changes while the Audio Server plug-in streams a tone",
         runAudioChangesStage},
        {"hal", "a CoreAudio client process loads the HAL plug-in, which announces the device", runHALStage},
        {"hal-io", "a client's IOProc plays a tone through the HAL plug-in and records the loopback",
         runHALIOStage},
        {"coremidi", "the MIDI server loads the MIDI driver; an application's MIDI goes round",
         runCoreMIDIStage},
        {"panel", "the control panel shows the Orvex, then no device once it is unplugged", runPanelStage},
        {"uninstall", "the uninstaller removes an installed package and nothing else", runUninstallStage},
    };
    return all;
}

namespace {
// Null until main sets it; console() falls back to stdout meanwhile, so say() can be used at any
// time.
FILE* gConsole = nullptr;
}

FILE* console() {
    return gConsole ? gConsole : stdout;
}

// Takes a printf format, so text that may hold a percent sign must be passed as an argument to
// "%s", not as the format itself.
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(console(), format, args);
    va_end(args);
}

}  // namespace orvexsim

namespace {

using orvexsim::Stage;

// The caller picks the stream: stdout when help was asked for, stderr after a mistake on the
// command line. The stage list is printed from stages(), so a new stage shows up here without an
// edit.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: orvexsim [options]\n"
                 "\n"
                 "Boots a simulated Intel Mac and runs the Tembra Orvex driver package on it,\n"
                 "stage by stage, ending with a summary table. The kernel's log (every trace\n"
                 "line, with machine time) goes to a file.\n"
                 "\n"
                 "options:\n"
                 "  --stage NAME  run the stages up to NAME (see below)\n"
                 "  --log FILE    write the kernel log to FILE (default orvexsim.log)\n"
                 "  --verbose     also echo the kernel log as it is written\n"
                 "  --quiet       do not echo the kernel log (the default)\n"
                 "  --stepped     run on the stepped clock (as the tests do) instead of real time\n"
                 "  --speed full|high\n"
                 "                plug the Orvex into a full- or high-speed port (default high)\n"
                 "  --soak MINUTES\n"
                 "                run only the seeded soak for MINUTES simulated minutes (on the\n"
                 "                stepped clock): streaming, MIDI and control with injected faults\n"
                 "  --seed N      the soak's seed, or the first exploration seed (default: one drawn\n"
                 "                from the wall clock, printed)\n"
                 "  --explore N   run only the exploration scenarios, N seeds of each (on the stepped\n"
                 "                clock, a seed each in a copy of the program): a line per failure\n"
                 "                with its seed, and the wall time per 1000 seeds of each scenario\n"
                 "  --scenario NAME\n"
                 "                explore only this scenario\n"
                 "  --fixed-schedule\n"
                 "                explore with the clock's one fixed schedule: only the scenarios'\n"
                 "                own choices come from the seed\n"
                 "  --jobs J      explore J seeds at a time (default 1); with --verbose a line for\n"
                 "                every run\n"
                 "  --uptime DAYS boot the machine this many days after its clocks began (a long\n"
                 "                uptime: large host times, bus frame numbers near their wraps)\n"
                 "  --help        show this text\n"
                 "\n"
                 "stages:\n");
    for (const Stage& s : orvexsim::stages()) std::fprintf(out, "  %-12s %s\n", s.name, s.what);
}

// Open only between main's fopen and its fclose, and null otherwise, which logToFile takes as
// "drop the line".
FILE* gLogFile = nullptr;

// Kernel log lines with the machine time they were completed at, as
// "[%6llu.%06llu] %s\n" writes them (millions of lines an hour: by hand).
void logToFile(const std::string& line) {
    if (!gLogFile) return;
    const uint64_t ns = sim::Clock::now();
    // Filled from the end backwards, since digits come out lowest first; p marks the first
    // character used. Forty bytes are ample: a 64-bit count of nanoseconds has at most 11 digits
    // of seconds, which makes a stamp of 21 characters.
    char stamp[40];
    char* p = stamp + sizeof stamp;
    *--p = ' ';
    *--p = ']';
    // Six digits are written whatever the value, which keeps leading zeros. For 1234567890 ns the
    // microseconds within the second are 234567, and the last 890 ns are cut off, not rounded;
    // with the seconds the stamp reads "[     1.234567] ".
    for (uint64_t us = ns / 1000ull % 1000000ull, i = 0; i < 6; ++i, us /= 10) *--p = char('0' + us % 10);
    *--p = '.';
    uint64_t s = ns / 1000000000ull;
    int digits = 0;
    // The test comes after the body so that a time below one second still gets its "0".
    do {
        *--p = char('0' + s % 10);
        s /= 10;
        ++digits;
    } while (s);
    // Pads the seconds to six places. Longer numbers are kept whole and just widen the stamp.
    for (; digits < 6; ++digits) *--p = ' ';
    *--p = '[';
    std::fwrite(p, 1, size_t(stamp + sizeof stamp - p), gLogFile);
    // Measured with strlen rather than size(), so a line holding a zero byte ends there, as it
    // would with %s.
    std::fwrite(line.c_str(), 1, std::strlen(line.c_str()), gLogFile);
    std::fputc('\n', gLogFile);
}

// One row of the summary. The stage is not owned: it points into the stages() table or at main's
// static soakStage, and both outlive the row.
struct Outcome {
    const Stage* stage;
    bool ok;
    std::string figures;
};

void printSummary(const std::vector<Outcome>& outcomes) {
    orvexsim::say("\n%-12s %-6s %s\n", "stage", "result", "figures");
    for (const Outcome& o : outcomes)
        orvexsim::say("%-12s %-6s %s\n", o.stage->name, o.ok ? "ok" : "FAILED", o.figures.c_str());
}

}  // namespace

// Exit status: 0 when every stage passed and the machine halted, 1 when one of these failed, 2 for
// a bad command line or a log that cannot be opened. An exploration returns what runExplore gives.
int main(int argc, char** argv) {
    // Line buffering makes progress appear line by line even when the output goes to a pipe or
    // file. It has to be set before anything is written to stdout.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    orvexsim::gConsole = stdout;
    sim::MachineOptions machineOptions;
    machineOptions.echoKernelLog = false;
    orvexsim::StageOptions options;
    std::string logPath = "orvexsim.log";
    const char* lastStage = nullptr;
    // A separate flag records that a seed was given, because 0 is itself a seed that can be asked
    // for.
    bool soak = false, seeded = false, exploring = false;
    orvexsim::SoakStageOptions soakOptions;
    orvexsim::ExploreCommand explore;
    for (int i = 1; i < argc; ++i) {
        // An option that takes a value matches only if another argument follows. One that is last
        // on the line, or whose value is refused, as in "--soak 0" or "--speed low", falls through
        // to the error at the end of the chain.
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--stepped")) {
            machineOptions.realTime = false;
        } else if (!std::strcmp(argv[i], "--quiet")) {
            machineOptions.echoKernelLog = false;
        } else if (!std::strcmp(argv[i], "--verbose")) {
            machineOptions.echoKernelLog = true;
        } else if (!std::strcmp(argv[i], "--log") && hasValue) {
            logPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--soak") && hasValue && std::strtod(argv[i + 1], nullptr) > 0) {
            soak = true;
            soakOptions.minutes = std::strtod(argv[++i], nullptr);
        } else if (!std::strcmp(argv[i], "--seed") && hasValue) {
            seeded = true;
            soakOptions.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--explore") && hasValue &&
                   std::strtoull(argv[i + 1], nullptr, 10) > 0) {
            exploring = true;
            explore.seeds = std::strtoull(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--fixed-schedule")) {
            explore.fixedSchedule = true;
        } else if (!std::strcmp(argv[i], "--scenario") && hasValue) {
            explore.scenario = argv[++i];
        } else if (!std::strcmp(argv[i], "--jobs") && hasValue && std::atoi(argv[i + 1]) > 0) {
            explore.jobs = unsigned(std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--uptime") && hasValue && std::strtod(argv[i + 1], nullptr) >= 0) {
            // Days become nanoseconds: 2 days are 172800 s, or 172800000000000 ns. The product is
            // formed in floating point, so fractions of a day work too.
            machineOptions.uptimeNs = uint64_t(std::strtod(argv[++i], nullptr) * 86400.0 * 1e9);
        } else if (!std::strcmp(argv[i], "--stage") && hasValue) {
            // The name is only stored here; it is compared with the table once the list of stages
            // to run has been built.
            lastStage = argv[++i];
        } else if (!std::strcmp(argv[i], "--speed") && hasValue &&
                   (!std::strcmp(argv[i + 1], "full") || !std::strcmp(argv[i + 1], "high"))) {
            options.fullSpeed = !std::strcmp(argv[++i], "full");
        } else {
            std::fprintf(stderr, "orvexsim: unknown option or missing value: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    // Exploration comes first, so it wins over --soak, and it returns before main opens the log
    // file or builds a machine.
    if (exploring) {
        if (!seeded) {
            // The wall clock's tick count is reduced to a number below 1000000007, short enough to
            // type again. It is printed because a drawn seed is otherwise lost and the run could
            // not be repeated.
            soakOptions.seed =
                uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007ull;
            std::printf("== the first seed, drawn: %llu (--seed %llu runs them again)\n",
                        static_cast<unsigned long long>(soakOptions.seed),
                        static_cast<unsigned long long>(soakOptions.seed));
        }
        explore.firstSeed = soakOptions.seed;
        // The log path is handed on only for a single seed; with more, --log has no effect through
        // this option.
        if (explore.seeds == 1) explore.logPath = logPath;
        // The echo flag has served as the record of --verbose up to here, so it must be read
        // before the next line clears it.
        explore.everyRun = machineOptions.echoKernelLog;  // --verbose: a line for every run
        machineOptions.echoKernelLog = false;
        sim::Clock::setMode(sim::ClockMode::Stepped);
        sim::KernelLog::setEcho(machineOptions.echoKernelLog);
        return orvexsim::runExplore(explore);
    }
    if (soak) {
        // The soak replays bit for bit only on the stepped clock.
        machineOptions.realTime = false;
        if (!seeded)
            soakOptions.seed =
                uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007ull;
    }
    // Kept out of the stages() table so that an ordinary run does not include it. Its function
    // pointer is null because the soak needs options of its own: the run loop recognises this
    // entry by its address and calls runSoakStage instead. Any other code that runs a Stage must
    // make the same distinction.
    static const Stage soakStage{"soak", "a seeded soak: streaming, MIDI and control with injected faults",
                                 nullptr};
    std::vector<const Stage*> toRun;
    if (soak) toRun.push_back(&soakStage);
    for (const Stage& s : orvexsim::stages()) {
        if (soak) break;
        toRun.push_back(&s);
        if (lastStage && !std::strcmp(s.name, lastStage)) break;
    }
    // The loop above stops at the named stage, so a name that was found is the last in the list.
    // With an unknown name the whole table was added and the last entry differs. This is tested
    // before the log is opened, so a mistyped name does not empty the log of an earlier run.
    if (lastStage && std::strcmp(toRun.back()->name, lastStage)) {
        std::fprintf(stderr, "orvexsim: no stage named %s\n", lastStage);
        usage(stderr);
        return 2;
    }

    gLogFile = std::fopen(logPath.c_str(), "w");
    if (!gLogFile) {
        std::fprintf(stderr, "orvexsim: cannot write the kernel log to %s\n", logPath.c_str());
        return 2;
    }
    // A 64 KiB buffer saves a write to the file for each line. The end of the log may therefore be
    // missing from the file until it is closed, for instance when the program crashes.
    std::setvbuf(gLogFile, nullptr, _IOFBF, 1 << 16);
    // Set before the machine is constructed, so that lines logged during its construction reach
    // the file too.
    sim::KernelLog::setSink(logToFile);
    orvexsim::say("== kernel log: %s\n", logPath.c_str());
    orvexsim::say("== booting the simulated machine (%s clock, %s speed port)\n",
                  machineOptions.realTime ? "real-time" : "stepped", options.fullSpeed ? "full" : "high");
    sim::Machine machine(machineOptions);

    std::vector<Outcome> outcomes;
    bool allOk = true;
    // A failed stage does not stop the run: the later ones still run on the same machine, and the
    // failure is remembered in allOk.
    for (const Stage* s : toRun) {
        orvexsim::say("\n== stage %s: %s\n", s->name, s->what);
        // A fresh report for each stage keeps one stage's figures out of the next one's row.
        orvexsim::StageReport report;
        const bool ok =
            s == &soakStage ? orvexsim::runSoakStage(options, soakOptions, report) : s->run(options, report);
        outcomes.push_back({s, ok, report.figures});
        allOk = allOk && ok;
    }

    // The order matters from here. Halting comes first so that its log lines are still written;
    // then the sink is removed before the file is closed, so that no later line, such as one
    // logged while the machine is destroyed at the end of main, goes to a closed file.
    const bool halted = machine.halt();
    sim::KernelLog::setSink(nullptr);
    std::fclose(gLogFile);
    gLogFile = nullptr;
    printSummary(outcomes);
    orvexsim::say("\n== kernel log: %llu lines in %s\n", sim::KernelLog::totalLines(), logPath.c_str());
    // Counted after the halt. The number is for the reader and has no part in the exit status.
    orvexsim::say("== kernel memory still allocated: %zu blocks\n", sim::KernelAlloc::liveBlocks());
    orvexsim::say("== machine %s\n", halted ? "halted" : "halted with threads still running");
    return halted && allOk ? 0 : 1;
}
