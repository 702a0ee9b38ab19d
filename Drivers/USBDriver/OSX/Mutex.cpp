/*
 * Wraps an IOLock so that waiting is done by polling, and traces the attempts and the name the
 * caller passes. With a null lock pointer, each method returns early instead of touching the lock.
 */
#include "Mutex.h"

#include <IOKit/IOLib.h>

#include <KVIOTrace.h>

Mutex::Mutex() {
    m_pLock = IOLockAlloc();
    if (!m_pLock) {
        KVIOTrace trace("Mutex::Mutex", this);
        trace.trace("IOSimpleLockAlloc failed");
    }
}

Mutex::~Mutex() {
    if (m_pLock) IOLockFree(m_pLock);
    m_pLock = nullptr;
}

void Mutex::lock(const char* name) {
    KVIOTrace trace("Mutex::lock", this);
    // Must be tested before the loop: trylock() also returns false without an IOLock, so the loop
    // would never end.
    if (!m_pLock) {
        trace.traces("no mutex", name ? name : "");
        return;
    }
    while (!trylock()) IOSleep(20);
    trace.traces("mutex locked", name ? name : "");
}

bool Mutex::trylock() {
    KVIOTrace trace("Mutex::trylock", this);
    if (!m_pLock) {
        trace.trace("no mutex");
        return false;
    }
    bool locked = IOLockTryLock(m_pLock);
    trace.trace(locked ? "mutex_try success" : "mutex_try failed");
    return locked;
}

void Mutex::unlock() {
    if (!m_pLock) return;
    KVIOTrace trace("Mutex::unlock", this);
    IOLockUnlock(m_pLock);
    trace.trace("mutex unlocked");
}
