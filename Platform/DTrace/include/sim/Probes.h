// Test hooks of the USDT stand-in: the probes that fired while recording.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct ProbeFire {
    std::string provider;
    std::string probe;
    std::vector<uint64_t> arguments;
};

// Starts (clearing what was kept) or stops keeping fired probes; while on,
// every probe counts as enabled.
void recordProbes(bool on);
std::vector<ProbeFire> recordedProbes();

}  // namespace sim
