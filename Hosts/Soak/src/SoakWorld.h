// What the soak's parts share: the players' fields and what each saw of
// itself, the announcements the watcher heard, the MIDI that was sent and
// received, the control requests' outcomes, and the failures found.
//
// Every simulated thread of the soak and the director run on one OS thread
// of the stepped clock, one at a time, so none of this needs a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <sim/Soak.h>

#include "SoakRandom.h"
#include "SoakSignal.h"

namespace sim::soak {

constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSecond = 1000 * kMs;

// One player's part in the signal.
struct Owner {
    int id = 0;
    std::string name;
    bool hal = false;  // a HAL plug-in's connection, else the Audio Server plug-in's
    uint32_t field = 0;
    FieldCode code;
    uint64_t assignedNs = 0;
    uint64_t stoppedNs = kForever;   // killed or quit: from then on it may go silent
    uint64_t releasedNs = kForever;  // its field may be given to another
    // Start positions (mod M) the kernel gave it, as its ring showed them, and when it saw each.
    struct Start {
        uint64_t seenNs;
        uint32_t position;
    };
    std::vector<Start> starts;
    // Times it saw itself running: [from, to).
    struct Interval {
        uint64_t from, to;
    };
    std::vector<Interval> running;
    // The sabotage: the kernel position at which it writes a wrong sample (kForever: none).
    uint64_t sabotageAt = kForever;
    bool sabotaged = false;

    bool runningAt(uint64_t t, uint64_t settle) const {
        for (const Interval& i : running)
            if (t >= i.from + settle && t < i.to) return true;
        return false;
    }
    // Whether stream position `p` (mod M) comes at or after the start it was
    // given last before `t` - `settle`: before its start the kernel mixes nothing of it.
    bool startedBy(uint32_t p, uint64_t t, uint64_t settle) const {
        const Start* last = nullptr;
        for (const Start& s : starts)
            if (s.seenNs + settle <= t) last = &s;
        return last && (p + kModulus - last->position) % kModulus < kModulus / 2;
    }
};

// What the watcher heard: state changes by type, and the service's
// termination and publication.
enum : uint32_t { kAnnounceTerminated = 0xFFFF0001u, kAnnouncePublished = 0xFFFF0002u };
struct Announcement {
    uint64_t timeNs;
    uint32_t type;
};

// A stretch in which the stream was announced broken or stopped, and when
// the audio was heard again.
struct Window {
    uint64_t openNs = 0;  // the announcement that opened it
    uint32_t cause = 0;   // its type
    uint64_t restartNs =
        0;  // the announcement the recovery starts from (wake, publication, the break itself)
    uint64_t closeNs = kForever;  // the first frame heard after it
    bool overdue = false;         // told that it did not close in time
};

// One SysEx message of the MIDI sender.
struct MidiSent {
    uint32_t seq = 0;
    uint64_t firstNs = 0, lastNs = 0;  // when its bytes were queued
};

struct World {
    SoakOptions options;
    uint64_t startNs = 0;
    uint64_t endNs = 0;  // no faults after this; the run settles and ends
    bool fullSpeed = false;

    std::deque<Owner> owners;    // stable addresses
    uint64_t ownersChanged = 0;  // counts changes of who has which field and when
    std::vector<Announcement> announcements;
    std::vector<Window> windows;

    std::vector<MidiSent> midiSent;
    std::vector<uint8_t> midiReceived;  // what the client took from the input rings
    std::vector<uint64_t> midiReceivedNs;

    unsigned controlRequests = 0;
    uint64_t hostileWrites = 0;  // words the hostile clients wrote into shared memory
    std::vector<FaultRecord> faults;
    std::vector<Mismatch> mismatches;
    unsigned totalMismatches = 0;
    Digest digest;

    // Faults on the wire of the audio endpoints: around them the device may
    // play silence (output) or the input may miss frames (input).
    std::vector<std::pair<uint64_t, uint64_t>> wireWindows;
    bool inWireWindow(uint64_t t) const {
        for (const auto& w : wireWindows)
            if (t >= w.first && t <= w.second) return true;
        return false;
    }

    // The reader's figures.
    uint64_t inputSamples = 0;
    int64_t loopbackLatency = -1;

    void fail(const Mismatch& m) {
        ++totalMismatches;
        if (mismatches.size() < 8) mismatches.push_back(m);
    }

    // Whether [from, to] meets an announced window, widened by `before` and
    // `after`. A window still open counts up to now.
    bool inWindow(uint64_t from, uint64_t to, uint64_t before = 0, uint64_t after = 0) const {
        for (const Window& w : windows) {
            const uint64_t open = w.openNs > before ? w.openNs - before : 0;
            const uint64_t close = w.closeNs == kForever ? kForever : w.closeNs + after;
            if (to >= open && from <= close) return true;
        }
        return false;
    }
};

// The SysEx message of a sequence number: F0 7D, the number in four 7-bit
// bytes, a length, that many payload bytes drawn from the seed, a checksum,
// F7.
std::vector<uint8_t> midiMessage(uint64_t seed, uint32_t seq);

}  // namespace sim::soak
