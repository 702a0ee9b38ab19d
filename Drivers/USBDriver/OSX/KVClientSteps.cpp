/*
 * Carries out the start, memory and teardown steps that the user-client connections share, working
 * on references the caller owns and keeping no state of its own. At start the owning task is
 * checked, then the provider is retained, and the driver block is reached through it. Memory
 * requests pass the connection's type filter before they reach the device's memory functions.
 * Teardown gives up the client slot, then the ring, and releaseProvider balances the retain taken
 * at start.
 */
#include "KVClientSteps.h"

#include <KVIOTrace.h>

#include "DriverData.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "KVOutputRing.h"
#include "QS_StateChange.h"

namespace KVClientSteps {

bool initWithTask(IOUserClient& client, const KVIOTrace& trace, task_t owningTask, void* securityID,
                  UInt32 type) {
    // The qualified name bypasses virtual dispatch, so a connection's own initWithTask can call
    // this step without recursing into itself.
    if (!client.IOUserClient::initWithTask(owningTask, securityID, type)) {
        trace.trace("super::initWithTask failed");
        return false;
    }
    if (!owningTask) {
        trace.trace("owningTask is NULL");
        return false;
    }
    return true;
}

bool retainProvider(IOService* provider, KVKernelDeviceTEMBRAORVEX*& service, const KVIOTrace& trace,
                    const char* retainText) {
    // The cast also yields null for a null provider; on failure service is left as it was and
    // nothing is retained.
    auto* kernelDevice = OSDynamicCast(KVKernelDeviceTEMBRAORVEX, provider);
    if (!kernelDevice) {
        trace.trace("mKernelDevice cast failed");
        return false;
    }
    kernelDevice->retain();
    service = kernelDevice;
    trace.trace(retainText, kernelDevice->getRetainCount());
    return true;
}

DriverData* retainDriverData(KVKernelDeviceTEMBRAORVEX* service) {
    KVDevice* device = service ? service->m_pDevice : nullptr;
    return device ? device->getAndRetainDriverData() : nullptr;
}

// Needs a non-null service. The count is traced before the release, less one, because the object
// may be gone afterwards.
void releaseProvider(KVKernelDeviceTEMBRAORVEX*& service, const KVIOTrace& trace, const char* retainText) {
    KVKernelDeviceTEMBRAORVEX* kernelDevice = service;
    service = nullptr;
    trace.trace(retainText, kernelDevice->getRetainCount() - 1);
    kernelDevice->release();
}

void detachAndReleaseOutput(DriverData* driverData, OSObject* client, KVOutputRing& output) {
    if (driverData && driverData->isClientAttached(client)) driverData->detachClient(client);
    // Runs even without a driver block or an attached slot, so the ring is given up on each path.
    output.release();
}

void dropHogOwner(KVKernelDeviceTEMBRAORVEX& service, KVDevice& device, int32_t clientPID,
                  const KVIOTrace& trace) {
    // A PID of 0 never counts as the owner. The owner is reset to -1 before the message goes out,
    // so a client that reacts to it finds the new state.
    if (clientPID != 0 && device.mHogID == clientPID) {
        device.mHogID = -1;
        trace.trace("STC_HOGMODECHANGED");
        service.messageToClients(STC_HOGMODECHANGED, 0, 0, 0);
    }
}

IOReturn clientMemory(const KVIOTrace& trace, KVDevice* device, KVOutputRing& output,
                      const KVAudioMemoryTypes& types, UInt32 type, IOOptionBits* options,
                      IOMemoryDescriptor** memory) {
    trace.trace("options", options ? int(*options) : 0);
    if (!memory) return kIOReturnBadArgument;
    *memory = nullptr;
    // Without a device this is success with a null descriptor, unlike an unsupported type, which
    // is an error.
    if (!device) return kIOReturnSuccess;
    if (!types.supports(type)) {
        trace.trace("unsupported type");
        return kIOReturnNoMemory;
    }
    return KVAudioClientMemory(*device, output, types, type, memory);
}

IOMemoryMap* mapClientMemory(const KVIOTrace& trace, KVDevice* device, KVOutputRing& output,
                             const KVAudioMemoryTypes& types, UInt32 type, task_t task, IOOptionBits options,
                             IOVirtualAddress atAddress) {
    trace.traceptr2("task, address", task, reinterpret_cast<const void*>(atAddress));
    // A missing device and an unsupported type both give null here; only the second is traced.
    if (!device) return nullptr;
    if (!types.supports(type)) {
        trace.trace("unsupported type");
        return nullptr;
    }
    return KVAudioClientMap(*device, output, types, type, task, options, atAddress);
}

}  // namespace KVClientSteps
