/*
 * Carries one fixed-size control request per call from a user task to the device object and
 * returns the answer in a block of the same layout. initWithTask resets the connection's state,
 * start obtains the service object, and getTargetAndMethodForIndex leads IOKit to userDispatch,
 * which checks the block sizes and works under the service's dispatch lock. Closing tells the
 * device object first, then lets go of the service and terminates the connection.
 */
#include "CtrlUserClientTEMBRAORVEX.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include <cstring>

#include "KVClientSteps.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"

OSDefineMetaClassAndStructors(CtrlUserClientTEMBRAORVEX, IOUserClient)

    bool CtrlUserClientTEMBRAORVEX::initWithTask(task_t owningTask, void* securityID, UInt32 type) {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::initWithTask", int(type));
    trace.trace("sizeof(QS_Dispatch) is ", int(sizeof(QS_Dispatch)));
    if (!KVClientSteps::initWithTask(*this, trace, owningTask, securityID, type)) return false;
    mTask = owningTask;
    mKernelDevice = nullptr;
    mbDied = false;
    return true;
}

bool CtrlUserClientTEMBRAORVEX::start(IOService* provider) {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::start", provider);
    if (!super::start(provider)) return false;
    if (!KVClientSteps::retainProvider(provider, mKernelDevice, trace,
                                       "CTRLUSERCLIENTCLASS::start mKernelDevice retain count:"))
        return false;
    // A service without a device object makes start fail with mKernelDevice already set; free()
    // then hands it to releaseAndClear.
    return mKernelDevice->m_pDevice != nullptr;
}

void CtrlUserClientTEMBRAORVEX::stop(IOService* provider) {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::stop", provider);
    super::stop(provider);
}

bool CtrlUserClientTEMBRAORVEX::terminate(IOOptionBits options) {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::terminate", int(options));
    return super::terminate(options);
}

bool CtrlUserClientTEMBRAORVEX::finalize(IOOptionBits options) {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::finalize", int(options));
    return super::finalize(options);
}

IOReturn CtrlUserClientTEMBRAORVEX::message(UInt32 type, IOService* provider, void* argument) {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::message", int(type));
    return super::message(type, provider, argument);
}

void CtrlUserClientTEMBRAORVEX::free() {
    // Covers a connection that ends without clientClose, for example after a failed start. It must
    // come before super::free(), which ends the object's life.
    KVClientSteps::releaseAndClear(mKernelDevice);
    super::free();
}

IOReturn CtrlUserClientTEMBRAORVEX::clientClose() {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::clientClose", this);
    mTask = nullptr;
    // The device object is reached through mKernelDevice, so it has to be told before the provider
    // is released.
    if (mKernelDevice) {
        // The control connection owns nothing in the driver block.
        if (KVDevice* device = mKernelDevice->m_pDevice) device->onClientClosed(nullptr);
        KVClientSteps::releaseProvider(mKernelDevice, trace,
                                       "CTRLUSERCLIENTCLASS::clientClose mKernelDevice retain count:");
    }
    terminate(0);
    return kIOReturnSuccess;
}

IOReturn CtrlUserClientTEMBRAORVEX::clientDied() {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::clientDied", this);
    mbDied = true;
    // The base class normally answers this by calling clientClose, so a dead task takes the same
    // teardown path, with mbDied already set.
    return super::clientDied();
}

IOExternalMethod* CtrlUserClientTEMBRAORVEX::getTargetAndMethodForIndex(IOService** target, UInt32 index) {
    // For kIOUCStructIStructO the two counts are the input and output structure sizes. The object
    // entry stays null because the target is reported through *target.
    static IOExternalMethod sMethods[] = {
        {nullptr, (IOMethod)&CtrlUserClientTEMBRAORVEX::userDispatch, kIOUCStructIStructO,
         sizeof(QS_Dispatch), sizeof(QS_Dispatch)},
    };
    if (index != 0) return nullptr;
    if (target) *target = this;
    return &sMethods[0];
}

IOReturn CtrlUserClientTEMBRAORVEX::userDispatch(QS_Dispatch* in, QS_Dispatch* out, IOByteCount inSize,
                                                 IOByteCount* outSize) {
    KVIOTrace trace("CTRLUSERCLIENTCLASS::userDispatch", this);
    // *outSize arrives as the caller's capacity. Both sizes must match exactly, which keeps the
    // whole-block copy below within both buffers.
    if (!in || !out || !outSize || inSize != sizeof(QS_Dispatch) || *outSize != sizeof(QS_Dispatch)) {
        trace.trace("userDispatch invalid param");
        return kIOReturnNotPrivileged;
    }
    if (!mKernelDevice) {
        trace.trace("userDispatch not attached");
        return kIOReturnNotAttached;
    }
    // Taken only after the null check because it works on mKernelDevice; it stays held until
    // return, so it covers both the m_pDevice read and the dispatch.
    UserDispatchLock lock(mKernelDevice, "CTRLUSERCLIENTCLASS::userDispatch");
    KVDevice* device = mKernelDevice->m_pDevice;
    if (!device) {
        trace.trace("userDispatch not attached (pDevice) ");
        return kIOReturnNotAttached;
    }
    // The reply is the request block with the answer written over it; the
    // dispatcher reads the caller's bytes only from this kernel copy.
    std::memmove(out, in, sizeof(QS_Dispatch));
    const IOReturn status = device->onDispatch(out);
    trace.trace("pDevice->onDispatch returned", int(status));
    return status;
}
