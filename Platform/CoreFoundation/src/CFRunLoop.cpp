/*
 * Runs event loops on the simulated machine's clock: each pass performs signaled sources, fires
 * due timers, and then sleeps until a wake-up, the next fire date or the caller's deadline. A loop
 * keeps its sources and timers by mode name and retains them, while each item records the loops
 * and modes it was added to, so that signaling or invalidating it can find them. A simulated
 * process has one main loop, tied to the life of its task, and other threads get a loop of their
 * own on first use. Where locks nest, the order is the process table's, then loopsLock, then a
 * loop's m; callbacks run with none of them held.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "CFRuntime.h"
#include <mach/mach_types.h>
#include <sim/Clock.h>
#include <sim/CoreFoundationSim.h>
#include <sim/Explore.h>
#include <sim/Task.h>

namespace {

// Seconds from 1 January 2001 to the moment the simulated machine booted.
constexpr double kBootAbsoluteTime = 700000000.0;

// Converts a date to nanoseconds since boot, for comparison with sim::Clock: 700000002.5 gives
// 2500000000. Dates at or before boot give 0 and so are due at once. Far dates stop one below
// kNoDeadline, so a timer can't be mistaken for the absence of a deadline.
uint64_t machineNs(CFAbsoluteTime t) {
    double ns = (t - kBootAbsoluteTime) * 1e9;
    if (ns <= 0) return 0;
    if (ns >= double(sim::kNoDeadline - 1)) return sim::kNoDeadline - 1;
    return uint64_t(ns);
}

// A place where a source or timer was added.
struct Place {
    // Not retained. Code that wakes loops from a list of places first looks them up in liveLoops.
    struct __CFRunLoop* loop;
    std::string mode;
    bool operator==(const Place& o) const { return loop == o.loop && mode == o.mode; }
};

}  // namespace

// __CFRunLoop spells these two names out again as plain strings, for its set of common modes and
// its lookup of common items. The spellings must stay the same.
const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

// Work that a loop performs once it has been signaled. The destructor pairs the context's release
// with the retain made in CFRunLoopSourceCreate.
struct __CFRunLoopSource : __CFObject {
    ~__CFRunLoopSource() override {
        if (context.release) context.release(context.info);
    }
    CFTypeID typeID() const override { return kCFTypeIDRunLoopSource; }
    CFRunLoopSourceContext context{};
    CFIndex order = 0;
    // Atomic because signaling threads set it without the loop's lock. The running loop clears it
    // as it picks the source up.
    std::atomic<bool> signaled{false};
    // Goes from true to false once, in CFRunLoopSourceInvalidate, and doesn't come back.
    std::atomic<bool> valid{true};
    std::mutex m;
    // Guarded by m, with one entry for each loop and mode holding the source.
    std::vector<Place> places;
};

struct __CFRunLoopTimer : __CFObject {
    ~__CFRunLoopTimer() override {
        if (context.release) context.release(context.info);
    }
    CFTypeID typeID() const override { return kCFTypeIDRunLoopTimer; }
    // Atomic because CFRunLoopTimerSetNextFireDate may change it while a loop is reading it.
    std::atomic<CFAbsoluteTime> fireDate{0};
    // Zero means the timer fires once and is then invalidated by the loop.
    CFTimeInterval interval = 0;
    CFIndex order = 0;
    CFRunLoopTimerCallBack callout = nullptr;
    CFRunLoopTimerContext context{};
    std::atomic<bool> valid{true};
    std::mutex m;
    std::vector<Place> places;
};

// The state of one loop, guarded by m. Its end comes through destroyLoop, which deletes it
// directly.
struct __CFRunLoop : __CFObject {
    __CFRunLoop() : __CFObject(false) { immortal = true; }
    CFTypeID typeID() const override { return kCFTypeIDRunLoop; }
    struct Items {
        std::vector<__CFRunLoopSource*> sources;  // retained
        std::vector<__CFRunLoopTimer*> timers;    // retained
    };
    std::mutex m;
    sim::WaitQueue wake;
    // Remembers a wake-up that comes while the loop is busy, so that it isn't lost before the next
    // wait.
    bool wakeRequested = false;
    // Stays set until a pass takes it, so one stop ends one run: with nested runs, the innermost.
    bool stopRequested = false;
    bool waiting = false;
    // An item added to the common modes is stored once under that name. collect merges it in when
    // a common mode is run.
    std::map<std::string, Items> modes;  // kCFRunLoopCommonModes holds the common items
    std::set<std::string> commonModes{"kCFRunLoopDefaultMode"};
    // Not empty while some thread is inside the loop, which processDied uses to decide whether it
    // may be deleted.
    std::vector<std::string> running;  // modes being run, innermost last

    // What runs in `mode`; caller holds m.
    void collect(const std::string& mode, std::vector<__CFRunLoopSource*>& sources,
                 std::vector<__CFRunLoopTimer*>& timers) {
        auto add = [&](const Items& items) {
            for (auto* s : items.sources)
                if (s->valid) sources.push_back(s);
            for (auto* t : items.timers)
                if (t->valid) timers.push_back(t);
        };
        auto it = modes.find(mode);
        if (it != modes.end()) add(it->second);
        if (commonModes.count(mode)) {
            auto c = modes.find("kCFRunLoopCommonModes");
            if (c != modes.end()) add(c->second);
        }
    }
};

namespace {

// Run loops alive, so that a wake-up never reaches one that is gone.
std::mutex& loopsLock() {
    // Allocated and left alive on purpose, since a thread's LoopHolder may still destroy a loop
    // while the program's static objects are going away.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<__CFRunLoop*>& liveLoops() {
    static std::set<__CFRunLoop*>* s = new std::set<__CFRunLoop*>;
    return *s;
}

// Registers the loop before anyone can get hold of it; wake-ups skip loops that aren't in the live
// set.
__CFRunLoop* newLoop() {
    __CFRunLoop* rl = new __CFRunLoop;
    std::lock_guard<std::mutex> g(loopsLock());
    liveLoops().insert(rl);
    return rl;
}

// The flag is set under the same lock the loop holds from its last check until it waits, so a
// wake-up can't slip in between unseen.
void wakeLoop(__CFRunLoop* rl) {
    std::lock_guard<std::mutex> g(rl->m);
    rl->wakeRequested = true;
    rl->wake.notifyAll();
}

// Drops one recorded place from a source or timer; both have the m and places it needs. A place
// that isn't there is ignored.
template <class Item>
void forget(Item* item, const Place& place) {
    std::lock_guard<std::mutex> g(item->m);
    auto it = std::find(item->places.begin(), item->places.end(), place);
    if (it != item->places.end()) item->places.erase(it);
}

// Leaves the live set first. Threads that wake loops hold loopsLock from their lookup through the
// wake-up, so once the erase is done none of them can still reach this loop.
void destroyLoop(__CFRunLoop* rl) {
    {
        std::lock_guard<std::mutex> g(loopsLock());
        liveLoops().erase(rl);
    }
    std::map<std::string, __CFRunLoop::Items> modes;
    {
        std::lock_guard<std::mutex> g(rl->m);
        // Taking the items out under the lock lets the releases below run without it. The last
        // release of an item calls its context's release function, which may itself use run loops.
        modes.swap(rl->modes);
    }
    for (auto& [mode, items] : modes) {
        for (auto* s : items.sources) {
            // The place goes first, because the release may free the item.
            forget(s, Place{rl, mode});
            CFRelease(s);
        }
        for (auto* t : items.timers) {
            forget(t, Place{rl, mode});
            CFRelease(t);
        }
    }
    delete rl;
}

// Owns the loop of a thread that isn't a main thread and destroys it along with the thread's
// storage.
struct LoopHolder {
    __CFRunLoop* rl = nullptr;
    ~LoopHolder() {
        if (rl) destroyLoop(rl);
    }
};
sim::ThreadLocal<LoopHolder> tLoop;

// The process's first thread, when it is not running a simulated thread (in
// stepped mode those run on it too).
bool isMainThread() {
    // On Linux the first thread's id equals the process id.
    return !sim::isSimulatedThread() && long(syscall(SYS_gettid)) == long(getpid());
}

// Null gives an empty name.
std::string modeName(CFRunLoopMode mode) {
    const char* s = mode ? CFStringGetCStringPtr(mode, kCFStringEncodingUTF8) : nullptr;
    return s ? s : "";
}

}  // namespace

// Marks the source and wakes the loops it was added to, which CFRunLoopSourceSignal leaves to its
// caller. The flag is set before the wake-up so that a woken loop finds it.
void sim::signalRunLoopSource(CFRunLoopSourceRef source) {
    if (!source) return;
    source->signaled = true;
    std::vector<__CFRunLoop*> loops;
    {
        // Copied so that the source's lock is released before loopsLock and the loops' own locks
        // are taken.
        std::lock_guard<std::mutex> g(source->m);
        for (auto& p : source->places) loops.push_back(p.loop);
    }
    {
        // Held across both the lookup and the wake-up, so destroyLoop can't delete a loop in
        // between.
        std::lock_guard<std::mutex> g(loopsLock());
        for (__CFRunLoop* rl : loops)
            if (liveLoops().count(rl)) wakeLoop(rl);
    }
    // Reached with no lock held.
    sim::yieldPoint();
}

CFTypeID CFRunLoopGetTypeID(void) {
    return kCFTypeIDRunLoop;
}
CFTypeID CFRunLoopSourceGetTypeID(void) {
    return kCFTypeIDRunLoopSource;
}
CFTypeID CFRunLoopTimerGetTypeID(void) {
    return kCFTypeIDRunLoopTimer;
}

// The inverse of machineNs: a clock reading of 2500000000 gives 700000002.5.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    return kBootAbsoluteTime + double(sim::Clock::now()) / 1e9;
}

// --- the main run loops of the simulated processes

namespace {

// Main loops by task, guarded by m. A loop leaves the map when its task dies and is then either
// destroyed or kept in retired.
struct ProcessLoops {
    std::mutex m;
    std::map<task_t, __CFRunLoop*> loops;
    std::map<task_t, thread_t> mainThreads;  // named with sim::becomeMainThread
    std::vector<__CFRunLoop*> retired;       // of dead processes, still being run
    // Makes the death observer register once, on the first use of a process's loop.
    bool observing = false;
};
ProcessLoops& processLoops() {
    static ProcessLoops* p = new ProcessLoops;  // never destroyed: threads may outlive main
    return *p;
}

// Takes the loop out of the table first, so no later lookup can return it, and then decides its
// fate with the table's lock released, since destroying it runs release callbacks.
void processDied(task_t task) {
    ProcessLoops& p = processLoops();
    __CFRunLoop* rl = nullptr;
    {
        std::lock_guard<std::mutex> g(p.m);
        p.mainThreads.erase(task);
        auto it = p.loops.find(task);
        if (it == p.loops.end()) return;
        rl = it->second;
        p.loops.erase(it);
    }
    bool running;
    {
        std::lock_guard<std::mutex> g(rl->m);
        running = !rl->running.empty();
    }
    if (!running) {
        destroyLoop(rl);
        return;
    }
    // A thread of the dead process is still in it: it keeps the loop.
    std::lock_guard<std::mutex> g(p.m);
    p.retired.push_back(rl);
}

// The calling process's main run loop (made on first use); null outside a
// process.
__CFRunLoop* processMainLoop() {
    task_t task = current_task();
    if (!task || task == sim::kernelTask()) return nullptr;
    ProcessLoops& p = processLoops();
    std::lock_guard<std::mutex> g(p.m);
    if (!p.observing) {
        p.observing = true;
        sim::addTaskDeathObserver(processDied);
    }
    // A new slot starts out null. Filling it under the lock gives threads that race here the same
    // loop.
    __CFRunLoop*& rl = p.loops[task];
    if (!rl) rl = newLoop();
    return rl;
}

// The main run loop when the calling thread is the one its process named as
// its main thread, else null.
__CFRunLoop* mainLoopOfNamedThread() {
    task_t task = current_task();
    if (!task || task == sim::kernelTask()) return nullptr;
    {
        // The lock must be released before processMainLoop, which takes it again; std::mutex can't
        // be locked twice by one thread.
        ProcessLoops& p = processLoops();
        std::lock_guard<std::mutex> g(p.m);
        auto it = p.mainThreads.find(task);
        if (it == p.mainThreads.end() || it->second != current_thread()) return nullptr;
    }
    return processMainLoop();
}

}  // namespace

// From here on CFRunLoopGetCurrent on this thread returns the process's main loop instead of one
// of the thread's own. A later call from another thread of the task takes the role over. Outside a
// process, or in the kernel task, nothing happens.
void sim::becomeMainThread() {
    task_t task = current_task();
    if (!task || task == sim::kernelTask()) return;
    processMainLoop();  // observes the process's end from now on
    ProcessLoops& p = processLoops();
    std::lock_guard<std::mutex> g(p.m);
    p.mainThreads[task] = current_thread();
}

// Inside a simulated process this is that process's loop. Callers outside any process share the
// static one.
CFRunLoopRef CFRunLoopGetMain(void) {
    static __CFRunLoop* main = newLoop();
    if (__CFRunLoop* own = processMainLoop()) return own;
    return main;
}

// Tries the thread named as its process's main thread, then the host's first thread, then the
// thread's own loop, made on first use. A simulated thread that was not named therefore gets a
// loop other than the one CFRunLoopGetMain returns.
CFRunLoopRef CFRunLoopGetCurrent(void) {
    if (__CFRunLoop* main = mainLoopOfNamedThread()) return main;
    if (isMainThread()) return CFRunLoopGetMain();
    LoopHolder& holder = *tLoop;
    if (!holder.rl) holder.rl = newLoop();
    return holder.rl;
}

// Runs the current thread's loop in one mode until it is stopped, has nothing to run, handles a
// source when asked to return then, or times out. May be called again from a callback; the nested
// run shares the loop's state and puts its own mode on top of running.
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode modeRef, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled) {
    __CFRunLoop* rl = CFRunLoopGetCurrent();
    std::string mode = modeName(modeRef);
    uint64_t now = sim::Clock::now();
    // In clock nanoseconds: 0.25 seconds at 1000000000 gives 1250000000. From 1e9 seconds up there
    // is no deadline, which also keeps the multiplication in range. With zero or less, whatever is
    // ready is still handled before the run times out.
    uint64_t deadline = seconds <= 0     ? now
                        : seconds >= 1e9 ? sim::kNoDeadline
                                         : now + uint64_t(seconds * 1e9);
    {
        std::lock_guard<std::mutex> g(rl->m);
        rl->running.push_back(mode);
    }
    CFRunLoopRunResult result;
    for (;;) {
        std::vector<__CFRunLoopSource*> sources, ready;
        std::vector<__CFRunLoopTimer*> timers, due;
        {
            std::lock_guard<std::mutex> g(rl->m);
            if (rl->stopRequested) {
                rl->stopRequested = false;
                result = kCFRunLoopRunStopped;
                break;
            }
            rl->collect(mode, sources, timers);
            // With nothing valid in the mode there is nothing to wait for, so the run ends at once
            // even if time remains.
            if (sources.empty() && timers.empty()) {
                result = kCFRunLoopRunFinished;
                break;
            }
            for (auto* s : sources)
                if (s->signaled.exchange(false)) {
                    // The callbacks run without the loop's lock and may remove the item, so this
                    // reference keeps it alive until its turn is over.
                    CFRetain(s);
                    ready.push_back(s);
                }
            uint64_t nowNs = sim::Clock::now();
            for (auto* t : timers)
                if (machineNs(t->fireDate.load()) <= nowNs) {
                    CFRetain(t);
                    due.push_back(t);
                }
        }
        // Lower order goes first, and equal orders keep the sequence in which they were collected.
        std::stable_sort(ready.begin(), ready.end(), [](auto* a, auto* b) { return a->order < b->order; });
        for (auto* s : ready) {
            // Checked again because an earlier callback in this pass may have invalidated the
            // source.
            if (s->valid && s->context.perform) s->context.perform(s->context.info);
            CFRelease(s);
        }
        std::stable_sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->order < b->order; });
        for (auto* t : due) {
            if (t->valid) {
                if (t->callout) t->callout(t, t->context.info);
                if (t->interval > 0) {
                    // Read after the callout, so a later date that the callout set itself is kept.
                    CFAbsoluteTime nowAbs = CFAbsoluteTimeGetCurrent(), next = t->fireDate.load();
                    // Skips missed firings but stays on the timer's own schedule: with a fire date
                    // of 100, an interval of 10 and the time at 125, ceil(2.5) is 3 and the next
                    // date is 130. The small addition moves a timer that is exactly on time too,
                    // from 100 to 110.
                    if (next <= nowAbs) next += std::ceil((nowAbs - next) / t->interval + 1e-9) * t->interval;
                    // Catches a result that rounding left at or before the present.
                    if (next <= nowAbs) next += t->interval;
                    t->fireDate = next;
                } else {
                    // A single-shot timer stays valid during its callout and leaves its loops
                    // afterwards.
                    CFRunLoopTimerInvalidate(t);
                }
            }
            CFRelease(t);
        }
        // Timers alone don't end the run; a source must have been handled.
        if (!ready.empty() && returnAfterSourceHandled) {
            result = kCFRunLoopRunHandledSource;
            break;
        }
        // Callbacks may have signaled, added or stopped something, so look again before waiting.
        if (!ready.empty() || !due.empty()) continue;

        std::unique_lock<std::mutex> g(rl->m);
        // Requests may have come in while the lock was free. It is now held until the wait, so
        // nothing set under it can be missed. A stop is left in place for the top of the loop to
        // take.
        if (rl->stopRequested || rl->wakeRequested) {
            rl->wakeRequested = false;
            continue;
        }
        bool signaled = false;
        // CFRunLoopSourceSignal sets the flag without a wake-up, so the flags are read once more
        // before sleeping.
        for (auto* s : sources) signaled = signaled || s->signaled.load();
        if (signaled) continue;
        now = sim::Clock::now();
        if (now >= deadline) {
            result = kCFRunLoopRunTimedOut;
            break;
        }
        // Sleeps until the caller's deadline or the earliest fire date, whichever comes first.
        uint64_t until = deadline;
        for (auto* t : timers) until = std::min(until, machineNs(t->fireDate.load()));
        rl->waiting = true;
        rl->wake.wait(&g, until);
        rl->waiting = false;
        // The next pass collects everything afresh, so this request has been answered.
        rl->wakeRequested = false;
    }
    // The lock taken inside the loop body was released on leaving it, so m can be taken again
    // here.
    std::lock_guard<std::mutex> g(rl->m);
    rl->running.pop_back();
    return result;
}

// The time limit is above the 1e9 at which CFRunLoopRunInMode sets no deadline, so the run ends
// when the loop is stopped or has nothing left in the default mode.
void CFRunLoopRun(void) {
    for (;;) {
        CFRunLoopRunResult r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false);
        if (r == kCFRunLoopRunStopped || r == kCFRunLoopRunFinished) return;
    }
}

// Gives the innermost mode when runs are nested, as a new string the caller releases, or null when
// the loop isn't running.
CFRunLoopMode CFRunLoopCopyCurrentMode(CFRunLoopRef rl) {
    if (!rl) return nullptr;
    std::lock_guard<std::mutex> g(rl->m);
    if (rl->running.empty()) return nullptr;
    return CFStringCreateWithCString(nullptr, rl->running.back().c_str(), kCFStringEncodingUTF8);
}

// The request is kept if no run is in progress, and the next run then returns kCFRunLoopRunStopped
// on its first pass.
void CFRunLoopStop(CFRunLoopRef rl) {
    if (!rl) return;
    std::lock_guard<std::mutex> g(rl->m);
    rl->stopRequested = true;
    rl->wake.notifyAll();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
    if (rl) wakeLoop(rl);
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl) {
    if (!rl) return false;
    std::lock_guard<std::mutex> g(rl->m);
    return rl->waiting;
}

// Nothing is copied between modes: items already among the common ones count for this mode from
// the next collect.
void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFRunLoopMode mode) {
    if (!rl || !mode) return;
    std::lock_guard<std::mutex> g(rl->m);
    rl->commonModes.insert(modeName(mode));
}

// --- sources

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context) {
    if (!context) return nullptr;
    __CFRunLoopSource* s = new __CFRunLoopSource;
    s->context = *context;
    s->order = order;
    // The retain function's result replaces info, so the callbacks and the final release all get
    // the retained pointer.
    if (s->context.retain) s->context.info = const_cast<void*>(s->context.retain(s->context.info));
    return s;
}

// Just marks the source. A loop that is already asleep needs CFRunLoopWakeUp as well.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
    if (source) source->signaled = true;
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
    return source && source->valid;
}
CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source) {
    return source ? source->order : 0;
}

// The exchange lets the first call through and turns repeats into no-ops. The extra retain is
// needed because each removal drops a loop's reference, which may be the last one.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
    if (!source || !source->valid.exchange(false)) return;
    CFRetain(source);
    std::vector<Place> places;
    {
        std::lock_guard<std::mutex> g(source->m);
        // Worked on as a copy, because CFRunLoopRemoveSource locks the source and edits the
        // original list.
        places = source->places;
    }
    for (auto& p : places) {
        CFStringRef mode = CFStringCreateWithCString(nullptr, p.mode.c_str(), kCFStringEncodingUTF8);
        CFRunLoopRemoveSource(p.loop, source, mode);
        CFRelease(mode);
    }
    CFRelease(source);
}

// Records the link on both sides, the loop first and then the source, taking the two locks one
// after the other.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode modeRef) {
    if (!rl || !source || !modeRef || !source->valid) return;
    std::string mode = modeName(modeRef);
    {
        std::lock_guard<std::mutex> g(rl->m);
        auto& v = rl->modes[mode].sources;
        // Adding the same source twice to one mode has no effect, so there is one reference and
        // one place to undo.
        if (std::find(v.begin(), v.end(), source) != v.end()) return;
        CFRetain(source);
        v.push_back(source);
    }
    {
        std::lock_guard<std::mutex> g(source->m);
        source->places.push_back(Place{rl, mode});
    }
    if (source->context.schedule) source->context.schedule(source->context.info, rl, modeRef);
    wakeLoop(rl);  // a loop waiting in that mode looks again
}

// Undoes CFRunLoopAddSource. The caller that actually took the source out of the list goes on to
// cancel and release it, so racing removals don't do so twice.
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode modeRef) {
    if (!rl || !source || !modeRef) return;
    std::string mode = modeName(modeRef);
    bool found = false;
    {
        std::lock_guard<std::mutex> g(rl->m);
        auto it = rl->modes.find(mode);
        if (it != rl->modes.end()) {
            auto& v = it->second.sources;
            auto at = std::find(v.begin(), v.end(), source);
            if (at != v.end()) {
                v.erase(at);
                found = true;
            }
        }
    }
    if (!found) return;
    forget(source, Place{rl, mode});
    if (source->context.cancel) source->context.cancel(source->context.info, rl, modeRef);
    CFRelease(source);
}

// Answers through collect, so a common mode includes the common items and an invalidated source
// doesn't count.
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode modeRef) {
    if (!rl || !source || !modeRef) return false;
    std::lock_guard<std::mutex> g(rl->m);
    std::vector<__CFRunLoopSource*> sources;
    std::vector<__CFRunLoopTimer*> timers;
    rl->collect(modeName(modeRef), sources, timers);
    return std::find(sources.begin(), sources.end(), source) != sources.end();
}

// --- timers

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
    __CFRunLoopTimer* t = new __CFRunLoopTimer;
    t->fireDate = fireDate;
    // Negative intervals become 0, which makes the timer fire once.
    t->interval = interval > 0 ? interval : 0;
    t->order = order;
    t->callout = callout;
    // Unlike a source, a timer can do without a context; its callout then gets a null info.
    if (context) {
        t->context = *context;
        if (t->context.retain) t->context.info = const_cast<void*>(t->context.retain(t->context.info));
    }
    return t;
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
    return timer && timer->valid;
}
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
    return timer ? timer->fireDate.load() : 0;
}
CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) {
    return timer ? timer->interval : 0;
}

// The date is stored before the loops are woken, so a sleeping loop works out its wait from the
// new one. loopsLock keeps them from being destroyed meanwhile, as in sim::signalRunLoopSource.
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
    if (!timer) return;
    timer->fireDate = fireDate;
    std::vector<__CFRunLoop*> loops;
    {
        std::lock_guard<std::mutex> g(timer->m);
        for (auto& p : timer->places) loops.push_back(p.loop);
    }
    std::lock_guard<std::mutex> g(loopsLock());
    for (__CFRunLoop* rl : loops)
        if (liveLoops().count(rl)) wakeLoop(rl);
}

// Works like CFRunLoopSourceInvalidate: the first call wins, the extra reference outlasts the
// removals, and the list of places is copied before it shrinks.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
    if (!timer || !timer->valid.exchange(false)) return;
    CFRetain(timer);
    std::vector<Place> places;
    {
        std::lock_guard<std::mutex> g(timer->m);
        places = timer->places;
    }
    for (auto& p : places) {
        CFStringRef mode = CFStringCreateWithCString(nullptr, p.mode.c_str(), kCFStringEncodingUTF8);
        CFRunLoopRemoveTimer(p.loop, timer, mode);
        CFRelease(mode);
    }
    CFRelease(timer);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode modeRef) {
    if (!rl || !timer || !modeRef || !timer->valid) return;
    std::string mode = modeName(modeRef);
    {
        std::lock_guard<std::mutex> g(rl->m);
        auto& v = rl->modes[mode].timers;
        if (std::find(v.begin(), v.end(), timer) != v.end()) return;
        // The loop's own reference, given back by CFRunLoopRemoveTimer or destroyLoop.
        CFRetain(timer);
        v.push_back(timer);
    }
    {
        std::lock_guard<std::mutex> g(timer->m);
        timer->places.push_back(Place{rl, mode});
    }
    // A loop asleep in this mode must shorten its wait if the new timer is due sooner.
    wakeLoop(rl);
}

// Undoes CFRunLoopAddTimer and does nothing if the timer isn't in that mode. The place is dropped
// before the reference, which may be the last.
void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode modeRef) {
    if (!rl || !timer || !modeRef) return;
    std::string mode = modeName(modeRef);
    bool found = false;
    {
        std::lock_guard<std::mutex> g(rl->m);
        auto it = rl->modes.find(mode);
        if (it != rl->modes.end()) {
            auto& v = it->second.timers;
            auto at = std::find(v.begin(), v.end(), timer);
            if (at != v.end()) {
                v.erase(at);
                found = true;
            }
        }
    }
    if (!found) return;
    forget(timer, Place{rl, mode});
    CFRelease(timer);
}

Boolean CFRunLoopContainsTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode modeRef) {
    if (!rl || !timer || !modeRef) return false;
    std::lock_guard<std::mutex> g(rl->m);
    std::vector<__CFRunLoopSource*> sources;
    std::vector<__CFRunLoopTimer*> timers;
    rl->collect(modeName(modeRef), sources, timers);
    return std::find(timers.begin(), timers.end(), timer) != timers.end();
}
