// One block of kernel memory that user space maps: the driver block, an audio
// ring or the MIDI block. The block is page aligned and zeroed; its memory
// descriptor owns it, so pages stay valid for as long as any mapping of them
// lives, also after term(). The try-lock keeps the real-time thread and the
// stream set-up from having the block freed under them.
//
// init, getMemory, map and term run on the service's and user clients'
// threads, serialised by their locks; lock/unlock may be called from any
// thread and never wait.
#pragma once

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOMemoryDescriptor.h>

#include "KeSimpleLock.h"

class SharedMemory {
  public:
    // Lock tags: the real-time service cycle, term, the stream set-up.
    enum : int { kLockService = 5, kLockTerm = 6, kLockStreamStart = 7 };

    SharedMemory() = default;
    virtual ~SharedMemory() { term(true); }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // A block of `size` zeroed bytes; true at once when one of that size exists.
    bool init(UInt64 size);
    // One more reference on the descriptor for the caller.
    IOReturn getMemory(IOMemoryDescriptor** out);
    IOMemoryMap* map(task_t task, UInt32 options, mach_vm_address_t address);
    // The buffer with the lock held, or null (no buffer, or the lock is busy).
    void* lock(int tag);
    void unlock();
    // Gives the block up; with `wait`, first waits until nobody holds the lock.
    void term(bool wait);

    UInt64 getSize() const { return mSize; }
    void* getBuffer() const { return mBuffer; }

  private:
    UInt64 mSize = 0;
    void* mBuffer = nullptr;
    IOBufferMemoryDescriptor* mDescriptor = nullptr;
    KeSimpleLock mLock;
};
