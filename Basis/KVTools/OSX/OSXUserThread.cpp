/*
 * Runs an object's threadRun on a detached thread and ranks that thread against the one that built
 * the object. The constructor records the builder's priority; threadStart clears the stop flag,
 * creates the thread on entry, which calls threadRun, and only then applies the priority, since
 * that needs a thread to act on. threadStop raises the flag and drops the handle, which lets
 * threadStart run again. The flag is atomic because the body and the owner share it.
 */
#include "OSXUserThread.h"

#include <mach/mach.h>

OSXUserThread::OSXUserThread(unsigned int priority)
    : m_creatorPriority(getThreadPriority(pthread_self())), m_priority(priority) {}

OSXUserThread::OSXUserThread(unsigned int, unsigned int, unsigned int, bool) : OSXUserThread(63) {}

// The derived part of the object is gone by now and threadStop does not wait, so the body must
// have ended before destruction begins.
OSXUserThread::~OSXUserThread() {
    threadStop();
}

bool OSXUserThread::threadStart() {
    if (m_hasThread) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    // Cleared before the thread exists: a body restarted after threadStop
    // must not see the old request.
    bool wasStopped = m_bStop.exchange(false);
    pthread_t thread;
    if (pthread_create(&thread, &attr, entry, this) != 0) {
        // A failed start leaves the flag as it was found.
        m_bStop = wasStopped;
        pthread_attr_destroy(&attr);
        return false;
    }
    m_thread = thread;
    m_hasThread = true;
    pthread_attr_destroy(&attr);
    SetPriority(m_priority);
    m_priority = getThreadPriority(thread);
    return true;
}

void OSXUserThread::threadStop() {
    if (m_bStop) return;
    m_bStop = true;
    m_hasThread = false;
    m_thread = pthread_t{};
}

// With a creator at 31, priority 63 gives importance 32 and priority 20 gives -11. Without a
// thread the value is only stored, and threadStart applies it.
void OSXUserThread::SetPriority(unsigned int priority) {
    m_priority = priority;
    if (!m_hasThread) return;
    thread_precedence_policy_data_t policy;
    // Signed: a thread may rank below its creator.
    policy.importance = static_cast<integer_t>(static_cast<long long>(priority) - m_creatorPriority);
    thread_policy_set(pthread_mach_thread_np(m_thread), THREAD_PRECEDENCE_POLICY,
                      reinterpret_cast<thread_policy_t>(&policy), THREAD_PRECEDENCE_POLICY_COUNT);
}

unsigned int OSXUserThread::getThreadPriority(pthread_t thread) {
    thread_act_t t = pthread_mach_thread_np(thread);
    thread_basic_info_data_t basic;
    mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
    if (thread_info(t, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&basic), &count) != KERN_SUCCESS)
        return 0;
    // Each policy reports its base priority in a structure of its own, so the basic info is read
    // first to learn which one to ask for.
    switch (basic.policy) {
        case POLICY_TIMESHARE: {
            policy_timeshare_info_data_t info;
            count = POLICY_TIMESHARE_INFO_COUNT;
            if (thread_info(t, THREAD_SCHED_TIMESHARE_INFO, reinterpret_cast<thread_info_t>(&info), &count) !=
                KERN_SUCCESS)
                return 0;
            return static_cast<unsigned int>(info.base_priority);
        }
        case POLICY_RR: {
            policy_rr_info_data_t info;
            count = POLICY_RR_INFO_COUNT;
            if (thread_info(t, THREAD_SCHED_RR_INFO, reinterpret_cast<thread_info_t>(&info), &count) !=
                KERN_SUCCESS)
                return 0;
            return static_cast<unsigned int>(info.base_priority);
        }
        case POLICY_FIFO: {
            policy_fifo_info_data_t info;
            count = POLICY_FIFO_INFO_COUNT;
            if (thread_info(t, THREAD_SCHED_FIFO_INFO, reinterpret_cast<thread_info_t>(&info), &count) !=
                KERN_SUCCESS)
                return 0;
            return static_cast<unsigned int>(info.base_priority);
        }
        default:
            return 0;
    }
}

void* OSXUserThread::entry(void* object) {
    if (!object) return nullptr;
    return static_cast<OSXUserThread*>(object)->threadRun();
}
