#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sim/Clock.h>
#include <sim/KernelLog.h>
#include <sim/Soak.h>

namespace {

using sim::soak::SoakOptions;
using sim::soak::SoakReport;

FILE* gLog = nullptr;
void logLine(const std::string& line) {
    const uint64_t ns = sim::Clock::now();
    std::fprintf(gLog, "[%6llu.%06llu] %s\n", static_cast<unsigned long long>(ns / 1000000000ull),
                 static_cast<unsigned long long>(ns / 1000ull % 1000000ull), line.c_str());
}

SoakReport soak(SoakOptions o) {
    if (const char* path = std::getenv("SOAK_LOG")) {
        gLog = std::fopen(path, "w");
        if (gLog) sim::KernelLog::setSink(logLine);
    }
    const auto wall = std::chrono::steady_clock::now();
    SoakReport r = sim::soak::runSoak(o);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::printf("%s", r.summary().c_str());
    std::printf("  wall time %.1f s\n", s);
    if (!r.ok) std::printf("%s", r.failure().c_str());
    return r;
}

TEST(Soak, Short) {
    SoakOptions o;
    o.seed = std::getenv("SOAK_SEED") ? std::strtoull(std::getenv("SOAK_SEED"), nullptr, 10) : 1;
    o.minutes = std::getenv("SOAK_MINUTES") ? std::atof(std::getenv("SOAK_MINUTES")) : 0.5;
    o.fullSpeed = std::getenv("SOAK_FULL") != nullptr;
    const SoakReport r = soak(o);
    EXPECT_TRUE(r.ok);
}

}  // namespace
