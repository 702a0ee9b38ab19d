// orvexsim --explore N [--seed S] [--scenario NAME] [--jobs J].
#pragma once

#include <cstdint>
#include <string>

namespace orvexsim {

struct ExploreCommand {
    uint64_t seeds = 1;
    uint64_t firstSeed = 1;
    std::string scenario;  // empty: every one
    unsigned jobs = 1;
    std::string logPath;         // the kernel log of each run (useful with one seed)
    bool everyRun = false;       // a line for every run, with its figures
    bool fixedSchedule = false;  // the scenario's own choices only, on the clock's one schedule
};

// Prints a line per failure with its seed and a summary; the exit status.
int runExplore(const ExploreCommand& command);

}  // namespace orvexsim
