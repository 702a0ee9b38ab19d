// Connection type 1: the MIDI driver's connection. External method 0 takes
// one OSXDispatch block in and out: 21 sends the queued MIDI output, 22
// tells whether the MIDI block exists, 23 attaches (1) or detaches (0) the
// connection as the device's one MIDI client, 27 gives its identity. Memory
// type 3 is the device's MIDI block, owned by the WQ transport.
//
// Threads: the caller's, without any lock of the service: the transport
// guards its output chain and its one client itself.
#pragma once

#include <IOKit/IOUserClient.h>

#include "KeSemaphore.h"
#include "OSXDispatch.h"

class KVKernelDeviceTEMBRAORVEX;
class WQ;

class MidiUserClientTEMBRAORVEX : public IOUserClient {
    OSDeclareDefaultStructors(MidiUserClientTEMBRAORVEX);
    typedef IOUserClient super;

  public:
    using IOUserClient::initWithTask;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    bool terminate(IOOptionBits options) override;
    bool finalize(IOOptionBits options) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;
    bool initWithTask(task_t owningTask, void* securityID, UInt32 type) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override;
    IOExternalMethod* getTargetAndMethodForIndex(IOService** target, UInt32 index) override;
    IOMemoryMap* mapClientMemory(UInt32 type, task_t task, IOOptionBits options,
                                 IOVirtualAddress atAddress) override;

    // External method 0.
    IOReturn userDispatch(OSXDispatch* in, OSXDispatch* out, IOByteCount inSize, IOByteCount* outSize);
    // New MIDI input: the MIDI driver polls the input rings, so nobody is woken.
    void triggerClient();

  protected:
    void free() override;

  private:
    KVKernelDeviceTEMBRAORVEX* mKernelDevice = nullptr;
    WQ* mWQDevice = nullptr;  // the device object's transport; lives inside it, not retained
    task_t mTask = nullptr;
    bool mbDied = false;
    KeSemaphore mSemaphore;  // never created
};
