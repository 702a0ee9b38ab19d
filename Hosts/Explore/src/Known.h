// Faults of today's package that the scenarios meet, each waiting for the
// mend that its review issue asks for. A failure whose text holds one of
// these patterns is that fault; any other failure is new.
#pragma once

#include <initializer_list>
#include <vector>

#include <sim/ExploreScenarios.h>

namespace sim::explorer {

// USB completions of the kernel's MIDI transport that sleep or send a
// synchronous request (found by the completion-context check).
inline const std::vector<KnownFault> kCompletionContextFaults = {
    {"in WQ::readFailed",
     "kernel review, item 5: the MIDI reads' completion records the failure, a kernel thread retries"},
    {"in WQ::clearOutStall", "kernel review, item 5: the MIDI writes' stall is cleared off the completion"},
};

// The MIDI output chain that never ends when no block can be sent.
inline const std::vector<KnownFault> kMidiChainFaults = {
    {"WQ::runChain", "kernel review, item 3: the MIDI output chain ends"},
};

// Isochronous streaming across bus frame 2^32 and after it.
inline const std::vector<KnownFault> kFrameWrapFaults = {
    {"a transfer was judged late", "kernel review, item 1: bus frames in 64 bits"},
    {"the ramp never came back", "kernel review, item 1: bus frames in 64 bits"},
    {"samples came back of", "kernel review, item 1: bus frames in 64 bits"},
    {"came back wrong or missing", "kernel review, item 1: bus frames in 64 bits"},
};

inline std::vector<KnownFault> knownFaults(std::initializer_list<const std::vector<KnownFault>*> lists) {
    std::vector<KnownFault> out;
    for (const auto* l : lists) out.insert(out.end(), l->begin(), l->end());
    return out;
}

}  // namespace sim::explorer
