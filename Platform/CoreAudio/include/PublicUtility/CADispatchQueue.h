// A serial dispatch queue with a name, and the process's one global serial
// queue for deferred work.
#pragma once

#include <dispatch/dispatch.h>

class CADispatchQueue {
  public:
    explicit CADispatchQueue(const char* name);
    ~CADispatchQueue();
    CADispatchQueue(const CADispatchQueue&) = delete;
    CADispatchQueue& operator=(const CADispatchQueue&) = delete;

    dispatch_queue_t GetDispatchQueue() const { return mQueue; }
    // Queues the block (inDoSync: and waits for it).
    void Dispatch(bool inDoSync, dispatch_block_t block) const;
    // One per process, made on first use, never destroyed.
    static CADispatchQueue& GetGlobalSerialQueue();

  private:
    dispatch_queue_t mQueue;
};
