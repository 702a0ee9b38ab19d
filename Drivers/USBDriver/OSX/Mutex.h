// The service's polled lock. lock() never waits inside the lock primitive: it
// tries, and sleeps 20 ms between tries, so a holder that is stuck never
// blocks the caller's thread in the kernel. Not recursive: code that holds a
// Mutex must not call an entry point that takes the same one. A Mutex whose
// IOLock could not be made never blocks (its callers then run unprotected).
#pragma once

#include <IOKit/IOLocks.h>

class Mutex {
  public:
    Mutex();
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock(const char* name);
    bool trylock();
    void unlock();

  private:
    IOLock* m_pLock = nullptr;
};

// Holds a Mutex for its scope; `name` says who holds it in the trace.
class CriticalSection {
  public:
    CriticalSection(Mutex& mutex, const char* name) : m_rMutex(mutex) { m_rMutex.lock(name); }
    virtual ~CriticalSection() { m_rMutex.unlock(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
    Mutex& m_rMutex;
};
