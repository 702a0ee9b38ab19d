// Completion threads of the host controller. Jobs run one after the other in
// the order they were posted, each thread taking the next job from the queue
// itself.
//
// Two ways to run them:
//  - Threads: while the thread that runs them is blocked (in a wait on the
//    machine's clock, which tells the pool), the next job goes to another
//    thread, so a completion that sleeps never holds up the others. A second
//    thread starts only when one is known to be blocked.
//  - Workloop: one thread, as the USB controller's workloop on the real
//    system. A job may wait for a lock; a job that sleeps, waits for anything
//    else, or sends a synchronous request stalls every pipe of the
//    controller there, so it is reported as a fault (sim::reportFault: with
//    no handler the process ends) and then handed off as with Threads, so
//    that a run whose handler goes on still moves.
#pragma once

#include <functional>
#include <memory>

#include <sim/usb/HostController.h>

namespace sim::usb {

class CompletionPool {
  public:
    CompletionPool(unsigned initialThreads, unsigned maxThreads, CompletionContext context);
    ~CompletionPool();
    CompletionPool(const CompletionPool&) = delete;
    CompletionPool& operator=(const CompletionPool&) = delete;

    // Any thread.
    void post(std::function<void()> job);
    // Runs what is queued, then ends the threads (waits for them unless
    // called on one of them).
    void stop();
    bool workloop() const;

    static bool onPoolThread();
    // A job of a workloop pool is about to wait for a synchronous request:
    // reported once as that, not again as the wait (see SyncRequestScope).
    struct SyncRequestScope {
        SyncRequestScope();
        ~SyncRequestScope();
        SyncRequestScope(const SyncRequestScope&) = delete;
        SyncRequestScope& operator=(const SyncRequestScope&) = delete;
    };

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace sim::usb
