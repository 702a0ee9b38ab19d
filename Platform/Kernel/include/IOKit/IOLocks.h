// Kernel locks. A thread blocked on an IOLock waits on the machine's clock
// like any other simulated wait.
#pragma once

struct IOLock;
typedef struct IOLock IOLock;
struct IOSimpleLock;
typedef struct IOSimpleLock IOSimpleLock;
typedef int IOInterruptState;

IOLock* IOLockAlloc(void);
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
bool IOLockTryLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);

IOSimpleLock* IOSimpleLockAlloc(void);
void IOSimpleLockFree(IOSimpleLock* lock);
void IOSimpleLockInit(IOSimpleLock* lock);
void IOSimpleLockLock(IOSimpleLock* lock);
bool IOSimpleLockTryLock(IOSimpleLock* lock);
void IOSimpleLockUnlock(IOSimpleLock* lock);
IOInterruptState IOSimpleLockLockDisableInterrupt(IOSimpleLock* lock);
void IOSimpleLockUnlockEnableInterrupt(IOSimpleLock* lock, IOInterruptState state);
