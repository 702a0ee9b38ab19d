// Threads, semaphores and the spin lock, on the stepped clock: waits of the
// test's own thread move time; the threads the tests start are simulated.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <mach/mach.h>
#include <sim/Clock.h>
#include <string>
#include <vector>

#include "IntSpinLock.h"
#include "OSXUserThread.h"
#include "Semaphore.h"

using sim::Clock;
using sim::kNsPerMs;

namespace {

constexpr uint64_t kSecond = 1000 * kNsPerMs;

// A worker as the plug-ins write them: it signals when it starts, polls its
// stop flag once a second, and signals as its last act.
// (It reads its priority on each pass: threadStart sets it only once the
// thread runs.)
class Worker : public OSXUserThread {
  public:
    explicit Worker(unsigned int priority) : OSXUserThread(priority) {
        started.create();
        ended.create();
        tick.create();
    }
    void* threadRun() override {
        priority = getThreadPriority(pthread_self());
        started.signal();
        while (!m_bStop) {
            tick.waitTimeout(1);
            priority = getThreadPriority(pthread_self());
            ++passes;
        }
        ended.signal();
        return this;
    }
    Semaphore started, ended, tick;
    std::atomic<unsigned int> priority{0};
    std::atomic<int> passes{0};
};

TEST(OSXUserThread, StartStopHandOff) {
    Worker w(63);
    ASSERT_TRUE(w.threadStart());
    ASSERT_TRUE(w.started.wait());
    EXPECT_FALSE(w.threadStart());  // one runs already
    EXPECT_EQ(sim::liveThreads(), 1);

    Clock::settle();  // the body waits in its first pass
    uint64_t t0 = Clock::now();
    w.threadStop();
    w.threadStop();  // a second stop does nothing
    ASSERT_TRUE(w.ended.waitTimeout(3));
    // The body saw the flag after its current one-second wait.
    EXPECT_EQ(Clock::now(), t0 + kSecond);
    EXPECT_TRUE(sim::waitForThreadsToEnd(kSecond));

    // Stopped, it starts again with a new thread, which does not see the
    // old stop request.
    int before = w.passes;
    ASSERT_TRUE(w.threadStart());
    ASSERT_TRUE(w.started.wait());
    EXPECT_FALSE(w.ended.waitTimeout(2));
    EXPECT_GE(w.passes - before, 1);
    EXPECT_EQ(sim::liveThreads(), 1);
    w.threadStop();
    ASSERT_TRUE(w.ended.waitTimeout(3));
    EXPECT_TRUE(sim::waitForThreadsToEnd(kSecond));
}

TEST(OSXUserThread, PriorityIsRelativeToTheCreator) {
    struct Case {
        unsigned int requested;
        unsigned int got;
    };
    // The test's thread runs at the default 31; the thread's precedence is
    // the difference, negative ones included, within 0..63.
    for (Case c : {Case{63, 63}, Case{31, 31}, Case{20, 20}, Case{90, 63}}) {
        Worker w(c.requested);
        ASSERT_TRUE(w.threadStart());
        ASSERT_TRUE(w.started.wait());
        Clock::advance(kSecond);  // a pass after threadStart has set the priority
        EXPECT_EQ(w.priority.load(), c.got) << c.requested;
        w.threadStop();
        ASSERT_TRUE(w.ended.waitTimeout(3));
        ASSERT_TRUE(sim::waitForThreadsToEnd(kSecond));
    }
    EXPECT_EQ(OSXUserThread::getThreadPriority(pthread_self()), 31u);
    EXPECT_EQ(OSXUserThread::entry(nullptr), nullptr);
}

TEST(OSXUserThread, SetPriorityMovesARunningThread) {
    Worker w(63);
    ASSERT_TRUE(w.threadStart());
    ASSERT_TRUE(w.started.wait());
    Clock::advance(kSecond);
    EXPECT_EQ(w.priority.load(), 63u);
    w.SetPriority(40);
    Clock::advance(kSecond);  // one pass of the body
    EXPECT_EQ(w.priority.load(), 40u);
    w.threadStop();
    ASSERT_TRUE(w.ended.waitTimeout(3));
    ASSERT_TRUE(sim::waitForThreadsToEnd(kSecond));
}

TEST(Semaphore, CreateSignalAndTimedWaits) {
    Semaphore s;
    EXPECT_FALSE(s.isValid());
    EXPECT_FALSE(s.wait());
    EXPECT_FALSE(s.waitTimeout(1));
    s.signal();  // nothing to signal
    ASSERT_TRUE(s.create());
    EXPECT_FALSE(s.create());  // the first one stays
    EXPECT_TRUE(s.isValid());

    uint64_t t0 = Clock::now();
    s.signal();
    EXPECT_TRUE(s.waitTimeout(1));  // a signal given before the wait counts at once
    EXPECT_EQ(Clock::now(), t0);
    EXPECT_FALSE(s.waitTimeout(0));
    EXPECT_EQ(Clock::now(), t0);
    EXPECT_FALSE(s.waitTimeout(-3));
    EXPECT_EQ(Clock::now(), t0);
    EXPECT_FALSE(s.waitTimeout(2));
    EXPECT_EQ(Clock::now(), t0 + 2 * kSecond);

    s.close();
    EXPECT_FALSE(s.isValid());
    s.close();
    ASSERT_TRUE(s.create());  // created again after close
}

TEST(Semaphore, WaitersWakeFirstInFirstOut) {
    Semaphore s, ready;
    ASSERT_TRUE(s.create());
    ASSERT_TRUE(ready.create());
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 4; ++i) {
        sim::startThread([&, i] {
            ready.signal();
            s.wait();
            std::lock_guard<std::mutex> g(m);
            order.push_back(i);
        });
        ready.wait();
        Clock::settle();  // blocked in its wait before the next one starts
    }
    for (int i = 0; i < 4; ++i) {
        s.signal();
        Clock::settle();
    }
    ASSERT_TRUE(sim::waitForThreadsToEnd(kSecond));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(IntSpinLock, TryFormAndRelease) {
    int word = 0;
    {
        IntSpinLock holder(&word);
        EXPECT_EQ(word, 1);
        IntSpinLock other(nullptr);
        EXPECT_FALSE(other.lock(&word, false));
        EXPECT_EQ(word, 1);
        holder.unlock();
        EXPECT_EQ(word, 0);
        EXPECT_TRUE(other.lock(&word, false));
        EXPECT_EQ(word, 1);
        EXPECT_FALSE(other.lock(&word, true));  // holds a word already
        EXPECT_FALSE(holder.lock(&word, false));
        holder.unlock();  // holds nothing: the word stays
        EXPECT_EQ(word, 1);
    }
    EXPECT_EQ(word, 0);  // released when it went out of scope

    IntSpinLock none(nullptr);
    EXPECT_TRUE(none.lock(nullptr, false));
    none.unlock();
    EXPECT_EQ(word, 0);
}

TEST(IntSpinLock, TheWaitingFormTakesTheWordWhenItIsFree) {
    int word = 0;
    Semaphore held, release, taken;
    ASSERT_TRUE(held.create() && release.create() && taken.create());
    std::vector<std::string> events;
    std::mutex m;
    auto note = [&](const char* e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    };
    sim::startThread([&] {
        IntSpinLock lock(&word);
        note("A holds");
        held.signal();
        release.wait();  // blocks holding the word: the waiter keeps spinning
        note("A releases");
    });
    held.wait();
    sim::startThread([&] {
        IntSpinLock lock(&word);
        note("B holds");
        taken.signal();
    });
    release.signal();
    ASSERT_TRUE(taken.waitTimeout(1));
    ASSERT_TRUE(sim::waitForThreadsToEnd(kSecond));
    EXPECT_EQ(events, (std::vector<std::string>{"A holds", "A releases", "B holds"}));
    EXPECT_EQ(word, 0);
}

}  // namespace
