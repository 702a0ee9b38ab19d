// The device's real-time thread: under the time-constraint policy it calls
// one service function about once a millisecond, under the service lock. The
// service is installed when streaming starts and removed when it stops;
// without one the thread only sleeps.
//
// Threads: create and term run on the service's start and termination
// threads; setService on the stream control's; the service itself only on
// the thread this object starts.
#pragma once

#include <kern/thread.h>

#include "KeSemaphore.h"
#include "KeSimpleLock.h"

typedef void (*KeThreadService)(void* argument);

class KeThread {
  public:
    // Service lock ids: the service loop, and stopStreaming's wait for a pass to end.
    enum : int { kLockServiceLoop = 4, kLockStopStreaming = 1 };

    KeThread() { init(); }
    // A thread still running is stopped (device objects stop theirs by term first).
    ~KeThread() {
        if (handle()) term();
    }
    KeThread(const KeThread&) = delete;
    KeThread& operator=(const KeThread&) = delete;

    void init();
    // Starts the thread with `argument` for the service and returns once it
    // runs; false (and nothing started) when a thread exists or cannot be made.
    bool create(void* argument);
    // Null removes the service; a pass already running finishes with the old one.
    void setService(KeThreadService service);
    KeThreadService getService() const { return __atomic_load_n(&mService, __ATOMIC_ACQUIRE); }
    // The time-constraint policy in microseconds; false without a thread or when refused.
    bool setRealtime(uint32_t period, uint32_t computation, uint32_t constraint);
    // Stops the thread and waits until its loop has ended.
    void term();
    // The loop of the thread (KeThread_IOThreadFunc runs it).
    void run();

    // Taken by stopStreaming once the service is removed: when it is held,
    // no pass runs. Never waits.
    bool serviceLock(int id) { return mServiceLock.lock(id); }
    void serviceUnlock() { mServiceLock.unlock(); }

    thread_t handle() const { return __atomic_load_n(&mThread, __ATOMIC_ACQUIRE); }

    // The loop's check of one 1-ms sleep between two mach_absolute_time
    // readings: more than 1500 us is logged.
    static void checkSleep(uint64_t start, uint64_t end);

  private:
    friend void KeThread_IOThreadFunc(void* parameter, int waitResult);

    KeSimpleLock mServiceLock;
    thread_t mThread;
    void* mArgument;
    KeSemaphore mSemaphore;  // signalled by the thread when it runs and when its loop ended
    uint8_t mStop;
    KeThreadService mService;
};

// The thread's entry: runs the loop of the KeThread it is given.
void KeThread_IOThreadFunc(void* parameter, int waitResult);
