// The steps the connections (audio, MIDI, control and Audio Server) take
// alike. Each connection keeps its own trace names: these write through the
// caller's trace, with the texts it passes in.
//
// Threads: those of the connection method that calls them.
#pragma once

#include <IOKit/IOUserClient.h>

#include <cstdint>

class DriverData;
class KVDevice;
class KVIOTrace;
class KVKernelDeviceTEMBRAORVEX;
class KVOutputRing;
struct KVAudioMemoryTypes;

namespace KVClientSteps {

// IOUserClient's own initWithTask; then the connection needs an owning task.
bool initWithTask(IOUserClient& client, const KVIOTrace& trace, task_t owningTask, void* securityID,
                  UInt32 type);

// start's provider step: the provider must be the service, which is retained
// into `service`; `retainText` heads the traced retain count.
bool retainProvider(IOService* provider, KVKernelDeviceTEMBRAORVEX*& service, const KVIOTrace& trace,
                    const char* retainText);

// The service's driver block, retained; null without a device or a block.
DriverData* retainDriverData(KVKernelDeviceTEMBRAORVEX* service);

// clientClose's last hold on the service: cleared, the count it will have
// traced under `retainText`, then released.
void releaseProvider(KVKernelDeviceTEMBRAORVEX*& service, const KVIOTrace& trace, const char* retainText);

template <class T>
void releaseAndClear(T*& object) {
    if (object) {
        object->release();
        object = nullptr;
    }
}

// ---- audio connections

// Terminate: the mixer must never read a ring that is gone, so a slot still
// attached (the service went first) is given up before the ring.
void detachAndReleaseOutput(DriverData* driverData, OSObject* client, KVOutputRing& output);

// A hog owner whose process is gone owns nothing any more.
void dropHogOwner(KVKernelDeviceTEMBRAORVEX& service, KVDevice& device, int32_t clientPID,
                  const KVIOTrace& trace);

// clientMemoryForType and mapClientMemory of an audio connection.
IOReturn clientMemory(const KVIOTrace& trace, KVDevice* device, KVOutputRing& output,
                      const KVAudioMemoryTypes& types, UInt32 type, IOOptionBits* options,
                      IOMemoryDescriptor** memory);
IOMemoryMap* mapClientMemory(const KVIOTrace& trace, KVDevice* device, KVOutputRing& output,
                             const KVAudioMemoryTypes& types, UInt32 type, task_t task, IOOptionBits options,
                             IOVirtualAddress atAddress);

}  // namespace KVClientSteps
