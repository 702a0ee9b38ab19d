/*
 * Carries one call, a fixed-size OSXDispatch block in and another out, from a user process to
 * KVAudioRequests::dispatch. IOKit finds userDispatch through getTargetAndMethodForIndex; it
 * copies the block, takes the service's lock and passes this connection along with the request.
 * attachOutput and detachOutput move the connection's output ring in and out of a driver data slot
 * and announce the change. The ring has to be made by a memory request before attachOutput.
 * References taken in start are returned in clientClose, or in free if it did not run.
 */
#include "AudioUserClientTEMBRAORVEX.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include <cstring>

#include "DriverData.h"
#include "KVClientID.h"
#include "KVClientSteps.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "QS_StateChange.h"

OSDefineMetaClassAndStructors(AudioUserClientTEMBRAORVEX, IOUserClient)

    namespace {
    // The ring numbers of this connection type, given to both memory calls below; the Audio Server
    // connection uses 6 and 7 instead.
    constexpr KVAudioMemoryTypes kMemoryTypes{4, 5};

}  // namespace

KVDevice* AudioUserClientTEMBRAORVEX::device() const {
    return mKernelDevice ? mKernelDevice->m_pDevice : nullptr;
}

bool AudioUserClientTEMBRAORVEX::initWithTask(task_t owningTask, void* securityID, UInt32 type) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::initWithTask", int(type));
    if (!KVClientSteps::initWithTask(*this, trace, owningTask, securityID, type)) return false;
    mTask = owningTask;
    mKernelDevice = nullptr;
    m_pDriverData = nullptr;
    mbDied = false;
    mClientPID = 0;
    return true;
}

// The driver data is looked up through the service, so the service is retained first. If the
// second step fails, the first reference stays in mKernelDevice for free to return.
bool AudioUserClientTEMBRAORVEX::start(IOService* provider) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::start", provider);
    if (!super::start(provider)) return false;
    if (!KVClientSteps::retainProvider(provider, mKernelDevice, trace,
                                       "AUDIOUSERCLIENTCLASS::start mKernelDevice retain count:"))
        return false;
    m_pDriverData = KVClientSteps::retainDriverData(mKernelDevice);
    return m_pDriverData != nullptr;
}

void AudioUserClientTEMBRAORVEX::stop(IOService* provider) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::stop", provider);
    super::stop(provider);
}

bool AudioUserClientTEMBRAORVEX::finalize(IOOptionBits options) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::finalize", int(options));
    return super::finalize(options);
}

IOReturn AudioUserClientTEMBRAORVEX::message(UInt32 type, IOService* provider, void* argument) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::message", int(type));
    return super::message(type, provider, argument);
}

bool AudioUserClientTEMBRAORVEX::terminate(IOOptionBits options) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::terminate", int(options));
    const bool result = super::terminate(options);
    // Covers a connection that is terminated while still attached: the slot knows the ring's
    // address, so it has to be left before the ring is released.
    KVClientSteps::detachAndReleaseOutput(m_pDriverData, this, mOutput);
    return result;
}

void AudioUserClientTEMBRAORVEX::free() {
    // A connection that IOKit never closed still gives back what it holds.
    KVClientSteps::releaseAndClear(m_pDriverData);
    KVClientSteps::releaseAndClear(mKernelDevice);
    mOutput.release();
    super::free();
}

IOReturn AudioUserClientTEMBRAORVEX::clientClose() {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::clientClose", this);
    // Detaching needs the driver data for the slot and the service for the message, so it precedes
    // both releases. The test avoids a failed detach on a connection that has no slot.
    if (m_pDriverData && m_pDriverData->isClientAttached(this)) detachOutput();
    mTask = nullptr;
    KVClientSteps::releaseAndClear(m_pDriverData);
    if (mKernelDevice) {
        // Must precede releaseProvider, because device() finds the device through mKernelDevice.
        if (KVDevice* dev = device()) dev->onClientClosed(this);
        KVClientSteps::releaseProvider(mKernelDevice, trace,
                                       "AUDIOUSERCLIENTCLASS::clientClose mKernelDevice retain count:");
    }
    // Runs the terminate above, which releases the output ring; the slot has already been left by
    // this point.
    terminate(0);
    return kIOReturnSuccess;
}

IOReturn AudioUserClientTEMBRAORVEX::clientDied() {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::clientDied", this);
    mbDied = true;
    if (!mKernelDevice) {
        trace.trace("mKernelDevice NULL");
    } else if (KVDevice* dev = device()) {
        // The hog owner's process is gone: nobody owns the device any more.
        KVClientSteps::dropHogOwner(*mKernelDevice, *dev, mClientPID, trace);
    } else {
        trace.trace("pDevice NULL");
    }
    // The base call leads to clientClose, which gives up mKernelDevice, so the hog owner has to be
    // dropped before it.
    return super::clientDied();
}

IOReturn AudioUserClientTEMBRAORVEX::clientMemoryForType(UInt32 type, IOOptionBits* options,
                                                         IOMemoryDescriptor** memory) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::clientMemoryForType", int(type));
    return KVClientSteps::clientMemory(trace, device(), mOutput, kMemoryTypes, type, options, memory);
}

IOMemoryMap* AudioUserClientTEMBRAORVEX::mapClientMemory(UInt32 type, task_t task, IOOptionBits options,
                                                         IOVirtualAddress atAddress) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::mapClientMemory", int(type));
    return KVClientSteps::mapClientMemory(trace, device(), mOutput, kMemoryTypes, type, task, options,
                                          atAddress);
}

// The table is static and shared by every connection, so its object field stays null and the
// connection is returned through target instead. Index 0 is the only method; another index yields
// null, which IOKit treats as no such method. The two sizes make IOKit insist on a whole
// OSXDispatch each way.
IOExternalMethod* AudioUserClientTEMBRAORVEX::getTargetAndMethodForIndex(IOService** target, UInt32 index) {
    static IOExternalMethod sMethods[] = {
        {nullptr, (IOMethod)&AudioUserClientTEMBRAORVEX::userDispatch, kIOUCStructIStructO,
         sizeof(OSXDispatch), sizeof(OSXDispatch)},
    };
    if (index != 0) return nullptr;
    if (target) *target = this;
    return &sMethods[0];
}

IOReturn AudioUserClientTEMBRAORVEX::userDispatch(OSXDispatch* in, OSXDispatch* out, IOByteCount inSize,
                                                  IOByteCount* outSize) {
    // Comes before the trace, which already reads in->iReq. outSize arrives holding the room for
    // the reply and is left unchanged, so the full block is returned.
    if (!in || !out || !outSize || inSize != sizeof(OSXDispatch) || *outSize != sizeof(OSXDispatch)) {
        IOLog("USB: %s\n", "userDispatch invalid param");
        return kIOReturnBadArgument;
    }
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::userDispatch", in->iReq);
    if (!mKernelDevice) {
        trace.trace("userDispatch not attached");
        return kIOReturnNotAttached;
    }
    // Needs the service, hence the null test above it. The device is looked up under the lock,
    // which is held until the request has been answered.
    UserDispatchLock lock(mKernelDevice, "AUDIOUSERCLIENTCLASS::userDispatch");
    KVDevice* dev = device();
    if (!dev) {
        trace.trace("userDispatch not attached (pDevice) ");
        return kIOReturnNotAttached;
    }
    // The request works on the kernel's own copy of the block.
    OSXDispatch request;
    std::memcpy(&request, in, sizeof request);
    return KVAudioRequests::dispatch(*this, *mKernelDevice, *dev, request, *out);
}

void AudioUserClientTEMBRAORVEX::initIOData() {
    KVAudioRing* ring = mOutput.ring();
    KVDevice* dev = device();
    if (!ring || !dev) return;
    const QsChannelSettings* s = dev->getCurrentSettings();
    // Uses the input channel count when there are no outputs: 0 out and 4 in formats the ring for
    // 4 channels.
    ring->init(s->iOutChannels ? s->iOutChannels : s->iInChannels, s->iFrequency);
}

// Refusals leave slot at -1 and come before any change to the ring. A connection holds one slot at
// a time, so a second attach gets kIOReturnBusy rather than formatting a ring in use.
IOReturn AudioUserClientTEMBRAORVEX::attachOutput(int32_t clientID, uint32_t frameSize, int32_t& slot) {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::attachClient", clientID);
    slot = -1;
    if (!mKernelDevice) {
        trace.trace("no mKernelDevice");
        return kIOReturnNoDevice;
    }
    if (!m_pDriverData) {
        trace.trace("no m_pDriverData");
        return kIOReturnNoDevice;
    }
    if (!mOutput.ring()) {
        trace.trace("no memory for audio output");
        return kIOReturnNoMemory;
    }
    if (m_pDriverData->isClientAttached(this)) {
        trace.trace("already attached");
        return kIOReturnBusy;
    }
    // Formatting precedes attachClient, which hands the ring to the driver data.
    initIOData();
    IOLog("USB: %s\n", "after initIOData, before m_pDriverData->attachClient");
    int index = -1;
    if (!m_pDriverData->attachClient(this, mOutput.ring(), clientID, index, frameSize)) {
        trace.trace("attachClient failed");
        return kIOReturnNotAttached;
    }
    slot = index;
    mKernelDevice->messageToClients(STC_ClientAttached, kernelClientIDOf(this),
                                    uint32_t(m_pDriverData->countClients()), 0);
    return kIOReturnSuccess;
}

IOReturn AudioUserClientTEMBRAORVEX::detachOutput() {
    KVIOTrace trace("AUDIOUSERCLIENTCLASS::detachClient", this);
    if (!m_pDriverData) {
        trace.trace("no device");
        return kIOReturnNoDevice;
    }
    if (!m_pDriverData->isClientAttached(this)) {
        trace.trace("not attached");
        return kIOReturnNotAttached;
    }
    // The count in the message below is read after this step, so it no longer reflects the
    // attached state. The ring itself is kept and can be attached again.
    m_pDriverData->detachClient(this);
    if (mKernelDevice)
        mKernelDevice->messageToClients(STC_ClientDetached, kernelClientIDOf(this),
                                        uint32_t(m_pDriverData->countClients()), 0);
    return kIOReturnSuccess;
}
