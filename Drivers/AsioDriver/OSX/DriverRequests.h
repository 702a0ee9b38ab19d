// The request numbers of the kernel extension's audio connection (the
// OSXDispatch block's first word), as the HAL plug-in sends them.
#pragma once

#include <cstdint>

enum Req : int32_t {
    Req_ConfigureDevice = 1,
    Req_AttachClient = 2,
    Req_DetachClient = 3,
    Req_GetDeviceInfo = 4,
    Req_PrepareNewConfigRegular = 6,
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
    Req_getConfigStatus = 29,
    Req_ConnectClient = 30,
    Req_HandleStreamBroken1 = 31,
    Req_HandleStreamBroken2 = 32,
    Req_UserConfigChanged = 33,
    Req_DeviceDispatch = 35,
    Req_SetMixerMode = 38,
    Req_GetMixerValues = 39,
    Req_SetMixerValues = 40,
};
