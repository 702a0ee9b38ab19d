/*
 * Runs a kernel thread that calls an installable service about once a millisecond. One semaphore
 * carries both handshakes: create() waits on it until the entry function has started, and term()
 * waits on it until run() has returned. The handle, the stop flag and the service pointer cross
 * between threads by acquire/release atomics, and a non-null handle is what marks a thread as
 * existing.
 */
#include "KeThread.h"

#include <IOKit/IOLib.h>
#include <mach/mach_time.h>
#include <mach/thread_policy.h>

namespace {

constexpr uint64_t kLateSleepUs = 1500;

// Goes through nanoseconds to the machine's absolute-time units, cut to the 32 bits that the
// policy fields have.
uint32_t absoluteFromMicroseconds(uint32_t us) {
    uint64_t abs = 0;
    nanoseconds_to_absolutetime(uint64_t(us) * 1000, &abs);
    return uint32_t(abs);
}

}  // namespace

void KeThread::init() {
    __atomic_store_n(&mThread, nullptr, __ATOMIC_RELEASE);
    mArgument = nullptr;
    __atomic_store_n(&mStop, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mService, nullptr, __ATOMIC_RELEASE);
    mServiceLock.init();
}

bool KeThread::create(void* argument) {
    if (handle()) {
        IOLog("KeThread::create - thread already exists\n");
        return false;
    }
    // A thread made after an earlier one ended gets a fresh semaphore.
    mSemaphore.close();
    if (!mSemaphore.create(current_task())) {
        IOLog("KeThread::create - mSemaphore.create failed\n");
        return false;
    }
    mArgument = argument;
    __atomic_store_n(&mStop, 0, __ATOMIC_RELEASE);
    // The handle is stored before the thread runs: its first act is to set its own policy.
    if (kernel_thread_start(KeThread_IOThreadFunc, this, &mThread) != KERN_SUCCESS) {
        __atomic_store_n(&mThread, nullptr, __ATOMIC_RELEASE);
        IOLog("IOCreateThread failed\n");
        return false;
    }
    // Taking the start signal here brings the count back to 0, so the wait in term() can be met
    // only by the signal sent after the loop.
    mSemaphore.wait();  // the thread runs
    return true;
}

void KeThread::setService(KeThreadService service) {
    __atomic_store_n(&mService, service, __ATOMIC_RELEASE);
}

bool KeThread::setRealtime(uint32_t period, uint32_t computation, uint32_t constraint) {
    thread_t thread = handle();
    if (!thread) return false;
    thread_time_constraint_policy_data_t policy{};
    policy.period = absoluteFromMicroseconds(period);
    policy.computation = absoluteFromMicroseconds(computation);
    policy.constraint = absoluteFromMicroseconds(constraint);
    policy.preemptible = 1;
    return thread_policy_set(thread, THREAD_TIME_CONSTRAINT_POLICY,
                             reinterpret_cast<thread_policy_t>(&policy),
                             THREAD_TIME_CONSTRAINT_POLICY_COUNT) == KERN_SUCCESS;
}

void KeThread::term() {
    IOLog("KeThread::term ENTER\n");
    if (handle()) {
        IOLog("...must end thread\n");
        __atomic_store_n(&mStop, 1, __ATOMIC_RELEASE);
        // A pass that tested mStop just before it was set may still reach the service call; with
        // the pointer null it calls nothing. The loop then ends after its sleep.
        setService(nullptr);
        mSemaphore.wait();  // the loop has ended
    }
    IOLog("KeThread::term EXIT\n");
}

void KeThread::checkSleep(uint64_t start, uint64_t end) {
    uint64_t ns = 0;
    absolutetime_to_nanoseconds(end - start, &ns);
    // The division drops the fraction: 1500.9 us becomes 1500 and stays silent, 1501 us is logged.
    const uint64_t us = ns / 1000;
    if (us > kLateSleepUs) IOLog("KeThread::run - delay:%dus\n", int(us));
}

void KeThread::run() {
    setRealtime(1000, 300, 900);  // refused: the thread runs on without it
    while (!__atomic_load_n(&mStop, __ATOMIC_ACQUIRE)) {
        // A failed try skips the service for this pass only. The loop doesn't wait for the holder;
        // it sleeps and tries again.
        if (mServiceLock.lock(kLockServiceLoop)) {
            // The pointer is read once, so a setService(nullptr) between test and call cannot lead
            // to a call through null.
            if (KeThreadService service = getService()) service(mArgument);
            mServiceLock.unlock();
        }
        const uint64_t start = mach_absolute_time();
        IOSleep(1);
        checkSleep(start, mach_absolute_time());
    }
}

void KeThread_IOThreadFunc(void* parameter, int) {
    auto* pThread = static_cast<KeThread*>(parameter);
    if (!pThread) {
        IOLog("KeThread_IOThreadFunc - pThread is NULL\n");
        return;
    }
    pThread->mSemaphore.signal();
    pThread->run();
    // term() may free the object as soon as it has the exit signal, so the
    // handle is taken and cleared before.
    thread_t self = pThread->handle();
    __atomic_store_n(&pThread->mThread, nullptr, __ATOMIC_RELEASE);
    pThread->mSemaphore.signal();
    // Uses the local copy, since the object may already be gone after the signal.
    thread_deallocate(self);
    thread_terminate(current_thread());
    IOLog("KeThread_IOThreadFunc EXIT\n");
}
