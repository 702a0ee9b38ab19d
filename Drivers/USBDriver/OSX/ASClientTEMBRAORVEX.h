// Connection type 3: the Audio Server plug-in's connection. Eight external
// methods in IOKit's dispatch-table form (open, close, start and stop
// hardware, get and set control value, call driver with an OSXDispatch
// block, the connection's identity); memory types 1 (driver block), 6 (the
// device's input ring) and 7 (this connection's output ring, made on its
// first request).
//
// Threads: the caller's. Only call-driver (selector 6) takes the service's
// user-dispatch lock; the other methods, memory requests and close run
// without it, and attach/detach are serialised by the driver data's slots.
#pragma once

#include <IOKit/IOUserClient.h>

#include "KVAudioRequests.h"
#include "KVOutputRing.h"
#include "OSXDispatch.h"

class DriverData;
class KVDevice;
class KVKernelDeviceTEMBRAORVEX;

class ASClientTEMBRAORVEX : public IOUserClient, public KVAudioConnection {
    OSDeclareDefaultStructors(ASClientTEMBRAORVEX);
    typedef IOUserClient super;

  public:
    enum : uint32_t {
        kMethodOpen = 0,
        kMethodClose,
        kMethodStartHardware,
        kMethodStopHardware,
        kMethodGetControlValue,
        kMethodSetControlValue,
        kMethodCallDriver,
        kMethodGetUserClassID,
        kMethodCount
    };

    using IOUserClient::initWithTask;
    bool didTerminate(IOService* provider, IOOptionBits options, bool* defer) override;
    bool start(IOService* provider) override;
    bool terminate(IOOptionBits options) override;
    bool finalize(IOOptionBits options) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                            IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) override;
    bool initWithTask(task_t owningTask, void* securityID, UInt32 type) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override;
    IOMemoryMap* mapClientMemory(UInt32 type, task_t task, IOOptionBits options,
                                 IOVirtualAddress atAddress) override;

    // KVAudioConnection
    Kind connectionKind() const override { return Kind::AudioServer; }
    IOUserClient* connectionObject() override { return this; }
    IOReturn attachOutput(int32_t, uint32_t, int32_t& slot) override {
        slot = -1;
        return kIOReturnSuccess;
    }
    IOReturn detachOutput() override { return onStopHardware(); }
    void setClientProcessID(int32_t pid) override { mClientPID = pid; }

  protected:
    void free() override;

  private:
    static IOReturn method_Open(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn method_Close(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn method_StartHardware(OSObject* target, void* reference,
                                         IOExternalMethodArguments* arguments);
    static IOReturn method_StopHardware(OSObject* target, void* reference,
                                        IOExternalMethodArguments* arguments);
    static IOReturn method_GetControlValue(OSObject* target, void* reference,
                                           IOExternalMethodArguments* arguments);
    static IOReturn method_SetControlValue(OSObject* target, void* reference,
                                           IOExternalMethodArguments* arguments);
    static IOReturn method_CallDriver(OSObject* target, void* reference,
                                      IOExternalMethodArguments* arguments);
    static IOReturn method_GetUserClassID(OSObject* target, void* reference,
                                          IOExternalMethodArguments* arguments);
    static const IOExternalMethodDispatch sMethodTable[kMethodCount];
    // The methods' own checks: one of these connections, with its service.
    static ASClientTEMBRAORVEX* checkedTarget(OSObject* target, const char* notAClient,
                                              const char* noProvider, IOReturn& status);

    KVDevice* device() const;
    IOReturn onStartHardware(uint32_t frameSize, int32_t& slot);
    IOReturn onStopHardware();
    IOReturn callDriver(IOExternalMethodArguments* arguments);
    void initIOData();

    KVKernelDeviceTEMBRAORVEX* mKernelDevice = nullptr;
    task_t mTask = nullptr;
    uint32_t mWord = 0;  // cleared at initWithTask
    KVOutputRing mOutput;
    int32_t mClientPID = 0;
    DriverData* m_pDriverData = nullptr;
};
