// Connection type 0: the HAL plug-in's audio connection. External method 0
// takes one OSXDispatch block in and out (the audio requests); memory types
// 1 (driver block), 4 (the device's input ring) and 5 (this connection's
// output ring, made on its first request).
//
// Threads: requests on the caller's threads under the service's user-dispatch
// lock; memory requests, close, death and terminate without it.
#pragma once

#include <IOKit/IOUserClient.h>

#include "KVAudioRequests.h"
#include "KVOutputRing.h"
#include "OSXDispatch.h"

class DriverData;
class KVDevice;
class KVKernelDeviceTEMBRAORVEX;

class AudioUserClientTEMBRAORVEX : public IOUserClient, public KVAudioConnection {
    OSDeclareDefaultStructors(AudioUserClientTEMBRAORVEX);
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

    // KVAudioConnection
    Kind connectionKind() const override { return Kind::HAL; }
    IOUserClient* connectionObject() override { return this; }
    IOReturn attachOutput(int32_t clientID, uint32_t frameSize, int32_t& slot) override;
    IOReturn detachOutput() override;
    void setClientProcessID(int32_t pid) override { mClientPID = pid; }

  protected:
    void free() override;

  private:
    KVDevice* device() const;
    // Re-initialises the output ring for the current stream settings.
    void initIOData();

    DriverData* m_pDriverData = nullptr;
    KVKernelDeviceTEMBRAORVEX* mKernelDevice = nullptr;
    task_t mTask = nullptr;
    bool mbDied = false;
    KVOutputRing mOutput;
    int32_t mClientPID = 0;
};
