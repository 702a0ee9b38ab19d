#include "MidiUserClientTEMBRAORVEX.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include "KVClientSteps.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "KVPending.h"
#include "SharedMemory.h"

OSDefineMetaClassAndStructors(MidiUserClientTEMBRAORVEX, IOUserClient)

    namespace {
    constexpr UInt32 kMidiBlockType = 3;

}  // namespace

bool MidiUserClientTEMBRAORVEX::initWithTask(task_t owningTask, void* securityID, UInt32 type) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::initWithTask", int(type));
    if (!KVClientSteps::initWithTask(*this, trace, owningTask, securityID, type)) return false;
    mTask = owningTask;
    mKernelDevice = nullptr;
    mpMidiMemory = nullptr;
    mbDied = false;
    return true;
}

// Runs inside the service's newUserClient, under its device lock, which also
// serialises the making of the device's MIDI block.
bool MidiUserClientTEMBRAORVEX::start(IOService* provider) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::start", provider);
    if (!super::start(provider)) return false;
    if (!KVClientSteps::retainProvider(provider, mKernelDevice, trace,
                                       "MIDIUSERCLIENTCLASS::start mKernelDevice retain count:"))
        return false;
    KVDevice* device = mKernelDevice->m_pDevice;
    if (!device) return false;
    mpMidiMemory = device->getMidiSharedMemory();
    return true;
}

void MidiUserClientTEMBRAORVEX::stop(IOService* provider) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::stop", provider);
    super::stop(provider);
}

bool MidiUserClientTEMBRAORVEX::terminate(IOOptionBits options) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::terminate", int(options));
    return super::terminate(options);
}

bool MidiUserClientTEMBRAORVEX::finalize(IOOptionBits options) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::finalize", int(options));
    return super::finalize(options);
}

IOReturn MidiUserClientTEMBRAORVEX::message(UInt32 type, IOService* provider, void* argument) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::message", int(type));
    return super::message(type, provider, argument);
}

void MidiUserClientTEMBRAORVEX::free() {
    KVClientSteps::releaseAndClear(mKernelDevice);
    super::free();
}

IOReturn MidiUserClientTEMBRAORVEX::clientClose() {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::clientClose", this);
    if (mpMidiMemory) KVPending::call(KVPending::Op::MidiClientDetach, this);
    mTask = nullptr;
    mpMidiMemory = nullptr;
    if (mKernelDevice) {
        KVClientSteps::releaseProvider(mKernelDevice, trace,
                                       "MIDIUSERCLIENTCLASS::clientClose mKernelDevice retain count:");
    }
    terminate(0);
    return kIOReturnSuccess;
}

IOReturn MidiUserClientTEMBRAORVEX::clientDied() {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::clientDied", this);
    mbDied = true;
    return super::clientDied();
}

IOReturn MidiUserClientTEMBRAORVEX::clientMemoryForType(UInt32 type, IOOptionBits* options,
                                                        IOMemoryDescriptor** memory) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::clientMemoryForType", int(type));
    trace.trace("options", options ? int(*options) : 0);
    if (!memory) return kIOReturnBadArgument;
    *memory = nullptr;
    if (!mKernelDevice || !mKernelDevice->m_pDevice) return kIOReturnSuccess;
    if (type != kMidiBlockType) {
        trace.trace("unsupported type");
        return kIOReturnNoMemory;
    }
    return mpMidiMemory ? mpMidiMemory->getMemory(memory) : kIOReturnNoMemory;
}

IOMemoryMap* MidiUserClientTEMBRAORVEX::mapClientMemory(UInt32 type, task_t task, IOOptionBits options,
                                                        IOVirtualAddress atAddress) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::mapClientMemory", int(type));
    trace.traceptr2("task, address", task, reinterpret_cast<const void*>(atAddress));
    if (!mKernelDevice || !mKernelDevice->m_pDevice) return nullptr;
    if (type != kMidiBlockType) {
        trace.trace("unsupported type");
        return nullptr;
    }
    return mpMidiMemory ? mpMidiMemory->map(task, options, atAddress) : nullptr;
}

IOExternalMethod* MidiUserClientTEMBRAORVEX::getTargetAndMethodForIndex(IOService** target, UInt32 index) {
    static IOExternalMethod sMethods[] = {
        {nullptr, (IOMethod)&MidiUserClientTEMBRAORVEX::userDispatch, kIOUCStructIStructO,
         sizeof(OSXDispatch), sizeof(OSXDispatch)},
    };
    if (index != 0) return nullptr;
    if (target) *target = this;
    return &sMethods[0];
}

IOReturn MidiUserClientTEMBRAORVEX::userDispatch(OSXDispatch* in, OSXDispatch* out, IOByteCount inSize,
                                                 IOByteCount* outSize) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::userDispatch", this);
    if (!in || !out || !outSize || inSize != sizeof(OSXDispatch) || *outSize != sizeof(OSXDispatch)) {
        trace.trace("userDispatch invalid param");
        return kIOReturnBadArgument;
    }
    if (!mpMidiMemory) {
        trace.trace("userDispatch not attached");
        return kIOReturnNotAttached;
    }
    const int32_t request = in->iReq;
    KVPending::call(KVPending::Op::MidiRequest, this, request);
    IOLog("MIDIUSERCLIENTCLASS - unhandled inStruct->iReq %d\n", int(request));
    return kIOReturnBadArgument;
}

void MidiUserClientTEMBRAORVEX::triggerClient() {
    if (mSemaphore.isValid()) mSemaphore.signal();
}
