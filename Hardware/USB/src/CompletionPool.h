// Completion threads of the host controller. Jobs run one after the other in
// the order they were posted; when a job blocks (on the machine's clock), the
// next one goes to another thread, so a completion that sleeps never holds up
// the others. A job that blocks is told apart from one that runs by a short
// hand-off wait on the machine's clock: in stepped mode the clock only reaches
// its end once every simulated thread is blocked.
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
