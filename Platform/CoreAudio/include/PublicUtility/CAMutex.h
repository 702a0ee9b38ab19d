// A named mutex that knows its owner, with scoped lockers. Lock() by the
// owner again is a no-op that answers false, so nested lockers are safe;
// waits run on the machine's clock.
#pragma once

#include <atomic>
#include <mutex>
#include <pthread.h>

namespace sim {
class WaitQueue;
}

class CAMutex {
  public:
    explicit CAMutex(const char* name);
    virtual ~CAMutex();
    CAMutex(const CAMutex&) = delete;
    CAMutex& operator=(const CAMutex&) = delete;

    const char* GetName() const { return mName; }
    // True when this call took the lock (false: the caller held it already).
    virtual bool Lock();
    virtual void Unlock();
    // Takes the lock if free; outWasLocked tells whether this call took it.
    virtual bool Try(bool& outWasLocked);
    bool IsFree() const { return mOwner.load() == 0; }
    bool IsOwnedByCurrentThread() const;

    class Locker {
      public:
        explicit Locker(CAMutex& mutex) : mMutex(mutex), mNeedsRelease(mutex.Lock()) {}
        ~Locker() {
            if (mNeedsRelease) mMutex.Unlock();
        }
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

      private:
        CAMutex& mMutex;
        bool mNeedsRelease;
    };

    class Unlocker {
      public:
        explicit Unlocker(CAMutex& mutex) : mMutex(mutex), mNeedsLock(mutex.IsOwnedByCurrentThread()) {
            if (mNeedsLock) mMutex.Unlock();
        }
        ~Unlocker() {
            if (mNeedsLock) mMutex.Lock();
        }
        Unlocker(const Unlocker&) = delete;
        Unlocker& operator=(const Unlocker&) = delete;

      private:
        CAMutex& mMutex;
        bool mNeedsLock;
    };

  private:
    const char* mName;
    std::mutex mGuard;
    sim::WaitQueue* mWaiters;
    std::atomic<unsigned long> mOwner{0};  // the owning thread's id, 0 when free
};
