#include "sim/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

namespace sim {

struct Waiter {
    std::condition_variable cv;
    WaitQueue* queue = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    uint64_t deadline = kNoDeadline;
    std::multimap<std::pair<uint64_t, uint64_t>, Waiter*>::iterator timer;
    bool hasTimer = false;
    bool done = false;
    bool timedOut = false;
    bool counted = false;
};

namespace {
thread_local bool tCounted = false;
}

// All of the clock's books live under one mutex. Lock order: a primitive's
// own mutex, then this one.
class ClockCore {
  public:
    static ClockCore& get() {
        static ClockCore* core = new ClockCore;  // never destroyed: detached threads may outlive main
        return *core;
    }

    std::mutex m;
    std::condition_variable quiet;  // signalled when `active` reaches 0
    ClockMode mode = ClockMode::Stepped;
    uint64_t steppedNow = 1000 * kNsPerMs;  // machine time in stepped mode
    // Real mode: machine time = realBase + (steady now - realEpoch)
    uint64_t realBase = 0;
    std::chrono::steady_clock::time_point realEpoch = std::chrono::steady_clock::now();
    uint32_t numer = 1, denom = 1;
    int active = 0;  // simulated threads not blocked in a WaitQueue
    uint64_t timerSeq = 0;
    std::multimap<std::pair<uint64_t, uint64_t>, Waiter*> timers;

    uint64_t nowLocked() const {
        if (mode == ClockMode::Stepped) return steppedNow;
        auto d = std::chrono::steady_clock::now() - realEpoch;
        return realBase + uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }

    std::chrono::steady_clock::time_point realPoint(uint64_t machineNs) const {
        if (machineNs <= realBase) return realEpoch;
        return realEpoch + std::chrono::nanoseconds(machineNs - realBase);
    }

    void link(WaitQueue* q, Waiter* w) {
        w->queue = q;
        w->prev = q->m_tail;
        w->next = nullptr;
        if (q->m_tail)
            q->m_tail->next = w;
        else
            q->m_head = w;
        q->m_tail = w;
    }

    void unlink(Waiter* w) {
        WaitQueue* q = w->queue;
        if (!q) return;
        if (w->prev)
            w->prev->next = w->next;
        else
            q->m_head = w->next;
        if (w->next)
            w->next->prev = w->prev;
        else
            q->m_tail = w->prev;
        w->queue = nullptr;
        w->prev = w->next = nullptr;
    }

    void dropTimer(Waiter* w) {
        if (w->hasTimer) {
            timers.erase(w->timer);
            w->hasTimer = false;
        }
    }

    // Wake one waiter (already chosen); caller holds m.
    void wake(Waiter* w, bool timedOut) {
        unlink(w);
        dropTimer(w);
        w->done = true;
        w->timedOut = timedOut;
        if (w->counted) ++active;
        w->cv.notify_one();
    }

    void blockCounted(std::unique_lock<std::mutex>& g, Waiter& w) {
        if (--active == 0) quiet.notify_all();
        w.cv.wait(g, [&] { return w.done; });
    }

    // Stepped mode, a thread the clock does not count: it moves time itself
    // until its own waiter is woken or its deadline is reached.
    void drive(std::unique_lock<std::mutex>& g, Waiter& w) {
        for (;;) {
            quiet.wait(g, [&] { return active == 0 || w.done; });
            if (w.done) return;
            if (timers.empty()) {
                // Nothing can move time: only another thread can wake us.
                quiet.wait(g, [&] { return w.done || !timers.empty() || active > 0; });
                continue;
            }
            auto first = timers.begin();
            Waiter* due = first->second;
            if (first->first.first > steppedNow) steppedNow = first->first.first;
            wake(due, true);
        }
    }
};

WaitQueue::~WaitQueue() {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    while (m_head) c.wake(m_head, false);
}

bool WaitQueue::wait(std::unique_lock<std::mutex>* lock, uint64_t deadline) {
    ClockCore& c = ClockCore::get();
    std::unique_lock<std::mutex> g(c.m);
    Waiter w;
    w.counted = tCounted;
    w.deadline = deadline;
    c.link(this, &w);
    if (deadline != kNoDeadline) {
        w.timer = c.timers.emplace(std::make_pair(deadline, c.timerSeq++), &w);
        w.hasTimer = true;
        c.quiet.notify_all();  // a driver waiting for work to appear
    }
    // We hold the clock's mutex, so a notifier that takes the caller's lock
    // after this cannot miss us.
    if (lock) lock->unlock();

    if (c.mode == ClockMode::Real) {
        if (w.counted) --c.active;
        if (deadline == kNoDeadline) {
            w.cv.wait(g, [&] { return w.done; });
        } else if (!w.cv.wait_until(g, c.realPoint(deadline), [&] { return w.done; })) {
            c.wake(&w, true);
        }
    } else if (deadline != kNoDeadline && deadline <= c.steppedNow) {
        // Already due: no wait and no step; the thread never stopped running.
        c.unlink(&w);
        c.dropTimer(&w);
        w.done = w.timedOut = true;
    } else if (w.counted) {
        c.blockCounted(g, w);
    } else {
        c.drive(g, w);
    }
    // A counted waiter was counted running again by whoever woke it.
    bool notified = !w.timedOut;
    g.unlock();
    if (lock) lock->lock();
    return notified;
}

bool WaitQueue::notifyOne() {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    if (!m_head) return false;
    c.wake(m_head, false);
    return true;
}

void WaitQueue::notifyAll() {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    while (m_head) c.wake(m_head, false);
}

bool WaitQueue::empty() const {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    return m_head == nullptr;
}

uint64_t Clock::now() {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    return c.nowLocked();
}

void Clock::setMode(ClockMode mode) {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    if (mode == c.mode) return;
    uint64_t t = c.nowLocked();
    c.mode = mode;
    if (mode == ClockMode::Stepped) {
        c.steppedNow = t;
    } else {
        c.realBase = t;
        c.realEpoch = std::chrono::steady_clock::now();
    }
}

ClockMode Clock::mode() {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    return c.mode;
}

void Clock::advance(uint64_t ns) {
    advanceTo(now() + ns);
}

void Clock::advanceTo(uint64_t ns) {
    sleepUntil(ns);
    settle();
}

void Clock::settle() {
    if (isSimulatedThread()) return;  // a simulated thread would wait for itself
    ClockCore& c = ClockCore::get();
    std::unique_lock<std::mutex> g(c.m);
    if (c.mode == ClockMode::Real) return;
    c.quiet.wait(g, [&] { return c.active == 0; });
}

void Clock::setTimebase(uint32_t numer, uint32_t denom) {
    if (numer == 0 || denom == 0) return;
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    c.numer = numer;
    c.denom = denom;
}

void Clock::timebase(uint32_t& numer, uint32_t& denom) {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    numer = c.numer;
    denom = c.denom;
}

uint64_t Clock::ticksFromNs(uint64_t ns) {
    uint32_t n, d;
    timebase(n, d);
    return uint64_t((unsigned __int128)ns * d / n);
}

uint64_t Clock::nsFromTicks(uint64_t ticks) {
    uint32_t n, d;
    timebase(n, d);
    return uint64_t((unsigned __int128)ticks * n / d);
}

void sleepUntil(uint64_t deadline) {
    WaitQueue q;
    q.wait(nullptr, deadline);
}

void sleepFor(uint64_t ns) {
    uint64_t t = Clock::now();
    sleepUntil(ns > kNoDeadline - 1 - t ? kNoDeadline - 1 : t + ns);
}

namespace {
struct ThreadCensus {
    std::mutex m;
    int live = 0;
    WaitQueue ended;
};
ThreadCensus& census() {
    static ThreadCensus* c = new ThreadCensus;
    return *c;
}
}  // namespace

void threadStarting() {
    ClockCore& c = ClockCore::get();
    {
        std::lock_guard<std::mutex> g(census().m);
        ++census().live;
    }
    {
        // Counted running from now on, so a step cannot slip in before it starts.
        std::lock_guard<std::mutex> g(c.m);
        ++c.active;
        c.quiet.notify_all();
    }
}

void threadStartFailed() {
    {
        std::lock_guard<std::mutex> g(census().m);
        if (--census().live == 0) census().ended.notifyAll();
    }
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    if (--c.active == 0) c.quiet.notify_all();
}

void threadBegins() {
    tCounted = true;
}

void threadEnds() {
    {
        std::lock_guard<std::mutex> g(census().m);
        if (--census().live == 0) census().ended.notifyAll();
    }
    ClockCore& core = ClockCore::get();
    std::lock_guard<std::mutex> g(core.m);
    tCounted = false;
    if (--core.active == 0) core.quiet.notify_all();
}

void startThread(std::function<void()> body, const std::string& name) {
    (void)name;
    threadStarting();
    std::thread([body = std::move(body)] {
        threadBegins();
        body();
        threadEnds();
    }).detach();
}

bool isSimulatedThread() {
    return tCounted;
}

int liveThreads() {
    std::lock_guard<std::mutex> g(census().m);
    return census().live;
}

bool waitForThreadsToEnd(uint64_t timeoutNs) {
    uint64_t deadline = Clock::now() + timeoutNs;
    std::unique_lock<std::mutex> g(census().m);
    while (census().live > 0) {
        if (!census().ended.wait(&g, deadline)) break;
    }
    bool ok = census().live == 0;
    g.unlock();
    Clock::settle();
    return ok;
}

}  // namespace sim
