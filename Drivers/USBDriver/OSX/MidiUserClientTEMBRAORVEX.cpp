/*
 * Gives a user process its IOKit connection to the MIDI side of a device. start() takes the device
 * from the provider and keeps a pointer to its mWQ, on which the later calls depend.
 * userDispatch() carries out the numbered requests, while clientMemoryForType() and
 * mapClientMemory() give access to the shared memory block. clientClose() detaches the client and
 * clears the pointer, after which requests are refused and no block is handed out.
 */
#include "MidiUserClientTEMBRAORVEX.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include <cstring>

#include "KVClientID.h"
#include "KVClientSteps.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "SharedMemory.h"
#include "WQ.h"

OSDefineMetaClassAndStructors(MidiUserClientTEMBRAORVEX, IOUserClient)

    namespace {
    // The one memory type that clientMemoryForType() and mapClientMemory() accept.
    constexpr UInt32 kMidiBlockType = 3;

    // These numbers arrive from the user process in iReq, so changing one breaks the programs that
    // send it.
    enum : int32_t {
        Req_ProcessMidi = 21,
        Req_MidiConnect = 22,
        Req_MidiAttach = 23,
        Req_GetKernelClientPtr = 27,
    };

}  // namespace

bool MidiUserClientTEMBRAORVEX::initWithTask(task_t owningTask, void* securityID, UInt32 type) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::initWithTask", int(type));
    if (!KVClientSteps::initWithTask(*this, trace, owningTask, securityID, type)) return false;
    mTask = owningTask;
    // clientClose() tests both pointers, so with null here a close before a successful start()
    // skips the detach and the release.
    mKernelDevice = nullptr;
    mWQDevice = nullptr;
    mbDied = false;
    return true;
}

// Runs inside the service's newUserClient, under its device lock.
bool MidiUserClientTEMBRAORVEX::start(IOService* provider) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::start", provider);
    if (!super::start(provider)) return false;
    // Has to come before the device is read, because it is what sets mKernelDevice.
    if (!KVClientSteps::retainProvider(provider, mKernelDevice, trace,
                                       "MIDIUSERCLIENTCLASS::start mKernelDevice retain count:"))
        return false;
    KVDevice* device = mKernelDevice->m_pDevice;
    if (!device) return false;
    // Points to a member inside the KVDevice and is valid only as long as that object exists.
    mWQDevice = &device->mWQ;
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
    // Covers a connection that is freed without clientClose(). It must precede super::free(),
    // after which the members are gone.
    KVClientSteps::releaseAndClear(mKernelDevice);
    super::free();
}

IOReturn MidiUserClientTEMBRAORVEX::clientClose() {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::clientClose", this);
    // The detach needs mWQDevice, so it comes before the pointer is cleared.
    if (mWQDevice && mWQDevice->getMidiSM()) mWQDevice->clientDetach(this);
    mTask = nullptr;
    mWQDevice = nullptr;
    if (mKernelDevice) {
        KVClientSteps::releaseProvider(mKernelDevice, trace,
                                       "MIDIUSERCLIENTCLASS::clientClose mKernelDevice retain count:");
    }
    // Comes last because it starts the teardown of this object.
    terminate(0);
    return kIOReturnSuccess;
}

IOReturn MidiUserClientTEMBRAORVEX::clientDied() {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::clientDied", this);
    // Set first, because the superclass's clientDied() leads on to clientClose().
    mbDied = true;
    return super::clientDied();
}

IOReturn MidiUserClientTEMBRAORVEX::clientMemoryForType(UInt32 type, IOOptionBits* options,
                                                        IOMemoryDescriptor** memory) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::clientMemoryForType", int(type));
    trace.trace("options", options ? int(*options) : 0);
    if (!memory) return kIOReturnBadArgument;
    *memory = nullptr;
    // Without a device the call reports success but leaves *memory null, so the caller has to look
    // at the pointer as well as the result.
    if (!mKernelDevice || !mKernelDevice->m_pDevice) return kIOReturnSuccess;
    if (type != kMidiBlockType) {
        trace.trace("unsupported type");
        return kIOReturnNoMemory;
    }
    SharedMemory* block = mWQDevice ? mWQDevice->getSharedMemory() : nullptr;
    return block ? block->getMemory(memory) : kIOReturnNoMemory;
}

IOMemoryMap* MidiUserClientTEMBRAORVEX::mapClientMemory(UInt32 type, task_t task, IOOptionBits options,
                                                        IOVirtualAddress atAddress) {
    KVIOTrace trace("MIDIUSERCLIENTCLASS::mapClientMemory", int(type));
    trace.traceptr2("task, address", task, reinterpret_cast<const void*>(atAddress));
    // This path doesn't go through clientMemoryForType(): the block itself makes the mapping, with
    // the caller's task, options and address. Each refusal is a null map.
    if (!mKernelDevice || !mKernelDevice->m_pDevice) return nullptr;
    if (type != kMidiBlockType) {
        trace.trace("unsupported type");
        return nullptr;
    }
    SharedMemory* block = mWQDevice ? mWQDevice->getSharedMemory() : nullptr;
    return block ? block->map(task, options, atAddress) : nullptr;
}

IOExternalMethod* MidiUserClientTEMBRAORVEX::getTargetAndMethodForIndex(IOService** target, UInt32 index) {
    // One entry carries all requests, told apart by iReq. The table is static because IOKit uses
    // the returned pointer after this call ends. Its object field stays null and the instance goes
    // out through target, so connections can share the table.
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
    // Both sizes must match exactly before the payload of either struct is touched.
    if (!in || !out || !outSize || inSize != sizeof(OSXDispatch) || *outSize != sizeof(OSXDispatch)) {
        trace.trace("userDispatch invalid param");
        return kIOReturnBadArgument;
    }
    // True before start() has succeeded and again after clientClose().
    if (!mWQDevice) {
        trace.trace("userDispatch not attached");
        return kIOReturnNotAttached;
    }
    // Only the request number and the first payload word are read.
    const int32_t request = in->iReq;
    uint32_t word;
    // Copied by memcpy so that the payload needs no particular alignment or type. Only
    // Req_MidiAttach uses the word: 0 detaches, any other value attaches.
    std::memcpy(&word, in->payload, sizeof word);
    switch (request) {
        case Req_ProcessMidi:
            trace.trace("Req_ProcessMidi");
            mWQDevice->fireOutput();
            // Success means only that fireOutput() was called; its outcome is not reported.
            return kIOReturnSuccess;
        case Req_MidiConnect:
            trace.trace("Req_MidiConnect");
            // Changes nothing: it only tells whether getMidiSM() gives an object. Attaching takes
            // Req_MidiAttach.
            return mWQDevice->getMidiSM() ? kIOReturnSuccess : kIOReturnBadArgument;
        case Req_MidiAttach:
            trace.trace("Req_MidiAttach", int(word));
            if (word == 0) {
                mWQDevice->clientDetach(this);
                return kIOReturnSuccess;
            }
            if (!mWQDevice->clientAttach(this)) {
                IOLog("USB: %s\n", "bDispatch = mWQDevice->clientAttach(this); failed");
                return kIOReturnBadArgument;
            }
            return kIOReturnSuccess;
        case Req_GetKernelClientPtr: {
            trace.trace("Req_GetKernelClientPtr");
            // The connection's identity, never its address.
            const uint64_t id = kernelClientIDOf(this);
            // The eight bytes go to the start of the output payload; the other requests answer by
            // return code alone.
            std::memcpy(out->payload, &id, sizeof id);
            return kIOReturnSuccess;
        }
        default:
            IOLog("MIDIUSERCLIENTCLASS - unhandled inStruct->iReq %d\n", int(request));
            return kIOReturnBadArgument;
    }
}

void MidiUserClientTEMBRAORVEX::triggerClient() {
    // Signals add up: two triggers before the client waits let two waits return at once. Without a
    // created semaphore the trigger is dropped, not kept for later.
    if (mSemaphore.isValid()) mSemaphore.signal();
}
