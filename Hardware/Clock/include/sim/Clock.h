// The one clock of the simulated machine, its scheduler, and the blocking
// primitives that every stand-in builds its waits on.
//
// Two modes:
//  - Real: time is the host's monotonic clock; simulated threads are OS
//    threads and waits are real waits.
//  - Stepped: time stands still until somebody moves it, and every simulated
//    thread is a fiber: they all run on the one OS thread that drives the
//    clock, exactly one at a time, switching in user space whenever the
//    running one waits. A test moves time with advance()/advanceTo(); a
//    thread that is not a simulated thread (the test's own, say, calling into
//    kernel code that sleeps) drives the clock for as long as it waits:
//    it runs every fiber that can run, then wakes the waiter whose deadline
//    comes first (equal deadlines: in the order the waits began), and so on
//    until its own wait is over. So a whole run is deterministic to the bit
//    and takes no wall-clock time. When every fiber is blocked, nothing has
//    a deadline and the driver's own wait is not over, the clock reports the
//    deadlock (every simulated thread, its name and where it waits) and ends
//    the process.
//
// Every blocking wait of a simulated thread must go through WaitQueue (or a
// primitive built on it). In stepped mode a thread that blocks elsewhere (a
// host mutex held across a wait, a host condition variable) stops the whole
// machine; a busy-wait must call sim::yield().
//
// The stand-ins keep what belongs to one thread (its task, its Mach thread,
// the log line it is writing) in sim::ThreadLocal, which follows the
// simulated thread whether it is a fiber or an OS thread.
#pragma once

#include <cstddef>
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
    // is idle (no simulated thread alive).
    static void setMode(ClockMode mode);
    static ClockMode mode();

    // Stepped mode: move the clock forward, running every wait that falls due
    // on the way, in order. In real mode these sleep.
    static void advance(uint64_t ns);
    static void advanceTo(uint64_t ns);

    // Stepped mode: run every simulated thread until it is blocked (no time
    // passes). Real mode: returns at once.
    static void settle();

    // While no simulated thread is alive: the machine's time jumps forward
    // to `ns` (a machine that has been up that long), in either mode. False
    // when threads are alive or `ns` lies in the past.
    static bool jumpTo(uint64_t ns);

    // The timebase of mach_absolute_time: ns = ticks * numer / denom.
    static void setTimebase(uint32_t numer, uint32_t denom);
    static void timebase(uint32_t& numer, uint32_t& denom);
    static uint64_t ticksFromNs(uint64_t ns);
    static uint64_t nsFromTicks(uint64_t ticks);
};

// Where a wait was called from; filled in by the compiler at the call.
struct WaitSite {
    const char* file = "";
    int line = 0;
    const char* function = "";
    static constexpr WaitSite here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                   const char* function = __builtin_FUNCTION()) {
        return WaitSite{file, line, function};
    }
};

// What a thread waits for: a lock that its holder lets go of soon (a mutex's
// waiters), or anything else (a condition, a semaphore, time, another
// thread's work).
enum class WaitKind : uint8_t { Condition, Lock };

// A queue of blocked threads, guarded by the caller's own mutex. The caller
// holds `lock` when it calls wait(); wait() releases it while blocked and holds
// it again when it returns, like a condition variable, but it never wakes
// spuriously and it keeps the clock's books.
class WaitQueue {
  public:
    explicit WaitQueue(WaitKind kind = WaitKind::Condition) : m_kind(kind) {}
    ~WaitQueue();
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Blocks until notified (true) or until `deadline` on the machine's clock
    // has passed (false). `lock` may be null for a plain timed sleep. A
    // deadline that has passed already returns false at once (a simulated
    // thread lets the others that can run go first).
    bool wait(std::unique_lock<std::mutex>* lock, uint64_t deadline = kNoDeadline,
              WaitSite site = WaitSite::here());

    // Wake the longest waiting thread; returns whether there was one.
    bool notifyOne();
    void notifyAll();
    bool empty() const;
    WaitKind kind() const { return m_kind; }

  private:
    friend class ClockCore;
    struct Waiter* m_head = nullptr;
    struct Waiter* m_tail = nullptr;
    WaitKind m_kind;
};

// Sleep on the machine's clock.
void sleepFor(uint64_t ns, WaitSite site = WaitSite::here());
void sleepUntil(uint64_t deadline, WaitSite site = WaitSite::here());

// For busy-waits: stepped mode, a simulated thread lets every other one that
// can run go first (and when none can, time moves to the next wait's
// deadline); a thread that is not simulated runs the others until they block
// (as settle()). Real mode: the OS thread yields.
void yield(WaitSite site = WaitSite::here());

// A simulated thread: it runs `body` and counts as running for the clock until
// it blocks in a WaitQueue or ends. The thread is detached. In stepped mode it
// is a fiber with a stack of its own (with a guard page below it: a thread
// that overflows it ends the process with a message naming it).
void startThread(std::function<void()> body, const std::string& name = "");

// For stand-ins that make the host thread themselves: the creator calls
// threadStarting() before it creates the thread, and threadStartFailed() when
// that fails; the new thread calls threadBegins() as its first act and
// threadEnds() as its last. In between it is a simulated thread that is an OS
// thread in both modes (in stepped mode it runs beside the fibers, and the
// clock waits for it to block before it moves time). Prefer startThread.
void threadStarting();
void threadStartFailed();
void threadBegins();
void threadEnds();

// The calling simulated thread's timed waits end exactly at their deadlines
// even when exploring (the hardware's own threads: the bus keeps its frames).
void setExactWakes(bool exact);

// Whether the calling thread is a simulated thread.
bool isSimulatedThread();
// The name the calling simulated thread was started with ("" otherwise).
std::string currentThreadName();

// Simulated threads alive now.
int liveThreads();

// Waits until no simulated thread is alive (driving the clock in stepped mode)
// or `timeoutNs` of machine time has passed; returns whether all ended.
bool waitForThreadsToEnd(uint64_t timeoutNs);

// A wait as a BlockObserver hears of it.
struct WaitInfo {
    WaitKind kind = WaitKind::Condition;
    bool timed = false;  // it has a deadline
    bool sleep = false;  // a timed wait that nobody can end early (no lock, no condition)
    WaitSite site;
};

// Told when the calling thread blocks in a WaitQueue (blocked(), before it
// waits, with the caller's lock still held) and when it runs again
// (resumed()). The completion threads of the USB controller use it to hand
// their queue to another thread while one is blocked, or to report a
// completion that waits where the USB workloop may not. An observer must not
// wait itself.
class BlockObserver {
  public:
    virtual void blocked() = 0;
    virtual void resumed() = 0;
    // What the wait is; the clock calls this one (by default blocked()).
    virtual void blockedIn(const WaitInfo& wait) {
        (void)wait;
        blocked();
    }

  protected:
    ~BlockObserver() = default;
};
// For the calling thread; null removes it.
void setBlockObserver(BlockObserver* observer);

// A fault of the machine's rules found as it runs (a USB completion that
// sleeps, say): printed with the calling thread's name, the machine time, the
// thread's stack and, when exploring, the seed. With no handler the process
// ends (abort); a handler gets the whole report and the caller goes on.
void reportFault(const std::string& what);
void setFaultHandler(std::function<void(const std::string& report)> handler);
// The calling thread's stack, a frame a line, names resolved where they can be.
std::string describeStack(unsigned skip = 0);

// Real mode: the calling thread asks for the host's real-time scheduling
// (SCHED_FIFO) when the process is allowed it, and runs as before when it is
// not; `enable` false returns it to normal scheduling. Stepped mode: nothing.
void requestRealTimeScheduling(bool enable = true);

// What the scheduler has done since the process began, for benchmarks.
struct SchedulerStats {
    uint64_t switches = 0;   // into a fiber and back counts as two
    uint64_t fastWaits = 0;  // timed waits that moved the clock without a switch
    uint64_t fibers = 0;     // started
};
SchedulerStats schedulerStats();

namespace detail {
size_t newThreadSlot(void (*destroy)(void*));
void*& threadSlot(size_t key);
}  // namespace detail

// One T per simulated thread (per OS thread for threads that are not
// simulated), made on first use and destroyed when the thread ends. Declare
// it at namespace scope, as a thread_local would be.
template <typename T>
class ThreadLocal {
  public:
    ThreadLocal() : m_key(detail::newThreadSlot([](void* p) { delete static_cast<T*>(p); })) {}
    ThreadLocal(const ThreadLocal&) = delete;
    ThreadLocal& operator=(const ThreadLocal&) = delete;

    T& get() {
        void*& p = detail::threadSlot(m_key);
        if (!p) p = new T();
        return *static_cast<T*>(p);
    }
    T& operator*() { return get(); }
    T* operator->() { return &get(); }

  private:
    size_t m_key;
};

}  // namespace sim
