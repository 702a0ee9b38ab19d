// The seeded soak as a person runs it (--soak MINUTES --seed N): a progress
// line per simulated minute, then the soak's summary; a failing run also
// prints its seed, its faults and the first mismatch. The soak plugs,
// unplugs and replugs the Orvex itself, so it has its own bus rather than a
// PluggedOrvex; the census around it is the stage's own.
#include <chrono>

#include <sim/Soak.h>

#include "Stage.h"

namespace orvexsim {

bool runSoakStage(const StageOptions& options, const SoakStageOptions& soak, StageReport& report) {
    const KernelCensus census;
    sim::soak::SoakOptions o;
    o.seed = soak.seed;
    o.minutes = soak.minutes;
    o.fullSpeed = options.fullSpeed;
    const auto wall = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    };
    say("== seed %llu, %.1f simulated minutes, %s speed (rerun with --seed %llu)\n",
        static_cast<unsigned long long>(soak.seed), soak.minutes, options.fullSpeed ? "full" : "high",
        static_cast<unsigned long long>(soak.seed));
    o.progress = [&](int minute, const sim::soak::SoakFigures& f) {
        unsigned faults = 0;
        for (const auto& [kind, n] : f.faults) faults += n;
        say("   minute %3d: %llu samples and %llu MIDI messages checked, %u faults, %u recoveries, %.0f s "
            "wall\n",
            minute, static_cast<unsigned long long>(f.outputSamples + f.inputSamples),
            static_cast<unsigned long long>(f.midiToDevice + f.midiFromDevice), faults, f.recoveries,
            seconds());
    };
    const sim::soak::SoakReport r = sim::soak::runSoak(o);
    sayText(r.summary());
    say("  wall time %.1f s\n", seconds());
    if (!r.ok) sayText(r.failure());
    unsigned faults = 0;
    for (const auto& [kind, n] : r.figures.faults) faults += n;
    report.add("seed " + std::to_string(r.seed));
    report.add(std::to_string(r.figures.outputSamples + r.figures.inputSamples) + " samples checked");
    report.add(std::to_string(faults) + " faults");
    report.add(std::to_string(r.figures.recoveries) + " recoveries");
    const bool clean = census.check("soak", report);
    return r.ok && clean;
}

}  // namespace orvexsim
