// Run loops on the stepped clock.
#include <gmock/gmock.h>

#include <CoreFoundation/CoreFoundation.h>
#include <sim/Clock.h>
#include <sim/CoreFoundationSim.h>
#include <sim/Task.h>

#include <atomic>

using ::testing::ElementsAre;

namespace {

// What the source callbacks below report, reached through the context's info pointer. The perform
// count is atomic because the callback can run on another thread than the one that reads it.
struct Counter {
    std::atomic<int> performed{0};
    int scheduled = 0;
    int cancelled = 0;
    CFRunLoopRef stopOn = nullptr;
};

void perform(void* info) {
    auto* c = static_cast<Counter*>(info);
    ++c->performed;
    if (c->stopOn) CFRunLoopStop(c->stopOn);
}
// Called when the source is added to a mode of a loop; its partner below is called on removal. The
// first test expects exactly one of each.
void schedule(void* info, CFRunLoopRef, CFRunLoopMode) {
    ++static_cast<Counter*>(info)->scheduled;
}
void cancel(void* info, CFRunLoopRef, CFRunLoopMode) {
    ++static_cast<Counter*>(info)->cancelled;
}

// The source keeps only the address of the counter, so the counter must outlive it. The context
// may be local because creation copies it. The caller owns the returned source.
CFRunLoopSourceRef makeSource(Counter& c, CFIndex order = 0) {
    CFRunLoopSourceContext ctx = {};
    ctx.info = &c;
    ctx.schedule = schedule;
    ctx.cancel = cancel;
    ctx.perform = perform;
    return CFRunLoopSourceCreate(nullptr, order, &ctx);
}

// The simulated clock counts in nanoseconds.
uint64_t ms(uint64_t n) {
    return n * sim::kNsPerMs;
}

// Checks for leaked CF objects as well as leftover threads. TearDown waits for the threads first,
// because one still running could hold references and upset the count.
class RunLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { m_live = sim::liveCFObjects(); }
    void TearDown() override {
        EXPECT_TRUE(sim::waitForThreadsToEnd(ms(1000)));
        EXPECT_EQ(sim::liveCFObjects(), m_live);
    }
    long m_live = 0;
};

}  // namespace

TEST_F(RunLoopTest, AnEmptyModeFinishesAtOnceAndAnIdleOneTimesOutOnTheMachineClock) {
    EXPECT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());  // the test runs on the main thread
    // With no source or timer in the mode there is nothing to wait for, so the one second is not
    // used up.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false), kCFRunLoopRunFinished);
    Counter c;
    CFRunLoopSourceRef s = makeSource(c);
    // An idle source is enough to keep the mode from being empty, so the next run waits out its
    // full time.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), s, kCFRunLoopDefaultMode);
    EXPECT_EQ(c.scheduled, 1);
    uint64_t before = sim::Clock::now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.25, false), kCFRunLoopRunTimedOut);
    // Exact equality is possible because the wait is measured on the simulated clock and not on
    // the host's.
    EXPECT_EQ(sim::Clock::now() - before, ms(250));
    EXPECT_EQ(c.performed, 0);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), s, kCFRunLoopDefaultMode);
    EXPECT_EQ(c.cancelled, 1);
    CFRelease(s);
}

TEST_F(RunLoopTest, ASourceSignalledFromAnotherThreadRunsOnTheLoopsThread) {
    Counter c;
    CFRunLoopSourceRef s = makeSource(c);
    CFRunLoopRef main = CFRunLoopGetCurrent();
    CFRunLoopAddSource(main, s, kCFRunLoopCommonModes);  // the default mode is a common one
    sim::startThread([s] {
        sim::sleepFor(ms(100));
        sim::signalRunLoopSource(s);
    });
    uint64_t before = sim::Clock::now();
    // The last argument makes the run return after one handled source, so it ends at 100 ms
    // instead of 10 seconds.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(sim::Clock::now() - before, ms(100));
    EXPECT_EQ(c.performed, 1);
    EXPECT_TRUE(CFRunLoopContainsSource(main, s, kCFRunLoopDefaultMode));

    // Signalled but not in the mode that runs: it waits for its mode.
    CFRunLoopSourceSignal(s);
    EXPECT_EQ(CFRunLoopRunInMode(CFSTR("OtherMode"), 0.1, true), kCFRunLoopRunFinished);
    // Zero seconds means a single pass without waiting. It finds the signal that was still pending
    // after the run in the other mode.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(c.performed, 2);

    // Invalidating takes the source out of every mode. The default mode is then empty, so the last
    // run finishes at once and the new signal has no effect.
    CFRunLoopSourceInvalidate(s);
    EXPECT_FALSE(CFRunLoopSourceIsValid(s));
    EXPECT_FALSE(CFRunLoopContainsSource(main, s, kCFRunLoopDefaultMode));
    sim::signalRunLoopSource(s);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true), kCFRunLoopRunFinished);
    EXPECT_EQ(c.performed, 2);
    CFRelease(s);
}

TEST_F(RunLoopTest, SourcesRunInOrderAndStopEndsRun) {
    std::vector<int> order;
    struct Tagged {
        std::vector<int>* order;
        int tag;
    } first{&order, 1}, second{&order, 2};
    // The callback must be a plain function pointer, so the lambda captures nothing and finds the
    // vector through info. Tag 1 also stops the loop it runs on.
    auto make = [](Tagged& t, CFIndex o) {
        CFRunLoopSourceContext ctx = {};
        ctx.info = &t;
        ctx.perform = [](void* info) {
            auto* x = static_cast<Tagged*>(info);
            x->order->push_back(x->tag);
            if (x->tag == 1) CFRunLoopStop(CFRunLoopGetCurrent());
        };
        return CFRunLoopSourceCreate(nullptr, o, &ctx);
    };
    // A lower order runs first. The source that stops the loop has order 10, so tag 2 has to be
    // recorded before it.
    CFRunLoopSourceRef late = make(first, 10), early = make(second, -5);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), late, kCFRunLoopDefaultMode);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), early, kCFRunLoopDefaultMode);
    // Signalled in the opposite of the expected sequence, so the result can only come from the
    // order values.
    CFRunLoopSourceSignal(late);
    CFRunLoopSourceSignal(early);
    CFRunLoopRun();  // returns when the first source stops it
    EXPECT_THAT(order, ElementsAre(2, 1));
    // Invalidating detaches the sources from the loop, which would otherwise keep its references
    // after the releases below.
    CFRunLoopSourceInvalidate(late);
    CFRunLoopSourceInvalidate(early);
    CFRelease(late);
    CFRelease(early);
}

TEST_F(RunLoopTest, TimersFireOnceOrRepeatOnTheMachineClock) {
    struct Fired {
        std::vector<uint64_t> at;
    } once, repeating;
    auto callout = [](CFRunLoopTimerRef, void* info) {
        static_cast<Fired*>(info)->at.push_back(sim::Clock::now());
    };
    CFRunLoopTimerContext c1 = {0, &once, nullptr, nullptr, nullptr};
    CFRunLoopTimerContext c2 = {0, &repeating, nullptr, nullptr, nullptr};
    uint64_t start = sim::Clock::now();
    // An interval of 0 makes a timer that fires once, here at 50 ms.
    CFRunLoopTimerRef t1 =
        CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 0.05, 0, 0, 0, callout, &c1);
    // Fires at 100, 200 and 300 ms. The run ends at 350 ms, before the fourth time.
    CFRunLoopTimerRef t2 =
        CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 0.1, 0.1, 0, 0, callout, &c2);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t1, kCFRunLoopDefaultMode);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t2, kCFRunLoopDefaultMode);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.35, false), kCFRunLoopRunTimedOut);
    ASSERT_EQ(once.at.size(), 1u);
    // Allows 1000 ns, because fire times are given as seconds in a double and lose a little when
    // converted.
    EXPECT_NEAR(double(once.at[0] - start), double(ms(50)), 1e3);
    ASSERT_EQ(repeating.at.size(), 3u);
    EXPECT_NEAR(double(repeating.at[2] - start), double(ms(300)), 1e3);
    // A timer that fires once is invalid afterwards. A repeating one stays valid and in its mode
    // until it is invalidated.
    EXPECT_FALSE(CFRunLoopTimerIsValid(t1));
    EXPECT_TRUE(CFRunLoopTimerIsValid(t2));
    CFRunLoopTimerInvalidate(t2);
    EXPECT_FALSE(CFRunLoopContainsTimer(CFRunLoopGetCurrent(), t2, kCFRunLoopDefaultMode));
    CFRelease(t1);
    CFRelease(t2);
}

TEST_F(RunLoopTest, EachThreadHasItsOwnLoopAndAnotherThreadCanStopIt) {
    // Written by the worker and read here, hence atomic.
    std::atomic<CFRunLoopRef> workerLoop{nullptr};
    std::atomic<int> result{0};
    Counter c;
    CFRunLoopSourceRef s = makeSource(c);
    sim::startThread([&] {
        CFRunLoopRef rl = CFRunLoopGetCurrent();
        CFRunLoopAddSource(rl, s, kCFRunLoopDefaultMode);
        workerLoop = rl;
        // The source is never signalled; it only keeps the mode from being empty, so that the
        // worker really waits.
        result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 100.0, false);
        CFRunLoopRemoveSource(rl, s, kCFRunLoopDefaultMode);
    });
    // Moves the clock on so that the worker can publish its loop and settle into its wait, which
    // the next checks rely on.
    sim::Clock::advance(ms(10));
    ASSERT_NE(workerLoop.load(), nullptr);
    EXPECT_NE(workerLoop.load(), CFRunLoopGetMain());
    EXPECT_TRUE(CFRunLoopIsWaiting(workerLoop));
    // Ends a run that had 100 seconds to go, so the one-second limit on the next line is enough.
    CFRunLoopStop(workerLoop);
    EXPECT_TRUE(sim::waitForThreadsToEnd(ms(1000)));
    EXPECT_EQ(result.load(), kCFRunLoopRunStopped);
    // The worker removed the source before ending, so the loop's reference is gone and ours is
    // left.
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

// Each simulated process has a main run loop of its own; the thread it names
// runs it, the others have their own loops, and the loop goes with the
// process.
TEST_F(RunLoopTest, EveryProcessHasItsOwnMainRunLoop) {
    task_t a = sim::createTask(5101, "SystemUIServer"), b = sim::createTask(5102, "loginwindow");
    // Taken outside any process scope, to compare with the loops of the two processes.
    CFRunLoopRef machineMain = CFRunLoopGetMain();
    CFRunLoopRef mainA, mainB;
    {
        sim::TaskScope in(a);
        mainA = CFRunLoopGetMain();
        // A process that named no main thread: the host's first thread is it.
        EXPECT_EQ(CFRunLoopGetCurrent(), mainA);
    }
    {
        sim::TaskScope in(b);
        mainB = CFRunLoopGetMain();
    }
    EXPECT_NE(mainA, machineMain);
    EXPECT_NE(mainA, mainB);
    EXPECT_EQ(CFRunLoopGetMain(), machineMain);  // outside any process

    // b's main thread runs b's main loop; a source added there from another
    // of b's threads is performed on it.
    Counter c;
    CFRunLoopSourceRef s = makeSource(c);
    std::atomic<CFRunLoopRef> seenCurrent{nullptr}, otherCurrent{nullptr};
    std::atomic<int> result{0};
    sim::startThread([&] {
        sim::TaskScope in(b);
        // Must come before the loop is asked for: it makes this thread's current loop the
        // process's main loop, mainB.
        sim::becomeMainThread();
        seenCurrent = CFRunLoopGetCurrent();
        CFRunLoopAddSource(CFRunLoopGetMain(), s, kCFRunLoopDefaultMode);
        result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 100.0, true);
        CFRunLoopRemoveSource(CFRunLoopGetMain(), s, kCFRunLoopDefaultMode);
    });
    sim::startThread([&] {
        sim::TaskScope in(b);
        // Same process, but this thread did not become its main thread, so it gets a loop of its
        // own.
        otherCurrent = CFRunLoopGetCurrent();
        sim::signalRunLoopSource(s);
    });
    EXPECT_TRUE(sim::waitForThreadsToEnd(ms(1000)));
    EXPECT_EQ(seenCurrent.load(), mainB);
    EXPECT_NE(otherCurrent.load(), mainB);
    EXPECT_EQ(result.load(), kCFRunLoopRunHandledSource);
    // Signalled on one thread and performed once on the other, inside the run that returned.
    EXPECT_EQ(c.performed.load(), 1);

    // A process that dies takes its loop, and what was left in it, along.
    {
        sim::TaskScope in(a);
        CFRunLoopAddSource(CFRunLoopGetMain(), s, kCFRunLoopDefaultMode);
    }
    // Our reference and that of a's main loop, where the source is deliberately left.
    EXPECT_EQ(CFGetRetainCount(s), 2);
    sim::killTask(a);
    // Killing the process is enough to drop the loop's reference; releasing the task comes later.
    EXPECT_EQ(CFGetRetainCount(s), 1);
    sim::killTask(b);
    sim::releaseTask(a);
    sim::releaseTask(b);
    CFRelease(s);
}
