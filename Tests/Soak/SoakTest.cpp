// The seeded soak. The suite runs ten simulated minutes with a fixed seed (at
// high and at full speed) and ten with the run's own seed (printed;
// SOAK_SEED=N runs that one again; three minutes each under sanitizers);
// the hour at high and at full speed is SoakHourTest, label `soak`. A run that
// fails prints its seed, its faults and the first mismatch; the replay test
// shows that a seed gives the same run to the bit, a failing one included.
//
// SOAK_LOG=FILE writes the kernel log with machine times; SOAK_MINUTES
// changes the length of every run here.
#include <gtest/gtest.h>

#include "ForkedRun.h"
#include "SoakRun.h"

namespace {

using namespace soaktest;

TEST(Soak, TenMinutesWithAFixedSeed) {
    SoakOptions o;
    o.seed = 20261219;
    o.minutes = minutesOr(kSuiteMinutes);
    expectClean(soak(o));
}

TEST(Soak, TenMinutesAtFullSpeed) {
    SoakOptions o;
    o.seed = 20261220;
    o.fullSpeed = true;
    o.minutes = minutesOr(kSuiteMinutes);
    expectClean(soak(o));
}

TEST(Soak, TenMinutesWithTheRunsOwnSeed) {
    SoakOptions o;
    const char* env = std::getenv("SOAK_SEED");
    o.seed = env ? std::strtoull(env, nullptr, 10)
                 : uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007ull;
    std::printf("the run's own seed: %llu (SOAK_SEED=%llu runs it again)\n",
                static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.seed));
    o.minutes = minutesOr(kSuiteMinutes);
    o.fullSpeed = std::getenv("SOAK_FULL") != nullptr;  // SOAK_FULL=1: at full speed
    expectClean(soak(o));
}

TEST(SoakReplay, AFailingRunTellsItsSeedFaultsAndFirstMismatchAndRunsAgainToTheBit) {
    // A player writes one wrong sample at a time drawn from the seed.
    SoakOptions o;
    o.seed = 7;
    o.minutes = 0.75;
    o.sabotage = true;
    // Both copies start from this process as it stands, and run side by side.
    // Each in a fresh copy of this process (fork), its summary and failure text back.
    const auto run = [&] {
        const SoakReport r = sim::soak::runSoak(o);
        return r.summary() + r.failure();
    };
    const ForkedRun a = startForked(run);
    const ForkedRun b = startForked(run);
    const std::string first = outputOf(a);
    const std::string second = outputOf(b);
    std::printf("%s", first.c_str());
    EXPECT_EQ(first, second);
    EXPECT_NE(first.find("soak FAILED with seed 7"), std::string::npos);
    EXPECT_NE(first.find("faults:\n"), std::string::npos);
    // The first mismatch is the wrong sample: where, which channel, what was expected and received.
    const size_t at = first.find("first mismatch: ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = first.substr(at, first.find('\n', at) - at);
    EXPECT_NE(line.find("device output, channel "), std::string::npos) << line;
    EXPECT_NE(line.find("hal-player-1"), std::string::npos) << line;
    EXPECT_NE(line.find("expected"), std::string::npos) << line;
    EXPECT_NE(first.find("  expected "), std::string::npos);
    EXPECT_EQ(first.find("ERROR"), std::string::npos);
}

}  // namespace
