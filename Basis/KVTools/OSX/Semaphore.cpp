/*
 * Wraps a Mach semaphore so that its handle decides what a call does: before create and after
 * close, signal does nothing and both waits return false at once.
 */
#include "Semaphore.h"

Semaphore::~Semaphore() {
    close();
}

bool Semaphore::create() {
    if (isValid()) return false;
    m_task = mach_task_self();
    semaphore_t s = SEMAPHORE_NULL;
    if (semaphore_create(m_task, &s, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) return false;
    m_semaphore = s;
    return true;
}

void Semaphore::signal() {
    if (isValid()) semaphore_signal(m_semaphore);
}

bool Semaphore::wait() {
    return isValid() && semaphore_wait(m_semaphore) == KERN_SUCCESS;
}

bool Semaphore::waitTimeout(int seconds) {
    if (!isValid()) return false;
    mach_timespec_t t;
    // tv_sec is unsigned, so -1 would become 4294967295 seconds; counts below 1 give a zero
    // timeout instead, which only polls.
    t.tv_sec = seconds > 0 ? static_cast<unsigned int>(seconds) : 0;
    t.tv_nsec = 0;
    return semaphore_timedwait(m_semaphore, t) == KERN_SUCCESS;
}

void Semaphore::close() {
    if (!isValid()) return;
    semaphore_destroy(m_task, m_semaphore);
    m_semaphore = SEMAPHORE_NULL;
}
