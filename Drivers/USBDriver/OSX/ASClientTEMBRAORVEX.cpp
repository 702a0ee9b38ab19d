/*
 * Serves the Audio Server plug-in's calls into the driver. A call enters at externalMethod, which
 * picks a row of sMethodTable; the static handler there checks its target, then works through
 * mKernelDevice, the retained service, or m_pDriverData, the retained owner of the client slots.
 * The output ring has to exist, through a memory request, before start hardware, which formats
 * that ring and then hands it to a slot. Teardown can pass through clientClose, terminate and free
 * in turn, so clientClose nulls the pointers it releases and the later steps do not release them
 * twice.
 */
#include "ASClientTEMBRAORVEX.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <mach/mach_time.h>

#include <cstring>

#include "DriverData.h"
#include "KVClientID.h"
#include "KVClientSteps.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "QS_StateChange.h"

OSDefineMetaClassAndStructors(ASClientTEMBRAORVEX, IOUserClient)

    namespace {
    // 6 is the device's input ring and 7 this connection's output ring. clientMemoryForType and
    // mapClientMemory pass the same pair, so both ways to a ring agree on the numbers.
    constexpr KVAudioMemoryTypes kMemoryTypes{6, 7};

    int64_t hostMilliseconds() {
        return int64_t(mach_absolute_time() / 1000000);
    }

}  // namespace

// Rows stand in the order of the kMethod enum because externalMethod indexes them by selector;
// moving one row alone would send calls to the wrong handler. After the function come scalar input
// count, structure input size, scalar output count and structure output size. IOKit compares these
// with the call before running the handler, so the handlers use scalarInput[0] and scalarOutput[0]
// without a count check. Start hardware is 1, 0, 1, 0: a frame size in, a slot out.
const IOExternalMethodDispatch ASClientTEMBRAORVEX::sMethodTable[kMethodCount] = {
    {&ASClientTEMBRAORVEX::method_Open, 0, 0, 0, 0},
    {&ASClientTEMBRAORVEX::method_Close, 0, 0, 0, 0},
    {&ASClientTEMBRAORVEX::method_StartHardware, 1, 0, 1, 0},
    {&ASClientTEMBRAORVEX::method_StopHardware, 0, 0, 0, 0},
    {&ASClientTEMBRAORVEX::method_GetControlValue, 1, 0, 1, 0},
    {&ASClientTEMBRAORVEX::method_SetControlValue, 2, 0, 0, 0},
    {&ASClientTEMBRAORVEX::method_CallDriver, 0, sizeof(OSXDispatch), 0, sizeof(OSXDispatch)},
    {&ASClientTEMBRAORVEX::method_GetUserClassID, 1, 0, 1, 0},
};

// Null means either no service or a service without a device, so a caller cannot take a set
// mKernelDevice as proof that a device is there.
KVDevice* ASClientTEMBRAORVEX::device() const {
    return mKernelDevice ? mKernelDevice->m_pDevice : nullptr;
}

bool ASClientTEMBRAORVEX::initWithTask(task_t owningTask, void* securityID, UInt32 type) {
    IOLog("AUDIOSERVERCLIENTCLASS::initWithTask %s \n", "ASClientTEMBRAORVEX");
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::initWithTask", int(type));
    trace.trace("sizeof(QS_Dispatch) is ", 260);
    if (!KVClientSteps::initWithTask(*this, trace, owningTask, securityID, type)) return false;
    mTask = owningTask;
    mKernelDevice = nullptr;
    m_pDriverData = nullptr;
    mWord = 0;
    mClientPID = 0;
    return true;
}

// Takes the service reference first, because the driver data is looked up through it. If that
// lookup fails, mKernelDevice stays set and free gives its reference back.
bool ASClientTEMBRAORVEX::start(IOService* provider) {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::start", provider);
    if (!super::start(provider)) return false;
    if (!KVClientSteps::retainProvider(provider, mKernelDevice, trace,
                                       "AUDIOSERVERCLIENTCLASS::start mKernelDevice retain count:"))
        return false;
    m_pDriverData = KVClientSteps::retainDriverData(mKernelDevice);
    if (!m_pDriverData) {
        trace.trace("Could not get m_pDriverData");
        return false;
    }
    return true;
}

bool ASClientTEMBRAORVEX::didTerminate(IOService* provider, IOOptionBits options, bool* defer) {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::didTerminate", provider);
    return super::didTerminate(provider, options, defer);
}

bool ASClientTEMBRAORVEX::finalize(IOOptionBits options) {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::finalize", int(options));
    return super::finalize(options);
}

IOReturn ASClientTEMBRAORVEX::message(UInt32 type, IOService* provider, void* argument) {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::message", int(type));
    return super::message(type, provider, argument);
}

bool ASClientTEMBRAORVEX::terminate(IOOptionBits options) {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::terminate", int(options));
    const bool result = super::terminate(options);
    // The slot was given the ring's address at attach, so the connection must leave the slot
    // before the ring's memory goes. This is why the helper takes the driver data and the ring
    // together.
    KVClientSteps::detachAndReleaseOutput(m_pDriverData, this, mOutput);
    return result;
}

// Last stop for references that clientClose did not release, for example after a start that failed
// halfway. The base call must stay last, since the object's own memory is gone after it.
void ASClientTEMBRAORVEX::free() {
    KVClientSteps::releaseAndClear(m_pDriverData);
    KVClientSteps::releaseAndClear(mKernelDevice);
    mOutput.release();
    super::free();
}

IOReturn ASClientTEMBRAORVEX::clientClose() {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::clientClose", this);
    // Stopping comes first because it needs both pointers that are cleared below: m_pDriverData to
    // leave the slot and mKernelDevice to announce the detach. When nothing is attached it returns
    // an error, which is of no interest here.
    onStopHardware();
    mTask = nullptr;
    KVClientSteps::releaseAndClear(m_pDriverData);
    if (mKernelDevice) {
        // The device is told while mKernelDevice is still set, since device() reads through it.
        if (KVDevice* dev = device()) dev->onClientClosed(this);
        KVKernelDeviceTEMBRAORVEX* service = mKernelDevice;
        // The member is cleared before the service is closed and released, so a method call that
        // arrives from here on is turned away with kIOReturnNotAttached. The local pointer carries
        // the reference to the end of the block.
        mKernelDevice = nullptr;
        // A connection that goes without closing the service leaves it free
        // for the next one.
        if (service->isOpen(this)) service->close(this, 0);
        // Logs the count as it will be after the release below, for example 4 when it is now 5.
        // Reading it afterwards could touch a service that is already freed.
        trace.trace("AUDIOSERVERCLIENTCLASS::clientClose mKernelDevice retain count:",
                    service->getRetainCount() - 1);
        service->release();
    }
    // Ends in this class's own terminate, which releases the output ring. m_pDriverData is null by
    // then, as the detach was done at the top.
    terminate(0);
    return kIOReturnSuccess;
}

IOReturn ASClientTEMBRAORVEX::clientDied() {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::clientDied", this);
    // As for the HAL connection: a hog owner whose process is gone owns nothing.
    if (KVDevice* dev = device()) {
        // Has to run before the base call, because IOUserClient::clientDied goes on to
        // clientClose, which clears mKernelDevice. mClientPID is the number stored by
        // setClientProcessID and is 0 until that is called.
        KVClientSteps::dropHogOwner(*mKernelDevice, *dev, mClientPID, trace);
    }
    return super::clientDied();
}

IOReturn ASClientTEMBRAORVEX::clientMemoryForType(UInt32 type, IOOptionBits* options,
                                                  IOMemoryDescriptor** memory) {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::clientMemoryForType", int(type));
    return KVClientSteps::clientMemory(trace, device(), mOutput, kMemoryTypes, type, options, memory);
}

IOMemoryMap* ASClientTEMBRAORVEX::mapClientMemory(UInt32 type, task_t task, IOOptionBits options,
                                                  IOVirtualAddress atAddress) {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::mapClientMemory", int(type));
    return KVClientSteps::mapClientMemory(trace, device(), mOutput, kMemoryTypes, type, task, options,
                                          atAddress);
}

IOReturn ASClientTEMBRAORVEX::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                             IOExternalMethodDispatch* dispatch, OSObject* target,
                                             void* reference) {
    // Selectors 0 to 7 get their table row, with this connection as target when none is given; the
    // handlers are static and reach the object only through target. A selector of 8 or more goes
    // to the base class with dispatch as it came. The cast is needed because the base class takes
    // a non-const row.
    if (selector < kMethodCount) {
        dispatch = const_cast<IOExternalMethodDispatch*>(&sMethodTable[selector]);
        if (!target) target = this;
    }
    return super::externalMethod(selector, arguments, dispatch, target, reference);
}

// A null result always comes with an error in status, which the handler returns unchanged:
// kIOReturnBadArgument for a wrong or null object, kIOReturnNotAttached once the service has been
// given up. A null noProvider makes the second case silent.
ASClientTEMBRAORVEX* ASClientTEMBRAORVEX::checkedTarget(OSObject* target, const char* notAClient,
                                                        const char* noProvider, IOReturn& status) {
    auto* client = OSDynamicCast(ASClientTEMBRAORVEX, target);
    if (!client) {
        IOLog("%s", notAClient);
        status = kIOReturnBadArgument;
        return nullptr;
    }
    if (!client->mKernelDevice) {
        if (noProvider) IOLog("%s", noProvider);
        status = kIOReturnNotAttached;
        return nullptr;
    }
    status = kIOReturnSuccess;
    return client;
}

// ---- the methods

IOReturn ASClientTEMBRAORVEX::method_Open(OSObject* target, void*, IOExternalMethodArguments*) {
    IOReturn status;
    ASClientTEMBRAORVEX* self =
        checkedTarget(target, "AUDIOSERVERCLIENTCLASS::method_Open: not a user client\n",
                      "AUDIOSERVERCLIENTCLASS::method_Open: no provider\n", status);
    if (!self) return status;
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::method_Open", self);
    trace.trace("Size of OSXDispatch", int(sizeof(OSXDispatch)));
    if (self->isInactive()) {
        IOLog("AUDIOSERVERCLIENTCLASS::method_Open: is inactive\n");
        return kIOReturnNotAttached;
    }
    // Exclusive: one Audio Server connection at a time holds the service open.
    return self->mKernelDevice->open(self, 0, nullptr) ? kIOReturnSuccess : kIOReturnExclusiveAccess;
}

// Only the connection that holds the service open can close it; another one gets kIOReturnNotOpen.
// Closing does not detach the output: that is left to stop hardware or clientClose.
IOReturn ASClientTEMBRAORVEX::method_Close(OSObject* target, void*, IOExternalMethodArguments*) {
    IOReturn status;
    ASClientTEMBRAORVEX* self =
        checkedTarget(target, "AUDIOSERVERCLIENTCLASS::method_Close: not a user client\n",
                      "AUDIOSERVERCLIENTCLASS::method_Close: no provider\n", status);
    if (!self) return status;
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::method_Close", self);
    if (!self->mKernelDevice->isOpen(self)) return kIOReturnNotOpen;
    self->mKernelDevice->close(self, 0);
    return kIOReturnSuccess;
}

IOReturn ASClientTEMBRAORVEX::method_StartHardware(OSObject* target, void*,
                                                   IOExternalMethodArguments* arguments) {
    IOReturn status;
    ASClientTEMBRAORVEX* self =
        checkedTarget(target, "AUDIOSERVERCLIENTCLASS::method_StartHardware: not a user client\n",
                      "AUDIOSERVERCLIENTCLASS::method_StartHardware: no provider\n", status);
    if (!self) return status;
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::method_StartHardware", self);
    const uint64_t frameSize = arguments->scalarInput[0];
    trace.trace("Start hardware, buffer size", int(frameSize));
    int32_t slot = -1;
    status = self->onStartHardware(uint32_t(frameSize), slot);
    trace.trace("Start hardware, return, attach index", int(status), int(slot));
    // Written on failure too. The slot is widened with its sign, so -1 becomes 0xFFFFFFFFFFFFFFFF
    // and still reads as -1 in a signed 64-bit variable.
    arguments->scalarOutput[0] = uint64_t(int64_t(slot));
    return status;
}

IOReturn ASClientTEMBRAORVEX::method_StopHardware(OSObject* target, void*, IOExternalMethodArguments*) {
    IOReturn status;
    ASClientTEMBRAORVEX* self =
        checkedTarget(target, "AUDIOSERVERCLIENTCLASS::method_StopHardware: not a user client\n",
                      "AUDIOSERVERCLIENTCLASS::method_StopHardware: no provider\n", status);
    if (!self) return status;
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::method_StopHardware", self);
    // The result is dropped on purpose of the interface: stopping hardware that is not attached
    // also reports success, so a caller may stop twice.
    self->onStopHardware();
    return kIOReturnSuccess;
}

IOReturn ASClientTEMBRAORVEX::method_GetControlValue(OSObject* target, void*,
                                                     IOExternalMethodArguments* arguments) {
    IOReturn status;
    ASClientTEMBRAORVEX* self =
        checkedTarget(target, "AUDIOSERVERCLIENTCLASS::method_GetControlValue: not a user client\n",
                      "AUDIOSERVERCLIENTCLASS::method_GetControlValue: no provider\n", status);
    if (!self) return status;
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::method_GetControlValue", self);
    const uint64_t control = arguments->scalarInput[0];
    // Control numbers 0 and 1 are accepted and both read as 0; no device state is consulted.
    if (control > 1) return kIOReturnBadArgument;
    arguments->scalarOutput[0] = 0;
    return kIOReturnSuccess;
}

IOReturn ASClientTEMBRAORVEX::method_SetControlValue(OSObject* target, void*,
                                                     IOExternalMethodArguments* arguments) {
    IOReturn status;
    ASClientTEMBRAORVEX* self = checkedTarget(
        target, "AUDIOSERVERCLIENTCLASS::method_SetControlValue: not a user client\n", nullptr, status);
    if (!self) return status;
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::method_SetControlValue", self);
    return arguments->scalarInput[0] > 1 ? kIOReturnBadArgument : kIOReturnSuccess;
}

IOReturn ASClientTEMBRAORVEX::method_CallDriver(OSObject* target, void*,
                                                IOExternalMethodArguments* arguments) {
    // Makes the same two checks as checkedTarget, but logs with the "USB:" prefix. They must pass
    // before callDriver, which uses mKernelDevice without testing it.
    auto* self = OSDynamicCast(ASClientTEMBRAORVEX, target);
    if (!self) {
        IOLog("USB: %s\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: not a user client");
        return kIOReturnBadArgument;
    }
    if (!self->mKernelDevice) {
        IOLog("USB: %s\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: no provider");
        return kIOReturnNotAttached;
    }
    return self->callDriver(arguments);
}

IOReturn ASClientTEMBRAORVEX::method_GetUserClassID(OSObject* target, void*,
                                                    IOExternalMethodArguments* arguments) {
    IOReturn status;
    ASClientTEMBRAORVEX* self =
        checkedTarget(target, "AUDIOSERVERCLIENTCLASS::method_GetUserClassID: not a user client\n",
                      "AUDIOSERVERCLIENTCLASS::method_GetUserClassID: no provider\n", status);
    if (!self) return status;
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::method_GetUserClassID", self);
    // The same identity goes out in the attach and detach messages, so a caller can match those
    // messages to its own connection.
    arguments->scalarOutput[0] = kernelClientIDOf(self);
    return kIOReturnSuccess;
}

// ---- what the methods do

IOReturn ASClientTEMBRAORVEX::callDriver(IOExternalMethodArguments* arguments) {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::method_CallDriver", this);
    const void* inStruct = arguments->structureInput;
    void* outStruct = arguments->structureOutput;
    const uint32_t inSize = arguments->structureInputSize;
    const uint32_t outSize = arguments->structureOutputSize;
    // Faults are gathered rather than returned one by one, so a single bad call logs everything
    // wrong with it. An output size of 0, for instance, logs both the zero and the mismatch. The
    // exact input size is also what makes the fixed-length memcpy below stay inside the caller's
    // block.
    bool bad = false;
    if (!inStruct) {
        IOLog("USB: %s\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: inStruct NULL");
        bad = true;
    }
    if (!outStruct) {
        IOLog("USB: %s\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: outStruct NULL");
        bad = true;
    }
    if (outSize == 0) {
        IOLog("USB: %s\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: *outStructSize NULL");
        bad = true;
    }
    if (inSize != sizeof(OSXDispatch)) {
        IOLog("USB: %s %d\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: inStructSize", int(inSize));
        bad = true;
    }
    if (outSize != sizeof(OSXDispatch)) {
        IOLog("USB: %s %d\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: structureOutputSize", int(outSize));
        bad = true;
    }
    if (bad) {
        IOLog("USB: %s %d %d %d %d %d\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: invalid parameter",
              int(inSize), int(outSize), int(sizeof(OSXDispatch)), int(sizeof(OSXDispatch)),
              int(inStruct != nullptr));
        IOLog("USB: %s\n", "AUDIOSERVERCLIENTCLASS::method_CallDriver: invalid parameter");
        return kIOReturnBadArgument;
    }
    // Taken before the device pointer is read and kept until return, so the lookup and the whole
    // request run under the one lock. The reply is written straight into outStruct within that
    // span.
    UserDispatchLock lock(mKernelDevice, "AUDIOSERVERCLIENTCLASS::method_CallDriver");
    KVDevice* dev = device();
    if (!dev) {
        trace.trace("userDispatch not attached (pDevice) ");
        return kIOReturnNotAttached;
    }
    // The request works on the kernel's own copy of the block.
    OSXDispatch request;
    std::memcpy(&request, inStruct, sizeof request);
    return KVAudioRequests::dispatch(*this, *mKernelDevice, *dev, request,
                                     *static_cast<OSXDispatch*>(outStruct));
}

void ASClientTEMBRAORVEX::initIOData() {
    KVAudioRing* ring = mOutput.ring();
    if (!ring) {
        IOLog("No out shared memory\n");
        return;
    }
    KVDevice* dev = device();
    if (!dev) {
        IOLog("No driver or no device\n");
        return;
    }
    const QsChannelSettings* s = dev->getCurrentSettings();
    // An input-only device has 0 output channels, and the ring then takes the input count: 0 out
    // and 2 in gives a ring of 2 channels.
    ring->init(s->iOutChannels ? s->iOutChannels : s->iInChannels, s->iFrequency);
}

// Sets slot to -1 first, so every refusal below leaves it there. The checks only read state: a
// refused start has neither touched the ring nor taken a slot.
IOReturn ASClientTEMBRAORVEX::onStartHardware(uint32_t frameSize, int32_t& slot) {
    IOLog("@%lld onStartHardware\n", static_cast<long long>(hostMilliseconds()));
    slot = -1;
    if (!m_pDriverData) {
        IOLog("AUDIOSERVERCLIENTCLASS::method_StartHardware: no m_pDriverData\n");
        return kIOReturnNoDevice;
    }
    if (!mOutput.ring()) {
        IOLog("AUDIOSERVERCLIENTCLASS::method_StartHardware: no memory for audio output\n");
        return kIOReturnNoMemory;
    }
    // Must come before initIOData, which would otherwise format again a ring that an attached slot
    // is using.
    if (m_pDriverData->isClientAttached(this)) {
        IOLog("AUDIOSERVERCLIENTCLASS::method_StartHardware: already attached\n");
        return kIOReturnBusy;
    }
    // The ring gets its channel count and sample rate before attachClient passes it on, so the
    // driver data does not receive a ring without a format.
    initIOData();
    IOLog("USB: %s\n", "after initIOData, before m_pDriverData->attachClient");
    int index = -1;
    // Every Audio Server connection attaches under one fixed identity, while
    // AudioUserClientTEMBRAORVEX passes on the number its caller supplies.
    if (!m_pDriverData->attachClient(this, mOutput.ring(), kAudioServerClientIdentity, index, frameSize)) {
        KVIOTrace trace("AUDIOSERVERCLIENTCLASS::onStartHardware", this);
        trace.trace("attachClient failed");
        return kIOReturnNotAttached;
    }
    slot = index;
    // Sent after the attach, so the client count in the message is the one that holds from now on.
    if (mKernelDevice)
        mKernelDevice->messageToClients(STC_ClientAttached, kernelClientIDOf(this),
                                        uint32_t(m_pDriverData->countClients()), 0);
    return kIOReturnSuccess;
}

// Shared by stop hardware, clientClose and detachOutput. The attached test means a second call
// returns kIOReturnNotAttached and sends no second message. The ring is kept, so hardware can
// start again without a new memory request.
IOReturn ASClientTEMBRAORVEX::onStopHardware() {
    KVIOTrace trace("AUDIOSERVERCLIENTCLASS::onStopHardware", this);
    IOLog("@%lld onStopHardware\n", static_cast<long long>(hostMilliseconds()));
    if (!m_pDriverData) {
        trace.trace("no device");
        return kIOReturnNoDevice;
    }
    if (!m_pDriverData->isClientAttached(this)) {
        trace.trace("the device is not attached");
        return kIOReturnNotAttached;
    }
    m_pDriverData->detachClient(this);
    if (mKernelDevice)
        mKernelDevice->messageToClients(STC_ClientDetached, kernelClientIDOf(this),
                                        uint32_t(m_pDriverData->countClients()), 0);
    return kIOReturnSuccess;
}
