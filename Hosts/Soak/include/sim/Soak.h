// A seeded soak of the kernel extension on the stepped clock: the simulated
// Orvex in loopback, client processes that play known signals and recover
// broken streams the way the CoreAudio plug-ins do, a reader of the input
// ring, MIDI both ways, control requests at random times, and faults drawn
// from the seed (late and suppressed completions, stalls, dropped packets,
// clock drift, a killed client, a hostile client, sleep and wake, unplug and
// replug). A checker follows every sample the device received and heard and
// every MIDI byte; after the final unplug the kernel's census must be what
// it was before the plug.
//
// One seed, one run: everything the run does is drawn from the seed, so the
// same seed replays the run bit for bit (its digest is the same).
//
// Call runSoak from a thread that is not a simulated thread (a test's or a
// program's main thread), with the clock in stepped mode and nothing else
// plugged in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim::soak {

enum class FaultKind : uint8_t {
    LateCompletion,
    SuppressedCompletion,
    StalledEndpoint,
    DroppedPackets,
    ShortBulkTransfer,
    ClockDrift,
    ClientKilled,
    HostileClient,
    SleepWake,
    UnplugReplug,
    Sabotage,  // only when asked for: a player writes one wrong sample
};
const char* faultName(FaultKind kind);

struct FaultRecord {
    uint64_t timeNs = 0;  // machine time it was injected
    FaultKind kind = FaultKind::LateCompletion;
    std::string what;
};

// What the kernel holds: a run must give back all of it.
struct Census {
    long objects = 0;   // live OSObjects
    long blocks = 0;    // kernel memory blocks
    long names = 0;     // IOKit names held by tasks
    long mappings = 0;  // kernel memory mapped into tasks
    bool operator==(const Census& o) const {
        return objects == o.objects && blocks == o.blocks && names == o.names && mappings == o.mappings;
    }
    bool operator!=(const Census& o) const { return !(*this == o); }
    std::string text() const;
};
Census takeCensus();

// A check that failed: when, where and what was expected and received.
struct Mismatch {
    uint64_t timeNs = 0;
    std::string where;  // "device output", "input ring", "MIDI to the device", ...
    int channel = -1;   // -1: not about one channel
    int64_t expected = 0;
    int64_t received = 0;
    std::string detail;
    std::string text() const;
};

struct SoakFigures {
    uint64_t simulatedNs = 0;
    uint64_t outputSamples = 0;   // samples the device received, each checked
    uint64_t inputSamples = 0;    // samples the reader took from the input ring, each checked
    uint64_t midiToDevice = 0;    // SysEx messages checked at the device
    uint64_t midiFromDevice = 0;  // ... and back at the client
    uint64_t controlRequests = 0;
    uint64_t hostileWrites = 0;  // words hostile clients wrote into the driver block and their rings
    uint64_t streams = 0;        // device OUT streams
    uint64_t lostOnWire = 0;     // frames the wire dropped (excused)
    uint64_t underruns = 0;      // times the device's FIFO ran empty (each a sample lost unless in a window)
    uint64_t overruns = 0;
    unsigned recoveries = 0;  // announced breaks that were recovered
    uint64_t worstRecoveryNs = 0;
    int64_t loopbackLatency = -1;  // round trip, frames: input ring position less output position of a sample
    std::map<FaultKind, unsigned> faults;
};

struct SoakOptions {
    uint64_t seed = 1;
    double minutes = 10;  // simulated
    bool fullSpeed = false;
    // The mean time between faults, simulated seconds.
    double faultEverySeconds = 12;
    // A player writes one wrong sample at a time drawn from the seed (to see a failing run).
    bool sabotage = false;
    // Called at the end of every simulated minute with the figures so far.
    std::function<void(int minute, const SoakFigures&)> progress;
};

struct SoakReport {
    uint64_t seed = 0;
    bool fullSpeed = false;
    bool ok = false;
    SoakFigures figures;
    std::vector<FaultRecord> faults;
    std::vector<Mismatch> mismatches;  // the first one first (at most a few are kept)
    Census before, after;
    uint64_t digest = 0;  // of everything checked and every fault: equal for equal runs

    // The closing summary a person reads.
    std::string summary() const;
    // Seed, fault list and the first mismatch: what a failing run prints.
    std::string failure() const;
};

SoakReport runSoak(const SoakOptions& options);

}  // namespace sim::soak
