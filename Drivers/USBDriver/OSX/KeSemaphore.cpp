/*
 * Wraps one Mach semaphore: create() keeps the task because close() has to name it again to
 * destroy the semaphore, and without a semaphore signal() does nothing and wait() returns false at
 * once.
 */
#include "KeSemaphore.h"

bool KeSemaphore::create(task_t task) {
    m_task = task;
    semaphore_t sem = nullptr;
    if (semaphore_create(task, &sem, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) return false;
    m_cSemaphore = sem;
    return true;
}

void KeSemaphore::signal() {
    if (m_cSemaphore) semaphore_signal(m_cSemaphore);
}

bool KeSemaphore::wait() {
    if (!m_cSemaphore) return false;
    return semaphore_wait(m_cSemaphore) == KERN_SUCCESS;
}

void KeSemaphore::close() {
    if (!m_cSemaphore) return;
    semaphore_destroy(m_task, m_cSemaphore);
    m_cSemaphore = nullptr;
}
