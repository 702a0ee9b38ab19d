// What the soak tests share: a run with its summary printed (and the kernel
// log written when SOAK_LOG names a file), and what every clean run shows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sim/Clock.h>
#include <sim/KernelLog.h>
#include <sim/Soak.h>

namespace soaktest {

using sim::soak::SoakOptions;
using sim::soak::SoakReport;

using sim::soak::SoakOptions;
using sim::soak::SoakReport;

// Sanitizers make the machine several times slower: the suite's runs are
// shorter there, so the suite keeps its time budget.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
constexpr double kSuiteMinutes = kSanitized ? 3 : 10;

inline FILE* gLog = nullptr;
inline void logLine(const std::string& line) {
    const uint64_t ns = sim::Clock::now();
    std::fprintf(gLog, "[%6llu.%06llu] %s\n", static_cast<unsigned long long>(ns / 1000000000ull),
                 static_cast<unsigned long long>(ns / 1000ull % 1000000ull), line.c_str());
}

inline double minutesOr(double minutes) {
    const char* env = std::getenv("SOAK_MINUTES");
    return env ? std::atof(env) : minutes;
}

inline SoakReport soak(SoakOptions o) {
    if (const char* path = std::getenv("SOAK_LOG")) {
        gLog = std::fopen(path, "w");
        if (gLog) sim::KernelLog::setSink(logLine);
    }
    const auto wall = std::chrono::steady_clock::now();
    o.progress = [&](int minute, const sim::soak::SoakFigures& f) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        std::printf("  minute %d: %llu samples checked, %u recoveries, %.1f s wall\n", minute,
                    static_cast<unsigned long long>(f.outputSamples + f.inputSamples), f.recoveries, s);
        std::fflush(stdout);
    };
    SoakReport r = sim::soak::runSoak(o);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::printf("%s", r.summary().c_str());
    std::printf("  wall time %.1f s\n", s);
    if (!r.ok) std::printf("%s", r.failure().c_str());
    if (gLog) {
        sim::KernelLog::setSink(nullptr);
        std::fclose(gLog);
        gLog = nullptr;
    }
    return r;
}

inline void expectClean(const SoakReport& r) {
    EXPECT_TRUE(r.ok) << "seed " << r.seed << ": rerun with SOAK_SEED=" << r.seed;
    EXPECT_EQ(r.after, r.before) << "census before " << r.before.text() << ", after " << r.after.text();
    // The run did what a soak is for.
    EXPECT_GT(r.figures.outputSamples, 0u);
    EXPECT_GT(r.figures.inputSamples, 0u);
    EXPECT_GT(r.figures.midiToDevice, 0u);
    EXPECT_GT(r.figures.midiFromDevice, 0u);
    EXPECT_GT(r.figures.controlRequests, 0u);
    EXPECT_FALSE(r.figures.faults.empty());
}

}  // namespace soaktest
