// A kernel semaphore (FIFO, initial value 0) and the task it lives in. Any
// thread may signal; wait() blocks the calling thread.
#pragma once

#include <mach/semaphore.h>

class KeSemaphore {
  public:
    KeSemaphore() = default;
    ~KeSemaphore() { close(); }
    KeSemaphore(const KeSemaphore&) = delete;
    KeSemaphore& operator=(const KeSemaphore&) = delete;

    bool create(task_t task);
    bool isValid() const { return m_cSemaphore != nullptr; }
    void signal();
    bool wait();
    void close();

  private:
    semaphore_t m_cSemaphore = nullptr;
    task_t m_task = nullptr;
};
