// Completion threads of the host controller. Jobs run one after the other in
// the order they were posted, each thread taking the next job from the queue
// itself; while the thread that runs them is blocked (in a wait on the
// machine's clock, which tells the pool), the next job goes to another
// thread, so a completion that sleeps never holds up the others. A second
// thread starts only when one is known to be blocked.
#pragma once

#include <functional>
#include <memory>

namespace sim::usb {

class CompletionPool {
  public:
    CompletionPool(unsigned initialThreads, unsigned maxThreads);
    ~CompletionPool();
    CompletionPool(const CompletionPool&) = delete;
    CompletionPool& operator=(const CompletionPool&) = delete;

    // Any thread.
    void post(std::function<void()> job);
    // Runs what is queued, then ends the threads (waits for them unless
    // called on one of them).
    void stop();

    static bool onPoolThread();

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace sim::usb
