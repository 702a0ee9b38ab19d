// The exploration scenarios in the suite: for each, its fixed seeds and the
// run's own seed (EXPLORE_SEED, printed; scripts/test.sh draws one), each in
// a fresh copy of this process. A failing seed prints its failures and how
// to run it again; a failure that is a known fault waiting for its mend is
// reported as such (skipped), any other fails. One seed replays bit for bit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sim/ExploreScenarios.h>

namespace {

using sim::explorer::Outcome;
using sim::explorer::Scenario;

uint64_t runsOwnSeed() {
    static const uint64_t seed = [] {
        const char* env = std::getenv("EXPLORE_SEED");
        return env ? std::strtoull(env, nullptr, 10)
                   : uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007ull;
    }();
    return seed;
}

class ExploreScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(ExploreScenario, EverySeedEndsClean) {
    const Scenario* s = sim::explorer::findScenario(GetParam());
    ASSERT_NE(s, nullptr);
    std::vector<uint64_t> seeds = s->seeds;
    seeds.push_back(runsOwnSeed());
    std::string waiting;
    double wall = 0;
    for (uint64_t seed : seeds) {
        const Outcome o = sim::explorer::runSeed(*s, seed);
        wall += o.wallSeconds;
        std::printf("  %s seed %llu: %s (%.2f s)%s%s\n", s->name, static_cast<unsigned long long>(seed),
                    o.ok ? "ok" : "FAILED", o.wallSeconds, o.figures.empty() ? "" : ": ", o.figures.c_str());
        if (o.ok) continue;
        std::string mends;
        if (sim::explorer::onlyKnownFaults(*s, o, &mends)) {
            waiting += "seed " + std::to_string(seed) + " waits for " + mends + "\n";
            continue;
        }
        ADD_FAILURE() << o.text() << o.output << "run it again: orvexsim --explore 1 "
                      << "--scenario " << s->name << " --seed " << seed;
    }
    std::printf("  %zu seeds in %.1f s of wall time\n", seeds.size(), wall);
    if (!waiting.empty() && !HasFailure()) GTEST_SKIP() << waiting;
}

std::vector<std::string> names() {
    std::vector<std::string> v;
    for (const Scenario& s : sim::explorer::scenarios()) v.push_back(s.name);
    return v;
}

std::string label(const ::testing::TestParamInfo<std::string>& info) {
    std::string n;
    for (char c : info.param) n += c == '-' ? '_' : c;
    return n;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ExploreScenario, ::testing::ValuesIn(names()), label);

// The run's own seed, printed so that a passing run's seed is in the log too.
TEST(ExploreSeed, TheRunsOwnSeedIsPrinted) {
    std::printf("the run's own exploration seed: %llu (EXPLORE_SEED=%llu runs it again)\n",
                static_cast<unsigned long long>(runsOwnSeed()),
                static_cast<unsigned long long>(runsOwnSeed()));
}

// Two copies of one seed give the same run to the bit.
TEST(ExploreReplay, OneSeedReplaysBitForBit) {
    for (const char* name : {"allocation-failures", "as-activation-unplug", "control-midi-config"}) {
        const Scenario* s = sim::explorer::findScenario(name);
        ASSERT_NE(s, nullptr);
        const Outcome a = sim::explorer::runSeed(*s, 20261221);
        const Outcome b = sim::explorer::runSeed(*s, 20261221);
        EXPECT_EQ(a.digest, b.digest) << name;
        EXPECT_EQ(a.text(), b.text());
        EXPECT_EQ(a.figures, b.figures);
        const Outcome c = sim::explorer::runSeed(*s, 20261222);
        EXPECT_NE(a.digest, c.digest) << "another seed, another run";
    }
}

}  // namespace
