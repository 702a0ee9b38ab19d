#include <gtest/gtest.h>

#include <atomic>
#include <mach/mach_time.h>
#include <mach/semaphore.h>
#include <mutex>
#include <sim/Clock.h>
#include <vector>

using sim::Clock;
using sim::kNsPerMs;

namespace {

struct Stamp {
    int who;
    uint64_t at;
};

class Recorder {
  public:
    void add(int who) {
        std::lock_guard<std::mutex> g(m);
        stamps.push_back({who, Clock::now()});
    }
    std::vector<Stamp> get() {
        std::lock_guard<std::mutex> g(m);
        return stamps;
    }

  private:
    std::mutex m;
    std::vector<Stamp> stamps;
};

TEST(SteppedClock, TimeMovesOnlyWhenAdvanced) {
    uint64_t t0 = Clock::now();
    EXPECT_EQ(Clock::now(), t0);
    Clock::advance(3 * kNsPerMs);
    EXPECT_EQ(Clock::now(), t0 + 3 * kNsPerMs);
}

TEST(SteppedClock, SleepersWakeAtTheirDeadlinesInOrder) {
    Recorder rec;
    uint64_t t0 = Clock::now();
    const uint64_t delays[] = {7, 2, 5, 2};
    for (int i = 0; i < 4; ++i) {
        sim::startThread([&rec, i, d = delays[i]] {
            sim::sleepFor(d * kNsPerMs);
            rec.add(i);
        });
        Clock::settle();  // each thread is asleep before the next starts
    }
    EXPECT_TRUE(rec.get().empty());
    Clock::advance(10 * kNsPerMs);
    auto s = rec.get();
    ASSERT_EQ(s.size(), 4u);
    // Equal deadlines wake in the order the waits began.
    EXPECT_EQ(s[0].who, 1);
    EXPECT_EQ(s[1].who, 3);
    EXPECT_EQ(s[2].who, 2);
    EXPECT_EQ(s[3].who, 0);
    EXPECT_EQ(s[0].at, t0 + 2 * kNsPerMs);
    EXPECT_EQ(s[2].at, t0 + 5 * kNsPerMs);
    EXPECT_EQ(s[3].at, t0 + 7 * kNsPerMs);
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
}

TEST(SteppedClock, AThreadThatIsNotSimulatedDrivesTimeWhenItSleeps) {
    Recorder rec;
    uint64_t t0 = Clock::now();
    sim::startThread([&rec] {
        for (int i = 0; i < 3; ++i) {
            sim::sleepFor(kNsPerMs);
            rec.add(i);
        }
    });
    sim::sleepFor(1000 * kNsPerMs);
    EXPECT_EQ(Clock::now(), t0 + 1000 * kNsPerMs);
    auto s = rec.get();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].at, t0 + 3 * kNsPerMs);
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
}

TEST(SteppedClock, SemaphoreTimedWaitTimesOutOrIsSignalled) {
    semaphore_t sem;
    ASSERT_EQ(semaphore_create(mach_task_self(), &sem, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
    uint64_t t0 = Clock::now();
    EXPECT_EQ(semaphore_timedwait(sem, mach_timespec_t{0, 4000000}), KERN_OPERATION_TIMED_OUT);
    EXPECT_EQ(Clock::now(), t0 + 4 * kNsPerMs);

    sim::startThread([sem] {
        sim::sleepFor(2 * kNsPerMs);
        semaphore_signal(sem);
    });
    t0 = Clock::now();
    EXPECT_EQ(semaphore_timedwait(sem, mach_timespec_t{1, 0}), KERN_SUCCESS);
    EXPECT_EQ(Clock::now(), t0 + 2 * kNsPerMs);
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
    EXPECT_EQ(semaphore_destroy(mach_task_self(), sem), KERN_SUCCESS);
}

TEST(SteppedClock, ThreadsHandOffThroughSemaphoresWithoutTimePassing) {
    semaphore_t ping, pong;
    semaphore_create(mach_task_self(), &ping, SYNC_POLICY_FIFO, 0);
    semaphore_create(mach_task_self(), &pong, SYNC_POLICY_FIFO, 0);
    std::atomic<int> rounds{0};
    sim::startThread([&] {
        for (int i = 0; i < 100; ++i) {
            semaphore_wait(ping);
            ++rounds;
            semaphore_signal(pong);
        }
    });
    uint64_t t0 = Clock::now();
    for (int i = 0; i < 100; ++i) {
        semaphore_signal(ping);
        ASSERT_EQ(semaphore_wait(pong), KERN_SUCCESS);
    }
    EXPECT_EQ(rounds.load(), 100);
    EXPECT_EQ(Clock::now(), t0);
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
    semaphore_destroy(mach_task_self(), ping);
    semaphore_destroy(mach_task_self(), pong);
}

TEST(Timebase, ConversionsFollowTheTimebase) {
    Clock::setTimebase(125, 3);  // as on some real machines: 41.67 ns per tick
    mach_timebase_info_data_t tb;
    ASSERT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
    EXPECT_EQ(tb.numer, 125u);
    EXPECT_EQ(tb.denom, 3u);
    uint64_t ticks = 0, ns = 0;
    nanoseconds_to_absolutetime(1000000, &ticks);
    EXPECT_EQ(ticks, 24000u);
    absolutetime_to_nanoseconds(24000, &ns);
    EXPECT_EQ(ns, 1000000u);
    uint64_t a = mach_absolute_time();
    Clock::advance(kNsPerMs);
    EXPECT_EQ(mach_absolute_time() - a, 24000u);
    Clock::setTimebase(1, 1);
}

TEST(RealClock, SleepsTakeRealTime) {
    Clock::setMode(sim::ClockMode::Real);
    uint64_t t0 = Clock::now();
    sim::sleepFor(2 * kNsPerMs);
    EXPECT_GE(Clock::now() - t0, 2 * kNsPerMs);
    Clock::setMode(sim::ClockMode::Stepped);
}

}  // namespace
