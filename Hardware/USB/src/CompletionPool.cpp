#include "CompletionPool.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include <sim/Clock.h>
#include <sim/Explore.h>

#include "PriorityInheritance.h"

namespace sim::usb {

namespace {
ThreadLocal<bool> tPoolThread;
ThreadLocal<bool> tSyncRequest;  // a job of a workloop waits for a synchronous request, reported already

std::string siteText(const WaitSite& s) {
    char text[512];
    std::snprintf(text, sizeof text, "%s (%s:%d)", s.function && *s.function ? s.function : "?",
                  s.file ? s.file : "", s.line);
    return text;
}
}  // namespace

struct CompletionPool::State : std::enable_shared_from_this<State> {
    // On the stepped clock nobody is preempted: the plain lock is cheaper.
    State() {
        if (Clock::mode() == ClockMode::Real) inheritPriority(m);
    }
    std::mutex m;
    WaitQueue idle;  // threads with nothing to do
    WaitQueue threadEnded;
    std::deque<std::function<void()>> queue;
    unsigned maxThreads = 2;
    unsigned threads = 0;
    unsigned idleThreads = 0;
    unsigned running = 0;  // threads at the queue or in a job, not blocked; a woken one counts
    bool stopping = false;
    CompletionContext context = CompletionContext::Threads;
    unsigned lockWaits = 0;  // workloop threads blocked on a lock: the workloop is theirs

    // Tells the pool while a thread of it is blocked inside a job.
    struct Watch : BlockObserver {
        State* state = nullptr;
        bool inLockWait = false;
        void blocked() override {
            std::lock_guard<std::mutex> g(state->m);
            --state->running;
            if (!state->queue.empty()) state->ensureRunner();
        }
        void blockedIn(const WaitInfo& wait) override {
            if (state->context == CompletionContext::Workloop) {
                if (wait.kind == WaitKind::Lock) {  // the workloop waits with everything behind it
                    std::lock_guard<std::mutex> g(state->m);
                    --state->running;
                    ++state->lockWaits;
                    inLockWait = true;
                    return;
                }
                if (!*tSyncRequest)
                    reportFault(
                        std::string("a USB completion ") +
                        (wait.sleep   ? "sleeps"
                         : wait.timed ? "waits with a time-out"
                                      : "waits") +
                        " on the controller's workloop, which stalls every pipe of the controller: in " +
                        siteText(wait.site));
            }
            blocked();
        }
        void resumed() override {
            std::lock_guard<std::mutex> g(state->m);
            ++state->running;
            if (inLockWait) --state->lockWaits;
            inLockWait = false;
        }
    };

    // Somebody takes the queue: an idle thread, or a new one while every
    // thread is blocked. Caller holds m.
    void ensureRunner() {
        if (running > 0 || lockWaits > 0) return;
        if (idleThreads > 0) {
            --idleThreads;
            ++running;
            idle.notifyOne();
        } else if (threads < maxThreads) {
            spawn();
        }
    }

    // Caller holds m.
    void spawn() {
        ++threads;
        ++running;
        auto self = shared_from_this();
        startThread([self] { self->threadLoop(); }, context == CompletionContext::Workloop && threads == 1
                                                        ? "usb-workloop"
                                                        : "usb-completion");
    }

    void threadLoop() {
        *tPoolThread = true;
        Watch watch;
        watch.state = this;
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            if (!queue.empty()) {
                std::function<void()> job = std::move(queue.front());
                queue.pop_front();
                g.unlock();
                yieldPoint();  // a completion's delivery
                setBlockObserver(&watch);
                job();
                job = nullptr;
                setBlockObserver(nullptr);
                g.lock();
                continue;
            }
            if (stopping) break;
            --running;
            ++idleThreads;
            idle.wait(&g);  // whoever woke us counted us running again
        }
        --running;
        --threads;
        threadEnded.notifyAll();
    }
};

CompletionPool::CompletionPool(unsigned initialThreads, unsigned maxThreads, CompletionContext context)
    : m_state(std::make_shared<State>()) {
    State& s = *m_state;
    std::lock_guard<std::mutex> g(s.m);
    s.context = context;
    s.maxThreads = maxThreads < 2 ? 2 : maxThreads;
    if (context == CompletionContext::Workloop) initialThreads = 1;
    for (unsigned i = 0; i < initialThreads && i < s.maxThreads; ++i) s.spawn();
}

CompletionPool::~CompletionPool() {
    stop();
}

void CompletionPool::post(std::function<void()> job) {
    State& s = *m_state;
    std::lock_guard<std::mutex> g(s.m);
    s.queue.push_back(std::move(job));
    s.ensureRunner();
}

void CompletionPool::stop() {
    State& s = *m_state;
    std::unique_lock<std::mutex> g(s.m);
    s.stopping = true;
    s.running += s.idleThreads;
    s.idleThreads = 0;
    s.idle.notifyAll();
    if (*tPoolThread) return;  // a thread of the pool cannot wait for itself; the threads end on their own
    // A job blocked for good would hold us here for ever; give up after a while
    // (the threads keep the state alive).
    uint64_t deadline = Clock::now() + 10000 * kNsPerMs;
    while (s.threads > 0)
        if (!s.threadEnded.wait(&g, deadline)) break;
}

bool CompletionPool::onPoolThread() {
    return *tPoolThread;
}

bool CompletionPool::workloop() const {
    return m_state->context == CompletionContext::Workloop;
}

CompletionPool::SyncRequestScope::SyncRequestScope() {
    *tSyncRequest = true;
}
CompletionPool::SyncRequestScope::~SyncRequestScope() {
    *tSyncRequest = false;
}

}  // namespace sim::usb
