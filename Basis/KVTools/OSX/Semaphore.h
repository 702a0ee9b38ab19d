// A Mach semaphore: first-in-first-out wake order, initial count 0, and a
// timed wait in whole seconds. A signal given before anybody waits is kept by
// the count. Any thread may signal and wait; create and close belong to the
// owner.
#pragma once

#include <mach/mach.h>

class Semaphore {
  public:
    Semaphore() = default;
    virtual ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // False when one exists already or the platform refuses.
    bool create();
    void signal();
    // True when a signal ended the wait.
    bool wait();
    // At most `seconds` whole seconds (0: only a pending signal counts).
    bool waitTimeout(int seconds);
    void close();
    bool isValid() const { return m_semaphore != SEMAPHORE_NULL; }

  private:
    task_t m_task = TASK_NULL;
    semaphore_t m_semaphore = SEMAPHORE_NULL;
};
