// The audio requests that the HAL plug-in sends besides the device logic's
// (QsRequest in QsAudioPluginCommons.h): the OSXDispatch request numbers of
// the kernel extension's audio connection that only this plug-in uses.
#pragma once

#include <cstdint>

namespace HALRequest {
enum : int32_t {
    Req_AttachClient = 2,
    Req_DetachClient = 3,
    Req_stdOrVendorRequest = 13,
    Reg_SetHALversion = 24,
    Req_ConnectClient = 30,
    Req_HandleStreamBroken1 = 31,
    Req_HandleStreamBroken2 = 32,
    Req_UserConfigChanged = 33,
};
}  // namespace HALRequest
