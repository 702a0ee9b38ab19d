/*
 * Exercises a simulated clock on which threads, sleeps and Mach semaphores run in stepped time,
 * and finally the same clock in real time. A test starts simulated threads, then lets them run by
 * settling, advancing, sleeping or waiting itself, and compares what they recorded with exact
 * times. The clock is shared by the whole process, so times are measured from a t0 read in the
 * test, and a test that changes the timebase or mode puts it back. Outside the death tests,
 * threads are waited for before the locals they refer to go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mach/mach_time.h>
#include <mach/semaphore.h>
#include <mutex>
#include <sim/Clock.h>
#include <string>
#include <vector>

using sim::Clock;
using sim::kNsPerMs;

namespace {

struct Stamp {
    int who;
    uint64_t at;
};

// Collects which thread woke and when. The time is read under the same lock as the insertion, so
// the order of the stamps agrees with their times, and get() hands out a copy that later additions
// can't change.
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
    // The index is the thread's identity: threads 1 and 3 are due at 2 ms, thread 2 at 5 and
    // thread 0 at 7, so the expected order is 1, 3, 2, 0. Starting order and waking order differ
    // on purpose of the check, and the tie depends on the settle() after each start.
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
    // The driving thread's own sleep moves the clock, stopping at the earlier deadlines on the
    // way: the simulated thread wakes at 1, 2 and 3 ms, not once at the end.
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
    // The semaphore starts at zero and nobody signals it yet, so this wait can only run out. The
    // fields are seconds and nanoseconds: 4000000 ns is 4 ms.
    EXPECT_EQ(semaphore_timedwait(sem, mach_timespec_t{0, 4000000}), KERN_OPERATION_TIMED_OUT);
    EXPECT_EQ(Clock::now(), t0 + 4 * kNsPerMs);

    sim::startThread([sem] {
        sim::sleepFor(2 * kNsPerMs);
        semaphore_signal(sem);
    });
    t0 = Clock::now();
    // The signal comes 2 ms into a one-second limit, so the clock must stop there and not run on
    // to the timeout.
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
            // Each side blocks until the other signals, and rounds goes up before pong is
            // signalled, so the hundredth wait on pong returns with the count already at 100. With
            // no sleep on either side, the clock has no reason to move.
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

// One simulated thread runs at a time and each runs until it waits, so an
// interleaving is the same on every run: here they take turns at each yield.
TEST(SteppedClock, ThreadsRunOneAtATimeUntilTheyWaitOrYield) {
    std::vector<std::string> order;  // no lock: never two at once
    for (const char* name : {"a", "b", "c"})
        sim::startThread(
            [&order, name] {
                // A yield lets the other ready threads go first, so the three first steps come
                // before any second step. The sleeps then begin in the order a, b, c with equal
                // deadlines, and the threads wake in that order too.
                order.push_back(std::string(name) + "1");
                sim::yield();
                order.push_back(std::string(name) + "2");
                sim::sleepFor(kNsPerMs);
                order.push_back(std::string(name) + "3");
            },
            name);
    EXPECT_TRUE(order.empty());  // they start once this thread waits
    Clock::advance(2 * kNsPerMs);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3"}));
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
}

// One object at namespace scope that holds a separate string for each thread, the driving thread
// included.
sim::ThreadLocal<std::string> tName;

TEST(SteppedClock, ThreadLocalStorageFollowsEachSimulatedThread) {
    *tName = "driver";
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> seen(3);
    for (int i = 0; i < 3; ++i)
        sim::startThread(
            [&seen, i] {
                *tName = "thread " + std::to_string(i);
                sim::sleepFor(kNsPerMs);  // the others write theirs meanwhile
                seen[size_t(i)] = *tName + " as " + sim::currentThreadName();
            },
            "t" + std::to_string(i));
    Clock::advance(2 * kNsPerMs);
    EXPECT_EQ(seen, (std::vector<std::string>{"thread 0 as t0", "thread 1 as t1", "thread 2 as t2"}));
    EXPECT_EQ(*tName, "driver");
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
}

// A thread that spins for another lets it run; when only spinners are left
// they wait for time, as on a real machine, and the clock moves on to the
// next deadline. settle() counts them as blocked.
TEST(SteppedClock, ASpinnerLetsTheOthersRunAndTimeMoveOn) {
    std::atomic<bool> flag{false};
    uint64_t t0 = Clock::now(), sawAt = 0;
    sim::startThread(
        [&] {
            while (!flag.load()) sim::yield();
            sawAt = Clock::now();
        },
        "spinner");
    sim::startThread(
        [&] {
            sim::sleepFor(5 * kNsPerMs);
            flag = true;
        },
        "setter");
    // Has to return although the spinner is still looping, and without moving time: the flag is
    // not set until 5 ms.
    Clock::settle();
    EXPECT_EQ(Clock::now(), t0);
    EXPECT_EQ(sawAt, 0u);
    Clock::advance(10 * kNsPerMs);
    // The spinner must notice the flag at the very instant it is set, not at the end of the 10 ms
    // advance.
    EXPECT_EQ(sawAt, t0 + 5 * kNsPerMs);
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
}

// Blocks minus resumes is the number of waits still open, so it is 1 while the thread waits and 0
// while it runs.
struct CountingObserver : sim::BlockObserver {
    int blocks = 0, resumes = 0;
    void blocked() override { ++blocks; }
    void resumed() override { ++resumes; }
};

TEST(SteppedClock, ABlockObserverHearsOfEveryWaitOfItsThread) {
    semaphore_t sem;
    semaphore_create(mach_task_self(), &sem, SYNC_POLICY_FIFO, 0);
    CountingObserver seen;
    int during = -1;
    sim::startThread([&] {
        sim::setBlockObserver(&seen);
        semaphore_wait(sem);
        // Read straight after the wait returns: 0 shows that resumed() was called before the
        // thread went on with its own code.
        during = seen.blocks - seen.resumes;
        sim::sleepFor(kNsPerMs);
        sim::sleepFor(0);  // due already: no wait
        // With the observer removed, the last sleep goes uncounted. The two counted waits are the
        // semaphore and the first 1 ms sleep.
        sim::setBlockObserver(nullptr);
        sim::sleepFor(kNsPerMs);
    });
    Clock::settle();
    EXPECT_EQ(seen.blocks, 1);
    EXPECT_EQ(seen.resumes, 0);
    semaphore_signal(sem);
    Clock::advance(5 * kNsPerMs);
    EXPECT_EQ(during, 0);
    EXPECT_EQ(seen.blocks, 2);
    EXPECT_EQ(seen.resumes, 2);
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
    semaphore_destroy(mach_task_self(), sem);
}

// Two threads that wait for each other while the test waits for them: the
// clock names every thread and where it waits instead of hanging.
TEST(SteppedClockDeathTest, ADeadlockIsReportedWithTheThreadsAndWhereTheyWait) {
    // EXPECT_DEATH runs this in a child process, so the stuck threads and the semaphores end with
    // that process and need no cleanup.
    auto scenario = [] {
        semaphore_t a, b, never;
        semaphore_create(mach_task_self(), &a, SYNC_POLICY_FIFO, 0);
        semaphore_create(mach_task_self(), &b, SYNC_POLICY_FIFO, 0);
        semaphore_create(mach_task_self(), &never, SYNC_POLICY_FIFO, 0);
        sim::startThread(
            [=] {
                semaphore_wait(a);
                semaphore_signal(b);
            },
            "ping");
        sim::startThread(
            [=] {
                semaphore_wait(b);
                semaphore_signal(a);
            },
            "pong");
        // Gives both threads time to reach their waits. After that the test waits on a semaphore
        // nobody signals, leaving no runnable thread and no deadline to move on to, which is what
        // the clock must recognise as a deadlock.
        sim::sleepFor(3 * kNsPerMs);
        semaphore_wait(never);
    };
    EXPECT_DEATH(scenario(),
                 "deadlock at machine time [0-9]+ ns.*"
                 "driving thread \\(not simulated\\) waits in semaphoreWait \\(.*Mach\\.cpp:[0-9]+\\).*"
                 "simulated thread [0-9]+ 'ping' waits in semaphoreWait \\(.*Mach\\.cpp:[0-9]+\\).*"
                 "simulated thread [0-9]+ 'pong' waits in semaphoreWait");
}

// Uses up stack at 4 KiB or more a call. The volatile array keeps the frame from being optimised
// away, and adding frame[0] after the recursive call keeps the call from becoming a loop. The
// limit of 2^30 would need 4 TiB of stack, so the overflow comes first.
int deeper(int n) {
    volatile char frame[4096];
    frame[0] = char(n);
    return n > (1 << 30) ? frame[0] : deeper(n + 1) + frame[0];
}

TEST(SteppedClockDeathTest, AThreadThatOverflowsItsStackIsNamed) {
    auto scenario = [] {
        sim::startThread([] { deeper(0); }, "deep");
        Clock::settle();
    };
    EXPECT_DEATH(scenario(), "simulated thread [0-9]+ 'deep' overflowed its stack");
}

TEST(Timebase, ConversionsFollowTheTimebase) {
    Clock::setTimebase(125, 3);  // as on some real machines: 41.67 ns per tick
    mach_timebase_info_data_t tb;
    ASSERT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
    EXPECT_EQ(tb.numer, 125u);
    EXPECT_EQ(tb.denom, 3u);
    uint64_t ticks = 0, ns = 0;
    // Nanoseconds are ticks * 125 / 3, so 1000000 ns is 1000000 * 3 / 125 = 24000 ticks, a whole
    // number that converts back without rounding.
    nanoseconds_to_absolutetime(1000000, &ticks);
    EXPECT_EQ(ticks, 24000u);
    absolutetime_to_nanoseconds(24000, &ns);
    EXPECT_EQ(ns, 1000000u);
    uint64_t a = mach_absolute_time();
    // The clock is advanced in nanoseconds while mach_absolute_time() counts ticks, so 1 ms has to
    // show up as 24000.
    Clock::advance(kNsPerMs);
    EXPECT_EQ(mach_absolute_time() - a, 24000u);
    // The timebase outlives the test; back at 1/1, a tick is one nanosecond again for whatever
    // runs next in this process.
    Clock::setTimebase(1, 1);
}

TEST(RealClock, SleepsTakeRealTime) {
    Clock::setMode(sim::ClockMode::Real);
    uint64_t t0 = Clock::now();
    sim::sleepFor(2 * kNsPerMs);
    // Only a lower bound: a real sleep may overrun by any amount, so an exact comparison as in the
    // stepped tests would fail at random.
    EXPECT_GE(Clock::now() - t0, 2 * kNsPerMs);
    Clock::setMode(sim::ClockMode::Stepped);
}

}  // namespace
