// The one clock of the simulated machine, and the blocking primitives that every
// stand-in builds its waits on.
//
// Two modes:
//  - Real: time is the host's monotonic clock; waits are real waits.
//  - Stepped: time stands still until somebody moves it. A test moves it with
//    advance()/advanceTo(); a thread that is not a simulated thread (the test's
//    own thread, say, calling into kernel code that sleeps) moves it itself
//    for the length of its wait. Before each step the clock waits until every
//    simulated thread is blocked in one of these primitives, then wakes the
//    waiters whose deadline has come, one at a time, in deadline order. So a
//    whole run is deterministic and takes no wall-clock time.
//
// Every blocking wait of a simulated thread must go through WaitQueue (or a
// primitive built on it); a thread blocked elsewhere counts as running, and a
// step then waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace sim {

enum class ClockMode { Real, Stepped };

constexpr uint64_t kNoDeadline = UINT64_MAX;
constexpr uint64_t kNsPerMs = 1000000ull;
constexpr uint64_t kNsPerUs = 1000ull;

class WaitQueue;

class Clock {
  public:
    // Nanoseconds since the machine booted.
    static uint64_t now();

    // Switch mode; the time goes on from where it is. Call it while the machine
    // is idle (no simulated thread running or waiting).
    static void setMode(ClockMode mode);
    static ClockMode mode();

    // Stepped mode: move the clock forward, running every wait that falls due
    // on the way, in order. In real mode these sleep.
    static void advance(uint64_t ns);
    static void advanceTo(uint64_t ns);

    // Stepped mode: wait until every simulated thread is blocked (no time
    // passes). Real mode: returns at once.
    static void settle();

    // The timebase of mach_absolute_time: ns = ticks * numer / denom.
    static void setTimebase(uint32_t numer, uint32_t denom);
    static void timebase(uint32_t& numer, uint32_t& denom);
    static uint64_t ticksFromNs(uint64_t ns);
    static uint64_t nsFromTicks(uint64_t ticks);
};

// A queue of blocked threads, guarded by the caller's own mutex. The caller
// holds `lock` when it calls wait(); wait() releases it while blocked and holds
// it again when it returns, like a condition variable, but it never wakes
// spuriously and it keeps the clock's books.
class WaitQueue {
  public:
    WaitQueue() = default;
    ~WaitQueue();
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Blocks until notified (true) or until `deadline` on the machine's clock
    // has passed (false). `lock` may be null for a plain timed sleep.
    bool wait(std::unique_lock<std::mutex>* lock, uint64_t deadline = kNoDeadline);

    // Wake the longest waiting thread; returns whether there was one.
    bool notifyOne();
    void notifyAll();
    bool empty() const;

  private:
    friend class ClockCore;
    struct Waiter* m_head = nullptr;
    struct Waiter* m_tail = nullptr;
};

// Sleep on the machine's clock.
void sleepFor(uint64_t ns);
void sleepUntil(uint64_t deadline);

// A simulated thread: it runs `body` and counts as running for the clock until
// it blocks in a WaitQueue or ends. The thread is detached.
void startThread(std::function<void()> body, const std::string& name = "");

// For stand-ins that make the host thread themselves (POSIX threads, say):
// the creator calls threadStarting() before it creates the thread, and
// threadStartFailed() when that fails; the new thread calls threadBegins() as
// its first act and threadEnds() as its last. In between it is a simulated
// thread exactly as one made by startThread.
void threadStarting();
void threadStartFailed();
void threadBegins();
void threadEnds();

// Whether the calling thread is a simulated thread.
bool isSimulatedThread();

// Simulated threads alive now.
int liveThreads();

// Waits until no simulated thread is alive (driving the clock in stepped mode)
// or `timeoutNs` of machine time has passed; returns whether all ended.
bool waitForThreadsToEnd(uint64_t timeoutNs);

}  // namespace sim
