#include "sim/Clock.h"

#include <boost/context/detail/fcontext.hpp>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "ExploreCore.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#ifdef SIM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_TSAN 1
#endif
#endif
#ifdef SIM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ctx = boost::context::detail;

namespace sim {

namespace {

// ---- per-thread storage ---------------------------------------------------

constexpr size_t kMaxSlots = 64;
std::atomic<size_t> gSlotCount{0};
void (*gSlotDestroy[kMaxSlots])(void*);

struct ThreadSlots {
    void* values[kMaxSlots] = {};
    ThreadSlots() = default;
    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;
    ~ThreadSlots() { destroyAll(); }
    // Newest slot first; a destructor may bring another slot back to life.
    void destroyAll() {
        for (bool any = true; any;) {
            any = false;
            for (size_t k = kMaxSlots; k-- > 0;)
                if (void* p = values[k]) {
                    values[k] = nullptr;
                    gSlotDestroy[k](p);
                    any = true;
                }
        }
    }
};

// Stacks of fibers: fixed size, a guard region below each.
#if defined(SIM_ASAN) || defined(SIM_TSAN)
constexpr size_t kStackBytes = 2048 * 1024;  // instrumented frames are larger
#else
constexpr size_t kStackBytes = 512 * 1024;
#endif
constexpr size_t kGuardBytes = 64 * 1024;
constexpr size_t kKeptStacks = 32;
// Turns of fibers that only yield, one after the other with nothing else
// happening, before the clock takes them for spinners that wait for time.
constexpr uint64_t kSpinTurns = 1u << 12;

}  // namespace

struct Fiber;
void fiberMain(ctx::transfer_t t) noexcept;

struct Waiter {
    std::condition_variable cv;  // OS threads block on it; fibers switch instead
    WaitQueue* queue = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    uint64_t deadline = kNoDeadline;
    uint64_t seq = 0;
    size_t heapIndex = SIZE_MAX;  // in the timer heap
    bool done = false;
    bool timedOut = false;
    bool counted = false;  // an OS thread that is a simulated thread
    Fiber* fiber = nullptr;
    WaitSite site;
};

struct Fiber {
    enum class State : uint8_t { Ready, Running, Blocked, Done };
    uint64_t id = 0;
    std::string name;
    std::function<void()> body;
    ctx::fcontext_t context = nullptr;
    char* mapping = nullptr;  // guard, then stack
    char* stackLow = nullptr;
    State state = State::Ready;
    bool fromYield = false;   // in the ready queue for another turn only: it spins
    bool exactWakes = false;  // exploring, its timed waits still end on time
    Waiter* waiting = nullptr;
    WaitSite yieldSite;
    BlockObserver* observer = nullptr;
    Fiber* prevLive = nullptr;
    Fiber* nextLive = nullptr;
    void* asanFakeStack = nullptr;
    void* tsanFiber = nullptr;  // the race detector's own state of this thread
    std::vector<void*> trace;
    ThreadSlots slots;
};

namespace {

// What an OS thread is to the clock.
struct OsThread {
    bool counted = false;  // made by threadBegins (or startThread in real mode)
    std::string name;
    BlockObserver* observer = nullptr;
};
thread_local OsThread tOs;
thread_local ThreadSlots tOsSlots;
thread_local Fiber* tFiber = nullptr;  // the fiber this OS thread runs now

struct StackMapping {
    char* mapping;
};

#ifdef SIM_TSAN
// The race detector sees each fiber as a thread of its own, and every switch
// orders what came before it on the one OS thread. The clock's mutex passes
// across a switch without being unlocked: the detector is told of an unlock
// by the thread that leaves and a lock by the one that runs, so it keeps the
// mutex's owner right. Macros, not functions: the detector's record of calls
// is per thread, and a call must return on the thread it began on.
#define SIM_TSAN_LEAVE(m, to)              \
    do {                                   \
        __tsan_mutex_pre_unlock(&(m), 0);  \
        __tsan_mutex_post_unlock(&(m), 0); \
        __tsan_switch_to_fiber((to), 0);   \
    } while (0)
#define SIM_TSAN_ARRIVE(m)                  \
    do {                                    \
        __tsan_mutex_pre_lock(&(m), 0);     \
        __tsan_mutex_post_lock(&(m), 0, 0); \
    } while (0)
#endif

}  // namespace

// All of the clock's books live under one mutex. Lock order: a primitive's
// own mutex, then this one. In stepped mode the OS thread that drives holds
// it across every switch: the fiber it resumes finds it held, and hands it
// back held when it switches out.
class ClockCore {
  public:
    static ClockCore& get() {
        static ClockCore* core = new ClockCore;  // never destroyed: detached threads may outlive main
        return *core;
    }

    std::mutex m;
    std::atomic<ClockMode> mode{ClockMode::Stepped};
    std::atomic<uint64_t> steppedNow{1000 * kNsPerMs};  // machine time in stepped mode; written under m
    // Real mode: machine time = realBase + (steady now - realEpoch), in ns.
    // They change only with the mode, so reading the time takes no lock: a
    // lock there would order every thread that reads the time after every
    // other one, and the race detector would see none of their races.
    std::atomic<uint64_t> realBase{0};
    std::atomic<int64_t> realEpoch{steadyNs()};
    std::atomic<uint64_t> timebaseWord{(uint64_t(1) << 32) | 1};  // numer, denom

    static int64_t steadyNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    int active = 0;  // OS simulated threads (stepped mode) not blocked in a WaitQueue
    uint64_t timerSeq = 0;
    std::vector<Waiter*> heap;  // timed waits, earliest (deadline, seq) first

    // Stepped mode: the fibers.
    std::deque<Fiber*> ready;
    size_t readyTurns = 0;    // of them, fibers that only yielded
    uint64_t turnStreak = 0;  // turns of yielding fibers in a row, nothing else happening
    Fiber* liveHead = nullptr;
    size_t liveFibers = 0;
    uint64_t nextFiberId = 1;
    std::vector<StackMapping> keptStacks;

    // The OS thread that drives the clock now; fibers stay on one OS thread.
    bool driving = false;
    std::thread::id driverThread;
    bool hasHome = false;
    std::thread::id homeThread;
    Waiter* driverWaiter = nullptr;  // null while it settles
    uint64_t driverLimit = 0;        // time may move up to here without the driver
    std::condition_variable* driverSleep = nullptr;
    std::vector<Waiter*> passive;  // OS threads waiting for another thread's drive to end
    ctx::fcontext_t driverContext = nullptr;
    const void* driverStackBottom = nullptr;
    size_t driverStackSize = 0;
    void* driverFakeStack = nullptr;
    void* driverTsanFiber = nullptr;
    bool dumping = false;

    SchedulerStats stats;
    // For the hang watch, read from its own thread.
    std::atomic<uint64_t> progress{0};  // switches into fibers
    std::atomic<Fiber*> runningFiber{nullptr};
    std::atomic<unsigned long> driverPthread{0};

    uint64_t nowLocked() const {
        if (mode.load(std::memory_order_relaxed) == ClockMode::Stepped)
            return steppedNow.load(std::memory_order_relaxed);
        return realBase.load(std::memory_order_relaxed) +
               uint64_t(steadyNs() - realEpoch.load(std::memory_order_relaxed));
    }

    std::chrono::steady_clock::time_point realPoint(uint64_t machineNs) const {
        const uint64_t base = realBase.load(std::memory_order_relaxed);
        const std::chrono::nanoseconds since(realEpoch.load(std::memory_order_relaxed) +
                                             int64_t(machineNs > base ? machineNs - base : 0));
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(since));
    }

    void setNow(uint64_t t) { steppedNow.store(t, std::memory_order_relaxed); }

    // ---- queues and timers (m held) ----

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

    static bool earlier(const Waiter* a, const Waiter* b) {
        return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
    }
    void place(size_t i) {
        Waiter* w = heap[i];
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!earlier(w, heap[parent])) break;
            heap[i] = heap[parent];
            heap[i]->heapIndex = i;
            i = parent;
        }
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= heap.size()) break;
            if (child + 1 < heap.size() && earlier(heap[child + 1], heap[child])) ++child;
            if (!earlier(heap[child], w)) break;
            heap[i] = heap[child];
            heap[i]->heapIndex = i;
            i = child;
        }
        heap[i] = w;
        w->heapIndex = i;
    }
    void addTimer(Waiter* w) {
        w->seq = timerSeq++;
        heap.push_back(w);
        place(heap.size() - 1);
    }
    void dropTimer(Waiter* w) {
        size_t i = w->heapIndex;
        if (i == SIZE_MAX) return;
        w->heapIndex = SIZE_MAX;
        Waiter* last = heap.back();
        heap.pop_back();
        if (last == w) return;
        heap[i] = last;
        place(i);
    }

    // Wake one waiter (already chosen).
    void wake(Waiter* w, bool timedOut) {
        unlink(w);
        dropTimer(w);
        w->done = true;
        w->timedOut = timedOut;
        if (w->fiber) {
            makeReady(w->fiber, false);
        } else {
            if (w->counted) ++active;
            w->cv.notify_one();
            pokeDriver();
        }
    }

    void pokeDriver() {
        if (driverSleep) driverSleep->notify_one();
    }

    void makeReady(Fiber* f, bool turnOnly) {
        f->state = Fiber::State::Ready;
        f->waiting = nullptr;
        f->fromYield = turnOnly;
        if (turnOnly) ++readyTurns;
        ready.push_back(f);
        pokeDriver();
    }

    // ---- fibers ----

    Fiber* newFiber(std::function<void()> body, const std::string& name);
    void retire(Fiber* f);
    void runFiber(std::unique_lock<std::mutex>& g, Fiber* f);
    void switchToDriver(Fiber* self);
    bool waitFiber(WaitQueue* q, Waiter& w, Fiber* self, std::unique_lock<std::mutex>* lock);
    bool waitThread(std::unique_lock<std::mutex>& g, WaitQueue* q, Waiter& w,
                    std::unique_lock<std::mutex>* lock);
    void yieldFiber(Fiber* self, WaitSite site);
    bool onlySpinners() const { return turnStreak >= kSpinTurns && readyTurns == ready.size(); }
    Fiber* takeReady();
    void wakeDue();
    void drive(std::unique_lock<std::mutex>& g, Waiter* w);
    [[noreturn]] void reportDeadlock(std::unique_lock<std::mutex>& g, Waiter* w);

    // A timed wait of the running fiber that would be the next thing to
    // happen anyway: it moves the clock itself instead of switching.
    bool nothingBefore(const Waiter* w) const {
        return ready.empty() && active == 0 && !heap.empty() && heap[0] == w && w->deadline <= driverLimit &&
               !(driverWaiter && driverWaiter->done);
    }
};

// ---- stacks and the stack-overflow message ---------------------------------

namespace {

struct sigaction gPreviousSegv;
std::atomic<bool> gSegvInstalled{false};

void writeAll(const char* s) {
    size_t n = std::strlen(s);
    while (n > 0) {
        ssize_t k = ::write(2, s, n);
        if (k <= 0) return;
        s += k;
        n -= size_t(k);
    }
}

// The frames with their names (addr2line), written to standard error.
void writeNamedFrames(void* const* frames, int n);

// Set once the process is ending with a report of its own (a deadlock, a
// hang, a fault): the abort that follows is no crash to report again.
std::atomic<bool> gReported{false};

// Exploring, a crash names its thread, its stack and the seed.
void reportCrash(int sig, void* addr) {
    if (gReported.exchange(true)) return;
    Fiber* f = tFiber;
    char line[512];
    std::snprintf(
        line, sizeof line,
        "sim::explore: crash: signal %d at address %p in simulated thread %llu '%s' at machine time "
        "%llu ns; exploring with seed %llu\n",
        sig, addr, static_cast<unsigned long long>(f ? f->id : 0), f ? f->name.c_str() : "(none)",
        static_cast<unsigned long long>(ClockCore::get().steppedNow.load()),
        static_cast<unsigned long long>(detail::gSeed.load()));
    writeAll(line);
    void* frames[48];
    const int n = backtrace(frames, 48);
    backtrace_symbols_fd(frames, n, 2);
    // Names too, though the crash may have left the allocator unusable:
    // the process ends anyway, whatever happens.
    alarm(10);
    writeNamedFrames(frames, n);
}

void onCrash(int sig, siginfo_t* info, void*) {
    if (detail::exploringNow()) reportCrash(sig, info ? info->si_addr : nullptr);
    signal(sig, SIG_DFL);
    raise(sig);
}

void onSegv(int sig, siginfo_t* info, void* uc) {
    Fiber* f = tFiber;
    char* addr = static_cast<char*>(info ? info->si_addr : nullptr);
    if (f && f->mapping && addr >= f->mapping && addr < f->stackLow) {
        char line[512];
        std::snprintf(
            line, sizeof line,
            "sim: simulated thread %llu '%s' overflowed its stack (%zu KiB) at machine time %llu ns\n",
            static_cast<unsigned long long>(f->id), f->name.c_str(), kStackBytes / 1024,
            static_cast<unsigned long long>(ClockCore::get().steppedNow.load()));
        gReported = true;
        writeAll(line);
        if (detail::exploringNow()) {
            std::snprintf(line, sizeof line, "sim: exploring with seed %llu\n",
                          static_cast<unsigned long long>(detail::gSeed.load()));
            writeAll(line);
        }
        signal(SIGABRT, SIG_DFL);
        abort();
    }
    if (detail::exploringNow()) reportCrash(sig, addr);
    // Not ours: whoever handled it before does.
    if (gPreviousSegv.sa_flags & SA_SIGINFO) {
        if (gPreviousSegv.sa_sigaction) {
            gPreviousSegv.sa_sigaction(sig, info, uc);
            return;
        }
    } else if (gPreviousSegv.sa_handler != SIG_DFL && gPreviousSegv.sa_handler != SIG_IGN) {
        gPreviousSegv.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);  // the fault happens again and ends the process as it would have
}

void installSegvHandler() {
    if (gSegvInstalled.exchange(true)) return;
    struct sigaction sa {};
    sa.sa_sigaction = onSegv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &gPreviousSegv);
}

// The handler must run on a stack of its own: the fiber's is used up.
void ensureAltStack() {
    stack_t old{};
    if (sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE)) return;
    const size_t size = 64 * 1024;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t s{};
    s.ss_sp = p;
    s.ss_size = size;
    sigaltstack(&s, nullptr);
}

}  // namespace

Fiber* ClockCore::newFiber(std::function<void()> body, const std::string& name) {
    auto* f = new Fiber;
    f->id = nextFiberId++;
    f->name = name;
    f->body = std::move(body);
    if (!keptStacks.empty()) {
        f->mapping = keptStacks.back().mapping;
        keptStacks.pop_back();
    } else {
        void* p = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "sim: no memory for the stack of simulated thread '%s'\n", name.c_str());
            std::abort();
        }
        f->mapping = static_cast<char*>(p);
        mprotect(f->mapping, kGuardBytes, PROT_NONE);
    }
    f->stackLow = f->mapping + kGuardBytes;
#ifdef SIM_ASAN
    __lsan_register_root_region(f->stackLow, kStackBytes);
#endif
#ifdef SIM_TSAN
    f->tsanFiber = __tsan_create_fiber(0);
    __tsan_set_fiber_name(f->tsanFiber, f->name.c_str());
#endif
    f->context = ctx::make_fcontext(f->stackLow + kStackBytes, kStackBytes, fiberMain);
    f->nextLive = liveHead;
    if (liveHead) liveHead->prevLive = f;
    liveHead = f;
    ++liveFibers;
    ++stats.fibers;
    installSegvHandler();
    return f;
}

void ClockCore::retire(Fiber* f) {
#ifdef SIM_ASAN
    // Its frames never returned: their poison must not outlive them.
    __asan_unpoison_memory_region(f->stackLow, kStackBytes);
    __lsan_unregister_root_region(f->stackLow, kStackBytes);
#endif
#ifdef SIM_TSAN
    __tsan_destroy_fiber(f->tsanFiber);
#endif
    if (keptStacks.size() < kKeptStacks)
        keptStacks.push_back({f->mapping});
    else
        munmap(f->mapping, kGuardBytes + kStackBytes);
    delete f;
}

// Driver side: runs `f` until it switches back (m held throughout).
void ClockCore::runFiber(std::unique_lock<std::mutex>& g, Fiber* f) {
    (void)g;
    if (!hasHome) {
        hasHome = true;
        homeThread = std::this_thread::get_id();
        ensureAltStack();
    }
    if (f->fromYield) {
        --readyTurns;
        ++turnStreak;
    } else {
        turnStreak = 0;
    }
    f->fromYield = false;
    f->state = Fiber::State::Running;
    tFiber = f;
    ++stats.switches;
    progress.fetch_add(1, std::memory_order_relaxed);
    runningFiber.store(f, std::memory_order_relaxed);
#ifdef SIM_ASAN
    __sanitizer_start_switch_fiber(&driverFakeStack, f->stackLow, kStackBytes);
#endif
#ifdef SIM_TSAN
    driverTsanFiber = __tsan_get_current_fiber();
    SIM_TSAN_LEAVE(m, f->tsanFiber);
#endif
    ctx::transfer_t t = ctx::jump_fcontext(f->context, f);
#ifdef SIM_ASAN
    __sanitizer_finish_switch_fiber(driverFakeStack, nullptr, nullptr);
#endif
#ifdef SIM_TSAN
    SIM_TSAN_ARRIVE(m);
#endif
    tFiber = nullptr;
    runningFiber.store(nullptr, std::memory_order_relaxed);
    f->context = t.fctx;
    if (f->state == Fiber::State::Done) retire(f);
}

// Fiber side: back to the driver (m held; held again when resumed).
void ClockCore::switchToDriver(Fiber* self) {
    ++stats.switches;
#ifdef SIM_ASAN
    __sanitizer_start_switch_fiber(&self->asanFakeStack, driverStackBottom, driverStackSize);
#endif
#ifdef SIM_TSAN
    SIM_TSAN_LEAVE(m, driverTsanFiber);
#endif
    ctx::transfer_t t = ctx::jump_fcontext(driverContext, nullptr);
    driverContext = t.fctx;
#ifdef SIM_ASAN
    __sanitizer_finish_switch_fiber(self->asanFakeStack, &driverStackBottom, &driverStackSize);
#else
    (void)self;
#endif
#ifdef SIM_TSAN
    SIM_TSAN_ARRIVE(m);
#endif
}

namespace {
void censusThreadEnded();
}

void fiberMain(ctx::transfer_t t) noexcept {
    Fiber* f = static_cast<Fiber*>(t.data);
    ClockCore& c = ClockCore::get();
    c.driverContext = t.fctx;
#ifdef SIM_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &c.driverStackBottom, &c.driverStackSize);
#endif
#ifdef SIM_TSAN
    SIM_TSAN_ARRIVE(c.m);
#endif
    c.m.unlock();  // the driver held it across the switch
    f->body();
    f->body = nullptr;
    f->slots.destroyAll();
    censusThreadEnded();
    c.m.lock();
    f->state = Fiber::State::Done;
    if (f->prevLive)
        f->prevLive->nextLive = f->nextLive;
    else
        c.liveHead = f->nextLive;
    if (f->nextLive) f->nextLive->prevLive = f->prevLive;
    if (--c.liveFibers == 0) c.hasHome = false;
    ++c.stats.switches;
#ifdef SIM_ASAN
    __sanitizer_start_switch_fiber(nullptr, c.driverStackBottom, c.driverStackSize);
#endif
#ifdef SIM_TSAN
    SIM_TSAN_LEAVE(c.m, c.driverTsanFiber);
#endif
    ctx::jump_fcontext(c.driverContext, nullptr);
    __builtin_unreachable();
}

// ---- waits ------------------------------------------------------------------

bool ClockCore::waitFiber(WaitQueue* q, Waiter& w, Fiber* self, std::unique_lock<std::mutex>* lock) {
    w.fiber = self;
    const bool timed = w.deadline != kNoDeadline;
    if (timed && w.deadline <= nowLocked()) {
        // Due already: no wait, but the others that can run go first.
        if (lock) lock->unlock();
        if (!ready.empty()) {
            makeReady(self, true);
            switchToDriver(self);
        }
        return false;
    }
    // Exploring, a thread now and then wakes a little late.
    if (timed && detail::exploringNow() && !self->exactWakes) {
        const uint64_t late = handoffDelayNs(Handoff::Wake);
        w.deadline = late > kNoDeadline - 1 - w.deadline ? kNoDeadline - 1 : w.deadline + late;
    }
    link(q, &w);
    if (timed) addTimer(&w);
    // We hold the clock's mutex, so a notifier that takes the caller's lock
    // after this cannot miss us.
    if (lock) lock->unlock();
    if (timed && nothingBefore(&w)) {
        dropTimer(&w);
        unlink(&w);
        setNow(w.deadline);
        ++stats.fastWaits;
        return false;
    }
    self->state = Fiber::State::Blocked;
    self->waiting = &w;
    for (;;) {
        switchToDriver(self);
        if (w.done) break;
        if (dumping) {  // the deadlock report wants our stack
            self->trace.resize(48);
            self->trace.resize(size_t(backtrace(self->trace.data(), int(self->trace.size()))));
        }
    }
    return !w.timedOut;
}

bool ClockCore::waitThread(std::unique_lock<std::mutex>& g, WaitQueue* q, Waiter& w,
                           std::unique_lock<std::mutex>* lock) {
    w.counted = tOs.counted;
    const bool timed = w.deadline != kNoDeadline;
    const bool real = mode.load(std::memory_order_relaxed) == ClockMode::Real;
    if (!real && timed && w.deadline <= nowLocked()) {
        // Already due: no wait and no step; the thread never stopped running.
        if (lock) lock->unlock();
        return false;
    }
    link(q, &w);
    if (timed && !real) addTimer(&w);
    if (lock) lock->unlock();
    if (real) {
        if (w.counted) --active;
        if (!timed) {
            w.cv.wait(g, [&] { return w.done; });
        } else if (!w.cv.wait_until(g, realPoint(w.deadline), [&] { return w.done; })) {
            wake(&w, true);
        }
    } else if (w.counted) {
        if (--active == 0) pokeDriver();
        w.cv.wait(g, [&] { return w.done; });
    } else {
        drive(g, &w);
    }
    // A counted waiter was counted running again by whoever woke it.
    return !w.timedOut;
}

void ClockCore::yieldFiber(Fiber* self, WaitSite site) {
    self->yieldSite = site;
    makeReady(self, true);
    switchToDriver(self);
}

// Stepped mode, on an OS thread that is not simulated: runs the machine until
// `w` is over (null: until every simulated thread is blocked). m held.
void ClockCore::drive(std::unique_lock<std::mutex>& g, Waiter* w) {
    const std::thread::id me = std::this_thread::get_id();
    // One OS thread drives at a time, and the fibers never leave the OS
    // thread they began on; another thread waits until it may drive itself.
    while (driving || (hasHome && homeThread != me)) {
        if (!w) return;
        if (w->done) return;
        passive.push_back(w);
        w->cv.wait(g);
        passive.erase(std::find(passive.begin(), passive.end(), w));
    }
    if (w && w->done) return;
    driving = true;
    driverThread = me;
    driverPthread.store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
    driverWaiter = w;
    driverLimit = w ? w->deadline : nowLocked();
    std::condition_variable settleCv;
    std::condition_variable* sleepOn = w ? &w->cv : &settleCv;
    turnStreak = 0;  // the caller may have changed what a spinner waits for
    for (;;) {
        if (w && w->done) break;
        if (!ready.empty() && !(onlySpinners() && active == 0)) {
            runFiber(g, takeReady());
            continue;
        }
        // Nothing runs but spinners that have spun for long: they wait for
        // time to move, as a spinning thread lets it on a real machine.
        if (!ready.empty() && !w) break;
        if (active > 0) {  // OS simulated threads still running: wait until they block
            driverSleep = sleepOn;
            sleepOn->wait(g);
            driverSleep = nullptr;
            continue;
        }
        if (!w) break;  // settled: every simulated thread is blocked
        if (!heap.empty()) {
            wakeDue();
            continue;
        }
        reportDeadlock(g, w);
    }
    driving = false;
    driverWaiter = nullptr;
    for (Waiter* p : passive) p->cv.notify_one();
}

// The next fiber to run: the first that became ready, or, exploring, the one
// the seed picks among all that are ready.
Fiber* ClockCore::takeReady() {
    size_t i = 0;
    if (detail::exploringNow() && detail::gReorder.load(std::memory_order_relaxed) && ready.size() > 1)
        i = size_t(exploreDraw(Draw::Order, ready.size()));
    Fiber* f = ready[i];
    ready.erase(ready.begin() + std::ptrdiff_t(i));
    return f;
}

// Time moves to the first deadline and its waiter wakes; exploring, every
// waiter due then wakes with it, and the seed orders them.
void ClockCore::wakeDue() {
    Waiter* due = heap[0];
    const uint64_t at = due->deadline;
    if (at > nowLocked()) setNow(at);
    turnStreak = 0;
    wake(due, true);
    if (detail::exploringNow() && detail::gReorder.load(std::memory_order_relaxed))
        while (!heap.empty() && heap[0]->deadline == at) wake(heap[0], true);
}

// ---- the deadlock report ------------------------------------------------------

namespace {

// Names the return addresses of the fibers' stacks: the sanitizer's
// symbolizer where there is one, else addr2line on each module (the
// executable's own functions are not in its dynamic symbols), else the
// module and offset.
class FrameNames {
  public:
    void add(void* pc) { m_pcs.push_back(pc); }

    void resolve() {
        std::map<std::string, std::vector<std::pair<void*, uintptr_t>>> byModule;
        for (void* pc : m_pcs) {
            if (m_names.count(pc)) continue;
#if defined(SIM_ASAN) || defined(SIM_TSAN)
            char text[1024] = {};
            __sanitizer_symbolize_pc(pc, "%f %L", text, sizeof text);
            if (text[0] && std::strstr(text, "<null>") == nullptr && text[0] != '?') {
                m_names[pc] = text;
                continue;
            }
#endif
            Dl_info info{};
            if (!dladdr(static_cast<char*>(pc) - 1, &info) || !info.dli_fname) {
                m_names[pc] = hex(pc);
                continue;
            }
            const uintptr_t offset = uintptr_t(pc) - uintptr_t(info.dli_fbase);
            std::string module = info.dli_fname;
            const char* base = std::strrchr(info.dli_fname, '/');
            m_names[pc] = std::string("? (") + (base ? base + 1 : info.dli_fname) + "+" + hex(offset) + ")";
            if (access(module.c_str(), R_OK) != 0) module = deletedModule(module);
            byModule[module].push_back({pc, offset});
        }
        for (auto& [module, frames] : byModule) {
            std::string command = "addr2line -f -C -e '" + module + "'";
            for (auto& [pc, offset] : frames) command += " " + hex(offset - 1);  // inside the call
            command += " 2>/dev/null";
            FILE* p = popen(command.c_str(), "r");
            if (!p) continue;
            char function[2048], where[2048];
            for (auto& [pc, offset] : frames) {
                if (!std::fgets(function, sizeof function, p) || !std::fgets(where, sizeof where, p)) break;
                function[std::strcspn(function, "\n")] = 0;
                where[std::strcspn(where, "\n")] = 0;
                if (std::strcmp(function, "??") == 0) continue;
                m_names[pc] = std::string(function) + " at " + where;
            }
            pclose(p);
        }
    }

    std::string operator()(void* pc) const {
        auto it = m_names.find(pc);
        return it == m_names.end() ? hex(pc) : it->second;
    }

  private:
    // A module whose file is gone (a bundle's copy, removed once loaded) is
    // still mapped: its mapping is readable under /proc. Else the executable.
    static std::string deletedModule(const std::string& path) {
        FILE* maps = std::fopen("/proc/self/maps", "r");
        std::string found = "/proc/" + std::to_string(getpid()) + "/exe";
        if (!maps) return found;
        char line[4096];
        while (std::fgets(line, sizeof line, maps)) {
            const char* name = std::strchr(line, '/');
            if (!name || std::strncmp(name, path.c_str(), path.size()) != 0) continue;
            unsigned long from = 0, to = 0, offset = 0;
            if (std::sscanf(line, "%lx-%lx %*s %lx", &from, &to, &offset) != 3 || offset != 0) continue;
            char link[128];
            std::snprintf(link, sizeof link, "/proc/%d/map_files/%lx-%lx", int(getpid()), from, to);
            if (access(link, R_OK) == 0) found = link;
            break;
        }
        std::fclose(maps);
        return found;
    }
    static std::string hex(const void* p) {
        return hex(uintptr_t(p));
    }
    static std::string hex(uintptr_t v) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(v));
        return text;
    }
    std::vector<void*> m_pcs;
    std::map<void*, std::string> m_names;
};

void writeNamedFrames(void* const* frames, int n) {
    FrameNames names;
    for (int i = 0; i < n; ++i) names.add(frames[i]);
    names.resolve();
    std::string out = "  its stack:\n";
    char line[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "      #%d ", i);
        out += line + names(frames[i]) + "\n";
    }
    writeAll(out.c_str());
}

std::string describeSite(const WaitSite& s) {
    const char* file = s.file ? s.file : "";
    char text[1024];
    std::snprintf(text, sizeof text, "%s (%s:%d)", s.function && *s.function ? s.function : "?", file,
                  s.line);
    return text;
}

}  // namespace

void ClockCore::reportDeadlock(std::unique_lock<std::mutex>& g, Waiter* w) {
    // Every blocked fiber records its own stack.
    std::vector<Fiber*> fibers;
    for (Fiber* f = liveHead; f; f = f->nextLive) fibers.push_back(f);
    std::reverse(fibers.begin(), fibers.end());  // oldest first
    dumping = true;
    for (Fiber* f : fibers) {
        if (f->state != Fiber::State::Blocked) continue;
        f->fromYield = true;
        ++readyTurns;
        runFiber(g, f);
        f->state = Fiber::State::Blocked;
    }
    dumping = false;

    FrameNames names;
    for (Fiber* f : fibers)
        for (void* pc : f->trace) names.add(pc);
    names.resolve();

    std::string out;
    char line[512];
    std::snprintf(line, sizeof line,
                  "sim::Clock: deadlock at machine time %llu ns: every simulated thread is blocked or spins, "
                  "no wait has a deadline, and this wait can never end\n",
                  static_cast<unsigned long long>(nowLocked()));
    out += line;
    if (detail::exploringNow()) {
        std::snprintf(line, sizeof line, "  exploring with seed %llu\n",
                      static_cast<unsigned long long>(detail::gSeed.load()));
        out += line;
    }
    out += "  the driving thread (not simulated) waits in " + describeSite(w->site) + "\n";
    if (fibers.empty()) out += "  no simulated thread is alive\n";
    for (Fiber* f : fibers) {
        std::snprintf(line, sizeof line, "  simulated thread %llu '%s' ",
                      static_cast<unsigned long long>(f->id), f->name.c_str());
        out += line;
        if (f->state == Fiber::State::Ready && f->fromYield)
            out += "spins (yields) in " + describeSite(f->yieldSite) + "\n";
        else if (f->waiting)
            out += "waits in " + describeSite(f->waiting->site) + "\n";
        else
            out += "is blocked\n";
        for (size_t i = 0; i < f->trace.size(); ++i) {
            std::snprintf(line, sizeof line, "      #%zu ", i);
            out += line + names(f->trace[i]) + "\n";
        }
    }
    if (active > 0) out += "  and OS threads that are simulated threads are blocked outside the clock\n";
    gReported = true;
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

// ---- faults, stacks and the hang watch ----------------------------------------

namespace {

std::mutex gFaultLock;
std::function<void(const std::string&)>* gFaultHandler = nullptr;  // never destroyed

std::string threadLine() {
    char line[512];
    const uint64_t now = ClockCore::get().steppedNow.load();
    if (Fiber* f = tFiber)
        std::snprintf(
            line, sizeof line, "  in simulated thread %llu '%s' at machine time %llu ns\n",
            static_cast<unsigned long long>(f->id), f->name.c_str(),
            static_cast<unsigned long long>(Clock::mode() == ClockMode::Stepped ? now : Clock::now()));
    else
        std::snprintf(line, sizeof line, "  in %s '%s' at machine time %llu ns\n",
                      tOs.counted ? "simulated OS thread" : "the thread that is not simulated",
                      tOs.name.c_str(), static_cast<unsigned long long>(Clock::now()));
    std::string out = line;
    if (detail::exploringNow()) {
        std::snprintf(line, sizeof line, "  exploring with seed %llu\n",
                      static_cast<unsigned long long>(detail::gSeed.load()));
        out += line;
    }
    return out;
}

// The hang watch: a host thread that looks once a second whether the fibers
// still switch.
struct HangWatch {
    std::mutex m;
    std::condition_variable cv;
    std::thread thread;
    bool stop = false;
    unsigned seconds = 0;
};
HangWatch& hangWatch() {
    static HangWatch* w = new HangWatch;
    return *w;
}

constexpr int kMaxHangFrames = 64;
void* gHangFrames[kMaxHangFrames];
std::atomic<int> gHangFrameCount{-1};

// On the thread that runs the fibers, in the middle of the one that spins.
void onHangSignal(int) {
    const int n = backtrace(gHangFrames, kMaxHangFrames);
    writeAll("sim::explore: the stack of the thread that spins, as the machine saw it:\n");
    backtrace_symbols_fd(gHangFrames, n, 2);
    gHangFrameCount.store(n);
    // The watch names the frames and ends the process.
    for (;;) pause();
}

void reportHang(ClockCore& c, unsigned seconds) {
    gReported = true;
    Fiber* f = c.runningFiber.load();
    char line[512];
    std::snprintf(
        line, sizeof line,
        "sim::explore: hang: simulated thread %llu '%s' has run for %u s of wall time without letting "
        "another run, at machine time %llu ns; exploring with seed %llu\n",
        static_cast<unsigned long long>(f ? f->id : 0), f ? f->name.c_str() : "?", seconds,
        static_cast<unsigned long long>(c.steppedNow.load()),
        static_cast<unsigned long long>(detail::gSeed.load()));
    writeAll(line);
    alarm(20);  // whatever happens below, the process ends
    struct sigaction sa {};
    sa.sa_handler = onHangSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    pthread_kill(pthread_t(c.driverPthread.load()), SIGUSR2);
    for (int i = 0; i < 500 && gHangFrameCount.load() < 0; ++i) usleep(10000);
    const int n = gHangFrameCount.load();
    if (n > 0) {
        FrameNames names;
        for (int i = 0; i < n; ++i) names.add(gHangFrames[i]);
        names.resolve();
        std::string out = "  its stack:\n";
        for (int i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "      #%d ", i);
            out += line + names(gHangFrames[i]) + "\n";
        }
        writeAll(out.c_str());
    }
    signal(SIGABRT, SIG_DFL);
    abort();
}

void hangWatchLoop(unsigned seconds) {
    HangWatch& w = hangWatch();
    ClockCore& c = ClockCore::get();
    uint64_t last = c.progress.load();
    unsigned still = 0;
    std::unique_lock<std::mutex> g(w.m);
    while (!w.stop) {
        w.cv.wait_for(g, std::chrono::seconds(1));
        if (w.stop) break;
        const uint64_t now = c.progress.load();
        if (now != last || !c.runningFiber.load()) {
            last = now;
            still = 0;
            continue;
        }
        if (++still >= seconds) reportHang(c, seconds);
    }
}

}  // namespace

namespace detail {

void startHangWatch(unsigned seconds) {
    // Exploring, crashes are reported with the thread and the seed.
    static std::atomic<bool> crashesReported{false};
    if (!crashesReported.exchange(true))
        for (int sig : {SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
            struct sigaction sa {};
            sa.sa_sigaction = onCrash;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    stopHangWatch();
    if (seconds == 0) return;
    HangWatch& w = hangWatch();
    std::lock_guard<std::mutex> g(w.m);
    w.stop = false;
    w.seconds = seconds;
    w.thread = std::thread(hangWatchLoop, seconds);
}

void stopHangWatch() {
    HangWatch& w = hangWatch();
    std::thread t;
    {
        std::lock_guard<std::mutex> g(w.m);
        if (!w.thread.joinable()) return;
        w.stop = true;
        t = std::move(w.thread);
    }
    w.cv.notify_all();
    t.join();
}

}  // namespace detail

std::string describeStack(unsigned skip) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    FrameNames names;
    for (int i = int(skip) + 1; i < n; ++i) names.add(frames[i]);
    names.resolve();
    std::string out;
    char line[32];
    for (int i = int(skip) + 1, k = 0; i < n; ++i, ++k) {
        std::snprintf(line, sizeof line, "      #%d ", k);
        out += line + names(frames[i]) + "\n";
    }
    return out;
}

void reportFault(const std::string& what) {
    std::string report = "sim: " + what + "\n" + threadLine() + "  stack:\n" + describeStack(1);
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> g(gFaultLock);
        if (gFaultHandler) handler = *gFaultHandler;
    }
    if (handler) {
        handler(report);
        return;
    }
    gReported = true;
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void setFaultHandler(std::function<void(const std::string& report)> handler) {
    std::lock_guard<std::mutex> g(gFaultLock);
    if (!gFaultHandler) gFaultHandler = new std::function<void(const std::string&)>;
    *gFaultHandler = std::move(handler);
}

void yieldPoint(WaitSite site) {
    if (!detail::exploringNow()) return;
    Fiber* self = tFiber;
    if (!self) return;
    ClockCore& c = ClockCore::get();
    std::unique_lock<std::mutex> g(c.m);
    if (c.ready.empty() || c.dumping) return;
    if (!exploreChance(Draw::Switch, exploreOptions().switchOneIn)) return;
    self->yieldSite = site;
    c.makeReady(self, false);
    c.switchToDriver(self);
}

// ---- the public interface ---------------------------------------------------------

namespace detail {

size_t newThreadSlot(void (*destroy)(void*)) {
    size_t key = gSlotCount.fetch_add(1);
    if (key >= kMaxSlots) {
        std::fprintf(stderr, "sim::ThreadLocal: more than %zu of them\n", kMaxSlots);
        std::abort();
    }
    gSlotDestroy[key] = destroy;
    return key;
}

void*& threadSlot(size_t key) {
    Fiber* f = tFiber;
    return f ? f->slots.values[key] : tOsSlots.values[key];
}

}  // namespace detail

namespace {
BlockObserver* currentObserver() {
    Fiber* f = tFiber;
    return f ? f->observer : tOs.observer;
}
}  // namespace

WaitQueue::~WaitQueue() {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    while (m_head) c.wake(m_head, false);
}

bool WaitQueue::wait(std::unique_lock<std::mutex>* lock, uint64_t deadline, WaitSite site) {
    ClockCore& c = ClockCore::get();
    BlockObserver* observer = currentObserver();
    if (observer && deadline != kNoDeadline && deadline <= Clock::now()) observer = nullptr;  // no wait
    if (observer)
        observer->blockedIn(
            WaitInfo{m_kind, deadline != kNoDeadline, !lock && deadline != kNoDeadline, site});
    bool notified;
    {
        std::unique_lock<std::mutex> g(c.m);
        Waiter w;
        w.deadline = deadline;
        w.site = site;
        if (Fiber* self = tFiber)
            notified = c.waitFiber(this, w, self, lock);
        else
            notified = c.waitThread(g, this, w, lock);
    }
    if (lock) lock->lock();
    if (observer) observer->resumed();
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
    if (c.mode.load(std::memory_order_acquire) == ClockMode::Stepped)
        return c.steppedNow.load(std::memory_order_acquire);
    return c.nowLocked();  // the mode's acquire makes its base and epoch seen
}

void Clock::setMode(ClockMode mode) {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    if (mode == c.mode.load()) return;
    uint64_t t = c.nowLocked();
    if (mode == ClockMode::Stepped) {
        c.setNow(t);
    } else {
        c.realBase.store(t);
        c.realEpoch.store(ClockCore::steadyNs());
    }
    c.mode.store(mode);
}

ClockMode Clock::mode() {
    return ClockCore::get().mode.load();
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
    if (c.mode.load() == ClockMode::Real) return;
    c.drive(g, nullptr);
}

bool Clock::jumpTo(uint64_t ns) {
    if (liveThreads() > 0) return false;
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    if (c.liveFibers > 0 || c.active > 0) return false;
    const uint64_t now = c.nowLocked();
    if (ns < now) return false;
    if (c.mode.load() == ClockMode::Stepped)
        c.setNow(ns);
    else
        c.realBase += ns - now;
    return true;
}

void Clock::setTimebase(uint32_t numer, uint32_t denom) {
    if (numer == 0 || denom == 0) return;
    ClockCore::get().timebaseWord.store((uint64_t(numer) << 32) | denom);
}

void Clock::timebase(uint32_t& numer, uint32_t& denom) {
    const uint64_t word = ClockCore::get().timebaseWord.load();
    numer = uint32_t(word >> 32);
    denom = uint32_t(word);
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

void sleepUntil(uint64_t deadline, WaitSite site) {
    WaitQueue q;
    q.wait(nullptr, deadline, site);
}

void sleepFor(uint64_t ns, WaitSite site) {
    uint64_t t = Clock::now();
    sleepUntil(ns > kNoDeadline - 1 - t ? kNoDeadline - 1 : t + ns, site);
}

void yield(WaitSite site) {
    ClockCore& c = ClockCore::get();
    if (Fiber* self = tFiber) {
        std::unique_lock<std::mutex> g(c.m);
        c.yieldFiber(self, site);
        return;
    }
    if (tOs.counted || Clock::mode() == ClockMode::Real) {
        syscall(SYS_sched_yield);  // the host's: sched_yield itself may be a stand-in that comes here
        return;
    }
    Clock::settle();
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

void censusThreadStarted() {
    std::lock_guard<std::mutex> g(census().m);
    ++census().live;
}

void censusThreadEnded() {
    std::lock_guard<std::mutex> g(census().m);
    if (--census().live == 0) census().ended.notifyAll();
}

// Real mode: wakes that come when they are due, not up to 50 us later.
void tightenTimerSlack() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

}  // namespace

void threadStarting() {
    censusThreadStarted();
    // Counted running from now on, so a step cannot slip in before it starts.
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    ++c.active;
}

void threadStartFailed() {
    censusThreadEnded();
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    if (--c.active == 0) c.pokeDriver();
}

void threadBegins() {
    tOs.counted = true;
    if (Clock::mode() == ClockMode::Real) tightenTimerSlack();
}

void threadEnds() {
    tOsSlots.destroyAll();
    censusThreadEnded();
    ClockCore& core = ClockCore::get();
    std::lock_guard<std::mutex> g(core.m);
    tOs.counted = false;
    if (--core.active == 0) core.pokeDriver();
}

void startThread(std::function<void()> body, const std::string& name) {
    ClockCore& c = ClockCore::get();
    if (Clock::mode() == ClockMode::Stepped) {
        censusThreadStarted();
        std::lock_guard<std::mutex> g(c.m);
        Fiber* f = c.newFiber(std::move(body), name);
        c.makeReady(f, false);
        return;
    }
    threadStarting();
    std::thread([body = std::move(body), name] {
        threadBegins();
        tOs.name = name;
        body();
        threadEnds();
    }).detach();
}

void setExactWakes(bool exact) {
    if (Fiber* f = tFiber) f->exactWakes = exact;
}

bool isSimulatedThread() {
    return tFiber != nullptr || tOs.counted;
}

std::string currentThreadName() {
    if (Fiber* f = tFiber) return f->name;
    return tOs.counted ? tOs.name : std::string();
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

void setBlockObserver(BlockObserver* observer) {
    if (Fiber* f = tFiber)
        f->observer = observer;
    else
        tOs.observer = observer;
}

void requestRealTimeScheduling(bool enable) {
    if (tFiber || Clock::mode() != ClockMode::Real) return;
    sched_param p{};
    if (enable) {
        p.sched_priority =
            std::min(sched_get_priority_min(SCHED_FIFO) + 40, sched_get_priority_max(SCHED_FIFO));
        sched_setscheduler(0, SCHED_FIFO, &p);  // refused without the right: runs as before
    } else {
        sched_setscheduler(0, SCHED_OTHER, &p);
    }
}

SchedulerStats schedulerStats() {
    ClockCore& c = ClockCore::get();
    std::lock_guard<std::mutex> g(c.m);
    return c.stats;
}

}  // namespace sim
