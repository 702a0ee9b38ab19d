/*
 * Calls the kernel API for logging, allocation, locks, sleep, threads and the version number, and
 * checks the effects through the sim:: side. What a call leaves behind is read back from
 * sim::KernelLog, sim::KernelAlloc, sim::Clock or the thread queries. That state is shared by the
 * tests, so the fixture clears the log and resets the allocator around them, while log capacity
 * and kernel version are set back by the tests that change them. Tests that start threads wait for
 * them to end before they check the results.
 */
#include <gtest/gtest.h>

#include <IOKit/IOLib.h>
#include <kern/thread.h>
#include <libkern/version.h>
#include <mach/semaphore.h>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>
#include <sim/Task.h>

namespace {

class IOLibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::KernelLog::clear();
        sim::KernelAlloc::reset();
    }
    void TearDown() override { sim::KernelAlloc::reset(); }
};

TEST_F(IOLibTest, PiecesOfOneThreadJoinIntoLines) {
    IOLog("%06d: ", 7);
    IOLog("  ");
    IOLog("+%s %d\n", "scope", 5);
    IOLog("two\nlines\n");
    auto lines = sim::KernelLog::lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "000007:   +scope 5");
    EXPECT_EQ(lines[1], "two");
    EXPECT_EQ(lines[2], "lines");
}

TEST_F(IOLibTest, LinesFromConcurrentThreadsStayWhole) {
    for (int t = 0; t < 4; ++t)
        sim::startThread([t] {
            // A line is logged in two pieces, so another thread can run between them. Mixed pieces
            // would leave some line that starts with "line" instead of "thread", even if the count
            // still came to 4 * 200 = 800.
            for (int i = 0; i < 200; ++i) {
                IOLog("thread %d ", t);
                IOLog("line %d\n", i);
            }
        });
    ASSERT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs));
    auto lines = sim::KernelLog::lines();
    EXPECT_EQ(lines.size(), 800u);
    for (auto& l : lines) EXPECT_EQ(l.rfind("thread ", 0), 0u) << l;
}

TEST_F(IOLibTest, TheLogKeepsABoundedNumberOfLines) {
    size_t old = sim::KernelLog::capacity();
    sim::KernelLog::setCapacity(3);
    // The total is compared as a difference, so the test does not depend on where the counter
    // starts.
    unsigned long long before = sim::KernelLog::totalLines();
    for (int i = 0; i < 5; ++i) IOLog("n%d\n", i);
    auto lines = sim::KernelLog::lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"n2", "n3", "n4"}));
    EXPECT_EQ(sim::KernelLog::totalLines() - before, 5u);
    sim::KernelLog::setCapacity(old);
}

TEST_F(IOLibTest, AllocationFailuresCanBeInjected) {
    size_t blocks = sim::KernelAlloc::liveBlocks();
    struct Case {
        const char* what;
        void (*arm)();
        size_t size;
        bool fails;
    } cases[] = {
        {"next call", [] { sim::KernelAlloc::failAfter(0); }, 16, true},
        {"second call passes first", [] { sim::KernelAlloc::failAfter(1); }, 16, false},
        {"by size, other size", [] { sim::KernelAlloc::failSize(4096, 1); }, 16, false},
        {"by size", [] { sim::KernelAlloc::failSize(16, 1); }, 16, true},
    };
    for (const Case& c : cases) {
        // Disarms the previous case: failSize(4096, 1) is not used up by a 16-byte request and
        // could otherwise reach into the next one.
        sim::KernelAlloc::reset();
        c.arm();
        void* p = IOMalloc(c.size);
        EXPECT_EQ(p == nullptr, c.fails) << c.what;
        // In the failing cases p is null, so IOFree is called with null here too.
        IOFree(p, c.size);
    }
    sim::KernelAlloc::reset();
    void* a = IOMallocAligned(100, 4096);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), blocks + 1);
    // Takes the size that was asked for, 100, not the alignment; a different size would not match
    // the allocation.
    IOFreeAligned(a, 100);
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), blocks);
    EXPECT_EQ(sim::KernelAlloc::mismatchedFrees(), 0u);
}

TEST_F(IOLibTest, LocksTryAndFailAllocation) {
    sim::KernelAlloc::failLockAlloc(1);
    EXPECT_EQ(IOLockAlloc(), nullptr);
    IOLock* l = IOLockAlloc();
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(IOLockTryLock(l));
    // The lock is not recursive: a second try by the holder returns false instead of blocking.
    // Only the first try took it, so one unlock follows.
    EXPECT_FALSE(IOLockTryLock(l));
    IOLockUnlock(l);
    IOLockLock(l);
    IOLockUnlock(l);
    IOLockFree(l);
}

TEST_F(IOLibTest, AThreadBlockedOnALockLetsTimeMove) {
    IOLock* l = IOLockAlloc();
    // Taken before the thread starts, so the thread cannot get past its own IOLockLock until the
    // unlock after the sleep. The time it records is therefore the time of that unlock.
    IOLockLock(l);
    uint64_t got = 0;
    sim::startThread([&] {
        IOLockLock(l);
        got = sim::Clock::now();
        IOLockUnlock(l);
    });
    uint64_t t0 = sim::Clock::now();
    IOSleep(20);  // the waiter is blocked, so the step can go ahead
    IOLockUnlock(l);
    ASSERT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs));
    EXPECT_EQ(got, t0 + 20 * sim::kNsPerMs);
    IOLockFree(l);
}

struct ThreadProbe {
    semaphore_t done;
    task_t task;
    thread_t self;
};

void probeThread(void* p, int) {
    auto* probe = static_cast<ThreadProbe*>(p);
    probe->task = current_task();
    probe->self = current_thread();
    // Signalled only after both fields are written, so whoever wakes from the wait can read them.
    semaphore_signal(probe->done);
    thread_terminate(current_thread());
}

TEST_F(IOLibTest, KernelThreadsRunInTheKernelTask) {
    ThreadProbe probe{};
    semaphore_create(current_task(), &probe.done, SYNC_POLICY_FIFO, 0);
    thread_t t = nullptr;
    ASSERT_EQ(kernel_thread_start(probeThread, &probe, &t), KERN_SUCCESS);
    EXPECT_EQ(semaphore_wait(probe.done), KERN_SUCCESS);
    // The semaphore only shows that the fields are filled in; the thread may still be on its way
    // to thread_terminate. This wait makes the threadTerminated check below reliable.
    ASSERT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs));
    EXPECT_EQ(probe.task, sim::kernelTask());
    EXPECT_EQ(probe.self, t);
    EXPECT_TRUE(sim::threadTerminated(t));

    thread_time_constraint_policy_data_t policy{1000, 200, 500, 1};
    // The thread has already ended, but the reference from kernel_thread_start keeps t usable
    // until thread_deallocate.
    EXPECT_EQ(thread_policy_set(t, THREAD_TIME_CONSTRAINT_POLICY, (thread_policy_t)&policy,
                                THREAD_TIME_CONSTRAINT_POLICY_COUNT),
              KERN_SUCCESS);
    EXPECT_EQ(sim::threadPolicy(t).period, 1000u);
    thread_deallocate(t);
    semaphore_destroy(current_task(), probe.done);
}

TEST_F(IOLibTest, KernelVersionIsSettable) {
    sim::setKernelMajorVersion(13);
    EXPECT_EQ(version_major, 13);
    sim::setKernelMajorVersion(10);
}

}  // namespace
