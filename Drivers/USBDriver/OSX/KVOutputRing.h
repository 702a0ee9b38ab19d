// An audio connection's own output ring: made on the connection's first
// request for its memory type, freed when the connection terminates. The
// mixer reads it only while the connection's slot is attached.
//
// Threads: the connection's memory requests, requests and close; creation
// and release are serialised by the ring's own lock, since a client may map
// from several threads at once.
#pragma once

#include <IOKit/IOLocks.h>
#include <IOKit/IOMemoryDescriptor.h>

#include "KVAudioRing.h"
#include "SharedMemory.h"

class KVOutputRing {
  public:
    KVOutputRing();
    ~KVOutputRing();
    KVOutputRing(const KVOutputRing&) = delete;
    KVOutputRing& operator=(const KVOutputRing&) = delete;

    // The ring, made when there is none yet; null when out of memory.
    KVAudioRing* ensure();
    // Null until the first ensure().
    KVAudioRing* ring() { return mRing.shared() ? &mRing : nullptr; }
    IOReturn getMemory(IOMemoryDescriptor** memory);
    IOMemoryMap* map(task_t task, IOOptionBits options, mach_vm_address_t address);
    // Frees the ring (pages still mapped stay with their mappings).
    void release();

  private:
    IOLock* mLock;
    SharedMemory mSharedMemory;
    KVAudioRing mRing;  // bound to the block while there is one
};

class KVDevice;

// The memory types of an audio connection: 1 the device's driver block,
// `inputType` the device's input ring, `outputType` the connection's own
// output ring (made on this first request). Unsupported types: no memory
// and kIOReturnNoMemory, or a null map.
struct KVAudioMemoryTypes {
    UInt32 inputType;
    UInt32 outputType;

    bool supports(UInt32 type) const { return type == 1 || type == inputType || type == outputType; }
};
IOReturn KVAudioClientMemory(KVDevice& device, KVOutputRing& ring, const KVAudioMemoryTypes& types,
                             UInt32 type, IOMemoryDescriptor** memory);
IOMemoryMap* KVAudioClientMap(KVDevice& device, KVOutputRing& ring, const KVAudioMemoryTypes& types,
                              UInt32 type, task_t task, IOOptionBits options, mach_vm_address_t address);
