// The audio requests of the two CoreAudio plug-ins: one OSXDispatch block per
// call, from the HAL plug-in's audio connection (external method 0) or the
// Audio Server plug-in's connection (its call-driver method). Both serve the
// same request numbers with the few differences the connection kind selects.
//
// Threads: the caller's, with the service's user-dispatch lock held for the
// whole request (the framing in the user clients takes it). Requests that
// configure or talk to the device block for as long as the device takes.
#pragma once

#include <IOKit/IOReturn.h>
#include <OSXDispatch.h>

#include <cstdint>

class IOUserClient;
class KVDevice;
class KVKernelDeviceTEMBRAORVEX;

// What a request needs of the connection that sent it.
class KVAudioConnection {
  public:
    enum class Kind { HAL, AudioServer };

    virtual Kind connectionKind() const = 0;
    // The user-client object: the issuer of the state changes it causes.
    virtual IOUserClient* connectionObject() = 0;
    // Request 2 (HAL): attach the connection's output ring to a mixer slot.
    virtual IOReturn attachOutput(int32_t clientID, uint32_t frameSize, int32_t& slot) = 0;
    // Request 3 and close: detach it again.
    virtual IOReturn detachOutput() = 0;
    // Request 30: the process the connection serves.
    virtual void setClientProcessID(int32_t pid) = 0;

  protected:
    ~KVAudioConnection() = default;
};

namespace KVAudioRequests {

// Request numbers.
enum : int32_t {
    Req_ConfigureDevice = 1,
    Req_AttachClient = 2,
    Req_DetachClient = 3,
    Req_GetDeviceInfo = 4,
    Req_PrepareNewConfigRegular = 6,
    Req_PrepareNewConfigAnonymous = 7,
    Req_UpdateMuteStatus = 10,
    Req_UpdateMonitorStatus = 11,
    Req_UpdateVolumeStatus = 12,
    Req_stdOrVendorRequest = 13,
    Req_GetAllocatedBandWidth = 15,
    Req_GetFreeBandWidth = 16,
    Req_GetCanMonitor = 17,
    Req_GetMonitorValue = 18,
    Req_UpdateDataSourceSelector = 19,
    Reg_SetHALversion = 24,
    Reg_GetHALversion = 25,
    Reg_GetUSBversion = 26,
    Req_getDriverClientID = 27,
    Reg_GetNumHubs = 28,
    Req_getConfigStatus = 29,
    Req_ConnectClient = 30,
    Req_HandleStreamBroken1 = 31,
    Req_HandleStreamBroken2 = 32,
    Req_UserConfigChanged = 33,
    Req_ReEnumerateDevice = 34,
    Req_DeviceDispatch = 35,
    Req_GetAshvornRouting = 36,
    Req_SetAshvornRouting = 37,
    Req_SetMixerMode = 38,
    Req_GetMixerValues = 39,
    Req_SetMixerValues = 40,
    Req_GetTimeStamps = 41,
    Req_GetStreamingStarted = 42,
    Req_SystemSleep = 43,
    Req_SystemWakeUp = 44,
};

// Capability-block chunks of request 4.
constexpr uint32_t kDeviceInfoChunkSize = 256;

// Serves one request. `in` is the kernel's own copy of the caller's block;
// only the reply fields the request names are written into `out`.
IOReturn dispatch(KVAudioConnection& connection, KVKernelDeviceTEMBRAORVEX& service, KVDevice& device,
                  const OSXDispatch& in, OSXDispatch& out);

}  // namespace KVAudioRequests
