// The exploration scenarios: short runs of the package on the simulated
// machine, each of one situation where threads race (an unplug during an
// activation, sleep and wake while streaming, a second process attaching,
// allocations that fail, a bus that has run for 50 days, ...), run with the
// stepped clock's exploration mode on: the seed picks the schedule, the
// hand-off delays, the scenario's own choices (when to unplug, which
// allocation fails) and, where asked for, failed allocations. Each checks
// outcomes: nothing lost outside an announced break, every request
// answered, the kernel's census as it was after the device is gone, and no
// fault of the machine's rules (a USB completion that sleeps, say).
//
// One seed, one run: every seed runs in a fresh copy of the calling process
// (fork), so what ran before changes nothing, and a crash, a hang or an
// abort is that seed's failure with the seed printed. The same seed gives
// the same run, bit for bit, in this process or another (the digest covers
// the kernel log with machine times, the addresses it shows left out, and
// what the scenario saw).
//
// Call these from a thread that is not a simulated thread, with the clock
// in stepped mode and nothing plugged in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::explorer {

// What one seed's run of a scenario found.
struct Outcome {
    std::string scenario;
    uint64_t seed = 0;
    bool ok = false;
    std::vector<std::string> failures;  // a line each, the first first
    std::string figures;                // what the run did, a line
    uint64_t digest = 0;                // equal for equal runs
    double wallSeconds = 0;
    std::string output;  // the run's standard error, kept when it failed
    // "scenario seed N: ok" or a line per failure, each with the seed.
    std::string text() const;
};

// The scenario's side of a run (in the forked copy).
class Run {
  public:
    virtual ~Run() = default;
    virtual uint64_t seed() const = 0;
    // The scenario's own choices, from the seed's Scenario stream.
    virtual uint64_t draw(uint64_t bound) = 0;
    bool chance(uint64_t oneIn) { return oneIn > 0 && draw(oneIn) == 0; }
    // A failed check, with the machine time; the run goes on.
    virtual void fail(const std::string& what) = 0;
    bool check(bool good, const std::string& what) {
        if (!good) fail(what);
        return good;
    }
    virtual void note(const std::string& figure) = 0;
    // Into the run's digest.
    virtual void mix(uint64_t value) = 0;
    void mix(const std::string& text);
    virtual bool failed() const = 0;
};

// A fault the scenario cannot help finding until a mend lands: a failure
// whose text holds `pattern` is that fault (the suite reports it as waiting
// for `mend` instead of failing); any other failure is a failure.
struct KnownFault {
    const char* pattern;
    const char* mend;
};

struct Scenario {
    const char* name;
    const char* what;
    void (*body)(Run&);
    std::vector<uint64_t> seeds;  // the suite's fixed seeds
    std::vector<KnownFault> known;
};

const std::vector<Scenario>& scenarios();
const Scenario* findScenario(const std::string& name);

struct RunOptions {
    // Wall seconds without a switch before the run counts as hung (the
    // clock's hang watch), and wall seconds before the copy is killed.
    unsigned hangSeconds = 20;
    unsigned timeoutSeconds = 240;
    // Writes the run's kernel log, with machine times, to this file.
    std::string logPath;
    // Runs the seed in this process instead of a copy (for a debugger).
    bool inProcess = false;
    // The schedule the clock always takes: the seed makes only the
    // scenario's own choices (no reordering, switches or delays).
    bool fixedSchedule = false;
};

Outcome runSeed(const Scenario& scenario, uint64_t seed, const RunOptions& options = {});

// Whether every failure of the outcome is one of the scenario's known faults
// (and which mend it waits for).
bool onlyKnownFaults(const Scenario& scenario, const Outcome& outcome, std::string* mends = nullptr);

}  // namespace sim::explorer
