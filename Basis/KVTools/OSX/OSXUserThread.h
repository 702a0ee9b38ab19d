// A detached POSIX thread whose body is the object's threadRun, with a stop
// flag the body polls and a Mach priority relative to the thread that made
// the object. Neither threadStop nor the destructor waits for the body: the
// owner sees it end (the body signals a Semaphore as its last act, and the
// owner waits for that) before it destroys what the body uses.
#pragma once

#include <atomic>
#include <pthread.h>

class OSXUserThread {
  public:
    explicit OSXUserThread(unsigned int priority);
    // Priority 63; the other arguments have no effect.
    OSXUserThread(unsigned int, unsigned int, unsigned int, bool);
    virtual ~OSXUserThread();
    OSXUserThread(const OSXUserThread&) = delete;
    OSXUserThread& operator=(const OSXUserThread&) = delete;

    // The body; its result is the thread's exit value. Runs on the new thread.
    virtual void* threadRun() = 0;

    // Starts the thread; false when one runs or the platform refuses.
    bool threadStart();
    // Asks the body to stop (once) and forgets the thread; does not wait.
    void threadStop();
    // Stores the priority and, while a thread runs, gives it the precedence
    // importance priority - creator priority.
    void SetPriority(unsigned int priority);

    // The base priority of a thread under its current Mach policy; 0 when it
    // cannot be told.
    static unsigned int getThreadPriority(pthread_t thread);
    static void* entry(void* object);

  protected:
    // Set by threadStop on another thread; the body reads it.
    std::atomic<bool> m_bStop{false};

  private:
    pthread_t m_thread{};
    bool m_hasThread = false;
    unsigned int m_creatorPriority;
    unsigned int m_priority;
};
