// Connection type 2: the control panel's connection. External method 0 takes
// one QS_Dispatch block in and out, which the device object's control
// dispatcher answers in place; no memory types. Allowed in firmware-update
// mode.
//
// Threads: the caller's; each request holds the service's user-dispatch lock.
#pragma once

#include <IOKit/IOUserClient.h>

#include "QS_Dispatch.h"

class KVKernelDeviceTEMBRAORVEX;

class CtrlUserClientTEMBRAORVEX : public IOUserClient {
    OSDeclareDefaultStructors(CtrlUserClientTEMBRAORVEX);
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
    IOExternalMethod* getTargetAndMethodForIndex(IOService** target, UInt32 index) override;

    // External method 0.
    IOReturn userDispatch(QS_Dispatch* in, QS_Dispatch* out, IOByteCount inSize, IOByteCount* outSize);

  protected:
    void free() override;

  private:
    KVKernelDeviceTEMBRAORVEX* mKernelDevice = nullptr;
    task_t mTask = nullptr;
    bool mbDied = false;
};
