// The stepped clock's exploration mode: the seed orders what may run at one
// machine time and switches at yield points; one seed gives one run, other
// seeds other runs, and with exploration off the clock takes the schedule it
// always took. A thread that spins for ever is named with the seed, and the
// allocation plan fails exactly the calls it names.
#include <gtest/gtest.h>

#include <mach/semaphore.h>
#include <sim/Clock.h>
#include <sim/Explore.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

using sim::Clock;
using sim::kNsPerMs;

namespace {

// Every fiber appends its letter at each of a few yield points; the record
// is the order they ran in.
std::string interleaving(int fibers, int steps) {
    auto order = std::make_shared<std::string>();
    for (int i = 0; i < fibers; ++i)
        sim::startThread([order, i, steps] {
            for (int s = 0; s < steps; ++s) {
                *order += char('a' + i);
                sim::yieldPoint();
            }
        });
    Clock::settle();
    return *order;
}

// Fibers whose waits begin one after the other (each is first woken at a
// time of its own) and that all sleep until one deadline: the order they wake in.
std::string wakeOrder(int fibers) {
    auto order = std::make_shared<std::string>();
    const uint64_t t0 = Clock::now();
    const uint64_t at = t0 + 3 * kNsPerMs;
    for (int i = 0; i < fibers; ++i)
        sim::startThread([order, i, t0, at] {
            sim::sleepUntil(t0 + uint64_t(i + 1) * sim::kNsPerUs);
            sim::sleepUntil(at);
            *order += char('a' + i);
        });
    Clock::advance(5 * kNsPerMs);
    return *order;
}

class Explore : public ::testing::Test {
  protected:
    void TearDown() override { sim::exploreOff(); }
};

TEST_F(Explore, OffTheClockRunsTheOneFixedSchedule) {
    EXPECT_EQ(interleaving(3, 3), "aaabbbccc");  // a yield point is no switch
    EXPECT_EQ(wakeOrder(4), "abcd");             // equal deadlines: in the order the waits began
}

TEST_F(Explore, OneSeedGivesOneScheduleAndOtherSeedsOthers) {
    std::set<std::string> schedules, wakes;
    for (uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
        sim::explore(seed);
        const std::string first = interleaving(3, 4);
        const std::string woke = wakeOrder(4);
        sim::explore(seed);
        EXPECT_EQ(interleaving(3, 4), first) << "seed " << seed;
        EXPECT_EQ(wakeOrder(4), woke) << "seed " << seed;
        // Each fiber's own steps stay whole and in order.
        for (char c : {'a', 'b', 'c'}) EXPECT_EQ(std::count(first.begin(), first.end(), c), 4);
        schedules.insert(first);
        wakes.insert(woke);
    }
    EXPECT_GE(schedules.size(), 4u);
    EXPECT_GE(wakes.size(), 4u);
}

TEST_F(Explore, TheSeedsStreamsAreIndependentAndRepeat) {
    sim::explore(42);
    std::vector<uint64_t> a;
    for (int i = 0; i < 8; ++i) a.push_back(sim::exploreDraw(sim::Draw::Scenario, 1000));
    sim::explore(42);
    for (int i = 0; i < 100; ++i) sim::exploreDraw(sim::Draw::Order, 7);  // another stream's draws
    std::vector<uint64_t> b;
    for (int i = 0; i < 8; ++i) b.push_back(sim::exploreDraw(sim::Draw::Scenario, 1000));
    EXPECT_EQ(a, b);
    sim::exploreOff();
    EXPECT_EQ(sim::exploreDraw(sim::Draw::Scenario, 1000), 0u);
    EXPECT_FALSE(sim::exploreChance(sim::Draw::Scenario, 1));
    EXPECT_EQ(sim::handoffDelayNs(sim::Handoff::Completion), 0u);
}

TEST_F(Explore, HandOffDelaysStayWithinTheirBound) {
    sim::ExploreOptions o;
    o.seed = 9;
    o.completionJitterNs = 2 * kNsPerMs;
    sim::explore(o);
    unsigned late = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint64_t d = sim::handoffDelayNs(sim::Handoff::Completion);
        EXPECT_LE(d, 2 * kNsPerMs);
        late += d > 0;
    }
    EXPECT_GT(late, 100u);   // now and then late
    EXPECT_LT(late, 1000u);  // mostly on time
}

TEST_F(Explore, TheAllocationPlanFailsTheCallsItNames) {
    using sim::AllocationSite;
    sim::clearAllocationFailures();
    const uint64_t calls = sim::allocationCalls(AllocationSite::Kernel);
    const uint64_t failed = sim::allocationFailures(AllocationSite::Kernel);
    sim::failAllocations(AllocationSite::Kernel, 2, 2);
    std::vector<bool> got;
    for (int i = 0; i < 6; ++i) got.push_back(sim::allocationFails(AllocationSite::Kernel));
    EXPECT_EQ(got, (std::vector<bool>{false, false, true, true, false, false}));
    EXPECT_EQ(sim::allocationCalls(AllocationSite::Kernel), calls + 6);
    EXPECT_EQ(sim::allocationFailures(AllocationSite::Kernel), failed + 2);
    EXPECT_FALSE(sim::allocationFails(AllocationSite::PlugIn));  // each site its own plan

    // Drawn from the seed: the same calls fail for the same seed.
    auto drawn = [] {
        sim::explore(5);
        sim::failAllocationsAtRandom(AllocationSite::PlugIn, 4);
        std::vector<bool> v;
        for (int i = 0; i < 64; ++i) v.push_back(sim::allocationFails(AllocationSite::PlugIn));
        sim::exploreOff();
        return v;
    };
    const std::vector<bool> first = drawn();
    EXPECT_EQ(drawn(), first);
    EXPECT_GT(std::count(first.begin(), first.end(), true), 4);
    EXPECT_FALSE(sim::allocationFails(AllocationSite::PlugIn));  // exploreOff dropped the plan
}

TEST_F(Explore, TheClockJumpsOnlyForwardAndOnlyWhileNoThreadIsAlive) {
    const uint64_t now = Clock::now();
    EXPECT_FALSE(Clock::jumpTo(now - 1));
    semaphore_t sem;
    semaphore_create(mach_task_self(), &sem, SYNC_POLICY_FIFO, 0);
    sim::startThread([sem] { semaphore_wait(sem); });
    Clock::settle();
    EXPECT_FALSE(Clock::jumpTo(now + kNsPerMs));
    semaphore_signal(sem);
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
    const uint64_t later = Clock::now() + 3600ull * 1000 * kNsPerMs;
    EXPECT_TRUE(Clock::jumpTo(later));
    EXPECT_EQ(Clock::now(), later);
    semaphore_destroy(mach_task_self(), sem);
}

TEST_F(Explore, AFaultGoesToItsHandlerWithTheThreadAndTheSeed) {
    std::string report;
    sim::setFaultHandler([&](const std::string& r) { report = r; });
    sim::explore(77);
    sim::startThread([] { sim::reportFault("something the machine forbids"); }, "offender");
    Clock::settle();
    sim::setFaultHandler(nullptr);
    EXPECT_NE(report.find("sim: something the machine forbids"), std::string::npos) << report;
    EXPECT_NE(report.find("'offender'"), std::string::npos) << report;
    EXPECT_NE(report.find("exploring with seed 77"), std::string::npos) << report;
    EXPECT_NE(report.find("stack:"), std::string::npos) << report;
}

TEST(ExploreDeathTest, AThreadThatSpinsForEverIsNamedWithTheSeed) {
    auto scenario = [] {
        sim::ExploreOptions o;
        o.seed = 31337;
        o.hangSeconds = 1;
        sim::explore(o);
        sim::startThread(
            [] {
                std::atomic<unsigned> x{0};
                for (;;) x.fetch_add(1, std::memory_order_relaxed);
            },
            "spinner");
        Clock::settle();
    };
    EXPECT_DEATH(scenario(),
                 "hang: simulated thread [0-9]+ 'spinner' has run for 1 s of wall time without letting "
                 "another run.*seed 31337");
}

TEST(ExploreDeathTest, AFaultWithoutAHandlerEndsTheProcess) {
    EXPECT_DEATH(sim::reportFault("forbidden"), "sim: forbidden.*stack:");
}

}  // namespace
