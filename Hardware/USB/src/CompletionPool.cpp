#include "CompletionPool.h"

#include <deque>
#include <mutex>
#include <vector>

#include <sim/Clock.h>

namespace sim::usb {

namespace {
thread_local bool tPoolThread = false;

// How long a job may run before the dispatcher counts it as blocked. In
// stepped mode this costs the clock 1 us only when a job really blocks.
uint64_t handOffNs() {
    return Clock::mode() == ClockMode::Stepped ? kNsPerUs : 2 * kNsPerMs;
}
}  // namespace

struct CompletionPool::State {
    struct Worker {
        WaitQueue wake;
        std::function<void()> job;
        bool busy = false;
    };

    std::mutex m;
    WaitQueue dispatcherWake;  // a job was posted or a worker became free
    WaitQueue jobDone;
    WaitQueue threadEnded;
    std::deque<std::function<void()>> queue;
    std::vector<std::unique_ptr<Worker>> workers;
    unsigned maxWorkers = 1;
    bool stopping = false;
    bool dispatcherDone = false;
    int liveThreads = 0;

    // Caller holds m.
    Worker* spawn(const std::shared_ptr<State>& self) {
        workers.push_back(std::make_unique<Worker>());
        Worker* w = workers.back().get();
        ++liveThreads;
        startThread([self, w] { self->workerLoop(w); }, "usb-completion");
        return w;
    }

    void workerLoop(Worker* w) {
        tPoolThread = true;
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            while (!w->job && !dispatcherDone) w->wake.wait(&g);
            if (!w->job) break;
            std::function<void()> job = std::move(w->job);
            w->job = nullptr;
            g.unlock();
            job();
            job = nullptr;
            g.lock();
            w->busy = false;
            jobDone.notifyAll();
            dispatcherWake.notifyAll();
        }
        --liveThreads;
        threadEnded.notifyAll();
    }

    void dispatcherLoop(const std::shared_ptr<State>& self) {
        tPoolThread = true;
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            if (queue.empty()) {
                if (stopping) break;
                dispatcherWake.wait(&g);
                continue;
            }
            Worker* w = nullptr;
            for (auto& candidate : workers)
                if (!candidate->busy) {
                    w = candidate.get();
                    break;
                }
            if (!w && workers.size() < maxWorkers) w = spawn(self);
            if (!w) {  // every thread is blocked in a job: wait for one to finish
                dispatcherWake.wait(&g);
                continue;
            }
            w->job = std::move(queue.front());
            queue.pop_front();
            w->busy = true;
            w->wake.notifyOne();
            uint64_t deadline = Clock::now() + handOffNs();
            while (w->busy)
                if (!jobDone.wait(&g, deadline)) break;
        }
        dispatcherDone = true;
        for (auto& w : workers) w->wake.notifyAll();
        --liveThreads;
        threadEnded.notifyAll();
    }
};

CompletionPool::CompletionPool(unsigned initialThreads, unsigned maxThreads)
    : m_state(std::make_shared<State>()) {
    State& s = *m_state;
    std::lock_guard<std::mutex> g(s.m);
    s.maxWorkers = maxThreads < 2 ? 2 : maxThreads;
    for (unsigned i = 0; i < initialThreads && i < s.maxWorkers; ++i) s.spawn(m_state);
    ++s.liveThreads;
    auto self = m_state;
    startThread([self] { self->dispatcherLoop(self); }, "usb-dispatch");
}

CompletionPool::~CompletionPool() {
    stop();
}

void CompletionPool::post(std::function<void()> job) {
    State& s = *m_state;
    std::lock_guard<std::mutex> g(s.m);
    s.queue.push_back(std::move(job));
    s.dispatcherWake.notifyAll();
}

void CompletionPool::stop() {
    State& s = *m_state;
    std::unique_lock<std::mutex> g(s.m);
    s.stopping = true;
    s.dispatcherWake.notifyAll();
    if (tPoolThread) return;  // a thread of the pool cannot wait for itself; the threads end on their own
    // A job blocked for good would hold us here for ever; give up after a while
    // (the threads keep the state alive).
    uint64_t deadline = Clock::now() + 10000 * kNsPerMs;
    while (s.liveThreads > 0)
        if (!s.threadEnded.wait(&g, deadline)) break;
}

bool CompletionPool::onPoolThread() {
    return tPoolThread;
}

}  // namespace sim::usb
