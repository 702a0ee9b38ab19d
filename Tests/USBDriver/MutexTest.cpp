/*
 * Checks the mutex against the simulated clock: a contended lock polls in fixed steps, its holder
 * cannot take it again, and one whose lock allocation failed lets sections through without waiting
 * while trylock still reports failure.
 */
#include <gtest/gtest.h>

#include <Mutex.h>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>

namespace {

TEST(Mutex, WaiterPollsEveryTwentyMilliseconds) {
    Mutex m;
    m.lock("holder");
    sim::KernelLog::clear();
    uint64_t t0 = sim::Clock::now(), acquired = 0;
    sim::startThread([&] {
        CriticalSection section(m, "waiter");
        acquired = sim::Clock::now();
    });
    // Ends between the tries at 40 and 60 ms, so the unlock at 50 is noticed only at the next
    // poll.
    sim::Clock::advance(50 * sim::kNsPerMs);
    EXPECT_EQ(acquired, 0u);
    m.unlock();
    ASSERT_TRUE(sim::waitForThreadsToEnd(100 * sim::kNsPerMs));
    // Tries at 0, 20, 40 failed; the one at 60 succeeds.
    EXPECT_EQ(acquired - t0, 60 * sim::kNsPerMs);
    EXPECT_EQ(sim::KernelLog::linesContaining("mutex_try failed").size(), 3u);
    EXPECT_EQ(sim::KernelLog::linesContaining("mutex locked waiter").size(), 1u);
    // The section let go of it.
    EXPECT_TRUE(m.trylock());
    m.unlock();
}

TEST(Mutex, NotRecursive) {
    Mutex m;
    CriticalSection section(m, "outer");
    // Uses trylock because a second blocking lock here would wait on its own thread's section.
    EXPECT_FALSE(m.trylock());
}

TEST(Mutex, WithoutALockNothingBlocks) {
    sim::KernelLog::clear();
    sim::KernelAlloc::failLockAlloc(1);
    Mutex m;
    EXPECT_TRUE(sim::KernelLog::contains("IOSimpleLockAlloc failed"));
    uint64_t t0 = sim::Clock::now();
    {
        CriticalSection a(m, "first");
        CriticalSection b(m, "second");
    }
    // With a working lock the nested section would have polled and moved the clock.
    EXPECT_EQ(sim::Clock::now(), t0);
    EXPECT_FALSE(m.trylock());
    EXPECT_EQ(sim::KernelLog::linesContaining("no mutex").size(), 3u);
    sim::KernelAlloc::reset();
}

}  // namespace
