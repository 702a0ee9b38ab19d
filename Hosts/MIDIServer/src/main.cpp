// midi-server: boots the simulated machine and runs the MIDI server with the
// Tembra Orvex MIDI Driver against the simulated Orvex: a MIDI application's
// notes, running status and SysEx go round the device's MIDI loopback.
#include <Machine.h>
#include <sim/MIDIRoundTrip.h>
#include <sim/ProcessLog.h>

#include <cstdio>
#include <cstring>

// Returns 0 only when the round trip passed and the machine's threads ended, 1 when either failed
// and 2 for an argument it does not know.
int main(int argc, char** argv) {
    // Line buffering holds for a pipe or a file too, so lines appear as the run goes on.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sim::MachineOptions machineOptions;
    machineOptions.echoKernelLog = false;
    sim::MIDIRoundTripOptions options;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--stepped")) {
            machineOptions.realTime = false;
        } else if (!std::strcmp(argv[i], "--full-speed")) {
            options.fullSpeed = true;
        } else if (!std::strcmp(argv[i], "--verbose")) {
            sim::setProcessLogEcho(true);
        } else {
            // An unknown option prints the usage to standard error and returns 2; --help prints it
            // to standard output and returns 0. Either way nothing is booted.
            std::fprintf(argv[i][0] == '-' && std::strcmp(argv[i], "--help") ? stderr : stdout,
                         "usage: midi-server [--stepped] [--full-speed] [--verbose]\n"
                         "\n"
                         "Runs the MIDI server of a simulated Mac with the Tembra Orvex MIDI Driver: a MIDI\n"
                         "application sends notes, a running-status pair and a 300-byte SysEx to the\n"
                         "Orvex, whose MIDI input plays its output back, and reads what returns.\n"
                         "\n"
                         "  --stepped     run on the stepped clock (as the tests do) instead of real time\n"
                         "  --full-speed  plug the Orvex into a full-speed port\n"
                         "  --verbose     also print the processes' log lines as \"[pid] text\"\n");
            return std::strcmp(argv[i], "--help") ? 2 : 0;
        }
    }
    std::printf("== booting the simulated machine (%s clock)\n",
                machineOptions.realTime ? "real-time" : "stepped");
    // Has to come before the round trip, because the constructor sets the clock mode the run uses.
    sim::Machine machine(machineOptions);
    const sim::MIDIRoundTripResult r = sim::runMIDIRoundTrip(options);
    // Halted before the verdict is printed, since threads that are still running make the run fail
    // as well.
    const bool halted = machine.halt();
    std::printf("== %s; machine %s\n", r.ok ? "MIDI round trip ok" : "MIDI round trip FAILED",
                halted ? "halted" : "halted with threads still running");
    return r.ok && halted ? 0 : 1;
}
